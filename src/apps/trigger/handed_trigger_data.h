#pragma once
// The trigger data a start hands, decoded, to its run's trigger node in this process: the
// published API builds its request snapshot's document beside the snapshot's text, and a run
// whose quick nodes run inside CreateExecution on the caller's thread takes that document as
// its trigger's output instead of parsing the text it has just been given. The node takes it
// only while the start holds it and only for exactly the text the run's record holds, so a
// document never stands for another text; any other read parses the text as before.
//
// Thread-safety: every member may be used from any thread; one entry per run at a time.

#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace vireon::apps::trigger {

// Offers doc as the decoding of text for the run uid while it lives, taken or not.
class HandedTriggerData {
 public:
  HandedTriggerData(std::string uid, std::string text, json::Json doc);
  ~HandedTriggerData();
  HandedTriggerData(const HandedTriggerData&) = delete;
  HandedTriggerData& operator=(const HandedTriggerData&) = delete;

 private:
  std::string uid_;
};

// The document offered for the run, once, when it was offered for exactly this text.
std::optional<json::Json> TakeHandedTriggerData(std::string_view uid, std::string_view text);

}  // namespace vireon::apps::trigger
