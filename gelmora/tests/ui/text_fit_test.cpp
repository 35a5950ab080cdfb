// Every screen of the registry, and the panels its screens show, in English and in Chinese
// (offscreen): no visible label or button may hold text wider than the room it has (nor, when it
// wraps or has several lines, taller). A label's room is the part of it its parents leave visible;
// a button's is its contents rect, the style's frame and a style sheet's border and padding taken
// off. The Chinese pass must show Chinese: each screen's texts change from the English pass'.
// A failure names the screen, the widget and the language.
// Saves text_fit/<screen>-<language>.png for a person to look at.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextDocument>
#include <algorithm>
#include <map>
#include <set>

#include "../FakeLegacyServices.h"
#include "FakeAccelerationController.h"
#include "LegacyUiTestSupport.h"
#include "MeTestSupport.h"
#include "Tovra/REST/CurlTransport.h"
#include "gelmora/Sections/Line/HLNetLineNodeManage.h"
#include "gelmora/Sections/Me/TsUserBindViewModel.h"
#include "gelmora/Services/TsAnalyticsService.h"
#include "platform/dispatch/Clock.h"
#include "platform/reactive/Scheduler.h"
#include "platform/reactive/Subject.h"
#include "ui/Application/RecordingCollaborators.h"
#include "ui/Kit/DRFlatButton.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/Ticker.h"
#include "ui/Kit/TsFlatButton.h"
#include "ui/Legacy/FlowDetailWindow.h"
#include "ui/Legacy/LoginWindow.h"
#include "ui/Legacy/MainWindow.h"
#include "ui/Legacy/WelcomeWindow.h"
#include "ui/Sections/Accelerate/TsAccelerateViewController.h"
#include "ui/Sections/Line/HLChooseLineVC.h"
#include "ui/Sections/Login-Oxla/OXBindEmailView.h"
#include "ui/Sections/Login-Oxla/OXEmailLoginView.h"
#include "ui/Sections/Login-Oxla/OXLoginView.h"
#include "ui/Sections/Login-Oxla/OXLoginViewController.h"
#include "ui/Sections/Login/NSPhoneBindSuccessView.h"
#include "ui/Sections/Login/TsBindWCView.h"
#include "ui/Sections/Login/TsCountryCodeProvider.h"
#include "ui/Sections/Login/TsLoginViewController.h"
#include "ui/Sections/Login/TsPhoneBindView.h"
#include "ui/Sections/Login/TsVerifyCodeViewModel.h"
#include "ui/Sections/Me/TsEditProfileWC.h"
#include "ui/Sections/Me/TsSettingView.h"
#include "ui/Sections/Me/TsUserCenterWC.h"
#include "ui/Sections/Me/TsUserProfileViewController.h"

using nlohmann::json;

namespace {

// ---------------------------------------------------------------- measuring

QString describe(const QWidget* w, const QString& text) {
  // Falls back to the class name when the widget has no object name, and cuts the text to 60
  // characters. An unnamed label reading "Sign in" shows as QLabel "Sign in".
  QString name = w->objectName();
  if (name.isEmpty()) name = QString::fromLatin1(w->metaObject()->className());
  return QString("%1 \"%2\"").arg(name, text.left(60));
}

// Lines of `text` as a label or button draws them (no wrapping).
int widestLine(const QFontMetrics& fm, const QString& text) {
  // Splits on '\n' and keeps the largest horizontal advance, so "ab\nabcd" gives the advance of
  // "abcd". Nothing is wrapped.
  int widest = 0;
  for (const QString& line : text.split('\n'))
    widest = std::max(widest, fm.horizontalAdvance(line));
  return widest;
}

// The part of `w` that its parents up to `top` leave on show, in w's coordinates. A scroll
// area's view is no edge: what it cuts off is scrolled to.
QRect visibleRect(const QWidget* w, const QWidget* top) {
  // Starts from the whole widget and intersects it with each ancestor's rect, up to and including
  // top, moved into w's coordinates through mapTo. For example, a 100 px label at x=300 in a 350
  // px parent keeps x 0..50.
  QRect shown = w->rect();
  for (const QWidget* p = w; p != top && p->parentWidget(); p = p->parentWidget()) {
    const QWidget* parent = p->parentWidget();
    // When the parent is a scroll area's viewport, the climb stops, and neither the viewport nor
    // anything above it clips.
    if (auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
        area && area->viewport() == parent)
      break;
    shown &= parent->rect().translated(-w->mapTo(parent, QPoint(0, 0)));
  }
  return shown;
}

// What does not fit in one label, or nothing.
std::optional<QString> labelMisfit(const QLabel* label, const QWidget* top) {
  const QString text = label->text();
  // Blank text has nothing to fit.
  if (text.trimmed().isEmpty()) return std::nullopt;
  // The contents rect less the label's margin on every side is where the label lays out its text.
  QRect area = label->contentsRect();
  const int margin = label->margin();
  area.adjust(margin, margin, -margin, -margin);
  // Where its text lies, set in the label as it aligns it, must be on show.
  const QRect shown = visibleRect(label, top);
  // A rich text label, or an AutoText one that Qt::mightBeRichText accepts, is measured through a
  // QTextDocument with no document margin and the label's font.
  const bool rich = label->textFormat() == Qt::RichText ||
                    (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
  QSize need;
  if (rich) {
    QTextDocument doc;
    doc.setDocumentMargin(0);
    doc.setDefaultFont(label->font());
    doc.setHtml(text);
    // With word wrap, the document wraps at the area's width and its resulting width is the need.
    // Without word wrap, idealWidth gives the width of its longest unbroken line.
    if (label->wordWrap()) doc.setTextWidth(area.width());
    need = QSize(std::ceil(label->wordWrap() ? doc.size().width() : doc.idealWidth()),
                 std::ceil(doc.size().height()));
  } else {
    const QFontMetrics fm(label->font());
    if (label->wordWrap()) {
      // For wrapped plain text, boundingRect lays the text into the area with the label's
      // alignment plus TextWordWrap and returns the size it takes.
      need = fm.boundingRect(area, int(label->alignment()) | Qt::TextWordWrap, text).size();
    } else {
      // For unwrapped plain text, the need is the widest line by the line height times the number
      // of lines. Two lines at a 16 px height need 32 px.
      need = QSize(widestLine(fm, text), fm.height() * int(text.count('\n') + 1));
    }
  }
  // Half a line of slack in height: glyphs sit well inside a font's line height.
  const int lineSlack = QFontMetrics(label->font()).height() / 2;
  // Width gets no slack: one pixel too wide is a misfit.
  if (need.width() > area.width())
    return QString("%1 px of text in %2 px").arg(need.width()).arg(area.width());
  if (need.height() > area.height() + lineSlack)
    return QString("%1 px high in %2 px").arg(need.height()).arg(area.height());
  // Places the needed size in the area as the label aligns it, mirrored for right-to-left. For
  // example, 80 px of centred text in a 200 px area lies at 60..140, and only that span has to be
  // on show, not the whole label.
  const QRect textRect =
      QStyle::alignedRect(label->layoutDirection(),
                          QStyle::visualAlignment(label->layoutDirection(), label->alignment()),
                          need.boundedTo(area.size() + QSize(0, lineSlack)), area);
  const QRect cut = textRect.intersected(shown);
  // Reports how much of the text span is left after cutting it to the part its parents show.
  if (cut.width() < textRect.width())
    return QString("%1 px of text, %2 px of it on show inside its parents")
        .arg(textRect.width())
        .arg(std::max(0, cut.width()));
  // The height check against the shown part allows the same half-line of slack.
  if (cut.height() + lineSlack < textRect.height())
    return QString("%1 px high, %2 px of it on show inside its parents")
        .arg(textRect.height())
        .arg(std::max(0, cut.height()));
  return std::nullopt;
}

// Where a button draws its title: our own buttons inside their outline; the others in the
// style's contents rect, which takes off the frame and, under a style sheet, its border and
// padding (a check box's or radio button's also its indicator).
QRect buttonTextArea(const QAbstractButton* button) {
  // DRFlatButton draws its title inside its border. A 1.5 px border rounds up to 2 px off each
  // side.
  if (auto* flat = qobject_cast<const DRFlatButton*>(button)) {
    const int border = int(std::ceil(flat->borderWidth()));
    return button->rect().adjusted(border, border, -border, -border);
  }
  if (auto* flat = qobject_cast<const TsFlatButton*>(button)) {
    // TsFlatButton's border is taken off only when onlyBorder is set; otherwise the title gets the
    // whole rect.
    const int border = flat->onlyBorder() ? int(std::ceil(flat->borderWidth())) : 0;
    return button->rect().adjusted(border, border, -border, -border);
  }
  // Builds the style option the way the button would paint itself, because the style's contents
  // rect depends on the flat, default, auto-default and menu features.
  QStyleOptionButton opt;
  opt.initFrom(button);
  opt.text = button->text();
  opt.icon = button->icon();
  opt.iconSize = button->iconSize();
  QStyle::SubElement element = QStyle::SE_PushButtonContents;
  // For a check box or radio button, the contents element lies beside the indicator.
  if (qobject_cast<const QCheckBox*>(button)) {
    element = QStyle::SE_CheckBoxContents;
  } else if (qobject_cast<const QRadioButton*>(button)) {
    element = QStyle::SE_RadioButtonContents;
  } else if (auto* push = qobject_cast<const QPushButton*>(button)) {
    if (push->isFlat()) opt.features |= QStyleOptionButton::Flat;
    if (push->autoDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
    if (push->isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
    if (push->menu()) opt.features |= QStyleOptionButton::HasMenu;
  }
  return button->style()->subElementRect(element, &opt, button);
}

std::optional<QString> buttonMisfit(const QAbstractButton* button) {
  const QString text = button->text();
  if (text.trimmed().isEmpty()) return std::nullopt;
  const QFontMetrics fm(button->font());
  const QRect area = buttonTextArea(button);
  int room = area.width();
  // A DRFlatButton whose image sits to the left, right, leading or trailing side loses the image's
  // width plus its spacing. An image above or below takes no width.
  if (auto* flat = qobject_cast<const DRFlatButton*>(button)) {
    // Title and image share the width.
    if (flat->imagePosition() == DRFlatButton::ImageLeft ||
        flat->imagePosition() == DRFlatButton::ImageRight ||
        flat->imagePosition() == DRFlatButton::ImageLeading ||
        flat->imagePosition() == DRFlatButton::ImageTrailing) {
      if (!flat->image().isNull()) room -= flat->image().width() + int(flat->spacing());
    }
  } else if (!button->icon().isNull() && !qobject_cast<const QCheckBox*>(button) &&
             !qobject_cast<const QRadioButton*>(button)) {
    room -= button->iconSize().width() + 4;
  }
  const int width = widestLine(fm, text);
  if (width > room) return QString("%1 px of text in %2 px").arg(width).arg(room);
  const int lines = int(text.count('\n') + 1);
  // The height check is the line count times the font height, against the area plus half a line,
  // the same slack that labels get.
  if (fm.height() * lines > area.height() + fm.height() / 2)
    return QString("%1 px high in %2 px").arg(fm.height() * lines).arg(area.height());
  return std::nullopt;
}

// Labels and buttons of `top` that are on show.
std::vector<QWidget*> shownTextWidgets(QWidget* top) {
  // Skips widgets hidden relative to top and widgets with no area.
  std::vector<QWidget*> out;
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(top) || w->width() <= 0 || w->height() <= 0) continue;
    // Parts lying wholly outside their window are not shown either.
    if (!QRect(w->mapTo(top, QPoint(0, 0)), w->size()).intersects(top->rect())) continue;
    // Only labels and buttons are measured; other text-bearing widgets are left out.
    if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) out.push_back(w);
  }
  return out;
}

// Collects the distinct non-blank texts on show. As a set, repeated texts count once when the two
// passes are compared.
std::set<QString> shownTexts(QWidget* top) {
  std::set<QString> out;
  for (QWidget* w : shownTextWidgets(top)) {
    const QString text = qobject_cast<QLabel*>(w) ? static_cast<QLabel*>(w)->text()
                                                  : static_cast<QAbstractButton*>(w)->text();
    if (!text.trimmed().isEmpty()) out.insert(text);
  }
  return out;
}

// True as soon as any character belongs to the Han script.
bool hasHan(const QString& text) {
  for (const QChar c : text)
    if (c.script() == QChar::Script_Han) return true;
  return false;
}

// Every visible label and button of `top` whose text does not fit.
std::vector<QString> misfits(QWidget* top) {
  // Labels are measured against what their parents up to top leave visible; buttons only against
  // their own text area.
  std::vector<QString> out;
  for (QWidget* w : shownTextWidgets(top)) {
    if (auto* label = qobject_cast<QLabel*>(w)) {
      if (auto why = labelMisfit(label, top))
        out.push_back(describe(w, label->text()) + ": " + *why);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      if (auto why = buttonMisfit(button)) out.push_back(describe(w, button->text()) + ": " + *why);
    }
  }
  return out;
}

// Uses GELMORA_SCREENSHOT_DIR when it is set, otherwise ./screenshots under the working directory,
// and appends text_fit in both cases.
QString screenshotDir() {
  const QByteArray dir = qgetenv("GELMORA_SCREENSHOT_DIR");
  return (dir.isEmpty() ? QDir::currentPath() + "/screenshots" : QString::fromLocal8Bit(dir)) +
         "/text_fit";
}

// ---------------------------------------------------------------- the screens

class TextFitTest : public me_test::MeFixture {
 protected:
  // Silences console logging and keeps parameters in a file in the fixture's temporary directory.
  // It signs in a user whose name, package, expiry, traffic and phone number give the account
  // screens text to lay out.
  void SetUp() override {
    MeFixture::SetUp();
    LOG::setConsoleSink([](const std::string&) {});
    TsParamsDirectory::setStore(
        std::make_shared<platform::defaults::Store>(tmp.path() / "params.json"));
    signIn({{"uid", 5},
            {"username", "player"},
            {"nick_name", "Ann"},
            {"package_name", "Gold"},
            {"expire_date", "2027-05-01 10:00:00"},
            {"rest_traffic", 1536},
            {"phone_number", "13700000000"},
            {"country_code", 86}});
    MeasurementProtocolClient::Configuration config;  // no property: no hits
    analytics = std::make_unique<TsAnalyticsService>(
        *defaults, *user,
        std::make_unique<MeasurementProtocolClient>(std::move(config), tq::CurlTransport::shared()),
        std::make_shared<platform::reactive::TestScheduler>(), "h");
    // The legacy context hands the older windows the recording collaborators, the fake services
    // and the virtual clock.
    ctx.services = &services;
    ctx.sheets = &sheets;
    ctx.urls = &urls;
    ctx.clipboard = &clipboard;
    ctx.process = &process;
    ctx.screens = &screens;
    ctx.clock = clock.shared();
    // A fixed random value keeps the older windows the same from run to run.
    ctx.random = [] { return 4u; };
    gelmora::ui::registerOlderWindows(screens);
  }
  // Undoes SetUp before the base teardown. Reinstalling the English table stops the Chinese pass
  // from leaking into later tests.
  void TearDown() override {
    analytics.reset();
    TsParamsDirectory::setStore(nullptr);
    LOG::setConsoleSink({});
    gelmora::ui::L10n::installTable("en");
    MeFixture::TearDown();
  }

  // The manual tickers move only when told, so no countdown changes the text while it is measured.
  std::unique_ptr<QWidget> login() {
    OXLoginViewController::Collaborators c;
    c.user = user.get();
    c.analytics = analytics.get();
    c.defaults = defaults.get();
    c.presenter = &presenter;
    c.screens = &screens;
    c.webDomain = [] { return std::string("web.test"); };
    c.ticker = std::make_unique<gelmora::ui::ManualTicker>();
    c.bindTicker = std::make_unique<gelmora::ui::ManualTicker>();
    c.countryCodes = &codes;
    return std::make_unique<OXLoginViewController>(std::move(c), nullptr);
  }
  // Valid only on what login() built, which is an OXLoginViewController.
  static OXLoginView* loginView(QWidget* w) {
    return static_cast<OXLoginViewController*>(w)->specView();
  }
  std::unique_ptr<QWidget> phoneLogin() {
    TsLoginViewController::Collaborators c;
    c.user = user.get();
    c.defaults = defaults.get();
    c.screens = &screens;
    c.verify = &verify;
    c.webDomain = "www.brand.test";
    c.opener = &urls;
    c.countryCodes = &codes;
    c.ticker = std::make_unique<gelmora::ui::ManualTicker>();
    c.bindTicker = std::make_unique<gelmora::ui::ManualTicker>();
    return std::make_unique<TsLoginViewController>(std::move(c), nullptr);
  }
  // Geo and privilege come from subjects the test never sends on, and the VPN is a fake
  // controller.
  std::unique_ptr<QWidget> acceleration() {
    TsAccelerateDependencies d;
    d.vpn = &vpn;
    d.user = user.get();
    d.defaults = defaults.get();
    d.analytics = [](std::string_view) {};
    d.geo = [this] { return geo.signal(); };
    d.strip.fetch = [this](std::optional<int64_t>) { return privilege.signal(); };
    d.strip.user = user.get();
    d.strip.webDomain = [] { return std::string("127.0.0.1:9"); };
    d.alerts = &presenter;
    d.clipboard = &clipboard;
    d.urlOpener = &urls;
    d.screens = &screens;
    d.lineChoice = [] { return nullptr; };
    d.supportChatURL = [] { return std::string("https://chat.example/desk"); };
    defaults->setDefaultsNetNode(std::make_shared<HLNetLineNodeEntity>());  // no first fetch
    return std::make_unique<TsAccelerateViewController>(d);
  }
  // Feeds the manager a two-entry exit list, one of them locked to "Gold", then reloads the table
  // so both rows are laid out. A parse failure is recorded, but the screen is still checked empty.
  std::unique_ptr<QWidget> lineChoice() {
    HLChooseLineDependencies d;
    d.manager = [this] {
      return std::make_unique<HLNetLineNodeManage>(*defaults, [] { return std::nullopt; });
    };
    d.vpnStatus = [] { return 1LL; };
    d.user = user.get();
    d.screens = &screens;
    auto screen = std::make_unique<HLChooseLineVC>(d);
    auto answer = tq::fromDictionary<JVX_RESP_RULE_GET_EXIT_SET>(
        {{"list",
          {{{"area_id", 1}, {"country", "Japan"}, {"city", "Tokyo"}, {"country_id", 1}},
           {{"area_id", 3},
            {"country", "USA"},
            {"city", "Los Angeles"},
            {"country_id", 3},
            {"lock", "Gold"}}}}});
    EXPECT_TRUE(answer);
    if (answer) screen->nodesManage().applyAnswer(*answer);
    screen->reloadTable();
    return screen;
  }
  // The member-centre fetch never delivers, so the page is measured as it stands before any
  // answer.
  std::unique_ptr<QWidget> profile() {
    TsUserProfileDependencies d;
    d.user = user.get();
    d.defaults = defaults.get();
    d.vpnStatus = [] { return 1LL; };
    d.memberPage = [] {};
    d.alerts = alerts.alerts();
    d.clipboard = &clipboard;
    d.urlOpener = &urls;
    d.screens = &screens;
    d.enableLoginItem = [](bool) { return true; };
    d.version = [] { return std::optional<std::string>("9.8.7"); };
    d.memberCentre.fetch = [](std::optional<int64_t>) {
      return platform::reactive::Signal<json>::never();
    };
    return std::make_unique<TsUserProfileViewController>(d);
  }
  std::unique_ptr<QWidget> settings() {
    TsSettingDependencies d;
    d.defaults = defaults.get();
    d.user = user.get();
    d.enableLoginItem = [](bool) { return true; };
    return std::make_unique<TsSettingView>(d);
  }
  // As with the account page, the fetch never delivers.
  std::unique_ptr<QWidget> memberCentre() {
    TsUserCenterDependencies d;
    d.user = user.get();
    d.fetch = [](std::optional<int64_t>) { return platform::reactive::Signal<json>::never(); };
    d.webDomain = [] { return std::string("127.0.0.1:9"); };
    return std::make_unique<TsUserCenterWC>(d);
  }
  // The bind view model is kept in the fixture so it outlives the editor that points at it.
  std::unique_ptr<QWidget> profileEditor() {
    bind = std::make_unique<TsUserBindViewModel>(user.get());
    TsEditProfileDependencies d;
    d.user = user.get();
    d.bind = bind.get();
    d.alerts = alerts.alerts();
    d.screens = &screens;
    return std::make_unique<TsEditProfileWC>(d);
  }
  // Stores login data with Chinese values before the window is built, so this window shows Han
  // text in both passes. The chineseOnly rule allows for that.
  std::unique_ptr<QWidget> olderMain() {
    TsParamsDirectory::setNSDictionaryValue("login_data",
                                            json{{"code", 0},
                                                 {"data",
                                                  {{"username", "玩家一号"},
                                                   {"uid", 10086},
                                                   {"package_name", "黄金套餐"},
                                                   {"expire_date", "2027-06-30"},
                                                   {"formatted_rest_traffic", "35.20G"},
                                                   {"route", "华东专线"},
                                                   {"bandwidth", "20M"}}}});
    return std::make_unique<gelmora::ui::MainWindow>(ctx);
  }

  // One row of the table: a display name, the registry slot it covers, an optional fixed size, a
  // factory, and an optional step to reach a sub-state.
  struct Screen {
    const char* name;
    // The registry's slot it stands for ("" for panels that the screens show).
    const char* slot;
    QSize size;  // empty: the screen's own
    std::function<std::unique_ptr<QWidget>()> make;
    // Brings the shown screen into the state to check (may be empty).
    std::function<void(QWidget*)> state;
  };
  // Several rows share a factory and differ only in their state step, such as the sign-up, reset
  // and chooser views of the same login screen.
  std::vector<Screen> screensToCheck() {
    const QSize window(950, 600);
    return {
        {"login: sign-in", "login", window, [this] { return login(); }, {}},
        {"login: sign-up", "login", window, [this] { return login(); },
         [](QWidget* w) {
           QTest::mouseClick(loginView(w)->emailLoginView()->emailSignupBtn(), Qt::LeftButton);
         }},
        {"login: password reset", "login", window, [this] { return login(); },
         [](QWidget* w) { loginView(w)->switchToView(loginView(w)->emailResetView()); }},
        {"login: quick-login chooser", "login", window, [this] { return login(); },
         [](QWidget* w) { loginView(w)->unionButtonClicked(); }},
        {"phone login", "", window, [this] { return phoneLogin(); }, {}},
        {"phone login: first-login panel", "", window, [this] { return phoneLogin(); },
         [](QWidget* w) { static_cast<TsLoginViewController*>(w)->firstLoginAuth(); }},
        {"phone binding panel",
         "",
         {600, 500},
         [this] { return std::make_unique<TsPhoneBindView>(nullptr, &codes); },
         {}},
        {"phone-bound notice",
         "",
         {400, 500},
         [this] {
           auto notice = std::make_unique<NSPhoneBindSuccessView>(nullptr, user.get());
           notice->setPhone("13700000000");
           return notice;
         },
         {}},
        {"WeChat link panel",
         "",
         {400, 500},
         [this] { return std::make_unique<TsBindWCView>(nullptr, user.get()); },
         {}},
        {"e-mail binding panel",
         "",
         {600, 500},
         [] { return std::make_unique<OXBindEmailView>(); },
         {}},
        {"acceleration", "acceleration", window, [this] { return acceleration(); }, {}},
        {"line choice", "", {}, [this] { return lineChoice(); }, {}},
        {"account page", "profile", {850, 600}, [this] { return profile(); }, {}},
        {"account page: about",
         "profile",
         {850, 600},
         [this] { return profile(); },
         [](QWidget* w) { static_cast<TsUserProfileViewController*>(w)->btnClick(102); }},
        {"settings panel", "settings panel", {480, 273}, [this] { return settings(); }, {}},
        {"member centre", "", {}, [this] { return memberCentre(); }, {}},
        {"profile editor", "", {}, [this] { return profileEditor(); }, {}},
        {"older welcome window",
         "older welcome window",
         {},
         [this] {
           services.hold("startup");
           return std::make_unique<gelmora::ui::WelcomeWindow>(ctx);
         },
         {}},
        {"older login window",
         "older login window",
         {},
         [this] { return std::make_unique<gelmora::ui::LoginWindow>(ctx); },
         {}},
        {"older main window", "older main window", {}, [this] { return olderMain(); }, {}},
        {"older main window: account",
         "older main window",
         {},
         [this] { return olderMain(); },
         [](QWidget* w) { static_cast<gelmora::ui::MainWindow*>(w)->OnLeftMineClick(); }},
        {"older traffic detail A",
         "older traffic detail A",
         {},
         [] { return std::make_unique<gelmora::ui::FlowDetailA>(); },
         {}},
        {"older traffic detail B",
         "older traffic detail B",
         {},
         [] { return std::make_unique<gelmora::ui::FlowDetailB>(); },
         {}},
    };
  }

  // Two countries, with CN as the default, for the country-code pickers on the login and binding
  // screens.
  TsCountryCodeProvider codes{R"({"CN": ["China", "86"], "GB": ["United Kingdom", "44"]})", "CN"};
  gelmora::ui::TsVerifyCodeViewModel verify{gelmora::ui::TsVerifyCodeViewModel::Collaborators{
      std::make_unique<gelmora::ui::ManualTicker>()}};
  std::unique_ptr<TsAnalyticsService> analytics;
  std::unique_ptr<TsUserBindViewModel> bind;
  gelmora::ui::RecordingAlertSheetPresenter presenter;
  gelmora::ui::RecordingClipboard clipboard;
  gelmora::ui::RecordingUrlOpener urls;
  gelmora::ui::RecordingProcessControl process;
  gelmora::ui::RecordingLegacySheets sheets;
  me_test::RecordingAlerts alerts;
  FakeAccelerationController vpn;
  platform::reactive::Subject<TsUserGEOInfo> geo;
  platform::reactive::Subject<json> privilege;
  platform::dispatch::ScopedVirtualClock clock;
  FakeLegacyServices services;
  gelmora::ui::LegacyContext ctx;
};

// For each language, every screen is built fresh, sized, shown, brought to its state, allowed to
// settle, saved as a picture and measured. English runs first, so its texts are ready when the
// Chinese pass compares against them.
TEST_F(TextFitTest, EveryScreenInBothLanguages) {
  QDir().mkpath(screenshotDir());
  std::map<std::string, std::set<QString>> english;
  for (const char* language : {"en", "zh-Hans"}) {
    gelmora::ui::L10n::installTable(language);
    for (const auto& s : screensToCheck()) {
      std::unique_ptr<QWidget> w = s.make();
      ASSERT_TRUE(w) << s.name;
      // An empty size keeps the screen's own size.
      if (!s.size.isEmpty()) w->resize(s.size);
      w->move(0, 0);
      w->show();
      QCoreApplication::processEvents();
      if (s.state) s.state(w.get());
      // Let layouts and colour changes settle.
      QTest::qWait(30);
      QCoreApplication::processEvents();
      QString file = QString("%1-%2.png").arg(QString::fromLatin1(s.name), language);
      // "login: sign-in" in English is saved as login-sign-in-en.png.
      file.replace(": ", "-").replace(' ', '_');
      w->grab().save(screenshotDir() + "/" + file);
      // Each misfit is a separate non-fatal failure, so one run reports every bad widget.
      for (const QString& misfit : misfits(w.get())) {
        ADD_FAILURE() << s.name << " / " << misfit.toStdString() << " / " << language;
      }
      // The Chinese pass is worth something only when the screen speaks Chinese: some text on
      // show carries Han characters that the English pass did not show (the older windows speak
      // only Chinese, in both passes).
      const std::set<QString> texts = shownTexts(w.get());
      if (std::string(language) == "en") {
        english[s.name] = texts;
      } else {
        const std::set<QString>& before = english[s.name];
        // When the English pass already showed Han text, any Han text now counts. Otherwise some
        // Han text must be new in this pass.
        const bool chineseOnly = std::any_of(before.begin(), before.end(), hasHan);
        const bool chinese = std::any_of(texts.begin(), texts.end(), [&](const QString& t) {
          return hasHan(t) && (chineseOnly || !before.count(t));
        });
        EXPECT_TRUE(chinese) << s.name << ": no Chinese text on show in the Chinese pass";
      }
      // The release comes before the window is destroyed, for every screen, not only the welcome
      // window.
      services.release("startup");  // the welcome window's worker ends before the window
      w.reset();
      // Flushes deleteLater'd objects, so nothing of this screen is left when the next one is
      // built.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
}

// Each listed registry slot must be registered and must be covered by at least one row of the
// table.
TEST_F(TextFitTest, EveryRegisteredScreenIsInTheTable) {
  auto& r = gelmora::ui::ScreenRegistry::shared();
  std::set<std::string> listed;
  // Panels add their "" slot too; it matches none of the names checked below.
  for (const auto& s : screensToCheck()) listed.insert(s.slot);
  // The web screens (shop, web windows, outside-account page, older web windows) register only
  // in the application; the self-update window starts a download as it opens and is checked by
  // its own screenshot test.
  const std::vector<std::pair<const char*, bool>> slots = {
      {r.login.name(), r.login.registered()},
      {r.acceleration.name(), r.acceleration.registered()},
      {r.profile.name(), r.profile.registered()},
      {r.settingsPanel.name(), r.settingsPanel.registered()},
      {r.olderWelcome.name(), r.olderWelcome.registered()},
      {r.olderLogin.name(), r.olderLogin.registered()},
      {r.olderMain.name(), r.olderMain.registered()},
      {r.olderFlowDetailA.name(), r.olderFlowDetailA.registered()},
      {r.olderFlowDetailB.name(), r.olderFlowDetailB.registered()},
  };
  for (const auto& [name, registered] : slots) {
    EXPECT_TRUE(registered) << name;
    EXPECT_TRUE(listed.count(name)) << name << " is registered but not in the table";
  }
}

}  // namespace
