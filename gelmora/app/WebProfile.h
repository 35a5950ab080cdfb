#pragma once
// The one persistent web profile of the application: every page (shop, profile, feedback, outside
// accounts) loads in it, so they share cookies and caches, kept in the user's data folder. The
// profile, and with it the web engine, comes up when the first page needs it, not at start-up.
// The web data store the start-up container clears works on it once it exists, and on its folder
// before that.
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWidget>

#include "gelmora/Application/WebDataStore.h"

namespace gelmora::app {

class WebProfile {
 public:
  // Created on first use (after the QApplication), lives until the application ends.
  static QWebEngineProfile* shared();
  // The shared profile when a page has made it, none before.
  static QWebEngineProfile* existing();
  // The end of the application, before the application object goes: the pages on the shared
  // profile that are still alive are deleted, then the profile.
  static void release();
  // The folder the shared profile keeps its cookies, visited links and site storage in.
  static QString storagePath();
};

// Once `window` is closed (hidden by its close; not minimised), `page` lets go of what showing it
// took (its renderer) while the window stays hidden; it loads again should the window be shown.
// For windows kept hidden after a close until their owner drops them.
void releasePageOnClose(QWidget* window, QWebEnginePage* page);

// Cookies, the HTTP cache and visited links of a profile.
class QtWebDataStore : public WebDataStore {
 public:
  // `profile` none: the shared profile when it exists, else its folder (emptied without
  // bringing the web engine up).
  explicit QtWebDataStore(QWebEngineProfile* profile = nullptr) : profile_(profile) {}
  void removeAllWebsiteData(
      std::function<void(const std::string& displayName)> recordRemoved) override;

 private:
  QWebEngineProfile* profile_;
};

}  // namespace gelmora::app
