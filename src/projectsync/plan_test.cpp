/*
 * Checks how MakePlan sorts paths and chats by comparing source, target and checkpoint, and how
 * BaseAfter turns a plan into the next checkpoint. Manifests are built in memory from hashes, so
 * planning needs no project files. Two tests chain the calls: plan, advance the checkpoint, then
 * plan again or inspect the result. The last tests cover the checkpoint store on disk and the
 * decoding of null JSON lists.
 */
#include "projectsync/plan.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/temp_dir.h"

namespace corvel::projectsync {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each file gets size 10, so a plan's Bytes shows how many files it counted.
Manifest files(std::map<std::string, std::string> hashes) {
  Manifest m;
  m.Workspace = "/w";
  for (auto& [p, h] : hashes) m.Files[p] = FileState{10, h, 0644};
  return m;
}

// Where MakePlan puts the one path "f" for each combination of hashes
// (empty: the side has no entry).
TEST(MakePlan, FileDecisions) {
  struct Case {
    std::string s, t, b, want;
  };
  // Equal sides need nothing, whatever the checkpoint holds. If both sides have the file, the one
  // matching the checkpoint is unchanged: A/T/T copies, A/T/A keeps the target's edit, and A/T/X,
  // matching neither, conflicts. A file gone from the target is copied again only if the source
  // differs from the checkpoint; one gone from the source is deleted only if the target still
  // matches it.
  const Case cases[] = {
      {"A", "A", "", "none"},   {"A", "A", "X", "none"},  {"A", "", "A", "none"},    {"A", "", "", "copy"},
      {"A", "", "X", "copy"},   {"A", "T", "T", "copy"},  {"A", "T", "A", "kept"},   {"A", "T", "", "conflict"},
      {"A", "T", "X", "conflict"}, {"", "T", "T", "delete"}, {"", "T", "", "none"}, {"", "T", "X", "kept"},
      {"", "", "X", "none"},
  };
  for (const auto& c : cases) {
    Manifest s = files(c.s.empty() ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"f", c.s}});
    Manifest t = files(c.t.empty() ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"f", c.t}});
    Base b;
    if (!c.b.empty()) b.Files["f"] = c.b;
    Plan p = MakePlan(s, t, b);
    std::string got = "none";
    if (!p.Copy.empty()) got = "copy";
    if (!p.Conflicts.empty()) got = "conflict";
    if (!p.Delete.empty()) got = "delete";
    if (!p.Kept.empty()) got = "kept";
    EXPECT_EQ(got, c.want) << "S=" << c.s << " T=" << c.t << " B=" << c.b;
    // A conflict adds its size to Bytes just as a copy does.
    EXPECT_EQ(p.Bytes, got == "copy" || got == "conflict" ? 10 : 0);
  }
}

TEST(MakePlan, ChatDecisions) {
  struct Case {
    std::string t, b, want;
  };
  const Case cases[] = {{"", "S", "none"}, {"", "", "copy"}, {"", "X", "copy"}, {"S", "", "none"},
                        {"T", "T", "copy"}, {"T", "S", "none"}, {"T", "", "conflict"}, {"T", "X", "conflict"}};
  for (const auto& c : cases) {
    Manifest s, t;
    s.Chats["c"] = {"title", "S"};
    if (!c.t.empty()) t.Chats["c"] = {"title", c.t};
    // The source lacks this chat, so the "none" rows fail if it reaches Chats or ChatConflicts.
    t.Chats["only-target"] = {"x", "Z"};
    Base b;
    if (!c.b.empty()) b.Chats["c"] = c.b;
    Plan p = MakePlan(s, t, b);
    std::string got = !p.Chats.empty() ? "copy" : !p.ChatConflicts.empty() ? "conflict" : "none";
    EXPECT_EQ(got, c.want) << "T=" << c.t << " B=" << c.b;
  }
}

TEST(MakePlan, HashesAndSecondCopyIsEmpty) {
  Manifest s = files({{"a", "1"}, {"b", "2"}, {"same", "3"}});
  Manifest t = files({{"b", "9"}, {"same", "3"}, {"mine", "4"}});
  Plan first = MakePlan(s, t, Base{});
  EXPECT_THAT(first.Copy, ElementsAre("a"));
  EXPECT_THAT(first.Conflicts, ElementsAre("b"));
  EXPECT_EQ(first.SourceHashes.at("a"), "1");
  // A file the target lacks still has an entry, with an empty hash.
  EXPECT_EQ(first.TargetHashes.at("a"), "");
  EXPECT_EQ(first.TargetHashes.at("b"), "9");
  EXPECT_FALSE(first.SourceHashes.contains("mine"));

  Base after = BaseAfter(s, t, Base{}, first);
  // The target now holds the source's files (its own "mine" stays).
  Manifest t2 = files({{"a", "1"}, {"b", "2"}, {"same", "3"}, {"mine", "4"}});
  Plan second = MakePlan(s, t2, after);
  EXPECT_TRUE(second.Empty());

  // The target edits "a": kept, and the plan is still empty.
  t2.Files["a"].Hash = "7";
  // Source and checkpoint both hold "1" for "a" while the target holds "7", so only the target
  // changed.
  Plan third = MakePlan(s, t2, after);
  EXPECT_TRUE(third.Empty());
  EXPECT_THAT(third.Kept, ElementsAre("a"));
}

TEST(BaseAfter, DeletionsAndTargetDeletes) {
  Base old;
  old.Files = {{"gone", "1"}, {"kept", "2"}, {"td", "3"}};
  // The source deleted "gone"; the target deleted "td".
  Manifest s = files({{"kept", "2"}, {"td", "3"}});
  Manifest t = files({{"gone", "1"}, {"kept", "2"}});
  Plan p = MakePlan(s, t, old);
  EXPECT_THAT(p.Delete, ElementsAre("gone"));
  EXPECT_EQ(p.SourceHashes.at("gone"), "");
  EXPECT_EQ(p.TargetHashes.at("gone"), "1");
  EXPECT_THAT(p.Copy, IsEmpty());
  Base b = BaseAfter(s, t, old, p);
  EXPECT_FALSE(b.Files.contains("gone"));
  // The entry outlives the target's deletion: source "3" equal to checkpoint "3" plans nothing.
  // Without it the next plan would copy "td" back.
  EXPECT_EQ(b.Files.at("td"), "3");
  EXPECT_EQ(b.Files.at("kept"), "2");
}

TEST(BaseStore, PairKeyIsSymmetricAndFileIsRepaired) {
  EXPECT_EQ(pairKey("A", "/x", "B", "/y"), pairKey("B", "/y", "A", "/x"));
  EXPECT_EQ(pairKey("A", "/x", "B", "/y"), "A|/x||B|/y");
  testkit::TempDir d;
  BaseStore store{d / "deep/er/sync-bases.json"};
  // A missing store file reads as an empty checkpoint; the Put below has to create the folders.
  EXPECT_TRUE(store.Get("A", "/x", "B", "/y").empty());
  Base b;
  b.Files["f"] = "h";
  ASSERT_TRUE(store.Put("A", "/x", "B", "/y", b));
  EXPECT_EQ(store.Get("B", "/y", "A", "/x").Files, b.Files);
  EXPECT_EQ(std::filesystem::status(d / "deep/er").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  d.Write("deep/er/sync-bases.json", "{not json");
  EXPECT_TRUE(store.Get("A", "/x", "B", "/y").empty());
  // Put replaces the unparseable text, so the file ends with this one pair and the A/B checkpoint
  // is gone.
  ASSERT_TRUE(store.Put("C", "/1", "D", "/2", b));
  EXPECT_FALSE(store.Get("C", "/1", "D", "/2").empty());
  auto text = d.Read("deep/er/sync-bases.json");
  auto j = core::Parse(text);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 1u);
}

TEST(PlanJSON, NullListsReadAsEmpty) {
  Plan p;
  ASSERT_TRUE(DecodeJSON(core::Json::parse(R"({"copy":null,"kept":["a"],"bytes":5})"), p));
  EXPECT_TRUE(p.Copy.empty());
  EXPECT_THAT(p.Kept, ElementsAre("a"));
  EXPECT_EQ(p.Bytes, 5);
  Base b;
  ASSERT_TRUE(DecodeJSON(core::Json::parse(R"({"files":null,"chats":null})"), b));
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace corvel::projectsync
