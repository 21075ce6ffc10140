/*
 * Loads, checks, saves and runs the shell hooks of hooks.json. Reading is lenient and saving
 * strict, both through decodeHooks, so SaveHooks refuses what loadHooks would partly accept.
 * runHooks reloads the file, adds the event name to the payload, picks the hooks whose matcher
 * fits and hands each to runOne, whose exit code decides between context, a block and a note. No
 * table is kept between calls, so a saved file takes effect at the next one.
 */
#include "agent/user_hooks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.h"
#include "platform/devlog.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/powershell.h"
#include "platform/process.h"
#include "platform/workspace_command.h"

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;

// SaveHooks checks against this list, but its error message and hooksTemplate spell the names out
// again, so a new event has to be added in all three places.
constexpr std::string_view eventNames[] = {"PreToolUse", "PostToolUse", "UserPromptSubmit", "Stop"};
constexpr auto defaultTimeout = 60s;
// After a hook ends, output that a child of it keeps open is not waited for
// longer than this.
constexpr auto outputGrace = 1s;

const char* const hooksTemplate =
    "{\n  \"hooks\": {\n    \"PreToolUse\": [],\n    \"PostToolUse\": [],\n    \"UserPromptSubmit\": [],\n"
    "    \"Stop\": []\n  }\n}\n";

bool knownEvent(std::string_view name) {
  return std::find(std::begin(eventNames), std::end(eventNames), name) != std::end(eventNames);
}

// Decodes a hooks document into `out`. Strict decoding refuses unknown
// members and stops at the first problem; lenient decoding ignores unknown
// members, goes on past values of the wrong type and returns the first
// problem it met.
core::Status decodeHooks(const core::Json& doc, hooksTable& out, bool strict) {
  core::Status first;
  // Tells the caller whether to go on: false after a problem in strict mode, true each time in
  // lenient mode, so the early returns that test it are taken only when strict.
  auto note = [&](core::Status st) {
    if (!st && first) first = st;
    return st.has_value() || !strict;
  };
  auto object = [&](const core::Json& j, std::string_view what) {
    if (j.is_object() || j.is_null()) return true;
    note(core::Failure(fmt::format("json: cannot unmarshal {} into {}", j.type_name(), what)));
    return false;
  };

  if (!object(doc, "the hooks file")) return first;
  if (strict && !note(core::CheckKnownKeys(doc, {"hooks"}))) return first;
  const core::Json* events = core::Field(doc, "hooks");
  if (events == nullptr || events->is_null() || !object(*events, "the hooks table")) return first;
  for (auto ev = events->begin(); ev != events->end(); ++ev) {
    std::vector<hookMatcher> matchers;
    if (!ev->is_array() && !ev->is_null()) {
      if (!note(core::Failure(fmt::format("json: cannot unmarshal {} into the matchers of {}", ev->type_name(),
                                          ev.key()))))
        return first;
      continue;
    }
    for (const core::Json& m : ev->is_array() ? *ev : core::Json::array()) {
      hookMatcher matcher;
      if (!object(m, "a matcher")) {
        if (strict) return first;
        continue;
      }
      if (strict && !note(core::CheckKnownKeys(m, {"matcher", "hooks"}))) return first;
      if (!note(core::ReadField(m, "matcher", matcher.Matcher))) return first;
      const core::Json* hooks = core::Field(m, "hooks");
      if (hooks != nullptr && !hooks->is_null() && !hooks->is_array()) {
        if (!note(core::Failure(fmt::format("json: cannot unmarshal {} into the hooks of a matcher",
                                            hooks->type_name()))))
          return first;
      } else if (hooks != nullptr && hooks->is_array()) {
        for (const core::Json& h : *hooks) {
          hookCommand cmd;
          if (!object(h, "a hook")) {
            if (strict) return first;
            matcher.Hooks.push_back(cmd);  // counted, never run
            continue;
          }
          if (strict && !note(core::CheckKnownKeys(h, {"type", "command", "timeout"}))) return first;
          // The braces read all three members before the first is checked, so in lenient mode a
          // bad timeout does not cost the command: {"command":"b","timeout":"soon"} still yields a
          // hook with command b.
          for (auto st : {core::ReadField(h, "type", cmd.Type), core::ReadField(h, "command", cmd.Command),
                          core::ReadField(h, "timeout", cmd.Timeout)}) {
            if (!note(st)) return first;
          }
          matcher.Hooks.push_back(std::move(cmd));
        }
      }
      matchers.push_back(std::move(matcher));
    }
    out.Events.emplace_back(ev.key(), std::move(matchers));
  }
  return first;
}

// The limit of one hook: 60 s for 0, at least 1 s.
std::chrono::seconds hookLimit(long long timeout) {
  // Zero is tested before the lower bound, or it would become 1 s: 0 gives 60 s, -3 and 1 give 1
  // s, 90 gives 90 s.
  if (timeout == 0) return defaultTimeout;
  if (timeout <= 1) return 1s;
  return std::chrono::seconds(timeout);
}

// The environment with NAME set to value (replacing an entry of that name).
void setEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  // The = belongs to the prefix, so that setting CORVEL_WORKSPACE leaves a longer name with the
  // same beginning alone.
  std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

// What one hook left behind. The exit stays -1 when the command could not be run or died from a
// signal; runHooks treats that like other failing codes and turns it into a note.
struct hookRun {
  int exit = -1;
  std::string out;
  std::string err;
  std::optional<core::Error> failure;  // why it did not end with 0
};

hookRun runOne(const core::Context& ctx, std::string_view event, const std::string& folder, const hookCommand& hook,
               const std::string& input) {
  core::Context limited = ctx.WithTimeout(hookLimit(hook.Timeout));
  platform::Command cmd;
  platform::ShellCommand(cmd, hook.Command);
  platform::WorkspaceCommand(cmd, folder, platform::WorkspaceMode(ctx));
  // Assigns the whole environment, so the two setEnv calls have to come after it.
  cmd.env = platform::Environ();
  setEnv(cmd.env, "CORVEL_WORKSPACE", folder);
  setEnv(cmd.env, "CORVEL_HOOK_EVENT", event);
  cmd.input = input;
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  // Its own session: at the limit or on cancel every process the hook
  // started is killed with it.
  cmd.new_session = true;
  cmd.cancel = limited.StopToken();
  cmd.wait_delay = outputGrace;

  hookRun r;
  auto status = cmd.Run();
  r.out = cmd.Stdout();
  r.err = cmd.Stderr();
  if (!status) {
    r.failure = status.error();
  } else {
    if (status->signal == 0) r.exit = status->code;  // killed by a signal: no exit code
    if (!status->Success()) {
      // The context's error goes first: a hook killed at its limit is then reported as context
      // deadline exceeded and not by the signal that ended it.
      if (auto ended = limited.Err()) r.failure = *ended;
      else r.failure = status->Err().error();
    }
  }
  // Has to follow the Err() check, or this cancel could be taken for the reason the hook failed.
  limited.Cancel();
  return r;
}

}  // namespace

std::string HooksPath() {
  auto dir = platform::UserConfigDir();
  if (!dir) return {};
  return *dir + "/corvel/hooks.json";
}

core::Result<std::string> ReadHooks() {
  const std::string path = HooksPath();
  if (path.empty()) return std::string(hooksTemplate);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is copied before further calls can change it. A missing file yields the template, but
    // one that exists and cannot be opened is an error, so it is not shown as empty.
    int err = errno;
    if (err == ENOENT) return std::string(hooksTemplate);
    return core::Failure(fmt::format("open {}: {}", path, core::ErrnoText(err)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return core::Failure(fmt::format("read {}: {}", path, core::ErrnoText(errno)));
  return text;
}

loadedHooks loadHooks() {
  loadedHooks out;
  const std::string path = HooksPath();
  if (path.empty()) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    if (err != ENOENT) out.err = core::Error(fmt::format("open {}: {}", path, core::ErrnoText(err)));
    return out;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    out.err = core::Error(fmt::format("read {}: {}", path, core::ErrnoText(errno)));
    return out;
  }
  auto doc = core::Parse(text);
  // A text that does not parse leaves the table empty; one that parses with problems keeps the
  // decoded part next to the error. HookCount uses that part, runHooks does not.
  core::Status st = doc ? decodeHooks(*doc, out.table, false) : core::Status(core::Unexpected(doc.error()));
  if (!st) out.err = core::Error::Wrap(path, st.error());
  return out;
}

// The checks come before the first write, so a refused text leaves the stored file as it was. The
// decoded table serves the checks alone; what is written is the caller's text.
core::Status SaveHooks(std::string_view text) {
  auto invalid = [](const core::Error& e) { return core::Unexpected(core::Error::Wrap("Not valid hooks JSON", e)); };
  auto doc = core::Parse(text);
  if (!doc) return invalid(doc.error());
  hooksTable table;
  if (auto st = decodeHooks(*doc, table, true); !st) return invalid(st.error());

  for (const auto& [event, matchers] : table.Events) {
    if (!knownEvent(event)) {
      return core::Failure(fmt::format("Unknown event {}: use PreToolUse, PostToolUse, UserPromptSubmit, Stop",
                                       core::Quote(event)));
    }
    for (const hookMatcher& m : matchers) {
      if (!m.Matcher.empty() && m.Matcher != "*") {
        RE2 pattern(m.Matcher, RE2::Quiet);
        if (!pattern.ok()) {
          return core::Failure(fmt::format("{}: matcher {} is not a valid pattern", event, core::Quote(m.Matcher)));
        }
      }
      for (const hookCommand& h : m.Hooks) {
        // An empty type stands for command. runHooks repeats this test, because a file edited by
        // hand does not pass through here.
        if ((!h.Type.empty() && h.Type != "command") || core::TrimSpace(h.Command).empty()) {
          return core::Failure(fmt::format("{}: each hook needs \"type\": \"command\" and a command", event));
        }
      }
    }
  }

  const std::string path = HooksPath();
  if (path.empty()) return core::Failure("No configuration folder");
  if (auto st = platform::MakeFolders(path.substr(0, path.rfind('/')), 0700); !st) return st;
  return platform::WriteFileAtomic(path, text, 0600);
}

int HookCount() {
  loadedHooks loaded = loadHooks();
  int n = 0;
  for (const auto& [event, matchers] : loaded.table.Events) {
    for (const hookMatcher& m : matchers) n += static_cast<int>(m.Hooks.size());
  }
  return n;
}

bool hookMatches(std::string_view matcher, std::string_view subject) {
  if (matcher.empty() || matcher == "*") return true;
  // The group keeps the anchors outside the alternatives: edit_file|apply_patch would otherwise
  // read as ^edit_file or apply_patch$.
  RE2 pattern("^(?:" + std::string(matcher) + ")$", RE2::Quiet);
  return pattern.ok() && RE2::FullMatch(subject, pattern);
}

HookResult runHooks(const core::Context& ctx, std::string_view event, std::string_view subject,
                    const core::Json& payload) {
  HookResult result;
  loadedHooks loaded = loadHooks();
  if (loaded.err) {
    // With a broken file no hook runs, not even one that decoded, and the result does not block.
    result.notes.push_back(loaded.err->Message());
    return result;
  }
  // Works on a copy, and a payload that is not an object becomes an empty one, because the event
  // name needs an object to go into.
  core::Json body = payload.is_object() ? payload : core::Json::object();
  body["hook_event_name"] = std::string(event);
  const std::string input = core::Marshal(body);
  std::string folder;
  if (const core::Json* cwd = core::Field(body, "cwd"); cwd != nullptr && cwd->is_string()) {
    folder = cwd->get<std::string>();
  }

  for (const auto& [name, matchers] : loaded.table.Events) {
    if (name != event) continue;
    for (const hookMatcher& m : matchers) {
      if (!hookMatches(m.Matcher, subject)) continue;
      for (const hookCommand& hook : m.Hooks) {
        if ((!hook.Type.empty() && hook.Type != "command") || core::TrimSpace(hook.Command).empty()) continue;
        // Hooks run in turn and a block does not end the loop, so later hooks still add reasons,
        // context and notes.
        hookRun r = runOne(ctx, event, folder, hook, input);
        platform::Devf("hooks", "{} {} on {}: exit {}", event, core::Quote(hook.Command), subject, r.exit);
        if (r.exit == 0) {
          std::string_view out = core::TrimSpace(r.out);
          if (!out.empty()) result.context += std::string(out) + "\n";
        } else if (r.exit == 2) {
          result.blocked = true;
          result.reason += std::string(core::TrimSpace(r.err)) + "\n";
        } else {
          std::string text(core::TrimSpace(r.err));
          // The hook's own standard error wins; the failure text, such as exit status 1, fills in
          // when it wrote none.
          if (text.empty() && r.failure) text = r.failure->Message();
          result.notes.push_back(fmt::format("Hook {} failed ({}): {}", core::Quote(hook.Command), event,
                                             platform::DevText(text, 300)));
        }
      }
    }
  }
  // Each part was added with a newline behind it; trimming drops the last one, so two reasons
  // become two lines without an empty third.
  result.reason = std::string(core::TrimSpace(result.reason));
  result.context = std::string(core::TrimSpace(result.context));
  return result;
}

}  // namespace corvel::agent
