// Draws the application's images (our own simple artwork) as PNG files at build time.
// Usage: gelmora_artwork <output folder> <name>...; an unknown name fails the build.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace {

// Plain fill of every icon shape that is not highlighted, and the stroke colour of the chevrons
// and of the plain close and exit glyphs.
const QColor kGray(117, 127, 141);
// Outline colour of the field and top-bar icons, of the disconnected status ring and of the
// unticked line circle.
const QColor kLight(174, 179, 194);
// The two ends of the accent gradient built by accent(): kDark sits at the top-left and kPink at
// the bottom-right.
const QColor kDark(77, 69, 217);
const QColor kPink(191, 82, 150);

// One catalogue entry: the PNG's pixel size and the function that paints it. main() always passes
// the rectangle (0, 0, w, h), so many painters use absolute coordinates that assume exactly this
// size.
struct Art {
  int w, h;
  std::function<void(QPainter&, QRectF)> draw;
};

// The gradient spans the given rectangle, not the whole image. In ic_accelerate_normal the bolt
// gets a gradient over its own 80×100 box inside the 180×180 picture.
QBrush accent(QRectF r) {
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, kDark);
  g.setColorAt(1, kPink);
  return g;
}

QBrush shade(QRectF r, bool highlighted) { return highlighted ? accent(r) : QBrush(kGray); }

// Six corners given as fractions of r, so the bolt scales with its box. For the 30×30 icons the
// first corner is (17.4, 1.2). fillPath uses only the brush, so the painter's pen state does not
// matter here.
void bolt(QPainter& p, QRectF r, bool hi) {
  QPainterPath path;
  const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
  path.moveTo(x + w * 0.58, y + h * 0.04);
  path.lineTo(x + w * 0.18, y + h * 0.56);
  path.lineTo(x + w * 0.47, y + h * 0.56);
  path.lineTo(x + w * 0.38, y + h * 0.96);
  path.lineTo(x + w * 0.82, y + h * 0.40);
  path.lineTo(x + w * 0.52, y + h * 0.40);
  path.closeSubpath();
  p.fillPath(path, shade(r, hi));
}

// A five-cornered outline, then a white stroke at 150 of 255 alpha across its widest row at 40% of
// the height. That line uses the pen set just before it, which stays set on the painter
// afterwards.
void gem(QPainter& p, QRectF r, bool hi) {
  QPainterPath path;
  const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
  path.moveTo(x + w * 0.25, y + h * 0.15);
  path.lineTo(x + w * 0.75, y + h * 0.15);
  path.lineTo(x + w * 0.95, y + h * 0.40);
  path.lineTo(x + w * 0.50, y + h * 0.92);
  path.lineTo(x + w * 0.05, y + h * 0.40);
  path.closeSubpath();
  p.fillPath(path, shade(r, hi));
  p.setPen(QPen(QColor(255, 255, 255, 150), 1.2));
  p.drawLine(QPointF(x + w * 0.05, y + h * 0.40), QPointF(x + w * 0.95, y + h * 0.40));
}

// The head is a circle centred at 30% of the height with radius 20% of the width and height: (15,
// 9), radius 6 for 30×30. The body is a hump between 12% and 88% of the width, closed along 95% of
// the height. Their union is filled in one call, so the shared area is painted once.
void person(QPainter& p, QRectF r, bool hi) {
  QPainterPath path;
  const double cx = r.center().x(), w = r.width(), h = r.height();
  path.addEllipse(QPointF(cx, r.y() + h * 0.30), w * 0.20, h * 0.20);
  QPainterPath body;
  body.moveTo(r.x() + w * 0.12, r.y() + h * 0.95);
  body.cubicTo(QPointF(r.x() + w * 0.12, r.y() + h * 0.55),
               QPointF(r.right() - w * 0.12, r.y() + h * 0.55),
               QPointF(r.right() - w * 0.12, r.y() + h * 0.95));
  body.closeSubpath();
  p.fillPath(path.united(body), shade(r, hi));
}

// The strokes run corner to corner of a box inset by 4 px. For the 16×16 close icons they go from
// (4, 4) to (12, 12) and from (12, 4) to (4, 12).
void cross(QPainter& p, QRectF r, QColor c) {
  p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
  const QRectF in = r.adjusted(4, 4, -4, -4);
  p.drawLine(in.topLeft(), in.bottomRight());
  p.drawLine(in.topRight(), in.bottomLeft());
}

// The ring box is inset 20% at the sides, 22% at the top and 18% at the bottom. drawArc takes
// sixteenths of a degree: it starts at 120° and sweeps 240° clockwise. The stem runs from 12% of
// the height down to the centre.
void power(QPainter& p, QRectF r, QColor c) {
  p.setPen(QPen(c, 2.2, Qt::SolidLine, Qt::RoundCap));
  const QRectF ring =
      r.adjusted(r.width() * 0.2, r.height() * 0.22, -r.width() * 0.2, -r.height() * 0.18);
  p.drawArc(ring, 120 * 16, -240 * 16);
  p.drawLine(QPointF(r.center().x(), r.y() + r.height() * 0.12),
             QPointF(r.center().x(), r.center().y()));
}

// For 22×22, the ring is drawn in a 18×18 box with a 2 px pen. The bolt box is inset 5 and 4,
// giving 12×14. The bolt is filled in the ring's colour. With dot, a 5×5 yellow square covers x
// and y 16 to 21 at the bottom-right corner.
void status(QPainter& p, QRectF r, QColor ring, bool dot) {
  p.setPen(QPen(ring, 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(r.adjusted(2, 2, -2, -2));
  const QRectF boltBox = r.adjusted(5, 4, -5, -4);
  QPainterPath path;
  const double x = boltBox.x(), y = boltBox.y(), w = boltBox.width(), h = boltBox.height();
  path.moveTo(x + w * 0.6, y);
  path.lineTo(x + w * 0.1, y + h * 0.58);
  path.lineTo(x + w * 0.45, y + h * 0.58);
  path.lineTo(x + w * 0.35, y + h);
  path.lineTo(x + w * 0.9, y + h * 0.40);
  path.lineTo(x + w * 0.55, y + h * 0.40);
  path.closeSubpath();
  p.fillPath(path, ring);
  if (dot) p.fillRect(QRectF(r.right() - 6, r.bottom() - 6, 5, 5), QColor(255, 196, 0));
}

// The acceleration screen and the line choice.
void chevron(QPainter& p, QRectF r, bool up) {
  // Round caps and joins let the two strokes meet at a soft point.
  p.setPen(QPen(kGray, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // For 14×14 the inner box is (3, 3) to (11, 11). Up gives the points (3, 9), (7, 5) and (11, 9).
  // Otherwise the point faces left: (9, 3), (5, 7), (9, 11).
  const QRectF in = r.adjusted(3, 3, -3, -3);
  if (up) {
    p.drawPolyline(
        QPolygonF({QPointF(in.left(), in.bottom() - 2), QPointF(in.center().x(), in.top() + 2),
                   QPointF(in.right(), in.bottom() - 2)}));
  } else {
    p.drawPolyline(
        QPolygonF({QPointF(in.right() - 2, in.top()), QPointF(in.left() + 2, in.center().y()),
                   QPointF(in.right() - 2, in.bottom())}));
  }
}

// On: a filled disc with no outline and a white check. Off: only a kLight ring. The check's points
// ignore r.x() and r.y(), so they hold only for a rectangle at the origin. For 18×18 they are
// about (5.0, 9.4), (7.9, 12.2) and (13.0, 6.5).
void tick(QPainter& p, QRectF r, bool on) {
  p.setPen(on ? Qt::NoPen : QPen(kLight, 1.5));
  p.setBrush(on ? QBrush(QColor(130, 123, 255)) : Qt::NoBrush);
  p.drawEllipse(r.adjusted(1, 1, -1, -1));
  if (on) {
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(r.width() * 0.28, r.height() * 0.52),
                              QPointF(r.width() * 0.44, r.height() * 0.68),
                              QPointF(r.width() * 0.72, r.height() * 0.36)}));
  }
}

}  // namespace

namespace {

// Pictures of the login screens: the brand picture, field icons, provider badges (a coloured
// disc with a letter, no maker's marks).
void addLoginArt(std::map<QString, Art>& a) {
  // Six translucent ellipses share the centre (123.2, 372). Horizontal radii are 60 + 38·i, up to
  // 250, each 0.55 as tall. Alpha is 18 + 6·i, up to 48, so the overlap brightens toward the
  // middle. The bolt's corners are absolute and fit only the 352×600 size.
  a["ic_login_left_bg"] = {352, 600, [](QPainter& p, QRectF r) {
                             QLinearGradient g(r.topLeft(), r.bottomRight());
                             g.setColorAt(0, QColor(46, 40, 110));
                             g.setColorAt(1, QColor(120, 52, 120));
                             p.fillRect(r, g);
                             p.setPen(Qt::NoPen);
                             for (int i = 0; i < 6; ++i) {
                               p.setBrush(QColor(255, 255, 255, 18 + i * 6));
                               const double s = 60 + i * 38;
                               p.drawEllipse(QPointF(r.width() * 0.35, r.height() * 0.62), s,
                                             s * 0.55);
                             }
                             QPainterPath path;
                             path.moveTo(170, 180);
                             path.lineTo(120, 300);
                             path.lineTo(165, 300);
                             path.lineTo(150, 400);
                             path.lineTo(225, 270);
                             path.lineTo(178, 270);
                             path.closeSubpath();
                             p.fillPath(path, QColor(255, 255, 255, 220));
                           }};
  // A white 24 px disc, then an 80×8 rounded bar 8 px to its right, both centred in the 32 px
  // height.
  a["ic_logo_light"] = {120, 32, [](QPainter& p, QRectF r) {
                          p.setPen(Qt::NoPen);
                          p.setBrush(Qt::white);
                          p.drawEllipse(QRectF(r.x(), r.y() + 4, 24, 24));
                          p.drawRoundedRect(QRectF(r.x() + 32, r.y() + 12, 80, 8), 4, 4);
                        }};
  a["ic_email"] = {21, 21, [](QPainter& p, QRectF r) {
                     p.setPen(QPen(kLight, 1.5));
                     // Inset 2 px at the sides and 5 px at the top and bottom: a 17×11 rectangle
                     // from (2, 5). The two lines from its top corners to its centre form the
                     // flap.
                     const QRectF env = r.adjusted(2, 5, -2, -5);
                     p.drawRect(env);
                     p.drawLine(env.topLeft(), env.center());
                     p.drawLine(env.topRight(), env.center());
                   }};
  a["ic_data"] = {21, 21, [](QPainter& p, QRectF r) {
                    p.setPen(QPen(kLight, 1.5));
                    p.drawRoundedRect(r.adjusted(4, 9, -4, -2), 2, 2);
                    // Angles 0 to 180·16 draw the upper half of the ellipse, above the rounded
                    // body that starts at y = 9.
                    p.drawArc(r.adjusted(6, 2, -6, -8), 0, 180 * 16);
                  }};
  // One row per badge: its image name, its disc colour and its single letter.
  const struct {
    const char* name;
    QColor colour;
    const char* letter;
  } badges[] = {
      {"ic_login_wc", QColor(40, 180, 80), "W"},       {"ic_login_qq", QColor(30, 140, 220), "Q"},
      {"ic_login_facebook", QColor(60, 90, 160), "f"}, {"ic_login_ins", QColor(200, 70, 130), "i"},
      {"ic_login_gg", QColor(220, 80, 60), "G"},       {"ic_login_tt", QColor(40, 160, 230), "t"},
      {"ic_login_sina", QColor(220, 60, 50), "S"},     {"ic_login_line", QColor(0, 185, 0), "L"},
      {"ic_login_kakao", QColor(250, 220, 0), "K"}};
  for (const auto& b : badges) {
    const QColor colour = b.colour;
    const QString letter = QString::fromLatin1(b.letter);
    // colour and letter are copied into the lambda because b belongs to the loop and the function
    // is called later from main().
    a[b.name] = {84, 84, [colour, letter](QPainter& p, QRectF r) {
                   p.setPen(Qt::NoPen);
                   p.setBrush(colour);
                   p.drawEllipse(r.adjusted(2, 2, -2, -2));
                   QFont f;
                   // A 44 px bold letter on an 84 px disc, centred on the whole image.
                   f.setPixelSize(44);
                   f.setBold(true);
                   p.setFont(f);
                   // Qt's HSL lightness is (max + min) / 2 over the channels. (250, 220, 0) gives
                   // 125, for example, so it gets white. Only a disc above 160 would get the dark
                   // letter.
                   p.setPen(colour.lightness() > 160 ? QColor(40, 30, 20) : Qt::white);
                   p.drawText(r, Qt::AlignCenter, letter);
                 }};
  }
}

// Pictures of the phone forms and binding panels.
void addPhoneArt(std::map<QString, Art>& a) {
  // A tall outline inset 5 px at the sides and 1.5 px at the top and bottom (11×18), with a short
  // stroke from x 9 to 12 near its bottom edge at y 16.5.
  a["ic_account"] = {21, 21, [](QPainter& p, QRectF r) {
                       p.setPen(QPen(kLight, 1.5));
                       p.setBrush(Qt::NoBrush);
                       p.drawRoundedRect(r.adjusted(5, 1.5, -5, -1.5), 2.5, 2.5);
                       p.drawLine(QPointF(9, 16.5), QPointF(12, 16.5));
                     }};
  // The same shape as cross() with a 4 px inset, but with a 2 px pen and always kLight.
  a["ic_close_dark"] = {20, 20, [](QPainter& p, QRectF r) {
                          p.setPen(QPen(kLight, 2, Qt::SolidLine, Qt::RoundCap));
                          p.drawLine(r.topLeft() + QPointF(4, 4), r.bottomRight() - QPointF(4, 4));
                          p.drawLine(r.topRight() + QPointF(-4, 4),
                                     r.bottomLeft() + QPointF(4, -4));
                        }};
  a["ic_bind_success"] = {
      65, 65, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        // The disc is filled with the gradient over the whole 65×65 image. The check's corners are
        // absolute and fit that size.
        p.setBrush(accent(r));
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath mark;
        mark.moveTo(18, 34);
        mark.lineTo(28, 44);
        mark.lineTo(47, 23);
        // The brush is cleared before drawPath; otherwise the open check path would also be filled
        // with the accent gradient still set from the disc.
        p.setBrush(Qt::NoBrush);
        p.drawPath(mark);
      }};
  // The same background gradient as ic_login_left_bg. Five ellipses share the centre (113, 290),
  // with radii 40 + 26·i and each 0.6 as tall. The shield's absolute corners are symmetric about x
  // = 113, half of the 226 px width.
  a["ad"] = {226, 500, [](QPainter& p, QRectF r) {
               QLinearGradient g(r.topLeft(), r.bottomRight());
               g.setColorAt(0, QColor(46, 40, 110));
               g.setColorAt(1, QColor(120, 52, 120));
               p.fillRect(r, g);
               p.setPen(Qt::NoPen);
               for (int i = 0; i < 5; ++i) {
                 p.setBrush(QColor(255, 255, 255, 16 + i * 6));
                 const double s = 40 + i * 26;
                 p.drawEllipse(QPointF(r.width() * 0.5, r.height() * 0.58), s, s * 0.6);
               }
               QPainterPath shield;
               shield.moveTo(113, 190);
               shield.lineTo(153, 205);
               shield.cubicTo(153, 255, 133, 280, 113, 292);
               shield.cubicTo(93, 280, 73, 255, 73, 205);
               shield.closeSubpath();
               p.fillPath(shield, QColor(255, 255, 255, 220));
             }};
}

// Country flags of the line list, 28 by 20, named by the file name the service sends without
// its extension ("flag_jp.png" -> "flag_jp"); simplified shapes.
void addFlagArt(std::map<QString, Art>& a) {
  // Turns a colour list into a painter of equal stripes, copied into the lambda by value. Three
  // vertical bands on 28 px are 9.33 px wide and start at 0, 9.33 and 18.67; antialiasing blends
  // the fractional edges.
  auto bands = [](std::vector<QColor> colours, bool vertical) {
    return [colours, vertical](QPainter& p, QRectF r) {
      // n is a double so k / n is not integer division, which would give 0 for every band before
      // the last.
      const double n = static_cast<double>(colours.size());
      for (size_t i = 0; i < colours.size(); ++i) {
        const double k = static_cast<double>(i);
        const QRectF band =
            vertical ? QRectF(r.left() + r.width() * k / n, r.top(), r.width() / n, r.height())
                     : QRectF(r.left(), r.top() + r.height() * k / n, r.width(), r.height() / n);
        p.fillRect(band, colours[i]);
      }
    };
  };
  // Shared by the flag_sg and flag_us painters, which capture them by value.
  const QColor red(206, 17, 38), white(Qt::white), blue(0, 56, 147);
  a["flag_de"] = {28, 20, bands({QColor(0, 0, 0), QColor(221, 0, 0), QColor(255, 206, 0)}, false)};
  a["flag_fr"] = {28, 20, bands({QColor(0, 85, 164), white, QColor(239, 65, 53)}, true)};
  a["flag_it"] = {28, 20, bands({QColor(0, 146, 70), white, QColor(206, 43, 55)}, true)};
  a["flag_nl"] = {28, 20, bands({QColor(174, 28, 40), white, QColor(33, 70, 139)}, false)};
  a["flag_jp"] = {28, 20, [](QPainter& p, QRectF r) {
                    p.fillRect(r, QColor(214, 214, 222));  // a rim: white on the white list
                    p.fillRect(r.adjusted(0.5, 0.5, -0.5, -0.5), Qt::white);
                    p.setPen(Qt::NoPen);
                    p.setBrush(QColor(188, 0, 45));
                    // The radius is 30% of the height: a 6 px disc radius on the 20 px flag.
                    p.drawEllipse(r.center(), r.height() * 0.3, r.height() * 0.3);
                  }};
  a["flag_sg"] = {28, 20, [red, white](QPainter& p, QRectF r) {
                    p.fillRect(QRectF(r.left(), r.top(), r.width(), r.height() / 2), red);
                    p.fillRect(QRectF(r.left(), r.center().y(), r.width(), r.height() / 2), white);
                    p.setPen(Qt::NoPen);
                    p.setBrush(white);
                    // The red disc drawn 1.5 px to the right of the white one covers most of it
                    // and leaves a thin white crescent on its left.
                    p.drawEllipse(QPointF(r.left() + 6, r.top() + 5), 3.5, 3.5);
                    p.setBrush(red);
                    p.drawEllipse(QPointF(r.left() + 7.5, r.top() + 5), 3.2, 3.2);
                  }};
  a["flag_us"] = {28, 20, [red, white, blue](QPainter& p, QRectF r) {
                    // 13 stripes of 20/13 ≈ 1.54 px, red for even i and white for odd i. The blue
                    // block is 40% of the width (11.2 px) and 7 stripes tall (≈ 10.8 px).
                    const double stripe = r.height() / 13;
                    for (int i = 0; i < 13; ++i)
                      p.fillRect(QRectF(r.left(), r.top() + stripe * i, r.width(), stripe),
                                 i % 2 ? white : red);
                    p.fillRect(QRectF(r.left(), r.top(), r.width() * 0.4, stripe * 7), blue);
                  }};
}

// Builds the name → artwork map that main() looks names up in. Assigning through operator[]
// replaces an entry of the same name, so a later helper would overwrite an earlier entry.
std::map<QString, Art> catalogue() {
  std::map<QString, Art> a;
  a["ic_error"] = {64, 64, [](QPainter& p, QRectF r) {
                     p.setBrush(QColor(255, 59, 48));
                     p.setPen(Qt::NoPen);
                     p.drawEllipse(r.adjusted(2, 2, -2, -2));
                     p.setBrush(Qt::white);
                     // Absolute coordinates for 64×64: the bar spans x 29 to 35 and the dot x 28.5
                     // to 35.5, both centred on x = 32.
                     p.drawRoundedRect(QRectF(29, 14, 6, 26), 3, 3);
                     p.drawEllipse(QRectF(28.5, 44, 7, 7));
                   }};
  a["ic_logo"] = {56, 56, [](QPainter& p, QRectF r) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(accent(r));
                    p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 14, 14);
                    QPainterPath g;
                    // For 56×56 the centre is (28, 28). The ring is a 15 px circle less a 9 px
                    // hole, leaving a 6 px band. The cut removes (28, 13) to (44, 25) from its
                    // upper right, and the bar (28, 26) to (43, 31) is added back. The operations
                    // apply left to right.
                    g.addEllipse(r.center(), 15, 15);
                    QPainterPath hole;
                    hole.addEllipse(r.center(), 9, 9);
                    QPainterPath cut;
                    cut.addRect(QRectF(r.center().x(), r.center().y() - 15, 16, 12));
                    QPainterPath bar;
                    bar.addRect(QRectF(r.center().x(), r.center().y() - 2, 15, 5));
                    p.fillPath(g.subtracted(hole).subtracted(cut).united(bar), Qt::white);
                  }};
  // Each name gets a plain and a "_highlighted" entry, such as "ic_more" and
  // "ic_more_highlighted". Shapes switch from kGray to the gradient; the stroke glyphs switch from
  // kGray to white.
  for (bool hi : {false, true}) {
    const QString suffix = hi ? "_highlighted" : "";
    a["ic_accelerate" + suffix] = {30, 30, [hi](QPainter& p, QRectF r) { bolt(p, r, hi); }};
    a["topup" + suffix] = {30, 30, [hi](QPainter& p, QRectF r) { gem(p, r, hi); }};
    a["ic_more" + suffix] = {30, 30, [hi](QPainter& p, QRectF r) { person(p, r, hi); }};
    a["ic_close" + suffix] = {16, 16,
                              [hi](QPainter& p, QRectF r) { cross(p, r, hi ? Qt::white : kGray); }};
    a["ic_exit" + suffix] = {24, 24,
                             [hi](QPainter& p, QRectF r) { power(p, r, hi ? Qt::white : kGray); }};
  }
  // Three ring variants: white, kLight (disconnected), and white with the corner square (busy).
  a["ic_status"] = {22, 22, [](QPainter& p, QRectF r) { status(p, r, Qt::white, false); }};
  a["ic_status_disconnected"] = {22, 22,
                                 [](QPainter& p, QRectF r) { status(p, r, kLight, false); }};
  a["ic_status_busy"] = {22, 22, [](QPainter& p, QRectF r) { status(p, r, Qt::white, true); }};
  a["ic_accelerate_normal"] = {180, 180, [](QPainter& p, QRectF r) {
                                 p.setPen(QPen(QColor(60, 56, 90), 3));
                                 p.setBrush(QColor(36, 33, 56));
                                 p.drawEllipse(r.adjusted(4, 4, -4, -4));
                                 // The bolt box is inset 50 px and 40 px: 80×100 in the middle,
                                 // with the gradient spanning only that box.
                                 bolt(p, r.adjusted(50, 40, -50, -40), true);
                               }};
  a["ic_top_kefu"] = {16, 16, [](QPainter& p, QRectF r) {
                        p.setPen(Qt::NoPen);
                        p.setBrush(kLight);
                        // A rounded box with a triangle below its left side, in absolute
                        // coordinates. The (void)r keeps the unused parameter from drawing a
                        // warning.
                        p.drawRoundedRect(QRectF(1, 2, 14, 10), 3, 3);
                        p.drawPolygon(QPolygonF({QPointF(4, 11), QPointF(4, 15), QPointF(8, 11)}));
                        (void)r;
                      }};
  a["ic_top_share"] = {16, 16, [](QPainter& p, QRectF) {
                         p.setPen(QPen(kLight, 1.4));
                         p.setBrush(kLight);
                         p.drawLine(QPointF(4, 8), QPointF(12, 3));
                         p.drawLine(QPointF(4, 8), QPointF(12, 13));
                         // The brush is kLight, so each of the three dots is filled as well as
                         // outlined by the pen.
                         for (QPointF c : {QPointF(4, 8), QPointF(12, 3), QPointF(12, 13)})
                           p.drawEllipse(c, 2.2, 2.2);
                       }};
  a["ic_top_set"] = {16, 16, [](QPainter& p, QRectF r) {
                       p.setPen(QPen(kLight, 2.4, Qt::SolidLine, Qt::RoundCap));
                       // Four lines through the centre at 0°, 45°, 90° and 135° make eight spokes
                       // 7 px long. save() and restore() undo each translate and rotate, so the
                       // rotations do not add up.
                       for (int i = 0; i < 4; ++i) {
                         p.save();
                         p.translate(r.center());
                         p.rotate(45 * i);
                         p.drawLine(QPointF(0, -7), QPointF(0, 7));
                         p.restore();
                       }
                       p.setPen(Qt::NoPen);
                       p.setBrush(kLight);
                       p.drawEllipse(r.center(), 5, 5);
                       // The middle is filled with a dark colour, not cleared, so the image stays
                       // opaque there.
                       p.setBrush(QColor(31, 29, 50));
                       p.drawEllipse(r.center(), 2.2, 2.2);
                     }};
  a["ic_hot_rec"] = {109, 33, [](QPainter& p, QRectF r) {
                       p.setPen(Qt::NoPen);
                       p.setBrush(accent(r));
                       // A corner radius of 15 on a 31 px tall pill makes its ends nearly round.
                       // The text uses the painter's default font, made bold at 14 px.
                       p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 15, 15);
                       p.setPen(Qt::white);
                       QFont f = p.font();
                       f.setPixelSize(14);
                       f.setBold(true);
                       p.setFont(f);
                       p.drawText(r, Qt::AlignCenter, "HOT");
                     }};
  a["ic_location"] = {8, 10, [](QPainter& p, QRectF) {
                        QPainterPath pin;
                        // A 7 px circle united with a triangle whose tip reaches y = 10, the
                        // image's bottom edge. A dark dot of radius 1.5 is then drawn at the
                        // circle's centre.
                        pin.addEllipse(QRectF(0.5, 0.5, 7, 7));
                        QPainterPath tip;
                        tip.moveTo(1.2, 5.5);
                        tip.lineTo(4, 10);
                        tip.lineTo(6.8, 5.5);
                        tip.closeSubpath();
                        p.fillPath(pin.united(tip), QColor(110, 110, 148));
                        p.setBrush(QColor(31, 29, 50));
                        p.setPen(Qt::NoPen);
                        p.drawEllipse(QPointF(4, 4), 1.5, 1.5);
                      }};
  a["ic_line_selected"] = {18, 18, [](QPainter& p, QRectF r) { tick(p, r, true); }};
  a["ic_line_normal"] = {18, 18, [](QPainter& p, QRectF r) { tick(p, r, false); }};
  a["ic_line_arrow_left"] = {14, 14, [](QPainter& p, QRectF r) { chevron(p, r, false); }};
  a["ic_line_arrow_top"] = {14, 14, [](QPainter& p, QRectF r) { chevron(p, r, true); }};
  a["ic_line_change"] = {
      64, 64, [](QPainter& p, QRectF r) {
        p.setPen(Qt::NoPen);
        p.setBrush(accent(r));
        p.drawEllipse(r.adjusted(2, 2, -2, -2));
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Two arrows: the upper one at y = 26 points right with its head at x = 46, the lower one
        // at y = 40 points left with its head at x = 18. Each head reaches 6 px back and 6 px
        // aside.
        p.drawLine(QPointF(18, 26), QPointF(46, 26));
        p.drawPolyline(QPolygonF({QPointF(40, 20), QPointF(46, 26), QPointF(40, 32)}));
        p.drawLine(QPointF(18, 40), QPointF(46, 40));
        p.drawPolyline(QPolygonF({QPointF(24, 34), QPointF(18, 40), QPointF(24, 46)}));
      }};
  a["ic_node_country_all"] = {28, 20, [](QPainter& p, QRectF r) {
                                p.setPen(QPen(QColor(130, 123, 255), 1.5));
                                p.setBrush(Qt::NoBrush);
                                // A 17 px circle centred horizontally (x 5.5 to 22.5, y 1.5 to
                                // 18.5), an 8 px wide inner ellipse inset 4.5 px at the sides, and
                                // a line across its middle.
                                const QRectF globe(r.center().x() - 8.5, 1.5, 17, 17);
                                p.drawEllipse(globe);
                                p.drawEllipse(globe.adjusted(4.5, 0, -4.5, 0));
                                p.drawLine(QPointF(globe.left(), globe.center().y()),
                                           QPointF(globe.right(), globe.center().y()));
                              }};
  // The helpers add their entries to the same map after the ones above.
  addLoginArt(a);
  addPhoneArt(a);
  addFlagArt(a);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  // The application object is created first because the font and text painting used by several
  // entries need it.
  QGuiApplication app(argc, argv);
  // At least one name is required. Exit code 2 means bad usage; exit code 1 means an unknown name
  // or a file that could not be written.
  if (argc < 3) {
    std::fprintf(stderr, "usage: gelmora_artwork <folder> <name>...\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  // The folder and any missing parents are created. The result is not checked: if this fails, the
  // first save fails and main returns 1.
  QDir().mkpath(folder);
  const auto art = catalogue();
  // Names are handled in order, and the first unknown or unwritable one ends the run. Files
  // already saved for earlier names stay in the folder.
  for (int i = 2; i < argc; ++i) {
    const QString name = QString::fromLocal8Bit(argv[i]);
    auto it = art.find(name);
    if (it == art.end()) {
      std::fprintf(stderr, "gelmora_artwork: no artwork named %s\n", argv[i]);
      return 1;
    }
    // Transparent fill first, so everything the painter leaves untouched is fully clear in the
    // PNG.
    QImage image(it->second.w, it->second.h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      // The painter lives in its own block so it has finished with the image before save() reads
      // it.
      QPainter p(&image);
      // Antialiasing blends the fractional coordinates and the circles into smooth edges.
      p.setRenderHint(QPainter::Antialiasing);
      it->second.draw(p, QRectF(0, 0, it->second.w, it->second.h));
    }
    // Written as <folder>/<name>.png; the ".png" suffix chooses the format.
    if (!image.save(folder + "/" + name + ".png")) {
      std::fprintf(stderr, "gelmora_artwork: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
