#include "server/terminals.h"

#include "core/core.h"
#include "core/text.h"
#include "remoteapi/terminal_text.h"

namespace corvel::server {

core::Result<std::shared_ptr<serverTerminal>> serverTerminal::start(const core::Context& ctx,
                                                                    const std::string& folder,
                                                                    terminal::NativeHost* host) {
  std::shared_ptr<serverTerminal> t(new serverTerminal());
  t->ctx_ = ctx.WithCancel();
  auto file = terminal::NewTerminalProcess(t->ctx_, folder, host);
  if (!file) {
    t->ctx_.Cancel();
    return core::Unexpected(file.error());
  }
  t->file_ = std::move(*file);
  t->id_ = core::Identifier().substr(0, 16);
  t->dir_ = folder;
  serverTerminal* self = t.get();
  t->screen_ = std::make_unique<terminal::Screen>(terminal::kStartColumns, terminal::kStartRows,
                                                  [self](std::string_view reply) { (void)self->file_->Answer(reply); });
  t->reader_ = std::jthread([self] { self->readLoop(); });
  t->waiter_ = std::jthread([self] { self->waitLoop(); });
  return t;
}

serverTerminal::~serverTerminal() {
  close();
  if (reader_.joinable()) reader_.join();
  if (waiter_.joinable()) waiter_.join();
}

void serverTerminal::readLoop() {
  char buf[8192];
  for (;;) {
    auto n = file_->Read(buf);
    if (!n) break;
    const std::string_view bytes(buf, *n);
    // Kept before the screen is fed: what the screen shows is always in
    // what a read returns.
    {
      std::lock_guard lock(mu_);
      output_.Append(bytes);
    }
    screen_->Write(bytes);
  }
  {
    std::lock_guard lock(mu_);
    readerEnded_ = true;
  }
  readerEnd_.notify_all();
}

void serverTerminal::waitLoop() {
  const int code = file_->Wait();
  std::unique_lock lock(mu_);
  // What the shell wrote before it ended is read first, so a wait for its
  // exit sees its last output. A job left running can hold the terminal
  // open, so the wait for the reader is short.
  readerEnd_.wait_for(lock, std::chrono::milliseconds(500), [this] { return readerEnded_; });
  exit_ = code;
  lock.unlock();
  done_.request_stop();
}

core::Status serverTerminal::write(std::string_view text) {
  // Writers never interleave; one that waits behind a blocked writer for
  // long gives up (the process's own write gives up the same way).
  std::unique_lock lock(writeMu_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(5))) {
    return core::Failure("The terminal is not reading its input; try again later");
  }
  auto n = file_->Write(text);
  if (!n) return core::Unexpected(n.error());
  return {};
}

core::Result<bool> serverTerminal::writeCommand(std::string_view line,
                                                const std::function<bool(const std::string& cwd)>& admit) {
  std::unique_lock lock(writeMu_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(5))) {
    return core::Failure("The terminal is not reading its input; try again later");
  }
  return file_->WriteCommand(line, admit);
}

core::OrderedJson serverTerminal::read(std::int64_t offset, std::int64_t limit) {
  remoteapi::TerminalOutput out;
  {
    std::lock_guard lock(mu_);
    terminal::OutputWindow::Slice slice = output_.Read(offset, limit);
    out.bytes = std::move(slice.bytes);
    out.next = slice.next;
    out.first = output_.First();
    out.total = output_.Total();
    out.exit = exit_;
  }
  out.session = id_;
  out.cwd = dir_;
  return remoteapi::TerminalOutputJSON(out);
}

std::string serverTerminal::capture() { return screen_->Capture(); }

core::Status serverTerminal::resize(int columns, int rows) {
  if (auto st = file_->Resize(columns, rows); !st) return st;
  screen_->Resize(columns, rows);
  return {};
}

void serverTerminal::close() {
  ctx_.Cancel();
  (void)file_->Close();
}

std::pair<std::string, bool> serverTerminal::window() {
  std::lock_guard lock(mu_);
  return {output_.Bytes(), exit_.has_value()};
}

std::int64_t serverTerminal::total() {
  std::lock_guard lock(mu_);
  return output_.Total();
}

}  // namespace corvel::server
