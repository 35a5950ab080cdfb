// The older web windows in the web engine under a real X server, against web stand-ins: which
// script methods each offers, commands reaching the older main window through either method, the
// top-up window telling it once per closing, foreign pages, Share's back navigation, and FeedBackB
// opened through the real older HTTP layer.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <set>

#include "../ui/LegacyUiTestSupport.h"
#include "PexaraAPI/PXACrypto.h"
#include "WebTestSupport.h"
#include "app/Legacy/OlderWebWindow.h"
#include "app/WebProfile.h"
#include "gelmora/Service/Web/TsHttpHelper.h"
#include "ui/Legacy/MainWindow.h"

using gelmora::app::OlderWebWindow;
using gelmora::app::test::run;
using gelmora::app::test::waitFor;
using gelmora::app::test::waitForTitle;
using gelmora::ui::test::waitOn;

namespace {

class OlderWebWindowsTest : public gelmora::ui::test::LegacyUiTest {
 protected:
  void SetUp() override {
    hosts.start();
    main = std::make_unique<gelmora::ui::MainWindow>(ctx);
  }
  void TearDown() override {
    TsHttpHelper::setFeedbackHook({});
    main.reset();
    hosts.stop();
  }
  std::unique_ptr<OlderWebWindow> open(const char* name, const std::string& url) {
    TsParamsDirectory::setValue(
        LegacyPageCommands::pageKey(
            std::unique_ptr<OlderWebWindow>(OlderWebWindow::make(name))->variant()),
        url);
    std::unique_ptr<OlderWebWindow> w(OlderWebWindow::make(name));
    // Loaded, not only titled: while it loads the title is already the address, and the page's
    // own functions are not there yet.
    auto loaded = std::make_shared<bool>(false);
    QObject::connect(w->page(), &QWebEnginePage::loadFinished, w.get(),
                     [loaded](bool ok) { *loaded = *loaded || ok; });
    w->show();
    EXPECT_TRUE(waitOn(w->page(), &QWebEnginePage::loadFinished, [&] { return *loaded; }) &&
                waitOn(w->page(), &QWebEnginePage::titleChanged,
                       [&] { return !w->page()->title().isEmpty(); }));
    return w;
  }
  // A call from the page as its own script makes it.
  void call(OlderWebWindow& w, const char* name, const char* value) {
    run(w.page(),
        QString("window.external.InvokeFromJavascript('%1', '%2'); 'ok'").arg(name, value));
  }
  // The same through the method with a result; answers what the page got.
  QString callWithReturn(OlderWebWindow& w, const char* name, const char* value) {
    return run(w.page(),
               QString("String(window.external.InvokeFromJavascriptWithReturn('%1', '%2'))")
                   .arg(name, value));
  }
  int beatsAfterWait() {
    advance(std::chrono::milliseconds(5500));
    main->heartbeat().drain();
    return services.count("heartBeat");
  }

  gelmora::app::test::WebHosts hosts;
  std::unique_ptr<gelmora::ui::MainWindow> main;
};

TEST_F(OlderWebWindowsTest, ScriptMethodsPerVariant) {
  struct Case {
    const char* name;
    bool withReturn;
  };
  for (auto c : {Case{"FeedBackB", true}, Case{"Share", true}, Case{"Feedback", false},
                 Case{"Recharge", false}, Case{"MyOrder", false}, Case{"Question", false}}) {
    SCOPED_TRACE(c.name);
    auto w = open(c.name, hosts.brandUrl("/in-app/package"));
    EXPECT_EQ(w->objectName(), c.name);
    EXPECT_EQ(run(w->page(), "typeof window.external.InvokeFromJavascript"), "function");
    if (c.withReturn) {
      EXPECT_EQ(run(w->page(), "String(window.external.InvokeFromJavascriptWithReturn('x', ''))"),
                "1");
    } else {
      EXPECT_EQ(run(w->page(), "typeof window.external.InvokeFromJavascriptWithReturn"),
                "undefined");
    }
  }
}

TEST_F(OlderWebWindowsTest, CommandsReachTheMainWindow) {
  auto w = open("FeedBackB", hosts.brandUrl("/in-app/package"));
  call(*w, "SetClipboard", "复制内容");
  ASSERT_TRUE(waitFor([&] { return !clip.contents.empty(); }));
  EXPECT_EQ(clip.contents[0], "复制内容");
  EXPECT_TRUE(w->isVisible());
  main->OnLeftMineClick();
  call(*w, "SwitchSpeedView", "");
  ASSERT_TRUE(waitFor([&] { return main->currentTab() == "speed_normal"; }));
  EXPECT_FALSE(w->isVisible());

  auto share = open("Share", hosts.brandUrl("/in-app/package"));
  call(*share, "SetWindowTitle", "邀请");
  ASSERT_TRUE(waitFor([&] { return share->titleLabel()->text() == QStringLiteral("邀请"); }));
}

TEST_F(OlderWebWindowsTest, TheMethodWithAResultCarriesOutTheCommandToo) {
  auto w = open("FeedBackB", hosts.brandUrl("/in-app/package"));
  ASSERT_TRUE(waitForTitle(w->page(), "top-up"));
  EXPECT_EQ(callWithReturn(*w, "SetClipboard", "带结果"), "1");
  ASSERT_TRUE(waitFor([&] { return !clip.contents.empty(); }));
  EXPECT_EQ(clip.contents[0], "带结果");
  EXPECT_EQ(callWithReturn(*w, "NoSuchCommand", ""), "1");
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(callWithReturn(*w, "CloseWindow", ""), "1");
  EXPECT_TRUE(waitFor([&] { return !w->isVisible(); }));

  // Share's own command is known to the first method only.
  auto share = open("Share", hosts.brandUrl("/in-app/package"));
  ASSERT_TRUE(waitForTitle(share->page(), "top-up"));
  const QString before = share->titleLabel()->text();
  EXPECT_EQ(callWithReturn(*share, "SetWindowTitle", "不认"), "1");
  EXPECT_EQ(callWithReturn(*share, "SetClipboard", "分享"), "1");
  ASSERT_TRUE(waitFor([&] { return clip.contents == std::vector<std::string>{"分享"}; }));
  EXPECT_EQ(share->titleLabel()->text(), before);  // the title call came first
  EXPECT_EQ(callWithReturn(*share, "CloseWindow", ""), "1");
  EXPECT_TRUE(waitFor([&] { return !share->isVisible(); }));
}

TEST_F(OlderWebWindowsTest, ShareGoesBackToItsFirstPageAndReloadsIt) {
  const std::string first = hosts.brandUrl("/in-app/package");
  auto share = open("Share", first);
  ASSERT_TRUE(waitForTitle(share->page(), "top-up"));
  auto navigationType = [&] {
    return run(share->page(), "performance.getEntriesByType('navigation')[0].type");
  };
  // No history: the logo, no back control.
  EXPECT_FALSE(share->backButton()->isVisible());
  EXPECT_TRUE(share->logoImage()->isVisible());
  share->OnBackClick();  // nothing to go back to
  EXPECT_FALSE(share->isClickGoBack());
  EXPECT_TRUE(share->webView()->isVisible());

  QSignalSpy loaded(share->page(), &QWebEnginePage::loadFinished);
  // As a person's click would (a page's own scripted navigation is skipped by the engine's back).
  share->webView()->load(QUrl(QString::fromStdString(hosts.brandUrl("/in-app/orders"))));
  ASSERT_TRUE(waitForTitle(share->page(), "orders"));
  ASSERT_TRUE(
      waitOn(share->page(), &QWebEnginePage::loadFinished, [&] { return !loaded.isEmpty(); }));
  ASSERT_TRUE(waitFor([&] { return share->backButton()->isVisible(); }));
  EXPECT_FALSE(share->logoImage()->isVisible());

  QTest::mouseClick(static_cast<QAbstractButton*>(share->backButton()), Qt::LeftButton);
  EXPECT_TRUE(share->isClickGoBack());
  EXPECT_FALSE(share->webView()->isVisible());  // until the first page is there again
  // A late event of the page being left (a busy machine delivers one after the click), while the
  // history already counts the step back: the step has not landed, nothing shows.
  Q_EMIT share->page()->loadFinished(true);
  EXPECT_TRUE(share->isClickGoBack());
  EXPECT_FALSE(share->webView()->isVisible());
  ASSERT_TRUE(waitFor([&] { return share->webView()->isVisible(); }));
  EXPECT_FALSE(share->isClickGoBack());
  EXPECT_EQ(share->page()->url().toString().toStdString(), first);
  EXPECT_FALSE(share->backButton()->isVisible());
  EXPECT_TRUE(share->logoImage()->isVisible());
  // The first page was loaded again, not only taken from the history.
  EXPECT_TRUE(waitFor([&] { return navigationType() == "reload"; }))
      << navigationType().toStdString();
  EXPECT_EQ(share->titleLabel()->text(),
            QString::fromStdString(LegacyPageCommands::title(LegacyWebVariant::Share)));
}

TEST_F(OlderWebWindowsTest, ForeignPagesGetNothingUnlessTheOlderServiceNamedThem) {
  auto w = open("FeedBackB", hosts.foreignUrl("/in-app/package"));
  call(*w, "SetClipboard", "x");
  call(*w, "CloseWindow", "");
  run(w->page(), "1");
  QCoreApplication::processEvents();
  EXPECT_TRUE(clip.contents.empty());
  EXPECT_TRUE(w->isVisible());
  // A host in "domain_list" is served.
  TsParamsDirectory::setNSDictionaryValue("domain_list",
                                          nlohmann::json::array({hosts.foreign.hostPort()}));
  call(*w, "SetClipboard", "y");
  ASSERT_TRUE(waitFor([&] { return !clip.contents.empty(); }));
}

TEST_F(OlderWebWindowsTest, RechargeTellsTheMainWindowOncePerClosing) {
  auto w = open("Recharge", hosts.brandUrl("/in-app/package"));
  call(*w, "CloseWindow", "");
  ASSERT_TRUE(waitFor([&] { return !w->isVisible(); }));
  EXPECT_EQ(beatsAfterWait(), 1);
  auto second = open("Recharge", hosts.brandUrl("/in-app/package"));
  second->close();  // the close button
  EXPECT_EQ(beatsAfterWait(), 2);
  EXPECT_EQ(beatsAfterWait(), 2);
}

TEST_F(OlderWebWindowsTest, FeedbackAnswerOpensFeedBackBAndASecondReplacesIt) {
  gelmora::app::installFeedbackHook();
  for (const std::string path : {"/in-app/package", "/in-app/orders"}) {
    const std::string url = hosts.brandUrl(path);
    nlohmann::json answer = {{"code", 0}, {"info", "ok"}, {"data", {{"feedback", url}}}};
    TQError error;
    auto read = TsHttpHelper::readAnswer(TsHttpHelper::Sender::Post, "http://older.test/x", "",
                                         PXACrypto::encryptedStringOfString(answer.dump()), &error);
    ASSERT_TRUE(read);
    ASSERT_TRUE(waitFor([&] {
      return gelmora::app::keptFeedBackB() &&
             gelmora::app::keptFeedBackB()->address().toStdString() == url;
    }));
    EXPECT_TRUE(gelmora::app::keptFeedBackB()->isVisible());
    EXPECT_EQ(gelmora::app::keptFeedBackB()->objectName(), "FeedBackB");
  }
  // The kept window as a person sees it, once its page has drawn.
  OlderWebWindow* kept = gelmora::app::keptFeedBackB();
  ASSERT_TRUE(waitOn(kept->page(), &QWebEnginePage::titleChanged,
                     [&] { return !kept->page()->title().isEmpty(); }));
  QImage shot;
  ASSERT_TRUE(waitFor([&] {
    shot = kept->grab().toImage();
    std::set<QRgb> colours;
    for (int y = 60; y < shot.height(); y += 4)
      for (int x = 0; x < shot.width(); x += 4) colours.insert(shot.pixel(x, y));
    return colours.size() > 3;
  }));
  gelmora::app::test::saveScreenshot(shot, "older-feedbackb.png");
  // The window and its title bar carry the feedback page's title, drawn in the bar.
  EXPECT_EQ(kept->windowTitle(), QStringLiteral("意见反馈"));
  EXPECT_EQ(kept->titleLabel()->text(), QStringLiteral("意见反馈"));
  QRect r(kept->titleLabel()->mapTo(kept, QPoint(0, 0)), kept->titleLabel()->size());
  r = r.intersected(shot.rect());
  const QRgb bar = shot.pixel(r.right(), r.top());
  int ink = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      const QRgb c = shot.pixel(x, y);
      ink += std::abs(qRed(c) - qRed(bar)) + std::abs(qGreen(c) - qGreen(bar)) +
                 std::abs(qBlue(c) - qBlue(bar)) >
             150;
    }
  }
  EXPECT_GT(ink, 15);
  // The application's end: the kept window's page goes before the shared profile; the window,
  // dropped only with the process, goes later without it.
  QPointer<QWebEnginePage> page = kept->page();
  gelmora::app::WebProfile::release();
  EXPECT_TRUE(page.isNull());
  EXPECT_EQ(kept->page(), nullptr);
}

}  // namespace
