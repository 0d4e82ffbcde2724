// The verification mail: text and HTML bodies, both quoted-printable, in one
// multipart/alternative message.
#include <fmt/format.h>

#include "base/quotedprintable.h"
#include "foundation/userauth/providers/email_code.h"

namespace veltrix::providers {

// Turns a validity in nanoseconds into the wording both bodies use, so text and HTML show the same
// expiry. Zero or a negative value is worded as five minutes. A whole number of minutes is given
// in minutes and anything else in seconds: 600 s gives "10 minutes", while 90 s leaves a remainder
// of 30 s and gives "90 seconds".
ExpiryTexts formatVerificationExpiry(int64_t validity) {
  if (validity <= 0) validity = 5 * gotime::kMinute;
  if (validity % gotime::kMinute == 0 && validity >= gotime::kMinute) {
    int64_t m = validity / gotime::kMinute;
    if (m == 1) return {"1 minute", "1 分钟"};
    return {fmt::format("{} minutes", m), fmt::format("{} 分钟", m)};
  }
  // Integer division drops the fraction, so 1.9 s reads as "1 second". The singular is needed in
  // English only; the Chinese unit does not change.
  int64_t s = validity / gotime::kSecond;
  if (s == 1) return {"1 second", "1 秒"};
  return {fmt::format("{} seconds", s), fmt::format("{} 秒", s)};
}

// The plain-text alternative, with both languages in one body because the reader's language is not
// known here. The code goes in as it is, since plain text needs no escaping.
std::string buildVerificationEmailText(const std::string& code, int64_t validity) {
  ExpiryTexts e = formatVerificationExpiry(validity);
  const std::string lines[] = {
      "Veltrix Verification Code",
      "",
      "Your verification code is: " + code,
      "Valid for " + e.en + ".",
      "Do not share this code with anyone.",
      "",
      "----------",
      "",
      "Veltrix 验证码",
      "",
      "您的验证码是：" + code,
      "有效期：" + e.zh + "。",
      "请勿将验证码泄露给任何人。",
      "",
      "If you did not request this code, you can safely ignore this email.",
      "如果这不是您的操作，请直接忽略此邮件。",
  };
  std::string out;
  // Newlines go between the lines and not after the last one; buildVerificationEmailMessage adds
  // the line break that ends the part.
  for (size_t i = 0; i < std::size(lines); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

// Our mark: a rounded square with a "V" stroke, drawn inline so no image
// is fetched by the mail reader.
constexpr const char* kLogoSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="36" height="36" viewBox="0 0 36 36" role="img" aria-label="Veltrix">)"
    R"(<rect x="1" y="1" width="34" height="34" rx="9" fill="#1d4ed8" stroke="#93c5fd" stroke-width="2"/>)"
    R"(<path d="M10 11 L18 26 L26 11" fill="none" stroke="#ffffff" stroke-width="3.5" stroke-linecap="round" stroke-linejoin="round"/>)"
    R"(</svg>)";

// Works in one pass over the input, so the ampersand of an entity just written is never escaped
// again: "R&D" becomes "R&amp;D". Bytes of multi-byte UTF-8 characters never equal these ASCII
// characters and pass through unchanged.
std::string HTMLEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Layout uses nested tables and inline styles because many mail readers ignore style sheets and
// modern layout rules. The code and the support line come from the caller and are escaped; the
// expiry texts are built here from numbers and fixed words, so they go in directly.
std::string buildVerificationEmailHTML(const std::string& code, int64_t validity, const std::string& supportContact) {
  ExpiryTexts e = formatVerificationExpiry(validity);
  // Escaped once and used in three places below: the preview line, the large code box and the
  // Chinese notice. Use this copy, not the raw argument, for any further place.
  const std::string c = HTMLEscape(code);
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  h += "<title>Veltrix Verification Code</title>\n</head>\n";
  h += "<body style=\"margin:0;padding:0;background-color:#eef2f7;font-family:-apple-system,'Segoe UI',Helvetica,Arial,sans-serif;color:#0f172a;\">\n";
  // Hidden in the opened mail, but many mail readers show the first text of the body as the
  // preview in the message list, so the code can be read there.
  h += "<div style=\"display:none;max-height:0;overflow:hidden;opacity:0;\">Your Veltrix verification code is " + c +
       ". It expires in " + e.en + ".</div>\n";
  // The outer table paints the page background and centres the inner one, which fills narrow
  // screens and stops growing at 640 pixels.
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"background-color:#eef2f7;padding:32px 12px;\">\n<tr><td align=\"center\">\n";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"max-width:640px;background-color:#ffffff;border-radius:16px;overflow:hidden;\">\n";
  // header
  h += "<tr><td style=\"background:#0f172a;background-image:linear-gradient(135deg,#0f172a 0%,#1e3a8a 60%,#2563eb 100%);padding:32px 36px;color:#ffffff;\">\n";
  h += "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr>\n";
  // The explicit std::string is needed because two C strings cannot be joined with +.
  h += std::string("<td style=\"vertical-align:middle;padding-right:12px;\">") + kLogoSVG + "</td>\n";
  h += "<td style=\"vertical-align:middle;\"><div style=\"font-size:18px;font-weight:700;letter-spacing:0.5px;\">Veltrix</div>"
       "<div style=\"font-size:12px;color:#bfdbfe;\">Secure Access</div></td>\n";
  h += "</tr></table>\n";
  h += "<div style=\"margin-top:20px;\"><span style=\"display:inline-block;padding:4px 12px;border-radius:999px;background-color:rgba(255,255,255,0.14);font-size:12px;color:#e0e7ff;\">Brand Verified Email</span></div>\n";
  h += "<h1 style=\"margin:16px 0 8px;font-size:26px;line-height:1.3;font-weight:700;\">Verification code</h1>\n";
  h += "<p style=\"margin:0;font-size:15px;line-height:1.6;color:#dbeafe;\">Use the code below to continue signing in to Veltrix. This code expires in " +
       e.en + ".</p>\n";
  h += "</td></tr>\n";
  // body
  h += "<tr><td style=\"padding:32px 36px;\">\n";
  h += "<div><span style=\"display:inline-block;padding:4px 12px;border-radius:999px;background-color:#e0e7ff;font-size:12px;color:#1e3a8a;\">Veltrix ID verification</span></div>\n";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"margin-top:20px;background-color:#f8fafc;border:1px solid #e2e8f0;border-radius:12px;\">\n";
  h += "<tr><td align=\"center\" style=\"padding:24px;\">\n";
  h += "<div style=\"font-size:13px;color:#64748b;text-transform:uppercase;letter-spacing:1px;\">One-time code</div>\n";
  // The gaps between the digits come from letter-spacing alone, so a copied code contains no
  // spaces.
  h += "<div style=\"margin:12px 0;font-size:36px;font-weight:800;letter-spacing:10px;color:#0f172a;font-family:'SFMono-Regular',Menlo,Consolas,monospace;\">" +
       c + "</div>\n";
  h += "<span style=\"display:inline-block;padding:4px 12px;border-radius:999px;background-color:#dcfce7;font-size:12px;color:#166534;\">Valid for " +
       e.en + "</span>\n";
  h += "</td></tr></table>\n";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"margin-top:20px;background-color:#fff7ed;border:1px solid #fed7aa;border-radius:12px;\">\n";
  h += "<tr><td style=\"padding:16px 20px;font-size:14px;line-height:1.7;color:#7c2d12;\">\n";
  h += "<div style=\"font-weight:700;margin-bottom:4px;\">安全提示</div>\n";
  h += "您的验证码是 <strong>" + c + "</strong>，有效期 " + e.zh + "。请勿将验证码泄露给任何人。\n";
  h += "</td></tr></table>\n";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"margin-top:20px;background-color:#0f172a;border-radius:12px;\">\n";
  h += "<tr><td style=\"padding:16px 20px;font-size:13px;line-height:1.6;color:#cbd5e1;\">\n";
  h += "<div style=\"font-weight:700;color:#ffffff;margin-bottom:4px;\">Why this email looks different</div>\n";
  h += "Security emails from Veltrix carry our signed brand style, so you can tell a genuine message from an imitation.\n";
  h += "</td></tr></table>\n";
  h += "</td></tr>\n";
  // footer
  h += "<tr><td style=\"padding:20px 36px 28px;border-top:1px solid #e2e8f0;font-size:12px;line-height:1.7;color:#64748b;\">\n";
  h += "<div>If you did not request this email, no action is required.</div>\n";
  h += "<div>This is an automated security email from Veltrix.</div>\n";
  h += "<div style=\"margin-top:8px;font-weight:700;color:#0f172a;\">Veltrix</div>\n";
  h += "<div>Secure identity and remote workspace access.</div>\n";
  // Only the HTML body carries the support line; the plain-text body has none.
  h += "<div>" + HTMLEscape(supportContact) + "</div>\n";
  h += "</td></tr>\n";
  // Closes the inner table, then the outer cell, row and table, in the reverse of the order they
  // were opened.
  h += "</table>\n</td></tr>\n</table>\n</body>\n</html>\n";
  return h;
}

Result<std::string> buildVerificationEmailMessage(const EmailCodeConfig& cfg, const std::string& to,
                                                  const std::string& code, const gotime::Time& now,
                                                  const std::string& supportContact) {
  // The encoder cannot fail on in-memory text; the error texts are kept for
  // an encoder that writes elsewhere.
  std::string text = quotedprintable::Encode(buildVerificationEmailText(code, cfg.ExpiryTime));
  // Quoted-printable turns the UTF-8 Chinese text and the long HTML lines into short ASCII lines,
  // as mail transport expects. An equals sign in an attribute is therefore sent as "=3D".
  std::string html = quotedprintable::Encode(buildVerificationEmailHTML(code, cfg.ExpiryTime, supportContact));
  // The boundary must not occur as a delimiter line inside either body. It depends only on the
  // given time, so a fixed clock yields a repeatable message: 42 ns gives "veltrix-alt-42".
  std::string boundary = fmt::format("veltrix-alt-{}", gotime::UnixNano(now));
  std::string m;
  m += "From: " + cfg.FromAddr + "\r\n";
  m += "To: " + to + "\r\n";
  m += "Subject: Veltrix Verification Code\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
  // The empty line ends the message headers; a header added after it would become body text.
  m += "\r\n";
  m += "--" + boundary + "\r\n";
  // Plain text comes first because readers pick the last alternative they can display; swapping
  // the parts would make them prefer the text over the HTML.
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  m += text + "\r\n";
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  m += html + "\r\n";
  // The two trailing dashes mark the final boundary, after which no further part is expected.
  m += "--" + boundary + "--\r\n";
  return m;
}

}  // namespace veltrix::providers
