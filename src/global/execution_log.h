#pragma once
// Log lines of one execution: "[uid] [messages joined by one space] ## LocalIp", so that the
// lines of a run can be found by a text search across the logs of every node.
// Callable from any thread; each call writes one whole line.

#include <initializer_list>
#include <string_view>

#include "utils/logger.h"

namespace vireon::global {

// The messages are joined by the separator.
void WriteWorkflowLine(log::Level level, std::string_view uid,
                       std::initializer_list<log::Arg> messages, std::string_view separator = " ");

// The messages joined without separators, as a line built as one text reads; nothing is
// formatted when the level is off.
template <class... A>
void WorkflowJoined(log::Level level, std::string_view uid, const A&... parts) {
  if (!log::Enabled(level)) return;
  WriteWorkflowLine(level, uid, {log::Arg(parts)...}, "");
}
template <class... A>
void WorkflowInfo(std::string_view uid, const A&... messages) {
  if (!log::Enabled(log::Level::kInfo)) return;
  WriteWorkflowLine(log::Level::kInfo, uid, {log::Arg(messages)...});
}
template <class... A>
void WorkflowWarn(std::string_view uid, const A&... messages) {
  if (!log::Enabled(log::Level::kWarn)) return;
  WriteWorkflowLine(log::Level::kWarn, uid, {log::Arg(messages)...});
}
template <class... A>
void WorkflowError(std::string_view uid, const A&... messages) {
  if (!log::Enabled(log::Level::kError)) return;
  WriteWorkflowLine(log::Level::kError, uid, {log::Arg(messages)...});
}
template <class... A>
void WorkflowDebug(std::string_view uid, const A&... messages) {
  if (!log::Enabled(log::Level::kDebug)) return;
  WriteWorkflowLine(log::Level::kDebug, uid, {log::Arg(messages)...});
}

}  // namespace vireon::global
