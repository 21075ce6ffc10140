/*
 * Runs the dialogs that connect the desktop to a headless server, pair it and send it a project
 * file, and keeps the server's address and token on disk. A connect first tries the saved token;
 * without one that works it asks for a pairing, has the user approve it, stores the token received
 * and opens a remote window. Requests run on worker threads, and their results come back as queued
 * calls on the UI thread, where the widgets are touched. InstallRemote ties all this to the
 * desktop's hooks.
 */
#include "ui/remote/remote_connect.h"

#include <QApplication>
#include <QByteArray>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <cstring>
#include <optional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/protect.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/remote/remote_desktop.h"
#include "ui/remote/remote_tools.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/modal.h"

namespace corvel::ui {

namespace {

using namespace std::chrono_literals;

// A muted label at least 560 wide.
QLabel* Subdued(const QString& text) {
  QLabel* label = MutedLabel(text);
  label->setMinimumWidth(560);
  return label;
}

QLabel* Caption(const QString& text) {
  auto* label = new QLabel(text);
  kit::SetTextColor(label, kit::colorText);
  return label;
}

QLineEdit* Entry(const std::string& text, const QString& placeholder, const char* name) {
  auto* entry = new QLineEdit(Q(text));
  entry->setObjectName(name);
  entry->setPlaceholderText(placeholder);
  entry->setMinimumHeight(34);
  QPalette pal = entry->palette();
  pal.setColor(QPalette::Base, kit::colorInput.q());
  pal.setColor(QPalette::Text, kit::colorText.q());
  entry->setPalette(pal);
  return entry;
}

}  // namespace

// Without a configuration folder the path is relative, so the file then lands under the working
// directory.
std::string RemoteAddressPath() {
  auto dir = platform::UserConfigDir();
  if (!dir || dir->empty()) return "corvel/remote-server.json";
  return *dir + "/corvel/remote-server.json";
}

// Reports no errors: a file that is missing, is not JSON or holds no object gives an empty
// address, which callers treat as "not paired yet". Single members that are missing or of the
// wrong type come out empty without spoiling the others.
ServerAddress LoadServerAddress(const std::string& path) {
  ServerAddress out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto j = core::Parse(bytes.str());
  if (!j || !j->is_object()) return out;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const core::Json* v = core::Field(*j, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  out.URL = text("url").value_or("");
  out.Fingerprint = text("fingerprint").value_or("");
  // The presence of "protectedToken" decides, not whether it can be opened. A sealed token that
  // fails leaves Token empty, which leads to a new pairing, and the plain "token" is read just
  // when the sealed member is absent.
  if (const core::Json* sealed = core::Field(*j, "protectedToken"); sealed != nullptr) {
    if (sealed->is_string()) {
      // Without the abort option Qt skips characters outside the alphabet and decodes the rest;
      // with it, damaged text gives an empty array.
      QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(sealed->get<std::string>()),
                                              QByteArray::AbortOnBase64DecodingErrors);
      if (auto plain = platform::UnprotectBytes(raw.toStdString()); plain) out.Token = *plain;
    }
  } else {
    out.Token = text("token").value_or("");
  }
  return out;
}

// Empty fingerprints and tokens are left out, which LoadServerAddress reads back as "". The token
// is sealed before the disk is touched, so when sealing fails the error is returned and an earlier
// file stays as it was.
core::Status SaveServerAddress(const std::string& path, const ServerAddress& address) {
  core::OrderedJson j = core::OrderedJson::object();
  j["url"] = address.URL;
  if (!address.Fingerprint.empty()) j["fingerprint"] = address.Fingerprint;
  if (!address.Token.empty()) {
    auto sealed = platform::ProtectBytes(address.Token);
    if (!sealed) return core::Unexpected(sealed.error());
    // The sealed bytes need not be valid UTF-8, which a JSON string requires, so they are stored
    // as Base64.
    j["protectedToken"] = QByteArray::fromStdString(*sealed).toBase64().toStdString();
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent folder, and there is then nothing to create.
  if (!folder.empty()) {
    if (auto st = platform::MakeFolders(folder, 0700); !st) return st;
  }
  return platform::WriteFileAtomic(path, core::MarshalIndent(j), 0600);
}

// Being a child of `ui` ties this object's life to the desktop's. The object name is the key
// RemoteConnectionsOf searches by, so the two strings must stay equal.
RemoteConnections::RemoteConnections(DesktopUI& ui) : QObject(&ui), addressPath(RemoteAddressPath()), ui_(ui) {
  setObjectName("remoteConnections");
}

// The windows are deleted here, skipping those already gone, whose QPointer is null. Clearing the
// tasks destroys their jthreads, which joins them, so this blocks until the running work returns.
// The join has to come before the object is gone, because the work still uses `this` to post its
// result.
RemoteConnections::~RemoteConnections() {
  for (auto& w : windows_) {
    if (w) delete w.data();
  }
  // The dialogs' requests are bound to the desktop's root context, which
  // has ended by now; their results are no longer delivered.
  tasks_.clear();
}

std::vector<RemoteDesktop*> RemoteConnections::windows() const {
  std::vector<RemoteDesktop*> out;
  for (const auto& w : windows_) {
    if (w) out.push_back(w.data());
  }
  return out;
}

// Dropping a task joins its thread. With `done` set the work has returned, so the join waits for
// no request and the UI thread does not stall. The list has no lock: call this and startTask from
// the UI thread.
void RemoteConnections::reap() {
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
}

// The flag is shared by the thread and the list entry, so it stays valid whichever goes first. The
// thread's function takes no stop token, so a running request ends through its context, not
// through the jthread's stop request.
void RemoteConnections::startTask(std::function<void()> work) {
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([work = std::move(work), done] {
    work();
    *done = true;
  });
  tasks_.push_back(Task{std::move(done), std::move(thread)});
}

void RemoteConnections::connectServer() {
  const ServerAddress saved = LoadServerAddress(addressPath);
  auto* content = new Box(true, 8);
  content->add(Subdued(
      "The server runs your model, browser and terminal on its machine. For a private certificate, copy its SHA-256 "
      "fingerprint from the server console before connecting."));
  content->add(Caption("HTTPS address"));
  QLineEdit* address = Entry(saved.URL, Q(std::string(kExampleServerAddress)), "remoteAddress");
  content->add(address);
  content->add(Caption("Certificate fingerprint"));
  QLineEdit* fingerprint = Entry(saved.Fingerprint, "SHA-256 fingerprint from the server console", "remoteFingerprint");
  content->add(fingerprint);

  kit::TapRow* connect = kit::TextButton(kit::rowPrimary, "Connect");
  // The tap handler is built before the sheet exists, because modal() needs the finished button.
  // Both share this slot, which is filled at the end of the function.
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  // The user can close the sheet while a request runs; these pointers then turn null instead of
  // dangling.
  QPointer<kit::TapRow> button(connect);
  QPointer<QLineEdit> addressField(address), fingerprintField(fingerprint);
  connect->onTap = [this, saved, sheet, button, addressField, fingerprintField] {
    if (!button || !addressField || !fingerprintField) return;
    const std::string typedAddress = addressField->text().toStdString();
    const std::string typedFingerprint = fingerprintField->text().toStdString();
    // The saved token goes only to the very address and fingerprint it was
    // issued for.
    const std::string token =
        typedAddress == saved.URL && typedFingerprint == saved.Fingerprint ? saved.Token : std::string();
    auto made = RemoteClient::New(typedAddress, typedFingerprint, token);
    if (!made) {
      ui_.notice("Remote server", Q(made.error().Message()));
      return;
    }
    // Disabled after the checks passed, so a mistyped address can be corrected at once, and one
    // tap cannot start two requests.
    button->Disable();
    std::shared_ptr<RemoteClient> client = *made;
    // The ten seconds cover both requests below together: what the first one uses up is missing
    // for the pairing.
    const core::Context ctx = ui_.ctx.WithTimeout(10s);
    // A fingerprint other than the one saved with the address was typed
    // for this connect: a certificate with another digest does not match
    // it, rather than having changed.
    const bool typedPin = typedFingerprint != saved.Fingerprint;
    // Runs on a worker thread, so no widget is touched here, just in the queued calls.
    startTask([this, client, ctx, sheet, button, typedPin] {
      // The state itself is dropped; success alone shows that the token still works. A failure of
      // whatever kind falls through to pairing, whose own error is the one the user sees.
      if (!client->address.Token.empty() && client->json(ctx, "GET", "/api/state", std::nullopt, nullptr)) {
        QMetaObject::invokeMethod(this, [this, client, sheet] {
          if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
          openRemoteDesktop(client);
        }, Qt::QueuedConnection);
        return;
      }
      core::Json answer;
      auto asked = client->json(ctx, "POST", "/api/pair", core::OrderedJson{{"device", "corvel desktop"}}, &answer);
      // `this` is the receiver, so the call runs on its thread and is discarded if the object is
      // destroyed first. The answer is captured by copy because the worker's variables are gone by
      // then.
      QMetaObject::invokeMethod(this, [this, client, sheet, button, asked, answer, typedPin] {
        if (button) button->Enable();
        if (!asked) {
          std::string text = asked.error().text();
          // The client words a failed pin as a change. Just that sentence is swapped and the text
          // around it kept. If the saved fingerprint was used unaltered, the wording stays.
          if (const auto at = text.find(kPinChangedMessage); typedPin && at != std::string::npos) {
            text.replace(at, kPinChangedMessage.size(), kPinDiffersMessage);
          }
          ui_.notice("Remote server", Q(text));
          return;
        }
        // Checked before the pairing dialog opens; on refusal the sheet stays open so that another
        // address can be typed.
        if (!core::FlagField(answer, "console")) {
          ui_.notice("Remote server",
                     "This address is a desktop's phone remote. Connect to a headless HTTPS server.");
          return;
        }
        if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
        confirmServerPair(client, core::TextField(answer, "pairing"), core::TextField(answer, "code"),
                          core::FlagField(answer, "phone"));
      }, Qt::QueuedConnection);
    });
  };
  *sheet = ui_.modal("Connect to a remote server", content, nullptr, {connect}, 620);
  address->setFocus(Qt::OtherFocusReason);
}

// Second half of the pairing: shows what to type, on the server's console or on the phone
// depending on `phone`, and waits for the user to say it was approved. The server is not polled;
// each tap on the button sends one confirm request.
void RemoteConnections::confirmServerPair(std::shared_ptr<RemoteClient> client, const std::string& pairing,
                                          const std::string& code, bool phone) {
  // With pairing "p1" and code "123456" this gives "pair p1 123456".
  const std::string command = "pair " + pairing + " " + code;
  auto* content = new Box(true, 8);
  auto* error = new QLabel;
  error->setObjectName("pairError");
  error->setWordWrap(true);
  // The label shows text from the server; as plain text, markup in it is displayed and not
  // interpreted.
  error->setTextFormat(Qt::PlainText);
  kit::SetTextColor(error, kit::colorDanger);
  if (!phone) {
    content->add(Subdued("Type this command in corvel-server's console. The pairing expires after two minutes."));
    content->add(codeBlock(Q(command), 80));
    auto* copy = new kit::TapRow;
    copy->style = kit::rowCompact;
    copy->size = 13;
    copy->text = "Copy command";
    copy->onTap = [command] { QApplication::clipboard()->setText(Q(command)); };
    copy->refresh();
    content->add(copy);
  } else {
    content->add(Subdued(
        "On the phone, type this code in corvel's request, then tap Allow. The pairing expires after two minutes."));
    content->add(codeBlock(Q(code), 80));
  }
  content->add(error);

  kit::TapRow* confirm = kit::TextButton(kit::rowPrimary, "Connect after approval");
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  QPointer<kit::TapRow> button(confirm);
  QPointer<QLabel> errorLabel(error);
  confirm->onTap = [this, client, pairing, code, sheet, button, errorLabel] {
    if (!button) return;
    button->Disable();
    // Made anew for each tap, so a tap made too early shows its error and can be repeated with a
    // full ten seconds.
    const core::Context ctx = ui_.ctx.WithTimeout(10s);
    startTask([this, client, pairing, code, ctx, sheet, button, errorLabel] {
      core::Json answer;
      auto done = client->json(ctx, "POST", "/api/pair/confirm",
                               core::OrderedJson{{"pairing", pairing}, {"code", code}}, &answer);
      std::string token;
      if (done && answer.is_object()) {
        // The type is tested first, since get<std::string> throws on a value that is not a string.
        // A missing or wrong one leaves `token` empty, which is reported below.
        if (const core::Json* t = core::Field(answer, "token"); t != nullptr && t->is_string()) {
          token = t->get<std::string>();
        }
      }
      QMetaObject::invokeMethod(this, [this, client, sheet, button, errorLabel, done, token] {
        if (button) button->Enable();
        auto fail = [&](const std::string& text) {
          if (errorLabel) errorLabel->setText(Q(text));
        };
        if (!done) return fail(done.error().text());
        if (token.empty()) return fail("The server's answer holds no token; start again from Connect.");
        // The confirm request has returned and the window does not have the client yet, so no
        // request reads the token while it changes. It must be set before the save, which writes
        // this same address with its URL in normal form.
        client->address.Token = token;
        // If the save fails no window opens: the sheet stays up with the error.
        if (auto saved = SaveServerAddress(addressPath, client->address); !saved) {
          return fail(saved.error().Message());
        }
        if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
        openRemoteDesktop(client);
      }, Qt::QueuedConnection);
    });
  };
  *sheet = ui_.modal("Approve this desktop on the server", content, nullptr, {confirm}, 620);
}

// Uses the saved server without pairing, so it needs both a URL and a token; the fingerprint may
// be empty. The file goes out on a worker thread, and the sheet closes once the upload succeeded.
void RemoteConnections::sendProjectFile(const std::string& root, const std::string& path, const std::string& name) {
  const ServerAddress saved = LoadServerAddress(addressPath);
  if (saved.URL.empty() || saved.Token.empty()) {
    ui_.notice("Send file", "Connect and pair the destination first using Remote server.");
    return;
  }
  auto made = RemoteClient::New(saved.URL, saved.Fingerprint, saved.Token);
  if (!made) {
    ui_.notice("Send file", Q(made.error().Message()));
    return;
  }
  std::shared_ptr<RemoteClient> client = *made;
  auto* content = new Box(true, 8);
  QLabel* about = new QLabel(Q("The file is copied to the selected project on " + client->address.URL +
                               ". Existing names get a number."));
  about->setObjectName("sendFileAbout");
  about->setWordWrap(true);
  about->setTextFormat(Qt::PlainText);
  kit::SetTextColor(about, kit::colorMuted);
  content->add(about);
  content->add(Caption("Destination project folder"));
  QLineEdit* destination = Entry("", "Leave empty for its current project", "sendFileDestination");
  content->add(destination);
  kit::TapRow* send = kit::TextButton(kit::rowPrimary, "Send");
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  QPointer<kit::TapRow> button(send);
  QPointer<QLineEdit> field(destination);
  QPointer<QLabel> label(about);
  // The local file: the project's folder joined with its relative path.
  const std::string local = (std::filesystem::path(root) / std::filesystem::path(path)).string();
  send->onTap = [this, client, sheet, button, field, label, local, name] {
    if (!button || !field) return;
    button->Disable();
    const std::string workspace = field->text().toStdString();
    // No time limit here, as a large file may take long to send. Closing the sheet does not stop
    // the upload either; it ends with the desktop's context.
    const core::Context ctx = ui_.ctx;
    startTask([this, client, sheet, button, label, local, name, workspace, ctx] {
      std::optional<std::string> failed;
      // Encoding keeps a name from breaking the query: "a&b 1.txt" becomes "a%26b%201.txt". An
      // empty folder is sent as "workspace=", meaning the server's current project.
      const std::string query = "workspace=" + QUrl::toPercentEncoding(Q(workspace)).toStdString() +
                                "&name=" + QUrl::toPercentEncoding(Q(name)).toStdString();
      if (auto sent = client->upload(ctx, "/api/files/upload?" + query, local); !sent) failed = sent.error().text();
      QMetaObject::invokeMethod(this, [sheet, button, label, failed] {
        if (button) button->Enable();
        if (failed) {
          // The error takes the place of the description, and the enabled button allows another
          // try.
          if (label) label->setText(Q(*failed));
          return;
        }
        if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
      }, Qt::QueuedConnection);
    });
  };
  *sheet = ui_.modal(QString::fromUtf8("Send \u201c") + Q(name) + QString::fromUtf8("\u201d"), content, nullptr,
                     {send}, 620);
}

// Entries of windows that no longer exist are dropped first, so the list does not grow with each
// connect. The list holds QPointers, so a window may be deleted elsewhere; the returned pointer
// has no such guard.
RemoteDesktop* RemoteConnections::openRemoteDesktop(std::shared_ptr<RemoteClient> client) {
  std::erase_if(windows_, [](const QPointer<RemoteDesktop>& w) { return w.isNull(); });
  auto* window = new RemoteDesktop(ui_, std::move(client));
  windows_.emplace_back(window);
  window->open();
  return window;
}

// Null until InstallRemote has run for this desktop. The search covers direct children, which is
// where the constructor puts the object.
RemoteConnections* RemoteConnectionsOf(DesktopUI& ui) {
  return ui.findChild<RemoteConnections*>("remoteConnections", Qt::FindDirectChildrenOnly);
}

// The hooks can hold a bare pointer because `ui` owns the object as its child. Call it once per
// desktop: a second call would add another object under the same name.
void InstallRemote(DesktopUI& ui) {
  auto* connections = new RemoteConnections(ui);
  ui.connectServer = [connections] { connections->connectServer(); };
  ui.sendProjectFile = [connections](const std::string& root, const std::string& path, const std::string& name) {
    connections->sendProjectFile(root, path, name);
  };
}

}  // namespace corvel::ui
