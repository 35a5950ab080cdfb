/*
 * Fetches an update archive and its signature file from a host into a private temporary folder
 * under the user's cache, removing that folder when the object is destroyed. run creates the
 * folder on first use, then downloads the archive and then the signature with the same limits, the
 * signature capped at 4096 bytes.
 */
#include "gelmora/Legacy/Update/UpdateDownload.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "gelmora/Legacy/Update/UpdateArchive.h"
#include "gelmora/Legacy/Update/UpdateSignature.h"

namespace gelmora::update {

namespace {

UpdateFailure downloadFailure(const char* what, const TsDownloadOutcome& outcome) {
  using Kind = TsDownloadOutcome::Kind;
  // An Empty outcome is described as "empty answer" rather than by its error text.
  std::string cause = outcome.kind == Kind::Empty ? "empty answer" : outcome.error.description;
  return UpdateFailure{"download", std::string(what) + ": " + cause};
}

}  // namespace

std::string UpdateDownload::archiveAddress(const std::string& usedHost) {
  const bool schemed = usedHost.find("://") != std::string::npos;
  return (schemed ? usedHost : "http://" + usedHost) + kArchivePath;
}

std::string UpdateDownload::cacheFolder() {
  const char* xdg = ::getenv("XDG_CACHE_HOME");
  std::string base;
  // XDG_CACHE_HOME counts only when absolute; otherwise HOME/.cache or the password entry's home,
  // and with neither the base is just "/.cache".
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = ::getenv("HOME");
    if (home && *home == '/') {
      base = home;
    } else if (const passwd* pw = ::getpwuid(::getuid())) {
      base = pw->pw_dir;
    }
    base += "/.cache";
  }
  return base + "/cn.gelmoras.Gelmoras2";
}

UpdateDownload::UpdateDownload(std::string usedHost, std::string cache)
    : host_(std::move(usedHost)), cache_(cache.empty() ? cacheFolder() : std::move(cache)) {
  limits.idle = kIdle;
  limits.deadline = std::chrono::hours(6);  // a slow line may take long; idle ends a stall
  limits.cap = kCap;
}

UpdateDownload::~UpdateDownload() {
  if (!folder_.empty()) removeTree(folder_);
}

std::optional<UpdateFailure> UpdateDownload::makeFolder() {
  // Runs once; later calls reuse folder_.
  if (folder_.empty()) {
    const std::string& cache = cache_;
    // Parents as the user's own; the private folder itself is 0700 from mkdtemp.
    std::string partial;
    // Makes each prefix in turn, ignoring those that exist: for "/a/b" it tries "/a", then "/a/b".
    for (std::size_t i = 1; i <= cache.size(); ++i) {
      if (i == cache.size() || cache[i] == '/') {
        partial = cache.substr(0, i);
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
          return UpdateFailure{"download", partial + ": " + errnoText(errno)};
      }
    }
    std::string pattern = cache + "/update-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      return UpdateFailure{"download", cache + ": " + errnoText(errno)};
    folder_ = pattern;
  }
  return std::nullopt;
}

std::optional<UpdateFailure> UpdateDownload::run(const TsFileDownload::Progress& progress,
                                                 const TsFileDownload::Response& response) {
  if (auto failed = makeFolder()) return failed;
  const std::string address = archiveAddress(host_);
  auto got = TsFileDownload::download(address, archivePath(), limits, {}, progress, response);
  if (!got.ok()) return downloadFailure("client.zip", got);
  TsDownloadLimits sigLimits = limits;
  sigLimits.cap = 4096;
  got = TsFileDownload::download(address + ".sig", signaturePath(), sigLimits);
  if (!got.ok()) return downloadFailure("client.zip.sig", got);
  return std::nullopt;
}

}  // namespace gelmora::update
