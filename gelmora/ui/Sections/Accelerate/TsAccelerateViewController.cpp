/*
 * Builds the acceleration screen: a controller widget that wraps a TsAccelerateView and connects
 * its buttons to starting and stopping acceleration, choosing a line, opening recommendation or
 * feedback web pages, and the top buttons for support chat, copying the share domain and a
 * settings panel. Each collaborator comes from the injected Dependencies when set, otherwise from
 * app() or the shared registries. VPN status notifications drive the view's look through
 * vpnStateChanged. While this screen's own start is running, the startRunning_ flag keeps
 * in-between statuses from replacing the starting look. Asynchronous callbacks check both the
 * shared alive_ flag and a QPointer before touching the controller.
 */
#include "ui/Sections/Accelerate/TsAccelerateViewController.h"

#include <QApplication>
#include <QScreen>
#include <QWindow>

#include "gelmora/Application/AlertSheetPresenter.h"
#include "gelmora/Application/Clipboard.h"
#include "gelmora/Application/UrlOpener.h"
#include "gelmora/Core/AccelerationController.h"
#include "gelmora/Core/AppEnvironment.h"
#include "gelmora/Core/AppUserDefaults.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Core/TsUserController.h"
#include "gelmora/Sections/Line/HLNetLineNodeManage.h"
#include "gelmora/Services/TsAnalyticsService.h"
#include "platform/netext/VpnStatus.h"
#include "ui/Application/Collaborators.h"
#include "ui/Kit/Alert.h"
#include "ui/Kit/Bindings.h"
#include "ui/Kit/DRFlatButton.h"
#include "ui/Kit/HLImageAlertView.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsFlatButton.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/TsWindow.h"
#include "ui/Kit/UiTiming.h"
#include "ui/Sections/Line/HLChooseLineVC.h"

using gelmora::ui::L10n::text;
using platform::notifications::Notification;

namespace {
// Delay, in seconds, between a successful start and opening the recommendation page; it is passed
// to UiTiming::after.
constexpr double kRecommendDelaySeconds = 0.3;

// Builds the rich-text label: the escaped prefix, a location icon, then the underlined name. A
// missing or empty name shows the localised fallback key instead. For example, prefix "Mode: "
// with nullopt and "default_mode" gives "Mode: ", the icon, and text("default_mode") underlined.
QString lineAttr(const QString& prefix, const std::optional<std::string>& name,
                 const char* fallbackKey) {
  QString shown = name && !name->empty() ? QString::fromStdString(*name) : text(fallbackKey);
  return QString(
             "%1<img src=\":/images/ic_location.png\" width=\"8\" height=\"10\"> "
             "<u>%2</u>&nbsp;&nbsp;")
      .arg(prefix.toHtmlEscaped(), shown.toHtmlEscaped());
}
}  // namespace

// Copies the injected collaborators into the view's own dependencies and creates the view before
// any connection is made, because every connect and label call below goes through view_. It ends
// by syncing the look with the current status, without animation.
TsAccelerateViewController::TsAccelerateViewController(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)) {
  TsAccelerateView::Dependencies viewDeps;
  viewDeps.geo = deps_.geo;
  viewDeps.defaults = deps_.defaults;
  viewDeps.strip = deps_.strip;
  // The strip gets the controller's injected user only when it has none of its own; that injected
  // user may itself be null.
  if (!viewDeps.strip.user) viewDeps.strip.user = deps_.user;
  viewDeps.urlOpener = deps_.urlOpener;
  view_ = new TsAccelerateView(std::move(viewDeps), this);
  resize(view_->size());

  // The image go button starts hidden, and goImageBtnClick hides it again before toggling.
  view_->goImageButton()->hide();
  connect(view_->goImageButton(), &QPushButton::clicked, this, [this] { goImageBtnClick(); });
  // topBtnBlock is a callback stored in the view, so the QPointer turns a call that arrives after
  // the controller is gone into a no-op.
  QPointer<TsAccelerateViewController> self(this);
  view_->topBtnBlock = [self](int index) {
    if (self) self->topButtonClicked(index);
  };
  setWindowTitle(title());
  connect(view_->goButton(), &QAbstractButton::clicked, this, [this] { goButtonClicked(); });
  connect(view_->recommendButton(), &QPushButton::clicked, this, [this] { showRecommend(); });
  connect(view_->lineButton(), &QAbstractButton::clicked, this, [this] { chooseLine(); });
  refreshLineLabel();
  // Passing nullopt means the mode label always shows the localised default_mode text here.
  view_->modeLabel()->setText(createLineAttrWithModeString(std::nullopt));
  view_->reloadData();

  // Status changes that arrive as notifications animate the look; the direct call at the end of
  // the constructor does not.
  gelmora::ui::observe(this, platform::netext::NEVPNStatusDidChangeNotification,
                       [this](const Notification&) { vpnStateChanged(true); });
  gelmora::ui::observe(this, TsUserInfoChangedNotification,
                       [this](const Notification&) { view_->reloadData(); });
  gelmora::ui::observe(this, HLNetNodeChangedNotification,
                       [this](const Notification&) { refreshLineLabel(); });
  // Fetches the node list only when no default node is stored yet; see updateNetNodeIfNeeded.
  updateNetNodeIfNeeded();
  // A screen made while acceleration runs shows where it stands, not the idle look.
  vpnStateChanged(false);
}

// alive_ is cleared first, so start callbacks that are still pending return early. The line-choice
// window is deleted only if its QPointer still tracks it.
TsAccelerateViewController::~TsAccelerateViewController() {
  *alive_ = false;
  if (webWindow_) webWindow_->close();
  if (chooseLineWC_) delete chooseLineWC_.data();
}

// Each accessor returns the injected collaborator when one was given, otherwise the application's.
AccelerationController& TsAccelerateViewController::vpn() const {
  return deps_.vpn ? *deps_.vpn : app().vpn();
}
TsUserController& TsAccelerateViewController::user() const {
  return deps_.user ? *deps_.user : app().user();
}
AppUserDefaults& TsAccelerateViewController::defaults() const {
  return deps_.defaults ? *deps_.defaults : app().defaults();
}
gelmora::ui::ScreenRegistry& TsAccelerateViewController::screens() const {
  return deps_.screens ? *deps_.screens : gelmora::ui::ScreenRegistry::shared();
}

// An injected hook receives every event name. Without one, only the three names below reach the
// app's analytics; any other name is dropped.
void TsAccelerateViewController::analytics(std::string_view event) {
  if (deps_.analytics) {
    deps_.analytics(event);
    return;
  }
  auto& a = app().analytics();
  if (event == "speed") a.speed();
  if (event == "firstAccelerate") a.firstAccelerate();
  if (event == "acceleratePage") a.acceleratePage();
}

void TsAccelerateViewController::resizeEvent(QResizeEvent* event) {
  // The view always fills the controller, so resizing the window resizes the view.
  QWidget::resizeEvent(event);
  view_->setGeometry(rect());
}

// Each time the screen is shown: the look is re-synced without animation unless a start is
// running, the traffic label is refreshed, the news button is updated only when a non-empty title
// exists, and the page event is logged.
void TsAccelerateViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!startRunning_) vpnStateChanged(false);
  updateResetTraffic();
  const auto& title = user().newsTitle();
  if (title && !title->empty()) {
    view_->updateNewsButtonWithTitle(QString::fromStdString(*title),
                                     QString::fromStdString(user().newsLink().value_or("")));
  }
  analytics("acceleratePage");
}

void TsAccelerateViewController::refreshLineLabel() {
  auto node = defaults().selectedNetNode();
  // With no selected node, the default_node fallback text is shown.
  view_->lineLabel()->setText(
      createLineAttrWithLineString(node ? node->nodeName : std::optional<std::string>()));
}

QString TsAccelerateViewController::createLineAttrWithLineString(
    const std::optional<std::string>& name) {
  return lineAttr(text("current_node"), name, "default_node");
}

QString TsAccelerateViewController::createLineAttrWithModeString(
    const std::optional<std::string>& name) {
  return lineAttr(QString("%1: ").arg(text("acceleration_mode")), name, "default_mode");
}

void TsAccelerateViewController::goImageBtnClick() {
  view_->goImageButton()->hide();
  toggleState();
}

// Only statuses 1 and 3 act; any other status leaves everything unchanged. Status 1 with no
// selected node opens the line chooser instead of starting. Otherwise the starting look is shown,
// and startRunning_ stays true until the start fails or completes. Status 3 stops acceleration,
// hides the recommend button and opens the end-of-boost feedback page if a URL is stored.
void TsAccelerateViewController::toggleState() {
  const long long status = vpn().status();
  if (status == 1) {
    if (!defaults().selectedNetNode()) {
      chooseLine();
      return;
    }
    view_->changeState(TsAccelerateView::Starting, true);
    startRunning_ = true;
    std::weak_ptr<bool> alive = alive_;
    QPointer<TsAccelerateViewController> self(this);
    // True only while the controller exists and its destructor has not run.
    auto live = [alive, self] {
      auto a = alive.lock();
      return a && *a && self;
    };
    // No handler for values is given: only the error and completion outcomes change the look.
    auto subscription = vpn().start().subscribe(
        {nullptr,
         [self, live](const platform::reactive::Error&) {
           if (!live()) return;
           self->startRunning_ = false;
           self->view_->changeState(TsAccelerateView::Idle, true);
         },
         [self, live] {
           if (!live()) return;
           self->startRunning_ = false;
           self->view_->changeState(TsAccelerateView::Accelerated, true);
           // On each completion, "speed" is logged first and "firstAccelerate" after the
           // recommendation is scheduled.
           self->analytics("speed");
           const std::string url = self->defaults().recommendURL().value_or("");
           if (!url.empty()) {
             self->view_->recommendButton()->show();
             gelmora::ui::UiTiming::after(kRecommendDelaySeconds, self, [self, url] {
               if (self) self->showRecommendWithURL(url);
             });
           }
           self->analytics("firstAccelerate");
         }});
    // The subscription lives as long as this widget.
    gelmora::ui::keepUntilDestroyed(this, subscription);
  } else if (status == 3) {
    view_->changeState(TsAccelerateView::Idle, true);
    vpn().stop();
    view_->recommendButton()->hide();
    const std::string url = defaults().endBoostFeedbackUrl().value_or("");
    if (!url.empty()) showWebWindowWithTitle("", url);
  }
}

// Maps the status to a look: 0 and 1 give idle, 2 and 5 give busy, 3 gives accelerated, and any
// other value keeps the current look. The traffic label is refreshed on every path.
void TsAccelerateViewController::vpnStateChanged(bool animated) {
  const long long status = vpn().status();
  // While this screen's own start runs, "connecting" is what the starting look already shows;
  // turning it into the busy look would stop the climbing percentage half way. "Disconnected"
  // announced before the start's outcome (the tunnel engine announces it again as it saves its
  // configuration) is no outcome either: the start's failure makes the look idle.
  if (startRunning_ && (status == 0 || status == 1 || status == 2)) {
    // The traffic label still refreshes while the starting look is held.
    updateResetTraffic();
    return;
  }
  switch (status) {
    case 0:
    case 1:
      view_->changeState(TsAccelerateView::Idle, animated);
      break;
    case 2:
    case 5:
      view_->changeState(TsAccelerateView::Busy, animated);
      break;
    case 3:
      view_->changeState(TsAccelerateView::Accelerated, animated);
      break;
    default:
      break;
  }
  updateResetTraffic();
}

// Shows the remaining traffic in MB, falling back to 0 when the session, its user info or the
// value is missing. For example, a rest_traffic of 512 gives "512MB".
void TsAccelerateViewController::updateResetTraffic() {
  long long rest = 0;
  const auto& session = user().session();
  if (session && session->userInfo && session->userInfo->rest_traffic)
    rest = session->userInfo->rest_traffic->intValue();
  view_->trafficLabel()->setText(QString("%1MB").arg(rest));
}

// The content comes from the injected factory or a new HLChooseLineVC; a null result opens
// nothing. Each call creates a new window, and chooseLineWC_ tracks only the latest one.
void TsAccelerateViewController::chooseLine() {
  QWidget* content = deps_.lineChoice ? deps_.lineChoice() : new HLChooseLineVC();
  if (!content) return;
  // A window of the line choice's own size, freed (with its screen and manager) once closed.
  auto* window = new TsWindow();
  window->setReleasedWhenClosed(true);
  // 420×520 is the size used when the content reports an empty size.
  const QSize size = content->size().isEmpty() ? QSize(420, 520) : content->size();
  window->setContentSize(size);
  window->setContentView(content);
  // Centred on the key window, tops aligned, and wholly on the main window's screen.
  QWidget* main = this->window();
  QWidget* key = QApplication::activeWindow();
  if (!key) key = main;
  const QRect k = key ? key->geometry() : QRect();
  // Example: a key window at x=100 with width 800 and a content width of 420 gives x = 100 + (800
  // − 420) / 2 = 290, with y equal to the key window's top. keptOnScreen then moves the rectangle
  // onto the main window's screen.
  const QRect wanted(k.x() + (k.width() - size.width()) / 2, k.y(), size.width(), size.height());
  window->setGeometry(TsWindow::keptOnScreen(wanted, main ? main->screen() : nullptr));
  window->show();
  chooseLineWC_ = window;
}

void TsAccelerateViewController::closeChooseLineWC() {
  // The window was set to free itself when closed; the pointer is cleared either way.
  if (chooseLineWC_) chooseLineWC_->close();
  chooseLineWC_ = nullptr;
}

void TsAccelerateViewController::showRecommend() {
  const std::string url = defaults().recommendURL().value_or("");
  // With no recommendation URL, nothing happens.
  if (url.empty()) return;
  QPointer<TsAccelerateViewController> self(this);
  // A zero delay opens the page after the click handler has returned, not during it.
  gelmora::ui::UiTiming::after(0, this, [self, url] {
    if (self) self->showRecommendWithURL(url);
  });
}

void TsAccelerateViewController::showRecommendWithURL(const std::string& url) {
  showWebWindowWithTitle("", url);
}

void TsAccelerateViewController::showWebWindowWithTitle(const QString& titleKey,
                                                        const std::string& url) {
  // One web window per screen: a new page closes the one open before.
  const bool replacing = static_cast<bool>(webWindow_);
  if (webWindow_) {
    webWindow_->close();
    webWindow_.reset();
  }
  gelmora::ui::WebWindowRequest request;
  // An empty key gives an empty title; any other key is localised.
  request.title = titleKey.isEmpty() ? QString() : text(titleKey.toStdString());
  request.width = 680;
  request.height = 500;
  request.url = url;
  request.needRefreshUser = !replacing;
  webWindow_ = screens().webWindow.make(request);
}

void TsAccelerateViewController::setClipboard(const std::string& text) {
  // Uses the injected clipboard if there is one, otherwise the shared one.
  Clipboard& c = deps_.clipboard ? *deps_.clipboard : gelmora::ui::clipboard();
  c.setText(text);
}

// Creates the settings panel lazily as a hidden 480×273 child of the view. It is centred
// horizontally and sits 50 points above the vertical centre. For a view of 800×600 the panel lands
// at x = 160 and y = 300 − 50 − 136 = 114. When the factory yields nothing, the method returns
// nullptr and tries again on the next call.
QWidget* TsAccelerateViewController::settingView() {
  if (!settingView_) {
    QWidget* panel = screens().settingsPanel.make(view_);
    if (!panel) return nullptr;
    panel->hide();
    panel->resize(480, 273);
    panel->move((view_->width() - 480) / 2, view_->height() / 2 - 50 - 273 / 2);
    settingView_ = panel;
  }
  return settingView_;
}

// Index 0 opens the support chat, 1 copies the share domain, and 2 shows the settings panel; any
// other index is ignored.
void TsAccelerateViewController::topButtonClicked(int index) {
  switch (index) {
    case 0: {
      std::string url;
      if (deps_.supportChatURL) {
        url = deps_.supportChatURL();
      } else if (auto env = app().env()) {
        url = env->SupportChatURL();
      }
      if (url.empty()) {
        gelmora::logLine("support chat: no address for this brand");
        return;
      }
      UrlOpener& opener = deps_.urlOpener ? *deps_.urlOpener : gelmora::ui::urlOpener();
      opener.openURL(url);
      break;
    }
    case 1: {
      const auto& session = user().session();
      const std::string domain = session && session->userInfo
                                     ? session->userInfo->share_domain.value_or("")
                                     : std::string();
      // Nothing to share: no copy and no claim that something was copied.
      if (domain.empty()) return;
      setClipboard(domain);
      if (deps_.alerts) {
        deps_.alerts->showSheet(std::string(), text("text_copied").toStdString(), {});
      } else {
        gelmora::ui::showNotice(QString(), text("text_copied"));
      }
      break;
    }
    case 2:
      if (QWidget* panel = settingView()) {
        panel->show();
        panel->raise();
        // reloadData is called by name, synchronously, through the meta-object system; if the
        // panel exposes no invokable with that name, the call does nothing.
        QMetaObject::invokeMethod(panel, "reloadData", Qt::DirectConnection);
      }
      break;
    default:
      break;
  }
}

// Runs only when no default node is stored. The manager comes from the injected factory or from a
// new HLNetLineNodeManage that reads the uid on demand. It is kept in firstLineManager_ so it
// outlives the fetch. On completion, the stored default node becomes the selected node and the
// label is refreshed. Errors are ignored.
void TsAccelerateViewController::updateNetNodeIfNeeded() {
  if (defaults().defaultsNetNode()) return;
  firstLineManager_ = deps_.lineManager ? deps_.lineManager()
                                        : std::make_unique<HLNetLineNodeManage>(
                                              defaults(), [this] { return user().uid(); });
  if (!firstLineManager_) return;
  QPointer<TsAccelerateViewController> self(this);
  auto sub = firstLineManager_->fetchNetLineNodeInfo().subscribe(
      {nullptr, [](const platform::reactive::Error&) {},
       [self] {
         if (!self) return;
         self->defaults().setSelectedNetNode(self->defaults().defaultsNetNode());
         self->refreshLineLabel();
       }});
  gelmora::ui::keepUntilDestroyed(this, sub);
}

namespace gelmora::ui {
// The registered factory passes empty dependencies, so every collaborator of that screen comes
// from app().
void registerAccelerationScreen(ScreenRegistry& registry) {
  registry.acceleration.set(
      [](QWidget* parent) -> QWidget* { return new TsAccelerateViewController({}, parent); });
}
}  // namespace gelmora::ui
