/*
 * Loads named PNGs from the :/images resource folder and shares decoded pixmaps through
 * QPixmapCache, keyed by resource path. named(), keep() and icon() therefore meet on one cache
 * entry per name.
 */
#include "ui/Kit/Images.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QPixmapCache>

#include "gelmora/Core/Log.h"

namespace gelmora::ui::Images {

namespace {
QString pathOf(std::string_view name) {
  return QStringLiteral(":/images/%1.png").arg(QString::fromUtf8(name.data(), name.size()));
}
}  // namespace

QPixmap named(std::string_view name) {
  const QString path = pathOf(name);
  QPixmap pixmap;
  // The cache is checked first; QPixmapCache may evict entries, in which case the file is loaded
  // again.
  if (QPixmapCache::find(path, &pixmap)) return pixmap;
  if (name.empty() || !pixmap.load(path)) {
    gelmora::logLine("image missing: " + std::string(name));
    return {};
  }
  QPixmapCache::insert(path, pixmap);
  return pixmap;
}

QImage read(std::string_view name) {
  if (name.empty()) return {};
  QImageReader reader(pathOf(name));
  return reader.read();
}

void keep(std::string_view name, QImage image) {
  if (image.isNull()) return;
  const QString path = pathOf(name);
  QPixmap pixmap;
  // An entry already cached is kept, and the new image is dropped.
  if (!QPixmapCache::find(path, &pixmap))
    QPixmapCache::insert(path, QPixmap::fromImage(std::move(image)));
}

QIcon icon(std::string_view name) {
  const QPixmap pixmap = named(name);
  return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

bool exists(std::string_view name) { return !name.empty() && QFile::exists(pathOf(name)); }

QStringList names() {
  QStringList out;
  for (const QString& file : QDir(QStringLiteral(":/images")).entryList(QDir::Files)) {
    // Only files directly in the folder count, and each name loses its extension.
    if (file.endsWith(QLatin1String(".png"))) out << file.chopped(4);
  }
  return out;
}

}  // namespace gelmora::ui::Images
