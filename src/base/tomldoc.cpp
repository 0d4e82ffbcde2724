#include "base/tomldoc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace veltrix::tomldoc {
namespace {

bool isBareKey(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void appendKey(std::string& out, std::string_view k) {
  if (isBareKey(k)) {
    out += k;
  } else {
    appendString(out, k);
  }
}

void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  out += s;
}

void appendDate(std::string& out, const toml::date& d) {
  out += fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

void appendTime(std::string& out, const toml::time& t) {
  out += fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond > 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
}

void appendDateTime(std::string& out, const toml::date_time& dt) {
  appendDate(out, dt.date);
  out += 'T';
  appendTime(out, dt.time);
  if (dt.offset) {
    int minutes = dt.offset->minutes;
    if (minutes == 0) {
      out += 'Z';
    } else {
      out += minutes < 0 ? '-' : '+';
      minutes = std::abs(minutes);
      out += fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
    }
  }
}

std::vector<std::string_view> sortedKeys(const toml::table& t) {
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : t) keys.push_back(k.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

void appendValue(std::string& out, const toml::node& n);

void appendInlineTable(std::string& out, const toml::table& t) {
  out += '{';
  bool first = true;
  for (std::string_view k : sortedKeys(t)) {
    out += first ? " " : ", ";
    first = false;
    appendKey(out, k);
    out += " = ";
    appendValue(out, *t.get(k));
  }
  out += first ? "}" : " }";
}

void appendValue(std::string& out, const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: appendString(out, n.as_string()->get()); break;
    case toml::node_type::integer: out += fmt::format("{}", n.as_integer()->get()); break;
    case toml::node_type::floating_point: appendFloat(out, n.as_floating_point()->get()); break;
    case toml::node_type::boolean: out += n.as_boolean()->get() ? "true" : "false"; break;
    case toml::node_type::date: appendDate(out, n.as_date()->get()); break;
    case toml::node_type::time: appendTime(out, n.as_time()->get()); break;
    case toml::node_type::date_time: appendDateTime(out, n.as_date_time()->get()); break;
    case toml::node_type::table: appendInlineTable(out, *n.as_table()); break;
    case toml::node_type::array: {
      out += '[';
      bool first = true;
      for (const toml::node& e : *n.as_array()) {
        if (!first) out += ", ";
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case toml::node_type::none: break;
  }
}

bool isTableLike(const toml::node& n) {
  if (n.is_table()) return true;
  const toml::array* a = n.as_array();
  return a != nullptr && !a->empty() && a->is_array_of_tables();
}

std::string indentFor(size_t levels) { return std::string(2 * levels, ' '); }

void appendHeaderPath(std::string& out, const std::vector<std::string_view>& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    appendKey(out, path[i]);
  }
}

void writeTable(std::string& out, const toml::table& t, std::vector<std::string_view>& path) {
  const std::vector<std::string_view> keys = sortedKeys(t);
  const std::string keyIndent = indentFor(path.size());
  for (std::string_view k : keys) {
    const toml::node& n = *t.get(k);
    if (isTableLike(n)) continue;
    out += keyIndent;
    appendKey(out, k);
    out += " = ";
    appendValue(out, n);
    out += '\n';
  }
  for (std::string_view k : keys) {
    const toml::node& n = *t.get(k);
    if (!isTableLike(n)) continue;
    path.push_back(k);
    const std::string headerIndent = indentFor(path.size() - 1);
    auto header = [&](bool array) {
      if (path.size() == 1 && !out.empty()) out += '\n';
      out += headerIndent;
      out += array ? "[[" : "[";
      appendHeaderPath(out, path);
      out += array ? "]]\n" : "]\n";
    };
    if (const toml::table* sub = n.as_table()) {
      header(false);
      writeTable(out, *sub, path);
    } else {
      for (const toml::node& e : *n.as_array()) {
        header(true);
        writeTable(out, *e.as_table(), path);
      }
    }
    path.pop_back();
  }
}

// Where a document is refused before the reader sees it: line and column
// (in characters), and why; line 0 when it may be read.
struct refusal {
  size_t line = 0;
  size_t column = 0;
  const char* why = "";
};

bool bareKeyByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The characters beyond ASCII the reader takes as horizontal whitespace.
bool readerSpace(char32_t c) {
  return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
         (c >= 0x205F && c <= 0x2060) || c == 0x3000 || c == 0xFEFF;
}

// The reader (toml++ 3.3) reaches an unreachable point (an assertion, or
// undefined behaviour without one) on these kinds of text, so they are found
// first:
// - characters beyond ASCII in a bare key or value (TOML allows them only
//   inside strings and comments);
// - a table header whose first key does not start with a key character or
//   a quote ("[{", "[=", "[.a]", "[#", "[[[", "[" at a line's end);
// - in a multi-line basic string, a character beyond ASCII where the reader
//   asks whether it is whitespace: right after a backslash or after the
//   spaces behind one (both refused: a backslash there starts no escape and
//   does not end the line), and as the first character after the blank run
//   a line-ending backslash trims. That last one is valid text: its offset
//   goes to `escapeAt`, and the caller hands the reader the same character
//   as a \u escape, which reads as the same string.
refusal firstUnreadable(std::string_view text, std::vector<size_t>& escapeAt) {
  size_t i = 0, line = 1, lineStart = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // a byte order mark
  auto column = [&](size_t at) {
    size_t col = 1;
    for (size_t k = lineStart; k < at; ++k) col += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
    return col;
  };
  auto newline = [&](size_t at) {
    ++line;
    lineStart = at + 1;
  };
  // Skips past the closing delimiter of a multi-line string (with up to two
  // more quotes of its content) or to the end.
  auto beyondASCII = [&](size_t at) { return at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80; };
  auto skipMultiline = [&](char quote, bool escapes) -> refusal {
    while (i < text.size()) {
      char c = text[i];
      if (escapes && c == '\\') {
        size_t k = i + 1;
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
        if (beyondASCII(k)) {
          return {line, column(i), k == i + 1 ? "a backslash beyond an escape sequence"
                                              : "a line-ending backslash must be the last character of its line"};
        }
        if (k < text.size() && (text[k] == '\n' || (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n'))) {
          // A line-ending backslash: the reader trims the blank run after it,
          // spaces of its own kind beyond ASCII included.
          for (;;) {
            if (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r')) {
              ++k;
            } else if (k < text.size() && text[k] == '\n') {
              newline(k);
              ++k;
            } else if (beyondASCII(k)) {
              // An invalid sequence is left to the reader, which refuses it.
              auto [cp, n] = strings::DecodeRune(text.substr(k));
              if (cp == strings::kRuneError && n == 1) break;
              if (!readerSpace(cp)) {
                escapeAt.push_back(k);
                k += n;
                break;
              }
              k += n;
            } else {
              break;
            }
          }
          i = k;
          continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\n') newline(i + 1);
        i += 2;
        continue;
      }
      if (c == '\n') newline(i);
      if (c == quote && text.substr(i, 3) == std::string(3, quote)) {
        i += 3;
        for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
        return {};
      }
      ++i;
    }
    return {};
  };
  // A quote opens a string only where a string may start: at the start of
  // a key or of a value (after "=", "[", "{", ",", or a "." inside a key).
  // A quote inside a bare token is part of it, as the reader scans it.
  std::string brackets;    // open "[" (arrays) and "{" (inline tables)
  bool inKey = true;       // before the "=" of a key/value pair
  bool tokenStart = true;  // nothing but spaces since the last separator
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      newline(i);
      if (brackets.empty()) inKey = true;
      tokenStart = true;
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if ((c == '"' || c == '\'') && tokenStart) {
      if (text.substr(i, 3) == std::string(3, c)) {
        i += 3;
        if (refusal r = skipMultiline(c, c == '"'); r.line != 0) return r;
      } else {
        ++i;
        while (i < text.size() && text[i] != c && text[i] != '\n') i += (c == '"' && text[i] == '\\') ? 2 : 1;
        if (i < text.size() && text[i] == c) ++i;
      }
      tokenStart = false;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      return {line, column(i), "a character beyond ASCII outside a string or comment"};
    } else if (c == '[' && inKey && tokenStart && brackets.empty()) {
      // A table header: "[" or "[[", spaces, then its first key.
      size_t k = i + 1;
      if (k < text.size() && text[k] == '[') ++k;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
      if (k < text.size()) {
        char first = text[k];
        if (!bareKeyByte(first) && first != '"' && first != '\'' && first != ']' &&
            static_cast<unsigned char>(first) < 0x80) {
          return {line, column(k), "a table header must start with a key"};
        }
      }
      ++i;  // the rest of the header is scanned as keys are
    } else {
      if (c == ' ' || c == '\t') {
        // spaces keep the state
      } else if (c == '=') {
        // The pair's separator; inside a bare value just one of its bytes.
        tokenStart = inKey;
        inKey = false;
      } else if (c == '[' || c == '{') {
        if (!inKey && tokenStart) {
          brackets.push_back(c);  // an array or inline table opens
          inKey = c == '{';
        } else if (!inKey) {
          tokenStart = false;  // a byte of a bare value
        }
      } else if (c == ']' || c == '}') {
        if (!brackets.empty()) brackets.pop_back();
        tokenStart = false;
      } else if (c == ',') {
        inKey = !brackets.empty() && brackets.back() == '{';
        tokenStart = true;
      } else if (c == '.' && inKey) {
        tokenStart = true;
      } else {
        tokenStart = false;
      }
      ++i;
    }
  }
  return {};
}

}  // namespace

Result<toml::table> Parse(std::string_view text) {
  std::vector<size_t> escapeAt;
  if (refusal r = firstUnreadable(text, escapeAt); r.line != 0) {
    return Fail(fmt::format("toml: line {} (column {}): {}", r.line, r.column, r.why), ErrorKind::kInvalidInput);
  }
  std::string escaped;
  if (!escapeAt.empty()) {
    size_t from = 0;
    for (size_t at : escapeAt) {
      auto [cp, n] = strings::DecodeRune(text.substr(at));
      escaped.append(text.substr(from, at - from));
      escaped += cp <= 0xFFFF ? fmt::format("\\u{:04X}", static_cast<uint32_t>(cp))
                              : fmt::format("\\U{:08X}", static_cast<uint32_t>(cp));
      from = at + n;
    }
    escaped.append(text.substr(from));
    text = escaped;
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Fail(fmt::format("toml: line {} (column {}): {}", where.line, where.column, e.description()),
                ErrorKind::kInvalidInput);
  }
}

std::string Write(const toml::table& doc) {
  std::string out;
  std::vector<std::string_view> path;
  writeTable(out, doc, path);
  return out;
}

}  // namespace veltrix::tomldoc
