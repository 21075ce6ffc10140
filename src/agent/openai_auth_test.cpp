// The ChatGPT sign-in against a fake sign-in service on loopback with its
// own RSA key: the browser flow, the identity check, renewal, sign-out.
#include "agent/openai_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "agent/app.h"
#include "core/core.h"
#include "kit/chatgpt_account.h"
#include "kit/fake_issuer.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "net/http_client.h"

namespace corvel::agent {
namespace {

using core::Json;
using ::testing::HasSubstr;
using testkit::FakeIssuer;
using testkit::FakeModelServer;
using testkit::Reply;
using namespace std::chrono_literals;

// Drives sign-in, renewal and sign-out end to end, then compares the returned values, the profile
// file on disk and the requests that the issuer recorded. The fixture points the configuration
// folder at a temporary one, so a test starts without a profile unless it writes one. Replies are
// queued on the issuer before the call that uses them, because the token exchange runs while the
// callback or credential call is still waiting. The helpers here decode addresses and form bodies,
// so the tests can compare what was sent with what was promised earlier.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query of an address as ordered name/value pairs.
std::vector<std::pair<std::string, std::string>> queryOf(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without a "?" find gives npos, and adding 1 wraps to 0, so the whole text is parsed. Form
  // bodies are passed with a "?" put in front, so that a "?" inside the body cannot be taken for
  // the start.
  std::string_view q = url.substr(url.find('?') + 1);
  while (!q.empty()) {
    std::string_view part = q.substr(0, q.find('&'));
    // A part shorter than the rest means that an "&" follows, which the +1 skips. For "a=1&b=2"
    // the part is "a=1" and the rest becomes "b=2"; the last part leaves an empty view, which ends
    // the loop.
    q = part.size() < q.size() ? q.substr(part.size() + 1) : std::string_view();
    auto eq = part.find('=');
    out.emplace_back(unescape(part.substr(0, eq)), unescape(part.substr(eq + 1)));
  }
  return out;
}

// Gives the first value of that name. An absent name and an empty value both come back as "", so a
// test that needs a value present must compare it with something non-empty.
std::string param(const std::vector<std::pair<std::string, std::string>>& q, std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) return v;
  }
  return {};
}

class SignInTest : public ::testing::Test {
 protected:
  // The variable must be set before the app resolves its configuration folder, and the services
  // need both servers running. The initialisers depend on the declaration order of the fields
  // below.
  SignInTest() : xdg("XDG_CONFIG_HOME", config.path().c_str()), app(testkit::FakeServices(backend, issuer)) {}

  std::string profilePath(std::string_view name = "openai.json") const { return config.path() + "/corvel/" + std::string(name); }

  // What the browser does after the user signed in: GET the callback.
  net::ClientResponse callback(const std::string& url, const std::string& query) {
    auto q = queryOf(url);
    std::string redirect = param(q, "redirect_uri");
    // The registered address says "localhost" (9 characters), but the request goes straight to the
    // IPv4 loopback address, so the test does not depend on how the machine resolves that name. A
    // redirect without "localhost" makes replace throw.
    redirect.replace(redirect.find("localhost"), 9, "127.0.0.1");
    net::ClientRequest req;
    req.url = redirect + "?" + query;
    req.timeout = 30s;
    auto got = net::Do(req);
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    // A transport failure is recorded above without ending the test; the empty response then fails
    // the caller's own status checks.
    return got ? *got : net::ClientResponse{};
  }

  // The default profile as loaded from this profile file.
  std::shared_ptr<openAIAuth> loaded(const Json& profile) {
    testkit::WriteProfile(config.path(), profile);
    // Loads the file directly instead of through the app, which keeps a profile once it has loaded
    // it. A test can therefore rewrite the file and get a new object each time.
    auto auth = newOpenAIAuth("");
    EXPECT_TRUE(auth) << auth.error().Message();
    return auth ? *auth : std::make_shared<openAIAuth>(profilePath());
  }

  // Reads the file back from disk, so the checks cover what was saved and not what the profile
  // object holds in memory. Unreadable JSON gives a null value.
  Json storedProfile(std::string_view name = "openai.json") const {
    auto j = core::Parse(config.Read("corvel/" + std::string(name)));
    return j ? *j : Json();
  }

  // Members are built in this order and destroyed in reverse: the folder exists before the
  // variable names it, and the app goes away before the servers it talks to.
  testkit::TempDir config;
  testkit::ScopedEnv xdg;
  FakeModelServer backend;
  FakeIssuer issuer;
  App app;
};

TEST_F(SignInTest, BrowserSignInWritesTheProfile) {
  auto begun = app.BeginOpenAI(core::Context());
  ASSERT_TRUE(begun) << begun.error().Message();
  auto q = queryOf(begun->url);
  EXPECT_TRUE(begun->url.starts_with(issuer.Base() + "/oauth/authorize?"));
  std::vector<std::string> names;
  for (const auto& [k, v] : q) names.push_back(k);
  // queryOf keeps the order of the address, which is what makes this check of the parameter order
  // possible.
  EXPECT_TRUE(std::ranges::is_sorted(names)) << begun->url;
  EXPECT_EQ(param(q, "client_id"), FakeIssuer::kClientID);
  EXPECT_EQ(param(q, "response_type"), "code");
  EXPECT_EQ(param(q, "scope"), "openid profile email offline_access");
  EXPECT_EQ(param(q, "code_challenge_method"), "S256");
  EXPECT_EQ(param(q, "originator"), "corvel");
  EXPECT_THAT(param(q, "redirect_uri"), ::testing::MatchesRegex("http://localhost:[0-9]+/auth/callback"));
  const std::string state = param(q, "state");
  ASSERT_EQ(state.size(), 48u);

  // A wrong state is refused and the sign-in keeps waiting.
  auto wrong = callback(begun->url, "code=c&state=nope");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "Invalid OAuth state");

  // The callback is answered only after the code has been exchanged and the identity checked, so
  // the token reply must be waiting before the callback is sent.
  issuer.EnqueueTokens(FakeIssuer::Tokens("access-1", "refresh-1", issuer.Sign(issuer.Claims("user-1", "a@example.com"))));
  auto ok = callback(begun->url, "code=the-code&state=" + state);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "Sign-in successful. You can return to corvel.");
  auto result = begun->result->Receive(core::Context().WithTimeout(10s));
  // There are two layers: the outer value says that a result arrived within the 10 seconds, the
  // inner one whether the sign-in succeeded.
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().Message();

  // The exchange proved the verifier behind the challenge.
  auto exchange = issuer.http.LastRequest("/oauth/token");
  ASSERT_TRUE(exchange);
  auto form = queryOf("?" + exchange->body);
  EXPECT_EQ(param(form, "grant_type"), "authorization_code");
  EXPECT_EQ(param(form, "code"), "the-code");
  EXPECT_EQ(param(form, "redirect_uri"), param(q, "redirect_uri"));
  // Hashing the verifier sent with the code must give the challenge sent earlier in the address,
  // which ties the exchange to this sign-in.
  EXPECT_EQ(pkceChallenge(param(form, "code_verifier")), param(q, "code_challenge"));

  struct stat st {};
  ASSERT_EQ(::stat(profilePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json profile = storedProfile();
  EXPECT_EQ(profile["account"]["client_id"], FakeIssuer::kClientID);
  EXPECT_EQ(profile["account"]["subject"], "user-1");
  EXPECT_EQ(profile["account"]["email"], "a@example.com");
  EXPECT_EQ(profile["account"]["tokens"]["access_token"], "access-1");
  // The 16 characters are the brace, the newline, two spaces, the quoted name (9), the colon, a
  // space and the second brace, so this pins both the indent and "account" as the first key.
  EXPECT_EQ(config.Read("corvel/openai.json").substr(0, 16), "{\n  \"account\": {");
  for (const auto& entry : std::filesystem::directory_iterator(config.path() + "/corvel")) {
    EXPECT_EQ(entry.path().filename(), "openai.json");  // no temporary file left
  }

}

TEST_F(SignInTest, OnlyTheFirstValidCallbackSignsIn) {
  auto begun = app.BeginOpenAI(core::Context());
  ASSERT_TRUE(begun);
  const std::string state = param(queryOf(begun->url), "state");
  Reply slow = Reply::Json(FakeIssuer::Tokens("access-1", "r", issuer.Sign(issuer.Claims("user-1", "a@example.com"))));
  // The delay holds the first exchange open, so that the second callback arrives while the first
  // is still being worked on.
  slow.head_delay = 600ms;
  issuer.http.Enqueue(std::move(slow), "/oauth/token");
  net::ClientResponse first;
  std::jthread browser([&] { first = callback(begun->url, "code=a&state=" + state); });
  // Waits until the issuer has been contacted before sending the second callback; otherwise either
  // one could come first.
  ASSERT_TRUE(issuer.http.WaitForRequests(1));
  auto second = callback(begun->url, "code=b&state=" + state);
  EXPECT_EQ(second.status, 200);
  // The late callback carries a valid state but gets an empty answer, and its code "b" is not
  // exchanged.
  EXPECT_TRUE(second.body.empty());
  // The thread writes the first response, so it must be joined before that response is read.
  browser.join();
  EXPECT_EQ(first.status, 200);
  std::size_t exchanges = 0;
  for (const auto& r : issuer.http.Requests()) exchanges += r.path == "/oauth/token";
  EXPECT_EQ(exchanges, 1u);
}

// The profile belongs to "user-1" while the new identity names "user-2". The exchange itself
// succeeds; the sign-in fails on the subject. The browser sees a general message and the reason
// goes to the result.
TEST_F(SignInTest, AnotherAccountCannotTakeOverAProfile) {
  testkit::WriteProfile(config.path(), testkit::ProfileJSON(FakeIssuer::kClientID, "old", "r", 1h, "", "user-1"),
                        "openai-ab12.json");
  auto begun = app.BeginOpenAI(core::Context(), "ab12");
  ASSERT_TRUE(begun) << begun.error().Message();
  issuer.EnqueueTokens(FakeIssuer::Tokens("new", "r2", issuer.Sign(issuer.Claims("user-2", "b@example.com"))));
  auto answer = callback(begun->url, "code=c&state=" + param(queryOf(begun->url), "state"));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "Sign-in failed. Check corvel for details.");
  auto result = begun->result->Receive(core::Context().WithTimeout(10s));
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().Message(), "The account does not match the selected session");
  EXPECT_EQ(storedProfile("openai-ab12.json")["account"]["tokens"]["access_token"], "old");
}

TEST_F(SignInTest, DeniedSignInAndCancellation) {
  auto begun = app.BeginOpenAI(core::Context());
  ASSERT_TRUE(begun);
  // An error with the right state ends the sign-in, unlike a wrong state, which leaves it waiting.
  callback(begun->url, "error=access_denied&state=" + param(queryOf(begun->url), "state"));
  auto denied = begun->result->Receive(core::Context().WithTimeout(10s));
  ASSERT_TRUE(denied && !*denied);
  EXPECT_EQ(denied->error().Message(), "OpenAI sign-in denied");

  core::Context ctx = core::Context().WithCancel();
  auto waiting = app.BeginOpenAI(ctx);
  ASSERT_TRUE(waiting);
  ctx.Cancel();
  // Receives under a context of its own: the cancelled one could end the wait itself instead of
  // letting the sign-in's report through.
  auto cancelled = waiting->result->Receive(core::Context().WithTimeout(10s));
  ASSERT_TRUE(cancelled && !*cancelled);
  EXPECT_EQ(cancelled->error().Message(), "context canceled");
  // Covers both sign-ins above: neither the refusal nor the cancellation leaves a profile file.
  EXPECT_FALSE(std::filesystem::exists(profilePath()));
}

// Uses no fixture, because the fixture's services come with a client identifier and this case
// needs the default ones.
TEST(SignInBuild, WithoutAClientIdentifierSignInSaysSo) {
  testkit::TempDir config;
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  AccountServices services;
  services.callbackPort = 0;
  App app(services);
  auto begun = app.BeginOpenAI(core::Context());
  ASSERT_FALSE(begun);
  EXPECT_THAT(begun.error().Message(), HasSubstr("This build has no ChatGPT sign-in"));
}

TEST_F(SignInTest, IdentityTokenChecks) {
  const AccountServices services = app.Services();
  auto check = [&](const std::string& token, std::string_view nonce = "") {
    return validateOpenAIID(core::Context(), services, token, FakeIssuer::kClientID, nonce);
  };
  Json claims = issuer.Claims("user-1", "a@example.com");
  auto good = check(issuer.Sign(claims));
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->subject, "user-1");
  EXPECT_EQ(good->email, "a@example.com");

  Json single = claims;
  single["aud"] = FakeIssuer::kClientID;
  // The audience is also accepted as a plain string equal to the client identifier, not just
  // inside an array.
  EXPECT_TRUE(check(issuer.Sign(single)));

  // Turns both outcomes into text, so that one comparison covers refusals and, through "accepted",
  // the matching nonce.
  auto failure = [&](const std::string& token, std::string_view nonce = "") {
    auto got = check(token, nonce);
    return got ? std::string("accepted") : got.error().Message();
  };
  // Each copy differs from the accepted claims in one claim, so a refusal can be put down to that
  // claim.
  Json otherAudience = claims, otherIssuer = claims, expired = claims, noSubject = claims, nonce = claims;
  otherAudience["aud"] = Json::array({"someone-else"});
  otherIssuer["iss"] = "http://127.0.0.1:1";
  // Expiry is placed one second before the time of issue: an iat of 1000 gives an exp of 999.
  expired["exp"] = claims["iat"].get<long long>() - 1;
  noSubject["sub"] = "";
  nonce["nonce"] = "n1";
  EXPECT_EQ(failure(issuer.Sign(claims, true)), "Invalid OpenAI account signature");
  EXPECT_EQ(failure(issuer.Sign(otherAudience)), "Invalid or expired OpenAI identity");
  EXPECT_EQ(failure(issuer.Sign(otherIssuer)), "Invalid or expired OpenAI identity");
  EXPECT_EQ(failure(issuer.Sign(expired)), "Invalid or expired OpenAI identity");
  EXPECT_EQ(failure(issuer.Sign(noSubject)), "Invalid or expired OpenAI identity");
  // The same claims are refused for "n2" and accepted for "n1", so the nonce alone decides.
  EXPECT_EQ(failure(issuer.Sign(nonce), "n2"), "Invalid or expired OpenAI identity");
  EXPECT_EQ(failure(issuer.Sign(nonce), "n1"), "accepted");
  EXPECT_EQ(failure("a.b"), "Invalid OpenAI ID token");
  const std::string token = issuer.Sign(claims);
  // Swaps the header and keeps the rest from the first dot on, payload and signature included. The
  // algorithm is refused by name, with a message different from that of a failed signature.
  const std::string hs256 = testkit::Base64URL(R"({"alg":"HS256","kid":"test-key"})") + token.substr(token.find('.'));
  EXPECT_EQ(failure(hs256), "Unsupported OpenAI signature");
  // A payload changed after signing no longer verifies.
  const std::string forged = token.substr(0, token.find('.') + 1) + testkit::Base64URL(core::Marshal(otherAudience)) +
                             token.substr(token.rfind('.'));
  // The changed payload also has a wrong audience, yet the signature error is the one reported:
  // claims are judged only after the signature holds.
  EXPECT_EQ(failure(forged), "Invalid OpenAI account signature");
}

TEST_F(SignInTest, RenewsOnlyWithinTheLastMinuteAndOnceForConcurrentCallers) {
  struct Case {
    std::chrono::seconds left;
    bool renews;
  };
  // The two cases sit on either side of the 60-second limit: 59 seconds left renews, 61 does not.
  for (const Case& c : {Case{59s, true}, Case{61s, false}}) {
    SCOPED_TRACE(c.left.count());
    auto auth = loaded(testkit::ProfileJSON(FakeIssuer::kClientID, "old", "refresh-1", c.left));
    // The issuer is shared by both rounds, so requests are counted as a difference.
    const std::size_t before = issuer.http.Requests().size();
    // Queued in both rounds. In the 61-second round it should stay unused; a needless renewal
    // would then succeed and show up in the token and the request count.
    issuer.EnqueueTokens({{"access_token", "renewed"}, {"refresh_token", "refresh-2"}});
    auto token = auth->credential(core::Context(), app.Services());
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(*token, c.renews ? "renewed" : "old");
    EXPECT_EQ(issuer.http.Requests().size() - before, c.renews ? 1u : 0u);
    if (c.renews) {
      // Bearer and an hour when the answer leaves them out; the old
      // identity token stays.
      EXPECT_EQ(auth->Account.Tokens.Type, "Bearer");
      EXPECT_EQ(auth->Account.Tokens.ExpiresIn, 3600);
      EXPECT_EQ(storedProfile()["account"]["tokens"]["refresh_token"], "refresh-2");
      auto form = queryOf("?" + issuer.http.LastRequest("/oauth/token")->body);
      EXPECT_EQ(param(form, "grant_type"), "refresh_token");
      // The request carries the old refresh token while the file already holds the new one, so the
      // service's replacement was taken over.
      EXPECT_EQ(param(form, "refresh_token"), "refresh-1");
    }
  }
}

TEST_F(SignInTest, ConcurrentRunsRenewOnce) {
  // Ten seconds left is inside the renewal window, so every run would renew if it were alone.
  testkit::WriteProfile(config.path(), testkit::ProfileJSON(FakeIssuer::kClientID, "old", "refresh-1", 10s));
  // The 300 ms delay gives the other runs time to queue up on the profile's lock, which is held
  // through the request. They then find 600 seconds left, well over 60, and use the renewed token.
  Reply slow = Reply::Json({{"access_token", "renewed"}, {"refresh_token", "refresh-2"}, {"expires_in", 600}});
  slow.head_delay = 300ms;
  issuer.http.Enqueue(std::move(slow), "/oauth/token");
  Config cfg;
  cfg.Provider = "openai";
  // Sized before the threads start, so each run writes its own element and nothing is reallocated
  // under them.
  std::vector<std::string> tokens(4);
  {
    // Leaving this block joins the threads, which must happen before the tokens are compared.
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      runs.emplace_back([&, i] {
        auto got = app.openAIConfig(core::Context(), cfg);
        // An error message takes the token's place, so a failed run shows its reason in the
        // comparison below.
        tokens[i] = got ? got->APIKey : got.error().Message();
      });
    }
  }
  EXPECT_EQ(tokens, std::vector<std::string>(4, "renewed"));
  std::size_t renewals = 0;
  for (const auto& r : issuer.http.Requests()) renewals += r.path == "/oauth/token";
  EXPECT_EQ(renewals, 1u);
}

TEST_F(SignInTest, CredentialRefusals) {
  struct Case {
    Json profile;
    std::string error;
  };
  // The first two profiles have an hour left, so expiry cannot be the cause of their refusal. The
  // third is inside the renewal window but has no refresh token to renew with.
  const std::vector<Case> cases = {
      {testkit::ProfileJSON("app_other", "a", "r", 1h), "Reconnect this ChatGPT account to use the subscription login"},
      {testkit::ProfileJSON(FakeIssuer::kClientID, "", "r", 1h), "Connect your OpenAI account in Settings"},
      {testkit::ProfileJSON(FakeIssuer::kClientID, "a", "", 10s), "OpenAI session expired; reconnect your account"},
  };
  for (const Case& c : cases) {
    auto auth = loaded(c.profile);
    auto got = auth->credential(core::Context(), app.Services());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // A renewal without a new refresh token fails and keeps the old tokens.
  auto auth = loaded(testkit::ProfileJSON(FakeIssuer::kClientID, "a", "r", 10s));
  issuer.EnqueueTokens({{"access_token", "renewed"}});
  auto got = auth->credential(core::Context(), app.Services());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Incomplete OpenAI token renewal; reconnect your account");
  // The incomplete answer is refused as a whole: its access token is not taken over either.
  EXPECT_EQ(auth->Account.Tokens.Access, "a");
}

TEST_F(SignInTest, ProfileFiles) {
  // The id becomes part of a file name, so only lower-case hexadecimal passes. These try upper
  // case, other letters, a dash and a path that would leave the folder.
  for (const char* bad : {"AB12", "xyz", "12-3", "../x"}) {
    auto got = app.GetOpenAI(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "Invalid account profile");
  }
  auto fresh = app.GetOpenAI("");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->path(), profilePath());
  // Compares the pointers: the lock lives in the profile object, so callers exclude each other
  // only if they share one object.
  EXPECT_EQ(app.GetOpenAI("")->get(), fresh->get());  // loaded once

  // "0f" is a valid id, so the failure comes from reading the file and not from the name check.
  config.Write("corvel/openai-0f.json", "{not json");
  auto broken = app.GetOpenAI("0f");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("Unable to read OpenAI credentials: "));
}

TEST_F(SignInTest, SignOutRevokesOnlyAtTheIssuer) {
  testkit::WriteProfile(config.path(), testkit::ProfileJSON(FakeIssuer::kClientID, "a", "refresh-1", 1h));
  auto warning = app.DisconnectOpenAI(core::Context(), "");
  ASSERT_TRUE(warning) << warning.error().Message();
  // The returned text is a warning for the user; empty means that the remote revocation was
  // confirmed.
  EXPECT_EQ(*warning, "");
  auto revoked = issuer.http.LastRequest("/oauth/revoke");
  ASSERT_TRUE(revoked);
  auto form = queryOf("?" + revoked->body);
  EXPECT_EQ(param(form, "token"), "refresh-1");
  EXPECT_EQ(param(form, "token_type_hint"), "refresh_token");
  EXPECT_EQ(param(form, "client_id"), FakeIssuer::kClientID);
  Json stored = storedProfile();
  // Sign-out empties the tokens but keeps the file and the account's subject.
  EXPECT_EQ(stored["account"]["tokens"]["access_token"], "");
  EXPECT_EQ(stored["account"]["tokens"]["refresh_token"], "");
  EXPECT_EQ(stored["account"]["subject"], "user-1");

  // A configuration that names another host's endpoint gets no token.
  FakeModelServer elsewhere;
  // The other host would answer successfully, so a token sent there would be counted and not lost
  // in a connection error.
  elsewhere.SetDefaultReply(Reply::Json(Json::object()), "/revoke");
  // This configuration stays in place for the rest of the test, which is why the last sign-out
  // below reports the same endpoint error.
  issuer.http.SetGetReply(Reply::Json({{"issuer", issuer.Base()}, {"revocation_endpoint", elsewhere.Origin() + "/revoke"}}),
                          "/.well-known/openid-configuration");
  testkit::WriteProfile(config.path(), testkit::ProfileJSON(FakeIssuer::kClientID, "a", "refresh-2", 1h),
                        "openai-01.json");
  auto warned = app.DisconnectOpenAI(core::Context(), "01");
  ASSERT_TRUE(warned);
  EXPECT_EQ(*warned,
            "Disconnected locally, but remote revocation was not confirmed. You can disconnect corvel in ChatGPT "
            "Settings. Invalid OpenAI revocation endpoint");
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
  // The local tokens are cleared even though the revocation was refused.
  EXPECT_EQ(storedProfile("openai-01.json")["account"]["tokens"]["refresh_token"], "");

  // Without a refresh token nothing is sent.
  const std::size_t before = issuer.http.RequestCount();
  ASSERT_TRUE(app.DisconnectOpenAI(core::Context(), "01"));
  EXPECT_EQ(issuer.http.RequestCount(), before);

  // A save that fails reports itself and still carries the warning.
  testkit::WriteProfile(config.path(), testkit::ProfileJSON(FakeIssuer::kClientID, "a", "refresh-3", 1h),
                        "openai-02.json");
  // Loads the profile into the app while its file still exists. After the folder is gone, a first
  // load would give an empty profile with no refresh token, and so no warning to carry.
  ASSERT_TRUE(app.GetOpenAI("02"));
  std::filesystem::remove_all(config.path() + "/corvel");
  // A plain file under the folder's name keeps the folder from being created again, so the save
  // has to fail.
  config.Write("corvel", "a file where the folder was");
  auto failed = app.DisconnectOpenAI(core::Context(), "02");
  ASSERT_FALSE(failed);
  // The message is the save error, a newline and the warning. Only the end is compared, since the
  // first part describes the failed save.
  EXPECT_THAT(failed.error().Message(),
              ::testing::EndsWith("\nDisconnected locally, but remote revocation was not confirmed. You can disconnect "
                                  "corvel in ChatGPT Settings. Invalid OpenAI revocation endpoint"));
}

TEST(AccountMetadata, ReadsTheTokensClaims) {
  AccountServices services;
  // Only the payload is real; the header and signature are single letters, which works because the
  // metadata is read without checking the signature.
  auto jwt = [](const Json& payload) { return "h." + testkit::Base64URL(core::Marshal(payload)) + ".s"; };
  const std::string claim = services.claimBase + "/auth";
  struct Case {
    std::string id, access;
    std::string account, residency;
  };
  // Values may stand at the top level or under the service's own claim, and "no_constraint" counts
  // as no residency. Without an account id the first organization's id is used. In the fourth case
  // the identity token has a residency but no account, so both values come from the access token:
  // "a3" with "eu", not "us". An unreadable identity token also falls through to the access token.
  const std::vector<Case> cases = {
      {jwt({{"chatgpt_account_id", "a1"}, {"chatgpt_compute_residency", "eu"}}), "", "a1", "eu"},
      {jwt({{claim, {{"chatgpt_account_id", "a2"}, {"chatgpt_compute_residency", "no_constraint"}}}}), "", "a2", ""},
      {jwt({{"organizations", Json::array({{{"id", "org-1"}}, {{"id", "org-2"}}})}}), "", "org-1", ""},
      {jwt({{"chatgpt_compute_residency", "us"}}), jwt({{"chatgpt_account_id", "a3"}, {"chatgpt_compute_residency", "eu"}}),
       "a3", "eu"},
      {"not-a-token", jwt({{claim, {{"chatgpt_account_id", "a4"}}}}), "a4", ""},
  };
  for (const Case& c : cases) {
    openAITokens t;
    t.ID = c.id;
    t.Access = c.access;
    OpenAIAccountMetadata m = openAIAccountMetadata(t, services);
    EXPECT_EQ(m.accountID, c.account);
    EXPECT_EQ(m.residency, c.residency);
  }
}

}  // namespace
}  // namespace corvel::agent
