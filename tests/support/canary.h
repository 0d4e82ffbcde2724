// Canary secrets: every secret the tests and fakes hand the program (tokens,
// API keys, passwords, codes, keys given to the agents) is one of these
// values or starts with one of them. After `make test` the secrets scan
// (scripts/secrets_scan.py) reads this file, collects every string literal
// below that starts with the prefix and fails when one of them shows up
// (raw, URL-escaped, JSON-escaped or Base64) in a log, a test's output or a
// page console kept under build/test-artifacts.
//
// Keep each value on one line as a plain literal so the scan can read it.
// A value may hold characters that escaping changes (the relay token does);
// a masked form the program shows ("vxca…9c21") never holds a whole value.
#pragma once

#include <string_view>

namespace veltrix::testsupport::canary {

inline constexpr std::string_view kPrefix = "vxcanary-";

// The hosted service's account.
inline constexpr std::string_view kAccessToken = "vxcanary-access-7f3a9c21";
inline constexpr std::string_view kRefreshToken = "vxcanary-refresh-4b8e6d05";
inline constexpr std::string_view kApiKey = "vxcanary-apikey-2c91f7ae";
inline constexpr std::string_view kNewApiKey = "vxcanary-newkey-b3e0";  // "/api/user/api-key" adds "-N"
inline constexpr std::string_view kPassword = "vxcanary-password-61c3d9e8";
inline constexpr std::string_view kClientSecret = "vxcanary-clientsecret-5d2e";
inline constexpr std::string_view kRechargeSecret = "vxcanary-rechargesecret-a9f4";

// The page harness's signed-in account and the page tests' accounts.
inline constexpr std::string_view kHarnessAccess = "vxcanary-harness-access-0e7b";
inline constexpr std::string_view kHarnessRefresh = "vxcanary-harness-refresh-c41d";
inline constexpr std::string_view kHarnessApiKey = "vxcanary-harness-apikey-77a2";
inline constexpr std::string_view kPageAccess = "vxcanary-page-access-e3c8";
inline constexpr std::string_view kPageRefresh = "vxcanary-page-refresh-19fb";
inline constexpr std::string_view kPageApiKey = "vxcanary-page-apikey-6a0d";
inline constexpr std::string_view kPageSetupKey = "vxcanary-page-setupkey-d58e";

// Keys handed to the agents for their loopback model stand-ins.
inline constexpr std::string_view kAnthropicKey = "vxcanary-model-anthropic-93d1";
inline constexpr std::string_view kOpenAIKey = "vxcanary-model-openai-5e07";

// The relay's token: query escaping changes it ("+", "/", "=", "&").
inline constexpr std::string_view kRelayToken = "vxcanary-relay-tok+en/Secret=1&x";
inline constexpr std::string_view kBridgeToken = "vxcanary-bridge-tok+en/2=&y";

// The mail server's sign-in and e-mail codes.
inline constexpr std::string_view kSmtpPassword = "vxcanary-smtp-0d5a7e13";

}  // namespace veltrix::testsupport::canary
