// The socket monitor: one thread that reads sockets' ends as the kernel announces them and, once
// a second, the kernel's state of every attached TCP connection (Linux tells no socket filter of
// these), and then sends the set changes those ends make.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Owners.h"

namespace platform::kern {
struct socket_opaque;
}

namespace platform::kern::linux_backend {

class SetElements;

// Started with the first socket filter, joined with the last: no callback of it runs once the
// stop returns. 0, or the errno that kept it from starting: its wake-up descriptors could not be
// made, sock_diag did not find sockets of the daemon's own (diag_self_check), or the monitor
// running stopped on its own. A monitor that stops on its own (its poll failed) logs why and
// calls the host's hook (set_monitor_stopped_hook).
int monitor_start();
void monitor_stop();
// Inside the socket's callbacks: what changed of its TCP connection since the last look. `d`
// null: the connection is gone from the kernel's tables.
void monitor_tell_tcp(socket_opaque* so, const DiagSocket* d);

// The set changes of the sockets' ends read so far (their left-out flows, a carried connection's
// entry, their queries' entries), queued under the lock this holds and sent once the monitor has
// read every end waiting: no set change is sent between two ends read together (reading an end
// still asks sock_diag about a carried connection's TIME_WAIT). Removals and additions (a closed
// connection's entry again, for its TIME_WAIT) go apart: no removal waits on an addition, nor
// fails with one.
struct EndBatch {
  std::unique_lock<std::mutex> lock;
  SetElements& removals;
  SetElements& additions;
};
EndBatch end_batch();
// Sends what the batch holds (the monitor's thread, or once it is joined): the removals first,
// then the additions, each change on its own merits (SetElements::commit_apart); a refused one is
// logged, and the rest take effect.
void end_batch_commit();
// Drops the additions queued (the session ended: no closed connection is carried any more).
void end_batch_drop_additions();

// A test hook: called on the monitor's thread after a resync's dumps, before it compares them
// with the sockets known (null: none).
void monitor_set_resync_hook(void (*hook)());

// ---- What the monitor asks of the filters' socket tables (Flows.cpp).
// The sockets the filters are attached to now, of one protocol.
std::vector<socket_opaque*> attached_sockets(uint8_t protocol);
// The ping and raw sockets declined: they have no destroy events to go by.
std::vector<uint64_t> declined_icmp_sockets();
// Every TCP and UDP socket known, attached or declined.
std::vector<uint64_t> known_diag_sockets();
// The socket is gone: its flows leave the left-out set (a new socket on the same ports is
// decided afresh), then its last news (TCP, `last` when the kernel told them) and detach; its
// cached decision goes too.
void socket_ended(uint64_t cookie, const DiagSocket* last);
// Frees the closed sockets kept long enough.
void free_closed_sockets();
// Whether some user's flows were refused a place in the left-out set; with a listing of the set,
// the noted flows it no longer holds (those noted before `noted_before`) are forgotten.
bool left_out_pressed();
void left_out_keep_listed(const std::vector<FlowKey>& listed,
                          std::chrono::steady_clock::time_point noted_before);

}  // namespace platform::kern::linux_backend
