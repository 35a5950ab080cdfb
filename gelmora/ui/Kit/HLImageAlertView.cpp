/*
 * Builds a fixed 400 by 240 overlay laid out by hand, fills it through initWithTitle and leaves
 * the buttons to call whichever blocks were given last. fitToLines cuts the message to two lines
 * before it reaches its 44-pixel label. show() centres the overlay on its parent again on each
 * call.
 */
#include "ui/Kit/HLImageAlertView.h"

#include <QFontMetrics>
#include <QTextLayout>

#include "gelmora/Core/BHAppPackage.h"
#include "ui/Kit/DRFlatButton.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/ViewHelpers.h"

namespace {
constexpr int kWidth = 400;
constexpr int kHeight = 240;
constexpr int kMessageWidth = 340;

// Primary buttons are filled with the style's gradient and carry white titles. The other kind is
// outlined in dark gray and turns to the gradient's dark colour when highlighted.
DRFlatButton* makeButton(QWidget* parent, bool primary) {
  auto* b = new DRFlatButton(parent);
  const TsStyleSheet& style = app().style();
  b->setMomentary(true);
  b->setCornerRadius(18);
  b->setFont(style.fontWithSize(15));
  if (primary) {
    b->setBackgroundNormalColor(style.gradientDark());
    b->setBackgroundHighlightColor(style.gradientLight());
    b->setTitleNormalColor(QColor(Qt::white));
    b->setTitleHighlightColor(QColor(Qt::white));
  } else {
    b->setBorderWidth(1);
    b->setBorderNormalColor(style.darkGray());
    b->setBorderHighlightColor(style.gradientDark());
    b->setTitleNormalColor(style.darkGray());
    b->setTitleHighlightColor(style.gradientDark());
  }
  return b;
}
}  // namespace

HLImageAlertView::HLImageAlertView(QWidget* parent) : QWidget(parent) {
  resize(kWidth, kHeight);
  const TsStyleSheet& style = app().style();
  iconView_ = new QLabel(this);
  iconView_->setGeometry((kWidth - 48) / 2, 20, 48, 48);
  iconView_->setScaledContents(true);
  titleTF_ = new QLabel(this);
  titleTF_->setGeometry(20, 78, kWidth - 40, 24);
  titleTF_->setAlignment(Qt::AlignCenter);
  QFont titleFont = style.fontWithSize(17);
  titleFont.setBold(true);
  titleTF_->setFont(titleFont);
  titleTF_->setStyleSheet(QStringLiteral("color: #1F1D32"));
  messageTF_ = new QLabel(this);
  messageTF_->setGeometry((kWidth - kMessageWidth) / 2, 106, kMessageWidth, 44);
  messageTF_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  messageTF_->setFont(style.h4());
  messageTF_->setStyleSheet(QStringLiteral("color: #757F8D"));
  confirmBtn_ = makeButton(this, true);
  // The two 150-pixel buttons sit 10 pixels either side of the centre: cancel spans 40 to 190,
  // confirm 210 to 360.
  confirmBtn_->setGeometry(kWidth / 2 + 10, 172, 150, 36);
  cancelBtn_ = makeButton(this, false);
  cancelBtn_->setGeometry(kWidth / 2 - 160, 172, 150, 36);
  connect(confirmBtn_, &QAbstractButton::clicked, this, [this] { confirm(); });
  connect(cancelBtn_, &QAbstractButton::clicked, this, [this] { cancle(); });
}

QString HLImageAlertView::fitToLines(const QString& text, const QFont& font, int width, int lines) {
  // Line breaks in the text end lines as the layout sees them.
  QString t = text;
  t.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(t, font);
  layout.beginLayout();
  QString out;
  for (int n = 0; n < lines; ++n) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The line's text range is known only once its width is set.
    line.setLineWidth(width);
    QString part = t.mid(line.textStart(), line.textLength());
    part.remove(QChar::LineSeparator);
    const bool last = n == lines - 1;
    // Only the last allowed line is cut; a line that reaches the end of the text is kept whole.
    if (last && line.textStart() + line.textLength() < t.size()) {
      // More text follows: the last line ends with an ellipsis.
      const QFontMetrics metrics(font);
      QString rest = t.mid(line.textStart());
      const int separator = rest.indexOf(QChar::LineSeparator);
      // Trace for "a\nb\nc" in two lines: line one is "a" and the rest from line two is "b\nc".
      // That rest is cut at the break to "b", and "b…" is used when it fits, or else "b" is
      // elided.
      if (separator >= 0) {
        rest = rest.left(separator);
        const QString marked = rest + QChar(0x2026);
        out += metrics.horizontalAdvance(marked) <= width
                   ? marked
                   : metrics.elidedText(rest, Qt::ElideRight, width);
      } else {
        // Without a later break, the rest is collapsed to single spaces and elided into one line.
        out += metrics.elidedText(rest.simplified(), Qt::ElideRight, width);
      }
    } else {
      out += part;
    }
    if (!last) out += QLatin1Char('\n');
  }
  layout.endLayout();
  // Trimming drops the trailing newline when the text ran out before the last line.
  return out.trimmed();
}

void HLImageAlertView::initWithTitle(const QString& title, const QString& message,
                                     const QPixmap& image, const QString& confirmTitle,
                                     const QString& cancelTitle, std::function<void()> confirmBlock,
                                     std::function<void()> cancleBlock) {
  iconView_->setPixmap(image);
  gelmora::ui::setTextValue(titleTF_, title);
  messageTF_->setText(fitToLines(message, messageTF_->font(), kMessageWidth, 2));
  confirmBtn_->setTitle(confirmTitle);
  cancelBtn_->setTitle(cancelTitle);
  // Each call replaces the blocks given earlier.
  confirmBlock_ = std::move(confirmBlock);
  cancleBlock_ = std::move(cancleBlock);
  gelmora::ui::setBackgroundColor(this, Qt::white);
}

void HLImageAlertView::show() {
  gelmora::ui::Positioning::centerToParent(this);
  // Raised so it covers siblings added after it.
  raise();
  QWidget::show();
}

void HLImageAlertView::confirm() {
  // An unset block makes the button do nothing, and the overlay stays shown either way.
  if (confirmBlock_) confirmBlock_();
}

void HLImageAlertView::cancle() {
  if (cancleBlock_) cancleBlock_();
}
