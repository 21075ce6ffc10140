/*
 * Exercises the cancellation context: how an end travels from a parent to its descendants but not
 * back, how deadlines fire, and how values are looked up and shadowed. Contexts end here by
 * Cancel(), by a passed deadline or through a parent, and the tests then read the result through
 * Done(), Err() and the stop token. The last test runs the same paths from four threads at once,
 * racing context destruction against the shared timer thread.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace corvel::core {
namespace {

using namespace std::chrono_literals;

// Generous: these bound a wait for an event, they do not measure speed.
constexpr auto kEventually = 10s;

// Registering on a token that is already stopped runs the callback inside the constructor, so the
// future is ready at once. cb is declared last and thus destroyed first; its destructor waits for
// a callback running on another thread, so the promise outlives set_value().
bool StopsWithin(std::stop_token token, std::chrono::seconds limit) {
  std::promise<void> fired;
  auto future = fired.get_future();
  std::stop_callback cb(token, [&] { fired.set_value(); });
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(Context, BackgroundNeverEnds) {
  const Context bg;
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());
  EXPECT_TRUE(bg.Sleep(1ms));
}

TEST(Context, CancelReachesChildrenButNotParents) {
  const Context root = Context().WithCancel();
  const Context child = root.WithCancel();
  const Context grandchild = child.WithTimeout(1h);
  const Context sibling = root.WithCancel();

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.StopToken().stop_requested());
  ASSERT_TRUE(grandchild.Err().has_value());
  // The grandchild has a deadline of its own but takes over the reason of the parent that ended
  // it.
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A context made from one that has ended starts ended.
  EXPECT_TRUE(root.WithCancel().Done());
  // The first reason stays.
  child.Cancel();
  EXPECT_TRUE(child.Err()->Is(ErrorKind::Canceled));
}

TEST(Context, DeadlineFiresTheStopTokenWithoutPolling) {
  const Context ctx = Context().WithTimeout(30ms);
  const Context child = ctx.WithCancel();
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The child only reports the inherited deadline; it has no timer entry and ends through its link
  // to ctx.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  ASSERT_TRUE(StopsWithin(child.StopToken(), kEventually));
  // No wait is needed: ctx records its reason before it requests the stop that reached the child.
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(ErrorKind::DeadlineExceeded));
}

TEST(Context, DeadlinesTakeTheEarlierOfParentAndChild) {
  const Context parent = Context().WithTimeout(1h);
  EXPECT_EQ(parent.WithTimeout(2h).Deadline(), parent.Deadline());
  const Context sooner = parent.WithTimeout(1min);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  // A deadline already past ends the context while it is being created, without going through the
  // timer thread.
  const Context past = parent.WithDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err()->Is(ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(parent.Done());
}

TEST(Context, SleepAndWaitReturnWhenCancelled) {
  const Context ctx = Context().WithCancel();
  EXPECT_TRUE(ctx.Sleep(1ms));
  // Declared after ctx, so the thread is joined before the context it captures by reference goes
  // away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.Sleep(1h));
  ctx.Wait();
  EXPECT_FALSE(ctx.Sleep(1h));
}

inline const ContextKey<std::string> kName;
inline const ContextKey<std::string> kOtherName;
inline const ContextKey<int> kCount;

TEST(Context, ValuesAreInheritedAndShadowed) {
  const Context base = Context().WithValue(kName, std::string("outer")).WithValue(kCount, 7);
  const Context child = base.WithCancel().WithValue(kName, std::string("inner"));

  ASSERT_NE(child.Value(kName), nullptr);
  EXPECT_EQ(*child.Value(kName), "inner");
  EXPECT_EQ(*base.Value(kName), "outer");
  // The look-up passes the inner kName entry and the keyless state of WithCancel() before it finds
  // the count in base.
  ASSERT_NE(child.Value(kCount), nullptr);
  EXPECT_EQ(*child.Value(kCount), 7);
  // Same type, different key.
  EXPECT_EQ(child.Value(kOtherName), nullptr);
  EXPECT_EQ(Context().Value(kName), nullptr);
}

TEST(Context, ValueContextSharesTheEndOfItsParent) {
  const Context run = Context().WithCancel();
  const Context tools = run.WithValue(kCount, 1);
  // Tokens compare equal only when they share one stop state, so this shows that WithValue() makes
  // no cancellation node of its own.
  EXPECT_EQ(tools.StopToken(), run.StopToken());
  tools.Cancel();
  EXPECT_TRUE(run.Done());
  // On the background context there is nothing to cancel.
  const Context plain = Context().WithValue(kCount, 2);
  plain.Cancel();
  EXPECT_FALSE(plain.Done());
}

TEST(Context, ManyShortLivedDeadlinesFromSeveralThreads) {
  // Contexts dropped before, during and after their deadline fires; the
  // sanitizers watch for use after free and leaks.
  std::atomic<int> ended{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      const Context parent = Context().WithCancel();
      for (int i = 0; i < 300; ++i) {
        const auto timeout = std::chrono::microseconds(rng() % 2000);
        // The intermediate timeout context is a temporary, but the child keeps it alive, so its
        // deadline can still end ctx.
        Context ctx = parent.WithTimeout(timeout).WithCancel();
        // Runs on the timer thread or on this one, hence the atomic counter. cb is destroyed
        // before ctx.
        std::stop_callback cb(ctx.StopToken(), [&] { ended.fetch_add(1); });
        if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        if (rng() % 4 == 0) ctx.Cancel();
      }
      parent.Cancel();
    });
  }
  // Joins the threads, so the count is final when it is read.
  threads.clear();
  EXPECT_GT(ended.load(), 0);

  // A pending timer must not keep its context alive: once the last handle
  // is gone, nothing can request the token any more.
  std::stop_token token;
  {
    const Context ctx = Context().WithTimeout(1h);
    token = ctx.StopToken();
    EXPECT_TRUE(token.stop_possible());
  }
  // The timer queue holds the node weakly, so the node and its stop source died with ctx, an hour
  // before the deadline.
  EXPECT_FALSE(token.stop_possible());
}

}  // namespace
}  // namespace corvel::core
