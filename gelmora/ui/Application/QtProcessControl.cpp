#include "ui/Application/QtProcessControl.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>
#include <utility>

namespace gelmora::ui {

namespace {
std::function<void()>& lastSteps() {
  static std::function<void()> steps;
  return steps;
}
}  // namespace

void QtProcessControl::setLastSteps(std::function<void()> steps) { lastSteps() = std::move(steps); }

void QtProcessControl::exit(int status) {
  auto* app = QCoreApplication::instance();
  // QCoreApplication::exit does nothing before the loop runs; the status must not be lost.
  if (app && app->thread()->loopLevel() > 0) {
    QCoreApplication::exit(status);
  } else {
    if (auto steps = std::exchange(lastSteps(), nullptr)) steps();
    std::exit(status);
  }
}

}  // namespace gelmora::ui
