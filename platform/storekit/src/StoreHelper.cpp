// Store calls over the back ends, and prices in the user's locale.
#include <platform/dispatch/Queue.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/storekit/StoreKit.h"

namespace storekit {
namespace {

using nlohmann::json;

// Errors the layer raises itself carry StoreErrorDomain, which sets them apart from errors the
// store reports.
platform::reactive::Error storeError(long long code, std::string text) {
  platform::reactive::Error e;
  e.domain = StoreErrorDomain;
  e.code = code;
  e.description = std::move(text);
  return e;
}

// The update's transaction id stays empty: a failure raised here has no store transaction.
PaymentUpdate failedUpdate(platform::reactive::Error error) {
  PaymentUpdate u;
  u.state = TransactionState::Failed;
  u.error = std::move(error);
  return u;
}

void log(const std::string& line) { std::fprintf(stderr, "storekit: %s\n", line.c_str()); }

}  // namespace

HttpStoreBackend::HttpStoreBackend(std::string url, StoreTransport transport, double timeoutSeconds)
    : url_(std::move(url)), transport_(std::move(transport)), timeout_(timeoutSeconds) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
  if (!transport_) url_.clear();
}

namespace {
// Only url, body and time-out are set; the body limit keeps StorePost's default of 2 MiB (2097152
// bytes).
StorePost jsonPost(const std::string& url, double timeout, const json& body) {
  StorePost req;
  req.url = url;
  req.body = body.dump();
  req.timeoutSeconds = timeout;
  return req;
}
}  // namespace

void HttpStoreBackend::requestProducts(const std::vector<std::string>& ids,
                                       std::function<void(std::vector<Product>)> done) {
  // Even with no store, the answer is posted to the main queue rather than called directly. As
  // with the transport, done never runs before requestProducts returns.
  if (url_.empty()) {
    platform::dispatch::mainQueue()->async([done] { done({}); });
    return;
  }
  transport_(jsonPost(url_ + "/products", timeout_, json{{"ids", ids}}),
             [done](const StoreReply& r, const platform::reactive::Error& e) {
               // A transport error, or any status other than 200, gives an empty list; the reason
               // goes only to the log.
               if (e || r.status != 200) {
                 log("products not fetched: " +
                     (e ? e.description : "status " + std::to_string(r.status)));
                 done({});
                 return;
               }
               std::string why;
               auto answer = parseProductsAnswer(r.body, &why);
               if (!answer) {
                 log("products answer refused: " + why);
                 done({});
                 return;
               }
               done(std::move(answer->products));
             });
}

// There are four outcomes. With no store, the caller gets one Failed update with
// StoreErrorNoStore. With no answer or a non-200 status, it gets one Failed update with
// StoreErrorTransport. An unreadable body gives one Failed update with StoreErrorBadAnswer.
// Otherwise every parsed update arrives in the answer's order.
void HttpStoreBackend::pay(const Product& product, std::function<void(PaymentUpdate)> update) {
  if (url_.empty()) {
    platform::dispatch::mainQueue()->async(
        [update] { update(failedUpdate(storeError(StoreErrorNoStore, "no store configured"))); });
    return;
  }
  transport_(
      jsonPost(url_ + "/payments", timeout_, json{{"product", product.productIdentifier}}),
      [update](const StoreReply& r, const platform::reactive::Error& e) {
        if (e || r.status != 200) {
          std::string text = e ? e.description : "status " + std::to_string(r.status);
          log("payment not answered: " + text);
          update(failedUpdate(storeError(StoreErrorTransport, "store unreachable: " + text)));
          return;
        }
        std::string why;
        auto updates = parsePaymentsAnswer(r.body, &why);
        if (!updates) {
          log("payment answer refused: " + why);
          update(failedUpdate(storeError(StoreErrorBadAnswer, "unreadable store answer: " + why)));
          return;
        }
        // All updates of one answer are delivered in a row, inside this single transport callback.
        for (auto& u : *updates) update(std::move(u));
      });
}

// pending_ is built from receipt_. This works only because receipt_ is declared before pending_
// and so is initialized first.
StoreHelper::StoreHelper(std::set<std::string> productIdentifiers,
                         std::shared_ptr<StoreBackend> backend, std::filesystem::path receipt)
    : ids_(std::move(productIdentifiers)),
      backend_(std::move(backend)),
      receipt_(std::move(receipt)),
      pending_(receipt_.parent_path() / "store-pending.json") {}

// shared_from_this requires the helper to be owned by a shared_ptr. The captured self keeps the
// helper alive until the answer arrives.
void StoreHelper::requestProducts(std::function<void(std::vector<Product>)> done) {
  if (!backend_) {
    platform::dispatch::mainQueue()->async([done] { done({}); });
    return;
  }
  std::vector<std::string> ids(ids_.begin(), ids_.end());
  auto self = shared_from_this();
  backend_->requestProducts(ids, [self, done](std::vector<Product> products) {
    // Only the ids asked for, each once (the first the store names).
    std::set<std::string> seen;
    // For example, asking for {"a"} when the store answers a, a, b gives a single a. b was never
    // asked for, and the second a was already seen.
    std::erase_if(products, [&](const Product& p) {
      return !self->ids_.contains(p.productIdentifier) || !seen.insert(p.productIdentifier).second;
    });
    done(std::move(products));
  });
}

void StoreHelper::buyProduct(const Product& product,
                             std::function<void(const Transaction&)> onUpdate) {
  auto self = shared_from_this();
  // Each update becomes a Transaction that carries the product being bought and the update's id,
  // state and error.
  auto report = [self, product, onUpdate](PaymentUpdate u) {
    Transaction t;
    t.transactionIdentifier = u.transactionIdentifier;
    t.product = product;
    t.transactionState = u.state;
    t.error = u.error;
    // Short-circuit order: a missing receipt or a failed write skips adding the pending entry.
    // Every purchase overwrites the same receipt file. Only a failure to store turns Purchased
    // into Failed, and the transaction id is kept.
    if (u.state == TransactionState::Purchased && !u.error) {
      // The purchase is paid: keep its receipt and remember it until the service confirms.
      bool stored = u.receipt && writePrivateFile(self->receipt_, *u.receipt) &&
                    self->pending_.add({u.transactionIdentifier, product.productIdentifier});
      if (!stored) {
        log("receipt of " + u.transactionIdentifier + " not stored at " + self->receipt_.string());
        t.transactionState = TransactionState::Failed;
        t.error = storeError(StoreErrorReceipt, "the store receipt could not be stored");
      }
    }
    onUpdate(t);
  };
  // report is built before this check so the no-store failure goes through the same conversion.
  // Posting it makes sure onUpdate never runs inside buyProduct.
  if (!backend_) {
    platform::dispatch::mainQueue()->async(
        [report] { report(failedUpdate(storeError(StoreErrorNoStore, "no store configured"))); });
    return;
  }
  backend_->pay(product, report);
}

// The price goes to ICU as a decimal string, not a binary double; "1298" in CNY for zh_CN gives
// "¥1,298.00". An empty locale uses the process default. A currency code that is not exactly three
// characters, or any ICU failure, gives empty text.
std::string StoreHelper::localePrice(const Product& product, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createCurrencyInstance(loc, status));
  if (U_FAILURE(status) || !format || product.currency.size() != 3) return {};
  icu::UnicodeString code = icu::UnicodeString::fromUTF8(product.currency);
  format->setCurrency(code.getTerminatedBuffer(), status);
  if (U_FAILURE(status)) return {};
  icu::Formattable amount(
      icu::StringPiece(product.price.data(), static_cast<int32_t>(product.price.size())), status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString text;
  format->format(amount, text, status);
  if (U_FAILURE(status)) return {};
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The function-local static is built once, with thread-safe initialization, and lives until exit.
StoreShare& StoreShare::shared() {
  static StoreShare share;
  return share;
}

// Each getter returns a copy of the shared_ptr taken under the lock. The caller keeps the object
// alive even if it is replaced meanwhile.
std::shared_ptr<StoreBackend> StoreShare::backend() {
  std::lock_guard lock(mu_);
  return backend_;
}

void StoreShare::setBackend(std::shared_ptr<StoreBackend> backend) {
  std::lock_guard lock(mu_);
  backend_ = std::move(backend);
}

std::shared_ptr<StoreHelper> StoreShare::iap() {
  std::lock_guard lock(mu_);
  return iap_;
}

void StoreShare::setIap(std::shared_ptr<StoreHelper> helper) {
  std::lock_guard lock(mu_);
  iap_ = std::move(helper);
}

}  // namespace storekit
