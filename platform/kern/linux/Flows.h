// Socket filters on Linux: there are no socket hooks, so the filters' callbacks are rebuilt from
// each flow's first packets at the output queue, for the socket and process that own the flow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Owners.h"

namespace platform::kern::linux_backend {

// What the output queue learns of a packet's socket before the IPv4 filter sees it.
struct OutputFate {
  // The flow belongs to a socket the filters declined for good: its later packets need not be
  // queued (never a query to port 53: the IPv4 filter looks at every one).
  bool left_out = false;
  // The socket is known and none of the filters' (declined, or detached): the IPv4 filter must
  // not take the packet, whatever its intercept list holds for the same ports (a query to port
  // 53 aside, which it may redirect whoever sends it).
  bool declined = false;
};
OutputFate flows_on_output(const uint8_t* packet, size_t len);
// A user's filter: whether the packet the output queue decides now may be the filter's at all
// (root's filter: always kServed). A packet of another user's socket never is (kOtherUser: its
// flow may still be left out of the queue, as a declined socket's); a packet without a socket
// file is only as a segment of a TCP connection the filter carries for its user (open, or closed
// with its own TIME_WAIT, the connection's socket cookie, still holding its four fields: the
// kernel is asked whose socket holds them, on the device the segment leaves by), else kNever.
// Neither goes to the IPv4 filter: it goes on as it came.
enum class Served { kServed, kOtherUser, kNever };
Served flows_packet_served(const uint8_t* packet, size_t len);
// After the IPv4 filter let a TCP or UDP packet pass unchanged while its protocol is switched on:
// whether its flow may leave the queue for good. The filter decides a flow on its first packet
// (a connection's socket is detached, a datagram flow admitted or not, and neither is asked
// again), so an attached socket's flow that was not taken never will be. Queries to port 53 are
// looked at each time.
bool flows_settled_outside(const uint8_t* packet, size_t len);
// A packet whose flow is about to be left out: whether the left-out set may note it (TCP and UDP
// flows, within their user's share; other packets are never noted and need no place). A flow
// refused is counted, and its packets keep coming to the queue.
bool flows_note_left_out(const uint8_t* packet, size_t len);
// Called by the output queue once the verdicts that put its noted flows into the kernel's set are
// sent: a flow whose socket's end was read meanwhile (after it was noted, before the kernel had
// it, so that end's removal found nothing to remove) is taken out of the set now.
void flows_left_out_sent();
// For the output queue's owner lookups off its thread (see OwnerLookup): the flow of a TCP or UDP
// packet; whether its socket and fate are known; the lookup itself, kept for the flow's first
// packet when it is decided.
bool flows_flow_key(const uint8_t* packet, size_t len, FlowKey* key);
bool flows_known(const FlowKey& key);
void flows_resolve(const uint8_t* packet, size_t len);
// Whether an answer may be handed to the input path through interface `device`: only into a
// socket of the served user (the one the kernel would deliver it to there, or for an ICMP error
// the socket of the flow it quotes); root's filter serves every user. Every answer's socket, a
// TCP segment's and an echo reply's as a datagram's, is asked of the kernel (an attached socket
// may have closed, its end not yet read, and another user's taken its fields), as delivery asks,
// with the device (find_receiving_socket; find_ping_socket for an echo reply): where the kernel's
// answer may not be delivery's, or where it gave none (a lookup that failed, an unreadable ping
// table), nothing goes in. A TCP segment that the kernel says no socket holds goes in (the kernel
// answers a closed connection's late segments); a datagram that no socket holds does not. Answers
// read together share a check for a few writes (ReadTogether.h). With the kernel's gate attached
// (IngressGate.h) a TCP segment is the kernel's to check at delivery alone. *receiver (when
// given): the cookie of the filter's socket the check found to take the answer, or 0.
bool flows_inject_allowed(const uint8_t* packet, size_t len, uint32_t device,
                          uint64_t* receiver = nullptr);
// The flow (seen from this host: local = the destination) whose socket receives an inbound TCP or
// UDP packet, an echo reply (protocol ICMP, the echo id as local port), or the packet an ICMP
// error quotes. false for anything else, a later fragment included.
bool receiving_flow(const uint8_t* packet, size_t len, FlowKey* key);
// Called for an answer handed to the input path: data in for the attached UDP socket `receiver`
// that flows_inject_allowed found (no second lookup, which could name another socket).
void flows_on_injected(const uint8_t* packet, size_t len, uint64_t receiver);
// A test hook (the daemon's admin "skip-socket-check" when started with TAMSELD_TEST_HOOKS=1):
// every answer goes in unchecked by the daemon, so that only the kernel's gate refuses.
void flows_skip_socket_check(bool skip);
// The socket monitor checks the attached sockets once a second; this asks for a check now (a
// test then needn't wait for the period).
void monitor_check_now();
// A test hook (the daemon's admin "hold-destroy-events" when started with TAMSELD_TEST_HOOKS=1):
// while held, the monitor reads no destroy event, as when it is slow to come to them; released,
// it reads every one waiting.
void monitor_hold_destroy_events(bool hold);
// More test hooks of the same kind: the monitor's next poll fails, as an error on its descriptors
// stops it ("fail-monitor-poll": returns once it stopped); the destroy events waiting are dropped,
// as when the kernel overran their socket, and the hold ends ("lose-destroy-events": returns once
// they are dropped); the monitor's own sock_diag requests fail while set ("fail-monitor-lookups",
// "restore-monitor-lookups").
void monitor_fail_poll();
void monitor_lose_destroy_events();
void monitor_fail_lookups(bool fail);
// For tests: the sockets' ends the monitor has read, in all and the most at one wake-up.
struct MonitorReads {
  uint64_t ends = 0;
  size_t most_in_a_wake = 0;
};
MonitorReads monitor_reads();

}  // namespace platform::kern::linux_backend
