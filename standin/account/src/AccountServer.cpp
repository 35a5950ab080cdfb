/*
 * Serves the account and shop service over HTTP on 127.0.0.1. start() registers a POST handler
 * that records each request, deciphers its "info" form field into a JSON request and enciphers
 * what answer() returns, unless a plaintext override or a spoiling BodyMode answers first; a GET
 * handler serves ordersPage(). answer() tries, in order, a fixed code for the path, a scripted
 * answer, then storeAnswer() over the path's sample payload. All state sits behind mu_, which the
 * server thread and the test thread both take. storeAnswer(), userInfo(), findLogin() and byUid()
 * take no lock and are reached only from answer(), which already holds it.
 */
#include "standin/AccountServer.h"

#include <Tovra/Codec/Base64.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "JolvexAPI/JVXCrypto.h"
#include "SampleAnswers.h"
#include "standin/StoreStandin.h"

namespace standin::account {
namespace {

using nlohmann::json;

// A moment as UTC text in a strftime format.
std::string utcText(std::time_t when, const char* format) {
  // gmtime_r writes into the local tm and does not use a shared static buffer.
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  char text[32];
  // strftime returns 0 when the result and its terminator don't fit in 32 bytes, and the result is
  // then "". The formats used here are far shorter.
  return std::strftime(text, sizeof text, format, &tm) ? text : "";
}

// -1 marks a non-hex character, which makes percentDecode copy a malformed escape literally.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // '+' is turned into a blank before escapes are read, so "%2B" still yields a literal '+'
    // ("a%2Bb" becomes "a+b").
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // Two hex digits form one byte: "%2B" gives 2*16+11 = 43, the '+' character. "%4G" fails the
      // check above and is copied as three characters.
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Skips the two digits; the loop's ++i then moves past the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The service path a request is meant for: "/fastclient/x" is served as "/q5client/x".
std::string servicePath(const std::string& path) {
  static const std::string kFast = "/fastclient";
  // compare returns 0 only when the path starts with the prefix. "/fastclient/user/login" becomes
  // "/q5client/user/login", and any other path is returned unchanged.
  if (path.compare(0, kFast.size(), kFast) == 0) return "/q5client" + path.substr(kFast.size());
  return path;
}

// Strings are returned as they are and integers as decimal text ({"k": 42} gives "42"). Missing
// keys, floats, booleans and null all give "".
std::string text(const json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}

// Numbers are converted by get<int64_t>, and numeric strings are read with atoll ("12abc" gives
// 12, "abc" gives 0). A missing or other-typed value gives 0.
int64_t number(const json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end()) return 0;
  if (it->is_number()) return it->get<int64_t>();
  if (it->is_string()) return std::atoll(it->get<std::string>().c_str());
  return 0;
}

// This is the refusal shape. answer() passes it through unchanged and treats a "code" key from
// storeAnswer() as a refusal.
json failure(int code, const std::string& info) { return {{"code", code}, {"info", info}}; }

}  // namespace

// Splits on '&' and then at the first '='. Empty pairs are skipped, a key without '=' gets "", and
// a repeated key keeps its last value: "a=1&&b&a=2" gives {"a": "2", "b": ""}.
std::map<std::string, std::string> decodeForm(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // The <= lets the text after the last '&' be read. For an empty body the first pass finds an
  // empty pair and moves pos past the end.
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string_view pair(body.data() + pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = percentDecode(pair.substr(0, eq));
      // Later '=' characters stay in the value: "k=a=b" gives {"k": "a=b"}.
      std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
      out[key] = value;
    }
    pos = amp + 1;
  }
  return out;
}

// The sample payloads are parsed once here, and every path they hold is a path the HTTP handler
// serves. The three default product identifiers end in .month, .season and .year, which
// finish-payment maps to 30, 90 and 365 days.
AccountServer::AccountServer()
    : samples_(json::parse(sampleAnswersJSON())),
      productIdentifiers_{"cn.gelmoras.pkg.month", "cn.gelmoras.pkg.season",
                          "cn.gelmoras.pkg.year"} {}

void AccountServer::setProductIdentifiers(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  productIdentifiers_ = std::move(ids);
}

void AccountServer::setStorePublicKey(std::string rawKey) {
  std::lock_guard lock(mu_);
  storeKey_ = std::move(rawKey);
}

void AccountServer::setCredit(int64_t uid, Credit credit) {
  std::lock_guard lock(mu_);
  credits_[uid] = std::move(credit);
}

std::optional<Credit> AccountServer::creditOf(int64_t uid) const {
  std::lock_guard lock(mu_);
  auto c = credits_.find(uid);
  if (c == credits_.end()) return std::nullopt;
  return c->second;
}

std::vector<ShopOrder> AccountServer::orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

void AccountServer::setRequestObserver(std::function<void(const SeenRequest&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

// Safe before start(): server_ is then null and the thread is not joinable.
AccountServer::~AccountServer() { stop(); }

bool AccountServer::start(uint16_t port) {
  server_ = std::make_unique<httplib::Server>();
  // One request per connection: a kept-alive idle connection would hold stop() for seconds.
  server_->set_keep_alive_max_count(1);
  // One handler for every POST path; the path itself is only looked at below.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen;
    seen.path = req.path;
    seen.body = req.body;
    seen.form = decodeForm(req.body);
    // httplib keeps headers in a multimap, and assigning into the map keeps the last value seen
    // for a repeated name.
    for (const auto& [k, v] : req.headers) seen.headers[k] = v;
    // Stays an empty object when "info" is missing, can't be deciphered, isn't JSON, or is JSON
    // but not an object. A non-object is still kept in seen.info.
    json request = json::object();
    if (auto it = seen.form.find("info"); it != seen.form.end()) {
      if (auto plain = JVXCrypto::decryptedDataFromString(it->second)) {
        seen.infoText = *plain;
        // With exceptions turned off, bad JSON gives a discarded value instead of throwing.
        auto parsed = json::parse(*plain, nullptr, false);
        if (!parsed.is_discarded()) {
          seen.info = parsed;
          if (parsed.is_object()) request = parsed;
        }
      }
    }
    // Lookups use the rewritten path, while seen.path keeps the one that was received.
    std::string path = servicePath(req.path);
    BodyMode mode;
    bool known;
    std::optional<std::string> plaintext;
    std::function<void(const SeenRequest&)> observer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(seen);
      observer = observer_;
      mode = bodyMode_;
      known = samples_.contains(path);
      plaintext = plaintextBody_;
    }
    if (observer) observer(seen);
    // Only paths in the sample set reach answer(). A code or script set for any other path is
    // never served over HTTP.
    if (!known) {
      res.status = 404;
      res.set_content("no such path", "text/plain");
      return;
    }
    // A plaintext override comes before any BodyMode.
    if (plaintext) {
      res.set_content(JVXCrypto::encryptedStringOfString(*plaintext), "text/plain");
      return;
    }
    // Spoiled modes return before answer() runs, so no store state changes and no script entry is
    // used up for these requests.
    switch (mode) {
      case BodyMode::NotJSONPlaintext:
        res.set_content(JVXCrypto::encryptedStringOfString("not json"), "text/plain");
        return;
      case BodyMode::JSONScalar:
        res.set_content(JVXCrypto::encryptedStringOfString("42"), "text/plain");
        return;
      case BodyMode::EncipheredBlank:
        res.set_content(JVXCrypto::encryptedStringOfString(" "), "text/plain");
        return;
      case BodyMode::Empty200:
        res.set_content("", "text/plain");
        return;
      case BodyMode::Html502:
        res.status = 502;
        res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
        return;
      case BodyMode::Normal:
        break;
    }
    // answer() takes mu_ itself, so it must be called after the block above has released the lock.
    json out = answer(path, request);
    res.set_content(JVXCrypto::encryptedStringOfString(out.dump()), "text/plain");
  });
  // The brand's orders page reads the orders from here (through the web host).
  server_->Get("/demo/orders", [this](const httplib::Request& req, httplib::Response& res) {
    int64_t uid = 0;
    const std::string text = req.get_param_value("uid");
    // from_chars has to take the whole text and give a positive value: "", "12x", "0", "-3" and
    // out-of-range numbers all get 400.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || uid <= 0) {
      res.status = 400;
      res.set_content("no uid", "text/plain");
      return;
    }
    res.set_content(ordersPage(uid).dump(), "application/json");
  });
  // bind_to_any_port returns the chosen port or a negative value. A given port is kept only when
  // bind_to_port succeeds.
  int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                        : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return false;
  port_ = static_cast<uint16_t>(bound);
  // The flag is shared so that the wait loop below also ends when listen_after_bind returns
  // without ever running.
  auto exited = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, exited] {
    server_->listen_after_bind();
    *exited = true;
  });
  // The socket already listens after bind, so clients may connect at once; waiting for the
  // accept loop keeps stop() from racing its start.
  while (!server_->is_running() && !*exited) std::this_thread::yield();
  // True once the accept loop runs. False when the thread ended without the loop ever running.
  return !*exited || server_->is_running();
}

void AccountServer::stop() {
  // Stopping the server makes listen_after_bind return, so the join below doesn't wait forever.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Returns orders in reverse order of creation (newest first). "package" is the demo name for the
// product, or else the product identifier itself, and "paid" is true once a transaction has been
// credited to the order.
json AccountServer::ordersPage(int64_t uid) const {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
    if (it->uid != uid) continue;
    auto named = packageNames_.find(it->product);
    list.push_back({{"order", it->orderId},
                    {"product", it->product},
                    {"package", named == packageNames_.end() ? it->product : named->second},
                    {"paid", !it->creditedTransaction.empty()},
                    {"date", it->date}});
  }
  // The demo account's history, as its order list answers it (every account the same).
  if (demoLoaded_) {
    // The demo history is added after the account's own orders and is the same for every uid.
    const auto history = samples_.find("/q5client/order/list");
    if (history != samples_.end() && history->is_object() && history->contains("orders") &&
        (*history)["orders"].is_array())
      for (const json& o : (*history)["orders"]) {
        if (!o.is_object()) continue;
        // substr(0, 10) keeps the "YYYY-MM-DD" head of buy_time; shorter text is kept whole.
        list.push_back({{"order", o.value("order_id", "")},
                        {"product", ""},
                        {"package", o.value("package_name", "")},
                        {"paid", o.value("status", "") == "paid"},
                        {"date", o.value("buy_time", "").substr(0, 10)},
                        {"money", o.value("money", "")},
                        {"currency", o.value("currency", "")}});
      }
  }
  return json{{"orders", list}};
}

// Reads ":0" before start() has bound a port.
std::string AccountServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

Account& AccountServer::addAccount(Account a) {
  std::lock_guard lock(mu_);
  // Only uid 0 is replaced, by the next value from nextUid_ (first 1000). A nonzero uid is kept as
  // given and does not advance nextUid_.
  if (a.uid == 0) a.uid = nextUid_++;
  accounts_.push_back(std::move(a));
  return accounts_.back();
}

std::optional<Account> AccountServer::accountByUid(int64_t uid) const {
  std::lock_guard lock(mu_);
  // Returns a copy of the first account with that uid.
  for (const auto& a : accounts_)
    if (a.uid == uid) return a;
  return std::nullopt;
}

std::optional<std::string> AccountServer::sentCode(const std::string& to) const {
  std::lock_guard lock(mu_);
  // Keyed by the exact phone or mail text the request carried.
  auto it = sentCodes_.find(to);
  if (it == sentCodes_.end()) return std::nullopt;
  return it->second;
}

std::vector<SeenRequest> AccountServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::optional<SeenRequest> AccountServer::lastRequest() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

void AccountServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void AccountServer::setSampleAnswers(bool on) {
  std::lock_guard lock(mu_);
  sampleAnswers_ = on;
}

void AccountServer::setCodeForPath(const std::string& path, int code, const std::string& info) {
  std::lock_guard lock(mu_);
  // Keyed by service path: answer() looks codes up after rewriting "/fastclient", so a key that
  // starts with "/fastclient" never matches.
  codes_[path] = {code, info};
}

void AccountServer::clearCodes() {
  std::lock_guard lock(mu_);
  codes_.clear();
}

void AccountServer::setPop(bool on) {
  std::lock_guard lock(mu_);
  pop_ = on;
}

void AccountServer::setPayloadUnderResult(bool on) {
  std::lock_guard lock(mu_);
  underResult_ = on;
}

void AccountServer::setBodyMode(BodyMode mode) {
  std::lock_guard lock(mu_);
  bodyMode_ = mode;
}

void AccountServer::setPlaintextBody(std::optional<std::string> plaintext) {
  std::lock_guard lock(mu_);
  plaintextBody_ = std::move(plaintext);
}

void AccountServer::setRuleList(json speedStartInfo) {
  std::lock_guard lock(mu_);
  ruleList_ = std::move(speedStartInfo);
}

void AccountServer::setRequireMailCode(bool on) {
  std::lock_guard lock(mu_);
  requireMailCode_ = on;
}

void AccountServer::setStartupDomains(json domainList) {
  std::lock_guard lock(mu_);
  startupDomains_ = std::move(domainList);
}

namespace {

// Every "{NAME}" of the texts inside `v` replaced by hosts[NAME]; false for a name not given.
bool substituteHosts(json& v, const std::map<std::string, std::string>& hosts, std::string* why) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    size_t at = 0;
    while ((at = s.find('{', at)) != std::string::npos) {
      const size_t end = s.find('}', at);
      if (end == std::string::npos) break;
      const std::string name = s.substr(at + 1, end - at - 1);
      auto host = hosts.find(name);
      if (host == hosts.end()) {
        if (why) *why = "no host given for {" + name + "}";
        return false;
      }
      s.replace(at, end - at + 1, host->second);
      at += host->second.size();
    }
    v = s;
    return true;
  }
  if (v.is_structured()) {
    // Iterating a json object yields its values, so both arrays and objects recurse into their
    // elements.
    for (auto& item : v)
      if (!substituteHosts(item, hosts, why)) return false;
  }
  return true;
}

}  // namespace

bool AccountServer::loadDemo(const json& demoIn, const std::map<std::string, std::string>& hosts,
                             std::string* why) {
  // Returns false after storing the reason, when a place to store it was given.
  auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (!demoIn.is_object()) return fail("the demo data is not a JSON object");
  json demo = demoIn;
  // Runs on a copy before the lock is taken, so a missing host leaves the server untouched.
  // Refusals after this point keep the changes made before them.
  if (!substituteHosts(demo, hosts, why)) return false;
  std::lock_guard lock(mu_);
  if (auto answers = demo.find("answers"); answers != demo.end()) {
    if (!answers->is_object()) return fail("\"answers\" is not an object");
    for (const auto& [path, patch] : answers->items()) {
      if (!samples_.contains(path)) return fail("no such path: " + path);
      if (samples_[path].is_object() && patch.is_object()) {
        // A merge patch replaces or adds keys, and a null in the patch removes the key.
        samples_[path].merge_patch(patch);
      } else {
        // When the sample or the patch is not an object, the patch replaces the sample whole.
        samples_[path] = patch;
      }
    }
    // Every answer that carries user info reads like the sign-in's.
    if (answers->contains("/q5client/user/login")) {
      // This runs after every patch has been applied, so a patch given for one of these six paths
      // is overwritten by the sign-in answer.
      for (const char* path : {"/q5client/user/link-account", "/q5client/user/mail-register-new",
                               "/q5client/user/new-union-login", "/q5client/user/profile",
                               "/q5client/user/sms-login", "/q5client/user/union-login"})
        samples_[path] = samples_["/q5client/user/login"];
    }
    // Reset on every load that has "answers", so a later set without a logout answer brings back
    // the built-in logout payload.
    demoLogout_ = answers->contains("/q5client/user/logout");
  }
  if (auto names = demo.find("package_names"); names != demo.end()) {
    if (!names->is_object()) return fail("\"package_names\" is not an object");
    for (const auto& [product, name] : names->items()) {
      if (!name.is_string()) return fail("package name of " + product + " is not a text");
      // Names are added or overwritten, never removed, across loads.
      packageNames_[product] = name.get<std::string>();
    }
  }
  if (auto accounts = demo.find("accounts"); accounts != demo.end()) {
    if (!accounts->is_array()) return fail("\"accounts\" is not an array");
    for (const auto& d : *accounts) {
      if (!d.is_object()) return fail("an account is not an object");
      const std::string mail = text(d, "email");
      // Matched by exact e-mail. An empty e-mail matches nothing and is refused as "no seeded
      // account ".
      auto a = std::find_if(accounts_.begin(), accounts_.end(),
                            [&](const Account& x) { return !mail.empty() && x.email == mail; });
      if (a == accounts_.end()) return fail("no seeded account " + mail);
      if (d.contains("phone")) a->phone = text(d, "phone");
      if (d.contains("country_code")) a->countryCode = text(d, "country_code");
      if (auto t = d.find("rest_traffic"); t != d.end() && t->is_number())
        a->restTraffic = t->get<double>();
      if (auto l = d.find("linked"); l != d.end() && l->is_object())
        for (const auto& [provider, name] : l->items())
          if (name.is_string()) linked_[a->uid][provider] = name.get<std::string>();
    }
  }
  // Set only when every part of the set has been accepted.
  demoLoaded_ = true;
  return true;
}

// Precedence: a fixed code, then a script, then the store's answer, then the path's sample. Codes
// and scripts skip the pop keys and the "result" switch.
json AccountServer::answer(const std::string& rawPath, const json& request) {
  std::lock_guard lock(mu_);
  std::string path = servicePath(rawPath);
  if (auto it = codes_.find(path); it != codes_.end())
    return failure(it->second.first, it->second.second);
  if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
    json out = it->second.front();
    // With a script [A, B], the first request gets A and every later one gets B, because the last
    // entry is never erased.
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return out;
  }
  if (!samples_.contains(path)) return failure(404, "no such path");
  // The sample is the default payload, used when the store does not handle the path or sample
  // answers are switched on.
  json payload = samples_[path];
  if (!sampleAnswers_) {
    bool handled = false;
    json out = storeAnswer(path, request, &handled);
    if (handled) {
      if (out.contains("code")) return out;  // a refusal
      // A handled answer without "data" (as sendCode gives) becomes a null payload, which yields
      // {"code": 0, "msg": "success"} with no payload key.
      payload = out.contains("data") ? out["data"] : json();
    }
  }
  // Pop keys go only into object payloads; arrays and scalars are left as they are.
  if (pop_ && payload.is_object()) {
    payload["pop"] = 1;
    payload["pop_title"] = "Notice";
    payload["pop_content"] = "Service notice";
    payload["pop_url"] = "http://127.0.0.1/notice";
    payload["buttons"] =
        json::array({{{"text", "OK"}, {"action", "close"}, {"url", ""}},
                     {{"text", "Open"}, {"action", "open"}, {"url", "http://127.0.0.1/notice"}}});
  }
  json out = {{"code", 0}, {"msg", "success"}};
  // A null payload leaves the key out rather than sending null.
  if (!payload.is_null()) out[underResult_ ? "result" : "data"] = payload;
  return out;
}

// Starts from the sign-in sample, so a demo patch shapes every user info. The account's fields
// override it, and a credit sets package_name, expire_date and expired 0. Without a credit, those
// three keep the sample's values.
json AccountServer::userInfo(const Account& a) const {
  json u = samples_["/q5client/user/login"];
  u["uid"] = a.uid;
  u["username"] = a.username;
  u["email"] = a.email;
  u["phone_number"] = a.phone;
  u["login_token"] = a.loginToken;
  u["token"] = a.loginToken;
  u["rest_traffic"] = a.restTraffic;
  u["real_name_verification"] = a.realNameVerification;
  if (auto c = credits_.find(a.uid); c != credits_.end()) {
    u["package_name"] = c->second.packageName;
    u["expire_date"] = c->second.expireDate;
    u["expired"] = 0;
  }
  return u;
}

Account* AccountServer::findLogin(const std::string& name) {
  // An empty name would match accounts whose username, e-mail or phone is empty, so it finds
  // nothing.
  if (name.empty()) return nullptr;
  for (auto& a : accounts_)
    if (a.username == name || a.email == name || a.phone == name) return &a;
  return nullptr;
}

bool AccountServer::linkProvider(int64_t uid, const std::string& provider,
                                 const std::string& name) {
  std::lock_guard lock(mu_);
  for (auto& a : accounts_) {
    if (a.uid != uid) continue;
    // A second link to the same provider replaces the name shown.
    linked_[uid][provider] = name;
    return true;
  }
  return false;
}

Account* AccountServer::byUid(const json& req) {
  // A missing or non-numeric uid reads as 0, and addAccount and newAccount never leave an account
  // with uid 0, so such requests find nothing.
  int64_t uid = number(req, "uid");
  for (auto& a : accounts_)
    if (a.uid == uid) return &a;
  return nullptr;
}

// Store-backed answers: {"data": payload} (or {} for none) when handled, or a refusal with
// "code"; *handled stays false for paths the store does not keep.
json AccountServer::storeAnswer(const std::string& path, const json& req, bool* handled) {
  *handled = true;
  auto signIn = [&](Account& a) {
    // Includes the number of recorded requests, which already counts this one: uid 1000 signing in
    // as the fifth request gets "token-1000-5". Each sign-in replaces the account's earlier token.
    a.loginToken = "token-" + std::to_string(a.uid) + "-" + std::to_string(requests_.size());
    a.online = true;
    return json{{"data", userInfo(a)}};
  };
  auto sendCode = [&](const std::string& to) {
    // The modulo binds before the addition: with no codes stored the code is "100000", and with
    // one address stored the next is 100000 + 7919 = "107919". Sending again to an address already
    // stored doesn't grow the map, so the code repeats until a new address is added.
    std::string code = std::to_string(100000 + sentCodes_.size() * 7919 % 900000);
    sentCodes_[to] = code;
    return json::object();
  };
  auto codeMatches = [&](const std::string& to, const std::string& code) {
    auto it = sentCodes_.find(to);
    // An empty code never matches. A matched code stays stored, so it can be used again until a
    // new code is sent to that address.
    return it != sentCodes_.end() && !code.empty() && it->second == code;
  };
  auto newAccount = [&](Account a) -> Account& {
    // Every new account gets a fresh uid here, whatever uid the caller passed.
    a.uid = nextUid_++;
    accounts_.push_back(std::move(a));
    return accounts_.back();
  };

  if (path == "/q5client/user/login") {
    std::string token = text(req, "token");
    // A token is checked first. A token no account holds, for example after logout, gets 1002 even
    // if a password is also sent.
    if (!token.empty()) {
      for (auto& a : accounts_)
        if (a.loginToken == token) return signIn(a);
      return failure(1002, "login expired");
    }
    std::string name = text(req, "username");
    if (name.empty()) name = text(req, "phone");
    Account* a = findLogin(name);
    // The SMS code is checked against the account's phone, even when the account was found by
    // username or e-mail.
    if (a && !text(req, "sms_code").empty()) {
      if (codeMatches(a->phone, text(req, "sms_code"))) return signIn(*a);
      return failure(20002, "wrong verification code");
    }
    if (!a || a->password != text(req, "password"))
      return failure(20001, "wrong user name or password");
    return signIn(*a);
  }
  if (path == "/q5client/user/sms-login") {
    std::string phone = text(req, "phone");
    if (!codeMatches(phone, text(req, "verify_code")))
      return failure(20002, "wrong verification code");
    Account* a = findLogin(phone);
    // An unknown phone number with a matching code creates an account with that phone and country
    // code, no password and 1024 traffic.
    if (!a) a = &newAccount({0, "", "", phone, text(req, "country_code"), "", "", 1024, false, 1});
    return signIn(*a);
  }
  // Phone and mail codes share sentCodes_ and are keyed only by the address text.
  if (path == "/api/phone/verify-code") return sendCode(text(req, "phone"));
  if (path == "/q5client/user/send-email-verify-code") return sendCode(text(req, "email"));
  if (path == "/q5client/user/reset-password-by-mail") {
    sendCode(text(req, "mail"));
    return json{{"data", {{"message", "sent"}}}};
  }
  if (path == "/api/user/register") {
    std::string phone = text(req, "phone");
    if (!codeMatches(phone, text(req, "code"))) return failure(20002, "wrong verification code");
    // The code is checked before the phone is looked up, so a wrong code on an existing phone
    // still gets 20002.
    if (findLogin(phone)) return failure(20003, "account exists");
    newAccount(
        {0, "", "", phone, text(req, "country_code"), text(req, "password"), "", 1024, false, 1});
    return json{{"data",
                 {{"account_status", 1},
                  {"content", "welcome"},
                  {"duration", "7"},
                  {"flow_size", "1024"},
                  {"traffic", "1024"}}}};
  }
  if (path == "/q5client/user/mail-register-new" || path == "/q5client/user/mail-register") {
    std::string mail = text(req, "mail");
    bool withCode = path == "/q5client/user/mail-register-new";
    // Without requireMailCode_, leaving the code out skips the check; a code that is given must
    // still match.
    const bool codeOptional = !requireMailCode_ && text(req, "code").empty();
    if (withCode && !codeOptional && !codeMatches(mail, text(req, "code")))
      return failure(20002, "wrong verification code");
    // An empty mail gets the same 20003 as an existing one.
    if (mail.empty() || findLogin(mail)) return failure(20003, "account exists");
    Account& a = newAccount({0, mail, mail, "", "", text(req, "password"), "", 1024, false, 1});
    // Only the "-new" path signs in; the older one returns a message and no token.
    if (withCode) return signIn(a);
    return json{{"data", {{"message", "registered"}}}};
  }
  if (path == "/api/user/reset-password" || path == "/q5client/user/mail-reset-password") {
    // Phone resets use "phone", mail resets use "mail".
    std::string to = text(req, path == "/api/user/reset-password" ? "phone" : "mail");
    if (!codeMatches(to, text(req, "code"))) return failure(20002, "wrong verification code");
    Account* a = findLogin(to);
    if (!a) return failure(20004, "no such account");
    a->password = text(req, "password");
    return json::object();
  }
  if (path == "/api/user/first-login") {
    std::string phone = text(req, "phone");
    if (!codeMatches(phone, text(req, "code"))) return failure(20002, "wrong verification code");
    // Reports 1 when an account already uses that phone.
    return json{{"data", {{"verified", findLogin(phone) ? 1 : 0}}}};
  }
  if (path == "/q5client/iap/get-product-identifier-list") {
    if (!byUid(req)) return failure(20004, "no such account");
    return json{{"data", {{"product_identifiers", productIdentifiers_}}}};
  }
  if (path == "/q5client/iap/create-order") {
    if (!byUid(req)) return failure(20004, "no such account");
    std::string product = text(req, "product_identifier");
    if (product.empty()) return failure(30001, "no product");
    // "D<date>-<number>", as the service names its orders.
    const std::time_t now = std::time(nullptr);
    char id[40];
    // %04zu pads the count to four digits: with two orders stored, the id is "D<yyyymmdd>-0003".
    // The number counts orders of every account.
    std::snprintf(id, sizeof id, "D%s-%04zu", utcText(now, "%Y%m%d").c_str(), orders_.size() + 1);
    // The uid comes from the request and the date is the current UTC day; creditedTransaction
    // stays empty until a receipt pays the order.
    ShopOrder order{number(req, "uid"), product, id, {}, utcText(now, "%Y-%m-%d")};
    orders_.push_back(order);
    return json{{"data", {{"order_id", order.orderId}}}};
  }
  if (path == "/q5client/iap/finish-payment") {
    Account* a = byUid(req);
    if (!a) return failure(20004, "no such account");
    auto bytes = tq::base64Decode(text(req, "receipt"));
    if (!bytes) return failure(30002, "receipt is not Base64");
    std::string why;
    auto receipt = standin::verifyStoreReceipt(*bytes, storeKey_, &why);
    if (!receipt) return failure(30003, why);
    if (receipt->bundleId != standin::StoreStandin::kBundleId)
      return failure(30004, "receipt of another application");
    // Credit each transaction not seen before that pays an open order of this user.
    for (const auto& t : receipt->transactions) {
      // Transactions already credited are skipped, so sending the same receipt again credits
      // nothing more.
      if (std::find(creditedTransactions_.begin(), creditedTransactions_.end(), t.id) !=
          creditedTransactions_.end())
        continue;
      // Takes the oldest open order of this user for the product. A transaction with no open order
      // is skipped and not recorded, so a later receipt can still credit it.
      auto order = std::find_if(orders_.begin(), orders_.end(), [&](const ShopOrder& o) {
        return o.uid == a->uid && o.product == t.product && o.creditedTransaction.empty();
      });
      if (order == orders_.end()) continue;
      order->creditedTransaction = t.id;
      creditedTransactions_.push_back(t.id);
      // For example, ".year" gives 365 days, ".season" 90, and any other product 30.
      int days = t.product.ends_with(".year") ? 365 : t.product.ends_with(".season") ? 90 : 30;
      // Paid time adds to what is left: a package bought before its expiry ends later, never
      // sooner.
      std::time_t from = std::time(nullptr);
      // The package held: the last one credited, else the one the account's answers name (the
      // demo account's).
      std::string held;
      // The date comes from this account's credit when it has one, otherwise from the sign-in
      // sample's expire_date.
      if (auto c = credits_.find(a->uid); c != credits_.end()) {
        held = c->second.expireDate;
      } else if (const json& login = samples_["/q5client/user/login"];
                 login.is_object() && login.contains("expire_date") &&
                 login["expire_date"].is_string()) {
        held = login["expire_date"].get<std::string>();
      }
      std::tm end{};
      // Only text that strptime reads in full counts. An empty or malformed date leaves from at
      // now.
      const char* rest = ::strptime(held.c_str(), "%Y-%m-%d", &end);
      // timegm reads the date as UTC midnight. A past expiry loses to now through max; one ten
      // days ahead plus a month product gives about 40 days from now.
      if (rest && *rest == '\0') from = std::max(from, ::timegm(&end));
      const std::time_t until = from + std::time_t(days) * 86400;
      auto named = packageNames_.find(t.product);
      // The credit is updated inside the loop, so a second new transaction in the same receipt
      // extends from the first one's new expiry.
      credits_[a->uid] = Credit{named == packageNames_.end() ? t.product : named->second,
                                utcText(until, "%Y-%m-%d")};
    }
    // The answer is the same whether or not anything was credited.
    return json{{"data", {{"order_id", ""}}}};
  }
  if (path == "/q5client/user/profile") {
    Account* a = byUid(req);
    if (!a) return failure(20004, "no such account");
    return json{{"data", userInfo(*a)}};
  }
  if (path == "/q5client/user/heartbeat") {
    Account* a = byUid(req);
    // Accounts start offline and come online only by signing in, so an account that never signed
    // in or has logged out gets 101.
    if (!a || !a->online) return failure(101, "signed out");
    // Up and down bytes are turned into megabytes: 524288 + 524288 bytes takes off 1.0. No lower
    // limit is applied.
    a->restTraffic -= double(number(req, "up_traffic") + number(req, "down_traffic")) / 1048576.0;
    json hb = samples_[path];
    hb["rest_traffic"] = a->restTraffic;
    return json{{"data", hb}};
  }
  if (path == "/q5client/user/logout") {
    Account* a = byUid(req);
    if (!a) return failure(20004, "no such account");
    a->online = false;
    // Clearing the token makes a later token sign-in with it get 1002.
    a->loginToken.clear();
    if (demoLogout_) return json{{"data", samples_[path]}};
    return json{{"data",
                 {{"feedback", "http://127.0.0.1/feedback/logout"},
                  {"feedback_pop_prompt", "How was it?"}}}};
  }
  if (path == "/q5client/user/bind-mail") {
    Account* a = byUid(req);
    if (!a) return failure(20004, "no such account");
    // The mail is set without any code check; require_password is 1 when the account has no
    // password.
    a->email = text(req, "mail");
    return json{{"data", {{"require_password", a->password.empty() ? 1 : 0}}}};
  }
  if (path == "/q5client/user/bind-phone" || path == "/q5client/user/bind-new-phone") {
    Account* a = byUid(req);
    if (!a) return failure(20004, "no such account");
    std::string phone = text(req, "phone");
    // The code has to be one sent to the new phone, not to the one already bound.
    if (!codeMatches(phone, text(req, "verify_code")))
      return failure(20002, "wrong verification code");
    a->phone = phone;
    a->countryCode = text(req, "country_code");
    if (path == "/q5client/user/bind-new-phone") return json::object();
    return json{{"data", {{"require_password", a->password.empty() ? 1 : 0}}}};
  }
  if (path == "/q5client/user/linked-sns") {
    Account* a = byUid(req);
    if (!a) return failure(20004, "no such account");
    // Flags and names from what the account holds: its phone, its mail and its linked providers.
    json sns = {{"phone", a->phone.empty() ? 0 : 1}, {"mail", a->email.empty() ? 0 : 1}};
    json names = json::object();
    if (!a->phone.empty()) {
      names["phone"] = a->phone;
      names["country_code"] = a->countryCode;
    }
    if (!a->email.empty()) names["mail"] = a->email;
    const auto& linked = linked_[a->uid];
    // Only these nine provider keys are reported. A provider linked under any other key through
    // link-sns stays stored but is never listed.
    for (const char* p :
         {"wechat", "qq", "weibo", "facebook", "twitter", "google", "instagram", "line", "kakao"}) {
      auto it = linked.find(p);
      sns[p] = it == linked.end() ? 0 : 1;
      if (it != linked.end()) names[p] = it->second;
    }
    return json{{"data", {{"linked_sns", sns}, {"linked_name", names}}}};
  }
  if (path == "/q5client/user/unbind-sns") {
    Account* a = byUid(req);
    if (!a) return failure(20004, "no such account");
    const std::string provider = text(req, "third_account_provider");
    // "email" clears the account's mail only while it has one; with an empty mail, the request
    // falls through to erasing a linked provider called "email".
    if (provider == "email" && !a->email.empty()) {
      a->email.clear();
      return json::object();
    }
    linked_[a->uid].erase(provider);  // unlinking what is not linked changes nothing
    return json::object();
  }
  if (path == "/q5client/user/link-sns") {
    Account* a = byUid(req);
    if (!a) return failure(20004, "no such account");
    auto third = req.find("third_account");
    // Both provider and identity are needed. The name shown is the nickname, or the identity when
    // the nickname is empty.
    if (third == req.end() || !third->is_object() || text(*third, "provider").empty() ||
        text(*third, "identity").empty())
      return failure(20006, "no outside account");
    std::string name = text(*third, "nickname");
    if (name.empty()) name = text(*third, "identity");
    linked_[a->uid][text(*third, "provider")] = name;
    return json::object();
  }
  if (path == "/q5client/phone/verify-phone") {
    // Proves the signed-in user holds the account's phone: the code sent to that phone.
    Account* a = byUid(req);
    if (!a) return failure(20004, "no such account");
    // An account without a phone can't pass this check even with a code, and gets 20005 first.
    if (a->phone.empty()) return failure(20005, "no phone bound");
    if (!codeMatches(a->phone, text(req, "verify_code")))
      return failure(20002, "wrong verification code");
    return json::object();
  }
  if (path == "/q5client/user/unbind-phone") {
    Account* a = byUid(req);
    if (!a) return failure(20004, "no such account");
    a->phone.clear();
    return json::object();
  }
  // Without a set rule list the path is left unhandled and its sample is served.
  if (path == "/q5client/rule/list" && !ruleList_.is_null()) return json{{"data", ruleList_}};
  if (path == "/q5client/parameters/startup" && !startupDomains_.is_null()) {
    // Starts from the startup sample and replaces only its domain_list.
    json p = samples_[path];
    p["domain_list"] = startupDomains_;
    return json{{"data", p}};
  }
  *handled = false;
  // Unhandled paths fall back to their sample payload in answer().
  return json();
}

void AccountServer::scriptPayloads(const std::string& path, std::vector<json> payloads) {
  std::vector<json> answers;
  for (auto& p : payloads) {
    json out = {{"code", 0}, {"msg", "success"}};
    // A null payload gives a code-0 answer with no "data" key.
    if (!p.is_null()) out["data"] = std::move(p);
    answers.push_back(std::move(out));
  }
  // An empty list reaches scriptAnswers as empty and removes the path's script.
  scriptAnswers(path, std::move(answers));
}

void AccountServer::scriptAnswers(const std::string& path, std::vector<json> answers) {
  std::lock_guard lock(mu_);
  // An empty list removes the script. A non-empty list replaces any earlier one whole rather than
  // appending.
  if (answers.empty()) {
    scripts_.erase(path);
  } else {
    scripts_[path] = std::move(answers);
  }
}

void AccountServer::clearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

}  // namespace standin::account
