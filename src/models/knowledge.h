#pragma once
// Knowledge bases (table "knowledge"): an uploaded text file of a user tied to the vector
// collection its chunks were embedded into. The collections themselves are the knowledge
// pipeline's (apps/llm/rag.h); these operations touch only the rows.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

struct Knowledge {
  int64_t Id = 0;
  std::string User;
  std::string Name;
  std::string CollectionName;
  std::string FileId;
  std::string Sep;
  int64_t ChunkSize = 500;
  int64_t ChunkOverlap = 50;
  int64_t TopK = 3;
  double ScoreThreshold = 0.5;
  std::string DbServer;
  std::string Db;
  std::string LlmServer;
  std::string LlmModel;
  std::string CreateAt;
  std::string UpdateAt;
};

struct KnowledgePage {
  std::vector<Knowledge> list;
  int64_t total = 0;
};

Status RegisterKnowledgeModels();

// The new id.
Result<int64_t> AddKnowledge(const Knowledge& k);
// Writes every column of the row with k.Id and owner k.User (the creation time included).
Status UpdateKnowledge(const Knowledge& k);
// The user's row of that id; the store's not-found error otherwise.
Result<Knowledge> GetKnowledge(const std::string& user, int64_t id);
// The user's rows whose name contains the keyword ignoring case ("" : all), highest id
// first, limit rows (negative: all) from offset, and their count before paging. A failed
// row query gives an empty list.
KnowledgePage GetKnowledgeList(const std::string& user, const std::string& keyword, int64_t limit, int64_t offset);
// Deletes the user's rows among the ids, one by one; answers the rows deleted (whose
// collections the caller removes).
std::vector<Knowledge> DeleteKnowledgeRows(const std::string& user, const std::vector<int64_t>& ids);

}  // namespace vireon::models
