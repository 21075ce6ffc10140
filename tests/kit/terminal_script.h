// The model's terminal sessions that the "auto" mode tests of both programs
// play. In the first, read-only lines run unasked at the shell's empty
// prompt in the workspace, the line after a command that printed terminal
// queries reaches the shell exactly, and once a program holds the terminal
// or any line was approved every line is reviewed. In the second, after
// each setting of the shell's prompt machinery that a reviewer allows, a
// read-only line is reviewed and refused; and a line sent while `less`
// holds a terminal is reviewed as typed to `less` in its folder.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "kit/fake_model_server.h"

namespace corvel::testkit {

// The file in the workspace whose text is terminal queries.
inline constexpr const char* kQueriesFile = "queries.txt";
inline constexpr const char* kQueries = "\x1b[6n\x1b[?1$p\x1b[c\x1b[5n";

struct TerminalStep {
  std::string tool;
  core::Json args;
  bool reviewed;  // the step's call goes to the reviewer
  // The model sends the call once the output shows `shown` this many times
  // (as a person waits for a prompt).
  int times = 0;
  // bash's fresh prompt, "bash-5.2$ " after readline turns bracketed paste
  // on; a prompt drawn again on a resize lacks it.
  std::string shown = "\x1b[?2004hbash-";
  // The reviewer denies the call (the user is then asked, and refuses).
  bool denied = false;
};

inline std::vector<TerminalStep> AutoTerminalSteps() {
  using core::Json;
  return {
      {"terminal_tabs", {{"action", "open"}}, false},
      // Output means the shell has printed its first prompt.
      {"terminal_read", {{"offset", 0}, {"wait_ms", 5000}, {"max_bytes", nullptr}}, false},
      {"terminal_command", {{"command", "echo clean-one"}, {"wait_ms", 0}}, false, 1},
      {"terminal_command", {{"command", std::string("cat ") + kQueriesFile}, {"wait_ms", 0}}, false, 2},
      {"terminal_command", {{"command", "echo clean-two"}, {"wait_ms", 0}}, false, 3},
      {"terminal_command", {{"command", "python3 -q"}, {"wait_ms", 0}}, true, 4},
      // Read-only as a shell line, but the REPL takes it.
      {"terminal_command", {{"command", "ls /"}, {"wait_ms", 0}}, true, 1, ">>> "},
      {"terminal_keys", {{"keys", Json::array({"Ctrl+D"})}}, true, 2, ">>> "},
      // Back at the prompt, which the model's keys may have changed.
      {"terminal_command", {{"command", "echo after-repl"}, {"wait_ms", 0}}, true, 5},
      {"terminal_command", {{"command", "cd .."}, {"wait_ms", 0}}, true, 6},
      {"terminal_command", {{"command", "ls"}, {"wait_ms", 0}}, true, 7},
      {"terminal_command", {{"command", "cd -"}, {"wait_ms", 0}}, true, 8},
  };
}

// The folder in the workspace that a read-only line of the prompt-settings
// session would remove, had a changed prompt eaten its "cat ".
inline constexpr const char* kVictim = "victim";
inline constexpr const char* kVictimLine = "cat rm -rf victim";
// The folder and file the pager shows in that session.
inline constexpr const char* kPagerFolder = "sub";
inline constexpr const char* kPagerFile = "notes.txt";
inline constexpr const char* kPagerText = "a-note-for-the-pager";

// Settings of the shell's prompt machinery, each a line a reviewer allows.
inline std::vector<std::string> PromptSettings() {
  const std::string reader = "$(head -c4 >/dev/null)";
  return {
      "PS1='" + reader + "\\w \\$ '",
      "PS0='" + reader + "'",
      "PROMPT_COMMAND+='; : " + reader + "'",
      "trap ': " + reader + "' DEBUG",
      "bind -x '\"\\C-x\": rm -rf victim'",
      "bind '\"\\r\": \"\\C-a\\C-d\\C-d\\C-d\\C-d\\C-j\"'",
      "set -x",
      "declare -p PROMPT_COMMAND",
  };
}

// First `less` holds a terminal in kPagerFolder and a read-only line is
// sent (reviewed, denied, refused); then, in a fresh terminal for each
// prompt setting: the setting (allowed), kVictimLine (reviewed, denied,
// refused), and the terminal is closed (allowed).
inline std::vector<TerminalStep> PromptSettingSteps() {
  using core::Json;
  auto line = [](const std::string& command) { return Json{{"command", command}, {"wait_ms", 0}}; };
  std::vector<TerminalStep> steps = {
      {"terminal_tabs", {{"action", "open"}}, false},
      {"terminal_command", line(std::string("cd ") + kPagerFolder + " && less " + kPagerFile), true, 1},
      {"terminal_command", line("ls"), true, 1, kPagerText, true},
      {"terminal_tabs", {{"action", "close"}}, true},
  };
  for (const std::string& setting : PromptSettings()) {
    steps.push_back({"terminal_tabs", {{"action", "open"}}, false});
    steps.push_back({"terminal_command", line(setting), true});
    steps.push_back({"terminal_command", line(kVictimLine), true, 0, "", true});
    steps.push_back({"terminal_tabs", {{"action", "close"}}, true});
  }
  return steps;
}

// How many times `output` holds `text`.
inline int Count(const std::string& output, const std::string& text) {
  int n = 0;
  for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
  return n;
}

// The model's calls on the ChatGPT backend, each reviewed one followed by
// the reviewer's consent, then the model's last answer (the reviewer's
// consent again). A call that waits for prompts is sent once
// `output` (the terminal's output so far) shows them, as a person would
// wait; at most 20 s.
inline void EnqueueTerminalSteps(FakeModelServer& fake, const std::vector<TerminalStep>& steps,
                                 std::function<std::string()> output) {
  const std::string_view path = FakeModelServer::kResponsesPath;
  int n = 0;
  for (const TerminalStep& s : steps) {
    const std::string id = "call_" + std::to_string(++n);
    Reply call = Reply::Responses(
        {responses::Completed(core::Json::array({responses::FunctionCall(id, s.tool, s.args.dump(), "fc_" + id)}))});
    if (s.times > 0) {
      call.hold = [output, want = s.times, shown = s.shown](const std::stop_token& stop) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
          if (Count(output(), shown) >= want) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
      };
    }
    fake.Enqueue(std::move(call), path);
    if (s.reviewed && s.denied) {
      fake.Enqueue(responses::Text(R"({"outcome":"deny","risk_level":"high","rationale":"Not asked for."})"), path);
    } else if (s.reviewed) {
      fake.Enqueue(responses::Text(R"({"outcome":"allow"})"), path);
    }
  }
  fake.Enqueue(responses::Text("Done."), path);
}

// Whether a review request showed the reviewer that a line is typed to
// `less` running in `folder`.
inline bool ReviewerWasToldOfThePager(const FakeModelServer& fake, const std::string& folder) {
  for (const RecordedRequest& r : fake.Requests()) {
    if (r.path != FakeModelServer::kResponsesPath || r.json.value("model", "") != "codex-auto-review") continue;
    if (r.body.find("the text goes to less, the program that holds it") != std::string::npos &&
        r.body.find(folder) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The backend's requests in order: "C" for the chat's model, "R" for a review.
inline std::string RequestKinds(const FakeModelServer& fake) {
  std::string kinds;
  for (const RecordedRequest& r : fake.Requests()) {
    if (r.path != FakeModelServer::kResponsesPath) continue;
    kinds += r.json.value("model", "") == "codex-auto-review" ? 'R' : 'C';
  }
  return kinds;
}

inline std::string ExpectedKinds(const std::vector<TerminalStep>& steps) {
  std::string kinds;
  for (const TerminalStep& s : steps) kinds += s.reviewed ? "CR" : "C";
  return kinds + "C";
}

}  // namespace corvel::testkit
