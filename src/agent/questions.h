// The model's questions to the user (the request_user_input tool).
//
// App::askUser checks the questions, emits a "question" event and waits for
// App::Answer; this header holds the checks, which need no App.
#pragma once

#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

// Most options one question may offer.
inline constexpr std::size_t maxQuestionOptions = 10;

// The definition of the request_user_input tool, as the catalogue offers it.
core::Json questionToolDefinition();

// The questions of a request_user_input call, in the model's order, with
// empty ids filled in as "q<n>" by position. Fails with the decoder's
// message, "Ask at least one question", "Question %d is empty" or
// "%q offers %d options: give at most 10" (the first failing question).
core::Result<std::vector<Question>> decodeQuestions(std::string_view args);

}  // namespace corvel::agent
