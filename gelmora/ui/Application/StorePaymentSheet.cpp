#include "ui/Application/StorePaymentSheet.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "ui/Application/Windows.h"
#include "ui/Kit/L10n.h"

namespace gelmora::ui {

namespace {

QString titleOf(const storekit::Product& product) {
  return QString::fromStdString(product.localizedTitle.value_or(product.productIdentifier));
}

QMessageBox* makeSheet(QWidget* window, const char* name, const QString& title,
                       const QString& message) {
  auto* box = new QMessageBox(window);
  box->setObjectName(name);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  box->setIcon(QMessageBox::NoIcon);
  box->setWindowTitle(title);
  box->setTextFormat(Qt::PlainText);
  box->setText(title);
  box->setInformativeText(message);
  // The question on one or two lines, its title above it in bold.
  box->setStyleSheet(
      QStringLiteral("QLabel { min-width: 320px; }"
                     "QLabel#qt_msgbox_label { font-weight: bold; }"));
  return box;
}

// The payment taken: said once, on a sheet of its own that waits for nothing. On the main window:
// the window that asked (a shop sheet, say) may close once the purchase is through, and would
// take the notice with it.
void showPaid(const storekit::Product& product) {
  QWidget* window = mainWindow();
  if (!window) window = keyWindow();
  QMessageBox* box = makeSheet(window, StorePaymentSheet::kDoneName, L10n::text("store_paid_title"),
                               L10n::text("store_paid_message").arg(titleOf(product)));
  QPushButton* ok = box->addButton(L10n::text("yes_button"), QMessageBox::AcceptRole);
  ok->setObjectName(StorePaymentSheet::kDoneButtonName);
  box->setDefaultButton(ok);
  box->open();
}

}  // namespace

StorePaymentSheet::StorePaymentSheet(std::shared_ptr<storekit::StoreBackend> store)
    : store_(std::move(store)) {}

void StorePaymentSheet::requestProducts(const std::vector<std::string>& ids,
                                        std::function<void(std::vector<storekit::Product>)> done) {
  store_->requestProducts(ids, std::move(done));
}

void StorePaymentSheet::pay(const storekit::Product& product,
                            std::function<void(storekit::PaymentUpdate)> update) {
  QString price = QString::fromStdString(storekit::StoreHelper::localePrice(product));
  if (price.isEmpty())
    price = QString::fromStdString(product.price + " " + product.currency).trimmed();
  QWidget* window = keyWindow();
  if (!window) window = mainWindow();
  QMessageBox* box = makeSheet(window, kConfirmName, L10n::text("store_confirm_title"),
                               L10n::text("store_confirm_message").arg(titleOf(product), price));
  QPushButton* buy = box->addButton(L10n::text("store_buy_button"), QMessageBox::AcceptRole);
  buy->setObjectName(kBuyButtonName);
  QPushButton* cancel = box->addButton(L10n::text("cancel"), QMessageBox::RejectRole);
  cancel->setObjectName(kCancelButtonName);
  // Nothing is paid by a key press alone: Return answers Cancel.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  auto store = store_;
  QPointer<QPushButton> buyButton(buy);
  auto answered = std::make_shared<bool>(false);
  auto cancelled = [update] {
    storekit::PaymentUpdate u;
    u.state = storekit::TransactionState::Failed;
    u.error = platform::reactive::Error{};
    u.error->domain = storekit::StoreErrorDomain;
    u.error->code = storekit::StoreErrorCancelled;
    u.error->description = "the payment was cancelled";
    update(std::move(u));
  };
  // A question whose window went away with it (a sheet closed under it) pays nothing either.
  QObject::connect(box, &QObject::destroyed, [answered, cancelled] {
    if (!*answered) cancelled();
  });
  // Answered once, whichever way the sheet closes (a button, Escape, the window's close).
  QObject::connect(box, &QDialog::finished, box,
                   [box, buyButton, store, product, update, answered, cancelled] {
                     if (*answered) return;
                     *answered = true;
                     if (!buyButton || box->clickedButton() != buyButton) {
                       cancelled();
                       return;
                     }
                     store->pay(product, [product, update](storekit::PaymentUpdate u) {
                       if (u.state == storekit::TransactionState::Purchased && !u.error)
                         showPaid(product);
                       update(std::move(u));
                     });
                   });
  box->open();
}

}  // namespace gelmora::ui
