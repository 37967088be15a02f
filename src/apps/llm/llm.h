#pragma once
// Language-model nodes: "kimi" (the Kimi chat service with a credential's key), "ollama"
// (an Ollama server's generate call) and "knowledge-retrieval" (the chunks of a knowledge
// base closest to a question, optionally answered by an Ollama model).

#include <span>
#include <string>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::llm {

// The node-type rows of this family.
std::span<const base::NodeType> LlmApps();

// The rows of each node file.
std::span<const base::NodeType> KimiNodes();
std::span<const base::NodeType> OllamaNodes();
std::span<const base::NodeType> KnowledgeRetrievalNodes();

// The "kimi" node's record as JSON, without its key ("" for another node).
std::string KimiString(const base::IApp& app);

// A node's "input" parameter without the white space around it.
std::string InputText(const base::Json& params);

// Kimi's fixed system prompt.
extern const char* const kKimiSystemPrompt;

}  // namespace vireon::apps::llm
