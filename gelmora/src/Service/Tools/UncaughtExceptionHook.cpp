#include "gelmora/Service/Tools/UncaughtExceptionHook.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <exception>

namespace {

// Read by whichever thread terminates.
std::atomic<std::terminate_handler> gPreviousHandler{nullptr};

}  // namespace

void STLoggerInstallUncaughtExceptionHandler() {
  const std::terminate_handler previous = std::set_terminate(STHandleException);
  // A second install would otherwise remember the hook itself and call it forever.
  if (previous != STHandleException) gPreviousHandler.store(previous);
}

void STHandleException() {
  if (const std::terminate_handler previous = gPreviousHandler.load()) previous();
  std::abort();
}

void STLoggerPrintCallStack() {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  if (char** symbols = ::backtrace_symbols(frames, count)) std::free(symbols);
}
