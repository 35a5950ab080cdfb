/*
 * Presents the line-choice panel: a list of nodes in the group that HLNetLineNodeManage has
 * selected, an area drop-down that changes the group, and overlays for confirming a switch or
 * offering an upgrade. A row click is handled by selectRow. A locked node leads to the upgrade
 * offer, and an already selected node does nothing. While the VPN status is 3, the node waits in
 * pendingNode_ until the confirmation overlay accepts it; otherwise applyNode stores it at once.
 * applyNode posts HLNetNodeChangedNotification, which the acceleration screen observes to refresh
 * its line label.
 */
#include "ui/Sections/Line/HLChooseLineVC.h"

#include "gelmora/Core/AccelerationController.h"
#include "gelmora/Core/AppUserDefaults.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/TsUserController.h"
#include "gelmora/Sections/Line/HLNetLineNodeManage.h"
#include "platform/notifications/NotificationCenter.h"
#include "ui/Kit/Bindings.h"
#include "ui/Kit/HLImageAlertView.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"
#include "ui/Sections/Line/HLChooseLineAreaView.h"
#include "ui/Sections/Line/HLChooseLineCell.h"

using gelmora::ui::L10n::text;

namespace {
// Posts a named notification with no payload on the default centre.
void post(std::string_view name) {
  platform::notifications::NotificationCenter::defaultCenter().post(name);
}
}  // namespace

// The manager comes from the injected factory or from a new HLNetLineNodeManage. The area view
// receives a raw pointer to it, so manage_ must live as long as this widget. The table stays empty
// until the fetch started by refreshData delivers.
HLChooseLineVC::HLChooseLineVC(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)) {
  resize(420, 520);
  // initData
  windowTitleTF_ = new QLabel(text("can_available_choose"), this);
  // The layout gives this label zero height.
  changeLineTF_ = new QLabel(text(""), this);
  titleTF_ = new QLabel(text("default_node"), this);
  manage_ = deps_.manager ? deps_.manager()
                          : std::make_unique<HLNetLineNodeManage>(
                                app().defaults(), [] { return app().user().uid(); });

  // initUI
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  QFont heading = windowTitleTF_->font();
  heading.setPixelSize(17);
  windowTitleTF_->setFont(heading);
  windowTitleTF_->setAlignment(Qt::AlignCenter);
  windowTitleTF_->setStyleSheet("color: #333333;");
  titleTF_->setStyleSheet("color: #333333;");
  arrow_ = new QLabel(this);
  arrow_->setScaledContents(true);
  areaButton_ = new QPushButton(this);
  areaButton_->setFlat(true);
  areaButton_->setStyleSheet("QPushButton { background: transparent; border: none; }");
  connect(areaButton_, &QPushButton::clicked, this, [this] { areabuttonClick(); });
  table_ = new QListWidget(this);
  table_->setObjectName("tableView");
  // Rows are drawn by HLTableRowView, and selection is off, so a click reaches the code only
  // through itemClicked.
  table_->setItemDelegate(new HLTableRowView(table_));
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setStyleSheet("QListWidget { background: white; border: none; }");
  connect(table_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { selectRow(table_->row(item)); });

  areaView_ = new HLChooseLineAreaView(this);
  QPointer<HLChooseLineVC> self(this);
  areaView_->initWithAreaBlock(
      [self] {
        if (self) self->updateArea();
      },
      manage_.get());
  // The drop-down starts closed, the arrow pointing sideways.
  areaView_->hide();
  setArrow("ic_line_arrow_left");

  lineAlerView_ = new HLImageAlertView(this);
  lineAlerView_->initWithTitle(
      text("已选择新线路"), text("需重新加速才能生效"),
      gelmora::ui::Images::named("ic_line_change"), text("确认切换"), text("取消切换"),
      [self] {
        if (!self) return;
        // The node that was clicked, not whatever row the table shows now.
        auto node = std::move(self->pendingNode_);
        self->pendingNode_.reset();
        if (node) self->applyNode(node);
        self->lineAlerView_->hide();
      },
      [self] {
        if (!self) return;
        self->pendingNode_.reset();
        self->lineAlerView_->hide();
      });
  lineAlerView_->hide();

  refreshData();
}

HLChooseLineVC::~HLChooseLineVC() = default;

TsUserController& HLChooseLineVC::user() const { return deps_.user ? *deps_.user : app().user(); }

// Fixed layout. The transparent area button spans x 20 to w − 20 over the title and the arrow, so
// a click on either opens the drop-down. At w = 420, the title spans 30 to 360, the arrow 370 to
// 384, and the button 20 to 400.
void HLChooseLineVC::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width();
  windowTitleTF_->setGeometry(0, 20, w, 30);
  changeLineTF_->setGeometry(0, 50, w, 0);
  titleTF_->setGeometry(30, 60, w - 90, 30);
  arrow_->setGeometry(w - 50, 68, 14, 14);
  areaButton_->setGeometry(20, 60, w - 40, 30);
  table_->setGeometry(0, 100, w, height() - 100);
}

void HLChooseLineVC::setArrow(const char* name) {
  // Remembers which arrow image is showing.
  arrowName_ = name;
  arrow_->setPixmap(gelmora::ui::Images::named(name));
}

// Every value the fetch delivers rebuilds the table; the subscription ends when the widget is
// destroyed.
void HLChooseLineVC::refreshData() {
  QPointer<HLChooseLineVC> self(this);
  auto sub = manage_->fetchNetLineNodeInfo().subscribeNext([self](const auto&) {
    if (self) self->reloadTable();
  });
  gelmora::ui::keepUntilDestroyed(this, sub);
}

// Rebuilds every row from the manager's current group. Each cell gets the object name lineCellN,
// where N is its row, taken as count − 1 after the item is inserted; for example, the third node
// is lineCell2.
void HLChooseLineVC::reloadTable() {
  table_->clear();
  for (const auto& node : manage_->netNodesInselectedGroup()) {
    auto* item = new QListWidgetItem(table_);
    item->setSizeHint(QSize(0, 50));
    auto* cell = new HLChooseLineCell();
    cell->setObjectName(QString("lineCell%1").arg(table_->count() - 1));
    cell->bindData(*node);
    table_->setItemWidget(item, cell);
  }
}

// Shows the selected group's country name (empty when it has none), rebuilds the rows and closes
// the drop-down.
void HLChooseLineVC::updateArea() {
  if (const auto& group = manage_->selectedNetNodeGroup())
    titleTF_->setText(QString::fromStdString(group->countryName.value_or("")));
  reloadTable();
  areaView_->hide();
}

// Toggles the drop-down and turns the arrow to match: sideways when closed, upward when open.
void HLChooseLineVC::areabuttonClick() {
  if (areaView_->isVisible()) {
    areaView_->hide();
    setArrow("ic_line_arrow_left");
  } else {
    areaView_->show();
    setArrow("ic_line_arrow_top");
  }
}

// The table is redrawn after storing the node so the selection mark moves, and the notification
// lets other screens refresh.
void HLChooseLineVC::applyNode(const HLNetLineNodeEntityPtr& node) {
  manage_->setSelectedNetNode(node);
  reloadTable();
  post(HLNetNodeChangedNotification);
}

// A row outside the current list is ignored. The node is read from a fresh list, so it matches the
// rows as they stand now. The status comes from the injected reader or from the app's VPN
// controller.
void HLChooseLineVC::selectRow(int row) {
  const auto nodes = manage_->netNodesInselectedGroup();
  if (row < 0 || static_cast<size_t>(row) >= nodes.size()) return;
  const auto node = nodes[row];
  if (node->isLocked()) {
    showUpgradeViewWithPackageName(node->lockDesc.value_or(""));
    return;
  }
  if (node->isSelected()) return;
  const long long status = deps_.vpnStatus ? deps_.vpnStatus() : app().vpn().status();
  if (status == 3) {
    pendingNode_ = node;
    lineAlerView_->show();
    lineAlerView_->raise();
    return;
  }
  applyNode(node);
}

// Builds the message from localised fragments around the user's current package name (empty
// without a session) and the locked node's package name. The overlay hides and deletes itself on
// either button; the QPointer guard keeps a later call from touching it once it is deleted.
// upgradeView_ points at the latest overlay.
void HLChooseLineVC::showUpgradeViewWithPackageName(const std::string& packageName) {
  std::string current;
  if (const auto& s = user().session(); s && s->userInfo)
    current = s->userInfo->package_name.value_or("");
  const QString message = text("您当前会员为") + text(current) + " " + text("会员") + "," +
                          text("升级为") + text(packageName) + " " + text("会员") +
                          text(",\n即可自由选择路线");
  auto* overlay = new HLImageAlertView(this);
  QPointer<HLImageAlertView> guard(overlay);
  QPointer<HLChooseLineVC> self(this);
  overlay->initWithTitle(
      text("升级套餐"), message, gelmora::ui::Images::named("ic_line_change"), text("yes_button"),
      text("cancel"),
      [self, guard] {
        if (self) self->showTopUpWebWindow();
        if (guard) {
          guard->hide();
          guard->deleteLater();
        }
      },
      [guard] {
        if (guard) {
          guard->hide();
          guard->deleteLater();
        }
      });
  upgradeView_ = overlay;
  overlay->show();
  overlay->raise();
}

void HLChooseLineVC::showTopUpWebWindow() {
  const auto& s = user().session();
  // IAP mode counts only when iap_mode is present and equals 1.
  const bool iapMode =
      s && s->userInfo && s->userInfo->iap_mode && s->userInfo->iap_mode->intValue() == 1;
  // Either flag opens the shop sheet over this panel; otherwise the top-up notification is posted
  // for another screen to handle.
  if (user().enableIAP() || iapMode) {
    auto& screens = deps_.screens ? *deps_.screens : gelmora::ui::ScreenRegistry::shared();
    screens.shopSheet.make(this);
    return;
  }
  post(TsUserCenterTopupNotification);
}
