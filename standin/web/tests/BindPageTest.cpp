// The web stand-in's outside-account bind page over loopback: what a login code links, and the
// requests it refuses without linking anything.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PexaraAPI/PXACrypto.h"
#include "standin/AccountServer.h"
#include "standin/HttpStandin.h"
#include "standin/WebStandin.h"

using nlohmann::json;

namespace {

// Percent-encodes every byte except letters, digits and "-_.~", with uppercase hex: '=' becomes
// "%3D" and '+' becomes "%2B". This lets the scrambled text pass through a query unchanged.
std::string urlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A login code as the client makes it: the scrambled form text, percent-encoded.
std::string loginCode(const std::string& uid) {
  // The uid is placed in the form text as given. loginCode("") gives an empty uid and "5x" gives
  // text that from_chars cannot fully consume, and uidOfLoginCode refuses both.
  return urlEncode(PXACrypto::encryptedStringOfString(
      "system_name=macOS&os_version=1.0&client_version=1.0&system_plat=pc&mac=m&uid=" + uid +
      "&language=en"));
}

// The message text the page hands to "userLoginSuccess", read back out of its script.
json reported(const std::string& page) {
  // page() embeds the message's JSON text as a string literal, so it is parsed twice: first into a
  // string, then that string into the message. Any failure gives a null json, which the is_object
  // assertions then catch.
  const std::string call = "callHandler('userLoginSuccess', ";
  const size_t at = page.find(call);
  if (at == std::string::npos) return json();
  const size_t end = page.find(");\n", at);
  const json literal =
      json::parse(page.substr(at + call.size(), end - at - call.size()), nullptr, false);
  if (!literal.is_string()) return json();
  return json::parse(literal.get<std::string>(), nullptr, false);
}

// Each test gets a fresh account store and web host. Account 5 has a username holding a closing
// script tag, to check the page's escaping.
class BindPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(account.start());
    ASSERT_TRUE(web.start());
    standin::WebStandin::addBindThirdAccountPage(web, account);
    standin::account::Account a;
    a.uid = 5;
    a.username = "</script><b>ann";
    a.phone = "13800000000";
    account.addAccount(a);
  }
  void TearDown() override {
    web.stop();
    account.stop();
  }
  // Each request uses a new client over loopback to the web host's port.
  httplib::Result get(const std::string& query) {
    httplib::Client client("127.0.0.1", web.port());
    return client.Get("/auth/bind-third-account-redirect?" + query);
  }
  // Reads account 5's links straight from the store, not over HTTP.
  json linked() { return account.answer("/q5client/user/linked-sns", json{{"uid", 5}})["data"]; }

  standin::account::AccountServer account;
  standin::HttpStandin web;
};

TEST_F(BindPageTest, LinksTheProviderForTheLoginCodesAccount) {
  auto r = get("third_account_provider=google&platform=mac&logincode=" + loginCode("5"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(linked()["linked_sns"]["google"], 1);
  // The linked name is built as provider + "-" + uid.
  EXPECT_EQ(linked()["linked_name"]["google"], "google-5");
  const json message = reported(r->body);
  ASSERT_TRUE(message.is_object()) << r->body;
  EXPECT_EQ(message["code"], 0);
  EXPECT_EQ(message["data"]["uid"], 5);
  EXPECT_EQ(message["data"]["phone_number"], "13800000000");
  // Store text cannot end the script.
  EXPECT_EQ(r->body.find("</script><b>"), std::string::npos);
  EXPECT_EQ(message["data"]["username"], "</script><b>ann");
}

// Every case must answer 400 with code 1 and a non-empty info, and must leave every provider
// unlinked. "phone" and "mail" are skipped because they are not in the page's provider list.
TEST_F(BindPageTest, BadRequestsLinkNothingAndReportTheFailure) {
  const struct {
    const char* what;
    std::string query;
  } cases[] = {
      {"no login code", "third_account_provider=google&platform=mac"},
      {"not scrambled", "third_account_provider=google&platform=mac&logincode=uid%3D5"},
      {"no uid", "third_account_provider=google&logincode=" + loginCode("")},
      {"uid not a number", "third_account_provider=google&logincode=" + loginCode("5x")},
      {"no such account", "third_account_provider=google&logincode=" + loginCode("6")},
      {"unknown provider", "third_account_provider=myspace&logincode=" + loginCode("5")},
      {"no provider", "platform=mac&logincode=" + loginCode("5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = get(c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    const json message = reported(r->body);
    ASSERT_TRUE(message.is_object()) << r->body;
    EXPECT_EQ(message["code"], 1);
    EXPECT_FALSE(message.value("info", "").empty());
    // Links are checked after each case, so a case that linked something fails under its own
    // trace.
    const json now = linked();
    for (const auto& [provider, flag] : now.at("linked_sns").items())
      if (provider != "phone" && provider != "mail") {
        EXPECT_EQ(flag, 0) << provider;
      }
  }
}

}  // namespace

// The orders page's feed: the login code's account's orders from the account stand-in, newest
// first and no one else's; what it cannot read or reach is an error, never another's orders.
TEST_F(BindPageTest, OrdersFeedListsTheLoginCodesAccountsOrders) {
  // The address is a local captured by reference, so the test can point the feed elsewhere later.
  // Account 6 and its order show that the feed returns only the login code's account's orders.
  std::string address = account.host();
  standin::WebStandin::addOrdersFeed(web, [&] { return address; });
  standin::account::Account other;
  other.uid = 6;
  account.addAccount(other);
  for (auto [uid, product] : {std::pair{5, "p.month"}, {6, "p.year"}, {5, "p.season"}}) {
    const json r = account.answer("/q5client/iap/create-order",
                                  json{{"uid", uid}, {"product_identifier", product}});
    ASSERT_EQ(r.value("code", -1), 0) << r;
  }
  auto feed = [&](const std::string& query) {
    httplib::Client client("127.0.0.1", web.port());
    return client.Get("/in-app/orders.json?" + query);
  };
  auto r = feed("logincode=" + loginCode("5") + "&lang=en");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json orders = json::parse(r->body)["orders"];
  ASSERT_EQ(orders.size(), 2u) << orders;
  // Orders are created in the order month, year, season. Newest first for uid 5 therefore gives
  // season, then month.
  EXPECT_EQ(orders[0]["product"], "p.season");
  EXPECT_EQ(orders[1]["product"], "p.month");
  EXPECT_EQ(orders[0]["paid"], false);
  EXPECT_EQ(orders[0]["date"].get<std::string>().size(), 10u);

  // An empty query, an unscrambled code and a code with an empty uid must each give 400, with no
  // order text in the body.
  for (const std::string& query :
       std::vector<std::string>{"", "logincode=uid%3D5", "logincode=" + loginCode("")}) {
    SCOPED_TRACE(query);
    auto bad = feed(query);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body.find("p.month"), std::string::npos);
  }
  for (const std::string& gone : std::vector<std::string>{"", "127.0.0.1:1"}) {
    SCOPED_TRACE(gone);
    address = gone;
    auto down = feed("logincode=" + loginCode("5"));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 502);
  }
}
