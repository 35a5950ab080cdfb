/*
 * Stands in for the older HTTP service. A POST handler for every path logs the request, splitting
 * and unscrambling its form body, and takes a one-shot script first, then the standing one, then
 * the default. It builds a scrambled body from the scripted or sample answer and passes it to
 * sendScripted, which decides how the bytes go out. A GET handler serves stored files, counting
 * hits and applying file scripts, through the same sendScripted. mu guards scripts, files, hits,
 * the log and the release generation; cv wakes request waiters and held Silence and Pause senders.
 */
#include "standin/OlderService.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>

#include "PexaraAPI/PXACrypto.h"

namespace standin {

using nlohmann::json;

namespace {

// The GET path named by the area/ISP sample answer; the sha1 in that answer comes from the file
// stored here.
constexpr const char* kLibraryFile = "/files/area_isp.txt";

// Built once on first use; paths() returns its order.
const std::vector<std::string>& routeList() {
  static const std::vector<std::string> list = {
      "/q5client/parameters/startup", "/q5client/user/login",
      "/q5client/phone/verify-code",  "/q5client/rule/list",
      "/q5client/speed/end",          "/q5client/user/logout",
      "/q5client/user/heartbeat",     "/q5client/rule/area-isp-list",
      "/q5client/path/batch-report",  "/q5client/client-error-log/report",
      "/q5client/client-log/report"};
  return list;
}

json ok(json data) { return json{{"code", 0}, {"info", "ok"}, {"data", std::move(data)}}; }

}  // namespace

struct OlderService::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Shared by Silence and Pause waits, both for POST and for GET; releaseSilent bumps it to free
  // them all.
  unsigned releaseGeneration = 0;
  std::map<std::string, Script> scripts;
  // A per-path queue; the front script serves the next request and is removed.
  std::map<std::string, std::vector<Script>> oneShots;
  std::map<std::string, Script> fileScripts;
  std::map<std::string, std::string> files;
  // Counted for every GET path, including paths with no file.
  std::map<std::string, std::size_t> hits;
  std::vector<Request> requests;

  unsigned generation() {
    std::lock_guard lock(mu);
    return releaseGeneration;
  }
  // Blocks until a release after generation `gen`, or a stop.
  void holdUntilReleased(unsigned gen) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping.load() || releaseGeneration != gen; });
  }
  // Blocks a silent request until released or stopped.
  void holdSilent() { holdUntilReleased(generation()); }

  // Modes without a case here (Answer, NoCode, Garbage, ScrambledNonJson, JsonArray) fall to the
  // default and send the body whole.
  void sendScripted(const Script& script, const std::string& body, httplib::Response& res) {
    switch (script.mode) {
      case Mode::Silence:
        holdSilent();
        // After a release or a stop, a silent request ends the same way as Drop.
        [[fallthrough]];
      case Mode::Drop:
        // The provider fails on its first call, so none of the 64 announced bytes is written.
        res.set_content_provider(64, "text/plain",
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      case Mode::EmptyBody:
        res.set_content("", "text/plain");
        return;
      case Mode::NotFound:
        res.status = 404;
        res.set_content(script.text, "text/html");
        return;
      case Mode::Redirect:
        res.status = 302;
        res.set_header("Location", script.text);
        res.set_content("<a href=\"" + script.text + "\">moved</a>", "text/html");
        return;
      case Mode::NoLength:
        // Sends at most 4096 bytes a call. Example: a 10000-byte body goes as 4096, 4096 and 1808,
        // then the stream ends.
        res.set_chunked_content_provider(
            "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
              if (offset >= body.size()) {
                sink.done();
                return true;
              }
              return sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 4096));
            });
        return;
      case Mode::Pause: {
        // Taken before any byte goes, so that a release as soon as the first part arrives counts.
        const unsigned gen = generation();
        // Example: cutAfter 10 with a 30-byte body writes 10 bytes, waits for a release, then
        // writes the other 20. If cutAfter is at least the body size, the whole body goes at once
        // and no wait happens. A stop during the wait returns false, leaving the announced length
        // unmet.
        const size_t first = std::min(script.cutAfter, body.size());
        // body and first are captured by value so they outlive this call; Impl is reached through
        // self.
        auto* self = this;
        res.set_content_provider(
            body.size(), "application/octet-stream",
            [self, body, first, gen](size_t offset, size_t, httplib::DataSink& sink) {
              if (offset < first) return sink.write(body.data() + offset, first - offset);
              self->holdUntilReleased(gen);
              if (self->stopping.load()) return false;
              return sink.write(body.data() + offset, body.size() - offset);
            });
        return;
      }
      case Mode::PauseNoLength: {
        const unsigned gen = generation();
        const size_t first = std::min(script.cutAfter, body.size());
        auto* self = this;
        res.set_chunked_content_provider(
            "application/octet-stream",
            [self, body, first, gen](size_t offset, httplib::DataSink& sink) {
              if (offset < first) return sink.write(body.data() + offset, first - offset);
              // Once the rest is written, a further call sees the end and closes the chunked
              // stream; when cutAfter covers the whole body, the second call ends without waiting.
              if (offset >= body.size()) {
                sink.done();
                return true;
              }
              self->holdUntilReleased(gen);
              if (self->stopping.load()) return false;
              return sink.write(body.data() + offset, body.size() - offset);
            });
        return;
      }
      case Mode::Cut: {
        // Example: a 30-byte body with cutAfter 10 announces 30 bytes, writes 10, and the next
        // call, at offset 10, fails.
        const size_t cut = std::min(script.cutAfter, body.size());
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= cut) return false;  // closes with the length unmet
                                   return sink.write(body.data() + offset, cut - offset);
                                 });
        return;
      }
      case Mode::Trickle: {
        auto delay = script.delay;
        auto* self = this;
        res.set_chunked_content_provider(
            "text/plain", [self, body, delay](size_t offset, httplib::DataSink& sink) {
              // Checked on each call, so a stop ends the trickle within one delay.
              if (self->stopping.load()) return false;
              if (offset >= body.size()) {
                sink.done();
                return true;
              }
              // One byte per call after the delay. Example: 5 bytes at 50 ms take about 250 ms.
              std::this_thread::sleep_for(delay);
              return sink.write(body.data() + offset, 1);
            });
        return;
      }
      default:
        res.set_content(body, "text/plain");
        return;
    }
  }
};

OlderService::OlderService() : impl_(std::make_unique<Impl>()) {}

// Harmless when never started, since stop returns at once without a server.
OlderService::~OlderService() { stop(); }

std::vector<std::string> OlderService::paths() { return routeList(); }

std::string OlderService::address() const { return host_ + ":" + std::to_string(port_); }

// Two lowercase hex digits per digest byte; SHA-1's 20 bytes give 40 characters.
std::string OlderService::sha1Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

json OlderService::sampleAnswer(const std::string& path) const {
  if (path == "/q5client/parameters/startup") {
    return ok({{"version", "1.0.0"}, {"update_url", ""}});
  }
  if (path == "/q5client/user/login") {
    return ok({{"uid", 10001},
               {"username", "player"},
               {"expire_date", "2027-01-01 00:00:00"},
               {"package_id", 7},
               {"token", "tok-10001"}});
  }
  if (path == "/q5client/rule/list") {
    return ok({{"flow_id", 5001}, {"rules", json::array()}, {"entrance", json::array()}});
  }
  // sha1 stays empty when no library file is stored. The URL uses the current address, which has
  // port 0 before start.
  if (path == "/q5client/rule/area-isp-list") {
    std::string sha1;
    {
      // The lock is needed because putFile may replace the file while a request is served.
      std::lock_guard lock(impl_->mu);
      auto it = impl_->files.find(kLibraryFile);
      if (it != impl_->files.end()) sha1 = sha1Hex(it->second);
    }
    return ok({{"file", "http://" + address() + kLibraryFile}, {"sha1", sha1}});
  }
  return ok(json::object());
}

// Example: "info=abc" gives ("abc", false) and "info=abc&encrypt-type=pc-json" gives ("abc",
// true). "info=a&b=c" and "x=1" give nothing. The suffix counts only at the very end.
std::optional<std::pair<std::string, bool>> OlderService::splitBody(const std::string& body) {
  // rfind from position 0 tests whether the body starts with "info=".
  if (body.rfind("info=", 0) != 0) return std::nullopt;
  std::string rest = body.substr(5);
  static const std::string kJson = "&encrypt-type=pc-json";
  if (rest.size() >= kJson.size() &&
      rest.compare(rest.size() - kJson.size(), kJson.size(), kJson) == 0) {
    return std::make_pair(rest.substr(0, rest.size() - kJson.size()), true);
  }
  if (rest.find('&') != std::string::npos) return std::nullopt;
  return std::make_pair(rest, false);
}

// Each start builds a fresh server and clears stopping, so the service can start again after stop.
bool OlderService::start(const std::string& host, int port) {
  host_ = host;
  impl_->stopping = false;
  impl_->server = std::make_unique<httplib::Server>();
  auto* impl = impl_.get();
  impl->server->Post(R"(/.*)", [this, impl](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.path = req.path;
    r.body = req.body;
    if (auto parts = splitBody(req.body)) {
      r.info = parts->first;
      r.json = parts->second;
      auto plain = PXACrypto::decryptedDataFromString(r.info);
      // payload is set only when the info unscrambles to something non-empty.
      if (plain && !plain->empty()) r.payload = *plain;
    }
    Script script;
    {
      std::lock_guard lock(impl->mu);
      // Logged before the script is chosen, so requests that end in 404 are logged too.
      impl->requests.push_back(r);
      auto& shots = impl->oneShots[req.path];
      if (!shots.empty()) {
        script = shots.front();
        shots.erase(shots.begin());
      } else if (auto it = impl->scripts.find(req.path); it != impl->scripts.end()) {
        script = it->second;
      }
    }
    // Sent after the lock is dropped; it wakes waitForRequests.
    impl->cv.notify_all();
    bool known = false;
    for (const auto& p : routeList()) known = known || p == req.path;
    // A path off the route list is served only when its script carries an answer, whatever the
    // mode; otherwise it gets 404.
    if (!known && !script.answer) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    json answer = script.answer ? *script.answer : sampleAnswer(req.path);
    std::string body;
    // Modes not listed here get the scrambled answer, which Trickle, Cut, Pause and NoLength then
    // send their own way; Silence, Drop, EmptyBody, NotFound and Redirect never send it.
    switch (script.mode) {
      case Mode::NoCode:
        answer.erase("code");
        body = PXACrypto::encryptedStringOfString(answer.dump());
        break;
      case Mode::Garbage:
        body = script.text.empty() ? std::string("<html>not scrambled</html>") : script.text;
        break;
      case Mode::ScrambledNonJson:
        body = PXACrypto::encryptedStringOfString(script.text.empty() ? "{not json" : script.text);
        break;
      case Mode::JsonArray:
        // The answer object is wrapped as the one element of an array.
        body = PXACrypto::encryptedStringOfString(json::array({answer}).dump());
        break;
      default:
        body = PXACrypto::encryptedStringOfString(answer.dump());
        break;
    }
    impl->sendScripted(script, body, res);
  });
  impl->server->Get(R"(/.*)", [impl](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> file;
    Script script;
    {
      std::lock_guard lock(impl->mu);
      // The hit is counted before the existence check, so requests that end in 404 count too.
      ++impl->hits[req.path];
      auto it = impl->files.find(req.path);
      if (it != impl->files.end()) file = it->second;
      auto s = impl->fileScripts.find(req.path);
      if (s != impl->fileScripts.end()) script = s->second;
    }
    // With no stored file, only a file script whose mode is not Answer gets a reply, with an empty
    // body to send.
    if (!file && script.mode == Mode::Answer) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    impl->sendScripted(script, file.value_or(""), res);
  });
  if (port == 0) {
    port_ = impl->server->bind_to_any_port(host.c_str());
    if (port_ <= 0) return false;
  } else {
    if (!impl->server->bind_to_port(host.c_str(), port)) return false;
    port_ = port;
  }
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // A stop before the loop runs would be lost and leave the thread listening for ever.
  while (!impl->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void OlderService::stop() {
  // A null server means not started or already stopped, so repeated calls and the destructor do
  // nothing.
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mu);
    // Set under mu although atomic, so a waiter between its predicate check and its wait cannot
    // miss the wake-up.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Dropping the server lets the next start build a new one.
  impl_->server.reset();
}

void OlderService::setScript(const std::string& path, Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::move(script);
}

// Replaces the whole standing script, so an earlier mode for the path is lost.
void OlderService::setAnswer(const std::string& path, json answer) {
  Script s;
  s.answer = std::move(answer);
  setScript(path, std::move(s));
}

void OlderService::pushScript(const std::string& path, Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->oneShots[path].push_back(std::move(script));
}

// Files, hit counts and the request log stay.
void OlderService::clearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
  impl_->oneShots.clear();
  impl_->fileScripts.clear();
}

// Frees Silence and Pause waits on POST and GET routes alike, since they share the generation.
void OlderService::releaseSilent() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releaseGeneration;
  }
  impl_->cv.notify_all();
}

// Replacing the library file changes the sha1 in the next area/ISP sample answer.
void OlderService::putFile(const std::string& path, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = std::move(bytes);
}

void OlderService::setFileScript(const std::string& path, Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->fileScripts[path] = std::move(script);
}

std::size_t OlderService::fileHits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::vector<OlderService::Request> OlderService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<OlderService::Request> OlderService::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::optional<OlderService::Request> OlderService::lastRequest(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  // Walks the log from its end, so the newest request of the path is found first.
  for (auto it = impl_->requests.rbegin(); it != impl_->requests.rend(); ++it) {
    if (it->path == path) return *it;
  }
  return std::nullopt;
}

// Counts requests on every path, not one path.
bool OlderService::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace standin
