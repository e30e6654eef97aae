#pragma once

// A trace store in a test's temporary folder and a small traced request to put in it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "traces/digests.hpp"
#include "traces/trace_store.hpp"
#include "traces/writer_lease.hpp"

namespace qv::traces::test {

// The store's size limit counts only when `cleanup` is on.
inline TraceStoreHandle open_store(const std::filesystem::path& root, std::uint64_t limit = 1ULL << 40,
                                   bool cleanup = false) {
  auto store = open_trace_store(root, limit, cleanup, root, "en");
  EXPECT_TRUE(store.has_value()) << store.error();
  return store.value_or(nullptr);
}

// The n-th request of conversation `key`, as the gateway records it.
inline boost::json::object sample_record(std::string_view key, std::uint64_t n, std::string prompt = "write a test") {
  const std::uint64_t started = 1'700'000'000'000 + n;
  boost::json::object record{{"id", "trace-" + std::to_string(n)},
                             {"startedAtMs", started},
                             {"startedAt", format_ms_rfc3339(started)},
                             {"completedAt", format_ms_rfc3339(started)},
                             {"source", "codex-cli"},
                             {"clientConversationKey", key},
                             {"durationMs", 5}};
  record["request"] = boost::json::object{
      {"method", "POST"},
      {"model", "gpt-4.1"},
      {"body", boost::json::object{{"model", "gpt-4.1"}, {"input", std::move(prompt)}}}};
  record["response"] = boost::json::object{{"statusCode", 200}};
  record["usage"] = boost::json::object{{"totalTokens", 3}};
  return record;
}

// The store as the running gateway holds it: its own lease, index writes deferred.
inline void hold_gateway_lease(const TraceStoreHandle& store) {
  std::lock_guard lock(store->mutex);
  auto lease = acquire_trace_writer_lease(store->trace_root);
  ASSERT_TRUE(lease.has_value()) << lease.error();
  store->writer_lease.emplace(std::move(*lease));
  store->gateway_running = true;
}

}  // namespace qv::traces::test
