/*
 * Builds an about panel with a logo, a version line, three centred captions and a close button.
 * The constructor creates and fills the widgets. resizeEvent places the width-dependent ones,
 * while the logo keeps a fixed frame. close() hides the panel, detaches it and schedules its
 * deletion.
 */
#include "ui/Sections/Me/TsAboutView.h"

#include "gelmora/Core/BHAppPackage.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/ViewHelpers.h"
#include "ui/Sections/Me/MeSupport.h"

using gelmora::ui::kMePanel;
using gelmora::ui::setTextValue;
using gelmora::ui::L10n::text;

TsAboutView::TsAboutView(QWidget* parent, std::function<std::optional<std::string>()> version)
    : QWidget(parent) {
  setObjectName("TsAboutView");
  gelmora::ui::setBackgroundColor(this, kMePanel);
  const auto& style = TsStyleSheet::sharedInstance();
  auto* logo = new QLabel(this);
  logo->setObjectName("logoView");
  logo->setPixmap(gelmora::ui::Images::named("ic_logo"));
  logo->setScaledContents(true);
  // 210 centres the 80-pixel logo in the default 500-pixel width: (500 − 80) / 2. Unlike the
  // labels, it is not moved on later resizes.
  logo->setGeometry(210, 40, 80, 80);
  versionTF = gelmora::ui::makeMeLabel(this, "versionTF", 15, gelmora::ui::kMeWhite);
  gelmora::ui::setBackgroundColor(versionTF, kMePanel);
  versionTF->setAlignment(Qt::AlignCenter);
  QQTF = gelmora::ui::makeMeLabel(this, "QQTF", 13, style.darkWhite());
  wcTF = gelmora::ui::makeMeLabel(this, "wcTF", 13, style.darkWhite());
  mobileTF = gelmora::ui::makeMeLabel(this, "mobileTF", 13, style.darkWhite());
  for (QLabel* l : {QQTF, wcTF, mobileTF}) l->setAlignment(Qt::AlignCenter);
  closeButton = new QPushButton(this);
  closeButton->setObjectName("closeButton");
  closeButton->setFlat(true);
  closeButton->setIcon(gelmora::ui::Images::icon("ic_close"));
  closeButton->setStyleSheet("QPushButton { border: none; }");
  connect(closeButton, &QPushButton::clicked, this, [this] { close(); });

  // An injected version reader wins when one is given; otherwise the app package's version is
  // used. A none from the reader passes through qText unchanged.
  const std::optional<std::string> v = version ? version() : std::optional(app().version());
  setTextValue(versionTF, gelmora::ui::qText(v));
  setTextValue(QQTF, text("QQ反馈群"));
  setTextValue(wcTF, text("官方公众号"));
  setTextValue(mobileTF, text("获取移动版"));
  resize(500, 375);
}

void TsAboutView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The close button's frame follows the right edge. At width 500 it spans x 460 to 486.
  closeButton->setGeometry(width() - 40, 14, 26, 26);
  // The text labels span the full width, so centred alignment keeps them in the middle at any
  // size.
  versionTF->setGeometry(0, 136, width(), 24);
  QQTF->setGeometry(0, 196, width(), 22);
  wcTF->setGeometry(0, 226, width(), 22);
  mobileTF->setGeometry(0, 256, width(), 22);
}

// The panel hides first, then leaves its parent so the parent stops holding it. deleteLater defers
// the deletion to the event loop, since this runs inside the close button's clicked handler.
void TsAboutView::close() {
  hide();
  setParent(nullptr);
  deleteLater();
}
