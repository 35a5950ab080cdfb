#pragma once
// Images of the application by name, from the resources (:/images/<name>.png, our own artwork).
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QStringList>
#include <string_view>

namespace gelmora::ui::Images {

// The image, or a null pixmap (logged) when there is none of that name.
QPixmap named(std::string_view name);
QIcon icon(std::string_view name);
// Decoding ahead of need: read() decodes the image on any thread (a null image when there is
// none of that name); keep(), on the GUI thread, puts it where named() finds it.
QImage read(std::string_view name);
void keep(std::string_view name, QImage image);
// True when the resources hold an image of that name.
bool exists(std::string_view name);
// Every image name in the resources.
QStringList names();

}  // namespace gelmora::ui::Images
