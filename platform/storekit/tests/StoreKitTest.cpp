#include <gtest/gtest.h>
#include <httplib.h>
#include <platform/dispatch/PumpedQueue.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/storekit/FakeStoreBackend.h"
#include "platform/storekit/StoreKit.h"
#include "standin/StoreStandin.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storekit::Product;
using storekit::StoreHelper;
using storekit::Transaction;
using storekit::TransactionState;

// Reads the whole file as bytes; a file that cannot be opened reads as empty text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The store's call as the app's transport makes it: off the main queue, the outcome posted back
// to it, and no answer within the time-out an error. Threads end before the store stops.
class HttpPost {
 public:
  // Joins every request thread under the same lock that guards the list, so no request thread
  // outlives the object.
  ~HttpPost() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }

  storekit::StoreTransport transport() {
    // Each call gets its own thread, kept in threads_ under mu_ so the destructor can join it.
    return [this](storekit::StorePost req, storekit::StorePostDone done) {
      auto main = platform::dispatch::mainQueue();
      std::lock_guard lock(mu_);
      threads_.emplace_back([req = std::move(req), done = std::move(done), main] {
        const size_t slash = req.url.find('/', req.url.find("://") + 3);
        httplib::Client client(req.url.substr(0, slash));
        // The time-out is converted to microseconds and split into whole seconds and a remainder:
        // 0.5 gives 500000, that is 0 s and 500000 µs. The connect and read time-outs each get the
        // full value.
        const auto usec = static_cast<time_t>(req.timeoutSeconds * 1e6);
        client.set_connection_timeout(usec / 1000000, usec % 1000000);
        client.set_read_timeout(usec / 1000000, usec % 1000000);
        auto res = client.Post(req.url.substr(slash), req.body, "application/json");
        storekit::StoreReply reply;
        platform::reactive::Error error;
        // Any HTTP status counts as a reply; only a missing response sets the error, as
        // StorePostDone requires.
        if (res) {
          reply.status = res->status;
          reply.body = res->body;
        } else {
          error = {"test.http", 1, httplib::to_string(res.error()), std::nullopt};
        }
        // The outcome is handed to the main queue, so done runs where the layer expects it.
        main->async([done, reply, error] { done(reply, error); });
      });
    };
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

class StoreKitTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's to make a unique folder for each test. The receipt's folder, dir/app,
  // does not exist yet, so the first write must create it.
  void SetUp() override {
    ASSERT_TRUE(store.start());
    char tmpl[] = "/tmp/storekit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    receipt = dir / "app" / "receipt";
  }
  void TearDown() override {
    store.stop();
    fs::remove_all(dir);
  }

  std::shared_ptr<StoreHelper> helper(std::set<std::string> ids, double timeout = 10) {
    return std::make_shared<StoreHelper>(
        std::move(ids),
        std::make_shared<storekit::HttpStoreBackend>(store.url(), http.transport(), timeout),
        receipt);
  }

  // runUntil pumps the main queue until the answer arrives. If it never does, the expectation
  // fails and an empty list is returned.
  std::vector<Product> fetch(const std::shared_ptr<StoreHelper>& h) {
    std::optional<std::vector<Product>> got;
    h->requestProducts([&](std::vector<Product> p) { got = std::move(p); });
    EXPECT_TRUE(main.queue().runUntil([&] { return got.has_value(); }));
    return got.value_or(std::vector<Product>{});
  }

  // Returns a default Product when the fetch did not give exactly one.
  Product month() {
    auto list = fetch(helper({"cn.gelmoras.pkg.month"}));
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? Product{} : list[0];
  }

  // Every update of one payment until the store's answer is used up.
  std::vector<Transaction> buy(const std::shared_ptr<StoreHelper>& h, const Product& p,
                               size_t expected) {
    std::vector<Transaction> updates;
    h->buyProduct(p, [&](const Transaction& t) { updates.push_back(t); });
    // Waits up to 15 s for the expected count, then pumps once more. Any extra update already
    // queued is caught and fails the caller's size check.
    EXPECT_TRUE(main.queue().runUntil([&] { return updates.size() >= expected; }, 15s));
    main.pump();
    return updates;
  }

  platform::dispatch::ScopedMainQueue main;
  standin::StoreStandin store;
  HttpPost http;  // after the store: its calls end first
  fs::path dir, receipt;
};

// unknown.id is requested but not answered, so only two products come back, both priced in CNY.
TEST_F(StoreKitTest, ProductsAnswerKnownIdsOnce) {
  auto list = fetch(helper({"cn.gelmoras.pkg.year", "cn.gelmoras.pkg.month", "unknown.id"}));
  ASSERT_EQ(list.size(), 2u);
  std::set<std::string> ids{list[0].productIdentifier, list[1].productIdentifier};
  EXPECT_EQ(ids, (std::set<std::string>{"cn.gelmoras.pkg.year", "cn.gelmoras.pkg.month"}));
  for (const auto& p : list) EXPECT_EQ(p.currency, "CNY");

  // A store answering an id twice, or ids not asked for, adds nothing.
  store.setProducts({{"a", "A", "", "1.00", "CNY"},
                     {"a", "A", "", "1.00", "CNY"},
                     {"b", "B", "", "2.00", "CNY"}});
  // Asking for "a" alone drops the repeated a as already seen and drops b as never requested.
  list = fetch(helper({"a"}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].productIdentifier, "a");
  EXPECT_EQ(list[0].localizedTitle, "A");
}

// Three ways to end with no products: an unreadable answer, an empty url that sends no request at
// all, and a held request that outlives a 0.5 s time-out.
TEST_F(StoreKitTest, BadOrMissingStoreGivesNoProducts) {
  store.setGarbage(true);
  EXPECT_TRUE(fetch(helper({"cn.gelmoras.pkg.month"})).empty());
  store.setGarbage(false);
  auto none = std::make_shared<StoreHelper>(
      std::set<std::string>{"cn.gelmoras.pkg.month"},
      std::make_shared<storekit::HttpStoreBackend>("", http.transport()), receipt);
  EXPECT_TRUE(fetch(none).empty());
  store.setHold(true);  // silence ends in the time-out
  EXPECT_TRUE(fetch(helper({"cn.gelmoras.pkg.month"}, 0.5)).empty());
  store.setHold(false);
}

TEST_F(StoreKitTest, PaymentSequences) {
  Product p = month();
  struct Case {
    std::vector<int> sequence;
    bool failureError;
    std::vector<TransactionState> want;
    bool wantError;  // on the last update
  };
  const std::vector<Case> cases = {
      {{0, 1}, true, {TransactionState::Purchasing, TransactionState::Purchased}, false},
      {{0, 2}, true, {TransactionState::Purchasing, TransactionState::Failed}, true},
      {{0, 2}, false, {TransactionState::Purchasing, TransactionState::Failed}, false},
      {{0, 4, 1},
       true,
       {TransactionState::Purchasing, TransactionState::Deferred, TransactionState::Purchased},
       false},
      {{0, 3}, true, {TransactionState::Purchasing, TransactionState::Restored}, false},
  };
  // Each case uses a fresh helper on the same receipt path, so each purchasing case overwrites the
  // receipt and adds to the same pending file.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sequence) + (c.failureError ? " with error" : ""));
    store.setSequence(c.sequence);
    store.setFailureError(c.failureError);
    auto updates = buy(helper({p.productIdentifier}), p, c.want.size());
    ASSERT_EQ(updates.size(), c.want.size());
    for (size_t i = 0; i < updates.size(); ++i) {
      EXPECT_EQ(updates[i].transactionState, c.want[i]);
      // Every update of one payment shares the first update's transaction id.
      EXPECT_EQ(updates[i].transactionIdentifier, updates[0].transactionIdentifier);
      EXPECT_EQ(updates[i].product.productIdentifier, p.productIdentifier);
    }
    EXPECT_EQ(updates.back().error.has_value(), c.wantError);
  }
}

TEST_F(StoreKitTest, HeldPaymentArrivesOnRelease) {
  Product p = month();
  auto h = helper({p.productIdentifier});
  std::vector<Transaction> updates;
  store.setHold(true);
  h->buyProduct(p, [&](const Transaction& t) { updates.push_back(t); });
  ASSERT_TRUE(store.server().waitForHeld(1));
  main.pump();
  EXPECT_TRUE(updates.empty());
  store.setHold(false);
  store.release();
  ASSERT_TRUE(main.queue().runUntil([&] { return updates.size() == 2; }));
  EXPECT_EQ(updates[1].transactionState, TransactionState::Purchased);
}

// BadAnswer comes from an unreadable answer, Transport from a held call that outlives 0.5 s, and
// NoStore from an empty url. The no-store failure writes neither a receipt nor a pending entry.
TEST_F(StoreKitTest, UnusableAnswersFailThePayment) {
  Product p = month();
  store.setGarbage(true);
  auto updates = buy(helper({p.productIdentifier}), p, 1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].transactionState, TransactionState::Failed);
  ASSERT_TRUE(updates[0].error);
  EXPECT_EQ(updates[0].error->domain, storekit::StoreErrorDomain);
  EXPECT_EQ(updates[0].error->code, storekit::StoreErrorBadAnswer);
  store.setGarbage(false);

  store.setHold(true);
  updates = buy(helper({p.productIdentifier}, 0.5), p, 1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].error->code, storekit::StoreErrorTransport);
  store.setHold(false);
  // The request that timed out is still held, so it is released here.
  store.release();

  auto none = std::make_shared<StoreHelper>(
      std::set<std::string>{p.productIdentifier},
      std::make_shared<storekit::HttpStoreBackend>("", http.transport()), receipt);
  updates = buy(none, p, 1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].error->code, storekit::StoreErrorNoStore);
  EXPECT_FALSE(fs::exists(receipt));
  EXPECT_TRUE(none->pending().list().empty());
}

// The folder is pre-made with mode 0755, so the purchase must tighten it to 0700 because the test
// user owns it.
TEST_F(StoreKitTest, PurchaseStoresSignedReceiptAndKeepsItPending) {
  Product p = month();
  // The data folder made earlier by someone else's umask: the receipt's folder becomes private.
  fs::create_directories(receipt.parent_path());
  ::chmod(receipt.parent_path().c_str(), 0755);
  auto updates = buy(helper({p.productIdentifier}), p, 2);
  ASSERT_EQ(updates.size(), 2u);
  ASSERT_EQ(updates[1].transactionState, TransactionState::Purchased);
  const std::string id = updates[1].transactionIdentifier;

  struct stat st {};
  ASSERT_EQ(::stat(receipt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(receipt.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string why;
  auto verified = standin::verifyStoreReceipt(readFile(receipt), store.publicKey(), &why);
  ASSERT_TRUE(verified) << why;
  EXPECT_EQ(verified->bundleId, "cn.gelmoras.Gelmoras2");
  ASSERT_EQ(verified->transactions.size(), 1u);
  EXPECT_EQ(verified->transactions[0].id, id);

  // The pending list outlives the helper, and ends only with finish.
  storekit::PendingTransactions later(dir / "app" / "store-pending.json");
  // A separate object on the same file reads what the helper saved, because every call reloads
  // from disk.
  ASSERT_EQ(later.list(), (std::vector<storekit::PendingEntry>{{id, p.productIdentifier}}));
  ASSERT_EQ(::stat(later.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = helper({p.productIdentifier});
  EXPECT_EQ(again->pending().list().size(), 1u);
  // The finish made through another helper's object shows in later through the shared file.
  EXPECT_TRUE(again->pending().finish(id));
  EXPECT_TRUE(later.list().empty());
}

TEST_F(StoreKitTest, ReceiptIsStoredByteForByte) {
  // A receipt the layer did not make itself: kept exactly as the store sent it.
  auto fake = std::make_shared<storekit::FakeStoreBackend>();
  // The text has spacing, key order and a newline that re-serialization would change. Reading it
  // back unchanged shows that the bytes were kept.
  const std::string text = "{ \"signature\" : \"AAAA\",\n\"payload\":\"eyJ9\" }";
  fake->updates = {{"t9", TransactionState::Purchased, std::nullopt, text}};
  auto h = std::make_shared<StoreHelper>(std::set<std::string>{"x"}, fake, receipt);
  auto updates = buy(h, Product{"x", {}, {}, "1.00", "CNY"}, 1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].transactionState, TransactionState::Purchased);
  EXPECT_EQ(readFile(receipt), text);

  // A receipt that cannot be written is no purchase for the app: Failed, with an error.
  fs::remove(receipt);
  // A folder at the receipt's path makes the final rename fail. writePrivateFile returns false,
  // and the Purchased update becomes Failed with StoreErrorReceipt.
  fs::create_directories(receipt);
  updates = buy(h, Product{"x", {}, {}, "1.00", "CNY"}, 1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].transactionState, TransactionState::Failed);
  ASSERT_TRUE(updates[0].error);
  EXPECT_EQ(updates[0].error->code, storekit::StoreErrorReceipt);
}

TEST_F(StoreKitTest, CorruptPendingFileIsMovedAside) {
  fs::create_directories(dir / "app");
  const fs::path file = dir / "app" / "store-pending.json";
  // The JSON lacks its closing brace, so parsing fails and load moves the file aside under a
  // ".corrupt-" name.
  std::ofstream(file) << "{\"transactions\": [ {\"id\": 3} ]";
  storekit::PendingTransactions pending(file);
  EXPECT_TRUE(pending.list().empty());
  bool aside = false;
  for (const auto& e : fs::directory_iterator(dir / "app"))
    aside = aside || e.path().filename().string().starts_with("store-pending.json.corrupt-");
  EXPECT_TRUE(aside);
  // Adding the same id twice keeps one entry, and finishAll then leaves an empty list.
  EXPECT_TRUE(pending.add({"t1", "a"}));
  EXPECT_TRUE(pending.add({"t1", "a"}));
  EXPECT_EQ(pending.list().size(), 1u);
  EXPECT_TRUE(pending.finishAll());
  EXPECT_TRUE(pending.list().empty());
}

// These environment changes apply to the whole test process. XDG_DATA_HOME takes precedence; once
// it is unset, HOME/.local/share is used.
TEST_F(StoreKitTest, ReceiptPathAndLocalePrice) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(storekit::receiptPath(), fs::path("/tmp/xdg-data/cn.gelmoras.Gelmoras2/receipt"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(storekit::receiptPath(),
            fs::path("/home/someone/.local/share/cn.gelmoras.Gelmoras2/receipt"));

  struct Case {
    std::string price, currency, locale, want;
  };
  // "1298" gains grouping and two decimals from the currency format. An empty currency fails the
  // three-character check and gives empty text.
  const std::vector<Case> cases = {
      {"6.00", "CNY", "zh_CN", "¥6.00"},
      {"6.00", "USD", "en_US", "$6.00"},
      {"1298", "CNY", "zh_CN", "¥1,298.00"},
      {"6", "", "en_US", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StoreHelper::localePrice(Product{"x", {}, {}, c.price, c.currency}, c.locale), c.want)
        << c.price << " " << c.currency << " " << c.locale;
}

}  // namespace
