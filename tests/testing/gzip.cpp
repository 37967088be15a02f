/*
 * Inflates a file through zlib in 4096-byte pieces; a file without a gzip header comes back
 * unchanged.
 */
#include "testing/gzip.h"

#include <zlib.h>

namespace vireon::testing {

std::string ReadGzipFile(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

}  // namespace vireon::testing
