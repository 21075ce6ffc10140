// The phone app's management of the server's model connections, and the
// account limits every paired client reads.
#include <future>

#include <fmt/format.h>

#include "agent/accounts.h"
#include "agent/app.h"
#include "agent/openai_auth.h"
#include "core/core.h"
#include "core/http.h"
#include "core/text.h"
#include "server/mobile_claude.h"
#include "server/replies.h"
#include "server/server.h"

namespace corvel::server {
namespace {

// A cached answer 59 seconds old is served again; at 60 seconds it is fetched anew.
constexpr auto kLimitsFresh = std::chrono::seconds(60);

bool SupportedProvider(std::string_view p) {
  return p == "openai" || p == "claudecode" || p == "compatible" || p == "openrouter" || p == "vllm";
}

// The context of one request: it ends with the server or when the client
// goes away.
class requestScope {
 public:
  // ctx has to be declared before gone_, whose callback copies it during construction. If the
  // client has already gone, the callback runs at once and the context starts out cancelled.
  requestScope(const core::Context& root, const net::Request& r)
      : ctx(root.WithCancel()), gone_(r.stop, [c = ctx] { c.Cancel(); }) {}
  ~requestScope() { ctx.Cancel(); }
  const core::Context ctx;

 private:
  std::stop_callback<std::function<void()>> gone_;
};

// {"connection": {...}, "apiKey": "...", "remove": bool}; the key is
// absent (nullopt) when the body does not name it.
struct connectionBody {
  agent::Connection connection;
  std::optional<std::string> apiKey;
  bool remove = false;
};

// A missing or null connection leaves the default one for the caller to judge, and a null apiKey
// counts as absent. A value of the wrong type rejects the whole body.
std::optional<connectionBody> ReadConnectionBody(const net::Request& r) {
  auto body = core::ReadJSON(r);
  if (!body || !body->is_object()) return std::nullopt;
  connectionBody out;
  const core::Json* conn = core::Field(*body, "connection");
  if (conn && !conn->is_null()) {
    if (!conn->is_object() || !agent::DecodeJSON(*conn, out.connection)) return std::nullopt;
  }
  if (const core::Json* key = core::Field(*body, "apiKey"); key && !key->is_null()) {
    if (!key->is_string()) return std::nullopt;
    out.apiKey = key->get<std::string>();
  }
  if (!core::ReadField(*body, "remove", out.remove)) return std::nullopt;
  return out;
}

// A time 1.5 seconds after the epoch gives 1500; fractions of a millisecond are dropped.
long long UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The state is always present, the other two fields only when they have text. Once an attempt is
// stored, callers hold mu, because the sign-in tasks change these fields under it.
core::OrderedJson mobileLogin::json() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["state"] = State;
  if (!URL.empty()) j["url"] = URL;
  if (!Problem.empty()) j["problem"] = Problem;
  return j;
}

// Loads on a background task, so the request that asked for it can be answered without waiting.
void headlessServer::reloadModelsLater() {
  mobileTasks.Start([this] { loadModels(); });
}

// Works in three steps to keep mu short: the Claude credentials are read before it is taken, the
// entries are built under it, and the ChatGPT accounts are added after it is released.
void headlessServer::localConnections(net::ResponseWriter& w, net::Request&) {
  const bool claudeSignedIn = mobileClaudeSignedIn();
  std::string dataDir;
  core::OrderedJson list = core::OrderedJson::array();
  std::vector<std::pair<std::size_t, std::string>> openAIProfiles;  // entry index, profile
  {
    std::lock_guard lock(mu);
    dataDir = dir;
    if (connections) {
      for (const auto& c : *connections) {
        core::OrderedJson e = core::OrderedJson::object();
        e["connection"] = c;
        auto key = keys.find(c.ID);
        // The client learns only whether a key is stored, not the key itself.
        e["hasKey"] = key != keys.end() && !key->second.empty();
        auto problem = modelProblems.find(c.ID);
        e["problem"] = problem == modelProblems.end() ? "" : problem->second;
        if (auto login = logins.find(c.ID); login != logins.end()) e["login"] = login->second->json();
        // Taken before the push below, the list's size is the index this entry will get: 0 for the
        // first connection.
        if (c.Provider == "openai") openAIProfiles.emplace_back(list.size(), c.AuthProfile);
        // Claude Code has one sign-in for the whole server, so each of its connections shows the
        // same state.
        if (c.Provider == "claudecode") {
          e["signedIn"] = claudeSignedIn;
          if (claudeLogin) e["login"] = claudeLogin->json();
        }
        list.push_back(std::move(e));
      }
    }
  }
  // The ChatGPT profiles are read under their own locks, after `mu`.
  for (const auto& [index, profile] : openAIProfiles) {
    auto auth = backend->GetOpenAI(profile);
    // An entry whose profile cannot be opened is still listed, just without "signedIn" and
    // "email".
    if (!auth) continue;
    std::lock_guard lock((*auth)->Mu);
    list[index]["signedIn"] = !(*auth)->Account.Tokens.Access.empty();
    list[index]["email"] = (*auth)->Account.Email;
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["connections"] = std::move(list);
  j["claudeInstalled"] = mobileClaudeInstalled(dataDir);
  core::WriteJSON(w, 200, j);
}

// Adds, edits or removes one connection. An empty ID adds, a known ID edits, and an unknown ID, or
// a removal without one, answers 404. The new list and keys are built aside and saved first; only
// after that are sign-ins, cached limits and models brought into line.
void headlessServer::saveLocalConnection(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadConnectionBody(r);
  if (!body) return core::Fail(w, 400, "Invalid connection");
  agent::Connection conn = body->connection;
  std::unique_lock lock(mu);
  // This is a copy, and stored points into it, so that pointer stays valid when connections is
  // replaced further down.
  std::vector<agent::Connection> old = connections.value_or(std::vector<agent::Connection>{});
  const agent::Connection* stored = nullptr;
  for (const auto& c : old) {
    if (!conn.ID.empty() && c.ID == conn.ID) stored = &c;
  }
  if ((body->remove || !conn.ID.empty()) && !stored) {
    lock.unlock();
    return core::Fail(w, 404, "Connection not found");
  }
  if (body->remove) {
    // A running chat still depends on its connection, so removal is refused; editing is not.
    for (const auto& chat : chats) {
      if (chat->run && chat->Config.ConnectionID == conn.ID) {
        lock.unlock();
        return core::Fail(w, 409, "Stop chats using this connection before removing it");
      }
    }
  } else {
    if (core::TrimSpace(conn.Name).empty() || !SupportedProvider(conn.Provider)) {
      lock.unlock();
      return core::Fail(w, 400, "Choose a connection name and supported provider");
    }
    if (stored) {
      // The stored profile replaces whatever the body named, so an edit cannot move a connection
      // to another account's sign-in.
      conn.AuthProfile = stored->AuthProfile;
    } else {
      conn.ID = core::Identifier();
      conn.AuthProfile = conn.ID;
    }
  }
  std::vector<agent::Connection> next;
  // An edit keeps its place in the list: with A, B, C, editing B gives A, new B, C, and removing
  // it gives A, C. A new connection matches no entry and is appended afterwards.
  for (const auto& c : old) {
    if (c.ID != conn.ID) next.push_back(c);
    else if (!body->remove) next.push_back(conn);
  }
  if (!stored) next.push_back(conn);
  std::map<std::string, std::string> nextKeys = keys;
  // A key belongs to its provider, so changing the provider drops it. The order matters: a key
  // sent in the same request is set after this erase. Without one, an edit under the same provider
  // keeps the old key, while an empty string replaces it and leaves the connection without a key.
  if (body->remove || (stored && stored->Provider != conn.Provider)) nextKeys.erase(conn.ID);
  if (!body->remove && body->apiKey) nextKeys[conn.ID] = *body->apiKey;

  // The new values go in before saving, and the old ones are held so that a failed save can put
  // both back.
  const std::optional<std::vector<agent::Connection>> oldList = connections;
  std::map<std::string, std::string> oldKeys = std::move(keys);
  connections = std::move(next);
  keys = std::move(nextKeys);
  if (!saveSettings(lock)) {
    connections = oldList;
    keys = std::move(oldKeys);
    lock.unlock();
    return core::Fail(w, 500, "Unable to save the connection");
  }
  // An edit ends the connection's sign-in attempt as well as a removal does. Its task then finds
  // no entry of its own and records nothing.
  if (auto it = logins.find(conn.ID); it != logins.end()) {
    it->second->ctx.Cancel();
    logins.erase(it);
  }
  // Raising the counter along with the erase stops a limits request already under way from putting
  // its older answer back into the cache.
  limitsCache.erase(conn.ID);
  ++limitsForgotten;
  ++modelRevision;
  loading = true;
  broadcastLocked("settings", settingsLocked());
  lock.unlock();
  reloadModelsLater();
  core::OrderedJson j = core::OrderedJson::object();
  j["connection"] = conn;
  core::WriteJSON(w, 200, j);
}

// The shared tail of the two model routes.
static void writeConnectionModels(agent::App& app, const core::Context& root, net::ResponseWriter& w,
                                  const net::Request& r, const std::string& key, const agent::Connection& conn) {
  // Both callers have released mu by now, so a slow provider does not block other requests, and a
  // client that leaves cancels the call.
  requestScope scope(root, r);
  auto models = app.ConnectionModels(scope.ctx, conn, key);
  if (!models) return core::Fail(w, 502, models.error().Message());
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& m : *models) {
    core::OrderedJson e = core::OrderedJson::object();
    e["id"] = m.ID;
    e["name"] = m.Name;
    list.push_back(std::move(e));
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["models"] = std::move(list);
  core::WriteJSON(w, 200, j);
}

// Copies the connection, its key and the server's context under mu, then works only on those
// copies. A connection without a stored key is asked with an empty one.
void headlessServer::localConnectionModels(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  std::optional<agent::Connection> conn;
  std::string key;
  core::Context root;
  {
    std::lock_guard lock(mu);
    root = ctx;
    if (connections) {
      for (const auto& c : *connections) {
        if (c.ID == id) conn = c;
      }
    }
    if (auto it = keys.find(id); it != keys.end()) key = it->second;
  }
  if (!conn) return core::Fail(w, 404, "Connection not found");
  writeConnectionModels(*backend, root, w, r, key, *conn);
}

// Lists models for settings that may not be saved yet. The key comes from the body if it names
// one, even an empty one, and otherwise from the stored connection with the same ID, provided its
// provider is unchanged.
void headlessServer::draftLocalConnectionModels(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadConnectionBody(r);
  if (!body || !SupportedProvider(body->connection.Provider)) {
    return core::Fail(w, 400, "Choose a supported provider");
  }
  agent::Connection conn = body->connection;
  std::string key;
  core::Context root;
  {
    std::lock_guard lock(mu);
    root = ctx;
    const agent::Connection* stored = nullptr;
    if (connections && !conn.ID.empty()) {
      for (const auto& c : *connections) {
        if (c.ID == conn.ID) stored = &c;
      }
    }
    if (!stored) {
      // This provider needs a signed-in profile, which an unsaved connection does not have.
      if (conn.Provider == "openai") {
        return core::Fail(w, 409, "Save the ChatGPT connection and sign in first");
      }
      // A profile named by the client is dropped here, so an unsaved draft cannot use an existing
      // account.
      conn.AuthProfile.clear();
    } else {
      conn.AuthProfile = stored->AuthProfile;
      if (stored->Provider == conn.Provider) {
        if (auto it = keys.find(conn.ID); it != keys.end()) key = it->second;
      }
    }
  }
  if (body->apiKey) key = *body->apiKey;
  writeConnectionModels(*backend, root, w, r, key, conn);
}

// Starts a ChatGPT sign-in and answers with its address at once; a background task waits for the
// result. conn points into connections, so mu stays held until BeginOpenAI has used it.
void headlessServer::localConnectionLogin(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  std::unique_lock lock(mu);
  const agent::Connection* conn = nullptr;
  if (connections) {
    for (const auto& c : *connections) {
      if (c.ID == id && c.Provider == "openai") conn = &c;
    }
  }
  if (!conn) {
    lock.unlock();
    return core::Fail(w, 400, "Choose a ChatGPT connection");
  }
  // Asking again while an attempt is pending returns the same address instead of starting a second
  // one.
  if (auto it = logins.find(id); it != logins.end() && it->second->State == "pending") {
    core::OrderedJson again = it->second->json();
    lock.unlock();
    return core::WriteJSON(w, 200, again);
  }
  auto login = std::make_shared<mobileLogin>();
  // The attempt ends at the time limit, with the server, or when something cancels it, whichever
  // comes first.
  login->ctx = ctx.WithTimeout(kSignInLimit);
  // The sign-in only opens its callback listener here; the wait for the
  // user happens in the task below.
  auto begun = backend->BeginOpenAI(login->ctx, conn->AuthProfile);
  if (!begun) {
    login->ctx.Cancel();
    lock.unlock();
    return core::Fail(w, 400, begun.error().Message());
  }
  login->URL = begun->url;
  if (auto it = logins.find(id); it != logins.end()) it->second->ctx.Cancel();
  logins[id] = login;
  core::OrderedJson answer = login->json();
  mobileTasks.Start([this, id, login, result = begun->result] {
    // Waits without mu, and cancelling the attempt's context is what can end the wait early.
    auto outcome = result->Receive(login->ctx);
    bool connected = false;
    {
      std::lock_guard lock(mu);
      auto it = logins.find(id);
      // An edit, a removal, a disconnect or a newer attempt takes this entry away. Comparing the
      // pointers, not just the ID, keeps a late result from overwriting the newer attempt.
      if (it != logins.end() && it->second == login) {
        login->URL.clear();
        if (outcome && *outcome) {
          login->State = "connected";
          connected = true;
        } else {
          login->State = "failed";
          // An outcome can carry its own error. With no outcome at all, the context's error gives
          // the reason, or a plain cancellation if it has none.
          auto err = outcome ? outcome->error() : login->ctx.Err().value_or(core::CanceledError());
          login->Problem = err.Message();
        }
      }
    }
    if (connected) loadModels();
    login->ctx.Cancel();
  });
  lock.unlock();
  core::WriteJSON(w, 200, answer);
}

// Signs a ChatGPT connection out but keeps it in the list. The pending attempt and cached limits
// are dropped before the ID is checked, so that happens even when the answer is 400.
void headlessServer::localConnectionDisconnect(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  std::string profile;
  bool found = false;
  core::Context root;
  {
    std::lock_guard lock(mu);
    root = ctx;
    if (auto it = logins.find(id); it != logins.end()) {
      it->second->ctx.Cancel();
      logins.erase(it);
    }
    limitsCache.erase(id);
    // As when saving, this keeps a limits request in progress from storing what it read before the
    // sign-out.
    ++limitsForgotten;
    if (connections) {
      for (const auto& c : *connections) {
        if (c.ID == id && c.Provider == "openai") {
          found = true;
          profile = c.AuthProfile;
        }
      }
    }
  }
  if (!found) return core::Fail(w, 400, "Choose a ChatGPT connection");
  requestScope scope(root, r);
  auto warning = backend->DisconnectOpenAI(scope.ctx, profile);
  if (!warning) return core::Fail(w, 500, warning.error().Message());
  reloadModelsLater();
  core::OrderedJson j = core::OrderedJson::object();
  // A warning goes with a success; a failed disconnect has already answered 500 above.
  j["warning"] = *warning;
  core::WriteJSON(w, 200, j);
}

// The answer means that a reload was started, not that it has finished or succeeded.
void headlessServer::refreshLocalModels(net::ResponseWriter& w, net::Request&) {
  {
    std::lock_guard lock(mu);
    loading = true;
    broadcastLocked("settings", settingsLocked());
  }
  reloadModelsLater();
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  core::WriteJSON(w, 200, j);
}

// Copies the accounts and cache under mu, fetches stale entries without it, then takes it again to
// store the results and build the answer.
void headlessServer::limits(net::ResponseWriter& w, net::Request& r) {
  std::vector<account> enabled;
  std::map<std::string, agent::AccountLimits> cache;
  std::uint64_t forgotten = 0;
  core::Context root;
  {
    std::lock_guard lock(mu);
    enabled = enabledAccountsLocked();
    cache = limitsCache;
    forgotten = limitsForgotten;
    root = ctx;
  }
  requestScope scope(root, r);
  const auto now = std::chrono::system_clock::now();
  // got and fetched grow together in the order of the accounts, and asked refers back into got by
  // index. With A fresh and B stale, fetched is false, true and asked holds one future for index
  // 1.
  std::vector<std::pair<std::string, agent::AccountLimits>> got;
  std::vector<bool> fetched;
  std::vector<std::pair<std::size_t, std::future<agent::AccountLimits>>> asked;
  for (const account& a : enabled) {
    const agent::Connection& c = a.conn;
    if (auto it = cache.find(c.ID); it != cache.end() && now - it->second.Checked < kLimitsFresh) {
      got.emplace_back(c.ID, it->second);
      fetched.push_back(false);
      continue;
    }
    got.emplace_back(c.ID, agent::AccountLimits{});
    fetched.push_back(true);
    // Stale accounts are read in parallel; every future is waited for
    // below, so no task outlives the request.
    asked.emplace_back(got.size() - 1, std::async(std::launch::async, [this, c, key = a.key, ctx = scope.ctx] {
                         agent::LimitsAnswer a = backend->ConnectionLimits(ctx, c, key);
                         agent::AccountLimits out;
                         // A failure becomes an entry with a note and no windows. It gets a check
                         // time like any other, so a failing account is also left alone for the
                         // next 60 seconds.
                         if (a.err) {
                           out.Windows.clear();
                           out.Note = "Limits unavailable";
                         } else {
                           out = std::move(a.limits);
                         }
                         out.Checked = std::chrono::system_clock::now();
                         return out;
                       }));
  }
  // Only this thread writes to got, so the parallel reads need no lock for it.
  for (auto& [index, future] : asked) got[index].second = future.get();

  core::OrderedJson accounts = core::OrderedJson::array();
  {
    std::lock_guard lock(mu);
    // Only what was read now is stored, and nothing when an entry was
    // forgotten meanwhile: a connection saved, removed or signed out during
    // the fetch is asked again next time.
    const bool keep = forgotten == limitsForgotten;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& [id, l] = got[i];
      // The counter covers all accounts: if it was 4 at the start and is 5 now, none of the
      // fetched entries is cached, though this answer still shows them.
      if (fetched[i] && keep) limitsCache[id] = l;
      core::OrderedJson e = core::OrderedJson::object();
      e["account"] = id;
      if (!l.Note.empty()) e["note"] = l.Note;
      core::OrderedJson windows = core::OrderedJson::array();
      for (const auto& win : l.Windows) {
        core::OrderedJson wj = core::OrderedJson::object();
        wj["label"] = win.Label;
        wj["left"] = win.Remaining();
        // A default time point means that no reset time is set, so the field is left out instead
        // of sending 0.
        if (win.ResetAt != std::chrono::system_clock::time_point{}) wj["reset"] = UnixMillis(win.ResetAt);
        windows.push_back(std::move(wj));
      }
      e["windows"] = std::move(windows);
      accounts.push_back(std::move(e));
    }
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["accounts"] = std::move(accounts);
  core::WriteJSON(w, 200, j);
}

}  // namespace corvel::server
