/*
 * Drives one update from start to end: it downloads the archive and its signature, checks the
 * signature, asks for rights when the installation needs them, then installs through a privileged
 * helper process or in this process. run() calls download, obtainRights and install in that order
 * and stops at the first phase that returns an outcome. The phases share download_ and task_:
 * download leaves download_ set only when the files passed every check, obtainRights leaves task_
 * set only when rights were granted, and install takes both and releases them. Each step is a
 * callback; the constructor fills the empty ones with defaults.
 */
#include "gelmora/Legacy/Update/UpdateFlow.h"

#include <cstdio>

#include "gelmora/Legacy/Update/UpdateDownload.h"
#include "gelmora/Legacy/Update/UpdateInstaller.h"
#include "gelmora/Legacy/Update/UpdateSignature.h"
#include "gelmora/Service/Tools/STPrivilegedTask.h"
#include "gelmora/Service/Tools/Utils.h"

namespace gelmora::update {

// Shows both numbers without decimals: value 512.4 and maximum 1024 give "(512/1024)", and a
// maximum of -1 from an answer without a length shows as "-1".
std::string updateProgressText(double value, double maximum) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "开始下载...(%.0f/%.0f)", value, maximum);
  return buf;
}

UpdateFlow::UpdateFlow(std::string usedHost, std::string installDir, std::string helperPath,
                       Steps steps)
    : host_(std::move(usedHost)),
      installDir_(std::move(installDir)),
      helper_(std::move(helperPath)),
      cache_(UpdateDownload::cacheFolder()),
      steps_(std::move(steps)) {
  // With every step but cancel filled in here, the phases call them without checking; cancel is
  // handed on to the download limits as it was given.
  if (!steps_.status) steps_.status = [](const std::string&) {};
  if (!steps_.progress) steps_.progress = [](double, double) {};
  if (!steps_.needsRights) steps_.needsRights = UpdateInstaller::needsRights;
  if (!steps_.rights) steps_.rights = Utils::rootExecHandler;
  if (!steps_.alert) steps_.alert = [](const std::string&) {};
  if (!steps_.unloadKEXT) steps_.unloadKEXT = Utils::unloadKEXT;
  if (!steps_.log) steps_.log = [](const std::string&) {};
  if (!steps_.runHelper) {
    // A launch error wins over the exit status: a nonzero launch code becomes the status, and only
    // a successful launch reports the helper's termination status.
    steps_.runHelper = [](STPrivilegedTask& task, const std::string& helper,
                          const std::string& archive, const std::string& signature) {
      task.setLaunchPath(helper);
      task.setArguments({archive, signature});
      const int32_t err = task.launch();
      task.waitUntilExit();
      return Result{err != 0 ? static_cast<int>(err) : task.terminationStatus(), task.output()};
    };
  }
}

UpdateFlow::~UpdateFlow() = default;

UpdateOutcome UpdateFlow::run() {
  if (auto failed = download()) return *failed;
  if (auto refused = obtainRights()) return *refused;
  return install();
}

std::optional<UpdateOutcome> UpdateFlow::download() {
  using Kind = UpdateOutcome::Kind;
  const std::string address = UpdateDownload::archiveAddress(host_);
  steps_.log("DDK 1");
  steps_.log("DDK " + address);
  // Each call builds a new download object, replacing whatever an earlier run left.
  download_ = std::make_unique<UpdateDownload>(host_, cache_);
  download_->limits.cancel = steps_.cancel;
  steps_.status(updateProgressText(0, 0));
  auto failed = download_->makeFolder();
  if (!failed) {
    steps_.log("DDK 3 " + address + " -> " + download_->archivePath());
    // The answer's headers are in: the bar gets its maximum (busy without a length) before any
    // of the body, which may be slow to come or empty.
    auto answered = [this](std::int64_t expected) {
      steps_.log("DDK 5");
      steps_.progress(0, static_cast<double>(expected));
      steps_.status(updateProgressText(0, 0));
    };
    // Bytes, as the answer announced them: an answer without a length gives -1, which the
    // received count never equals, so the download is never called complete while it runs.
    auto received = [this](std::uint64_t got, std::int64_t expected) {
      steps_.log("DDK 6");
      const double value = static_cast<double>(got);
      const double maximum = static_cast<double>(expected);
      steps_.progress(value, maximum);
      // Equality needs the announced length, so the "downloaded" text shows only when the last
      // byte of a known length arrives.
      if (value == maximum) {
        steps_.log("DDK 62");
        steps_.status(kUpdateDownloadedAskRightsText);
      } else {
        char line[96];
        std::snprintf(line, sizeof line, "DDK %d--Max:%.0f--Curent:%.0f--", 61, maximum, value);
        steps_.log(line);
        steps_.status(updateProgressText(value, maximum));
      }
    };
    failed = download_->run(received, answered);
  }
  if (failed) {
    steps_.log("DDK 4 " + failed->text());
    download_.reset();
    return UpdateOutcome{Kind::Failed, *failed};
  }
  steps_.log("DDK 7");
  steps_.status(kUpdateDownloadedText);
  // Proven genuine before anything is touched or any rights are asked for.
  if (auto f = UpdateSignature::verifyFiles(download_->archivePath(), download_->signaturePath())) {
    download_.reset();
    return UpdateOutcome{Kind::Failed, *f};
  }
  // The files stay unused without an installation: download_ is dropped, so install could not use
  // them.
  if (installDir_.empty()) {
    download_.reset();
    return UpdateOutcome{Kind::Failed,
                         UpdateFailure{"installed folder", "the program is not installed"}};
  }
  return std::nullopt;
}

std::optional<UpdateOutcome> UpdateFlow::obtainRights() {
  // Rights from an earlier run are dropped; when none are needed task_ stays empty and install
  // runs in this process.
  task_.reset();
  if (!steps_.needsRights(installDir_)) return std::nullopt;
  // Each refusal before the last attempt shows the retry text; with three attempts at most two
  // retry alerts come, then the final one below.
  for (int attempt = 1; attempt <= kUpdateRightsAttempts && !task_; ++attempt) {
    task_ = steps_.rights();
    if (!task_ && attempt < kUpdateRightsAttempts) steps_.alert(kUpdateRightsRetryText);
  }
  if (task_) return std::nullopt;
  steps_.alert(kUpdateRightsFailedText);
  download_.reset();
  return UpdateOutcome{UpdateOutcome::Kind::RightsRefused, {}};
}

UpdateOutcome UpdateFlow::install() {
  using Kind = UpdateOutcome::Kind;
  // Reached when install is called without a checked download, since every failing path above
  // resets download_.
  if (!download_)
    return {Kind::Failed, UpdateFailure{"installation", "no checked download to install"}};
  // The downloaded files and the rights (with the runner behind them) go whatever happens
  // below.
  const std::unique_ptr<UpdateDownload> files = std::move(download_);
  const std::shared_ptr<STPrivilegedTask> task = std::move(task_);
  // The unload comes before either installation path.
  steps_.unloadKEXT();
  if (task) {
    const Result r = steps_.runHelper(*task, helper_, files->archivePath(), files->signaturePath());
    steps_.log("DDK 8 helper " + std::to_string(r.status) + " " + r.output);
    if (r.status != 0) {
      // The helper prints its failure as "failed: <text>\n": "failed: copy: x\n" becomes "copy:
      // x", and an empty output with status 1 becomes "exit status 1".
      std::string cause = r.output;
      while (!cause.empty() && cause.back() == '\n') cause.pop_back();
      if (cause.rfind("failed: ", 0) == 0) cause.erase(0, 8);
      if (cause.empty()) cause = "exit status " + std::to_string(r.status);
      return {Kind::Failed, UpdateFailure{"installation", cause}};
    }
  } else {
    // Without a privileged task the installer runs here with this process's rights, given only the
    // log step.
    UpdateInstaller::Seams seams;
    seams.log = steps_.log;
    if (auto f = UpdateInstaller(installDir_, seams).install(files->archivePath()))
      return {Kind::Failed, *f};
  }
  steps_.log("DDK 8");
  return {Kind::Installed, {}};
}

}  // namespace gelmora::update
