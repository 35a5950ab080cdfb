/*
 * Builds the signed-in account page on a TsUserProfileView, taking each collaborator from the
 * Dependencies and falling back to the application's own when a slot is empty. The picture-news
 * carousel is filled once at construction, while the labels are refilled by reloadData on every
 * show and whenever TsUserInfoChangedNotification arrives. Button clicks reach btnClick by tag,
 * and the page keeps at most one web window, one member centre and one profile editor. The page
 * deletes the kept windows itself when it is destroyed.
 */
#include "ui/Sections/Me/TsUserProfileViewController.h"

#include <QShowEvent>
#include <QUrl>

#include "gelmora/Application/Clipboard.h"
#include "gelmora/Application/TsLaunchAtLoginService.h"
#include "gelmora/Application/UrlOpener.h"
#include "gelmora/Core/AccelerationController.h"
#include "gelmora/Core/AppEnvironment.h"
#include "gelmora/Core/AppUserDefaults.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Core/TsUserController.h"
#include "gelmora/Services/TsAnalyticsService.h"
#include "gelmora/Shared/PXExtension.h"
#include "gelmora/Shared/Tessaryn.h"
#include "ui/Application/Collaborators.h"
#include "ui/General/Helper/ImageLoader.h"
#include "ui/Kit/Bindings.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/ViewHelpers.h"
#include "ui/Sections/Me/TsAboutView.h"
#include "ui/Sections/Me/TsEditProfileWC.h"
#include "ui/Sections/Me/TsSettingView.h"

using gelmora::ui::setTextValue;
using gelmora::ui::L10n::text;

namespace {

// The same pattern is used for input and output, so dateStringFromString only reformats an expiry
// string that already parses in this layout.
constexpr const char* kDateFormat = "yyyy-MM-dd HH:mm:ss";

// Only non-empty http and https addresses with a host leave the application.
bool openable(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  return u.isValid() && (scheme == "http" || scheme == "https") && !u.host().isEmpty();
}

}  // namespace

TsUserProfileViewController::TsUserProfileViewController(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)) {
  // The wrapping happens before anything else reads deps_.alerts, so the profile editor's copy in
  // editProfile gets the wrapped alerts too.
  deps_.alerts = gelmora::ui::withQtMeAlerts(std::move(deps_.alerts));
  if (!deps_.enableLoginItem) deps_.enableLoginItem = &TsLaunchAtLoginService::enableLoginItem;
  // The member centre shares this page's user and image loader unless it was given its own. This
  // must be in place before goVipCenter copies deps_.memberCentre.
  if (!deps_.memberCentre.user) deps_.memberCentre.user = deps_.user;
  if (!deps_.memberCentre.images) deps_.memberCentre.images = deps_.images;

  view_ = new TsUserProfileView;
  if (deps_.version) view_->setVersionSource(deps_.version);
  view_->setParent(this);
  view_->setObjectName("TsUserProfileView");

  // The carousel: the picture news as they are now, scrolling from two items on.
  if (const auto& news = user().pictureNews(); news && news->is_array()) {
    // An entry that fails to convert still adds a default item, so items_ stays index-aligned with
    // the news array. That item has no image or url: its view stays blank and a click on it does
    // nothing.
    for (const auto& entry : *news) {
      auto item = tq::fromDictionary<JVX_PICTURE_NEWS>(entry);
      items_.push_back(item ? *item : JVX_PICTURE_NEWS{});
    }
  }
  auto* carousel = view_->carousel;
  // The carousel reads the count through this lambda on each reload. items_ is filled only here,
  // so later news is not shown until a new page is built.
  carousel->setNumberOfItems([this] { return static_cast<int>(items_.size()); });
  carousel->setViewForItem(
      [this](int index, QWidget* reusing) { return makeItemView(index, reusing); });
  // The reload runs only after both callbacks are set, because the carousel asks for the count and
  // the views through them.
  carousel->reloadData();
  connect(carousel, &gelmora::ui::CarouselWidget::didSelectItemAtIndex, this,
          [this](int index) { didSelectItemAtIndex(index); });

  // The seven commands, tagged 100 to 106 in this order.
  QPushButton* buttons[] = {view_->editButton,  view_->logoutButton, view_->aboutButton,
                            view_->shareButton, view_->orderButton,  view_->helpButton,
                            view_->vipButton};
  for (int i = 0; i < 7; ++i) {
    gelmora::ui::setViewTag(buttons[i], 100 + i);
    // i is captured by value, so each button keeps its own tag, from 100 for edit to 106 for the
    // member centre.
    connect(buttons[i], &QPushButton::clicked, this, [this, i] { btnClick(100 + i); });
  }
  connect(view_->bootCheckBox, &QCheckBox::clicked, this, [this] { toggleBootButton(); });
  connect(view_->payButton, &QAbstractButton::clicked, this, [this] { payButtonClicked(); });
  resize(850, 600);
}

TsUserProfileViewController::~TsUserProfileViewController() {
  // The open web window is closed before the handle that owns it is destroyed.
  if (webWindow_) webWindow_->close();
  // The member centre and the built-in editor are made without a parent, so the page deletes them.
  // A QPointer that already lost its window yields null, and deleting null does nothing.
  delete vipWC_.data();
  delete editWC_.data();
}

TsUserController& TsUserProfileViewController::user() const {
  // Each of these accessors returns the injected object when one is set, else the application-wide
  // one.
  return deps_.user ? *deps_.user : app().user();
}
AppUserDefaults& TsUserProfileViewController::defaults() const {
  return deps_.defaults ? *deps_.defaults : app().defaults();
}
gelmora::ui::ScreenRegistry& TsUserProfileViewController::screens() const {
  return deps_.screens ? *deps_.screens : gelmora::ui::ScreenRegistry::shared();
}

bool TsUserProfileViewController::purchaseMode() const {
  // enableIAP alone is enough. Otherwise iap_mode must be present and equal 1, and with no user
  // info the result is false.
  if (user().enableIAP()) return true;
  const JVX_USER_INFO* info = gelmora::ui::userInfoOf(user());
  return info && info->iap_mode && info->iap_mode->intValue() == 1;
}

QWidget* TsUserProfileViewController::makeItemView(int index, QWidget* reusing) {
  // A reused widget is kept only if it is a QLabel. Otherwise a new scaled 450 by 200 label is
  // made.
  auto* view = qobject_cast<QLabel*>(reusing);
  if (!view) {
    view = new QLabel;
    view->setScaledContents(true);
    view->setGeometry(0, 0, 450, 200);
  }
  // The label is cleared first so a reused one does not keep the previous item's picture when this
  // item has no image.
  view->clear();
  const auto& image = items_[static_cast<size_t>(index)].image;
  if (image && !image->empty()) {
    auto& loader = deps_.images ? *deps_.images : gelmora::ui::ImageLoader::shared();
    loader.setImage(view, QString::fromStdString(*image));
  }
  return view;
}

void TsUserProfileViewController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  view_->setGeometry(rect());
}

void TsUserProfileViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The page is refilled from the current user info on each show. The observer added below refills
  // it again when the user info changes.
  reloadData();
  // Dragging the carousel must not move the window.
  window()->setProperty("movableByWindowBackground", false);
  user().refreshUserProfile();
  // One profile observer for the page's life, however often it appears.
  if (profileObservers_ == 0) {
    ++profileObservers_;
    gelmora::ui::observe(this, TsUserInfoChangedNotification,
                         [this](const platform::notifications::Notification&) { reloadData(); });
  }
  // One member-page analytics event is sent per show, through the injected hook when there is one.
  if (deps_.memberPage) {
    deps_.memberPage();
  } else {
    app().analytics().memberPage();
  }
}

void TsUserProfileViewController::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  window()->setProperty("movableByWindowBackground", true);
}

void TsUserProfileViewController::reloadData() {
  ++reloads_;
  view_->aboutButton->hide();
  view_->aboutTF->hide();
  // In purchase mode the edit box is hidden.
  view_->editBox->setVisible(!purchaseMode());
  const JVX_USER_INFO* info = gelmora::ui::userInfoOf(user());
  // With no user info, an empty JVX_USER_INFO stands in, so every field reads as absent and the
  // labels are emptied.
  const JVX_USER_INFO none;
  const JVX_USER_INFO& u = info ? *info : none;
  // uid stays empty without an id. It also gates the member-centre reload at the end.
  const std::string uid = u.uid ? std::to_string(u.uid->intValue()) : std::string();
  setTextValue(view_->idTF,
               u.uid ? QString::fromStdString("id:" + Tessaryn::uidEncrypt(uid)) : QString());
  gelmora::ui::setElidedText(view_->userNameTF, gelmora::ui::qText(u.nick_name));
  gelmora::ui::setElidedText(view_->packTypeTF,
                             u.package_name ? std::optional(text(*u.package_name)) : std::nullopt);
  if (u.expire_date) {
    // An expiry starting with "2099" shows a fixed localized text in the expire row's info label
    // instead of a date in exDateTF.
    if (u.expire_date->starts_with("2099")) {
      setTextValue(view_->expireDateLabel->infoLabel(), text("长期有效"));
    } else {
      // A date the formatter cannot read is shown as the service sent it.
      auto shown = PXExtension::dateStringFromString(*u.expire_date, kDateFormat, kDateFormat);
      gelmora::ui::setElidedText(view_->exDateTF,
                                 QString::fromStdString(shown.value_or(*u.expire_date)));
    }
  }
  // The long-term row carries nothing else: shown only with its text, not as an empty rule.
  view_->expireDateLabel->setVisible(!view_->expireDateLabel->infoLabel()->text().isEmpty());
  // The member centre is refreshed only if it was already made and the user has an id.
  if (vipWC_ && !uid.empty()) vipWC_->reloadData();
}

void TsUserProfileViewController::btnClick(int tag) {
  // The login code is read once per click and used only by the questions address below.
  const std::string loginCode = user().loginCode();
  switch (tag) {
    case 100:
      editProfile();
      break;
    case 101:
      logoutButtonClicked();
      break;
    case 102: {
      // Each click makes a new about panel as a child of the view, 150 from the left and 450 above
      // the bottom. At the default height of 600 its top is at 150.
      auto* about = new TsAboutView(view_, deps_.version);
      about->setGeometry(150, view_->height() - 450, 500, 375);
      about->show();
      about->raise();
      aboutView_ = about;
      break;
    }
    case 103: {
      const JVX_USER_INFO* info = gelmora::ui::userInfoOf(user());
      const std::string share = info && info->share_domain ? *info->share_domain : std::string();
      // Nothing to copy: no copy and no "copied" notice.
      if (share.empty()) break;
      setClipboard(share);
      deps_.alerts.notice(QString(), text("text_copied"));
      break;
    }
    case 104: {
      auto env = app().env();
      // With no environment the address is empty.
      showWebWindowWithTitle("my_order_title", env ? env->OrderURL() : std::string());
      break;
    }
    case 105: {
      auto env = app().env();
      // The address is built from the web domain and the login code read at the start of btnClick.
      // The window opens with no title.
      const std::string url = "http://" + (env ? env->WebDomain() : std::string()) +
                              "/in-app/questions?logincode=" + loginCode;
      showWebWindowWithTitle(QString(), url);
      break;
    }
    case 106:
      goVipCenter();
      break;
    default:
      break;
  }
}

void TsUserProfileViewController::showWebWindowWithTitle(const QString& titleKey,
                                                         const std::string& url) {
  // Only one web window exists at a time: the previous one is closed and released before the new
  // one is made.
  if (webWindow_) {
    webWindow_->close();
    webWindow_.reset();
  }
  gelmora::ui::WebWindowRequest request;
  // The key is looked up through text, and an empty key gives an untitled window.
  request.title = titleKey.isEmpty() ? QString() : text(titleKey.toStdString());
  request.width = 680;
  request.height = 500;
  request.url = url;
  webWindow_ = screens().webWindow.make(request);
}

void TsUserProfileViewController::setClipboard(const std::string& value) {
  Clipboard& board = deps_.clipboard ? *deps_.clipboard : gelmora::ui::clipboard();
  board.setText(value);
}

void TsUserProfileViewController::toggleBootButton() {
  QCheckBox* box = view_->bootCheckBox;
  // By the time of the click Qt has already flipped the box, so isChecked is the wanted state. If
  // the service refuses, the box is flipped back. For example, checking it while
  // enableLoginItem(true) fails leaves it unchecked and stores false.
  if (!box->isChecked()) {
    if (!deps_.enableLoginItem(false)) box->setChecked(true);
  } else {
    if (!deps_.enableLoginItem(true)) box->setChecked(false);
  }
  // The stored value follows the box after any revert, so it matches what the service accepted.
  defaults().setLaunchAtLogin(box->isChecked());
}

void TsUserProfileViewController::payButtonClicked() {
  // In purchase mode the shop sheet opens on this page. Otherwise the package page opens in the
  // browser.
  if (purchaseMode()) {
    screens().shopSheet.make(this);
    return;
  }
  auto env = app().env();
  const std::string url = "http://" + (env ? env->Q4ServiceDomain() : std::string()) +
                          "/package?is_pc=1&logincode=" + user().loginCode();
  UrlOpener& opener = deps_.urlOpener ? *deps_.urlOpener : gelmora::ui::urlOpener();
  opener.openURL(url);
}

void TsUserProfileViewController::logoutButtonClicked() {
  const long long status = deps_.vpnStatus ? deps_.vpnStatus() : app().vpn().status();
  // A status equal to 3 picks the "quit_stop_acceleration" message; any other status picks
  // "want_to_quit".
  const QString message = text(status == 3 ? "quit_stop_acceleration" : "want_to_quit");
  // The guard keeps the confirmation from touching the page if the page was destroyed while the
  // dialog was open.
  QPointer<TsUserProfileViewController> self(this);
  deps_.alerts.confirm(this, message, QString(), [self] {
    if (!self) return;
    // Sign-out is started, and its result, error and completion are all ignored here.
    self->user().resign().subscribe(
        {[](const JVX_RESP_USER_LOGOUT&) {}, [](const platform::reactive::Error&) {}, [] {}});
  });
}

void TsUserProfileViewController::goVipCenter() {
  // The member centre is made once. If its window is deleted, the QPointer becomes null and the
  // next click makes a new one.
  if (!vipWC_) vipWC_ = new TsUserCenterWC(deps_.memberCentre);
  vipWC_->show();
  vipWC_->raise();
  vipWC_->activateWindow();
}

void TsUserProfileViewController::editProfile() {
  if (!editWC_) {
    if (deps_.makeEditor) {
      // The factory may return null; then nothing is shown, and the next click tries again.
      editWC_ = deps_.makeEditor();
    } else {
      TsEditProfileDependencies d;
      // The editor gets the raw injected user and screens, which may be null, plus the already
      // wrapped alerts.
      d.user = deps_.user;
      d.alerts = deps_.alerts;
      d.screens = deps_.screens;
      editWC_ = new TsEditProfileWC(d);
    }
    if (!editWC_) return;
  }
  editWC_->show();
  editWC_->raise();
  editWC_->activateWindow();
}

void TsUserProfileViewController::didSelectItemAtIndex(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  const auto& url = items_[static_cast<size_t>(index)].url;
  // Clicks are ignored while the carousel scrolls, so a drag that ends on an item does not open
  // its link.
  if (!url || url->empty() || view_->carousel->isScrolling()) return;
  if (!openable(*url)) return;
  UrlOpener& opener = deps_.urlOpener ? *deps_.urlOpener : gelmora::ui::urlOpener();
  opener.openURL(*url);
}

namespace gelmora::ui {
void registerProfileScreens(ScreenRegistry& registry) {
  // The registered page is built with every dependency empty, so it uses the application's
  // collaborators.
  registry.profile.set(
      [](QWidget* parent) -> QWidget* { return new TsUserProfileViewController({}, parent); });
  registry.settingsPanel.set([](QWidget* parent) -> QWidget* {
    auto* panel = new TsSettingView({}, parent);
    // The settings panel is filled once, when it is made.
    panel->reloadData();
    return panel;
  });
}
}  // namespace gelmora::ui
