// A page that opens a burst of popups, served by the fake model server on
// loopback: /burst opens kPopups windows of /pop, each /pop opens a /kid
// at once (and another as it closes) and each /kid a /grand. Past a tab's and a chat's caps some of
// them are refused, and so are the popups those open. Every page of the
// burst answers a census on a BroadcastChannel while it runs, so the
// opener can list the burst's pages that still run, whether tabs hold them
// or not.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.h"
#include "kit/fake_model_server.h"

namespace corvel::testkit {

struct PopupBurst {
  // More than a tab may open (20): the last ones are refused.
  static constexpr int kPopups = 25;

  // Serves the burst's pages; the opener's address.
  static std::string Serve(FakeModelServer& fake) {
    const std::string census =
        "<script>const census = new BroadcastChannel('census');"
        "census.onmessage = (e) => { if (e.data === 'who') census.postMessage(location.href); };</script>";
    auto page = [&](const std::string& title, const std::string& opens) {
      // It opens its page at once, and a page that is closed (refused) opens
      // one more as it goes, as a hostile page would.
      std::string script = opens.empty() ? ""
                                         : "<script>window.open('" + opens + "' + location.hash);"
                                           "addEventListener('pagehide', () => window.open('" + opens +
                                               "' + location.hash + '-late'));</script>";
      Reply r = Reply::Status(200, "<!doctype html><title>" + title + "</title>" + script + census);
      r.content_type = "text/html";
      return r;
    };
    Reply opener = Reply::Status(200,
                                 "<!doctype html><title>burst</title><script>"
                                 "window.census = () => new Promise((resolve) => {"
                                 "  const c = new BroadcastChannel('census'); const seen = [];"
                                 "  c.onmessage = (e) => seen.push(e.data); c.postMessage('who');"
                                 "  setTimeout(() => { c.close(); resolve(seen.sort()); }, 1000); });"
                                 "</script>");
    opener.content_type = "text/html";
    fake.SetGetReply(opener, "/burst");
    fake.SetGetReply(page("pop", "/kid"), "/pop");
    fake.SetGetReply(page("kid", "/grand"), "/kid");
    fake.SetGetReply(page("grand", ""), "/grand");
    return fake.Origin() + "/burst";
  }

  // The opener's expression that starts the burst.
  static std::string Open() {
    return "for (let i = 0; i < " + std::to_string(kPopups) + "; i++) window.open('/pop#' + i); 1";
  }

  // The opener's expression that lists the addresses of the burst's pages
  // that answer, sorted (a JSON array).
  static std::string Census() { return "census()"; }

  static bool OfBurst(const std::string& url) {
    for (const char* path : {"/pop#", "/kid#", "/grand#"}) {
      if (url.find(path) != std::string::npos) return true;
    }
    return false;
  }

  // The sorted addresses of the burst's pages among `urls` (the tabs').
  static std::vector<std::string> Pages(std::vector<std::string> urls) {
    std::erase_if(urls, [](const std::string& u) { return !OfBurst(u); });
    std::ranges::sort(urls);
    return urls;
  }

  // The census's answer as a sorted list.
  static std::vector<std::string> Answered(const core::Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& v : value) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return Pages(std::move(out));
  }
};

}  // namespace corvel::testkit
