#include "engine/resolver.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "engine/json_path.h"
#include "engine/path_util.h"
#include "global/execution_log.h"
#include "models/variable.h"
#include "utils/json.h"
#include "utils/logger.h"

namespace vireon::engine {
namespace {

bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// The characters an expression may hold between its braces.
bool IsExprChar(char c) { return IsWordChar(c) || IsSpace(c) || c == '.' || c == '-' || c == '*' || c == '#'; }

struct Match {
  size_t begin;  // at "{{"
  size_t end;    // after "}}"
};

// The first "{{...}}" of the value from `from` on; the next one is looked for from its end, so
// matches never overlap.
std::optional<Match> NextExpression(std::string_view v, size_t from) {
  while (true) {
    size_t at = v.find("{{", from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t i = at + 2;
    while (i < v.size() && IsExprChar(v[i])) ++i;
    if (v.compare(i, 2, "}}") == 0) return Match{at, i + 2};
    from = at + 1;
  }
}

using detail::AllDigits;

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool HasNegativeIndex(std::string_view x) {
  for (size_t at = x.find(".-"); at != std::string_view::npos; at = x.find(".-", at + 1)) {
    if (at + 2 < x.size() && x[at + 2] >= '0' && x[at + 2] <= '9') return true;
  }
  return false;
}

bool IsIterChar(char c) { return IsWordChar(c) || c == '|' || c == '-'; }

// The first match of: node-id characters, ".output", as few path characters as possible,
// ".*". Answers the match's length and start, or nullopt.
// Every start inside one run of node-id characters reaches the same end of the run, and every
// start up to where a failed search for ".*" stopped fails the same way, so the search goes on
// from there: one pass over x.
std::optional<std::pair<size_t, size_t>> FindIterator(std::string_view x) {
  constexpr std::string_view kOutput = ".output";
  if (x.find(".*") == std::string_view::npos) return std::nullopt;  // every match ends with it
  for (size_t s = 0; s < x.size(); ++s) {
    if (!IsIterChar(x[s])) continue;
    size_t i = s;
    while (i < x.size() && IsIterChar(x[i])) ++i;
    if (x.compare(i, kOutput.size(), kOutput) == 0) {
      for (i += kOutput.size(); i < x.size(); ++i) {
        if (x.compare(i, 2, ".*") == 0) return std::make_pair(s, i + 2 - s);
        if (!IsIterChar(x[i]) && x[i] != '.') break;
      }
    }
    s = i - 1;  // x[i] (if any) cannot start a match
  }
  return std::nullopt;
}

using DocFn = std::function<const std::string&()>;

// What expressions are resolved against: the query's answer for a path, and the text an
// expression of that path becomes (its answer's Text(), which a source may make without the
// answer).
class PathSource {
 public:
  virtual PathResult Query(std::string_view path) = 0;
  virtual void AppendText(std::string_view path, std::string* out) { out->append(Query(path).Text()); }

 protected:
  ~PathSource() = default;
};

// A JSON text of the runtime records.
class TextSource final : public PathSource {
 public:
  explicit TextSource(std::string_view document) : document_(document) {}
  PathResult Query(std::string_view path) override { return QueryJsonPath(document_, path); }

 private:
  std::string_view document_;
};

// Whether the writer can write the value: no NaN or infinite number, nothing binary.
bool Writable(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::number_float: return std::isfinite(v.get_ref<const double&>());
    case json::Json::value_t::binary:
    case json::Json::value_t::discarded: return false;
    case json::Json::value_t::array:
      for (const json::Json& e : v.get_ref<const json::Json::array_t&>()) {
        if (!Writable(e)) return false;
      }
      return true;
    case json::Json::value_t::object:
      for (const auto& [key, e] : v.get_ref<const json::Json::object_t&>()) {
        if (!Writable(e)) return false;
      }
      return true;
    default: return true;
  }
}

template <class T>
PathResult Written(const T& v) {
  return ValueResult(json::Dump(v));
}

// Appends Written(v).Text() of a value the records hold. A text in valid UTF-8 is its own
// answer (its written escapes, undone, give it back; an invalid byte would come back as
// U+FFFD), a whole number its digits, so none of them is written first.
void AppendTextOf(const json::Json& v, std::string* out) {
  switch (v.type()) {
    case json::Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      if (!json::detail::ValidUtf8(s)) break;
      out->append(s);
      return;
    }
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned: {
      char buf[24];
      auto res = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>())
                                        : std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out->append(buf, res.ptr);
      return;
    }
    case json::Json::value_t::number_float: {
      // The answer of a fraction is the fixed form of the number its shortest text reads back
      // as, which is the number itself; -0 is written "0", and whole numbers from 2^53 on are
      // written padded with zeros, so those two go the written way.
      const double d = v.get<double>();
      char buf[400];
      if (std::isfinite(d) && std::trunc(d) != d) {
        auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        if (res.ec == std::errc()) {
          out->append(buf, res.ptr);
          return;
        }
      }
      break;
    }
    case json::Json::value_t::boolean: out->append(v.get<bool>() ? "true" : "false"); return;
    case json::Json::value_t::null: return;
    default: break;
  }
  out->append(Written(v).Text());
}

// QueryJsonPath against json::Marshal(runtimes), the text of the run's runtime records,
// answered without writing that text (the largest part of resolving a node's parameters): a
// path's plain steps (the node id, "output", array indexes, object keys) are followed through
// the records, and only the value where they end is written and queried on with the rest of
// the path. Each value's text is the same alone as inside the whole text, so the answer is
// too. The whole text is written, as before, for a "*" in the node id or when a value in the
// records cannot be written (its encoding error is then the resolution's).
class RuntimeQuery final : public PathSource {
 public:
  RuntimeQuery(const std::map<std::string, models::NodeRecord>& runtimes, const DocFn& doc)
      : runtimes_(runtimes), doc_(doc) {}

  PathResult Query(std::string_view path) override {
    PathResult result;
    const json::Json* v = Follow(path, &result);
    return v ? Written(*v) : result;
  }

  void AppendText(std::string_view path, std::string* out) override {
    PathResult result;
    const json::Json* v = Follow(path, &result);
    if (v) {
      AppendTextOf(*v, out);
    } else {
      out->append(result.Text());
    }
  }

 private:
  // The value of the output the path's plain steps lead to; null, with the answer in *result,
  // when the answer is made otherwise (nothing there, the record or output itself, a step left
  // to the text query).
  const json::Json* Follow(std::string_view path, PathResult* result) {
    if (path.empty()) return nullptr;
    PathParts(path, &parts_);  // one vector for every expression of the parameters
    const std::vector<std::string_view>& parts = parts_;
    if (parts[0].find('*') != std::string_view::npos || !AllWritable()) {
      *result = QueryJsonPathParts(doc_(), parts);
      return nullptr;
    }
    auto run = runtimes_.find(std::string(parts[0]));
    if (run == runtimes_.end()) return nullptr;
    const base::AppRuntimeData& rt = *run->second;
    if (parts.size() == 1) {
      *result = Written(rt);
      return nullptr;
    }
    if (parts[1] != "output") return Rest(json::Dump(rt), 1, result);
    const List<json::Json>& output = rt.output;
    if (parts.size() == 2) {
      *result = Written(output);
      return nullptr;
    }
    if (output.is_null()) return nullptr;
    size_t at = 2;
    std::optional<size_t> index = Index(parts[at]);
    if (!index) return Rest(json::Dump(output), at, result);
    if (*index >= output.size()) return nullptr;
    const json::Json* v = &output[*index];
    for (++at; at < parts.size(); ++at) {
      const std::string_view part = parts[at];
      if (v->is_array()) {
        index = Index(part);
        if (!index) return Rest(json::Dump(*v), at, result);
        if (*index >= v->size()) return nullptr;
        v = &(*v)[*index];
      } else if (v->is_object()) {
        if (part.find('*') != std::string_view::npos) return Rest(json::Dump(*v), at, result);
        auto found = v->find(part);
        if (found == v->end()) return nullptr;
        v = &*found;
      } else {
        return nullptr;
      }
    }
    return v;
  }

  // A part that selects an array element by a number that fits; "#", other texts and numbers
  // beyond any array are left to the text query.
  static std::optional<size_t> Index(std::string_view part) {
    if (!detail::AllDigits(part) || part.size() > 15) return std::nullopt;
    size_t n = 0;
    for (char c : part) n = n * 10 + static_cast<size_t>(c - '0');
    return n;
  }

  // The text query of the path's parts from `from` on, in the value's text.
  const json::Json* Rest(const std::string& text, size_t from, PathResult* result) const {
    *result = QueryJsonPathParts(
        text, std::vector<std::string_view>(parts_.begin() + static_cast<std::ptrdiff_t>(from), parts_.end()));
    return nullptr;
  }

  bool AllWritable() {
    if (!writable_) {
      writable_ = true;
      for (const auto& [id, rt] : runtimes_) {
        if (!Writable(rt->parameters)) writable_ = false;
        for (const json::Json& e : rt->output) {
          if (!Writable(e)) writable_ = false;
        }
        if (!*writable_) break;
      }
    }
    return *writable_;
  }

  const std::map<std::string, models::NodeRecord>& runtimes_;
  const DocFn& doc_;
  std::optional<bool> writable_;
  std::vector<std::string_view> parts_;
};

// Appends the value of one expression (the text between its braces).
void AppendValueOf(const std::string& user, std::string_view x, PathSource& source,
                   const base::AppData& node, const std::string& uid, std::string* out) {
  std::string rewritten;  // x once a negative index or an iterator was rewritten
  if (HasNegativeIndex(x)) {
    std::vector<std::string> parts = Split(x, '.');
    // The path of the parts before parts[i], as rewritten so far; once it leads nowhere, every
    // longer one does too, so a long run of negative parts costs no query each.
    std::string before;
    bool nowhere = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 1) before.push_back('.');
      if (i > 0) before += parts[i - 1];
      const std::string& p = parts[i];
      if (nowhere || p.size() < 2 || p[0] != '-' || !AllDigits(std::string_view(p).substr(1))) continue;
      PathResult r = source.Query(before);
      nowhere = i > 0 && !r.exists();  // the empty path is nothing, a longer one may not be
      int64_t len = r.ArrayLength();
      if (len < 0) continue;
      int64_t n = 0;
      try {
        n = std::stoll(p.substr(1));
      } catch (...) {
        continue;
      }
      parts[i] = std::to_string(len - n < 0 ? 0 : len - n);
    }
    std::string next = AppendExpr(parts, static_cast<int64_t>(parts.size()) - 1);
    log::Warn("match new -n expresssion, origin expr:", x, ", after expr:", next,
              " expression_parser", " Run");
    rewritten = std::move(next);
    x = rewritten;
  }
  if (auto m = FindIterator(x)) {
    const auto [start, len] = *m;
    std::string_view match = x.substr(start, len);
    int64_t index = node.runtime ? node.runtime->index : 0;
    std::string next(match.substr(0, match.size() - 1));
    next += std::to_string(index);
    if (len < x.size()) next += x.substr(len);
    log::Info(x, "==============>", match);
    log::Info("parse [", index, "] ", node.template_, " iterator expression, old:", x, ", new:",
              next);
    rewritten = std::move(next);
    x = rewritten;
  }
  if (x.size() >= 10 && x.starts_with("var.local.")) {
    std::vector<std::string> parts = Split(x, '.');
    out->append(models::GetLocalVariableRunValue(uid, parts[2]));
    return;
  }
  if (x.size() >= 8 && x.starts_with("var.env.")) {
    out->append(models::GetEnvVarFromCache(user, std::string(x.substr(8))));
    return;
  }
  source.AppendText(x, out);
}

// Asks whether the run was stopped every kStopPollEvery expressions: each may read the store.
class StopPoll {
 public:
  explicit StopPoll(const std::function<bool()>* stopped) : stopped_(stopped) {}
  bool Stopped() {
    if (!stopped_ || !*stopped_ || hit_) return hit_;
    if (++count_ % kStopPollEvery == 0) hit_ = (*stopped_)();
    return hit_;
  }
  bool hit() const { return hit_; }

 private:
  static constexpr int kStopPollEvery = 64;
  const std::function<bool()>* stopped_;
  int count_ = 0;
  bool hit_ = false;
};

std::string Resolve(const std::string& user, const std::string& v, PathSource& source,
                    const base::AppData& node, const std::string& uid, StopPoll* poll = nullptr) {
  std::optional<Match> m = NextExpression(v, 0);
  if (!m) return v;
  std::string out;
  out.reserve(v.size());
  size_t last = 0;
  for (; m; m = NextExpression(v, last)) {
    if (poll && poll->Stopped()) return out;
    out.append(v, last, m->begin - last);
    last = m->end;
    if (m->end - m->begin == 4) {
      log::Warn("======>", v, ",", std::to_string(m->begin), ",", std::to_string(m->end),
                " len(expr)=0");
      continue;
    }
    AppendValueOf(user, std::string_view(v).substr(m->begin + 2, m->end - m->begin - 4), source, node,
                  uid, &out);
  }
  out.append(v, last, std::string::npos);
  return out;
}

// The default text form of a parameter list, for the refusal of an element kind.
std::string ListText(const json::Json& list) {
  std::string out = "[";
  bool first = true;
  for (const json::Json& e : list) {
    if (!first) out.push_back(' ');
    first = false;
    if (e.is_string()) {
      out += e.get_ref<const std::string&>();
    } else if (e.is_null()) {
      out += "<nil>";
    } else {
      out += json::Dump(e);
    }
  }
  return out + "]";
}

// Parameters that can carry credentials once resolved (an Authorization header, a cookie, a
// token): their values stay out of the log.
bool MayHoldSecret(std::string_view key) {
  // Lowered into a buffer of the stack when it fits (parameter names are short).
  char buf[64];
  std::string long_key;
  char* lower = buf;
  if (key.size() > sizeof buf) {
    long_key.resize(key.size());
    lower = long_key.data();
  }
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;  // the C locale's tolower
  }
  const std::string_view k(lower, key.size());
  if (k == "headers" || k == "cookie") return true;
  for (std::string_view word : {"password", "token", "secret", "key"}) {
    if (k.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string AppendExpr(const std::vector<std::string>& parts, int64_t n) {
  std::string out;
  for (int64_t i = 0; i <= n && i < static_cast<int64_t>(parts.size()); ++i) {
    if (i) out.push_back('.');
    out += parts[i];
  }
  return out;
}

std::string GetParsedParameters(const std::string& user, const std::string& value,
                                const std::string& document, const base::AppData& node,
                                const std::string& execution_uid) {
  TextSource source(document);
  return Resolve(user, value, source, node, execution_uid);
}

Status parseAppParameters(const models::ExecutionRuntime& execution, base::AppData& node,
                          const std::function<bool()>& stopped) {
  StopPoll poll(&stopped);
  // The runtimes are encoded only when some text holds an expression.
  std::optional<std::string> document;
  Status encode_error;
  const DocFn doc = [&]() -> const std::string& {
    if (!document) {
      auto text = json::Marshal(execution.Runtimes);
      if (!text.ok()) encode_error = text.status();
      document = text.ok() ? std::move(*text) : std::string();
    }
    return *document;
  };
  RuntimeQuery runtimes(execution.Runtimes, doc);
  if (!node.parameters.is_object()) return {};
  json::Json* target = node.runtime && node.runtime->parameters.is_object()
                           ? &node.runtime->parameters
                           : nullptr;
  for (auto it = node.parameters.begin(); it != node.parameters.end(); ++it) {
    json::Json& value = it.value();
    json::Json resolved;
    // A text without expressions resolves to itself: the record keeps it when it holds it
    // already, and no copy is made.
    const bool plain = value.is_string() && !NextExpression(value.get_ref<const std::string&>(), 0);
    if (value.is_string()) {
      if (!plain) {
        resolved = Resolve(execution.User, value.get_ref<const std::string&>(), runtimes, node,
                           execution.Uid, &poll);
      }
    } else if (value.is_array()) {
      json::Json list = json::Json::array();
      for (json::Json& e : value) {
        if (e.is_string()) {
          list.push_back(Resolve(execution.User, e.get_ref<const std::string&>(), runtimes, node,
                                 execution.Uid, &poll));
        } else if (e.is_object()) {
          // Resolved in place: the object stays shared with the description's parameters.
          for (auto& [k, field] : e.items()) {
            if (field.is_string()) {
              field = Resolve(execution.User, field.get_ref<const std::string&>(), runtimes, node,
                              execution.Uid, &poll);
            }
          }
          list.push_back(e);
        } else {
          return Status::Error(ListText(value) + "+not support type：[]interface {}");
        }
      }
      if (!list.empty()) resolved = std::move(list);
    } else {
      resolved = value;
    }
    if (poll.hit()) return Status::Error(std::string(kStoppedWhileResolving));
    if (!encode_error.ok()) return encode_error;
    if (!target) continue;
    auto slot = target->find(it.key());
    if (slot == target->end() || slot->is_null()) continue;
    const bool changed = value.is_string() || value.is_array();
    if (!plain) {
      *slot = std::move(resolved);
    } else if (*slot != value) {
      *slot = value;
    }
    if (changed && log::Enabled(log::Level::kDebug)) {
      // A text is written as Dump writes it, without the writer; a hidden one only counted.
      const std::string* text = slot->is_string() ? &slot->get_ref<const std::string&>() : nullptr;
      std::string after;
      if (MayHoldSecret(it.key())) {
        const size_t bytes = text ? text->size() : json::Dump(*slot).size();
        after = "<hidden, " + std::to_string(bytes) + " bytes>";
      } else if (text) {
        json::AppendQuoted(&after, *text, json::Escape::kPlain);
      } else {
        after = json::Dump(*slot);
      }
      // One message of its parts, as the line builder joins them: no text of the line is made.
      global::WriteWorkflowLine(log::Level::kDebug, execution.Uid,
                                {"Template:", node.template_, ", Key:", it.key(), ", After:", after}, "");
    }
  }
  return {};
}

}  // namespace vireon::engine
