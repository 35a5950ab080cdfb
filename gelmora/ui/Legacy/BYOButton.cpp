#include "ui/Legacy/BYOButton.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWindow>

namespace gelmora::ui {

BYOButton::BYOButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFlat(false);
}

bool BYOButton::track(bool inside) {
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) return false;
  assumedInside_ = false;
  setFlat(!inside);
  return true;
}

void BYOButton::enterEvent(QEnterEvent* event) {
  track(true);
  QPushButton::enterEvent(event);
}

void BYOButton::leaveEvent(QEvent* event) {
  track(false);
  QPushButton::leaveEvent(event);
}

bool BYOButton::event(QEvent* event) {
  // The window exists once the button is shown; it may change when the button moves elsewhere.
  if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) watchWindow();
  return QPushButton::event(event);
}

void BYOButton::watchWindow() {
  QWindow* handle = window()->windowHandle();
  if (handle == watched_) return;
  if (watched_) watched_->removeEventFilter(this);
  watched_ = handle;
  if (handle) handle->installEventFilter(this);
}

bool BYOButton::eventFilter(QObject* watched, QEvent* event) {
  // Qt sends a leave only after an enter. Until the tracking has reported once, the first pointer
  // movement in the window decides: over the button Qt's own enter follows, elsewhere it is the
  // leaving that the tracking would have reported.
  if (watched == watched_ && assumedInside_ && event->type() == QEvent::MouseMove && isVisible()) {
    const auto* move = static_cast<QMouseEvent*>(event);
    const QPoint at = mapFromGlobal(move->globalPosition().toPoint());
    if (!rect().contains(at)) track(false);
  }
  return QPushButton::eventFilter(watched, event);
}

}  // namespace gelmora::ui
