/*
 * Sends encrypted form POSTs to the account service and turns its encrypted JSON answers into a
 * json value or a TQError, following rules that differ by sender. urlForPath builds the address
 * from the REST configuration, formBody encrypts the payload into an info= form, send runs a
 * blocking transfer, and readAnswer decrypts, parses, checks "code" and logs. The synchronous
 * calls block their caller. ASYN_POST and the file download run on detached threads counted in
 * Tasks, which endAsyncTasks cancels and waits for at the process's end. Timeout, download limits
 * and feedback hook sit in Settings under one mutex and are copied out to be used.
 */
#include "gelmora/Service/Web/TsHttpHelper.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "OlderCurl.h"
#include "PexaraAPI/PXACrypto.h"
#include "Tovra/Base/TQAPIConfig.h"
#include "Tovra/Base/TQRedact.h"
#include "gelmora/Core/Localization.h"
#include "gelmora/Service/Params/TsParamsDirectory.h"
#include "gelmora/Service/Tools/LOG.h"
#include "gelmora/Shared/Tessaryn.h"
#include "platform/dispatch/Queue.h"

namespace {

using Sender = TsHttpHelper::Sender;
using nlohmann::json;

// Texts used as keys: makeError passes each one through localizedString.
constexpr const char* kEmptyText = "请求Web服务器失败，返回值为空！";
constexpr const char* kEmptySuggestion = "再来一次吧~";
constexpr const char* kFormatText = "请求Web服务器失败，返回值格式错误！";
constexpr const char* kSupportSuggestion = "联系客服处理此问题";
constexpr const char* kDownloadEmptyText = "文件下载失败，返回值长度等于0";
constexpr const char* kDownloadEmptySuggestion = "重新下载";
// The account service client keeps its base domain under this key of the REST configuration.
constexpr const char* kServiceDomainKey = "JVXDomain";

// Read and written only under mu; readers take copies, so no lock is held while a value is used.
struct Settings {
  std::mutex mu;
  std::chrono::milliseconds timeout{15000};
  TsDownloadLimits limits;
  std::function<void()> feedbackHook;
};

// The asynchronous sender's and the download's threads, counted so that the process's end can
// wait for them; never destroyed, as one may still run when statics are.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;
  // Threads started and not yet finished; while ending is true, runCounted starts no more.
  int running = 0;
  bool ending = false;
  std::atomic<bool> cancel{false};  // ends the transfers under way early
};

Tasks& tasks() {
  static Tasks* t = new Tasks;
  return *t;
}

// Runs `work` on a thread of its own, counted until what it holds is gone; nothing once the
// process is ending.
void runCounted(const char* what, std::function<void()> work) {
  Tasks& t = tasks();
  {
    std::lock_guard lock(t.mu);
    // Tested under the same lock under which endAsyncTasks sets ending, so no thread can start
    // uncounted once the waiting has begun.
    if (t.ending) {
      LOG::console(std::string(what) + " not started: the program is ending");
      return;
    }
    ++t.running;
  }
  std::thread([work = std::move(work)]() mutable {
    work();
    work = nullptr;
    Tasks& t = tasks();
    std::lock_guard lock(t.mu);
    --t.running;
    // Wakes endAsyncTasks so it checks running again.
    t.cv.notify_all();
  }).detach();
}

Settings& settings() {
  static Settings s;
  return s;
}

// Both texts are localized; the code is kept as given.
TQError makeError(long long code, const std::string& description, const std::string& suggestion) {
  return TQError{"", code, gelmora::localizedString(description),
                 gelmora::localizedString(suggestion)};
}

// With replace, invalid UTF-8 becomes U+FFFD instead of making dump throw, so logging an odd
// answer cannot fail.
std::string dumpSafe(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The answer as a log line may show it: secrets masked.
std::string answerForLog(const json& answer) {
  return dumpSafe(tq::redacted(answer, tq::Side::Answer));
}

// "code" as a 32-bit integer: missing is 0; a number or whole decimal text is read; anything
// else (another kind, a fraction, out of range) is a malformed answer.
std::optional<std::int32_t> codeOf(const json& answer) {
  // Examples: "+12" as text gives 12, 12.0 as a number gives 12, "12.0" or " 12" as text is
  // malformed, 2147483648 is malformed, and null gives 0.
  auto it = answer.find("code");
  if (it == answer.end() || it->is_null()) return 0;
  // Both int32 limits fit exactly in a double, so these comparisons lose nothing.
  constexpr auto lo = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < lo || d > hi) return std::nullopt;
    return static_cast<std::int32_t>(d);
  }
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    std::int32_t n = 0;
    const char* begin = s.data();
    if (!s.empty() && s[0] == '+') ++begin;
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string infoOf(const json& answer) {
  auto it = answer.find("info");
  if (it != answer.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Example: code 5 counts as success for Post and AsynPost but as failure for PostJson; PostLog
// never fails on its code.
bool codeFails(Sender sender, std::int32_t code) {
  switch (sender) {
    case Sender::Post:
      return code == -1 || code == 1 || code == 102;
    case Sender::PostJson:
      return code != 0;
    case Sender::AsynPost:
      return code == -1;
    case Sender::PostLog:
      return false;
  }
  return false;
}

// Only Post and PostJson write error lines; the other senders stay silent here.
void logFormatError(Sender sender, const std::string& url, std::string_view payloadForLog) {
  if (sender == Sender::Post) {
    MLOG().ERROR("URL=[" + url + "], Request Data=[" +
                 tq::redactedText(payloadForLog, tq::Side::Request) + "], 返回值解析失败");
  } else if (sender == Sender::PostJson) {
    MLOG().ERROR("请求失败：URL=[" + url + "],返回值格式错误！");
  }
}

// A request that got no answer. A cancel is the program's own way out, not a fault of the
// service: a console line for every sender, no error report. The plain sender hands other
// failures back without a line.
void logTransportFailure(Sender sender, const std::string& url, const TQError& error) {
  if (TsHttpHelper::isCancelled(error)) {
    LOG::console("请求已取消：URL=[" + url + "]");
  } else if (sender == Sender::PostJson) {
    MLOG().ERROR("请求失败：URL=[" + url + "], ERROR：" + error.description);
  }
}

// A Post answer with data.feedback as text stores it as url_feedbackB. The hook is copied under
// the lock and posted to the main queue, so it runs on the main thread with no lock held.
void noteFeedback(const json& answer) {
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return;
  auto feedback = data->find("feedback");
  if (feedback == data->end() || !feedback->is_string()) return;
  TsParamsDirectory::setValue("url_feedbackB", feedback->get<std::string>());
  std::function<void()> hook;
  {
    std::lock_guard lock(settings().mu);
    hook = settings().feedbackHook;
  }
  if (hook) platform::dispatch::postToMain(std::move(hook));
}

// The payload is encrypted before it goes into the form; the JSON variant adds a marker field.
std::string formBody(std::string_view payload, bool jsonVariant) {
  std::string body = "info=" + Tessaryn::encryptedStringOfString(payload);
  if (jsonVariant) body += "&encrypt-type=pc-json";
  return body;
}

older::CurlOutcome send(const std::string& url, std::string body,
                        const std::atomic<bool>* cancel = nullptr) {
  older::CurlOptions options;
  options.cancel = cancel;
  options.method = "POST";
  options.headers = {"Content-Type: application/x-www-form-urlencoded"};
  options.body = std::move(body);
  // Read at each send, so setTimeoutInterval applies to the requests that follow it.
  options.total = TsHttpHelper::timeoutInterval();
  // Answers of this service are small; a runaway body ends as a transport error.
  options.cap = 16u << 20;
  return older::perform(url, options);
}

void consoleRequest(const char* title, const std::string& url, const std::string& reqData) {
  LOG::console(title);
  LOG::console("URL = " + url);
  LOG::console("REQ DATA = " + reqData);
}

}  // namespace

// Matches the code perform gives when the cancel flag stopped a transfer.
bool TsHttpHelper::isCancelled(const TQError& error) {
  return error.domain == TQAPITransportErrorDomain && error.code == TQAPITransportErrorCancelled;
}

std::string TsHttpHelper::urlForPath(const std::string& path) {
  // Looked up at each call; the address is always plain http.
  auto domain = TQAPIConfig::sharedInstance().configValueForKey(kServiceDomainKey);
  return "http://" + domain.value_or("") + path;
}

void TsHttpHelper::setTimeoutInterval(std::chrono::milliseconds timeout) {
  std::lock_guard lock(settings().mu);
  settings().timeout = timeout;
}

std::chrono::milliseconds TsHttpHelper::timeoutInterval() {
  std::lock_guard lock(settings().mu);
  return settings().timeout;
}

void TsHttpHelper::setDownloadLimits(const TsDownloadLimits& limits) {
  std::lock_guard lock(settings().mu);
  settings().limits = limits;
}

TsDownloadLimits TsHttpHelper::downloadLimits() {
  std::lock_guard lock(settings().mu);
  return settings().limits;
}

void TsHttpHelper::setFeedbackHook(std::function<void()> hook) {
  std::lock_guard lock(settings().mu);
  settings().feedbackHook = std::move(hook);
}

// Decrypts, parses, requires an object with a readable "code", logs, then applies the sender's
// failure rule. It returns json only on success; otherwise error, when not null, receives the
// TQError.
std::optional<json> TsHttpHelper::readAnswer(Sender sender, const std::string& url,
                                             std::string_view payloadForLog, std::string_view body,
                                             TQError* error) {
  auto fail = [&](TQError e) -> std::optional<json> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  // The envelope answers nothing (or no bytes) for a body it cannot read; both count as empty.
  std::optional<std::string> plain = PXACrypto::decryptedDataFromData(body);
  if (!plain || plain->empty()) {
    if (sender == Sender::Post) {
      MLOG().ERROR("URL=[" + url + "], 返回值为空");
    } else if (sender == Sender::PostJson) {
      MLOG().ERROR("请求失败：URL=[" + url + "],返回值为空！");
    }
    return fail(makeError(kEmptyAnswerCode, kEmptyText, kEmptySuggestion));
  }
  json answer;
  try {
    // parse throws on malformed text, which is caught here and turned into a format error.
    answer = json::parse(*plain);
  } catch (const json::exception& e) {
    logFormatError(sender, url, payloadForLog);
    // The plain sender reports the parser's own text, the others the format-error text.
    std::string text = sender == Sender::Post ? e.what() : kFormatText;
    return fail(TQError{"", kFormatErrorCode,
                        sender == Sender::Post ? text : gelmora::localizedString(text),
                        gelmora::localizedString(kSupportSuggestion)});
  }
  std::optional<std::int32_t> code;
  // A top level that is not an object (an array, a number) leaves code empty and counts as
  // malformed.
  if (answer.is_object()) code = codeOf(answer);
  if (!code) {
    logFormatError(sender, url, payloadForLog);
    return fail(makeError(kFormatErrorCode, kFormatText, kSupportSuggestion));
  }
  // PostLog answers are never echoed to the console.
  if (sender != Sender::PostLog) LOG::console("RES DATA = " + answerForLog(answer));
  if (codeFails(sender, *code)) {
    std::string info = infoOf(answer);
    switch (sender) {
      case Sender::Post:
        MLOG().ERROR("code!=0  URL=[" + url + "], 返回值:" + answerForLog(answer));
        return fail(makeError(*code, info, kSupportSuggestion));
      case Sender::PostJson:
        MLOG().ERROR("code!=0  URL=[" + url + "], 返回值:" + answerForLog(answer));
        // Example: code 7 with info "x" gives "x" as both description and suggestion; code -1 or 1
        // gets the support suggestion instead.
        return fail(
            makeError(*code, info, (*code == -1 || *code == 1) ? kSupportSuggestion : info));
      case Sender::AsynPost:
        LOG::console("错误信息：" + info);
        // AsynPost failures carry the fixed asynchronous code, not the service's own.
        return fail(makeError(kAsynServiceErrorCode, info, kSupportSuggestion));
      case Sender::PostLog:
        break;
    }
  }
  // Only Post answers can update the feedback address and run the hook.
  if (sender == Sender::Post) noteFeedback(answer);
  return answer;
}

std::optional<json> TsHttpHelper::POST(const std::string& path, std::string_view payload,
                                       TQError* error, const std::atomic<bool>* cancel) {
  const std::string url = urlForPath(path);
  consoleRequest("HTTP POST", url, tq::redactedText(payload, tq::Side::Request));
  // error receives either the transport error or, through readAnswer, the answer's error.
  auto got = send(url, formBody(payload, false), cancel);
  if (got.error) {
    logTransportFailure(Sender::Post, url, got.error);
    if (error) *error = got.error;
    return std::nullopt;
  }
  return readAnswer(Sender::Post, url, payload, got.body, error);
}

std::optional<json> TsHttpHelper::POST_JSON(const std::string& path, std::string_view jsonText,
                                            TQError* error, const std::atomic<bool>* cancel) {
  const std::string url = urlForPath(path);
  std::string body = formBody(jsonText, true);
  // Logs the encrypted form body, not the plain JSON.
  consoleRequest("HTTP POST JSON", url, body);
  auto got = send(url, body, cancel);
  if (got.error) {
    logTransportFailure(Sender::PostJson, url, got.error);
    if (error) *error = got.error;
    return std::nullopt;
  }
  return readAnswer(Sender::PostJson, url, body, got.body, error);
}

// Logs no request line and drops every failure.
void TsHttpHelper::POST_LOG(const std::string& path, std::string_view payload,
                            const std::atomic<bool>* cancel) {
  const std::string url = urlForPath(path);
  auto got = send(url, formBody(payload, false), cancel);
  if (got.error) return;
  TQError ignored;
  (void)readAnswer(Sender::PostLog, url, payload, got.body, &ignored);
}

void TsHttpHelper::ASYN_POST(const std::string& path, std::string_view payload) {
  const std::string url = urlForPath(path);
  consoleRequest("ASYN HTTP POST", url, tq::redactedText(payload, tq::Side::Request));
  std::string body = formBody(payload, false);
  // Everything the thread uses is captured by value, payload as its own string, because the view
  // may no longer be valid once this call returns.
  runCounted("ASYN HTTP POST", [delegate = taskProtocol_, url, body = std::move(body),
                                plain = std::string(payload)]() mutable {
    // The shared flag lets endAsyncTasks stop this request.
    auto got = send(url, std::move(body), &tasks().cancel);
    TQError error;
    std::optional<json> answer;
    if (got.error) {
      error = got.error;
    } else {
      answer = readAnswer(Sender::AsynPost, url, plain, got.body, &error);
    }
    // Without a delegate the request still runs; only the report is skipped.
    if (!delegate) return;
    if (answer) {
      delegate->taskSuccess(*answer);
    } else {
      delegate->taskFail(error);
    }
  });
}

void TsHttpHelper::AsynDownloadFileWithAddress(const std::string& address,
                                               const std::string& savePath,
                                               const std::string& /*sha1Value*/) {
  TsDownloadLimits limits = downloadLimits();
  // A cancel flag the limits already carry is kept; otherwise the program's end cancels the
  // download.
  if (!limits.cancel) limits.cancel = &tasks().cancel;
  runCounted("download", [delegate = taskProtocol_, address, savePath, limits] {
    auto outcome = TsFileDownload::download(address, savePath, limits);
    if (!delegate) return;
    using Kind = TsDownloadOutcome::Kind;
    if (outcome.kind == Kind::Done) {
      // Success reports an empty JSON string; the file is then at savePath.
      delegate->taskSuccess(json(""));
    } else if (outcome.kind == Kind::Empty) {
      delegate->taskFail(makeError(kEmptyAnswerCode, kDownloadEmptyText, kDownloadEmptySuggestion));
    } else {
      delegate->taskFail(outcome.error);
    }
  });
}

// Sets ending and cancel under the lock and never clears them, so later asynchronous calls are
// refused for the rest of the process. Returns true when every counted thread finished within
// limit.
bool TsHttpHelper::endAsyncTasks(std::chrono::milliseconds limit) {
  Tasks& t = tasks();
  std::unique_lock lock(t.mu);
  t.ending = true;
  t.cancel = true;
  if (t.cv.wait_for(lock, limit, [&] { return t.running == 0; })) return true;
  // Read under the lock, which is released before the log line is written.
  const int left = t.running;
  lock.unlock();
  LOG::console(std::to_string(left) + " asynchronous request(s) did not end in " +
               std::to_string(limit.count()) + " ms; left to the end");
  return false;
}
