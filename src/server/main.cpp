#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent/attachments.h"
#include "agent/background_tasks.h"
#include "core/core.h"
#include "net/http_server.h"
#include "platform/devlog.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/guardian.h"
#include "platform/partial_files.h"
#include "platform/process.h"
#include "remoteapi/certificate.h"
#include "remoteapi/records.h"
#include "remoteapi/serving.h"
#include "server/flags.h"
#include "server/mobile_bridge.h"
#include "server/mobile_browser.h"
#include "server/mobile_install.h"
#include "browser/engine.h"
#include "browser/tab.h"
#include "server/server.h"
#include "server/storage.h"
#include "terminal/process.h"

namespace corvel::server {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
// How long shutdown waits for cancelled runs to hand back their chats.
constexpr auto kRunStopLimit = std::chrono::seconds(10);

// One line on standard error: local date and time, a blank, the message.
int Fatal(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  return 1;
}

// Interrupt and termination end the context; so does a hangup, which is
// how a closed terminal window ends the program it ran (unless the server
// was started with hangups ignored, as `nohup` does). The signals are
// blocked in every thread (the mask is inherited) and taken here.
class SignalBinding {
 public:
  explicit SignalBinding(core::Context ctx) {
    thread_ = std::jthread([ctx = std::move(ctx)](std::stop_token stop) {
      const sigset_t set = Signals();
      const timespec tick{0, 100'000'000};
      while (!stop.stop_requested()) {
        if (sigtimedwait(&set, nullptr, &tick) > 0) ctx.Cancel();
      }
    });
  }

  // Blocks the signals in the calling thread and in every thread it starts.
  static void Block() {
    const sigset_t set = Signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  // Decided once, before anything is blocked: a blocked signal is kept
  // pending even when its action is to ignore it.
  static sigset_t Signals() {
    static const sigset_t set = [] {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGINT);
      sigaddset(&s, SIGTERM);
      struct sigaction hangup {};
      if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaddset(&s, SIGHUP);
      return s;
    }();
    return set;
  }

  std::jthread thread_;
};

// Settles the connection named by -provider, -base-url and -model: it
// becomes the server's only connection, keeping the identifier of an
// existing one with the same provider and base URL.
void InitialConnectionLocked(headlessServer& s, const Flags& flags) {
  if (!flags.provider.empty()) s.cfg.Provider = flags.provider;
  if (!flags.model.empty()) s.cfg.Model = flags.model;
  if (!flags.base_url.empty()) s.cfg.BaseURL = flags.base_url;
  if (s.cfg.Provider.empty()) s.cfg.Provider = "compatible";
  std::string id;
  if (s.connections) {
    for (const auto& c : *s.connections) {
      if (c.Provider == s.cfg.Provider && c.BaseURL == s.cfg.BaseURL) {
        id = c.ID;
        break;
      }
    }
  }
  if (id.empty()) id = core::Identifier();
  agent::Connection c;
  c.ID = id;
  c.Name = remoteapi::ProviderKind(s.cfg.Provider);
  c.Provider = s.cfg.Provider;
  c.BaseURL = s.cfg.BaseURL;
  c.Enabled = true;
  c.AllModels = true;
  s.connections = std::vector<agent::Connection>{std::move(c)};
  s.cfg.ConnectionID = id;
}

int Run(const Flags& flags) {
  if (flags.install_mobile_claude || !flags.install_mobile_debian.empty()) {
    core::Context ctx = core::Context().WithCancel();
    SignalBinding signals(ctx);
    const installerConfig config = defaultInstallerConfig();
    auto st = flags.install_mobile_claude ? installMobileClaude(ctx, config)
                                          : installMobileDebian(ctx, config, flags.install_mobile_debian);
    if (!st) return Fatal(st.error().Message());
    return 0;
  }
  if (flags.local_ready_file.empty() != flags.local_client_token_file.empty()) {
    return Fatal("Local phone startup requires both -local-client-token-file and -local-ready-file");
  }
  if (!flags.local_bridge_config.empty() && flags.local_client_token_file.empty()) {
    return Fatal("The native phone bridge is only available in local phone mode");
  }
  // The initial API key leaves the environment before any thread or child
  // starts: no child (shells, browsers, Claude Code) inherits it. Only a
  // restarted server, which reads it again, is handed it back.
  std::optional<std::string> apiKey;
  if (!flags.api_key_env.empty()) {
    if (const char* key = std::getenv(flags.api_key_env.c_str())) {
      apiKey = key;
      ::unsetenv(flags.api_key_env.c_str());
    }
  }

  std::string dir = flags.data_dir;
  if (dir.empty()) {
    auto config = platform::UserConfigDir();
    if (!config) return Fatal(config.error().Message());
    dir = *config + "/corvel-server";
  }
  if (auto st = platform::MakeFolders(dir); !st) return Fatal(st.error().Message());
  RemoveLeftoverTemps(dir);

  // What a server killed together with its guardian left running ends now,
  // before this one records its own.
  const std::string record = dir + "/processes";
  platform::EndRecordedProcesses(record);
  // Whatever ends this process, a SIGKILL included, its terminals' jobs
  // and its browser end with it. Started before any thread of this server.
  auto guardian = platform::StartGuardian({terminal::TerminalMarkPrefix(), browser::BrowserMarkPrefix()}, record);
  if (!guardian) return Fatal(guardian.error().Message());
  std::optional<platform::DescendantRecord> descendants;
  descendants.emplace(record, *guardian);

  auto root = agent::ResolveWorkspace(flags.workspace);
  if (!root) return Fatal(root.error().Message());
  // Uploads, project copies and attachments that a killed server left half
  // written leave the workspace, in the background of the start.
  std::jthread partials([workspace = *root](std::stop_token stop) { platform::SweepPartialFiles(workspace, stop); });

  core::Context ctx = core::Context().WithCancel();
  SignalBinding signals(ctx);

  auto made = newHeadlessServer(ctx, *root, dir, flags.config);
  if (!made) return Fatal(made.error().Message());
  std::unique_ptr<headlessServer> s = std::move(*made);
  s->shutdown = [ctx] { ctx.Cancel(); };

  if (!flags.local_client_token_file.empty()) {
    if (auto st = s->authorizeLocalClient(flags.local_client_token_file, flags.listen); !st) {
      return Fatal(st.error().Message());
    }
  }
  if (!flags.local_bridge_config.empty()) {
    auto bridge = loadMobileBridge(flags.local_bridge_config);
    if (!bridge) return Fatal(bridge.error().Message());
    s->bridge = std::make_shared<const mobileBridge>(std::move(*bridge));
    s->phoneTerminals = mobileTerminalHost(s->bridge, ctx);
    if (s->engine) s->engine->Native = std::make_shared<mobileBrowser>(s->bridge);
  }

  {
    std::lock_guard lock(s->mu);
    if (!flags.provider.empty() || !flags.model.empty() || !flags.base_url.empty()) {
      InitialConnectionLocked(*s, flags);
    }
    if (auto st = s->saveSettingsLocked(); !st) return Fatal(st.error().Message());
    if (!flags.api_key_env.empty()) {
      if (!apiKey) return Fatal("API key environment variable is not set");
      s->keys[s->cfg.ConnectionID] = *apiKey;
    }
  }

  // Terminal jobs and browsers left running by a server that was killed
  // together with its guardian end now, before this one starts its own.
  {
    const std::vector<std::string> marks{terminal::kTerminalMark, browser::kBrowserMark};
    platform::EndOrphanedMarks(marks);
  }

  auto cert = remoteapi::Certificate(dir, flags.tls_cert, flags.tls_key);
  if (!cert) return Fatal(cert.error().Message());

  // The limits both servers of the remote API listen with.
  net::ServerOptions options = remoteapi::ServingOptions(*cert);
  // Failures no client sees (a handler that threw, accepting that failed)
  // go to the developer log, or to standard error while it is off.
  options.on_error = [srv = s.get()](std::string_view line) {
    if (platform::DevLogOn()) {
      platform::Devf("http", "{}", line);
    } else {
      srv->logLine(line);
    }
  };
  s->fingerprint = remoteapi::Fingerprint(*cert);
  // The LAN-sharing listener serves the same handler with the same
  // certificate and limits.
  s->handler = std::make_shared<const net::Router>(s->routes());
  s->sharingOptions = options;
  net::Server https(*s->handler, options);
  {
    // Revoking a device ends its requests on this listener. The listener
    // outlives every request and the console (declared after it).
    std::lock_guard lock(s->mu);
    s->listener = &https;
  }
  // The banner and, in local phone mode, the ready file come once the port
  // is bound and before the first request is served.
  bool readyFailed = false;
  auto started = https.Start(flags.listen, [&]() -> std::expected<void, std::string> {
    s->logLine(fmt::format("corvel server listening on https://{}\nCertificate SHA-256: {}\nWorkspace: {}\n"
                           "Commands: pair <id> <code>, devices, revoke <number>\n",
                           https.Address(), s->fingerprint, s->root));
    if (!s->local) return {};
    core::OrderedJson ready = core::OrderedJson::object();
    ready["fingerprint"] = s->fingerprint;
    ready["port"] = https.Port();
    if (auto st = saveServerJSON(flags.local_ready_file, ready); !st) {
      readyFailed = true;
      return std::unexpected(st.error().Message());
    }
    return {};
  });
  if (!started) {
    if (readyFailed) s->close();
    if (started.error().find(net::kPortInUse) != std::string::npos) {
      // The default port is also the one the desktop's Phone remote listens
      // on while it is on: only that port names it.
      const bool phonePort = flags.listen.ends_with(Flags{}.listen);
      return Fatal(started.error() + (phonePort ? " (the desktop's Phone remote uses it while it is on)" : "") +
                   ": start corvel-server with -listen :<port> to pick another port, for example -listen :47102");
    }
    return Fatal(started.error());
  }

  std::jthread consoleTask;
  if (!s->local) consoleTask = std::jthread([&s](std::stop_token stop) { s->console(STDIN_FILENO, stop); });
  std::jthread modelLoader([&s] { s->loadModels(); });

  ctx.Wait();
  // The graceful shutdown waits in its own task, at most 5 s, while the
  // state is closed and saved.
  std::jthread watcher([&https] { https.Shutdown(kShutdownGrace); });
  s->close();
  consoleTask.request_stop();
  if (!s->runTasks.Wait(std::chrono::steady_clock::now())) {
    // A provider that ignores cancellation keeps its run's thread, which
    // still uses the server: end the process (the state is saved) rather
    // than free what that thread touches or wait for it without end.
    s->logLine("A chat run did not stop in time; exiting without it");
    std::_Exit(0);
  }
  std::string restart;
  {
    std::lock_guard lock(s->mu);
    restart = s->restartInto;
  }
  if (!restart.empty()) {
    // The listener must be closed before the new executable binds it.
    watcher.join();
    // The new server is this one's child: it stays out of the record the
    // guardian ends.
    descendants.reset();
    std::vector<std::string> handBack;
    if (apiKey) handBack.push_back(flags.api_key_env + "=" + *apiKey);
    auto st = platform::RestartProcess(restart, handBack);  // ends this process on success
    std::fprintf(stderr, "corvel server: restart after update failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

void headlessServer::close() {
  stopRuns(kRunStopLimit);
  std::vector<std::shared_ptr<agent::BackgroundTasks>> tasks;
  {
    std::lock_guard lock(mu);
    closing = true;
    for (const auto& c : chats) {
      if (c->tasks) tasks.push_back(c->tasks);
    }
  }
  for (const auto& t : tasks) t->StopAll();
  stateSnapshot snap;
  std::vector<serverTab> tabs;
  std::shared_ptr<browser::Engine> browsers;
  // The last snapshot is written as taken, with the browser tabs it holds:
  // a save still writing ends first, so none takes a snapshot after the
  // tabs below have left their chats.
  std::unique_lock writing(saveMu);
  {
    std::lock_guard lock(mu);
    closeStreamsLocked();
    for (auto& [id, login] : logins) login->ctx.Cancel();
    if (claudeLogin) claudeLogin->ctx.Cancel();
    flushTimer.Stop();
    saveTimer.Stop();
    snap = snapshotLocked();
    tabs = detachAllTabsLocked();
    browsers = engine;
  }
  if (auto st = writeHeldSnapshot(std::move(snap)); !st) logLine(st.error().Message());
  writing.unlock();
  stopSharing();
  // Every tab closes, then the browser is given a moment to end.
  for (const auto& t : tabs) t.close();
  if (browsers) {
    browsers->Cancel();
    browsers->WaitClosed();
  }
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? argv[0] : "corvel-server";
  auto outcome = ParseFlags(args);
  if (std::holds_alternative<FlagsHelp>(outcome)) {
    std::fputs(FlagsUsage(program).c_str(), stderr);
    return 0;
  }
  if (auto* problem = std::get_if<FlagsProblem>(&outcome)) {
    std::fprintf(stderr, "%s\n%s", problem->message.c_str(), FlagsUsage(program).c_str());
    return 2;
  }
  SignalBinding::Block();
  platform::ReturnFreedMemory();
  ::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails with EFBIG, which the save
  // reports, instead of the signal ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  return Run(std::get<Flags>(outcome));
}

}  // namespace corvel::server
