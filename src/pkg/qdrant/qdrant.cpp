/*
 * Turns collection and point operations into JSON requests to a Qdrant server and the answers back
 * into plain values. The public functions build a path and hand it to Call, which resolves the
 * base address, sends the request and makes an error of a refused status. Listing and searching
 * then pass the body through Decode and check each field's type before reading it, so well-formed
 * JSON of another shape yields fewer entries, not an error. No state is kept between calls.
 */
#include "pkg/qdrant/qdrant.h"

#include <boost/url.hpp>

#include "models/http_exchange.h"
#include "utils/crypto.h"
#include "utils/logger.h"

namespace vireon::qdrant {
namespace {

struct Reply {
  int64_t status = 0;
  std::string body;
};

// A null body sends a request without one. With missing_ok a 404 comes back as an ordinary Reply,
// which is how DeleteCollection succeeds on an absent collection.
Result<Reply> Call(const std::string& method, const std::string& url, const std::string& path,
                   const json::Json* body, bool missing_ok = false) {
  auto base = models::WebServiceBase(url);
  if (!base.ok()) return base.status();
  const std::string text = body ? body->dump() : "";
  auto answer =
      models::HttpExchange(models::JsonApiCall(method, *base + path, body ? &text : nullptr, kCallMs, kConnectMs));
  if (!answer.ok()) return answer.status();
  if ((answer->status < 200 || answer->status >= 300) && !(missing_ok && answer->status == 404)) {
    std::string text = answer->body;
    // A body such as {"status":{"error":"x"}} is reported as just x. Anything else, including text
    // that is not JSON, goes into the message unchanged.
    if (auto p = json::Parse(answer->body); p.ok() && p->is_object() && p->contains("status")) {
      const auto& s = (*p)["status"];
      if (s.is_object() && s.contains("error") && s["error"].is_string()) text = s["error"].get<std::string>();
    }
    return Status::Error("qdrant answered status " + std::to_string(answer->status) + ": " + text);
  }
  return Reply{answer->status, std::move(answer->body)};
}

Result<json::Json> Decode(const Reply& r) {
  auto p = json::Parse(r.body);
  if (!p.ok()) return p.status();
  return std::move(*p);
}

}  // namespace

std::string Segment(const std::string& name) {
  // The dot is left out of the kept set on purpose of the path: "a/b" becomes "a%2Fb" and ".."
  // becomes "%2E%2E", so a name stays one segment.
  static constexpr auto kKeep = boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("-_~");
  boost::urls::encoding_opts opts;
  return boost::urls::encode(name, kKeep, opts);
}

Result<std::vector<std::string>> ListCollections(const std::string& url) {
  auto r = Call("GET", url, "/collections", nullptr);
  if (!r.ok()) return r.status();
  auto p = Decode(*r);
  if (!p.ok()) return p.status();
  std::vector<std::string> names;
  const json::Json* list = nullptr;
  if (p->is_object() && p->contains("result") && (*p)["result"].is_object() && (*p)["result"].contains("collections"))
    list = &(*p)["result"]["collections"];
  if (!list || !list->is_array()) return names;
  for (const auto& c : *list) {
    if (c.is_object() && c.contains("name") && c["name"].is_string()) names.push_back(c["name"].get<std::string>());
  }
  return names;
}

Status CreateCollection(const std::string& name, const std::string& url) {
  json::Json body = {{"vectors", {{"size", kDimensions}, {"distance", "Dot"}}}};
  auto r = Call("PUT", url, "/collections/" + Segment(name), &body);
  if (!r.ok()) return r.status();
  return {};
}

Status DeleteCollection(const std::string& name, const std::string& url) {
  auto r = Call("DELETE", url, "/collections/" + Segment(name), nullptr, true);
  if (!r.ok()) return r.status();
  log::Warn("delete qrant collection:", name, ", result:", r->body);
  return {};
}

Status Upsert(const std::string& name, const std::string& url, const std::vector<Point>& points) {
  // With no points nothing is sent, so the call succeeds without the server being reached.
  if (points.empty()) return {};
  json::Json list = json::Json::array();
  for (const Point& p : points) {
    // The id is new each time, so upserting the same chunk twice stores two points instead of
    // replacing one.
    list.push_back({{"id", utils::UUID()},
                    {"vector", p.vector},
                    {"payload", {{"content", p.content}, {"metadata", p.metadata}}}});
  }
  json::Json body = {{"points", std::move(list)}};
  // wait=true makes Qdrant answer after the points are applied, so a Search that follows can find
  // them.
  auto r = Call("PUT", url, "/collections/" + Segment(name) + "/points?wait=true", &body);
  if (!r.ok()) return r.status();
  return {};
}

Result<std::vector<Hit>> Search(const std::string& name, const std::string& url, const std::vector<float>& vector,
                                int64_t limit, float threshold) {
  json::Json body = {{"vector", vector}, {"limit", limit}, {"score_threshold", threshold}, {"with_payload", true}};
  auto r = Call("POST", url, "/collections/" + Segment(name) + "/points/search", &body);
  if (!r.ok()) return r.status();
  auto p = Decode(*r);
  if (!p.ok()) return p.status();
  std::vector<Hit> hits;
  if (!p->is_object() || !p->contains("result") || !(*p)["result"].is_array()) return hits;
  for (const auto& h : (*p)["result"]) {
    if (!h.is_object()) continue;
    Hit hit;
    // A hit without a numeric score keeps 0, so a threshold of 0.5 drops it below.
    if (h.contains("score") && h["score"].is_number()) hit.score = h["score"].get<float>();
    if (h.contains("payload") && h["payload"].is_object()) {
      const auto& pl = h["payload"];
      if (pl.contains("content") && pl["content"].is_string()) hit.content = pl["content"].get<std::string>();
      hit.metadata = pl.value("metadata", json::Json::object());
    }
    if (hit.score < threshold) continue;
    hits.push_back(std::move(hit));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  // A negative limit skips the cut; the test also keeps the cast to size_t from wrapping.
  if (limit >= 0 && hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
  return hits;
}

}  // namespace vireon::qdrant
