// AppConfig <-> YAML text.
//
// Writing builds a yamlfmt::Node tree in the records' key order with the
// omit-when-empty rules, then emits it. Reading walks yaml-cpp's node tree
// with the decoding rules of Go's gopkg.in/yaml.v3, so a file reads the same
// whichever of the two wrote it: any scalar may fill a text field, booleans and numbers
// must be of their type, a duration must be duration text ("30s"), unknown
// keys are ignored, duplicate keys are refused. Type errors are collected and
// reported together:
//   yaml: unmarshal errors:
//     line 3: cannot unmarshal !!str `maybe` into bool
#include <algorithm>
#include <cmath>
#include <functional>

#include <yaml-cpp/yaml.h>

#include "base/gotime.h"
#include "base/strings.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/clientconfig/yaml_format.h"

namespace veltrix::clientconfig {
namespace {

using yamlfmt::Node;

// ---- writing ----

Node SettingNode(const SettingValue& v) {
  // Plain is used for tokens whose spelling carries their type, while text goes through
  // Node::String, which leaves quoting to the emitter. Lists and maps recurse through SettingNode,
  // so nesting of any shape follows the same rules.
  struct Visitor {
    Node operator()(std::monostate) const { return Node::Plain("null"); }
    Node operator()(bool b) const { return Node::Plain(b ? "true" : "false"); }
    Node operator()(int64_t i) const { return Node::Plain(strings::FormatInt(i)); }
    Node operator()(uint64_t u) const { return Node::Plain(strings::FormatUint(u)); }
    Node operator()(double d) const { return Node::Plain(yamlfmt::FormatFloat(d)); }
    Node operator()(const std::string& s) const { return Node::String(s); }
    Node operator()(const SettingValue::List& l) const {
      Node n = Node::Seq();
      for (const auto& item : l) n.Push(SettingNode(item));
      return n;
    }
    Node operator()(const SettingValue::Map& m) const {
      // Pointers to the keys are sorted instead of copies of the strings; they stay valid because
      // m is not changed while they are in use. The order in the file therefore comes from
      // KeyLess, and keys it ranks equal keep the order in which the map yields them.
      std::vector<const std::string*> keys;
      keys.reserve(m.size());
      for (const auto& [k, _] : m) keys.push_back(&k);
      std::stable_sort(keys.begin(), keys.end(),
                       [](const std::string* a, const std::string* b) { return yamlfmt::KeyLess(*a, *b); });
      Node n = Node::Map();
      for (const std::string* k : keys) n.Add(*k, SettingNode(m.at(*k)));
      return n;
    }
  };
  return std::visit(Visitor{}, v.v);
}

// The OmitEmpty overloads drop a key whose value equals what a fresh record already holds, so
// leaving it out loses nothing on the next read. The test differs by type: empty text, false, an
// unset optional or a zero time.
void OmitEmpty(Node& n, const char* key, const std::string& v) {
  if (!v.empty()) n.Add(key, Node::String(v));
}
// A string literal passed as the value would pick this overload, because a pointer converts to
// bool before it converts to std::string. Pass a std::string for text; the same holds for Always.
void OmitEmpty(Node& n, const char* key, bool v) {
  if (v) n.Add(key, Node::Plain("true"));
}
// Presence is tested, not the value: an explicit false is written as "false", and only an unset
// optional is left out. Testing *v instead would turn a stored false into "unset" on the next
// load.
void OmitEmpty(Node& n, const char* key, const std::optional<bool>& v) {
  if (v) n.Add(key, Node::Plain(*v ? "true" : "false"));
}
void OmitEmpty(Node& n, const char* key, const gotime::Time& t) {
  if (!t.IsZero()) n.Add(key, Node::Plain(gotime::FormatRFC3339Nano(t)));
}
// The Always overloads write empty text, false and 0 too. An integer value has to be an int64_t
// already: a plain int converts equally well to bool and to int64_t, so such a call would not
// compile.
void Always(Node& n, const char* key, const std::string& v) { n.Add(key, Node::String(v)); }
void Always(Node& n, const char* key, bool v) { n.Add(key, Node::Plain(v ? "true" : "false")); }
void Always(Node& n, const char* key, int64_t v) { n.Add(key, Node::Plain(strings::FormatInt(v))); }

// The order of these calls is the order of the keys in the file. Since every key here can be left
// out, the result may be an empty map, which MarshalYAML detects and then skips the whole section.
Node GlobalNode(const GlobalConfig& g) {
  Node n = Node::Map();
  OmitEmpty(n, "port", g.Port);
  OmitEmpty(n, "client_token", g.ClientToken);
  OmitEmpty(n, "managed_model_sync_enabled", g.ManagedModelSyncEnabled);
  OmitEmpty(n, "device_install_id", g.DeviceInstallID);
  OmitEmpty(n, "campaign_device_token", g.CampaignDeviceToken);
  OmitEmpty(n, "theme", g.ThemePreference);
  return n;
}

// Decides whether the section is written at all, so it has to test every field of the record. A
// field missing from this list would be lost whenever it is the only one set.
bool IsZero(const SaaSConfig& s) {
  return s.ServerURL.empty() && s.APIKey.empty() && s.AccessToken.empty() && s.RefreshToken.empty() &&
         s.Email.empty() && s.RelayURL.empty();
}

// Once the section is written, four keys appear even when empty: with only Email set, api_key,
// access_token and refresh_token are written as empty text beside it.
Node SaaSNode(const SaaSConfig& s) {
  Node n = Node::Map();
  OmitEmpty(n, "server_url", s.ServerURL);
  Always(n, "api_key", s.APIKey);
  Always(n, "access_token", s.AccessToken);
  Always(n, "refresh_token", s.RefreshToken);
  Always(n, "email", s.Email);
  OmitEmpty(n, "relay_url", s.RelayURL);
  return n;
}

// The optionals are tested for presence, so auto_reconnect set to false is enough to keep the
// section. As with the other IsZero functions, a new field must be added here as well as to
// RemoteNode and Decoder::Remote.
bool IsZero(const RemoteConfig& r) {
  return !r.Enabled && !r.KeepAwake && !r.AutoReconnect && r.ManagerHostID.empty() && !r.ClaudeEnabled &&
         !r.CodexEnabled && r.CodexRuntimeMode.empty() && r.CodexCompatibilityProfile.empty() &&
         r.CodexManagedRuntimeVersion.empty() && r.History.empty() && r.TrustedClientKeys.empty();
}

// An unset time is left out rather than written as a zero date; Decoder::Time is then not called
// for it and the field stays zero.
Node HistoryNode(const RemoteSessionHistory& h) {
  Node n = Node::Map();
  Always(n, "session_id", h.SessionID);
  OmitEmpty(n, "host_id", h.HostID);
  OmitEmpty(n, "hostname", h.Hostname);
  OmitEmpty(n, "cwd", h.Cwd);
  OmitEmpty(n, "command", h.Command);
  OmitEmpty(n, "model", h.Model);
  OmitEmpty(n, "mode", h.Mode);
  OmitEmpty(n, "os", h.OS);
  OmitEmpty(n, "version", h.Version);
  OmitEmpty(n, "first_seen_at", h.FirstSeenAt);
  OmitEmpty(n, "last_seen_at", h.LastSeenAt);
  return n;
}

// "enabled" is always written, so this map is never empty. That is why MarshalYAML asks IsZero
// before building it instead of looking for an empty map afterwards, as it does for the global
// section.
Node RemoteNode(const RemoteConfig& r) {
  Node n = Node::Map();
  Always(n, "enabled", r.Enabled);
  OmitEmpty(n, "keep_awake", r.KeepAwake);
  OmitEmpty(n, "auto_reconnect", r.AutoReconnect);
  OmitEmpty(n, "manager_host_id", r.ManagerHostID);
  OmitEmpty(n, "claude_enabled", r.ClaudeEnabled);
  OmitEmpty(n, "codex_enabled", r.CodexEnabled);
  OmitEmpty(n, "codex_runtime_mode", r.CodexRuntimeMode);
  OmitEmpty(n, "codex_compatibility_profile", r.CodexCompatibilityProfile);
  OmitEmpty(n, "codex_managed_runtime_version", r.CodexManagedRuntimeVersion);
  if (!r.History.empty()) {
    Node list = Node::Seq();
    for (const auto& h : r.History) list.Push(HistoryNode(h));
    n.Add("history", std::move(list));
  }
  if (!r.TrustedClientKeys.empty()) {
    Node list = Node::Seq();
    for (const auto& key : r.TrustedClientKeys) list.Push(Node::String(key));
    n.Add("trusted_client_keys", std::move(list));
  }
  return n;
}

bool IsZero(const LoadBalanceConfig& lb) {
  return !lb.Enabled && lb.Strategy.empty() && lb.HealthCheckInterval == 0 && lb.ActiveProviderID.empty();
}

// The interval is held in nanoseconds and written as duration text: 30000000000 becomes "30s".
// Decoder::Duration refuses a bare number, so writing the integer here would produce a file that
// no longer loads.
Node LoadBalanceNode(const LoadBalanceConfig& lb) {
  Node n = Node::Map();
  Always(n, "enabled", lb.Enabled);
  Always(n, "strategy", lb.Strategy);
  // A duration is written as its text, with the quoting rules of text.
  n.Add("health_check_interval", Node::String(gotime::FormatDuration(lb.HealthCheckInterval)));
  Always(n, "active_provider_id", lb.ActiveProviderID);
  return n;
}

Node ProviderNode(const ProviderConfig& p) {
  Node n = Node::Map();
  Always(n, "id", p.ID);
  Always(n, "type", p.Type);
  Always(n, "name", p.Name);
  Always(n, "enabled", p.Enabled);
  Always(n, "weight", p.Weight);
  Always(n, "priority", p.Priority);
  // Absent settings and an empty table both come out as an empty map. Reading that back gives a
  // present, empty table, so the difference between the two does not survive a save and a load.
  n.Add("settings", p.Settings ? SettingNode(SettingValue::MapOf(*p.Settings)) : Node::Map());
  return n;
}

// ---- reading ----

constexpr const char* kStrTag = "tag:yaml.org,2002:str";
// yaml-cpp reports the shorthand !!binary in this expanded form, so the comparison has to use the
// long name.
constexpr const char* kBinaryTag = "tag:yaml.org,2002:binary";

// yaml-cpp counts lines from zero, while the messages count from one.
int LineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Thrown for a value that ends decoding at once: invalid base64 or an unreadable time.
// UnmarshalYAML catches it and returns this error alone, so type errors collected up to then are
// not reported.
struct Fatal {
  Error error;
};

// Walks the node tree from App downwards, filling the records passed in by reference. A value of
// the wrong type adds a line to `errors` and leaves its field as it was, and the walk goes on, so
// one load can report several mistakes. The records count only if `errors` is still empty at the
// end; use a fresh Decoder for each document.
class Decoder {
 public:
  // Also the success signal between methods: OptBool and List compare its size before and after a
  // call to learn whether that call failed. Entries must therefore not be removed during the walk.
  std::vector<std::string> errors;

  // A scalar's meaning: quoted and !!str scalars are text, plain ones are
  // resolved, !!binary is base64-decoded text.
  struct Scalar {
    // Filled by ResolvePlain for scalars that are resolved; quoted, text-tagged and !!binary
    // scalars leave it as default-constructed.
    yamlfmt::Resolved r;
    std::string text;  // the text as written (decoded for !!binary)
    std::string short_tag;
  };

  // Chooses by tag whether the spelling decides the type. A plain 8080 resolves to an integer
  // while its text stays "8080", which is what lets Str accept it for a text field; a quoted
  // "true" is not resolved and so remains text.
  Scalar Resolve(const YAML::Node& n) {
    Scalar s;
    s.text = n.Scalar();
    const std::string& tag = n.Tag();
    // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one the tag "!". This is
    // the only trace left of the quotes, so the two must not be treated alike.
    if (tag == "?") {
      s.r = yamlfmt::ResolvePlain(s.text);
    } else if (tag == kBinaryTag) {
      // DecodeBase64 returns an empty result both for empty input and for invalid input. `blank`
      // tells the two apart: a value of nothing but white space is accepted as empty text,
      // anything else that decodes to nothing is refused.
      bool blank = true, ascii = true;
      for (char c : s.text) {
        if (!strings::IsSpace(static_cast<unsigned char>(c))) blank = false;
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      }
      // yaml-cpp's decoder looks each byte up in a table indexed by the
      // sign-extended char, so a byte past ASCII reads far outside it. Such
      // a byte is never base64: refuse it before the decoder sees it.
      std::vector<unsigned char> data;
      if (ascii) data = YAML::DecodeBase64(s.text);
      if (data.empty() && !blank) throw Fatal{Error("yaml: !!binary value contains invalid base64 data")};
      s.text.assign(data.begin(), data.end());
      s.short_tag = "!!binary";
      return s;
    } else if (tag == "!" || tag == kStrTag || tag.rfind("tag:yaml.org,2002:", 0) != 0) {
      // quoted, explicitly text, or an application tag: text
    } else {
      s.r = yamlfmt::ResolvePlain(s.text);
    }
    s.short_tag = ShortTag(s.r.kind);
    return s;
  }

  // Signed and unsigned integers share one tag, since the distinction exists only in memory. The
  // switch has no default, so a compiler can warn when a new Kind is not handled.
  static std::string ShortTag(yamlfmt::Kind k) {
    switch (k) {
      case yamlfmt::Kind::kNull: return "!!null";
      case yamlfmt::Kind::kBool: return "!!bool";
      case yamlfmt::Kind::kInt:
      case yamlfmt::Kind::kUint: return "!!int";
      case yamlfmt::Kind::kFloat: return "!!float";
      case yamlfmt::Kind::kTimestamp: return "!!timestamp";
      case yamlfmt::Kind::kString: return "!!str";
    }
    return "!!str";
  }

  void TypeError(const YAML::Node& n, const std::string& type) {
    std::string what;
    if (n.IsMap()) {
      what = "!!map";
    } else if (n.IsSequence()) {
      what = "!!seq";
    } else {
      // Only the kind of the value: the file holds sign-in tokens and keys,
      // and error texts end up in logs and on the page.
      what = Resolve(n).short_tag;
    }
    errors.push_back(fmt::format("line {}: cannot unmarshal {} into {}", LineOf(n), what, type));
  }

  // Text fields take any scalar as written.
  void Str(const YAML::Node& n, std::string& out) {
    // Null is not an error: the field keeps its value, which in a fresh record is empty. The other
    // readers of plain fields treat null the same way.
    if (n.IsNull()) return;
    if (!n.IsScalar()) return TypeError(n, "string");
    // The text is taken as written, not rebuilt from the resolved value, so 0x10 stays "0x10" and
    // 007 keeps its zeros.
    out = Resolve(n).text;
  }

  void Bool(const YAML::Node& n, bool& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return TypeError(n, "bool");
    Scalar s = Resolve(n);
    if (s.r.kind == yamlfmt::Kind::kBool) {
      out = s.r.b;
      return;
    }
    // Words that resolve to text get a second try through OldBool. Any makes no such try, so a
    // word accepted for a boolean field can still be plain text inside a settings table.
    if (s.r.kind == yamlfmt::Kind::kString) {
      if (auto b = yamlfmt::OldBool(s.text)) {
        out = *b;
        return;
      }
    }
    TypeError(n, "bool");
  }

  void OptBool(const YAML::Node& n, std::optional<bool>& out) {
    // Null returns the field to "unset", which differs from false. It is handled before Bool is
    // called, because Bool returns silently on null and the local false would then be stored as if
    // the file had said so.
    if (n.IsNull()) {
      out.reset();
      return;
    }
    bool v = false;
    // Bool returns nothing, so an unchanged error count is the proof that v was read. On failure
    // `out` keeps its earlier value.
    size_t before = errors.size();
    Bool(n, v);
    if (errors.size() == before) out = v;
  }

  void Int(const YAML::Node& n, int64_t& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return TypeError(n, "int");
    Scalar s = Resolve(n);
    if (s.r.kind == yamlfmt::Kind::kInt) {
      out = s.r.i;
      return;
    }
    if (s.r.kind == yamlfmt::Kind::kFloat) {
      // A fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
      double t = std::trunc(s.r.f);
      // The range is checked before the cast because converting a double outside int64_t is
      // undefined behaviour. The lower bound, -2^63, is itself a valid value; the upper bound,
      // 2^63, is one too many, hence the strict comparison. NaN fails both tests and ends as a
      // type error.
      if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
        out = static_cast<int64_t>(t);
        return;
      }
    }
    TypeError(n, "int");
  }

  void Duration(const YAML::Node& n, int64_t& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return TypeError(n, "time.Duration");
    Scalar s = Resolve(n);
    // A bare number such as 30 resolves to an integer, not to text, and is refused because it
    // names no unit; "30s" passes and gives 30000000000 nanoseconds.
    if (s.r.kind == yamlfmt::Kind::kString) {
      if (auto d = gotime::ParseDuration(s.text)) {
        out = *d;
        return;
      }
    }
    TypeError(n, "time.Duration");
  }

  void Time(const YAML::Node& n, gotime::Time& out) {
    if (n.IsNull()) return;
    if (n.IsSequence()) return TypeError(n, "time.Time");
    if (n.IsMap()) return;  // a record without exported keys: stays zero
    Scalar s = Resolve(n);
    if (s.r.kind == yamlfmt::Kind::kTimestamp) {
      out = s.r.t;
      return;
    }
    // Reached when the value did not resolve to a timestamp, as with a quoted time. It then has to
    // parse as RFC 3339 text, and a failure ends the whole decode instead of joining the collected
    // errors.
    auto t = gotime::ParseRFC3339(s.text);
    // The parser's own text quotes the value: name the place instead.
    if (!t) throw Fatal{Error(fmt::format("yaml: line {}: cannot parse {} as time.Time", LineOf(n), s.short_tag))};
    out = *t;
  }

  // Reads a value with no declared type, so its own form decides: 42 becomes an integer, 4.5 a
  // float, and lists and maps recurse. Integers of kind kUint are kept here, whereas Int refuses
  // them.
  SettingValue Any(const YAML::Node& n) {
    if (n.IsNull()) return SettingValue::Null();
    if (n.IsSequence()) {
      SettingValue::List list;
      for (const auto& item : n) list.push_back(Any(item));
      return SettingValue::ListOf(std::move(list));
    }
    if (n.IsMap()) {
      CheckDuplicates(n);
      SettingValue::Map m;
      for (auto it = n.begin(); it != n.end(); ++it) {
        // Keys are stored as text, so `1: x` ends up under "1". A scalar key repeated in the same
        // spelling overwrites the earlier value, but CheckDuplicates has already recorded an error
        // by then and the result is discarded.
        std::string key = it->first.IsScalar() ? Resolve(it->first).text : std::string();
        m.insert_or_assign(std::move(key), Any(it->second));
      }
      return SettingValue::MapOf(std::move(m));
    }
    Scalar s = Resolve(n);
    switch (s.r.kind) {
      case yamlfmt::Kind::kNull: return SettingValue::Null();
      case yamlfmt::Kind::kBool: return SettingValue::Bool(s.r.b);
      case yamlfmt::Kind::kInt: return SettingValue::Int(s.r.i);
      case yamlfmt::Kind::kUint: return SettingValue::Uint(s.r.u);
      case yamlfmt::Kind::kFloat: return SettingValue::Float(s.r.f);
      // A timestamp-looking value is kept as its text.
      case yamlfmt::Kind::kTimestamp:
      case yamlfmt::Kind::kString: return SettingValue::String(s.text);
    }
    return SettingValue::String(s.text);
  }

  void SettingsTable(const YAML::Node& n, std::optional<Settings>& out) {
    // Null means no table, while {} gives a present table without entries.
    if (n.IsNull()) {
      out.reset();
      return;
    }
    if (!n.IsMap()) return TypeError(n, "map[string]interface {}");
    SettingValue v = Any(n);
    // Any returns a map for every map node, so AsMap has a table to point to once the IsMap test
    // above has passed. The assignment copies it out before v goes out of scope.
    out = *v.AsMap();
  }

  void CheckDuplicates(const YAML::Node& map) {
    std::vector<std::pair<std::string, int>> keys;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      keys.emplace_back(it->first.Scalar(), LineOf(it->first));
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      for (size_t j = i + 1; j < keys.size(); ++j) {
        if (keys[i].first == keys[j].first) {
          errors.push_back(fmt::format("line {}: mapping key {} already defined at line {}", keys[j].second,
                                       strings::GoQuote(keys[i].first), keys[i].second));
        }
      }
    }
  }

  // A mapping into a record: `field` is called with each key and value.
  void Record(const YAML::Node& n, const std::string& type,
              const std::function<void(const std::string&, const YAML::Node&)>& field) {
    // A section written with no value under it is null and leaves its record at the defaults.
    if (n.IsNull()) return;
    if (!n.IsMap()) return TypeError(n, type);
    CheckDuplicates(n);
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      // The callbacks ignore names they do not know, without an error. Such a key is not held in
      // the record either, so it disappears from the file the next time the record is written.
      field(it->first.Scalar(), it->second);
    }
  }

  template <class T>
  void List(const YAML::Node& n, const std::string& type, std::vector<T>& out,
            const std::function<void(const YAML::Node&, T&)>& item) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return TypeError(n, type);
    // The list replaces what `out` held; nothing is merged.
    out.clear();
    for (const auto& e : n) {
      T v{};
      // An element that caused an error is left out, but the loop continues so that mistakes in
      // later elements are reported too. A null element causes no error and is added as a default
      // value, for instance an empty string in trusted_client_keys.
      size_t before = errors.size();
      item(e, v);
      if (errors.size() == before) out.push_back(std::move(v));
    }
  }

  // The names must match those in GlobalNode exactly. A key known only to the writer is ignored on
  // the next load, and one known only to this side is dropped on the next save; the same pairing
  // binds the other section readers to their node builders.
  void Global(const YAML::Node& n, GlobalConfig& g) {
    Record(n, "clientconfig.GlobalConfig", [&](const std::string& k, const YAML::Node& v) {
      if (k == "port") Str(v, g.Port);
      else if (k == "client_token") Str(v, g.ClientToken);
      else if (k == "managed_model_sync_enabled") Bool(v, g.ManagedModelSyncEnabled);
      else if (k == "device_install_id") Str(v, g.DeviceInstallID);
      else if (k == "campaign_device_token") Str(v, g.CampaignDeviceToken);
      else if (k == "theme") Str(v, g.ThemePreference);
    });
  }

  void SaaS(const YAML::Node& n, SaaSConfig& s) {
    Record(n, "clientconfig.SaaSConfig", [&](const std::string& k, const YAML::Node& v) {
      if (k == "server_url") Str(v, s.ServerURL);
      else if (k == "api_key") Str(v, s.APIKey);
      else if (k == "access_token") Str(v, s.AccessToken);
      else if (k == "refresh_token") Str(v, s.RefreshToken);
      else if (k == "email") Str(v, s.Email);
      else if (k == "relay_url") Str(v, s.RelayURL);
    });
  }

  void History(const YAML::Node& n, RemoteSessionHistory& h) {
    Record(n, "clientconfig.RemoteSessionHistory", [&](const std::string& k, const YAML::Node& v) {
      if (k == "session_id") Str(v, h.SessionID);
      else if (k == "host_id") Str(v, h.HostID);
      else if (k == "hostname") Str(v, h.Hostname);
      else if (k == "cwd") Str(v, h.Cwd);
      else if (k == "command") Str(v, h.Command);
      else if (k == "model") Str(v, h.Model);
      else if (k == "mode") Str(v, h.Mode);
      else if (k == "os") Str(v, h.OS);
      else if (k == "version") Str(v, h.Version);
      else if (k == "first_seen_at") Time(v, h.FirstSeenAt);
      else if (k == "last_seen_at") Time(v, h.LastSeenAt);
    });
  }

  void Remote(const YAML::Node& n, RemoteConfig& r) {
    Record(n, "clientconfig.RemoteConfig", [&](const std::string& k, const YAML::Node& v) {
      if (k == "enabled") Bool(v, r.Enabled);
      else if (k == "keep_awake") Bool(v, r.KeepAwake);
      else if (k == "auto_reconnect") OptBool(v, r.AutoReconnect);
      else if (k == "manager_host_id") Str(v, r.ManagerHostID);
      else if (k == "claude_enabled") OptBool(v, r.ClaudeEnabled);
      else if (k == "codex_enabled") OptBool(v, r.CodexEnabled);
      else if (k == "codex_runtime_mode") Str(v, r.CodexRuntimeMode);
      else if (k == "codex_compatibility_profile") Str(v, r.CodexCompatibilityProfile);
      else if (k == "codex_managed_runtime_version") Str(v, r.CodexManagedRuntimeVersion);
      else if (k == "history") {
        // The element type is given explicitly because the compiler cannot deduce T from a lambda
        // passed where a std::function is expected.
        List<RemoteSessionHistory>(v, "[]clientconfig.RemoteSessionHistory", r.History,
                                   [&](const YAML::Node& e, RemoteSessionHistory& h) { History(e, h); });
      } else if (k == "trusted_client_keys") {
        List<std::string>(v, "[]string", r.TrustedClientKeys,
                          [&](const YAML::Node& e, std::string& key) { Str(e, key); });
      }
    });
  }

  void LoadBalance(const YAML::Node& n, LoadBalanceConfig& lb) {
    Record(n, "clientconfig.LoadBalanceConfig", [&](const std::string& k, const YAML::Node& v) {
      if (k == "enabled") Bool(v, lb.Enabled);
      else if (k == "strategy") Str(v, lb.Strategy);
      else if (k == "health_check_interval") Duration(v, lb.HealthCheckInterval);
      else if (k == "active_provider_id") Str(v, lb.ActiveProviderID);
    });
  }

  void Provider(const YAML::Node& n, ProviderConfig& p) {
    Record(n, "clientconfig.ProviderConfig", [&](const std::string& k, const YAML::Node& v) {
      if (k == "id") Str(v, p.ID);
      else if (k == "type") Str(v, p.Type);
      else if (k == "name") Str(v, p.Name);
      else if (k == "enabled") Bool(v, p.Enabled);
      else if (k == "weight") Int(v, p.Weight);
      else if (k == "priority") Int(v, p.Priority);
      else if (k == "settings") SettingsTable(v, p.Settings);
    });
  }

  // The entry point of the walk. An empty document arrives as a null node, so Record returns at
  // once and the configuration stays empty without an error.
  void App(const YAML::Node& n, AppConfig& c) {
    Record(n, "clientconfig.AppConfig", [&](const std::string& k, const YAML::Node& v) {
      if (k == "mode") Str(v, c.Mode);
      else if (k == "global") Global(v, c.Global);
      else if (k == "saas") SaaS(v, c.SaaS);
      else if (k == "remote") Remote(v, c.Remote);
      else if (k == "load_balance") LoadBalance(v, c.LoadBalance);
      else if (k == "providers") {
        List<ProviderConfig>(v, "[]clientconfig.ProviderConfig", c.Providers,
                             [&](const YAML::Node& e, ProviderConfig& p) { Provider(e, p); });
      }
    });
  }
};

}  // namespace

// Sections are added in the order they appear in the file, and those with nothing to say are
// skipped. The function only reads its argument, so any blanking of fields or renaming of settings
// has to be done by the caller beforehand.
Result<std::string> MarshalYAML(const AppConfig& c) {
  Node root = Node::Map();
  OmitEmpty(root, "mode", c.Mode);
  Node global = GlobalNode(c.Global);
  if (!global.keys.empty()) root.Add("global", std::move(global));
  if (!IsZero(c.SaaS)) root.Add("saas", SaaSNode(c.SaaS));
  if (!IsZero(c.Remote)) root.Add("remote", RemoteNode(c.Remote));
  if (!IsZero(c.LoadBalance)) root.Add("load_balance", LoadBalanceNode(c.LoadBalance));
  if (!c.Providers.empty()) {
    Node list = Node::Seq();
    for (const auto& p : c.Providers) list.Push(ProviderNode(p));
    root.Add("providers", std::move(list));
  }
  return yamlfmt::Emit(root);
}

Result<AppConfig> UnmarshalYAML(std::string_view text) {
  // YAML has no NUL in a stream, and yaml-cpp reads one as other bytes
  // ("a\0b" came back as "a\x08 "): such a file is refused, not misread.
  if (text.find('\0') != std::string_view::npos) {
    return Fail("yaml: control characters are not allowed", ErrorKind::kInvalidInput);
  }
  YAML::Node root;
  try {
    // Only syntax is checked here; types and duplicate keys are left to the Decoder.
    root = YAML::Load(std::string(text));
  } catch (const YAML::ParserException& e) {
    // ParserException derives from Exception, so it has to be caught first or the line number
    // would be lost. `msg` is the bare message; what() would add yaml-cpp's own position text to
    // it.
    return Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg), ErrorKind::kInvalidInput);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.msg), ErrorKind::kInvalidInput);
  }
  // Filled step by step but returned only when no error was found, so a caller does not see a
  // half-read configuration.
  AppConfig config;
  Decoder d;
  try {
    d.App(root, config);
  } catch (const Fatal& f) {
    // The error is built anew from its message to give it the kind kInvalidInput, which the places
    // that throw Fatal do not set. Every failure of this function thus carries the same kind.
    return Fail(Error(f.error.message(), ErrorKind::kInvalidInput));
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.msg), ErrorKind::kInvalidInput);
  }
  if (!d.errors.empty()) {
    return Fail("yaml: unmarshal errors:\n  " + strings::Join(d.errors, "\n  "), ErrorKind::kInvalidInput);
  }
  return config;
}

}  // namespace veltrix::clientconfig
