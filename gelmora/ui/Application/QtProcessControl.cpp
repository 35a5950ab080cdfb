#include "ui/Application/QtProcessControl.h"

#include <QCoreApplication>
#include <QThread>
#include <utility>

#include "gelmora/Core/WayOut.h"

namespace gelmora::ui {

namespace {
std::function<bool()>& lastSteps() {
  static std::function<bool()> steps;
  return steps;
}
}  // namespace

void QtProcessControl::setLastSteps(std::function<bool()> steps) { lastSteps() = std::move(steps); }

void QtProcessControl::exit(int status) {
  auto* app = QCoreApplication::instance();
  // QCoreApplication::exit does nothing before the loop runs; the status must not be lost.
  if (app && app->thread()->loopLevel() > 0) {
    QCoreApplication::exit(status);
  } else {
    auto steps = std::exchange(lastSteps(), nullptr);
    const bool ended = !steps || steps();
    gelmora::endProcess(status, !ended);
  }
}

}  // namespace gelmora::ui
