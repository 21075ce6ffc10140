// The state the server benchmarks load: one paired device and `chats` chats
// of `messages` messages of 500 characters each, alternating user and
// assistant, put straight into the server's records under its lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "remoteapi/pairing.h"
#include "server/server.h"

namespace corvel::bench {

inline void FillChats(server::headlessServer& s, const std::string& workspace, std::string_view token, int chats,
                      int messages) {
  std::lock_guard lock(s.mu);
  s.devices.push_back(remoteapi::PairedDevice{"bench", remoteapi::TokenHash(token), {}});
  for (int c = 0; c < chats; ++c) {
    auto chat = std::make_shared<server::serverChat>();
    chat->ID = "chat" + std::to_string(c);
    chat->Title = "chat " + std::to_string(c);
    chat->Config.Workspace = workspace;
    std::vector<agent::Message> history;
    for (int m = 0; m < messages; ++m) {
      std::string text(500, static_cast<char>('a' + m % 26));
      history.push_back(agent::Message{.Role = m % 2 ? "assistant" : "user", .Content = text});
      chat->Items.edit().push_back(
          agent::ChatItem{.ID = std::to_string(m), .Kind = m % 2 ? "assistant" : "user", .Text = std::move(text)});
    }
    chat->History = std::make_shared<const std::vector<agent::Message>>(std::move(history));
    s.chats.push_back(std::move(chat));
  }
}

}  // namespace corvel::bench
