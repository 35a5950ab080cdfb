/*
 * Builds a web engine page that publishes one bridge object to its pages through a QWebChannel. At
 * document creation it injects the channel's JavaScript client, read from Qt's resources, followed
 * by a caller's shim. The two shim constructors put client and shim in the main world of the top
 * frame only. The third puts the channel and client in the isolated application world, with a
 * second shim in the page's world, for every frame. callAllowed checks the page's current address
 * against the brand's hosts, and the bridge's announcement navigation is refused.
 */
#include "app/Sections/Web/WebChannelPage.h"

#include <QFile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "app/WebProfile.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Shared/BrandHosts.h"

namespace gelmora::app {

namespace {
// On a failed open this logs and returns an empty string, so the injected script then holds only
// the newline and the shim.
QString channelClient() {
  // The channel's client script ships inside the web channel library.
  QFile file(":/qtwebchannel/qwebchannel.js");
  if (!file.open(QIODevice::ReadOnly)) {
    gelmora::logLine("web channel client script missing");
    return QString();
  }
  return QString::fromUtf8(file.readAll());
}
}  // namespace

// WebProfile::shared() makes the shared profile on its first call and returns the same one
// afterwards.
WebChannelPage::WebChannelPage(QObject* bridge, const QString& objectName, const QString& shim,
                               QObject* parent)
    : WebChannelPage(WebProfile::shared(), bridge, objectName, shim, parent) {}

WebChannelPage::WebChannelPage(QWebEngineProfile* profile, QObject* bridge,
                               const QString& objectName, const QString& shim, QObject* parent)
    : QWebEnginePage(profile, parent) {
  channel_.registerObject(objectName, bridge);
  setWebChannel(&channel_);
  QWebEngineScript script;
  script.setName("gelmora-bridge");
  // The newline keeps the shim off the client's last line, and the shim runs after the client, so
  // it can already use the QWebChannel constructor the client defines.
  script.setSourceCode(channelClient() + "\n" + shim);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  scripts().insert(script);
}

WebChannelPage::WebChannelPage(QObject* bridge, const QString& objectName,
                               const QString& isolatedShim, const QString& pageShim,
                               QObject* parent)
    : QWebEnginePage(WebProfile::shared(), parent) {
  channel_.registerObject(objectName, bridge);
  // Here the transport lives only in the application world, so scripts in the page's main world
  // cannot reach the bridge directly.
  setWebChannel(&channel_, QWebEngineScript::ApplicationWorld);
  QWebEngineScript isolated;
  isolated.setName("gelmora-bridge-isolated");
  isolated.setSourceCode(channelClient() + "\n" + isolatedShim);
  isolated.setInjectionPoint(QWebEngineScript::DocumentCreation);
  isolated.setWorldId(QWebEngineScript::ApplicationWorld);
  isolated.setRunsOnSubFrames(true);
  scripts().insert(isolated);
  QWebEngineScript page;
  page.setName("gelmora-bridge-page");
  // The page shim gets no client, as its world has no channel transport.
  page.setSourceCode(pageShim);
  page.setInjectionPoint(QWebEngineScript::DocumentCreation);
  page.setWorldId(QWebEngineScript::MainWorld);
  page.setRunsOnSubFrames(true);
  scripts().insert(page);
}

bool WebChannelPage::callAllowed() const {
  // The whole address is passed, scheme, path and query included, not just the host.
  const std::string address = url().toString().toStdString();
  if (BrandHosts::allows(address)) return true;
  gelmora::logLine("warning: page bridge call refused for a page outside the brand's hosts");
  return false;
}

bool WebChannelPage::acceptNavigationRequest(const QUrl& url, NavigationType type,
                                             bool isMainFrame) {
  // The address some bridge pages load to announce themselves is not a page.
  if (url.scheme() == "wvjbscheme" || url.host() == "__bridge_loaded__") return false;
  // Any other navigation gets the engine's default handling.
  return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

}  // namespace gelmora::app
