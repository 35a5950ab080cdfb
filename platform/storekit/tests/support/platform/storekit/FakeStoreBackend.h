#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/storekit/StoreKit.h"

namespace storekit {

// In-process store for tests: products as set, each payment answered with the set updates.
class FakeStoreBackend : public StoreBackend {
 public:
  std::vector<Product> products;
  std::vector<PaymentUpdate> updates;  // answered to every payment, in order
  bool hold = false;                   // keep requests back until release()
  size_t productRequests = 0;
  size_t payments = 0;

  void requestProducts(const std::vector<std::string>& ids,
                       std::function<void(std::vector<Product>)> done) override;
  void pay(const Product& product, std::function<void(PaymentUpdate)> update) override;
  // Answers the held requests now.
  void release();

 private:
  std::vector<std::function<void()>> held_;
};

}  // namespace storekit
