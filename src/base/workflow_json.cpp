// The one place the graph records' codecs are made (declared in base/workflow.h). The explicit
// template arguments pick the record walkers of utils/json.h; nested records reach the
// overloads below through argument-dependent lookup.

#include "base/workflow.h"

namespace vireon::json {

void Write(Writer& w, const base::AppRuntimeData& v) { Write<base::AppRuntimeData>(w, v); }
void Write(Writer& w, const base::AppData& v) { Write<base::AppData>(w, v); }
void Write(Writer& w, const base::WorkflowData& v) { Write<base::WorkflowData>(w, v); }

bool Read(const Json& j, base::AppRuntimeData* out, ReadError* err) {
  return Read<base::AppRuntimeData>(j, out, err);
}
bool Read(const Json& j, base::AppData* out, ReadError* err) { return Read<base::AppData>(j, out, err); }
bool Read(const Json& j, base::WorkflowData* out, ReadError* err) {
  return Read<base::WorkflowData>(j, out, err);
}

}  // namespace vireon::json
