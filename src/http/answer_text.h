#pragma once

#include <optional>
#include <string>

#include "http/context.h"

namespace vireon::http {

// The bytes of an HTTP/1.1 answer, as the library's serializer writes them (status line with the
// standard reason, the headers in their order, then Connection: close when the connection ends
// and Content-Length), in one buffer: one write to the socket, and a small part of the
// serializer's work. Empty for what it leaves to the serializer: a status that may carry no body
// (1xx, 204, 304) and a handler's own Content-Length, Transfer-Encoding or Connection header.
std::optional<std::string> AnswerText(const Response& response, bool keep_alive);

}  // namespace vireon::http
