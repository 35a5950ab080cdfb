#pragma once
// An alert laid over its parent widget: icon, title, a message of at most two lines and two
// buttons whose labels and actions the owner gives. The buttons only run their blocks; the
// owner decides whether to hide or remove the overlay.
#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <functional>

class DRFlatButton;

class HLImageAlertView : public QWidget {
  Q_OBJECT
 public:
  explicit HLImageAlertView(QWidget* parent = nullptr);

  void initWithTitle(const QString& title, const QString& message, const QPixmap& image,
                     const QString& confirmTitle, const QString& cancelTitle,
                     std::function<void()> confirmBlock, std::function<void()> cancleBlock);
  // Centres the overlay in its parent (anew each time) and shows it.
  void show();
  void hide() { QWidget::hide(); }
  void close() { hide(); }
  void confirm();
  void cancle();

  QLabel* iconView() const { return iconView_; }
  QLabel* titleTF() const { return titleTF_; }
  QLabel* messageTF() const { return messageTF_; }
  DRFlatButton* confirmBtn() const { return confirmBtn_; }
  DRFlatButton* cancelBtn() const { return cancelBtn_; }

  // `text` cut to at most `lines` lines of `width` in `font`, the last one elided.
  static QString fitToLines(const QString& text, const QFont& font, int width, int lines);

 private:
  QLabel* iconView_;
  QLabel* titleTF_;
  QLabel* messageTF_;
  DRFlatButton* confirmBtn_;
  DRFlatButton* cancelBtn_;
  std::function<void()> confirmBlock_;
  std::function<void()> cancleBlock_;
};
