#pragma once
// Web nodes: "api-request" (one HTTP request), "html-extract" (a page as a table),
// "webpage-screenshot" (a whole-page picture stored among the run's files),
// "json-to-echarts" (a chart rendered by the chart script, stored the same way) and
// "read-rss-feed" (one feed as a record).

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "base/node_type.h"

namespace vireon::apps::web {

// The node-type rows of this family.
std::span<const base::NodeType> WebApps();

// Time limits of the fetches and the browser run, in milliseconds; tests shorten them.
struct WebLimits {
  std::atomic<int64_t> page_fetch_ms{60000};   // html-extract's page
  std::atomic<int64_t> preview_ms{10000};      // the screenshot's preview fetch
  std::atomic<int64_t> browser_ms{90000};      // the whole browser run of a screenshot
  std::atomic<int64_t> chart_ms{30000};        // the chart script's run
};
WebLimits& Limits();

// Where the chart node works; tests give it folders of their own.
struct ChartFolders {
  std::string work;   // the chart script's folder, where it runs ("": the server's working folder)
  std::string files;  // holds the data file and "files/" for the chart ("": the executable's folder)
};
void SetChartFolders(ChartFolders folders);

// The page title as a screenshot file name ("" when nothing of it remains).
std::string TitleFileName(const std::string& title);

// The rows of each node file.
std::span<const base::NodeType> ApiRequestNodes();
std::span<const base::NodeType> HtmlExtractNodes();
std::span<const base::NodeType> ScreenshotNodes();
std::span<const base::NodeType> ChartNodes();
std::span<const base::NodeType> FeedNodes();

}  // namespace vireon::apps::web
