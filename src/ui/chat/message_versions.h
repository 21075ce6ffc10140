// Message versions on the desktop: the Edit of a user bubble and the Retry
// of an answer fork the chat into a new version and run it, and a small
// switcher under the message moves between the sibling versions. The
// version tree and its operations are the engine's (agent/versions.h);
// here the chat's record is handed to them and taken back.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "agent/records.h"
#include "agent/versions.h"

class QWidget;

namespace corvel::ui {

class DesktopUI;
struct SavedChat;
struct Conversation;

// The chat's version fields as the engine's operations take them: the
// configuration and the version list from the saved record, the history
// and items from the live one. A version list whose current version is
// missing counts as none.
agent::VersionState VersionStateOf(const SavedChat& saved, const Conversation& live);
// Stores an operation's result back into the chat. The queue and steer
// lists are emptied, and what the provider cached and the reviewer saw
// belong to the version that was shown, so both start afresh.
void StoreVersionState(SavedChat& saved, Conversation& live, agent::VersionState state);
// The chat's version tree alone (identifiers, parents and fork keys; no
// snapshots), enough for Family.
agent::VersionState VersionTreeOf(const SavedChat& saved);

class MessageVersions : public QObject {
  Q_OBJECT
 public:
  explicit MessageVersions(DesktopUI& ui);
  static MessageVersions* of(DesktopUI& ui);

  // Forks the chat on screen at the user item `index` (with `reply`, a
  // fresh answer to it) and runs `message` as that item's new version.
  // False, with a notice, when a run is in progress, the chat is not on
  // screen or the program is not ready.
  bool startVersion(std::string chatID, int index, bool reply, agent::Message message);
  // The "Edit message" sheet of a user bubble.
  void editMessage(std::string chatID, int index);
  // A fresh answer to the user message at or before `index`.
  void retryMessage(std::string chatID, int index);
  // The switcher for the versions at `anchor` (a user item's id, or that
  // id with ":reply"); null when there is only one version.
  QWidget* versionControls(const std::string& chatID, const std::string& anchor);
  // Shows the sibling version `step` (-1 or +1) away; false when there is
  // none or the guard refused.
  bool switchVersion(std::string chatID, std::string anchor, int step);

  // Tells the phones that a chat's whole transcript was replaced (the
  // phone server sets it while it runs).
  std::function<void(const std::string& chatID)> replaced;

 private:
  // The guard: the chat must be on screen and idle; otherwise the notice
  // "Response in progress" and true.
  bool refused(const std::string& chatID);
  void endQueueEdit();

  DesktopUI& ui_;
};

// Binds the transcript's Edit, Retry and switcher to the versions (a
// desktop part, after the chat view).
void InstallMessageVersions(DesktopUI& ui);

}  // namespace corvel::ui
