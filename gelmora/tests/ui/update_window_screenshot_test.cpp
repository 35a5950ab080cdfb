// The self-update window under a real X server with its Qt alerts: saves update-downloading.png
// (a slow download of unknown length under way), update-downloading-length.png (1,000 of 1,500
// bytes in) and update-failed.png (the failure sheet of a wrongly signed archive) for a person to
// look at, and checks probe pixels and the sheet's three buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include "../UpdateTestSupport.h"
#include "UiTestSupport.h"
#include "gelmora/Legacy/Update/UpdateDownload.h"
#include "gelmora/Legacy/Update/UpdateSignature.h"
#include "standin/OlderService.h"
#include "standin/UpdatePackage.h"
#include "ui/Application/RecordingCollaborators.h"
#include "ui/Application/ScreenRegistry.h"
#include "ui/Legacy/updateWindow.h"

using gelmora::ui::updateWindow;
using gelmora::ui::test::waitFor;
using gelmora::update::UpdateDownload;
using standin::OlderService;
using standin::UpdatePackage;

namespace {

// Uses GELMORA_SCREENSHOT_DIR when it is set and not empty; otherwise it uses a screenshots folder
// below the current working directory, so the images land in the same place on every call.
QString screenshotDir() {
  const QByteArray dir = qgetenv("GELMORA_SCREENSHOT_DIR");
  return dir.isEmpty() ? QDir::currentPath() + "/screenshots" : QString::fromLocal8Bit(dir);
}

// The image is grabbed from the widget's own rendering. The folder is created on each call (mkpath
// also succeeds when it already exists). A failed save is a non-fatal expectation. The same image
// is returned, so the probes read exactly the pixels that were written to the file.
QImage save(QWidget* w, const char* name) {
  const QImage shot = w->grab().toImage();
  QDir().mkpath(screenshotDir());
  EXPECT_TRUE(shot.save(screenshotDir() + "/" + name));
  return shot;
}

// Pixels in `area` darker than mid grey: drawn text.
int darkPixels(const QImage& image, QRect area) {
  // QRect's right() and bottom() are inclusive, so a 10 by 10 rect visits 100 pixels.
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (qGray(image.pixel(x, y)) < 128) ++n;
  return n;
}

// Members are built in declaration order, so root exists before dir is derived from root.path.
// Each test block declares its window after its Scene, so the window is destroyed before the
// service and folders it uses.
struct Scene {
  update_test::TempDir cache, root;
  OlderService service;
  gelmora::ui::RecordingProcessControl process;
  gelmora::ui::ScreenRegistry registry;
  std::string dir = root.path + "/gelmora";
  // XDG_CACHE_HOME points at this scene's own cache before any window exists. A minimal
  // installation is laid out, and an archive with one 300000-byte file is published with a
  // statement signed by key; a key other than the test key gives the mismatch that the failure
  // sheet needs.
  Scene(const std::string& key) {
    ::setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    update_test::writeFile(dir + "/bin/gelmora", "v1", 0755);
    update_test::writeFile(dir + "/share/gelmora/install_manifest.txt", "bin/gelmora\n");
    EXPECT_TRUE(service.start());
    const std::string bytes =
        UpdatePackage::zip(UpdatePackage::release({{"share/gelmora/v", std::string(300000, 'v')}}));
    service.putFile(UpdateDownload::kArchivePath, bytes);
    service.putFile(std::string(UpdateDownload::kArchivePath) + ".sig",
                    UpdatePackage::statement(bytes, UpdatePackage::nextVersion(),
                                             "cn.gelmoras.Gelmoras2", key));
  }
  // needsRights always answers false and unloadKEXT does nothing, so the flow goes on without
  // asking for rights.
  updateWindow::Options options() {
    updateWindow::Options o;
    o.usedHost = service.address();
    o.installDir = dir;
    o.helperPath = dir + "/libexec/gelmora/gelmora-update-helper";
    o.context.process = &process;
    o.context.screens = &registry;
    o.steps.needsRights = [](const std::string&) { return false; };
    o.steps.unloadKEXT = [] {};
    return o;
  }
};

// Three scenes run one after another, the first two in their own blocks, so each window is closed
// and each scene's service and temporary folders are gone before the next scene starts.
TEST(UpdateWindowScreenshot, DownloadingAndFailed) {
  {
    Scene scene(UpdatePackage::testKeyPath());
    // The Trickle mode with a 2 ms delay keeps the archive arriving slowly, so the download is
    // still under way when it is probed.
    OlderService::Script slow;
    slow.mode = OlderService::Mode::Trickle;
    slow.delay = std::chrono::milliseconds(2);
    scene.service.setFileScript(UpdateDownload::kArchivePath, slow);
    updateWindow window(scene.options());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Chunked, so the length is unknown: the bar is busy and the text counts bytes up to -1.
    ASSERT_TRUE(waitFor(
        [&] {
          const QString t = window.labeInitData()->text();
          return t.endsWith(QStringLiteral("/-1)")) && !t.contains(QStringLiteral("(0/"));
        },
        20000));
    // A QProgressBar whose minimum and maximum are both 0 draws its busy indicator.
    EXPECT_EQ(window.NowProgressBar()->maximum(), 0);
    const QImage shot = save(&window, "update-downloading.png");
    // The corner pixel probes the window's background.
    EXPECT_EQ(shot.pixelColor(5, 5), QColor(Qt::white));
    EXPECT_GT(darkPixels(shot, window.labeInitData()->geometry()), 30);
    EXPECT_TRUE(window.labeInitData()->text().startsWith(QStringLiteral("开始下载...(")));
    // The test waits for isDownloading to turn false before the block ends, so the scene is not
    // torn down under a running transfer.
    window.close();
    ASSERT_TRUE(waitFor([&] { return !window.isDownloading(); }, 10000));
  }
  {
    // 1,000 of 1,500 bytes in, the rest held back: the text and the bar count bytes.
    Scene scene(UpdatePackage::testKeyPath());
    // These 1500 bytes replace the archive, but the .sig still holds the constructor's statement;
    // the window is closed before the download could finish.
    scene.service.putFile(UpdateDownload::kArchivePath, std::string(1500, 'z'));
    OlderService::Script pause;
    pause.mode = OlderService::Mode::Pause;
    // With the Pause mode and cutAfter 1000, the service sends 1000 bytes and holds back the other
    // 500.
    pause.cutAfter = 1000;
    scene.service.setFileScript(UpdateDownload::kArchivePath, pause);
    updateWindow window(scene.options());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(waitFor(
        [&] { return window.labeInitData()->text() == QStringLiteral("开始下载...(1000/1500)"); },
        20000));
    // With a known length the bar counts bytes, so maximum 1500 and value 1000 match the label.
    EXPECT_EQ(window.NowProgressBar()->maximum(), 1500);
    EXPECT_EQ(window.NowProgressBar()->value(), 1000);
    const QImage shot = save(&window, "update-downloading-length.png");
    // Two thirds filled: a point at a third of the bar looks unlike one at nine tenths.
    const QRect bar = window.NowProgressBar()->geometry();
    const int y = bar.center().y();
    // The bar is two thirds filled. For a bar 300 wide, x = 100 lies in the filled part and x =
    // 270 in the empty part, so the two colours must differ.
    EXPECT_NE(shot.pixelColor(bar.left() + bar.width() / 3, y),
              shot.pixelColor(bar.left() + bar.width() * 9 / 10, y));
    window.close();
    ASSERT_TRUE(waitFor([&] { return !window.isDownloading(); }, 10000));
  }
  // The failure part runs only when the built-in key contains a 40-character slice of the test
  // public key PEM.
  if (std::string(gelmora::update::UpdateSignature::builtInKey())
          .find(UpdatePackage::testPublicKeyPem().substr(27, 40)) == std::string::npos)
    GTEST_SKIP() << "configured with another update key";
  // The archive is signed with the other key, so verification fails and the window shows its
  // sheet.
  Scene scene(UpdatePackage::otherKeyPath());
  updateWindow window(scene.options());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        // The sheet is looked up again on each poll, because it exists only once the failure is
        // reported.
        sheet = window.findChild<QMessageBox*>();
        return sheet && sheet->isVisible();
      },
      20000));
  // The test waits until the sheet is exposed so that grab() draws its content.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  QStringList titles;
  for (QAbstractButton* b : sheet->buttons()) titles << b->text();
  EXPECT_EQ(titles.size(), 3);
  for (const char* t : {"意见反馈", "退出程序", "跳过此版本"})
    EXPECT_TRUE(titles.contains(QString::fromUtf8(t))) << t;
  EXPECT_EQ(sheet->defaultButton()->text(), QStringLiteral("意见反馈"));
  EXPECT_TRUE(sheet->informativeText().contains(QStringLiteral("does not match")));
  save(&window, "update-failed-window.png");
  const QImage shot = save(sheet, "update-failed.png");
  // The top half of the sheet must hold more than 100 dark pixels, meaning its text was drawn.
  EXPECT_GT(darkPixels(shot, QRect(0, 0, shot.width(), shot.height() / 2)), 100);
  // "退出程序" closes the window and opens nothing.
  for (QAbstractButton* b : sheet->buttons())
    if (b->text() == QStringLiteral("退出程序")) b->click();
  // The default timeout of waitFor applies here.
  ASSERT_TRUE(waitFor([&] { return !window.isVisible(); }));
  // Closing the window records no exit with the process control.
  EXPECT_TRUE(scene.process.exits.empty());
}

}  // namespace
