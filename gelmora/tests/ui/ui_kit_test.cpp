// The UI kit: main queue, collaborators, alerts, registry.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <thread>

#include "UiTestSupport.h"
#include "gelmora/Core/BHAppPackage.h"
#include "platform/dispatch/Queue.h"
#include "ui/Application/QtAlertSheetPresenter.h"
#include "ui/Application/QtMainQueue.h"
#include "ui/Application/QtUrlOpener.h"
#include "ui/Application/RecordingCollaborators.h"
#include "ui/Application/ScreenRegistry.h"
#include "ui/Application/Windows.h"
#include "ui/Kit/Alert.h"
#include "ui/Kit/BezierPath.h"
#include "ui/Kit/DRFlatButton.h"
#include "ui/Kit/HLImageAlertView.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsFlatButton.h"
#include "ui/Kit/TsHyperlinkTextField.h"
#include "ui/Kit/TsLoginTextField.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/TsWindow.h"
#include "ui/Kit/UiTiming.h"
#include "ui/Kit/ViewHelpers.h"

using namespace gelmora::ui;
using gelmora::ui::test::LogCapture;
using gelmora::ui::test::waitFor;
namespace dispatch = platform::dispatch;

namespace {

// Message boxes open now, of any window.
std::vector<QMessageBox*> openBoxes() {
  // Collects every visible QMessageBox among the application's top-level widgets; a box parented
  // to a window is still a window, so it is listed too.
  std::vector<QMessageBox*> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) out.push_back(box);
  }
  return out;
}

// Closes each open box with result 0, then lets pending events run so the closing takes effect
// before the next step.
void closeBoxes() {
  for (QMessageBox* box : openBoxes()) box->done(0);
  QCoreApplication::processEvents();
}

// Channel-by-channel comparison ignoring alpha; with tolerance 4 a difference of 4 passes and 5
// fails.
bool near(QColor a, QColor b, int tolerance = 4) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Shared fixture: animations run a hundred times faster during each test.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override { UiTiming::setScale(0.01); }
  // Restores normal timing, closes any box a test left open and clears the main window, whose
  // widget is usually a local already destroyed.
  void TearDown() override {
    UiTiming::setScale(1);
    closeBoxes();
    setMainWindow(nullptr);
  }
};

TEST_F(KitTest, MainQueueIsTheQtLoopAndKeepsOrderFromEveryThread) {
  // The main queue must be the Qt-loop queue, and the test body itself runs on the main thread.
  auto queue = dispatch::mainQueue();
  ASSERT_NE(dynamic_cast<QtMainQueue*>(queue.get()), nullptr);
  EXPECT_TRUE(dispatch::isMainThread());

  std::vector<int> order;
  // Starts true so that a false afterwards proves the call on the other thread ran and answered
  // no.
  std::atomic<bool> offMainSawCurrent{true};
  // Five tasks from the main thread, then five from another thread after them; order is only
  // touched by tasks running on the main thread.
  for (int i = 0; i < 5; ++i) dispatch::postToMain([&order, i] { order.push_back(i); });
  std::thread other([&] {
    offMainSawCurrent = dispatch::isMainThread();
    for (int i = 5; i < 10; ++i) dispatch::postToMain([&order, i] { order.push_back(i); });
  });
  // Joining first makes sure all ten posts were made before waiting, so any interleaving would
  // show as a wrong order.
  other.join();
  bool ranOnQueue = false;
  // Inside a posted task, Queue::current() must report the main queue itself.
  dispatch::postToMain([&] { ranOnQueue = dispatch::Queue::current() == queue.get(); });
  ASSERT_TRUE(waitFor([&] { return order.size() == 10 && ranOnQueue; }));
  EXPECT_FALSE(offMainSawCurrent);
  // Tasks from both threads ran in the order they were posted, 0 to 9.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(KitTest, SyncFromAnotherThreadRunsOnTheGuiThread) {
  std::atomic<bool> onMain{false};
  std::atomic<bool> done{false};
  std::thread other([&] {
    // sync blocks this thread until the task has run on the GUI thread, which meanwhile sits
    // inside waitFor below.
    dispatch::mainQueue()->sync([&] { onMain = dispatch::isMainThread(); });
    done = true;
  });
  EXPECT_TRUE(waitFor([&] { return done.load(); }));
  other.join();
  EXPECT_TRUE(onMain);
}

// A private queue, separate from the main one: close drops the task posted before it as well as
// the one posted after.
TEST_F(KitTest, ClosedQueueDropsTasks) {
  QtMainQueue queue("closing");
  bool ran = false;
  queue.async([&] { ran = true; });
  queue.close();
  queue.async([&] { ran = true; });
  // Pumps events and waits 10 ms so that any task still queued would have had its chance to run.
  QCoreApplication::processEvents();
  QTest::qWait(10);
  EXPECT_FALSE(ran);
  // The closed queue does not count as current, even on the thread it was created on.
  EXPECT_FALSE(queue.isCurrent());
}

TEST_F(KitTest, UrlOpenerPassesOnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    bool open;
  } cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:help@example.com", true},
      {"", false},
      {"example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http://", false},
      {"mailto:", false},
      {"ftp://example.com/x", false},
      {"https://exa mple.com", false},
  };
  // Only http, https and mailto pass, with scheme case ignored; a bare host, an empty address, a
  // scheme without host or recipient, other schemes and a space in the host are refused.
  for (const auto& c : cases) EXPECT_EQ(QtUrlOpener::isOpenable(c.url), c.open) << c.url;
}

// A registry entry with no factory logs "screen not built: <name>" and returns nullptr instead of
// a widget.
TEST_F(KitTest, UnregisteredScreenIsLoggedAndNothingOpens) {
  LogCapture log;
  ScreenRegistry registry;
  QWidget parent;
  EXPECT_FALSE(registry.shop.registered());
  EXPECT_EQ(registry.shop.make(&parent), nullptr);
  EXPECT_TRUE(log.contains("screen not built: shop"));
  EXPECT_EQ(registry.webWindow.make(WebWindowRequest{}), nullptr);
  EXPECT_TRUE(log.contains("screen not built: web window"));

  // After set, make calls the factory with the given parent, so the made widget is its child.
  registry.shop.set([](QWidget* p) { return new QWidget(p); });
  QWidget* made = registry.shop.make(&parent);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->parentWidget(), &parent);
}

TEST_F(KitTest, BlockLessAlertLandsOnTheMainWindowWhenNoWindowIsActive) {
  QWidget main;
  main.resize(300, 200);
  setMainWindow(&main);  // set but never activated: the offscreen platform has no active window
  ASSERT_EQ(QApplication::activeWindow(), nullptr);
  // With no block, the alert returns at once and leaves the box open, window-modal on the main
  // window.
  showAlertWithTitle("Title", "");
  auto boxes = openBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->parentWidget(), &main);
  EXPECT_EQ(boxes[0]->windowModality(), Qt::WindowModal);
  EXPECT_EQ(boxes[0]->text(), "Title");
  EXPECT_TRUE(boxes[0]->informativeText().isEmpty());  // an empty message is left out
}

TEST_F(KitTest, AlertWithBlockWaitsForTheAnswerAndRunsTheBlockOnYesOnly) {
  // Runs once answering yes and once answering cancel.
  for (bool chooseYes : {true, false}) {
    bool ran = false;
    bool answered = false;
    // The zero timer fires inside the event loop the alert runs while waiting, finds its box and
    // clicks the button with the wanted localized text.
    QTimer::singleShot(0, [&] {
      auto boxes = openBoxes();
      ASSERT_EQ(boxes.size(), 1u);
      const QString want = L10n::text(chooseYes ? "yes_button" : "cancel");
      for (QAbstractButton* b : boxes[0]->buttons()) {
        if (b->text() == want) {
          answered = true;
          b->click();
        }
      }
    });
    // Blocks until a button is clicked; the block runs only for the yes button.
    showAlertWithTitle("Sure?", "Really", [&] { ran = true; });
    EXPECT_TRUE(answered);  // returned only after the answer
    EXPECT_EQ(ran, chooseYes);
  }
}

TEST_F(KitTest, WindowAlertGoesToTheWindowTakenAtStart) {
  QWidget main;
  QWidget other;
  setMainWindow(&main);
  QtAlertSheetPresenter presenter;
  // Nothing is active: the main window is taken.
  auto alert = presenter.keyWindowAlert();
  alert("failed to start");
  auto boxes = openBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->parentWidget(), &main);
  // The text handed to the alert appears as the box's informative text.
  EXPECT_EQ(boxes[0]->informativeText(), "failed to start");
  closeBoxes();

  // A window taken at the start that is gone by the time of the alert: the main window.
  auto* gone = new QWidget;
  gone->show();
  gone->activateWindow();
  // Made active by hand, since the offscreen platform activates nothing by itself.
  QApplication::setActiveWindow(gone);
  auto late = presenter.keyWindowAlert();
  // The window taken at the start is deleted before the alert runs, so the alert goes to the main
  // window instead.
  delete gone;
  late("later");
  boxes = openBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->parentWidget(), &main);
}

TEST_F(KitTest, SheetAnswersTheFirstButton) {
  QWidget main;
  setMainWindow(&main);
  QtAlertSheetPresenter presenter;
  long response = 0;
  // A sheet with title "t" and no message, parented to the main window.
  presenter.showSheet(std::string("t"), std::nullopt, [&](long r) { response = r; });
  auto boxes = openBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->parentWidget(), &main);
  boxes[0]->buttons().front()->click();
  // Clicking the first button reports 1000 to the handler, possibly after the click returns, hence
  // the wait.
  EXPECT_TRUE(waitFor([&] { return response == 1000; }));
}

}  // namespace

namespace {

// ---------------------------------------------------------------- texts, images, timing

TEST(KitTables, EveryKeyOfTheRootMenuAndTrayIsInEachTable) {
  // Reads each table directly, without installing it.
  const auto en = L10n::readTable("en");
  const auto zh = L10n::readTable("zh-Hans");
  ASSERT_FALSE(en.empty());
  // Keys the root menu and tray look up, some of them written as Chinese phrases; each must exist
  // in both tables.
  const char* used[] = {"yes_button",  "cancel",       "acceleration_button",    "top_up_button",
                        "user_button", "start_button", "starting_button",        "stop_button",
                        "注销",        "登录",         "系统启动时运行 OxlaVPN", "联系我们",
                        "隐藏",        "打开",         "退出 OxlaVPN",           "sure_to_opt_out"};
  for (const char* key : used) {
    EXPECT_TRUE(en.count(key)) << "en: " << key;
    EXPECT_TRUE(zh.count(key)) << "zh-Hans: " << key;
  }
  // Both tables carry the same keys, so no language falls back to the key itself.
  for (const auto& [key, text] : en) EXPECT_TRUE(zh.count(key)) << "zh-Hans lacks " << key;
  for (const auto& [key, text] : zh) EXPECT_TRUE(en.count(key)) << "en lacks " << key;
}

TEST(KitTables, InstalledTableServesTheLanguageAndMissingKeysStandAsThemselves) {
  // zh-CN resolves to the zh-Hans table.
  L10n::installTable("zh-CN");
  EXPECT_EQ(L10n::text("cancel"), QString::fromUtf8("取消"));
  // A key absent from the table is returned as its own text.
  EXPECT_EQ(L10n::text("no such key"), "no such key");
  L10n::installTable("en");
  EXPECT_EQ(L10n::text("cancel"), "Cancel");

  struct Case {
    const char* code;
    const char* table;
  } cases[] = {
      {"zh", "zh-Hans"}, {"zh-CN", "zh-Hans"}, {"zh-TW", "zh-Hans"}, {"ZH_hans", "zh-Hans"},
      {"en-US", "en"},   {"ja", "en"},         {"", "en"},           {"zhx", "en"}};
  // Any code that is zh alone or zh followed by a dash or underscore, in any case, maps to
  // zh-Hans; all else, zhx and the empty code included, maps to en.
  for (const auto& c : cases) EXPECT_EQ(L10n::tableNameForLanguage(c.code), c.table) << c.code;
}

TEST(KitTables, EveryImageTheShellNamesIsPresent) {
  const char* names[] = {"ic_error",      "ic_logo",
                         "ic_close",      "ic_close_highlighted",
                         "ic_exit",       "ic_exit_highlighted",
                         "ic_accelerate", "ic_accelerate_highlighted",
                         "topup",         "topup_highlighted",
                         "ic_more",       "ic_more_highlighted",
                         "ic_status",     "ic_status_disconnected",
                         "ic_status_busy"};
  // Each name must both exist and load to a non-null pixmap.
  for (const char* name : names) {
    EXPECT_TRUE(Images::exists(name)) << name;
    EXPECT_FALSE(Images::named(name).isNull()) << name;
  }
  LogCapture log;
  // A missing image gives a null pixmap and logs "image missing: <name>".
  EXPECT_TRUE(Images::named("no_such_image").isNull());
  EXPECT_TRUE(log.contains("image missing: no_such_image"));
}

TEST(KitTables, TimeScaleAcceptsOnlyPositiveNumbers) {
  struct Case {
    const char* text;
    double scale;
  } cases[] = {{nullptr, 1}, {"", 1},    {"0.01", 0.01}, {"2", 2},   {"0", 1},
               {"-1", 1},    {"abc", 1}, {"1x", 1},      {"nan", 1}, {"inf", 1}};
  // Only a fully parsed, finite, positive number is taken; unset, empty, zero, negative, text,
  // trailing characters, nan and inf all give 1.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(UiTiming::parseScale(c.text), c.scale) << (c.text ? c.text : "(unset)");
  }
  UiTiming::setScale(0.01);
  // 0.3 s at scale 0.01 is 300 ms times 0.01, 3 ms.
  EXPECT_EQ(UiTiming::ms(0.3), 3);
  UiTiming::setScale(-5);
  // A negative scale is refused and falls back to 1, not to the previous 0.01, so 0.3 s is 300 ms
  // again.
  EXPECT_EQ(UiTiming::ms(0.3), 300);
}

// ---------------------------------------------------------------- view helpers and paths

TEST_F(KitTest, GeometryHelpersReadAndMoveTheFrame) {
  QWidget parent;
  parent.resize(400, 300);
  QWidget v(&parent);
  v.setGeometry(10, 20, 100, 50);
  EXPECT_EQ(Positioning::top(&v), Positioning::y(&v));
  // The frame is (10, 20, 100, 50): bottom is 20+50 = 70 and right is 10+100 = 110.
  EXPECT_EQ(Positioning::bottom(&v), 70);
  EXPECT_EQ(Positioning::right(&v), 110);
  // Moving the right edge to 300 puts x at 300-100 = 200, size unchanged.
  Positioning::setRight(&v, 300);
  EXPECT_EQ(v.x(), 200);
  Positioning::setBottom(&v, 300);
  EXPECT_EQ(v.y(), 250);
  // A centre of 100 with width 100 puts x at 50.
  Positioning::setCenterX(&v, 100);
  EXPECT_EQ(v.x(), 50);
  EXPECT_EQ(v.size(), QSize(100, 50));
  // Centred in the 400 by 300 parent: ((400-100)/2, (300-50)/2) = (150, 125).
  Positioning::centerToParent(&v);
  EXPECT_EQ(v.pos(), QPoint(150, 125));
  QWidget orphan;
  orphan.move(7, 8);
  Positioning::centerToParent(&orphan);  // no parent: nothing happens
  EXPECT_EQ(orphan.pos(), QPoint(7, 8));
}

TEST_F(KitTest, LastSubviewTakesTheFirstAmongEquals) {
  QWidget v;
  // No children: nullptr.
  EXPECT_EQ(Positioning::lastSubviewOnX(&v), nullptr);
  QWidget a(&v), b(&v), c(&v);
  // All three children sit at (0, 0), so the first child wins the tie.
  EXPECT_EQ(Positioning::lastSubviewOnX(&v), &a);
  b.move(0, 40);
  c.move(30, 40);
  // On x, c at 30 is furthest; on y, b and c both sit at 40 and b, the earlier child, wins.
  EXPECT_EQ(Positioning::lastSubviewOnX(&v), &c);
  EXPECT_EQ(Positioning::lastSubviewOnY(&v), &b);
}

TEST_F(KitTest, TextValueOfNoneIsEmpty) {
  QLineEdit field("old");
  // Setting no value empties the field.
  setTextValue(&field, std::nullopt);
  EXPECT_EQ(textValue(&field), "");
  setTextValue(&field, QString("new"));
  EXPECT_EQ(textValue(&field), "new");
}

TEST_F(KitTest, QuartzPathClosesAnOpenFigureOnce) {
  auto lastPoint = [](const QPainterPath& p) {
    const auto e = p.elementAt(p.elementCount() - 1);
    return QPointF(e.x, e.y);
  };
  // An empty BezierPath gives no path at all.
  EXPECT_FALSE(quartzPath(BezierPath{}).has_value());

  BezierPath open;
  // A move and two lines: three elements before any closing.
  open.moveTo({0, 0}).lineTo({10, 0}).lineTo({10, 10});
  auto closed = quartzPath(open);
  ASSERT_TRUE(closed);
  // quartzPath appends a line back to the start (0, 0), making four; quartzPathNoClose leaves
  // three.
  EXPECT_EQ(closed->elementCount(), 4);  // a line back to the start was added
  EXPECT_EQ(lastPoint(*closed), QPointF(0, 0));
  EXPECT_EQ(quartzPathNoClose(open)->elementCount(), 3);

  BezierPath explicitClose = open;
  explicitClose.closePath();
  // A path closed explicitly also has four elements, so the close is not added twice.
  EXPECT_EQ(quartzPath(explicitClose)->elementCount(), 4);  // not closed a second time

  BezierPath moveOnly;
  moveOnly.moveTo({5, 5});
  // A lone move gets no closing line.
  EXPECT_EQ(quartzPath(moveOnly)->elementCount(), 1);

  BezierPath curve;
  // In a QPainterPath one cubic takes three elements, and the closing line after it still ends on
  // the start point.
  curve.moveTo({0, 0}).curveTo({10, 0}, {0, 10}, {10, 10});
  auto c = quartzPath(curve);
  EXPECT_EQ(lastPoint(*c), QPointF(0, 0));
}

// ---------------------------------------------------------------- flat button

// The widget alone, over transparency.
QImage render(QWidget& w) {
  // Renders the widget alone into a transparent ARGB image, so pixels it does not paint keep alpha
  // 0.
  QImage img(w.size(), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

TEST_F(KitTest, FlatButtonIsAGradientPillThatDarkensWhilePressed) {
  TsFlatButton button;
  button.resize(192, 44);
  const TsStyleSheet& style = app().style();
  QImage img = render(button);
  // Unpressed, the left end shows the gradient's dark colour and the right end its light colour.
  EXPECT_TRUE(near(img.pixelColor(2, 22), style.gradientDark()));
  EXPECT_TRUE(near(img.pixelColor(189, 22), style.gradientLight()));
  // With a radius of 22 on a 44 px height, the pixel at (1, 1) lies outside the rounded end.
  EXPECT_EQ(img.pixelColor(1, 1).alpha(), 0);  // radius 22: the corner is outside the pill

  button.setDown(true);
  img = render(button);
  // While pressed, the right end shows the dark colour too.
  EXPECT_TRUE(near(img.pixelColor(189, 22), style.gradientDark()));
  button.setDown(false);

  button.setOnlyBorder(true);
  img = render(button);
  // With only the border drawn, the middle is transparent while the top edge at y 1 is nearly
  // opaque.
  EXPECT_EQ(img.pixelColor(96, 22).alpha(), 0);  // only the outline is drawn
  EXPECT_GT(img.pixelColor(96, 1).alpha(), 200);
}

TEST_F(KitTest, FlatButtonTitleSetBeforeOrAfterTheFirstDrawShows) {
  // Counts near-white pixels in the columns between 40 px from each side, where the centred title
  // lies, away from both ends of the gradient.
  auto whitePixels = [](const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y) {
      for (int x = 40; x < img.width() - 40; ++x) {
        const QColor c = img.pixelColor(x, y);
        if (c.red() > 230 && c.green() > 230 && c.blue() > 230) ++n;
      }
    }
    return n;
  };
  TsFlatButton button;
  button.resize(192, 44);
  button.setTitle("Start");
  const QImage first = render(button);
  EXPECT_GT(whitePixels(first), 20);
  button.setTitle("Stop now");
  const QImage second = render(button);
  EXPECT_GT(whitePixels(second), 20);
  // The two renders differ, so the second title replaced the first rather than the first staying
  // cached.
  EXPECT_NE(first, second);
}

TEST_F(KitTest, DisabledFlatButtonFadesToHalfAndBack) {
  QWidget window;
  TsFlatButton button(&window);
  // Shown before disabling; the fade runs to 0.5 and back to 1.0 at the shortened timing.
  window.show();
  button.setEnabled(false);
  EXPECT_TRUE(waitFor([&] { return button.alpha() == 0.5; }));
  button.setEnabled(true);
  EXPECT_TRUE(waitFor([&] { return button.alpha() == 1.0; }));
}

TEST_F(KitTest, FlatButtonWithAPlainColourHidesTheGradient) {
  TsFlatButton button;
  button.resize(192, 44);
  button.setBackgroundColor(QColor(251, 22, 88));
  button.setCornerRadius(22);
  // A plain background colour fills the whole pill, both ends included, in place of the gradient.
  const QImage img = render(button);
  EXPECT_TRUE(near(img.pixelColor(8, 22), QColor(251, 22, 88)));
  EXPECT_TRUE(near(img.pixelColor(183, 22), QColor(251, 22, 88)));
}

// ---------------------------------------------------------------- layer flat button

class DRFlatButtonTest : public KitTest {
 protected:
  // The window holds a full-size widget made before the button, so it lies beneath the button and
  // its filter counts the presses that reach it.
  void SetUp() override {
    KitTest::SetUp();
    window.resize(300, 200);
    beneath = new QWidget(&window);
    beneath->setGeometry(0, 0, 300, 200);
    beneath->installEventFilter(&pressesBeneath);
    button = new DRFlatButton(&window);
    button->setGeometry(50, 50, 120, 40);
    button->setTitle("Line");
    // clicks counts every clicked signal of the button.
    QObject::connect(button, &QAbstractButton::clicked, [this] { ++clicks; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // The button's centre, (109, 69) for the frame (50, 50, 120, 40).
  QPoint inside() const { return button->geometry().center(); }
  // A point on the widget beneath only, well outside the button.
  QPoint outside() const { return QPoint(250, 150); }

  // Counts mouse presses and returns false, so each event still goes on to its target.
  struct PressCounter : QObject {
    int presses = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::MouseButtonPress) ++presses;
      return false;
    }
  } pressesBeneath;
  QWidget window;
  QWidget* beneath = nullptr;
  DRFlatButton* button = nullptr;
  int clicks = 0;
};

TEST_F(DRFlatButtonTest, PressMoveOutReleaseIsNoClickAndRestoresTheState) {
  QWindow* w = window.windowHandle();
  // The same checks for both toggle and momentary buttons.
  for (bool momentary : {false, true}) {
    button->setMomentary(momentary);
    const int before = button->state();
    QTest::mousePress(w, Qt::LeftButton, {}, inside());
    // Pressing changes the state at once.
    EXPECT_NE(button->state(), before);
    QTest::mouseMove(w, outside());
    QTest::mouseRelease(w, Qt::LeftButton, {}, outside());
    EXPECT_EQ(clicks, 0);
    // Released outside: no click, and the state is what it was before the press.
    EXPECT_EQ(button->state(), before);

    // Released outside with no move seen on the way: cancelled all the same.
    QTest::mousePress(w, Qt::LeftButton, {}, inside());
    QTest::mouseRelease(w, Qt::LeftButton, {}, outside());
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(button->state(), before);
  }
}

// Starts as a toggle: each click flips the state and it stays.
TEST_F(DRFlatButtonTest, ClickTogglesOrFlashesByMomentary) {
  QWindow* w = window.windowHandle();
  QTest::mouseClick(w, Qt::LeftButton, {}, inside());
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(button->state(), 1);  // a toggle stays on
  QTest::mouseClick(w, Qt::LeftButton, {}, inside());
  EXPECT_EQ(button->state(), 0);
  button->setMomentary(true);
  // Momentary: on while held, off on release; the press and release counts as the third click.
  QTest::mousePress(w, Qt::LeftButton, {}, inside());
  EXPECT_EQ(button->state(), 1);  // on while pressed
  QTest::mouseRelease(w, Qt::LeftButton, {}, inside());
  EXPECT_EQ(button->state(), 0);
  EXPECT_EQ(clicks, 3);
}

TEST_F(DRFlatButtonTest, DisabledButtonNeitherReactsNorCatchesClicks) {
  // A disabled button lets the mouse through: no click, no state change, and the press lands on
  // the widget beneath.
  button->setEnabled(false);
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, inside());
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(button->state(), 0);
  EXPECT_EQ(pressesBeneath.presses, 1);  // the click reached what lies beneath
}

TEST_F(DRFlatButtonTest, ColourChangesAnimateOnlyWhenTheColourDiffers) {
  // Normal timing so the animations last long enough to be counted.
  UiTiming::setScale(1);  // keep the animations running while they are counted
  button->setTitleNormalColor(QColor(Qt::white));
  EXPECT_EQ(button->runningAnimations(), 1);
  // The same target while its animation runs adds no second animation.
  button->setTitleNormalColor(QColor(Qt::white));  // the same target again
  EXPECT_EQ(button->runningAnimations(), 1);
  EXPECT_TRUE(waitFor([&] { return button->runningAnimations() == 0; }));
  EXPECT_EQ(button->shownColor(DRFlatButton::TitleColor), QColor(Qt::white));
  // A target equal to the colour already shown starts nothing.
  button->setTitleNormalColor(QColor(Qt::white));  // equal to what is shown: nothing starts
  EXPECT_EQ(button->runningAnimations(), 0);

  // Two quick changes of state: the first animation is gone before the second starts.
  button->setTitleHighlightColor(QColor(Qt::white));
  button->setBackgroundHighlightColor(QColor(Qt::red));
  button->setState(1);
  EXPECT_EQ(button->runningAnimations(), 1);
  // Going back to state 0 removes the running animation, because the target is the colour still
  // shown; the background never reached red.
  button->setState(0);
  EXPECT_EQ(button->runningAnimations(), 0);  // back to the shown colour: nothing to animate
  EXPECT_NE(button->shownColor(DRFlatButton::Background), QColor(Qt::red));
}

TEST_F(DRFlatButtonTest, ImageAndTitleLayersFollowTheImagePosition) {
  QPixmap icon(20, 20);
  icon.fill(Qt::black);
  // Without an image there is no image origin, and the title rect is present.
  EXPECT_FALSE(button->imageOrigin());  // no image, no image layer
  EXPECT_TRUE(button->titleRect());
  button->setImage(icon);
  button->setImagePosition(DRFlatButton::ImageOnly);
  EXPECT_TRUE(button->imageOrigin());
  EXPECT_FALSE(button->titleRect());  // image only: no title layer
  // Image only: the 20 px icon centred in 120 by 40, at ((120-20)/2, (40-20)/2) = (50, 10).
  EXPECT_EQ(*button->imageOrigin(), QPointF(50, 10));

  // Hugging: one centred group, twice the spacing between image and title.
  button->setImagePosition(DRFlatButton::ImageLeft);
  button->setImageHugsTitle(true);
  button->setSpacing(4);
  const QRectF title = *button->titleRect();
  // Hugging leaves twice the spacing between icon and title, 8 for spacing 4.
  EXPECT_NEAR(title.left() - (button->imageOrigin()->x() + 20), 8, 1);
  // The middle of the icon-and-title group lies at the button's centre, 60, within 1.5 px.
  EXPECT_NEAR(button->imageOrigin()->x() + (title.right() - button->imageOrigin()->x()) / 2, 60,
              1.5);

  // A resize moves the title only.
  const QPointF imageBefore = *button->imageOrigin();
  // Widening the button re-lays the title only; the image stays at its old origin.
  button->resize(200, 40);
  EXPECT_EQ(*button->imageOrigin(), imageBefore);
  EXPECT_GT(button->titleRect()->left(), title.left() + 30);
  // Setting the spacing, even to the same value, re-lays the image for the new width as well.
  button->setSpacing(4);  // re-lays the image too
  EXPECT_GT(button->imageOrigin()->x(), imageBefore.x() + 30);
}

// ---------------------------------------------------------------- image alert overlay

TEST_F(KitTest, ImageAlertRunsOnlyTheBlocksItHasAndCentresAnew) {
  QWidget parent;
  parent.resize(600, 400);
  auto* overlay = new HLImageAlertView(&parent);
  int confirms = 0;
  overlay->initWithTitle(
      "New line", "Takes effect after the next start", Images::named("ic_error"), "Switch", "Keep",
      [&] { ++confirms; }, nullptr);
  // show centres the overlay in its parent; in 600 by 400 its geometry's centre is (299, 199), as
  // QRect rounds a centre down.
  overlay->show();
  EXPECT_EQ(overlay->geometry().center(), QPoint(299, 199));
  overlay->confirm();
  // The cancel block is null, so cancle does nothing.
  overlay->cancle();  // no block: nothing happens
  EXPECT_EQ(confirms, 1);
  // Neither call hides the overlay.
  EXPECT_FALSE(overlay->isHidden());  // the blocks decide about hiding, the overlay does not

  parent.resize(900, 700);
  // Showing again centres it in the resized parent, (449, 349) for 900 by 700.
  overlay->show();
  EXPECT_EQ(overlay->geometry().center(), QPoint(449, 349));
}

TEST_F(KitTest, ImageAlertMessageKeepsAtMostTwoLines) {
  HLImageAlertView overlay;
  QString longText;
  // Forty words, more than two lines' worth.
  for (int i = 0; i < 40; ++i) longText += "word ";
  overlay.initWithTitle("t", longText, QPixmap(), "a", "b", nullptr, nullptr);
  const QString shown = overlay.messageTF()->text();
  // The message is cut to two lines, a single newline, ending in an ellipsis.
  EXPECT_EQ(shown.count('\n'), 1);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
  overlay.initWithTitle("t", "one line", QPixmap(), "a", "b", nullptr, nullptr);
  EXPECT_EQ(overlay.messageTF()->text(), "one line");
  // Three explicit lines keep the first two and drop the third.
  overlay.initWithTitle("t", "first\nsecond\nthird", QPixmap(), "a", "b", nullptr, nullptr);
  EXPECT_TRUE(overlay.messageTF()->text().startsWith("first\nsecond"));
  EXPECT_FALSE(overlay.messageTF()->text().contains("third"));
}

// ---------------------------------------------------------------- input fields

TEST_F(KitTest, LoginFieldsHideSecretsAndShowAWhiteInsertionPointOnFocus) {
  QWidget window;
  window.resize(500, 200);
  auto* plain = new TsLoginTextField(Images::named("ic_error"), false, &window);
  auto* secret = new TsLoginTextField(Images::named("ic_error"), true, &window);
  plain->setGeometry(0, 0, 500, 45);
  secret->setGeometry(0, 60, 500, 45);
  EXPECT_EQ(plain->textField()->echoMode(), QLineEdit::Normal);
  // The secret field hides its text and is a TsSecureTextField.
  EXPECT_EQ(secret->textField()->echoMode(), QLineEdit::Password);
  EXPECT_NE(dynamic_cast<TsSecureTextField*>(secret->textField()), nullptr);

  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Icon 21 at the left, field 10 to its right ending 200 from the right edge, line at the foot.
  EXPECT_EQ(plain->iconView()->geometry(), QRect(0, 12, 21, 21));
  EXPECT_EQ(plain->textField()->geometry(), QRect(31, 12, 269, 21));
  EXPECT_EQ(plain->bottomLine()->geometry(), QRect(0, 44, 500, 1));
  // The window is made active by hand, since the offscreen platform activates none.
  QApplication::setActiveWindow(&window);
  // A disabled field refuses the focus, so its insertion point keeps its colour.
  secret->textField()->setEnabled(false);  // a disabled field refuses the focus
  const QColor before = secret->textField()->insertionPointColor();
  secret->textField()->setFocus();
  plain->textField()->setFocus();
  EXPECT_TRUE(waitFor([&] { return plain->textField()->hasFocus(); }));
  // The focused field's insertion point turns white.
  EXPECT_EQ(plain->textField()->insertionPointColor(), QColor(Qt::white));
  EXPECT_EQ(secret->textField()->insertionPointColor(), before);
}

// ---------------------------------------------------------------- hyperlink text

TEST_F(KitTest, HyperlinkFieldOpensTheLinkUnderTheClickOnly) {
  RecordingUrlOpener opener;
  // Opens links through a recording opener, which keeps every address it is asked to open.
  TsHyperlinkTextField field(nullptr, &opener);
  field.resize(150, 200);
  // The field never takes the keyboard focus.
  EXPECT_EQ(field.focusPolicy(), Qt::NoFocus);

  field.setText("No links here at all");
  // Text with no link gives no link records at all, and a click opens nothing.
  EXPECT_FALSE(field.hyperlinkInfos().has_value());
  QTest::mouseClick(&field, Qt::LeftButton, {}, QPoint(10, 5));
  EXPECT_TRUE(opener.opened.empty());

  // A link that wraps over two lines: two records, both open the same address.
  field.setHtml(
      "Read <a href=\"https://example.com/terms\">the terms of service and the "
      "privacy notice</a> first.");
  auto infos = field.hyperlinkInfos();
  ASSERT_TRUE(infos.has_value());
  ASSERT_GE(infos->size(), 2u);
  for (const auto& info : *infos) {
    EXPECT_EQ(info.url, "https://example.com/terms");
    // A click at the centre of each record opens that link once, so the count of opened addresses
    // equals the number of records.
    QTest::mouseClick(&field, Qt::LeftButton, {}, info.rect.center().toPoint());
  }
  EXPECT_EQ(opener.opened.size(), infos->size());
  for (const auto& url : opener.opened) EXPECT_EQ(url, "https://example.com/terms");

  // Outside every link: nothing.
  opener.opened.clear();
  // A point near the bottom left, outside every link, opens nothing.
  QTest::mouseClick(&field, Qt::LeftButton, {}, QPoint(2, 190));
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(KitTest, HyperlinkTextWithoutAFontIsMeasuredInTheFieldsFont) {
  TsHyperlinkTextField field;
  field.resize(600, 200);
  QFont big = field.font();
  big.setPixelSize(30);
  field.setFont(big);
  // The link markup names no font, so its rect height follows the 30 px font of the field, within
  // 3 px.
  field.setHtml("<a href=\"https://example.com\">x</a>");
  auto infos = field.hyperlinkInfos();
  ASSERT_TRUE(infos);
  EXPECT_NEAR(infos->front().rect.height(), QFontMetricsF(big).height(), 3);
}

// ---------------------------------------------------------------- window

TEST_F(KitTest, WindowIs950By600CentredAndOnlyHidesOnClose) {
  // QPointer shows afterwards whether closing deleted the window.
  QPointer<TsWindow> window = new TsWindow;
  EXPECT_EQ(window->size(), QSize(950, 600));
  const QSize screen = QGuiApplication::primaryScreen()->size();
  // centerFrame puts the 950 by 600 frame's top left at the screen centre minus half the size.
  EXPECT_EQ(TsWindow::centerFrame().topLeft(),
            QPoint(screen.width() / 2 - 475, screen.height() / 2 - 300));
  auto* content = new QWidget;
  window->setContentView(content);
  window->show();
  // The content view fills the whole window.
  EXPECT_EQ(content->geometry(), QRect(0, 0, 950, 600));
  window->close();
  QCoreApplication::processEvents();
  // Closing only hides: the window still exists and shows again.
  ASSERT_TRUE(window);  // kept
  EXPECT_FALSE(window->isVisible());
  window->show();
  EXPECT_TRUE(window->isVisible());
  // Deleted by hand, since it has no parent.
  delete window.data();
}

}  // namespace

// A service text longer than its one-line label ends in "…" (never cut at both ends), the whole
// text its tool tip; resized wide enough, it shows whole without a tip; a wrapping label keeps
// every word.
TEST(ElidedText, CutAtTheEndWithTheWholeTextAsTip) {
  QLabel label;
  label.setAlignment(Qt::AlignCenter);
  label.resize(80, 20);
  // The widget is shown so that the resizes below reach it as resize events.
  label.show();  // a hidden widget's resize events wait for its showing
  const QString full = "IP: Examplestan-Sample City of the Long Name";
  gelmora::ui::setElidedText(&label, full);
  // The shown text ends in an ellipsis, starts like the full text, and fits the 80 px width.
  EXPECT_TRUE(label.text().endsWith(QChar(0x2026))) << label.text().toStdString();
  EXPECT_TRUE(full.startsWith(label.text().chopped(1))) << label.text().toStdString();
  EXPECT_LE(label.fontMetrics().horizontalAdvance(label.text()), 80);
  EXPECT_EQ(label.toolTip(), full);
  // The full text is kept as the tool tip and in the fullText property.
  EXPECT_EQ(label.property("fullText").toString(), full);

  // Widening to the full text's width plus 10 shows it whole and removes the tip.
  label.resize(label.fontMetrics().horizontalAdvance(full) + 10, 20);
  EXPECT_EQ(label.text(), full);
  EXPECT_TRUE(label.toolTip().isEmpty());

  // No text clears both the text and the tip.
  gelmora::ui::setElidedText(&label, std::nullopt);
  EXPECT_TRUE(label.text().isEmpty());
  EXPECT_TRUE(label.toolTip().isEmpty());

  QLabel wrapping;
  wrapping.setWordWrap(true);
  wrapping.resize(80, 60);
  // A word-wrapping label keeps the full text.
  gelmora::ui::setElidedText(&wrapping, full);
  EXPECT_EQ(wrapping.text(), full);
}
