// A whole purchase from the shop sheet under a real X server: a signed-in user, the account
// stand-in, the store stand-in with signed receipts and the web host's top-up page. The list
// shows what both sell, a buy is ordered, paid, uploaded and credited, and a receipt the service
// refuses keeps the purchase pending with the service's alert.
#include <gtest/gtest.h>

#include <QDialog>
#include <fstream>

#include "GuiSession.h"
#include "Tovra/Codec/Base64.h"
#include "WebTestSupport.h"
#include "app/Sections/Shop/TsIAPShopViewController.h"
#include "gelmora/Application/AppDependencies.h"
#include "gelmora/Sections/Shop/TsIAPShopViewModel.h"
#include "gelmora/Services/StoreTransport.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/storekit/StoreKit.h"
#include "standin/StoreStandin.h"
#include "ui/Application/RecordingCollaborators.h"
#include "ui/Kit/Bindings.h"
#include "ui/Kit/TsFlatButton.h"
#include "ui/Kit/UiTiming.h"
#include "ui/Sections/Shop/TsIAPShopItemView.h"

using gelmora::app::test::waitFor;

namespace {

constexpr const char* kFinish = "/q5client/iap/finish-payment";

class ShopPurchaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UI delays are cut to a hundredth so the sheet's timed steps pass quickly; TearDown sets the
    // scale back to 1.
    gelmora::ui::UiTiming::setScale(0.01);
    ASSERT_TRUE(session.ready());
    // Transactions left pending by an earlier run are finished first, so a test that expects
    // exactly one pending transaction counts only its own.
    for (const auto& e : storekit::PendingTransactions().list())
      storekit::PendingTransactions().finish(e.transactionIdentifier);
    // The store sells a, b and x while the service offers b, a and c; only a and b appear in both,
    // so the list has two rows, in the service's order: Season (b), then Month (a).
    store.setProducts({{"a", "Month", "Thirty days", "6.00"},
                       {"b", "Season", "Ninety days", "18.00"},
                       {"x", "Other", "Not offered", "1.00"}});
    ASSERT_TRUE(store.start());
    session.account.setStorePublicKey(store.publicKey());
    session.account.setProductIdentifiers({"b", "a", "c"});
    storekit::StoreShare::shared().setBackend(
        std::make_shared<storekit::HttpStoreBackend>(store.url(), gelmora::storeTransport()));
    storekit::StoreShare::shared().setIap(nullptr);
    ASSERT_TRUE(web.start());
    standin::WebStandin::addDirectory(web, STANDIN_WEB_PAGES);
    // The service's failures reach the alerts as in the running application.
    AppDependencies::Collaborators c;
    c.user = &session.user();
    c.defaults = &session.defaults();
    c.alerts = &alerts;
    deps = std::make_unique<AppDependencies>(c);
    deps->setUpAPI();
    ASSERT_TRUE(session.signIn());
    // Each user-info change pushes the signed-in user's package name, so a test waits until the
    // last entry is the product it bought, which shows the credit reached the client.
    gelmora::ui::observe(&host, TsUserInfoChangedNotification,
                         [this](const platform::notifications::Notification&) {
                           const auto& s = session.user().session();
                           if (s && s->userInfo && s->userInfo->package_name)
                             packages.push_back(*s->userInfo->package_name);
                         });
    host.resize(950, 600);
    host.show();
  }
  void TearDown() override {
    // Deleting through the QPointer does nothing once the sheet has closed itself, and removes it
    // otherwise.
    delete sheet.data();
    deps.reset();
    storekit::StoreShare::shared().setBackend(nullptr);
    storekit::StoreShare::shared().setIap(nullptr);
    store.stop();
    web.stop();
    gelmora::ui::UiTiming::setScale(1);
  }
  // Presents the shop as a sheet on the host window and returns its controller only after both
  // offered rows have been built.
  TsIAPShopViewController* open() {
    TsIAPShopViewController::Collaborators c;
    c.user = &session.user();
    c.defaults = &session.defaults();
    c.topupURL = [this] { return web.baseUrl() + "/in-app/package"; };
    c.topupAnalytics = [] {};
    c.activeMainWindow = [] {};
    sheet = TsIAPShopViewController::presentAsSheet(&host, c);
    auto* shop = sheet->findChild<TsIAPShopViewController*>();
    EXPECT_TRUE(waitFor([&] { return shop->shopItems().size() == 2; }));
    return shop;
  }
  int64_t uid() { return session.user().session()->userInfo->uid->intValue(); }
  std::vector<standin::account::SeenRequest> uploads() {
    std::vector<standin::account::SeenRequest> out;
    for (auto& r : session.account.requests())
      if (r.path == kFinish) out.push_back(r);
    return out;
  }

  gelmora::test::GuiSession session;
  standin::StoreStandin store;
  standin::HttpStandin web;
  gelmora::ui::RecordingAlertSheetPresenter alerts;
  std::unique_ptr<AppDependencies> deps;
  QWidget host;
  QPointer<QWidget> sheet;
  std::vector<std::string> packages;
};

TEST_F(ShopPurchaseTest, BuyingTheFirstRowCreditsItsPackage) {
  auto* shop = open();
  EXPECT_EQ(shop->shopItems()[0]->titleLabel()->text(), "Season");
  EXPECT_EQ(shop->shopItems()[1]->titleLabel()->text(), "Month");
  const QImage img = shop->itemsContainer()->grab().toImage();
  gelmora::app::test::saveScreenshot(img, "shop_purchase_list.png");
  EXPECT_EQ(img.pixelColor(5, 5), QColor(242, 242, 242));
  EXPECT_EQ(img.pixelColor(5, 105), QColor(242, 242, 242));
  EXPECT_EQ(img.pixelColor(5, 250), QColor(31, 29, 50));

  QTest::mouseClick(shop->shopItems()[0]->buyButton(), Qt::LeftButton);
  // A successful purchase closes the sheet; if it stays open, the count of alerts is printed to
  // help explain why.
  ASSERT_TRUE(waitFor([&] { return sheet.isNull(); })) << alerts.sheets.size();
  ASSERT_TRUE(waitFor([&] { return !packages.empty() && packages.back() == "b"; }));

  const auto orders = session.account.orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].uid, uid());
  EXPECT_EQ(orders[0].product, "b");
  EXPECT_FALSE(orders[0].creditedTransaction.empty());
  EXPECT_EQ(session.account.creditOf(uid())->packageName, "b");
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // The uploaded "receipt" field, base64-decoded, must equal the receipt file byte for byte, and
  // the upload carries no order_id.
  std::ifstream in(storekit::receiptPath(), std::ios::binary);
  const std::string receipt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(receipt.empty());
  EXPECT_EQ(tq::base64Decode((*sent[0].info)["receipt"].get<std::string>()), receipt);
  EXPECT_FALSE(sent[0].info->contains("order_id"));
  // After the service credits the purchase, the transaction is finished, so nothing stays pending
  // and no alert was shown.
  EXPECT_TRUE(storekit::PendingTransactions().list().empty());
  EXPECT_TRUE(alerts.sheets.empty());
}

// The page's "BuyProduct": the product of that identifier is bought whatever its row; one the
// list does not hold (the store has it, the service does not offer it) buys nothing.
TEST_F(ShopPurchaseTest, PageBuysTheProductItNames) {
  auto* shop = open();
  // "x" is sold by the store but not offered by the service, and "" names no product; neither may
  // place an order.
  shop->buyProductNamed("x");
  shop->buyProductNamed("");
  EXPECT_TRUE(session.account.orders().empty());
  shop->buyProductNamed("a");
  ASSERT_TRUE(waitFor([&] { return sheet.isNull(); })) << alerts.sheets.size();
  ASSERT_TRUE(waitFor([&] { return !packages.empty() && packages.back() == "a"; }));
  const auto orders = session.account.orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].product, "a");
  EXPECT_FALSE(orders[0].creditedTransaction.empty());
}

// A payment that fails (a cancelled one, say) ends the purchase unpaid: the page that asked for
// it, showing its payment as under way, is loaded again; a row's buy leaves the page alone.
TEST_F(ShopPurchaseTest, PageLoadsAgainWhenItsPurchaseEndsUnpaid) {
  store.setSequence({0, 2});
  auto* shop = open();
  auto pageLoads = [&] {
    size_t n = 0;
    for (const auto& r : web.requests()) n += r.path == "/in-app/package" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return pageLoads() == 1; }));
  // A row's buy that ends unpaid still places an order but leaves the page count at one; only the
  // page's own buyProductNamed request, ending unpaid, brings it to two.
  QTest::mouseClick(shop->shopItems()[1]->buyButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return session.account.orders().size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return !shop->model().loading().value(); }));
  shop->buyProductNamed("a");
  ASSERT_TRUE(waitFor([&] { return pageLoads() == 2; })) << pageLoads();
  ASSERT_TRUE(waitFor([&] { return !shop->model().loading().value(); }));
  EXPECT_EQ(pageLoads(), 2u);
  EXPECT_FALSE(sheet.isNull());
  EXPECT_TRUE(store.purchases().empty());
  EXPECT_FALSE(session.account.creditOf(uid()));
}

TEST_F(ShopPurchaseTest, RefusedReceiptAlertsAndKeepsThePurchasePending) {
  // With a bad signature the service refuses the uploaded receipt: its message appears as an
  // alert, the sheet stays open, and the Month (a) transaction remains pending with no credit.
  store.setBadSignature(true);
  auto* shop = open();
  QTest::mouseClick(shop->shopItems()[1]->buyButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !alerts.sheets.empty(); }));
  ASSERT_TRUE(alerts.sheets[0].messageText);
  EXPECT_EQ(*alerts.sheets[0].messageText, "receipt signature invalid");
  ASSERT_TRUE(waitFor([&] { return !shop->model().loading().value(); }));
  EXPECT_FALSE(sheet.isNull());
  const auto pending = storekit::PendingTransactions().list();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].productIdentifier, "a");
  EXPECT_FALSE(session.account.creditOf(uid()));
}

}  // namespace
