#pragma once
// The privileged half of the self-update (the program gelmora-update-helper, run as root through
// the privileged task): takes the archive and signature paths only, copies both, read with the
// rights of the user who asked, into a folder only root can reach, checks the signature again
// and replaces its own installation, the one holding it as libexec/gelmora/<name>.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gelmora/Legacy/Update/UpdateFailure.h"
#include "gelmora/Legacy/Update/UpdateInstaller.h"

namespace gelmora::update {

class UpdateHelper {
 public:
  static constexpr const char* kName = "gelmora-update-helper";
  static constexpr std::size_t kMaxPath = 4096;

  // The installation of a helper at `helperPath` (resolved): the folder above
  // libexec/gelmora/ when it holds bin/gelmora; empty otherwise.
  static std::string installationOfHelper(const std::string& helperPath);

  static constexpr uid_t kSelf = static_cast<uid_t>(-1);  // the caller is this process's user
  // The one answer for a file the caller cannot hand over, whatever the reason.
  static constexpr const char* kNotAFile = "not a regular file the caller can read";

  // The user who asked: the uid the privileged runner passes as PKEXEC_UID, else the real uid.
  static uid_t callerOf(const char* pkexecUid);

  // Copies a regular file, opened with the rights of `caller` without following links and
  // without opening anything that is not a regular file, at most `cap` bytes, to `to`.
  static std::optional<UpdateFailure> copyIn(const std::string& from, const std::string& to,
                                             std::size_t cap, uid_t caller = kSelf);

  // The whole run: answers the exit status (0 done, 1 refused or failed, 2 bad arguments) and
  // writes one result line to `out` ("updated <folder>" or "failed: <step>: <cause>"). The
  // caller's two files are read with the rights of `caller`.
  static int run(const std::vector<std::string>& args, const std::string& helperPath,
                 std::string& out, UpdateInstaller::Seams seams = {}, uid_t caller = kSelf);
};

}  // namespace gelmora::update
