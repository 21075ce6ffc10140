// The three-way copy plan between a source and a target manifest and the
// checkpoint of their last copy, and the store of checkpoints.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "projectsync/manifest.h"

namespace corvel::projectsync {

struct Plan {
  std::vector<std::string> Copy;
  std::vector<std::string> Conflicts;
  std::vector<std::string> Delete;
  std::vector<std::string> Kept;
  std::vector<std::string> Chats;
  std::vector<std::string> ChatConflicts;
  std::int64_t Bytes = 0;
  std::map<std::string, std::string> SourceHashes;
  std::map<std::string, std::string> TargetHashes;
  // The source's nested work trees (`Manifest::Nested`), which do not
  // travel.
  std::vector<std::string> Nested;
  // The source's folders of Git operations in progress (`Manifest::Left`),
  // which do not travel.
  std::vector<std::string> Left;
  // The Git settings that the configurations this copy writes lose
  // (`Manifest::LeftOut`), each as "<path>: <setting>".
  std::vector<std::string> LeftOut;
  // The program's own files and folders of either side as they lie in
  // either project (relative; "" for the whole project), which this copy
  // neither carries nor writes.
  std::vector<std::string> Withheld;

  // Nothing to write, delete or add (Kept does not count).
  bool Empty() const;
};

void to_json(core::OrderedJson& j, const Plan& p);
core::Status DecodeJSON(const core::Json& j, Plan& out);

// The state both sides had after their last copy.
struct Base {
  std::map<std::string, std::string> Files;  // path to hash
  std::map<std::string, std::string> Chats;  // chat identifier to revision
  bool empty() const { return Files.empty() && Chats.empty(); }
};

void to_json(core::OrderedJson& j, const Base& b);
core::Status DecodeJSON(const core::Json& j, Base& out);

Plan MakePlan(const Manifest& source, const Manifest& target, const Base& base);
Base BaseAfter(const Manifest& source, const Manifest& target, const Base& old, const Plan& plan);

// The key of a pair of folders, the same whichever side comes first.
std::string pairKey(std::string_view idA, std::string_view folderA, std::string_view idB, std::string_view folderB);

// Checkpoints in one JSON file, by pair key. Every read and write of any
// store in the process is serialised.
struct BaseStore {
  std::string Path;

  Base Get(std::string_view idA, std::string_view folderA, std::string_view idB, std::string_view folderB) const;
  core::Status Put(std::string_view idA, std::string_view folderA, std::string_view idB, std::string_view folderB,
                   const Base& base) const;
};

}  // namespace corvel::projectsync
