// Set elements over netlink: each change is a NEWSETELEM or DELSETELEM message of one element
// (a flush names the set alone), all between one batch's begin and end, so the kernel applies
// them in order as one transaction or not at all. Only the last message asks for an
// acknowledgement: the kernel handles a batch while it is sent, so once the send returns every
// answer (the failures and that last acknowledgement) is already queued on the socket.
#include "SetElements.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// netinet/in.h before the kernel's headers: it tells them which definitions it made.
#include <netinet/in.h>
// clang-format off
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
// clang-format on

#include "platform/kern/kern.h"

namespace platform::kern::linux_backend {

namespace {

// Room for one element's message: its headers, the table's and set's names, two keys.
constexpr size_t kMessageRoom = 1024;

void big_endian(uint64_t value, size_t width, uint8_t* out) {
  for (size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

SetElements::SetElements(std::string table, uint8_t family)
    : table_(std::move(table)), family_(family) {}

SetElements::~SetElements() { close(); }

uint32_t SetElements::set_index(const std::string& set) {
  for (size_t i = 0; i < sets_.size(); ++i)
    if (sets_[i] == set) return static_cast<uint32_t>(i);
  sets_.push_back(set);
  return static_cast<uint32_t>(sets_.size() - 1);
}

void SetElements::put(Kind kind, const std::string& set, const void* key, size_t len,
                      const void* key_end, bool interval_end) {
  Op op{};
  op.kind = kind;
  op.interval_end = interval_end;
  op.set = set_index(set);
  // A key too long is kept as too long (len past kMaxKey, no bytes): commit refuses it.
  op.len = static_cast<uint8_t>(len > kMaxKey ? kMaxKey + 1 : len);
  if (key && len <= kMaxKey) std::memcpy(op.key, key, len);
  if (key_end) {
    op.end_len = op.len;
    if (len <= kMaxKey) std::memcpy(op.key_end, key_end, len);
  }
  ops_.push_back(op);
}

void SetElements::add(const std::string& set, const void* key, size_t len, const void* key_end,
                      bool interval_end) {
  put(Kind::kAdd, set, key, len, key_end, interval_end);
}

void SetElements::add_for(const std::string& set, const void* key, size_t len,
                          uint64_t timeout_ms) {
  put(Kind::kAdd, set, key, len, nullptr, false);
  ops_.back().timeout_ms = timeout_ms;
}

void SetElements::remove(const std::string& set, const void* key, size_t len, const void* key_end,
                         bool interval_end) {
  put(Kind::kRemove, set, key, len, key_end, interval_end);
}

void SetElements::add_range(const std::string& set, uint64_t first, uint64_t last, size_t width) {
  uint8_t key[8] = {};
  width = std::min<size_t>(width, sizeof key);
  big_endian(first, width, key);
  add(set, key, width);
  const uint64_t highest = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  if (last >= highest) return;  // open to the top: no end element
  big_endian(last + 1, width, key);
  add(set, key, width, nullptr, true);
}

void SetElements::remove_range(const std::string& set, uint64_t first, uint64_t last,
                               size_t width) {
  uint8_t key[8] = {};
  width = std::min<size_t>(width, sizeof key);
  big_endian(first, width, key);
  remove(set, key, width);
  const uint64_t highest = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  if (last >= highest) return;
  big_endian(last + 1, width, key);
  remove(set, key, width, nullptr, true);
}

void SetElements::take(SetElements& from) {
  for (Op op : from.ops_) {
    op.set = set_index(from.sets_[op.set]);
    ops_.push_back(op);
  }
  from.ops_.clear();
}

void SetElements::flush(const std::string& set) {
  Op op{};
  op.kind = Kind::kFlush;
  op.set = set_index(set);
  ops_.push_back(op);
}

int SetElements::open() {
  if (nl_) return 0;
  nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!nl_) return errno ? errno : EIO;
  if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    int e = errno ? errno : EIO;
    close();
    return e;
  }
  // A refused batch answers each refused message: room for many.
  int size = 4 * 1024 * 1024;
  ::setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sndbuf_ = 0;
  return 0;
}

void SetElements::close() {
  if (nl_) mnl_socket_close(nl_);
  nl_ = nullptr;
}

std::string SetElements::describe(const Op& op) const {
  const char* what = op.kind == Kind::kAdd      ? "adding to "
                     : op.kind == Kind::kRemove ? "deleting from "
                                                : "flushing ";
  return what + sets_[op.set];
}

int SetElements::commit(std::string* error) { return send(error, nullptr); }

int SetElements::commit_present(std::string* error) {
  for (;;) {
    std::vector<Op> ops = ops_;
    std::vector<std::pair<size_t, int>> refused;
    const int e = send(error, &refused);
    if (e == 0) return 0;
    // Only removals of elements not there: the rest again, without them. Each round takes at
    // least one change out, so this ends.
    if (refused.empty()) return e;
    for (const auto& [index, err] : refused)
      if (err != ENOENT || index >= ops.size() || ops[index].kind != Kind::kRemove) return e;
    std::vector<bool> drop(ops.size(), false);
    for (const auto& r : refused) drop[r.first] = true;
    for (size_t i = 0; i < ops.size(); ++i)
      if (!drop[i]) ops_.push_back(ops[i]);
    if (ops_.empty()) return 0;
  }
}

int SetElements::commit_apart(std::vector<std::string>* refused_out) {
  int first = 0;
  auto refuse = [&](const Op& op, int e) {
    if (!first) first = e;
    if (refused_out) refused_out->push_back(describe(op) + ": " + std::strerror(e));
  };
  while (!ops_.empty()) {
    std::vector<Op> ops = ops_;
    std::vector<std::pair<size_t, int>> refused;
    const int e = send(nullptr, &refused);
    if (e == 0) break;
    std::vector<bool> drop(ops.size(), false);
    bool named = false;
    for (const auto& [index, err] : refused) {
      if (index >= ops.size() || drop[index]) continue;
      drop[index] = named = true;
      if (err != ENOENT || ops[index].kind != Kind::kRemove) refuse(ops[index], err);
    }
    if (!named) {
      // Nothing named (the answers were lost, say): a change at a time, each then its own.
      if (ops.size() == 1) {
        refuse(ops[0], e);
        break;
      }
      for (const Op& op : ops) {
        ops_.assign(1, op);
        if (int one = commit_apart(refused_out); one != 0 && !first) first = one;
      }
      break;
    }
    for (size_t i = 0; i < ops.size(); ++i)
      if (!drop[i]) ops_.push_back(ops[i]);
  }
  ops_.clear();
  return first;
}

int SetElements::send(std::string* error, std::vector<std::pair<size_t, int>>* refused) {
  if (error) error->clear();
  if (ops_.empty()) return 0;
  std::vector<Op> ops;
  ops.swap(ops_);
  auto fail = [&](int e, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(e);
    return e;
  };
  for (const Op& op : ops)
    if (op.len > kMaxKey) return fail(EINVAL, describe(op) + " (key too long)");
  if (int e = open()) return fail(e, "opening the netlink socket");

  out_.clear();
  auto room = [&]() {
    const size_t at = out_.size();
    out_.resize(at + kMessageRoom);
    return at;
  };
  auto done = [&](size_t at) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(out_.data() + at);
    out_.resize(at + NLMSG_ALIGN(nlh->nlmsg_len));
  };
  size_t at = room();
  nftnl_batch_begin(out_.data() + at, seq_++);
  done(at);
  const uint32_t first_seq = seq_;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    nftnl_set* s = nftnl_set_alloc();
    if (!s) return fail(ENOMEM, describe(op));
    nftnl_set_set_str(s, NFTNL_SET_TABLE, table_.c_str());
    nftnl_set_set_str(s, NFTNL_SET_NAME, sets_[op.set].c_str());
    if (op.kind != Kind::kFlush) {
      nftnl_set_elem* e = nftnl_set_elem_alloc();
      if (!e) {
        nftnl_set_free(s);
        return fail(ENOMEM, describe(op));
      }
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, op.key, op.len);
      if (op.end_len) nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY_END, op.key_end, op.end_len);
      if (op.interval_end)
        nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
      if (op.timeout_ms) nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT, op.timeout_ms);
      nftnl_set_elem_add(s, e);  // the set owns it now
    }
    const bool last = i + 1 == ops.size();
    const uint16_t type = op.kind == Kind::kAdd ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM;
    const uint16_t flags = (op.kind == Kind::kAdd ? NLM_F_CREATE : 0) | (last ? NLM_F_ACK : 0);
    at = room();
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(out_.data() + at, type, family_, flags, seq_++);
    nftnl_set_elems_nlmsg_build_payload(nlh, s);
    nftnl_set_free(s);
    done(at);
  }
  const uint32_t last_seq = seq_ - 1;
  at = room();
  nftnl_batch_end(out_.data() + at, seq_++);
  done(at);

  const int fd = mnl_socket_get_fd(nl_);
  // Whatever an earlier transaction left unread (its answers past a full buffer) goes first.
  in_.resize(MNL_SOCKET_BUFFER_SIZE);
  while (::recv(fd, in_.data(), in_.size(), MSG_DONTWAIT) > 0) {
  }
  if (static_cast<int>(out_.size()) > sndbuf_) {
    int size = static_cast<int>(out_.size()) * 2;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == 0) sndbuf_ = size;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, out_.data(), out_.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail(errno, "sending the transaction");

  int first_error = 0;
  std::string first_what;
  for (;;) {
    ssize_t n = ::recv(fd, in_.data(), in_.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last message's answer never came: answers were lost (ENOBUFS) or none is due.
      const int e = n < 0 && errno != EAGAIN ? errno : EIO;
      close();  // a fresh socket for the next transaction
      return first_error ? fail(first_error, first_what) : fail(e, "reading the kernel's answer");
    }
    int len = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(in_.data()); mnl_nlmsg_ok(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_type != NLMSG_ERROR) continue;
      const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      const uint32_t index = nlh->nlmsg_seq - first_seq;
      if (err->error != 0 && refused) refused->emplace_back(index, -err->error);
      if (err->error != 0 && !first_error) {
        first_error = -err->error;
        first_what = index < ops.size() ? describe(ops[index]) : "the transaction";
      }
      if (nlh->nlmsg_seq == last_seq) return first_error ? fail(first_error, first_what) : 0;
    }
  }
}

void log_set_failure(const char* what, int e, const std::string& detail) {
  char line[200];
  std::snprintf(line, sizeof line, "tamseld %s failed: %d%s%s\n", what, e,
                detail.empty() ? "" : ": ", detail.c_str());
  kern_log_line(line);
}

}  // namespace platform::kern::linux_backend
