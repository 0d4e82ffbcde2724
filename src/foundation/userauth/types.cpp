/*
 * Turns the sign-in records into JSON text. Each ToJSON overload owns one writer, emits fields in
 * a fixed order and takes the finished text; the Write helpers append to a writer they are given,
 * so a provider or user has the same form alone and nested. Required fields are written even when
 * empty, optional ones are left out.
 */
#include "foundation/userauth/types.h"

#include "base/gojson.h"

namespace veltrix::userauth {

namespace {

void WriteTable(gojson::Writer& w, const JSONTable& t) {
  // A Go map: keys in byte order, which std::map already keeps.
  w.BeginObject();
  for (const auto& [k, v] : t) w.Key(k).Value(v);
  w.EndObject();
}

void WriteProviderInfo(gojson::Writer& w, const ProviderInfo& v) {
  w.BeginObject();
  w.Field("name", v.name);
  w.Field("type", v.type);
  w.Field("displayName", v.displayName);
  w.Field("priority", v.priority);
  w.Field("enabled", v.enabled);
  w.EndObject();
}

void WriteUserInfo(gojson::Writer& w, const UserInfo& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("email", v.email);
  w.OmitEmpty("name", v.name);
  w.OmitEmpty("avatar", v.avatar);
  // An empty table leaves out the key altogether instead of writing an empty object.
  if (!v.attributes.empty()) w.FieldWith("attributes", [&](gojson::Writer& x) { WriteTable(x, v.attributes); });
  w.EndObject();
}

}  // namespace

std::string ToJSON(const ProviderInfo& v) {
  gojson::Writer w;
  WriteProviderInfo(w, v);
  return w.Take();
}

std::string ToJSON(const std::vector<ProviderInfo>& v) {
  gojson::Writer w;
  w.BeginArray();
  // An empty list still yields an array, not null.
  for (const auto& p : v) WriteProviderInfo(w, p);
  w.EndArray();
  return w.Take();
}

std::string ToJSON(const UserInfo& v) {
  gojson::Writer w;
  WriteUserInfo(w, v);
  return w.Take();
}

std::string ToJSON(const AuthResponse& v) {
  gojson::Writer w;
  w.BeginObject();
  w.Field("status", v.status);
  w.Field("message", v.message);
  w.OmitEmpty("nextStep", v.nextStep);
  w.OmitEmpty("redirectUrl", v.redirectUrl);
  w.OmitEmpty("sessionId", v.sessionId);
  w.Field("expiresAt", gotime::FormatRFC3339Nano(v.expiresAt));
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const AuthResult& v) {
  gojson::Writer w;
  w.BeginObject();
  w.Field("success", v.success);
  // Presence decides, not content: a user with empty fields is still written, with "id" and
  // "email" as empty strings.
  if (v.user) w.FieldWith("user", [&](gojson::Writer& x) { WriteUserInfo(x, *v.user); });
  w.OmitEmpty("accessToken", v.accessToken);
  w.OmitEmpty("refreshToken", v.refreshToken);
  w.Field("expiresAt", gotime::FormatRFC3339Nano(v.expiresAt));
  // These attributes belong to the result and are separate from those nested inside "user".
  if (!v.attributes.empty()) w.FieldWith("attributes", [&](gojson::Writer& x) { WriteTable(x, v.attributes); });
  w.EndObject();
  return w.Take();
}

}  // namespace veltrix::userauth
