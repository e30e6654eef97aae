#pragma once

// The account records of the five other kinds, as the opening of the stores reads
// them. Each file is one JSON array of records with every listed key required.
// Their writers and the meaning of their fields belong to the platform sign-ins.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace qv::accounts {

// One Grok account of grok-accounts/accounts.json; its login lives in its home folder.
struct Registration {
  std::string id;
  std::string label;
  std::string email;
};

struct CopilotAccount {
  std::string id;
  std::string label;
  std::string subject;
  std::string login;
  std::string github;
  std::string access;
  std::uint64_t expires = 0;
  std::string api;
  bool needs_login = false;
};

struct ClaudeAccount {
  std::string id;
  std::string label;
  std::string email;
  std::string directory;
  bool signed_out = false;
};

struct CursorAccount {
  std::string id;
  std::string label;
  std::string email;
  std::string token;
  std::uint64_t expires = 0;  // Unix milliseconds
  bool signed_out = false;
};

// One stored official login: `auth` is the official client's login document.
struct OfficialEntry {
  std::string id;
  boost::json::value auth;
};

std::expected<std::vector<Registration>, std::string> parse_grok_registrations(std::string_view content);
std::expected<std::vector<CopilotAccount>, std::string> parse_copilot_accounts(std::string_view content);
std::expected<std::vector<ClaudeAccount>, std::string> parse_claude_accounts(std::string_view content);
std::expected<std::vector<CursorAccount>, std::string> parse_cursor_accounts(std::string_view content);
std::expected<std::vector<OfficialEntry>, std::string> parse_official_entries(std::string_view content);

// "grok-" followed by exactly 36 hexadecimal digits.
bool is_valid_grok_id(std::string_view id);
// "claude-" followed only by ASCII letters, digits and "-": one plain folder name.
bool is_valid_claude_directory(std::string_view directory);

}  // namespace qv::accounts
