#pragma once
// Web page tests: a brand web host and a foreign one (both web stand-ins serving the pages of
// standin/web/pages), the brand environment pointing WebDomain and H5Domain at the first, and
// helpers that run a script in a page and wait for its answer. Each wait ends on the page's own
// event where it has one; all are guarded by the page deadline, as the web engine starts slowly
// on a busy small machine.
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <memory>
#include <optional>
#include <string>

#include "../ui/UiTestSupport.h"
#include "gelmora/Core/AppEnvironment.h"
#include "standin/HttpStandin.h"
#include "standin/WebStandin.h"

namespace gelmora::app::test {

class BrandEnvironment : public AppEnvironment {
 public:
  void setDomain(const std::string& key, std::string host) { assign(key, std::move(host)); }
};

class WebHosts {
 public:
  // Starts both hosts and installs the brand environment.
  void start() {
    for (auto* web : {&brand, &foreign}) {
      ASSERT_TRUE(web->start());
      standin::WebStandin::addDirectory(*web, STANDIN_WEB_PAGES);
    }
    env = std::make_shared<BrandEnvironment>();
    env->setDomain("WebDomain", brand.hostPort());
    env->setDomain("H5Domain", brand.hostPort());
    previous = AppEnvironment::currentEnvironment();
    AppEnvironment::setCurrentEnvironment(env);
  }
  void stop() {
    AppEnvironment::setCurrentEnvironment(previous);
    brand.stop();
    foreign.stop();
  }
  std::string brandUrl(const std::string& path) const { return brand.baseUrl() + path; }
  std::string foreignUrl(const std::string& path) const { return foreign.baseUrl() + path; }
  // Requests for `path` the host has seen, with their queries.
  static std::vector<std::string> queries(const standin::HttpStandin& web,
                                          const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : web.requests())
      if (r.path == path) out.push_back(r.query);
    return out;
  }

  standin::HttpStandin brand, foreign;
  std::shared_ptr<BrandEnvironment> env;
  std::shared_ptr<AppEnvironment> previous;
};

using gelmora::ui::test::kPageDeadlineMs;
using gelmora::ui::test::waitOn;

// Processes events until `done` holds, for what has no event of its own (a host's requests, a
// bridge call, a log line): the loop sleeps until events come and looks again every 10 ms.
// Answers `done()`; `timeoutMs` guards against hangs.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = kPageDeadlineMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return done();
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// Runs `script` in the page's main world and answers its value as text ("" on time-out or when
// the page went away first, as a script may close its own page).
inline QString run(QWebEnginePage* page, const QString& script) {
  // Shared with the callback, which the engine may still make after a wait that gave up.
  struct Answer {
    std::optional<QString> text;
    QPointer<QEventLoop> waiting;
  };
  auto answer = std::make_shared<Answer>();
  QPointer<QWebEnginePage> alive(page);
  QEventLoop loop;
  answer->waiting = &loop;
  page->runJavaScript(script, [answer](const QVariant& v) {
    answer->text = v.toString();
    if (answer->waiting) answer->waiting->quit();
  });
  if (!answer->text && alive) {
    QObject::connect(page, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer::singleShot(kPageDeadlineMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  EXPECT_TRUE(answer->text || !alive) << script.toStdString();
  return answer->text.value_or(QString());
}

// Waits until the page's title is `title`.
inline bool waitForTitle(QWebEnginePage* page, const QString& title) {
  return waitOn(page, &QWebEnginePage::titleChanged, [&] { return page->title() == title; });
}

// Waits until the page's address is `url`.
inline bool waitForUrl(QWebEnginePage* page, const QString& url) {
  return waitOn(page, &QWebEnginePage::urlChanged, [&] { return page->url().toString() == url; });
}

// Waits until a loaded page has drawn `colour` at `at` of `widget` (the engine draws a little
// after the load, with no event of its own); answers the last picture.
inline QImage waitForColour(QWidget* widget, QPoint at, const QColor& colour, bool* ok) {
  QImage img;
  *ok = waitFor([&] {
    img = widget->grab().toImage();
    return img.pixelColor(at) == colour;
  });
  return img;
}

inline void saveScreenshot(const QImage& img, const char* name) {
  const QByteArray dir = qgetenv("GELMORA_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  img.save(QString::fromLocal8Bit(dir) + "/" + name);
}

}  // namespace gelmora::app::test
