// A small "game" for the whole-system tests of the traffic filter: UDP, TCP and ICMP echoes and a
// DNS query on a connected socket, run in the order given, one result line each. Built under
// several names, since the filter selects processes by the name of their executable.
//
//   --udp IP:PORT       UDP echo on a connected socket (one socket per address, reused)
//   --tcp IP:PORT       TCP connect, echo, close (with --close reset: a reset, no TIME_WAIT)
//   --ping IP           echo request on a ping socket (SOCK_DGRAM, IPPROTO_ICMP); a new one
//                       each time, unless --ping-open made one for IP
//   --ping-open IP      a ping socket for IP, bound (it has its echo id), nothing sent yet
//   --ping-shared IP    the same with SO_REUSEADDR: a ping socket of another's may share its id
//   --dns IP NAME       A query for NAME on a UDP socket connected to IP:53
//   --dns-mapped IP NAME  the same on an AF_INET6 socket (taking IPv4 too) connected to the
//                       IPv4-mapped ::ffff:IP, port 53; the answer's source printed as IPv4
//   --from IP[:PORT]    the --tcp and --dns sockets that follow are bound to IP (and PORT)
//                       before they connect (with SO_REUSEADDR)
//   --text TEXT         what the echoes carry (default "tslgame")
//   --tries N           UDP, ping and DNS sends before giving up (default 5)
//   --wait-ms N         time for each answer (default 400)
//   --pause             prints "paused" and waits for SIGUSR1
//   --keep              the --tcp and --ping sockets that follow stay open (TCP after its echo,
//                       unclosed) until the game ends
//   --stream IP:PORT    a game's steady UDP stream: one numbered datagram every --every-ms
//                       (default 20) on a connected socket until SIGUSR1 or --stream-ms (default
//                       120000) passes; prints "stream first-answer at=T", then "stream gap ms=G
//                       from=T0 to=T1" whenever an answer ends a silence longer than --gap-ms
//                       (default 200), and at the end "stream end sent=S answered=A
//                       longest-gap-ms=G" (times: milliseconds of CLOCK_MONOTONIC)
//   --tcp-bulk IP:PORT  a TCP echo connection that sends 64 KiB blocks for --bulk-ms (default 2000)
//                       while it reads the echoes, waits for the last of them, then closes as
//                       --close says: fin (default; then waits for the server's end), reset
//                       (SO_LINGER 0) or reset-late (one more segment, "late", then the reset at
//                       once, so that its echo comes back after the socket is gone):
//                       "tcp-bulk IP:PORT ok sent=S close=MODE"
//   --tcp-send IP:PORT  a TCP connection whose send buffer takes --send-bytes bytes (default
//                       262144) at once, paced at 1 MB/s; they are sent and the socket closed at
//                       once, so that most of them and the FIN leave after it is gone:
//                       "tcp-send IP:PORT ok sent=S unsent=U" (U: what the kernel had not sent at
//                       the close)
//   --burst IP:PORT     --burst-count datagrams (default 5000) sent back to back, as fast as the
//                       socket takes them, on a new connected socket with an 8 MiB send buffer
//                       (forced where allowed); then the answers are read
//                       until none came for --wait-ms: "burst IP:PORT sent=S answered=A"
// Output lines: "udp IP:PORT ok tries=N", "tcp IP:PORT ok", "ping IP ok tries=N id=ID",
// "dns NAME rcode=R from IP a=A,B", or "<kind> ... fail <reason>". Exit status: failures (max 100).
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <usage/Usage.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DnsAnswer.h"

namespace {

std::string g_text = "tslgame";
int g_tries = 5;
int g_wait_ms = 400;
std::map<std::string, int> g_udp;   // connected sockets by "ip:port"
std::map<std::string, int> g_ping;  // ping sockets opened ahead, by address
int g_every_ms = 20;
int g_gap_ms = 200;
long g_stream_ms = 120000;
int g_burst_count = 5000;
long g_bulk_ms = 2000;
long g_send_bytes = 262144;
std::string g_close = "fin";
bool g_keep = false;
bool g_from_set = false;
sockaddr_in g_from{};     // --from
std::vector<int> g_kept;  // sockets --keep holds to the end

bool parse_addr(const std::string& text, uint16_t default_port, sockaddr_in* out) {
  std::string ip = text;
  long port = default_port;
  auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    ip = text.substr(0, colon);
    char* end = nullptr;
    port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (!end || *end || port <= 0 || port > 65535) return false;
  }
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

std::string text_of(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return ip;
}

// One datagram within the wait, or -1.
ssize_t recv_within(int fd, void* buf, size_t cap, int ms, sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, ms);
  if (r <= 0) return -1;
  socklen_t len = sizeof(sockaddr_in);
  return ::recvfrom(fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from),
                    from ? &len : nullptr);
}

int udp_socket_for(const std::string& target, const sockaddr_in& to, int* err) {
  auto it = g_udp.find(target);
  if (it != g_udp.end()) return it->second;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    *err = errno;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  g_udp[target] = fd;
  return fd;
}

bool udp_echo(const std::string& target) {
  sockaddr_in to;
  if (!parse_addr(target, 0, &to) || to.sin_port == 0) {
    std::printf("udp %s fail bad address\n", target.c_str());
    return false;
  }
  int err = 0;
  int fd = udp_socket_for(target, to, &err);
  if (fd < 0) {
    std::printf("udp %s fail socket %s\n", target.c_str(), std::strerror(err));
    return false;
  }
  char buf[2048];
  for (int t = 1; t <= g_tries; ++t) {
    if (::send(fd, g_text.data(), g_text.size(), 0) < 0) continue;
    ssize_t n = recv_within(fd, buf, sizeof buf, g_wait_ms);
    if (n == static_cast<ssize_t>(g_text.size()) &&
        std::memcmp(buf, g_text.data(), g_text.size()) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      std::printf("udp %s ok tries=%d port=%u\n", target.c_str(), t, ntohs(local.sin_port));
      return true;
    }
  }
  std::printf("udp %s fail no answer\n", target.c_str());
  return false;
}

bool tcp_echo(const std::string& target) {
  sockaddr_in to;
  if (!parse_addr(target, 0, &to) || to.sin_port == 0) {
    std::printf("tcp %s fail bad address\n", target.c_str());
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A bound on connect and reads, so a lost path ends the run rather than hanging it.
  timeval tv{static_cast<time_t>(g_wait_ms * g_tries / 1000 + 1), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  if (g_from_set && (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                     ::bind(fd, reinterpret_cast<const sockaddr*>(&g_from), sizeof g_from) != 0)) {
    std::printf("tcp %s fail bind %s\n", target.c_str(), std::strerror(errno));
    ::close(fd);
    return false;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::printf("tcp %s fail connect %s\n", target.c_str(), std::strerror(errno));
    ::close(fd);
    return false;
  }
  bool ok =
      ::send(fd, g_text.data(), g_text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(g_text.size());
  std::string got;
  char buf[2048];
  while (ok && got.size() < g_text.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (g_keep) {
    g_kept.push_back(fd);
  } else if (g_close == "reset") {
    linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
  } else {
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  if (got != g_text) {
    std::printf("tcp %s fail echo\n", target.c_str());
    return false;
  }
  std::printf("tcp %s ok\n", target.c_str());
  return true;
}

long long now_ms();

bool tcp_bulk(const std::string& target) {
  sockaddr_in to;
  if (!parse_addr(target, 0, &to) || to.sin_port == 0 ||
      (g_close != "fin" && g_close != "reset" && g_close != "reset-late")) {
    std::printf("tcp-bulk %s fail bad address or close\n", target.c_str());
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(g_wait_ms * g_tries / 1000 + 1), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::printf("tcp-bulk %s fail connect %s\n", target.c_str(), std::strerror(errno));
    ::close(fd);
    return false;
  }
  std::vector<char> block(65536, 'b'), in(65536);
  long long sent = 0, echoed = 0;
  size_t at = 0;  // into the block being sent
  const long long end = now_ms() + g_bulk_ms;
  bool failed = false;
  auto read_some = [&] {
    ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
    if (n > 0) echoed += n;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) failed = true;
  };
  while (!failed && now_ms() < end) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) read_some();
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, block.data() + at, block.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += n;
        at = (at + static_cast<size_t>(n)) % block.size();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        failed = true;
      }
    }
    if (p.revents & (POLLERR | POLLHUP)) failed = true;
  }
  // Every echo in before the close: what comes later is the close's own. The end is the last
  // echo; the limit is a safety net that a loaded machine's slower relay path stays within.
  const long long drain_end = now_ms() + std::max<long long>(g_wait_ms * g_tries, 20000);
  while (!failed && echoed < sent && now_ms() < drain_end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) read_some();
  }
  if (failed || echoed < sent) {
    std::printf("tcp-bulk %s fail echo sent=%lld echoed=%lld\n", target.c_str(), sent, echoed);
    ::close(fd);
    return false;
  }
  if (g_close == "fin") {
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, g_wait_ms) > 0 && ::recv(fd, in.data(), in.size(), 0) > 0) {
    }
  } else {
    // The late segment leaves at once: held back behind an unacknowledged segment, the reset
    // below would discard it unsent.
    int one = 1;
    if (g_close == "reset-late" &&
        (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
         ::send(fd, "late", 4, MSG_NOSIGNAL) != 4)) {
      std::printf("tcp-bulk %s fail late segment\n", target.c_str());
      ::close(fd);
      return false;
    }
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
  std::printf("tcp-bulk %s ok sent=%lld close=%s\n", target.c_str(), sent, g_close.c_str());
  return true;
}

bool tcp_send(const std::string& target) {
  sockaddr_in to;
  if (!parse_addr(target, 0, &to) || to.sin_port == 0) {
    std::printf("tcp-send %s fail bad address\n", target.c_str());
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Room for every byte (the kernel doubles it for its overhead), and a pace that holds most of
  // them back for a while: send() returns at once, and the close comes before they left, however
  // slowly this process runs.
  int room = static_cast<int>(g_send_bytes);
  unsigned pace = 1000000;
  timeval tv{static_cast<time_t>(g_wait_ms * g_tries / 1000 + 1), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &pace, sizeof pace);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::printf("tcp-send %s fail connect %s\n", target.c_str(), std::strerror(errno));
    ::close(fd);
    return false;
  }
  std::vector<char> block(65536, 's');
  long long sent = 0;
  while (sent < g_send_bytes) {
    size_t n = static_cast<size_t>(std::min<long long>(g_send_bytes - sent, 65536));
    ssize_t done = ::send(fd, block.data(), n, MSG_NOSIGNAL);
    if (done <= 0) break;
    sent += done;
  }
  int unsent = -1;
  ::ioctl(fd, SIOCOUTQNSD, &unsent);
  ::close(fd);
  if (sent < g_send_bytes) {
    std::printf("tcp-send %s fail send sent=%lld\n", target.c_str(), sent);
    return false;
  }
  std::printf("tcp-send %s ok sent=%lld unsent=%d\n", target.c_str(), sent, unsent);
  return true;
}

bool ping(const std::string& target) {
  sockaddr_in to;
  if (!parse_addr(target, 0, &to)) {
    std::printf("ping %s fail bad address\n", target.c_str());
    return false;
  }
  int fd;
  if (auto kept = g_ping.find(target); kept != g_ping.end()) {
    fd = kept->second;
    g_ping.erase(kept);
  } else {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  if (fd < 0) {
    std::printf("ping %s fail socket %s\n", target.c_str(), std::strerror(errno));
    return false;
  }
  char buf[2048];
  for (int t = 1; t <= g_tries; ++t) {
    // The usual 56 bytes of data, as ping sends: the text, then zeroes.
    std::vector<uint8_t> req(8 + std::max<size_t>(56, g_text.size()));
    req[0] = ICMP_ECHO;
    req[7] = static_cast<uint8_t>(t);  // sequence; the kernel fills in id and checksum
    std::memcpy(req.data() + 8, g_text.data(), g_text.size());
    if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      continue;
    sockaddr_in from{};
    ssize_t n = recv_within(fd, buf, sizeof buf, g_wait_ms, &from);
    if (n >= 8 && static_cast<uint8_t>(buf[0]) == ICMP_ECHOREPLY &&
        from.sin_addr.s_addr == to.sin_addr.s_addr) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      std::printf("ping %s ok tries=%d id=%u\n", target.c_str(), t, ntohs(local.sin_port));
      if (g_keep)
        g_kept.push_back(fd);
      else
        ::close(fd);
      return true;
    }
  }
  ::close(fd);
  std::printf("ping %s fail no answer\n", target.c_str());
  return false;
}

// `mapped`: on an AF_INET6 socket connected to the IPv4-mapped address.
bool dns(const std::string& server, const std::string& name, bool mapped = false) {
  sockaddr_in to;
  if (!parse_addr(server, 53, &to)) {
    std::printf("dns %s fail bad address\n", name.c_str());
    return false;
  }
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = to.sin_port;
  to6.sin6_addr.s6_addr[10] = 0xff;
  to6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&to6.sin6_addr.s6_addr[12], &to.sin_addr, 4);
  int fd = ::socket(mapped ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int off = 0, one = 1;
  if (mapped && fd >= 0) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (g_from_set && fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 from6{};
    from6.sin6_family = AF_INET6;
    from6.sin6_port = g_from.sin_port;
    from6.sin6_addr.s6_addr[10] = 0xff;
    from6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&from6.sin6_addr.s6_addr[12], &g_from.sin_addr, 4);
    const sockaddr* a = mapped ? reinterpret_cast<const sockaddr*>(&from6)
                               : reinterpret_cast<const sockaddr*>(&g_from);
    if (::bind(fd, a, mapped ? sizeof from6 : sizeof g_from) != 0) {
      std::printf("dns %s fail bind %s\n", name.c_str(), std::strerror(errno));
      ::close(fd);
      return false;
    }
  }
  const sockaddr* peer =
      mapped ? reinterpret_cast<const sockaddr*>(&to6) : reinterpret_cast<const sockaddr*>(&to);
  if (fd < 0 || ::connect(fd, peer, mapped ? sizeof to6 : sizeof to) != 0) {
    std::printf("dns %s fail socket %s\n", name.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  uint16_t id = static_cast<uint16_t>(::getpid() * 7 + 1);
  uint8_t buf[4096];
  for (int t = 1; t <= g_tries; ++t) {
    auto q = tsl::dnsQuery(static_cast<uint16_t>(id + t), name);
    if (::send(fd, q.data(), q.size(), 0) < 0) continue;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, g_wait_ms) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    // The source as IPv4, a mapped one's too.
    sockaddr_in from4{};
    if (from.ss_family == AF_INET6) {
      const auto* f6 = reinterpret_cast<const sockaddr_in6*>(&from);
      std::memcpy(&from4.sin_addr, &f6->sin6_addr.s6_addr[12], 4);
    } else {
      std::memcpy(&from4, &from, sizeof from4);
    }
    // A connected socket takes answers only from the address it asked.
    if (n >= 12 && buf[0] == q[0] && buf[1] == q[1]) {
      std::printf("dns %s rcode=%d from %s a=%s tries=%d\n", name.c_str(), buf[3] & 0x0f,
                  text_of(from4).c_str(), tsl::answerAddresses(buf, static_cast<size_t>(n)).c_str(),
                  t);
      ::close(fd);
      return true;
    }
  }
  ::close(fd);
  std::printf("dns %s fail no answer\n", name.c_str());
  return false;
}

long long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool usr1_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0 || !sigismember(&pending, SIGUSR1)) return false;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGUSR1);
  int sig = 0;
  sigwait(&one, &sig);
  return true;
}

bool stream(const std::string& target) {
  sockaddr_in to;
  if (!parse_addr(target, 0, &to) || to.sin_port == 0) {
    std::printf("stream %s fail bad address\n", target.c_str());
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::printf("stream %s fail socket %s\n", target.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  const long long start = now_ms();
  long long next = start, last_answer = -1, longest = 0;
  unsigned long sent = 0, answered = 0;
  char buf[2048];
  while (!usr1_pending() && now_ms() - start < g_stream_ms) {
    long long now = now_ms();
    if (now >= next) {
      std::string d = g_text + " " + std::to_string(sent);
      if (::send(fd, d.data(), d.size(), 0) >= 0) ++sent;
      next += g_every_ms;
      if (next < now) next = now + g_every_ms;  // after a stall, no burst to catch up
    }
    pollfd p{fd, POLLIN, 0};
    int wait = static_cast<int>(std::max(0LL, next - now_ms()));
    if (::poll(&p, 1, wait) != 1) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Only echoes of this stream count.
    if (n <= static_cast<ssize_t>(g_text.size()) || std::memcmp(buf, g_text.data(), g_text.size()))
      continue;
    long long at = now_ms();
    ++answered;
    if (last_answer < 0) {
      std::printf("stream first-answer at=%lld\n", at);
    } else if (at - last_answer > g_gap_ms) {
      std::printf("stream gap ms=%lld from=%lld to=%lld\n", at - last_answer, last_answer, at);
    }
    if (last_answer >= 0) longest = std::max(longest, at - last_answer);
    last_answer = at;
  }
  ::close(fd);
  std::printf("stream end sent=%lu answered=%lu longest-gap-ms=%lld\n", sent, answered, longest);
  return answered > 0;
}

void pause_for_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  std::printf("paused\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
}

bool burst(const std::string& where) {
  sockaddr_in to{};
  if (!parse_addr(where, 0, &to)) {
    std::printf("burst %s fail address\n", where.c_str());
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::printf("burst %s fail socket %s\n", where.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  // A send buffer as large as a game asks for (or root may force): its datagrams in flight are
  // then bounded by the burst, not by the buffer.
  int big = 8 * 1024 * 1024;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  int sent = 0, answered = 0;
  char in[2048];
  for (int i = 0; i < g_burst_count; ++i) {
    std::string text = g_text + " " + std::to_string(i);
    if (::send(fd, text.data(), text.size(), 0) >= 0) ++sent;
    // Answers read on the way, so that the receive buffer never limits what comes back.
    while (::recv(fd, in, sizeof in, MSG_DONTWAIT) > 0) ++answered;
  }
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, g_wait_ms) == 1 && ::recv(fd, in, sizeof in, 0) > 0) ++answered;
  ::close(fd);
  std::printf("burst %s sent=%d answered=%d\n", where.c_str(), sent, answered);
  return sent > 0;
}

constexpr std::string_view kUsage =
    "usage: tslgame [--text T] [--tries N] [--wait-ms N] [--udp IP:PORT] [--tcp IP:PORT]\n"
    "       [--ping IP] [--ping-open IP] [--dns IP NAME] [--pause] [--keep] [--every-ms N]\n"
    "       [--gap-ms N] [--stream-ms N] [--stream IP:PORT] [--burst-count N] [--burst IP:PORT]\n"
    "       [--bulk-ms N] [--close fin|reset|reset-late] [--tcp-bulk IP:PORT]\n"
    "       [--send-bytes N] [--tcp-send IP:PORT] [--dns-mapped IP NAME] [--from IP[:PORT]] ...\n"
    "A test game: each action in turn, its outcome on stdout; exits with the number of failed\n"
    "actions.\n";

// A malformed action found once others ran (their failures count up to 99).
int usage() {
  cli::print(kUsage, false);
  return 100;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = cli::check(
          argc, argv, kUsage,
          {{"--text", 1},        {"--tries", 1},     {"--wait-ms", 1},     {"--every-ms", 1},
           {"--gap-ms", 1},      {"--stream-ms", 1}, {"--burst-count", 1}, {"--burst", 1},
           {"--bulk-ms", 1},     {"--close", 1},     {"--tcp-bulk", 1},    {"--send-bytes", 1},
           {"--tcp-send", 1},    {"--stream", 1},    {"--udp", 1},         {"--tcp", 1},
           {"--ping", 1},        {"--ping-open", 1}, {"--dns", 2},         {"--pause"},
           {"--ping-shared", 1}, {"--keep"},         {"--dns-mapped", 2},  {"--from", 1}});
      rc >= 0)
    return rc;
  // SIGUSR1 is only ever taken by sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--pause") {
      pause_for_signal();
      continue;
    }
    if (a == "--keep") {
      g_keep = true;
      continue;
    }
    const char* v = next();
    if (!v) return usage();
    if (a == "--text") {
      g_text = v;
    } else if (a == "--tries") {
      g_tries = std::max(1, std::atoi(v));
    } else if (a == "--wait-ms") {
      g_wait_ms = std::max(1, std::atoi(v));
    } else if (a == "--every-ms") {
      g_every_ms = std::max(1, std::atoi(v));
    } else if (a == "--gap-ms") {
      g_gap_ms = std::max(1, std::atoi(v));
    } else if (a == "--stream-ms") {
      g_stream_ms = std::max(1L, std::atol(v));
    } else if (a == "--burst-count") {
      g_burst_count = std::max(1, std::atoi(v));
    } else if (a == "--bulk-ms") {
      g_bulk_ms = std::max(1L, std::atol(v));
    } else if (a == "--close") {
      g_close = v;
    } else if (a == "--send-bytes") {
      g_send_bytes = std::max(1L, std::atol(v));
    } else if (a == "--tcp-send") {
      failures += !tcp_send(v);
    } else if (a == "--tcp-bulk") {
      failures += !tcp_bulk(v);
    } else if (a == "--burst") {
      failures += !burst(v);
    } else if (a == "--stream") {
      failures += !stream(v);
    } else if (a == "--udp") {
      failures += !udp_echo(v);
    } else if (a == "--tcp") {
      failures += !tcp_echo(v);
    } else if (a == "--ping") {
      failures += !ping(v);
    } else if (a == "--ping-open" || a == "--ping-shared") {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      const int on = 1;
      if (fd >= 0 && a == "--ping-shared")
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        std::printf("ping %s fail socket %s\n", v, std::strerror(errno));
        ++failures;
      } else {
        g_ping[v] = fd;
      }
    } else if (a == "--dns" || a == "--dns-mapped") {
      const char* name = next();
      if (!name) return usage();
      failures += !dns(v, name, a == "--dns-mapped");
    } else if (a == "--from") {
      if (!parse_addr(v, 0, &g_from)) return usage();
      g_from_set = true;
    } else {
      return usage();
    }
  }
  for (auto& [k, fd] : g_udp) ::close(fd);
  for (int fd : g_kept) ::close(fd);
  return std::min(failures, 100);
}
