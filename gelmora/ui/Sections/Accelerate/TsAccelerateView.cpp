/*
 * Builds the acceleration screen and drives its look from changeState, which the caller calls with
 * Idle, Starting, Accelerated or Busy. Two animations work on shared state: the percentage move
 * (percentAnimation_ with percentCompletion_) and the dial fade (fade_ with fadeIntoStarting_ and
 * fadeCompletion_). Each one, when replaced, first runs its old completion with true. A start
 * fades the percentage in and, after a delay set by climbTimer_, climbs to 98 %; Accelerated then
 * moves on to 100 % before showing the finish view, which reloads its location shortly after.
 */
#include "ui/Sections/Accelerate/TsAccelerateView.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <cmath>

#include "gelmora/Application/UrlOpener.h"
#include "ui/Application/Collaborators.h"
#include "ui/Kit/DRFlatButton.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsFlatButton.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/UiTiming.h"
#include "ui/Kit/ViewHelpers.h"
#include "ui/Sections/Accelerate/TsAccelerateScaleView.h"

using gelmora::ui::UiTiming;
using gelmora::ui::L10n::text;

namespace {

// Design durations in seconds, turned into milliseconds by UiTiming.
constexpr double kFadeSeconds = 0.3;
constexpr double kClimbDelaySeconds = 0.3;
constexpr double kFinishReloadSeconds = 0.8;
const QColor kGoColor(251, 22, 88);
const QColor kLineColor = QColor::fromRgbF(0.43f, 0.43f, 0.58f);

TsStyleSheet& sheet() { return TsStyleSheet::sharedInstance(); }

// A flat button with no border or background; what it shows comes from a later icon or text.
QPushButton* borderlessButton(QWidget* parent) {
  auto* b = new QPushButton(" ", parent);
  b->setFlat(true);
  b->setStyleSheet("QPushButton { background: transparent; border: none; }");
  return b;
}

QLabel* plainLabel(QWidget* parent, const QColor& color, const QFont& font) {
  auto* l = new QLabel(parent);
  l->setFont(font);
  l->setAlignment(Qt::AlignCenter);
  l->setStyleSheet(QString("color: %1; background: transparent;").arg(color.name()));
  return l;
}

// Returns the widget's opacity effect, creating one at full opacity on first use; fades change it,
// and finishFade puts it back to 1.
QGraphicsOpacityEffect* opacityOf(QWidget* w) {
  auto* e = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
  if (!e) {
    e = new QGraphicsOpacityEffect(w);
    e->setOpacity(1);
    w->setGraphicsEffect(e);
  }
  return e;
}

}  // namespace

TsAccelerateView::TsAccelerateView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)) {
  resize(850, 600);
  gelmora::ui::setBackgroundColor(this, sheet().backgroundColor());

  // The strip and the finish view receive their share of the injected collaborators.
  topView_ = new TsAccelerateTopView(deps_.strip, this);
  centerView_ = new QWidget(this);
  goButton_ = new TsFlatButton(this);
  goButton_->setObjectName("goButton");
  goButton_->setBackgroundColor(kGoColor);
  goButton_->setCornerRadius(22);
  goButton_->setTitle(text("start_button"));

  bootCheckBox_ = new QCheckBox(text("Boot software"), this);
  bootCheckBox_->setFont(sheet().h4());
  bootCheckBox_->setStyleSheet(QString("color: %1;").arg(sheet().darkWhite().name()));
  bootCheckBox_->hide();

  newsButton_ = borderlessButton(this);
  connect(newsButton_, &QPushButton::clicked, this, [this] { newsButtonClicked(); });

  recommendButton_ = borderlessButton(this);
  recommendButton_->setText(QString());
  // The picture's name is itself a text, so each language can name its own.
  recommendButton_->setIcon(gelmora::ui::Images::icon(text("ic_hot_rec").toStdString()));
  recommendButton_->setIconSize(QSize(109, 33));
  recommendButton_->hide();

  goImageButton_ = borderlessButton(this);

  lineLabel_ = plainLabel(this, kLineColor, sheet().fontWithSize(15));
  lineLabel_->setObjectName("lineLabel");
  lineButton_ = new DRFlatButton(this);
  lineButton_->setObjectName("lineButton");
  lineButton_->setTitle(QString());
  lineButton_->setTitleNormalColor(kLineColor);
  lineButton_->setTitleHighlightColor(kLineColor);
  lineButton_->setBackgroundNormalColor(std::nullopt);
  lineButton_->setBackgroundHighlightColor(std::nullopt);
  // The chosen line's text is centred in a label wider than the button, so its right part lies
  // beside the button: a click on the text itself chooses a line too.
  lineLabel_->installEventFilter(this);
  modeLabel_ = plainLabel(this, kLineColor, sheet().fontWithSize(15));
  modeLabel_->setObjectName("modeLabel");

  trafficLabel_ = plainLabel(this, sheet().lightBlue(), sheet().h2());
  trafficLabel_->setObjectName("trafficLabel");
  trafficLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);

  // topBtnBlock gets the button's index, 0 to 2; while it is unset, a click does nothing.
  for (int i = 0; i < 3; ++i) {
    static const char* const kImages[] = {"ic_top_kefu", "ic_top_share", "ic_top_set"};
    auto* b = borderlessButton(this);
    b->setObjectName(QString("topButton%1").arg(i));
    b->setText(QString());
    b->setIcon(gelmora::ui::Images::icon(kImages[i]));
    b->setIconSize(QSize(16, 16));
    connect(b, &QPushButton::clicked, this, [this, i] {
      if (topBtnBlock) topBtnBlock(i);
    });
    topButtons_[i] = b;
  }

  // Dial, percentage, idle picture and finish view share centerView_, and children created later
  // are drawn on top.
  scaleView_ = new TsAccelerateScaleView(centerView_);
  scaleView_->setLightOpacity(0.5);
  percentLabel_ = new QLabel(centerView_);
  percentLabel_->setObjectName("percentLabel");
  percentLabel_->setAlignment(Qt::AlignCenter);
  // Rich text lets setPercentValue draw the % sign in a smaller size.
  percentLabel_->setTextFormat(Qt::RichText);
  percentLabel_->setFont(sheet().fontWithSize(65));
  percentLabel_->setStyleSheet("color: white; background: transparent;");
  percentLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
  noAccelerateView_ = new QLabel(centerView_);
  noAccelerateView_->setScaledContents(true);
  noAccelerateView_->setPixmap(gelmora::ui::Images::named("ic_accelerate_normal"));
  noAccelerateView_->setAttribute(Qt::WA_TransparentForMouseEvents);
  finishView_ = new TsAccelerateFinishView(deps_.geo, deps_.defaults, centerView_);
  finishView_->setObjectName("finishView");
  finishView_->setAttribute(Qt::WA_TransparentForMouseEvents);
  finishView_->hide();

  // Single shot: one climb to 98 % per start, and changeState stops it for any other state.
  climbTimer_.setSingleShot(true);
  connect(&climbTimer_, &QTimer::timeout, this,
          [this] { updateAcceleratingPercent(0.98, true, {}); });
  fade_.setStartValue(0.0);
  fade_.setEndValue(1.0);
  // t runs from 0 to 1. Into starting, the percentage fades in and the idle picture is hidden at
  // once; out of it, the percentage and finish view fade out while the idle picture fades in.
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    const double t = v.toDouble();
    if (fadeIntoStarting_) {
      opacityOf(percentLabel_)->setOpacity(t);
      opacityOf(noAccelerateView_)->setOpacity(0);
    } else {
      opacityOf(percentLabel_)->setOpacity(1 - t);
      opacityOf(finishView_)->setOpacity(1 - t);
      opacityOf(noAccelerateView_)->setOpacity(t);
    }
  });
  connect(&fade_, &QVariantAnimation::finished, this, [this] { finishFade(); });

  // Sets the idle look only after every sub-view exists, since it touches the dial, the labels and
  // the finish view.
  resetAccelerateViewState();
}

TsAccelerateView::~TsAccelerateView() {
  // Completions are dropped before the stop, so none runs on a view that is being destroyed.
  percentCompletion_ = {};
  fadeCompletion_ = {};
  if (percentAnimation_) percentAnimation_->stop();
}

void TsAccelerateView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  // Fills the whole rect with the sheet's background before the children paint.
  p.fillRect(rect(), sheet().backgroundColor());
  QWidget::paintEvent(event);
}

void TsAccelerateView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int W = width(), H = height();
  for (int i = 0; i < 3; ++i) topButtons_[i]->setGeometry(600 + 50 * i, 15, 16, 16);
  // In an 850 × 600 view, the 300 px dial spans x 275–574 and y 100–399, with its centre 50 px
  // above the middle, so below is 400.
  centerView_->setGeometry((W - 300) / 2, H / 2 - 50 - 150, 300, 300);
  const int below = centerView_->geometry().bottom() + 1;
  bootCheckBox_->setGeometry(20, H - 20 - 20, 200, 20);
  goButton_->setGeometry((W - 192) / 2, below + 90, 192, 44);
  trafficLabel_->setGeometry((W - 192) / 2, goButton_->geometry().bottom() + 1 + 6, 192, 20);
  // An invisible button covers the dial and the go button; in that example its height is 534 − 100
  // = 434.
  goImageButton_->setGeometry(centerView_->x(), centerView_->y(), 300,
                              goButton_->geometry().bottom() + 1 - centerView_->y());
  // The news link fills the right half of the view, 20 px from the bottom and right edges.
  newsButton_->setGeometry(W - 20 - W / 2, H - 20 - 20, W / 2, 20);
  recommendButton_->setGeometry(W - 40 - 109, H - 80 - 33, 109, 33);
  noAccelerateView_->setGeometry(60, 60, 180, 180);
  scaleView_->setGeometry(0, 0, 300, 300);
  percentLabel_->setGeometry(0, 105, 300, 90);
  finishView_->setGeometry(60, 60, 180, 180);
  topView_->setGeometry(40, 50, W - 80, 110);
  // The line row sits at below + 10 (410 in the example) and the mode row 10 px under it at 450;
  // the go button at 490 is below both.
  lineButton_->setGeometry((W - 192) / 2, below + 10, 192, 30);
  lineLabel_->setGeometry(lineButton_->x(), below + 10, 400, 30);
  modeLabel_->setGeometry(lineButton_->x(), lineLabel_->geometry().bottom() + 1 + 10, 400, 30);
}

bool TsAccelerateView::eventFilter(QObject* watched, QEvent* event) {
  // The label forwards clicks only while lineButton_ is enabled; otherwise its events go on as
  // usual.
  if (watched == lineLabel_ && lineButton_->isEnabled()) {
    // The press is swallowed, so only the release decides.
    if (event->type() == QEvent::MouseButtonPress) return true;
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* release = static_cast<QMouseEvent*>(event);
      // A release counts only with the left button and inside the label, so a press dragged off
      // and let go outside does nothing.
      if (release->button() == Qt::LeftButton && lineLabel_->rect().contains(release->pos())) {
        lineButton_->click();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QString TsAccelerateView::percentAttributeString(double value) {
  // Width 2 pads a single digit and %.0f rounds: 0.05 gives " 5%", 0.98 gives "98%" and 1.0 gives
  // "100%".
  return QString::asprintf("%2.0f%%", value * 100.0);
}

double TsAccelerateView::percentDurationSeconds(double from, double to) {
  // Three seconds for the whole range: 0 → 0.98 takes 2.94 s, and 0.98 → 1.0 takes 0.06 s.
  return std::fabs(to - from) * 3.0;
}

void TsAccelerateView::setPercentValue(double value) {
  percent_ = value;
  const QString t = percentAttributeString(value);
  // The last character, the %, is dropped and redrawn as a 15 px span; a padding space becomes
  // &nbsp; so that rich text keeps it.
  percentLabel_->setText(QString("%1<span style=\"font-size:15px\">%</span>")
                             .arg(t.left(t.size() - 1).toHtmlEscaped().replace(' ', "&nbsp;")));
  // The plain string stays readable in the plainText property.
  percentLabel_->setProperty("plainText", t);
}

void TsAccelerateView::removePercentAnimation() {
  if (!percentAnimation_) return;
  // percentAnimation_ is cleared and the completion moved out before anything runs, so a
  // completion that starts a new move keeps the state it sets.
  QVariantAnimation* old = percentAnimation_;
  percentAnimation_ = nullptr;
  Completion done = std::move(percentCompletion_);
  percentCompletion_ = {};
  // Disconnecting first stops this animation's value and finished handlers from touching the view
  // again.
  old->disconnect(this);
  old->stop();
  old->deleteLater();
  // A move that is replaced or removed still reports its end, as finished.
  if (done) done(true);
}

void TsAccelerateView::updateAcceleratingPercent(double target, bool animated,
                                                 Completion completion) {
  if (!animated) {
    // Without animation it jumps to the target and completes at once, synchronously.
    setPercentValue(target);
    if (completion) completion(true);
    return;
  }
  removePercentAnimation();
  const int ms = UiTiming::ms(percentDurationSeconds(percent_, target));
  // A move that UiTiming maps to no time (0 ms or less), such as a target equal to the current
  // value, completes at once.
  if (ms <= 0) {
    setPercentValue(target);
    if (completion) completion(true);
    return;
  }
  auto* anim = new QVariantAnimation(this);
  QEasingCurve curve(QEasingCurve::BezierSpline);
  // Control points (0.7, 0) and (0, 1) make the move start slowly, speed up and then settle into
  // the end.
  curve.addCubicBezierSegment(QPointF(0.7, 0.0), QPointF(0.0, 1.0), QPointF(1.0, 1.0));
  anim->setEasingCurve(curve);
  anim->setStartValue(percent_);
  anim->setEndValue(target);
  anim->setDuration(ms);
  // designSeconds keeps the duration before UiTiming's scale.
  anim->setProperty("designSeconds", percentDurationSeconds(percent_, target));
  connect(anim, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { setPercentValue(v.toDouble()); });
  connect(anim, &QVariantAnimation::finished, this, [this, anim] {
    // A replaced move is ignored here, because removePercentAnimation already ran its completion.
    if (percentAnimation_ != anim) return;
    // Lands exactly on the target, whatever the last eased value was.
    setPercentValue(anim->endValue().toDouble());
    percentAnimation_ = nullptr;
    Completion done = std::move(percentCompletion_);
    percentCompletion_ = {};
    anim->deleteLater();
    if (done) done(true);
  });
  percentAnimation_ = anim;
  percentCompletion_ = std::move(completion);
  anim->start();
}

void TsAccelerateView::fade(bool intoStarting, Completion completion) {
  // A fade that is replaced ends first, so its completion still runs before the new one starts.
  if (fade_.state() == QAbstractAnimation::Running) {
    fade_.stop();
    finishFade();
  }
  // The idle picture is shown in both directions: into starting it begins at 1 and is cleared on
  // the first frame; out of it, it begins at 0 and fades in.
  noAccelerateView_->show();
  opacityOf(noAccelerateView_)->setOpacity(intoStarting ? 1 : 0);
  if (intoStarting) {
    // The percentage starts invisible, so the fade brings it in.
    opacityOf(percentLabel_)->setOpacity(0);
    percentLabel_->show();
  }
  fadeIntoStarting_ = intoStarting;
  fadeCompletion_ = std::move(completion);
  // At least 1 ms, so fade_ always has a positive duration.
  fade_.setDuration(std::max(1, UiTiming::ms(kFadeSeconds)));
  fade_.start();
}

// Puts every faded view back at full opacity and hides whichever ones the fade took out, then runs
// the stored completion with true; fade also calls this to end a fade early.
void TsAccelerateView::finishFade() {
  Completion done = std::move(fadeCompletion_);
  fadeCompletion_ = {};
  if (fadeIntoStarting_) {
    opacityOf(percentLabel_)->setOpacity(1);
    noAccelerateView_->hide();
    opacityOf(noAccelerateView_)->setOpacity(1);
  } else {
    percentLabel_->hide();
    opacityOf(percentLabel_)->setOpacity(1);
    finishView_->hide();
    opacityOf(finishView_)->setOpacity(1);
    opacityOf(noAccelerateView_)->setOpacity(1);
  }
  if (done) done(true);
}

void TsAccelerateView::resetAccelerateViewState() {
  // Back to the idle look: the dial is stopped and dimmed, the idle picture is shown, and the
  // percentage is reset to 0 without animation.
  stopAcceleratingAnimation();
  noAccelerateView_->show();
  scaleView_->setLightOpacity(0.5);
  percentLabel_->hide();
  finishView_->hide();
  updateAcceleratingPercent(0, false, {});
}

void TsAccelerateView::startAcceleratingAnimation() {
  // Fade completions run later, after state_ may have changed, so the dial only spins while
  // starting or busy.
  if (state_ != Starting && state_ != Busy) return;
  scaleView_->setLightOpacity(1.0);
  scaleView_->startRotation(1.0);
}

void TsAccelerateView::stopAcceleratingAnimation() { scaleView_->stopRotation(); }

void TsAccelerateView::changeState(int64_t state, bool animated) {
  // Repeating the current state changes nothing, so a transition that is already running is not
  // restarted.
  if (state == state_) return;
  // Enabled by default; Starting and Busy switch it off below.
  goButton_->setEnabled(true);
  finishView_->hide();
  // The delayed climb to 98 % belongs to this start only.
  if (state != Starting) climbTimer_.stop();

  QPointer<TsAccelerateView> self(this);
  switch (state) {
    case Idle:
      // Ends a running move first; its completion (from Accelerated, for example) runs now, so the
      // idle settings below take precedence over it.
      removePercentAnimation();
      if (animated) {
        // The reset runs when the fade-out ends, or earlier if another fade replaces this one.
        fade(false, [self](bool) {
          if (self) self->resetAccelerateViewState();
        });
      } else {
        resetAccelerateViewState();
      }
      goButton_->setTitle(text("start_button"));
      goButton_->setEnabled(true);
      lineButton_->setEnabled(true);
      finishView_->hide();
      break;
    case Starting:
      if (animated) {
        fade(true, [self](bool) {
          if (self) self->startAcceleratingAnimation();
        });
        // While the fade runs, the percentage starts climbing toward 98 % after 0.3 s and holds
        // there until Accelerated.
        climbTimer_.start(UiTiming::ms(kClimbDelaySeconds));
      } else {
        // Without animation, the percentage simply replaces the idle picture; no climb and no
        // rotation start.
        percentLabel_->show();
        noAccelerateView_->hide();
      }
      goButton_->setEnabled(false);
      lineButton_->setEnabled(false);
      goButton_->setTitle(text("starting_button"));
      break;
    case Accelerated:
      // From 0.98, this last step takes 0.06 s of design time; without animation, the completion
      // runs before state_ changes.
      updateAcceleratingPercent(1.0, animated, [self](bool) {
        if (!self) return;
        self->goButton_->setTitle(text("stop_button"));
        self->goButton_->setEnabled(true);
        self->finishView_->show();
        self->noAccelerateView_->hide();
        self->percentLabel_->hide();
        self->lineButton_->setEnabled(false);
        self->finishAccelerateAnimation();
      });
      // The location lookup starts 0.8 s later and is skipped if this view is gone by then.
      UiTiming::after(kFinishReloadSeconds, finishView_, [self] {
        if (self) self->finishView_->reloadData();
      });
      break;
    case Busy:
      // Busy changes only the go button; everything else keeps the previous look.
      goButton_->setEnabled(false);
      break;
    default:
      break;
  }
  // Set last, so callbacks that run synchronously above still see the old state.
  state_ = state;
}

// Refreshing means asking the strip for the package again.
void TsAccelerateView::reloadData() { topView_->getPackageInfo(); }

void TsAccelerateView::updateNewsButtonWithTitle(const QString& title, const QString& link) {
  newsButton_->setText(title);
  newsButton_->setFont(sheet().h3());
  newsButton_->setStyleSheet(
      QString("QPushButton { background: transparent; border: none; color: %1; "
              "text-decoration: underline; text-align: right; }")
          .arg(sheet().darkWhite().name()));
  newsButton_->setCursor(Qt::PointingHandCursor);
  // An empty link makes the button do nothing when clicked.
  newsURL_ = link.toStdString();
}

void TsAccelerateView::newsButtonClicked() {
  if (newsURL_.empty()) return;
  // Falls back to the app's opener when none was injected.
  UrlOpener& opener = deps_.urlOpener ? *deps_.urlOpener : gelmora::ui::urlOpener();
  opener.openURL(newsURL_);
}
