#pragma once
// The knowledge-base and model endpoints under "/v1/rag": the language models a user may pick
// and the caller's own knowledge bases. Adding and updating embed the file, which can take
// minutes: that work runs on the background group and the answer is written when it ends.

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct RagController {
  static void ModelList(BaseController& c);
  static void KnowledgeList(BaseController& c);
  static void AddKnowledge(BaseController& c);
  static void UpdateKnowledge(BaseController& c);
  static void GetKnowledge(BaseController& c);
  static void DeleteKnowledge(BaseController& c);
};

}  // namespace vireon::controllers
