// The kernel's own word on whose socket an answer reaches: a cgroup ingress program, attached to
// the root of the cgroup v2 hierarchy, that every socket's receive path runs with the socket
// known. A packet that came in on the injection device of this network namespace goes to a socket
// of the served user alone; anything else it would reach is dropped and counted. Every other
// packet on the machine pays one compare (its interface).
//
// The program is held by a link that goes with its last descriptor: the daemon's end, whatever
// way it ends, takes it away, so that no program of a killed daemon is ever left behind. Root's
// filter (serving every user) attaches none. Where the kernel or the layout does not allow one
// (no cgroup v2, a cgroup namespace of its own whose root is not the hierarchy's, a kernel that
// refuses the program), none is attached and the daemon's own check of every answer stays alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform::kern::linux_backend {

class IngressGate {
 public:
  IngressGate() = default;
  ~IngressGate();
  IngressGate(const IngressGate&) = delete;
  IngressGate& operator=(const IngressGate&) = delete;

  // Attaches the program for `served` on interface `device` of this network namespace. false
  // with the reason in *why (nothing attached).
  bool attach(uid_t served, unsigned device, std::string* why);
  void detach();
  bool attached() const { return link_fd_ >= 0; }
  // The packets the program dropped so far (0 when none is attached).
  uint64_t dropped() const;

 private:
  int map_fd_ = -1;
  int prog_fd_ = -1;
  int link_fd_ = -1;
};

// The daemon's gate, tied to the injection device: the host asks for it before the filter
// starts (default: off, each answer checked by the daemon alone).
void set_ingress_gate_wanted(bool on);
// Attaches it for the served user (owner_uid(); root: none) on `device`, logging once why when it
// cannot be; detaches it. Called as the injection device comes and goes.
void ingress_gate_open(unsigned device);
void ingress_gate_close();
// Whether the kernel refuses, at delivery, every TCP segment, datagram and echo reply that came in
// on the device for another user's socket.
bool ingress_gate_active();
// The packets it dropped since the daemon started (across reattachments).
uint64_t ingress_gate_dropped();

}  // namespace platform::kern::linux_backend
