/*
 * Small QWidget helpers: text setters that show a missing value as empty, and labels that elide
 * themselves again when resized. Fonts are shrunk from a remembered design size until the text
 * fits. The Positioning setters change one coordinate or size and keep the rest.
 */
#include "ui/Kit/ViewHelpers.h"

#include <QEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <algorithm>
#include <cmath>
#include <functional>

namespace gelmora::ui {

QString textValue(const QLineEdit* field) { return field->text(); }

void setTextValue(QLineEdit* field, const std::optional<QString>& text) {
  field->setText(text.value_or(QString()));
}

void setTextValue(QLabel* label, const std::optional<QString>& text) {
  label->setText(text.value_or(QString()));
}

namespace {

// Elides its label again when the label's width or font changes.
class ElisionWatcher : public QObject {
 public:
  // Parented to the label, so it is deleted with it.
  explicit ElisionWatcher(QLabel* label) : QObject(label), label_(label) {}
  static void apply(QLabel* label) {
    const QString full = label->property("fullText").toString();
    // The indent is taken from both sides, and a negative indent counts as none.
    const int room = label->contentsRect().width() - 2 * std::max(label->indent(), 0);
    // A label that wraps shows every word on its lines.
    const QString shown = room > 0 && !label->wordWrap()
                              ? label->fontMetrics().elidedText(full, Qt::ElideRight, room)
                              : full;
    label->setText(shown);
    // The tooltip holds the full text only while the shown text is cut.
    label->setToolTip(shown == full ? QString() : full);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange) apply(label_);
    // Returns false so the label still handles the event itself.
    return false;
  }

 private:
  QLabel* label_;
};

}  // namespace

void setElidedText(QLabel* label, const std::optional<QString>& text) {
  // The full text lives in a property, so each new elision starts from it rather than from text
  // that was already cut.
  label->setProperty("fullText", text.value_or(QString()));
  if (!label->findChild<ElisionWatcher*>(QString(), Qt::FindDirectChildrenOnly))
    label->installEventFilter(new ElisionWatcher(label));
  ElisionWatcher::apply(label);
}

void setBackgroundColor(QWidget* view, const QColor& color) {
  QPalette palette = view->palette();
  palette.setColor(QPalette::Window, color);
  view->setPalette(palette);
  // Without autoFill the palette's Window colour is not painted.
  view->setAutoFillBackground(true);
}

namespace {

constexpr const char* kDesignPixelSize = "gelmoraDesignPixelSize";

int designPixelSize(QWidget* w) {
  const QVariant kept = w->property(kDesignPixelSize);
  // Remembered on the first call, so later fits start from the original size and a label can grow
  // back after shrinking.
  if (kept.isValid()) return kept.toInt();
  int size = w->font().pixelSize();
  // A font set in points has no pixel size (-1), so QFontInfo supplies the size it resolves to.
  if (size <= 0) size = QFontInfo(w->font()).pixelSize();
  w->setProperty(kDesignPixelSize, size);
  return size;
}

int widestLine(const QFontMetrics& fm, const QString& text) {
  int widest = 0;
  for (const QString& line : text.split('\n'))
    widest = std::max(widest, fm.horizontalAdvance(line));
  return widest;
}

// Sets the largest pixel size from the design size down to `minPixelSize` at which `fits` holds.
void fitFont(QWidget* w, int minPixelSize, const std::function<bool(const QFont&)>& fits) {
  QFont font = w->font();
  int size = designPixelSize(w);
  // From design size 20 and minimum 12, a text that first fits at 16 gets 16. When nothing above
  // 12 fits, the size ends at 12. A design size under the minimum skips the loop and is raised to
  // the minimum.
  for (; size > minPixelSize; --size) {
    font.setPixelSize(size);
    if (fits(font)) break;
  }
  font.setPixelSize(std::max(size, minPixelSize));
  // The font is set only on change, so no needless FontChange event reaches filters such as the
  // elision watcher.
  if (font != w->font()) w->setFont(font);
}

}  // namespace

void fitFontToRect(QLabel* label, int minPixelSize) {
  const QString text = label->text();
  const QSize room = label->contentsRect().size();
  const bool wrap = label->wordWrap();
  const int flags = int(label->alignment()) | (wrap ? Qt::TextWordWrap : 0);
  fitFont(label, minPixelSize, [&](const QFont& f) {
    const QFontMetrics fm(f);
    if (wrap) {
      const QRect need = fm.boundingRect(QRect(QPoint(0, 0), room), flags, text);
      return need.width() <= room.width() && need.height() <= room.height();
    }
    return widestLine(fm, text) <= room.width() &&
           fm.height() * int(text.count('\n') + 1) <= room.height() + fm.height() / 2;
  });
}

void fitFontToWidth(QAbstractButton* button, int minPixelSize) {
  const QString text = button->text();
  const int room = button->width();
  fitFont(button, minPixelSize,
          [&](const QFont& f) { return widestLine(QFontMetrics(f), text) <= room; });
}

namespace Positioning {

void setX(QWidget* v, int value) { v->move(value, v->y()); }
void setY(QWidget* v, int value) { v->move(v->x(), value); }
void setWidth(QWidget* v, int value) { v->resize(value, v->height()); }
void setHeight(QWidget* v, int value) { v->resize(v->width(), value); }

void setCenterX(QWidget* v, double value) {
  // Moves by the distance from centerX(v) to value: x 10 with centre 60 and value 100 gives x 50.
  setX(v, static_cast<int>(std::lround(value - centerX(v) + v->x())));
}

void setCenterY(QWidget* v, double value) {
  setY(v, static_cast<int>(std::lround(value - centerY(v) + v->y())));
}

void setOrigin(QWidget* v, QPoint origin) {
  setX(v, origin.x());
  setY(v, origin.y());
}

void setSize(QWidget* v, QSize size) {
  setWidth(v, size.width());
  setHeight(v, size.height());
}

namespace {
template <class Key>
QWidget* lastChildBy(const QWidget* v, Key key) {
  QWidget* best = nullptr;
  for (QObject* o : v->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->isWindow()) continue;
    // Strictly greater, so on a tie the earlier child in children() wins; with no child widgets
    // the result is null.
    if (!best || key(w) > key(best)) best = w;
  }
  return best;
}
}  // namespace

QWidget* lastSubviewOnX(const QWidget* v) {
  return lastChildBy(v, [](const QWidget* w) { return w->x(); });
}

QWidget* lastSubviewOnY(const QWidget* v) {
  return lastChildBy(v, [](const QWidget* w) { return w->y(); });
}

void centerToParent(QWidget* v) {
  QWidget* parent = v->parentWidget();
  // A window's position is not relative to its parent, so a window is left where it is.
  if (!parent || v->isWindow()) return;
  // A 400 by 240 view in a 950 by 600 parent lands at 275, 180.
  setOrigin(v, QPoint(static_cast<int>(std::lround(parent->width() / 2.0 - v->width() / 2.0)),
                      static_cast<int>(std::lround(parent->height() / 2.0 - v->height() / 2.0))));
}

}  // namespace Positioning
}  // namespace gelmora::ui
