#pragma once
// The knowledge pipeline: a text file cut into chunks (a recursive character splitter),
// embedded by an Ollama server and written into a Qdrant collection; the chunks closest to a
// question; and an Ollama model's answer over them.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::apps::llm {

struct ChunkDoc {
  std::string content;
  json::Json metadata = json::Json::object();
  float score = 0;
};

// The splitter on a text: separators "\n\n", "\n", " ", "" in that order, lengths in code
// points, separators not kept, pieces merged up to size with up to overlap carried over.
std::vector<std::string> SplitText(const std::string& text, int64_t size, int64_t overlap);
Result<std::vector<ChunkDoc>> TextToChunks(const std::string& path, int64_t size, int64_t overlap);
// Fills the collection (made when the server does not list it) with the file's chunks.
Status TextToEmbedding(const std::string& path, int64_t size, int64_t overlap, const std::string& collection,
                       const std::string& qdrant_url, const std::string& ollama_url);

struct Store {
  std::string collection;
  std::string qdrant_url;
  std::string ollama_url;
};
Result<Store> GetStore(const std::string& collection, const std::string& qdrant_url, const std::string& ollama_url);
// At most k chunks scoring at least 0.8, best first.
Result<std::vector<ChunkDoc>> UseRetriaver(const Store& store, const std::string& question, int64_t k);

struct OllamaModel {
  std::string model;
  std::string server;
};
Result<OllamaModel> GetOllamaModel(const std::string& model, const std::string& ollama_url);
// The prompt of the question-answer step over the documents.
std::string QAPrompt(const std::vector<ChunkDoc>& docs, const std::string& question);
Result<std::string> GetQAAnswer(const OllamaModel& model, const std::vector<ChunkDoc>& docs,
                                const std::string& question);

// Deletes the user's rows among the ids and then their collections (a collection's failure
// is logged, not answered).
void DeleteKnowledge(const std::string& user, const std::vector<int64_t>& ids);

}  // namespace vireon::apps::llm
