#pragma once
// The store's own questions around a payment, as a desktop store asks them: the product and its
// price to confirm before anything is paid, and a notice once the store has taken the payment.
// A store back end wrapped in this sheet pays only what the user confirmed; a cancelled
// confirmation is a Failed payment with StoreErrorCancelled, which ends the purchase as any
// failed payment does.
#include <platform/storekit/StoreKit.h>

#include <memory>

class QWidget;

namespace gelmora::ui {

class StorePaymentSheet : public storekit::StoreBackend {
 public:
  explicit StorePaymentSheet(std::shared_ptr<storekit::StoreBackend> store);

  void requestProducts(const std::vector<std::string>& ids,
                       std::function<void(std::vector<storekit::Product>)> done) override;
  // Asks on the key window (the main window when none is active), tells on the main window; on
  // the main thread.
  void pay(const storekit::Product& product,
           std::function<void(storekit::PaymentUpdate)> update) override;

  // Object names the confirmation and the notice carry, and those of their buttons.
  static constexpr const char* kConfirmName = "storePaymentSheet";
  static constexpr const char* kBuyButtonName = "storeBuyButton";
  static constexpr const char* kCancelButtonName = "storeCancelButton";
  static constexpr const char* kDoneName = "storePaymentDone";
  static constexpr const char* kDoneButtonName = "storeDoneButton";

 private:
  std::shared_ptr<storekit::StoreBackend> store_;
};

}  // namespace gelmora::ui
