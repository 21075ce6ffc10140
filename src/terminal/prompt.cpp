#include "terminal/prompt.h"

#include <algorithm>

namespace corvel::terminal {

std::string PromptCommand() {
  // The builtins are named as such so that a function or alias of the same
  // name does not act in their place. A full socket drops the mark (and
  // its error): the terminal then takes the prompt for not empty.
  return "builtin printf '" + std::string(kPromptMark) + "' >&" + std::to_string(kMarkDescriptor) +
         " 2>/dev/null; builtin export -n PROMPT_COMMAND";
}

void PromptState::Mark() { prompt_ = true; }

void PromptState::Input(std::string_view bytes, InputSource from) {
  if (bytes.empty()) return;
  // A judged line is one line of text ending in its Enter, typed at an
  // empty prompt; anything else may leave text in the line or run more.
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  const bool oneLine = bytes.back() == '\r' && std::none_of(bytes.begin(), bytes.end() - 1, control);
  if (from == InputSource::Other || !oneLine || !prompt_) own_ = false;
  prompt_ = false;
}

}  // namespace corvel::terminal
