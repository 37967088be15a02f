/*
 * Imitates three language-model services by giving each a FakeHttpServer whose handler routes on
 * path and method and replies in JSON. The Kimi and Ollama handlers keep no state and derive each
 * answer from the request alone. The Qdrant one keeps collections in memory behind a mutex, shared
 * by the connection threads and the accessors a test calls directly. Embeddings come from a
 * deterministic word hash, so a text embedded through one fake can be stored and searched in
 * another with repeatable scores.
 */
#include "testing/fake_llm.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

namespace vireon::testing {
namespace {

using nlohmann::json;

HttpResponse JsonReply(int status, const json& body) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound requires two characters after the percent sign; a "%" nearer the end is copied as
    // it is. "a%20b" becomes "a b".
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Counts words in 768 hashed slots and scales the result to length 1, so the dot product of two
// vectors is their cosine. Order and case of ASCII words do not matter. With "a a b" and two
// different slots the counts 2 and 1 are divided by the root of 5, giving about 0.89 and 0.45.
std::vector<float> BagOfWordsVector(const std::string& text) {
  std::vector<float> v(768, 0.f);
  std::string word;
  auto add = [&] {
    if (word.empty()) return;
    uint64_t h = 1469598103934665603ull;
    // Unsigned arithmetic wraps at 64 bits, so the hash is the same on each run. Two words that
    // fall on one slot simply add up.
    for (unsigned char c : word) h = (h ^ c) * 1099511628211ull;
    v[h % 768] += 1.f;
    word.clear();
  };
  for (unsigned char c : text) {
    // Bytes from 0x80 up count as letters, which keeps multi-byte UTF-8 characters inside their
    // word.
    if (std::isalnum(c) || c >= 0x80) word.push_back(static_cast<char>(std::tolower(c)));
    else add();
  }
  // Flushes a last word that no separator follows.
  add();
  float norm = 0;
  for (float x : v) norm += x * x;
  // A text without words keeps its all-zero vector; dividing by its norm would produce NaN.
  if (norm > 0) {
    norm = std::sqrt(norm);
    for (float& x : v) x /= norm;
  }
  return v;
}

FakeKimi::FakeKimi() {
  server_ = std::make_unique<FakeHttpServer>([](const HttpRequest& r) {
    auto auth = r.headers.count("authorization") ? r.headers.at("authorization") : "";
    // The key is checked before the route, so an unknown path with a bad key answers 401, not 404.
    if (auth != "Bearer sk-good" && auth != "Bearer sk-empty")
      return JsonReply(401, {{"error", {{"message", "Invalid Authentication"}, {"type", "invalid_authentication_error"}}}});
    if (r.path == "/v1/models") {
      // json::array is spelled out because nlohmann reads a braced list of pairs that start with
      // strings as an object.
      json perm = json::array({{{"id", "p"}, {"allow_sampling", true}}});
      json data = auth == "Bearer sk-good"
                      ? json::array({{{"id", "moonshot-v1-8k"}, {"permission", perm}},
                                     {{"id", "moonshot-v1-32k"}, {"permission", json::array()}},
                                     {{"id", "moonshot-v1-128k"}, {"permission", perm}}})
                      : json::array({{{"id", "moonshot-v1-8k"}, {"permission", json::array()}}});
      return JsonReply(200, {{"object", "list"}, {"data", data}});
    }
    if (r.path == "/v1/chat/completions" && r.method == "POST") {
      json body = json::parse(r.body, nullptr, false);
      // The user's text is taken from the second message, so a chat request must put one other
      // message before it.
      std::string user = body.is_object() ? body["messages"][1]["content"].get<std::string>() : "";
      if (user == "plain") return HttpResponse{200, {}, "not json at all"};
      if (user == "boom") return HttpResponse{500, {}, "upstream failure"};
      return JsonReply(200, {{"model", body["model"]},
                        {"choices", json::array({{{"message", {{"role", "assistant"}, {"content", "echo:" + user}}}}})}});
    }
    return JsonReply(404, {{"error", {{"message", "no route"}, {"type", "not_found"}}}});
  });
}

FakeOllama::FakeOllama() {
  server_ = std::make_unique<FakeHttpServer>([](const HttpRequest& r) {
    json body = json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
    // Answered before the body is looked at, so the model list does not depend on what was sent.
    if (r.path == "/api/tags")
      return JsonReply(200, {{"models", json::array({{{"name", "nomic-embed-text:latest"}, {"model", "nomic-embed-text:latest"}},
                                                {{"name", "nomic-embed-text"}, {"model", "nomic-embed-text"}},
                                                {{"name", "llama3:8b"}, {"model", "llama3:8b"}}})}});
    if (!body.is_object()) return JsonReply(400, {{"error", "bad body"}});
    // Checked ahead of the routes, so generate and embed both report the missing model in the same
    // way.
    if (body.value("model", "") == "missing") return JsonReply(404, {{"error", "model \"missing\" not found"}});
    if (r.path == "/api/generate")
      return JsonReply(200, {{"model", body["model"]}, {"response", body["prompt"]}, {"done", true}, {"eval_count", 3}});
    if (r.path == "/api/embed") {
      json vectors = json::array();
      // One vector per text, in the order of the input, so a caller can pair them by index.
      for (const auto& t : body["input"]) vectors.push_back(BagOfWordsVector(t.get<std::string>()));
      return JsonReply(200, {{"model", body["model"]}, {"embeddings", vectors}});
    }
    return JsonReply(404, {{"error", "404 page not found"}});
  });
}

FakeQdrant::FakeQdrant() {
  // The server can call Handle as soon as it exists, so it is made once the other members are
  // ready. Being declared last it is also destroyed first, which joins its threads while the mutex
  // and the maps still live.
  server_ = std::make_unique<FakeHttpServer>([this](const HttpRequest& r) { return Handle(r); });
}

HttpResponse FakeQdrant::Handle(const HttpRequest& r) {
  // Held for the whole request, so each one sees and changes the collections as a single step.
  std::lock_guard lock(mu_);
  std::string path = r.path.substr(0, r.path.find('?'));
  if (path == "/collections" && r.method == "GET") {
    json list = json::array();
    for (const auto& [name, _] : collections_) list.push_back({{"name", name}});
    return JsonReply(200, {{"result", {{"collections", list}}}, {"status", "ok"}});
  }
  const std::string prefix = "/collections/";
  if (!path.starts_with(prefix)) return JsonReply(404, {{"status", {{"error", "no route"}}}});
  std::string rest = path.substr(prefix.size());
  // Split first, decoded afterwards, so an encoded slash stays part of the name.
  // "/collections/a%20b/points/search" gives the name "a b" and the tail "/points/search".
  std::string seg = rest.substr(0, rest.find('/'));
  std::string tail = rest.size() > seg.size() ? rest.substr(seg.size()) : "";
  if (seg.find('/') != std::string::npos) return JsonReply(404, {{"status", {{"error", "no route"}}}});
  std::string name = PercentDecode(seg);
  json body = json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
  if (tail.empty() && r.method == "PUT") {
    // Comes before the duplicate check, so a refused create answers 400 even for an existing name
    // and changes nothing.
    if (refuse_create) return JsonReply(400, {{"status", {{"error", "Wrong input: refused"}}}});
    if (collections_.count(name)) return JsonReply(409, {{"status", {{"error", "already exists"}}}});
    collections_[name];
    // Keeps the vector settings as JSON text for CreatedWith. DELETE does not remove this record.
    created_with_[name] = body["vectors"].dump();
    return JsonReply(200, {{"result", true}, {"status", "ok"}});
  }
  if (tail.empty() && r.method == "DELETE") {
    if (!collections_.erase(name)) return JsonReply(404, {{"status", {{"error", "Not found: Collection"}}}});
    return JsonReply(200, {{"result", true}, {"status", "ok"}});
  }
  auto it = collections_.find(name);
  if (it == collections_.end()) return JsonReply(404, {{"status", {{"error", "Not found: Collection " + name}}}});
  if (tail == "/points" && r.method == "PUT") {
    for (const auto& p : body["points"]) {
      // Points are appended and their ids are not read, so sending the same point twice raises
      // PointCount by two.
      it->second.push_back({p["vector"].get<std::vector<float>>(), p["payload"]["content"].get<std::string>()});
    }
    return JsonReply(200, {{"result", {{"status", "completed"}}}, {"status", "ok"}});
  }
  if (tail == "/points/search" && r.method == "POST") {
    auto q = body["vector"].get<std::vector<float>>();
    // Without a threshold the very low default lets every ordinary score pass.
    float threshold = body.value("score_threshold", -1e9f);
    std::vector<std::pair<float, const Point*>> scored;
    for (const auto& p : it->second) {
      float s = 0;
      // For unit vectors this is the cosine. Query [1, 0] scores 0.6 against [0.6, 0.8] and 0
      // against [0, 1]; a threshold of 0.5 keeps the first only.
      for (size_t i = 0; i < q.size() && i < p.vector.size(); ++i) s += q[i] * p.vector[i];
      // Pointers into the collection stay valid because the lock prevents any append until the
      // reply is built.
      if (s >= threshold) scored.push_back({s, &p});
    }
    // Stable, so points with equal scores stay in insertion order and results are repeatable.
    std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first > b.first; });
    size_t limit = body.value("limit", 10);
    json result = json::array();
    for (size_t i = 0; i < scored.size() && i < limit; ++i)
      result.push_back({{"id", std::to_string(i)},
                        {"score", scored[i].first},
                        {"payload", {{"content", scored[i].second->content}, {"metadata", json::object()}}}});
    return JsonReply(200, {{"result", result}, {"status", "ok"}});
  }
  return JsonReply(404, {{"status", {{"error", "no route"}}}});
}

std::vector<std::string> FakeQdrant::Collections() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, _] : collections_) names.push_back(name);
  return names;
}

size_t FakeQdrant::PointCount(const std::string& collection) const {
  std::lock_guard lock(mu_);
  auto it = collections_.find(collection);
  // An unknown collection and an empty one both count 0; Collections() tells them apart.
  return it == collections_.end() ? 0 : it->second.size();
}

std::string FakeQdrant::CreatedWith(const std::string& collection) const {
  std::lock_guard lock(mu_);
  auto it = created_with_.find(collection);
  return it == created_with_.end() ? "" : it->second;
}

void FakeQdrant::AddPoint(const std::string& collection, Point p) {
  std::lock_guard lock(mu_);
  // Creates the collection when it is new, without a request or a creation record, so CreatedWith
  // stays "" for it.
  collections_[collection].push_back(std::move(p));
}

}  // namespace vireon::testing
