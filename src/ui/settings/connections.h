// The desktop's model connections at start-up (old single-configuration
// states become a connection list, the one-time Claude Code offer) and the
// choice of a model: what a choice does to the current configuration, the
// open chat and the footer's model button.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/capabilities.h"
#include "agent/records.h"

namespace corvel::ui {

class DesktopUI;

// The connection templates, each with a fresh identifier.
agent::Connection ClaudeCodeConnection();
agent::Connection NewConnection();

// Whether a command is found on the search path.
using CommandLookup = std::function<bool(const std::string& name)>;
bool OnSearchPath(const std::string& name);

// Runs once at start after the state is read. `listStored`: the state held
// a connection list (possibly empty). Migrates a state without connections,
// gives the approval mode its default and makes the Claude Code offer.
void InitializeConnections(DesktopUI& ui, bool listStored, const CommandLookup& lookup = OnSearchPath);
// Adds a Claude Code connection once, when `claude` is installed.
void OfferClaudeCode(DesktopUI& ui, const CommandLookup& lookup = OnSearchPath);

// The effort level of the choice that answers a wanted one; empty when the
// model lists no efforts.
std::string NearestModelEffort(std::string_view wanted, const agent::ModelChoice& choice);
// The text after the model's name on the model button: effort and tier.
std::string ModelTrailing(const agent::ModelChoice& choice, const agent::Config& cfg);

// The current choice: the entry of the model lists for cfg's connection and
// model, or null.
const agent::ModelChoice* CurrentChoice(const DesktopUI& ui);

}  // namespace corvel::ui
