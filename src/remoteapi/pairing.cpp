/*
 * Makes and checks pairing codes, and hashes and compares the secrets involved. Request or Offer
 * fills Pending, replacing what was there; Confirm hands it over on the right code or counts a
 * wrong one; Cancel drops it. Two counts run side by side: tries starts anew with each pairing,
 * while failures_ carries on across pairings until Offer resets it. Randomness is drawn before any
 * state changes, so a failed draw leaves the book as it was.
 */
#include "remoteapi/pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "core/core.h"
#include "core/text.h"

namespace corvel::remoteapi {
namespace {

// These texts are both shown and used to recognise the errors, so they must stay distinct from
// each other.
constexpr std::string_view kLockText =
    "Too many wrong codes. Start pairing from Settings → Phone remote on the computer.";
constexpr std::string_view kTooSoonText = "A pairing was just requested. Try again in a few seconds.";
constexpr std::string_view kExpiredText = "This code has expired. Ask for a new one.";

// Prefix of `s` holding at most `n` code points.
std::string_view FirstRunes(std::string_view s, std::size_t n) {
  // Steps by whole code points, so a character is never split: 45 two-byte characters cut to 40
  // give 80 bytes.
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += core::DecodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

// `bound` must not be zero, since it divides.
core::Result<std::uint32_t> UniformBelow(std::uint32_t bound) {
  // Rejection sampling keeps every value equally likely.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      return core::Failure("The system's random source failed. Try again.");
    }
    // For 1,000,000 the limit is 4,294,000,000; the 967,296 draws from there up are repeated, as
    // they would favour low codes.
    if (v < limit) return v % bound;
  }
}

bool HasMessage(const core::Error& e, std::string_view text) {
  // Compares whole messages along the chain of causes, so a wrapping error with its own text still
  // matches through its cause.
  for (const core::Error* cur = &e; cur != nullptr; cur = cur->Cause()) {
    if (cur->Message() == text) return true;
  }
  return false;
}

std::string NewPairingID() { return core::Identifier().substr(0, 16); }

}  // namespace

std::string TokenHash(std::string_view token) {
  // Every request of a paired device hashes its token: the digest is
  // looked up once, and the hex text written without formatting.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, sha256 != nullptr ? sha256 : EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: byte 0xba becomes "ba".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return out;
}

std::string DeviceName(std::string_view name) {
  std::string_view trimmed = core::TrimSpace(name);
  if (trimmed.empty()) return "Phone";
  return std::string(FirstRunes(trimmed, 40));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which must not reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

const core::Error& PairingLockedError() {
  static const core::Error e{std::string(kLockText)};
  return e;
}
const core::Error& PairingTooSoonError() {
  static const core::Error e{std::string(kTooSoonText)};
  return e;
}
const core::Error& PairingExpiredError() {
  static const core::Error e{std::string(kExpiredText)};
  return e;
}
bool IsPairingLocked(const core::Error& e) { return HasMessage(e, kLockText); }
bool IsPairingTooSoon(const core::Error& e) { return HasMessage(e, kTooSoonText); }
bool IsPairingExpired(const core::Error& e) { return HasMessage(e, kExpiredText); }

PairingBook::Clock::time_point PairingBook::now() const { return Now ? Now() : Clock::now(); }

core::Result<Pairing> PairingBook::Request(std::string_view device_name) {
  if (Locked) return core::Unexpected(PairingLockedError());
  const auto t = now();
  // requested_ lets the first request through whatever the clock reads. A request exactly 3 s
  // after the last passes.
  if (requested_ && t - last_request_ < kSpacing) return core::Unexpected(PairingTooSoonError());
  auto number = UniformBelow(1'000'000);
  if (!number) return core::Unexpected(number.error());
  last_request_ = t;
  requested_ = true;
  // The code is padded with zeros, so 42 becomes "000042".
  Pending = Pairing{
      .ID = NewPairingID(),
      .Device = DeviceName(device_name),
      .Code = fmt::format("{:06d}", *number),
      .QR = false,
      .tries = 0,
      .expires = t + kLifetime,
  };
  return *Pending;
}

core::Result<Pairing> PairingBook::Offer() {
  std::array<unsigned char, 16> secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    return core::Failure("The system's random source failed. Try again.");
  }
  // Reached only once the secret is drawn: a random failure leaves the lock in place.
  Locked = false;
  failures_ = 0;
  std::string code;
  // Two digits per byte, so a small byte keeps its zero and the code has 32 digits.
  for (unsigned char b : secret) fmt::format_to(std::back_inserter(code), "{:02x}", b);
  Pending = Pairing{
      .ID = NewPairingID(),
      .Device = "Phone",
      .Code = std::move(code),
      .QR = true,
      .tries = 0,
      .expires = now() + kLifetime,
  };
  return *Pending;
}

void PairingBook::Cancel(std::string_view id) {
  // The match keeps a late cancel for a replaced pairing from dropping the newer one.
  if (Pending && Pending->ID == id) Pending.reset();
}

core::Result<Pairing> PairingBook::Confirm(std::string_view id, std::string_view code,
                                           std::string_view device_name) {
  if (Locked) return core::Unexpected(PairingLockedError());
  if (!Pending || Pending->ID != id) return core::Unexpected(PairingExpiredError());
  // A code is still good at exactly 120 s. Late tries return here, before the counts, and leave
  // the pairing in Pending.
  if (now() > Pending->expires) return core::Unexpected(PairingExpiredError());
  if (ConstantTimeEqual(core::TrimSpace(code), Pending->Code)) {
    // Moved out before the reset, which destroys the stored pairing.
    Pairing done = std::move(*Pending);
    Pending.reset();
    if (done.QR && !core::TrimSpace(device_name).empty()) done.Device = DeviceName(device_name);
    return done;
  }
  ++Pending->tries;
  ++failures_;
  // The overall limit comes first, so a twentieth failure locks even when it is also a pairing's
  // fifth. Returning here matters: Pending is empty and is read again below.
  if (failures_ >= kFailuresToLock) {
    Locked = true;
    Pending.reset();
    return core::Unexpected(PairingLockedError());
  }
  if (Pending->tries >= kTriesPerPairing) {
    Pending.reset();
    return core::Failure("Too many wrong codes. Ask for a new one.");
  }
  return core::Failure("Wrong code.");
}

}  // namespace corvel::remoteapi
