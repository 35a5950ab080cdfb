/*
 * Ends the process with status: a normal exit when no abandoned thread remains, otherwise a log
 * line, flushed output and _exit without static teardown.
 */
#include "gelmora/Core/WayOut.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "gelmora/Core/Log.h"
#include "gelmora/Service/Tools/LOG.h"

namespace gelmora {

void endProcess(int status, bool threadsLeft) {
  if (!threadsLeft) std::exit(status);
  logLine("a thread given up on still runs: the program ends without tearing down what it uses");
  LOG::flushConsole();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace gelmora
