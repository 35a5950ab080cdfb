#pragma once
// What the first window needs from the toolkit, made ready while the program entry waits for its
// start-up checks: the sign-in screen's images decoded and the font database filled, on a thread
// of their own, and the default font's engine on the GUI thread. The first screen's making would
// otherwise pay for all three after the checks.
#include <QImage>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gelmora::app {

class StartupWarmUp {
 public:
  // Starts the thread; the application object must exist.
  StartupWarmUp();
  // Waits for the thread; what it made is dropped unless finish() took it.
  ~StartupWarmUp();
  StartupWarmUp(const StartupWarmUp&) = delete;
  StartupWarmUp& operator=(const StartupWarmUp&) = delete;

  // GUI thread, while the checks run: loads the default font's engine (its cache is the
  // thread's own).
  void warmFonts();
  // GUI thread, before the first screen is made: waits for the thread and hands its images to
  // the image cache.
  void finish();

  // The images decoded ahead: the sign-in screen's (every start shows it first, until a stored
  // session has been checked) and the tray's status image.
  static const std::vector<const char*>& images();

 private:
  std::vector<std::pair<const char*, QImage>> decoded_;
  std::thread thread_;
};

}  // namespace gelmora::app
