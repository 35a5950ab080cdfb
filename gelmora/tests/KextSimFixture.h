#pragma once
// The filter core on the simulated kernel behind the real control socket: tamseld-sim in a
// private run folder, driven through its admin socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "gelmora/Service/Tools/Utils.h"
#include "platform/kctl/Client.h"
#include "platform/kctl/wire.h"
#include "tamsel/kctl_abi.h"

class KextSimFixture : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/accel-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    run_ = tmpl;
    ::setenv("TAMSEL_RUN_DIR", run_.c_str(), 1);
  }
  void TearDown() override {
    StopDaemon();
    std::filesystem::remove_all(run_);
    ::unsetenv("TAMSEL_RUN_DIR");
  }
  void StartDaemon() {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::execl(TAMSELD_SIM_PATH, "tamseld-sim", "--foreground", nullptr);
      ::_exit(127);
    }
    // The daemon's own start-up, not a timer of ours (30 s guard).
    for (int i = 0; i < 3000; ++i) {
      std::string p;
      if (platform::kctl::resolve(tamsel::abi::kControlName, &p) == 0 &&
          std::filesystem::exists(
              platform::kctl::wire::admin_path(run_, tamsel::abi::kControlName)))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "tamseld-sim did not come up";
  }
  void StopDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Admin(const std::string& cmd) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = platform::kctl::wire::admin_path(run_, tamsel::abi::kControlName);
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return "connect failed";
    }
    ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Polls the daemon (another process) until `done` holds for its stats; false after ~30 s.
  bool WaitStats(const std::function<bool(const std::string&)>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done(Admin("stats"))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static std::string Hex(const void* data, size_t len) {
    static const char* d = "0123456789abcdef";
    std::string out;
    auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) {
      out += d[p[i] >> 4];
      out += d[p[i] & 15];
    }
    return out;
  }

  // A stand-in for the loader in the run folder, given to Utils: it appends `recorded` (shell
  // text such as "$1" or "$*") to <run>/loader-calls; when `startsFilter`, "load" starts
  // tamseld-sim unless <run>/no-load exists, and "unload" stops it (slowly when <run>/slow-unload
  // exists); a "load" or "unload" starts its work only once <run>/held-load or <run>/held-unload is
  // gone, as one waiting on the real loader's lock; an "unload" while <run>/unload-answers has
  // lines refuses as the real loader does, the filter left running: the first line (the loader's
  // message) on standard error, taken from the file, and 1. Like the real loader, "load" waits for
  // the simulator's readiness byte (written once its control answers, which it publishes after its
  // admin socket, once the filter runs) and returns 0 once the control answers a probe; when the
  // simulator ended without the byte, or after a 30 s safety deadline, it stops what it started and
  // returns 1.
  void WriteFakeLoader(const std::string& recorded, bool startsFilter) {
    std::string path = run_ + "/zandrel";
    std::ofstream f(path);
    f << "#!/bin/sh\necho \"" << recorded << "\" >> '" << run_ << "/loader-calls'\n";
    // Held as one waiting on the real loader's lock, while <run>/held-<call> exists (30 s at most).
    f << "end=$(($(date +%s) + 30))\n"
      << "while [ -f '" << run_ << "/held-'\"$1\" ] && [ \"$(date +%s)\" -lt \"$end\" ]; do\n"
      << "  sleep 0.01\n"
      << "done\n";
    const std::string answers = run_ + "/unload-answers";
    f << "if [ \"$1\" = unload ] && [ -s '" << answers << "' ]; then\n"
      << "  head -n 1 '" << answers << "' >&2; sed -i 1d '" << answers << "'; exit 1\n"
      << "fi\n";
    if (startsFilter) {
      const std::string admin = platform::kctl::wire::admin_path(run_, tamsel::abi::kControlName);
      const std::string fifo = run_ + "/ready.fifo";
      f << "if [ \"$1\" = load ] && [ ! -f '" << run_ << "/no-load' ]; then\n"
        << "  rm -f '" << fifo << "'; mkfifo '" << fifo << "'\n"
        << "  '" << TAMSELD_SIM_PATH << "' --foreground --ready-fd 3 >/dev/null 2>&1 3>'" << fifo
        << "' &\n"
        << "  p=$!; echo $p > '" << run_ << "/sim.pid'\n"
        << "  ready=$(timeout 30 head -c 1 '" << fifo << "'); rm -f '" << fifo << "'\n"
        << "  [ \"$ready\" = 1 ] && [ -n \"$('" << TAMSELSTAT_PATH << "' -l -b "
        << tamsel::abi::kControlName << ")\" ] && exit 0\n"
        << "  kill $p 2>/dev/null; rm -f '" << run_ << "/sim.pid'; exit 1\n"
        << "fi\n"
        << "if [ \"$1\" = unload ] && [ -f '" << run_ << "/slow-unload' ]; then sleep 0.3; fi\n"
        << "if [ \"$1\" = unload ] && [ -f '" << run_ << "/sim.pid' ]; then\n"
        << "  p=$(cat '" << run_ << "/sim.pid'); rm -f '" << run_ << "/sim.pid'\n"
        << "  end=$(($(date +%s) + 30))\n"
        << "  while [ \"$(date +%s)\" -lt \"$end\" ]; do\n"
        << "    kill $p 2>/dev/null; [ -S '" << admin << "' ] || exit 0; sleep 0.01\n"
        << "  done\n"
        << "fi\n";
    }
    f.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    Utils::setZandrelPath(path);
  }
  // What the fake loader recorded, one "call;" each.
  std::string LoaderCalls() const {
    std::ifstream in(run_ + "/loader-calls");
    std::string all, l;
    while (std::getline(in, l)) all += l + ";";
    return all;
  }

  std::string run_;
  pid_t pid_ = -1;
};
