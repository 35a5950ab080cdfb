/*
 * Client end of the filter's control: connect sends a hello carrying one end of a fresh socket
 * pair, then keeps the connected socket for records and the other pair end for option requests.
 * Option calls are serialised by option_mutex_, each sending one request and waiting for one reply
 * on the pair socket. Record reads fill a batch buffer under read_mutex_ and hand out one record
 * per call. state_mutex_ guards the descriptors, the reader count and closing_, so close can shut
 * both sockets to wake blocked callers, wait for readers to leave, and only then close the
 * descriptors.
 */
#include "platform/kctl/Client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/kctl/wire.h"

namespace platform::kctl {

// Only a socket at the path counts; any other file, or a failing stat, answers ENOENT and leaves
// *path untouched.
int resolve(const std::string& name, std::string* path) {
  std::string p = wire::socket_path(wire::run_dir(), name);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return ENOENT;
  *path = p;
  return 0;
}

Client::~Client() { close(); }

int Client::connect(const std::string& path, bool probe) {
  if (record_fd_ >= 0) return EISCONN;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Room for the terminating NUL is needed, since the copy below takes size() + 1 bytes.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return e;
  }
  // Closes whatever is still open; pair[1] is -1 once it has gone out with the hello and been
  // closed here.
  auto fail = [&](int e) {
    ::close(fd);
    ::close(pair[0]);
    if (pair[1] >= 0) ::close(pair[1]);
    return e;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);

  wire::Hello hello{};
  std::memcpy(hello.magic, wire::kMagic, 4);
  hello.version = wire::kVersion;
  hello.flags = probe ? wire::kHelloProbe : 0;
  const wire::FdMessage msg(&hello, sizeof hello, pair[1]);
  // The pair end travels with the hello as SCM_RIGHTS; the local copy is closed once sent and
  // marked -1 so fail does not close it again.
  if (::sendmsg(fd, msg.get(), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello))
    return fail(errno);
  ::close(pair[1]);
  pair[1] = -1;

  // A daemon that never answers must not hang the caller: 5 s, however often a signal or a freeze
  // cuts the wait short (each goes on for the time left; a reply that came meanwhile is taken).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  wire::HelloReply reply{};
  // The reply comes on the pair socket. EAGAIN means the deadline passed and becomes ETIMEDOUT;
  // zero bytes means the daemon closed the pair, ECONNRESET; any other size is EPROTO; a nonzero
  // result is the daemon's errno passed through.
  ssize_t n = wire::recv_by(pair[0], &reply, sizeof reply, deadline);
  if (n < 0) return fail(errno == EAGAIN ? ETIMEDOUT : errno);
  if (n != static_cast<ssize_t>(sizeof reply)) return fail(n == 0 ? ECONNRESET : EPROTO);
  if (reply.result != 0) return fail(reply.result);
  // Clears the receive time-out recv_by set; a zero timeval waits without limit, so later option
  // replies block until they come.
  timeval none{0, 0};
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  // A probe only learns whether the daemon accepts it and keeps no descriptors.
  if (probe) {
    ::close(fd);
    ::close(pair[0]);
    return 0;
  }
  std::lock_guard g(state_mutex_);
  record_fd_ = fd;
  option_fd_ = pair[0];
  unit_ = reply.unit;
  closing_ = false;
  return 0;
}

int Client::option_call(const void* req, size_t req_len, void* reply_buf, size_t reply_cap,
                        size_t* reply_len) {
  std::lock_guard g(option_mutex_);
  int fd;
  {
    std::lock_guard s(state_mutex_);
    // closing_ refuses new calls while close runs; the descriptor is copied so the lock is not
    // held during the blocking send and receive.
    if (option_fd_ < 0 || closing_) return ENOTCONN;
    fd = option_fd_;
  }
  if (::send(fd, req, req_len, MSG_NOSIGNAL) != static_cast<ssize_t>(req_len)) return errno;
  ssize_t n;
  // A receive cut short by a signal is retried; zero bytes means the peer closed or close shut the
  // socket, reported as ENOTCONN.
  do {
    n = ::recv(fd, reply_buf, reply_cap, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (n == 0) return ENOTCONN;
  *reply_len = static_cast<size_t>(n);
  return 0;
}

int Client::setOption(int level, int name, const void* data, size_t len) {
  // kMaxOptionLen caps the payload, which also keeps len within the request's uint32_t.
  if (len > wire::kMaxOptionLen) return EINVAL;
  std::vector<uint8_t> req(sizeof(wire::OptionRequest) + len);
  wire::OptionRequest h{wire::kOpSet, level, name, static_cast<uint32_t>(len)};
  std::memcpy(req.data(), &h, sizeof h);
  if (len) std::memcpy(req.data() + sizeof h, data, len);
  wire::OptionReply reply{};
  size_t got = 0;
  int e = option_call(req.data(), req.size(), &reply, sizeof reply, &got);
  if (e) return e;
  if (got != sizeof reply) return EPROTO;
  return reply.err;
}

int Client::getOption(int level, int name, void* buf, size_t* len) {
  // The buffer's current bytes go out as the request payload, so getOption carries input too.
  if (*len > wire::kMaxOptionLen) return EINVAL;
  std::vector<uint8_t> req(sizeof(wire::OptionRequest) + *len);
  wire::OptionRequest h{wire::kOpGet, level, name, static_cast<uint32_t>(*len)};
  std::memcpy(req.data(), &h, sizeof h);
  if (*len) std::memcpy(req.data() + sizeof h, buf, *len);
  // Room for the largest reply allowed, so recv never cuts a valid reply short.
  std::vector<uint8_t> reply(sizeof(wire::OptionReply) + wire::kMaxOptionLen);
  size_t got = 0;
  int e = option_call(req.data(), req.size(), reply.data(), reply.size(), &got);
  if (e) return e;
  wire::OptionReply r;
  if (got < sizeof r) return EPROTO;
  std::memcpy(&r, reply.data(), sizeof r);
  if (r.err) return r.err;
  // The stated length must equal the bytes after the header and fit the caller's buffer: a 12-byte
  // reply must say len 4, and with *len 2 it is refused as EPROTO.
  if (r.len != got - sizeof r || r.len > *len) return EPROTO;
  std::memcpy(buf, reply.data() + sizeof r, r.len);
  *len = r.len;
  return 0;
}

long Client::takeWaitingRecords(int fd, size_t cap) {
  // Blocks for the first record, then takes what else is there without waiting. A slot fits the
  // largest record the caller takes, and no less than a record of the filter's.
  constexpr size_t kBatch = 32;
  // Slots are at least 4096 bytes: with cap 100 the buffer holds 32 slots of 4096, 131072 bytes; a
  // longer record is cut to its slot.
  read_slot_ = std::max<size_t>(cap, 4096);
  read_buf_.resize(kBatch * read_slot_);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {read_buf_.data() + i * read_slot_, read_slot_};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    // MSG_WAITFORONE blocks only for the first message, then takes up to 32 already waiting.
    n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
  } while (n < 0 && errno == EINTR);
  // errno is saved before the vectors are touched.
  const int err = errno;
  read_lens_.clear();
  read_next_ = 0;
  if (n < 0) return -err;
  // The end of the connection reads as no message (none, or one of length 0).
  for (int i = 0; i < n && msgs[i].msg_len > 0; ++i) read_lens_.push_back(msgs[i].msg_len);
  return 0;
}

long Client::readRecord(void* buf, size_t cap) {
  int fd;
  {
    std::lock_guard s(state_mutex_);
    if (record_fd_ < 0 || closing_) return 0;
    fd = record_fd_;
    // Counted so close waits until no reader is inside before closing the descriptor.
    ++readers_;
  }
  long result = 0;
  {
    std::lock_guard r(read_mutex_);
    // The socket is read again only once the batch is used up; read_mutex_ keeps records in order
    // across threads.
    if (read_next_ >= read_lens_.size()) result = takeWaitingRecords(fd, cap);
    if (result == 0 && read_next_ < read_lens_.size()) {
      const size_t len = std::min(read_lens_[read_next_], cap);
      std::memcpy(buf, read_buf_.data() + read_next_ * read_slot_, len);
      ++read_next_;
      result = static_cast<long>(len);
    }
  }
  {
    std::lock_guard s(state_mutex_);
    if (--readers_ == 0) readers_gone_.notify_all();
    // A read that finished while close was under way reports 0, as if the connection had ended.
    if (closing_) result = 0;
  }
  return result;
}

void Client::close() {
  {
    std::unique_lock s(state_mutex_);
    // Returns at once when not connected or another close is already running.
    if (record_fd_ < 0 || closing_) return;
    closing_ = true;
    // Wakes a blocked reader and tells the daemon at once.
    ::shutdown(record_fd_, SHUT_RDWR);
    ::shutdown(option_fd_, SHUT_RDWR);
    // Readers blocked in recvmmsg wake from the shutdown and leave, bringing readers_ to 0.
    readers_gone_.wait(s, [&] { return readers_ == 0; });
  }
  // Taking option_mutex_ waits for an option call in flight, which the shutdown made return.
  std::lock_guard g(option_mutex_);  // an option call in flight has ended
  std::lock_guard s(state_mutex_);
  ::close(record_fd_);
  ::close(option_fd_);
  record_fd_ = option_fd_ = -1;
  unit_ = 0;
  // Reset so the same Client can connect again.
  closing_ = false;
}

}  // namespace platform::kctl
