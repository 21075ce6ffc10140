// Context windows learned per connection and model: from a provider's
// overflow message, from Claude Code's report and from model lists. Kept
// in context-windows.json in the user's configuration folder.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvel::agent {

// A table of learned windows backed by one JSON file (an object from
// "<connection>|<model>" to a positive window). The file is read once,
// before the first lookup or learn; an empty path keeps the table in
// memory only.
class WindowTable {
 public:
  explicit WindowTable(std::string path) : path_(std::move(path)) {}

  // The window learned for the connection and model, or 0.
  long long lookup(std::string_view connection_id, std::string_view model);
  // Records a positive window and rewrites the file when it changed.
  // Failures to write are silent: the value stays in memory.
  void learn(std::string_view connection_id, std::string_view model, long long window);

 private:
  void loadOnce();

  const std::string path_;
  std::once_flag loaded_;
  std::mutex mu_;  // guards windows_ and version_
  std::map<std::string, long long, std::less<>> windows_;
  std::uint64_t version_ = 0;  // changes of the table so far
  std::mutex writeMu_;         // one file write at a time; guards written_
  std::uint64_t written_ = 0;  // version of the last table written
};

// The file's full path, or "" when the configuration folder is unknown.
std::string windowsPath();

// The process's table (path taken at first use).
WindowTable& learnedWindows();

// Shorthands on the process's table.
void learnWindow(std::string_view connection_id, std::string_view model, long long window);
long long learnedContextWindow(std::string_view connection_id, std::string_view model);

}  // namespace corvel::agent
