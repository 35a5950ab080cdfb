/*
 * Keeps a fixed-size top-level window whose single content widget always fills it. On close, the
 * WA_DeleteOnClose attribute decides whether the window is freed or only hidden.
 */
#include "ui/Kit/TsWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

namespace {
constexpr int kWidth = 950;
constexpr int kHeight = 600;
}  // namespace

TsWindow::TsWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFixedSize(kWidth, kHeight);
  setGeometry(centerFrame());
}

QRect TsWindow::centerFrame() {
  QSize screen(kWidth, kHeight);
  if (QScreen* s = QGuiApplication::primaryScreen()) screen = s->size();
  // On a 1920 by 1080 screen the frame starts at 485, 240.
  return {screen.width() / 2 - kWidth / 2, screen.height() / 2 - kHeight / 2, kWidth, kHeight};
}

void TsWindow::setContentSize(const QSize& size) {
  setFixedSize(size);
  if (content_) content_->setGeometry(rect());
}

void TsWindow::setReleasedWhenClosed(bool released) {
  setAttribute(Qt::WA_DeleteOnClose, released);
}

QRect TsWindow::keptOnScreen(const QRect& frame, QScreen* screen) {
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return frame;
  const QRect area = screen->availableGeometry();
  QRect r = frame;
  // Right and bottom are fixed first so that left and top win last. A 1400-wide frame at x 100 on
  // a 1280-wide area moves to right 1279, then back to left 0.
  if (r.right() > area.right()) r.moveRight(area.right());
  if (r.bottom() > area.bottom()) r.moveBottom(area.bottom());
  if (r.left() < area.left()) r.moveLeft(area.left());
  if (r.top() < area.top()) r.moveTop(area.top());
  return r;
}

void TsWindow::setContentView(QWidget* view) {
  if (content_ == view) return;
  // Deleting through the QPointer does nothing when there was no content.
  delete content_.data();
  content_ = view;
  if (view) {
    view->setParent(this);
    view->setGeometry(rect());
    view->show();
  }
}

void TsWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (content_) content_->setGeometry(rect());
}

void TsWindow::closeEvent(QCloseEvent* event) {
  if (releasedWhenClosed()) {
    event->accept();  // freed once the close is done
    return;
  }
  // Not released when closed: hidden, to be shown again from the tray.
  event->ignore();
  hide();
}
