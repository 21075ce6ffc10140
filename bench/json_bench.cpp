// Marshal and Parse on a chat history of realistic size: 2,000 messages of
// prose, code and tool calls, as the engine writes and reads them.
//
// The process warms up on the whole document before any benchmark, and each
// benchmark runs its operation once before timing: the first large
// allocations of a process go to fresh pages, which would otherwise be
// charged to whichever benchmark happens to run first.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"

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

void BM_MarshalHistory(benchmark::State& state) {
  const Json history = History<Json>();
  std::size_t bytes = 0;
  benchmark::DoNotOptimize(corvel::core::Marshal(history));
  for (auto _ : state) {
    auto text = corvel::core::Marshal(history);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MarshalHistory)->Unit(benchmark::kMillisecond);

void BM_MarshalHistoryRecords(benchmark::State& state) {
  const OrderedJson history = History<OrderedJson>();
  std::size_t bytes = 0;
  benchmark::DoNotOptimize(corvel::core::Marshal(history));
  for (auto _ : state) {
    auto text = corvel::core::Marshal(history);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MarshalHistoryRecords)->Unit(benchmark::kMillisecond);

void BM_MarshalIndentHistory(benchmark::State& state) {
  const Json history = History<Json>();
  benchmark::DoNotOptimize(corvel::core::MarshalIndent(history));
  for (auto _ : state) benchmark::DoNotOptimize(corvel::core::MarshalIndent(history));
}
BENCHMARK(BM_MarshalIndentHistory)->Unit(benchmark::kMillisecond);

void BM_ParseHistory(benchmark::State& state) {
  const std::string text = corvel::core::Marshal(History<Json>());
  benchmark::DoNotOptimize(corvel::core::Parse(text));
  for (auto _ : state) {
    auto parsed = corvel::core::Parse(text);
    if (!parsed) state.SkipWithError(parsed.error().Message().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseHistory)->Unit(benchmark::kMillisecond);

// The library's own writer and reader on the same document, for scale.
void BM_LibraryDumpHistory(benchmark::State& state) {
  const Json history = History<Json>();
  benchmark::DoNotOptimize(history.dump());
  for (auto _ : state) benchmark::DoNotOptimize(history.dump());
}
BENCHMARK(BM_LibraryDumpHistory)->Unit(benchmark::kMillisecond);

void BM_LibraryParseHistory(benchmark::State& state) {
  const std::string text = History<Json>().dump();
  benchmark::DoNotOptimize(Json::parse(text));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}
BENCHMARK(BM_LibraryParseHistory)->Unit(benchmark::kMillisecond);

}  // namespace
