// The one socket type of the Linux back end: a kernel UDP socket of the data path, or an
// application's socket that the socket filters were attached to (rebuilt from its traffic).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/kern/kern.h"

namespace platform::kern {

struct socket_opaque {
  // Kernel sockets.
  int fd = -1;
  uint64_t id = 0;
  sock_upcall upcall = nullptr;
  void* cookie = nullptr;
  bool in_upcall = false;  // guarded by the reactor mutex
  bool closed = false;     // closed while its upcall ran: the reactor frees it

  // Filtered sockets.
  bool filtered = false;
  uint8_t protocol = 0;
  sockaddr_in local{};
  sockaddr_in remote{};  // the peer of the flow it was rebuilt from (TCP: its connection)
  // Callbacks of one socket never overlap; a detach asked inside one runs after it.
  std::mutex callbacks;
  std::atomic<std::thread::id> in_callbacks{};
  sflt_filter filter{};
  void* filter_cookie = nullptr;
  bool attached = false;
  bool detach_pending = false;
  uint64_t socket_cookie = 0;  // the kernel's identity of the socket (ICMP: its marked inode)
  uint64_t inode = 0;
  // What the monitor has told the filter so far (guarded by `callbacks`).
  bool connected_told = false;
  bool closing_told = false;
  uint64_t bytes_out_told = 0;
  uint64_t bytes_in_told = 0;
  std::atomic<uint32_t> last_srtt_us{0};  // the last time seen, for a connection already gone
  // Not (or no longer) attached: the monitor skips it. Set until an attach succeeds, so that
  // the monitor never holds a socket the filters declined (those are freed at once).
  std::atomic<bool> retired{true};
};

// ---- An attached socket's callbacks: what the output queue and the monitor tell the filter.

// Callbacks mutex held by the caller.
inline void run_detach(socket_opaque* so) {
  if (!so->attached) return;
  so->attached = false;
  so->retired = true;
  if (so->filter.sf_detach) so->filter.sf_detach(so->filter_cookie, so);
}

// Runs `fn` as this socket's callbacks (their mutex held by `hold`), then a detach asked inside.
template <typename Fn>
inline void as_callbacks(socket_opaque* so, Fn fn) {
  so->in_callbacks.store(std::this_thread::get_id());
  fn();
  so->in_callbacks.store(std::thread::id{});
  if (so->detach_pending) {
    so->detach_pending = false;
    run_detach(so);
  }
}

inline bool still_attached(socket_opaque* so) { return so->attached && !so->detach_pending; }

// Hands a copy of `bytes` to data out or data in; the filter may keep the buffer.
inline void hand_data(socket_opaque* so, const sockaddr_in* addr, const uint8_t* bytes, size_t len,
                      bool out) {
  auto cb = out ? so->filter.sf_data_out : so->filter.sf_data_in;
  if (!cb || !still_attached(so)) return;
  mbuf_t m = nullptr;
  if (mbuf_allocpacket(len, &m) != 0) return;
  if (len) std::memcpy(mbuf_data(m), bytes, len);
  if (cb(so->filter_cookie, so, addr, &m, 0) != EJUSTRETURN) mbuf_freem(m);
}

// Data the kernel counted but the filter never saw pass (TCP, whose callbacks count lengths):
// handed on as one buffer of that length that holds no bytes.
inline void hand_count(socket_opaque* so, const sockaddr_in* addr, uint64_t count, bool out) {
  auto cb = out ? so->filter.sf_data_out : so->filter.sf_data_in;
  if (!cb || !count || !still_attached(so)) return;
  mbuf_t m = nullptr;
  if (mbuf_alloc_count(static_cast<size_t>(count), &m) != 0) return;
  if (cb(so->filter_cookie, so, addr, &m, 0) != EJUSTRETURN) mbuf_freem(m);
}

}  // namespace platform::kern
