#pragma once
// The standard store's node-instance descriptions decoded (internal to the execution store):
// each kept with the "apps" text it is the reading of, by run and instance. A reader of a row
// whose text is the same takes the kept reading instead of parsing the text again; a row with
// any other text (written by another process of the cluster, by a statement that does not come
// through here, before a restart) is parsed as before. What a reader gets is therefore always
// its row's own text read: the memo saves parses and never answers for a row, so it needs no
// invalidation to stay correct, on SQLite or MySQL, with Redis or without, whichever process
// runs a run's jobs. The stored rows and their statements are unchanged.
//
// Filled by the standard run store with what this process writes (the description as its text
// reads back, json::ReadBack: no parse) and by the node-instance reader with what it parsed;
// a run's entries go when this process stores its end, and the oldest runs when too many are
// kept (runs that wait, or whose end another process stored).
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/workflow.h"
#include "utils/status.h"

namespace vireon::models::detail {

using DecodedApp = std::shared_ptr<const base::AppData>;

// Keeps the reading of text, which is the text of record (json::Dump or Marshal of it): the
// record as the text reads back; nothing when that cannot be told without the parse.
void KeepWrittenInstance(const std::string& execution_uid, const std::string& node_id, int64_t index,
                         int64_t loop_index, const std::string& text, const base::AppData& record);
// The reading kept for the instance when its text is text; null otherwise.
DecodedApp FindDecodedInstance(const std::string& execution_uid, const std::string& node_id, int64_t index,
                               int64_t loop_index, std::string_view text);
// The instance's text read: the kept reading when its text is text, else text parsed (and the
// reading kept when keep is set). The status of a text that does not parse.
Result<DecodedApp> DecodeInstance(const std::string& execution_uid, const std::string& node_id, int64_t index,
                                  int64_t loop_index, const std::string& text, bool keep);
// Drops the run's readings.
void DropDecodedRun(const std::string& execution_uid);
// Runs with readings kept (for tests).
size_t DecodedRunCount();

}  // namespace vireon::models::detail
