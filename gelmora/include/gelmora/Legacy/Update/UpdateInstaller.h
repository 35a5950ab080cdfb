#pragma once
// Replaces an installation with the tree of a checked update archive, atomically or not at all:
// extract into a private staging folder beside the installation, check it, sync it to disk,
// clear the installed loader's set-user-id bit, exchange the two folders in one rename (so the old
// tree never sits beside the installation with a set-user-id loader), then remove the old tree. A
// small journal beside the installation records the steps, so that whatever a kill or a power loss
// interrupts, the next update or start finishes it or rolls it back and removes what was left. One
// update at a time: a lock on a private file beside the journal (.gelmora-lock, 0600, of the user
// the update runs as, in a parent folder no other user can write). Each step is a seam where tests
// inject a failure.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "gelmora/Legacy/Update/UpdateArchive.h"
#include "gelmora/Legacy/Update/UpdateFailure.h"

namespace gelmora::update {

// The list of every installed path (files and links, relative, one a line) that an installation
// carries in share/gelmora/install_manifest.txt.
struct InstallManifest {
  static constexpr std::string_view kPath = "share/gelmora/install_manifest.txt";
  static constexpr std::size_t kMaxBytes = 16u << 20;
  std::set<std::string> paths;

  static std::optional<UpdateFailure> parse(std::string_view text, InstallManifest& out);
  static std::optional<UpdateFailure> read(int dirFd, InstallManifest& out);
  // True when `dir` (relative, no trailing slash) is a folder above some listed path.
  bool coversFolder(const std::string& dir) const;
};

class UpdateInstaller {
 public:
  // ClearOld: the installed loader, which the exchange makes the old one, loses its set-user-id
  // bit. SyncExchange: the first step after the exchange.
  enum class Step { Extract, Check, ClearOld, Exchange, SyncExchange, AfterExchange, RemoveOld };
  static const char* stepName(Step step);

  struct Seams {
    // Answers a failure to inject before the step runs; none lets it run.
    std::function<std::optional<UpdateFailure>(Step)> failBefore;
    std::function<void(const std::string&)> log;
    // Runs once the new tree is in place, or the old one is back in place after a recovery
    // rolled an update back that may have taken its loader's set-user-id bit (owner and modes of
    // the privileged tools).
    std::function<void(const std::string& installDir)> afterSwap;
  };

  explicit UpdateInstaller(std::string installDir, Seams seams = {});

  // The installation a program runs from: the folder holding bin/gelmora of `exePath`
  // (resolved); empty when the program does not sit in such a layout.
  static std::string installationOf(const std::string& exePath);

  // True when the current user cannot do the swap alone: the parent folder, the installation or
  // an entry of it not the user's or not writable by the user.
  static bool needsRights(const std::string& installDir);

  // Settles an earlier update first, checks the installed folder, extracts `archivePath`,
  // checks, syncs, swaps. None on success.
  std::optional<UpdateFailure> install(const std::string& archivePath,
                                       const ArchiveLimits& limits = {});
  // Finishes or rolls back an update that was interrupted and removes its leftovers (staging
  // and old trees, the journal), as far as this process's rights go; nothing while another
  // update runs. For the start of the program and the helper.
  void recover() const;

  // Every entry of the installed folder must be listed in its manifest (or be a folder above
  // a listed entry): a shared prefix such as /usr is never swapped.
  static std::optional<UpdateFailure> checkInstalled(const std::string& installDir);
  // The new tree: an executable bin/gelmora and a manifest naming exactly its entries.
  static std::optional<UpdateFailure> checkTree(const std::string& dir, const char* step);

 private:
  std::optional<UpdateFailure> seam(Step step) const;
  void log(const std::string& line) const;
  std::string journalName() const;
  int writeJournal(int parentFd, const std::string& staging, const char* step,
                   const struct stat* fresh) const;
  // The parent folder's descriptor with the update lock held on *lockFd; -1 and errno (EBUSY:
  // another update holds it, EPERM: the folder or the lock file is open to another user).
  int lockParent(int* lockFd) const;
  static std::string lockFailure(const std::string& root, int err);
  void recoverLocked(int parentFd) const;

  std::string installDir_;
  Seams seams_;
};

}  // namespace gelmora::update
