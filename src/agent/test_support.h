// Set-ups shared by the engine's tests: the user answering approvals, and
// the fake Claude Code program.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/app.h"
#include "agent/auto_review.h"
#include "core/json.h"
#include "kit/event_log.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"

namespace corvel::agent {

// An emitter standing for the user: it records every event in `log` and
// answers each approval request with `allow` at once, keeping the request's
// preview in `shown` when one is given.
inline Emitter answeringUser(App& app, testkit::EventLog& log, bool allow,
                             std::vector<std::string>* shown = nullptr) {
  return [&app, record = log.Emitter(), allow, shown](std::string_view kind, const EventValue& value) {
    record(kind, value);
    if (kind != "approval") return;
    const auto& fields = std::get<TextMap>(value);
    if (shown) shown->push_back(fields.at("preview"));
    app.Approve(fields.at("id"), allow);
  };
}

// A chat in "auto" approval mode on "chat-model" with effort "high", whose
// approvals go to a fresh automatic review.
inline void autoReviewed(Config& cfg, const std::string& workspace) {
  cfg.Model = "chat-model";
  cfg.Effort = "high";
  cfg.Workspace = workspace;
  cfg.ApprovalMode = "auto";
  cfg.ContextKey = "chat-1";
  cfg.Review = std::make_shared<ReviewSession>();
}

// The fake Claude Code program for one test: first on PATH, reading its
// scenario from the test's folder and writing its record there.
class FakeClaude {
 public:
  explicit FakeClaude(const testkit::TempDir& dir)
      : dir_(dir),
        path_("PATH", searchPath().c_str()),
        scenario_("FAKE_CLAUDE_SCENARIO", (dir / "scenario.json").c_str()),
        record_("FAKE_CLAUDE_RECORD", (dir / "record.jsonl").c_str()),
        launcher_("CORVEL_PROJECT_LAUNCHER", "") {}

  // The steps the fake plays: lines to read and lines to write.
  void Scenario(const core::Json& steps) const { dir_.Write("scenario.json", steps.dump()); }

  // The fake's record as written: its start line, then what it read and did.
  std::string RecordText() const { return dir_.Read("record.jsonl"); }
  std::vector<core::Json> Record() const {
    std::vector<core::Json> lines;
    std::istringstream in(RecordText());
    for (std::string line; std::getline(in, line);) lines.push_back(core::Json::parse(line));
    return lines;
  }

 private:
  // PATH with the fake's folder in the build (CORVEL_BINARY_DIR) first.
  static std::string searchPath() {
    const char* path = std::getenv("PATH");
    const char* bin = std::getenv("CORVEL_BINARY_DIR");
    if (bin == nullptr) {
      ADD_FAILURE() << "CORVEL_BINARY_DIR is not set: the fake Claude Code cannot be found";
      return path ? path : "";
    }
    return std::string(bin) + "/fake-claude:" + (path ? path : "");
  }

  const testkit::TempDir& dir_;
  testkit::ScopedEnv path_, scenario_, record_, launcher_;
};

}  // namespace corvel::agent
