// The UI kit on one panel under a real X server: saves ui-kit.png for a person to look at and
// checks probe pixels of the flat buttons and the login field.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

#include "UiTestSupport.h"
#include "gelmora/Core/BHAppPackage.h"
#include "ui/Application/Windows.h"
#include "ui/Kit/Alert.h"
#include "ui/Kit/DRFlatButton.h"
#include "ui/Kit/HLImageAlertView.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsFlatButton.h"
#include "ui/Kit/TsHyperlinkTextField.h"
#include "ui/Kit/TsLoginTextField.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/UiTiming.h"
#include "ui/Kit/ViewHelpers.h"

using namespace gelmora::ui;
using gelmora::ui::test::waitFor;

namespace {

// True when each of the red, green and blue channels differs by at most tolerance; alpha is not
// compared. With the default 4, 0x4D against 0x50 passes and 0x4D against 0x52 fails.
bool near(QColor a, QColor b, int tolerance = 4) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Takes GELMORA_SCREENSHOT_DIR when it is set and non-empty, and otherwise a screenshots folder
// under the current working directory.
QString screenshotDir() {
  const QByteArray dir = qgetenv("GELMORA_SCREENSHOT_DIR");
  return dir.isEmpty() ? QDir::currentPath() + "/screenshots" : QString::fromLocal8Bit(dir);
}

TEST(KitScreenshot, PanelOfTheKit) {
  // Shortens every kit animation a hundredfold, so the disable fade and the colour animations
  // awaited below settle in a few milliseconds.
  UiTiming::setScale(0.01);
  const TsStyleSheet& style = app().style();
  QWidget panel;
  panel.resize(900, 420);
  // The panel is painted in the style's background colour, the bg that the disabled and outline
  // probes below are measured against.
  setBackgroundColor(&panel, style.backgroundColor());

  // Three flat buttons on one row, 192 by 44 each: one filled, one disabled after showing, one
  // drawn as an outline only.
  auto* start = new TsFlatButton(&panel);
  start->setGeometry(40, 40, 192, 44);
  start->setTitle("Start");
  auto* disabled = new TsFlatButton(&panel);
  disabled->setGeometry(260, 40, 192, 44);
  disabled->setTitle("Starting…");
  auto* outline = new TsFlatButton(&panel);
  outline->setGeometry(480, 40, 192, 44);
  outline->setTitle("Top up");
  outline->setOnlyBorder(true);

  // A momentary layer button with a grey title and a 1 px grey border; a corner radius of 22 is
  // half its 44 px height, which gives round ends.
  auto* back = new DRFlatButton(&panel);
  back->setGeometry(40, 110, 192, 44);
  back->setMomentary(true);
  back->setFont(style.fontWithSize(17));
  back->setTitle("Back to sign-in");
  back->setTitleNormalColor(QColor::fromRgbF(0.44f, 0.43f, 0.48f));
  back->setBorderNormalColor(QColor::fromRgbF(0.44f, 0.43f, 0.48f));
  back->setBorderWidth(1);
  back->setCornerRadius(22);
  // A layer button whose icon sits left of the title, the two laid out as one group with spacing
  // 4.
  auto* line = new DRFlatButton(&panel);
  line->setGeometry(260, 110, 192, 44);
  line->setFont(style.h3());
  line->setTitle("Fastest line");
  line->setImage(Images::named("ic_accelerate"));
  line->setImageHugsTitle(true);
  line->setSpacing(4);
  line->setImagePosition(DRFlatButton::ImageLeft);
  line->setTitleNormalColor(QColor(Qt::white));
  line->setImageNormalColor(style.lightBlue());

  // The boolean chooses the secret variant; this plain field is 45 high, so its bottom line falls
  // on y 224.
  auto* field = new TsLoginTextField(Images::named("ic_error"), false, &panel);
  field->setGeometry(40, 180, 412, 45);
  field->textField()->setPlaceholderText("E-mail address");
  auto* secret = new TsLoginTextField(Images::named("ic_error"), true, &panel);
  secret->setGeometry(40, 240, 412, 40);
  secret->textField()->setText("secret");
  // As the forms do: the field on the form's colour.
  for (auto* f : {field, secret}) {
    // Each field gets the form background as its base and white text, so only the bottom line
    // stands out from the panel.
    QPalette p = f->textField()->palette();
    p.setColor(QPalette::Base, style.backgroundColor());
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::PlaceholderText, style.lightGray());
    f->textField()->setPalette(p);
  }

  auto* links = new TsHyperlinkTextField(&panel);
  links->setGeometry(40, 310, 412, 40);
  links->setHtml(
      "<span style=\"color:#AEB3C2\">New here? <a href=\"https://example.com/join\" "
      "style=\"color:#2BBDD4\">Create an account</a></span>");

  // No confirm or cancel blocks are passed, so the overlay's buttons do nothing in this picture.
  auto* overlay = new HLImageAlertView(&panel);
  overlay->initWithTitle("New line chosen", "It takes effect the next time you start the boost.",
                         Images::named("ic_error"), "Switch", "Keep", nullptr, nullptr);
  overlay->move(480, 110);
  // Calls QWidget's own show so the overlay stays where it was moved; the overlay's show centres
  // it in its parent instead.
  overlay->QWidget::show();

  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  // Disabling starts a fade of the button to half opacity rather than an instant change.
  disabled->setEnabled(false);
  // Waits until the fade has reached exactly 0.5 and neither layer button has a colour animation
  // running, so the grab shows settled colours.
  ASSERT_TRUE(waitFor([&] {
    return disabled->alpha() == 0.5 && back->runningAnimations() == 0 &&
           line->runningAnimations() == 0;
  }));

  // grab paints the panel and every child into one image, the same pixels that are saved and
  // probed.
  const QImage shot = panel.grab().toImage();
  // mkpath creates the folder and any missing parents, and does nothing when it already exists, so
  // later runs overwrite ui-kit.png.
  QDir().mkpath(screenshotDir());
  const QString path = screenshotDir() + "/ui-kit.png";
  ASSERT_TRUE(shot.save(path)) << path.toStdString();

  // The flat button runs from the gradient's dark end to its light end.
  EXPECT_TRUE(near(shot.pixelColor(42, 62), QColor(0x4D, 0x45, 0xD9)))
      << shot.pixelColor(42, 62).name().toStdString();
  // The button spans x 40 to 232, so the probes lie 2 px inside its left end and 3 px inside its
  // right end, at its vertical middle y 62.
  EXPECT_TRUE(near(shot.pixelColor(229, 62), QColor(0xBF, 0x52, 0x96)))
      << shot.pixelColor(229, 62).name().toStdString();
  // Disabled: half of it over the background #1F1D32.
  const QColor bg(0x1F, 0x1D, 0x32);
  // Expected colour of a half-opaque pixel over bg by integer averaging of each channel: 0x4D45D9
  // gives (77+31)/2=54, (69+29)/2=49 and (217+50)/2=133.
  auto half = [&](QColor c) {
    return QColor((c.red() + bg.red()) / 2, (c.green() + bg.green()) / 2,
                  (c.blue() + bg.blue()) / 2);
  };
  // The same offsets on the disabled button, which spans x 260 to 452.
  EXPECT_TRUE(near(shot.pixelColor(262, 62), half(QColor(0x4D, 0x45, 0xD9))))
      << shot.pixelColor(262, 62).name().toStdString();
  EXPECT_TRUE(near(shot.pixelColor(449, 62), half(QColor(0xBF, 0x52, 0x96))))
      << shot.pixelColor(449, 62).name().toStdString();
  // The field's bottom line.
  EXPECT_TRUE(near(shot.pixelColor(200, 224), QColor(0xE8, 0xED, 0xF0)))
      << shot.pixelColor(200, 224).name().toStdString();
  // The outline button is hollow.
  EXPECT_TRUE(near(shot.pixelColor(520, 45), bg));
}

// A notice of something done (the share link copied) as the window manager shows it: saves
// notice.png; no icon (the error icon is for failures) and its sentence on one line.
TEST(KitScreenshot, NoticeOfSomethingDone) {
  QWidget main;
  main.resize(600, 400);
  // Registers main as the main window that the notice is parented to; it is unregistered at the
  // end, before main is destroyed.
  setMainWindow(&main);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  const QString sentence = L10n::text("text_copied");
  // An empty title; the box is then found as a child of main by its object name kNoticeName.
  showNotice(QString(), sentence);
  QMessageBox* box = main.findChild<QMessageBox*>(kNoticeName);
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box));

  QDir().mkpath(screenshotDir());
  const QString path = screenshotDir() + "/notice.png";
  EXPECT_TRUE(box->grab().toImage().save(path)) << path.toStdString();
  // No icon, the sentence as the main text and no informative text.
  EXPECT_TRUE(box->iconPixmap().isNull());
  EXPECT_EQ(box->text(), sentence);
  EXPECT_TRUE(box->informativeText().isEmpty());
  // Keeps the last visible label whose text is the sentence, since the box holds other labels as
  // well.
  const QLabel* label = nullptr;
  for (const QLabel* l : box->findChildren<QLabel*>())
    if (l->isVisible() && l->text() == sentence) label = l;
  ASSERT_NE(label, nullptr);
  // A height below two line spacings means the sentence was laid out on a single line.
  EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing()) << label->height();
  // Closes the box with result 0 before the main window is unregistered.
  box->done(0);
  setMainWindow(nullptr);
}

}  // namespace
