#include "Daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
  return cli::print(
      std::string("usage: ") + program + " [--foreground] [--allow-uid UID] [--ready-fd FD]\n",
      help);
}

// The readiness descriptor its starter passes: a number above the standard descriptors naming
// the write end of a pipe. Anything else is refused rather than written to. Closed at exec from
// here on, so the commands the daemon runs do not hold it (the starter would then see no end of
// file when the daemon fails).
int ready_fd_from(const char* text) {
  if (text[0] < '0' || text[0] > '9') return -1;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || v < 3 || v > INT_MAX) return -1;
  int fd = static_cast<int>(v);
  struct stat st;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY || ::fstat(fd, &st) != 0 ||
      !S_ISFIFO(st.st_mode))
    return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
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

int run(int argc, char** argv, const char* program, ExtraCommand extra, OwnerHook owner,
        StatsExtra stats, BeforePublishHook before_publish, std::string_view usage_text) {
  auto usage = [&](bool help = false) { return print_usage(program, usage_text, help); };
  bool foreground = false;
  uid_t allow_uid = ::geteuid();
  if (cli::wantsHelp(argc, argv)) return usage(true);
  int ready_fd = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--foreground") {
      foreground = true;
    } else if (a == "--allow-uid" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      unsigned long v = std::strtoul(argv[++i], &end, 10);
      if (errno || !end || *end || argv[i][0] == '\0' || argv[i][0] == '-' || v > 0xfffffffeUL)
        return usage();
      allow_uid = static_cast<uid_t>(v);
    } else if (a == "--ready-fd" && i + 1 < argc && ready_fd < 0) {
      if ((ready_fd = ready_fd_from(argv[++i])) < 0) return usage();
    } else {
      return usage();
    }
  }
  if (foreground) {
    platform::kern::sim::set_log_sink([](const std::string& line) {
      note_start_line(line);
      std::fputs(line.c_str(), stderr);
    });
  } else {
    ::openlog(program, LOG_PID, LOG_DAEMON);
    platform::kern::sim::set_log_sink([](const std::string& line) {
      note_start_line(line);
      ::syslog(LOG_INFO, "%s", line.c_str());
    });
  }
  // A start that fails says why on stderr and to its starter.
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    report_start(ready_fd, why);
    return 1;
  };
  const std::string run_dir = wire::run_dir();
  ::mkdir(run_dir.c_str(), 0755);
  struct stat st;
  if (::stat(run_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse("run folder " + run_dir + " missing");
  platform::kern::linux_backend::configure_control({run_dir, allow_uid});
  if (owner) owner(allow_uid);

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);  // before any thread starts
  sigdelset(&mask, SIGPIPE);
  int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC);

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
  // The control appears only once the filter runs whole: a client (and the loader waiting for
  // it) must not push rules while the queues and chains are still being set up.
  platform::kern::linux_backend::defer_control_publishing();
  noting_start(true);
  int r = tamsel_start();
  if (r == 0 && before_publish) before_publish();
  if (r == 0 && (r = platform::kern::linux_backend::publish_controls()) != 0) tamsel_stop();
  const std::string start_log = noting_start(false);
  if (r != 0) {
    ::close(afd);
    ::unlink(admin.c_str());
    std::fprintf(stderr, "%s: start failed: %s\n", program, std::strerror(r));
    // Its starter is told what the start logged too (the filter's own reason comes first).
    report_start(ready_fd, start_log + "start failed: " + std::strerror(r));
    return 1;
  }
  if (FILE* f = std::fopen(pidfile.c_str(), "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    std::fclose(f);
  }
  // After the pid file: a stop that follows at once finds whom to wait for.
  report_start(ready_fd);

  std::vector<int> conns;
  bool running = true;
  int status = 0;
  auto try_stop = [&]() -> int {
    int e = tamsel_stop();
    if (e == 0) running = false;
    return e;
  };
  while (running) {
    std::vector<pollfd> p{{afd, POLLIN, 0}, {sfd, POLLIN, 0}, {end_fd(), POLLIN, 0}};
    for (int c : conns) p.push_back({c, POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents & POLLIN) {
      // The filter can no longer do its work: it stops over its clients, as root's unload stops
      // it, and no new client comes in meanwhile. A client slow to go is ended again.
      std::string why;
      {
        std::lock_guard g(g_end_m);
        why = g_end_why;
      }
      platform::kern::kern_log_line(("tamseld stopping: " + why + "\n").c_str());
      platform::kern::linux_backend::refuse_clients(true);
      for (int i = 0; i < 30 && running; ++i) {
        platform::kern::linux_backend::end_clients();
        try_stop();
      }
      status = 1;
      if (running) {
        platform::kern::kern_log_line("tamseld: the filter would not stop: leaving as killed\n");
        break;
      }
      continue;
    }
    if (p[1].revents & POLLIN) {
      signalfd_siginfo si;
      if (::read(sfd, &si, sizeof si) == sizeof si) {
        if (try_stop() == EBUSY)
          platform::kern::kern_log_line("tamseld: stop refused while a client is attached\n");
      }
    }
    std::vector<int> keep;
    if (p[0].revents & POLLIN) {
      int c = ::accept4(afd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) keep.push_back(c);
    }
    for (size_t i = 3; i < p.size(); ++i) {
      int c = p[i].fd;
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        keep.push_back(c);
        continue;
      }
      char buf[8192];
      ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
      if (n <= 0) {
        ::close(c);
        continue;
      }
      std::string cmd(buf, static_cast<size_t>(n));
      while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
      std::string reply;
      if (cmd == "stop") {
        reply = try_stop() == EBUSY ? "EBUSY" : "0";
      } else if (cmd == "end") {
        // Root's unload: the filter stops whoever is attached, whose session ends first (its
        // app sees the control close, as at the daemon's end). No new client comes in between.
        platform::kern::linux_backend::refuse_clients(true);
        platform::kern::linux_backend::end_clients();
        int e = try_stop();
        if (e != 0) platform::kern::linux_backend::refuse_clients(false);
        reply = e == EBUSY ? "EBUSY" : "0";
      } else if (cmd == "idle") {
        reply = std::to_string(platform::kern::linux_backend::idle_ms());
      } else if (cmd == "used") {
        platform::kern::linux_backend::mark_used();
        reply = "0";
      } else if (cmd == "stats") {
        reply = stats_json(stats);
      } else if (!(extra && extra(cmd, &reply))) {
        reply = "EINVAL";
      }
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      keep.push_back(c);
    }
    conns = keep;
  }
  for (int c : conns) ::close(c);
  ::close(afd);
  ::unlink(admin.c_str());
  ::unlink(pidfile.c_str());
  return status;
}

}  // namespace tamsel::daemon
