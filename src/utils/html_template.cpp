/*
 * Expands a template against a JSON document directly from the template's text, without building a
 * parsed form. RenderHtmlTemplate makes the document the outermost scope of a Renderer, whose
 * Render copies plain text, writes values and calls itself for each section. These nested calls
 * share the output, the scope stack and one position in the template. ReadView is separate and
 * supplies template text from disk or from the embedded copy.
 */
#include "utils/html_template.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "utils/embedded.h"

namespace vireon::utils {
namespace {

// The scopes point into the caller's document, which must stay unchanged while rendering.
struct Renderer {
  std::string out;
  std::vector<const json::Json*> scopes;  // innermost last

  const json::Json* Lookup(std::string_view name) const {
    // Needs at least one scope; RenderHtmlTemplate pushes the document before the first call.
    if (name == ".") return scopes.back();
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      const json::Json& s = **it;
      // Items that are plain texts or numbers have no keys, so the search goes on to the scopes
      // around them.
      if (!s.is_object()) continue;
      auto found = s.find(std::string(name));
      // A key found with a null value ends the search too, and so hides an outer value of the same
      // name.
      if (found != s.end()) return &*found;
    }
    return nullptr;
  }

  void WriteValue(const json::Json* v) {
    if (v == nullptr || v->is_null()) return;
    if (v->is_string()) {
      out += HtmlEscape(v->get_ref<const std::string&>());
    } else {
      auto text = json::Dump(*v);
      out += HtmlEscape(text);
    }
  }

  // Renders tpl up to the end or to the closing tag of section; pos moves past it.
  Status Render(std::string_view tpl, size_t& pos, std::string_view section) {
    while (pos < tpl.size()) {
      size_t open = tpl.find("{{", pos);
      if (open == std::string_view::npos) {
        out.append(tpl.substr(pos));
        pos = tpl.size();
        break;
      }
      out.append(tpl.substr(pos, open - pos));
      size_t close = tpl.find("}}", open + 2);
      if (close == std::string_view::npos) return Status::Error("template: unclosed tag");
      // For "Hi {{ Name }}!" open is 3 and close is 11, so the tag is " Name ", trimmed below to
      // "Name", and pos becomes 13.
      std::string_view tag = tpl.substr(open + 2, close - open - 2);
      while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
      while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
      pos = close + 2;
      if (!tag.empty() && tag.front() == '/') {
        // Sections must close in the reverse order of their opening: "{{#A}}{{#B}}{{/A}}" fails
        // here.
        if (tag.substr(1) != section) return Status::Error("template: unexpected close tag");
        return {};
      }
      if (!tag.empty() && tag.front() == '#') {
        std::string_view name = tag.substr(1);
        const json::Json* v = Lookup(name);
        std::vector<const json::Json*> items;
        // A list gives one round per item, other values at most one. A number counts even when it
        // is 0.
        if (v != nullptr && v->is_array()) {
          for (const auto& item : *v) items.push_back(&item);
        } else if (v != nullptr && ((v->is_boolean() && v->get<bool>()) ||
                                    (v->is_string() && !v->get_ref<const std::string&>().empty()) ||
                                    v->is_number() || (v->is_object() && !v->empty()))) {
          items.push_back(v);
        }
        const size_t body = pos;
        const size_t kept = out.size();
        // Rendered once even without items, to find the section's end; that text is dropped.
        if (items.empty()) {
          // A null scope has no keys, so names in the dropped body still resolve outwards, and
          // "{{.}}" finds null. Template errors inside it still fail the render.
          static const json::Json kNull;
          scopes.push_back(&kNull);
          Status s = Render(tpl, pos, name);
          scopes.pop_back();
          if (!s.ok()) return s;
          out.resize(kept);
          continue;
        }
        for (const json::Json* item : items) {
          // Each round starts again at the body; after the last one pos is behind the closing tag,
          // where the outer loop goes on.
          pos = body;
          scopes.push_back(item);
          Status s = Render(tpl, pos, name);
          scopes.pop_back();
          if (!s.ok()) return s;
        }
        continue;
      }
      WriteValue(Lookup(tag));
    }
    // The text ended before the closing tag of this section; only the outermost call, with an
    // empty section, may end here.
    if (!section.empty()) return Status::Error("template: section left open");
    return {};
  }
};

}  // namespace

// Both kinds of quotes are replaced, so a value can also stand inside a quoted attribute. Text
// already escaped is escaped again: "&lt;" becomes "&amp;lt;".
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> RenderHtmlTemplate(std::string_view tpl, const json::Json& data) {
  Renderer r;
  r.scopes.push_back(&data);
  size_t pos = 0;
  if (Status s = r.Render(tpl, pos, ""); !s.ok()) return s;
  return std::move(r.out);
}

std::string ReadView(const std::string& name) {
  const std::string path = "views/" + name;
  std::error_code ec;
  // A file already there is left as it is, so a changed template wins over the embedded one.
  if (!std::filesystem::exists(path, ec)) {
    if (const std::string_view* embedded = FindEmbedded(path)) {
      std::filesystem::create_directories("views", ec);
      // The unnamed stream closes at the end of this statement, so the text is written out before
      // the file is opened for reading below.
      std::ofstream(path, std::ios::binary) << *embedded;
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vireon::utils
