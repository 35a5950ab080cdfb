/*
 * Exercises the dispatch layer through its public calls: serial queues' ordering, inline sync,
 * shutdown and bounded shutdown, the installable main queue that a test pumps by hand, timers on a
 * virtual clock, and runOnceWithin. The timer tests share a fixture that puts a pumped main queue
 * and a virtual clock in place, so time moves only through clock.advance and posted tasks run only
 * when the test pumps. Work posted from other threads is awaited either with runUntil on the main
 * queue or with a final sync on a serial queue, which runs after everything accepted before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"

using namespace platform::dispatch;
using namespace std::chrono_literals;

// Each poster's tasks must come out in that poster's order while the four posters interleave
// freely; the per-poster vectors need no lock because only the queue's one thread touches them.
TEST(SerialQueue, KeepsEachPostersOrderAcrossThreads) {
  auto q = std::make_shared<SerialQueue>("order");
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on q
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) q->async([&, t, i] { seen[t].push_back(i); });
    });
  }
  for (auto& p : posters) p.join();
  // The sync task is queued behind every task already accepted, so once it returns all 4 × 500 =
  // 2000 have run.
  q->sync([] {});  // everything posted before has run
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(SerialQueue, SyncOnItselfRunsInlineAndCurrentIsKnown) {
  auto q = std::make_shared<SerialQueue>("inline");
  std::vector<int> steps;
  bool current = false, inner = false;
  Queue* seenCurrent = nullptr;
  EXPECT_FALSE(q->isCurrent());
  q->sync([&] {
    current = q->isCurrent();
    seenCurrent = Queue::current();
    steps.push_back(1);
    // The nested sync sees isCurrent true and runs inline, so the steps read 1, 2, 3.
    q->sync([&] {  // would deadlock if queued behind the running task
      inner = true;
      steps.push_back(2);
    });
    steps.push_back(3);
  });
  EXPECT_TRUE(current);
  EXPECT_TRUE(inner);
  EXPECT_EQ(seenCurrent, q.get());
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
  // Queue::current is per thread and is set only on the queue's own thread, so the calling thread
  // never sees q.
  EXPECT_EQ(Queue::current(), nullptr);
}

TEST(SerialQueue, ShutdownRunsAcceptedTasksAndDropsLaterOnes) {
  std::atomic<int> ran{0};
  {
    SerialQueue q("drain");
    std::atomic<bool> release{false};
    // The first task spins until release, so all 100 increments are queued before shutdown, which
    // must still run them before it joins.
    q.async([&] {
      while (!release) std::this_thread::yield();  // holds the queue while more are posted
    });
    for (int i = 0; i < 100; ++i) q.async([&] { ++ran; });
    release = true;
    q.shutdown();
    EXPECT_EQ(ran, 100);
    // Both are refused once stopping is set: async drops the task and sync returns without
    // waiting, so the count stays 100.
    q.async([&] { ++ran; });
    q.sync([&] { ++ran; });  // returns without running instead of hanging
    q.shutdown();            // idempotent
  }
  EXPECT_EQ(ran, 100);
}

// A bounded shutdown joins a thread that ends in time; a busy one is left to drain the queue on
// its own and nothing joins it afterwards, not even the queue's destructor.
TEST(SerialQueue, BoundedShutdownLeavesABusyThreadToFinishAlone) {
  // Held by shared pointer so the counter outlives the scope while the detached busy thread may
  // still run its tasks.
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    SerialQueue idle("idle");
    idle.async([ran] { ++*ran; });
    EXPECT_TRUE(idle.shutdown(std::chrono::seconds(30)));
    EXPECT_EQ(*ran, 1);
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    SerialQueue busy("busy");
    busy.async([released] { released.wait(); });
    busy.async([ran] { ++*ran; });
    // The 20 ms pass while the first task waits on the promise, so the thread is detached and
    // false returned; the increment queued behind it stays accepted.
    EXPECT_FALSE(busy.shutdown(std::chrono::milliseconds(20)));
    busy.async([ran] { *ran += 100; });  // dropped: posted after the shutdown
    // The destructor would hang here if it joined the busy thread.
  }
  // Only idle's increment has run: busy's waits behind the blocked task and the +100 was dropped.
  EXPECT_EQ(*ran, 1);
  // Releasing the promise lets the detached thread run the accepted increment, making 2; nothing
  // joins that thread, so the count is polled for up to 30 s.
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (*ran < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(*ran, 2) << "the task accepted before the shutdown did not run";
}

TEST(SerialQueue, LastOwnerDroppedFromItsOwnTask) {
  auto q = std::make_shared<SerialQueue>("self");
  ScopedMainQueue main;
  std::atomic<bool> done{false};
  std::atomic<bool> ownerGone{false};
  // The task holds the only other reference; once the test drops its own, the task's reset
  // destroys the queue on its own thread, where shutdown detaches rather than joining itself.
  q->async([self = q, &ownerGone, &done]() mutable {
    while (!ownerGone) std::this_thread::yield();
    self.reset();  // the last reference: destroys the queue on its own thread
    // Reaching the main queue after the reset shows the thread went on after its queue object was
    // gone.
    postToMain([&] { done = true; });
  });
  q.reset();
  ownerGone = true;
  EXPECT_TRUE(main.queue().runUntil([&] { return done.load(); }));
}

TEST(MainQueue, PostsFromOtherThreadsReachThePumpedQueue) {
  ScopedMainQueue main;
  EXPECT_TRUE(isMainThread());
  std::atomic<int> onMain{0}, offMain{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      EXPECT_FALSE(isMainThread());
      // Four threads × 50 posts make the 200 that runUntil waits for; each task must find itself
      // on the main queue, so offMain stays 0.
      for (int i = 0; i < 50; ++i) postToMain([&] { (isMainThread() ? onMain : offMain)++; });
    });
  }
  EXPECT_TRUE(main.queue().runUntil([&] { return onMain == 200; }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(offMain, 0);
  EXPECT_EQ(main.queue().pending(), 0u);
}

TEST(MainQueue, SyncFromAnotherThreadWaitsForThePump) {
  ScopedMainQueue main;
  std::atomic<bool> ran{false}, returned{false};
  std::thread t([&] {
    // From a thread that is not the main queue's, sync posts and blocks until the test thread
    // pumps that task.
    mainQueue()->sync([&] { ran = true; });
    returned = true;
  });
  EXPECT_TRUE(main.queue().runUntil([&] { return returned.load(); }));
  t.join();
  EXPECT_TRUE(ran);
}

TEST(MainQueue, ScopedQueueRestoresThePreviousOne) {
  auto outer = std::make_shared<PumpedQueue>("outer");
  // The installed queue is what the scoped queue must put back on leaving; installing null
  // afterwards lets the next mainQueue call create a fresh one.
  installMainQueue(outer);
  {
    ScopedMainQueue inner;
    EXPECT_EQ(mainQueue().get(), &inner.queue());
  }
  EXPECT_EQ(mainQueue(), outer);
  installMainQueue(nullptr);
}

class TimerTest : public ::testing::Test {
 protected:
  ScopedMainQueue main;
  ScopedVirtualClock clock;
};

TEST_F(TimerTest, OneShotFiresOnceAtItsDeadline) {
  int fired = 0;
  // The task is posted to the queue at the deadline; 4999 ms of the 5 s leaves it unfired.
  after(5s, mainQueue(), [&] { ++fired; });
  clock.advance(4999ms);
  main.pump();
  EXPECT_EQ(fired, 0);
  clock.advance(1ms);
  EXPECT_EQ(fired, 0);  // posted onto the queue, not run from the clock
  main.pump();
  EXPECT_EQ(fired, 1);
  // A fired one-shot leaves nothing scheduled, however far the clock moves.
  clock.advance(1h);
  main.pump();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.clock().pendingCount(), 0u);
}

TEST_F(TimerTest, ZeroDelayPostsAtOnce) {
  int fired = 0;
  after(0s, mainQueue(), [&] { ++fired; });
  // A negative delay behaves like zero: both post at once and run on the first pump.
  after(-3s, mainQueue(), [&] { ++fired; });
  main.pump();
  EXPECT_EQ(fired, 2);
}

TEST_F(TimerTest, RepeatingFirstRunAfterIntervalOrAtOnce) {
  struct Case {
    bool immediately;
    std::vector<int> expectedAfterEachSecond;  // cumulative runs after 0s, 1s, ... 3s
  };
  // Without fireImmediately the first run comes one interval in, giving 0, 1, 2, 3 after 0 to 3 s;
  // with it one run is posted at once, giving 1, 2, 3, 4.
  for (const Case& c : {Case{false, {0, 1, 2, 3}}, Case{true, {1, 2, 3, 4}}}) {
    int runs = 0;
    RepeatOptions opts;
    opts.fireImmediately = c.immediately;
    opts.leeway = 100ms;
    Timer t = repeating(
        1s, mainQueue(), [&] { ++runs; }, opts);
    std::vector<int> got;
    main.pump();
    got.push_back(runs);
    for (int s = 0; s < 3; ++s) {
      clock.advance(1s);
      main.pump();
      got.push_back(runs);
    }
    EXPECT_EQ(got, c.expectedAfterEachSecond) << "immediately=" << c.immediately;
    t.cancel();
  }
}

TEST_F(TimerTest, LongAdvanceRunsEveryPeriodInOrderWithItsTime) {
  std::vector<TimePoint> at;
  const TimePoint start = clock.clock().now();
  Timer t = repeating(120s, mainQueue(), [&] { at.push_back(clock.clock().now()); });
  std::vector<int> order;
  after(250s, mainQueue(), [&] { order.push_back(static_cast<int>(at.size())); });
  // One 600 s jump covers the periods due at 120, 240, 360, 480 and 600 s, five runs; the 250 s
  // one-shot falls between the second and third, so it records 2.
  clock.advance(600s);
  main.pump();
  ASSERT_EQ(at.size(), 5u);
  // Tasks run after the advance, so their clock reads the end; the order is what matters.
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_EQ(clock.clock().now(), start + 600s);
  // The next period after 600 s is due at 720 s.
  EXPECT_EQ(*clock.clock().nextDeadline(), start + 720s);
  t.cancel();
}

TEST_F(TimerTest, CancelStopsFutureRunsEvenWhenAlreadyPosted) {
  int runs = 0;
  Timer t = repeating(1s, mainQueue(), [&] { ++runs; });
  // Two runs are already on the queue when cancel comes; pumped afterwards they must do nothing,
  // and no deadline may remain.
  clock.advance(2s);  // two runs posted, not yet pumped
  t.cancel();
  EXPECT_TRUE(t.isCancelled());
  main.pump();
  clock.advance(10s);
  main.pump();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(clock.clock().pendingCount(), 0u);
  // Cancel is repeatable, and a default-constructed Timer is invalid yet can be cancelled.
  t.cancel();  // twice is harmless
  Timer none;
  none.cancel();
  EXPECT_FALSE(none.isValid());
}

TEST_F(TimerTest, RepeatingTimerCancelledFromItsOwnTask) {
  int runs = 0;
  Timer t;
  t = repeating(1s, mainQueue(), [&] {
    // Cancelling from inside the running task stops the timer at three runs across the ten seconds
    // advanced.
    if (++runs == 3) t.cancel();
  });
  for (int i = 0; i < 10; ++i) {
    clock.advance(1s);
    main.pump();
  }
  EXPECT_EQ(runs, 3);
}

TEST_F(TimerTest, TimerOnASerialQueueAndOnAQueueThatIsGone) {
  auto q = std::make_shared<SerialQueue>("timers");
  std::atomic<int> onQueue{0};
  // The task adds 1 only when run on q's thread; once the test drops its reference to gone, that
  // timer's task must not run, or 1000 would be added.
  after(1s, q, [&] { onQueue += q->isCurrent() ? 1 : 100; });
  auto gone = std::make_shared<SerialQueue>("gone");
  after(1s, gone, [&] { onQueue += 1000; });
  gone.reset();
  clock.advance(1s);
  // The sync runs after the timer's task posted to q, so the count is final.
  q->sync([] {});
  EXPECT_EQ(onQueue, 1);
}

TEST(SteadyClock, PastDeadlineFiresAndCancelledOneDoesNot) {
  auto c = std::make_shared<SteadyClock>();
  ScopedMainQueue main;
  std::atomic<int> fired{0};
  // On the real steady clock the hour-long entry is cancelled by its id; the one already past its
  // deadline fires and reaches the test only through postToMain.
  const uint64_t late = c->schedule(c->now() + 1h, [&] { fired += 100; });
  c->schedule(c->now() - 1s, [&] { postToMain([&] { ++fired; }); });
  c->cancel(late);
  EXPECT_TRUE(main.queue().runUntil([&] { return fired >= 1; }));
  EXPECT_EQ(fired, 1);
}

// The block runs once, on the main queue: at the report of the end (from any thread) before the
// limit, or at the limit after `gaveUp`; what comes second does nothing.
TEST_F(TimerTest, RunOnceWithinTakesWhicheverComesFirst) {
  for (bool endsInTime : {true, false}) {
    SCOPED_TRACE(endsInTime ? "the end reported in time" : "the limit passes first");
    std::vector<std::string> seen;
    auto ended = runOnceWithin(
        3s, [&] { seen.push_back("block"); }, [&] { seen.push_back("gave up"); });
    clock.advance(2999ms);
    main.pump();
    EXPECT_TRUE(seen.empty());
    if (endsInTime) {
      // ended is called on another thread and only posts; the block runs on the next pump, and the
      // timer is cancelled, so the hour's advance fires nothing.
      std::thread([ended] { ended(); }).join();
      EXPECT_TRUE(seen.empty()) << "posted, not run on the reporting thread";
      main.pump();
      clock.advance(1h);
      main.pump();
      EXPECT_EQ(seen, (std::vector<std::string>{"block"}));
    } else {
      clock.advance(1ms);
      main.pump();
      // When the limit wins, gaveUp runs before the block; a later ended() finds the pending block
      // already taken and does nothing.
      EXPECT_EQ(seen, (std::vector<std::string>{"gave up", "block"}));
      ended();
      main.pump();
      EXPECT_EQ(seen, (std::vector<std::string>{"gave up", "block"}));
    }
    // Whichever came first, no timer is left scheduled.
    EXPECT_EQ(clock.clock().pendingCount(), 0u);
  }
}
