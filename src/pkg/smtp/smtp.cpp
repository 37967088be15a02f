/*
 * Builds one MIME mail and hands it to an SMTP server through libcurl. Send first gets the text
 * from BuildMessage, which checks both addresses, then runs Attempt with TLS required. If that
 * ends in CURLE_USE_SSL_FAILED and implicit TLS was not asked for, a second Attempt uses a plain
 * connection with the login narrowed to CRAM-MD5. The server's replies are recorded on the way, so
 * that a refused login can be told from a mechanism that was not offered.
 */
#include "pkg/smtp/smtp.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <ctime>
#include <mutex>

#include "env/settings.h"
#include "utils/crypto.h"

namespace vireon::smtp {
namespace {

// Base64 in lines of 76 characters, as MIME bodies carry it.
std::string Base64Lines(const std::string& bytes) {
  const std::string flat = utils::Base64Encode(bytes);
  std::string out;
  // append stops at the end of flat: 100 characters give one line of 76 and one of 24. Empty input
  // gives no line.
  for (size_t i = 0; i < flat.size(); i += 76) out.append(flat, i, 76).append("\r\n");
  return out;
}

// Line breaks and tabs lie below 0x20, so a text that passes cannot break out of its header line.
// An empty text passes.
bool PlainAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// A file name parameter: quoted ASCII, or RFC 2231's UTF-8 form.
std::string FileNameParam(const std::string& name) {
  std::string quoted;
  bool plain = PlainAscii(name);
  for (char c : name) {
    // These two would need escaping between quotes, so such a name takes the encoded form although
    // it is ASCII.
    if (c == '"' || c == '\\') plain = false;
  }
  if (plain) return "filename=\"" + name + "\"";
  std::string encoded = "filename*=UTF-8''";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    // Works on bytes, not characters: a space (0x20) becomes %20, and a multi-byte character
    // becomes several such groups.
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(hex[c >> 4]);
      encoded.push_back(hex[c & 15]);
    }
  }
  return encoded;
}

std::string DateHeader() {
  std::time_t now = std::time(nullptr);
  // Filled in UTC, which is why the offset below can be a fixed +0000.
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// The position within one upload. The text is borrowed and must outlive the transfer.
struct Reader {
  const std::string* text;
  size_t off = 0;
};

// Returning 0 tells libcurl that the upload is complete. With 100 bytes left and room for 64, the
// calls return 64, 36 and then 0.
size_t Read(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reader*>(user);
  const size_t take = std::min(size * n, r->text->size() - r->off);
  std::memcpy(buf, r->text->data() + r->off, take);
  r->off += take;
  return take;
}

// Without a write callback libcurl would print to standard output; the full count reports the data
// as taken.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Collects the server's replies (the EHLO's lines among them).
int Replies(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Only received protocol lines are kept; the sent side, login lines included, is passed over.
  if (type == CURLINFO_HEADER_IN) static_cast<std::string*>(user)->append(data, size);
  return 0;
}

// Whether the EHLO offered a login of that mechanism.
bool Offers(const std::string& replies, const std::string& mechanism) {
  size_t at = 0;
  // Looks from each AUTH to the end of its line, then goes on from there. A last line without a
  // break sets at to npos, which ends the loop.
  while ((at = replies.find("AUTH", at)) != std::string::npos) {
    const size_t end = replies.find('\n', at);
    if (replies.substr(at, end - at).find(mechanism) != std::string::npos) return true;
    at = end;
  }
  return false;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One attempt: TLS required (STARTTLS, or implicit), with the mechanisms allowed there, or
// a plain connection, where only CRAM-MD5 may carry the password.
CURLcode Attempt(const Server& s, const Mail& mail, const std::string& message, bool tls, char* error,
                 std::string* replies) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return CURLE_FAILED_INIT;
  CURL* c = curl.get();
  const std::string url = std::string(s.implicit_tls ? "smtps://" : "smtp://") + s.host + ":" + std::to_string(s.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.send_timeout.count()));
  // CURLUSESSL_ALL makes the transfer fail with CURLE_USE_SSL_FAILED when the connection cannot be
  // upgraded, the result Send needs before it tries a plain one.
  if (!s.implicit_tls) curl_easy_setopt(c, CURLOPT_USE_SSL, tls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
  if (!env::RunTimeCmdFlag.TrustedCaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, env::RunTimeCmdFlag.TrustedCaFile.c_str());
  if (!s.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
    // CRAM-MD5 answers a challenge with a digest, so the password itself does not cross a plain
    // connection.
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, tls ? "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN" : "AUTH=CRAM-MD5");
  }
  const std::string from = "<" + mail.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, ListFree> rcpt(curl_slist_append(nullptr, ("<" + mail.to + ">").c_str()));
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  Reader reader{&message};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &Read);
  curl_easy_setopt(c, CURLOPT_READDATA, &reader);
  // Turns the transfer into a mail whose text comes from Read. No size is given, so Read's 0 marks
  // the end.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Replies);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, replies);
  // libcurl calls the debug callback only in verbose mode; without this line replies would stay
  // empty.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  return curl_easy_perform(c);
}

}  // namespace

std::string EncodeHeaderWord(const std::string& text) {
  if (PlainAscii(text)) return text;
  return "=?UTF-8?B?" + utils::Base64Encode(text) + "?=";
}

Status CheckAddress(const std::string& address) {
  // Needs text on both sides of the first "@": "@x" and "a@" fail. The loop refuses characters
  // that could end the address early, since it is placed unescaped between "<" and ">" in the
  // headers and the envelope.
  const size_t at = address.find('@');
  bool ok = at != std::string::npos && at > 0 && at + 1 < address.size();
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == '"') ok = false;
  }
  if (!ok) return Status::Error("invalid mail address: " + address);
  return {};
}

Result<std::string> BuildMessage(const Mail& mail, const std::string& message_id_domain) {
  if (Status st = CheckAddress(mail.from); !st.ok()) return st;
  if (Status st = CheckAddress(mail.to); !st.ok()) return st;
  // Base64 text holds no underscore, so no encoded body line can be mistaken for this boundary.
  const std::string boundary = "=_" + utils::MD5(utils::UUID()).substr(0, 24);
  std::string m;
  m += "From: " + (mail.from_name.empty() ? "" : EncodeHeaderWord(mail.from_name) + " ") + "<" + mail.from + ">\r\n";
  m += "To: <" + mail.to + ">\r\n";
  // Always encoded: a subject with a line break must not start a header of its own.
  m += "Subject: =?UTF-8?B?" + utils::Base64Encode(mail.subject) + "?=\r\n";
  m += "Date: " + DateHeader() + "\r\n";
  m += "Message-ID: <" + utils::UUID() + "@" + message_id_domain + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += Base64Lines(mail.html);
  for (const Attachment& a : mail.attachments) {
    m += "--" + boundary + "\r\n";
    m += "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n";
    m += "Content-Disposition: attachment; " + FileNameParam(a.name) + "\r\n\r\n";
    m += Base64Lines(a.bytes);
  }
  // The two closing dashes mark the end of the last part.
  m += "--" + boundary + "--\r\n";
  return m;
}

Status Send(const Server& server, const Mail& mail) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Built once for both attempts, so they carry the same Message-ID and Date.
  auto message = BuildMessage(mail);
  if (!message.ok()) return message.status();
  char error[CURL_ERROR_SIZE] = {};
  std::string replies;
  CURLcode code = Attempt(server, mail, *message, true, error, &replies);
  if (code == CURLE_USE_SSL_FAILED && !server.implicit_tls) {
    // No STARTTLS offered: the mail may go in the clear, but no password that travels
    // readable (PLAIN, LOGIN) does.
    error[0] = '\0';
    // Offers must judge only what the plain connection was offered.
    replies.clear();
    code = Attempt(server, mail, *message, false, error, &replies);
    // If CRAM-MD5 was offered and the login still failed, the credentials were refused, and
    // libcurl's own text below says so.
    if (code == CURLE_LOGIN_DENIED && !server.user.empty() && !Offers(replies, "CRAM-MD5")) {
      return Status::Error(
          "the SMTP server offers neither STARTTLS nor CRAM-MD5: the password is sent only over TLS");
    }
  }
  if (code == CURLE_OK) return {};
  if (code == CURLE_OPERATION_TIMEDOUT) return Status::Error("timeout");
  return Status::Error(std::string(curl_easy_strerror(code)) + (error[0] ? std::string(": ") + error : ""));
}

}  // namespace vireon::smtp
