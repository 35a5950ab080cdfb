/*
 * Shows a top-level window with a 40-pixel title bar over a web view whose page is a PageBridge;
 * the bar holds the logo or a back button, a centred title and a hidden share button.
 * initWithTitle queues setUp, which sizes and centres the window, localizes the title and loads
 * the address with the language added. Address changes and load starts or ends queue onCommit,
 * which swaps logo and back button by whether history can go back, and reloads once a back click
 * has returned to the first entry. Closing refreshes the user for top-up or marked windows unless
 * closeByOwner hid it. WebWindowController owns one such window and closes it when it goes.
 */
#include "app/Sections/Web/WebWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>

#include "app/WebProfile.h"
#include "gelmora/Application/Clipboard.h"
#include "gelmora/Application/UrlOpener.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Core/TsUserController.h"
#include "gelmora/Shared/WebAddress.h"
#include "ui/Application/Collaborators.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/ViewHelpers.h"

namespace gelmora::app {

namespace {
constexpr int kBarHeight = 40;
constexpr int kRechargeWidth = 1100;
constexpr int kRechargeHeight = 700;
}  // namespace

QColor WebWindow::barColor() { return TsStyleSheet::sharedInstance().backgroundColor(); }

bool WebWindow::isPageAddress(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  return parsed.isValid() && !parsed.host().isEmpty() && (scheme == "http" || scheme == "https");
}

WebWindow::WebWindow(Collaborators c, QWidget* parent)
    : QWidget(parent, Qt::Window), c_(std::move(c)) {
  setWindowTitle(QString());
  ui::setBackgroundColor(this, barColor());

  logo_ = new QLabel(this);
  logo_->setPixmap(
      ui::Images::named("ic_logo").scaled(28, 28, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  logo_->setGeometry(10, 6, 28, 28);

  // The back button covers the logo's place; onCommit keeps exactly one of the two visible.
  auto* back = new QPushButton(QStringLiteral("‹"), this);
  back->setFlat(true);
  back->setStyleSheet("QPushButton { color: white; font-size: 24px; border: none; }");
  back->setGeometry(10, 5, 30, 30);
  back->hide();
  connect(back, &QPushButton::clicked, this, [this] { onBackClick(); });
  back_ = back;

  title_ = new QLabel(this);
  title_->setAlignment(Qt::AlignCenter);
  title_->setFont(TsStyleSheet::sharedInstance().h3());
  title_->setStyleSheet("color: white;");

  auto* share = new QPushButton(ui::L10n::text("share"), this);
  share->setFlat(true);
  share->setStyleSheet("QPushButton { color: white; border: none; }");
  connect(share, &QPushButton::clicked, this, [this] { onShareClick(); });
  share->hide();  // hidden once the window has loaded
  share_ = share;

  webView_ = new QWebEngineView(this);
  // The page is a child of the view, so it goes with it; commands from the page arrive at
  // onPageCommand.
  page_ = new PageBridge(
      PageBridge::Methods::WithReturn,
      [this](const QString& name, const QString& value) { onPageCommand(name, value); }, webView_);
  webView_->setPage(page_);
  // A page committed: the address changed, or a page (one of the history's) finished loading;
  // the history is current only once the engine has reported back, so look on the next turn. The
  // reload after a way back waits until the page shows the entry it went to and the engine has
  // stopped loading: the end of a load still under way at the click, or the engine's report of
  // the way back, may come before or after the new address.
  auto commitSoon = [this] {
    QMetaObject::invokeMethod(
        this, [this] { onCommit(); }, Qt::QueuedConnection);
  };
  connect(page_, &QWebEnginePage::urlChanged, this, commitSoon);
  connect(page_, &QWebEnginePage::loadingChanged, this, commitSoon);  // a load started or ended
  // Closed, the window waits hidden for its owner: the page need not keep its renderer meanwhile.
  releasePageOnClose(this, page_);
  // A page that fails shows the engine's error page, which the user closes with the window.
  connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    // A failed load is only logged; the window stays open on the engine's error page.
    if (!ok) gelmora::logLine("web window: " + page_->url().toString().toStdString() + " failed");
  });
  resize(680, 500);
}

WebWindow::~WebWindow() = default;

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // With a width of 680, the title gets 560 pixels starting at x 60, the share button sits at x
  // 620, and the view fills everything under the bar.
  title_->setGeometry(60, 0, width() - 120, kBarHeight);
  share_->setGeometry(width() - 60, 5, 50, 30);
  webView_->setGeometry(0, kBarHeight, width(), height() - kBarHeight);
}

void WebWindow::initWithTitle(const QString& title, int width, int height,
                              const std::string& requestUrl) {
  // The queued call may run after the controller has deleted the window; the guard then skips it.
  QPointer<WebWindow> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, title, width, height, requestUrl] {
        if (!self) return;
        self->setUp(title, width, height, requestUrl);
        self->show();
        self->raise();
        self->activateWindow();
      },
      Qt::QueuedConnection);
}

void WebWindow::setUp(const QString& title, int width, int height, const std::string& requestUrl) {
  isRecharge_ = isRechargeTitle(title.toStdString());
  // Other sizes are clamped to at least one pixel: a request of 0 by 500 gives 1 by 500.
  const QSize size = isRecharge_ ? QSize(kRechargeWidth, kRechargeHeight)
                                 : QSize(std::max(width, 1), std::max(height, 1));
  setGeometry(QRect(QPoint(0, 0), size));
  // With neither a window screen nor a primary screen, the window stays at the origin.
  if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(size.width() / 2, size.height() / 2));
  }
  const std::string address = appendLang(requestUrl, language());
  title_->setText(ui::L10n::text(title.toStdString()));
  setWindowTitle(title_->text());
  // An empty address leaves the window titled but with no page loaded.
  if (address.empty()) return;
  page_->load(QUrl(QString::fromStdString(address)));
}

std::string WebWindow::language() const {
  // An injected language takes precedence; otherwise the application's is used, or an empty string
  // when it has none.
  if (c_.language) return c_.language();
  return ::app().language().value_or(std::string());
}

void WebWindow::onCommit() {
  if (!webView_ || !page_) return;
  if (!page_->history()->canGoBack()) {
    back_->hide();
    logo_->show();
    // The flag set by a back click becomes a pending reload only once the history has reached its
    // first entry.
    if (isClickGoBack_) {
      isClickGoBack_ = false;
      reloadPending_ = true;
    }
    webView_->show();
    // A reload before the engine settles on the target entry would reload the wrong page or be cut
    // short by the load still running.
    if (reloadPending_ && page_->url() == backTarget_ && !page_->isLoading()) {
      reloadPending_ = false;
      backTarget_.clear();
      page_->triggerAction(QWebEnginePage::Reload);
    }
  } else {
    back_->show();
    logo_->hide();
  }
}

void WebWindow::onBackClick() {
  if (!page_->history()->canGoBack()) return;
  backTarget_ = page_->history()->backItem().url();
  isClickGoBack_ = true;
  page_->triggerAction(QWebEnginePage::Back);
  // The view stays hidden until onCommit shows it on the first entry.
  webView_->hide();
}

void WebWindow::onShareClick() { page_->runJavaScript("copyCurrentUrl()"); }

void WebWindow::setClipboard(const std::string& text) {
  (c_.clipboard ? *c_.clipboard : ui::clipboard()).setText(text);
}

void WebWindow::refreshUser() {
  if (c_.refreshUser) {
    c_.refreshUser();
    return;
  }
  ::app().user().refreshUserProfile();
}

void WebWindow::onPageCommand(const QString& name, const QString& value) {
  // Only OnOpenLink is acted on; any other command name is ignored.
  if (name == QLatin1String("OnOpenLink"))
    PageBridge::openLink(c_.urlOpener ? *c_.urlOpener : ui::urlOpener(), value);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  // A window hidden by closeByOwner must not refresh the user when it later closes.
  if (!closedByOwner_ && (isRecharge_ || needRefreshUser_)) refreshUser();
  event->accept();
}

void WebWindow::closeByOwner() {
  closedByOwner_ = true;
  // hide() sends no close event, so closeEvent's refresh does not run on this path.
  page_->triggerAction(QWebEnginePage::Stop);
  hide();
}

WebWindowController::WebWindowController(const ui::WebWindowRequest& request,
                                         WebWindow::Collaborators collaborators)
    : window_(new WebWindow(std::move(collaborators))) {
  // The window is not deleted on close, so after the user closes it the controller's pointer still
  // holds it until close().
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  window_->setNeedRefreshUser(request.needRefreshUser);
  window_->initWithTitle(request.title, request.width, request.height, request.url);
}

WebWindowController::~WebWindowController() { close(); }

void WebWindowController::close() {
  if (!window_) return;
  window_->closeByOwner();
  window_->deleteLater();
  // Clearing the pointer makes a second close, including the destructor's, do nothing.
  window_.clear();
}

}  // namespace gelmora::app
