// The acceleration view's looks and animations, at 1 % of the design's durations.
#include <QLabel>
#include <QTest>
#include <cmath>

#include "AccelerateTestSupport.h"
#include "ui/Kit/DRFlatButton.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsFlatButton.h"
#include "ui/Sections/Accelerate/TsAccelerateScaleView.h"

using gelmora::ui::test::waitFor;
using V = TsAccelerateView;

namespace {

// Each test gets a fresh view from viewDependencies(), shown so that its sizes and hidden flags
// are the ones the view really sets.
class AccelerateViewTest : public AccelerateFixture {
 protected:
  void SetUp() override {
    AccelerateFixture::SetUp();
    view = std::make_unique<TsAccelerateView>(viewDependencies());
    view->show();
  }
  // The view is destroyed before the fixture's own teardown runs.
  void TearDown() override {
    view.reset();
    AccelerateFixture::TearDown();
  }
  // isHidden reads the widget's own flag, so the answer does not depend on whether its ancestors
  // are visible.
  bool shown(QWidget* w) { return !w->isHidden(); }
  std::unique_ptr<TsAccelerateView> view;
};

// Percent text is padded to two digits with a leading space, and 0.054 gives 5. The durations fit
// 3 seconds per whole climb: (1.0 - 0.98) × 3 = 0.06, (1.0 - 0.5) × 3 = 1.5 and 0.98 × 3 = 2.94.
TEST_F(AccelerateViewTest, PercentTextsAndDurations) {
  EXPECT_EQ(V::percentAttributeString(0), " 0%");
  EXPECT_EQ(V::percentAttributeString(0.98), "98%");
  EXPECT_EQ(V::percentAttributeString(1.0), "100%");
  EXPECT_EQ(V::percentAttributeString(0.054), " 5%");
  EXPECT_NEAR(V::percentDurationSeconds(0.98, 1.0), 0.06, 1e-9);
  EXPECT_NEAR(V::percentDurationSeconds(0.5, 1.0), 1.5, 1e-9);
  EXPECT_NEAR(V::percentDurationSeconds(0, 0.98), 2.94, 1e-9);
}

// On a 300 dial, the 120 ticks run from the left (index 0) through the top (30), the right (60)
// and the bottom (90). Each outer end sits 10 inside the edge and each inner end 30 further in.
// The disc radius is half the width less 40: 150 - 40 = 110, and 100 - 40 = 60 after the resize.
TEST_F(AccelerateViewTest, TickEndPointsForA300Dial) {
  auto* scale = view->scaleView();
  ASSERT_EQ(scale->width(), 300);
  const auto& ticks = scale->ticks();
  ASSERT_EQ(ticks.size(), 120u);
  struct Case {
    size_t i;
    QPointF outer, inner;
  } cases[] = {{0, {10, 150}, {40, 150}},
               {30, {150, 10}, {150, 40}},
               {60, {290, 150}, {260, 150}},
               {90, {150, 290}, {150, 260}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    EXPECT_NEAR(ticks[c.i].p1().x(), c.outer.x(), 1e-9);
    EXPECT_NEAR(ticks[c.i].p1().y(), c.outer.y(), 1e-9);
    EXPECT_NEAR(ticks[c.i].p2().x(), c.inner.x(), 1e-9);
    EXPECT_NEAR(ticks[c.i].p2().y(), c.inner.y(), 1e-9);
  }
  EXPECT_DOUBLE_EQ(scale->discRadius(), 110);
  scale->resize(200, 200);  // the path follows the size
  EXPECT_NEAR(scale->ticks()[0].p1().x(), 10, 1e-9);
  EXPECT_DOUBLE_EQ(scale->discRadius(), 60);
}

// Walks the animated path. Idle ignores the animation request. Starting disables both buttons and
// climbs to 0.98 while the dial turns. Accelerated runs the last step to 1.0 and shows the result.
TEST_F(AccelerateViewTest, AnimatedStartClimbsTurnsAndFinishes) {
  EXPECT_EQ(view->state(), V::Idle);
  EXPECT_TRUE(shown(view->noAccelerateView()));
  EXPECT_FALSE(shown(view->percentLabel()));
  view->startAcceleratingAnimation();  // idle: nothing
  EXPECT_FALSE(view->scaleView()->rotating());

  view->changeState(V::Starting, true);
  EXPECT_EQ(view->state(), V::Starting);
  EXPECT_FALSE(view->goButton()->isEnabled());
  EXPECT_FALSE(view->lineButton()->isEnabled());
  EXPECT_EQ(view->goButton()->title(), gelmora::ui::L10n::text("starting_button"));
  // The climb halts at 0.98 and never reaches 1.0 while starting.
  ASSERT_TRUE(waitFor([&] { return view->percent() >= 0.98 - 1e-9; }));
  EXPECT_TRUE(view->scaleView()->rotating());
  EXPECT_DOUBLE_EQ(view->scaleView()->lightOpacity(), 1.0);
  EXPECT_FALSE(shown(view->noAccelerateView()));
  EXPECT_EQ(view->percentLabel()->property("plainText").toString(), "98%");

  view->changeState(V::Accelerated, true);
  ASSERT_TRUE(view->percentAnimation());
  // designSeconds holds the unscaled duration, the 0.06 that percentDurationSeconds gives from
  // 0.98 to 1.0; the real run takes 1 % of it.
  EXPECT_NEAR(view->percentAnimation()->property("designSeconds").toDouble(), 0.06, 1e-9);
  ASSERT_TRUE(waitFor([&] { return shown(view->finishView()); }));
  EXPECT_DOUBLE_EQ(view->percent(), 1.0);
  EXPECT_FALSE(view->scaleView()->rotating());
  EXPECT_FALSE(shown(view->percentLabel()));
  EXPECT_TRUE(view->goButton()->isEnabled());
  // The line button stays locked while accelerated.
  EXPECT_FALSE(view->lineButton()->isEnabled());
  EXPECT_EQ(view->goButton()->title(), gelmora::ui::L10n::text("stop_button"));
  // The result line asks where the address is 0.8 s (scaled) later.
  ASSERT_TRUE(waitFor([&] { return geoLookups == 1; }));
  geo.sendNext({std::nullopt, std::nullopt, "Japan", "Tokyo"});
  EXPECT_EQ(view->finishView()->locationTF()->text(), "IP: Japan-Tokyo");
}

TEST_F(AccelerateViewTest, StopSoonAfterStartCancelsTheClimb) {
  view->changeState(V::Starting, true);
  // The climb waits out a delay after the state change, so it is still pending right after the
  // call.
  EXPECT_TRUE(view->climbPending());
  view->changeState(V::Idle, true);
  EXPECT_FALSE(view->climbPending());
  EXPECT_DOUBLE_EQ(view->percent(), 0);
  // Well past the delay, still nothing climbs and the idle look is back.
  ASSERT_TRUE(
      waitFor([&] { return shown(view->noAccelerateView()) && !shown(view->percentLabel()); }));
  // This waits four times the scaled 0.3 s delay plus 20 ms, long enough for a still-scheduled
  // climb to have moved the percent.
  QTest::qWait(gelmora::ui::UiTiming::ms(0.3) * 4 + 20);
  EXPECT_DOUBLE_EQ(view->percent(), 0);
  EXPECT_FALSE(view->percentAnimation());
  EXPECT_EQ(view->goButton()->title(), gelmora::ui::L10n::text("start_button"));
}

TEST_F(AccelerateViewTest, StatesWithoutAnimationAndRepeats) {
  view->changeState(V::Starting, false);
  EXPECT_TRUE(shown(view->percentLabel()));
  EXPECT_FALSE(shown(view->noAccelerateView()));
  EXPECT_FALSE(view->scaleView()->rotating());  // no turning without the animation
  EXPECT_FALSE(view->climbPending());

  view->changeState(V::Accelerated, false);
  EXPECT_DOUBLE_EQ(view->percent(), 1.0);
  EXPECT_TRUE(shown(view->finishView()));
  EXPECT_EQ(view->goButton()->title(), gelmora::ui::L10n::text("stop_button"));
  view->changeState(V::Accelerated, true);  // same state: nothing, whatever the flag
  EXPECT_FALSE(view->percentAnimation());
  EXPECT_TRUE(shown(view->finishView()));

  // Busy locks the go button and hides the result.
  view->changeState(V::Busy, false);
  EXPECT_FALSE(view->goButton()->isEnabled());
  EXPECT_FALSE(shown(view->finishView()));
  view->changeState(4, false);  // unknown: stored, only the common step
  EXPECT_EQ(view->state(), 4);
  EXPECT_TRUE(view->goButton()->isEnabled());

  view->changeState(V::Idle, false);
  EXPECT_DOUBLE_EQ(view->percent(), 0);
  EXPECT_TRUE(shown(view->noAccelerateView()));
  EXPECT_TRUE(view->lineButton()->isEnabled());
}

TEST_F(AccelerateViewTest, IdleDuringTheMoveToFullRunsItsCompletionThenIdles) {
  view->changeState(V::Starting, false);
  view->changeState(V::Accelerated, true);
  ASSERT_TRUE(view->percentAnimation());
  int replaced = 0;
  // The first move's completion counts only finished reports. The second call replaces that move,
  // so it reports true once. The second call has no completion, and the idle change below clears
  // its animation.
  view->updateAcceleratingPercent(0.5, true, [&](bool finished) { replaced += finished; });
  view->updateAcceleratingPercent(0.7, true, {});
  EXPECT_EQ(replaced, 1);  // a replaced move still reports, as finished
  view->changeState(V::Idle, false);
  EXPECT_FALSE(view->percentAnimation());
  EXPECT_DOUBLE_EQ(view->percent(), 0);
  EXPECT_FALSE(shown(view->finishView()));
  EXPECT_EQ(view->goButton()->title(), gelmora::ui::L10n::text("start_button"));
}

// A click with no topBtnBlock set must do nothing; once it is set, each top button reports its own
// index.
TEST_F(AccelerateViewTest, TopButtonsAndNewsLink) {
  view->topButton(1)->click();  // no block: nothing
  std::vector<int> pressed;
  view->topBtnBlock = [&](int i) { pressed.push_back(i); };
  for (int i = 0; i < 3; ++i) view->topButton(i)->click();
  EXPECT_EQ(pressed, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(view->topButton(2)->geometry(), QRect(700, 15, 16, 16));
  EXPECT_EQ(view->trafficLabel()->geometry().size(), QSize(192, 20));
  // QRect::bottom() is top + height - 1, so bottom() + 1 is the first row under the go button, and
  // the label sits 6 below that.
  EXPECT_EQ(view->trafficLabel()->y(), view->goButton()->geometry().bottom() + 1 + 6);
}

TEST_F(AccelerateViewTest, ClickOnTheLineTextBesideTheButtonChoosesALine) {
  int clicks = 0;
  QObject::connect(view->lineButton(), &QAbstractButton::clicked, [&] { ++clicks; });
  QLabel* label = view->lineLabel();
  // A point of the label right of the button, where the centred text runs on.
  const QPoint beside(view->lineButton()->geometry().right() + 40 - label->x(),
                      label->height() / 2);
  // The point is 40 right of the button, moved into the label's coordinates by subtracting the
  // label's x, which assumes both share a parent; the assert keeps it inside the label.
  ASSERT_LT(beside.x(), label->width());
  QTest::mouseClick(label, Qt::LeftButton, {}, beside);
  EXPECT_EQ(clicks, 1);
  view->lineButton()->setEnabled(false);  // while starting or accelerating
  // With the button disabled, a click on the label must not count.
  QTest::mouseClick(label, Qt::LeftButton, {}, beside);
  EXPECT_EQ(clicks, 1);
}

}  // namespace
