#include <arpa/inet.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <ctime>
#include <sstream>

#include <fmt/format.h>

#include "core/core.h"
#include "core/http.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "remoteapi/pairing.h"
#include "server/pairing.h"
#include "server/server.h"

namespace corvel::server {
namespace {

constexpr std::size_t kMaxDeviceName = 120;
constexpr std::size_t kMaxConsoleLine = 64 * 1024;

// A number from 0 to 999,999, uniformly, from the secure random source.
std::optional<std::uint32_t> RandomCode() {
  // 2^32 - (2^32 mod 10^6): values at or above it would skew the result.
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % 1'000'000);
  for (int i = 0; i < 64; ++i) {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return std::nullopt;
    if (v < kLimit) return v % 1'000'000;
  }
  return std::nullopt;
}

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    auto e = line.find_first_of(kSpace, i);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(i, e - i));
    i = e;
  }
  return out;
}

// The address of "ip:port" or "[v6]:port".
std::string ClientAddress(std::string_view remote) {
  auto colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

// What a pairing refused for its wrong codes answers its device.
constexpr const char* kEndedByWrongCodes = "Pairing ended after five wrong codes; start again";

bool Expired(const serverPair& p, std::chrono::steady_clock::time_point now) {
  return now > p.Expires || p.Tries > headlessServer::kMaxWrongCodes;
}

}  // namespace

std::array<std::string, 2> AddressBlocks(std::string_view address) {
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  const std::string text(address);
  unsigned char b[16] = {};
  auto hex = [&b](int from, int bytes) {
    std::string out;
    for (int i = from; i < from + bytes; ++i) out += fmt::format("{:02x}", b[i]);
    return out;
  };
  if (::inet_pton(AF_INET6, text.c_str(), b) == 1) {
    constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), b)) {
      return {fmt::format("{}.{}.{}/24", b[12], b[13], b[14]), fmt::format("{}.{}/16", b[12], b[13])};
    }
    return {hex(0, 8) + "/64", hex(0, 6) + "/48"};
  }
  if (::inet_pton(AF_INET, text.c_str(), b) == 1) {
    return {fmt::format("{}.{}.{}/24", b[0], b[1], b[2]), fmt::format("{}.{}/16", b[0], b[1])};
  }
  return {"=" + text, "=" + text};
}

namespace {

// The pairings the block opened within a pairing's lifetime; older
// openings are let go.
std::size_t Opened(PairingOpens& opens, const std::string& block, std::chrono::steady_clock::time_point now) {
  auto it = opens.find(block);
  if (it == opens.end()) return 0;
  auto& times = it->second;
  while (!times.empty() && now - times.front() > headlessServer::kPairLifetime) times.pop_front();
  if (times.empty()) {
    opens.erase(it);
    return 0;
  }
  return times.size();
}

}  // namespace

bool RoomForPairing(const std::map<std::string, serverPair>& pairs, PairingOpens& opens, std::string_view address,
                    std::chrono::steady_clock::time_point now) {
  // Blocks that opened nothing lately are let go as the map grows, so it
  // holds at most what the pending book bounds.
  if (opens.size() > 2 * headlessServer::kMaxPendingPairs) {
    for (auto it = opens.begin(); it != opens.end();) {
      const std::string block = (it++)->first;
      Opened(opens, block, now);
    }
  }
  if (pairs.size() >= headlessServer::kMaxPendingPairs) return false;
  std::size_t held = 0;
  for (const auto& [id, p] : pairs) held += p.Address == address ? 1 : 0;
  if (held >= headlessServer::kMaxPairsPerAddress) return false;
  const auto blocks = AddressBlocks(address);
  return Opened(opens, blocks[0], now) < headlessServer::kMaxPairsPerBlock &&
         Opened(opens, blocks[1], now) < headlessServer::kMaxPairsPerWideBlock;
}

void NotePairing(PairingOpens& opens, std::string_view address, std::chrono::steady_clock::time_point now) {
  const auto blocks = AddressBlocks(address);
  opens[blocks[0]].push_back(now);
  if (blocks[1] != blocks[0]) opens[blocks[1]].push_back(now);
}

void headlessServer::pair(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string device;
  if (!body || !body->is_object() || !core::ReadField(*body, "device", device) || TrimBlanks(device).empty() ||
      device.size() > kMaxDeviceName) {
    core::Fail(w, 400, "Provide a device name");
    return;
  }
  // Decided under the lock; the notice and the answer go out after it.
  std::string id, code;
  int refused = 0;
  {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    // Pairings refused as expired (late, or past their wrong codes) hold
    // no slot.
    std::erase_if(pairs, [&](const auto& kv) { return Expired(kv.second, now); });
    const std::string client = ClientAddress(r.remote_addr);
    if (!RoomForPairing(pairs, pairOpens, client, now)) {
      refused = 429;
    } else if (auto number = RandomCode(); !number) {
      refused = 500;
    } else {
      code = fmt::format("{:06}", *number);
      do {
        id = core::Identifier().substr(0, 12);
      } while (pairs.contains(id));
      pairs[id] = serverPair{device, remoteapi::TokenHash(code), now + kPairLifetime, false, 0, client};
      NotePairing(pairOpens, client, now);
      if (local) broadcastSharingLocked();
    }
  }
  if (refused == 429) return core::Fail(w, 429, "Too many pending pairings; try again later");
  if (refused) return core::Fail(w, 500, "Unable to create pairing");
  logLine(fmt::format("\nPairing requested by {}. Type: pair {} <code shown on that device>\n", core::Quote(device),
                      id));
  core::OrderedJson j = core::OrderedJson::object();
  j["pairing"] = id;
  j["code"] = code;
  j["console"] = true;
  j["phone"] = local;
  j["expiresIn"] = kPairLifetime.count();
  core::WriteJSON(w, 200, j);
}

void headlessServer::confirmPair(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string id, code;
  if (!body || !body->is_object() || !core::ReadField(*body, "pairing", id) || !core::ReadField(*body, "code", code)) {
    core::Fail(w, 400, "Invalid pairing request");
    return;
  }
  std::unique_lock lock(mu);
  auto it = pairs.find(id);
  if (it != pairs.end() && it->second.Tries > kMaxWrongCodes) {
    lock.unlock();
    core::Fail(w, 403, kEndedByWrongCodes);
    return;
  }
  if (it == pairs.end() || Expired(it->second, std::chrono::steady_clock::now())) {
    lock.unlock();
    core::Fail(w, 403, "Pairing expired; start again");
    return;
  }
  serverPair& p = it->second;
  if (!remoteapi::ConstantTimeEqual(remoteapi::TokenHash(code), p.Code)) {
    ++p.Tries;
    lock.unlock();
    core::Fail(w, 403, "Incorrect pairing code");
    return;
  }
  if (!p.Approved) {
    lock.unlock();
    core::Fail(w, 409, "Waiting for approval in the server console");
    return;
  }
  // The pairing leaves the map before the lock is released, so a second
  // confirmation cannot make a second device while the file is written.
  const serverPair taken = std::move(p);
  pairs.erase(it);
  const std::string token = core::Identifier();
  const std::string tokenHash = remoteapi::TokenHash(token);
  devices.push_back(remoteapi::PairedDevice{taken.Device, tokenHash, std::chrono::system_clock::now()});
  stateSnapshot snap = snapshotLocked();
  lock.unlock();
  core::Status saved = writeSnapshot(std::move(snap));
  if (!saved) {
    lock.lock();
    std::erase_if(devices, [&](const remoteapi::PairedDevice& d) { return d.TokenHash == tokenHash; });
    publishDevicesLocked();
    pairs.emplace(id, taken);  // the device can confirm again
    lock.unlock();
    core::Fail(w, 500, "Unable to save paired device");
    return;
  }
  if (local) {
    lock.lock();
    broadcastSharingLocked();
    lock.unlock();
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["token"] = token;
  core::WriteJSON(w, 200, j);
}

void headlessServer::consoleLine(std::string_view line) {
  auto words = Words(line);
  if (words.empty()) return;
  // The answer is written after the lock is released.
  if (std::string answer = consoleAnswer(words); !answer.empty()) logLine(answer);
}

std::string headlessServer::consoleAnswer(const std::vector<std::string_view>& words) {
  std::unique_lock lock(mu);
  const std::string_view cmd = words[0];
  if (cmd == "pair") {
    if (words.size() != 3) return "Usage: pair <pairing ID> <six-digit code>";
    auto it = pairs.find(std::string(words[1]));
    if (it != pairs.end() && it->second.Tries > kMaxWrongCodes) {
      return "Pairing ended after five wrong codes: the device must ask again";
    }
    if (it == pairs.end() || Expired(it->second, std::chrono::steady_clock::now())) return "Pairing expired or unknown";
    serverPair& p = it->second;
    if (!remoteapi::ConstantTimeEqual(remoteapi::TokenHash(words[2]), p.Code)) {
      ++p.Tries;
      if (p.Tries > kMaxWrongCodes) {
        return "Incorrect code. That was the fifth wrong code: this pairing has ended, and the device must ask again";
      }
      return "Incorrect code";
    }
    p.Approved = true;
    return fmt::format("Approved {}. Finish connecting on that device.\n", core::Quote(p.Device));
  }
  if (cmd == "devices") {
    // Names are quoted: a line feed or an escape sequence in a name cannot
    // forge console lines.
    std::string out;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      out += fmt::format("{}  {}  {}\n", i + 1, core::Quote(devices[i].Name),
                         core::FormatTime(std::chrono::floor<std::chrono::seconds>(devices[i].Added)));
    }
    return devices.empty() ? "No paired devices" : out;
  }
  if (cmd == "revoke") {
    if (words.size() != 2) return "Usage: revoke <device number from devices>";
    long long n = 0;
    std::string word(words[1]);
    std::size_t used = 0;
    try {
      n = std::stoll(word, &used);
    } catch (...) {
      used = 0;
    }
    if (used != word.size() || used == 0 || n < 1 || n > static_cast<long long>(devices.size())) {
      return "Unknown device";
    }
    const auto index = static_cast<std::ptrdiff_t>(n - 1);
    const remoteapi::PairedDevice gone = devices[static_cast<std::size_t>(index)];
    devices.erase(devices.begin() + index);
    // Every open stream ends at once, the revoked device's among them;
    // the others reconnect through the device guard. The revoked device's
    // other requests in flight end too.
    closeStreamsLocked();
    disconnectDeviceLocked(gone.TokenHash);
    stateSnapshot snap = snapshotLocked();
    lock.unlock();
    core::Status saved = writeSnapshot(std::move(snap));
    if (!saved) {
      lock.lock();
      devices.insert(devices.begin() + std::min<std::ptrdiff_t>(index, std::ssize(devices)), gone);
      publishDevicesLocked();
      return saved.error().Message();
    }
    return "Device revoked";
  }
  return "Commands: pair <id> <code>, devices, revoke <number>";
}

void headlessServer::console(int fd, std::stop_token stop) {
  // Started as a background job of a terminal (`corvel-server &`), a read
  // would stop the whole process with SIGTTIN until the job is brought to
  // the foreground, and no client would be served meanwhile. With the
  // signal blocked in this thread the read fails with EIO instead, and the
  // console waits until the terminal is its own.
  sigset_t ttin;
  sigemptyset(&ttin);
  sigaddset(&ttin, SIGTTIN);
  pthread_sigmask(SIG_BLOCK, &ttin, nullptr);
  const auto inBackground = [fd] {
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground > 0 && foreground != ::getpgrp();
  };
  core::LineSplitter lines(kMaxConsoleLine);
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 200);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == EIO && inBackground()) {
      // What is typed meanwhile belongs to the foreground job.
      ::poll(nullptr, 0, 500);
      continue;
    }
    if (n <= 0) {
      // End of input: a last line without a line feed still counts.
      if (n == 0) {
        std::string last = lines.TakeRest();
        if (!last.empty()) consoleLine(last);
      }
      return;
    }
    // An overlong line ends the console.
    if (!lines.Feed(std::string_view(buf, static_cast<std::size_t>(n)), [this](std::string_view line) {
          consoleLine(line);
          return true;
        })) {
      return;
    }
  }
}

}  // namespace corvel::server
