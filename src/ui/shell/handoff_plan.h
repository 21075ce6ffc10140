// Carrying a chat over to another connection or model: whether its next run
// needs a handoff, the configuration and name of the model it last ran
// with, the plan the desktop offers, and the choice waiting for the chat's
// next run.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/handoff.h"
#include "agent/records.h"

namespace corvel::ui {

class DesktopRecord;
struct SavedChat;

// The user's choice (or the recommended one) waiting for the chat's next
// run, with the plan it was made on and the previous model's configuration.
struct PendingHandoff {
  agent::HandoffChoice choice;
  agent::HandoffPlan plan;
  std::optional<agent::Config> previous;
};

// Whether a run with `runCfg` must carry the history over: the chat last ran
// with another identity and holds a message that is not internal.
bool HandoffNeeded(const agent::Config& runCfg, std::span<const agent::Message> history);

// The configuration of the model the chat last ran with, built from the
// model menu's matching choice and the chat's run configuration; none when
// the chat never ran or no choice matches.
std::optional<agent::Config> previousConfig(const DesktopRecord& ui, const SavedChat& chat, const agent::Config& runCfg);
// The display name of the model the chat last ran with.
std::string previousName(const DesktopRecord& ui, const SavedChat& chat);
// The display name of the model a configuration runs: the menu's name, else
// the model, else the provider.
std::string targetName(const DesktopRecord& ui, const agent::Config& cfg);

// The plan for the chat's next run with `runCfg`, given the history before
// the message to send. With `summarizers`, the menu's other models are
// offered as summarizers and availability is checked (the dialog's plan);
// without, the plan has only "previous" and "next" (the automatic one).
PendingHandoff planHandoff(const DesktopRecord& ui, const SavedChat& chat, const agent::Config& runCfg,
                           const std::vector<agent::Message>& history, const std::vector<agent::ChatItem>& items,
                           bool summarizers);

}  // namespace corvel::ui
