// Knowing when a terminal's shell waits at an empty primary prompt of its
// own.
//
// Before each primary prompt (from PROMPT_COMMAND, never for a
// continuation prompt or a redisplay) the shell sends a mark over a
// datagram socket of the terminal. The kernel names the process that sent
// each datagram; only the shell's own counts, so no command the shell runs
// can forge one, and the mark holds no secret that a command could print.
// The shell waits at an empty prompt of its own when nothing but judged
// lines has been written to its input since the terminal started (any
// other input may have changed its prompts, traps, options or line
// editor), and a mark came after the last of them. The kernel's word that
// the shell itself reads the terminal is the caller's check.
#pragma once

#include <string>
#include <string_view>

namespace corvel::terminal {

// The shell's descriptor of the socket that carries its prompt marks.
inline constexpr int kMarkDescriptor = 254;
// What one mark datagram holds.
inline constexpr std::string_view kPromptMark = "prompt";

// The PROMPT_COMMAND that sends the mark over kMarkDescriptor. It stops
// handing itself to the commands the shell starts.
std::string PromptCommand();

// Where a write to the shell's input comes from.
enum class InputSource {
  Judged,  // a line typed because the shell waited at an empty prompt of its own
  Other,   // anything else: the user's keys, an approved line, the model's keys
};

// What the terminal knows of its shell's line, from the marks and the input.
class PromptState {
 public:
  // The shell sent a prompt mark.
  void Mark();
  // Bytes are about to be written to the shell's input.
  void Input(std::string_view bytes, InputSource from);
  // The shell waits at an empty primary prompt of its own, as far as the
  // input and the marks tell.
  bool Empty() const { return own_ && prompt_; }
  // Nothing but judged lines was written since the start.
  bool Own() const { return own_; }

 private:
  bool prompt_ = false;  // a mark came after the last line; the shell starting up counts as one
  bool own_ = true;
};

}  // namespace corvel::terminal
