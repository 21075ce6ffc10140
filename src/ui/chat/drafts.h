// The store of unsent prompt texts: one text per chat or screen, kept in
// drafts.json beside the desktop's state.json, so a typed text survives
// switching chats, closing the window and a crash.
//
// A change is on disk at once and costs that draft's size, not every
// draft's: it is appended to a journal beside the file (drafts.json.journal,
// one JSON object of one member a line) on the thread that made it. The
// store's own writer thread then writes drafts.json whole, the newest table
// at a time, from each draft's encoded bytes (kept until that draft
// changes), and drops the journal's lines that file holds. Loading reads
// the file, then the journal over it. A draft over kJournalChars is
// journaled as its edit (the span replaced, in UTF-16 units); each
// journal's lines follow a marker of their generation, and a file that
// holds such a draft names the generation it holds, so that an edit the
// file holds is never read again over it. The texts are held as the editor
// holds them: storing a draft of megabytes shares the editor's string.
// A failing write is reported once, until a write succeeds again.
#pragma once

#include <QString>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvel::ui {

class PromptDrafts {
 public:
  // Longer drafts are journaled as their edits (see above).
  static constexpr qsizetype kJournalChars = 64 * 1024;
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
  // Told, on any thread, why a change was not stored on disk: once, until
  // a write of the file succeeds again.
  void setReport(std::function<void(const std::string&)> report);

  std::map<std::string, std::string> texts() const;
  const std::string& path() const { return path_; }

  // Removes the temporaries that writes of the file at `path` cut short (a
  // kill, a crash) left beside it; for the one program that writes it, before its Load.
  static void RemoveLeftovers(const std::string& path);

  // drafts.json in the folder of the state file.
  static std::string PathBeside(const std::string& statePath);

 private:
  explicit PromptDrafts(std::string path) : path_(std::move(path)) {}
  // Appends one change to the journal (under mu_); the error, or "".
  std::string journal(const std::string& key, const QString& was, const QString& text);
  void fail(const std::string& error);
  void succeed();
  // Writes the file from the table's newest state, under writeMu_: the
  // table and its encodings are taken under mu_, where the journal so far
  // is set aside (renamed to ".old") for the file to take its place; the
  // file is encoded and written outside mu_, and then the set-aside journal
  // is removed.
  void write();
  // The writer: whenever the table changed, writes its newest state.
  void writer(std::stop_token stop);

  std::string path_;
  std::string journal_, oldJournal_;  // path_ + ".journal", + ".journal.old"
  mutable std::mutex mu_;
  std::map<std::string, QString> texts_;
  // Each draft's member of the file ("key":"text"), kept until it changes.
  std::map<std::string, std::shared_ptr<const std::string>> encoded_;
  bool folder_ = false;  // the file's folder is known to exist (under mu_)
  // The generation of the lines journaled now, whether its marker is
  // written, and the drafts whose last change is not in the journal (under mu_).
  unsigned long long generation_ = 1;
  bool marked_ = false;
  std::set<std::string> unjournaled_;
  std::mutex reportMu_;
  std::function<void(const std::string&)> report_;
  bool failing_ = false;
  unsigned long long version_ = 0;
  unsigned long long taken_ = 0;  // the newest version taken for writing (under mu_)
  bool writing_ = false;          // the writer is writing what it took (under mu_)
  std::condition_variable_any changed_, done_;
  std::mutex writeMu_;
  unsigned long long written_ = 0;
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace corvel::ui
