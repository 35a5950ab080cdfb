// The outside-account page in the web engine under a real X server, served by web stand-ins:
// what the page's script gets, who gets signed in, pages of other hosts, and website data that
// does not outlive a close (while the application's own web profile keeps its data).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QPointer>
#include <QTest>
#include <QWebEngineProfile>
#include <fstream>
#include <sstream>

#include "../TestSupport.h"
#include "../ui/UiTestSupport.h"
#include "JolvexAPI/JolvexAPI.h"
#include "Tovra/Base/TQAPIConfig.h"
#include "Tovra/REST/CurlTransport.h"
#include "WebTestSupport.h"
#include "app/Sections/Login/TsThirdLoginViewController.h"
#include "app/WebProfile.h"
#include "gelmora/Core/AppEnvironment.h"
#include "gelmora/Core/AppUserDefaults.h"
#include "gelmora/Core/TsUserController.h"
#include "gelmora/Services/TsAnalyticsService.h"
#include "platform/keychain/FileBackend.h"
#include "platform/keychain/Keychain.h"
#include "platform/reactive/Scheduler.h"
#include "standin/AccountServer.h"
#include "standin/HttpStandin.h"
#include "standin/WebStandin.h"

using gelmora::app::test::waitFor;
using gelmora::app::test::waitForTitle;
using gelmora::ui::test::LogCapture;
using gelmora::ui::test::waitOn;
using nlohmann::json;

namespace {

// Gives the tests a way to set the environment's "WebDomain"; SetUp points it at brandWeb's host
// and port, while otherWeb serves the same pages from another port.
class BrandEnvironment : public AppEnvironment {
 public:
  void setWebDomain(std::string host) { assign("WebDomain", std::move(host)); }
};

// Reads what the origin holds under "k" (cookie, local storage, IndexedDB) into its title as
// "read:{...}"; given ?v=V it then writes V into all three and adds "|written".
const char* const kStorePage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>start</title><script>
var v = new URLSearchParams(location.search).get('v') || '';
var m = document.cookie.match(/(?:^|; )k=([^;]*)/);
var found = { cookie: m ? m[1] : '', local: localStorage.getItem('k') || '', idb: '' };
var req = indexedDB.open('d', 1);
req.onupgradeneeded = function () { req.result.createObjectStore('s'); };
req.onerror = function () { document.title = 'idb-error'; };
req.onsuccess = function () {
  var db = req.result;
  var get = db.transaction('s').objectStore('s').get('k');
  get.onsuccess = function () {
    found.idb = get.result || '';
    var shown = 'read:' + JSON.stringify(found);
    if (!v) { document.title = shown; return; }
    document.cookie = 'k=' + v + '; path=/; max-age=3600';
    localStorage.setItem('k', v);
    var tx = db.transaction('s', 'readwrite');
    tx.objectStore('s').put(v, 'k');
    tx.oncomplete = function () { document.title = shown + '|written'; };
  };
};
</script></head><body></body></html>)";

// Reads the whole file STANDIN_WEB_PAGES/auth/name; a file that cannot be opened yields an empty
// string rather than an error, so a missing page shows up later as a page that never fills in.
std::string readPage(const std::string& name) {
  std::ifstream in(std::string(STANDIN_WEB_PAGES) + "/auth/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ThirdLoginPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TQAPIConfig::sharedInstance().reset();
    platform::keychain::installBackend(
        std::make_shared<platform::keychain::FileBackend>(tmp.path() / "keychain.json"));
    ASSERT_TRUE(account.start());
    set_JVXDomain(account.host());
    set_JVXFDDomain(account.host());
    for (auto* web : {&brandWeb, &otherWeb}) {
      ASSERT_TRUE(web->start());
      standin::WebStandin::addFile(*web, "/auth/third-account-login-for-mac",
                                   readPage("third-account-login-for-mac"), "text/html");
      standin::WebStandin::addFile(*web, "/auth/store", kStorePage, "text/html");
    }
    // The previous environment is kept so TearDown can put it back; otherwise later tests in the
    // process would still see this fixture's web domain.
    env = std::make_shared<BrandEnvironment>();
    env->setWebDomain("127.0.0.1:" + std::to_string(brandWeb.port()));
    previousEnv = AppEnvironment::currentEnvironment();
    AppEnvironment::setCurrentEnvironment(env);
    store = std::make_shared<platform::defaults::Store>(tmp.path() / "defaults.json");
    defaults = std::make_unique<AppUserDefaults>(store);
    defaults->setClientIdProvider([] { return std::string("CID"); });
    user = std::make_unique<TsUserController>(
        *defaults, std::make_shared<platform::reactive::TestScheduler>());
    MeasurementProtocolClient::Configuration config;  // no property: no hits
    analytics = std::make_unique<TsAnalyticsService>(
        *defaults, *user,
        std::make_unique<MeasurementProtocolClient>(std::move(config), tq::CurlTransport::shared()),
        std::make_shared<platform::reactive::TestScheduler>(), "h");
    // The host is shown so a sheet opened over it has a visible parent to be modal to.
    host.resize(950, 600);
    host.show();
  }
  void TearDown() override {
    // The controller sits either directly in the host (embedded) or in a window of its own
    // (sheet); deleting that top window takes the controller with it, while deleting the host's
    // child leaves the host for the fixture.
    if (page) {
      QWidget* top = page->window();
      if (top == &host)
        delete page.data();
      else
        delete top;
    }
    // The analytics service was built over *defaults and *user, so it is destroyed before the user
    // controller.
    analytics.reset();
    user.reset();
    AppEnvironment::setCurrentEnvironment(previousEnv);
    TQAPIConfig::sharedInstance().reset();
    account.stop();
  }

  // The arguments travel to the controller as {url, isBind, isView}; `page` is a QPointer, so
  // tests see it become null once the page closes itself.
  TsThirdLoginViewController* open(const std::string& url, bool isBind = false,
                                   bool isView = false) {
    TsThirdLoginHandler::Collaborators c;
    c.user = user.get();
    c.analytics = analytics.get();
    c.defaults = defaults.get();
    c.alert = [this](const std::string& t, const std::string&) { alerts.push_back(t); };
    page = TsThirdLoginViewController::open({url, isBind, isView}, &host, std::move(c));
    return page.data();
  }
  QString run(const QString& script) { return gelmora::app::test::run(page->page(), script); }
  // Waits for the store page's report in `page`'s title; answers what it read ({} on time-out).
  static json storeReport(QWebEnginePage* page, bool written) {
    json out = json::object();
    waitOn(page, &QWebEnginePage::titleChanged, [&] {
      const std::string t = page->title().toStdString();
      if (t.rfind("read:", 0) != 0) return false;
      const auto bar = t.find('|');
      if (written != (bar != std::string::npos)) return false;
      out = json::parse(t.substr(5, bar == std::string::npos ? std::string::npos : bar - 5),
                        nullptr, false);
      return true;
    });
    return out;
  }
  // An empty value adds no ?v=, so the page only reads and reports.
  std::string storePath(const std::string& value) {
    return "http://127.0.0.1:" + std::to_string(brandWeb.port()) + "/auth/store" +
           (value.empty() ? "" : "?v=" + value);
  }
  std::string loginPath(const standin::HttpStandin& web) {
    return "http://127.0.0.1:" + std::to_string(web.port()) +
           "/auth/third-account-login-for-mac?third_account_provider=line";
  }

  TempDir tmp;
  standin::account::AccountServer account;
  standin::HttpStandin brandWeb, otherWeb;
  std::shared_ptr<BrandEnvironment> env;
  std::shared_ptr<AppEnvironment> previousEnv;
  std::shared_ptr<platform::defaults::Store> store;
  std::unique_ptr<AppUserDefaults> defaults;
  std::unique_ptr<TsUserController> user;
  std::unique_ptr<TsAnalyticsService> analytics;
  QWidget host;
  QPointer<TsThirdLoginViewController> page;
  std::vector<std::string> alerts;
};

TEST_F(ThirdLoginPageTest, BrandPageGetsTheClientAndSignsIn) {
  open(loginPath(brandWeb));
  QString info;
  // The page fills #info with the client information only after the bridge answers, so the element
  // is polled until it has text.
  ASSERT_TRUE(waitFor([&] {
    info = run("document.getElementById('info').textContent");
    return !info.isEmpty();
  }));
  json answer = json::parse(info.toStdString(), nullptr, false);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer["system"], "macOS");
  bool recorded = false;
  for (const auto& r : brandWeb.requests())
    recorded |=
        r.path == "/auth/third-account-login-for-mac" && r.query == "third_account_provider=line";
  EXPECT_TRUE(recorded);

  // One web page load per process: the sheet's screenshot is taken here.
  QWidget* sheet = page->window();
  // With isView false the page comes up in its own window over the host, not inside it.
  ASSERT_NE(sheet, &host);
  EXPECT_TRUE(sheet->isModal() || sheet->windowModality() == Qt::WindowModal);
  bool drawn = false;
  // Waits until the page's own colour is drawn at (400, 275), so the checks below look at a
  // rendered page rather than a blank view.
  const QImage img =
      gelmora::app::test::waitForColour(page, QPoint(400, 275), QColor(0x33, 0x66, 0x99), &drawn);
  ASSERT_TRUE(drawn) << img.pixelColor(400, 275).name().toStdString();
  const QByteArray dir = qgetenv("GELMORA_SCREENSHOT_DIR");
  if (!dir.isEmpty()) img.save(QString::fromLocal8Bit(dir) + "/third_login_sheet.png");
  EXPECT_EQ(img.size(), QSize(800, 550));
  EXPECT_EQ(img.pixelColor(745, 513), QColor(Qt::white));

  json account = {{"uid", 77},           {"username", "kim"}, {"real_name_verification", 1},
                  {"account_status", 1}, {"expired", 0},      {"auto_login_token", "T-9"}};
  // The inner dump gives the JSON text; dumping that string again quotes and escapes it, which is
  // also a valid JavaScript string literal, so sendLogin receives the text rather than an object.
  run(QString("sendLogin(%1)")
          .arg(QString::fromStdString(json(json{{"code", 0}, {"data", account}}.dump()).dump())));
  // A normal status shows the sign-in went through the user controller; the page then closes
  // itself.
  ASSERT_TRUE(waitFor([&] { return user->status() == TsUserStatusNormal; }));
  EXPECT_EQ(defaults->thirdLoginToken(), std::optional<std::string>("T-9"));
  EXPECT_TRUE(waitFor([&] { return page.isNull(); }));
}

TEST_F(ThirdLoginPageTest, EmptyAddressShowsThePlaceholderAndCompletedCloses) {
  // An empty address with isBind and isView set: the page is embedded in the host and falls back
  // to the bundled placeholder.
  open("", true, true);
  EXPECT_EQ(page->parentWidget(), &host);
  EXPECT_EQ(page->geometry(), QRect(50, 50, 700, 500));
  ASSERT_TRUE(gelmora::app::test::waitForUrl(page->page(), "qrc:/web/test.html"))
      << page->page()->url().toString().toStdString();
  ASSERT_TRUE(waitForTitle(page->page(), "test"));
  // The placeholder is no brand page: the bridge answers nothing and signs nobody in.
  LogCapture log;
  run("WebViewJavascriptBridge.callHandler('getClientInfo', function (a) { document.title = a; });"
      "WebViewJavascriptBridge.callHandler('userLoginSuccess',"
      "  JSON.stringify({code: 0, data: {uid: 5, real_name_verification: 1}}));");
  // Both calls reach the application, which refuses each with a log line.
  EXPECT_TRUE(waitFor([&] { return log.count("page bridge call refused") >= 2; }));
  // The getClientInfo callback never ran, so the title the placeholder set is unchanged.
  EXPECT_EQ(run("document.title"), "test");
  EXPECT_EQ(user->status(), TsUserStatusNone);
  EXPECT_FALSE(page.isNull());
  // The finish button closes the embedded page.
  QTest::mouseClick(page->finishButton(), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return page.isNull(); }));
}

TEST_F(ThirdLoginPageTest, NoWebsiteDataOutlivesAClose) {
  // What the store page reports for an origin that holds nothing under "k".
  const json none = {{"cookie", ""}, {"local", ""}, {"idb", ""}};
  // The application's own profile holds data of the same origin.
  const std::string kept = "main-" + std::to_string(QDateTime::currentMSecsSinceEpoch());
  {
    // Scoped so this page is gone before the login page opens.
    QWebEnginePage main(gelmora::app::WebProfile::shared());
    main.load(QUrl(QString::fromStdString(storePath(kept))));
    ASSERT_FALSE(storeReport(&main, true).empty());
  }

  // The page writes a cookie, local storage and IndexedDB; it saw nothing of the main profile's.
  open(storePath("provider"));
  ASSERT_TRUE(page->profile());
  // An off-the-record profile of its own, so nothing it stores reaches disk or the shared profile.
  EXPECT_TRUE(page->profile()->isOffTheRecord());
  EXPECT_NE(page->profile(), gelmora::app::WebProfile::shared());
  // Reading before writing shows none of the main profile's values, although the origin is the
  // same.
  EXPECT_EQ(storeReport(page->page(), true), none);
  // Watched so the test can see the profile deleted when the page closes.
  QPointer<QWebEngineProfile> first = page->profile();
  {
    LogCapture log;
    QTest::mouseClick(page->finishButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return page.isNull(); }));
    EXPECT_TRUE(first.isNull());  // deleted at the close
    EXPECT_TRUE(log.contains("deleted successfully"));
  }

  // Reopened: none of it is there.
  open(storePath(""));
  EXPECT_EQ(storeReport(page->page(), false), none);
  QTest::mouseClick(page->finishButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return page.isNull(); }));

  // The application's profile still has its own.
  QWebEnginePage main(gelmora::app::WebProfile::shared());
  main.load(QUrl(QString::fromStdString(storePath(""))));
  EXPECT_EQ(storeReport(&main, false), (json{{"cookie", kept}, {"local", kept}, {"idb", kept}}));
}

}  // namespace
