#include "Injector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "Backend.h"
#include "platform/kern/kern.h"

namespace platform::kern::linux_backend {

namespace {

constexpr char kDeviceAddress[] = "169.254.255.1";
constexpr int kDeviceMtu = 65535;
constexpr char kAllRpFilter[] = "/proc/sys/net/ipv4/conf/all/rp_filter";

std::string read_text(const char* path) {
  std::string s;
  if (FILE* f = std::fopen(path, "r")) {
    char buf[32];
    if (std::fgets(buf, sizeof buf, f)) s = buf;
    std::fclose(f);
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool write_text(const std::string& path, const std::string& value) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = std::fputs(value.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

void log_line(const std::string& text) { kern_log_line(("tamseld " + text + "\n").c_str()); }

// Where the value of "all" that we changed is noted while the filter runs, so that a start after
// a crash still restores it. Empty: not noted.
std::mutex g_note_m;
std::string g_note_path;

std::string note_path() {
  std::lock_guard g(g_note_m);
  return g_note_path;
}

int configure_device() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kInjectDevice, IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  ::inet_pton(AF_INET, kDeviceAddress, &sin->sin_addr);
  int e = 0;
  if (::ioctl(s, SIOCSIFADDR, &ifr) != 0) e = errno;
  if (!e) {
    sin->sin_addr.s_addr = htonl(0xffffffff);
    if (::ioctl(s, SIOCSIFNETMASK, &ifr) != 0) e = errno;
  }
  if (!e) {
    // Answers are written whole, fragments put together first: one may be larger than any
    // link's MTU, and the device must take it.
    ifr.ifr_mtu = kDeviceMtu;
    if (::ioctl(s, SIOCSIFMTU, &ifr) != 0) e = errno;
  }
  if (!e && ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) e = errno;
  if (!e) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) e = errno;
  }
  ::close(s);
  return e;
}

// A route socket that hears of links added and removed, or -1.
int link_events_socket() {
  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (s < 0) return -1;
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = RTMGRP_LINK;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// True when the kernel's messages read from `s` announce the removal of link `index`.
bool read_link_removed(int s, unsigned index) {
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return errno == ENOBUFS;  // messages were lost: the removal may be among them
    if (from.nl_pid != 0) continue;      // only the kernel's word counts
    auto len = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != RTM_DELLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      if (info->ifi_index > 0 && static_cast<unsigned>(info->ifi_index) == index) return true;
    }
  }
}

}  // namespace

Injector::~Injector() { close(); }

int Injector::open() {
  if (fd_ >= 0) return 0;
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, kInjectDevice, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  int e = configure_device();
  if (e != 0) {
    ::close(fd);
    return e;
  }
  fd_ = fd;
  index_ = ::if_nametoindex(kInjectDevice);
  // Answers arrive with the resolver's source on a device without a route back to it: only the
  // loose reverse-path check lets them in. The kernel applies the larger of "all" and the
  // device's own setting, so the device's is enough and no other interface is loosened.
  write_text(std::string("/proc/sys/net/ipv4/conf/") + kInjectDevice + "/rp_filter", "2");
  note_ = note_path();
  if (!note_.empty() && read_text(note_.c_str()) == "1") {
    // An earlier release, killed while it ran, left "all" loosened and noted its value.
    saved_all_rp_filter_ = "1";
    log_line("net.ipv4.conf.all.rp_filter left at 2 by an earlier run; restored to 1 at stop");
  }
  if (saved_all_rp_filter_.empty() && !note_.empty()) ::unlink(note_.c_str());
  return 0;
}

void Injector::close() {
  if (fd_ < 0) return;
  ::close(fd_);  // the device goes with its last descriptor
  fd_ = -1;
  index_ = 0;
  if (!saved_all_rp_filter_.empty()) {
    if (write_text(kAllRpFilter, saved_all_rp_filter_))
      log_line("net.ipv4.conf.all.rp_filter restored to " + saved_all_rp_filter_);
    saved_all_rp_filter_.clear();
  }
  if (!note_.empty()) ::unlink(note_.c_str());
}

std::thread Injector::close_aside() {
  if (fd_ < 0) return {};
  const unsigned index = index_;  // the close's thread clears it
  int events = index != 0 ? link_events_socket() : -1;
  int done[2] = {-1, -1};  // the close's thread holds the write end until it is done
  if (events >= 0 && ::pipe2(done, O_CLOEXEC) != 0) done[0] = done[1] = -1;
  std::thread closing;
  try {
    closing = std::thread([this, w = done[1]] {
      close();
      if (w >= 0) ::close(w);
    });
  } catch (const std::system_error&) {
    if (done[1] >= 0) ::close(done[1]);
    done[1] = -1;
    close();
  }
  if (closing.joinable() && events >= 0 && done[0] >= 0) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{events, POLLIN, 0}, {done[0], POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(left.count()) + 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || p[1].revents != 0) break;
      if (read_link_removed(events, index)) break;
    }
  }
  if (done[0] >= 0) ::close(done[0]);
  if (events >= 0) ::close(events);
  return closing;
}

void set_run_dir(const std::string& dir) {
  std::lock_guard g(g_note_m);
  g_note_path = dir.empty() ? "" : dir + "/rp_filter.saved";
}

bool restore_noted_settings() {
  const std::string note = note_path();
  if (note.empty()) return true;
  const std::string noted = read_text(note.c_str());
  if (noted.empty()) return true;
  // Only "1" is ever noted: anything else is no value of ours to restore.
  if (noted == "1") {
    if (!write_text(kAllRpFilter, noted)) return false;
    log_line("net.ipv4.conf.all.rp_filter restored to " + noted);
  }
  ::unlink(note.c_str());
  return true;
}

int Injector::inject(const uint8_t* packet, size_t len) {
  if (fd_ < 0) return ENODEV;
  ssize_t n = ::write(fd_, packet, len);
  return n < 0 ? errno : 0;  // the caller logs it
}

}  // namespace platform::kern::linux_backend
