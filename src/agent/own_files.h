// The program's own files as the agent's tools meet them: the folders whose
// files the program itself reads and runs (an edit there is never passed
// unreviewed), and the credential files that no file tool opens and no
// unreviewed command names.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {

// The path (absolute) with the links of its existing part resolved and the
// missing rest as written.
std::string resolvedAsFarAsExists(const std::string& path);

// Whether the absolute, clean `path` is `folder` or lies below it.
bool pathWithin(std::string_view path, std::string_view folder);

// The program's own files, each resolved as far as it exists: the "corvel"
// folder of the configuration folder (hooks, accounts), the key file, and
// the data folder `dataDir` when one is given.
std::vector<std::string> programPaths(std::string_view dataDir);

// Claude Code's configuration folder: $CLAUDE_CONFIG_DIR, else ".claude"
// in the home folder.
core::Result<std::string> claudeConfigDir();

// The data folder of the run whose tool context `ctx` is ("" without one).
std::string runDataDir(const core::Context& ctx);

// The program's credential files, taken from the environment when made:
// in the "corvel" folder of the configuration folder the ChatGPT profiles
// (openai.json, openai-<hex>.json), the key of every protected secret
// (secret.key), the paired server's token (remote-server.json) and the
// phone remote's TLS key (remote/server.key); Claude Code's credentials
// (.credentials.json in its configuration folder and in ~/.claude); and in
// the data folder, when one is given, the TLS key (server.key), the
// settings with their API keys (config.json) and the paired devices'
// tokens (state.json and its journal).
class CredentialFiles {
 public:
  explicit CredentialFiles(std::string_view dataDir);

  // Whether `path` (absolute) is one of them: by its folder and name (the
  // temporary name the program's writer gives one too), links resolved as
  // far as they exist, or as the same file (a link of any kind to one of
  // them).
  bool Holds(const std::string& path) const;
  // Whether the file open on `fd` is one of them: by its device and inode,
  // or by the folder and name the kernel gives the opened file.
  bool HoldsOpened(int fd) const;

  // Every one as an absolute path (its folder resolved as far as it
  // exists), with the program's writer's temporary names for it and the
  // ChatGPT profiles as patterns ("openai-*.json"): for the permission
  // rules of another program.
  std::vector<std::string> Patterns() const;

 private:
  struct Folder {
    std::string path;  // resolved as far as it exists
    std::vector<std::string_view> names;
    bool profiles = false;  // also openai-<hex>.json
  };
  bool named(const std::string& resolved) const;

  std::vector<Folder> folders_;
  std::vector<std::pair<dev_t, ino_t>> files_;  // those that exist
};

// The error of a file tool asked for a credential file.
core::Error credentialRefusal(std::string_view path);

// The text of the file (see fileText) that a file tool reads at the
// checked path `path`, `named` as the model named it: the file is opened
// once and the opened file judged, so a name that leads to one of the
// credential files of the run's data folder since its check fails with
// credentialRefusal instead.
core::Result<std::string> toolFileText(const core::Context& ctx, std::string_view named, const std::string& path);

// The fence of anything that would load `path` (absolute) for the agent: it
// fails with credentialRefusal when `path` is one of the credential files of
// the data folder `dataDir` (see CredentialFiles).
core::Status refuseCredentialFile(std::string_view dataDir, const std::string& path);
// The same for a file opened from `path` on `opened` (-1: none): it fails
// when either the name or the opened file is one of them.
core::Status refuseCredentialFile(std::string_view dataDir, const std::string& path, int opened);

}  // namespace corvel::agent
