/*
 * Lays out the signed-in main window as a 100-wide left bar and a content area to its right. The
 * bar holds the logo, one image button with a caption per TsMenuItem, and a hidden shutdown
 * button. Every item's screen is stacked in the same grid cell, and selectMenuAtIndex shows only
 * the chosen one, swapping button images and caption colours. An event filter on the menu
 * container turns presses and releases on a caption or in the gap above it into the same
 * selection. The constructor must build the buttons in resetMenus before layoutViews and the first
 * selection, which both walk them.
 */
#include "ui/Sections/Root/TsMenuViewController.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QMouseEvent>
#include <QPainter>

#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/TsUserController.h"
#include "ui/Kit/Bindings.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/ViewHelpers.h"

namespace {

constexpr int kBarWidth = 100;
constexpr int kContainerTop = 100;
constexpr int kShutdownHeight = 100;
constexpr int kLogoTop = 50;
constexpr int kButtonHeight = 35;
constexpr int kCaptionHeight = 15;
constexpr int kCaptionGap = 8;
// Item i's button starts at 40 + 115·i inside the menu container, with its caption 43 below that.
// Item 1, for example, spans 155 to 190 with its caption at 198 to 213, and the container itself
// starts 100 down the bar.
constexpr int kFirstButtonTop = 40;
constexpr int kButtonGap = 80;
constexpr int kCaptionTagBase = 100;
const QColor kBarColor(26, 23, 39);

// A borderless image button that shows its alternate image while pressed.
class ImageButton : public QAbstractButton {
 public:
  explicit ImageButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
  }
  void setImage(const QPixmap& p) {
    image_ = p;
    update();
  }
  void setAlternateImage(const QPixmap& p) {
    alternate_ = p;
    update();
  }
  const QPixmap& image() const { return image_; }
  const QPixmap& alternateImage() const { return alternate_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    // While pressed, the alternate image is shown if there is one, else the normal image.
    const QPixmap& shown = isDown() && !alternate_.isNull() ? alternate_ : image_;
    if (shown.isNull()) return;
    QPainter p(this);
    const QSizeF s = shown.deviceIndependentSize();
    // The pixmap is centred by its device-independent size, so a high-density image is placed by
    // its logical size.
    p.drawPixmap(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), shown);
  }

 private:
  QPixmap image_;
  QPixmap alternate_;
};

QLabel* makeCaption(QWidget* parent, const QString& text, int tag) {
  auto* caption = new QLabel(text, parent);
  QFont font = caption->font();
  font.setPixelSize(12);
  caption->setFont(font);
  caption->setAlignment(Qt::AlignCenter);
  // The "tag" property is what captionAt matches against.
  caption->setProperty("tag", tag);
  return caption;
}

void setTextColor(QLabel* label, const QColor& color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
}

}  // namespace

TsMenuViewController::TsMenuViewController(std::vector<TsMenuItem> items, QWidget* parent)
    : QWidget(parent), items_(std::move(items)) {
  const TsStyleSheet& style = app().style();
  menuBar_ = new QWidget(this);
  menuBar_->setObjectName("menuBar");
  gelmora::ui::setBackgroundColor(menuBar_, kBarColor);
  containerView_ = new QWidget(this);
  gelmora::ui::setBackgroundColor(containerView_, style.backgroundColor());
  auto* stack = new QGridLayout(containerView_);
  stack->setContentsMargins(0, 0, 0, 0);

  // The close button has no parent and is owned by closeButton_.
  auto* close = new ImageButton;
  close->setImage(gelmora::ui::Images::named("ic_close"));
  close->setAlternateImage(gelmora::ui::Images::named("ic_close_highlighted"));
  closeButton_.reset(close);
  auto* shutdown = new ImageButton(menuBar_);
  shutdown->setImage(gelmora::ui::Images::named("ic_exit"));
  shutdown->setAlternateImage(gelmora::ui::Images::named("ic_exit_highlighted"));
  shutdown->hide();
  shutdownButton_ = shutdown;
  menuContainer_ = new QWidget(menuBar_);
  logoImageView_ = new QLabel(menuBar_);
  logoImageView_->setPixmap(gelmora::ui::Images::named("ic_logo"));

  connect(closeButton_.get(), &QAbstractButton::clicked, this, [this] { closeButtonClicked(); });
  connect(shutdownButton_, &QAbstractButton::clicked, this, [this] { shutdownButtonClicked(); });

  // The screens belong to the menu from now on; each is shown only while selected.
  for (auto& item : items_) {
    // An item without a screen is skipped here. Selecting it later hides the previous screen and
    // shows nothing.
    if (!item.viewController) continue;
    item.viewController->setParent(containerView_);
    item.viewController->hide();
    // Every screen occupies cell 0,0, so only visibility decides which one is seen.
    stack->addWidget(item.viewController, 0, 0);
  }

  resize(950, 600);
  resetMenus();
  menuContainer_->installEventFilter(this);
  layoutViews();
  // menuIndex_ starts at -1, so index 0 passes the guard. With no items, nothing is selected.
  selectMenuAtIndex(0);

  gelmora::ui::observe(this, TsUserCenterTopupNotification,
                       [this](const platform::notifications::Notification&) { showShop(); });
}

TsMenuViewController::~TsMenuViewController() = default;

QAbstractButton* TsMenuViewController::closeButton() const { return closeButton_.get(); }

void TsMenuViewController::resetMenus() {
  const TsStyleSheet& style = app().style();
  for (size_t i = 0; i < items_.size(); ++i) {
    auto* button = new ImageButton(menuContainer_);
    button->setImage(items_[i].normalImage);
    button->setAlternateImage(items_[i].highlightImage);
    // The button's "tag" holds its item index, which menuButtonClicked reads back.
    button->setProperty("tag", static_cast<int>(i));
    button->setObjectName("menuButton_" + items_[i].key);
    connect(button, &QAbstractButton::clicked, this, [this, button] { menuButtonClicked(button); });
    barButtons_.push_back(button);
    QLabel* caption =
        makeCaption(menuContainer_, items_[i].title, kCaptionTagBase + static_cast<int>(i));
    // Light gray is only the starting colour; the first selection repaints every caption in
    // darkGray or gradientDark.
    setTextColor(caption, style.lightGray());
    // Clicks on the caption reach the container, which selects the item (eventFilter).
    caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    caption->setCursor(Qt::PointingHandCursor);
    captions_.push_back(caption);
  }
}

void TsMenuViewController::layoutViews() {
  const int h = height();
  menuBar_->setGeometry(0, 0, kBarWidth, h);
  // The max keeps the width from going negative when the window is narrower than the bar.
  containerView_->setGeometry(kBarWidth, 0, std::max(0, width() - kBarWidth), h);
  shutdownButton_->setGeometry(0, h - kShutdownHeight, kBarWidth, kShutdownHeight);
  // The container fills the space between the logo area and the shutdown area: at a height of 600
  // it is 400 tall.
  menuContainer_->setGeometry(0, kContainerTop, kBarWidth,
                              std::max(0, h - kShutdownHeight - kContainerTop));
  const QSize logo = logoImageView_->sizeHint();
  logoImageView_->setGeometry((kBarWidth - logo.width()) / 2, kLogoTop, logo.width(),
                              logo.height());
  int top = kFirstButtonTop;
  for (size_t i = 0; i < barButtons_.size(); ++i) {
    barButtons_[i]->setGeometry(0, top, kBarWidth, kButtonHeight);
    captions_[i]->setGeometry(0, top + kButtonHeight + kCaptionGap, kBarWidth, kCaptionHeight);
    top += kButtonHeight + kButtonGap;
  }
}

bool TsMenuViewController::eventFilter(QObject* watched, QEvent* event) {
  const bool press = event->type() == QEvent::MouseButtonPress;
  // Only mouse presses and releases on the menu container are handled; everything else goes to the
  // default filter.
  if (watched != menuContainer_ || (!press && event->type() != QEvent::MouseButtonRelease))
    return QWidget::eventFilter(watched, event);
  const auto* mouse = static_cast<QMouseEvent*>(event);
  // A non-left button press returns false, so the container still receives it.
  if (mouse->button() != Qt::LeftButton) return false;
  const QPoint at = mouse->position().toPoint();
  int hit = -1;
  for (size_t i = 0; i < barButtons_.size(); ++i) {
    // The band is the button rectangle joined with its caption rectangle, which also covers the
    // 8-pixel gap between them.
    if (barButtons_[i]->geometry().united(captions_[i]->geometry()).contains(at))
      hit = static_cast<int>(i);
  }
  // Like a button: the press takes the mouse, the release on the same item selects it.
  if (press) {
    pressedBand_ = hit;
    // A press is consumed only when it falls on a band, and it remembers that band.
    return hit >= 0;
  }
  // Only a release on the band that took the press selects. Pressing on caption 1 and releasing
  // over caption 2 selects nothing.
  const bool clicked = hit >= 0 && hit == pressedBand_;
  pressedBand_ = -1;
  if (clicked) menuButtonClicked(barButtons_[static_cast<size_t>(hit)]);
  return clicked;
}

void TsMenuViewController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutViews();
}

QLabel* TsMenuViewController::captionAt(int index) const {
  for (QLabel* caption : captions_) {
    if (caption->property("tag").toInt() == index + kCaptionTagBase) return caption;
  }
  return nullptr;
}

void TsMenuViewController::selectMenuAtIndex(int index) {
  // This guard makes repeat clicks on the current item, and any index out of range, do nothing.
  if (index == menuIndex_ || index < 0 || index >= static_cast<int>(items_.size())) return;
  menuIndex_ = index;
  const TsStyleSheet& style = app().style();
  for (size_t i = 0; i < barButtons_.size(); ++i) {
    // Every bar button is an ImageButton made in resetMenus.
    auto* button = static_cast<ImageButton*>(barButtons_[i]);
    const bool selected = static_cast<int>(i) == index;
    button->setImage(selected ? items_[i].highlightImage : items_[i].normalImage);
    if (QLabel* caption = captionAt(static_cast<int>(i))) {
      setTextColor(caption, selected ? style.gradientDark() : style.darkGray());
    }
  }
  // The previous screen is hidden before the new one is shown, so only one screen is visible in
  // the shared cell.
  if (content_) content_->hide();
  content_ = items_[index].viewController;
  if (content_) content_->show();
}

void TsMenuViewController::menuButtonClicked(QAbstractButton* button) {
  selectMenuAtIndex(button->property("tag").toInt());
}

void TsMenuViewController::closeButtonClicked() {
  // Only the top-level window closes; the application keeps running.
  if (QWidget* w = window()) w->close();
}

void TsMenuViewController::shutdownButtonClicked() {
  // The shutdown button uses the injected terminate hook if it is set, else it quits the
  // application.
  if (terminate_) {
    terminate_();
  } else {
    QCoreApplication::quit();
  }
}

void TsMenuViewController::showShop() {
  if (QWidget* w = window()) {
    w->show();
    w->raise();
    w->activateWindow();
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    // Every item keyed "shop" is selected in turn, so if several share that key the last one stays
    // selected.
    if (items_[i].key == QLatin1String("shop")) selectMenuAtIndex(static_cast<int>(i));
  }
}
