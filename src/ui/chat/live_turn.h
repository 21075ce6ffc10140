// The live turn: what the chat view keeps of one run while it goes on. It
// applies the run's pumped events to the chat (history, items, session),
// streams the answer into its Markdown view at most every 60 ms, follows
// each tool call's row state, and drives the activity line above the
// composer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/records.h"
#include "ui/shell/runs.h"

class QObject;
class QWidget;

namespace corvel::ui {

class DesktopUI;
class TranscriptView;

// The transcript as a live turn writes into it: the chat view implements it.
class TurnView {
 public:
  virtual ~TurnView() = default;
  virtual DesktopUI& ui() = 0;
  // The object the turn's timers live on (they end with it).
  virtual QObject* timerOwner() = 0;
  virtual bool onScreen(const Conversation& chat) const = 0;
  // Appends the item and shows it when its chat is on screen; its index.
  virtual int addItem(Conversation& chat, agent::ChatItem item) = 0;
  virtual void syncCopies() = 0;
  virtual void relayoutColumn() = 0;
  // The built widget of the chat on screen's item at `index`, if any.
  virtual QWidget* itemView(int index) const = 0;
  // The transcript holding the item widgets.
  virtual TranscriptView* transcript() const = 0;
};

// The activity line's text and the work mark's state for an activity.
struct ActivityText {
  std::string label;  // empty: handled as a wait
  std::string mark;
};
// The label of an activity state (wait, think, write, compact, call,
// approval, question, or any other); "background" is a wait and gives an
// empty label.
ActivityText ActivityLabel(std::string_view state, std::string_view tool, std::string_view detail);
// What a "background" activity waits for.
std::string BackgroundWhat(std::string_view detail);
// The label of a tool that starts to execute, and its mark.
ActivityText RunLabel(const agent::ToolOutcome& outcome);
// The time text of a wait: "%d s" below a minute, else "%d min %02d s".
std::string WaitTime(long long seconds);

class LiveTurn : public RunTurn, public std::enable_shared_from_this<LiveTurn> {
 public:
  using Clock = std::chrono::steady_clock;

  LiveTurn(TurnView& view, std::weak_ptr<Conversation> chat, std::weak_ptr<ChatRun> run, agent::Config cfg);

  void apply(std::vector<agent::Event>& batch) override;
  void finish() override;
  void applyActivity() override;

  // Applies one event.
  void handle(agent::Event& event);
  // Sets the activity line from an activity state.
  void show(const std::string& state, const std::string& tool = {}, const std::string& detail = {});
  // Re-parses the streaming answer's view (at most every 60 ms unless forced).
  void render(bool force);
  void setRow(int index, const std::string& state);

  // The wait ticker's step: nothing once `generation` is stale.
  void tick(std::uint64_t generation, Clock::time_point start, const std::string& what);

  agent::Config cfg;
  int index = -1;
  Clock::time_point lastParse{};
  bool parseDue = false;
  std::map<std::string, int> calls;
  std::map<int, std::string> states;
  std::string lastCall;
  std::uint64_t waiting = 0;
  long long usage = 0;
  std::string label;
  std::string mark;
  // Re-parses done so far (tests).
  int parses = 0;
  // The clock of parses and wait ticks (tests replace it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  void showRun(const agent::ToolOutcome& outcome);
  void countWait(const std::string& what, std::chrono::milliseconds delay);
  void scheduleTick(std::uint64_t generation, Clock::time_point start, const std::string& what,
                    std::chrono::milliseconds delay);
  bool shuttingDown() const;
  void save();

  TurnView& view_;
  std::weak_ptr<Conversation> chat_;
  std::weak_ptr<ChatRun> run_;
};

// Writes the developer log's line for one event.
void DevEvent(const agent::Event& event);

}  // namespace corvel::ui
