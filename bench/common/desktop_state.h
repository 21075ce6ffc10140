// The saved state of a desktop program started by a benchmark.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/json.h"
#include "kit/fake_model_server.h"

namespace corvel::bench {

// Writes state.json under `home`'s config folder for a desktop whose one
// connection is the fake model server, past the first-start offers, with
// the chats that `chats` makes from the configuration of a chat on `ws`;
// returns the file's path.
inline std::string WriteDesktopState(const std::string& home, const std::string& ws,
                                     const testkit::FakeModelServer& fake,
                                     const std::function<core::OrderedJson(const core::OrderedJson& cfg)>& chats) {
  using core::OrderedJson;
  OrderedJson conn = {{"id", "fake"},    {"name", "Fake"},   {"provider", "compatible"}, {"baseURL", fake.BaseURL()},
                      {"enabled", true}, {"allModels", true}};
  OrderedJson cfg = {{"connectionId", "fake"},
                     {"provider", "compatible"},
                     {"baseURL", fake.BaseURL()},
                     {"model", "test-model"},
                     {"workspace", ws}};
  OrderedJson state = {{"claudeOffered", true},
                       {"approvalMode", "approval"},
                       {"connections", OrderedJson::array({conn})},
                       {"config", cfg},
                       {"chats", chats(cfg)}};
  const std::string dir = home + "/config/corvel";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/state.json") << state.dump();
  return dir + "/state.json";
}

}  // namespace corvel::bench
