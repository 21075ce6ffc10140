/*
 * Checks the subscriber queue by itself, then the server's broadcasts, its delayed flush, the chat
 * list event and the meta and item records. The fixture puts subscribers and chats straight into a
 * server object, so no HTTP stream is involved and the tests read events with Next. Methods with
 * the Locked suffix are called with the server's mutex held, as they require. A test must let go
 * of it before it waits for a flush, because the timer's callback takes the same mutex.
 */
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "server/server.h"

namespace corvel::server {
namespace {

using namespace std::chrono_literals;

// The body is only two bytes, so a queue filled with these reaches its limit on the number of
// events long before the one on bytes.
serverEvent Event(std::string kind) { return {std::move(kind), std::make_shared<const net::SharedBytes>("{}")}; }

// This is an upper bound for a wait, not a delay: Next returns as soon as there is something to
// report.
auto Soon() { return std::chrono::steady_clock::now() + 2s; }

TEST(Subscriber, HoldsAtMost256EventsInOrderAndEndsOnCloseOrStop) {
  subscriber sub;
  for (std::size_t i = 0; i < subscriber::kCapacity; ++i) ASSERT_TRUE(sub.Offer(Event(std::to_string(i))));
  // The refusal alone doesn't close the subscriber: the reads and the offer below still work.
  // Dropping it is left to the broadcast.
  EXPECT_FALSE(sub.Offer(Event("overflow")));
  serverEvent ev;
  ASSERT_EQ(sub.Next(ev, Soon()), subscriber::Wait::Event);
  EXPECT_EQ(ev.kind, "0");
  EXPECT_TRUE(sub.Offer(Event("room again")));

  subscriber idle;
  EXPECT_EQ(idle.Next(ev, std::chrono::steady_clock::now() + 20ms), subscriber::Wait::Timeout);

  // Close and Stop wake a waiting reader; a closed one takes no more.
  std::jthread closer([&] {
    // The pause lets the main thread enter Next first, so that the close normally has to wake a
    // reader that is already waiting. The thread is joined before idle is destroyed, as it was
    // declared later.
    std::this_thread::sleep_for(50ms);
    idle.Close();
  });
  EXPECT_EQ(idle.Next(ev, Soon()), subscriber::Wait::Closed);
  EXPECT_FALSE(idle.Offer(Event("late")));
  subscriber stopped;
  // The stop comes before the read here, so Next has to notice it without being woken.
  stopped.Stop();
  EXPECT_EQ(stopped.Next(ev, Soon()), subscriber::Wait::Stopped);
}

TEST(Subscriber, HoldsAtMost16MiBOfEventDataSoAStalledReaderStaysSmall) {
  // A long streamed answer: each "item" event carries the whole answer so
  // far, 1 MiB here.
  auto big = std::make_shared<const net::SharedBytes>(std::string(1 << 20, 'x'));
  subscriber stalled;
  std::size_t taken = 0;
  while (stalled.Offer({"item", big})) ++taken;
  // 16 MiB over bodies of 1 MiB gives 16 events, far fewer than the 256 allowed, so it is the byte
  // limit that ends the loop. Each event counts in full although all of them share one buffer.
  EXPECT_EQ(taken, subscriber::kMaxBytes / big->Body().size());
  // Reading makes room again.
  serverEvent ev;
  ASSERT_EQ(stalled.Next(ev, Soon()), subscriber::Wait::Event);
  EXPECT_TRUE(stalled.Offer({"item", big}));

  // One event larger than the whole budget still reaches a reader that
  // keeps up, and nothing more joins it.
  auto huge = std::make_shared<const net::SharedBytes>(std::string(subscriber::kMaxBytes + 1, 'y'));
  subscriber live;
  EXPECT_TRUE(live.Offer({"item", huge}));
  // Only one event is queued, but it already exceeds the budget, so even a tiny one is refused
  // until it has been read.
  EXPECT_FALSE(live.Offer(Event("meta")));
  ASSERT_EQ(live.Next(ev, Soon()), subscriber::Wait::Event);
  EXPECT_TRUE(live.Offer(Event("meta")));
}

class ServerEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvel-events-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    s_.dir = dir_;
    s_.root = dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<subscriber> Subscribe() {
    auto sub = std::make_shared<subscriber>();
    std::lock_guard lock(s_.mu);
    s_.subs.insert(sub);
    return sub;
  }
  // Adds the chat at the end of the server's list. Its items have no identifier, and each one's
  // text is its own index.
  std::shared_ptr<serverChat> AddChat(std::string id, int items) {
    auto c = std::make_shared<serverChat>();
    c->ID = std::move(id);
    for (int i = 0; i < items; ++i) c->Items.edit().push_back(agent::ChatItem{.Kind = "note", .Text = std::to_string(i)});
    std::lock_guard lock(s_.mu);
    s_.chats.push_back(c);
    return c;
  }
  // The kinds (with the index of "item" events) a subscriber got up to
  // the first "meta", which ends a chat's flush.
  static std::vector<std::string> Drain(subscriber& sub) {
    std::vector<std::string> out;
    // One deadline covers the whole drain, not each event, so a flush that never sends its meta
    // event fails the test after 10 seconds instead of hanging it.
    auto until = std::chrono::steady_clock::now() + 10s;
    serverEvent ev;
    while (sub.Next(ev, until) == subscriber::Wait::Event) {
      // The event comes framed for the stream: its JSON is the data line.
      const std::string_view framed = ev.data->Body();
      // 6 is the length of "data: ". In "event: meta\ndata: {}\n\n" the label starts at 12, so the
      // JSON starts at 18 and ends before the line break at 20.
      const auto at = framed.find("data: ") + 6;
      auto j = core::Parse(framed.substr(at, framed.find('\n', at) - at));
      out.push_back(ev.kind == "item" ? "item " + std::to_string((*j)["index"].get<int>()) : ev.kind);
      // Whatever comes after the meta event stays queued, so a test can check that nothing does.
      if (ev.kind == "meta") break;
    }
    return out;
  }

  std::string dir_;
  headlessServer s_;
};

TEST_F(ServerEvents, AFullSubscriberIsDroppedWhileOthersKeepTheirEvents) {
  auto stalled = Subscribe();
  serverEvent ev;
  // The first 256 events fill the queue, and the one after them is refused, which gets the
  // subscriber dropped.
  for (std::size_t i = 0; i < subscriber::kCapacity + 1; ++i) {
    std::lock_guard lock(s_.mu);
    s_.broadcastLocked("settings", core::OrderedJson{{"n", i}});
  }
  {
    std::lock_guard lock(s_.mu);
    EXPECT_EQ(s_.subs.count(stalled), 0u);
  }
  // The reader gets Closed at once, not the 256 events it had left unread.
  EXPECT_EQ(stalled->Next(ev, Soon()), subscriber::Wait::Closed);

  auto keeping = Subscribe();
  auto slow = Subscribe();
  // Reading after each broadcast keeps at most one event queued for the first subscriber. The
  // other never reads and is dropped at event 257 of 768, without disturbing the first.
  for (std::size_t i = 0; i < 3 * subscriber::kCapacity; ++i) {
    {
      std::lock_guard lock(s_.mu);
      s_.broadcastLocked("settings", core::OrderedJson{{"n", i}});
    }
    ASSERT_EQ(keeping->Next(ev, Soon()), subscriber::Wait::Event);
    // This pins the exact framing: one event line, one data line and an empty line at the end.
    EXPECT_EQ(ev.data->Body(), "event: settings\ndata: {\"n\":" + std::to_string(i) + "}\n\n");
  }
  std::lock_guard lock(s_.mu);
  EXPECT_EQ(s_.subs.count(keeping), 1u);
  EXPECT_EQ(s_.subs.count(slow), 0u);
}

TEST_F(ServerEvents, ChangesWithinTheWindowFlushAsOneItemPerIndexThenMeta) {
  auto sub = Subscribe();
  auto chat = AddChat("c1", 4);
  auto gone = AddChat("c2", 2);
  {
    // Holding the lock over all the calls keeps them in one window, since flushChanges can't start
    // before it is released.
    std::lock_guard lock(s_.mu);
    s_.changedLocked(chat, 2);
    s_.changedLocked(chat, 0);
    s_.changedLocked(chat, 2);
    s_.changedLocked(chat, 9);   // past the end: skipped
    s_.changedLocked(chat, -1);  // header only
    s_.changedLocked(gone, 1);
    std::erase(s_.chats, gone);  // deleted before the flush
  }
  // The set for c1 is {0, 2, 9}: the repeated 2 counts once, 9 is beyond its four items, and -1
  // adds no index. The items come in ascending order, not in the order of the calls.
  EXPECT_EQ(Drain(*sub), (std::vector<std::string>{"item 0", "item 2", "meta"}));
  // Nothing of the deleted chat follows.
  serverEvent ev;
  // 300 ms is three times the flush delay, long enough for a second flush to show itself.
  EXPECT_EQ(sub->Next(ev, std::chrono::steady_clock::now() + 300ms), subscriber::Wait::Timeout);

  // A header change alone gives a meta event, and the window opens anew.
  {
    std::lock_guard lock(s_.mu);
    s_.changedLocked(chat, -1);
  }
  EXPECT_EQ(Drain(*sub), (std::vector<std::string>{"meta"}));
}

TEST_F(ServerEvents, TheChatListEventFollowsEveryChangeOfAnEntry) {
  auto sub = Subscribe();
  auto chats = [&] {
    {
      std::lock_guard lock(s_.mu);
      s_.broadcastChatsLocked();
    }
    serverEvent ev;
    EXPECT_EQ(sub->Next(ev, Soon()), subscriber::Wait::Event);
    EXPECT_EQ(ev.kind, "chats");
    const std::string_view framed = ev.data->Body();
    const auto at = framed.find("data: ") + 6;
    auto j = core::Parse(framed.substr(at, framed.find('\n', at) - at));
    EXPECT_TRUE(j) << framed;
    return j ? (*j)["chats"] : core::Json();
  };
  EXPECT_EQ(chats(), core::Json::array());

  auto first = AddChat("c1", 1);
  auto second = AddChat("c2", 0);
  const auto entry = [](std::string id, std::string title, std::string workspace, bool running, int items) {
    return core::Json{{"id", id}, {"title", title}, {"workspace", workspace}, {"running", running}, {"items", items}};
  };
  EXPECT_EQ(chats(), core::Json::array({entry("c1", "", "", false, 1), entry("c2", "", "", false, 0)}));

  // Each field of a listed chat changes in turn; the next event shows it.
  struct Change {
    std::function<void(serverChat&)> make;
    core::Json second;
  };
  // The changes add up on the same chat, so each expected entry also carries the earlier ones. The
  // title has quotes and angle brackets to show that escaping survives the joining of texts.
  const std::vector<Change> changes = {
      {[](serverChat& c) { c.Title = "Fix <the> \"build\""; }, entry("c2", "Fix <the> \"build\"", "", false, 0)},
      {[](serverChat& c) { c.Config.Workspace = "/w"; }, entry("c2", "Fix <the> \"build\"", "/w", false, 0)},
      {[](serverChat& c) { c.run = std::make_shared<serverRun>(); }, entry("c2", "Fix <the> \"build\"", "/w", true, 0)},
      {[](serverChat& c) { c.Items.edit().push_back(agent::ChatItem{.Kind = "user"}); },
       entry("c2", "Fix <the> \"build\"", "/w", true, 1)},
      {[](serverChat& c) { c.run.reset(); }, entry("c2", "Fix <the> \"build\"", "/w", false, 1)},
  };
  for (const auto& change : changes) {
    {
      std::lock_guard lock(s_.mu);
      change.make(*second);
    }
    // The first chat's entry is expected unchanged each time, which shows that refreshing one
    // entry leaves the other alone.
    EXPECT_EQ(chats(), core::Json::array({entry("c1", "", "", false, 1), change.second}));
  }

  // A new chat in front, a deleted one gone: the list keeps the server's
  // order, and the text is the one the list's JSON has.
  AddChat("c3", 2);
  {
    std::lock_guard lock(s_.mu);
    std::erase(s_.chats, first);
    // Moves the last chat to the front: c2, c3 becomes c3, c2.
    std::rotate(s_.chats.begin(), s_.chats.end() - 1, s_.chats.end());
    core::OrderedJson whole = core::OrderedJson::object();
    whole["chats"] = s_.chatListLocked();
    // Comparing the text, not parsed values, also catches a difference in key order, spacing or
    // escaping.
    EXPECT_EQ(s_.chatsEventLocked(), core::Marshal(whole));
  }
  EXPECT_EQ(chats(), core::Json::array({entry("c3", "", "", false, 2), changes.back().second}));
}

TEST_F(ServerEvents, IdleMetaHasEmptyListsAndNoRunState) {
  auto chat = AddChat("c1", 1);
  // The long message makes the estimate large enough to tell from zero; with no run there is no
  // count to use instead.
  chat->appendHistory(agent::Message{.Role = "user", .Content = std::string(4000, 'w')});
  std::lock_guard lock(s_.mu);
  auto meta = s_.metaLocked(*chat);
  // The lists must be present and empty, while label and mark below must be absent altogether.
  for (const char* key : {"queue", "steer", "todo", "tasks"}) EXPECT_EQ(meta[key], core::OrderedJson::array()) << key;
  EXPECT_FALSE(meta.contains("label"));
  EXPECT_FALSE(meta.contains("mark"));
  EXPECT_EQ(meta["running"], false);
  EXPECT_GT(meta["used"].get<long long>(), 1000);

  chat->run = std::make_shared<serverRun>();
  chat->run->used = 77;
  // The key is the item's index, which is how itemLocked finds the state.
  chat->run->states[0] = "running";
  chat->Items.edit()[0] = agent::ChatItem{.Kind = "tool", .Tool = "shell", .Failed = "exit status 1"};
  auto item = s_.itemLocked(*chat, 0);
  EXPECT_EQ(item["state"], "running");
  EXPECT_EQ(item["tone"], "danger");
  EXPECT_EQ(item["meta"], "exit status 1");
  // The run's count replaces the estimate, which was above 1000 for the same history.
  EXPECT_EQ(s_.metaLocked(*chat)["used"], 77);
  // Nothing here sets the mark, so this is the one a new serverRun starts with.
  EXPECT_EQ(s_.metaLocked(*chat)["mark"], "wait");
}

}  // namespace
}  // namespace corvel::server
