/*
 * Tests the decoding of questions from raw arguments, then the full round trip through App. The
 * round trip needs two threads: askUser blocks until the questions are answered, closed or
 * cancelled, so the fixture runs it as an async task while the test thread plays the user. The two
 * meet in the event log, where the test finds the request ID that App::Answer needs, and the
 * outcome comes back through the fixture's future.
 */
#include "agent/questions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/app.h"
#include "core/json.h"
#include "kit/event_log.h"

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;

// Arguments with one question per text, each with n options.
std::string argsWith(std::vector<std::pair<std::string, int>> questions) {
  // Ids are left empty, so decoding has to fill them in as q1, q2 and so on.
  core::Json list = core::Json::array();
  for (const auto& [text, options] : questions) {
    core::Json opts = core::Json::array();
    for (int i = 0; i < options; ++i) opts.push_back({{"label", "o" + std::to_string(i)}, {"description", ""}});
    list.push_back({{"id", ""}, {"header", "H"}, {"question", text}, {"options", opts}});
  }
  return core::Marshal(core::Json{{"questions", list}});
}

TEST(DecodeQuestions, RefusesBadRequestsAtTheFirstFault) {
  struct Case {
    std::string args;
    std::string error;
  };
  // The row with an empty text and 11 options breaks two rules and shows that the empty text is
  // reported first.
  const std::vector<Case> cases = {
      {"{\"questions\":", "unexpected EOF"},
      {"{\"questions\":[]}", "Ask at least one question"},
      {"{}", "Ask at least one question"},
      {argsWith({{"Which?", 2}, {" \t\n", 2}}), "Question 2 is empty"},
      {argsWith({{"Pick \"one\"", 11}}), "\"Pick \\\"one\\\"\" offers 11 options: give at most 10"},
      {argsWith({{"", 11}, {"Fine?", 0}}), "Question 1 is empty"},
      {"{\"questions\":[{\"question\":7}]}", "The value of \"question\" must be a string, not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = decodeQuestions(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(DecodeQuestions, FillsMissingIdsByPositionAndAcceptsTenOptions) {
  // Mixes letter cases in "Questions" and "QUESTION" and adds an unknown key, all of which must be
  // accepted. The second question gets q2 although the first brought its own id: the number is the
  // position, not a count of missing ids.
  auto got = decodeQuestions(
      "{\"Questions\":[{\"id\":\"scope\",\"question\":\"What?\"},{\"question\":\"Ten?\",\"options\":" +
      core::Marshal(core::Json::parse(argsWith({{"x", 10}}))["questions"][0]["options"]) +
      "},{\"QUESTION\":\"Last?\",\"extra\":1}]}");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, "scope");
  EXPECT_EQ((*got)[1].ID, "q2");
  EXPECT_EQ((*got)[1].Options.size(), 10u);
  EXPECT_EQ((*got)[2].ID, "q3");
  EXPECT_EQ((*got)[2].Question, "Last?");
}

class AskUserTest : public ::testing::Test {
 protected:
  // Starts askUser on its own task and returns the request it shows.
  QuestionRequest ask(const core::Context& ctx) {
    result = std::async(std::launch::async, [this, ctx] {
      return app.askUser(ctx, argsWith({{"Which color?", 2}, {"Why?", 0}}), [this] { ++starts; }, log.Emitter());
    });
    // Polls for about 5 seconds, 500 times 10 ms, since the event comes from another thread.
    for (int i = 0; i < 500; ++i) {
      for (const Event& e : log.Events()) {
        if (e.kind == "question") return std::get<QuestionRequest>(e.value);
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no question event";
    return {};
  }

  App app;
  testkit::EventLog log;
  std::atomic<int> starts = 0;
  // Declared last so that it is destroyed first: the destructor of a future from std::async waits
  // for its task, which still uses app, log and starts.
  std::future<core::Result<std::string>> result;
};

TEST_F(AskUserTest, WaitsUntilAnsweredAndReturnsTheAnswersSorted) {
  QuestionRequest request = ask(core::Context());
  EXPECT_THAT(request.ID, ::testing::MatchesRegex("[0-9a-f]{48}"));
  ASSERT_EQ(request.Questions.size(), 2u);
  EXPECT_EQ(request.Questions[1].ID, "q2");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);

  EXPECT_FALSE(app.Answer("not-pending", TextMap{{"q1", "red"}}));
  EXPECT_TRUE(app.Answer(request.ID, TextMap{{"q2", "Other: <because>"}, {"q1", "red"}}));
  auto out = result.get();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "{\"answers\":{\"q1\":\"red\",\"q2\":\"Other: \\u003cbecause\\u003e\"}}");
  EXPECT_FALSE(app.Answer(request.ID, TextMap{}));  // no longer pending
}

TEST_F(AskUserTest, ClosedQuestionsFail) {
  QuestionRequest closed = ask(core::Context());
  // No value means the user closed the questions; the request was pending, so Answer still reports
  // true.
  EXPECT_TRUE(app.Answer(closed.ID, std::nullopt));
  auto out = result.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "The user closed the questions without answering");

}

TEST_F(AskUserTest, CancelledRunEndsTheWaitAndTheRequest) {
  core::Context run = core::Context().WithCancel();
  QuestionRequest cancelled = ask(run);
  run.Cancel();
  auto out = result.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(core::ErrorKind::Canceled));
  EXPECT_FALSE(app.Answer(cancelled.ID, TextMap{}));
}

TEST_F(AskUserTest, InvalidQuestionsFailBeforeAnythingIsShown) {
  // Called directly on the test thread, since a refusal returns without waiting for an answer.
  auto out = app.askUser(core::Context(), "{\"questions\":[]}", [this] { ++starts; }, log.Emitter());
  ASSERT_FALSE(out);
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(log.Events().empty());
}

}  // namespace
}  // namespace corvel::agent
