// The two sides of a project copy: this program's own project store
// (`Local`, which also serves the sync routes) and a paired program over
// the remote HTTPS API (`Peer`).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/http_server.h"
#include "projectsync/archive.h"
#include "projectsync/chat.h"
#include "projectsync/manifest.h"
#include "projectsync/plan.h"
#include "projectsync/stream.h"

namespace corvel::projectsync {

class Engine {
 public:
  virtual ~Engine() = default;
  virtual core::Status Export(const core::Context& ctx, const std::string& project, const Plan& plan,
                              ByteWriter& out) = 0;
  virtual std::string ID() const = 0;
  // Fills `result` and `folder` as far as the import got, also on failure.
  virtual core::Status Import(const core::Context& ctx, const std::string& project, ByteReader& in, Result& result,
                              std::string& folder) = 0;
  virtual core::Result<projectsync::Manifest> Manifest(const core::Context& ctx, const std::string& project) = 0;
};

// The optional checkpoint face of an engine.
class CheckpointEngine {
 public:
  virtual ~CheckpointEngine() = default;
  virtual core::Result<Base> ReadBase(const core::Context& ctx, const std::string& project, const std::string& peer,
                                      const std::string& peerFolder) = 0;
  virtual core::Status SaveBase(const core::Context& ctx, const std::string& project, const std::string& peer,
                                const std::string& peerFolder, const Base& base) = 0;
};

class Local : public Engine, public CheckpointEngine {
 public:
  std::string Identity;             // this machine's certificate fingerprint; may be empty
  std::shared_ptr<BaseStore> Bases;  // may be null
  std::string Device;               // written as "from" into exported archives
  // Project name or folder, create flag → the project's folder. An unknown
  // project fails with an error of kind NotFound in its chain.
  std::function<core::Result<std::string>(const std::string& project, bool create)> Resolve;
  std::function<std::vector<Chat>(const std::string& folder)> Chats;
  // Folder, chat, conflict flag → the title it was stored under.
  std::function<core::Result<std::string>(const std::string& folder, Chat chat, bool conflict)> AddChat;
  std::function<core::Status()> Saved;  // may be empty
  // The program's data folder: with its configuration folder and credential
  // files, what no copy carries or writes (OwnFiles). May be empty.
  std::string DataDir;
  // How long a manifest waits for Git's own work in the project (a `git gc`,
  // a command holding the index) before it gives up.
  std::chrono::milliseconds GitWait = std::chrono::seconds(60);

  core::Status Export(const core::Context& ctx, const std::string& project, const Plan& plan,
                      ByteWriter& out) override;
  std::string ID() const override;
  core::Status Import(const core::Context& ctx, const std::string& project, ByteReader& in, Result& result,
                      std::string& folder) override;
  core::Result<projectsync::Manifest> Manifest(const core::Context& ctx, const std::string& project) override;
  core::Result<Base> ReadBase(const core::Context& ctx, const std::string& project, const std::string& peer,
                              const std::string& peerFolder) override;
  core::Status SaveBase(const core::Context& ctx, const std::string& project, const std::string& peer,
                        const std::string& peerFolder, const Base& base) override;

  // The handlers of GET /api/sync/manifest, POST /api/sync/export and POST
  // /api/sync/import, in that order; each holds a copy of this engine.
  std::array<net::Handler, 3> Routes() const;
  // The handler of GET and POST /api/sync/base.
  net::Handler BaseRoute() const;
};

// A paired program. Holds no state between requests.
class Peer : public Engine, public CheckpointEngine {
 public:
  std::string URL;          // https base address
  std::string Token;        // bearer token
  std::string Fingerprint;  // pinned SHA-256 of the leaf certificate; may be empty

  core::Status Export(const core::Context& ctx, const std::string& project, const Plan& plan,
                      ByteWriter& out) override;
  std::string ID() const override;
  core::Status Import(const core::Context& ctx, const std::string& project, ByteReader& in, Result& result,
                      std::string& folder) override;
  core::Result<projectsync::Manifest> Manifest(const core::Context& ctx, const std::string& project) override;
  core::Result<Base> ReadBase(const core::Context& ctx, const std::string& project, const std::string& peer,
                              const std::string& peerFolder) override;
  core::Status SaveBase(const core::Context& ctx, const std::string& project, const std::string& peer,
                        const std::string& peerFolder, const Base& base) override;

  // One request: 2xx bodies stream to `onBody`; other answers fail with
  // the remote's "error" text, and `status` (when given) receives the code.
  // `answerHeaders` (when given) receives the answer's headers by lower-case
  // name.
  core::Status request(const core::Context& ctx, const std::string& method, const std::string& pathQuery,
                       ByteReader* body, const std::string& contentType,
                       const std::function<core::Status(std::string_view)>& onBody, int* status = nullptr,
                       std::map<std::string, std::string>* answerHeaders = nullptr) const;
};

}  // namespace corvel::projectsync
