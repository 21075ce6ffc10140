// The store of unsent prompt texts: one text per chat or screen, written to
// drafts.json beside the desktop's state.json on every change, so a typed
// text survives switching chats, closing the window and a crash. Changes
// are encoded and written by the store's own writer thread, the newest
// table at a time, so a change never waits for the disk. The texts are
// held as the editor holds them: storing a draft of megabytes shares the
// editor's string, and only the writer converts it to UTF-8.
#pragma once

#include <QString>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  QString draft(const std::string& key) const;
  // Stores the text (an empty one removes the key) and, when anything
  // changed, has the writer write the file.
  void set(const std::string& key, const std::string& text);
  void setDraft(const std::string& key, const QString& text);
  // Moves the draft under `from` to `to` (replacing what `to` held).
  void move(const std::string& from, const std::string& to);
  // Writes the file now.
  void flush();
  // Waits until the writer has written every change made so far.
  void settle();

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
  // The writer: whenever the table changed, encodes and writes its newest
  // state; asked to stop, it still writes a change not yet written.
  void writer(std::stop_token stop);

  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, QString> texts_;
  unsigned long long version_ = 0;
  unsigned long long taken_ = 0;  // the newest version taken for writing (under mu_)
  bool writing_ = false;          // the writer is writing what it took (under mu_)
  std::condition_variable_any changed_, done_;
  std::mutex writeMu_;
  unsigned long long written_ = 0;
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace corvel::ui
