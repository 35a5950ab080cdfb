/*
 * Integration tests for CurlTransport against a local HTTP test server started for each test. The
 * fixture builds a fresh transport per test, and run() starts one request and pumps the scoped
 * main queue until its completion has run, so each check sees the outcome the transport posted.
 * Tests cover ordinary answers, error statuses, redirects and compression, progress threads,
 * cancellation, the unfinished counter, socket hooks, body caps, connect and timeout errors,
 * cross-origin redirect refusal and shutdown.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <platform/dispatch/PumpedQueue.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Tovra/REST/CurlTransport.h"
#include "standin/HttpStandin.h"

namespace {

using namespace std::chrono_literals;
using tq::CurlTransport;
using tq::HttpRequest;
using tq::HttpResponse;

// calls counts deliveries so a test can assert exactly one outcome per request.
struct Outcome {
  int calls = 0;
  HttpResponse response;
  TQError error;
  bool onMain = false;
};

class CurlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    // /hello echoes the method in JSON and adds X-Answer, so tests can tell GET from POST and see
    // headers arrive.
    server.handle("/hello", [](const standin::Request& r) {
      standin::Reply reply = standin::Reply::json(R"({"method":")" + r.method + R"("})");
      reply.headers.emplace_back("X-Answer", "yes");
      return reply;
    });
    transport = std::make_shared<CurlTransport>();
  }

  // Starts the request and pumps the main queue until its one outcome arrives.
  Outcome run(HttpRequest req, tq::HttpCallbacks cb = {}) {
    // out is shared with the completion, which runs later on the main queue while runUntil pumps
    // it.
    auto out = std::make_shared<Outcome>();
    cb.completion = [out](const HttpResponse& r, const TQError& e) {
      ++out->calls;
      out->response = r;
      out->error = e;
      // Records whether the completion ran on the main thread, the default queue when the
      // callbacks name none.
      out->onMain = platform::dispatch::isMainThread();
    };
    transport->start(std::move(req), std::move(cb));
    main.queue().runUntil([&] { return out->calls > 0; });
    main.pump();
    return *out;
  }

  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server.baseUrl() + path;
    return r;
  }

  platform::dispatch::ScopedMainQueue main;
  standin::HttpStandin server;
  std::shared_ptr<CurlTransport> transport;
};

TEST_F(CurlTransportTest, GetAndPostCarryHeadersBodyStatusAndReason) {
  auto g = run(get("/hello?a=1"));
  ASSERT_FALSE(g.error) << g.error.description;
  EXPECT_TRUE(g.onMain);
  EXPECT_EQ(g.response.status, 200);
  EXPECT_EQ(g.response.reasonPhrase, "OK");
  // Header lookup ignores case, so X-Answer is found as x-answer.
  EXPECT_EQ(g.response.header("x-answer"), "yes");
  EXPECT_EQ(g.response.mediaType(), "application/json");
  EXPECT_EQ(g.response.body, R"({"method":"GET"})");

  HttpRequest p = get("/hello");
  p.method = "POST";
  // The body holds a two-byte UTF-8 character and a zero byte, checking that it goes out by length
  // and not as a C string.
  p.body = std::string("{\"k\":\"\xc3\xa9\"}\0x", 13);
  p.headers = {{"X-One", "1"}, {"Content-Type", "application/json"}};
  auto r = run(p);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.response.body, R"({"method":"POST"})");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].query, "a=1");
  EXPECT_EQ(log[1].body, p.body);
  EXPECT_EQ(log[1].header("X-One"), "1");
  EXPECT_FALSE(log[1].header("Expect")) << "no 100-continue round trip";
}

// A 404 is an answer, not a transport error: status and reason arrive with no TQError.
TEST_F(CurlTransportTest, ErrorStatusesAreAnswersWithTheirReason) {
  server.setStatus(404);
  auto r = run(get("/hello"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.response.status, 404);
  EXPECT_EQ(r.response.reasonPhrase, "Not Found");
}

TEST_F(CurlTransportTest, RedirectsAreFollowedAndCompressionAccepted) {
  server.handle("/moved", [](const standin::Request&) {
    standin::Reply r = standin::Reply::text("", "text/plain", 302);
    r.headers.emplace_back("Location", "/big");
    return r;
  });
  // Padded JSON that the test server compresses, as the Content-Encoding check below confirms.
  std::string big = "[" + std::string(20000, ' ') + "1]";
  server.handle("/big", [big](const standin::Request&) { return standin::Reply::json(big); });
  auto r = run(get("/moved"));
  ASSERT_FALSE(r.error) << r.error.description;
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body, big);
  // response.url is the effective URL after the redirect, not the one requested.
  EXPECT_NE(r.response.url.find("/big"), std::string::npos);
  EXPECT_FALSE(r.response.header("Content-Encoding").empty()) << "the stand-in compressed it";
}

// Progress runs on the worker, hence the mutex; once the 1 MiB body is in, the last fraction
// reported is 1.0.
TEST_F(CurlTransportTest, ProgressRunsOnTheWorkerAndReachesOne) {
  std::string big(1 << 20, 'x');
  server.handle("/big", [big](const standin::Request&) {
    return standin::Reply::text(big, "application/octet-stream");
  });
  std::mutex mu;
  double last = 0;
  bool anyOnMain = false;
  tq::HttpCallbacks cb;
  cb.downloadProgress = [&](double f) {
    std::lock_guard<std::mutex> lock(mu);
    last = f;
    anyOnMain = anyOnMain || platform::dispatch::isMainThread();
  };
  auto r = run(get("/big"), cb);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.response.body.size(), big.size());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_DOUBLE_EQ(last, 1.0);
  EXPECT_FALSE(anyOnMain);
}

// The held request is cancelled twice; the second call must be a no-op and the one outcome must be
// the cancelled error, not the late answer.
TEST_F(CurlTransportTest, CancelWhileHeldGivesOneCancelledOutcome) {
  server.setHold(true);
  auto out = std::make_shared<Outcome>();
  tq::HttpCallbacks cb;
  cb.completion = [out](const HttpResponse&, const TQError& e) {
    ++out->calls;
    out->error = e;
  };
  auto task = transport->start(get("/hello"), cb);
  ASSERT_TRUE(server.waitForHeld(1));
  task->cancel();
  task->cancel();
  main.queue().runUntil([&] { return out->calls > 0; });
  server.setHold(false);
  // Give a late answer every chance to arrive as a second outcome.
  auto probe = run(get("/hello"));
  EXPECT_FALSE(probe.error);
  main.pump();
  EXPECT_EQ(out->calls, 1);
  EXPECT_EQ(out->error.domain, TQAPITransportErrorDomain);
  EXPECT_EQ(out->error.code, TQAPITransportErrorCancelled);
}

// A request counts as unfinished until its completion has run on its queue, not merely until the
// answer came in: what tests wait on instead of a stretch of time.
TEST_F(CurlTransportTest, UnfinishedCountsUntilTheCompletionRan) {
  server.setHold(true);
  int calls = 0;
  tq::HttpCallbacks cb;
  cb.completion = [&calls](const HttpResponse&, const TQError&) { ++calls; };
  EXPECT_EQ(transport->unfinished(), 0u);
  transport->start(get("/hello"), cb);
  transport->start(get("/hello"), cb);
  // Both count from start(), before any answer exists.
  EXPECT_EQ(transport->unfinished(), 2u);
  ASSERT_TRUE(server.waitForHeld(2));
  server.setHold(false);
  server.release();
  // Both answers wait on the main queue, not yet handled.
  for (int i = 0; i < 3000 && main.queue().pending() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(main.queue().pending(), 2u);
  EXPECT_EQ(transport->unfinished(), 2u);
  EXPECT_EQ(calls, 0);
  main.pump();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(transport->unfinished(), 0u);
  // A request nobody waits on (no completion) is not counted.
  transport->start(get("/hello"), {});
  EXPECT_EQ(transport->unfinished(), 0u);
}

// The hook counts sockets and checks each is a TCP stream; a second request reusing the connection
// must not call it again.
TEST_F(CurlTransportTest, SocketHookRunsOncePerConnectionAndCanRefuse) {
  std::atomic<int> hooks{0};
  std::atomic<bool> streamSocket{false};
  transport->setSocketHook([&](int fd) {
    ++hooks;
    int type = 0;
    socklen_t len = sizeof type;
    streamSocket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    return true;
  });
  EXPECT_FALSE(run(get("/hello")).error);
  EXPECT_FALSE(run(get("/hello")).error);
  EXPECT_EQ(hooks.load(), 1) << "the second request reuses the connection";
  EXPECT_TRUE(streamSocket.load());

  // A second transport with a refusing hook replaces the fixture's, so run() uses it; the server
  // must see no new request since the socket never connects.
  auto refusing = std::make_shared<CurlTransport>();
  refusing->setSocketHook([](int) { return false; });
  transport = refusing;
  size_t before = server.requestCount();
  auto r = run(get("/hello"));
  EXPECT_EQ(r.error.domain, TQAPITransportErrorDomain);
  EXPECT_EQ(r.error.code, TQAPITransportErrorCannotConnect);
  EXPECT_EQ(server.requestCount(), before);
}

TEST_F(CurlTransportTest, BodyCapFailsLargerAnswers) {
  server.handle("/big", [](const standin::Request&) {
    return standin::Reply::text(std::string(5000, 'y'), "application/octet-stream");
  });
  // A 5000-byte answer under a 1000-byte cap fails; with the cap at exactly 5000 it passes, as
  // only a total above the cap is refused.
  transport->setBodyCap(1000);
  auto r = run(get("/big"));
  EXPECT_EQ(r.error.code, TQAPITransportErrorTooLarge);
  transport->setBodyCap(5000);
  EXPECT_FALSE(run(get("/big")).error) << "exactly the cap is allowed";

  // The cap counts the bytes after decoding: a small compressed answer that inflates past it
  // fails all the same.
  const std::string bomb = "[" + std::string(200000, ' ') + "1]";
  server.handle("/bomb", [bomb](const standin::Request&) { return standin::Reply::json(bomb); });
  // With the cap equal to the decoded size, the compressed answer succeeds and the body matches
  // byte for byte.
  transport->setBodyCap(bomb.size());
  auto whole = run(get("/bomb"));
  ASSERT_FALSE(whole.error) << whole.error.description;
  EXPECT_FALSE(whole.response.header("Content-Encoding").empty()) << "the stand-in compressed it";
  EXPECT_EQ(whole.response.body, bomb);
  // A 10000-byte cap is below the decoded size, so the call fails, and the partial body kept never
  // exceeds the cap.
  transport->setBodyCap(10000);
  auto inflated = run(get("/bomb"));
  EXPECT_EQ(inflated.error.code, TQAPITransportErrorTooLarge);
  EXPECT_TRUE(inflated.response.body.size() <= 10000);
}

TEST_F(CurlTransportTest, ClosedPortCannotConnect) {
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);  // bound once, so nothing listens there now
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto r = run(req);
  EXPECT_EQ(r.error.code, TQAPITransportErrorCannotConnect);
  // The description comes from curl's error buffer or its text for the code.
  EXPECT_FALSE(r.error.description.empty());
}

TEST_F(CurlTransportTest, IdleAnswerTimesOut) {
  server.setHold(true);
  HttpRequest req = get("/hello");
  // The held server sends nothing, so the 1 s stall rule trips before the 3 s whole-call limit,
  // and errorFor reports it as timed out.
  req.timeoutInterval = 1.0;
  auto r = run(req);
  EXPECT_EQ(r.error.code, TQAPITransportErrorTimedOut) << r.error.description;
  server.release();
}

// A server that answers headers, then one body byte every 300 ms: fast enough for the idle
// check, so only the whole-call deadline ends it.
TEST_F(CurlTransportTest, DrippingAnswerEndsAtTheDeadline) {
  // A bare listening socket served by its own thread, so the test controls the byte timing
  // exactly.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> done{false};
  std::thread drip([&] {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)!recv(c, buf, sizeof buf, 0);
    // Promises 100000 bytes but sends one every 300 ms, so the body cannot finish before the
    // deadline.
    const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    (void)!send(c, head, sizeof head - 1, MSG_NOSIGNAL);
    while (!done.load() && send(c, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(300ms);
    close(c);
  });
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  req.timeoutInterval = 1.0;  // deadline: 3 s
  auto r = run(req);
  // done ends the drip loop, and shutting down the listener unblocks accept if curl never
  // connected.
  done = true;
  shutdown(listener, SHUT_RDWR);
  close(listener);
  drip.join();
  EXPECT_EQ(r.error.code, TQAPITransportErrorTimedOut) << r.error.description;
}

TEST_F(CurlTransportTest, BodyIsNeverResentToAnotherOrigin) {
  standin::HttpStandin other;
  ASSERT_TRUE(other.start());
  other.handle("/sink", [](const standin::Request&) { return standin::Reply::json("{}"); });
  // Both body-keeping redirects to the other server must be refused, so that server records
  // nothing.
  for (int status : {307, 308}) {
    server.handle("/redirect", [&, status](const standin::Request&) {
      standin::Reply r = standin::Reply::text("", "text/plain", status);
      r.headers.emplace_back("Location", other.baseUrl() + "/sink");
      return r;
    });
    HttpRequest post = get("/redirect");
    post.method = "POST";
    post.body = "secret=1";
    auto r = run(post);
    EXPECT_TRUE(r.error) << status;
    EXPECT_NE(r.error.description.find("redirect refused"), std::string::npos)
        << r.error.description;
  }
  EXPECT_TRUE(other.requests().empty());
  // The same redirect within the origin is followed with its body.
  server.handle("/redirect", [](const standin::Request&) {
    standin::Reply r = standin::Reply::text("", "text/plain", 307);
    r.headers.emplace_back("Location", "/hello");
    return r;
  });
  HttpRequest post = get("/redirect");
  post.method = "POST";
  post.body = "a=1";
  auto r = run(post);
  ASSERT_FALSE(r.error) << r.error.description;
  EXPECT_EQ(r.response.body, R"({"method":"POST"})");
  // A GET may go elsewhere.
  server.handle("/redirect", [&](const standin::Request&) {
    standin::Reply r = standin::Reply::text("", "text/plain", 302);
    r.headers.emplace_back("Location", other.baseUrl() + "/sink");
    return r;
  });
  // A 302 on a GET carries no body, so the cross-origin hop is allowed and reaches the other
  // server once.
  EXPECT_FALSE(run(get("/redirect")).error);
  EXPECT_EQ(other.requests().size(), 1u);
}

// Destroying the transport while a request is held must end it through the worker's shutdown path
// with one cancelled outcome.
TEST_F(CurlTransportTest, DestroyingTheTransportEndsRunningTasksOnce) {
  server.setHold(true);
  auto out = std::make_shared<Outcome>();
  tq::HttpCallbacks cb;
  cb.completion = [out](const HttpResponse&, const TQError& e) {
    ++out->calls;
    out->error = e;
  };
  transport->start(get("/hello"), cb);
  ASSERT_TRUE(server.waitForHeld(1));
  // The fixture held the only owner, so reset runs the destructor, which joins the worker.
  transport.reset();
  main.queue().runUntil([&] { return out->calls > 0; });
  server.release();
  EXPECT_EQ(out->calls, 1);
  EXPECT_EQ(out->error.code, TQAPITransportErrorCancelled);
}

}  // namespace
