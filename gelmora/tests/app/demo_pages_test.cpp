// The demo's top-up and orders pages (standin/demo/web) in the web engine under a real X server,
// against the web stand-in with the orders feed of an account stand-in: the pages' links keep the
// login code, so the orders page reached from the top-up page lists the account's orders.
#include <gtest/gtest.h>

#include <QImage>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "PexaraAPI/PXACrypto.h"
#include "WebTestSupport.h"
#include "standin/AccountServer.h"

using gelmora::app::test::run;
using gelmora::app::test::waitFor;
using gelmora::app::test::waitForTitle;

namespace {

// A login code as the client makes it: the scrambled form text, percent-encoded.
std::string loginCode(int uid) {
  const std::string form =
      "system_name=macOS&os_version=1.0&client_version=1.0&system_plat=pc&mac=m&uid=" +
      std::to_string(uid) + "&language=en";
  return QUrl::toPercentEncoding(QString::fromStdString(PXACrypto::encryptedStringOfString(form)))
      .toStdString();
}

TEST(DemoPages, OrdersReachedFromTheTopUpPageAreTheAccountsOwn) {
  standin::account::AccountServer account;
  ASSERT_TRUE(account.start());
  standin::account::Account a;
  a.uid = 5;
  account.addAccount(a);
  const auto made = account.answer("/q5client/iap/create-order",
                                   nlohmann::json{{"uid", 5}, {"product_identifier", "p.month"}});
  ASSERT_EQ(made.value("code", -1), 0) << made;
  standin::HttpStandin web;
  ASSERT_TRUE(web.start());
  standin::WebStandin::addDirectory(web, STANDIN_DEMO_WEB);
  standin::WebStandin::addOrdersFeed(web, [&] { return account.host(); });

  QWebEngineView view;
  view.resize(950, 600);
  view.show();
  QWebEnginePage* page = view.page();
  page->load(QUrl(QString::fromStdString(
      web.baseUrl() + "/in-app/package?is_pc=1&logincode=" + loginCode(5) + "&lang=en")));
  // Each page, its links set by its last script, once loaded.
  auto loaded = [&](const QString& title) {
    return waitForTitle(page, title) &&
           waitFor([&] { return run(page, "document.readyState") == "complete"; });
  };
  ASSERT_TRUE(loaded("Top up"));
  // There and back again: the orders page's own link to the top-up page keeps the code too.
  for (const char* link : {"orders-link", "topup-link", "orders-link"}) {
    SCOPED_TRACE(link);
    run(page, QString("document.getElementById('%1').click()").arg(link));
    ASSERT_TRUE(loaded(link == std::string("topup-link") ? "Top up" : "My orders"));
  }
  const QString table = "document.getElementById('orders')";
  ASSERT_TRUE(waitFor([&] { return run(page, table + ".hidden") == "false"; }))
      << run(page, "document.getElementById('status').textContent").toStdString();
  EXPECT_EQ(run(page, table + ".rows.length"), "2");
  EXPECT_EQ(run(page, table + ".rows[1].cells[0].textContent"),
            QString::fromStdString(account.orders().at(0).orderId));
  // The page as drawn, for a person to look at: its header's band begins at the left edge.
  // (The engine draws a little after the load, with no event of its own.)
  QImage shot;
  QColor start;
  const bool drawn = waitFor([&] {
    shot = view.grab().toImage();
    start = shot.pixelColor(3, 10);
    return std::abs(start.red() - 0x4D) <= 12 && std::abs(start.green() - 0x45) <= 12 &&
           std::abs(start.blue() - 0xD9) <= 12;
  });
  gelmora::app::test::saveScreenshot(shot, "demo-orders.png");
  EXPECT_TRUE(drawn) << start.name().toStdString();
  web.stop();
  account.stop();
}

}  // namespace
