// The older HTTP layer against the stand-in on loopback: every sender against every kind of
// answer, transport failures, the raw form body, the feedback page and the file download; the
// program's end of the asynchronous ones.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "OlderTestSupport.h"
#include "Tovra/Codec/Base64.h"
#include "platform/dispatch/PumpedQueue.h"

using nlohmann::json;
using Mode = standin::OlderService::Mode;
using Sender = TsHttpHelper::Sender;

namespace {

// Drives TsHttpHelper's senders against a scripted loopback service, then checks three things:
// what the caller gets back, what the service recorded, and what the console and error log hold. A
// table of Row values pairs each scripted answer with a sender and the expected code, description,
// suggestion and log text. sendWith maps a sender onto POST, POST_JSON or ASYN_POST and folds the
// result into an Outcome. Shared settings such as the time-out, the configured host and the
// scripts are set just before the send they affect. The last test runs in a child process because
// ending the asynchronous tasks lasts for the whole process.
constexpr const char* kPath = "/q5client/user/heartbeat";
constexpr const char* kSupport = "联系客服处理此问题";
constexpr const char* kEmptyText = "请求Web服务器失败，返回值为空！";
constexpr const char* kFormatText = "请求Web服务器失败，返回值格式错误！";

// ok is true exactly when an answer came back; error is read only when ok is false.
struct Outcome {
  bool ok = false;
  json answer;
  TQError error;
};

// Post and PostJson call the synchronous senders directly. Any other sender goes through ASYN_POST
// with a RecordingDelegate and blocks until the delegate reports. The table never uses PostLog.
Outcome sendWith(Sender sender, const std::string& payload) {
  Outcome o;
  std::optional<json> answer;
  if (sender == Sender::Post) {
    answer = TsHttpHelper::POST(kPath, payload, &o.error);
  } else if (sender == Sender::PostJson) {
    answer = TsHttpHelper::POST_JSON(kPath, payload, &o.error);
  } else {
    auto delegate = std::make_shared<RecordingDelegate>();
    TsHttpHelper helper;
    helper.setTaskProtocol(delegate);
    helper.ASYN_POST(kPath, payload);
    EXPECT_TRUE(delegate->wait());
    // The delegate's success value is taken only when it did not fail. Its error is copied either
    // way, so a successful row leaves a default error.
    if (!delegate->failed()) answer = delegate->success();
    o.error = delegate->error();
  }
  o.ok = answer.has_value();
  if (answer) o.answer = *answer;
  return o;
}

// Gives SCOPED_TRACE a readable sender label. The "?" after the switch covers values outside the
// enum.
const char* senderName(Sender s) {
  switch (s) {
    case Sender::Post:
      return "POST";
    case Sender::PostJson:
      return "POST_JSON";
    case Sender::AsynPost:
      return "ASYN_POST";
    case Sender::PostLog:
      return "POST_LOG";
  }
  return "?";
}

// One row: the stand-in's answer, the sender, and what the caller and the log must see.
struct Row {
  std::string name;
  standin::OlderService::Script script;
  Sender sender;
  bool ok;
  long long code;           // error code when !ok
  std::string description;  // "" for "any non-empty text other than the format text"
  std::string suggestion;
  std::string errorLog;     // a substring of the one ERROR line, "" when none is written
  std::string consoleLine;  // a console line that must be there, "" for no check
};

// Builds an object answer with info and data. When code is nullopt the key is left out entirely,
// which the table uses as its "no code" case.
standin::OlderService::Script answerScript(std::optional<long long> code,
                                           std::string info = "msg") {
  standin::OlderService::Script s;
  json a = {{"info", info}, {"data", {{"k", 1}}}};
  if (code) a["code"] = *code;
  s.answer = a;
  return s;
}

// Only the mode is set, so the service's reply comes from that mode rather than from a scripted
// answer.
standin::OlderService::Script modeScript(Mode m) {
  standin::OlderService::Script s;
  s.mode = m;
  return s;
}

// Each row holds the expectations for one answer and one sender. The senders differ: for code 1,
// ASYN_POST succeeds while the other two fail. For codes 5 and 107, POST succeeds while POST_JSON
// fails with the info text as its suggestion. For code -1, ASYN_POST reports 16899 and prints the
// info to the console instead of writing an ERROR line.
std::vector<Row> table() {
  const auto P = Sender::Post, J = Sender::PostJson, A = Sender::AsynPost;
  const std::string codeLine = "code!=0  URL=[";
  std::vector<Row> rows;
  // A code of 0, or no code at all, counts as success for all three senders.
  for (auto s : {P, J, A}) rows.push_back({"code 0", answerScript(0), s, true, 0, "", "", "", ""});
  for (auto s : {P, J, A}) {
    rows.push_back({"no code", answerScript(std::nullopt), s, true, 0, "", "", "", ""});
  }
  rows.push_back({"code 1", answerScript(1), P, false, 1, "msg", kSupport, codeLine, ""});
  rows.push_back({"code 1", answerScript(1), J, false, 1, "msg", kSupport, codeLine, ""});
  rows.push_back({"code 1", answerScript(1), A, true, 0, "", "", "", ""});
  rows.push_back({"code -1", answerScript(-1), P, false, -1, "msg", kSupport, codeLine, ""});
  rows.push_back({"code -1", answerScript(-1), J, false, -1, "msg", kSupport, codeLine, ""});
  rows.push_back(
      {"code -1", answerScript(-1), A, false, 16899, "msg", kSupport, "", "错误信息：msg"});
  rows.push_back({"code 5", answerScript(5), P, true, 0, "", "", "", ""});
  rows.push_back({"code 5", answerScript(5), J, false, 5, "msg", "msg", codeLine, ""});
  rows.push_back({"code 5", answerScript(5), A, true, 0, "", "", "", ""});
  rows.push_back({"code 102", answerScript(102), P, false, 102, "msg", kSupport, codeLine, ""});
  rows.push_back({"code 102", answerScript(102), J, false, 102, "msg", "msg", codeLine, ""});
  rows.push_back({"code 102", answerScript(102), A, true, 0, "", "", "", ""});
  rows.push_back({"code 107", answerScript(107), P, true, 0, "", "", "", ""});
  rows.push_back({"code 107", answerScript(107), J, false, 107, "msg", "msg", codeLine, ""});
  rows.push_back({"code 107", answerScript(107), A, true, 0, "", "", "", ""});
  {
    auto s = answerScript(std::nullopt);
    s.answer->operator[]("code") = "5";  // numeric text counts as the number
    rows.push_back({"code as text", s, J, false, 5, "msg", "msg", codeLine, ""});
    auto bad = answerScript(std::nullopt);
    bad.answer->operator[]("code") = json::array({1});
    rows.push_back(
        {"code of wrong kind", bad, P, false, 16898, kFormatText, kSupport, "返回值解析失败", ""});
    auto big = answerScript(std::nullopt);
    // 4294967296 is 2^32, one past the 32-bit range. It is reported as format error 16898, not as
    // a server code.
    big.answer->operator[]("code") = 4294967296LL;
    rows.push_back({"code beyond 32 bits", big, J, false, 16898, kFormatText, kSupport,
                    "返回值格式错误！", ""});
  }
  // An empty body and a garbage body give the same error 16897 and the same texts. Only the
  // synchronous senders write an ERROR line for them.
  for (Mode m : {Mode::EmptyBody, Mode::Garbage}) {
    std::string n = m == Mode::EmptyBody ? "empty" : "garbage";
    rows.push_back(
        {n, modeScript(m), P, false, 16897, kEmptyText, "再来一次吧~", "返回值为空", ""});
    rows.push_back(
        {n, modeScript(m), J, false, 16897, kEmptyText, "再来一次吧~", ",返回值为空！", ""});
    rows.push_back({n, modeScript(m), A, false, 16897, kEmptyText, "再来一次吧~", "", ""});
  }
  // The description is left empty, so POST's text for a non-JSON body only has to be non-empty and
  // differ from kFormatText.
  rows.push_back({"not JSON", modeScript(Mode::ScrambledNonJson), P, false, 16898, "", kSupport,
                  "], Request Data=[", ""});
  rows.push_back({"not JSON", modeScript(Mode::ScrambledNonJson), J, false, 16898, kFormatText,
                  kSupport, ",返回值格式错误！", ""});
  rows.push_back({"not JSON", modeScript(Mode::ScrambledNonJson), A, false, 16898, kFormatText,
                  kSupport, "", ""});
  for (auto s : {P, J, A}) {
    // A top-level JSON array is a format error for every sender. The logged wording differs
    // between POST and POST_JSON, and ASYN_POST logs nothing.
    rows.push_back({"array", modeScript(Mode::JsonArray), s, false, 16898, kFormatText, kSupport,
                    s == A ? "" : (s == P ? "返回值解析失败" : "返回值格式错误！"), ""});
  }
  return rows;
}

}  // namespace

// Adds nothing to OlderServiceTest. It only gives these tests their own suite name.
class OlderHttpHelperTest : public OlderServiceTest {};

// Before each send, the row's script replaces the previous one and the console is cleared, so the
// log and console checks see only that row's traffic.
TEST_F(OlderHttpHelperTest, SenderAgainstEveryKindOfAnswer) {
  for (const auto& row : table()) {
    SCOPED_TRACE(row.name + " / " + senderName(row.sender));
    service.setScript(kPath, row.script);
    console.clear();
    Outcome o = sendWith(row.sender, "uid=7&mac=AA");
    EXPECT_EQ(o.ok, row.ok);
    if (row.ok) {
      EXPECT_TRUE(o.answer.is_object());
      EXPECT_EQ(o.answer.value("info", ""), "msg");
    } else {
      // Errors that come from the answer carry an empty domain. This separates them from transport
      // errors, which the transport test checks under TQAPITransportErrorDomain.
      EXPECT_EQ(o.error.domain, "");
      EXPECT_EQ(o.error.code, row.code);
      if (row.description.empty()) {
        EXPECT_FALSE(o.error.description.empty());
        EXPECT_NE(o.error.description, kFormatText);
      } else {
        EXPECT_EQ(o.error.description, row.description);
      }
      EXPECT_EQ(o.error.recoverySuggestion.value_or("<none>"), row.suggestion);
    }
    auto errors = errorLines();
    if (row.errorLog.empty()) {
      // On failure, the first unexpected ERROR line is printed to show what was logged.
      EXPECT_EQ(errors.size(), 0u) << (errors.empty() ? "" : errors.front());
    } else {
      // Exactly one ERROR line is allowed per failing row. A second line would mean the failure
      // was logged twice.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(row.errorLog), std::string::npos) << errors[0];
    }
    if (!row.consoleLine.empty()) {
      EXPECT_TRUE(console.anyContains(row.consoleLine));
    }
  }
}

// The first four console lines are, in order: the method, the full URL, the request and the
// answer.
TEST_F(OlderHttpHelperTest, ConsoleShowsTitleUrlRequestAndAnswerWithSecretsMasked) {
  service.setAnswer(kPath, {{"code", 0}, {"info", "ok"}, {"data", {{"token", "tok-SECRET"}}}});
  TQError error;
  ASSERT_TRUE(TsHttpHelper::POST(kPath, "phone=138&sms_code=987654&mac=AA", &error));
  auto lines = console.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "HTTP POST");
  EXPECT_EQ(lines[1], "URL = http://" + service.address() + kPath);
  // rfind with position 0 is a starts-with test. The SMS code's value must not follow the key, and
  // the token value must appear nowhere on the console.
  EXPECT_EQ(lines[2].rfind("REQ DATA = phone=138&sms_code=", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("RES DATA = ", 0), 0u);
  EXPECT_FALSE(console.anyContains("987654"));
  EXPECT_FALSE(console.anyContains("tok-SECRET"));
  // The caller still gets the answer as it came.
  EXPECT_EQ(TsHttpHelper::POST(kPath, "x=1", &error)->at("data").at("token"), "tok-SECRET");
}

TEST_F(OlderHttpHelperTest, RawBodyCarriesTheScrambledPayloadUnescaped) {
  // The group "a=A" encodes (inverted) as "nsK+": escaping the body would show.
  const std::string payload = "a=A&b=1+x";
  // Rebuilds the expected form value: each payload byte is bitwise inverted, then base64 encoded.
  std::string inverted = payload;
  for (char& c : inverted) c = static_cast<char>(~static_cast<unsigned char>(c));
  std::string encoded = tq::base64Encode(inverted);
  // The check is only meaningful if the encoding contains '+', which percent-escaping would turn
  // into an escape sequence.
  ASSERT_NE(encoded.find('+'), std::string::npos);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();

  // The trailing '=' padding was dropped above, so the body search at the next step needs only the
  // unpadded characters.
  TQError error;
  ASSERT_TRUE(TsHttpHelper::POST(kPath, payload, &error));
  ASSERT_TRUE(TsHttpHelper::POST_JSON(kPath, R"({"uid":"7"})", &error));
  auto seen = service.requests(kPath);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body.rfind("info=", 0), 0u);
  EXPECT_NE(seen[0].body.find(encoded), std::string::npos) << seen[0].body;
  // No '%' anywhere in the body shows that nothing was percent-escaped.
  EXPECT_EQ(seen[0].body.find('%'), std::string::npos);
  EXPECT_FALSE(seen[0].json);
  // The service decodes the body back, and the result must equal the original payload exactly.
  EXPECT_EQ(seen[0].payload, payload);
  EXPECT_TRUE(seen[1].json);
  EXPECT_EQ(seen[1].payload, R"({"uid":"7"})");
  // The JSON sender marks its body with the encrypt-type field at the very end.
  EXPECT_TRUE(seen[1].body.ends_with("&encrypt-type=pc-json"));
}

TEST_F(OlderHttpHelperTest, TransportFailuresPassThroughUnchanged) {
  // A port with nothing listening: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding with port 0 lets the system choose a free loopback port. getsockname reads that port
  // back, and closing the socket leaves nothing listening there, so a connect is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // Points the configured JVXDomain value at the closed port, so both senders fail to connect.
  TQAPIConfig::sharedInstance().setConfigValue("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                                               "JVXDomain");
  TQError error;
  EXPECT_FALSE(TsHttpHelper::POST(kPath, "a=1", &error));
  EXPECT_EQ(error.domain, TQAPITransportErrorDomain);
  EXPECT_EQ(error.code, TQAPITransportErrorCannotConnect);
  EXPECT_TRUE(errorLines().empty());  // the plain sender does not log its transport error

  EXPECT_FALSE(TsHttpHelper::POST_JSON(kPath, "{}", &error));
  EXPECT_EQ(error.code, TQAPITransportErrorCannotConnect);
  // Unlike POST, POST_JSON writes one ERROR line for the same connect failure.
  ASSERT_EQ(errorLines().size(), 1u);
  EXPECT_NE(errorLines()[0].find("请求失败：URL=["), std::string::npos);

  // A silent server: the time-out ends the wait.
  TQAPIConfig::sharedInstance().setConfigValue(service.address(), "JVXDomain");
  standin::OlderService::Script silent;
  silent.mode = Mode::Silence;
  service.setScript(kPath, silent);
  // A 300 ms time-out makes the silent service end the wait quickly with a timed-out error.
  TsHttpHelper::setTimeoutInterval(std::chrono::milliseconds(300));
  EXPECT_FALSE(TsHttpHelper::POST(kPath, "a=1", &error));
  EXPECT_EQ(error.domain, TQAPITransportErrorDomain);
  EXPECT_EQ(error.code, TQAPITransportErrorTimedOut);
  // Cancelled by the program's own way out: no error line, so no error report either, from
  // either sender (the JSON one logs its other transport errors).
  for (Sender sender : {Sender::Post, Sender::PostJson}) {
    SCOPED_TRACE(senderName(sender));
    // The time-out goes back up to 120 s, so within the 60 s bound checked below only the cancel
    // flag can end the request.
    TsHttpHelper::setTimeoutInterval(std::chrono::seconds(120));
    const size_t errorsBefore = errorLines().size();
    const size_t asked = service.requests(kPath).size();
    std::atomic<bool> cancel{false};
    // This thread waits until the service has seen one more request, then sets the flag. That
    // guarantees the cancel arrives while the request is in flight.
    std::thread canceller([&] {
      (void)service.waitForRequests(asked + 1, std::chrono::seconds(30));
      cancel = true;
    });
    const auto began = std::chrono::steady_clock::now();
    const bool answered = sender == Sender::Post
                              ? TsHttpHelper::POST(kPath, "a=1", &error, &cancel).has_value()
                              : TsHttpHelper::POST_JSON(kPath, "{}", &error, &cancel).has_value();
    canceller.join();
    EXPECT_FALSE(answered);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    EXPECT_TRUE(TsHttpHelper::isCancelled(error)) << error.domain << " " << error.code;
    // A cancelled request leaves the ERROR line count unchanged for both senders.
    EXPECT_EQ(errorLines().size(), errorsBefore);
  }
  // A dropped connection is a transport error too.
  service.releaseSilent();
  // The Drop script closes the connection, and that must also surface as a transport-domain error.
  service.setScript(kPath, modeScript(Mode::Drop));
  EXPECT_FALSE(TsHttpHelper::POST(kPath, "a=1", &error));
  EXPECT_EQ(error.domain, TQAPITransportErrorDomain);
}

TEST_F(OlderHttpHelperTest, FeedbackPageIsStoredAndShownOnceAndListDataComesBackUnchanged) {
  // The scoped main queue runs queued work only when pumped, so the test controls when the
  // feedback hook runs.
  platform::dispatch::ScopedMainQueue main;
  int shown = 0;
  bool onMain = false;
  TsHttpHelper::setFeedbackHook([&] {
    ++shown;
    onMain = platform::dispatch::isMainThread();
  });
  service.setAnswer(kPath, {{"code", 0}, {"data", {{"feedback", "http://fb.example/page"}}}});
  TQError error;
  // Sent from another thread, as callers are off the main queue.
  std::optional<json> answer;
  // The send runs on its own thread and is joined, so the hook cannot run on the sending thread
  // and be mistaken for the main queue.
  std::thread([&] { answer = TsHttpHelper::POST(kPath, "a=1", &error); }).join();
  ASSERT_TRUE(answer);
  auto stored = TsParamsDirectory::getValue("url_feedbackB");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<std::string>(*stored), "http://fb.example/page");
  // Before the pump, the page has already been stored but not shown. The showing must therefore
  // have been queued to the main queue.
  EXPECT_EQ(shown, 0);
  main.queue().pump();
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(onMain);

  // The JSON variant does not look for the page.
  TsParamsDirectory::setValue("url_feedbackB", std::string("old"));
  ASSERT_TRUE(TsHttpHelper::POST_JSON(kPath, "{}", &error));
  EXPECT_EQ(std::get<std::string>(*TsParamsDirectory::getValue("url_feedbackB")), "old");

  // Here data is an array with no feedback key. The caller must get the answer unchanged, and a
  // later pump must not show the page again.
  json list = {{"code", 0}, {"data", json::array({1, "two", json::object()})}};
  service.setAnswer(kPath, list);
  answer = TsHttpHelper::POST(kPath, "a=1", &error);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, list);
  main.queue().pump();
  EXPECT_EQ(shown, 1);
}

TEST_F(OlderHttpHelperTest, PostLogReadsAndDropsTheAnswerWithoutLogging) {
  for (Mode m : {Mode::Answer, Mode::EmptyBody, Mode::JsonArray, Mode::ScrambledNonJson}) {
    service.setScript(kPath, modeScript(m));
    TsHttpHelper::POST_LOG(kPath, "uid=1&details=x");
  }
  // All four requests reach the service whatever the answer's mode, and none of them produces a
  // console line.
  EXPECT_EQ(service.requests(kPath).size(), 4u);
  EXPECT_TRUE(console.lines().empty());
}

class OlderDownloadTest : public OlderServiceTest {
 protected:
  // Starts an asynchronous download through the helper and blocks until the delegate has reported.
  std::shared_ptr<RecordingDelegate> download(const std::string& url, const std::string& path,
                                              const std::string& sha1 = "") {
    auto delegate = std::make_shared<RecordingDelegate>();
    TsHttpHelper helper;
    helper.setTaskProtocol(delegate);
    helper.AsynDownloadFileWithAddress(url, path, sha1);
    EXPECT_TRUE(delegate->wait());
    return delegate;
  }
  std::string url(const std::string& path) { return "http://" + service.address() + path; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts the directory's entries, so a temporary file left next to the target would raise the
  // count above one.
  std::size_t filesIn(const std::filesystem::path& d) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(d),
                                                  std::filesystem::directory_iterator()));
  }
};

TEST_F(OlderDownloadTest, WritesTheWholeFileAndIgnoresTheHashArgument) {
  service.putFile("/files/a.txt", "line one\nline two\n");
  auto target = dir.write("lib/area_isp.txt", "old content");
  // A hash argument is passed, yet the download still succeeds with the new content, so the
  // argument is not checked against the content.
  auto d = download(url("/files/a.txt"), target, "0000000000000000000000000000000000000000");
  EXPECT_FALSE(d->failed());
  // A successful download reports an empty JSON string as its answer.
  EXPECT_EQ(d->success(), json(""));
  EXPECT_EQ(read(target), "line one\nline two\n");
  EXPECT_EQ(filesIn(target.parent_path()), 1u);  // no temporary file left beside it
}

TEST_F(OlderDownloadTest, FailuresKeepTheOldFile) {
  auto target = dir.write("lib/area_isp.txt", "old content");
  service.putFile("/files/empty", "");
  service.putFile("/files/drop", "xxxx");
  standin::OlderService::Script drop;
  drop.mode = Mode::Drop;
  service.setFileScript("/files/drop", drop);

  // An empty file is a failure with code 16897, not a successful write of zero bytes.
  auto empty = download(url("/files/empty"), target);
  ASSERT_TRUE(empty->failed());
  EXPECT_EQ(empty->error().code, 16897);
  EXPECT_EQ(empty->error().description, "文件下载失败，返回值长度等于0");
  EXPECT_EQ(empty->error().recoverySuggestion, "重新下载");

  auto dropped = download(url("/files/drop"), target);
  ASSERT_TRUE(dropped->failed());
  EXPECT_EQ(dropped->error().domain, TQAPITransportErrorDomain);

  auto missing = download(url("/files/none"), target);  // 404 is no file
  EXPECT_TRUE(missing->failed());

  auto refused = download("file:///etc/hostname", target);
  ASSERT_TRUE(refused->failed());
  // The 404 path was requested exactly once, so it was not retried.
  EXPECT_EQ(service.fileHits("/files/none"), 1u);

  // After every kind of failure, the old content and the single file remain.
  EXPECT_EQ(read(target), "old content");
  EXPECT_EQ(filesIn(target.parent_path()), 1u);

  service.putFile("/files/ok", "new");
  // The target's directory does not exist, so writing fails and the failure still carries a
  // description.
  auto unwritable = download(url("/files/ok"), (dir.path() / "no-such-dir" / "f.txt").string());
  ASSERT_TRUE(unwritable->failed());
  EXPECT_FALSE(unwritable->error().description.empty());
}

TEST_F(OlderDownloadTest, LimitsEndATrickleAndAnOversizedBody) {
  auto target = dir.write("lib/area_isp.txt", "old content");
  service.putFile("/files/slow", std::string(200, 'x'));
  standin::OlderService::Script trickle;
  trickle.mode = Mode::Trickle;
  trickle.delay = std::chrono::milliseconds(20);
  service.setFileScript("/files/slow", trickle);
  TsDownloadLimits limits;
  limits.deadline = std::chrono::milliseconds(500);
  // Calls TsFileDownload directly with a 500 ms deadline. The slow body does not finish before
  // then, so the outcome is a transport time-out.
  auto slow = TsFileDownload::download(url("/files/slow"), target, limits);
  EXPECT_EQ(slow.kind, TsDownloadOutcome::Kind::Transport);
  EXPECT_EQ(slow.error.code, TQAPITransportErrorTimedOut);

  service.putFile("/files/big", std::string(4096, 'y'));
  // The limits are reset before setting the cap, so the 500 ms deadline does not carry over. A
  // 4096-byte body against a 1000-byte cap ends as too large.
  limits = TsDownloadLimits{};
  limits.cap = 1000;
  auto big = TsFileDownload::download(url("/files/big"), target, limits);
  EXPECT_EQ(big.kind, TsDownloadOutcome::Kind::Transport);
  EXPECT_EQ(big.error.code, TQAPITransportErrorTooLarge);
  EXPECT_EQ(read(target), "old content");
  EXPECT_EQ(filesIn(target.parent_path()), 1u);
}

// The program's end, in a process of its own (it lasts for the rest of the process): a request and
// a download held by a silent service are cancelled, their delegates told, and their threads
// counted out long before their own limits; nothing is started after it.
TEST_F(OlderDownloadTest, EndAsyncTasksCancelsWhatRunsAndStartsNothingMore) {
  // The threadsafe style re-runs the test binary for the child, which suits a test that starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inChild = [&] {
    standin::OlderService::Script silent;
    silent.mode = Mode::Silence;
    service.setScript(kPath, silent);
    service.setFileScript("/files/held.txt", silent);
    // Ten-minute limits for both the request and the download mean only endAsyncTasks can end them
    // within the test's bounds.
    TsHttpHelper::setTimeoutInterval(std::chrono::minutes(10));
    TsHttpHelper::setDownloadLimits({std::chrono::minutes(10), std::chrono::minutes(10)});
    auto post = std::make_shared<RecordingDelegate>();
    auto file = std::make_shared<RecordingDelegate>();
    TsHttpHelper postHelper, fileHelper;
    postHelper.setTaskProtocol(post);
    fileHelper.setTaskProtocol(file);
    postHelper.ASYN_POST(kPath, "uid=1");
    fileHelper.AsynDownloadFileWithAddress(url("/files/held.txt"),
                                           (dir.path() / "held.txt").string(), "");
    // Both tasks must be held by the silent service before the end starts: the POST has been seen,
    // and the file path has been hit exactly once, polled for at most 20 s.
    bool bothHeld = service.waitForRequests(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service.fileHits("/files/held.txt") == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bothHeld = bothHeld && service.fileHits("/files/held.txt") == 1;
    const bool ended = TsHttpHelper::endAsyncTasks(std::chrono::minutes(2));
    // Each delegate must have been called exactly once, and with a failure.
    const bool told = post->calls() == 1 && post->failed() && file->calls() == 1 && file->failed();
    auto late = std::make_shared<RecordingDelegate>();
    TsHttpHelper lateHelper;
    lateHelper.setTaskProtocol(late);
    // A request after the end must be refused: the console notes it, the delegate is never called,
    // and the service still shows only the first request.
    lateHelper.ASYN_POST(kPath, "uid=1");
    const bool refused = console.anyContains("not started: the program is ending") &&
                         late->calls() == 0 && service.requests(kPath).size() == 1;
    // The flags go to stderr for the death-test matcher. std::_Exit then ends the child without
    // running exit handlers or static destructors.
    std::fprintf(stderr, "held %d ended %d told %d refused %d\n", bothHeld, ended, told, refused);
    std::_Exit(bothHeld && ended && told && refused ? 0 : 1);
  };
  // Passes only if the child exits with 0 and its stderr matches all four flags as 1.
  EXPECT_EXIT(inChild(), ::testing::ExitedWithCode(0), "held 1 ended 1 told 1 refused 1");
}
