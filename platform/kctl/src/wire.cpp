/*
 * Checks the fixed-layout hello and option-request messages against the protocol constants, builds
 * a control's socket and admin paths inside the run folder, and bounds socket reads by a
 * steady-clock deadline. recv_by sets SO_RCVTIMEO to the time left before each recv, so a read
 * that is interrupted or times out early is retried until the deadline. FdMessage wraps one buffer
 * in a msghdr and can attach one descriptor as SCM_RIGHTS.
 */
#include "platform/kctl/wire.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::kctl::wire {

int parse_hello(const void* data, size_t size, int fds, Hello* out) {
  // The hello must arrive with exactly one descriptor.
  if (!data || size != sizeof(Hello) || fds != 1) return EPROTO;
  Hello h;
  std::memcpy(&h, data, sizeof h);
  if (std::memcmp(h.magic, kMagic, 4) != 0 || h.version != kVersion) return EPROTO;
  // Any flag bit other than kHelloProbe is refused.
  if (h.flags & ~kHelloProbe) return EPROTO;
  *out = h;
  return 0;
}

int parse_request(const void* data, size_t size, OptionRequest* out, const uint8_t** payload) {
  if (!data || size < sizeof(OptionRequest)) return EPROTO;
  OptionRequest r;
  std::memcpy(&r, data, sizeof r);
  if (r.op != kOpSet && r.op != kOpGet) return EPROTO;
  // The payload must fill the rest of the message exactly: r.len must equal size minus the header.
  if (r.len > kMaxOptionLen || size - sizeof r != r.len) return EPROTO;
  *out = r;
  *payload = static_cast<const uint8_t*>(data) + sizeof r;
  return 0;
}

std::string run_dir() {
  const char* env = std::getenv("TAMSEL_RUN_DIR");
  return env && *env ? env : "/run/tamsel";
}

std::string socket_path(const std::string& run, const std::string& name) {
  return run + "/" + name + ".sock";
}

std::string admin_path(const std::string& run, const std::string& name) {
  return run + "/" + name + ".admin";
}

bool set_time_left(int fd, int opt, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // For example, 1,500,000 us left gives tv {1, 500000}.
  timeval tv{static_cast<time_t>(left.count() / 1000000),
             static_cast<suseconds_t>(left.count() % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

ssize_t recv_by(int fd, void* buf, size_t size, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const bool waits = set_time_left(fd, SO_RCVTIMEO, deadline);
    // Once the deadline has passed, one non-blocking read still takes whatever is already queued.
    const ssize_t n = ::recv(fd, buf, size, waits ? 0 : MSG_DONTWAIT);
    // EAGAIN: the time-out, up to a tick before the deadline.
    if (n >= 0 || !waits || (errno != EINTR && errno != EAGAIN)) return n;
  }
}

FdMessage::FdMessage(const void* data, size_t size, int fd) : iov_{const_cast<void*>(data), size} {
  msg_.msg_iov = &iov_;
  msg_.msg_iovlen = 1;
  // With a negative fd, the data goes without a control message.
  if (fd < 0) return;
  msg_.msg_control = control_;
  msg_.msg_controllen = sizeof control_;
  cmsghdr* c = CMSG_FIRSTHDR(&msg_);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
}

}  // namespace platform::kctl::wire
