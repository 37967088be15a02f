/*
 * Joins the rows of the three cloud node families into one list, built on the first call and kept,
 * so returned spans stay valid.
 */
#include "apps/cloud/cloud.h"

#include <vector>

namespace vireon::apps::cloud {

std::span<const base::NodeType> CloudApps() {
  static const std::vector<base::NodeType> rows = [] {
    std::vector<base::NodeType> all;
    for (auto family : {DropboxNodes(), AsrNodes(), VoicePlaybackNodes()}) all.insert(all.end(), family.begin(), family.end());
    return all;
  }();
  return rows;
}

std::string AsciiJson(const base::Json& value) { return value.dump(-1, ' ', true); }

}  // namespace vireon::apps::cloud
