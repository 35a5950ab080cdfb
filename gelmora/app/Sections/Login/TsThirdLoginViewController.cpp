/*
 * Shows a provider's sign-in page in a web view with its own in-memory profile and a "completed"
 * button. The page reaches native code through a bridge object exposed as `thirdLogin` over a web
 * channel. The injected shim queues the page's handler calls until the channel connects, then
 * forwards getClientInfo and userLoginSuccess to TsThirdLoginBridge. The bridge passes them to the
 * handler only while the page still exists and allows calls. Closing goes through dismiss, which
 * runs once and deletes page, view and profile before hiding and freeing the widget or closing its
 * sheet; the destructor's repeat of that cleanup then does nothing.
 */
#include "app/Sections/Login/TsThirdLoginViewController.h"

#include <QDialog>
#include <QJsonDocument>
#include <QPushButton>

#include "gelmora/Core/Log.h"
#include "ui/Application/Windows.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/ViewHelpers.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 550;

// Shown until the service's page has loaded, or alone when there is no page address.
const char* const kPlaceholderPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>test</title></head>
<body style="background:#2a2642;color:#aeb3c2;font-family:sans-serif"></body></html>)";

// The page-side bridge: the handler names pages call, callbacks queued before the channel was
// ready, and the page's announcement address refused by the page itself.
const char* const kShim = R"JS(
(function () {
  if (window.WebViewJavascriptBridge) return;
  var pending = [];
  var bridge = {
    callHandler: function (name, data, callback) {
      if (typeof data === 'function') { callback = data; data = undefined; }
      pending.push([name, data, callback]);
    },
    registerHandler: function () {}
  };
  window.WebViewJavascriptBridge = bridge;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    var native = channel.objects.thirdLogin;
    var call = function (name, data, callback) {
      if (name === 'getClientInfo') {
        if (typeof callback !== 'function') return;
        native.getClientInfo(function (answer) { if (answer !== '') callback(answer); });
      } else if (name === 'userLoginSuccess') {
        native.userLoginSuccess(data === undefined ? null : data);
      } else {
        native.unknownHandler(String(name));
      }
    };
    bridge.callHandler = function (name, data, callback) {
      if (typeof data === 'function') { callback = data; data = undefined; }
      call(name, data, callback);
    };
    pending.forEach(function (p) { call(p[0], p[1], p[2]); });
    pending = [];
    var queued = window.WVJBCallbacks;
    window.WVJBCallbacks = [];
    if (queued) queued.forEach(function (f) { try { f(bridge); } catch (e) {} });
  });
})();
)JS";

// Turns the page's login data into JSON: strings, numbers and booleans carry over, an object or
// array arrives as an empty one of its kind, and anything else becomes JSON null, including the
// null the shim sends for a missing argument.
nlohmann::json toJson(const QJsonValue& v) {
  if (v.isString()) return v.toString().toStdString();
  if (v.isDouble()) return v.toDouble();
  if (v.isBool()) return v.toBool();
  if (v.isObject()) return nlohmann::json::object();
  if (v.isArray()) return nlohmann::json::array();
  return nullptr;
}

}  // namespace

TsThirdLoginBridge::TsThirdLoginBridge(TsThirdLoginViewController* owner)
    : QObject(owner), owner_(owner) {}

QString TsThirdLoginBridge::getClientInfo() {
  // An empty answer makes the shim skip the page's callback, so a page that is gone or not allowed
  // gets no reply at all.
  if (!owner_->page() || !owner_->page()->callAllowed()) return QString();
  return QString::fromStdString(owner_->handler().clientInfo());
}

void TsThirdLoginBridge::userLoginSuccess(const QJsonValue& data) {
  // Same guard as getClientInfo: after dismiss page() is null, so a late call from the page
  // reaches no handler.
  if (!owner_->page() || !owner_->page()->callAllowed()) return;
  owner_->handler().userLoginSuccess(toJson(data));
}

void TsThirdLoginBridge::unknownHandler(const QString& name) {
  // Only the first 64 characters of the page-supplied name are logged.
  gelmora::logLine("outside-account page: unknown handler " + name.left(64).toStdString());
}

TsThirdLoginViewController::TsThirdLoginViewController(
    const gelmora::ui::OutsideAccountRequest& request, TsThirdLoginHandler::Collaborators c,
    QWidget* parent)
    : QWidget(parent), request_(request) {
  resize(kWidth, kHeight);
  gelmora::ui::setBackgroundColor(this, QColor(42, 38, 66));
  // The handler's close callback must not run dismiss directly, because dismiss deletes the page
  // and profile that are still serving the page's bridge call.
  handler_ = std::make_unique<TsThirdLoginHandler>(request.isBind, std::move(c), [this] {
    // Closing from inside the page's own call: finish that call first.
    QMetaObject::invokeMethod(
        this, [this] { dismiss(); }, Qt::QueuedConnection);
  });
  // A child of this widget, so it is freed with it; it keeps a raw pointer back to its owner.
  bridge_ = new TsThirdLoginBridge(this);
  // No storage name: off the record, everything in memory, gone with the profile.
  profile_ = new QWebEngineProfile();
  // The profile above has no Qt parent; clearCookies deletes it by hand, after the page that uses
  // it.
  webView_ = new QWebEngineView(this);
  page_ = new gelmora::app::WebChannelPage(profile_, bridge_, "thirdLogin",
                                           QString::fromUtf8(kShim), webView_);
  webView_->setPage(page_);
  webView_->setGeometry(0, 0, kWidth, kHeight);
  // The placeholder goes in first so the view is never empty; when the request carries an address,
  // the load that follows replaces it.
  page_->setHtml(QString::fromUtf8(kPlaceholderPage), QUrl("qrc:/web/test.html"));
  if (!request.url.empty()) page_->load(QUrl(QString::fromStdString(request.url)));

  auto* finish = new QPushButton(gelmora::ui::L10n::text("completed"), this);
  finish->setStyleSheet(
      QString("QPushButton { background: white; border-radius: 15px; border: 1px solid %1; }")
          .arg(TsStyleSheet::sharedInstance().gradientDark().name()));
  // 20 px from the right and 10 px from the bottom of the 800 by 550 area: x = 800 - 20 - 70 =
  // 710, y = 550 - 10 - 30 = 510.
  finish->setGeometry(kWidth - 20 - 70, kHeight - 10 - 30, 70, 30);
  connect(finish, &QPushButton::clicked, this, [this] { dismiss(); });
  finishButton_ = finish;
}

// After dismiss profile_ is already null, so this does nothing; otherwise it frees the web objects
// before QWidget's destructor deletes the remaining children.
TsThirdLoginViewController::~TsThirdLoginViewController() { clearCookies(); }

TsThirdLoginViewController* TsThirdLoginViewController::open(
    const gelmora::ui::OutsideAccountRequest& request, QWidget* host,
    TsThirdLoginHandler::Collaborators collaborators) {
  // View mode makes the page a child of `host` and stretches the web view over its 700 by 500
  // area; the caller gets the page itself.
  if (request.isView) {
    auto* page = new TsThirdLoginViewController(request, std::move(collaborators), host);
    page->setGeometry(50, 50, 700, 500);
    page->webView()->setGeometry(page->rect());
    page->show();
    return page;
  }
  // Sheet mode prefers the main window and falls back to the host's window; with neither, the
  // dialog has no parent.
  QWidget* window = gelmora::ui::mainWindow();
  if (!window && host) window = host->window();
  auto* sheet = new QDialog(window);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->resize(kWidth, kHeight);
  // Centred on the parent window: its centre minus (400, 275).
  if (window) sheet->move(window->geometry().center() - QPoint(kWidth / 2, kHeight / 2));
  auto* page = new TsThirdLoginViewController(request, std::move(collaborators), sheet);
  sheet->show();
  // The caller gets the page, not the dialog; closing the dialog deletes both.
  return page;
}

void TsThirdLoginViewController::clearCookies() {
  // A second call, as when dismiss is followed by the destructor, finds profile_ null and returns.
  if (!profile_) return;
  // The host is read before the page is deleted so the log can name it; a page with no host logs a
  // generic name.
  const std::string host = page_->url().host().toStdString();
  // The page goes before its profile; with the profile go all of its website data.
  webView_->setPage(nullptr);
  delete page_;
  page_ = nullptr;
  delete webView_;
  webView_ = nullptr;
  delete profile_;
  profile_ = nullptr;
  gelmora::logLine("Cookies for " +
                   (host.empty() ? std::string("the outside-account page") : host) +
                   " deleted successfully");
}

void TsThirdLoginViewController::dismiss() {
  // The button and the handler's queued callback can both ask to close; only the first gets
  // through.
  if (dismissed_) return;
  dismissed_ = true;
  clearCookies();
  hide();
  if (request_.isView) {
    // Unparented first, so the host stops owning it and drops it from its children before the
    // deferred delete.
    setParent(nullptr);
    deleteLater();
    return;
  }
  // A page inside a sheet is freed by closing its dialog; any other parent leaves a plain deferred
  // delete.
  if (auto* sheet = qobject_cast<QDialog*>(parentWidget())) {
    sheet->close();  // deletes itself and this page
  } else {
    deleteLater();
  }
}

void gelmora::app::registerOutsideAccountPage(ui::ScreenRegistry& registry) {
  // The registered page always uses default collaborators.
  registry.outsideAccountPage.set(
      [](const ui::OutsideAccountRequest& request, QWidget* host) -> QWidget* {
        return TsThirdLoginViewController::open(request, host);
      });
}
