/*
 * Downloads one http or https address into a file. The body is written straight from the transfer
 * into a temporary file beside the target. That file is renamed over the target only once the
 * status, size, sync and optional accept check all pass. Each failure after the temporary file
 * exists closes and unlinks it, so the target holds either its previous content or the complete
 * new file. The outcome kind tells apart refused addresses, write errors, transport errors, empty
 * bodies and rejections.
 */
#include "gelmora/Service/Web/TsFileDownload.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "OlderCurl.h"

namespace {

// The error's text ends with the system message for err.
TQError fileError(const std::string& what, int err) {
  return TQError{"", err, what + ": " + std::strerror(err), std::nullopt};
}

}  // namespace

bool TsFileDownload::isWebAddress(const std::string& url) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string head = lower(url.substr(0, 8));
  return (head.rfind("http://", 0) == 0 && url.size() > 7) ||
         (head.rfind("https://", 0) == 0 && url.size() > 8);
}

TsDownloadOutcome TsFileDownload::download(const std::string& url, const std::string& savePath,
                                           const TsDownloadLimits& limits, const Check& accept,
                                           const Progress& progress, const Response& response) {
  using Kind = TsDownloadOutcome::Kind;
  if (!isWebAddress(url)) {
    return {Kind::Refused, TQError{TQAPILocalErrorDomain, TQAPIParamValidateFaildCode,
                                   "not an http or https address: " + url, std::nullopt}};
  }
  // The temporary file sits beside the target so the final rename stays on one file system.
  std::string tmpl = savePath + ".XXXXXX";
  // mkstemp replaces the six X characters in place and creates the file exclusively, so tmpl then
  // holds the real name.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0)
    return {Kind::WriteFailed, fileError("cannot create a file beside " + savePath, errno)};
  const std::string tempPath = tmpl;
  // Also works once fd is already closed (-1); the accept and rename failures rely on that.
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(tempPath.c_str());
  };
  int writeErrno = 0;
  older::CurlOptions options;
  options.method = "GET";
  options.total = limits.deadline;
  options.idle = limits.idle;
  options.cap = limits.cap;
  options.cancel = limits.cancel;
  // An error page is no part of the file: its bytes are not progress.
  bool success = false;
  // success stays false until the final answer turns out to be a 2xx.
  if (progress)
    options.progress = [&progress, &success](std::uint64_t received, std::int64_t expected) {
      if (success) progress(received, expected);
    };
  // Installed even when only progress is given, because success is set only here.
  if (progress || response)
    options.response = [&response, &success](long status, std::int64_t expected) {
      success = status >= 200 && status <= 299;
      // The caller's response gets only the announced length, not the status.
      if (response) response(expected);
    };
  // Writes each block in full, looping over partial writes and retrying after EINTR. Any other
  // error keeps errno and aborts the transfer.
  options.sink = [&](const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        writeErrno = errno;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  older::CurlOutcome got = older::perform(url, options);
  // Checked before got.error, because a sink failure also comes back as a transport error; this
  // way the write's own errno is reported.
  if (writeErrno != 0) {
    discard();
    return {Kind::WriteFailed, fileError("cannot write " + tempPath, writeErrno)};
  }
  if (got.error) {
    discard();
    return {Kind::Transport, got.error};
  }
  // An error page is not the file: only a successful status counts as a download.
  if (got.status < 200 || got.status > 299) {
    discard();
    return {Kind::Transport, TQError{TQAPITransportErrorDomain, TQAPITransportErrorBadStatus,
                                     "HTTP status " + std::to_string(got.status), std::nullopt}};
  }
  // After the writes, the end offset equals the number of bytes received.
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size == 0) {
    discard();
    return {Kind::Empty, {}};
  }
  // fsync comes before the rename so the renamed file holds its data; 0644 replaces the owner-only
  // mode of mkstemp.
  if (::fsync(fd) != 0 || ::fchmod(fd, 0644) != 0) {
    int err = errno;
    discard();
    return {Kind::WriteFailed, fileError("cannot write " + tempPath, err)};
  }
  ::close(fd);
  fd = -1;
  // accept sees the complete, closed temporary file while the target is still untouched.
  if (accept) {
    TQError why;
    if (!accept(tempPath, why)) {
      discard();
      return {Kind::Rejected, why};
    }
  }
  if (::rename(tempPath.c_str(), savePath.c_str()) != 0) {
    int err = errno;
    discard();
    return {Kind::WriteFailed, fileError("cannot replace " + savePath, err)};
  }
  return {Kind::Done, {}};
}
