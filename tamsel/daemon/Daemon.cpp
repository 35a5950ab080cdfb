#include "Daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <usage/Usage.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"
#include "platform/auth/Fd.h"
#include "platform/kctl/wire.h"
#include "platform/kern/linux.h"
#include "platform/kern/sim.h"
#include "tamsel/kctl_abi.h"
#include "tamsel/tamsel.h"

namespace tamsel::daemon {

namespace {

namespace wire = platform::kctl::wire;

std::string stats_json(const StatsExtra& extra) {
  TamselStats s = tamsel_stats();
  char ip[INET_ADDRSTRLEN] = "";
  in_addr a{s.client_ip};
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  char buf[1024];
  std::snprintf(
      buf, sizeof buf,
      "{\"attached\":%d,\"lists\":{\"enabled_procname\":%zu,\"black_procname\":%zu,"
      "\"white_rule\":%zu,\"black_rule\":%zu,\"unanalyzed_domain\":%zu,\"intercept_ippacket\":%zu,"
      "\"undetached_so\":%zu,\"dns_rule\":%zu,\"dns_lookup_data\":%zu,\"ip_to_domain\":%zu},"
      "\"server_sockets\":%zu,\"switches\":{\"intercept\":%d,\"tcp\":%d,\"udp\":%d,\"icmp\":%d,"
      "\"dns\":%d,\"reduce_tcp_mss\":%d},\"vni\":%d,\"client_ip\":\"%s\",\"edns_servers\":%d,"
      "\"tcp_mss_local_min\":%d,\"global_socket_id\":%d,\"stream_limit\":%u,"
      "\"entrance_update\":\"%s\"}",
      s.attached, s.enabled_procnames, s.black_procnames, s.white_rules, s.black_rules,
      s.unanalyzed_domains, s.intercept_entries, s.undetached_sockets, s.dns_rules, s.dns_lookups,
      s.ip_to_domains, s.server_sockets, s.intercept, s.intercept_tcp, s.intercept_udp,
      s.intercept_icmp, s.intercept_dns, s.reduce_tcp_mss, s.vni, ip, s.edns_servers,
      s.tcp_mss_local_min, s.global_socket_id, s.stream_limit, s.entrance_update);
  std::string out = buf;
  out.insert(out.size() - 1, ",\"injected_refused\":" + std::to_string(s.injected_refused));
  if (extra) {
    std::string more = extra();
    if (!more.empty()) out.insert(out.size() - 1, "," + more);
  }
  return out;
}

int print_usage(const char* program, std::string_view text, bool help) {
  if (!text.empty()) return cli::print(text, help);
  return cli::print(std::string("usage: ") + program +
                        " [--foreground] [--allow-uid UID] [--ready-fd FD] [--tie-fd FD]\n",
                    help);
}

// A descriptor number its starter passes, above the standard descriptors; -1 for any other text.
int fd_number_from(const char* text) {
  if (text[0] < '0' || text[0] > '9') return -1;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || v < 3 || v > INT_MAX) return -1;
  return static_cast<int>(v);
}

// The readiness descriptor its starter passes: a number above the standard descriptors naming
// the write end of a pipe. Anything else is refused rather than written to. Closed at exec from
// here on, so the commands the daemon runs do not hold it (the starter would then see no end of
// file when the daemon fails).
int ready_fd_from(const char* text) {
  const int fd = fd_number_from(text);
  if (fd < 0) return -1;
  struct stat st;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY || ::fstat(fd, &st) != 0 ||
      !S_ISFIFO(st.st_mode))
    return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

// The caller's pidfd its loader passes at the start: a number above the standard descriptors
// naming a pidfd, or refused. Closed at exec from here on.
int tie_fd_from(const char* text) {
  const int fd = fd_number_from(text);
  if (fd < 0 || !platform::auth::isPidfd(fd) || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

// The service's end asked from another thread (end_service): its reason, and the descriptor the
// loop polls for it, made once.
std::mutex g_end_m;
std::string g_end_why;  // under g_end_m
int end_fd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// To the starter, once: "1" when the control answers; "0" and why when the daemon does not start,
// in one write (below PIPE_BUF), so that the loader can say why rather than that none answered.
// A long why keeps its end: the reason comes last, after the lines the start logged.
void report_start(int fd, const std::string& why = {}) {
  if (fd < 0) return;
  constexpr size_t kMax = 1024;
  const std::string text =
      why.empty() ? "1" : "0" + (why.size() > kMax ? "..." + why.substr(why.size() - kMax) : why);
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());  // SIGPIPE is blocked: a starter gone is EPIPE
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

// The lines the filter logs while it starts, each ended by "; ": why a failed start failed.
std::mutex g_start_log_m;
std::atomic<bool> g_starting{false};  // changed under g_start_log_m; read first without it
std::string g_start_log;              // under g_start_log_m

void note_start_line(const std::string& line) {
  if (!g_starting.load(std::memory_order_relaxed)) return;
  std::lock_guard g(g_start_log_m);
  if (!g_starting.load() || g_start_log.size() > 1024) return;
  const size_t end = line.find_last_not_of(" \n");
  if (end != std::string::npos) g_start_log += line.substr(0, end + 1) + "; ";
}

// Starts or ends the noting; the lines noted.
std::string noting_start(bool on) {
  std::lock_guard g(g_start_log_m);
  g_starting = on;
  // Taken whole at the end and begun empty: each start reports its own lines only.
  if (on) g_start_log.clear();
  return on ? std::string() : std::exchange(g_start_log, std::string());
}

}  // namespace

void end_service(const std::string& why) {
  {
    std::lock_guard g(g_end_m);
    if (g_end_why.empty()) g_end_why = why.empty() ? "?" : why;
  }
  uint64_t one = 1;
  if (::write(end_fd(), &one, sizeof one) < 0) {
  }
}

bool admin_answers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

namespace {

int listen_admin(const std::string& path) {
  // Listening before it appears under its name, so a client that sees it can connect.
  const std::string staging = path + ".new";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (staging.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, staging.c_str(), staging.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(staging.c_str());
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(staging.c_str(), 0600) != 0 || ::listen(fd, 8) != 0 ||
      ::rename(staging.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (rc == 0) ::unlink(staging.c_str());
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

struct Options {
  bool foreground = false;
  uid_t allow_uid = 0;
  int ready_fd = -1;
  int tie_fd = -1;
};

// false: a bad option or value, answered with the usage.
bool parse_options(int argc, char** argv, Options* o) {
  o->allow_uid = ::geteuid();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--foreground") {
      o->foreground = true;
    } else if (a == "--allow-uid" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      unsigned long v = std::strtoul(argv[++i], &end, 10);
      if (errno || !end || *end || argv[i][0] == '\0' || argv[i][0] == '-' || v > 0xfffffffeUL)
        return false;
      o->allow_uid = static_cast<uid_t>(v);
    } else if (a == "--ready-fd" && i + 1 < argc && o->ready_fd < 0) {
      if ((o->ready_fd = ready_fd_from(argv[++i])) < 0) return false;
    } else if (a == "--tie-fd" && i + 1 < argc && o->tie_fd < 0) {
      if ((o->tie_fd = tie_fd_from(argv[++i])) < 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

void set_log_sink(bool foreground, const char* program) {
  if (foreground) {
    platform::kern::sim::set_log_sink([](const std::string& line) {
      note_start_line(line);
      std::fputs(line.c_str(), stderr);
    });
    return;
  }
  ::openlog(program, LOG_PID, LOG_DAEMON);
  platform::kern::sim::set_log_sink([](const std::string& line) {
    note_start_line(line);
    ::syslog(LOG_INFO, "%s", line.c_str());
  });
}

// SIGTERM and SIGINT, read from the loop; SIGPIPE blocked for good. Before any thread starts.
int signal_fd() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  sigdelset(&mask, SIGPIPE);
  return ::signalfd(-1, &mask, SFD_CLOEXEC);
}

// An admin command and the one descriptor it may carry (-1: none; more, or a cut-off one, are
// closed and the command refused).
struct Command {
  std::string text;
  int fd = -1;
  bool bad = false;
};

// false: the peer has gone (or its read failed).
bool read_command(int c, Command* cmd) {
  char buf[8192];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{buf, sizeof buf};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(c, &m, MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  std::vector<int> fds;
  for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  cmd->bad = (m.msg_flags & MSG_CTRUNC) != 0 || fds.size() > 1;
  if (cmd->bad)
    for (int fd : fds) ::close(fd);
  else if (!fds.empty())
    cmd->fd = fds[0];
  cmd->text.assign(buf, static_cast<size_t>(n));
  while (!cmd->text.empty() && (cmd->text.back() == '\n' || cmd->text.back() == '\r'))
    cmd->text.pop_back();
  return true;
}

// A filter whose callers have all ended stops once no client has been attached for this long:
// the loader that started it for a caller ending meanwhile still finds its control, and a new
// app's load (which ties it anew) has time to come as the last one ends.
constexpr long kOrphanGraceMs = 1000;

// The daemon's main loop: the admin socket, the signals, the service's end and the processes
// the filter is tied to.
class Loop {
 public:
  Loop(int afd, int sfd, int tie_fd, ExtraCommand extra, StatsExtra stats)
      : afd_(afd), sfd_(sfd), extra_(std::move(extra)), stats_(std::move(stats)) {
    if (tie_fd >= 0) ties_.push_back(tie_fd);
    tied_ = tie_fd >= 0;
  }
  // Runs until the filter has stopped; the exit status.
  int run();

 private:
  int try_stop();
  // No new client, the clients' sessions ended, the filter stopped: `tries` times at most.
  int stop_over_clients(int tries);
  void end_service();
  void serve_admin(std::vector<pollfd>::const_iterator from,
                   std::vector<pollfd>::const_iterator to);
  std::string answer(const Command& cmd);
  std::string tie(int fd);
  void drop_ended_ties(const std::vector<pollfd>& p, size_t from);
  // Tied, and every process it is tied to has ended: it stops once no client is attached.
  bool orphaned() const { return tied_ && ties_.empty(); }

  int afd_, sfd_;
  ExtraCommand extra_;
  StatsExtra stats_;
  std::vector<int> conns_;
  // The callers whose loads this filter lives for (pidfds); none left ends it. Not tied: started
  // by hand (root's, or as the loader's --keep), it runs until it is stopped.
  std::vector<int> ties_;
  bool tied_ = false;
  bool orphan_noted_ = false;
  bool running_ = true;
  int status_ = 0;
};

int Loop::try_stop() {
  int e = tamsel_stop();
  if (e == 0) running_ = false;
  return e;
}

int Loop::stop_over_clients(int tries) {
  platform::kern::linux_backend::refuse_clients(true);
  int e = EBUSY;
  for (int i = 0; i < tries && running_; ++i) {
    platform::kern::linux_backend::end_clients();
    e = try_stop();
  }
  if (running_) platform::kern::linux_backend::refuse_clients(false);
  return e;
}

// The filter can no longer do its work: it stops over its clients, as root's unload stops it. A
// client slow to go is ended again.
void Loop::end_service() {
  std::string why;
  {
    std::lock_guard g(g_end_m);
    why = g_end_why;
  }
  platform::kern::kern_log_line(("tamseld stopping: " + why + "\n").c_str());
  stop_over_clients(30);
  status_ = 1;
  if (running_) {
    platform::kern::kern_log_line("tamseld: the filter would not stop: leaving as killed\n");
    running_ = false;
  }
}

// A pidfd of the caller of a later load: the filter lives for it too. Only a pidfd is taken; a
// filter started by hand stays so (the descriptor is let go).
std::string Loop::tie(int fd) {
  if (fd < 0 || !platform::auth::isPidfd(fd)) {
    if (fd >= 0) ::close(fd);
    return "EBADF";
  }
  if (tied_)
    ties_.push_back(fd);
  else
    ::close(fd);
  return "0";
}

std::string Loop::answer(const Command& cmd) {
  if (cmd.bad) return "EBADF";
  if (cmd.text == "tie") return tie(cmd.fd);
  // No other command takes a descriptor.
  if (cmd.fd >= 0) {
    ::close(cmd.fd);
    return "EBADF";
  }
  if (cmd.text == "stop") return try_stop() == EBUSY ? "EBUSY" : "0";
  // Root's unload: whoever is attached sees its session end, as at the daemon's end.
  if (cmd.text == "end") return stop_over_clients(1) == EBUSY ? "EBUSY" : "0";
  if (cmd.text == "keep") {
    for (int fd : ties_) ::close(fd);
    ties_.clear();
    tied_ = false;
    return "0";
  }
  if (cmd.text == "idle") return std::to_string(platform::kern::linux_backend::idle_ms());
  if (cmd.text == "used") {
    platform::kern::linux_backend::mark_used();
    return "0";
  }
  if (cmd.text == "stats") return stats_json(stats_);
  std::string reply;
  if (extra_ && extra_(cmd.text, &reply)) return reply;
  return "EINVAL";
}

void Loop::serve_admin(std::vector<pollfd>::const_iterator from,
                       std::vector<pollfd>::const_iterator to) {
  std::vector<int> keep;
  for (auto p = from; p != to; ++p) {
    if (!(p->revents & (POLLIN | POLLHUP | POLLERR))) {
      keep.push_back(p->fd);
      continue;
    }
    Command cmd;
    if (!read_command(p->fd, &cmd)) {
      ::close(p->fd);
      continue;
    }
    const std::string reply = answer(cmd);
    ::send(p->fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    keep.push_back(p->fd);
  }
  conns_ = std::move(keep);
}

void Loop::drop_ended_ties(const std::vector<pollfd>& p, size_t from) {
  std::vector<int> live;
  for (size_t i = from; i < from + ties_.size(); ++i) {
    if (p[i].revents)
      ::close(p[i].fd);
    else
      live.push_back(p[i].fd);
  }
  ties_ = std::move(live);
}

int Loop::run() {
  while (running_) {
    if (orphaned()) {
      if (!orphan_noted_)
        platform::kern::kern_log_line(
            "tamseld: the app that loaded it has ended: stopping once no client is attached\n");
      orphan_noted_ = true;
      if (platform::kern::linux_backend::idle_ms() >= kOrphanGraceMs && try_stop() == 0) break;
    }
    std::vector<pollfd> p{{afd_, POLLIN, 0}, {sfd_, POLLIN, 0}, {end_fd(), POLLIN, 0}};
    for (int t : ties_) p.push_back({t, POLLIN, 0});
    const size_t conns_at = p.size();
    for (int c : conns_) p.push_back({c, POLLIN, 0});
    // Orphaned: the client's leaving, and the grace after it, are looked at four times a second.
    if (::poll(p.data(), p.size(), orphaned() ? 250 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents & POLLIN) {
      end_service();
      continue;
    }
    if (p[1].revents & POLLIN) {
      signalfd_siginfo si;
      if (::read(sfd_, &si, sizeof si) == sizeof si && try_stop() == EBUSY)
        platform::kern::kern_log_line("tamseld: stop refused while a client is attached\n");
    }
    drop_ended_ties(p, 3);
    serve_admin(p.begin() + static_cast<long>(conns_at), p.end());
    if (p[0].revents & POLLIN) {
      int c = ::accept4(afd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns_.push_back(c);
    }
  }
  for (int c : conns_) ::close(c);
  for (int t : ties_) ::close(t);
  return status_;
}

// Starts the filter and publishes its control; 0, or the error (the filter then stopped).
int start_filter(BeforePublishHook before_publish, std::string* log) {
  // The control appears only once the filter runs whole: a client (and the loader waiting for
  // it) must not push rules while the queues and chains are still being set up.
  platform::kern::linux_backend::defer_control_publishing();
  noting_start(true);
  int r = tamsel_start();
  if (r == 0 && before_publish) before_publish();
  if (r == 0 && (r = platform::kern::linux_backend::publish_controls()) != 0) tamsel_stop();
  *log = noting_start(false);
  return r;
}

}  // namespace

int run(int argc, char** argv, const char* program, ExtraCommand extra, OwnerHook owner,
        StatsExtra stats, BeforePublishHook before_publish, std::string_view usage_text) {
  auto usage = [&](bool help = false) { return print_usage(program, usage_text, help); };
  if (cli::wantsHelp(argc, argv)) return usage(true);
  Options o;
  if (!parse_options(argc, argv, &o)) return usage();
  set_log_sink(o.foreground, program);
  // A start that fails says why on stderr and to its starter.
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    report_start(o.ready_fd, why);
    return 1;
  };
  const std::string run_dir = wire::run_dir();
  ::mkdir(run_dir.c_str(), 0755);
  struct stat st;
  if (::stat(run_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse("run folder " + run_dir + " missing");
  platform::kern::linux_backend::configure_control({run_dir, o.allow_uid});
  if (owner) owner(o.allow_uid);
  const int sfd = signal_fd();
  const std::string admin = wire::admin_path(run_dir, abi::kControlName);
  const std::string pidfile = run_dir + "/tamseld.pid";
  // Not a failure of its own to report: the starter asks the one that answers itself.
  if (admin_answers(admin)) {
    std::fprintf(stderr, "%s: already running (%s answers)\n", program, admin.c_str());
    return 1;
  }
  ::unlink(pidfile.c_str());  // a killed daemon's: written again once this one runs
  int afd = listen_admin(admin);
  if (afd < 0 || sfd < 0 || end_fd() < 0)
    return refuse("admin socket " + admin + ": " + std::strerror(errno));
  std::string start_log;
  if (int r = start_filter(before_publish, &start_log); r != 0) {
    ::close(afd);
    ::unlink(admin.c_str());
    std::fprintf(stderr, "%s: start failed: %s\n", program, std::strerror(r));
    // Its starter is told what the start logged too (the filter's own reason comes first).
    report_start(o.ready_fd, start_log + "start failed: " + std::strerror(r));
    return 1;
  }
  if (FILE* f = std::fopen(pidfile.c_str(), "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    std::fclose(f);
  }
  // After the pid file: a stop that follows at once finds whom to wait for.
  report_start(o.ready_fd);
  const int status = Loop(afd, sfd, o.tie_fd, std::move(extra), std::move(stats)).run();
  ::close(afd);
  ::unlink(admin.c_str());
  ::unlink(pidfile.c_str());
  return status;
}

}  // namespace tamsel::daemon
