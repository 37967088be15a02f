#pragma once
// A Qdrant vector database at a base address the user gives: collections of 768-dimension
// vectors compared by dot product, points holding one chunk each (payload "content" and
// "metadata"). Collection names go into the path as one percent-encoded segment. A status
// other than 2xx is an error with Qdrant's text, except a 404 of a delete (already gone).

#include <string>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::qdrant {

inline constexpr int64_t kConnectMs = 10000;
inline constexpr int64_t kCallMs = 600000;
inline constexpr int kDimensions = 768;

struct Point {
  std::vector<float> vector;
  std::string content;
  json::Json metadata = json::Json::object();
};

struct Hit {
  float score = 0;
  std::string content;
  json::Json metadata;
};

// The name as one path segment: everything but letters, digits, "-", "_" and "~" encoded.
std::string Segment(const std::string& name);

Result<std::vector<std::string>> ListCollections(const std::string& url);
Status CreateCollection(const std::string& name, const std::string& url);
Status DeleteCollection(const std::string& name, const std::string& url);
// One point per entry, each under a fresh UUID.
Status Upsert(const std::string& name, const std::string& url, const std::vector<Point>& points);
// At most limit points scoring at least threshold, best first.
Result<std::vector<Hit>> Search(const std::string& name, const std::string& url, const std::vector<float>& vector,
                                int64_t limit, float threshold);

}  // namespace vireon::qdrant
