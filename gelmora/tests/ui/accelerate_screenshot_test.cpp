// The acceleration screen and the line choice under a real X server: saves
// accelerate-fake-{idle,starting,accelerated}.png (fake controller) and line-choice.png
// for a person to look at, and checks probe pixels.
#include <QDir>

#include "AccelerateTestSupport.h"
#include "gelmora/Sections/Line/HLNetLineNodeManage.h"
#include "ui/Application/ScreenRegistry.h"
#include "ui/Kit/TsFlatButton.h"
#include "ui/Sections/Accelerate/TsAccelerateViewController.h"
#include "ui/Sections/Line/HLChooseLineCell.h"
#include "ui/Sections/Line/HLChooseLineVC.h"

using gelmora::ui::test::waitFor;
using V = TsAccelerateView;

namespace {

// Compares red, green and blue one by one and ignores alpha. With the default tolerance of 6, 0x20
// against 0x1B (a gap of 5) passes, and 0x22 (a gap of 7) fails.
bool near(QColor a, QColor b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// qgetenv answers an empty array for an unset variable too, so an unset and an empty
// GELMORA_SCREENSHOT_DIR both fall back to a screenshots folder under the working directory.
QString screenshotDir() {
  const QByteArray dir = qgetenv("GELMORA_SCREENSHOT_DIR");
  return dir.isEmpty() ? QDir::currentPath() + "/screenshots" : QString::fromLocal8Bit(dir);
}

// Grabs the widget's own rendering, not the screen. The save is only an EXPECT, so a failed write
// still hands back the image for the pixel probes.
QImage save(QWidget* w, const char* name) {
  const QImage shot = w->grab().toImage();
  QDir().mkpath(screenshotDir());
  EXPECT_TRUE(shot.save(screenshotDir() + "/" + name));
  return shot;
}

class AccelerateScreenshotTest : public AccelerateFixture {};

TEST_F(AccelerateScreenshotTest, IdleStartingAccelerated) {
  signIn({{"uid", 5}, {"rest_traffic", 1536}});
  chooseLine(5, "Japan-Tokyo");
  defaults->setDefaultsNetNode(defaults->selectedNetNode());
  gelmora::ui::ScreenRegistry screens;
  TsAccelerateDependencies d;
  d.vpn = &vpn;
  d.user = user.get();
  d.defaults = defaults.get();
  d.analytics = [](std::string_view) {};
  auto v = viewDependencies();
  d.geo = v.geo;
  d.strip = v.strip;
  d.screens = &screens;
  // Later parks the start's subscriber in `pending`, so after the click the screen stays in the
  // starting state until completePending runs further down.
  vpn.mode = FakeAccelerationController::StartMode::Later;
  TsAccelerateViewController screen(d);
  screen.resize(850, 600);
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));

  const QImage idle = save(&screen, "accelerate-fake-idle.png");
  EXPECT_TRUE(near(idle.pixelColor(425, 350), QColor(0x1B, 0x19, 0x2A)))
      << idle.pixelColor(425, 350).name().toStdString();
  // The same point is probed again after the click, where the disabled button is drawn half
  // transparent; here it must show the full colour.
  EXPECT_TRUE(near(idle.pixelColor(340, 512), QColor(0xFB, 0x16, 0x58)))
      << idle.pixelColor(340, 512).name().toStdString();
  // The lit ring: blue at the top, magenta at the bottom (probe the middle of a tick).
  auto tickColor = [&](const QImage& img, int y) {
    // Scans x 420 to 430 and keeps the pixel with the largest red plus blue, so a thin tick a
    // little off x 425 is still found; a row with no colour answers black.
    QColor best(0, 0, 0);
    for (int x = 420; x <= 430; ++x) {
      QColor c = img.pixelColor(x, y);
      if (c.red() + c.blue() > best.red() + best.blue()) best = c;
    }
    return best;
  };
  const QColor top = tickColor(idle, 100 + 25), bottom = tickColor(idle, 400 - 25);
  EXPECT_GT(top.blue(), top.red()) << top.name().toStdString();
  EXPECT_GT(bottom.red(), bottom.blue()) << bottom.name().toStdString();

  screen.specView()->goButton()->click();
  // Waiting for 30 % puts the climb visibly under way in the starting shot.
  ASSERT_TRUE(waitFor([&] { return screen.specView()->percent() >= 0.3; }));
  const QImage starting = save(&screen, "accelerate-fake-starting.png");
  // The disabled button is drawn at half opacity over the background.
  const QColor half = starting.pixelColor(340, 512);
  // The blended red must stay at least 40 away from both ends. A plain half mix, (0xFB + 0x1F) / 2
  // = 141, lies between 71 and 211.
  EXPECT_LT(half.red(), 0xFB - 40) << half.name().toStdString();
  EXPECT_GT(half.red(), 0x1F + 40) << half.name().toStdString();

  // Status 3 is stored without posting the change notification, and then the held start completes.
  vpn.setStatus(3, false);
  vpn.completePending();
  ASSERT_TRUE(waitFor([&] { return !screen.specView()->finishView()->isHidden(); }));
  // The answer is sent only after the finished view has asked once; the label then joins country
  // and city with a hyphen.
  ASSERT_TRUE(waitFor([&] { return geoLookups == 1; }));
  geo.sendNext({std::nullopt, std::nullopt, "Japan", "Tokyo"});
  ASSERT_TRUE(waitFor(
      [&] { return screen.specView()->finishView()->locationTF()->text() == "IP: Japan-Tokyo"; }));
  const QImage accelerated = save(&screen, "accelerate-fake-accelerated.png");
  // More than 20 pixels lighter than 200 in a 141 by 31 box is a loose sign that light text is
  // drawn there, not a check of its shape.
  int white = 0;
  for (int x = 360; x <= 500; ++x)
    for (int y = 255; y <= 285; ++y) white += accelerated.pixelColor(x, y).lightness() > 200;
  EXPECT_GT(white, 20);
}

TEST_F(AccelerateScreenshotTest, LineChoice) {
  gelmora::ui::ScreenRegistry screens;
  HLChooseLineDependencies d;
  d.manager = [this] {
    return std::make_unique<HLNetLineNodeManage>(*defaults, [] { return std::nullopt; });
  };
  d.vpnStatus = [] { return 1LL; };
  d.user = user.get();
  d.screens = &screens;
  HLChooseLineVC screen(d);
  auto answer = tq::fromDictionary<JVX_RESP_RULE_GET_EXIT_SET>(
      {{"list",
        {{{"area_id", 1}, {"country", "Japan"}, {"city", "Tokyo"}, {"country_id", 1}},
         {{"area_id", 2}, {"country", "Korea"}, {"city", "Seoul"}, {"country_id", 2}},
         {{"area_id", 3},
          {"country", "USA"},
          {"city", "LA"},
          {"country_id", 3},
          {"lock", "Gold"}}}}});
  ASSERT_TRUE(answer);
  // reloadTable must follow applyAnswer so the list builds its three rows from the answer before
  // the window shows.
  screen.nodesManage().applyAnswer(*answer);
  screen.reloadTable();
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  QTest::qWait(50);
  const QImage shot = save(&screen, "line-choice.png");
  auto* cell =
      qobject_cast<HLChooseLineCell*>(screen.tableView()->itemWidget(screen.tableView()->item(0)));
  ASSERT_TRUE(cell);
  // The title's rectangle, mapped into the screen's coordinates, indexes the grabbed image. More
  // than 5 of its pixels must lie within 30 per channel of the probe colour.
  const QRect title(cell->titleTF()->mapTo(&screen, QPoint(0, 0)), cell->titleTF()->size());
  int chosen = 0;
  for (int x = title.left(); x <= title.right(); ++x)
    for (int y = title.top(); y <= title.bottom(); ++y)
      chosen += near(shot.pixelColor(x, y), QColor(0x82, 0x7B, 0xFF), 30);
  EXPECT_GT(chosen, 5);
}

}  // namespace
