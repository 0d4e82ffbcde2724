/*
 * Encoder takes the text byte by byte and builds the current output line in line_, which Flush
 * appends to out_ at each soft or hard break. Finish must come last and only once: it encodes a
 * trailing blank, flushes the unfinished line and moves out_ away.
 */
#include "base/quotedprintable.h"

namespace veltrix::quotedprintable {

namespace {

constexpr size_t kLineMax = 76;
constexpr char kHex[] = "0123456789ABCDEF";

bool IsBlank(char b) { return b == ' ' || b == '\t'; }

class Encoder {
 public:
  std::string Finish() {
    CheckLastByte();
    Flush();
    return std::move(out_);
  }

  void Byte(char b) {
    auto u = static_cast<unsigned char>(b);
    if ((u >= '!' && u <= '~' && u != '=') || IsBlank(b)) {
      Plain(b);
    } else if (b == '\n' || b == '\r') {
      LineBreak(b);
    } else {
      Escaped(b);
    }
  }

 private:
  void Plain(char b) {
    if (line_.size() == kLineMax - 1) SoftBreak();
    line_.push_back(b);
    cr_ = false;
  }

  void LineBreak(char b) {
    // CRLF counts as one break.
    if (cr_ && b == '\n') {
      cr_ = false;
      return;
    }
    cr_ = b == '\r';
    CheckLastByte();
    line_ += "\r\n";
    Flush();
  }

  void Escaped(char b) {
    // The escape must stay whole and leave column 76 free for a soft break's "=": at 72 characters
    // it fills the line to 75, at 73 it goes to a new line.
    if (kLineMax - 1 - line_.size() < 3) SoftBreak();
    auto u = static_cast<unsigned char>(b);
    line_.push_back('=');
    line_.push_back(kHex[u >> 4]);
    line_.push_back(kHex[u & 0x0f]);
  }

  // A blank at the end of a line would be lost in transport: encode it.
  void CheckLastByte() {
    if (line_.empty() || !IsBlank(line_.back())) return;
    char b = line_.back();
    line_.pop_back();
    Escaped(b);
  }

  void SoftBreak() {
    line_ += "=\r\n";
    Flush();
  }

  void Flush() {
    out_ += line_;
    line_.clear();
  }

  std::string out_;
  std::string line_;
  bool cr_ = false;
};

}  // namespace

std::string Encode(std::string_view text) {
  Encoder e;
  for (char b : text) e.Byte(b);
  return e.Finish();
}

}  // namespace veltrix::quotedprintable
