/*
 * Exercises access grants through the code that uses them: the request_permissions call, the file
 * tools and newFilePath. The fixture sends tool calls through runTool with a confirm callback that
 * records the question and gives a preset answer, so the tests can check what the user saw,
 * whether work started and what the shared grants record holds. Separate temporary folders serve
 * as the workspace and as places outside it.
 */
#include "agent/permissions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/builtin_tools.h"
#include "agent/connections.h"
#include "kit/event_log.h"
#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;

// Runs built-in tools in a workspace with a grants record in the context.
class GrantsTest : public ::testing::Test {
 protected:
  // The usual run has the fixture's record in its context; the longer overload takes another
  // context, such as one without a record.
  BuiltinResult Run(std::string_view name, const core::Json& args) { return Run(name, args, ctx); }
  BuiltinResult Run(std::string_view name, const core::Json& args, const core::Context& in) {
    ToolCall call;
    call.ID = "call_1";
    call.Function = ToolFunction{std::string(name), core::Marshal(args)};
    BuiltinHost host;
    // Each question is logged before the answer in allow is given, so an empty questions list
    // proves that nobody was asked.
    host.confirm = [this](const core::Context&, const Emitter&, std::string_view question, std::string_view detail) {
      questions.emplace_back(question);
      details.emplace_back(detail);
      return allow;
    };
    return runTool(in, ws.path(), [this] { ++starts; }, log.Emitter(), call, host);
  }
  static std::string Err(const BuiltinResult& r) { return r.err ? r.err->Message() : "<nil>"; }

  testkit::TempDir ws, outside;
  testkit::EventLog log;
  // The test and the tools hold the same object, so a grant made on either side is visible on the
  // other. ctx is built from it and has to be declared after it.
  std::shared_ptr<PermissionGrants> grants = std::make_shared<PermissionGrants>();
  core::Context ctx = core::Context().WithValue(grantsContextKey, grants);
  std::vector<std::string> questions, details;
  bool allow = true;
  int starts = 0;
};

TEST_F(GrantsTest, InvalidRequestsAskNothingAndGrantNothing) {
  outside.Write("file.txt", "x");
  struct Case {
    core::Json args;
    std::string want;
  };
  // The second case puts a valid folder before the file and asks for network too: one bad entry is
  // enough to fail it all. The null case shows that null reads as an empty list and as no network.
  const std::vector<Case> cases = {
      {{{"reason", "r"}, {"folders", {"data"}}, {"network", false}}, "data: give an absolute path"},
      {{{"reason", "r"}, {"folders", {outside.path(), outside / "file.txt"}}, {"network", true}},
       outside / "file.txt" + " is not a folder"},
      {{{"reason", "r"}, {"folders", {outside / "none"}}, {"network", false}},
       "lstat " + (outside / "none") + ": no such file or directory"},
      {{{"reason", "r"}, {"folders", core::Json::array()}, {"network", false}},
       "Ask for at least one folder or for network access"},
      {{{"reason", "r"}, {"folders", nullptr}, {"network", nullptr}}, "Ask for at least one folder or for network access"},
      {{{"reason", "r"}, {"folders", "not a list"}, {"network", false}}, "The value of \"folders\" must be a list of texts"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(Run("request_permissions", c.args)), c.want) << c.args.dump();
  EXPECT_TRUE(questions.empty());

  // Now the arguments are valid and the question is asked; the refusal must come before start and
  // before the record changes.
  allow = false;
  auto refused = Run("request_permissions", {{"reason", "r"}, {"folders", {outside.path()}}, {"network", true}});
  EXPECT_EQ(Err(refused), "The user refused this access");
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(grants->summary(), "");

  // A run without a record has nothing to grant into.
  allow = true;
  auto detached = Run("request_permissions", {{"reason", "r"}, {"folders", core::Json::array()}, {"network", true}}, core::Context());
  EXPECT_EQ(Err(detached), "Permissions are not attached to this conversation");
}

TEST_F(GrantsTest, ApprovedRequestsGrowTheRecord) {
  // The folder is asked through a link and a redundant element; it is
  // granted in its resolved form.
  fs::create_directory_symlink(outside.path(), ws / "link");
  // Keys in other letter cases are accepted, and the reason is trimmed before it is shown.
  auto first = Run("request_permissions", {{"Reason", "  read the logs \n"},
                                           {"FOLDERS", {ws / "link/./"}},
                                           {"network", false}});
  ASSERT_EQ(Err(first), "<nil>");
  EXPECT_EQ(questions.back(), "Grant access?");
  EXPECT_EQ(details.back(), "Reason: read the logs\n\nRead and write, for this chat:\n  " + outside.path());
  EXPECT_EQ(first.output, "Granted. The user granted this chat: read and write in " + outside.path() + ".");
  EXPECT_EQ(starts, 1);

  // An empty folder list is accepted once network is asked for; the output still sums up the whole
  // record, earlier folder included.
  auto network = Run("request_permissions", {{"reason", "fetch"}, {"folders", core::Json::array()}, {"network", true}});
  EXPECT_EQ(details.back(), "Reason: fetch\n\nNetwork access");
  EXPECT_EQ(network.output, "Granted. The user granted this chat: read and write in " + outside.path() + "; network access.");

  // The same folder again is listed twice; network stays granted.
  Run("request_permissions", {{"reason", "again"}, {"folders", {outside.path()}}, {"network", false}});
  EXPECT_EQ(grants->summary(), "The user granted this chat: read and write in " + outside.path() + ", " + outside.path() +
                                   "; network access.");
  EXPECT_EQ(grants->snapshot().folders.size(), 2u);
  EXPECT_TRUE(grants->snapshot().network);
  EXPECT_EQ(grantsSummary(GrantedAccess{{}, true}), "The user granted this chat: network access.");
}

TEST_F(GrantsTest, AGrantWidensTheFileToolsToThatFolderOnly) {
  testkit::TempDir other;
  outside.Write("notes/a.txt", "one\n");
  other.Write("b.txt", "two\n");
  const std::string inGrant = outside / "notes/a.txt";

  // Before the grant the folder is outside, for every file tool.
  for (const char* tool : {"read_file", "list_directory", "edit_file"}) {
    // One argument object serves the three tools, and just the path differs, as list_directory
    // needs a folder. The std::string makes this a comparison of text, not of pointers.
    auto r = Run(tool, {{"path", tool == std::string("list_directory") ? outside.path() : inGrant},
                        {"old_text", "one"}, {"new_text", "1"}});
    EXPECT_EQ(Err(r), "The path is outside the workspace") << tool;
  }

  grants->grant({outside.path()}, false);
  EXPECT_EQ(Run("read_file", {{"path", inGrant}}).output, "one\n");
  // This listing has to run before the escape link is created below, which would add an entry.
  EXPECT_EQ(Run("list_directory", {{"path", outside.path()}}).output, "notes/\n");
  auto edit = Run("edit_file", {{"path", inGrant}, {"old_text", "one"}, {"new_text", "1"}});
  ASSERT_EQ(Err(edit), "<nil>");
  EXPECT_EQ(questions.back(), "Apply changes to " + inGrant + "?");  // shown absolute
  EXPECT_EQ(outside.Read("notes/a.txt"), "1\n");

  // Nowhere else: another folder, a relative path that climbs out, a link
  // inside the grant that leads elsewhere.
  fs::create_directory_symlink(other.path(), outside / "escape");
  // climb names the granted file itself, yet as a relative path it is tried against the workspace
  // alone.
  const std::string climb = fs::relative(inGrant, ws.path()).string();
  ASSERT_TRUE(climb.starts_with(".."));
  EXPECT_EQ(Err(Run("read_file", {{"path", other / "b.txt"}})), "The path is outside the workspace");
  EXPECT_EQ(Err(Run("read_file", {{"path", climb}})), "The path is outside the workspace");
  // The text starts with the granted folder, but the link resolves into other, and the resolved
  // path decides.
  EXPECT_EQ(Err(Run("read_file", {{"path", outside / "escape/b.txt"}})), "The path is outside the workspace");

  // Another chat's record, or a run without one, has no such grant.
  auto fresh = core::Context().WithValue(grantsContextKey, std::make_shared<PermissionGrants>());
  EXPECT_EQ(Err(Run("read_file", {{"path", inGrant}}, fresh)), "The path is outside the workspace");
  EXPECT_EQ(Err(Run("read_file", {{"path", inGrant}}, core::Context())), "The path is outside the workspace");
}

TEST_F(GrantsTest, PathsOfNewFiles) {
  fs::create_directory_symlink(outside.path(), ws / "link");
  grants->grant({outside.path()}, false);
  struct Case {
    std::string path;
    std::string want;  // the resolved path, or the error
  };
  // /proc exists, so the climb for /proc/nonexistent/x stops there, outside both the workspace and
  // the grant. The names a, b and deep are missing and only joined on; nothing is created.
  const std::vector<Case> cases = {
      {"a/b/c.txt", ws / "a/b/c.txt"},
      {"./x/../y.txt", ws / "y.txt"},
      {outside / "deep/er/new.txt", outside / "deep/er/new.txt"},
      {"link/deep/new.txt", outside / "deep/new.txt"},  // through the workspace's link
      {ws / "link/new.txt", outside / "new.txt"},
      {"/proc/nonexistent/x", "The path is outside the workspace"},
      {"", "Missing path"},
  };
  ws.Write("file.txt", "x");
  for (const auto& c : cases) {
    auto got = newFilePath(ctx, ws.path(), c.path);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.path;
  }
  // lstat below a regular file gives ENOTDIR rather than ENOENT, so the climb ends with that error
  // instead of going on to the parent.
  auto underFile = newFilePath(ctx, ws.path(), "file.txt/x");
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().Message(), "lstat " + (ws / "file.txt/x") + ": not a directory");
}

}  // namespace
}  // namespace corvel::agent
