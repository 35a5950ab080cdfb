#pragma once
// Ends the application: leaves the Qt event loop with the status, or exits at once when no loop
// runs yet.
#include <functional>

#include "gelmora/Application/ProcessControl.h"

namespace gelmora::ui {

class QtProcessControl : public ProcessControl {
 public:
  void exit(int status) override;
  // The program's last steps, run before an exit at once (no loop to leave, so what follows the
  // loop never runs); they answer whether every thread they end has ended. Empty: none.
  static void setLastSteps(std::function<bool()> steps);
};

}  // namespace gelmora::ui
