// The root side of the privileged requests: what gelmora-auth-runner accepts from the application
// that started it, checked against its own installation, and the owner fix it carries out itself.
// Everything here assumes root and a caller that is not trusted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/auth/Authorization.h"

namespace platform::auth {

inline constexpr const char* kUpdateHelperName = "gelmora-update-helper";
inline constexpr const char* kTunnelName = "galvent-tunnel";
inline constexpr const char* kRunnerName = "gelmora-auth-runner";
inline constexpr const char* kLoaderName = "zandrel";
inline constexpr const char* kFilterDaemonName = "tamseld";
// The tools the owner fix covers, in its order; the loader and the filter daemon must be there.
inline constexpr const char* kInstalledTools[] = {
    kLoaderName, kFilterDaemonName, "tamselstat", kTunnelName, kRunnerName, kUpdateHelperName};
inline constexpr const char* kTunnelRunFolder = "/run/galvent";
// The trees an update stages beside the installation (<prefix>/..): after the exchange one
// holds the old release, whose loader may still be set-user-id if an updater that cleared the bit
// only after the exchange was killed in between.
inline constexpr const char* kUpdateStagingPrefix = ".gelmora-update-";

// The installation a runner belongs to, from its own resolved path
// (<prefix>/libexec/gelmora/gelmora-auth-runner).
struct Install {
  std::string libexec;                       // <prefix>/libexec/gelmora
  std::string share;                         // <prefix>/share/gelmora
  std::string runFolder = kTunnelRunFolder;  // where tunnel control sockets live
};
std::optional<Install> installOfRunner(const std::string& runnerPath);

// Whether `request` from the user `caller` is one the application makes; the reason otherwise.
// Checks the words only; the tools themselves are checked when they are opened.
std::optional<std::string> checkRequest(const wire::Request& request, const Install& install,
                                        uid_t caller);
// The options the application starts the tunnel daemon with, each one checked.
std::optional<std::string> checkTunnelOptions(const std::vector<std::string>& options,
                                              const Install& install, uid_t caller);
// An absolute path of at most 4096 bytes without empty, "." or ".." components.
bool plainAbsolutePath(const std::string& path);

// Carries out a checked request on the installation's own tools: the tool opened from its
// folder without following a link, a regular file owned by root and not writable by others,
// in folders from "/" down that only root can change, and run by that descriptor. A tunnel it
// starts gets `appPidfd` (channelPeerPidfd) and ends with that app; -1 starts one that runs
// until it is stopped.
RunResult serve(const wire::Request& request, const Install& install, uid_t caller,
                int appPidfd = -1);

// The app at the other end of the request channel, as a pidfd read by the runner itself, or -1:
// the channel's creator by SO_PEERPIDFD, or (kernels before 6.5) by its pid, taken only while
// the app's end of the channel is still open, so that the pid could name no other process.
int channelPeerPidfd(int channel);

// The owner fix on `libexecDir`: each of kInstalledTools present in it gets owner root:root
// and mode 0755 (the loader 04755), the folder mode 0755. Nothing is followed: every folder
// from "/" down to the folder's parent must be root's and not writable by group or others
// (sticky folders aside), the folder itself root's and not writable by group or others (EPERM
// otherwise: whatever someone else could put there is never made set-user-id), each entry is
// opened O_PATH|O_NOFOLLOW and changed through that descriptor, and it must be a regular file
// with a single link, owned by root or by `caller` (EPERM otherwise: another user wrote what is
// in it, and made root's it would run as root). Everything is checked before anything changes. A
// tool someone but root may have opened for writing (the caller's own, or one writable by group
// or others) is not changed in place, where such a descriptor would go on writing to root's tool:
// a root-owned copy of it (at most 256 MiB) takes its name. A set-user-id loader left in an
// update's staging tree beside the installation loses that bit too (oldLoadersBeside). 0 or an
// errno, with the reason in *why.
int fixInstallOwners(const std::string& libexecDir, uid_t caller, std::string* why);

// The loaders still set-user-id or set-group-id in an update's staging trees beside the
// installation of `libexecDir` (<prefix>/libexec/gelmora): <prefix>/../.gelmora-update-*/
// libexec/gelmora/zandrel, reached through folders only root changes, without following a
// link. With `clear`, each loses those bits (root only). The paths found.
std::vector<std::string> oldLoadersBeside(const std::string& libexecDir, bool clear);

// chmod through a descriptor that may be O_PATH (so it never follows a link). 0 or an errno.
int chmodDescriptor(int fd, mode_t mode);

// The uid the elevator reports for the user who asked (PKEXEC_UID), else the real uid.
uid_t callerUid(const char* pkexecUid);

}  // namespace platform::auth
