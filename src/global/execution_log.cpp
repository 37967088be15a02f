/*
 * Writes a workflow log line of the form "[uid] [messages] ## address" directly into the logger's
 * buffer, after reserving room for the whole line once.
 */
#include "global/execution_log.h"

#include "global/identity.h"

namespace vireon::global {

void WriteWorkflowLine(log::Level level, std::string_view uid,
                       std::initializer_list<log::Arg> messages, std::string_view separator) {
  // The lambda captures nothing, so its inputs travel through the context pointer.
  struct Parts {
    std::string_view uid;
    std::initializer_list<log::Arg> messages;
    std::string_view separator;
  } parts{uid, messages, separator};
  log::WriteWith(
      level,
      [](log::LineBuilder& line, const void* context) {
        const auto& p = *static_cast<const Parts*>(context);
        // The 9 covers the fixed text: "[" is 1, "] [" is 3 and "] ## " is 5.
        size_t n = p.uid.size() + LocalIp.size() + 9;
        // Counts one separator more than is written, so `n` is an upper bound.
        for (const log::Arg& m : p.messages) n += m.text().size() + p.separator.size();
        char* out = line.Room(n);
        *out++ = '[';
        out = line.Put(out, p.uid);
        out = line.Put(out, "] [");
        bool first = true;
        for (const log::Arg& m : p.messages) {
          if (!first) out = line.Put(out, p.separator);
          out = line.Put(out, m.text());
          first = false;
        }
        out = line.Put(out, "] ## ");
        line.Advance(line.Put(out, LocalIp));
      },
      &parts);
}

}  // namespace vireon::global
