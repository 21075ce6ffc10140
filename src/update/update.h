// Self-update: the signed release manifest, the version code and the check
// that tells a program whether it can update itself. Nothing here keeps
// state between calls; every function may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include <nlohmann/json_fwd.hpp>

namespace corvel::update {

// This program's version, fixed at build time ("0.3.2"); both programs of a
// release carry the same one. A development build's text gives code 0.
const std::string& Version();

// a.b.c as a × 10000 + b × 100 + c after trimming white space and one
// leading lower-case "v"; 0 for anything else (a development build).
int Code(std::string_view version);

// One downloadable file of a release.
struct File {
  std::string url{};     // its last path element decides the format
  std::string sha256{};  // hexadecimal, either letter case
  std::int64_t size = 0;
};

// The release a manifest describes.
struct Manifest {
  std::string version{};
  int code = 0;
  std::string date{};
  std::string notes{};  // Markdown
  std::string page{};   // release page for manual downloads
  std::map<std::string, File> files{};  // by file key
};

// What a program reports about updates.
struct Status {
  std::string current{};
  std::string latest{};
  std::string notes{};
  std::string page{};
  bool available = false;
  bool canUpdate = false;
  std::string problem{};
};

// The status record with its empty texts left out.
nlohmann::ordered_json StatusJSON(const Status& s);

// Where updates come from. The defaults are this build's settings; tests
// point them at a loopback release server.
struct Source {
  std::string url{};      // manifest location
  std::string key_pem{};  // release public key (PEM SubjectPublicKeyInfo)
  std::string version{};  // the running program's version
  // An extra trusted certificate (PEM) for the manifest and download
  // requests; empty trusts the system's store only.
  std::string ca_pem{};
  // The running executable; empty means this process's own.
  std::string executable{};
};

// CORVEL_UPDATE_URL when set and not empty, else the built-in location;
// the built-in release key; Version().
Source DefaultSource();

// The file key of a program ("desktop" or "server") on this platform, as
// "desktop-linux-amd64".
std::string FileKey(std::string_view program);

// Checks the envelope's signature with the key and decodes the manifest.
core::Result<Manifest> Verify(std::string_view data, std::string_view key_pem);

// Fetches the manifest from the source's location and verifies it.
core::Result<Manifest> Fetch(const core::Context& ctx, const Source& source);

struct CheckResult {
  Status status;
  Manifest manifest;  // empty when the fetch failed
};

// Whether `program` can update; never fails: failures become `problem`.
CheckResult Check(const core::Context& ctx, std::string_view program, const Source& source);
CheckResult Check(const core::Context& ctx, std::string_view program);

// The reason phrase of an HTTP status ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

}  // namespace corvel::update
