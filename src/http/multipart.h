#pragma once
// A reader of "multipart/form-data" bodies: the parts in order, each with its header lines,
// its form name, its file name (empty for a plain field) and its content.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace vireon::http {

struct MultipartPart {
  Headers headers;       // the part's own header lines
  std::string name;      // the "name" of Content-Disposition
  std::string filename;  // its "filename" as sent (a path, maybe); "" for a field
  bool is_file = false;
  std::string data;
};

// Whether the Content-Type names a multipart form.
bool IsMultipartForm(std::string_view content_type);
// The parts of a form body; nullopt when the Content-Type has no boundary or the body does not
// follow it. Parts without a name are left out.
std::optional<std::vector<MultipartPart>> ParseMultipartForm(std::string_view content_type,
                                                             std::string_view body);

// The value of a header parameter ("boundary", "name", ...), unquoted; nullopt when absent.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view param);

}  // namespace vireon::http
