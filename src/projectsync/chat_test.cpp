/*
 * Builds small chats in memory and checks what survives when one is made portable, hashed, bound
 * to a destination's settings, or written to JSON and read back. Most tests start from one shared
 * baseline chat and change a single aspect of it, so a failure points at that aspect. The
 * streaming decoder is held to a reference instead of fixed results: the same text goes through
 * the whole-document path, and both must give the same JSON or the same error message. The readers
 * defined here feed that decoder tiny reads or a failure. No test touches the disk or depends on
 * another.
 */
#include "projectsync/chat.h"

#include <gtest/gtest.h>

#include "projectsync/stream.h"

namespace corvel::projectsync {
namespace {

agent::Message msg(std::string role, std::string content, bool internal = false) {
  agent::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Internal = internal;
  return m;
}

// The baseline for most tests. Others rely on its details: History[1] is the assistant message
// they alter, and the workspace /home/a/proj decides whether a copy note is due.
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
  // An assertion, not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(p.Config.RanWith);
  // The connection moves into RanWith while the config's own ConnectionID is cleared. The last two
  // fields stay empty although the config still carries model m1.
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
  // The first trip left a note and the workspace /srv/proj. Portable drops that note but keeps the
  // workspace, so the second trip compares /srv/proj with /home/b/proj and adds one new note.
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
  // The destination's session "s" is not taken over, even when the folder is the same.
  EXPECT_EQ(c.Config.Session, "");
}

TEST(PortableChat, OnlyCopyNotesLeaveNoHistory) {
  Chat c = sample();
  // The history holds nothing but a copy note, so removing it leaves an empty vector, which must
  // be written as null and not as [].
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
    // Whether the revision must still equal the baseline's after the change.
    bool same;
  };
  const Case cases[] = {
      {"usage", [](Chat& c) { c.History[1].Usage = 900, c.History[1].CachedTokens = 4, c.History[1].UsageEstimated = true; }, true},
      {"reasoning entries",
       [](Chat& c) { c.History[1].Responses.push_back(agent::RawItem(core::Json{{"type", "reasoning"}, {"id", "r"}})); },
       true},
      {"copy note",
       [](Chat& c) {
         // A copy note sits in both the history and the items, so both must be ignored for the
         // revision to hold.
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
  // Checked separately because the revision ignores the identifier and would match even if it were
  // lost.
  EXPECT_EQ(back.ID, "abc");
  EXPECT_EQ(back.Version, "v1");
}

// Gives a text a few bytes at a time, so that tokens straddle the reads.
class DribbleReader : public ByteReader {
 public:
  explicit DribbleReader(std::string_view text) : text_(text) {}
  core::Result<std::size_t> Read(char* out, std::size_t size) override {
    // At most three bytes a call, so {"id":"a"} arrives first as {"i and its key is split. Once
    // the text is used up this returns 0.
    const std::size_t n = std::min({size, std::size_t{3}, text_.size()});
    text_.copy(out, n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

TEST(PortableChat, DecodedAsReadItIsWhatTheWholeDocumentDecodesTo) {
  Chat full = sample();
  full.History.push_back(msg("user", std::string(kCopyNoteMarker) + " moved", true));
  full.History[1].Usage = 12;
  // Of these two entries the reasoning one does not count towards the revision and the message one
  // does, so the comparison covers both kinds.
  full.History[1].Responses = {agent::RawItem(core::Json{{"type", "reasoning"}}),
                               agent::RawItem(core::Json{{"type", "message"}, {"id", "m1"}})};
  agent::ChatItem note;
  note.Kind = "note";
  note.Text = std::string(kCopyNoteMarker) + " moved";
  full.Items.push_back(note);
  full.Todo = core::Json::array({{{"content", "a"}, {"status", "pending"}}});
  full.Version = "v1";
  agent::ChatVersion v;
  // Puts an account profile and a copy note inside a version's snapshot too, so the comparison
  // reaches nested content.
  v.Snapshot.emplace();
  v.Snapshot->Config.AuthProfile = "work";
  v.Snapshot->Items = {note};
  full.Versions = {v};
  core::OrderedJson fullJSON;
  to_json(fullJSON, full);

  // Covers empty and truncated text, repeated keys, keys in another letter case, wrong types, null
  // elements, escapes and trailing text. Where two parts are bad, as in the history and items
  // case, both decoders must report the same one. Expected results are not spelled out, only
  // agreement.
  const char* cases[] = {
      "",
      R"({"id":"a","items":[{"kind":"user","text":"x"}],"items":null})",
      R"({"id":"a","items":null,"items":[{"kind":"user","text":"x"}]})",
      R"({"id":"a","items":[{"kind":5}],"items":[{"kind":"user","text":"x"}]})",
      R"({"id":"a","Items":[{"kind":"user","text":"x"}],"History":[{"role":"user","content":"hi"}]})",
      R"({"id":"a","ITEMS":[{"kind":5}],"items":[{"kind":"user","text":"x"}]})",
      R"({"id":"a","ITEMS":[{"kind":5}]})",
      R"({"id":"a","history":[{"role":7}],"items":[{"kind":5}]})",
      R"({"id":"a","items":[{"kind":"user","text":"x"},null,{"kind":"user"}]})",
      R"({"id":"a","items":[],"history":[[]]})",
      R"({"id":"a","config":{"workspace":"/w","authProfile":"p"},"todo":[]} and what follows)",
      R"({"id":"a","items":[{"kind":"user","text":"\u00e9\ud83d\ude00"}],"title":1.5e3})",
      R"("a")",
      R"({"id":"a","items":[{"kind":"user","text":"x"}])",
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  texts.push_back(core::Marshal(fullJSON));
  for (const auto& text : texts) {
    std::string want;
    // The reference path. Variables declared in these conditions stay in scope in the later
    // branches, so the last one can still read the decoding error from s.
    if (auto j = core::ParseFirst(text); !j) {
      want = j.error().Message();
    } else if (Chat c; auto s = DecodeJSON(*j, c)) {
      core::OrderedJson out;
      // Only the reference needs Portable; the streamed chat below must already be in that form.
      to_json(out, c.Portable());
      want = core::Marshal(out);
    } else {
      want = s.error().Message();
    }
    DribbleReader in(text);
    Chat got;
    std::string have;
    if (auto s = DecodePortable(in, text.size(), got); !s) {
      have = s.error().Message();
    } else {
      core::OrderedJson out;
      to_json(out, got);
      have = core::Marshal(out);
    }
    EXPECT_EQ(have, want) << text;
  }
}

TEST(PortableChat, AReadFailureIsTheReadersError) {
  struct failing : ByteReader {
    core::Result<std::size_t> Read(char*, std::size_t) override { return core::Failure("disk gone"); }
  } in;
  Chat c;
  // A size of 10 promises content, so the decoder has to call Read and meet the failure, which
  // must come through unchanged and not as a syntax error.
  auto s = DecodePortable(in, 10, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "disk gone");
}

}  // namespace
}  // namespace corvel::projectsync
