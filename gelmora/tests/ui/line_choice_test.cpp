// The line choice against the account stand-in, with a fake acceleration status and a recording
// shop-sheet factory; its window as the acceleration screen opens it, under a real X server.
#include <QApplication>
#include <QScreen>

#include "AccelerateTestSupport.h"
#include "JolvexAPI/JolvexAPI.h"
#include "gelmora/Sections/Line/HLNetLineNodeManage.h"
#include "standin/AccountServer.h"
#include "ui/Application/ScreenRegistry.h"
#include "ui/Kit/DRFlatButton.h"
#include "ui/Kit/HLImageAlertView.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsWindow.h"
#include "ui/Sections/Accelerate/TsAccelerateViewController.h"
#include "ui/Sections/Line/HLChooseLineAreaView.h"
#include "ui/Sections/Line/HLChooseLineCell.h"
#include "ui/Sections/Line/HLChooseLineVC.h"

using gelmora::ui::L10n::text;
using gelmora::ui::test::waitFor;
using nlohmann::json;

namespace {

// Builds the get-exit-set answer with two groups and four nodes. Only Korea-Busan is locked, with
// the label "Year pass". The checks name nodes as country-city, for example Japan-Tokyo.
json lineAnswer() {
  auto node = [](int area, const char* country, int countryId, const char* city, const char* lock) {
    return json{{"area_id", area}, {"country", country}, {"country_id", countryId},
                {"city", city},    {"lock", lock},       {"national_flag", "x.png"}};
  };
  return {{"group",
           {{{"country", "Japan"}, {"country_id", 1}}, {{"country", "Korea"}, {"country_id", 2}}}},
          {"list",
           {node(11, "Japan", 1, "Tokyo", ""), node(12, "Japan", 1, "Osaka", ""),
            node(21, "Korea", 2, "Seoul", ""), node(22, "Korea", 2, "Busan", "Year pass")}}};
}

// Adds to the acceleration fixture an account server that serves that answer, a signed-in user on
// "Season pass", a shop-sheet factory that only counts its calls, and a record of posted
// notification names.
class LineChoiceTest : public AccelerateFixture {
 protected:
  void SetUp() override {
    AccelerateFixture::SetUp();
    ASSERT_TRUE(account.start());
    // Points the API at the account server before signing in, so the sign-in and every later
    // request reach it.
    set_JVXDomain(account.host());
    account.scriptPayloads("/q5client/rule/get-exit-set", {lineAnswer()});
    signIn({{"uid", 5}, {"package_name", "Season pass"}});
    // Returning nullptr means no sheet widget is ever built; only sheets shows that one was asked
    // for.
    screens.shopSheet.set([this](QWidget*) -> QWidget* {
      ++sheets;
      return nullptr;
    });
    // Both notification names feed one vector in arrival order, and count() tallies a single name
    // from it.
    auto& center = platform::notifications::NotificationCenter::defaultCenter();
    for (auto name : {std::string_view(HLNetNodeChangedNotification),
                      std::string_view(TsUserCenterTopupNotification)}) {
      center.addObserver(this, name, [this](const platform::notifications::Notification& n) {
        posted.push_back(n.name);
      });
    }
  }
  void TearDown() override {
    // Removes the observer before the screen and server go, so nothing posted during teardown
    // reaches this fixture.
    platform::notifications::NotificationCenter::defaultCenter().removeObserver(this);
    screen.reset();
    account.stop();
    AccelerateFixture::TearDown();
  }
  // The screen gets four things here. There is a factory for a fresh node manager bound to the
  // defaults and the current uid, and the fake VPN's status, read at each call. It also gets the
  // user and the screen registry.
  HLChooseLineDependencies lineDependencies() {
    HLChooseLineDependencies d;
    d.manager = [this] {
      return std::make_unique<HLNetLineNodeManage>(*defaults, [this] { return user->uid(); });
    };
    d.vpnStatus = [this] { return vpn.status(); };
    d.user = user.get();
    d.screens = &screens;
    return d;
  }
  // Four rows mean the answer has been fetched and every node is listed under the default group.
  void open() {
    screen = std::make_unique<HLChooseLineVC>(lineDependencies());
    screen->show();
    ASSERT_TRUE(waitFor([&] { return screen->tableView()->count() == 4; }));
  }
  // Rows are item widgets in the list, and qobject_cast gives null for a row whose widget is of
  // another type.
  HLChooseLineCell* cell(int row) {
    return qobject_cast<HLChooseLineCell*>(
        screen->tableView()->itemWidget(screen->tableView()->item(row)));
  }
  // Gives "none" when no node is selected, and "" when the selected node has no name.
  std::string chosen() {
    auto n = defaults->selectedNetNode();
    return n ? n->nodeName.value_or("") : "none";
  }
  size_t count(std::string_view name) {
    return std::count(posted.begin(), posted.end(), std::string(name));
  }

  standin::account::AccountServer account;
  gelmora::ui::ScreenRegistry screens;
  std::unique_ptr<HLChooseLineVC> screen;
  std::vector<std::string> posted;
  int sheets = 0;
};

// On opening, the group drop-down is hidden and the first node is chosen and ticked. Only the
// locked row shows its lock box, holding the lock label from the answer.
TEST_F(LineChoiceTest, OpensClosedWithTheFirstLineChosen) {
  open();
  EXPECT_TRUE(screen->areaView()->isHidden());
  EXPECT_STREQ(screen->arrowName(), "ic_line_arrow_left");
  EXPECT_EQ(screen->titleTF()->text(), text("default_node"));
  EXPECT_EQ(screen->windowTitleTF()->text(), text("can_available_choose"));
  EXPECT_EQ(screen->size(), QSize(420, 520));
  EXPECT_EQ(chosen(), "Japan-Tokyo");
  EXPECT_TRUE(cell(0)->showsSelected());
  EXPECT_TRUE(cell(3)->lockedBox()->isVisibleTo(cell(3)));
  EXPECT_EQ(cell(3)->lockedTF()->text(), "Year pass");
  EXPECT_FALSE(cell(1)->lockedBox()->isVisibleTo(cell(1)));
}

// Choosing a locked row keeps the current choice and opens a prompt naming both the user's package
// and the required one. It posts nothing until confirmed.
TEST_F(LineChoiceTest, LockedLineLeadsToTheUpgradePrompt) {
  open();
  screen->selectRow(3);
  EXPECT_EQ(chosen(), "Japan-Tokyo");
  ASSERT_TRUE(screen->upgradeView());
  const QString message = screen->upgradeView()->messageTF()->text();
  EXPECT_TRUE(message.contains("Season pass")) << message.toStdString();
  EXPECT_TRUE(message.contains("Year pass")) << message.toStdString();
  // Whole, within its two lines.
  EXPECT_TRUE(message.endsWith("to choose any line.")) << message.toStdString();
  EXPECT_TRUE(posted.empty());

  // IAP off: the top-up notification, no sheet.
  screen->upgradeView()->confirm();
  EXPECT_EQ(count(TsUserCenterTopupNotification), 1u);
  EXPECT_EQ(sheets, 0);
  ASSERT_TRUE(waitFor([&] { return !screen->upgradeView(); }));

  // IAP on: the shop sheet.
  user->setEnableIAP(true);
  screen->selectRow(3);
  screen->upgradeView()->confirm();
  // With in-app purchase on, confirming calls the sheet factory once, and the top-up count stays
  // at 1 from the earlier confirm.
  EXPECT_EQ(sheets, 1);
  EXPECT_EQ(count(TsUserCenterTopupNotification), 1u);
}

// For statuses 1, 2 and 5, a click applies at once with one change notification and no alert.
// Clicking the node already chosen posts nothing.
TEST_F(LineChoiceTest, ChangesAtOnceUnlessAccelerated) {
  for (long long status : {1, 2, 5}) {
    SCOPED_TRACE(status);
    vpn.setStatus(status, false);
    open();
    posted.clear();
    screen->selectRow(0);  // the chosen one: nothing
    EXPECT_TRUE(posted.empty());
    // Status 2 takes row 2 to cover a node from the other group (Korea-Seoul); the others take
    // Japan-Osaka.
    const int row = status == 2 ? 2 : 1;
    screen->selectRow(row);
    EXPECT_EQ(chosen(), row == 2 ? "Korea-Seoul" : "Japan-Osaka");
    EXPECT_EQ(count(HLNetNodeChangedNotification), 1u);
    EXPECT_TRUE(cell(row)->showsSelected());  // the tick moved
    EXPECT_FALSE(screen->lineAlerView()->isVisible());
    // Clearing the choice makes the next round's open() pick the first node again.
    defaults->setSelectedNetNode(nullptr);
  }
}

// With status 3 a click only raises the alert. Cancelling leaves Japan-Tokyo chosen and posts
// nothing.
TEST_F(LineChoiceTest, AcceleratedAsksFirstAndAppliesTheClickedLine) {
  vpn.setStatus(3, false);
  open();
  screen->selectRow(1);  // Japan-Osaka
  EXPECT_TRUE(screen->lineAlerView()->isVisible());
  EXPECT_EQ(chosen(), "Japan-Tokyo");
  screen->lineAlerView()->cancle();
  EXPECT_FALSE(screen->lineAlerView()->isVisible());
  EXPECT_EQ(chosen(), "Japan-Tokyo");
  EXPECT_TRUE(posted.empty());

  // Clicked, then the group changed before confirming: the clicked line is applied.
  screen->selectRow(1);
  // Opening the drop-down shows the group list and turns the arrow to point up.
  screen->areabuttonClick();
  EXPECT_FALSE(screen->areaView()->isHidden());
  EXPECT_STREQ(screen->arrowName(), "ic_line_arrow_top");
  screen->areaView()->selectRow(2);  // Korea
  EXPECT_TRUE(screen->areaView()->isHidden());
  EXPECT_EQ(screen->titleTF()->text(), "Korea");
  EXPECT_EQ(screen->tableView()->count(), 2);
  // Korea's two rows are now shown, yet confirming applies Japan-Osaka, the row clicked before the
  // group changed.
  screen->lineAlerView()->confirm();
  EXPECT_EQ(chosen(), "Japan-Osaka");
  EXPECT_EQ(count(HLNetNodeChangedNotification), 1u);
  EXPECT_FALSE(screen->lineAlerView()->isVisible());
}

// The drop-down lists "All" first, then one row per group. Each pick sets the title and lists that
// group's nodes in the answer's order.
TEST_F(LineChoiceTest, GroupsListTheirNodes) {
  open();
  screen->areabuttonClick();
  auto* groups = screen->areaView()->tableView();
  ASSERT_EQ(groups->count(), 3);
  struct Case {
    int row;
    const char* title;
    std::vector<std::string> nodes;
  } cases[] = {{1, "Japan", {"Japan-Tokyo", "Japan-Osaka"}},
               {2, "Korea", {"Korea-Seoul", "Korea-Busan"}},
               {0, "All", {"Japan-Tokyo", "Japan-Osaka", "Korea-Seoul", "Korea-Busan"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each pick hides the drop-down, so it is shown again before the next case.
    screen->areaView()->show();
    screen->areaView()->selectRow(c.row);
    EXPECT_EQ(screen->titleTF()->text(), c.title);
    std::vector<std::string> listed;
    for (int i = 0; i < screen->tableView()->count(); ++i)
      listed.push_back(cell(i)->titleTF()->text().toStdString());
    EXPECT_EQ(listed, c.nodes);
  }
  // Choosing the selected group again keeps the drop-down open.
  screen->areaView()->show();
  // Row 0 is "All", the group picked by the last case.
  screen->areaView()->selectRow(0);
  EXPECT_FALSE(screen->areaView()->isHidden());
}

// The window the acceleration screen opens: the line choice's size, centred on the main window
// with tops aligned, wholly on the main window's screen, and freed once closed.
class LineWindowTest : public LineChoiceTest {
 protected:
  // Builds the acceleration screen from the fake VPN, the user, the defaults, the geo and strip
  // parts of viewDependencies, and a line-choice factory. Each content the factory makes is kept
  // as a QPointer, which turns null once that content is deleted.
  void SetUp() override {
    LineChoiceTest::SetUp();
    TsAccelerateDependencies d;
    d.vpn = &vpn;
    d.user = user.get();
    d.defaults = defaults.get();
    d.analytics = [](std::string_view) {};
    auto v = viewDependencies();
    d.geo = v.geo;
    d.strip = v.strip;
    d.screens = &screens;
    d.lineChoice = [this]() -> QWidget* {
      auto* content = new HLChooseLineVC(lineDependencies());
      contents.push_back(content);
      return content;
    };
    defaults->setDefaultsNetNode(std::make_shared<HLNetLineNodeEntity>());  // no first fetch
    main = std::make_unique<TsAccelerateViewController>(d);
    // A fixed 950x600 size makes the expected positions below exact: centred x is main.x + (950 -
    // 420) / 2.
    main->setFixedSize(950, 600);
  }
  void TearDown() override {
    main.reset();
    // Closed windows go before the defaults their screens read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    LineChoiceTest::TearDown();
  }
  // Shows the main window at `at` and opens the line choice from it.
  QWidget* openFrom(QPoint at) {
    main->move(at);
    main->show();
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void; callers then ASSERT on the returned pointer.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(main.get()));
    main->chooseLine();
    QWidget* w = main->chooseLineWindow();
    EXPECT_TRUE(w && QTest::qWaitForWindowExposed(w));
    return w;
  }
  // Counts top-level TsWindow widgets, so any left after closing shows a window that was not
  // freed.
  static int lineWindowsAlive() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<TsWindow*>(w) != nullptr;
    return n;
  }

  std::unique_ptr<TsAccelerateViewController> main;
  std::vector<QPointer<HLChooseLineVC>> contents;
};

// With main at (100,100) the window goes to x = 100 + 265 = 365, with tops aligned at y 100. Near
// the right edge, centring would put its right side 184 past area.right(), so it is pushed to
// area.right() - 419, whose right() equals area.right(). Above the top, y is raised to area.top().
TEST_F(LineWindowTest, SizedToTheLineChoiceAndWhollyOnTheMainWindowsScreen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    const char* where;
    QPoint mainAt;
    QPoint expected;  // none: only kept inside the screen
  } cases[] = {
      {"in the middle", {100, 100}, {100 + (950 - 420) / 2, 100}},
      {"near the right edge", {area.right() - 500, 80}, {area.right() - 419, 80}},
      {"above the top", {50, -300}, {50 + (950 - 420) / 2, area.top()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    QWidget* w = openFrom(c.mainAt);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isWindow());
    EXPECT_EQ(w->size(), QSize(420, 520));
    // contents.back() is the content of the window just opened; it must keep 420x520 too.
    EXPECT_EQ(contents.back()->size(), QSize(420, 520));  // not stretched
    EXPECT_TRUE(area.contains(w->geometry())) << w->geometry().x() << "," << w->geometry().y();
    EXPECT_EQ(w->pos(), c.expected);
    // Closed before the next case, so each case opens a new window.
    main->closeChooseLineWC();
  }
}

// Ten rounds alternate the window's own close with the controller's close call. Afterwards no
// TsWindow may remain and all ten contents must be deleted.
TEST_F(LineWindowTest, ClosingFreesTheWindowAndItsScreen) {
  for (int i = 0; i < 10; ++i) {
    QWidget* w = openFrom({100, 100});
    ASSERT_TRUE(w);
    // Waits until the content has listed the four nodes before closing it.
    ASSERT_TRUE(waitFor([&] { return contents.back()->tableView()->count() == 4; }));
    if (i % 2)
      w->close();  // the window's close button
    else
      main->closeChooseLineWC();
    // Processes pending deferred deletions now, so the window and content are gone before the
    // checks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(main->chooseLineWindow(), nullptr);
  }
  EXPECT_EQ(lineWindowsAlive(), 0);
  EXPECT_EQ(contents.size(), 10u);
  for (const auto& c : contents) EXPECT_TRUE(c.isNull());
}

}  // namespace
