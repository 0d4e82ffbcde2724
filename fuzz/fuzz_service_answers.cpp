// fuzz-dict: answers
// The hosted service's answers to the account: sign-in, profile, plans,
// usage and API key of the service client, and the account's profile,
// billing, plans, pop-up message, managed model settings, payment and token
// refresh requests. Each answer is the input, served by a loopback server.
// What a record writes reads back equal; an answer the account refuses
// leaves the stored sign-in byte for byte as it was, and a refresh it takes
// stores its tokens and keeps the rest of the sign-in.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gojson.h"
#include "check.h"
#include "services/account/account.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/saas/client.h"
#include "http_stub.h"

using namespace veltrix;
namespace stdfs = std::filesystem;

namespace {

clientconfig::SaaSConfig StoredSignIn() {
  clientconfig::SaaSConfig s;
  s.ServerURL = fuzz::HTTPStub::Get().URL();
  s.APIKey = "key-kept";
  s.AccessToken = "access-kept";
  s.RefreshToken = "refresh-kept";
  s.Email = "ada@example.com";
  s.RelayURL = "wss://relay.example.test";
  return s;
}

struct Account {
  std::unique_ptr<clientconfig::ConfigManager> config;
  std::unique_ptr<account::Service> service;
};

Account& TheAccount() {
  static Account* a = [] {
    auto* made = new Account();
    const auto home = fuzz::ScratchDir() / "home";
    stdfs::create_directories(home / ".veltrix");
    made->config = std::make_unique<clientconfig::ConfigManager>((home / ".veltrix" / "config.yaml").string());
    if (!made->config->Load()) std::abort();
    account::Options o;
    const std::string url = fuzz::HTTPStub::Get().URL();
    o.App.CurrentServerURL = [url] { return url; };
    o.App.Locale = [] { return std::string("en"); };
    o.SyncManagedRuntimeModels = [] { return Result<void>{}; };
    o.Config = made->config.get();
    o.RequestTimeout = std::chrono::seconds(5);
    o.ProbeTimeout = std::chrono::seconds(5);
    o.StartupCheckTimeout = std::chrono::seconds(5);
    o.MachineID = [] { return std::string("machine-fuzz"); };
    made->service = std::make_unique<account::Service>(std::move(o));
    // The first sign-in request stores the install's device id, once: done
    // here, so each input starts from the same stored file.
    fuzz::HTTPStub::Get().Answer(200, "{}");
    (void)made->service->InitiateEmailCodeAuth("ada@example.com");
    return made;
  }();
  return *a;
}

// The service client's records: each decoded answer, written again and
// served, decodes to the same record.
void ClientAuth(saas::Client& c, std::string_view text) {
  auto& stub = fuzz::HTTPStub::Get();
  auto auth = c.Login("ada@example.com", "pw");
  if (!auth) return;
  FUZZ_CHECK(c.accessToken == auth->tokens.accessToken);
  std::string again = "{\"user\":" + saas::ToJSON(auth->user) + ",\"tokens\":{\"accessToken\":" +
                      gojson::Marshal(nlohmann::json(auth->tokens.accessToken)) + ",\"refreshToken\":" +
                      gojson::Marshal(nlohmann::json(auth->tokens.refreshToken)) +
                      ",\"expiresAt\":" + std::to_string(auth->tokens.expiresAt) + "}}";
  stub.Answer(200, again);
  auto back = c.Register("ada@example.com", "pw");
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK_EQ(saas::ToJSON(back->user), saas::ToJSON(auth->user));
  FUZZ_CHECK(back->tokens.accessToken == auth->tokens.accessToken);
  FUZZ_CHECK(back->tokens.refreshToken == auth->tokens.refreshToken);
  FUZZ_CHECK_EQ(back->tokens.expiresAt, auth->tokens.expiresAt);
  (void)text;
}

void ClientProfile(saas::Client& c) {
  auto profile = c.GetProfile();
  if (!profile) return;
  std::string again = "{\"user\":" + saas::ToJSON(profile->user) + ",\"plan\":" + saas::ToJSON(profile->plan) +
                      ",\"usage\":{\"today\":" + saas::ToJSON(profile->today) +
                      ",\"month\":" + saas::ToJSON(profile->month) + "}}";
  FUZZ_CHECK(fuzz::ValidUTF8(again));
  fuzz::HTTPStub::Get().Answer(200, again);
  auto back = c.GetProfile();
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->plan == profile->plan);
  FUZZ_CHECK_EQ(saas::ToJSON(back->user), saas::ToJSON(profile->user));
  FUZZ_CHECK_EQ(saas::ToJSON(back->today), saas::ToJSON(profile->today));
  FUZZ_CHECK_EQ(saas::ToJSON(back->month), saas::ToJSON(profile->month));
}

void ClientPlans(saas::Client& c) {
  auto plans = c.GetPlans();
  if (!plans) return;
  std::string out = saas::ToJSON(*plans);
  FUZZ_CHECK(fuzz::ValidUTF8(out));
  fuzz::HTTPStub::Get().Answer(200, out);
  auto back = c.GetPlans();
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *plans);
}

void ClientRest(saas::Client& c, std::string_view text) {
  auto usage = c.GetUsageWithDays(7);
  if (usage) {
    FUZZ_CHECK(usage->is_object());
    (void)gojson::Marshal(*usage);
  }
  auto key = c.ResetAPIKey();
  if (key) FUZZ_CHECK(c.apiKey == *key);
  // The same body as a refusal: an error, whatever the body holds.
  fuzz::HTTPStub::Get().Answer(400, text);
  FUZZ_CHECK(!c.GetProfile().has_value());
  FUZZ_CHECK(!c.GetPlans().has_value());
}

// The account's requests. Only a refresh or a completed e-mail sign-in may
// change the stored sign-in.
#define UNCHANGED(call)                         \
  do {                                          \
    (void)(call);                               \
    FUZZ_CHECK(fuzz::ReadFile(path) == stored); \
  } while (0)

void AccountReads(int part) {
  Account& a = TheAccount();
  const std::string path = a.config->Path();
  const std::string stored = fuzz::ReadFile(path);
  account::Service& s = *a.service;
  switch (part) {
    case 0:
      UNCHANGED(s.GetUserProfile());
      UNCHANGED(s.GetAvailablePlans());
      break;
    case 1:
      UNCHANGED(s.GetPendingUserPopupMessage());
      UNCHANGED(s.GetManagedRuntimeConfigs());
      UNCHANGED(s.GetStripeConfig());
      break;
    case 2:
      UNCHANGED(s.CreatePaymentIntent("pro", {"usd"}));
      UNCHANGED(s.CreateRechargeIntent(10, "usd"));
      UNCHANGED(s.OpenCustomerPortal());
      break;
    default:
      UNCHANGED(s.SaaSGetProfile());
      UNCHANGED(s.SaaSGetPlans());
      UNCHANGED(s.SaaSGetUsage());
      UNCHANGED(s.InitiateEmailCodeAuth("ada@example.com"));
      break;
  }
}

void AccountRefresh() {
  Account& a = TheAccount();
  const std::string path = a.config->Path();
  const std::string stored = fuzz::ReadFile(path);
  auto refreshed = a.service->RefreshSaaSToken();
  if (!refreshed) {
    FUZZ_CHECK(fuzz::ReadFile(path) == stored);
    return;
  }
  // The tokens taken are stored and read back; the rest of the section stays.
  clientconfig::ConfigManager reader(path);
  FUZZ_CHECK(reader.Load().has_value());
  FUZZ_CHECK(reader.GetSaaS().Email == StoredSignIn().Email);
  FUZZ_CHECK(reader.GetSaaS().APIKey == StoredSignIn().APIKey);
  FUZZ_CHECK(reader.GetSaaS().AccessToken == a.config->GetSaaS().AccessToken);
  FUZZ_CHECK(reader.GetSaaS().RefreshToken == a.config->GetSaaS().RefreshToken);
}

void AccountEmailCode() {
  Account& a = TheAccount();
  const std::string path = a.config->Path();
  const std::string stored = fuzz::ReadFile(path);
  auto completed = a.service->CompleteEmailCodeAuth("sess-1", "424242");
  if (!completed) FUZZ_CHECK(fuzz::ReadFile(path) == stored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartAnswerTarget();
  // Every address the account may pick is the loopback server.
  env::Set("SERVER_ENDPOINT", fuzz::HTTPStub::Get().URL());
  clientconfig::SetDesktopMode(true);
  return 0;
}

// One exchange (or a few) per input, picked by the input's length, so each
// input stays quick.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::AsText(data, size);
  auto& stub = fuzz::HTTPStub::Get();
  stub.Answer(200, text);
  const int pick = static_cast<int>(size % 10);
  if (pick < 4) {
    saas::Client c(stub.URL());
    c.accessToken = "access";
    c.timeout = std::chrono::seconds(5);
    if (pick == 0) ClientAuth(c, text);
    if (pick == 1) ClientProfile(c);
    if (pick == 2) ClientPlans(c);
    if (pick == 3) ClientRest(c, text);
    return 0;
  }
  Account& a = TheAccount();
  a.config->SetSaaS(StoredSignIn());
  a.config->SetMode("saas");
  FUZZ_CHECK(a.config->Save().has_value());
  if (pick < 8) AccountReads(pick - 4);
  if (pick == 8) AccountRefresh();
  if (pick == 9) AccountEmailCode();
  return 0;
}
