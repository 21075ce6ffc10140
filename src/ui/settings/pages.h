// The pages of the settings screen: Connections (with the connection
// editor, the preferences of a model and the removal of a connection),
// General and Instructions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/capabilities.h"
#include "agent/records.h"
#include "core/error.h"
#include "core/json.h"

class QWidget;

namespace corvel::ui {

class SettingsView;

QWidget* connectionSettings(SettingsView& view);
QWidget* generalSettings(SettingsView& view);
QWidget* instructionSettings(SettingsView& view);

// Pushes the editor of a connection onto the settings stack.
void connectionEditor(SettingsView& view, const agent::Connection& conn);
// Asks, then removes the connection (a ChatGPT account is signed out
// first) and calls `done` once it is gone.
void removeConnection(SettingsView& view, const agent::Connection& conn, std::function<void()> done);

// Checks a parameter table typed by the user: blank text is no table (a
// null value); otherwise a JSON object without any of the request fields
// the program sets itself.
core::Result<core::Json> requestParameters(const std::string& text);

// Pushes the preferences page of one model of the editor's working copy
// `work` (`apiKey`: the editor's key as typed, for "Fetch providers"); a
// save hands the model's new preferences to `store` and returns to the
// editor.
void modelPreferencesEditor(SettingsView& view, const agent::Connection& work, const std::string& apiKey,
                            const agent::ModelChoice& choice,
                            std::function<void(const agent::ModelPreferences&)> store);

}  // namespace corvel::ui
