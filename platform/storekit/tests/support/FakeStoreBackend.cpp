/*
 * Answers product requests and payments with the set products and updates on the main dispatch
 * queue; while hold is set, it keeps each answer in held_ until release() queues them in the order
 * they came. The counters tally the calls.
 */
#include "platform/storekit/FakeStoreBackend.h"

#include <platform/dispatch/Queue.h>

namespace storekit {

void FakeStoreBackend::requestProducts(const std::vector<std::string>&,
                                       std::function<void(std::vector<Product>)> done) {
  ++productRequests;
  // Captures a copy of products now, so later edits to products don't change this answer.
  auto answer = [done, list = products] { done(list); };
  if (hold) {
    held_.push_back(answer);
  } else {
    platform::dispatch::mainQueue()->async(answer);
  }
}

void FakeStoreBackend::pay(const Product&, std::function<void(PaymentUpdate)> update) {
  ++payments;
  auto answer = [update, list = updates] {
    for (const auto& u : list) update(u);
  };
  if (hold) {
    held_.push_back(answer);
  } else {
    platform::dispatch::mainQueue()->async(answer);
  }
}

void FakeStoreBackend::release() {
  auto held = std::move(held_);
  held_.clear();
  for (auto& task : held) platform::dispatch::mainQueue()->async(task);
}

}  // namespace storekit
