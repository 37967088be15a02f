#pragma once
// The feed trigger ("rss-trigger"): the scheduler runs the workflow on the node's "expr"; the
// node outputs the new items of its feeds (typed in, or from an OPML list one level deep),
// each item once per workflow.

#include <span>
#include <string>
#include <vector>

#include "base/node_type.h"

namespace vireon::apps::trigger {

// The "feeds" text as feeds: one document when it starts with "<" or "{"; else split at
// blanks, else line breaks, else ";", else ","; parts trimmed (separators too), empty ones
// dropped.
std::vector<std::string> SplitFeeds(const std::string& text);

// The row of "rss-trigger".
std::span<const base::NodeType> RssNodes();

}  // namespace vireon::apps::trigger
