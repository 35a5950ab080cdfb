/*
 * Runs HTTP requests through libcurl on one worker thread. start() wraps each request in a
 * Transfer, configures its easy handle and queues it under the mutex; the worker swaps out queued
 * adds and cancels, drives the multi handle, and calls finish() once per transfer, which posts the
 * completion to the caller's queue. Callbacks on the worker record why a transfer was cut short
 * (body over the cap, refused redirect, refused socket) for errorFor() to turn into a TQError.
 * Destroying the transport stops the worker, which ends every remaining transfer as cancelled.
 */
#include "Tovra/REST/CurlTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tq {

namespace {

// Goes through unsigned char so bytes above 0x7F reach tolower as valid values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces and tabs at the front but also CR and LF at the back, so a raw header line keeps
// no line ending; all-blank input gives an empty string.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) {
    --e;
  }
  return std::string(s.substr(b, e - b));
}

// Runs curl's process-wide initialisation once, however many transports are built.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Returns the first header whose name matches case-insensitively, or an empty string, so an absent
// header and an empty one look alike.
std::string HttpResponse::header(const std::string& name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

// Example: " text/HTML; charset=utf-8" is cut at the ';' to " text/HTML", trimmed, then lowercased
// to "text/html".
std::string HttpResponse::mediaType() const {
  std::string ct = header("Content-Type");
  auto semi = ct.find(';');
  if (semi != std::string::npos) ct.resize(semi);
  return lower(trim(ct));
}

struct Transfer;

// mu guards toAdd, toCancel, stopping, socketHook and bodyCap; the worker alone drives multi, and
// other threads only wake it.
struct CurlTransport::Impl {
  std::mutex mu;
  std::deque<std::shared_ptr<Transfer>> toAdd;
  std::deque<std::shared_ptr<Transfer>> toCancel;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::thread worker;
  SocketHook socketHook;
  size_t bodyCap = kDefaultBodyCap;
  // Requests whose completion has not run yet; shared with the completions, which may outlive
  // the transport on their queue.
  std::shared_ptr<std::atomic<size_t>> unfinished = std::make_shared<std::atomic<size_t>>(0);

  void run();
  // Makes a blocked curl_multi_poll in run() return early, so new adds, cancels or a stop are seen
  // without waiting out the 1 s poll.
  void wake() { curl_multi_wakeup(multi); }
};

// One request's whole life: the easy handle, the header list curl uses, the growing response and
// the flags callbacks set on the worker for errorFor. The easy handle holds raw pointers to this
// object as callback data, PRIVATE and error buffer, so the Transfer must outlive it; the
// destructor cleans up the handle before freeing the list.
struct Transfer : std::enable_shared_from_this<Transfer> {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpRequest request;
  HttpCallbacks callbacks;
  HttpResponse response;
  CurlTransport::SocketHook socketHook;
  size_t bodyCap = 0;
  bool tooLarge = false;
  bool hookFailed = false;
  bool redirectRefused = false;
  long lastStatus = 0;
  std::atomic<bool> cancelled{false};
  bool finished = false;  // worker thread only
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }

  // Receives body bytes after curl has decoded them. Only a total above bodyCap is refused, so a
  // body of exactly bodyCap bytes passes; the short return makes curl fail with a write error that
  // tooLarge lets errorFor name.
  static size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    if (t->response.body.size() + n > t->bodyCap) {
      t->tooLarge = true;
      return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
  }

  // Called once per raw header line, status lines included, for every answer along a redirect
  // chain.
  static size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: a redirect or an interim answer; keep only the last answer's headers.
      t->response.headers.clear();
      t->response.reasonPhrase.clear();
      t->lastStatus = 0;
      auto sp1 = line.find(' ');
      if (sp1 != std::string_view::npos) {
        // Reads three characters after the first space: "HTTP/1.1 302 Found" gives 302 and reason
        // "Found"; non-digits leave lastStatus 0.
        t->lastStatus = std::strtol(std::string(line.substr(sp1 + 1, 3)).c_str(), nullptr, 10);
        auto sp2 = line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) t->response.reasonPhrase = trim(line.substr(sp2 + 1));
      }
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        // A Location on a 3xx answer is vetted while curl is still reading headers; the flag lets
        // errorFor tell this abort from other write errors.
        if (t->lastStatus >= 300 && t->lastStatus < 400 &&
            lower(std::string(trim(line.substr(0, colon)))) == "location" &&
            !t->redirectAllowed(std::string(trim(line.substr(colon + 1))))) {
          t->redirectRefused = true;
          return 0;  // ends the transfer before curl follows it
        }
      }
    }
    return n;
  }

  // A redirect never leads from https to http, and a request that carries a body (307, 308 keep
  // it) never goes to another scheme, host or port.
  bool redirectAllowed(const std::string& location) const {
    // from is the original request URL and to resolves location against where curl now is, so
    // every hop is judged against where the request began.
    char* current = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    CURLU* from = curl_url();
    CURLU* to = curl_url();
    bool ok = false;
    // If either URL cannot be allocated or parsed, ok stays false and the redirect is refused.
    if (from && to && curl_url_set(from, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(to, CURLUPART_URL, current ? current : request.url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(to, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
      auto part = [](CURLU* u, CURLUPart p, unsigned flags) {
        char* v = nullptr;
        std::string out;
        if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v) out = v;
        curl_free(v);
        return lower(out);
      };
      const std::string fromScheme = part(from, CURLUPART_SCHEME, 0);
      const std::string toScheme = part(to, CURLUPART_SCHEME, 0);
      const bool sameOrigin = fromScheme == toScheme &&
                              part(from, CURLUPART_HOST, 0) == part(to, CURLUPART_HOST, 0) &&
                              part(from, CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
                                  part(to, CURLUPART_PORT, CURLU_DEFAULT_PORT);
      // Example: a POST answered by 307 to another host has keepsBody true and sameOrigin false,
      // so it is refused; the same POST after a 302 has keepsBody false and passes. Leaving https
      // is refused in every case.
      const bool keepsBody = (lastStatus == 307 || lastStatus == 308) && request.method != "GET" &&
                             request.method != "HEAD";
      ok = !(fromScheme == "https" && toScheme != "https") && (sameOrigin || !keepsBody);
    }
    if (from) curl_url_cleanup(from);
    if (to) curl_url_cleanup(to);
    return ok;
  }

  // Runs on the worker throughout the transfer; returning 1 aborts it, so a cancel from another
  // thread takes effect even before the worker handles toCancel. A fraction is reported only when
  // its total is known.
  static int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                        curl_off_t ulNow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled.load()) return 1;
    if (ulTotal > 0 && t->callbacks.uploadProgress) {
      t->callbacks.uploadProgress(static_cast<double>(ulNow) / static_cast<double>(ulTotal));
    }
    if (dlTotal > 0 && t->callbacks.downloadProgress) {
      t->callbacks.downloadProgress(static_cast<double>(dlNow) / static_cast<double>(dlTotal));
    }
    return 0;
  }

  // Only the main connection socket goes through the hook. A refusal sets hookFailed so errorFor
  // reports cannot connect instead of curl's generic text.
  static int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || !t->socketHook) return CURL_SOCKOPT_OK;
    if (t->socketHook(fd)) return CURL_SOCKOPT_OK;
    t->hookFailed = true;
    return CURL_SOCKOPT_ERROR;
  }

  // Fails only when curl cannot create a handle. POSTFIELDS points into request.body without
  // copying, so the request must stay unchanged while the transfer runs.
  bool setUp() {
    easy = curl_easy_init();
    if (!easy) return false;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    // Only http and https are allowed, for the first request and for every redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An empty string offers every encoding curl supports, and curl then decodes the body before
    // onBody sees it.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    // Checks a declared length against the cap up front; onBody still catches bodies with no
    // length, or ones that grow while being decoded.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bodyCap));

    // Connect within the time-out, then fail when no byte moves for as long.
    double t = request.timeoutInterval > 0 ? request.timeoutInterval : 60.0;
    // Example: timeoutInterval 0 gives t = 60, so 60000 ms to connect, a 60 s stall limit and a
    // 180 s whole-call limit unless deadline is set; connecting is capped at one day and the whole
    // call at three.
    long ms = static_cast<long>(std::min(t, 86400.0) * 1000.0);
    double whole = request.deadline > 0 ? request.deadline : 3 * t;
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     std::max(1L, static_cast<long>(std::min(whole, 3 * 86400.0) * 1000.0)));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(ms, 1L));
    // Under 1 byte per second for LOW_SPEED_TIME seconds aborts with a timeout: the idle rule.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(t))));

    // GET and HEAD send no body; every other method sends request.body with an explicit length, so
    // zero bytes inside it survive, and methods other than POST override the verb.
    const std::string& m = request.method;
    if (m == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    bool hasExpect = false;
    // A caller's own Expect header wins; otherwise an empty "Expect:" removes the one curl would
    // add.
    for (const auto& [k, v] : request.headers) {
      if (lower(k) == "expect") hasExpect = true;
      std::string line = k + ": " + v;
      if (v.empty()) line = k + ";";  // curl's way of sending a header with no value
      headerList = curl_slist_append(headerList, line.c_str());
    }
    // No "100-continue" round trip for bodies.
    if (!hasExpect) headerList = curl_slist_append(headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    return true;
  }

  // Cancellation beats every other cause, then the recorded flags beat curl's code, since a
  // write-callback abort or refused socket yields a code that alone would be misread. The text is
  // the error buffer if set, else curl's text for the code.
  TQError errorFor(CURLcode code) const {
    if (cancelled.load()) {
      return TQError{TQAPITransportErrorDomain, TQAPITransportErrorCancelled, "cancelled",
                     std::nullopt};
    }
    std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    long err = TQAPITransportErrorOther;
    if (tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      err = TQAPITransportErrorTooLarge;
      text = "answer larger than " + std::to_string(bodyCap) + " bytes";
    } else if (redirectRefused) {
      err = TQAPITransportErrorOther;
      text = "redirect refused: it would leave https or re-send the body to another host";
    } else if (hookFailed) {
      err = TQAPITransportErrorCannotConnect;
      text = "socket option hook refused the socket";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      err = TQAPITransportErrorTimedOut;
    } else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
      err = TQAPITransportErrorCannotResolve;
    } else if (code == CURLE_COULDNT_CONNECT) {
      err = TQAPITransportErrorCannotConnect;
    }
    return TQError{TQAPITransportErrorDomain, err, text, std::nullopt};
  }

  // Posts the one outcome of this transfer to its queue.
  void finish(CURLcode code) {
    // Makes later calls no-ops, so however the add, cancel, done and shutdown paths interleave, a
    // transfer reaches its completion at most once.
    if (finished) return;
    finished = true;
    TQError error;
    // Even with CURLE_OK, a set cancel flag turns the outcome into the cancelled error.
    if (code != CURLE_OK || cancelled.load()) {
      error = errorFor(code);
    } else {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      response.status = status;
      char* eff = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
      if (eff) response.url = eff;
    }
    // Clearing callbacks drops the progress callbacks and what they capture once the transfer is
    // over; with no completion, nothing is posted.
    auto done = std::move(callbacks.completion);
    auto queue = callbacks.queue;
    callbacks = {};
    if (!done) return;
    HttpResponse resp = std::move(response);
    // The response is moved into the posted closure and must not be read from the Transfer
    // afterwards.
    queue->async([done = std::move(done), resp = std::move(resp), error]() { done(resp, error); });
  }
};

namespace {

// Handle given to callers. It holds both sides weakly, so it never keeps a transfer or the worker
// state alive.
class CurlTask : public HttpTask {
 public:
  CurlTask(std::weak_ptr<CurlTransport::Impl> impl, std::shared_ptr<Transfer> t)
      : impl_(std::move(impl)), transfer_(std::move(t)) {}

  void cancel() override {
    auto t = transfer_.lock();
    // exchange lets only the first cancel queue the transfer; a repeat, or a transfer already
    // freed, does nothing.
    if (!t || t->cancelled.exchange(true)) return;
    if (auto impl = impl_.lock()) {
      std::lock_guard<std::mutex> lock(impl->mu);
      impl->toCancel.push_back(t);
      impl->wake();
    }
  }

 private:
  std::weak_ptr<CurlTransport::Impl> impl_;
  std::weak_ptr<Transfer> transfer_;
};

}  // namespace

// Each pass takes queued adds and cancels under the lock, then works curl without holding it, so
// callers never wait on network I/O. running owns every transfer curl is working on, keyed by easy
// handle.
void CurlTransport::Impl::run() {
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
  for (;;) {
    std::deque<std::shared_ptr<Transfer>> adds, cancels;
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      adds.swap(toAdd);
      cancels.swap(toCancel);
      stop = stopping;
    }
    for (auto& t : adds) {
      // A request cancelled before the worker picked it up ends here without reaching curl.
      if (t->cancelled.load()) {
        t->finish(CURLE_ABORTED_BY_CALLBACK);
        continue;
      }
      if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        t->finish(CURLE_FAILED_INIT);
        continue;
      }
      running.emplace(t->easy, t);
    }
    for (auto& t : cancels) {
      // A transfer cancelled while still queued was already ended by the adds loop, and a
      // completed one has left running, so both are skipped.
      auto it = running.find(t->easy);
      if (it == running.end()) continue;
      curl_multi_remove_handle(multi, t->easy);
      t->finish(CURLE_ABORTED_BY_CALLBACK);
      running.erase(it);
    }
    // Stopping breaks before curl runs again; the code after the loop ends whatever is left.
    if (stop) break;

    int still = 0;
    curl_multi_perform(multi, &still);
    // Only CURLMSG_DONE ends a transfer; its result carries curl's code, such as the write error
    // from a refused redirect.
    while (CURLMsg* msg = curl_multi_info_read(multi, &still)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = running.find(easy);
      curl_multi_remove_handle(multi, easy);
      if (it != running.end()) {
        it->second->finish(code);
        running.erase(it);
      }
    }
    // Waits up to 1000 ms for socket activity or a wake().
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Shutting down: whatever still runs ends as cancelled, so every caller hears once.
  for (auto& [easy, t] : running) {
    curl_multi_remove_handle(multi, easy);
    // Marked cancelled first so errorFor reports cancellation whatever state curl had reached.
    t->cancelled.store(true);
    t->finish(CURLE_ABORTED_BY_CALLBACK);
  }
  // Requests queued after the final swap are ended as cancelled too, under the same lock start()
  // uses.
  std::lock_guard<std::mutex> lock(mu);
  for (auto& t : toAdd) {
    t->cancelled.store(true);
    t->finish(CURLE_ABORTED_BY_CALLBACK);
  }
  toAdd.clear();
}

// The worker gets a raw Impl pointer; the destructor joins it while impl_ still holds Impl alive.
CurlTransport::CurlTransport() : impl_(std::make_shared<Impl>()) {
  globalInit();
  impl_->multi = curl_multi_init();
  Impl* impl = impl_.get();
  impl_->worker = std::thread([impl] { impl->run(); });
}

// Sets stopping under the lock, wakes the poll and joins, so every transfer's outcome has been
// posted before the multi handle is cleaned up.
CurlTransport::~CurlTransport() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake();
  if (impl_->worker.joinable()) impl_->worker.join();
  curl_multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

std::shared_ptr<CurlTransport> CurlTransport::shared() {
  // Built on first use and kept for the rest of the process.
  static std::shared_ptr<CurlTransport> instance = std::make_shared<CurlTransport>();
  return instance;
}

void CurlTransport::setSocketHook(SocketHook hook) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->socketHook = std::move(hook);
}

void CurlTransport::setBodyCap(size_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->bodyCap = bytes;
}

size_t CurlTransport::unfinished() const { return impl_->unfinished->load(); }

std::shared_ptr<HttpTask> CurlTransport::start(HttpRequest request, HttpCallbacks callbacks) {
  // Without a queue, the completion is posted to the main queue.
  if (!callbacks.queue) callbacks.queue = platform::dispatch::mainQueue();
  if (callbacks.completion) {
    // Counted until the completion has run on its queue (or was dropped without running).
    auto count = impl_->unfinished;
    count->fetch_add(1);
    std::shared_ptr<void> counted(nullptr, [count](void*) { count->fetch_sub(1); });
    callbacks.completion = [done = std::move(callbacks.completion), counted = std::move(counted)](
                               const HttpResponse& response, const TQError& error) mutable {
      done(response, error);
      counted.reset();
    };
  }
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->callbacks = std::move(callbacks);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    t->socketHook = impl_->socketHook;
    // A non-zero maxBodySize overrides the transport cap; with setBodyCap(1000) and maxBodySize 0
    // the cap is 1000.
    t->bodyCap = t->request.maxBodySize ? t->request.maxBodySize : impl_->bodyCap;
  }
  // With no easy handle, the error is posted at once; the task returned does nothing on cancel
  // once the transfer is freed.
  if (!t->setUp()) {
    std::snprintf(t->errorBuffer, sizeof(t->errorBuffer), "cannot create a transfer");
    t->finish(CURLE_FAILED_INIT);
    return std::make_shared<CurlTask>(impl_, t);
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // From here the worker owns the transfer through toAdd and then running; the task holds it
    // only weakly.
    impl_->toAdd.push_back(t);
  }
  impl_->wake();
  return std::make_shared<CurlTask>(impl_, t);
}

}  // namespace tq
