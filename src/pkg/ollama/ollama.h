#pragma once
// An Ollama server at a base address the user gives: generation, the local model list and
// embeddings. Only http and https addresses are asked; a status other than 2xx, or an
// "error" member of the reply, is an error with the server's text.

#include <string>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::ollama {

inline constexpr int64_t kConnectMs = 10000;
inline constexpr int64_t kCallMs = 600000;
// The embedding model of the knowledge bases; the model list leaves it out.
inline constexpr const char* kEmbeddingModel = "nomic-embed-text:latest";
inline constexpr size_t kEmbedBatch = 32;

// The base address as it will be asked: an error unless it parses as an http or https URL.
Result<std::string> ServerBase(const std::string& server_url);

// POST <server>/api/generate {"model", "prompt", "stream": false}; the reply record with the
// keys of a generate answer (missing ones empty).
Result<json::Json> GenerateCompletion(const std::string& model, const std::string& prompt,
                                      const std::string& server_url);

// The "model" of every entry of GET <server>/api/tags but the embedding model, in order.
Result<std::vector<std::string>> ListLocalModels(const std::string& server_url);

// One vector per text, in order, through <server>/api/embed with the embedding model, in
// batches; a reply with another number of vectors is an error.
Result<std::vector<std::vector<float>>> Embed(const std::string& server_url, const std::vector<std::string>& texts);

}  // namespace vireon::ollama
