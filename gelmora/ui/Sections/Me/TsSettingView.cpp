/*
 * Shows the settings panel: a launch-at-login toggle, a close-app check box, a sign-out button and
 * a close button, all placed by resizeEvent. Both settings are written to the defaults as soon as
 * they are clicked, and reloadData reads them back into the controls. The constructor does not
 * call reloadData, so the controls keep their starting state until a caller does. Defaults, the
 * user controller and the login-item switch can be injected through Dependencies, each falling
 * back to the application's own.
 */
#include "ui/Sections/Me/TsSettingView.h"

#include "gelmora/Application/TsLaunchAtLoginService.h"
#include "gelmora/Core/AppUserDefaults.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/TsUserController.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/ViewHelpers.h"
#include "ui/Sections/Me/MeSupport.h"

using gelmora::ui::kMePanel;
using gelmora::ui::L10n::text;

TsSettingView::TsSettingView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)) {
  // Filled here once, so startSetting can call enableLoginItem without a null check.
  if (!deps_.enableLoginItem) deps_.enableLoginItem = &TsLaunchAtLoginService::enableLoginItem;
  setObjectName("TsSettingView");
  gelmora::ui::setBackgroundColor(this, kMePanel);
  const auto& style = TsStyleSheet::sharedInstance();
  auto* title = gelmora::ui::makeMeLabel(this, "titleTF", 17, gelmora::ui::kMeWhite);
  title->setText(text("settings_title"));
  title->setGeometry(30, 20, 300, 26);

  startSettingBtn = new DRFlatButton(this);
  startSettingBtn->setObjectName("startSettingBtn");
  startSettingBtn->setTitle(text("launch_at_login_button"));
  startSettingBtn->setFont(style.h4());
  // Momentary: a click leaves the state to startSetting.
  startSettingBtn->setMomentary(true);
  startSettingBtn->setCornerRadius(4);
  startSettingBtn->setBorderWidth(1);
  startSettingBtn->setBorderNormalColor(style.darkGray());
  startSettingBtn->setBorderHighlightColor(style.lightBlue());
  startSettingBtn->setBackgroundHighlightColor(style.lightBlue());
  startSettingBtn->setTitleNormalColor(style.darkWhite());
  startSettingBtn->setTitleHighlightColor(gelmora::ui::kMeWhite);
  connect(startSettingBtn, &QAbstractButton::clicked, this, [this] { startSetting(); });

  closeSettingBtn = new QCheckBox(text("close_app_button"), this);
  closeSettingBtn->setObjectName("closeSettingBtn");
  closeSettingBtn->setFont(style.h4());
  closeSettingBtn->setStyleSheet(QString("color: %1;").arg(style.darkWhite().name()));
  // clicked comes after the check box has toggled, so closeSetting stores the new state;
  // setChecked in reloadData emits no clicked and writes nothing back.
  connect(closeSettingBtn, &QAbstractButton::clicked, this, [this] { closeSetting(); });

  logoutBtn = new QPushButton(text("sign_out_button"), this);
  logoutBtn->setObjectName("logoutBtn");
  logoutBtn->setFont(style.h4());
  logoutBtn->setStyleSheet(
      "QPushButton { color: white; border: 1px solid #75808d; border-radius: 16px; }");
  connect(logoutBtn, &QPushButton::clicked, this, [this] { logou(); });

  closeButton = new QPushButton(this);
  closeButton->setObjectName("closeButton");
  closeButton->setFlat(true);
  closeButton->setIcon(gelmora::ui::Images::icon("ic_close"));
  closeButton->setStyleSheet("QPushButton { border: none; }");
  connect(closeButton, &QPushButton::clicked, this, [this] { close(); });
  resize(480, 273);
}

AppUserDefaults& TsSettingView::defaults() const {
  return deps_.defaults ? *deps_.defaults : app().defaults();
}

void TsSettingView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  closeButton->setGeometry(width() - 40, 14, 26, 26);
  startSettingBtn->setGeometry(30, 70, width() - 60, 36);
  closeSettingBtn->setGeometry(30, 122, width() - 60, 28);
  // The sign-out button is centred and 160 wide; at 480 wide it starts at x 160.
  logoutBtn->setGeometry((width() - 160) / 2, height() - 70, 160, 34);
}

void TsSettingView::reloadData() {
  closeSettingBtn->setChecked(defaults().closeApp());
  // State 1 stands for launch at login on and 0 for off, the same mapping startSetting writes
  // back.
  startSettingBtn->setState(defaults().launchAtLogin() ? 1 : 0);
}

void TsSettingView::closeSetting() { defaults().setCloseApp(closeSettingBtn->isChecked()); }

void TsSettingView::startSetting() {
  // The state flips here, once, and goes back when the login item refuses.
  if (startSettingBtn->state() != 0) {
    startSettingBtn->setState(0);
    if (!deps_.enableLoginItem(false)) startSettingBtn->setState(1);
  } else {
    startSettingBtn->setState(1);
    if (!deps_.enableLoginItem(true)) startSettingBtn->setState(0);
  }
  defaults().setLaunchAtLogin(startSettingBtn->state() == 1);
}

void TsSettingView::logou() {
  TsUserController& user = deps_.user ? *deps_.user : app().user();
  // The value, error and completion handlers are all empty, so this view does not react to how
  // signing out ends.
  user.resign().subscribe({[](const auto&) {}, [](const platform::reactive::Error&) {}, [] {}});
}

// Hides rather than closes, keeping the widget for later use.
void TsSettingView::close() { hide(); }
