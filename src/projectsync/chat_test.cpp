#include "projectsync/chat.h"

#include <gtest/gtest.h>

namespace corvel::projectsync {
namespace {

agent::Message msg(std::string role, std::string content, bool internal = false) {
  agent::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Internal = internal;
  return m;
}

Chat sample() {
  Chat c;
  c.ID = "abc";
  c.Title = "Fix the build";
  c.Config.Provider = "openai";
  c.Config.Model = "m1";
  c.Config.ConnectionID = "conn";
  c.Config.AuthProfile = "work";
  c.Config.Effort = "high";
  c.Config.Workspace = "/home/a/proj";
  c.History = {msg("user", "hello"), msg("assistant", "hi")};
  agent::ChatItem item;
  item.Kind = "user";
  item.Text = "hello";
  c.Items = {item};
  return c;
}

TEST(PortableChat, ClaudeCodeIdentityKeepsConnectionAndDropsModel) {
  Chat c = sample();
  c.Config.Provider = "claudecode";
  c.Config.Session = "sess";
  Chat p = c.Portable();
  ASSERT_TRUE(p.Config.RanWith);
  EXPECT_EQ(*p.Config.RanWith, (agent::RunIdentity{"claudecode", "conn", "", ""}));
  EXPECT_EQ(p.Config.ConnectionID, "");
  EXPECT_EQ(p.Config.AuthProfile, "");
  EXPECT_EQ(p.Config.Effort, "");
  EXPECT_EQ(p.Config.Session, "");
  EXPECT_EQ(p.Config.Model, "m1");
  EXPECT_EQ(p.Config.Workspace, "/home/a/proj");
  EXPECT_EQ(c.Config.ConnectionID, "conn");  // the original is untouched
}

TEST(PortableChat, OneCopyNoteAfterTravellingTwice) {
  agent::Config there;
  there.Workspace = "/srv/proj";
  Chat once = sample().Portable().AtWorkspace(there);
  agent::Config back;
  back.Workspace = "/home/b/proj";
  Chat twice = once.Portable().AtWorkspace(back);
  int notes = 0, noteItems = 0;
  for (const auto& m : twice.History) notes += m.Content.starts_with(kCopyNoteMarker);
  for (const auto& i : twice.Items) noteItems += i.Text.starts_with(kCopyNoteMarker);
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(noteItems, 1);
  EXPECT_NE(twice.History.back().Content.find("Work now takes place in /home/b/proj. Earlier absolute paths under "
                                              "/srv/proj refer"),
            std::string::npos);
  EXPECT_TRUE(twice.History.back().Internal);
  EXPECT_EQ(twice.Items.back().Kind, "note");
}

TEST(PortableChat, SameFolderGetsNoNote) {
  agent::Config same;
  same.Workspace = "/home/a/proj";
  same.Session = "s";
  Chat c = sample().AtWorkspace(same);
  EXPECT_EQ(c.History.size(), 2u);
  EXPECT_EQ(c.Config.Session, "");
}

TEST(PortableChat, OnlyCopyNotesLeaveNoHistory) {
  Chat c = sample();
  c.History = {msg("user", std::string(kCopyNoteMarker) + " moved", true)};
  c.Items.clear();
  Chat p = c.Portable();
  EXPECT_TRUE(p.History.empty());
  core::OrderedJson j;
  to_json(j, p);
  EXPECT_TRUE(j["history"].is_null());
  EXPECT_TRUE(j["items"].is_null());
}

TEST(PortableChat, RevisionIgnoresWhatIsMachineBound) {
  const std::string base = sample().Revision();
  ASSERT_EQ(base.size(), 24u);
  struct Case {
    const char* name;
    void (*change)(Chat&);
    bool same;
  };
  const Case cases[] = {
      {"usage", [](Chat& c) { c.History[1].Usage = 900, c.History[1].CachedTokens = 4, c.History[1].UsageEstimated = true; }, true},
      {"reasoning entries",
       [](Chat& c) { c.History[1].Responses.push_back(agent::RawItem(core::Json{{"type", "reasoning"}, {"id", "r"}})); },
       true},
      {"copy note",
       [](Chat& c) {
         c.History.push_back(msg("user", std::string(kCopyNoteMarker) + " x", true));
         agent::ChatItem n;
         n.Kind = "note";
         n.Text = std::string(kCopyNoteMarker) + " x";
         c.Items.push_back(n);
       },
       true},
      {"config", [](Chat& c) { c.Config.Model = "other", c.Config.Workspace = "/elsewhere"; }, true},
      {"identifier", [](Chat& c) { c.ID = "zzz"; }, true},
      {"a message", [](Chat& c) { c.History.push_back(msg("user", "more")); }, false},
      {"a message entry",
       [](Chat& c) { c.History[1].Responses.push_back(agent::RawItem(core::Json{{"type", "message"}})); }, false},
  };
  for (const auto& tc : cases) {
    Chat c = sample();
    tc.change(c);
    EXPECT_EQ(c.Revision() == base, tc.same) << tc.name;
  }
}

TEST(PortableChat, JSONRoundTrip) {
  Chat c = sample();
  c.Todo = core::Json::array({{{"content", "a"}, {"status", "pending"}}});
  c.Version = "v1";
  core::OrderedJson j;
  to_json(j, c);
  Chat back;
  ASSERT_TRUE(DecodeJSON(core::Json::parse(j.dump()), back));
  EXPECT_EQ(back.Revision(), c.Revision());
  EXPECT_EQ(back.ID, "abc");
  EXPECT_EQ(back.Version, "v1");
}

}  // namespace
}  // namespace corvel::projectsync
