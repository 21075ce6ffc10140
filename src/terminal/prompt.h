// Knowing when a terminal's shell waits at an empty primary prompt.
//
// The shell prints a private mark before each primary prompt (from
// PROMPT_COMMAND, never for a continuation prompt or a redisplay), carrying
// a secret of the terminal, whether a line of input was already pending
// then (or answers were left that it could not read away), and how many
// bytes of the emulator's answers it had cleared away by then.
// The reader takes the marks out of the output; the terminal counts every
// byte written to the shell's input. The shell waits at an empty prompt
// when the last mark said nothing was pending and every answer was
// cleared, the only input since the mark before it was one command line
// ending in its Enter, and nothing was written since the last mark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::terminal {

// One prompt mark: a line of input was pending; the count of answer bytes
// the shell had cleared.
struct PromptMark {
  bool pending = false;
  std::uint64_t answers = 0;
  bool operator==(const PromptMark&) const = default;
};

// Takes the shell's prompt marks out of the output stream. A mark cut
// across two reads is held back until it is whole; any other byte passes.
class PromptMarks {
 public:
  // `answers`: the file in which the terminal counts the answer bytes it
  // wrote.
  PromptMarks(std::string secret, std::string answers);
  // The PROMPT_COMMAND that prints the mark. When the count of answer bytes
  // changed since the last prompt, it first reads away that many bytes of
  // input (answers their program left unread); fewer within a tenth of a
  // second mark the line pending. It stops handing itself (and so the
  // secret) to the commands the shell starts.
  std::string Command() const;
  // Appends the output bytes to what was held back and moves the rest of
  // the output into `out`; each whole mark is appended to `marks`, in order.
  void Filter(std::string_view bytes, std::string& out, std::vector<PromptMark>& marks);

 private:
  // How many bytes at the end of held_ (from `from` on) may begin a mark.
  std::size_t partialTail(std::size_t from) const;
  // The length of the whole mark at held_[at] (which starts with prefix_),
  // 0 when it is not one, npos when it may still become one.
  std::size_t markLength(std::size_t at, PromptMark& mark) const;

  std::string secret_, answers_;
  std::string prefix_;  // ESC ] 7701 ; secret ;
  std::string held_;
};

// What the terminal knows of its shell's line, from the marks and the input.
class PromptState {
 public:
  // A mark was read; `stale`: answers were written that the shell had not
  // cleared when it printed it.
  void Mark(bool pending, bool stale);
  // Bytes are about to be written to the shell's input; `answer`: they are
  // the emulator's answer to a query a program printed.
  void Input(std::string_view bytes, bool answer = false);
  // The shell waits at an empty primary prompt (as far as the input and
  // the marks tell; the foreground process group is the caller's check).
  bool Empty() const { return phase_ == Phase::Prompt; }

 private:
  enum class Phase {
    Prompt,   // a clean mark was read and nothing was written since
    Typing,   // at a prompt, with a line that may hold text
    Running,  // one whole line was entered at a prompt; no mark yet
  };
  Phase phase_ = Phase::Running;  // the shell starting up counts as a command
  bool stray_ = false;            // other input arrived while a line ran
};

}  // namespace corvel::terminal
