// Marshal and Parse on a chat history of realistic size: 2,000 messages of
// prose, code and tool calls, as the engine writes and reads them, each
// timed beside nlohmann's own writer or reader on the same document in the
// same loop (`x_nlohmann`: ours over its); and the record codecs on the
// same history, as the engine's messages and as the remote API's
// transcript items, each over a floor of copies (`ratio_to_floor`).
//
// The process warms up on the whole document before any benchmark, and each
// benchmark runs its operation once before timing: the first large
// allocations of a process go to fresh pages, which would otherwise be
// charged to whichever benchmark happens to run first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/alternate.h"
#include "common/history.h"
#include "core/json.h"
#include "remoteapi/records.h"

namespace {

using corvel::core::Json;
using corvel::core::OrderedJson;

std::string Prose(int i) {
  std::string text = "Step " + std::to_string(i) +
                     ": read the file, compare <expected> & <actual> output, then fix the "
                     "failing case — the parser drops the last token (see “notes”). ";
  for (int k = 0; k < 6; ++k) {
    text += "if (a < b && c > d) { return \"x\"; }\n\tconst auto value = items[" +
            std::to_string(k) + "] ;\n";
  }
  return text;
}

template <class J>
J History() {
  J messages = J::array();
  for (int i = 0; i < 2000; ++i) {
    J m = J::object();
    switch (i % 3) {
      case 0:
        m["role"] = "user";
        m["content"] = Prose(i);
        break;
      case 1: {
        m["role"] = "assistant";
        m["content"] = Prose(i).substr(0, 200);
        J call = J::object();
        call["id"] = "call_" + std::to_string(i);
        call["type"] = "function";
        call["function"] = J{{"name", "read_file"},
                             {"arguments", R"({"path":"src/agent/provider.cpp","offset":120})"}};
        m["tool_calls"] = J::array({call});
        m["usage"] = 12000 + i;
        break;
      }
      default:
        m["role"] = "tool";
        m["tool_call_id"] = "call_" + std::to_string(i - 1);
        m["content"] = Prose(i) + Prose(i + 1);
        break;
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

// Before any benchmark: one round of every operation on the document, so
// the allocator has grown its heap (and raised its threshold for mapping
// large blocks) and the first benchmark does not pay that for all.
const bool kWarmedUp = [] {
  const Json history = History<Json>();
  const std::string text = corvel::core::Marshal(history);
  benchmark::DoNotOptimize(corvel::core::MarshalIndent(history));
  benchmark::DoNotOptimize(corvel::core::Marshal(History<OrderedJson>()));
  benchmark::DoNotOptimize(corvel::core::Parse(text));
  benchmark::DoNotOptimize(Json::parse(text));
  return true;
}();

// Our operation beside the peer's, alternately in one loop; the time shown
// is ours.
template <class Ours, class Peer>
void BesidePeer(benchmark::State& state, std::size_t bytes, Ours ours, Peer peer) {
  state.counters["x_nlohmann"] = corvel::bench::Alternate(state, ours, peer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Marshal of the history as a dictionary (sorted keys) or as records,
// beside nlohmann's own dump() of the same document (which escapes fewer
// characters and sizes nothing ahead).
template <class J>
void MarshalHistory(benchmark::State& state) {
  const J history = History<J>();
  BesidePeer(
      state, corvel::core::Marshal(history).size(), [&] { benchmark::DoNotOptimize(corvel::core::Marshal(history)); },
      [&] { benchmark::DoNotOptimize(history.dump()); });
}
void BM_MarshalHistory(benchmark::State& state) { MarshalHistory<Json>(state); }
BENCHMARK(BM_MarshalHistory)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_MarshalHistoryRecords(benchmark::State& state) { MarshalHistory<OrderedJson>(state); }
BENCHMARK(BM_MarshalHistoryRecords)->UseManualTime()->Unit(benchmark::kMillisecond);

// Indented by two spaces, beside nlohmann's dump(2).
void BM_MarshalIndentHistory(benchmark::State& state) {
  const Json history = History<Json>();
  BesidePeer(
      state, corvel::core::MarshalIndent(history).size(),
      [&] { benchmark::DoNotOptimize(corvel::core::MarshalIndent(history)); },
      [&] { benchmark::DoNotOptimize(history.dump(2)); });
}
BENCHMARK(BM_MarshalIndentHistory)->UseManualTime()->Unit(benchmark::kMillisecond);

// Parse (errors as data, a depth limit) beside nlohmann's parse() of the
// same text.
void BM_ParseHistory(benchmark::State& state) {
  const std::string text = corvel::core::Marshal(History<Json>());
  if (auto parsed = corvel::core::Parse(text); !parsed) return state.SkipWithError(parsed.error().Message().c_str());
  BesidePeer(
      state, text.size(), [&] { benchmark::DoNotOptimize(corvel::core::Parse(text)); },
      [&] { benchmark::DoNotOptimize(Json::parse(text)); });
}
BENCHMARK(BM_ParseHistory)->UseManualTime()->Unit(benchmark::kMillisecond);

// The record codecs: the history as the engine's messages, and as the
// transcript items a remote client pages through.
std::vector<corvel::remoteapi::Item> TranscriptItems() {
  std::vector<corvel::remoteapi::Item> out;
  for (int i = 0; i < 2000; ++i) {
    corvel::remoteapi::Item item;
    item.ID = "item-" + std::to_string(i);
    item.Kind = i % 2 ? "tool" : "assistant";
    item.Text = Prose(i).substr(0, 300);
    if (i % 2) {
      item.Tool = "read_file";
      item.Verb = "Read";
      item.Target = "src/agent/provider.cpp";
      item.State = "done";
      item.Args = R"({"path":"src/agent/provider.cpp"})";
      item.Millis = 120 + i;
    }
    if (i % 10 == 0) item.Versions = corvel::remoteapi::Versions{.Anchor = "item-" + std::to_string(i), .Current = 1, .Total = 2};
    out.push_back(std::move(item));
  }
  return out;
}

// Each record benchmark times its codec and, in the same loop, a floor
// outside the codec: for encoding, a copy of the document the codec makes
// (every node and text it must allocate); for decoding, every member's value
// of the parsed document copied into a reused list (every value it must
// take out). Reported as time over the floor's.
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

template <class T>
void EncodeRecords(benchmark::State& state, const std::vector<T>& records) {
  const OrderedJson made(records);
  benchmark::DoNotOptimize(OrderedJson(records));
  double ours = 0, floor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    {
      OrderedJson j(records);
      benchmark::DoNotOptimize(j);
    }
    ours += Seconds(start);
    start = Clock::now();
    {
      OrderedJson j = made;
      benchmark::DoNotOptimize(j);
    }
    floor += Seconds(start);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
  state.counters["ratio_to_floor"] = ours / floor;
}

// Every scalar of `j`, depth first, appended to `out`.
void CopyValues(const Json& j, std::vector<Json>& out) {
  if (j.is_structured()) {
    for (const auto& v : j) CopyValues(v, out);
  } else {
    out.push_back(j);
  }
}

template <class T>
void DecodeRecords(benchmark::State& state, const std::vector<T>& records) {
  const Json parsed = Json::parse(OrderedJson(records).dump());
  std::vector<T> back;
  if (auto s = DecodeJSON(parsed, back); !s) state.SkipWithError(s.error().Message().c_str());
  std::vector<Json> values;
  CopyValues(parsed, values);
  double ours = 0, floor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(DecodeJSON(parsed, back));
    benchmark::DoNotOptimize(back);
    ours += Seconds(start);
    start = Clock::now();
    values.clear();
    CopyValues(parsed, values);
    benchmark::DoNotOptimize(values);
    floor += Seconds(start);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
  state.counters["ratio_to_floor"] = ours / floor;
}

void BM_EncodeMessages(benchmark::State& state) { EncodeRecords(state, corvel::bench::LongHistory()); }
BENCHMARK(BM_EncodeMessages)->Unit(benchmark::kMillisecond);
void BM_DecodeMessages(benchmark::State& state) { DecodeRecords(state, corvel::bench::LongHistory()); }
BENCHMARK(BM_DecodeMessages)->Unit(benchmark::kMillisecond);
void BM_EncodeTranscriptItems(benchmark::State& state) { EncodeRecords(state, TranscriptItems()); }
BENCHMARK(BM_EncodeTranscriptItems)->Unit(benchmark::kMillisecond);
void BM_DecodeTranscriptItems(benchmark::State& state) { DecodeRecords(state, TranscriptItems()); }
BENCHMARK(BM_DecodeTranscriptItems)->Unit(benchmark::kMillisecond);

}  // namespace
