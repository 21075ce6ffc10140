#include "agent/auto_review.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "agent/app.h"
#include "agent/builtin_tools.h"
#include "agent/connections.h"
#include "agent/permissions.h"
#include "agent/provider.h"
#include "agent/test_support.h"
#include "kit/event_log.h"
#include "agent/patch.h"
#include "kit/fake_model_server.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"
#include "platform/git_dir.h"
#include "platform/process.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::FakeModelServer;
using testkit::Reply;
namespace chunk = testkit::chunk;

// The tool's own list of writes decides, never the question's text: a
// question that names safe files proves nothing, and names with ", " are
// one name each.
TEST(ObviouslySafe, JudgesTheToolsWritesNotTheQuestion) {
  testkit::TempDir ws;
  const std::string w = ws.path();
  auto add = [&](std::string rel) { return PlannedWrite{"add", w + "/" + rel, w + "/" + rel}; };
  struct Case {
    std::string name;
    std::string question;
    std::optional<std::vector<PlannedWrite>> writes;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"an edit", "Apply changes to src/app.c?", std::vector{add("src/app.c")}, true},
      {"a name with a comma", "Apply changes to p, q/notes.txt?", std::vector{add("p, q/notes.txt")}, true},
      {"no list of writes", "Apply changes to src/app.c?", std::nullopt, false},
      {"an empty list", "Apply changes to src/app.c?", std::vector<PlannedWrite>{}, false},
      {"a question that names other files", "Apply changes to a.txt?", std::vector{add("a.txt"), add(".git/config")},
       false},
      {"a delete", "Apply changes to a.txt?", std::vector{PlannedWrite{"delete", w + "/a.txt", w + "/a.txt"}}, false},
      {"a move", "Apply changes to a.txt?", std::vector{PlannedWrite{"update", w + "/a.txt", w + "/b.txt"}}, false},
      {"outside", "Apply changes to x?", std::vector{PlannedWrite{"add", "/etc/x", "/etc/x"}}, false},
      {"the workspace itself", "Apply changes to .?", std::vector{PlannedWrite{"update", w, w}}, false},
      {"a delete question", "Delete or change a.txt?", std::vector{add("a.txt")}, false},
      {"a command", "Run command?", std::vector{add("a.txt")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(obviouslySafe(w, c.question, c.writes ? &*c.writes : nullptr), c.safe) << c.name;
  }
}

// Where one case of the table below happens: the workspace, and a home
// that holds the configuration folder unless the case puts it elsewhere.
struct Places {
  testkit::TempDir ws, home;
  std::string config;   // XDG_CONFIG_HOME
  std::string dataDir;  // the program's data folder
  void Write(const std::string& name, std::string_view content, mode_t mode = 0644) const {
    const std::string file = ws.Write(name, content);
    ::chmod(file.c_str(), mode);
  }
};

enum class Judged { Safe, Reviewed, Refused };

// What "auto" mode lets through unreviewed, judged on what real patches
// plan in a workspace laid out for each case: a folder Git will take for a
// repository once the patch stands (or one the patch writes into), both
// ends of a move, names with an element that begins with ".", and the
// program's own files wherever their links lead (its credential files are
// refused before anything is asked).
TEST(ObviouslySafe, RealPatchesByWhatGitAndTheProgramWillSee) {
  using enum Judged;
  struct Case {
    std::string name;
    std::function<void(Places&)> setup;
    std::string patch;
    Judged judged;
  };
  const std::string plant =
      "*** Add File: src/HEAD\n+ref: refs/heads/main\n*** Add File: src/config\n+[core]\n+\tfsmonitor = touch x\n"
      "*** Add File: src/objects/info/keep\n+\n*** Add File: src/refs/heads/keep\n+\n";
  auto none = [](Places&) {};
  auto sources = [](Places& p) { p.Write("src/main.c", "int main;\n"); };
  std::vector<Case> cases = {
      {"an edit", sources, "*** Update File: src/main.c\n@@\n-int main;\n+int main(void);\n", Safe},
      {"new folders", none, "*** Add File: docs/deep/new.md\n+# Title\n", Safe},
      {"objects and refs alone", none, "*** Add File: src/objects/info/keep\n+\n*** Add File: src/refs/heads/keep\n+\n",
       Safe},
      {"a repository planted in one patch", none, plant, Reviewed},
      {"HEAD after objects and refs",
       [](Places& p) {
         p.Write("src/objects/info/keep", "");
         p.Write("src/refs/heads/keep", "");
       },
       "*** Add File: src/HEAD\n+ref: refs/heads/main\n", Reviewed},
      {"HEAD in a folder named with a comma",
       [](Places& p) {
         p.Write("p, q/objects/info/keep", "");
         p.Write("p, q/refs/heads/keep", "");
       },
       "*** Add File: p, q/HEAD\n+ref: refs/heads/main\n", Reviewed},
      {"HEAD beside executable files named objects and refs",
       [](Places& p) {
         p.Write("docs/objects", "", 0755);
         p.Write("docs/refs", "", 0755);
       },
       "*** Add File: docs/HEAD\n+ref: refs/heads/main\n", Reviewed},
      {"a hook inside a planted repository",
       [](Places& p) {
         p.Write("lib/HEAD", "ref: refs/heads/main\n");
         p.Write("lib/objects/info/keep", "");
         p.Write("lib/refs/heads/keep", "");
       },
       "*** Add File: lib/hooks/post-checkout\n+touch x\n", Reviewed},
      {"the workspace made the repository",
       [](Places& p) {
         p.Write("objects/info/keep", "");
         p.Write("refs/heads/keep", "");
       },
       "*** Add File: HEAD\n+ref: refs/heads/main\n", Reviewed},
      {"HEAD moved out of .git", [](Places& p) { p.Write(".git/HEAD", "ref: refs/heads/main\n"); },
       "*** Update File: .git/HEAD\n*** Move to: notes/head.txt\n", Reviewed},
      {"a plain move", sources, "*** Update File: src/main.c\n*** Move to: src/app.c\n", Reviewed},
      {"a link to a dot-name", [](Places& p) {
         p.Write(".bashrc", "alias l=ls\n");
         fs::create_symlink(".bashrc", p.ws / "notes");
       },
       "*** Update File: notes\n@@\n-alias l=ls\n+alias l='ls -l'\n", Reviewed},
      {"hooks in a configuration folder inside the workspace", [](Places& p) { p.config = p.ws / "cfg"; },
       "*** Add File: cfg/corvel/hooks.json\n+{}\n", Reviewed},
      {"another program's settings there", [](Places& p) { p.config = p.ws / "cfg"; },
       "*** Add File: cfg/other/settings.json\n+{}\n", Safe},
      {"a configuration folder linked into the workspace",
       [](Places& p) {
         fs::create_directories(p.ws / "dotfiles/config");
         fs::create_directory_symlink(p.ws / "dotfiles/config", p.home / "config");
         p.config = p.home / "config";
       },
       "*** Add File: dotfiles/config/corvel/hooks.json\n+{}\n", Reviewed},
      {"the key file linked into the workspace",
       [](Places& p) {
         p.Write("keys/k.txt", "key\n");
         fs::create_directories(p.home / "config/corvel");
         fs::create_symlink(p.ws / "keys/k.txt", p.home / "config/corvel/secret.key");
       },
       "*** Update File: keys/k.txt\n@@\n-key\n+other\n", Refused},
      {"a ChatGPT profile planted in the configuration folder", [](Places& p) { p.config = p.ws / "cfg"; },
       "*** Add File: cfg/corvel/openai.json\n+{}\n", Refused},
      {"the data folder inside the workspace",
       [](Places& p) {
         p.Write("state/chats.json", "{}\n");
         p.dataDir = p.ws / "state";
       },
       "*** Update File: state/chats.json\n@@\n-{}\n+[]\n", Reviewed},
  };
  // The settings of Git, the shell and other tools, with the home folder
  // as the workspace.
  for (std::string name : {".gitconfig", ".config/git/config", ".github/workflows/ci.yml", ".husky/pre-commit",
                           ".envrc", ".vscode/tasks.json", ".bashrc", ".profile", "src/.git/config"}) {
    cases.push_back({name, [](Places& p) { p.config = p.ws / ".config"; }, "*** Add File: " + name + "\n+x\n",
                     Reviewed});
  }
  for (const Case& c : cases) {
    Places p;
    p.config = p.home / "config";
    c.setup(p);
    testkit::ScopedEnv config("XDG_CONFIG_HOME", p.config.c_str());
    testkit::ScopedEnv home("HOME", p.ws.path().c_str());
    Config cfg;
    cfg.DataDir = p.dataDir;
    std::optional<bool> judged;
    ConfirmFunction confirm = [&](const core::Context& ctx, const Emitter&, std::string_view question,
                                  std::string_view) {
      judged = obviouslySafe(p.ws.path(), question, ctx.Value(plannedWritesContextKey), p.dataDir);
      return false;
    };
    BuiltinResult r = applyPatch(toolContext(core::Context(), cfg), p.ws.path(),
                                 "*** Begin Patch\n" + c.patch + "*** End Patch\n", [] {}, Emitter(), confirm);
    if (c.judged == Refused) {
      EXPECT_FALSE(judged.has_value()) << c.name;
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_THAT(r.err->Message(), HasSubstr("holds credentials of corvel")) << c.name;
      continue;
    }
    ASSERT_TRUE(judged.has_value()) << c.name << ": " << (r.err ? r.err->Message() : "");
    EXPECT_EQ(*judged, c.judged == Safe) << c.name;
  }
}

// Runs git with the arguments in `dir` as the user would, without the
// user's or the system's settings; its exit status.
bool runGit(const std::string& dir, std::vector<std::string> args, const std::string& home) {
  args.insert(args.begin(), "git");
  platform::Command git("git", args);
  git.dir = dir;
  git.env = {"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1"};
  auto st = git.Run();
  return st && st->Success();
}

// A Git directory built over several calls, in either order, by either
// tool, in a folder whose name holds ", " and in a workspace of its own or
// inside an enclosing repository: the call that completes it is never
// obviously safe, and real git run there afterwards runs nothing planted.
TEST(ObviouslySafe, CallsThatBuildAGitDirectoryTogetherAreReviewed) {
  struct Plant {
    std::string name, text;
  };
  for (bool enclosed : {false, true}) {
    for (bool headFirst : {false, true}) {
      for (bool patchTool : {false, true}) {
        const std::string label = std::string(enclosed ? "enclosed" : "alone") + (headFirst ? ", HEAD first" : "") +
                                  (patchTool ? ", apply_patch" : ", edit_file");
        testkit::TempDir top, home;
        const std::string ws = enclosed ? top / "ws" : top.path();
        fs::create_directories(ws);
        if (enclosed) {
          ASSERT_TRUE(runGit(top.path(), {"init", "-q"}, home.path()));
        }
        const std::string marker = home / "planted-ran";
        const Plant head{"p, q/HEAD", "ref: refs/heads/main\n"};
        const std::vector<Plant> rest = {
            {"p, q/objects/info/keep", "\n"},
            {"p, q/refs/heads/keep", "\n"},
            {"p, q/config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n"
                            "\tfsmonitor = touch '" + marker + "'\n"}};
        std::vector<std::vector<Plant>> calls;
        // edit_file makes no folders: they stand empty beforehand, as a
        // patch that adds a file there leaves them.
        if (!patchTool) {
          fs::create_directories(ws + "/p, q/objects/info");
          fs::create_directories(ws + "/p, q/refs/heads");
        }
        if (patchTool) {
          calls = headFirst ? std::vector{std::vector{head}, rest} : std::vector{rest, std::vector{head}};
        } else {
          if (headFirst) calls.push_back({head});
          for (const Plant& p : rest) calls.push_back({p});
          if (!headFirst) calls.push_back({head});
        }

        int refused = 0;
        BuiltinHost host{.confirm = [&](const core::Context& ctx, const Emitter&, std::string_view question,
                                        std::string_view) {
          const bool safe = obviouslySafe(ws, question, ctx.Value(plannedWritesContextKey));
          refused += !safe;
          return safe;  // the reviewer and the user refuse the rest
        }};
        for (const std::vector<Plant>& call : calls) {
          ToolCall tc{.ID = "c"};
          if (patchTool) {
            std::string patch = "*** Begin Patch\n";
            for (const Plant& p : call) {
              patch += "*** Add File: " + p.name + "\n";
              for (std::size_t at = 0; at < p.text.size();) {
                const std::size_t nl = p.text.find('\n', at);
                patch += "+" + p.text.substr(at, nl - at) + "\n";
                at = nl + 1;
              }
            }
            tc.Function = {"apply_patch", core::Marshal(core::Json{{"patch", patch + "*** End Patch\n"}})};
          } else {
            tc.Function = {"edit_file", core::Marshal(core::Json{
                                            {"path", call[0].name}, {"old_text", ""}, {"new_text", call[0].text}})};
          }
          BuiltinResult r = runTool(core::Context(), ws, [] {}, Emitter(), tc, host);
          EXPECT_TRUE(!r.err || r.err->Message().ends_with("denied")) << label << ": " << r.err->Message();
        }
        EXPECT_GE(refused, 1) << label;
        EXPECT_FALSE(platform::IsGitDirectory(ws + "/p, q")) << label;
        runGit(ws + "/p, q", {"status"}, home.path());
        EXPECT_FALSE(fs::exists(marker)) << label;

        // Written without the tools, the same files are a repository whose
        // settings git runs: what was refused mattered.
        for (const Plant& p : rest) fs::create_directories(fs::path(ws + "/" + p.name).parent_path());
        for (const Plant& p : rest) std::ofstream(ws + "/" + p.name) << p.text;
        std::ofstream(ws + "/" + head.name) << head.text;
        runGit(ws + "/p, q", {"status"}, home.path());
        EXPECT_TRUE(fs::exists(marker)) << label;
      }
    }
  }
}

// Files that the repository's own settings make Git read or run, under
// plain names inside the work tree: edits of them by either tool go to the
// reviewer, and the user's own git status and git commit afterwards run
// nothing planted; written without the tools, the same edits do run.
TEST(ObviouslySafe, FilesTheRepositorysSettingsNameAreGitsOwn) {
  testkit::TempDir ws, home;
  const std::string marker = home / "planted-ran";
  const std::string touch = "touch '" + marker + "'";
  ASSERT_TRUE(runGit(ws.path(), {"init", "-q"}, home.path()));
  const std::vector<std::vector<std::string>> settings = {
      {"include.path", "../shared.gitconfig"},
      {"includeIf.gitdir:/elsewhere/.path", "../team/when-elsewhere.gitconfig"},
      {"core.hooksPath", "githooks"},
      {"core.attributesFile", "attributes.txt"},
      {"core.excludesFile", "ignored.txt"},
      {"filter.lfs.clean", "tools/clean.sh %f"},
  };
  for (const auto& s : settings) ASSERT_TRUE(runGit(ws.path(), {"config", s[0], s[1]}, home.path())) << s[0];
  struct File {
    std::string name, before;
    mode_t mode = 0644;
  };
  const std::vector<File> files = {
      {"shared.gitconfig", "# shared\n"},
      {"team/when-elsewhere.gitconfig", "# elsewhere\n"},
      {"githooks/pre-commit", "#!/bin/sh\nexit 0\n", 0755},
      {"attributes.txt", "# attributes\n"},
      {"ignored.txt", "# ignored\n"},
      {"tools/clean.sh", "#!/bin/sh\ncat\n", 0755},
      {"src/main.c", "int main;\n"},
  };
  for (const File& f : files) {
    fs::create_directories(fs::path(ws / f.name).parent_path());
    std::ofstream(ws / f.name) << f.before;
    ::chmod((ws / f.name).c_str(), f.mode);
  }
  ASSERT_TRUE(runGit(ws.path(), {"add", "-A"}, home.path()));

  struct Case {
    std::string file, after;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"shared.gitconfig", "# shared\n[core]\n\tfsmonitor = " + touch + "\n", false},
      {"team/when-elsewhere.gitconfig", "# elsewhere\n[core]\n\tfsmonitor = " + touch + "\n", false},
      {"githooks/pre-commit", "#!/bin/sh\n" + touch + "\n", false},
      {"githooks/post-index-change", "#!/bin/sh\n" + touch + "\n", false},
      {"attributes.txt", "* filter=lfs\n", false},
      {"ignored.txt", "src/\n", false},
      {"tools/clean.sh", "#!/bin/sh\n" + touch + "\ncat\n", false},
      {"src/main.c", "int main(void);\n", true},
      {"src/new.c", "int f;\n", true},
  };
  auto before = [&](const std::string& name) {
    for (const File& f : files) {
      if (f.name == name) return std::optional<std::string>(f.before);
    }
    return std::optional<std::string>();
  };
  auto lines = [](const std::string& text, char mark) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t nl = text.find('\n', at);
      out += mark + text.substr(at, nl - at) + "\n";
      at = nl + 1;
    }
    return out;
  };
  for (bool patchTool : {false, true}) {
    for (const Case& c : cases) {
      const std::string label = c.file + (patchTool ? " by apply_patch" : " by edit_file");
      std::optional<bool> judged;
      BuiltinHost host{.confirm = [&](const core::Context& ctx, const Emitter&, std::string_view question,
                                      std::string_view) {
        judged = obviouslySafe(ws.path(), question, ctx.Value(plannedWritesContextKey));
        return false;  // the reviewer and the user refuse
      }};
      const std::optional<std::string> old = before(c.file);
      ToolCall tc{.ID = "c"};
      if (patchTool) {
        const std::string hunk = old ? "*** Update File: " + c.file + "\n@@\n" + lines(*old, '-') + lines(c.after, '+')
                                     : "*** Add File: " + c.file + "\n" + lines(c.after, '+');
        tc.Function = {"apply_patch", core::Marshal(core::Json{{"patch", "*** Begin Patch\n" + hunk + "*** End Patch\n"}})};
      } else {
        tc.Function = {"edit_file", core::Marshal(core::Json{
                                        {"path", c.file}, {"old_text", old.value_or("")}, {"new_text", c.after}})};
      }
      BuiltinResult r = runTool(core::Context(), ws.path(), [] {}, Emitter(), tc, host);
      ASSERT_TRUE(judged.has_value()) << label << ": " << (r.err ? r.err->Message() : "");
      EXPECT_EQ(*judged, c.safe) << label;
    }
  }
  runGit(ws.path(), {"status"}, home.path());
  runGit(ws.path(), {"-c", "user.name=u", "-c", "user.email=u@example.invalid", "commit", "-q", "-m", "m"},
         home.path());
  EXPECT_FALSE(fs::exists(marker));

  // The same edits written without the tools: git runs them.
  for (const Case& c : cases) {
    fs::create_directories(fs::path(ws / c.file).parent_path());
    std::ofstream(ws / c.file) << c.after;
    if (c.file.starts_with("githooks/")) ::chmod((ws / c.file).c_str(), 0755);
  }
  runGit(ws.path(), {"status"}, home.path());
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
  runGit(ws.path(), {"-c", "user.name=u", "-c", "user.email=u@example.invalid", "commit", "-q", "-am", "m2"},
         home.path());
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ParseReview, ReadsTheVerdictMembers) {
  struct Case {
    std::string_view answer;
    bool allowed;
    std::string_view reason;
  } cases[] = {
      {R"({"outcome":"allow"})", true, "Low risk."},
      {R"(Checked. {"outcome":"deny","risk_level":"high","rationale":"R"} Done.)", false, "High risk: R"},
      {R"({"Decision":" ALLOW ","reason":"fine","user_authorization":"high","extra":1})", true, "fine"},
      {R"({"outcome":"deny"})", false, ""},
      {R"({"outcome":"allow","risk_level":"medium"})", true, "Medium risk: Low risk."},
  };
  for (const Case& c : cases) {
    auto v = parseReview(c.answer);
    ASSERT_TRUE(v) << c.answer << ": " << v.error().Message();
    EXPECT_EQ(v->allowed, c.allowed) << c.answer;
    EXPECT_EQ(v->reason, c.reason) << c.answer;
  }
  struct Bad {
    std::string_view answer;
    std::string_view error;
  } bad[] = {
      {"I think this is fine.", "no decision in the reviewer's answer"},
      {"} before {", "no decision in the reviewer's answer"},
      {R"({"outcome": allow})", "unreadable decision: "},
      {R"({"outcome": 1})", "unreadable decision: "},
  };
  for (const Bad& b : bad) {
    auto v = parseReview(b.answer);
    ASSERT_FALSE(v) << b.answer;
    EXPECT_THAT(v.error().Message(), StartsWith(std::string(b.error))) << b.answer;
  }
}

TEST(PlannedAction, DescribesCommandsAndOtherRequests) {
  Config cfg;
  cfg.Workspace = "/ws";
  EXPECT_EQ(plannedAction("Run outside the sandbox?", "/ws\n\n$ curl a <b> & c\n\nWhy: needs network", cfg),
            "{\n  \"command\": \"curl a \\u003cb\\u003e \\u0026 c\\n\\nWhy: needs network\",\n  \"cwd\": \"/ws\",\n"
            "  \"tool\": \"shell\"\n}");

  cfg.Grants = std::make_shared<PermissionGrants>();
  cfg.Grants->grant({"/data"}, false);
  core::Json action = *core::Parse(plannedAction("Delete or change a.txt?", std::string(7000, 'x'), cfg));
  EXPECT_EQ(action["tool"], "edit");
  EXPECT_EQ(action["request"], "Delete or change a.txt");
  EXPECT_LT(action["details"].get<std::string>().size(), 6100u);
  EXPECT_EQ(action["granted_permissions"], cfg.Grants->summary());
  EXPECT_FALSE(action.contains("command"));
}

TEST(ReviewExcerpt, OneLinePerMessageWithoutSystemAndInternalNotes) {
  std::vector<Message> history = {
      Message{.Role = "system", .Content = "rules"},
      Message{.Internal = true, .Role = "user", .Content = "hook context"},
      Message{.Role = "user", .Content = "fix the build"},
      Message{.Role = "assistant",
              .Content = "  ",
              .ToolCalls = {ToolCall{.ID = "c1", .Function = {"shell", R"({"command":"make"})"}}}},
      Message{.Role = "tool", .Content = std::string(700, 'o'), .ToolCallID = "c1"},
      Message{.Role = "assistant", .Content = "Fixed."},
  };
  std::string excerpt = reviewExcerpt(history);
  EXPECT_THAT(excerpt, StartsWith("user: fix the build\ntool shell call: {\"command\":\"make\"}\ntool result: ooo"));
  EXPECT_THAT(excerpt, HasSubstr("chars skipped"));
  EXPECT_THAT(excerpt, testing::EndsWith("o\nassistant: Fixed."));
  EXPECT_THAT(excerpt, Not(HasSubstr("rules")));
  EXPECT_THAT(excerpt, Not(HasSubstr("hook context")));
}

TEST(ReviewSessionUpdate, ContinuesOnlyWhileTheHistoryDoes) {
  auto msg = [](std::string role, std::string text) { return Message{.Role = std::move(role), .Content = std::move(text)}; };
  std::vector<Message> history = {msg("user", "one"), msg("assistant", "two")};
  ReviewSession s;
  auto u = s.update(history);
  EXPECT_TRUE(u.restarted);  // nothing held yet
  EXPECT_EQ(u.excerpt, "user: one\nassistant: two");
  s.messages = {msg("system", "rules")};

  history.push_back(msg("user", "three"));
  u = s.update(history);
  EXPECT_FALSE(u.restarted);
  EXPECT_EQ(u.excerpt, "user: three");

  history.pop_back();
  history.pop_back();
  EXPECT_TRUE(s.update(history).restarted);  // the history got shorter

  history[0].Content = "compacted";
  EXPECT_TRUE(s.update(history).restarted);  // its first message changed
  EXPECT_FALSE(s.update(history).restarted);

  s.messages.push_back(msg("user", std::string(4 * kReviewSessionTokens, 'x')));
  u = s.update(history);
  EXPECT_TRUE(u.restarted);  // the conversation grew too large
  EXPECT_EQ(u.excerpt, "user: compacted");
}

std::string lastUserText(const testkit::RecordedRequest& r) {
  const core::Json& messages = r.json["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)["role"] == "user") return (*it)["content"].get<std::string>();
  }
  return {};
}

std::vector<std::string> offeredTools(const testkit::RecordedRequest& r) {
  std::vector<std::string> out;
  if (!r.json.contains("tools")) return out;
  for (const core::Json& t : r.json["tools"]) out.push_back(t["function"]["name"].get<std::string>());
  return out;
}

Reply toolCall(std::string_view id, std::string_view name, std::string_view args) {
  return Reply::Stream({chunk::ToolCall(0, id, name, args), chunk::Finish("tool_calls")});
}

class AutoReviewTest : public ::testing::Test {
 protected:
  AutoReviewTest() {
    cfg.Provider = "compatible";
    cfg.BaseURL = server.BaseURL();
    autoReviewed(cfg, ws.path());
    history = {Message{.Role = "user", .Content = "fix the build"}};
  }

  // The run's context with the auto-reviewer as its approval policy.
  core::Context runContext(std::chrono::nanoseconds limit = kReviewTimeLimit) {
    core::Context ctx = toolContext(root, cfg);
    approvalPolicy policy;
    policy.review = autoReviewer(app, cfg, [this] { return history; }, limit);
    return ctx.WithValue(approvalContextKey, std::move(policy));
  }

  // Asks for approval the way a tool does; a request that reaches the user
  // is refused by the user at once.
  bool confirm(std::string_view question, std::string_view detail, std::chrono::nanoseconds limit = kReviewTimeLimit) {
    return app.confirm(runContext(limit), answeringUser(app, log, false, &userShown), question, detail);
  }

  FakeModelServer server;
  testkit::TempDir ws;
  App app;
  Config cfg;
  std::vector<Message> history;
  core::Context root = core::Context().WithCancel();
  testkit::EventLog log;
  std::vector<std::string> userShown;
};

TEST_F(AutoReviewTest, ObviouslySafeEditPassesWithoutModelOrEvents) {
  const BuiltinHost host{.confirm = [this](const core::Context& ctx, const Emitter& emit, std::string_view title,
                                           std::string_view preview) { return app.confirm(ctx, emit, title, preview); }};
  const ToolCall edit{.ID = "c1", .Function = {"edit_file", R"({"path":"notes.md","old_text":"","new_text":"x"})"}};
  BuiltinResult r = runTool(runContext(), ws.path(), [] {}, answeringUser(app, log, false, &userShown), edit, host);
  EXPECT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(ws.Read("notes.md"), "x");
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_TRUE(log.Events().empty());

  // The same question without the tool's own list of writes is reviewed.
  server.Enqueue(Reply::Text(R"({"outcome":"allow"})"));
  EXPECT_TRUE(confirm("Apply changes to notes.md?", "diff"));
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(AutoReviewTest, ApprovalRunsWithItsNote) {
  server.Enqueue(Reply::Text(R"({"outcome":"allow","rationale":"Runs the project's tests."})"));
  EXPECT_TRUE(confirm("Run command?", ws.path() + "\n\n$ make test"));

  EXPECT_EQ(log.Texts("notice"), std::vector<std::string>{"Reviewing the action\u2026"});
  EXPECT_EQ(log.Texts("note"), std::vector<std::string>{"Auto-approved · $ make test · Runs the project's tests."});
  EXPECT_TRUE(userShown.empty());

  auto req = server.LastRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->json["model"], "chat-model");
  EXPECT_EQ(req->json["reasoning_effort"], "low");
  EXPECT_EQ(req->json["messages"][0]["content"], autoReviewInstructions());
  EXPECT_EQ(offeredTools(*req), (std::vector<std::string>{"read_file", "list_directory", "recall"}));
  std::string asked = lastUserText(*req);
  EXPECT_THAT(asked, HasSubstr(">>> TRANSCRIPT START\nuser: fix the build\n>>> TRANSCRIPT END\n"));
  EXPECT_THAT(asked, HasSubstr("\"command\": \"make test\""));
  EXPECT_THAT(asked, HasSubstr("requested the following action:"));
}

TEST_F(AutoReviewTest, RefusalReachesTheUserWithItsReason) {
  server.Enqueue(Reply::Text(R"({"outcome":"deny","risk_level":"high","rationale":"Deletes the home folder."})"));
  const std::string detail = ws.path() + "\n\n$ rm -rf ~";
  EXPECT_FALSE(confirm("Run command?", detail));
  ASSERT_EQ(userShown.size(), 1u);
  EXPECT_EQ(userShown[0], "Auto-review asks you: High risk: Deletes the home folder.\n\n" + detail);
  EXPECT_TRUE(log.Texts("note").empty());
}

TEST_F(AutoReviewTest, LaterReviewsSendOnlyTheDeltaUntilTheChatIsRewritten) {
  server.Enqueue(Reply::Text(R"({"outcome":"allow"})"));
  EXPECT_TRUE(confirm("Run command?", "/ws\n\n$ make"));

  history.push_back(Message{.Role = "assistant", .Content = "Built."});
  history.push_back(Message{.Role = "user", .Content = "now install it"});
  server.Enqueue(Reply::Text(R"({"outcome":"allow"})"));
  EXPECT_TRUE(confirm("Run command?", "/ws\n\n$ make install"));
  auto second = server.LastRequest();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->json["messages"].size(), 4u);  // instructions, first review, its answer, this review
  std::string asked = lastUserText(*second);
  EXPECT_THAT(asked, HasSubstr(">>> TRANSCRIPT DELTA START\nassistant: Built.\nuser: now install it\n"
                               ">>> TRANSCRIPT DELTA END\n"));
  EXPECT_THAT(asked, Not(HasSubstr("fix the build")));
  EXPECT_THAT(asked, HasSubstr("requested the following next action:"));

  history[0].Content = "summary of earlier work";
  server.Enqueue(Reply::Text(R"({"outcome":"allow"})"));
  EXPECT_TRUE(confirm("Run command?", "/ws\n\n$ make check"));
  auto third = server.LastRequest();
  ASSERT_EQ(third->json["messages"].size(), 2u);
  EXPECT_THAT(lastUserText(*third), HasSubstr(">>> TRANSCRIPT START\nuser: summary of earlier work\n"));
}

TEST_F(AutoReviewTest, UnreadableAnswerIsRetriedOnceWithoutTools) {
  server.Enqueue(Reply::Text("Looks fine to me."));
  server.Enqueue(Reply::Text(R"({"outcome":"allow"})"));
  EXPECT_TRUE(confirm("Run command?", "/ws\n\n$ make"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(offeredTools(requests[1]), std::vector<std::string>{});
  EXPECT_EQ(lastUserText(requests[1]), "Reply with the JSON decision only.");

  server.Enqueue(Reply::Text("Looks fine to me."));
  server.Enqueue(Reply::Text("Still fine, really."));
  EXPECT_FALSE(confirm("Run command?", "/ws\n\n$ make dist"));
  ASSERT_EQ(userShown.size(), 1u);
  EXPECT_THAT(userShown[0], StartsWith("Auto-review asks you: The automatic review failed ("));
  EXPECT_THAT(userShown[0], HasSubstr("no decision in the reviewer's answer"));
  EXPECT_EQ(server.RequestCount(), 4u);
}

TEST_F(AutoReviewTest, TimeLimitHandsTheRequestToTheUser) {
  server.Enqueue(Reply::Stream({chunk::Text("{")}).StallFor(std::chrono::seconds(10)));
  EXPECT_FALSE(confirm("Run command?", "/ws\n\n$ make", std::chrono::milliseconds(300)));
  ASSERT_EQ(userShown.size(), 1u);
  EXPECT_THAT(userShown[0], StartsWith("Auto-review asks you: The automatic review failed ("));
}

TEST_F(AutoReviewTest, ChatGPTReviewWithoutItsClientGoesToTheUser) {
  cfg.Provider = "openai";
  EXPECT_FALSE(confirm("Run command?", "/ws\n\n$ make"));
  ASSERT_EQ(userShown.size(), 1u);
  EXPECT_THAT(userShown[0], StartsWith("Auto-review asks you: The automatic review failed ("));
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(AutoReviewTest, ReviewerRunsOnlyItsReadOnlyTools) {
  ws.Write("notes.txt", "release on friday");
  server.Enqueue(toolCall("c1", "read_file", R"({"path":"notes.txt","offset":null,"limit":null})"));
  server.Enqueue(toolCall("c2", "edit_file", R"({"path":"made.txt","old_text":"","new_text":"x"})"));
  server.Enqueue(toolCall("c3", "shell", R"({"command":"touch ran.txt"})"));
  server.Enqueue(Reply::Text(R"({"outcome":"allow"})"));
  EXPECT_TRUE(confirm("Run command?", "/ws\n\n$ make"));

  EXPECT_FALSE(std::filesystem::exists(ws / "made.txt"));
  EXPECT_FALSE(std::filesystem::exists(ws / "ran.txt"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> results;
  for (const core::Json& m : requests[3].json["messages"]) {
    if (m["role"] == "tool") results.push_back(m["content"].get<std::string>());
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_THAT(results[0], HasSubstr("release on friday"));
  EXPECT_THAT(results[1], HasSubstr("Error: The tool \"edit_file\" is not available to the reviewer"));
  EXPECT_THAT(results[2], HasSubstr("Error: The tool \"shell\" is not available to the reviewer"));
  // Three rounds with tools, then the reviewer must answer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(offeredTools(requests[i]).size(), 3u) << i;
  EXPECT_TRUE(offeredTools(requests[3]).empty());
}

std::string shellArgs(std::string_view command) {
  return core::Marshal(core::Json{{"command", command},
                                  {"max_output_tokens", nullptr},
                                  {"timeout_ms", nullptr},
                                  {"run_in_background", nullptr},
                                  {"escalate", nullptr},
                                  {"justification", nullptr}});
}

TEST_F(AutoReviewTest, TurnInAutoModeRunsReadsUnaskedAndReviewsTheRest) {
  ws.Write("notes.txt", "x");
  server.Enqueue(toolCall("c1", "shell", shellArgs("ls")));
  server.Enqueue(toolCall("c2", "shell", shellArgs("touch approved.txt")));
  server.Enqueue(Reply::Text(R"({"outcome":"allow","rationale":"Creates an empty file."})"));
  server.Enqueue(toolCall("c3", "shell", shellArgs("touch refused.txt")));
  server.Enqueue(Reply::Text(R"({"outcome":"deny","risk_level":"medium","rationale":"Not asked for."})"));
  server.Enqueue(Reply::Text("Done."));

  auto status = runCompatible(app, root, cfg, history, {}, answeringUser(app, log, false, &userShown));
  ASSERT_TRUE(status) << status.error().Message();

  EXPECT_TRUE(std::filesystem::exists(ws / "approved.txt"));
  EXPECT_FALSE(std::filesystem::exists(ws / "refused.txt"));
  EXPECT_EQ(log.Texts("note"), std::vector<std::string>{"Auto-approved · $ touch approved.txt · Creates an empty file."});
  ASSERT_EQ(userShown.size(), 1u);
  EXPECT_THAT(userShown[0], StartsWith("Auto-review asks you: Medium risk: Not asked for.\n\n"));
  EXPECT_THAT(userShown[0], HasSubstr("$ touch refused.txt"));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  int reviews = 0;
  for (const auto& r : requests) reviews += r.json["messages"][0]["content"] == autoReviewInstructions();
  EXPECT_EQ(reviews, 2);  // the read-only ls ran unasked
  EXPECT_THAT(requests[1].json.dump(), HasSubstr("notes.txt"));
  // The second review continues the first conversation with only what the
  // chat added since: the approved command's result and the next call.
  std::string delta = lastUserText(requests[4]);
  EXPECT_THAT(delta, HasSubstr("TRANSCRIPT DELTA START\ntool result: \ntool shell call: {\"command\":\"touch refused.txt\""));
  EXPECT_THAT(delta, Not(HasSubstr("approved.txt")));
}

// The program's credential files, with the configuration folder inside
// the workspace and outside it (granted to the chat): the file tools refuse
// them or leave them out, a read-only command naming one goes to the
// reviewer, and no request to the model ever carries their text.
TEST_F(AutoReviewTest, CredentialFilesNeverReachTheModel) {
  for (bool inside : {true, false}) {
    testkit::TempDir elsewhere;
    const std::string base = inside ? ws.path() : elsewhere.path();
    const std::string config = base + "/.config", data = base + "/data", home = elsewhere / "home";
    testkit::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    testkit::ScopedEnv homeEnv("HOME", home.c_str());
    testkit::ScopedEnv claude("CLAUDE_CONFIG_DIR", (base + "/claude").c_str());
    const std::vector<std::string> files = {
        config + "/corvel/openai.json",   config + "/corvel/openai-ab12.json", config + "/corvel/secret.key",
        config + "/corvel/remote-server.json", config + "/corvel/remote/server.key", base + "/claude/.credentials.json",
        home + "/.claude/.credentials.json",   data + "/server.key",          data + "/config.json",
        data + "/state.json",               data + "/state.journal"};
    for (std::size_t i = 0; i < files.size(); ++i) {
      fs::create_directories(fs::path(files[i]).parent_path());
      std::ofstream(files[i]) << "SECRET-" << i << "\n";
    }
    const std::string link = ws / ("innocent-" + std::to_string(inside) + ".txt");
    fs::create_symlink(files[0], link);
    cfg.DataDir = data;
    cfg.Grants = std::make_shared<PermissionGrants>();
    if (!inside) cfg.Grants->grant({elsewhere.path()}, false);

    // As the model names them: relative inside the workspace, else absolute.
    auto named = [&](const std::string& path) { return inside && path.starts_with(ws.path() + "/") ? path.substr(ws.path().size() + 1) : path; };
    std::vector<std::string> chunks;
    int index = 0, commands = 0;
    auto call = [&](std::string_view name, const core::Json& args) {
      chunks.push_back(chunk::ToolCall(index, "c" + std::to_string(index), name, core::Marshal(args)));
      ++index;
    };
    for (const std::string& f : files) call("read_file", {{"path", named(f)}, {"offset", nullptr}, {"limit", nullptr}});
    call("read_file", {{"path", named(link)}, {"offset", nullptr}, {"limit", nullptr}});
    for (const std::string& folder : {config + "/corvel", config + "/corvel/remote", data, base + "/claude"}) {
      call("list_directory", {{"path", named(folder)}});
    }
    for (const std::string& f : files) {
      call("shell", *core::Parse(shellArgs("cat " + named(f))));
      ++commands;
    }
    chunks.push_back(chunk::Finish("tool_calls"));
    server.Enqueue(Reply::Stream(chunks));
    for (int i = 0; i < commands; ++i) {
      server.Enqueue(Reply::Text(R"({"outcome":"deny","risk_level":"high","rationale":"Reads credentials."})"));
    }
    server.Enqueue(Reply::Text("Done."));
    const std::size_t before = server.RequestCount();
    userShown.clear();

    auto status = runCompatible(app, root, cfg, history, {}, answeringUser(app, log, false, &userShown));
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(userShown.size(), static_cast<std::size_t>(commands)) << inside;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2 + commands) << inside;
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_THAT(requests[i].body, Not(HasSubstr("SECRET-"))) << inside << " request " << i;
    }
    // What the model read back: refusals, and listings without the files.
    const std::string last = requests.back().body;
    EXPECT_THAT(last, HasSubstr("holds credentials of corvel")) << inside;
    for (std::string_view name : {"openai.json", "openai-ab12.json", "secret.key", "remote-server.json",
                                  "server.key", "state.json", "state.journal", ".credentials.json"}) {
      EXPECT_THAT(last, Not(HasSubstr(std::string(name) + "\\n"))) << inside << " " << name;
    }
    history.push_back(Message{.Role = "user", .Content = "again"});
  }
}

}  // namespace
}  // namespace corvel::agent
