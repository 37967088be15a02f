/*
 * Gathers the rows of the five node files into one list, built on first use and kept, and holds
 * the time limits shared by the nodes.
 */
#include "apps/web/web.h"

#include <vector>

namespace vireon::apps::web {

WebLimits& Limits() {
  static WebLimits limits;
  return limits;
}

std::span<const base::NodeType> WebApps() {
  static const std::vector<base::NodeType> rows = [] {
    std::vector<base::NodeType> all;
    for (auto file : {ApiRequestNodes(), HtmlExtractNodes(), ScreenshotNodes(), ChartNodes(), FeedNodes()}) {
      all.insert(all.end(), file.begin(), file.end());
    }
    return all;
  }();
  return rows;
}

}  // namespace vireon::apps::web
