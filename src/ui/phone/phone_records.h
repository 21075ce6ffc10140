// What phones read of the desktop's chats and settings: the remote API's
// records filled from the live chats, their runs and the model lists. All
// of it runs on the UI thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/json.h"
#include "remoteapi/chat_routes.h"
#include "remoteapi/records.h"

namespace corvel::ui {

using remoteapi::Ok;

class DesktopUI;
struct SavedChat;

// The first chat whose identifier is exactly `id`, or null.
SavedChat* ChatByID(DesktopUI& ui, std::string_view id);
// Whether the chat with this identifier is the one on screen.
bool OnScreen(const DesktopUI& ui, std::string_view id);
// Whether the desktop now shows the chat a phone asked for (the new-chat
// screen for none). Settings with unsaved changes keep the window where it
// was while they ask the user, and a run started then would land in the
// chat behind them.
bool Showing(const DesktopUI& ui, std::string_view id);
// The chat list entry of a chat.
remoteapi::Chat ChatForPhone(DesktopUI& ui, const SavedChat& chat);
// Every chat of the desktop, in the chat list's order.
core::OrderedJson ChatListForPhone(DesktopUI& ui);
// The message-version families of a chat as its saved version list holds
// them.
remoteapi::FamilyLookup FamiliesOf(const SavedChat& chat);
// Transcript item `index` (inside the chat's items) as phones see it;
// items without an identifier get one first.
remoteapi::Item ItemForPhone(DesktopUI& ui, const SavedChat& chat, std::size_t index,
                             const remoteapi::FamilyLookup& families);
// The chat's header record.
remoteapi::Meta MetaForPhone(DesktopUI& ui, const SavedChat& chat);
// The settings object (13 members).
core::OrderedJson SettingsForPhone(const DesktopUI& ui);
// The model menu's label of the choice with that configuration's
// connection and model; "" when none matches.
std::string ChoiceLabel(const DesktopUI& ui, const agent::Config& cfg);

template <class T>
core::OrderedJson Encoded(const T& record) {
  core::OrderedJson j;
  remoteapi::to_json(j, record);
  return j;
}

}  // namespace corvel::ui
