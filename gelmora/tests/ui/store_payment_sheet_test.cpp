// The store's payment sheet in front of the store stand-in: nothing is paid before the user
// confirms, every other way out of the question is a cancelled payment, and a payment taken is
// told once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "UiTestSupport.h"
#include "gelmora/Services/StoreTransport.h"
#include "platform/storekit/StoreKit.h"
#include "standin/StoreStandin.h"
#include "ui/Application/StorePaymentSheet.h"
#include "ui/Application/Windows.h"

using gelmora::ui::StorePaymentSheet;
using gelmora::ui::test::waitFor;

namespace {

// Returns the visible top-level message box with this object name, or null when none is shown. The
// waitFor loops poll it for a box to appear and also for it to go away.
QMessageBox* openBox(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w);
        box && box->isVisible() && box->objectName() == name)
      return box;
  return nullptr;
}

// Joins the main text and the informative text, so a check for the product name or price passes
// whichever of the two the sheet puts it in.
QString allText(QMessageBox* box) { return box->text() + "\n" + box->informativeText(); }

class StorePaymentSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.setProducts({{"month", "Monthly pass", "Thirty days", "25.00", "CNY"}});
    ASSERT_TRUE(store.start());
    sheet = std::make_shared<StorePaymentSheet>(
        std::make_shared<storekit::HttpStoreBackend>(store.url(), gelmora::storeTransport()));
    product = {"month", "Monthly pass", "Thirty days", "25.00", "CNY"};
  }
  // Closes any question or notice that a failed test left open with done(0). It then waits up to
  // 2000 ms for the notice to go, and clears the main window so no later test finds one that
  // pointed at this test's stack widget.
  void TearDown() override {
    for (const char* name : {StorePaymentSheet::kConfirmName, StorePaymentSheet::kDoneName})
      if (QMessageBox* box = openBox(name)) box->done(0);
    waitFor([] { return !openBox(StorePaymentSheet::kDoneName); }, 2000);
    gelmora::ui::setMainWindow(nullptr);
  }

  // A main window with a focused window over it (a shop sheet, say), which the question asks on.
  void askFrom(QWidget& main, QDialog** asking) {
    main.resize(400, 300);
    main.show();
    gelmora::ui::setMainWindow(&main);
    *asking = new QDialog(&main);
    (*asking)->resize(200, 200);
    (*asking)->show();
    (*asking)->activateWindow();
    // The question is expected to hang off the focused window, so the dialog must be the key
    // window before paying. A failed ASSERT here only leaves this helper, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(waitFor([&] { return gelmora::ui::keyWindow() == *asking; }))
        << "the display gave the dialog no focus";
  }

  // Appends every update in the order the sheet reports it, so the vector's size counts how many
  // times the payment was told.
  void pay() {
    sheet->pay(product, [this](storekit::PaymentUpdate u) { updates.push_back(std::move(u)); });
  }

  standin::StoreStandin store;
  std::shared_ptr<StorePaymentSheet> sheet;
  storekit::Product product;
  std::vector<storekit::PaymentUpdate> updates;
};

TEST_F(StorePaymentSheetTest, PaysOnlyOnceConfirmedAndTellsThePaymentTaken) {
  pay();
  ASSERT_TRUE(waitFor([] { return openBox(StorePaymentSheet::kConfirmName) != nullptr; }));
  QMessageBox* ask = openBox(StorePaymentSheet::kConfirmName);
  EXPECT_TRUE(allText(ask).contains("Monthly pass")) << allText(ask).toStdString();
  EXPECT_TRUE(allText(ask).contains("25.00")) << allText(ask).toStdString();
  // Asking pays nothing.
  QTest::qWait(50);
  EXPECT_TRUE(store.purchases().empty());
  EXPECT_TRUE(updates.empty());

  auto* buy = ask->findChild<QPushButton*>(StorePaymentSheet::kBuyButtonName);
  ASSERT_NE(buy, nullptr);
  // Only the buy button goes on to charge. The wait looks at the last update, so earlier updates
  // may come before Purchased.
  QTest::mouseClick(buy, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] {
    return !updates.empty() && updates.back().state == storekit::TransactionState::Purchased;
  }));
  EXPECT_FALSE(updates.back().error.has_value());
  EXPECT_TRUE(updates.back().receipt.has_value());
  EXPECT_EQ(store.purchases().size(), 1u);

  // The notice comes only after the payment is taken, and it names the product.
  ASSERT_TRUE(waitFor([] { return openBox(StorePaymentSheet::kDoneName) != nullptr; }));
  QMessageBox* done = openBox(StorePaymentSheet::kDoneName);
  EXPECT_TRUE(allText(done).contains("Monthly pass")) << allText(done).toStdString();
  auto* ok = done->findChild<QPushButton*>(StorePaymentSheet::kDoneButtonName);
  ASSERT_NE(ok, nullptr);
  // The notice's own button closes it.
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_TRUE(waitFor([] { return openBox(StorePaymentSheet::kDoneName) == nullptr; }));
}

// Each case answers the same question a different way, and every one of them must end as exactly
// one cancelled payment.
TEST_F(StorePaymentSheetTest, EveryOtherAnswerIsACancelledPayment) {
  struct Case {
    const char* how;
    std::function<void(QMessageBox*)> answer;
  };
  const std::vector<Case> cases = {
      {"the cancel button",
       [](QMessageBox* box) {
         QTest::mouseClick(box->findChild<QPushButton*>(StorePaymentSheet::kCancelButtonName),
                           Qt::LeftButton);
       }},
      {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }},
      // The default answer is the safe one: Return pays nothing.
      {"Return", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }},
      {"the window closed", [](QMessageBox* box) { box->close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Only the updates are cleared between cases. Store purchases carry over, so the empty check
    // also shows that no earlier case paid.
    updates.clear();
    pay();
    ASSERT_TRUE(waitFor([] { return openBox(StorePaymentSheet::kConfirmName) != nullptr; }));
    c.answer(openBox(StorePaymentSheet::kConfirmName));
    ASSERT_TRUE(waitFor([&] { return !updates.empty(); }));
    // Exactly one update: Failed, with the store's error domain and its cancelled code.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].state, storekit::TransactionState::Failed);
    ASSERT_TRUE(updates[0].error.has_value());
    EXPECT_EQ(updates[0].error->domain, storekit::StoreErrorDomain);
    EXPECT_EQ(updates[0].error->code, storekit::StoreErrorCancelled);
    EXPECT_TRUE(waitFor([] { return openBox(StorePaymentSheet::kConfirmName) == nullptr; }));
    // Answered once, whatever follows.
    QTest::qWait(50);
    // A further 50 ms brings no second report, no purchase and no notice.
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_TRUE(store.purchases().empty());
    EXPECT_EQ(openBox(StorePaymentSheet::kDoneName), nullptr);
  }
}

// A question whose window goes away (a sheet closed under it) is a cancelled payment too.
TEST_F(StorePaymentSheetTest, AQuestionGoneWithItsWindowPaysNothing) {
  QWidget main;
  QDialog* asking = nullptr;
  ASSERT_NO_FATAL_FAILURE(askFrom(main, &asking));
  pay();
  ASSERT_TRUE(waitFor([] { return openBox(StorePaymentSheet::kConfirmName) != nullptr; }));
  // Deleting the dialog deletes the question with it, as its child. The update is checked at once
  // with no wait, so the cancellation must be reported during the delete itself.
  delete asking;
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].state, storekit::TransactionState::Failed);
  ASSERT_TRUE(updates[0].error.has_value());
  EXPECT_EQ(updates[0].error->code, storekit::StoreErrorCancelled);
  QTest::qWait(50);
  EXPECT_EQ(updates.size(), 1u);
  EXPECT_TRUE(store.purchases().empty());
}

// The window that asked (a shop sheet) may close as soon as the purchase is through: the notice
// is the main window's, and stays.
TEST_F(StorePaymentSheetTest, TheNoticeOutlivesTheWindowThatAsked) {
  QWidget main;
  QDialog* asking = nullptr;
  ASSERT_NO_FATAL_FAILURE(askFrom(main, &asking));

  pay();
  ASSERT_TRUE(waitFor([] { return openBox(StorePaymentSheet::kConfirmName) != nullptr; }));
  QMessageBox* ask = openBox(StorePaymentSheet::kConfirmName);
  // The question is parented to the focused dialog, not to the main window.
  EXPECT_EQ(ask->parentWidget(), asking);
  QTest::mouseClick(ask->findChild<QPushButton*>(StorePaymentSheet::kBuyButtonName),
                    Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return openBox(StorePaymentSheet::kDoneName) != nullptr; }));
  // The asking dialog goes away after the notice is up. The notice must survive because its parent
  // is the main window.
  delete asking;
  QTest::qWait(50);
  QMessageBox* done = openBox(StorePaymentSheet::kDoneName);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->parentWidget(), &main);
  // Closes the notice here rather than leaving it for TearDown.
  done->done(0);
  EXPECT_TRUE(waitFor([] { return openBox(StorePaymentSheet::kDoneName) == nullptr; }));
}

}  // namespace
