/*
 * Keeps the local IP library file current. The web service is asked for a download address and an
 * optional SHA-1 digest. If the existing file already has that digest, the download is skipped.
 * Otherwise the file is downloaded to the library path through a check that refuses a digest
 * mismatch. On success the area list is reloaded from the file; a service failure or any download
 * outcome other than Done returns false.
 */
#include "gelmora/Service/Speed/IpPacketHelper.h"

#include <algorithm>
#include <cctype>

#include "gelmora/Service/Params/TsParams.h"
#include "gelmora/Service/Speed/Timing.h"
#include "gelmora/Service/Tools/LOG.h"
#include "gelmora/Service/Tools/TsFileHelper.h"
#include "gelmora/Service/Web/TsFileDownload.h"
#include "gelmora/Service/Web/TsWebService.h"

namespace {

// The cast to unsigned char keeps std::tolower away from negative char values, which are undefined
// for it.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Hex digests compare without regard to case: the service has sent both.
bool sameDigest(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

}  // namespace

bool IpPacketHelper::updateIpPacket(const std::atomic<bool>* cancel) {
  TQError error;
  auto answer = TsWebService::getAreaispDownloadAddress(&error, cancel);
  // A failed service call returns false without logging the error.
  if (!answer) return false;
  std::string file;
  std::optional<std::string> sha1;
  // If data is missing or not an object, file stays empty and no digest is set, and the download
  // below is still attempted with that empty address.
  if (auto data = answer->find("data"); data != answer->end() && data->is_object()) {
    if (auto f = data->find("file"); f != data->end() && f->is_string())
      file = f->get<std::string>();
    // Only text counts; a number is taken as no digest at all.
    if (auto s = data->find("sha1"); s != data->end() && s->is_string())
      sha1 = s->get<std::string>();
  }
  const std::string path = TsParams::getAreaispPath();
  // Without a digest from the service, an existing file is never taken as current, so it is
  // downloaded again.
  if (TsFileHelper::IsExist(path) && sha1 && sameDigest(TsFileHelper::Sha1Value(path), *sha1)) {
    MLOG().INFO("本地IP库已存在，无需更新", false);
  } else {
    // Checked before it replaces the library: a wrong file never overwrites a good one.
    auto check = [&](const std::string& temp, TQError& why) {
      const std::string got = TsFileHelper::Sha1Value(temp);
      MLOG().INFO("IP库文件下载成功 sha1=" + got, false);
      // An absent or empty digest accepts whatever was downloaded.
      if (sha1 && !sha1->empty() && !sameDigest(got, *sha1)) {
        MLOG().ERROR("IP库文件下载失败，哈希值不正确 sha1=" + got);
        why = TQError{"", 0, "hash mismatch", std::nullopt};
        return false;
      }
      return true;
    };
    TsDownloadLimits limits = Timing::current().downloadLimits();
    limits.cancel = cancel;
    auto outcome = TsFileDownload::download(file, path, limits, check);
    using Kind = TsDownloadOutcome::Kind;
    // Only Done goes on to reload the list; every other kind returns false.
    switch (outcome.kind) {
      case Kind::Done:
        break;
      case Kind::Empty:
        MLOG().ERROR("IP文件下载失败，返回值长度等于0");
        return false;
      case Kind::Rejected:
        return false;
      default:
        // The program's own way out: nothing went wrong, nothing to report.
        if (TsHttpHelper::isCancelled(outcome.error)) {
          MLOG().INFO("IP库文件下载已取消", false);
          return false;
        }
        MLOG().ERROR("IP库文件下载异常信息 " + outcome.error.description);
        return false;
    }
    MLOG().INFO("IP库文件下载成功", false);
  }
  // Reached both when the file was already current and after a download, so every successful call
  // reloads the list.
  TsParams::updateAreaispListWithFile(path);
  MLOG().INFO("IP库提取成功", false);
  return true;
}
