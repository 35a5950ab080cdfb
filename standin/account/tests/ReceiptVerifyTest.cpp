// The account stand-in checks in-app receipts as the service does: signed by the store, for this
// application, each transaction credited once and only against an order of the same user.
#include <Tovra/Codec/Base64.h>
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "standin/AccountServer.h"
#include "standin/StoreStandin.h"

namespace {

using nlohmann::json;
using standin::account::Account;
using standin::account::AccountServer;

class ReceiptVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Account a;
    a.email = "buyer@example.com";
    uid = service.addAccount(a).uid;
    service.setStorePublicKey(store.publicKey());
  }

  json order(const std::string& product) {
    return service.answer("/q5client/iap/create-order",
                          {{"uid", uid}, {"product_identifier", product}});
  }
  // The request carries the receipt Base64-encoded, so this helper encodes the plain receipt text;
  // the "not Base64" case below builds its request by hand instead.
  json finish(const std::string& receiptText) {
    return service.answer("/q5client/iap/finish-payment",
                          {{"uid", uid}, {"receipt", tq::base64Encode(receiptText)}});
  }
  // A purchase at the store: the receipt its Purchased update carries.
  std::string buy(const std::string& product) {
    // The store answers with JSON text holding an "updates" array; the update with state 1 is the
    // Purchased one, and if none comes back the test fails and an empty receipt is returned.
    json answer = json::parse(store.answerPayment(json{{"product", product}}.dump()));
    for (const auto& u : answer["updates"])
      if (u["state"] == 1) return u["receipt"].get<std::string>();
    ADD_FAILURE() << answer.dump();
    return {};
  }

  standin::StoreStandin store;
  AccountServer service;
  int64_t uid = 0;
};

// Checks that one ordered purchase credits the month package, and that replaying its receipt or
// finishing a purchase with no order leaves that credit as it was.
TEST_F(ReceiptVerifyTest, GoodReceiptCreditsOnceAndReplayCreditsNothing) {
  EXPECT_EQ(service
                .answer("/q5client/iap/get-product-identifier-list",
                        {{"uid", uid}})["data"]["product_identifiers"]
                .size(),
            3u);
  // The order must exist before finishing, since a transaction is only credited against an order
  // of the same user.
  ASSERT_EQ(order("cn.gelmoras.pkg.month")["code"], 0);
  std::string receipt = buy("cn.gelmoras.pkg.month");
  json answer = finish(receipt);
  EXPECT_EQ(answer["code"], 0) << answer.dump();
  auto credit = service.creditOf(uid);
  ASSERT_TRUE(credit);
  EXPECT_EQ(credit->packageName, "cn.gelmoras.pkg.month");
  // Ten characters is the length of a YYYY-MM-DD date.
  EXPECT_EQ(credit->expireDate.size(), 10u);
  ASSERT_EQ(service.orders().size(), 1u);
  // The order records the transaction it was credited with, so the same receipt finished again
  // finds it already used.
  EXPECT_FALSE(service.orders()[0].creditedTransaction.empty());

  // The same receipt again, and a purchase nobody ordered: accepted, nothing credited.
  EXPECT_EQ(finish(receipt)["code"], 0);
  // Nobody ordered the year product, so the receipt made after this purchase must not change the
  // month credit.
  buy("cn.gelmoras.pkg.year");
  EXPECT_EQ(finish(store.makeReceipt())["code"], 0);
  EXPECT_EQ(service.creditOf(uid)->packageName, "cn.gelmoras.pkg.month");
}

// Each case uses its own service so that no credit carries over. The month package adds 30 days to
// a held expiry only while it is still ahead, for example 2099-01-01 becomes 2099-01-31; a past,
// missing or unreadable one counts from today.
TEST_F(ReceiptVerifyTest, APurchaseAddsToThePaidTimeLeft) {
  struct Case {
    const char* name;
    std::string held;      // the expiry credited before the purchase; empty: none
    std::string answered;  // the expiry the account's answers name; empty: the sample's
    std::string after;
  } cases[] = {
      {"later expiry: 30 days after it", "2099-01-01", "", "2099-01-31"},
      {"past expiry: 30 days from today", "2001-01-01", "", ""},
      {"no package: 30 days from today", "", "", ""},
      {"unreadable expiry: 30 days from today", "soon", "", ""},
      {"answered expiry: 30 days after it", "", "2099-03-01", "2099-03-31"},
      {"a credit counts over the answer", "2099-01-01", "2099-03-01", "2099-01-31"},
  };
  // Gives the UTC date a number of days of 86400 seconds ahead, in the YYYY-MM-DD form the service
  // writes.
  auto inDays = [](int days) {
    char date[16];
    std::time_t t = std::time(nullptr) + std::time_t(days) * 86400;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    return std::string(date);
  };
  // The day after is also accepted, since the date may roll over between this line and the
  // purchase.
  const std::string in30 = inDays(30), in31 = inDays(31);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountServer fresh;
    fresh.setStorePublicKey(store.publicKey());
    Account a;
    // The case name keeps each account's address distinct.
    a.email = std::string("buyer-") + c.name + "@example.com";
    const int64_t id = fresh.addAccount(a).uid;
    if (!c.held.empty()) fresh.setCredit(id, {"Season pass", c.held});
    if (!c.answered.empty()) {
      std::string why;
      // The demo data replaces the expiry that the login answer names; the last case shows that a
      // held credit still wins over it.
      ASSERT_TRUE(fresh.loadDemo(
          {{"answers", {{"/q5client/user/login", {{"expire_date", c.answered}}}}}}, {}, &why))
          << why;
    }
    ASSERT_EQ(fresh.answer("/q5client/iap/create-order",
                           {{"uid", id}, {"product_identifier", "cn.gelmoras.pkg.month"}})["code"],
              0);
    std::string receipt = buy("cn.gelmoras.pkg.month");
    ASSERT_EQ(fresh.answer("/q5client/iap/finish-payment",
                           {{"uid", id}, {"receipt", tq::base64Encode(receipt)}})["code"],
              0);
    const std::string expiry = fresh.creditOf(id)->expireDate;
    if (c.after.empty()) {
      // A purchase made just before midnight may land on the next day.
      EXPECT_TRUE(expiry == in30 || expiry == in31) << expiry;
    } else {
      EXPECT_EQ(expiry, c.after);
    }
  }
}

// Each damaged receipt must be refused with a nonzero code and a non-empty info text, and none may
// credit the order.
TEST_F(ReceiptVerifyTest, BadReceiptsAreRefusedWithInfo) {
  ASSERT_EQ(order("cn.gelmoras.pkg.month")["code"], 0);
  std::string good = buy("cn.gelmoras.pkg.month");
  json r = json::parse(good);
  std::string payload = *tq::base64Decode(r["payload"].get<std::string>());
  // One letter of the product identifier changes while the old signature is kept, so the signature
  // no longer matches the payload.
  payload[payload.find("cn.gelmoras.pkg.month")] = 'C';
  json tampered = {{"payload", tq::base64Encode(payload)}, {"signature", r["signature"]}};

  // Only this receipt is signed badly; the flag is cleared before the next receipt is made.
  store.setBadSignature(true);
  std::string foreign = store.makeReceipt();
  store.setBadSignature(false);
  // The bundle id is restored afterwards so later receipts are for this application again.
  store.setBundleId("org.example.other");
  std::string otherBundle = store.makeReceipt();
  store.setBundleId(standin::StoreStandin::kBundleId);

  struct Case {
    const char* name;
    json request;
  };
  const std::vector<Case> cases = {
      {"tampered", {{"uid", uid}, {"receipt", tq::base64Encode(tampered.dump())}}},
      {"foreign key", {{"uid", uid}, {"receipt", tq::base64Encode(foreign)}}},
      {"other bundle", {{"uid", uid}, {"receipt", tq::base64Encode(otherBundle)}}},
      {"not Base64", {{"uid", uid}, {"receipt", "%%%not base64"}}},
      {"not JSON", {{"uid", uid}, {"receipt", tq::base64Encode("receipt")}}},
  };
  for (const auto& c : cases) {
    json answer = service.answer("/q5client/iap/finish-payment", c.request);
    EXPECT_NE(answer["code"], 0) << c.name;
    EXPECT_TRUE(answer.contains("info") && !answer["info"].get<std::string>().empty()) << c.name;
  }
  EXPECT_FALSE(service.creditOf(uid));
  EXPECT_TRUE(service.orders()[0].creditedTransaction.empty());
}

}  // namespace
