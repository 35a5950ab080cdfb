/*
 * Connects two injected scripts to a native handler. The page-world script defines
 * window.external, whose methods serialise name and value to JSON and dispatch them as a document
 * event. The isolated-world script catches that event, checks its shape, attaches the calling
 * frame's address and calls PageBridgeEndpoint::invoke over the web channel; sub-frames relay
 * their calls through the top frame by postMessage. PageBridge::invoke then filters each call by
 * variant, by argument type and size and by frame host before calling the handler.
 */
#include "app/Sections/Web/PageBridge.h"

#include <QUrl>

#include "gelmora/Application/UrlOpener.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Shared/BrandHosts.h"

namespace gelmora::app {

namespace {

// Both scripts must agree on this name: pageShim fills it in, but the isolated script spells it
// out in its own text.
constexpr const char* kEventName = "gelmora-external-call";

// Runs in the isolated world of every frame: takes the page's calls from a document event and
// passes them on with the frame's own address, queued until the channel is up. Only the top frame
// has the channel: a sub-frame hands its calls to the top frame as a message, whose origin the
// engine sets (a message the page makes up itself is not trusted and is ignored).
const char* const kIsolatedShim = R"JS(
(function () {
  var queue = [];
  var native = null;
  var hasChannel = typeof qt !== 'undefined' && qt && qt.webChannelTransport;
  var send = function (call) { native.invoke(call[0], call[1], call[2], call[3]); };
  // [name, value] from "InvokeFromJavascript", [name, value, true] from the method with a result.
  var wellFormed = function (args) {
    return Array.isArray(args) && (args.length === 2 || (args.length === 3 && args[2] === true));
  };
  var take = function (address, args) {
    var call = [String(address), args[0], args[1], args.length === 3];
    if (native) send(call); else queue.push(call);
  };
  document.addEventListener('gelmora-external-call', function (event) {
    var args;
    try { args = JSON.parse(String(event.detail)); } catch (e) { return; }
    if (!wellFormed(args)) return;
    if (hasChannel) {
      take(window.location.href, args);
    } else {
      try { window.top.postMessage({ gelmoraExternal: args }, '*'); } catch (e) {}
    }
  });
  if (!hasChannel) return;
  window.addEventListener('message', function (event) {
    if (!event.isTrusted || event.source === window) return;
    var data = event.data;
    if (!data || typeof data !== 'object' || !wellFormed(data.gelmoraExternal) ||
        typeof event.origin !== 'string') return;
    take(event.origin + '/', data.gelmoraExternal);
  });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    native = channel.objects.external;
    var waiting = queue;
    queue = [];
    waiting.forEach(send);
  });
})();
)JS";

// Runs in the page's world of every frame: the object the page calls.
QString pageShim(PageBridge::Methods methods) {
  QString script = QStringLiteral(R"JS(
(function () {
  var call = function (name, value, withReturn) {
    var detail;
    try {
      var args = [name === undefined ? null : name, value === undefined ? null : value];
      if (withReturn) args.push(true);
      detail = JSON.stringify(args);
    } catch (e) { return; }
    if (typeof detail !== 'string') return;
    document.dispatchEvent(new CustomEvent('%1', { detail: detail }));
  };
  var external = { InvokeFromJavascript: function (name, value) { call(name, value); } };
  if (%2 === 1) external.InvokeFromJavascriptWithReturn = function () { return 1; };
  if (%2 === 2) {
    external.InvokeFromJavascriptWithReturn = function (name, value) {
      call(name, value, true);
      return 1;
    };
  }
  try {
    Object.defineProperty(window, 'external', { value: external, configurable: true });
  } catch (e) {
    window.external = external;
  }
})();
)JS");
  // Variant number for %2: 0 defines no InvokeFromJavascriptWithReturn, 1 defines one that only
  // returns 1, and 2 defines one that also dispatches the call; WithReturn, for example, gives 1.
  int withReturn = 0;
  if (methods == PageBridge::Methods::WithReturn) withReturn = 1;
  if (methods == PageBridge::Methods::WithReturnActing) withReturn = 2;
  // The chained arg calls fill %1 with the event name, then every %2 with the variant number.
  return script.arg(QLatin1String(kEventName)).arg(withReturn);
}

// Only strings pass, so a call whose value was left out (sent as null) is dropped. The limit
// counts UTF-8 bytes: 30,000 three-byte characters make 90,000 bytes and fail, although they are
// fewer than 65,536 characters.
bool usableArgument(const QJsonValue& v) {
  return v.isString() && v.toString().toUtf8().size() <= PageBridge::kMaxArgumentBytes;
}

}  // namespace

PageBridgeEndpoint::PageBridgeEndpoint(PageBridge* owner) : owner_(owner) {}

void PageBridgeEndpoint::invoke(const QString& frameUrl, const QJsonValue& name,
                                const QJsonValue& value, const QJsonValue& withReturn) {
  // Anything but a JSON true counts as a call through the one-result-free method.
  owner_->invoke(frameUrl, name, value, withReturn.toBool(false));
}

// The endpoint is made before the base class so it can be handed to it as the channel object; it
// cannot take this object as parent yet.
PageBridge::PageBridge(Methods methods, Handler handler, QObject* parent)
    : PageBridge(new PageBridgeEndpoint(this), methods, std::move(handler), parent) {}

PageBridge::PageBridge(PageBridgeEndpoint* endpoint, Methods methods, Handler handler,
                       QObject* parent)
    : WebChannelPage(endpoint, "external", QString::fromUtf8(kIsolatedShim), pageShim(methods),
                     parent),
      methods_(methods),
      handler_(std::move(handler)) {
  // Reparented once construction is done, so the endpoint is freed with the bridge.
  endpoint->setParent(this);
}

void PageBridge::invoke(const QString& frameUrl, const QJsonValue& name, const QJsonValue& value,
                        bool withReturn) {
  // Only the acting variant hands on what "InvokeFromJavascriptWithReturn" was given.
  if (withReturn && methods_ != Methods::WithReturnActing) return;
  // The checks run in this order: variant, then argument type and size, then the frame's host.
  if (!usableArgument(name) || !usableArgument(value)) {
    gelmora::logLine("page bridge: a call whose arguments are not text or too long was ignored");
    return;
  }
  const std::string frame = frameUrl.toStdString();
  // The frame address must be within the size limit, counted here in characters, and must either
  // be on a brand host or pass the optional setAlsoAllowed test.
  if (frameUrl.size() > kMaxArgumentBytes ||
      !(BrandHosts::allows(frame) || (also_ && also_(frame)))) {
    gelmora::logLine("warning: page bridge call refused for a frame outside the brand's hosts");
    return;
  }
  if (withReturn) {
    gelmora::logLine("InvokeFromJavascriptWithReturn operationName:" +
                     name.toString().left(64).toStdString());
    // Uses withReturnHandler_ when it is set, otherwise the ordinary handler; with neither, the
    // call is only logged.
    const Handler& h = withReturnHandler_ ? withReturnHandler_ : handler_;
    if (h) h(name.toString(), value.toString());
    return;
  }
  // Names are cut to 64 characters in the log.
  gelmora::logLine("InvokeFromJavascript operationName:" + name.toString().left(64).toStdString());
  if (handler_) handler_(name.toString(), value.toString());
}

bool PageBridge::openLink(UrlOpener& opener, const QString& value) {
  const QUrl url(value, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) {
    gelmora::logLine("page bridge: a link that is no http or https address was not opened");
    return false;
  }
  // The opener receives the fully percent-encoded form.
  opener.openURL(url.toString(QUrl::FullyEncoded).toStdString());
  return true;
}

}  // namespace gelmora::app
