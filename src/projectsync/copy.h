// One project copy between two engines, and its one-line summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "projectsync/archive.h"
#include "projectsync/engine.h"
#include "projectsync/plan.h"

namespace corvel::projectsync {

struct Report {
  projectsync::Plan Plan;
  projectsync::Result Result;
  std::string Workspace;  // the target's project folder
  bool Done = false;      // the archive was imported
  // What else happened, for people to read: the copy waited for Git, or
  // started again after the source changed under it.
  std::vector<std::string> Notes;

  std::string Summary() const;
};

void to_json(core::OrderedJson& j, const Report& r);

// Copies `sourceProject` of `source` to `targetProject` of `target`, or
// only plans it with `dryRun`. `report` tells how far the copy got, also
// when it fails.
core::Status Copy(const core::Context& ctx, Engine& source, const std::string& sourceProject, Engine& target,
                  const BaseStore& store, const std::string& targetProject, bool dryRun, Report& report);

// A byte count for people: "1023 B", "1 KB", "1.5 MB", "2.0 GB".
std::string size(std::int64_t n);

}  // namespace corvel::projectsync
