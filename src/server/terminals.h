// The terminals of the server's chats: a shell in a pseudo terminal with
// its output window and screen, and the chat's side-panel tabs.
#pragma once

#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "terminal/output_window.h"
#include "terminal/process.h"
#include "terminal/screen.h"

namespace corvel::server {

class serverTerminal {
 public:
  // Starts the shell in `folder`. Ending `ctx` closes it.
  static core::Result<std::shared_ptr<serverTerminal>> start(const core::Context& ctx, const std::string& folder,
                                                             terminal::NativeHost* host = nullptr);
  ~serverTerminal();
  serverTerminal(const serverTerminal&) = delete;
  serverTerminal& operator=(const serverTerminal&) = delete;

  // Writes the bytes to the shell's input unchanged; writers never interleave.
  core::Status write(std::string_view text);
  // Writes the line and Enter only while the shell waits at an empty
  // prompt and `admit` passes its folder; false (nothing written) otherwise.
  core::Result<bool> writeCommand(std::string_view line, const std::function<bool(const std::string& cwd)>& admit);
  // What holds the terminal now.
  terminal::Holder foreground() { return file_->Foreground(); }
  // The read answer: session_id, cwd, output, available_from, next_offset,
  // total, exit_code.
  core::OrderedJson read(std::int64_t offset, std::int64_t limit);
  // A PNG picture of the screen.
  std::string capture();
  core::Status resize(int columns, int rows);
  // Ends the shell; does not wait for it.
  void close();

  // The whole output window and whether the shell has exited.
  std::pair<std::string, bool> window();
  std::int64_t total();
  // Requested once the shell has exited and its code is stored.
  std::stop_token done() const { return done_.get_token(); }

  const std::string& id() const { return id_; }
  const std::string& dir() const { return dir_; }

 private:
  serverTerminal() = default;
  void readLoop();
  void waitLoop();

  std::mutex mu_;  // guards output_ and exit_
  std::timed_mutex writeMu_;
  std::string id_;
  std::string dir_;
  std::unique_ptr<terminal::Process> file_;
  core::Context ctx_;  // the terminal's own; cancelled by close
  std::stop_source done_;
  std::optional<int> exit_;
  // The reader has reached the end of the output; guarded by mu_.
  bool readerEnded_ = false;
  std::condition_variable readerEnd_;
  terminal::OutputWindow output_;
  std::unique_ptr<terminal::Screen> screen_;
  std::jthread reader_;
  std::jthread waiter_;
};

}  // namespace corvel::server
