#pragma once
// The template vocabulary and status words shared by the whole server. The tables are built
// during static initialisation and never change, so any thread may read them without a lock.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vireon::utils {

// Engine names: a run of the "standard" engine is stored in the database, one of the
// "fast" engine in the process.
inline constexpr std::string_view kEngineFast = "fast";
inline constexpr std::string_view kEngineStandard = "standard";

// Status words. Executions use todo, doing, done, error, stop, stopping, pause, resume;
// node instances use todo, doing, done, error, ignore, cancel.
inline constexpr std::string_view kStatusTodo = "todo";
inline constexpr std::string_view kStatusDoing = "doing";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusStop = "stop";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusPause = "pause";
inline constexpr std::string_view kStatusResume = "resume";
inline constexpr std::string_view kStatusIgnore = "ignore";
// Withdrawn because another branch of the same event gateway went on first.
inline constexpr std::string_view kStatusCancel = "cancel";

// Template name -> display name: 73 node templates and 17 credential templates.
extern const std::map<std::string, std::string, std::less<>> TemplateMap;

// Exact, case-sensitive match against the keys of TemplateMap.
bool IsKnownTemplate(std::string_view name);
// "" for a name that is not in TemplateMap.
std::string TemplateDisplayName(std::string_view name);

}  // namespace vireon::utils
