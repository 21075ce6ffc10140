// Knowing when a terminal's shell waits at an empty primary prompt.
//
// The shell prints a private mark before each primary prompt (from
// PROMPT_COMMAND, never from a continuation prompt or a redisplay), carrying
// a secret of the terminal and whether input was already pending then. The
// reader takes the marks out of the output; the terminal counts every byte
// written to the shell's input. The shell waits at an empty prompt when the
// last mark said nothing was pending, the only input since the mark before
// it was one command line ending in its Enter, and nothing was written
// since the last mark.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvel::terminal {

// Takes the shell's prompt marks out of the output stream. A mark cut
// across two reads is held back until it is whole; any other byte passes.
class PromptMarks {
 public:
  explicit PromptMarks(std::string secret);
  // The PROMPT_COMMAND that prints the mark; it also stops handing itself
  // (and so the secret) to the commands the shell starts.
  std::string Command() const;
  // Appends the output bytes to what was held back and moves the rest of
  // the output into `out`; for each whole mark, in order, appends to
  // `marks` whether input was pending.
  void Filter(std::string_view bytes, std::string& out, std::vector<bool>& marks);

 private:
  // How many bytes at the end of held_ (from `from` on) begin a mark.
  std::size_t partialTail(std::size_t from) const;

  std::string secret_;
  std::string prefix_;  // ESC ] 7701 ; secret ;
  std::string held_;
};

// What the terminal knows of its shell's line, from the marks and the input.
class PromptState {
 public:
  // A mark was read; `pending`: input waited when the shell printed it.
  void Mark(bool pending);
  // Bytes are about to be written to the shell's input; `answer`: they are
  // the emulator's answer to a query a program printed.
  void Input(std::string_view bytes, bool answer = false);
  // The shell waits at an empty primary prompt (as far as the input and
  // the marks tell; the foreground process group is the caller's check).
  bool Empty() const { return phase_ == Phase::Prompt; }
  // The shell waits at a primary prompt whose line may hold nothing but
  // answers of the emulator that their program left unread: an interrupt
  // clears them (and the kernel drops what was not read yet).
  bool OnlyAnswers() const { return phase_ == Phase::Answered; }
  // The shell's interrupt character was written at such a prompt: the
  // line is dropped and the shell prompts again.
  void Interrupted();

 private:
  enum class Phase {
    Prompt,    // a clean mark was read and nothing was written since
    Answered,  // as Prompt, but answers were written since the line was entered
    Typing,    // at a prompt, with a line that may hold text
    Running,   // one whole line was entered at a prompt; no mark yet
  };
  Phase phase_ = Phase::Running;  // the shell starting up counts as a command
  bool stray_ = false;     // other input arrived while a line ran
  bool answered_ = false;  // answers were written while a line ran
};

}  // namespace corvel::terminal
