// The project's JSON reader against nlohmann::json::parse on the same texts:
// record-like documents of about 1 KiB, 64 KiB and 8 MiB (nested objects and
// arrays, Chinese texts with escapes, integers and floats), each read into a
// free value.

#include <kestrova/base/json.hpp>

#include <stdexcept>
#include <string>

#include "bench_support.hpp"

namespace kestrova::bench {
namespace {

using nlohmann::json;

// One run's record, as the store and the wire carry them.
json record(int i) {
  return json{
      {"id", "run-" + std::to_string(i)},
      {"thread_id", "thread-1"},
      {"status", i % 3 == 0 ? "succeeded" : "running"},
      {"prompt", "比较沪深300成分股的动量与反转因子，\"回撤\"控制在百分之二十以内。\n第" + std::to_string(i) + "轮"},
      {"created_at", 1734000000000LL + i},
      {"ratio", 1.34 + i * 0.001},
      {"negative", -i},
      {"profile", json{{"model", "m1"}, {"reasoning_effort", "medium"}, {"temperature", 0.7}}},
      {"tools",
       json::array({json{{"name", "shell"}, {"arguments", json{{"command", json::array({"python3", "-c", "print(1)"})}}}},
                    json{{"name", "research"}, {"result", json{{"rows", 2430}, {"mean", 0.00042}, {"ok", true}}}}})},
      {"tags", json::array({"因子", "回测", nullptr, false})},
  };
}

// A document of at least `bytes`: one object holding an array of records.
std::string document(std::size_t bytes) {
  json runs = json::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    runs.push_back(record(i));
    size += runs.back().dump().size() + 1;
  }
  return json{{"kind", "snapshot"}, {"revision", runs.size()}, {"runs", std::move(runs)}}.dump();
}

void read_project(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = base::json::read<json>(text);
    if (!value) throw std::runtime_error(value.error().text());
    benchmark::DoNotOptimize(*value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_baseline(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void register_all() {
  static const std::pair<const char*, std::size_t> kSizes[] = {
      {"1KiB", 1024}, {"64KiB", 65536}, {"8MiB", 8u * 1048576u}};
  for (const auto& [label, bytes] : kSizes) {
    const auto text = std::make_shared<std::string>(document(smoke_mode() ? std::min<std::size_t>(bytes, 65536) : bytes));
    const std::string pair = std::string("json_reader_") + label;
    add(pair + "/project", [text](benchmark::State& s) { read_project(s, *text); })->Unit(benchmark::kMicrosecond);
    add(pair + "/baseline", [text](benchmark::State& s) { read_baseline(s, *text); })->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) { return kestrova::bench::run_main(argc, argv, kestrova::bench::register_all); }
