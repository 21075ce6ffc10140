// Connecting the desktop to a headless server: the saved server
// (remote-server.json, its token protected for this user), the connect
// dialog that tries the saved token and otherwise asks the server for a
// pairing, and the dialog that waits for the pairing's approval on the
// server's console (or in the phone app).
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "ui/remote/remote_client.h"

class QWidget;

namespace corvel::ui {

class DesktopUI;
class RemoteDesktop;

// The path of remote-server.json: the "corvel" folder of the user's
// configuration folder, or "corvel/remote-server.json" when there is none.
std::string RemoteAddressPath();

// The saved server; an unreadable file gives an empty address, a member of
// the wrong type is skipped, a token that cannot be made plain is dropped.
ServerAddress LoadServerAddress(const std::string& path);
// Writes the address with its token protected (folder 0700, file 0600).
core::Status SaveServerAddress(const std::string& path, const ServerAddress& address);

// What connecting needs of the desktop, one per desktop: the background
// requests of the dialogs (joined when it goes) and the open remote windows.
class RemoteConnections : public QObject {
  Q_OBJECT
 public:
  explicit RemoteConnections(DesktopUI& ui);
  ~RemoteConnections() override;

  // The connect dialog.
  void connectServer();
  // The approval dialog of a pairing the server opened.
  void confirmServerPair(std::shared_ptr<RemoteClient> client, const std::string& pairing, const std::string& code,
                         bool phone);
  // Copies a local project's file to a project of the saved server, asking
  // for the destination project in a sheet on the main window.
  void sendProjectFile(const std::string& root, const std::string& path, const std::string& name);
  // Opens a remote window on a connected client.
  RemoteDesktop* openRemoteDesktop(std::shared_ptr<RemoteClient> client);

  // The remote windows still open, oldest first.
  std::vector<RemoteDesktop*> windows() const;
  // Where remote-server.json is (tests point it elsewhere).
  std::string addressPath;

 private:
  // Runs `work` on a thread of its own; `done` then runs on the UI thread
  // unless this object is gone.
  void startTask(std::function<void()> work);
  void reap();

  DesktopUI& ui_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;
  std::vector<QPointer<RemoteDesktop>> windows_;
};

// The connections of a desktop, or null before InstallRemote.
RemoteConnections* RemoteConnectionsOf(DesktopUI& ui);

// Binds "This computer" and the General page's "Connect…" to the connect
// dialog.
void InstallRemote(DesktopUI& ui);

}  // namespace corvel::ui
