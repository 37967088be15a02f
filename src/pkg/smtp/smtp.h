#pragma once
// Sending one mail over SMTP (libcurl): implicit TLS when asked (port 465), else STARTTLS
// whenever the server offers it. The login takes CRAM-MD5, then PLAIN, then LOGIN; PLAIN and
// LOGIN only inside TLS, so on a plain connection only CRAM-MD5 logs in. Certificates are
// checked against the host, with the setting TrustedCaFile's authorities when it is set.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace vireon::smtp {

struct Server {
  std::string host;
  int64_t port = 25;
  bool implicit_tls = false;  // TLS from the first byte (port 465)
  std::string user;           // empty: no login
  std::string password;
  std::chrono::milliseconds connect_timeout{10000};
  // The whole send; past it the answer is "timeout".
  std::chrono::milliseconds send_timeout{10000};
};

struct Attachment {
  std::string name;  // the base name the mail shows
  std::string bytes;
};

struct Mail {
  std::string from;
  std::string from_name;  // shown beside the address, header-encoded
  std::string to;
  std::string subject;
  std::string html;
  std::vector<Attachment> attachments;
};

// The message text (headers and MIME body, CRLF line ends); addresses holding control
// characters, spaces or no "@" are refused.
Result<std::string> BuildMessage(const Mail& mail, const std::string& message_id_domain = "vireon");
// "=?UTF-8?B?...?=" for a text with anything outside printable ASCII, else the text.
std::string EncodeHeaderWord(const std::string& text);
Status CheckAddress(const std::string& address);

// Sends it; "timeout" when the send took longer than the server's send_timeout.
Status Send(const Server& server, const Mail& mail);

}  // namespace vireon::smtp
