// The application scheme's answers: each page with the policy naming its own
// inline-script hashes, the licence page's style nonce fresh in every answer, and
// nothing for what the table does not hold.

#include "shell/app_scheme.hpp"

#include <set>

#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/page_assets.hpp"

namespace qv::shell {
namespace {

std::string header(const desktop::SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

desktop::SchemeResponse get(std::string path, std::string method = "GET") {
  return serve_app_request({"qel-app://localhost" + path, method, path}, embedded_page_asset);
}

TEST(AppScheme, EachPageCarriesThePolicyWithItsOwnHashAndOnlyTheLicencesGetANonce) {
  const std::string base = "default-src 'self'; script-src 'self' 'unsafe-inline'";
  for (const char* page : {"/index.html", "/tray.html", "/recovery.html"}) {
    auto response = get(page);
    ASSERT_EQ(response.status, 200) << page;
    const std::string policy = header(response, "Content-Security-Policy");
    auto asset = embedded_page_asset(page);
    ASSERT_TRUE(asset && asset->inline_script_hashes.size() == 1) << page;
    EXPECT_EQ(policy, base + " '" + asset->inline_script_hashes[0] +
                          "'; style-src 'self' 'unsafe-inline'; font-src 'self' data: qel-font: "
                          "http://qel-font.localhost; img-src 'self' data: blob:; connect-src ipc: http://ipc.localhost")
        << page;
    EXPECT_EQ(policy.find("nonce-"), std::string::npos) << page;
  }
  // A query is not part of the name; a script is served without a policy.
  auto script = get("/app.js?v=trace-layout-20260923-8");
  EXPECT_EQ(script.status, 200);
  EXPECT_TRUE(header(script, "Content-Security-Policy").empty());

  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    auto licences = get("/licenses.html");
    ASSERT_EQ(licences.status, 200);
    const std::string policy = header(licences, "Content-Security-Policy");
    const auto at = policy.find("'nonce-");
    ASSERT_NE(at, std::string::npos) << policy;
    const std::string nonce = policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
    EXPECT_NE(licences.body.find("nonce=\"" + nonce + "\""), std::string::npos);
    EXPECT_EQ(licences.body.find(kStyleNoncePlaceholder), std::string::npos);
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 3u);
}

TEST(AppScheme, WhatTheTableDoesNotHoldIsNotFound) {
  for (auto [path, method] : {std::pair{"/missing.html", "GET"}, {"/INDEX.HTML", "GET"}, {"/index.html", "POST"},
                              {"/../index.html", "GET"}}) {
    EXPECT_EQ(get(path, method).status, 404) << method << " " << path;
  }
}

}  // namespace
}  // namespace qv::shell
