#pragma once
// A small HTML template renderer: "{{Name}}" writes the named value, HTML-escaped (the values
// of pages and mails come from outside); "{{#List}}...{{/List}}" repeats its body once per
// item of a list (an object item's keys come first in its body, "{{.}}" is the item itself),
// once for true or a non-empty text, never for an absent, false or empty value. Unknown names
// write nothing.

#include <string>
#include <string_view>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::utils {

// Fails on a section left open or closed without its opening.
Result<std::string> RenderHtmlTemplate(std::string_view tpl, const json::Json& data);
std::string HtmlEscape(std::string_view text);

// The text of the template "views/<name>" of the working folder; the executable's copy is
// written there first when the file is missing. "" when neither exists.
std::string ReadView(const std::string& name);

}  // namespace vireon::utils
