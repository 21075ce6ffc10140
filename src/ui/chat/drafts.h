// The store of unsent prompt texts: one text per chat or screen, written to
// drafts.json beside the desktop's state.json on every change, so a typed
// text survives switching chats, closing the window and a crash.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvel::ui {

class PromptDrafts {
 public:
  // The store for the file at `path` (empty: memory only). A missing or
  // unreadable file gives an empty store; members read before a decoding
  // error are kept. Keys left by interrupted posts ("pending:", "sending:")
  // are folded into the keys they belong to. Nothing is written here.
  static std::shared_ptr<PromptDrafts> Load(std::string path);

  // The draft under the key, or "".
  std::string get(const std::string& key) const;
  // Stores the text (an empty one removes the key) and writes the file
  // when anything changed.
  void set(const std::string& key, const std::string& text);
  // Moves the draft under `from` to `to` (replacing what `to` held).
  void move(const std::string& from, const std::string& to);
  // Writes the file.
  void flush();

  std::map<std::string, std::string> texts() const;
  const std::string& path() const { return path_; }

  // drafts.json in the folder of the state file.
  static std::string PathBeside(const std::string& statePath);
  // The file's bytes for a table: compact, keys in byte order, <, > and &
  // escaped.
  static std::string Encode(const std::map<std::string, std::string>& texts);

 private:
  explicit PromptDrafts(std::string path) : path_(std::move(path)) {}
  // Writes a snapshot taken under mu_ (its number from `version_`); the
  // file itself is written outside mu_, under writeMu_, and a snapshot
  // older than the one already written is dropped.
  void write(std::string bytes, unsigned long long version);

  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> texts_;
  unsigned long long version_ = 0;
  std::mutex writeMu_;
  unsigned long long written_ = 0;
};

}  // namespace corvel::ui
