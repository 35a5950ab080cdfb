// The older windows' hover button: border only while the pointer is over it, while active;
// the first pointer movement in its window is a leaving unless it lands on the button. Real
// pointer moves through the window system, on shown windows.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "UiTestSupport.h"
#include "ui/Legacy/BYOButton.h"

namespace gelmora::ui::test {
namespace {

// A window with two hover buttons, one above the other.
struct HoverWindow {
  HoverWindow() {
    window.resize(300, 200);
    top = new BYOButton(QStringLiteral("确定"), &window);
    top->setGeometry(10, 10, 100, 30);
    bottom = new BYOButton(QStringLiteral("取消"), &window);
    bottom->setGeometry(10, 100, 100, 30);
  }
  // Shows the window and waits until the application is active; false when it never is.
  bool showActive() {
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    window.activateWindow();
    return waitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; },
                   2000);
  }
  void moveTo(QPoint at) { QTest::mouseMove(window.windowHandle(), at); }

  QWidget window;
  BYOButton* top;
  BYOButton* bottom;
};

// First, while no window of the program was ever active.
TEST(HoverButton, NothingChangesWhileTheApplicationIsNotActive) {
  HoverWindow w;
  // A window of a kind that no platform activates when it is shown.
  w.window.setWindowFlags(Qt::ToolTip);
  w.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
  if (QGuiApplication::applicationState() == Qt::ApplicationActive)
    GTEST_SKIP() << "the platform activates every shown window";
  for (QPoint at : {QPoint(250, 180), QPoint(50, 20), QPoint(250, 60)}) {
    w.moveTo(at);
    EXPECT_FALSE(w.top->isFlat());
    EXPECT_FALSE(w.bottom->isFlat());
  }
}

TEST(HoverButton, FirstPointerMovementDecidesEvenForButtonsNeverTouched) {
  struct Case {
    const char* where;
    QPoint first;
    bool topFlat, bottomFlat;
  } cases[] = {
      {"beside both", {250, 180}, true, true},
      {"on the top button", {50, 20}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    HoverWindow w;
    // Tracking starts as if inside: bordered until the first movement.
    EXPECT_FALSE(w.top->isFlat());
    EXPECT_FALSE(w.bottom->isFlat());
    if (!w.showActive()) GTEST_SKIP() << "the platform never reports the application active";
    EXPECT_FALSE(w.top->isFlat());
    EXPECT_FALSE(w.bottom->isFlat());
    w.moveTo(c.first);
    EXPECT_EQ(w.top->isFlat(), c.topFlat);
    EXPECT_EQ(w.bottom->isFlat(), c.bottomFlat);
  }
}

TEST(HoverButton, BorderFollowsThePointer) {
  HoverWindow w;
  if (!w.showActive()) GTEST_SKIP() << "the platform never reports the application active";
  w.moveTo({250, 180});
  ASSERT_TRUE(w.top->isFlat());
  w.moveTo({50, 20});  // over the top button
  EXPECT_FALSE(w.top->isFlat());
  EXPECT_TRUE(w.bottom->isFlat());
  w.moveTo({50, 110});  // over to the bottom one
  EXPECT_TRUE(w.top->isFlat());
  EXPECT_FALSE(w.bottom->isFlat());
  w.moveTo({250, 60});  // away from both
  EXPECT_TRUE(w.top->isFlat());
  EXPECT_TRUE(w.bottom->isFlat());
}

}  // namespace
}  // namespace gelmora::ui::test
