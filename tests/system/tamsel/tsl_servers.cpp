// The far side of the whole-system tests: UDP and TCP echo servers and DNS servers on given
// addresses, one thread, one log line per datagram or connection with the peer it came from (so a
// test tells tunnelled traffic, which arrives from the relay, from direct traffic).
//
//   --udp IP:PORT                 UDP echo
//   --tcp IP:PORT                 TCP echo
//   --sink IP:PORT                TCP sink: reads and counts what comes, answers nothing; at the
//                                 connection's end "sink IP:PORT from PEER bytes=N end" (its FIN)
//                                 or "... bytes=N error TEXT"; after a FIN its side stays open
//                                 until the servers end, so the client's FIN is its last segment
//   --dns IP:PORT[,nxdomain]      DNS server over the A records given with --a
//   --a NAME=IPV4                 an A record of the next --dns server
//   --forward IP:PORT=UP:PORT     a caching stub's stand-in: each query asked again of UP from a
//                                 socket of its own, its answer handed back (2 s at most)
//   --quiet 1                     no line per datagram or connection
// Prints "serving" once every socket is bound; then lines such as "udp 203.0.113.10:7000 from
// 203.0.113.254:4321", "tcp ... from ...", "dns 203.0.113.54:53 from ... name=NAME size=N".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usage/Usage.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standin/DnsStandin.h"

namespace {

enum class Kind { kUdp, kTcpListen, kTcp, kSinkListen, kSink, kDns, kForward };

struct Server {
  Kind kind;
  int fd;
  std::string local;
  std::shared_ptr<standin::DnsStandin> dns;
  std::string upstream;  // kForward
};

// A sink connection's peer and the bytes it sent so far.
struct Sunk {
  std::string peer;
  long long bytes = 0;
};

std::string text_of(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool parse_addr(const std::string& text, sockaddr_in* out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *out = {};
  out->sin_family = AF_INET;
  long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

int bound(int type, const std::string& where) {
  sockaddr_in a;
  if (!parse_addr(where, &a)) return -1;
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    std::fprintf(stderr, "tsl-servers: cannot serve %s\n", where.c_str());
    std::exit(1);
  }
  return fd;
}

// The question name of a query, for the log; "?" when it does not parse.
std::string question(const uint8_t* p, size_t n) {
  uint16_t id;
  std::string error;
  auto q = standin::parseDnsQuery(p, n, &id, &error);
  return q ? q->name : "?";
}

// The upstream's answer to `query`, asked from a new socket; empty after 2 s without one.
std::vector<uint8_t> forwarded(const std::string& upstream, const uint8_t* query, size_t n) {
  sockaddr_in up;
  if (!parse_addr(upstream, &up)) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::vector<uint8_t> answer(65536);
  ssize_t got = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&up), sizeof up) == 0 &&
      ::send(fd, query, n, 0) == static_cast<ssize_t>(n)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) == 1) got = ::recv(fd, answer.data(), answer.size(), 0);
  }
  ::close(fd);
  answer.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr std::string_view kUsage =
      "usage: tsl-servers [--udp IP:PORT] [--tcp IP:PORT] [--sink IP:PORT] [--a NAME=IPV4]...\n"
      "       [--dns IP:PORT[,nxdomain]] [--forward IP:PORT=UP:PORT] [--quiet 1]\n"
      "Echo and DNS servers of the whole-system tests; prints \"serving\" once bound.\n";
  if (int rc = cli::check(argc, argv, kUsage,
                          {{"--udp", 1},
                           {"--tcp", 1},
                           {"--sink", 1},
                           {"--a", 1},
                           {"--dns", 1},
                           {"--forward", 1},
                           {"--quiet", 1}});
      rc >= 0)
    return rc;
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<Server> servers;
  std::map<int, Sunk> sinks;
  std::vector<int> held;  // sink connections ended by their client, left open
  std::vector<std::pair<std::string, std::string>> records;
  bool quiet = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--quiet") {
      quiet = v == "1";
    } else if (a == "--udp") {
      servers.push_back({Kind::kUdp, bound(SOCK_DGRAM, v), v, nullptr, ""});
    } else if (a == "--tcp") {
      servers.push_back({Kind::kTcpListen, bound(SOCK_STREAM, v), v, nullptr, ""});
    } else if (a == "--sink") {
      servers.push_back({Kind::kSinkListen, bound(SOCK_STREAM, v), v, nullptr, ""});
    } else if (a == "--a") {
      auto eq = v.find('=');
      if (eq == std::string::npos) return 2;
      records.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--dns") {
      auto comma = v.find(',');
      std::string where = v.substr(0, comma);
      auto dns = std::make_shared<standin::DnsStandin>();
      for (auto& [name, ip] : records)
        if (!dns->addA(name, ip)) return 2;
      if (comma != std::string::npos) {
        if (v.substr(comma + 1) != "nxdomain") return 2;
        dns->setMode(standin::DnsStandin::Mode::kNxdomain);
      }
      servers.push_back({Kind::kDns, bound(SOCK_DGRAM, where), where, dns, ""});
      records.clear();
    } else if (a == "--forward") {
      auto eq = v.find('=');
      if (eq == std::string::npos) return 2;
      std::string where = v.substr(0, eq);
      servers.push_back(
          {Kind::kForward, bound(SOCK_DGRAM, where), where, nullptr, v.substr(eq + 1)});
    } else {
      return cli::print(kUsage, false);
    }
  }
  std::printf("serving\n");
  std::vector<uint8_t> buf(65536);
  for (;;) {
    std::vector<pollfd> p;
    for (auto& s : servers) p.push_back({s.fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    std::vector<Server> added;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      Server& s = servers[i];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (s.kind == Kind::kTcpListen || s.kind == Kind::kSinkListen) {
        int c = ::accept4(s.fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (s.kind == Kind::kSinkListen) {
          sinks[c] = {text_of(from), 0};
          added.push_back({Kind::kSink, c, s.local, nullptr, ""});
          continue;
        }
        if (!quiet) std::printf("tcp %s from %s\n", s.local.c_str(), text_of(from).c_str());
        added.push_back({Kind::kTcp, c, s.local, nullptr, ""});
        continue;
      }
      if (s.kind == Kind::kSink) {
        ssize_t n = ::recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        Sunk& sunk = sinks[s.fd];
        if (n > 0) {
          sunk.bytes += n;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          const std::string how = n == 0 ? "end" : std::string("error ") + std::strerror(errno);
          if (!quiet)
            std::printf("sink %s from %s bytes=%lld %s\n", s.local.c_str(), sunk.peer.c_str(),
                        sunk.bytes, how.c_str());
          sinks.erase(s.fd);
          if (n == 0)
            held.push_back(s.fd);
          else
            ::close(s.fd);
          s.fd = -1;
        }
        continue;
      }
      if (s.kind == Kind::kTcp) {
        ssize_t n = ::recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
          ::send(s.fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(s.fd);
          s.fd = -1;
        }
        continue;
      }
      ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      size_t size = static_cast<size_t>(n);
      if (s.kind == Kind::kUdp) {
        if (!quiet) std::printf("udp %s from %s\n", s.local.c_str(), text_of(from).c_str());
        ::sendto(s.fd, buf.data(), size, 0, reinterpret_cast<sockaddr*>(&from), len);
        continue;
      }
      if (!quiet)
        std::printf("dns %s from %s name=%s size=%zu\n", s.local.c_str(), text_of(from).c_str(),
                    question(buf.data(), size).c_str(), size);
      auto answer = s.kind == Kind::kForward ? forwarded(s.upstream, buf.data(), size)
                                             : s.dns->answer(buf.data(), size);
      if (!answer.empty())
        ::sendto(s.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    std::vector<Server> keep;
    for (auto& s : servers)
      if (s.fd >= 0) keep.push_back(s);
    for (auto& s : added) keep.push_back(s);
    servers.swap(keep);
  }
}
