#pragma once
// One HTTP exchange with an outside service, bounded in time as a whole. Error texts never
// carry the URL: bot tokens travel in paths.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

struct HttpAnswer {
  int64_t status = 0;
  std::string body;
};

struct HttpCall {
  std::string url;
  // Non-empty: a POST with these multipart form fields, in this order. Else a GET.
  std::vector<std::pair<std::string, std::string>> form;
  int64_t timeout_ms = 5000;
  // Set: the body is written to this file (created 0600) instead of HttpAnswer::body.
  std::string to_file;
};

Result<HttpAnswer> HttpExchange(const HttpCall& call);

}  // namespace vireon::models
