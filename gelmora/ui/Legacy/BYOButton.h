#pragma once
// A push button of the older windows that shows its border only while the pointer is over it.
// Tracking starts as if the pointer were inside: the first pointer event the button's window gets
// is taken as a leaving unless the pointer is over the button, so a button the pointer never
// touched turns borderless too. While the application is not active, entering and leaving change
// nothing.
#include <QPointer>
#include <QPushButton>

class QWindow;

namespace gelmora::ui {

class BYOButton : public QPushButton {
  Q_OBJECT
 public:
  explicit BYOButton(const QString& text = {}, QWidget* parent = nullptr);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchWindow();
  // Entering or leaving as the pointer tracking reports it; false while the application is not
  // active (nothing changes then).
  bool track(bool inside);

  // Set until the first entering or leaving was taken while active.
  bool assumedInside_ = true;
  QPointer<QWindow> watched_;
};

}  // namespace gelmora::ui
