/*
 * Checks the retry policy in two parts. The first calls the pure decision functions and
 * sleepContext directly; the second runs whole model calls through completion against a local fake
 * server. There the request count, the recorded waits and the logged notices together show which
 * of the two retry layers acted. Most server tests put a recording sleep into the context, so
 * back-off costs no real time, while idle and head limits still run on the real clock.
 */
#include "agent/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "agent/chat_completions.h"
#include "agent/completion.h"
#include "kit/event_log.h"
#include "kit/fake_model_server.h"

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testkit::chunk::Finish;
using testkit::chunk::Reasoning;
using testkit::chunk::Text;
using testkit::EventLog;
using testkit::FakeModelServer;
using testkit::Reply;

Message userMessage(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

// ---- the pure rules ----

std::string httpDate(std::time_t t, const char* form) {
  std::tm tm{};
  // An HTTP date is in GMT, so the fields must not come from the local time zone.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, form, &tm);
  return buf;
}

TEST(RetryWait, BackoffDoublesWithJitterOfAFifth) {
  for (int n = 0; n <= 5; ++n) {
    // For n = 5 the doubling gives 16 s, so the last round checks the 10 s cap.
    auto base = std::min<std::chrono::nanoseconds>(500ms * (1 << n), 10s);
    // The jitter is random, so each bound is checked on twenty draws.
    for (int i = 0; i < 20; ++i) {
      auto w = retryWait(n, nullptr);
      EXPECT_GE(w, base) << n;
      EXPECT_LE(w, base + base / 5) << n;
    }
  }
  net::Headers none;
  EXPECT_GE(retryWait(0, &none), 500ms);  // no Retry-After: back-off
}

TEST(RetryWait, RetryAfterForms) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    std::string value;
    std::chrono::seconds low, high;
  };
  // Numbers must come back exactly. Dates have whole-second precision and the clock moves on
  // between building and parsing, so they get a range: 90 s ahead may read as slightly less.
  const std::vector<Case> cases = {
      {"120", 120s, 120s},
      {"  7 ", 7s, 7s},
      {"+5", 5s, 5s},
      {"-3", -3s, -3s},
      {"0", 0s, 0s},
      {httpDate(now + 90, "%a, %d %b %Y %H:%M:%S GMT"), 85s, 91s},   // IMF-fixdate
      {httpDate(now + 90, "%A, %d-%b-%y %H:%M:%S GMT"), 85s, 91s},   // RFC 850
      {httpDate(now + 90, "%a %b %e %H:%M:%S %Y"), 85s, 91s},        // asctime
      {httpDate(now - 3600, "%a, %d %b %Y %H:%M:%S GMT"), -3700s, -3500s},
  };
  for (const auto& c : cases) {
    net::Headers h;
    h.Set("Retry-After", c.value);
    // Back-off for try 3 would give 4 to 4.8 s, which lies outside every range above, so a header
    // that was ignored cannot pass by chance.
    auto w = retryWait(3, &h);
    EXPECT_GE(w, c.low) << c.value;
    EXPECT_LE(w, c.high) << c.value;
  }
  net::Headers junk;
  junk.Set("Retry-After", "soon");
  // 600 ms is the 500 ms base plus its largest jitter of a fifth.
  EXPECT_LE(retryWait(0, &junk), 600ms);  // ignored: back-off for try 0
}

TEST(RetryableStatus, Table) {
  for (int s : {408, 500, 502, 503, 504, 520, 521, 522, 523, 524}) EXPECT_TRUE(retryableStatus(s, "")) << s;
  // 501 and 505 show that the retried codes are a fixed list and not the whole 5xx range.
  for (int s : {400, 401, 403, 404, 501, 505, 302}) EXPECT_FALSE(retryableStatus(s, "")) << s;
  EXPECT_TRUE(retryableStatus(429, "slow down"));
  // Mixed and upper case here check that the quota marks are found whatever their case.
  EXPECT_FALSE(retryableStatus(429, R"({"error":{"code":"Insufficient_Quota"}})"));
  EXPECT_FALSE(retryableStatus(429, "USAGE_LIMIT reached"));
}

TEST(NetworkFailure, Table) {
  EXPECT_FALSE(networkFailure(nullptr));
  EXPECT_FALSE(networkFailure(core::CanceledError()));
  EXPECT_FALSE(networkFailure(core::DeadlineExceededError()));
  // The cancellation sits one level down, so this checks that the kind is found through the cause.
  EXPECT_FALSE(networkFailure(core::Error::Wrap("reading", core::CanceledError())));
  EXPECT_TRUE(networkFailure(IdleError()));
  EXPECT_TRUE(networkFailure(core::Error("Couldn't connect to server", core::ErrorKind::Network)));
  EXPECT_TRUE(networkFailure(core::Error("unexpected EOF", core::ErrorKind::UnexpectedEOF)));
  // These errors are built without a kind, so the text alone decides. Several have the mark in the
  // middle, since a substring is enough.
  for (const char* text : {"The provider stream was interrupted", "read: connection reset by peer",
                           "decode: unexpected EOF", "Incomplete OpenAI response", "http2: stream closed",
                           "server sent GOAWAY and closed", "net/http: TLS handshake timeout"}) {
    EXPECT_TRUE(networkFailure(core::Error(text))) << text;
  }
  EXPECT_FALSE(networkFailure(core::Error("HTTP 400 · bad request")));
  EXPECT_FALSE(networkFailure(core::Error("Connection Reset")));  // the text marks are case-sensitive
}

TEST(SleepContext, CancelEndsTheWaitAtOnce) {
  core::Context ctx = core::Context().WithCancel();
  // The thread cancels through its own copy of the context, which works because copies share the
  // cancel state. The jthread joins when the test ends.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  // The hour is far longer than a test may take; only the cancel can end this wait early.
  auto st = sleepContext(ctx, 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrorKind::Canceled));
  // A wait of zero succeeds as long as the context has not ended.
  EXPECT_TRUE(sleepContext(core::Context(), 0ns));
}

// ---- both layers against the fake provider ----

class RetryAgainstServer : public testing::Test {
 protected:
  Config cfg() const {
    Config c;
    // The name comes back as the "compatible : " prefix in the error texts checked below.
    c.Provider = "compatible";
    c.BaseURL = server.BaseURL();
    c.Model = "test-model";
    return c;
  }
  // A context whose waits are recorded instead of slept.
  core::Context ctx(std::chrono::nanoseconds idle = kIdleTimeout) {
    RetryTiming t;
    t.idle_timeout = idle;
    // Captures the fixture, so a context made here must not be used after the test ends. Returning
    // success at once lets the retry loop go straight to its next try.
    t.sleep = [this](const core::Context&, std::chrono::nanoseconds d) -> core::Status {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return {};
    };
    return core::Context().WithValue(kRetryTimingKey, std::move(t));
  }
  Completion run(const core::Context& c) {
    std::vector<Message> msgs = {userMessage("hi")};
    // Events go to the fixture's log, where the tests read the notices.
    return completion(c, msgs, false, log.Emitter(), cfg());
  }

  FakeModelServer server;
  EventLog log;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
};

// Five requests mean the request layer used up its tries; a stream re-run would have added five
// more. The requestFailed mark is what prevents that.
TEST_F(RetryAgainstServer, ServiceUnavailableOnEveryTry) {
  server.SetDefaultReply(Reply::Status(503, "overloaded"));
  auto got = run(ctx());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "compatible : HTTP 503 · overloaded");
  EXPECT_EQ(got.message, Message{});  // nothing was answered
  EXPECT_TRUE(isRequestFailed(*got.err));
  EXPECT_EQ(server.RequestCount(), 5u);  // four retries, and no stream re-run
  EXPECT_THAT(log.Texts("notice"), ElementsAre("Reconnecting (1/4)\u2026", "Reconnecting (2/4)\u2026",
                                               "Reconnecting (3/4)\u2026", "Reconnecting (4/4)\u2026"));
  EXPECT_EQ(waits.size(), 4u);
}

TEST_F(RetryAgainstServer, StatusesThatStopOrRetry) {
  struct Case {
    std::string name;
    Reply first;
    // One request means the first answer was final; two mean it was retried once.
    std::size_t requests;  // a second try gets the default text answer
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"quota", Reply::Status(429, R"({"error":{"type":"INSUFFICIENT_QUOTA"}})"), 1, false});
  cases.push_back({"rate limit", Reply::Status(429, "slow down"), 2, true});
  // 120 s is above the 60 s limit, so the call fails without waiting, although a 503 is otherwise
  // retried.
  cases.push_back({"retry-after past the limit", Reply::Status(503, "busy", {{"Retry-After", "120"}}), 1, false});
  cases.push_back({"retry-after at the limit", Reply::Status(503, "busy", {{"Retry-After", "60"}}), 2, true});
  cases.push_back({"bad request", Reply::Status(400, "bad"), 1, false});
  cases.push_back({"redirect", Reply::Status(302, "", {{"Location", "/v1/elsewhere"}}), 1, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request count at zero and leaves no queued reply
    // behind.
    FakeModelServer fresh;
    fresh.Enqueue(std::move(c.first));
    Config conf = cfg();
    conf.BaseURL = fresh.BaseURL();
    waits.clear();
    std::vector<Message> msgs = {userMessage("hi")};
    auto got = completion(ctx(), msgs, false, log.Emitter(), conf);
    EXPECT_EQ(fresh.RequestCount(), c.requests);
    EXPECT_EQ(!got.err, c.ok) << (got.err ? got.err->Message() : "");
    // A wait taken from Retry-After gets no jitter, so it must be exactly 60 s.
    if (c.name == "retry-after at the limit") { EXPECT_THAT(waits, ElementsAre(60s)); }
    if (c.name == "redirect") {
      ASSERT_TRUE(got.err);
      EXPECT_THAT(got.err->Message(), HasSubstr("compatible : HTTP 302"));
    }
  }
}

TEST_F(RetryAgainstServer, ErrorBodyIsCutAt8192Bytes) {
  // A 400 is not retried, so this single queued reply settles the call. Of its 10000 bytes the
  // first 8192 are kept.
  server.Enqueue(Reply::Status(400, std::string(10000, 'x')));
  auto got = run(ctx());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "compatible : HTTP 400 · " + std::string(8192, 'x'));
}

TEST_F(RetryAgainstServer, UnreachableServerIsTriedFiveTimes) {
  int port = 0;
  {
    // Takes a port that was just in use and closes its server at the end of the block, so that
    // connecting to it should fail.
    FakeModelServer gone;
    port = gone.Port();
  }
  Config c = cfg();
  c.BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  std::vector<Message> msgs = {userMessage("hi")};
  auto got = completion(ctx(), msgs, false, log.Emitter(), c);
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err->Message(), testing::StartsWith("compatible : "));
  // The outer kind is RequestFailed; Network is still found through the cause.
  EXPECT_TRUE(got.err->Is(core::ErrorKind::Network));
  // With no server to count requests, four waits stand for five tries.
  EXPECT_EQ(waits.size(), 4u);
  EXPECT_EQ(log.Texts("notice").size(), 4u);
}

TEST_F(RetryAgainstServer, StreamBrokenBeforeFirstDeltaRunsAgain) {
  // Reasoning is an activity, not something shown: the call may run again.
  server.Enqueue(Reply::Stream({Reasoning("hmm"), Text("lost")}).DropAfter(1));
  server.Enqueue(Reply::Text("second time"));
  auto got = run(ctx());
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(got.message.Content, "second time");
  EXPECT_EQ(server.RequestCount(), 2u);
  // The notice text tells the layers apart: "Connection lost" is from the stream layer,
  // "Reconnecting" from the request layer.
  EXPECT_THAT(log.Texts("notice"), ElementsAre("Connection lost, reconnecting (1/5)\u2026"));
}

// The first piece reached the user as a delta, so another run would show the answer twice. The
// call returns the part it read together with the error.
TEST_F(RetryAgainstServer, StreamBrokenAfterDeltaIsNotRunAgain) {
  server.Enqueue(Reply::Stream({Text("half an ans"), Text("wer")}).DropAfter(1));
  auto got = run(ctx());
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(networkFailure(*got.err)) << got.err->Message();
  EXPECT_EQ(got.message.Content, "half an ans");
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_TRUE(log.Texts("notice").empty());
}

TEST_F(RetryAgainstServer, StreamThatAlwaysBreaksRunsSixTimes) {
  server.SetDefaultReply(Reply::Stream({Reasoning("x")}).DropAfter(1));
  auto got = run(ctx());
  ASSERT_TRUE(got.err);
  // The first run plus five re-runs. Each run sends one request, because send does not repeat a
  // call whose 2xx answer has begun.
  EXPECT_EQ(server.RequestCount(), 6u);
  EXPECT_EQ(log.Texts("notice").size(), 5u);
  EXPECT_EQ(log.Texts("notice").back(), "Connection lost, reconnecting (5/5)\u2026");
}

TEST_F(RetryAgainstServer, SilentStreamHitsTheIdleLimitAndRunsAgain) {
  // The stall of 30 s is far beyond the 1 s idle limit set below. The resulting idle error counts
  // as a network failure, so the stream layer runs the call again.
  server.Enqueue(Reply::Stream({Reasoning("x")}).StallFor(30s));
  server.Enqueue(Reply::Text("awake"));
  auto got = run(ctx(1s));
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(got.message.Content, "awake");
  EXPECT_THAT(log.Texts("notice"), ElementsAre("Connection lost, reconnecting (1/5)\u2026"));
}

TEST_F(RetryAgainstServer, IdleLimitCountsFromTheLastByte) {
  // Each gap is shorter than the limit although the whole answer is longer.
  Reply slow = Reply::Stream({Text("a"), Text("b"), Text("c"), Text("d"), Finish("stop")});
  // Five events 400 ms apart take about 2 s in all, over the 1.5 s limit, while no single gap
  // comes near it.
  for (auto& ev : slow.events) ev.delay = 400ms;
  server.Enqueue(std::move(slow));
  auto got = run(ctx(1500ms));
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(got.message.Content, "abcd");
}

TEST_F(RetryAgainstServer, SlowHeadIsNotSilence) {
  // The server reads the prompt for longer than the idle limit before it
  // answers: the request is sent once and the answer read.
  server.Enqueue(Reply::Text("after a long think").HeadAfter(1200ms));
  // The head takes 1200 ms against an idle limit of 400 ms. The head limit keeps its default, so
  // nothing is cut.
  auto got = run(ctx(400ms));
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(got.message.Content, "after a long think");
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_TRUE(log.Texts("notice").empty());
}

TEST_F(RetryAgainstServer, HeadLimitIsAConnectionFailure) {
  server.SetDefaultReply(Reply::Text("too late").HeadAfter(30s));
  // Built by hand because ctx() sets the idle limit and leaves the head limit at 30 minutes.
  RetryTiming t;
  t.head_timeout = 200ms;
  t.sleep = [](const core::Context&, std::chrono::nanoseconds) -> core::Status { return {}; };
  auto got = run(core::Context().WithValue(kRetryTimingKey, std::move(t)));
  ASSERT_TRUE(got.err);
  // A time-out before the head keeps the client's own message instead of becoming the idle error,
  // and the request layer retries it as a connection failure.
  EXPECT_EQ(got.err->Message(), "compatible : timeout: no response head within 200ms");
  EXPECT_TRUE(isRequestFailed(*got.err));
  EXPECT_EQ(server.RequestCount(), 5u);  // the request layer's tries, no stream re-run
}

TEST_F(RetryAgainstServer, SilentStreamAfterDeltaFailsWithTheIdleError) {
  server.Enqueue(Reply::Stream({Text("partial")}).StallFor(30s));
  auto got = run(ctx(1s));
  ASSERT_TRUE(got.err);
  // The idle text arrives without the provider prefix that request failures carry. The delta
  // already shown rules out a second run.
  EXPECT_EQ(got.err->Message(), "the model's stream sent nothing for too long");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(RetryAgainstServer, CancelDuringRetryWaitReturnsContextError) {
  server.SetDefaultReply(Reply::Status(503, "busy", {{"Retry-After", "30"}}));
  // No RetryTiming is set, so the wait runs through sleepContext. The 30 s asked for is under the
  // 60 s limit and is therefore taken.
  core::Context c = core::Context().WithCancel();
  std::jthread canceller([c, this] {
    server.WaitForRequests(1);
    // Gives the client time to read the 503 and enter its wait, so the cancel lands there and not
    // during the request.
    std::this_thread::sleep_for(50ms);
    c.Cancel();
  });
  auto got = run(c);  // real waits: 30 s unless the cancel ends it
  ASSERT_TRUE(got.err);
  // The context's error replaces the 503, and with the context ended neither layer sends another
  // request.
  EXPECT_TRUE(got.err->Is(core::ErrorKind::Canceled)) << got.err->Message();
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
}  // namespace corvel::agent
