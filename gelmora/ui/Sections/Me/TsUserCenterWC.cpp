/*
 * Builds and fills the member centre window. The package rows come from the locally held user
 * info, while the limits and privilege pictures come from a privilege request sent for the user's
 * package id. reloadData refreshes the local part and starts that request, and an answer reaches
 * apply only if no newer request has started since. Privilege slots are found by view tag:
 * pictures at 100 plus the slot index and names at 10 plus it, so creation, layout and apply must
 * agree on those numbers. topup posts a notification and hides the window shortly after.
 */
#include "ui/Sections/Me/TsUserCenterWC.h"

#include <QPointer>

#include "Galvent/Category/RAC.h"
#include "JolvexAPI/JolvexAPI.h"
#include "gelmora/Core/AppEnvironment.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/TsUserController.h"
#include "gelmora/Sections/Accelerate/TsPackagePrivilege.h"
#include "platform/notifications/NotificationCenter.h"
#include "ui/General/Helper/ImageLoader.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/UiTiming.h"
#include "ui/Kit/ViewHelpers.h"
#include "ui/Sections/Me/MeSupport.h"

using gelmora::ui::kMeCaption;
using gelmora::ui::kMePanel;
using gelmora::ui::kMeWhite;
using gelmora::ui::makeMeLabel;
using gelmora::ui::setTextValue;
using gelmora::ui::L10n::text;

TsUserCenterWC::TsUserCenterWC(Dependencies dependencies, QWidget* parent)
    : QWidget(parent, Qt::Window), deps_(std::move(dependencies)) {
  if (!deps_.fetch) {
    // The default request carries a package id only when one is known; otherwise the field is left
    // unset.
    deps_.fetch = [](std::optional<int64_t> packageId) {
      auto call = std::make_shared<JVX_API_PACKAGE_PRIVILEGE>();
      call->setReq(JVX_REQ_PACKAGE_PRIVILEGE{});
      if (packageId) call->req().package_id = tq::Number(*packageId);
      return RAC::rac_send(call);
    };
  }
  if (!deps_.webDomain) {
    // Without an environment the host is empty, and apply then loads no pictures.
    deps_.webDomain = [] {
      auto env = app().env();
      return env ? env->WebDomain() : std::string();
    };
  }
  const auto& style = TsStyleSheet::sharedInstance();
  setWindowTitle(text("member_center_button"));
  resize(700, 500);
  content_ = new QWidget(this);
  content_->setObjectName("contentView");
  gelmora::ui::setBackgroundColor(this, style.backgroundColor());

  topTF = makeMeLabel(content_, "topTF", 19, kMeWhite);
  vipTF = makeMeLabel(content_, "vipTF", 13, kMeCaption);
  titleTF = makeMeLabel(content_, "titleTF", 17, kMeWhite);
  subTitleTF = makeMeLabel(content_, "subTitleTF", 13, style.darkWhite());
  leftPackageTF = makeMeLabel(content_, "leftPackageTF", 13, kMeCaption);
  packageTF = makeMeLabel(content_, "packageTF", 13, kMeWhite);
  leftDateTF = makeMeLabel(content_, "leftDateTF", 13, kMeCaption);
  dateTF = makeMeLabel(content_, "dateTF", 13, kMeWhite);
  leftLimitTF = makeMeLabel(content_, "leftLimitTF", 13, kMeCaption);
  limitTF = makeMeLabel(content_, "limitTF", 13, kMeWhite);
  mbsTF = makeMeLabel(content_, "mbsTF", 13, kMeWhite);
  mobileTF = makeMeLabel(content_, "mobileTF", 13, kMeWhite);
  deskTF = makeMeLabel(content_, "deskTF", 13, kMeWhite);
  BottomTF = makeMeLabel(content_, "BottomTF", 15, kMeWhite);

  packageBox = new QFrame(content_);
  packageBox->setObjectName("packageBox");
  gelmora::ui::setBackgroundColor(packageBox, kMePanel);
  upgradeTF = makeMeLabel(packageBox, "upgradeTF", 13, style.lightBlue());
  resetTF = makeMeLabel(packageBox, "resetTF", 13, kMeCaption);

  topupButton = new QPushButton(content_);
  topupButton->setObjectName("topupButton");
  topupButton->setFlat(true);
  topupButton->setCursor(Qt::PointingHandCursor);
  topupButton->setStyleSheet(
      "QPushButton { border: 1px solid #2bbdd4; border-radius: 17px; background: transparent; }");
  topupTF = makeMeLabel(topupButton, "topupTF", 13, style.lightBlue());
  topupTF->setAlignment(Qt::AlignCenter);
  topupTF->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(topupButton, &QPushButton::clicked, this, [this] { topup(); });

  // With kSlots at 4 the picture tags run from 100 to 103 and the name tags from 10 to 13, so the
  // two ranges never meet.
  for (int i = 0; i < kSlots; ++i) {
    auto* picture = new QLabel(content_);
    picture->setObjectName(QString("privilegeImage%1").arg(i));
    picture->setScaledContents(true);
    gelmora::ui::setViewTag(picture, 100 + i);
    auto* name = makeMeLabel(content_, "", 13, kMeCaption);
    name->setObjectName(QString("privilegeName%1").arg(i));
    name->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    name->setWordWrap(true);
    gelmora::ui::setViewTag(name, 10 + i);
  }

  // The cover over the package area, in the window's background colour.
  maskView = new QWidget(content_);
  maskView->setObjectName("maskView");
  gelmora::ui::setBackgroundColor(maskView, style.backgroundColor());

  // Captions, in the order of the layout.
  setTextValue(topTF, text("member_center_button"));
  setTextValue(vipTF, text("member_center_button"));
  setTextValue(leftPackageTF, text("package_type"));
  setTextValue(leftDateTF, text("expired_date"));
  leftDateTF->adjustSize();
  setTextValue(leftLimitTF, text("限速状态"));
  setTextValue(BottomTF, text("privilege_to_introduce"));
  setTextValue(upgradeTF, text("upgrade"));
  setTextValue(topupTF, text("buy_again_button"));
  setTextValue(resetTF, text("购买流量"));

  // Loaded last, once every label it writes exists.
  reloadData();
}

// Disposing the request keeps its answer from reaching a destroyed window.
TsUserCenterWC::~TsUserCenterWC() { request_.dispose(); }

// A null injected user falls back to the application's user controller.
TsUserController& TsUserCenterWC::user() const { return deps_.user ? *deps_.user : app().user(); }

void TsUserCenterWC::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  content_->setGeometry(rect());
  topTF->setGeometry(30, 20, 300, 28);
  vipTF->setGeometry(width() - 180, 24, 150, 20);
  vipTF->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  titleTF->setGeometry(30, 64, 400, 26);
  subTitleTF->setGeometry(30, 92, 500, 20);
  const int rowLeft = 30, valueLeft = 140;
  QLabel* captions[] = {leftPackageTF, leftDateTF, leftLimitTF};
  QLabel* values[] = {packageTF, dateTF, limitTF};
  for (int i = 0; i < 3; ++i) {
    captions[i]->setGeometry(rowLeft, 128 + 28 * i, 105, 22);
    values[i]->setGeometry(valueLeft, 128 + 28 * i, 260, 22);
  }
  leftDateTF->adjustSize();
  QLabel* limits[] = {mbsTF, mobileTF, deskTF};
  for (int i = 0; i < 3; ++i) limits[i]->setGeometry(width() - 230, 128 + 28 * i, 200, 22);
  // The mask lies over the three package rows, from y 120 to 212, and hides them whenever
  // reloadData shows it.
  maskView->setGeometry(20, 120, width() - 40, 92);
  packageBox->setGeometry(30, 226, width() - 60, 40);
  upgradeTF->setGeometry(12, 10, 200, 20);
  resetTF->setGeometry(packageBox->width() - 212, 10, 200, 20);
  resetTF->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  BottomTF->setGeometry(30, 282, 300, 24);
  for (int i = 0; i < kSlots; ++i) {
    // At 700 wide each slot is 640 / 4 = 160 wide; slot 1 starts at 190, and its 64-pixel picture
    // at 238.
    const int left = 30 + i * ((width() - 60) / kSlots);
    const int slotWidth = (width() - 60) / kSlots;
    if (QWidget* picture = gelmora::ui::viewWithTag(content_, 100 + i))
      picture->setGeometry(left + (slotWidth - 64) / 2, 318, 64, 64);
    if (QWidget* name = gelmora::ui::viewWithTag(content_, 10 + i))
      name->setGeometry(left, 390, slotWidth, 40);
  }
  topupButton->setGeometry((width() - 180) / 2, height() - 56, 180, 34);
  // The caption covers the whole button and lets clicks through, so a click anywhere on it reaches
  // topupButton.
  topupTF->setGeometry(topupButton->rect());
}

void TsUserCenterWC::reloadData() {
  // The remote request starts first; the rest of this method fills the rows from local data.
  getPackageInfo();
  const JVX_USER_INFO* info = gelmora::ui::userInfoOf(user());
  // A default user info stands in when none is held, so every field below reads as absent.
  const JVX_USER_INFO none;
  const JVX_USER_INFO& u = info ? *info : none;
  const int64_t status = u.expired_and_pause_status ? u.expired_and_pause_status->intValue() : 0;
  // Only status 3 uncovers the package rows; a missing status counts as 0 and keeps them covered.
  maskView->setVisible(status != 3);
  using gelmora::ui::qText;
  gelmora::ui::setElidedText(titleTF, qText(u.package_name));
  const std::string uid = u.uid ? std::to_string(u.uid->intValue()) : std::string();
  // With username "a" and uid 7 this reads "a   UID:7"; a missing uid leaves the number empty.
  setTextValue(subTitleTF, QString("%1   UID:%2")
                               .arg(QString::fromStdString(u.username.value_or("")),
                                    QString::fromStdString(uid)));
  gelmora::ui::setElidedText(packageTF, qText(u.package_name));
  gelmora::ui::setElidedText(dateTF, qText(u.expire_date));
  const bool lowSpeed = u.low_speed && u.low_speed->boolValue();
  // Low speed turns the text red; otherwise it keeps the caption colour.
  const QColor colour = lowSpeed ? QColor(251, 22, 88) : kMeCaption;
  setTextValue(limitTF, text(lowSpeed ? "流量耗尽，被限速" : "无限速，正常使用"));
  limitTF->setStyleSheet(QString("color: %1; background: transparent;").arg(colour.name()));
  // The upgrade box shows only when package_upgrade is present and true.
  packageBox->setVisible(u.package_upgrade && u.package_upgrade->boolValue());
}

void TsUserCenterWC::getPackageInfo() {
  std::optional<int64_t> packageId;
  if (const JVX_USER_INFO* info = gelmora::ui::userInfoOf(user()); info && info->product_id)
    packageId = info->product_id->intValue();
  // A newer request replaces the one in flight, so an older answer never lands after it.
  request_.dispose();
  // mine numbers this request; an answer is dropped when generation_ has moved past it or the
  // window is gone.
  const unsigned mine = ++generation_;
  QPointer<TsUserCenterWC> self(this);
  request_ = deps_.fetch(packageId).subscribeNext([self, mine](const nlohmann::json& answer) {
    if (!self || self->generation_ != mine) return;
    self->apply(TsPackagePrivilege::fromJSON(answer));
  });
}

void TsUserCenterWC::apply(const TsPackagePrivilege& p) {
  using gelmora::ui::qText;
  gelmora::ui::setElidedText(mbsTF, qText(p.flowSize));
  gelmora::ui::setElidedText(mobileTF, qText(p.mobileLimit));
  gelmora::ui::setElidedText(deskTF, qText(p.desktopLimit));
  // An injected loader is used first, otherwise the shared one.
  auto& loader = deps_.images ? *deps_.images : gelmora::ui::ImageLoader::shared();
  const std::string host = deps_.webDomain();
  // Entries without a picture are skipped; the rest fill the slots in order.
  int slot = 0;
  // With images [no picture, b, c], b fills slot 0 and c fills slot 1; slots past the last one
  // filled are not touched.
  for (const auto& item : p.images) {
    if (!item.image) continue;
    auto* picture = qobject_cast<QLabel*>(gelmora::ui::viewWithTag(content_, 100 + slot));
    auto* name = qobject_cast<QLabel*>(gelmora::ui::viewWithTag(content_, 10 + slot));
    if (!picture || !name) break;  // more privileges than slots: the rest are left out
    gelmora::ui::setElidedText(name, qText(item.name));
    // Cleared before any load so the old picture doesn't sit under the new name, even when this
    // entry's path is rejected.
    picture->clear();
    // Only a path on the brand's own host: anything else could name another host ("@x/").
    if (item.image->starts_with('/') && !host.empty()) {
      const QString url = QString::fromStdString("http://" + host + *item.image);
      // The URL stored on the label lets the callback check that the label still wants this image;
      // a later apply that reuses the slot changes it, and the older image is then ignored.
      picture->setProperty("imageURL", url);
      QPointer<QLabel> target(picture);
      loader.load(url, picture, [target, url](const QImage& image) {
        if (target && target->property("imageURL").toString() == url)
          target->setPixmap(QPixmap::fromImage(image));
      });
    }
    // The slot advances even when the path is rejected, so the name still shows, without a
    // picture.
    ++slot;
  }
}

void TsUserCenterWC::topup() {
  platform::notifications::NotificationCenter::defaultCenter().post(TsUserCenterTopupNotification);
  // The window hides after kTopupCloseSeconds, not at once; the notification has already gone out.
  gelmora::ui::UiTiming::after(kTopupCloseSeconds, this, [this] { hide(); });
}
