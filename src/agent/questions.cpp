// The request_user_input tool: questions the user answers while the run waits.
#include "agent/questions.h"

#include <fmt/format.h>

#include "agent/tool_schema.h"
#include "core/core.h"
#include "core/text.h"

namespace corvel::agent {

namespace {

using core::Json;

// Builds the failure for a value of the wrong JSON type: type_name() says what came and `what`
// says what was wanted, so a 7 in the list of questions gives "json: cannot unmarshal number into
// a question".
core::Status wrongType(std::string_view what, const Json& got) {
  return core::Failure(fmt::format("json: cannot unmarshal {} into {}", got.type_name(), what));
}

core::Status decodeOption(const Json& j, QuestionOption& out) {
  if (!j.is_object()) return wrongType("a question option", j);
  if (auto st = core::ReadField(j, "label", out.Label); !st) return st;
  return core::ReadField(j, "description", out.Description);
}

// Appends to out.Options without clearing it, so `out` has to start fresh. A missing or null
// "options" is accepted and leaves the list empty.
core::Status decodeQuestion(const Json& j, Question& out) {
  if (!j.is_object()) return wrongType("a question", j);
  for (auto [key, field] : {std::pair{"id", &out.ID}, {"header", &out.Header}, {"question", &out.Question}}) {
    if (auto st = core::ReadField(j, key, *field); !st) return st;
  }
  const Json* options = core::Field(j, "options");
  if (options == nullptr || options->is_null()) return {};
  if (!options->is_array()) return wrongType("the options of a question", *options);
  for (const Json& o : *options) {
    QuestionOption option;
    if (auto st = decodeOption(o, option); !st) return st;
    out.Options.push_back(std::move(option));
  }
  return {};
}

}  // namespace

// Works in two passes: the whole list is decoded before any content is checked, so a wrongly typed
// third question is reported ahead of an empty first one.
core::Result<std::vector<Question>> decodeQuestions(std::string_view args) {
  auto j = core::Parse(args);
  if (!j) return core::Unexpected(j.error());
  std::vector<Question> questions;
  // Null arguments, a missing "questions" and a null one all leave the vector empty and end in the
  // "at least one question" failure below, not in a type error.
  if (!j->is_null()) {
    if (!j->is_object()) return core::Unexpected(wrongType("the question arguments", *j).error());
    if (const Json* list = core::Field(*j, "questions"); list != nullptr && !list->is_null()) {
      if (!list->is_array()) return core::Unexpected(wrongType("the list of questions", *list).error());
      for (const Json& q : *list) {
        Question question;
        if (auto st = decodeQuestion(q, question); !st) return core::Unexpected(st.error());
        questions.push_back(std::move(question));
      }
    }
  }
  if (questions.empty()) return core::Failure("Ask at least one question");
  for (std::size_t i = 0; i < questions.size(); ++i) {
    Question& q = questions[i];
    const std::size_t n = i + 1;
    // Blank text counts as empty, but the question itself is kept untrimmed. The number is
    // 1-based, as in the default ids.
    if (core::TrimSpace(q.Question).empty()) return core::Failure(fmt::format("Question {} is empty", n));
    if (q.Options.size() > maxQuestionOptions) {
      // The 10 is written out here and in the tool description; both have to follow
      // maxQuestionOptions.
      return core::Failure(
          fmt::format("{} offers {} options: give at most 10", core::Quote(q.Question), q.Options.size()));
    }
    if (q.ID.empty()) q.ID = fmt::format("q{}", n);
  }
  return questions;
}

// The option limit stands only in the description text, not in the schema built here, so
// decodeQuestions is what enforces it.
Json questionToolDefinition() {
  const Json text = {{"type", "string"}};
  const Json option = strictObject({{"label", text}, {"description", text}});
  const Json question = strictObject(
      {{"id", text}, {"header", text}, {"question", text}, {"options", {{"type", "array"}, {"items", option}}}});
  return functionTool(
      "request_user_input",
      "Ask the user when a choice is theirs to make (what to include, which approach, a missing detail) instead "
      "of guessing or widening the request. Ask as many questions as needed, together. Each offers at most 10 "
      "options, short and distinct; keep them few (2 to 4 is usual) and put the one you recommend first, with "
      "\"(Recommended)\" at the end of its label. The user can always answer in their own words instead; that "
      "answer starts with \"Other: \". id is a short snake_case key; header a label of 12 characters at most.",
      {{"questions", {{"type", "array"}, {"items", question}}}});
}

}  // namespace corvel::agent
