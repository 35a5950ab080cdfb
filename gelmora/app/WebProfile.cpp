#include "WebProfile.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QStandardPaths>
#include <QWebEngineCookieStore>

#include "gelmora/Core/Log.h"

namespace gelmora::app {

namespace {
const QString kName = QStringLiteral("gelmora");
QWebEngineProfile* made = nullptr;
}  // namespace

QString WebProfile::storagePath() {
  // Where the engine puts a named profile by default, spelt out so that the folder can be
  // cleared before the engine is up.
  QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (base.isEmpty()) base = QDir::homePath() + "/." + QCoreApplication::applicationName();
  return base + "/QtWebEngine/" + kName;
}

QWebEngineProfile* WebProfile::shared() {
  // Owned by the application object, so it goes before QtWebEngine shuts down (release() makes
  // it go earlier, behind its pages).
  if (!made) {
    auto* p = new QWebEngineProfile(kName, QCoreApplication::instance());
    p->setPersistentStoragePath(storagePath());
    p->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    // Pages are cached for this run only. Clearing the engine's cache while it runs stalls the
    // next page load for many seconds, and web data is cleared at every start and sign-out.
    p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    made = p;
  }
  return made;
}

void WebProfile::release() {
  if (!made) return;
  // Windows closed by the user stay hidden until their owners drop them, some only with the
  // process: their pages go first, as the engine needs every page gone before its profile.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    for (QWebEnginePage* page : window->findChildren<QWebEnginePage*>()) {
      if (page->profile() == made) delete page;
    }
  }
  delete made;
  made = nullptr;
}

QWebEngineProfile* WebProfile::existing() { return made; }

namespace {
// Lives with the page; watches its window's close.
class PageRelease : public QObject {
 public:
  PageRelease(QWidget* window, QWebEnginePage* page) : QObject(page), window_(window), page_(page) {
    window->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    // The close may yet be refused: look once it has been handled.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!window_ || window_->isVisible() || page_->isVisible()) return;
          if (page_->lifecycleState() == QWebEnginePage::LifecycleState::Discarded) return;
          page_->triggerAction(QWebEnginePage::Stop);
          page_->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
        },
        Qt::QueuedConnection);
    return false;
  }

 private:
  QPointer<QWidget> window_;
  QWebEnginePage* page_;
};
}  // namespace

void releasePageOnClose(QWidget* window, QWebEnginePage* page) {
  if (window && page) new PageRelease(window, page);
}

void QtWebDataStore::removeAllWebsiteData(
    std::function<void(const std::string& displayName)> recordRemoved) {
  QWebEngineProfile* p = profile_ ? profile_ : WebProfile::existing();
  if (p) {
    // The HTTP cache lives in memory for one run (see shared()); it is left alone here.
    p->cookieStore()->deleteAllCookies();
    p->clearAllVisitedLinks();
  } else {
    // No page was shown in this run: nothing holds the folder, and the profile made later reads
    // it afresh. Everything the pages stored goes (cookies, visited links, site storage).
    QDir folder(WebProfile::storagePath());
    if (folder.exists() && !folder.removeRecursively()) {
      // Nothing is reported removed that may still be there.
      gelmora::logLine("warning: the web profile's folder could not be emptied");
      return;
    }
  }
  if (recordRemoved) {
    for (const char* record : {"cookies", "visited links"}) recordRemoved(record);
  }
}

}  // namespace gelmora::app
