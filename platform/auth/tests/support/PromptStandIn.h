#pragma once
// A password prompt nobody answers, in the elevator's place: started with the program to elevate
// as its first argument, it records that it came up and then holds its standard input and output,
// as the real one does while its dialog is up, until it is killed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

namespace platform::auth::testing {

// Whether the process `pid` is gone (reaped), waiting for that at most `limit` (0: looked at once).
inline bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!(::kill(pid, 0) != 0 && errno == ESRCH)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class PromptStandIn {
 public:
  // Writes the stand-in as the program `script`, which any user may run (the elevator runs as the
  // user). Each run writes "pid first-argument" to `record`, aside first and then renamed, so a
  // reader sees all of it or nothing; with a `log`, it first appends its first argument there, a
  // line a run, beside what other stand-ins append.
  PromptStandIn(std::string script, std::string record, const std::string& log = {})
      : script_(std::move(script)), record_(std::move(record)) {
    std::string body = "#!/bin/sh\n";
    if (!log.empty()) body += "printf '%s\\n' \"$1\" >> " + quoted(log) + "\n";
    body += "printf '%s %s\\n' \"$$\" \"$1\" > " + quoted(record_ + ".tmp") + "\n";
    body += "mv " + quoted(record_ + ".tmp") + " " + quoted(record_) + "\n";
    body += "exec sleep 600\n";
    std::ofstream(script_) << body;
    ::chmod(script_.c_str(), 0755);
  }
  ~PromptStandIn() { endIfUp(); }
  PromptStandIn(const PromptStandIn&) = delete;
  PromptStandIn& operator=(const PromptStandIn&) = delete;

  const std::string& path() const { return script_; }

  // Ready for the next run: ends the last one if it is still up and forgets it.
  void forget() {
    endIfUp();
    std::filesystem::remove(record_);
    pid_ = -1;
    asked_.clear();
  }
  // Whether a run came up since the last forget(), looked at once.
  bool cameUp() { return read(); }
  // Waits for a run to come up; true when one did, then pid() and asked() tell which. `limit` is
  // a guard against a hang: a run comes up as soon as it is started.
  bool waitUp(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!read()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  pid_t pid() const { return pid_; }
  // The run's first argument: the program it was asked to run with root rights.
  const std::string& asked() const { return asked_; }

  // Kills the run that came up if it still holds (a test whose wait was never called off would
  // otherwise wait out the prompt); only that process, never another that took its number since.
  void endIfUp() {
    if (pid_ <= 0 && !read()) return;
    // Still the shell reading this script, or the hold it became.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline");
    const std::string command{std::istreambuf_iterator<char>(in), {}};
    const std::string hold = std::string("sleep") + '\0' + "600" + '\0';
    if (command == hold || command.find(script_ + '\0') != std::string::npos) ::kill(pid_, SIGKILL);
  }

 private:
  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  bool read() {
    if (pid_ > 0) return true;
    std::ifstream in(record_);
    pid_t pid = -1;
    std::string asked;
    if (!(in >> pid) || pid <= 0 || in.get() != ' ' || !std::getline(in, asked)) return false;
    pid_ = pid;
    asked_ = asked;
    return true;
  }

  std::string script_, record_;
  pid_t pid_ = -1;
  std::string asked_;
};

}  // namespace platform::auth::testing
