/*
 * Asks an Ollama server for completions, its model list and embeddings, keeping no state between
 * calls. Each request first passes the user's address through ServerBase, then goes through Call,
 * which turns transport failures, error replies and unreadable JSON into a Status. The three
 * functions then treat the reply differently: GenerateCompletion fills gaps with defaults,
 * ListLocalModels skips entries it cannot read, and Embed refuses a wrong number of vectors.
 */
#include "pkg/ollama/ollama.h"

#include <boost/url.hpp>

#include "models/http_exchange.h"

namespace vireon::ollama {
namespace {

Result<json::Json> Call(const std::string& method, const std::string& url, const json::Json* body) {
  // Kept in a named local because its address is passed on below; a null body sends none.
  const std::string text = body ? body->dump() : "";
  auto answer = models::HttpExchange(models::JsonApiCall(method, url, body ? &text : nullptr, kCallMs, kConnectMs));
  if (!answer.ok()) return answer.status();
  auto parsed = json::Parse(answer->body);
  // Looked at before the status, so a 404 with {"error": "no such model"} gives the server's own
  // text, and an error sent with status 200 is caught too.
  if (parsed.ok() && parsed->is_object() && parsed->contains("error")) {
    const auto& e = (*parsed)["error"];
    return Status::Error(e.is_string() ? e.get<std::string>() : e.dump());
  }
  // Comes before the parse result, so a 502 with an HTML page is reported by its status and first
  // 200 bytes, not as a JSON error.
  if (answer->status < 200 || answer->status >= 300)
    return Status::Error("ollama answered status " + std::to_string(answer->status) + ": " + answer->body.substr(0, 200));
  if (!parsed.ok()) return parsed.status();
  return std::move(*parsed);
}

}  // namespace

Result<std::string> ServerBase(const std::string& server_url) { return models::WebServiceBase(server_url); }

Result<json::Json> GenerateCompletion(const std::string& model, const std::string& prompt,
                                      const std::string& server_url) {
  auto base = ServerBase(server_url);
  if (!base.ok()) return base.status();
  // Without streaming the answer is one JSON object, which Call can parse whole.
  json::Json body = {{"model", model}, {"prompt", prompt}, {"stream", false}};
  auto r = Call("POST", *base + "/api/generate", &body);
  if (!r.ok()) return r.status();
  if (!r->is_object()) return Status::Error("ollama generate: the reply is not an object");
  // The record's keys, empty where the reply has none.
  json::Json out = {{"model", ""},          {"created_at", "0001-01-01T00:00:00Z"},
                    {"response", ""},       {"done", false},
                    {"total_duration", 0},  {"load_duration", 0},
                    {"prompt_eval_count", 0}, {"prompt_eval_duration", 0},
                    {"eval_count", 0},      {"eval_duration", 0}};
  // Runs over the record's keys, so other members of the reply are dropped. A null or a value of
  // another type keeps the default: "done": "yes" stays false.
  for (auto& [key, value] : out.items()) {
    auto it = r->find(key);
    if (it != r->end() && !it->is_null() && it->type_name() == value.type_name()) value = *it;
    else if (it != r->end() && it->is_number() && value.is_number()) value = *it;
  }
  return out;
}

Result<std::vector<std::string>> ListLocalModels(const std::string& server_url) {
  auto base = ServerBase(server_url);
  if (!base.ok()) return base.status();
  auto r = Call("GET", *base + "/api/tags", nullptr);
  if (!r.ok()) return r.status();
  std::vector<std::string> names;
  // A reply without a model list gives an empty list, not an error.
  if (!r->is_object() || !r->contains("models") || !(*r)["models"].is_array()) return names;
  for (const auto& m : (*r)["models"]) {
    if (!m.is_object()) continue;
    auto it = m.find("model");
    if (it == m.end() || !it->is_string()) continue;
    // Compared with its tag, so the same model under another tag stays in the list.
    if (it->get<std::string>() == kEmbeddingModel) continue;
    names.push_back(it->get<std::string>());
  }
  return names;
}

Result<std::vector<std::vector<float>>> Embed(const std::string& server_url, const std::vector<std::string>& texts) {
  auto base = ServerBase(server_url);
  if (!base.ok()) return base.status();
  std::vector<std::vector<float>> vectors;
  // 70 texts go out as 32, 32 and 6; no texts means no request and an empty result. A failure in a
  // later batch discards the vectors already collected.
  for (size_t at = 0; at < texts.size(); at += kEmbedBatch) {
    size_t end = std::min(texts.size(), at + kEmbedBatch);
    json::Json body = {{"model", kEmbeddingModel},
                       {"input", std::vector<std::string>(texts.begin() + at, texts.begin() + end)}};
    auto r = Call("POST", *base + "/api/embed", &body);
    if (!r.ok()) return r.status();
    auto it = r->is_object() ? r->find("embeddings") : r->end();
    // Vectors are matched to texts by position alone, so a batch with one too few or too many
    // would shift the later ones.
    if (it == r->end() || !it->is_array() || it->size() != end - at)
      return Status::Error("number of vectors from embedder does not match number of documents");
    for (const auto& v : *it) {
      if (!v.is_array()) return Status::Error("ollama embed: a vector is not a list");
      std::vector<float> vec;
      vec.reserve(v.size());
      // A component that is not a number becomes 0, which keeps the vector's length.
      for (const auto& x : v) vec.push_back(x.is_number() ? x.get<float>() : 0.f);
      vectors.push_back(std::move(vec));
    }
  }
  return vectors;
}

}  // namespace vireon::ollama
