/*
 * Runs one blocking libcurl transfer per call to perform and turns its failures into errors of the
 * transport domain. perform sets up an easy handle and points its write, header and progress
 * callbacks at a Transfer on its own stack. When a callback stops the transfer, it records why
 * (size cap, sink failure, cancel or idle time), so perform can pick the error code afterwards.
 * The body either builds up in Transfer::body or goes to the caller's sink. libcurl's global setup
 * runs once per process, before the first handle is created.
 */
#include "OlderCurl.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace older {

namespace {

// Only text is lowered, so prefix must already be lowercase: "location:" matches "Location:" and
// "LOCATION:".
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// State shared by the three callbacks of one perform call. It lives on perform's stack, so it is
// valid only while curl_easy_perform runs.
struct Transfer {
  const CurlOptions* options = nullptr;
  CURL* easy = nullptr;
  std::string body;
  std::size_t received = 0;
  bool tooLarge = false;
  bool sinkFailed = false;
  bool idleExpired = false;
  bool cancelled = false;
  bool redirected = false;  // the answer whose headers are coming names another address
  // Starts at -1, which no byte count can equal, so the first progress call always counts as
  // movement and starts the idle clock.
  curl_off_t lastNow = -1;
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();

  // Returning anything other than n makes libcurl end the transfer with a write error; the flags
  // set here tell perform which cause it was.
  static size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    // Checked before counting, so received never passes cap: with cap 100 and received 90, a
    // 20-byte block is refused whole.
    if (t->received + n > t->options->cap) {
      t->tooLarge = true;
      return 0;
    }
    t->received += n;
    if (t->options->sink) {
      if (!t->options->sink(data, n)) {
        t->sinkFailed = true;
        return 0;
      }
    } else {
      t->body.append(data, n);
    }
    // The announced length is read again for each block; it is -1 when unknown or when the query
    // fails.
    if (t->options->progress) {
      curl_off_t expected = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) != CURLE_OK)
        expected = -1;
      t->options->progress(t->received, static_cast<std::int64_t>(expected));
    }
    return n;
  }

  // Each header line of each answer (interim ones and redirects included); the blank line ends
  // one answer's headers.
  static size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      t->redirected = false;  // a new answer's status line
      return n;
    }
    // Marks this answer as one libcurl will follow, since FOLLOWLOCATION is on.
    if (startsWithNoCase(line, "location:")) {
      t->redirected = true;
      return n;
    }
    // Only the blank line that ends a header block goes further; every other header line passes
    // through unchanged.
    if (line != "\r\n" && line != "\n") return n;
    long status = 0;
    // At this point the response code is that of the answer whose headers just ended. For example,
    // a 302 with Location is skipped and the 200 it leads to is reported, while a 304 without
    // Location is reported as 304.
    if (curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return n;
    // Interim answers and a proxy's own answer (0) precede the real one; a redirect with its
    // address is followed, and the answer that counts comes from there.
    if (status < 200 || (status >= 300 && status < 400 && t->redirected)) return n;
    curl_off_t expected = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) != CURLE_OK)
      expected = -1;
    // Never null here: perform installs this callback only when options.response is set.
    t->options->response(status, static_cast<std::int64_t>(expected));
    return n;
  }

  // Uploaded and downloaded bytes are summed into one measure of movement. A nonzero return makes
  // libcurl abort the transfer.
  static int onProgress(void* user, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->options->cancel && t->options->cancel->load()) {
      t->cancelled = true;
      return 1;
    }
    auto now = std::chrono::steady_clock::now();
    curl_off_t moved = dlNow + ulNow;
    // Any change in the byte count resets the idle clock.
    if (moved != t->lastNow) {
      t->lastNow = moved;
      t->lastMove = now;
      return 0;
    }
    // Example: with idle at 5000 ms and no bytes for 5.2 s, the transfer stops as idle. Because
    // libcurl calls this about once a second, the stop can come up to about a second after the
    // limit.
    if (t->options->idle.count() > 0 && now - t->lastMove > t->options->idle) {
      t->idleExpired = true;
      return 1;
    }
    return 0;
  }
};

// call_once keeps curl_global_init to a single run, even when several threads perform their first
// transfer at the same time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// error is set only when no complete answer came. Any HTTP status, 4xx and 5xx included, comes
// back in status. The body is empty when a sink took it.
CurlOutcome perform(const std::string& url, const CurlOptions& options) {
  globalInit();
  CurlOutcome out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) {
    out.error = TQError{TQAPITransportErrorDomain, TQAPITransportErrorOther,
                        "cannot create a transfer", std::nullopt};
    return out;
  }
  Transfer t;
  t.options = &options;
  // libcurl writes into this buffer during the transfer. Its first byte stays 0 when libcurl gives
  // no detail.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  t.easy = e;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, as transfers run on threads other than the
  // main one.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
  // Both the first request and every redirect are limited to http and https.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (options.response) {
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  }
  // Without this setting onProgress never runs, and neither cancel nor the idle limit would take
  // effect.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.cap));
  if (options.total.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  }
  // Example: total 15000 and idle 0 give a 15000 ms connect limit; idle 3000 gives 3000.
  auto connectLimit = options.idle.count() > 0 ? options.idle : options.total;
  if (connectLimit.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  // An empty Expect header removes libcurl's 100-continue wait, so a POST body goes out at once.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers,
                                                                          curl_slist_free_all);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // Any method other than "GET" is sent as a POST of options.body. The size is passed explicitly,
  // so NUL bytes in the body are sent too.
  if (options.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, options.body.data());
  }

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    long code = TQAPITransportErrorOther;
    // The flags are checked before the curl code because an abort by a callback shows up as a
    // generic code. Cancel comes first, so a cancelled transfer always reports as cancelled.
    if (t.cancelled) {
      code = TQAPITransportErrorCancelled;
      text = "cancelled";
    } else if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      code = TQAPITransportErrorTooLarge;
      text = "answer larger than " + std::to_string(options.cap) + " bytes";
    } else if (t.idleExpired || rc == CURLE_OPERATION_TIMEDOUT) {
      code = TQAPITransportErrorTimedOut;
      if (t.idleExpired) text = "no data moved for " + std::to_string(options.idle.count()) + " ms";
    } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
      code = TQAPITransportErrorCannotResolve;
    } else if (rc == CURLE_COULDNT_CONNECT) {
      code = TQAPITransportErrorCannotConnect;
    } else if (t.sinkFailed) {
      text = "cannot write the received data";
    }
    out.error = TQError{TQAPITransportErrorDomain, code, text, std::nullopt};
    return out;
  }
  // On success this is the status of the last answer, after any redirects.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.body);
  return out;
}

}  // namespace older
