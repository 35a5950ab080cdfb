// Messages of the control transport between the filter's daemon and its client. The client
// connects a SOCK_SEQPACKET socket (records arrive there, one message each) and passes, with its
// hello, one end of a socket pair on which options travel as request and reply.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::kctl::wire {

inline constexpr char kMagic[4] = {'T', 'K', 'C', '1'};
inline constexpr uint32_t kVersion = 1;
// A probe only asks whether the control is there: nothing attaches.
inline constexpr uint32_t kHelloProbe = 1u << 0;

struct Hello {
  char magic[4];
  uint32_t version;
  uint32_t unit;
  uint32_t flags;
};
static_assert(sizeof(Hello) == 16);

struct HelloReply {
  int32_t result;
  uint32_t unit;
};
static_assert(sizeof(HelloReply) == 8);

enum : uint32_t { kOpSet = 1, kOpGet = 2 };
inline constexpr int32_t kLevel = 2;
inline constexpr uint32_t kMaxOptionLen = 65536;

struct OptionRequest {
  uint32_t op;
  int32_t level;
  int32_t name;
  uint32_t len;
};
static_assert(sizeof(OptionRequest) == 16);

struct OptionReply {
  int32_t err;
  uint32_t len;
};
static_assert(sizeof(OptionReply) == 8);

// Checks a hello message and the number of descriptors that came with it: 0 or EPROTO.
int parse_hello(const void* data, size_t size, int fds, Hello* out);
// Checks a request; on success *payload points at its len bytes inside data. 0 or EPROTO.
int parse_request(const void* data, size_t size, OptionRequest* out, const uint8_t** payload);

// The run folder: $TAMSEL_RUN_DIR, else /run/tamsel.
std::string run_dir();
// <run>/<name>.sock and <run>/<name>.admin
std::string socket_path(const std::string& run, const std::string& name);
std::string admin_path(const std::string& run, const std::string& name);

// `opt` (SO_SNDTIMEO, SO_RCVTIMEO) of `fd` set to the time left until `deadline`; false once none
// is left (a time-out of 0 would wait for ever).
bool set_time_left(int fd, int opt, std::chrono::steady_clock::time_point deadline);
// One message received on a blocking socket by `deadline`: a wait cut short by a signal or a
// freeze goes on for the time left, and a message that came meanwhile is taken even once the
// deadline has passed. recv's result (-1 with errno EAGAIN when nothing came).
ssize_t recv_by(int fd, void* buf, size_t size, std::chrono::steady_clock::time_point deadline);

// One message of `size` bytes at `data` (or `text`) with a descriptor passed along (SCM_RIGHTS;
// none when `fd` < 0), for sendmsg. It points into itself, so it is neither copied nor moved.
class FdMessage {
 public:
  FdMessage(const void* data, size_t size, int fd);
  FdMessage(std::string_view text, int fd) : FdMessage(text.data(), text.size(), fd) {}
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
  const msghdr* get() const { return &msg_; }
  size_t size() const { return iov_.iov_len; }

 private:
  iovec iov_;
  msghdr msg_{};
  alignas(cmsghdr) char control_[CMSG_SPACE(sizeof(int))] = {};
};

}  // namespace platform::kctl::wire
