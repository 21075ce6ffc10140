// The footer's model menu: every model of every enabled connection, loaded
// in the background (one thread per connection) and applied on the UI
// thread; of overlapping loads only the newest is applied.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/capabilities.h"
#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {
class App;
}

namespace corvel::ui {

class DesktopRecord;

// One entry of the menu: the connection and the model behind it, with the
// model's efforts and service tiers.
using ModelChoice = agent::ModelChoice;

// What one connection's request gave: its models, or the error.
struct ModelSlot {
  std::vector<ModelChoice> choices;
  std::optional<core::Error> err;
};

// Asks one connection for its models (a worker thread calls it).
using ModelLister = std::function<core::Result<std::vector<ModelChoice>>(
    const core::Context& ctx, const std::string& key, const agent::Connection& conn)>;
// The engine's models of the connection (App::ConnectionModels): the
// service's catalogue with efforts and tiers, or Claude Code's models.
ModelLister EngineModelLister(agent::App& app);

// Whether an error is a network time-out.
bool IsTimeout(const core::Error& err);

// The menu as built from a load's results.
struct ModelMenu {
  std::vector<std::string> Options;                 // labels in menu order
  std::map<std::string, std::string> Details;       // label → detail line
  std::map<std::string, ModelChoice> choices;       // label → choice
  std::map<std::string, std::string> unavailable;   // connection ID → reason
  std::string select;                               // the label matching the configuration, if any
};
ModelMenu BuildModelMenu(const std::vector<agent::Connection>& connections, const std::vector<ModelSlot>& results,
                         const agent::Config& selected);

class ModelLists : public QObject {
  Q_OBJECT
 public:
  ModelLists(DesktopRecord& ui, ModelLister lister);
  // Cancels nothing itself (the desktop's root context does) and joins
  // every load.
  ~ModelLists() override;

  // Starts a load (UI thread).
  void refresh();
  std::uint64_t modelLoad = 0;
  ModelMenu menu;
  // Called after a load was applied, in order (the context ring, tests).
  std::vector<std::function<void()>> onApplied;
  // How a connection is asked for its models; tests replace it.
  ModelLister lister;
  // Makes a choice the current model of `cfg` and of the chat on screen:
  // through `select` when it is set, else by rebinding the connection and
  // model alone.
  void choose(const std::string& label);
  // How a chosen model is applied (the model controls install theirs).
  std::function<void(const ModelChoice&)> select;

 private:
  void apply(std::uint64_t load, std::vector<ModelSlot> results, std::vector<agent::Connection> connections,
             agent::Config selected);
  DesktopRecord& ui_;
  // The loads: each thread marks itself done; done ones are joined by the
  // next refresh, the rest by the destructor.
  struct Load {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Load> loads_;
};

}  // namespace corvel::ui
