/*
 * Supplies the helpers the account screens share: a default pair of Qt alerts, a merge that fills
 * only the missing alert entries, integer tags kept as dynamic widget properties with a recursive
 * lookup, and small readers of the session's profile. The confirm alert opens its box and returns
 * at once. Its callback runs later, from the box's finished signal, so callers get control back
 * before the user answers.
 */
#include "ui/Sections/Me/MeSupport.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "gelmora/Core/TsUserController.h"
#include "ui/Kit/Alert.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsStyleSheet.h"

namespace gelmora::ui {

MeAlerts qtMeAlerts() {
  MeAlerts alerts;
  alerts.confirm = [](QWidget* window, const QString& title, const QString& message,
                      std::function<void()> yes) {
    // The box is given the top-level window of the passed widget, so it belongs to the whole
    // window. A null widget passes null.
    QMessageBox* box = makeAlert(window ? window->window() : nullptr, title, message);
    box->setIcon(QMessageBox::Warning);
    QPushButton* first = box->addButton(L10n::text("yes_button"), QMessageBox::AcceptRole);
    box->addButton(L10n::text("cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(first);
    // The QPointer lets the finished handler check that the yes button still exists before
    // comparing it with the clicked one. Any other answer, the cancel button included, leaves yes
    // unrun.
    QPointer<QPushButton> firstGuard(first);
    QObject::connect(box, &QMessageBox::finished, box, [box, firstGuard, yes](int) {
      if (yes && firstGuard && box->clickedButton() == firstGuard) yes();
    });
    // open() shows the box window-modal without blocking. The answer arrives only through the
    // finished connection above.
    box->open();
  };
  alerts.notice = [](const QString& title, const QString& message) { showNotice(title, message); };
  return alerts;
}

MeAlerts withQtMeAlerts(MeAlerts alerts) {
  MeAlerts qt = qtMeAlerts();
  // Only empty entries are replaced, so a confirm or notice supplied by the caller is kept as it
  // is.
  if (!alerts.confirm) alerts.confirm = qt.confirm;
  if (!alerts.notice) alerts.notice = qt.notice;
  return alerts;
}

void setViewTag(QWidget* view, int tag) { view->setProperty("viewTag", tag); }
// A widget that never had the property reads as 0.
int viewTag(const QWidget* view) { return view->property("viewTag").toInt(); }
void setCellTag(QWidget* view, int tag) { view->setProperty("cellTag", tag); }
int cellTag(const QWidget* view) { return view->property("cellTag").toInt(); }

// The search is depth first over QWidget children only, and each child is tested before its own
// subtree. A widget with no viewTag property is skipped even when tag is 0, so an untagged widget
// never matches.
QWidget* viewWithTag(const QWidget* root, int tag) {
  for (QObject* child : root->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (!w) continue;
    if (w->property("viewTag").isValid() && viewTag(w) == tag) return w;
    if (QWidget* found = viewWithTag(w, tag)) return found;
  }
  return nullptr;
}

const JVX_USER_INFO* userInfoOf(const TsUserController& user) {
  const auto& session = user.session();
  // Returns null when there is no session or it holds no user info. Otherwise the pointer refers
  // into the session's own stored value.
  if (!session || !session->userInfo) return nullptr;
  return &*session->userInfo;
}

std::optional<QString> qText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

QLabel* makeMeLabel(QWidget* parent, const char* objectName, int pixelSize, const QColor& color) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setFont(TsStyleSheet::sharedInstance().fontWithSize(pixelSize));
  // The colour is written as its #rrggbb name, and the background stays transparent so the
  // parent's fill shows through.
  label->setStyleSheet(QString("color: %1; background: transparent;").arg(color.name()));
  return label;
}

}  // namespace gelmora::ui
