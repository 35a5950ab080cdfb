/*
 * Lays out the account page: avatar, name and id, a top-up button, a carousel, package and expiry
 * rows, a launch-at-login check box and a row of seven round command buttons with captions. The
 * constructor only creates and styles widgets. Captions and the version text are filled when the
 * view gains a parent widget, through event and viewDidMoveToSuperview, and resizeEvent places
 * everything from the current size. Most command buttons sit directly on the view, while the edit
 * and member-centre buttons sit inside their own transparent boxes, so layout places the two kinds
 * differently.
 */
#include "ui/Sections/Me/TsUserProfileView.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

#include "gelmora/Core/BHAppPackage.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/ViewHelpers.h"
#include "ui/Sections/Me/MeSupport.h"

using gelmora::ui::kMeCaption;
using gelmora::ui::kMeWhite;
using gelmora::ui::makeMeLabel;
using gelmora::ui::setTextValue;
using gelmora::ui::L10n::text;

namespace {

// Makes a flat round command button: the 24-pixel corner radius turns the 48-pixel square that
// resizeEvent gives it into a circle, with a darker background while pressed.
QPushButton* makeCommandButton(QWidget* parent, const char* name, const char* image) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setIcon(gelmora::ui::Images::icon(image));
  b->setIconSize(QSize(28, 28));
  b->setStyleSheet(
      "QPushButton { border: 1px solid #3a3656; border-radius: 24px; background: #2a2642; }"
      "QPushButton:pressed { background: #3a3656; }");
  return b;
}

// A see-through container that groups a command button with its caption.
QFrame* makeBox(QWidget* parent, const char* name) {
  auto* box = new QFrame(parent);
  box->setObjectName(name);
  box->setStyleSheet("background: transparent;");
  return box;
}

}  // namespace

TsUserProfileView::TsUserProfileView(QWidget* parent) : QWidget(parent) {
  const auto& style = TsStyleSheet::sharedInstance();
  centerView = new QWidget(this);
  centerView->setObjectName("centerView");
  logoView = new QLabel(this);
  logoView->setObjectName("logoView");
  logoView->setPixmap(gelmora::ui::Images::named("ic_logo_light"));
  logoView->setScaledContents(true);
  // A layout mark only, as on the login screens: the wordmark squeezed into its 32-point square
  // beside the top-up button read as a stray switch.
  logoView->hide();
  avataView = new QLabel(this);
  avataView->setObjectName("avataView");
  avataView->setPixmap(gelmora::ui::Images::named("ic_logo"));
  avataView->setScaledContents(true);
  userNameTF = makeMeLabel(this, "userNameTF", 19, kMeWhite);
  idTF = makeMeLabel(this, "idTF", 13, style.darkWhite());
  phoneLabel = makeMeLabel(this, "phoneLabel", 13, style.darkWhite());
  payButton = new TsFlatButton(this);
  payButton->setObjectName("payButton");
  payButton->setTitle(text("top_up_button"));
  payButton->setFont(style.h3());

  carousel = new gelmora::ui::CarouselWidget(this);
  carousel->setObjectName("carousel");

  packTitleTF = makeMeLabel(this, "packTitleTF", 15, style.darkWhite());
  packTypeTF = makeMeLabel(this, "packTypeTF", 15, kMeWhite);
  exDateTitleTF = makeMeLabel(this, "exDateTitleTF", 15, style.darkWhite());
  exDateTF = makeMeLabel(this, "exDateTF", 15, kMeWhite);
  // The info rows sit inside centerView, so their geometry is relative to it.
  suitLabel = new TsUserInfoLabel(centerView);
  suitLabel->setObjectName("suitLabel");
  expireDateLabel = new TsUserInfoLabel(centerView);
  expireDateLabel->setObjectName("expireDateLabel");
  restTrafficLabel = new TsUserInfoLabel(centerView);
  restTrafficLabel->setObjectName("restTrafficLabel");
  uidLabel = new TsUserInfoLabel(centerView);
  uidLabel->setObjectName("uidLabel");
  // Of the four info rows, only expireDateLabel stays visible.
  for (auto* row : {suitLabel, restTrafficLabel, uidLabel}) row->hide();

  bootCheckBox = new QCheckBox(this);
  bootCheckBox->setObjectName("bootCheckBox");
  bootCheckBox->setFont(style.h4());
  bootCheckBox->setStyleSheet(QString("color: %1;").arg(style.darkWhite().name()));
  bootCheckBox->setText(text("launch_at_login_button"));

  editBox = makeBox(this, "editBox");
  editButton = makeCommandButton(editBox, "editButton", "ic_more");
  editTitleTF = makeMeLabel(editBox, "editTitleTF", 13, kMeCaption);
  vipBox = makeBox(this, "vipBox");
  vipButton = makeCommandButton(vipBox, "vipButton", "ic_status");
  vipTF = makeMeLabel(vipBox, "vipTF", 13, kMeCaption);
  orderButton = makeCommandButton(this, "orderButton", "ic_data");
  orderTF = makeMeLabel(this, "orderTF", 13, kMeCaption);
  helpButton = makeCommandButton(this, "helpButton", "ic_top_kefu");
  helpTF = makeMeLabel(this, "helpTF", 13, kMeCaption);
  shareButton = makeCommandButton(this, "shareButton", "ic_top_share");
  shareTF = makeMeLabel(this, "shareTF", 13, kMeCaption);
  logoutButton = makeCommandButton(this, "logoutButton", "ic_exit");
  logoutTF = makeMeLabel(this, "logoutTF", 13, kMeCaption);
  aboutButton = makeCommandButton(this, "aboutButton", "ic_logo");
  aboutTF = makeMeLabel(this, "aboutTF", 13, kMeCaption);
  for (QLabel* caption : {editTitleTF, vipTF, orderTF, helpTF, shareTF, logoutTF, aboutTF})
    caption->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

  versionLabel = makeMeLabel(this, "versionLabel", 12, style.darkGray());
  // The "v" prefix has its own label, just left of versionTF.
  versionLabel->setText("v");
  versionTF = makeMeLabel(this, "versionTF", 12, style.darkGray());
  resize(850, 600);
}

bool TsUserProfileView::event(QEvent* e) {
  const bool handled = QWidget::event(e);
  // The base handler runs first and its result is returned unchanged; a parent change that removes
  // the parent does nothing here.
  if (e->type() == QEvent::ParentChange && parentWidget()) viewDidMoveToSuperview();
  return handled;
}

void TsUserProfileView::viewDidMoveToSuperview() {
  std::optional<std::string> version =
      versionSource_ ? versionSource_() : std::optional<std::string>(app().version());
  setTextValue(versionTF, gelmora::ui::qText(version));
  setTextValue(logoutTF, text("sign_out_button"));
  setTextValue(packTitleTF, text("package_type"));
  setTextValue(exDateTitleTF, text("expired_date"));
  // Sized to its text so that its width can place the expiry.
  exDateTitleTF->adjustSize();
  setTextValue(editTitleTF, text("edit_button"));
  setTextValue(aboutTF, text("about_button"));
  setTextValue(shareTF, text("share"));
  setTextValue(helpTF, text("问题百科"));
  setTextValue(orderTF, text("my_order_button"));
  setTextValue(vipTF, text("member_center_button"));
  // The expiry follows its caption, wherever the caption's width puts it.
  exDateTF->move(exDateTitleTF->x() + exDateTitleTF->width() + 12, exDateTF->y());
}

void TsUserProfileView::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter p(this);
  // Painted after the base class, the fill covers only the region being repainted, in the style's
  // background colour.
  p.fillRect(event->rect(), TsStyleSheet::sharedInstance().backgroundColor());
}

void TsUserProfileView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width();
  const int h = height();
  avataView->setGeometry(40, 24, 56, 56);
  userNameTF->setGeometry(112, 26, 380, 26);
  idTF->setGeometry(112, 56, 380, 20);
  phoneLabel->setGeometry(112, 78, 1, 1);
  logoView->setGeometry(w - 240, 34, 32, 32);
  payButton->setGeometry(w - 190, 30, 150, 40);
  carousel->setGeometry(0, 96, w, 210);
  packTitleTF->setGeometry(60, 322, 120, 22);
  // The caption first gets a nominal size and is then fitted to its text, and its new width places
  // packTypeTF 12 pixels after it.
  packTitleTF->adjustSize();
  packTypeTF->setGeometry(packTitleTF->x() + packTitleTF->width() + 12, 322, 260, 22);
  exDateTitleTF->move(60, 352);
  exDateTitleTF->adjustSize();
  exDateTF->setGeometry(exDateTitleTF->x() + exDateTitleTF->width() + 12, 352, 220, 22);
  // centerView is 360 by 60, which holds suitLabel at y 0 and expireDateLabel at y 30.
  centerView->setGeometry(440, 322, 360, 60);
  expireDateLabel->setGeometry(0, 30, 360, 24);
  suitLabel->setGeometry(0, 0, 360, 24);
  bootCheckBox->setGeometry(60, 388, 300, 24);
  // Command buttons along the bottom, each a 48-pixel circle over its caption.
  struct Slot {
    QWidget* box;
    QPushButton* button;
    QLabel* caption;
  };
  const Slot places[] = {{editBox, editButton, editTitleTF}, {vipBox, vipButton, vipTF},
                         {nullptr, orderButton, orderTF},    {nullptr, helpButton, helpTF},
                         {nullptr, shareButton, shareTF},    {nullptr, logoutButton, logoutTF},
                         {nullptr, aboutButton, aboutTF}};
  // At 600 high the buttons start at y 430 and their captions at y 486.
  const int top = h - 170;
  int x = 60;
  for (const auto& s : places) {
    if (s.box) {
      s.box->setGeometry(x, top, 110, 90);
      s.button->setGeometry(31, 0, 48, 48);
      s.caption->setGeometry(0, 56, 110, 22);
    } else {
      // Buttons without a box take view coordinates, offset 31 into their 110-wide slot so the
      // 48-pixel circle is centred (31 + 48 + 31 = 110).
      s.button->setGeometry(x + 31, top, 48, 48);
      s.caption->setGeometry(x, top + 56, 110, 22);
    }
    // Slots step by 115, so the first starts at x 60, the fourth at 405 and the seventh at 750.
    x += 115;
  }
  versionLabel->setGeometry(w - 160, h - 34, 14, 20);
  // versionTF starts 2 pixels after the end of versionLabel's 14-pixel width.
  versionTF->setGeometry(w - 144, h - 34, 120, 20);
}
