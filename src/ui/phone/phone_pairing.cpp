/*
 * Turns a phone into an entry of the desktop's paired devices and takes such entries out again. A
 * pairing starts in the server's `book`, either from the phone's request or from the QR code on
 * the desktop, and both ways share one dialog slot, pairSheet_ with its pairQuiet_ flag.
 * confirmPair trades the right code for a token and stores the token's hash in ui.devices, the
 * list that the settings page shows and ForgetPhone edits. The two route handlers touch this state
 * inside onUI and answer the phone after it returns. Changes to the list or the switch are saved
 * first, then the page is rebuilt.
 */
#include "ui/phone/phone_pairing.h"

#include <qrencode.h>

#include <QFontDatabase>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/core.h"
#include "core/http.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "platform/devlog.h"
#include "remoteapi/discovery.h"
#include "remoteapi/pairing.h"
#include "ui/chat/message_versions.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/phone/phone_server.h"
#include "ui/settings/page_kit.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/widgets.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/modal.h"

namespace corvel::ui {
namespace {

// Serves as title and as section key: RefreshRemoteSettings compares the open section with it and
// passes it to showNow, so it must stay equal to the key InstallPhone registers in view->pages.
constexpr const char* kPage = "Phone remote";

// `icon` may be null for a row without one. The fields are set directly on the row, so refresh()
// has to come last to take them all in.
kit::TapRow* Button(kit::RowStyle style, const QString& text, const char* icon, std::function<void()> onTap) {
  auto* row = new kit::TapRow;
  row->style = style;
  row->text = text;
  row->size = 14;
  row->center = style == kit::rowSecondary || style == kit::rowPrimary;
  if (icon) row->icon = kit::icon(icon);
  row->onTap = std::move(onTap);
  row->refresh();
  return row;
}

// A word-wrapped text; `important` in the primary colour.
QWidget* Wrapped(const QString& text, bool important = false) {
  return WrapText(text, 14, important ? kit::colorAccent : kit::colorText);
}

QWidget* Content(const std::vector<QWidget*>& parts) {
  auto* box = new Box(true, 10);
  for (QWidget* w : parts) box->add(w);
  return new Padded(box, Insets{4, 4, 0, 0});
}

}  // namespace

// --- The QR code --------------------------------------------------------------

core::Result<QImage> PairingQRImage(const std::string& link) {
  // Version 0 lets the library choose the smallest symbol that holds the link, and the final 1
  // keeps upper and lower case apart. Null comes back when encoding fails, for instance because
  // the link is too long.
  QRcode* code = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return core::Failure("The pairing link does not fit in a QR code");
  constexpr int kSize = 512;
  constexpr int kQuiet = 4;
  // Whole pixels per module keep the squares even, and the pixels left over are split between both
  // sides. With a code 45 modules wide, modules is 53, scale is 512 / 53 = 9, and 512 - 477 = 35
  // pixels remain; offset is 17 + 36 = 53, so the code covers pixels 53 to 457.
  const int modules = code->width + 2 * kQuiet;
  const int scale = kSize / modules;
  const int offset = (kSize - modules * scale) / 2 + kQuiet * scale;
  QImage image(kSize, kSize, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    // The painter lives in its own block so that it has let go of the image before the image is
    // returned.
    QPainter p(&image);
    for (int y = 0; y < code->width; ++y) {
      for (int x = 0; x < code->width; ++x) {
        // The lowest bit of a module's byte says whether it is black; the higher bits describe its
        // role in the symbol and must be masked off.
        if ((code->data[y * code->width + x] & 1) != 0) {
          p.fillRect(offset + x * scale, offset + y * scale, scale, scale, Qt::black);
        }
      }
    }
  }
  // Freed ahead of the scale check, so that the failing return releases the code too.
  QRcode_free(code);
  if (scale < 1) return core::Failure("The pairing link does not fit in a QR code");
  return image;
}

PairingCode::PairingCode(QImage image, QWidget* parent) : kit::Widget(parent), image_(std::move(image)) {
  setObjectName("pairingCode");
}

void PairingCode::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  // The largest centred square: in a widget of 300 by 240 the side is 240, and the picture starts
  // 30 pixels from the left and 0 from the top.
  const double side = std::min(width(), height());
  const QRectF target((width() - side) / 2, (height() - side) / 2, side, side);
  QPainter p(this);
  // Smoothing would blur the edges between black and white modules, which a camera has to tell
  // apart.
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.drawImage(target, image_);
}

// --- The routes ---------------------------------------------------------------

void PhoneServer::pair(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string device;
  if (!body || !body->is_object() || !core::ReadField(*body, "device", device)) {
    return core::Fail(w, 400, "Invalid request");
  }
  std::string id, refusal;
  // The lambda writes `id` and `refusal` by reference, and they are read once onUI is back. A
  // false `ran` means that it did not run, which is answered with 503; a refusal by the book
  // becomes 429. The phone gets the pairing's ID alone and must send it back to confirmPair with
  // the typed code.
  const bool ran = onUI([&] {
    auto pairing = book.Request(device);
    if (!pairing) {
      refusal = pairing.error().Message();
      return;
    }
    id = pairing->ID;
    // The code is shown on this screen only: it is neither sent nor logged.
    platform::Devf("remote", "pairing requested");
    showPairing(*pairing);
  });
  if (!ran) return core::Fail(w, 503, kShuttingDown);
  if (!refusal.empty()) return core::Fail(w, 429, refusal);
  core::OrderedJson j = core::OrderedJson::object();
  j["pairing"] = id;
  core::WriteJSON(w, 200, j);
}

void PhoneServer::confirmPair(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string id, code, device;
  if (!body || !body->is_object() || !core::ReadField(*body, "pairing", id) || !core::ReadField(*body, "code", code) ||
      !core::ReadField(*body, "device", device)) {
    return core::Fail(w, 400, "Invalid request");
  }
  std::string token, refusal;
  const bool ran = onUI([&] {
    auto done = book.Confirm(id, code, device);
    // Stands before the check of `done`, so it covers success and refusal alike. As long as the
    // book still holds a pending pairing, the dialog stays up and the digits can be typed again.
    if (!book.Pending) hidePairingDialog();
    if (!done) {
      refusal = done.error().Message();
      // One notice tells of the lock: while it is on screen, later
      // refusals add none.
      if (remoteapi::IsPairingLocked(done.error()) && !(lockNotice_ && lockNotice_->isOpen())) {
        lockNotice_ = ui_.modal("Phone pairing paused",
                                noticeContent(QString::fromUtf8(
                                    "Too many wrong pairing codes were typed. To pair a phone, open Settings \u2192 "
                                    "Phone remote and choose Pair a phone.")),
                                nullptr, {}, 420);
      }
      return;
    }
    // Only the token's hash is kept: the token itself exists in the
    // answer alone.
    token = core::Identifier();
    // remoteSettings reads "name" and "added" back from this entry, and "added" has to be a time
    // that PairedText can parse.
    core::OrderedJson entry = core::OrderedJson::object();
    entry["name"] = done->Device;
    entry["tokenHash"] = remoteapi::TokenHash(token);
    entry["added"] = core::FormatTime(std::chrono::system_clock::now());
    // push_back needs an array, so a list that is missing or of another type is replaced by an
    // empty one first.
    if (!ui_.devices.is_array()) ui_.devices = core::OrderedJson::array();
    ui_.devices.push_back(std::move(entry));
    ui_.save();
    platform::Devf("remote", "phone paired");
    RefreshRemoteSettings(ui_);
  });
  if (!ran) return core::Fail(w, 503, kShuttingDown);
  if (!refusal.empty()) return core::Fail(w, 403, refusal);
  core::OrderedJson j = core::OrderedJson::object();
  j["token"] = token;
  j["name"] = name_;
  core::WriteJSON(w, 200, j);
}

// --- The dialogs ----------------------------------------------------------------

void PhoneServer::showPairing(const remoteapi::Pairing& pairing) {
  // Splits the code for easier reading: "123456" is shown as "123 456". The code must have at
  // least three characters, since substr(3) throws on a shorter one.
  const std::string digits = pairing.Code.substr(0, 3) + " " + pairing.Code.substr(3);
  auto* code = new QLabel(Q(digits));
  code->setObjectName("pairingDigits");
  code->setAlignment(Qt::AlignCenter);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(40);
  font.setBold(true);
  code->setFont(font);
  kit::SetTextColor(code, kit::colorAccent);
  auto* codeRow = new Padded(code, Insets{6, 6, 0, 0});
  showPairingDialog(
      pairing.ID,
      Content({Wrapped(QString::fromUtf8("\u201c") + Q(pairing.Device) +
                       QString::fromUtf8("\u201d wants to control corvel from the phone. Type this code in the app to "
                                         "allow it. It expires in two minutes.")),
               codeRow,
               Wrapped("The phone must show the same check: " + Q(remoteapi::FingerprintCheck(fingerprint_)), true),
               Wrapped("A paired phone can send messages and approve commands. Remove it any time in Settings.",
                       true)}));
}

void PhoneServer::showPairingQR() {
  if (closed_) return;
  // Here the pairing starts at the desktop, so there is no HTTP request to answer, and failures
  // are shown as a notice on this screen.
  auto pairing = book.Offer();
  if (!pairing) {
    ui_.notice("Pair a phone", Q(pairing.error().Message()));
    return;
  }
  // The link carries the pairing's ID and code along with the addresses, port and fingerprint,
  // which is why scanning it spares the user the typing.
  const std::string link = remoteapi::PairingLink(fingerprint_, remoteapi::LocalAddresses(), pairing->ID, name_,
                                                  port_, pairing->Code);
  auto image = PairingQRImage(link);
  if (!image) {
    ui_.notice("Pair a phone", Q(image.error().Message()));
    return;
  }
  showPairingDialog(
      pairing->ID,
      Content({Wrapped("In the corvel app on the phone, choose Remote desktop, then Scan QR code. The code works once, "
                       "for two minutes."),
               new Padded(new Center(new PairingCode(std::move(*image))), Insets{6, 6, 0, 0}),
               Wrapped("No camera? Pick this computer in the app's list and type the six digits it then shows here.",
                       true)}));
}

void PhoneServer::showPairingDialog(const std::string& pairingID, QWidget* content) {
  // Must run before pairSheet_ and pairQuiet_ are overwritten below, as they are the handle on the
  // dialog that is being replaced.
  hidePairingDialog();
  // One flag per dialog, shared by its onDismiss and, through pairQuiet_, by hidePairingDialog.
  // Set to true, it lets the dialog close without cancelling anything in the book.
  auto quiet = std::make_shared<bool>(false);
  // The Cancel button and onDismiss are built before ui_.modal returns the sheet they need. They
  // share this slot instead, which is filled as soon as the sheet exists.
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  // The dialog's callback may run after the server is gone; the QPointer is null by then and
  // onDismiss does nothing.
  QPointer<PhoneServer> self(this);
  auto* cancel = Button(kit::rowSecondary, "Cancel", nullptr, [sheet] {
    if (*sheet) (*sheet)->dismiss();
  });
  // Dismissing drops the pairing, unless a newer one already replaced it.
  auto onDismiss = [self, quiet, sheet, pairingID] {
    if (*quiet || !self) return;
    self->book.Cancel(pairingID);
    // Clears the member if it still points to this sheet, so a dialog opened since then keeps its
    // entry.
    if (self->pairSheet_ == *sheet) self->pairSheet_ = nullptr;
  };
  *sheet = ui_.modal("Pair a phone", content, onDismiss, {cancel}, 460);
  pairSheet_ = *sheet;
  pairQuiet_ = quiet;
}

void PhoneServer::hidePairingDialog() {
  // The member is emptied before dismiss() runs, so code called from there finds no current
  // dialog. The flag has to be raised before dismiss() as well, because onDismiss reads it.
  ModalSheet* sheet = std::exchange(pairSheet_, nullptr);
  if (!sheet || !sheet->isOpen()) return;
  if (pairQuiet_) *pairQuiet_ = true;
  sheet->dismiss();
}

// --- The settings page ------------------------------------------------------------

QString PairedText(const std::string& added) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // sscanf must fill six fields: five numbers and the separator character in `t`.
  // "2024-11-30T18:04:09+02:00" gives "Paired 30 Nov 2024 18:04"; seconds and offset are not read.
  // The month check also keeps the index into kMonths within 0 to 11.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  char t = 0;
  // The fields as written: the time zone the pairing was recorded in.
  if (!core::ParseTime(added) ||
      std::sscanf(added.c_str(), "%4d-%2d-%2d%c%2d:%2d", &year, &month, &day, &t, &hour, &minute) != 6 || month < 1 ||
      month > 12) {
    return "Paired";
  }
  return Q(fmt::format("Paired {} {} {:04} {:02}:{:02}", day, kMonths[month - 1], year, hour, minute));
}

void RefreshRemoteSettings(DesktopUI& ui) {
  SettingsView* view = SettingsOf(ui);
  if (!view || !view->open || view->section != kPage) return;
  // Queued: the page's own controls may be running the change.
  QPointer<SettingsView> guard(view);
  QMetaObject::invokeMethod(
      view,
      [guard] {
        // Checked a second time because the user may have closed the settings or changed section
        // before the queued call runs. The callback of confirmLeave tests the guard again for the
        // same reason.
        if (!guard || !guard->open || guard->section != kPage) return;
        guard->confirmLeave(0, [guard] {
          if (guard) guard->showNow(kPage);
        });
      },
      Qt::QueuedConnection);
}

void SetRemoteEnabled(DesktopUI& ui, bool on) {
  // Calling this with the state already in force starts or closes nothing. If StartRemote yields
  // no server, the choice stays on, and remoteSettings reports that the remote could not start.
  ui.remoteEnabled = on;
  if (!on && ui.remote) {
    ui.remote->close();
    ui.remote.reset();
  } else if (on && !ui.remote) {
    StartRemote(ui);
  }
  ui.save();
  RefreshRemoteSettings(ui);
}

void ForgetPhone(DesktopUI& ui, std::size_t index) {
  if (!ui.devices.is_array() || index >= ui.devices.size()) return;
  // Read before the erase, which destroys the entry. The entry is removed and the list saved
  // before the phone is disconnected; an entry without a hash has nothing to disconnect by.
  const std::string hash = TokenHashOf(ui.devices[index]);
  ui.devices.erase(ui.devices.begin() + static_cast<std::ptrdiff_t>(index));
  ui.save();
  // The forgotten phone's requests and streams end; other phones keep theirs.
  if (PhoneServer* server = PhoneServerOf(ui); server && !hash.empty()) server->disconnectDevice(hash);
  RefreshRemoteSettings(ui);
}

QWidget* remoteSettings(SettingsView& view) {
  DesktopUI& ui = view.ui;
  PhoneServer* server = PhoneServerOf(ui);
  QString status;
  if (server) {
    std::string text = fmt::format("Listening on port {} as \u201c{}\u201d (HTTPS). ", server->port(), server->name());
    if (!server->discoveryProblem().empty()) {
      text += fmt::format("Discovery is off ({}): phones on this network cannot find this computer by themselves. ",
                          server->discoveryProblem());
    }
    status = Q(text + "A phone must be paired with a QR code or a code shown on this screen.");
  } else if (ui.remoteEnabled) {
    status = "The remote could not start: the network is unavailable.";
  } else {
    status = "Off: phones can neither find nor reach this computer.";
  }
  // The callbacks on this page keep a reference to `ui`, which must therefore outlive the page.
  auto* toggle = new Toggle(ui.remoteEnabled, [&ui](bool on) { SetRemoteEnabled(ui, on); });
  toggle->setObjectName("remoteToggle");

  auto* page = new Box(true, kit::Theme::Get().Size("padding"));
  page->add(pageTitle(view, kPage, "", nullptr));
  page->add(card({settingRow("Allow the corvel phone app on this network", status, toggle)}));
  if (server) {
    page->add(card({settingRow("Pair a phone", "Shows a QR code to scan with the corvel app.",
                               Button(kit::rowCompact, "Pair a phone", "phone", [&ui] {
                                 // The server is looked up again at the tap, since it may have
                                 // been closed after the page was built.
                                 if (PhoneServer* s = PhoneServerOf(ui)) s->showPairingQR();
                               }))}));
  } else {
    page->addGap(0);
  }
  page->add(sectionTitle("Paired phones"));
  std::vector<QWidget*> rows;
  if (ui.devices.is_array()) {
    for (std::size_t i = 0; i < ui.devices.size(); ++i) {
      const auto& d = ui.devices[i];
      std::string name, added;
      // An entry that is no object still gets a row, with an empty name and "Paired", so that it
      // can be forgotten too. Each button keeps its position `i`; forgetting one entry shifts
      // those behind it, which is why ForgetPhone has the page rebuilt.
      if (d.is_object()) {
        if (auto it = d.find("name"); it != d.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = d.find("added"); it != d.end() && it->is_string()) added = it->get<std::string>();
      }
      rows.push_back(settingRow(Q(name), PairedText(added),
                                Button(kit::rowCompact, "Forget", "trash", [&ui, i] { ForgetPhone(ui, i); })));
    }
  }
  if (rows.empty()) {
    rows.push_back(settingRow("No paired phone yet", "Open the corvel app on a phone connected to the same network.",
                              nullptr));
  }
  page->add(card(rows));
  return page;
}


void InstallPhone(DesktopUI& ui) {
  // A new message version replaces the chat's whole transcript on the phones.
  if (auto* versions = MessageVersions::of(ui)) {
    // The server is looked up at each call because this is installed before the server starts, and
    // the switch can replace or remove it later.
    versions->replaced = [&ui](const std::string& chatID) {
      if (PhoneServer* server = PhoneServerOf(ui)) server->replaceChat(chatID);
    };
  }
  if (SettingsView* view = SettingsOf(ui)) {
    view->pages["Phone remote"] = [view] { return remoteSettings(*view); };
  }
  // The server (its certificate, sockets and threads) starts once the
  // window is on screen.
  ui.whenShown([&ui] { StartRemote(ui); });
}

}  // namespace corvel::ui
