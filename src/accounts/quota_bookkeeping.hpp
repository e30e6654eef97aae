#pragma once

// What the routing state learns from each account: an upstream refusal cools the
// account down so that the next requests skip it, and a quota reading leaves a
// snapshot that the quota-driven strategies sort by.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "accounts/routing_state.hpp"
#include "net/http_client.hpp"

namespace qv::accounts {

// Whether an upstream error answer (a whole JSON answer or one stream event's
// payload) means that the account's quota is used up.
bool is_quota_exhausted(std::uint16_t status, std::string_view body);

// Cools the account down after a 401 or a 429; true when a cooldown was set.
bool mark_account_failure(RoutingShared& shared, const std::string& account_id, std::uint16_t status,
                          const net::HttpHeaders& headers, std::string_view body);
bool mark_account_failure_at(RoutingShared& shared, const std::string& account_id, std::uint16_t status,
                             const net::HttpHeaders& headers, std::string_view body, std::uint64_t now);

// Reading the account's quota failed, or its quota display is reset (empty text).
void record_quota_error(RoutingShared& shared, const std::string& account_id, std::string text);
void cache_usage_details(RoutingShared& shared, const std::string& account_id, boost::json::object details);
void record_quota_snapshot(RoutingShared& shared, const std::string& account_id, double remaining_percent,
                           std::uint64_t resets_at);
void record_quota_snapshot_at(RoutingShared& shared, const std::string& account_id, double remaining_percent,
                              std::uint64_t resets_at, std::uint64_t now);

// Whether every account that may serve the subscription of `account_id` is
// cooling down for used-up quota.
bool all_accounts_exhausted(RoutingShared& shared, std::string_view account_id,
                            const boost::json::value& accounts_view);
bool all_accounts_exhausted_at(RoutingShared& shared, std::string_view account_id,
                               const boost::json::value& accounts_view, std::uint64_t now);

}  // namespace qv::accounts
