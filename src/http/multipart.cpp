/*
 * Reads a form body in one forward pass, with pos as the only cursor. ParseMultipartForm takes the
 * boundary from the Content-Type, finds the first delimiter, then alternates between header lines,
 * read by Line, and content, which runs up to the next delimiter. A break in this framing fails
 * the whole form, while a part that is not a named form field is merely dropped.
 */
#include "http/multipart.h"

#include <cctype>

#include "http/header_util.h"

namespace vireon::http {

namespace {

bool NoCaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

using detail::Trim;

// Reads one line ending in CRLF (or a lone LF) from body at *pos.
std::optional<std::string_view> Line(std::string_view body, size_t* pos) {
  auto lf = body.find('\n', *pos);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = body.substr(*pos, lf - *pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  *pos = lf + 1;
  return line;
}

}  // namespace

bool IsMultipartForm(std::string_view content_type) {
  return content_type.find("multipart/form-data") != std::string_view::npos;
}

std::optional<std::string> HeaderParam(std::string_view value, std::string_view param) {
  // The text before the first ";" is the value itself, such as "form-data", and is never taken for
  // a parameter.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = Trim(value.substr(i, eq - i));
    std::string v;
    size_t j = eq + 1;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        // A backslash makes the next character literal, so a quoted \" does not end the value; a
        // ";" inside the quotes does not either.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j]);
      }
      if (j < value.size()) ++j;  // the closing quote
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = std::string(Trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      // Without another ";" i becomes npos, which ends the loop.
      i = end;
    }
    if (NoCaseEqual(key, param)) return v;
  }
  return std::nullopt;
}

std::optional<std::vector<MultipartPart>> ParseMultipartForm(std::string_view content_type,
                                                             std::string_view body) {
  if (!IsMultipartForm(content_type)) return std::nullopt;
  auto boundary = HeaderParam(content_type, "boundary");
  // 70 characters is the longest boundary the multipart standard allows.
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  const std::string dash = "--" + *boundary;
  // The leading LF ties a delimiter to the start of a line; a CR before it is cut off with the
  // content below.
  const std::string delimiter = "\n" + dash;
  // The first delimiter may follow a preamble.
  size_t pos;
  // At the very start of the body no line break precedes the delimiter, so it is matched without
  // one.
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    auto first = body.find(delimiter);
    if (first == std::string_view::npos) return std::nullopt;
    pos = first + delimiter.size();
  }
  std::vector<MultipartPart> parts;
  for (;;) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    auto rest = Line(body, &pos);  // the remainder of the delimiter line: blanks only
    // This also refuses a line that merely begins like the delimiter: for the boundary "ab",
    // "--abc" leaves "c".
    if (!rest || !Trim(*rest).empty()) return std::nullopt;
    MultipartPart part;
    for (;;) {
      auto line = Line(body, &pos);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      part.headers.emplace(std::string(Trim(line->substr(0, colon))), std::string(Trim(line->substr(colon + 1))));
    }
    auto end = body.find(delimiter, pos);
    if (end == std::string_view::npos) return std::nullopt;
    // The CR belongs to the delimiter. For an empty field end is pos + 1 and data_end is pos, so
    // no data remains.
    size_t data_end = end > pos && body[end - 1] == '\r' ? end - 1 : end;
    part.data = std::string(body.substr(pos, data_end - pos));
    // Moved on before the checks below, so that a part dropped by continue is still passed.
    pos = end + delimiter.size();
    auto disposition = part.headers.find("Content-Disposition");
    if (disposition == part.headers.end()) continue;
    std::string_view d = disposition->second;
    if (!NoCaseEqual(Trim(d.substr(0, d.find(';'))), "form-data")) continue;
    auto name = HeaderParam(d, "name");
    if (!name || name->empty()) continue;
    part.name = *name;
    // An empty file name, as browsers send for a file input left blank, keeps the part as a plain
    // field.
    if (auto file = HeaderParam(d, "filename"); file && !file->empty()) {
      part.is_file = true;
      part.filename = std::move(*file);
    }
    parts.push_back(std::move(part));
  }
}

}  // namespace vireon::http
