// A phone meets the running desktop: it finds it by UDP discovery, pairs by
// the code shown on the desktop or by the QR code of the "Phone remote"
// page, is listed there and forgotten; the page's switch closes and starts
// the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zbar.h>

#include <QLabel>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "desktop/phone_client.h"
#include "desktop/program.h"
#include "kit/udp_probe.h"
#include "remoteapi/discovery.h"
#include "ui/phone/phone_pairing.h"
#include "ui/settings/page_kit.h"
#include "ui/settings/settings_view.h"

namespace corvel::ui {
namespace {

using core::Json;
using desktoptest::PhoneAnswer;
using desktoptest::PhoneClient;
using desktoptest::Program;
using desktoptest::Settle;
using desktoptest::WaitFor;

using testkit::UdpProbe;

// The text of a QR code in the image, as a phone's camera reads it.
std::string ReadQR(const QImage& image) {
  using namespace zbar;
  // One byte per pixel is what the Y800 format named below stands for, so the image is reduced to
  // 8-bit grey first.
  QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  std::vector<unsigned char> raw;
  // Rows are copied one by one because QImage pads each scan line to a multiple of four bytes,
  // while zbar expects width times height bytes without gaps. A 510 pixel wide image has 512 bytes
  // per line, and copying it whole would skew the picture.
  for (int y = 0; y < gray.height(); ++y) {
    raw.insert(raw.end(), gray.constScanLine(y), gray.constScanLine(y) + gray.width());
  }
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* z = zbar_image_create();
  zbar_image_set_format(z, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(z, static_cast<unsigned>(gray.width()), static_cast<unsigned>(gray.height()));
  // The null cleanup handler leaves the pixels owned by `raw`, so the vector must stay alive and
  // unchanged until the scan is done.
  zbar_image_set_data(z, raw.data(), raw.size(), nullptr);
  std::string out;
  // A result of 0 means no symbol and a negative one an error; both leave the text empty. The
  // symbol's data belongs to the image, so it is copied into `out` before the image is destroyed.
  if (zbar_scan_image(scanner, z) > 0) out = zbar_symbol_get_data(zbar_image_first_symbol(z));
  zbar_image_destroy(z);
  zbar_image_scanner_destroy(scanner);
  return out;
}

// Undoes form encoding: a plus becomes a blank and %XX the byte with that hex value, so "a+b%26c"
// gives "a b&c". A percent sign with fewer than two characters after it is kept as it stands.
std::string FormUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> QueryOf(const std::string& link) {
  std::map<std::string, std::string> out;
  std::string_view q = std::string_view(link).substr(link.find('?') + 1);
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    out[std::string(part.substr(0, eq))] = FormUnescape(part.substr(eq + 1));
    // Without a further ampersand this was the last pair, and the empty view ends the loop.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return out;
}

// The code the pairing dialog shows, without its blank.
std::string ShownCode(Program& p) {
  // The first sheet with a digits label wins. An empty result means that no pairing dialog is
  // open, which the tests use to see that one has closed.
  for (auto* sheet : p.sheets()) {
    if (auto* digits = sheet->findChild<QLabel*>("pairingDigits")) return digits->text().remove(' ').toStdString();
  }
  return "";
}

// Returns null when no sheet shows a QR code. The widget belongs to its sheet, so look it up again
// after anything that may close the sheet.
PairingCode* ShownQR(Program& p) {
  for (auto* sheet : p.sheets()) {
    if (auto* code = sheet->findChild<PairingCode*>("pairingCode")) return code;
  }
  return nullptr;
}

// Opens the settings on the "Phone remote" page as a user does: the
// settings, then the section's row.
void OpenPhoneRemote(Program& p) {
  // The settings view is looked up only after the event loop has settled. A failed assertion here
  // returns from this helper alone; the calling test goes on.
  OpenSettings(*p.ui, "General");
  Settle();
  SettingsView* view = SettingsOf(*p.ui);
  ASSERT_NE(view, nullptr);
  Program::tap(view->rows.at("Phone remote"));
  Settle();
}

Toggle* RemoteToggle(Program& p) { return p.ui->window->findChild<Toggle*>("remoteToggle"); }

// Without a token the client sends no Authorization header, as a phone does before it is paired.
// The server must be running, since its port and fingerprint are read here.
PhoneClient Anonymous(Program& p) { return PhoneClient(p.phone()->port(), p.phone()->fingerprint()); }

TEST(DesktopPhonePairing, APhoneFindsTheDesktopAndPairsWithTheCodeItShows) {
  Program p;
  ASSERT_NE(p.phone(), nullptr);
  // The program answers on UDP 47100 unless another desktop of this machine
  // holds it; then a server on a free port stands in for this test.
  if (p.phone()->discoveryPort() == 0) {
    // The old server is closed before its replacement starts. Clients are created further down, so
    // they pick up the new server's port.
    p.ui->remote->close();
    p.ui->remote = PhoneServer::Start(*p.ui, 0, 0);
    ASSERT_NE(p.phone(), nullptr);
  } else {
    EXPECT_EQ(p.phone()->discoveryPort(), PhoneServer::kDiscoveryPort);
  }
  auto found = UdpProbe(p.phone()->discoveryPort(), "corvel?\n", 5000);
  ASSERT_TRUE(found);
  auto info = core::Parse(*found);
  ASSERT_TRUE(info) << *found;
  // The whole object is compared, so an additional field fails the test just as a missing one
  // does.
  EXPECT_EQ(*info, Json({{"fingerprint", p.phone()->fingerprint()},
                         {"name", p.phone()->name()},
                         {"port", p.phone()->port()},
                         {"protocol", 2},
                         {"scheme", "https"},
                         {"service", "corvel"}}));
  // The request is matched with its case: capitals get no answer, while the lower-case form above
  // was answered even with a newline behind it.
  EXPECT_FALSE(UdpProbe(p.phone()->discoveryPort(), "CORVEL?", 300));

  PhoneClient phone = Anonymous(p);
  PhoneAnswer asked = phone.post("/api/pair", {{"device", "Pixel 9"}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  const Json askedJSON = asked.json();
  ASSERT_EQ(askedJSON.size(), 1u) << "the code is never sent: " << asked.body;
  const std::string pairing = askedJSON["pairing"];
  EXPECT_EQ(pairing.size(), 16u);
  // The desktop shows the code with the device's name and the check.
  Settle();
  const std::string code = ShownCode(p);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(p.shows(QString::fromUtf8("\u201cPixel 9\u201d wants to control corvel from the phone.")));
  EXPECT_TRUE(p.shows(QString::fromStdString("The phone must show the same check: " +
                                             remoteapi::FingerprintCheck(p.phone()->fingerprint()))));
  // A second request within 3 s is refused; the first dialog stays.
  PhoneAnswer again = phone.post("/api/pair", {{"device", "Other"}});
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.error(), "A pairing was just requested. Try again in a few seconds.");
  EXPECT_EQ(ShownCode(p), code);

  // The guess must differ from the shown code, which could itself be 000000; in that case 111111
  // is sent.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  // The rows run in order against the one open pairing, and it has to survive them, because the
  // right code is confirmed afterwards. Only one row sends a wrong code for that pairing, well
  // below the five that end it.
  const Case cases[] = {
      {"no JSON", "pair me", 400, "Invalid request"},
      {"a list", "[]", 400, "Invalid request"},
      {"code of the wrong type", R"({"pairing":")" + pairing + R"(","code":123456})", 400, "Invalid request"},
      {"wrong code", R"({"pairing":")" + pairing + R"(","code":")" + wrong + R"("})", 403, "Wrong code."},
      {"unknown pairing", R"({"pairing":"0000000000000000","code":")" + code + R"("})", 403,
       "This code has expired. Ask for a new one."},
  };
  for (const auto& c : cases) {
    // The body goes out as raw text instead of through post(), which serialises JSON and could not
    // send the malformed row.
    PhoneAnswer a = phone.call(phone.request("POST", "/api/pair/confirm", c.body));
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.what;
  }
  EXPECT_FALSE(ShownCode(p).empty()) << "a wrong code leaves the dialog";

  // The name given here has no effect: the device is stored as "Pixel 9", the name from the first
  // request that the user saw in the dialog.
  PhoneAnswer paired = phone.post("/api/pair/confirm", {{"pairing", pairing}, {"code", code}, {"device", "ignored"}});
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token = paired.json()["token"];
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(paired.json()["name"], p.phone()->name());
  Settle();
  EXPECT_TRUE(ShownCode(p).empty()) << "the dialog closes";
  ASSERT_EQ(p.ui->devices.size(), 1u);
  EXPECT_EQ(p.ui->devices[0]["name"], "Pixel 9");
  // request() reads the token on each call, so setting it turns the anonymous client into the
  // paired one.
  phone.token = token;
  EXPECT_EQ(phone.get("/api/state").status, 200);
  // The pairing is used up; state.json keeps the token's hash alone.
  EXPECT_EQ(phone.post("/api/pair/confirm", {{"pairing", pairing}, {"code", code}, {"device", ""}}).status, 403);
  const std::string saved = p.saved().dump();
  EXPECT_EQ(saved.find(token), std::string::npos);
  EXPECT_NE(saved.find(remoteapi::TokenHash(token)), std::string::npos);
}

TEST(DesktopPhonePairing, DismissingTheDialogDropsItsPairing) {
  Program p;
  PhoneClient phone = Anonymous(p);
  // An empty device name is accepted and shown as "Phone" in the dialog.
  PhoneAnswer asked = phone.post("/api/pair", {{"device", ""}});
  ASSERT_EQ(asked.status, 200);
  Settle();
  const std::string code = ShownCode(p);
  ASSERT_FALSE(code.empty());
  EXPECT_TRUE(p.shows(QString::fromUtf8("\u201cPhone\u201d wants to control corvel")));
  Program::tap(p.row("Cancel"));
  EXPECT_TRUE(ShownCode(p).empty());
  // The code is the right one, so the refusal can only come from the dismissed pairing; the answer
  // is the same as for an unknown pairing.
  PhoneAnswer late = phone.post("/api/pair/confirm", {{"pairing", asked.json()["pairing"]}, {"code", code}});
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.error(), "This code has expired. Ask for a new one.");
}

TEST(DesktopPhonePairing, TwentyWrongCodesPausePairingUntilTheUserOffersAQRCode) {
  Program p;
  auto now = std::chrono::steady_clock::now();
  // The pairing book takes its time from this function, which reads the local variable by
  // reference. Advancing `now` moves the server's pairing clock without sleeping.
  p.phone()->book.Now = [&now] { return now; };
  PhoneClient phone = Anonymous(p);
  for (int pairing = 0; pairing < 4; ++pairing) {
    // Four seconds clear the 3 s during which a second pairing request is refused.
    now += std::chrono::seconds(4);
    PhoneAnswer asked = phone.post("/api/pair", {{"device", "Guess"}});
    ASSERT_EQ(asked.status, 200) << asked.body;
    const std::string id = asked.json()["pairing"];
    Settle();
    const std::string wrong = ShownCode(p) == "000000" ? "111111" : "000000";
    for (int i = 1; i <= 5; ++i) {
      PhoneAnswer a = phone.post("/api/pair/confirm", {{"pairing", id}, {"code", wrong}});
      EXPECT_EQ(a.status, 403);
      // The fifth wrong code ends a pairing, and the message depends on the running total. In
      // pairings 0 to 2 it asks for a new code; in pairing 3 it is number 3 * 5 + 5 = 20, which
      // pauses pairing and sends the user to the settings.
      const char* want = i < 5                ? "Wrong code."
                         : pairing < 3        ? "Too many wrong codes. Ask for a new one."
                                              : "Too many wrong codes. Start pairing from Settings \u2192 Phone "
                                                "remote on the computer.";
      EXPECT_EQ(a.error(), want) << pairing << "/" << i;
    }
    Settle();
    EXPECT_TRUE(ShownCode(p).empty()) << "an ended pairing closes its dialog";
  }
  EXPECT_TRUE(p.shows("Too many wrong pairing codes were typed. To pair a phone, open Settings"));
  // Later refusals add no notice while the lock's notice is on screen; one
  // more comes once the user closed it.
  auto notices = [&] {
    int n = 0;
    for (auto* s : p.sheets()) {
      const auto parts = s->findChildren<QWidget*>();
      // Counts sheets, not widgets: a sheet adds at most one, even if several of its widgets carry
      // the name.
      n += std::any_of(parts.begin(), parts.end(),
                       [](QWidget* w) { return w->accessibleName().startsWith("Phone pairing paused"); });
    }
    return n;
  };
  EXPECT_EQ(notices(), 1);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(phone.post("/api/pair/confirm", {{"pairing", "x"}, {"code", "000000"}}).status, 403);
  }
  Settle();
  EXPECT_EQ(notices(), 1);
  Program::tap(p.row("Close"));
  Settle();
  EXPECT_EQ(notices(), 0);
  EXPECT_EQ(phone.post("/api/pair/confirm", {{"pairing", "x"}, {"code", "000000"}}).status, 403);
  Settle();
  EXPECT_EQ(notices(), 1);
  // Moves past the 3 s spacing again, so that the 429 below comes from the pause and not from the
  // request before.
  now += std::chrono::seconds(4);
  PhoneAnswer locked = phone.post("/api/pair", {{"device", "Guess"}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.error(),
            "Too many wrong codes. Start pairing from Settings \u2192 Phone remote on the computer.");
  // The user's QR pairing lifts the pause.
  Program::tap(p.row("Close"));
  OpenPhoneRemote(p);
  Program::tap(p.row("Pair a phone"));
  ASSERT_NE(ShownQR(p), nullptr);
  now += std::chrono::seconds(4);
  EXPECT_EQ(phone.post("/api/pair", {{"device", "Guess"}}).status, 200);
}

TEST(DesktopPhonePairing, TheQRCodeOfThePhoneRemotePagePairsAndThePageListsAndForgetsPhones) {
  Program p;
  // The order of pairing matters: it makes Watch the second device, the one forgotten below by its
  // index.
  const std::string tablet = p.pairPhone("Tablet");
  const std::string watch = p.pairPhone("Watch");
  OpenPhoneRemote(p);
  PhoneServer* server = p.phone();
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(p.shows(QString::fromStdString("Listening on port " + std::to_string(server->port()) + " as \u201c" +
                                             server->name() + "\u201d (HTTPS).")));
  EXPECT_TRUE(p.shows("Tablet"));
  EXPECT_TRUE(p.shows("Paired 2 Jan 2026 03:04"));

  Program::tap(p.row("Pair a phone"));
  PairingCode* qr = ShownQR(p);
  ASSERT_NE(qr, nullptr);
  // The code is read from the image at its own resolution, independent of the size at which the
  // widget draws it.
  EXPECT_EQ(qr->image().size(), QSize(512, 512));
  EXPECT_GE(qr->width(), 240);
  const std::string link = ReadQR(qr->image());
  ASSERT_TRUE(link.starts_with("corvel://pair?f=")) << link;
  EXPECT_TRUE(link.ends_with("&v=1")) << link;
  auto q = QueryOf(link);
  // The seven keys are f, h, i, n, p, s and v. Reading through operator[] below would add a
  // missing key as an empty value, so the size is checked first.
  EXPECT_EQ(q.size(), 7u) << link;
  EXPECT_EQ(q["f"], server->fingerprint());
  EXPECT_EQ(q["p"], std::to_string(server->port()));
  EXPECT_EQ(q["n"], server->name());
  EXPECT_EQ(q["i"].size(), 16u);
  EXPECT_EQ(q["s"].size(), 32u);
  for (const auto& h : remoteapi::LocalAddresses()) EXPECT_NE(q["h"].find(h), std::string::npos) << h;

  // The phone confirms what it scanned; a blank name stores "Phone", and
  // the page lists it without the user leaving the page.
  PhoneClient phone = Anonymous(p);
  // The secret from the QR code travels in the same "code" field, to the same route, as the six
  // digits typed by hand.
  PhoneAnswer paired = phone.post("/api/pair/confirm", {{"pairing", q["i"]}, {"code", q["s"]}, {"device", "  "}});
  ASSERT_EQ(paired.status, 200) << paired.body;
  phone.token = paired.json()["token"];
  // Collects the visible "Forget" rows from top to bottom. findChildren returns them in the order
  // of the object tree, so they are sorted by their height on screen to make an index mean a
  // position on the page.
  auto forgetRows = [&] {
    std::vector<kit::TapRow*> rows;
    for (auto* r : p.ui->window->findChildren<kit::TapRow*>()) {
      if (r->text == "Forget" && r->isVisible()) rows.push_back(r);
    }
    std::sort(rows.begin(), rows.end(),
              [](auto* a, auto* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
    return rows;
  };
  // The dialog closing and the list gaining its third row are awaited together, since both need
  // the event loop to run.
  ASSERT_TRUE(WaitFor([&] { return ShownQR(p) == nullptr && forgetRows().size() == 3; }));
  ASSERT_EQ(p.ui->devices.size(), 3u);
  EXPECT_EQ(p.ui->devices[2]["name"], "Phone");

  // Forgetting the second of three: its token is refused at once and its
  // stream ends; the other phones' streams stay open and keep receiving.
  PhoneClient tabletPhone(server->port(), server->fingerprint(), tablet);
  PhoneClient watchPhone(server->port(), server->fingerprint(), watch);
  ASSERT_TRUE(tabletPhone.openEvents());
  ASSERT_TRUE(watchPhone.openEvents());
  ASSERT_TRUE(phone.openEvents());
  // Index 1 is the second row from the top, Watch. All three streams are already open, so the test
  // sees a live stream being ended.
  Program::tap(forgetRows()[1]);
  EXPECT_TRUE(WaitFor([&] { return watchPhone.ended(); }));
  EXPECT_EQ(watchPhone.get("/api/state").status, 401);
  EXPECT_EQ(tabletPhone.get("/api/state").status, 200);
  // Sent after the removal: receiving this event shows that the remaining streams still deliver,
  // which an unset ended flag alone would not prove.
  server->chatsChanged();
  EXPECT_TRUE(tabletPhone.waitEvent("chats").has_value());
  EXPECT_TRUE(phone.waitEvent("chats").has_value());
  EXPECT_FALSE(tabletPhone.ended());
  EXPECT_FALSE(phone.ended());
  ASSERT_EQ(p.ui->devices.size(), 2u);
  EXPECT_EQ(p.ui->devices[0]["name"], "Tablet");
  EXPECT_EQ(p.ui->devices[1]["name"], "Phone");
  EXPECT_TRUE(WaitFor([&] { return !p.shows("Watch") && forgetRows().size() == 2; }));
}

// With the discovery port held by another program the server runs without
// discovery, and the page says so and why.
TEST(DesktopPhonePairing, ThePageSaysWhenDiscoveryIsOff) {
  Program p;
  const int held = testkit::UdpSocketFrom("0.0.0.0");
  ASSERT_GE(held, 0);
  sockaddr_in at{};
  socklen_t len = sizeof at;
  // The system chose the port when the socket was bound, so it is asked for here. The socket stays
  // open until the end of the test to keep the port taken.
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const int port = ntohs(at.sin_port);
  if (p.ui->remote) p.ui->remote->close();
  // The last argument is the discovery port, here the one already held. The server must start all
  // the same and report discovery port 0.
  p.ui->remote = PhoneServer::Start(*p.ui, 0, port);
  ASSERT_NE(p.phone(), nullptr);
  EXPECT_EQ(p.phone()->discoveryPort(), 0);
  OpenPhoneRemote(p);
  EXPECT_TRUE(p.shows(QString::fromStdString("Listening on port " + std::to_string(p.phone()->port()) + " as \u201c" +
                                             p.phone()->name() + "\u201d (HTTPS). Discovery is off (UDP port " +
                                             std::to_string(port) + ": Address already in use)")));
  ::close(held);
}

TEST(DesktopPhonePairing, TurningPhoneRemoteOffAndOnMakesANewServerAndKeepsPairedPhones) {
  Program p;
  const std::string token = p.pairPhone("Pixel");
  OpenPhoneRemote(p);
  PhoneClient before(p.phone()->port(), p.phone()->fingerprint(), token);
  ASSERT_TRUE(before.openEvents());
  // Both values are kept now because p.phone() is null once the switch is off.
  const int discovery = p.phone()->discoveryPort();
  const std::string fingerprint = p.phone()->fingerprint();

  Toggle* toggle = RemoteToggle(p);
  ASSERT_NE(toggle, nullptr);
  QTest::mouseClick(toggle, Qt::LeftButton, Qt::NoModifier, toggle->rect().center());
  EXPECT_EQ(p.phone(), nullptr);
  EXPECT_FALSE(p.ui->remoteEnabled);
  // The client's own thread notices the end of the stream, so it has to be waited for, unlike the
  // server's removal, which is complete when the click returns.
  EXPECT_TRUE(WaitFor([&] { return before.ended(); }));
  // Status 0 is the client's value for no answer at all, as opposed to an HTTP refusal.
  EXPECT_EQ(before.get("/api/info").status, 0) << "the port is closed";
  if (discovery != 0) {
    // The freed port may already serve another program's responder; ours
    // must not answer.
    auto answer = UdpProbe(discovery, "corvel?", 300);
    // An answer is allowed as long as it lacks this server's fingerprint; silence passes too.
    if (answer) {
      EXPECT_EQ(answer->find(fingerprint), std::string::npos) << *answer;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return p.shows("Off: phones can neither find nor reach this computer."); }));
  EXPECT_EQ(p.row("Pair a phone"), nullptr);
  EXPECT_EQ(p.saved()["remoteEnabled"], false);

  // Looked up again, since the earlier pointer would dangle if the page had replaced its widgets
  // after the switch.
  toggle = RemoteToggle(p);
  ASSERT_NE(toggle, nullptr);
  QTest::mouseClick(toggle, Qt::LeftButton, Qt::NoModifier, toggle->rect().center());
  ASSERT_NE(p.phone(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return p.shows("Listening on port " + QString::number(p.phone()->port())); }));
  // A new client is needed because port and fingerprint are fixed when it is constructed. The
  // token is the one from before the switch, which shows that the pairing outlived the old server.
  PhoneClient after(p.phone()->port(), p.phone()->fingerprint(), token);
  EXPECT_EQ(after.get("/api/state").status, 200);
  EXPECT_TRUE(p.shows("Pixel"));
}

}  // namespace
}  // namespace corvel::ui
