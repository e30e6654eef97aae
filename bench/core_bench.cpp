/*
 * Times JSON writing and parsing on one document of 200 items, built and, for the parse runs,
 * serialised before the timed loop, so that the loop holds the call under test alone.
 */
#include <benchmark/benchmark.h>

#include "core/json.hpp"

namespace {

boost::json::value sample_document() {
  boost::json::object root;
  boost::json::array items;
  for (int i = 0; i < 200; ++i) {
    items.push_back({{"id", i}, {"price", 0.15 * i}, {"name", "model-" + std::to_string(i)}, {"ok", i % 2 == 0}});
  }
  root["items"] = std::move(items);
  root["version"] = 1;
  return root;
}

void BM_WriteJsonCompact(benchmark::State& state) {
  const auto document = sample_document();
  for (auto _ : state) benchmark::DoNotOptimize(qv::core::write_json(document));
}
BENCHMARK(BM_WriteJsonCompact);

void BM_ParseJson(benchmark::State& state) {
  const std::string text = qv::core::write_json(sample_document());
  for (auto _ : state) benchmark::DoNotOptimize(qv::core::parse_json(text));
}
BENCHMARK(BM_ParseJson);

// Parses the same text as the plain parse run, so the difference between the two is the cost of
// rejecting repeated keys.
void BM_ParseJsonRejectingDuplicates(benchmark::State& state) {
  const std::string text = qv::core::write_json(sample_document());
  for (auto _ : state) benchmark::DoNotOptimize(qv::core::parse_json(text, {.reject_duplicate_keys = true}));
}
BENCHMARK(BM_ParseJsonRejectingDuplicates);

}  // namespace
