// Pairing of phones with the desktop, and the one stored form of bearer
// tokens.
//
// A phone asks with its device name and the user reads it a six-digit code,
// or the user opens a QR pairing and the phone scans a 32-digit secret. The
// phone then confirms with the pairing's identifier and the code. The book
// keeps one pending pairing, spaces requests, counts wrong codes per pairing
// and overall, and locks after too many.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvel::remoteapi {

// The lower-case hex SHA-256 of the token's bytes (64 digits). Bearer tokens
// are stored and looked up only in this form.
std::string TokenHash(std::string_view token);

// The name trimmed of white space at both ends, "Phone" when that leaves
// nothing, cut to its first 40 code points.
std::string DeviceName(std::string_view name);

// True when `a` and `b` are equal, in time that depends only on their
// lengths. Texts of different lengths never match.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The desktop's pending pairing; in memory only.
struct Pairing {
  using Clock = std::chrono::steady_clock;

  std::string ID;      // 16 lower-case hex digits
  std::string Device;  // display name of the pairing device
  std::string Code;    // six decimal digits, or 32 hex digits for QR
  bool QR = false;     // made by Offer
  int tries = 0;       // wrong codes typed for this pairing
  Clock::time_point expires;
};

// The fixed failures, recognised by their text (and so through any wrap):
//   lock:     "Too many wrong codes. Start pairing from Settings → Phone
//             remote on the computer."
//   too soon: "A pairing was just requested. Try again in a few seconds."
//   expired:  "This code has expired. Ask for a new one."
const core::Error& PairingLockedError();
const core::Error& PairingTooSoonError();
const core::Error& PairingExpiredError();
bool IsPairingLocked(const core::Error& e);
bool IsPairingTooSoon(const core::Error& e);
bool IsPairingExpired(const core::Error& e);

// The rules of pairing. A default-made book is ready for use. Not
// thread-safe: its owner calls it from one thread (or under its own lock).
class PairingBook {
 public:
  using Clock = Pairing::Clock;

  static constexpr auto kLifetime = std::chrono::seconds(120);
  static constexpr auto kSpacing = std::chrono::seconds(3);
  static constexpr int kTriesPerPairing = 5;
  static constexpr int kFailuresToLock = 20;

  // A phone asks to pair: a six-digit code, replacing any pending pairing.
  // Fails while locked, within 3 s of the last request, or when the random
  // source fails.
  core::Result<Pairing> Request(std::string_view device_name);
  // The user opens a QR pairing: a 32-digit code for "Phone". Clears the
  // lock and the failure count; not subject to the spacing.
  core::Result<Pairing> Offer();
  // Drops the pending pairing when it has this identifier.
  void Cancel(std::string_view id);
  // A phone confirms. On success the pending pairing is dropped and given
  // back (a QR pairing takes the non-blank device name).
  core::Result<Pairing> Confirm(std::string_view id, std::string_view code,
                                std::string_view device_name);

  // The pairing waiting for confirmation, if any.
  std::optional<Pairing> Pending;
  // Set after too many wrong codes; only Offer clears it.
  bool Locked = false;
  // The clock; the steady clock when empty.
  std::function<Clock::time_point()> Now;

 private:
  Clock::time_point now() const;

  int failures_ = 0;  // wrong codes since the book was made or the last Offer
  Clock::time_point last_request_{};
  bool requested_ = false;  // whether last_request_ holds a time
};

}  // namespace corvel::remoteapi
