// The desktop's phone server ("Phone remote"): the remote HTTPS API over the
// desktop's own live chats, served to paired phones. Its handlers run on the
// HTTP server's threads and reach the desktop's state only through onUI; the
// change marks and their 100 ms flush live on the UI thread; the server's
// lock guards only its event-stream subscribers and browser streams.
#pragma once

#include <QObject>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <atomic>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http_server.h"
#include "remoteapi/chat_routes.h"
#include "remoteapi/discovery.h"
#include "remoteapi/event_queue.h"
#include "remoteapi/pairing.h"
#include "ui/shell/desktop.h"

class QWidget;

namespace corvel::ui {

class ModalSheet;

class PhoneServer : public QObject, public PhoneRemote {
  Q_OBJECT
 public:
  static constexpr int kPort = 47101;
  static constexpr int kDiscoveryPort = remoteapi::kDiscoveryPort;
  static constexpr auto kFlushDelay = std::chrono::milliseconds(100);
  static constexpr auto kPingEvery = std::chrono::seconds(20);
  static constexpr const char* kNotPaired = "This phone is not paired with corvel";
  static constexpr const char* kShuttingDown = "corvel is shutting down";
  static constexpr const char* kSettingsInTheWay =
      "The desktop is asking about unsaved settings: save or discard them there, then try again";

  // Starts serving `ui`'s chats (UI thread): the certificate of the
  // configuration folder's "remote" folder, port `port` or a free one, and
  // discovery on UDP `discoveryPort` (none when that cannot be bound).
  // Null when there is no configuration folder, no certificate or no port.
  static std::unique_ptr<PhoneServer> Start(DesktopUI& ui, int port = kPort, int discoveryPort = kDiscoveryPort);
  ~PhoneServer() override;

  const std::string& name() const { return name_; }
  int port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  std::string identity() const override { return fingerprint_; }
  // The UDP port answering discovery probes; 0 when discovery is off.
  int discoveryPort() const { return udp_ ? udp_->port() : 0; }
  // Why discovery is off ("UDP port 47100: Address already in use"); empty
  // while it runs.
  const std::string& discoveryProblem() const { return discoveryProblem_; }

  // --- Change marks (UI thread) ---------------------------------------------
  void itemChanged(const std::string& chatID, int index) override;
  void metaChanged(const std::string& chatID) override;
  void chatsChanged() override;
  void settingsChanged() override;
  // The chat's transcript was rebuilt: "replace" at once, its pending item
  // marks dropped, then the chat list, its header and the settings.
  void replaceChat(const std::string& chatID);
  // Arms one flush 100 ms ahead unless one is armed.
  void schedule();
  // Sends what is marked (only while a phone listens) and clears the marks.
  void flush();

  // --- Streams (any thread) -------------------------------------------------
  // Encodes once and offers the event to every subscriber without waiting;
  // a subscriber whose queue is full is closed and dropped.
  void broadcast(std::string_view kind, const core::OrderedJson& value);
  // Ends every event stream and browser stream at once.
  void disconnectAll();
  // Ends every request and stream of the phone whose token has this hash;
  // other phones keep theirs.
  void disconnectDevice(const std::string& tokenHash);
  std::size_t subscribers() const;
  // What the listener serves now (diagnostics).
  net::Server::Counts serving() const { return http_ ? http_->Current() : net::Server::Counts{}; }

  // Closes the listener and every connection at once (UI thread); requests
  // waiting for the UI thread give up first.
  void close() override;

  // Runs fn on the UI thread and waits; false, without running it, once the
  // desktop or this server is ending.
  bool onUI(std::function<void()> fn);

  // The pending pairing and the pairing lock (UI thread).
  remoteapi::PairingBook book;

  // --- Pairing (UI thread) -----------------------------------------------------
  // Offers a QR pairing and shows its dialog ("Pair a phone" in the settings).
  void showPairingQR();
  // The pairing dialog on screen, or null.
  ModalSheet* pairingSheet() const { return pairSheet_; }

 private:
  explicit PhoneServer(DesktopUI& ui);
  net::Router routes();
  // The guard's lookup, on the request head: the client name of the paired
  // phone with this token hash, "" for none, nothing while closing.
  std::optional<std::string> clientOf(const std::string& tokenHash);

  void info(net::ResponseWriter& w, net::Request& r);
  void events(net::ResponseWriter& w, net::Request& r);
  void state(net::ResponseWriter& w, net::Request& r);
  void chat(net::ResponseWriter& w, net::Request& r);
  void deleteChat(net::ResponseWriter& w, net::Request& r);
  void stopTask(net::ResponseWriter& w, net::Request& r);
  void clearBrowser(net::ResponseWriter& w, net::Request& r);
  void itemImage(net::ResponseWriter& w, net::Request& r);
  void send(net::ResponseWriter& w, net::Request& r);
  void stop(net::ResponseWriter& w, net::Request& r);
  void answer(net::ResponseWriter& w, net::Request& r);
  void approve(net::ResponseWriter& w, net::Request& r);
  void limits(net::ResponseWriter& w, net::Request& r);
  void setModel(net::ResponseWriter& w, net::Request& r);
  void setApprovalMode(net::ResponseWriter& w, net::Request& r);
  void editMessage(net::ResponseWriter& w, net::Request& r);
  void selectVersion(net::ResponseWriter& w, net::Request& r);
  void pair(net::ResponseWriter& w, net::Request& r);
  void confirmPair(net::ResponseWriter& w, net::Request& r);
  void setPreferences(net::ResponseWriter& w, net::Request& r);
  void projectFolders(net::ResponseWriter& w, net::Request& r);
  void addProject(net::ResponseWriter& w, net::Request& r);
  void panelTabs(net::ResponseWriter& w, net::Request& r);
  void panelTab(net::ResponseWriter& w, net::Request& r);
  void panelScreen(net::ResponseWriter& w, net::Request& r);
  void panelStream(net::ResponseWriter& w, net::Request& r);
  void panelInput(net::ResponseWriter& w, net::Request& r);
  void editPanel(net::ResponseWriter& w, net::Request& r);

  // The project check of the file routes: the "workspace" query (the
  // desktop's workspace when empty) must be the desktop's workspace or one
  // of its projects, as written; then `handler` runs off the UI thread.
  using ProjectHandler = void (*)(net::ResponseWriter&, net::Request&, const std::string&);
  void inProject(net::ResponseWriter& w, net::Request& r, ProjectHandler handler);

  // The pairing dialogs (UI thread). A newer dialog hides the one before
  // without dropping its pairing; dismissing one drops its pairing.
  void showPairing(const remoteapi::Pairing& pairing);
  void showPairingDialog(const std::string& pairingID, QWidget* content);
  void hidePairingDialog();

  // The UI steps of the two richest routes; each gives a problem text,
  // empty on success.
  std::string remoteSend(const std::string& chatID, const std::string& mode, const std::string& workspace,
                         agent::Message message, std::string& sentTo);
  std::string remoteModel(const std::string& chatID, const std::string& label, const std::string& effort,
                          const std::optional<std::string>& tier);
  // Runs fn on the UI thread; false after answering 503 when it could not.
  bool step(net::ResponseWriter& w, std::function<void()> fn);
  // On the UI thread: the callbacks `pick` takes from the chats' runs (in
  // list order), then `call` on each. The callbacks are taken first: an
  // answer closes its sheet, which may change the runs. None taken is
  // refused 404 with `none`. (Defined where the chat routes use it.)
  template <class Pick, class Call>
  remoteapi::Outcome callRuns(Pick pick, Call call, const char* none);
  // Runs fn on the UI thread for a shared route: the problem it gives
  // (empty when done) is refused with 409, a desktop that is closing with
  // 503.
  remoteapi::Outcome uiStep(const std::function<std::string()>& fn);

  DesktopUI& ui_;
  std::string name_;
  int port_ = 0;
  std::string fingerprint_;
  core::Context ctx_;  // ends with the desktop's or at close
  std::unique_ptr<net::Server> http_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<remoteapi::DiscoveryResponder> udp_;
  std::string discoveryProblem_;
  ModalSheet* pairSheet_ = nullptr;     // UI thread
  ModalSheet* lockNotice_ = nullptr;    // UI thread: the pairing lock's notice, while shown
  std::shared_ptr<bool> pairQuiet_;     // set when the sheet is hidden without dropping its pairing

  mutable std::mutex mu_;  // guards subs_ and streams_ only
  std::set<std::shared_ptr<remoteapi::EventQueue>> subs_;
  std::set<std::shared_ptr<std::stop_source>> streams_;

  // UI thread only.
  std::map<std::string, std::set<int>> dirty_;
  std::set<std::string> meta_;
  bool chatsDirt_ = false;
  bool settings_ = false;
  bool flushing_ = false;
};

// The "tokenHash" of a paired device's record, or "".
std::string TokenHashOf(const core::OrderedJson& device);

// The phone server of the desktop, or null while none runs.
PhoneServer* PhoneServerOf(const DesktopUI& ui);
// Starts the phone server when "Phone remote" is on and none runs.
void StartRemote(DesktopUI& ui);

}  // namespace corvel::ui
