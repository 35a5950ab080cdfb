// The daemon that hosts the filter: start, admin socket, stop on request or SIGTERM.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace tamsel::daemon {

// Extra admin commands of a variant: returns true and fills reply when it knows the command.
using ExtraCommand = std::function<bool(const std::string& command, std::string* reply)>;

// A daemon answering on the admin socket `path` already.
bool admin_answers(const std::string& path);

// Told the one user, besides root, that the filter serves, before the filter starts.
using OwnerHook = std::function<void(uid_t allow_uid)>;

// Members the host adds to the "stats" answer: `"name":value` pairs joined by commas.
using StatsExtra = std::function<std::string()>;

// Runs once the filter has started, just before its control is published (the simulator's
// late-control switch, so that tests see the gap between admin socket and control).
using BeforePublishHook = std::function<void()>;

// Ends the daemon's service, from any thread: a part of the filter it cannot do without stopped.
// The daemon logs `why`, ends the clients' sessions as root's unload does (each app sees its
// control close), stops the filter and exits with status 1, as a failed start does.
void end_service(const std::string& why);

// The admin socket (root's alone) takes: "stop" ("EBUSY" while a client is attached), "end" (the
// clients' sessions ended first: root's last word), "idle" (milliseconds since no client has been
// attached or the loader last answered its owner's load, -1 while one is), "used" (the loader
// answered the owner's load: "idle" counts from now), "tie" with one pidfd passed along
// (SCM_RIGHTS: the caller of a later load; "EBADF" for anything but a pidfd), "keep" (root's load
// by hand: no longer tied), "stats", and the variant's own.
// Parses the options (--foreground, --allow-uid UID, --ready-fd FD, --tie-fd FD) and runs the
// daemon. --tie-fd names a pidfd of the process the load was for: started so, the filter stops
// and removes its table once every process it is tied to has ended and no client is attached.
// --help and any other option answer with the usage: `usage` when the variant has its own (it
// takes commands of its own before this), else one made from `program`.
int run(int argc, char** argv, const char* program, ExtraCommand extra = nullptr,
        OwnerHook owner = nullptr, StatsExtra stats = nullptr,
        BeforePublishHook before_publish = nullptr, std::string_view usage = {});

}  // namespace tamsel::daemon
