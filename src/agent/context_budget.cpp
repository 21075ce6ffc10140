/*
 * Estimates how full the model's window is and shortens tool outputs to save room. Sizes are byte
 * counts divided by four and rounded up, and thresholdFor turns a window into the points where
 * compaction may start. Fresh tool results are cut by inputToolOutput as they enter the history,
 * and older ones are cut harder by lightenHistory. Both go through shortenedOutput, whose marker
 * tells the model how to recall the full text.
 */
#include "agent/context_budget.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agent/connections.h"
#include "agent/endpoints.h"
#include "agent/tools_catalogue.h"
#include "core/json.h"

namespace corvel::agent {
namespace {

// Has to match the start of the marker written by shortenedOutput. lightenHistory looks for it to
// avoid cutting an output twice, which would make the marker report the shortened size as the
// original.
constexpr std::string_view kShortenedMarker = "[Output shortened from ";
// Twice the target size, so an output that gets shortened gives back a worthwhile amount.
constexpr std::size_t kLightenFrom = 2048;
constexpr long long kLightenLimit = 1024;
constexpr std::size_t kKeepRecent = 4;

// In UTF-8 the bytes after the first of a character have the bit pattern 10xxxxxx.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Steps `at` back to the first byte of the character it falls in.
std::size_t charStart(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && continuation(static_cast<unsigned char>(text[at]))) --at;
  return at;
}

// The transcript text of a tool item as the history holds it.
std::string itemOutput(const ChatItem& item) {
  if (item.Failed.empty()) return item.Text;
  return item.Text + "\nError: " + item.Failed;
}

}  // namespace

long long tokenEstimate(const Message& m) {
  // Raw items take the place of the other fields, so counting both would count the same content
  // twice. Example: 40 bytes of items give (40 + 3) / 4 + 4 = 14 tokens.
  if (!m.Responses.empty()) {
    long long n = 0;
    for (const RawItem& r : m.Responses) n += static_cast<long long>(r.Text().size());
    return (n + 3) / 4 + 4;
  }
  auto n = static_cast<long long>(m.ReasoningContent.size() + m.Content.size());
  for (const ToolCall& c : m.ToolCalls) n += static_cast<long long>(c.Function.Name.size() + c.Function.Arguments.size());
  if (!m.ReasoningDetails.empty()) n += static_cast<long long>(core::Marshal(core::Json(m.ReasoningDetails)).size());
  return (n + 3) / 4 + 1024 * static_cast<long long>(m.Images.size()) + 4;
}

long long tokenEstimate(const std::vector<Message>& messages) {
  long long n = 0;
  for (const Message& m : messages) n += tokenEstimate(m);
  return n;
}

// Builds the instructions and definitions anew on each call, including the read of AGENTS.md, so
// the result can change during a run and isn't free to compute in a loop.
long long ContextOverhead(const Config& cfg) {
  const auto n = static_cast<long long>(core::Marshal(core::Json(allToolDefinitions(cfg))).size());
  return tokenEstimate(Message{.Role = "system", .Content = systemInstructions(cfg)}) + (n + 3) / 4;
}

long long contextReserve(long long window) { return std::min<long long>(std::max<long long>(window / 8, 1024), 8192); }

// The reserve matters mainly for small windows. With x = 0.9, a window of 100000 gives min(91808,
// 90000) = 90000, while one of 8000 gives min(6976, 7200) = 6976.
long long thresholdFor(double x, long long window) {
  const auto fraction = static_cast<long long>(static_cast<double>(window) * x);
  return std::min(window - contextReserve(window), fraction);
}

long long contextThreshold(double x, const Config& cfg) { return thresholdFor(x, ModelContextWindow(cfg)); }

std::string shortenedOutput(std::string_view output, std::string_view recall_id, long long limit) {
  const auto length = static_cast<long long>(output.size());
  if (recall_id.empty() || length <= limit) return std::string(output);
  const std::string marker =
      fmt::format("\n[Output shortened from {} bytes. Full output: recall read id={}, offset=0.]\n", length, recall_id);
  // The marker counts against the limit. For 5000 bytes, limit 1024 and the id "rid" it takes 80
  // bytes, which leaves 944: 629 for the head and 314 for the tail, 1023 in total. A limit smaller
  // than the marker leaves the marker alone.
  const long long keep = std::max<long long>(0, limit - static_cast<long long>(marker.size()));
  std::size_t head = static_cast<std::size_t>(std::min(keep * 2 / 3, length));
  head = charStart(output, head);
  // Moving the cut back to a character start makes the tail a few bytes longer at most, so the
  // result can slightly exceed the limit.
  std::size_t tail = static_cast<std::size_t>(std::clamp(length - keep / 3, 0LL, length));
  tail = charStart(output, tail);
  std::string out;
  out.reserve(head + marker.size() + (output.size() - tail));
  out.append(output.substr(0, head)).append(marker).append(output.substr(tail));
  return out;
}

std::string inputToolOutput(const Config& cfg, const ToolOutcome& outcome) {
  std::string text = outcome.modelText();
  // Output of recall itself stays whole, since it is what the markers send the model to fetch.
  // Without recall a marker would point nowhere.
  if (!cfg.Recall || outcome.Name == "recall" || cfg.ClassicCompaction) return text;
  return shortenedOutput(text, outcome.RecallID, contextReserve(ModelContextWindow(cfg)));
}

Lightened lightenHistory(const core::Context& ctx, const std::vector<Message>& history, const Config& cfg) {
  if (!cfg.Recall) return {history, 0};
  auto items = cfg.Recall(ctx);
  if (!items) return {history, 0};
  // The views point into the items, which must stay unchanged while the set is in use.
  std::set<std::string_view> ids;
  for (const ChatItem& item : *items) ids.insert(item.ID);

  Lightened out{history, 0};
  const std::size_t upto = out.history.size() > kKeepRecent ? out.history.size() - kKeepRecent : 0;
  for (std::size_t i = 0; i < upto; ++i) {
    Message& m = out.history[i];
    if (m.Role != "tool" || m.Content.size() < kLightenFrom) continue;
    std::string id = m.RecallID;
    // A message without an id is matched to the transcript by its exact text, and the first match
    // wins.
    if (id.empty()) {
      for (const ChatItem& item : *items) {
        if (item.Kind == "tool" && itemOutput(item) == m.Content) {
          id = item.ID;
          break;
        }
      }
    }
    // An id that the transcript doesn't know can't be recalled, so cutting that output would lose
    // it for good.
    if (id.empty() || !ids.contains(id) || m.Content.find(kShortenedMarker) != std::string::npos) continue;
    std::string shortened = shortenedOutput(m.Content, id, kLightenLimit);
    out.removedBytes += static_cast<long long>(m.Content.size()) - static_cast<long long>(shortened.size());
    m.Content = std::move(shortened);
    m.RecallID = std::move(id);
  }
  // Recorded usage still describes the longer texts. It is cleared throughout, and one fresh
  // estimate with the overhead goes on the last message, marked as estimated.
  if (out.removedBytes > 0 && !out.history.empty()) {
    long long total = ContextOverhead(cfg);
    for (Message& m : out.history) {
      m.Usage = 0;
      m.UsageEstimated = false;
      total += tokenEstimate(m);
    }
    out.history.back().Usage = total;
    out.history.back().UsageEstimated = true;
  }
  return out;
}

std::string TaskContextText(long long used, long long window, bool classic, std::string_view mark,
                            const Config& cfg) {
  if (window <= 0) return "Context usage is available once a model is selected.";
  const long long percent = std::min<long long>(used * 100 / window, 100);
  std::string head = fmt::format("Context \u00b7 {}% \u00b7 {} / {} tokens", percent, Tokens(used), Tokens(window));
  if (cfg.Provider == "claudecode") return head + "\nCompaction is managed by Claude Code.";
  if (mark == "compact") return head + "\nCompacting context now\u2026";
  // Shows the real threshold, which the reserve can pull below the nominal fraction: with a window
  // of 4096, 0.9 gives 3072 tokens and prints 75.
  auto percentOf = [&](double x) {
    return fmt::format("{:.0f}", static_cast<double>(thresholdFor(x, window)) * 100.0 / static_cast<double>(window));
  };
  if (classic) return head + "\nNext: classic compaction from " + percentOf(0.85) + "%.";
  int level = 1;
  std::string_view when = "when this prompt finishes";
  double fraction = 0.4;
  // Tested from the highest level down, because small windows make thresholds coincide. With a
  // window of 4096, levels 3 and 4 both start at 3072, and level 4 is reported.
  if (used >= thresholdFor(0.9, window)) {
    level = 4, when = "at the next safe step boundary", fraction = 0.9;
  } else if (used >= thresholdFor(0.8, window)) {
    level = 3, when = "at the model's next checkpoint", fraction = 0.8;
  } else if (used >= thresholdFor(0.7, window)) {
    level = 2, when = "after the next completed task", fraction = 0.7;
  }
  return head + fmt::format("\nNext eligible: level {} \u00b7 {} (from {}%).", level, when, percentOf(fraction)) +
         "\nThe actual level depends on the next work boundary and available reduction.";
}

std::string Tokens(long long n) {
  if (n < 1000) return std::to_string(n);
  // Rounds to the nearest thousand, so 1499 gives 1k and 1500 gives 2k. Values just under a
  // million become 1000k, not 1M.
  if (n < 1'000'000) return std::to_string((n + 500) / 1000) + "k";
  std::string text = fmt::format("{:.1f}", static_cast<double>(n) / 1e6);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + "M";
}

}  // namespace corvel::agent
