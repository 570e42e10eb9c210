/*
 * Exercises the coroutine layer on a running Qt event loop: tasks and their cancellation,
 * timeouts, gathering, worker threads, signals, network replies, scopes and a lock. Small
 * coroutines write lines to a Journal, some through a Guard that notes the end of its frame, and
 * the tests compare these lines, order included, to see what ran, resumed or was unwound. Spawned
 * work is posted to the loop, so a test has to turn the loop before it looks for results. Failures
 * that nobody received reach the loop's handler, where the AsyncTest fixture collects them.
 */
#include "quorvane/async/any_signal.h"
#include "quorvane/async/awaitables.h"
#include "quorvane/async/combinators.h"
#include "quorvane/async/lock.h"
#include "quorvane/async/task.h"
#include "quorvane/async/task_scope.h"
#include "support/event_loop.h"
#include "support/signal_source.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace quorvane::async;
using quorvane::testing::run_until_complete;
using quorvane::testing::SignalSource;
using quorvane::testing::spin_for;
using quorvane::testing::spin_until;

namespace {

// Records, in order, what happened to the frames of a test.
struct Journal {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
};

// Notes the end of the scope it stands in, whether that is left by a return, an exception or the
// destruction of a suspended frame. It holds the journal by reference, so the journal must outlive
// the frame.
struct Guard {
  Journal& journal;
  std::string name;
  ~Guard() { journal.add("~" + name); }
};

Task<int> innermost(Journal& journal) {
  Guard guard{journal, "innermost"};
  // Far longer than the tests wait, so "innermost resumed" in a journal would mean that a cancel
  // did not arrive.
  co_await sleep(10s);
  journal.add("innermost resumed");
  co_return 1;
}

Task<int> middle(Journal& journal) {
  Guard guard{journal, "middle"};
  int value = co_await innermost(journal);
  journal.add("middle resumed");
  co_return value + 1;
}

// Outermost of three nested frames; undisturbed, the value would grow from 1 to 2 to 3. Cancelled
// is not a std::exception, so a cancel passes by the handler below, and the journal line there
// would show a cancel mistaken for a failure.
Task<int> outer(Journal& journal) {
  Guard guard{journal, "outer"};
  try {
    int value = co_await middle(journal);
    co_return value + 1;
  } catch (const std::exception&) {
    journal.add("std::exception handler saw it");
    co_return -1;
  }
}

// The text is taken by value because it is used after the sleep, when the caller's own string may
// be gone.
Task<void> fail_after(std::chrono::milliseconds delay, std::string text) {
  co_await sleep(delay);
  throw std::runtime_error(text);
}

Task<int> value_after(std::chrono::milliseconds delay, int value, Journal* journal = nullptr) {
  co_await sleep(delay);
  if (journal) journal->add("value " + std::to_string(value));
  co_return value;
}

class AsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures the fixture, so TearDown() must remove it from the loop before the
    // fixture is destroyed.
    TaskLoop::current()->set_exception_handler([this](TaskLoop&, const FailureContext& context) {
      failures.push_back(context);
    });
  }
  void TearDown() override { TaskLoop::current()->set_exception_handler({}); }
  std::vector<FailureContext> failures;
};

TEST_F(AsyncTest, CancelReachesTheInnermostAwaitAndRunsEveryGuard) {
  Journal journal;
  auto handle = spawn(outer(journal), "chain");
  spin_for(20ms);
  EXPECT_TRUE(journal.lines.empty());
  EXPECT_TRUE(handle.cancel());
  ASSERT_TRUE(spin_until([&] { return handle.done(); }));
  EXPECT_TRUE(handle.cancelled());
  // The cancel came in at the sleep, unwound all three frames innermost first, and was never
  // mistaken for a failure by the std::exception handler.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"~innermost", "~middle", "~outer"}));
  EXPECT_THROW(handle.result(), Cancelled);
  EXPECT_TRUE(failures.empty());
}

TEST_F(AsyncTest, SpawnPostsTheFirstStepAndKnowsTheCurrentTask) {
  bool ran = false;
  TaskRef seen;
  // The pointers are passed as parameters, which are copied into the coroutine frame. Captures
  // would stay in the lambda object, and the frame would depend on that object living long enough.
  auto body = [](bool* ran, TaskRef* seen) -> Task<void> {
    *ran = true;
    *seen = current_task();
    co_return;
  };
  auto handle = spawn(body(&ran, &seen), "named");
  EXPECT_FALSE(ran) << "the first step must not run inside spawn";
  EXPECT_FALSE(current_task());
  ASSERT_TRUE(spin_until([&] { return handle.done(); }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(seen == handle);
  EXPECT_EQ(handle.name(), "named");
}

TEST_F(AsyncTest, CancelBeforeTheFirstStepNeverRunsTheBody) {
  bool ran = false;
  auto body = [](bool* ran) -> Task<void> {
    *ran = true;
    co_return;
  };
  auto handle = spawn(body(&ran));
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(handle.cancelled());
}

// The task cancels itself while it runs, so nothing is interrupted on the spot. The first sleep
// throws, even with a delay of zero; the second runs normally, since one cancel is delivered once.
// The trace is therefore "before cancelled after".
TEST_F(AsyncTest, CancelWhileRunningArrivesAtTheNextAwait) {
  auto body = []() -> Task<std::string> {
    current_task().cancel();
    std::string trace = "before";
    try {
      co_await sleep(0ms);
      trace += " not-reached";
    } catch (const Cancelled&) {
      trace += " cancelled";
    }
    co_await sleep(0ms);  // a delivered cancel is used up
    co_return trace + " after";
  };
  EXPECT_EQ(run_until_complete(body()), "before cancelled after");
}

// Cancelling the parent reaches the child it awaits, although the child was spawned on its own and
// has a handle elsewhere.
TEST_F(AsyncTest, AwaitingAHandleForwardsTheCancel) {
  Journal journal;
  auto child = spawn(innermost(journal), "child");
  auto parent_body = [](TaskHandle<int> child) -> Task<int> { co_return co_await child; };
  auto parent = spawn(parent_body(child), "parent");
  spin_for(10ms);
  parent.cancel();
  ASSERT_TRUE(spin_until([&] { return parent.done(); }));
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(parent.cancelled());
  EXPECT_EQ(journal.lines, std::vector<std::string>{"~innermost"});
}

// On a timeout the child is unwound first and TimeoutError is thrown after that, so the caller's
// handler never runs beside a child still alive. The journal order proves it.
TEST_F(AsyncTest, WaitForCancelsItsChildBeforeThrowing) {
  Journal journal;
  auto body = [](Journal& journal) -> Task<void> {
    try {
      co_await wait_for(innermost(journal), 30ms);
      journal.add("no timeout");
    } catch (const TimeoutError&) {
      journal.add("timeout");
    }
  };
  run_until_complete(body(journal));
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"~innermost", "timeout"}));
  EXPECT_EQ(run_until_complete(wait_for(value_after(1ms, 7), 5s)), 7);
}

TEST_F(AsyncTest, WaitForPassesTheCallersCancelOn) {
  Journal journal;
  auto handle = spawn(wait_for(innermost(journal), 10s));
  spin_for(20ms);
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }));
  EXPECT_TRUE(handle.cancelled());
  EXPECT_EQ(journal.lines, std::vector<std::string>{"~innermost"});
}

// The children end at 5 ms, 30 ms and 60 ms. The gather throws at the first failure without
// cancelling the rest, so "value 1" is written later, while nobody waits for it any more. The
// second failure is swallowed by the gather.
TEST_F(AsyncTest, GatherReportsTheFirstFailureWhileTheOthersRunOn) {
  Journal journal;
  auto body = [](Journal& journal) -> Task<void> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(60ms, 1, &journal));
    // This lambda is gone at the end of the statement, before its coroutine has run, so it must
    // not capture anything.
    tasks.push_back([]() -> Task<int> {
      co_await fail_after(5ms, "first");
      co_return 0;
    }());
    tasks.push_back([]() -> Task<int> {
      co_await fail_after(30ms, "second");
      co_return 0;
    }());
    try {
      co_await gather(std::move(tasks));
    } catch (const std::runtime_error& e) {
      journal.add(std::string("caught ") + e.what());
    }
  };
  run_until_complete(body(journal));
  EXPECT_EQ(journal.lines, std::vector<std::string>{"caught first"});
  spin_for(100ms);
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"caught first", "value 1"}));
  EXPECT_TRUE(failures.empty()) << "the second failure counts as received by the gather";

  std::vector<Task<int>> ok;
  // The delays are 30, 20 and 10 ms, so the tasks end in reverse; the results still come in the
  // order given.
  for (int i = 0; i < 3; ++i) ok.push_back(value_after(std::chrono::milliseconds(30 - 10 * i), i));
  EXPECT_EQ(run_until_complete(gather(std::move(ok))), (std::vector<int>{0, 1, 2}));
}

TEST_F(AsyncTest, CancellingAGatherCancelsEveryChild) {
  Journal journal;
  std::vector<Task<int>> tasks;
  tasks.push_back(innermost(journal));
  tasks.push_back(innermost(journal));
  auto handle = spawn(gather(std::move(tasks)));
  spin_for(20ms);
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }));
  EXPECT_TRUE(handle.cancelled());
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"~innermost", "~innermost"}));
}

// A running worker cannot be interrupted, so a cancel frees only the awaiter. The latch is opened
// after the awaiter has ended; an awaiter that waited for its worker would run into the two-second
// limit. Latch and flag are shared because the worker outlives the coroutine.
TEST_F(AsyncTest, ACancelledToThreadResumesAtOnce) {
  auto release = std::make_shared<std::latch>(1);
  auto worker_finished = std::make_shared<std::atomic<bool>>(false);
  auto body = [](std::shared_ptr<std::latch> release, std::shared_ptr<std::atomic<bool>> finished) -> Task<int> {
    auto work = [release, finished] {
      release->wait();
      finished->store(true);
      return 5;
    };
    co_return co_await to_thread(std::move(work));
  };
  auto handle = spawn(body(release, worker_finished));
  spin_for(20ms);
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 2s)) << "the awaiter waited for the worker";
  EXPECT_TRUE(handle.cancelled());
  EXPECT_FALSE(worker_finished->load());
  release->count_down();
  EXPECT_TRUE(spin_until([&] { return worker_finished->load(); }));
  spin_for(10ms);  // the late result is dropped without effect

  auto thrower = [] () -> int { throw std::invalid_argument("from the worker"); };
  auto rethrown = [](auto fn) -> Task<void> { co_await to_thread(std::move(fn)); };
  EXPECT_THROW(run_until_complete(rethrown(thrower)), std::invalid_argument);
}

// A failure counts as lost only when the task is over and no handle is left to ask for it. That is
// why nothing is reported inside the block, and one report is there as soon as the handle goes out
// of scope.
TEST_F(AsyncTest, AnUnreceivedFailureReachesTheHandlerExactlyOnce) {
  {
    auto handle = spawn(fail_after(1ms, "lost"));
    ASSERT_TRUE(spin_until([&] { return handle.done(); }));
    spin_for(10ms);
    EXPECT_TRUE(failures.empty()) << "a handle that may still be asked is not reported";
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message, "Task exception was never retrieved");
  EXPECT_THROW(std::rethrow_exception(failures[0].exception), std::runtime_error);

  // Fire and forget: reported once the task has finished.
  spawn(fail_after(1ms, "forgotten"));
  spin_for(50ms);
  EXPECT_EQ(failures.size(), 2u);

  // Received failures and cancellations are never reported.
  EXPECT_THROW(run_until_complete(fail_after(1ms, "received")), std::runtime_error);
  auto cancelled = spawn(fail_after(1s, "never"));
  cancelled.cancel();
  spin_for(20ms);
  EXPECT_EQ(failures.size(), 2u);
}

TEST_F(AsyncTest, DestroyedScopeRunsGuardsAndNothingResumes) {
  Journal journal;
  auto scope = std::make_unique<TaskScope>();
  auto handle = scope->spawn(outer(journal), "owned");
  spin_for(20ms);
  // Destroys the frames on the spot: the journal is compared with no turn of the loop in between.
  // The handle outlives the scope and reports the task as done.
  scope.reset();
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"~innermost", "~middle", "~outer"}));
  EXPECT_TRUE(handle.done());
  spin_for(30ms);
  EXPECT_EQ(journal.lines.size(), 3u);
}

// A new TaskLoop becomes the current one until it is destroyed. Closing it unwinds the sleeping
// chain and drops the task that had not begun. A task spawned after the close ends as cancelled
// without running its body, so the journal stays at three lines.
TEST_F(AsyncTest, ClosingALoopDestroysUnfinishedFramesAndRunsNothingMore) {
  Journal journal;
  TaskLoop* outer_loop = TaskLoop::current();
  {
    TaskLoop loop;
    ASSERT_EQ(TaskLoop::current(), &loop);
    auto sleeping = spawn(outer(journal), "sleeping");
    auto unstarted_body = [](Journal& journal) -> Task<void> {
      journal.add("unstarted ran");
      co_return;
    };
    spin_for(20ms);
    auto unstarted = spawn(unstarted_body(journal));
    loop.close();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"~innermost", "~middle", "~outer"}));
    spin_for(30ms);
    auto after_close = spawn(unstarted_body(journal));
    spin_for(10ms);
    EXPECT_TRUE(after_close.cancelled());
  }
  EXPECT_EQ(journal.lines.size(), 3u);
  EXPECT_EQ(TaskLoop::current(), outer_loop);
}

TEST_F(AsyncTest, AwaitsASignalAndFailsWhenTheSenderDies) {
  auto timer = new QTimer;
  timer->setSingleShot(true);
  auto wait_timeout = [](QTimer* timer) -> Task<void> {
    // Started before the wait is set up, yet no timeout is missed: the timer fires only from the
    // event loop, which gets control once the coroutine is suspended.
    timer->start(5);
    co_await signal(timer, &QTimer::timeout);
  };
  run_until_complete(wait_timeout(timer));

  auto wait_destroyed = [](QTimer* timer) -> Task<void> {
    // The timer is not started this time, so only its deletion can end the wait. The pointer is
    // dead afterwards.
    QTimer::singleShot(5, [timer] { delete timer; });
    co_await signal(timer, &QTimer::timeout);
  };
  EXPECT_THROW(run_until_complete(wait_destroyed(timer)), std::runtime_error);
}

TEST_F(AsyncTest, AwaitsTheFirstOfSeveralSignalsAndFailsWhenTheSenderDies) {
  auto source = new SignalSource;
  auto first_of = [](SignalSource* source) -> Task<std::size_t> {
    QTimer::singleShot(5, [source] { source->fire_text("text"); });
    QTimer::singleShot(20, [source] { source->fire(1); });
    co_return co_await any_signal(source, &SignalSource::fired, &SignalSource::text_fired);
  };
  EXPECT_EQ(run_until_complete(first_of(source)), 1u);
  // Lets the emission due at 20 ms pass before the next part deletes the source, to which that
  // callback holds a plain pointer.
  spin_for(30ms);  // the later emission finds nobody waiting

  auto wait_destroyed = [](SignalSource* source) -> Task<std::size_t> {
    QTimer::singleShot(5, [source] { delete source; });
    co_return co_await any_signal(source, &SignalSource::fired, &SignalSource::text_fired);
  };
  EXPECT_THROW(run_until_complete(wait_destroyed(source)), std::runtime_error);
}

// The server never answers, so only the cancel can end the request. Cancelling the wait also
// aborts the reply, which Qt marks as finished with OperationCanceledError. The reply object still
// belongs to the test.
TEST_F(AsyncTest, CancellingAReplyWaitAbortsTheReply) {
  QTcpServer silent;  // accepts and never answers
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  QNetworkAccessManager manager;
  QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/").arg(silent.serverPort()))));
  auto body = [](QNetworkReply* reply) -> Task<void> { co_await finished(reply); };
  auto handle = spawn(body(reply));
  spin_for(50ms);
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }));
  EXPECT_TRUE(handle.cancelled());
  EXPECT_TRUE(reply->isFinished());
  EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
  reply->deleteLater();
}

// Each emission starts the slot as a task in the scope. The first call fails and reaches the
// unhandled hook, not the loop's handler; the second throws Cancelled, which counts as an ordinary
// end; the third still runs.
TEST_F(AsyncTest, AsynchronousSlotsReportFailuresButNotCancellation) {
  std::vector<std::string> reported;
  set_unhandled_hook([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.push_back(e.what());
    }
  });
  QObject context;
  SignalSource emitter;
  TaskScope scope;
  std::vector<int> calls;
  connect_async(&emitter, &SignalSource::fired, &context, scope, [&calls](int value) -> Task<void> {
    calls.push_back(value);
    if (value == 1) throw std::runtime_error("slot failed");
    if (value == 2) throw Cancelled{};
    co_return;
  });
  emitter.fire(1);
  emitter.fire(2);
  emitter.fire(3);
  ASSERT_TRUE(spin_until([&] { return calls.size() == 3 && scope.size() == 0; }));
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  spin_for(10ms);
  EXPECT_EQ(reported, std::vector<std::string>{"slot failed"});
  EXPECT_TRUE(failures.empty());
  set_unhandled_hook({});
}

// Takes its turn at `lock`, notes it, waits for `go` to fire, then notes its leaving; then
// cancels `after_release` when given one, before anything else can run.
Task<void> take_turn(Lock& lock, Journal& journal, std::string name, SignalSource& go, TaskRef* after_release = nullptr) {
  {
    Lock::Held turn = co_await lock.acquire();
    journal.add(name + " in");
    co_await signal(&go, &SignalSource::fired);
    journal.add(name + " out");
  }
  if (after_release) after_release->cancel();
}

// One emission of `go` wakes the holder alone, because a waiter listens to it only after it has
// the lock. "b" gives up while waiting, so "c" follows "a". Cancelling "c" unwinds its Held and
// frees the lock without a "c out" line.
TEST_F(AsyncTest, ALockServesOneHolderAtATimeInTheOrderTheyCame) {
  Lock lock;
  Journal journal;
  SignalSource go;
  std::vector<TaskHandle<void>> holders;
  for (const char* name : {"a", "b", "c"}) holders.push_back(spawn(take_turn(lock, journal, name, go)));
  ASSERT_TRUE(spin_until([&] { return journal.lines.size() == 1; }));
  spin_for(20ms);
  EXPECT_EQ(journal.lines, std::vector<std::string>{"a in"}) << "the others wait";

  holders[1].cancel();  // a waiter that gives up leaves the queue
  ASSERT_TRUE(spin_until([&] { return holders[1].done(); }));
  go.fire(0);
  ASSERT_TRUE(spin_until([&] { return journal.lines.size() == 3; }));
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"a in", "a out", "c in"}));

  holders[2].cancel();  // a holder that is cancelled gives the lock up
  ASSERT_TRUE(spin_until([&] { return holders[2].done(); }));
  EXPECT_FALSE(lock.locked());
  auto late = spawn(take_turn(lock, journal, "d", go));
  ASSERT_TRUE(spin_until([&] { return journal.lines.back() == "d in"; }));
  go.fire(0);
  ASSERT_TRUE(spin_until([&] { return late.done(); }));
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(failures.empty());
}

// Covers the moment when the lock is already handed to "b" but "b" has not resumed. Cancelled
// right then, "b" must pass the lock on, or "c" would wait for ever.
TEST_F(AsyncTest, ALockHandedToAWaiterThatIsCancelledAtOnceGoesToTheNext) {
  Lock lock;
  Journal journal;
  SignalSource go;
  // "a" needs the address before "b" exists, so the reference starts empty. It is filled before
  // `go` fires, and "a" reads it only after that.
  TaskRef second_ref;
  auto first = spawn(take_turn(lock, journal, "a", go, &second_ref));
  ASSERT_TRUE(spin_until([&] { return journal.lines.size() == 1; }));
  auto second = spawn(take_turn(lock, journal, "b", go));
  auto third = spawn(take_turn(lock, journal, "c", go));
  second_ref = second;
  spin_for(20ms);

  go.fire(0);  // "a" hands the lock to "b" and cancels it before it could resume
  ASSERT_TRUE(spin_until([&] { return second.done() && journal.lines.back() == "c in"; }));
  EXPECT_TRUE(second.cancelled());
  go.fire(0);
  ASSERT_TRUE(spin_until([&] { return third.done(); }));
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"a in", "a out", "c in", "c out"}));
  EXPECT_FALSE(lock.locked());
}

}  // namespace
