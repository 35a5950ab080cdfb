#include "StartupWarmUp.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>

#include "ui/Kit/Images.h"

namespace gelmora::app {

const std::vector<const char*>& StartupWarmUp::images() {
  static const std::vector<const char*> names{
      "ic_login_left_bg",  "ic_logo_light", "ic_login_wc", "ic_login_qq", "ic_login_sina",
      "ic_login_facebook", "ic_login_ins",  "ic_login_gg", "ic_login_tt", "ic_login_line",
      "ic_login_kakao",    "ic_email",      "ic_data",     "ic_status"};
  return names;
}

StartupWarmUp::StartupWarmUp() {
  thread_ = std::thread([this] {
    for (const char* name : images()) decoded_.emplace_back(name, ui::Images::read(name));
    // The font database is shared by every thread: filling it (the font configuration read and
    // the fonts listed) here spares the first text laid out on the GUI thread.
    (void)QFontDatabase::families();
  });
}

StartupWarmUp::~StartupWarmUp() {
  if (thread_.joinable()) thread_.join();
}

void StartupWarmUp::warmFonts() { (void)QFontMetrics(QApplication::font()).height(); }

void StartupWarmUp::finish() {
  if (thread_.joinable()) thread_.join();
  for (auto& [name, image] : decoded_) ui::Images::keep(name, std::move(image));
  decoded_.clear();
}

}  // namespace gelmora::app
