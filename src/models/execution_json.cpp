// The one place the run record's codec is made (declared in models/execution.h).

#include "models/execution.h"

namespace vireon::json {

void Write(Writer& w, const models::Execution& v) { Write<models::Execution>(w, v); }
bool Read(const Json& j, models::Execution* out, ReadError* err) {
  return Read<models::Execution>(j, out, err);
}

}  // namespace vireon::json
