/*
 * Plays the caller of VersionState: each test starts from a small chat, forks it, appends the new
 * message and answer with Answer, and then checks the family, the restored state or the parent
 * links. Item 2 of the two-turn chat is the user message "u2", which is why most forks use index
 * 2. Positions in Versions follow creation, so 0 is the root made by the first fork.
 */
#include "agent/versions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvel::agent {
namespace {

using ::testing::ElementsAre;

ChatItem User(std::string id, std::string text) { return ChatItem{.ID = std::move(id), .Kind = "user", .Text = std::move(text)}; }
ChatItem Reply(std::string id, std::string text) {
  return ChatItem{.ID = std::move(id), .Kind = "assistant", .Text = std::move(text)};
}
Message Msg(std::string role, std::string content) { return Message{.Role = std::move(role), .Content = std::move(content)}; }

// A chat of two exchanges: u1 → a1, u2 → a2.
VersionState TwoTurns() {
  VersionState s;
  s.Config.Model = "m1";
  s.Config.Session = "claude-session";
  s.Items = {User("u1", "one"), Reply("a1", "ans one"), User("u2", "two"), Reply("a2", "ans two")};
  s.History = {Msg("user", "one"), Msg("assistant", "ans one"), Msg("user", "two"), Msg("assistant", "ans two")};
  return s;
}

std::vector<std::string> Texts(const VersionState& s) {
  std::vector<std::string> out;
  for (const auto& it : s.Items) out.push_back(it.Text);
  return out;
}

// The caller's side of a fork: the new message and its answer.
void Answer(VersionState& s, const std::string& id, const std::string& text, const std::string& reply) {
  s.Items.push_back(User(id, text));
  // The reply goes in without an id, so that IdentifyMessages below has one to give, while the
  // user item keeps the id the fork returned.
  s.Items.push_back(Reply("", reply));
  s.History.push_back(Msg("user", text));
  s.History.push_back(Msg("assistant", reply));
  s.IdentifyMessages();
}

TEST(Versions, FirstEditMakesRootAndBranch) {
  VersionState s = TwoTurns();
  EXPECT_EQ(s.ForkMessage(2, false), "u2");
  ASSERT_EQ(s.Versions.size(), 2u);
  EXPECT_TRUE(s.Versions[0].Parent.empty() && s.Versions[0].Fork.empty());
  ASSERT_TRUE(s.Versions[0].Snapshot);
  // The snapshot was taken before the fork cut the items, so it has all four although two remain
  // live.
  EXPECT_EQ(s.Versions[0].Snapshot->Items.size(), 4u);
  EXPECT_EQ(s.Versions[1].Parent, s.Versions[0].ID);
  EXPECT_EQ(s.Versions[1].Fork, "u2");
  EXPECT_EQ(s.Version, s.Versions[1].ID);
  EXPECT_THAT(Texts(s), ElementsAre("one", "ans one"));
  ASSERT_EQ(s.History.size(), 2u);
  EXPECT_EQ(s.Config.Session, "");
  EXPECT_EQ(s.Config.Model, "m1");

  auto f = s.Family("u2");
  EXPECT_THAT(f.Members, ElementsAre(0u, 1u));
  EXPECT_EQ(f.Position, 1u);
  EXPECT_TRUE(s.Family("u1").Members.empty());
}

TEST(Versions, SiblingsAndSwitchingRestoreWhatWasLeft) {
  VersionState s = TwoTurns();
  s.ForkMessage(2, false);
  Answer(s, "u2", "two, edited", "ans two b");
  const std::string branchB = s.Version;
  // A second edit from inside the branch becomes a third sibling.
  s.ForkMessage(2, false);
  Answer(s, "u2", "two, third", "ans two c");
  // The third version hangs under the second, not under the root, yet all three are one family
  // because the links chain 0–1–2.
  auto f = s.Family("u2");
  EXPECT_THAT(f.Members, ElementsAre(0u, 1u, 2u));
  EXPECT_EQ(f.Position, 2u);
  EXPECT_EQ(s.Versions[2].Parent, s.Versions[1].ID);

  // Inside branch b, fork further down (a retry of its answer), then leave.
  ASSERT_TRUE(s.SelectVersion("u2", -1));
  EXPECT_EQ(s.Version, branchB);
  EXPECT_THAT(Texts(s), ElementsAre("one", "ans one", "two, edited", "ans two b"));
  // Changed in the live state only; the next fork stores it in the snapshot of b and carries it on
  // into the new version.
  s.Config.Model = "m2";
  EXPECT_EQ(s.ForkMessage(2, true), "u2");
  Answer(s, "u2", "two, edited", "ans two b, again");
  const std::string deep = s.Version;
  // No retry exists yet, so the "u2:reply" family is empty and the parent is simply the current
  // version.
  EXPECT_EQ(s.Versions.back().Parent, branchB);
  // Seen from the retry, "u2" resolves to its ancestor b at position 1, so a step of 1 reaches
  // position 2. On the way out b records the retry as its selection.
  ASSERT_TRUE(s.SelectVersion("u2", 1));  // to the third wording
  EXPECT_EQ(Texts(s).back(), "ans two c");
  EXPECT_EQ(s.Config.Model, "m1");
  // Back to b: the version last open inside it, with its own settings.
  ASSERT_TRUE(s.SelectVersion("u2", -1));
  EXPECT_EQ(s.Version, deep);
  EXPECT_EQ(Texts(s).back(), "ans two b, again");
  EXPECT_EQ(s.Config.Model, "m2");
  // Showing a version moves its snapshot into the live fields.
  EXPECT_FALSE(s.Versions[s.versionIndex(deep)].Snapshot);

  // Leaving the family changes nothing.
  const auto before = Texts(s);
  // Position 1 plus 5 is past the three members, and an unknown key has no members at all; both
  // calls return before anything is stored.
  EXPECT_FALSE(s.SelectVersion("u2", 5));
  EXPECT_FALSE(s.SelectVersion("nothing", 1));
  EXPECT_EQ(Texts(s), before);
  EXPECT_EQ(s.Version, deep);
}

TEST(Versions, AnswersToAnEarlierWordingAreNotSiblings) {
  VersionState s = TwoTurns();
  s.ForkMessage(2, true);  // a fresh answer to "two"
  Answer(s, "u2", "two", "ans two again");
  EXPECT_EQ(s.Family("u2:reply").Members.size(), 2u);
  s.ForkMessage(2, false);  // then the message is edited
  Answer(s, "u2", "two, new", "ans new");
  // The retried answers belong to the earlier wording.
  EXPECT_TRUE(s.Family("u2:reply").Members.empty());
  // The edit hangs under the retry, so these two are the family; the root is linked to the retry
  // by the reply key only.
  EXPECT_EQ(s.Family("u2").Members.size(), 2u);
}

TEST(Versions, AnEditWithoutVersionsHangsUnderTheVersionLeft) {
  VersionState s = TwoTurns();
  s.ForkMessage(2, false);
  Answer(s, "u2", "two b", "ans b");
  const std::string left = s.Version;
  // Nothing was forked at "u1" before, so there is no sibling to hang under.
  s.ForkMessage(0, false);
  EXPECT_EQ(s.Versions.back().Parent, left);
  EXPECT_TRUE(s.Items.empty());
  EXPECT_TRUE(s.History.empty());
}

TEST(Versions, HistoryIsRebuiltWhenItNoLongerMatchesTheItems) {
  VersionState s;
  s.Items = {User("u1", "go"), ChatItem{.ID = "t1", .Kind = "tool", .Text = "listing", .Tool = "list"},
             ChatItem{.ID = "n1", .Kind = "note", .Text = "note"}, Reply("a1", "done"), User("u2", "next")};
  s.History = {Msg("user", "[compacted]"), Msg("user", "next")};
  auto h = s.historyBefore(4);
  EXPECT_EQ(h.size(), 1u);  // "next" found in the history: the messages before it
  // "next" matches, but "go" is nowhere in the history; the rebuild then covers zero items and is
  // empty.
  h = s.historyBefore(0);
  EXPECT_TRUE(h.empty());
  s.History = {Msg("user", "[compacted]")};
  h = s.historyBefore(4);
  // The user message, the tool item as a call and a result, and the answer make four; the note is
  // left out.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].Content, "go");
  ASSERT_EQ(h[1].ToolCalls.size(), 1u);
  // The number is the tool item's position among the items.
  EXPECT_EQ(h[1].ToolCalls[0].ID, "earlier-1");
  EXPECT_EQ(h[1].ToolCalls[0].Function.Name, "list");
  EXPECT_EQ(h[1].ToolCalls[0].Function.Arguments, "{}");
  EXPECT_EQ(h[2].Role, "tool");
  EXPECT_EQ(h[2].ToolCallID, "earlier-1");
  EXPECT_EQ(h[3].Content, "done");
}

TEST(Versions, IdsAreGivenOnceAndBadIndexesChangeNothing) {
  VersionState s = TwoTurns();
  s.Items[1].ID.clear();
  EXPECT_EQ(s.ForkMessage(9, false), "");
  // The index is checked before ids are handed out, so even the missing id stays missing.
  EXPECT_TRUE(s.Items[1].ID.empty());
  EXPECT_TRUE(s.Versions.empty());
  s.IdentifyMessages();
  EXPECT_EQ(s.Items[1].ID.size(), 16u);
  EXPECT_EQ(s.Items[0].ID, "u1");
}

TEST(Versions, SurviveTheirJSONForm) {
  VersionState s = TwoTurns();
  s.ForkMessage(2, false);
  Answer(s, "u2", "two b", "ans b");
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& v : s.Versions) {
    core::OrderedJson j;
    to_json(j, v);
    list.push_back(j);
  }
  EXPECT_FALSE(list[0].contains("parent"));
  EXPECT_TRUE(list[0].contains("snapshot"));
  // The current version has no snapshot in the list, so the live fields have to be kept beside it;
  // here the copy of `s` supplies them.
  EXPECT_FALSE(list[1].contains("snapshot"));
  std::vector<ChatVersion> back;
  ASSERT_TRUE(DecodeJSON(core::Json::parse(list.dump()), back));
  VersionState loaded = s;
  loaded.Versions = back;
  ASSERT_TRUE(loaded.SelectVersion("u2", -1));
  EXPECT_THAT(Texts(loaded), ElementsAre("one", "ans one", "two", "ans two"));
  // The fork cleared only the live session; the root's snapshot kept it through the JSON form.
  EXPECT_EQ(loaded.Config.Session, "claude-session");
  // Works because the step back stored the live state as the branch's snapshot first.
  ASSERT_TRUE(loaded.SelectVersion("u2", 1));
  EXPECT_EQ(Texts(loaded).back(), "ans b");
}

}  // namespace
}  // namespace corvel::agent
