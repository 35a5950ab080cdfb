// single_instance_probe FOLDER [HANDOVER_MS]: claims the one-copy lock in FOLDER as the program
// entry does (the lock before the application object, the socket after it). Prints "first" and
// waits (printing "activated" for each later copy), or prints "second" and ends with 0. Its log
// lines are printed as "log: ...". On its standard input, "end" begins its way out ("ending"
// printed: later copies are told so), "quit" ends its loop ("loop ended" printed); it then ends at
// the end of the input, as the program ends once its last steps after the loop are done.
// HANDOVER_MS shortens the bound of a hand-over to a running copy.
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SingleInstance.h"
#include "gelmora/Core/Log.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  gelmora::setLogSink([](const std::string& line) {
    std::printf("log: %s\n", line.c_str());
    std::fflush(stdout);
  });
  gelmora::app::SingleInstance instance(QString::fromLocal8Bit(argv[1]));
  if (argc == 3) instance.setHandOverLimit(std::atoi(argv[2]));
  instance.lock();
  QCoreApplication application(argc, argv);
  if (!instance.claim()) {
    std::printf("second\n");
    return 0;
  }
  QObject::connect(&instance, &gelmora::app::SingleInstance::activateRequested, [] {
    std::printf("activated\n");
    std::fflush(stdout);
  });
  bool ending = false;
  instance.setEnding([&ending] { return ending; });
  std::string input;
  QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&commands, &QSocketNotifier::activated, [&] {
    char buf[64];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      commands.setEnabled(false);
      return;
    }
    input.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
      const std::string command = input.substr(0, end);
      if (command == "end") {
        ending = true;
        std::printf("ending\n");
        std::fflush(stdout);
      } else if (command == "quit") {
        QCoreApplication::exit(0);
      }
    }
  });
  std::printf("first\n");
  std::fflush(stdout);
  const int status = application.exec();
  instance.setEnding([] { return true; });
  std::printf("loop ended\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return status;
}
