#pragma once
// The application's main window: 950 by 600, centred on the screen, titled and closable.
// Closing it only hides it; the same window shows again later. A window of another size (the
// line choice) is sized to its content and may be freed when closed instead.
#include <QPointer>
#include <QRect>
#include <QWidget>

class QScreen;

class TsWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TsWindow(QWidget* parent = nullptr);
  // 950 by 600, centred on the primary screen's size (its origin is not used).
  static QRect centerFrame();
  // The window's content, filling it (the window takes ownership; an earlier one is deleted).
  void setContentView(QWidget* view);
  QWidget* contentView() const { return content_; }
  // Fixes the window to `size` in place of 950 by 600.
  void setContentSize(const QSize& size);
  // Whether closing frees the window (with its content) rather than only hiding it.
  void setReleasedWhenClosed(bool released);
  bool releasedWhenClosed() const { return testAttribute(Qt::WA_DeleteOnClose); }
  // `frame` moved (not resized) so that it lies wholly inside the available area of `screen`
  // (the primary screen when none); a frame larger than that area keeps its top-left corner in.
  static QRect keptOnScreen(const QRect& frame, QScreen* screen);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPointer<QWidget> content_;
};
