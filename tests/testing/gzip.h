#pragma once
// Reads a gzip file whole, for tests of compressed output.

#include <string>

namespace vireon::testing {

// "" when the file cannot be read.
std::string ReadGzipFile(const std::string& path);

}  // namespace vireon::testing
