#pragma once
// The project's JSON codec: one declaration per record gives both directions.
//
// Writing follows the wire rules of every stored graph and every API answer: no whitespace,
// record fields in declared order, map keys in ascending byte order, a list never created
// as null, numbers in ECMAScript's shortest form, control characters and U+2028/U+2029
// escaped, each invalid UTF-8 byte as \ufffd, and "<", ">", "&" escaped only in the HTML mode.
//
// Reading matches keys exactly first and then without regard to ASCII case, ignores unknown
// keys, leaves zero values for absent keys and null, and fails on values of the wrong type.
//
// A record declares its fields with a static JsonFields():
//   struct ErrorHandler {
//     std::string operation;
//     int64_t retry_count = 0;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::Field("operation", &ErrorHandler::operation),
//                              json::Field("retryCount", &ErrorHandler::retry_count));
//     }
//   };

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/list.h"
#include "utils/status.h"

namespace vireon::json {

using Json = nlohmann::json;

enum class Escape { kPlain, kHtml };

template <class Owner, class T>
struct FieldDesc {
  std::string_view key;
  T Owner::*member;
  bool object_only;  // a dynamic value that must be a JSON object (or null)
  bool omit_empty = false;  // left out of the written text when empty, zero or false
};

template <class Owner, class T>
constexpr FieldDesc<Owner, T> Field(std::string_view key, T Owner::*member) {
  return {key, member, false};
}
// A dynamic field that only takes a JSON object, like a node's parameters.
template <class Owner>
constexpr FieldDesc<Owner, Json> ObjectField(std::string_view key, Json Owner::*member) {
  return {key, member, true};
}

// A field written only when it holds something: not an empty text, list or object, not 0,
// not false, not null.
template <class Owner, class T>
constexpr FieldDesc<Owner, T> OmitEmpty(std::string_view key, T Owner::*member) {
  return {key, member, false, true};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// Appends JSON text to a string. Containers are opened and closed by the caller;
// commas are placed by the writer.
class Writer {
 public:
  explicit Writer(Escape escape = Escape::kPlain) : escape_(escape) {}

  void Null() { Raw("null"); }
  void Bool(bool v) { Raw(v ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // NaN and infinities cannot be written: the writer fails
  void String(std::string_view v);
  void Key(std::string_view plain_key);  // a declared key: written without escaping
  void DynamicKey(std::string_view key);  // a map key: escaped like any text
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Value(const Json& v);

  bool failed() const { return failed_; }
  void Fail() { failed_ = true; }
  std::string& out() { return out_; }

 private:
  void Sep() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void Raw(std::string_view s) {
    Sep();
    out_.append(s);
  }
  void Open(char c) {
    Sep();
    out_.push_back(c);
    first_ = true;
  }
  void Close(char c) {
    out_.push_back(c);
    first_ = false;
  }

  std::string out_;
  Escape escape_;
  bool first_ = true;
  bool failed_ = false;
};

// Appends the ECMAScript text of a finite number; false for NaN and infinities.
bool AppendNumber(std::string* out, double v);
// Appends a quoted, escaped JSON text. s must not point into *out (it may move as out grows).
void AppendQuoted(std::string* out, std::string_view s, Escape escape);

// The deepest nesting of arrays and objects a parsed text may hold. Writing, copying and
// comparing documents recurse once per level, so deeper texts are refused where they enter.
inline constexpr int kMaxDepth = 512;
// Values parsed to be held inside records (a node's output, say) get less, so that the stored
// records holding them still parse.
inline constexpr int kMaxValueDepth = kMaxDepth - 64;

// Parses text that must hold exactly one JSON value, nested at most max_depth levels.
Result<Json> Parse(std::string_view text, int max_depth = kMaxDepth);

// Appends what Writer::Value writes of Parse(text, max_depth) with every number turned into a
// double, read from the text without building the document. False, and out as it was, for a
// text Parse's own reader leaves to the library (invalid, a BOM, an integer out of 64 bits, too
// deep): Parse it then, for the document or the error.
bool AppendWithDoubles(std::string_view text, int max_depth, Escape escape, std::string* out);

// The error of a failed read, with the keys that lead to the bad value.
struct ReadError {
  // Set when the source document is disposable: texts and dynamic values are moved out of it.
  bool consume_source = false;
  std::string message;
  std::vector<std::string> path;  // innermost key first
  std::string Text() const;
};

namespace detail {

bool TypeMismatch(const Json& j, std::string_view want, ReadError* err);
bool EqualFoldAscii(std::string_view a, std::string_view b);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::same_as<T, Json>) {
    if (v.is_string()) return v.template get_ref<const std::string&>().empty();
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace detail

// ---- writing --------------------------------------------------------------------------

inline void Write(Writer& w, const std::string& v) { w.String(v); }
inline void Write(Writer& w, std::string_view v) { w.String(v); }
inline void Write(Writer& w, const char* v) { w.String(v); }
inline void Write(Writer& w, bool v) { w.Bool(v); }
inline void Write(Writer& w, double v) { w.Double(v); }
inline void Write(Writer& w, const Json& v) { w.Value(v); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void Write(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(v);
  } else {
    w.Uint(v);
  }
}
template <class T>
void Write(Writer& w, const std::optional<T>& v);
template <class T>
void Write(Writer& w, const List<T>& v);
template <class T>
void Write(Writer& w, const std::vector<T>& v);
template <class T>
void Write(Writer& w, const std::map<std::string, T>& v);
template <Record T>
void Write(Writer& w, const T& v);

template <class T>
void Write(Writer& w, const std::optional<T>& v) {
  if (v) {
    Write(w, *v);
  } else {
    w.Null();
  }
}
template <class T>
void Write(Writer& w, const List<T>& v) {
  if (v.is_null()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : v) Write(w, item);
  w.EndArray();
}
template <class T>
void Write(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& item : v) Write(w, item);
  w.EndArray();
}
template <class T>
void Write(Writer& w, const std::map<std::string, T>& v) {
  w.BeginObject();  // std::map keeps its keys in byte order
  for (const auto& [key, item] : v) {
    w.DynamicKey(key);
    Write(w, item);
  }
  w.EndObject();
}
template <Record T>
void Write(Writer& w, const T& v) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        ((f.omit_empty && detail::IsEmptyValue(v.*(f.member))
              ? void()
              : (w.Key(f.key), Write(w, v.*(f.member)))),
         ...);
      },
      T::JsonFields());
  w.EndObject();
}

// ---- reading --------------------------------------------------------------------------

bool Read(const Json& j, std::string* out, ReadError* err);
bool Read(const Json& j, bool* out, ReadError* err);
bool Read(const Json& j, double* out, ReadError* err);
bool Read(const Json& j, Json* out, ReadError* err);
bool ReadInt64(const Json& j, int64_t* out, ReadError* err);
template <std::integral T>
  requires(!std::same_as<T, bool>)
bool Read(const Json& j, T* out, ReadError* err) {
  int64_t v = 0;
  if (!ReadInt64(j, &v, err)) return false;
  if constexpr (!std::same_as<T, int64_t>) {
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > std::numeric_limits<T>::max())) {
      return detail::TypeMismatch(j, "integer in range", err);
    }
  }
  *out = static_cast<T>(v);
  return true;
}
template <class T>
bool Read(const Json& j, std::optional<T>* out, ReadError* err);
template <class T>
bool Read(const Json& j, List<T>* out, ReadError* err);
template <class T>
bool Read(const Json& j, std::vector<T>* out, ReadError* err);
template <class T>
bool Read(const Json& j, std::map<std::string, T>* out, ReadError* err);
template <Record T>
bool Read(const Json& j, T* out, ReadError* err);

template <class T>
bool Read(const Json& j, std::optional<T>* out, ReadError* err) {
  if (j.is_null()) {
    out->reset();
    return true;
  }
  if (!*out) out->emplace();
  return Read(j, &**out, err);
}
template <class V>
bool ReadArray(const Json& j, std::vector<V>* items, ReadError* err) {
  if (!j.is_array()) return detail::TypeMismatch(j, "array", err);
  items->clear();
  items->resize(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    if (!Read(j[i], &(*items)[i], err)) return false;
  }
  return true;
}
template <class T>
bool Read(const Json& j, List<T>* out, ReadError* err) {
  if (j.is_null()) {
    out->reset();
    return true;
  }
  return ReadArray(j, &out->items(), err);
}
template <class T>
bool Read(const Json& j, std::vector<T>* out, ReadError* err) {
  if (j.is_null()) {
    out->clear();
    return true;
  }
  return ReadArray(j, out, err);
}
template <class T>
bool Read(const Json& j, std::map<std::string, T>* out, ReadError* err) {
  if (j.is_null()) {
    out->clear();
    return true;
  }
  if (!j.is_object()) return detail::TypeMismatch(j, "object", err);
  for (const auto& [key, value] : j.get_ref<const Json::object_t&>()) {
    if (!Read(value, &(*out)[key], err)) {
      err->path.push_back(key);
      return false;
    }
  }
  return true;
}

template <class Owner, class T>
bool ReadField(const Json& j, const FieldDesc<Owner, T>& f, Owner* out, ReadError* err) {
  if constexpr (std::same_as<T, Json>) {
    if (f.object_only && !j.is_null() && !j.is_object()) {
      detail::TypeMismatch(j, "object", err);
      err->path.emplace_back(f.key);
      return false;
    }
  }
  if (!Read(j, &(out->*(f.member)), err)) {
    err->path.emplace_back(f.key);
    return false;
  }
  return true;
}

template <Record T>
bool Read(const Json& j, T* out, ReadError* err) {
  if (j.is_null()) return true;
  if (!j.is_object()) return detail::TypeMismatch(j, "object", err);
  static constexpr auto fields = T::JsonFields();
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      fields);
  for (const auto& [key, value] : j.get_ref<const Json::object_t&>()) {
    std::size_t index = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        index = i;
        break;
      }
    }
    if (index == keys.size()) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (detail::EqualFoldAscii(keys[i], key)) {
          index = i;
          break;
        }
      }
    }
    if (index == keys.size()) continue;  // unknown keys are ignored
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((i++ == index ? (ok = ReadField(value, f, out, err)) : false), ...);
        },
        fields);
    if (!ok) return false;
  }
  return true;
}

// ---- the value as a text of it reads back ------------------------------------------------

// ReadBack(v, &out) makes out what Unmarshal of v's text (Marshal) gives, without writing or
// parsing the text: the record's fields copied into a new record, and the numbers of dynamic
// values of the kinds the parser gives them (a whole number unsigned when not negative and
// signed when negative, a double that the writer writes as a whole number such a number when it
// fits 64 bits, -0 as 0). It answers false, out then unspecified, where the text would not read
// back as the value or not at all: a text that is not valid UTF-8 (its bytes are written as
// U+FFFD), a NaN or an infinity, a binary value, nesting deeper than Parse takes, an unsigned
// field above int64's range, an object-only field holding anything but an object or null.
namespace detail {

bool ValidUtf8(std::string_view s);
// v in place; depth is the nesting of v's brackets in the whole text.
bool ReadBackValue(Json& v, int depth);
bool ReadBackDouble(double v, double* out);

// Whether T is Of<...>, for the containers ReadBack walks.
template <class T, template <class...> class Of>
struct IsInstanceOf : std::false_type {};
template <template <class...> class Of, class... A>
struct IsInstanceOf<Of<A...>, Of> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

}  // namespace detail

template <class T>
bool ReadBack(const T& v, T* out, int depth = 0) {
  if constexpr (std::same_as<T, std::string>) {
    if (!detail::ValidUtf8(v)) return false;
    *out = v;
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    *out = v;
    return true;
  } else if constexpr (std::same_as<T, double>) {
    return detail::ReadBackDouble(v, out);
  } else if constexpr (std::same_as<T, Json>) {
    *out = v;
    return detail::ReadBackValue(*out, depth);
  } else if constexpr (std::integral<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (v > static_cast<T>(std::numeric_limits<int64_t>::max())) return false;
    }
    *out = v;
    return true;
  } else if constexpr (detail::IsInstanceOf<T, std::optional>::value) {
    if (!v) {
      out->reset();
      return true;
    }
    out->emplace();
    return ReadBack(*v, &**out, depth);
  } else if constexpr (detail::IsInstanceOf<T, List>::value) {
    if (v.is_null()) {
      out->reset();
      return true;
    }
    return ReadBack(v.items(), &out->items(), depth);
  } else if constexpr (detail::IsInstanceOf<T, std::vector>::value) {
    if (depth + 1 > kMaxDepth) return false;
    out->clear();
    out->resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!ReadBack(v[i], &(*out)[i], depth + 1)) return false;
    }
    return true;
  } else if constexpr (detail::IsTextMap<T>::value) {
    if (depth + 1 > kMaxDepth) return false;
    out->clear();
    for (const auto& [key, item] : v) {
      if (!detail::ValidUtf8(key) || !ReadBack(item, &(*out)[key], depth + 1)) return false;
    }
    return true;
  } else if constexpr (Record<T>) {
    if (depth + 1 > kMaxDepth) return false;
    *out = T{};
    static const T kFresh{};
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          ((ok = ok && [&] {
             const auto& from = v.*(f.member);
             auto& to = out->*(f.member);
             if (f.omit_empty && detail::IsEmptyValue(from)) {
               to = kFresh.*(f.member);  // not written: the fresh record's value stays
               return true;
             }
             if constexpr (std::same_as<std::remove_cvref_t<decltype(from)>, Json>) {
               if (f.object_only && !from.is_null() && !from.is_object()) return false;
             }
             return ReadBack(from, &to, depth + 1);
           }()),
           ...);
        },
        T::JsonFields());
    return ok;
  } else {
    static_assert(sizeof(T) == 0, "ReadBack: a type the writer does not write");
  }
}

// ---- whole texts ----------------------------------------------------------------------

// JSON text of a value; fails only for numbers JSON cannot hold (NaN, infinities).
template <class T>
Result<std::string> Marshal(const T& v, Escape escape = Escape::kPlain) {
  Writer w(escape);
  Write(w, v);
  if (w.failed()) return Status::Error("json: unsupported value: NaN or infinite number");
  return std::move(w.out());
}

// Marshal for values that hold no floating-point numbers, such as records without them:
// an unsupported number is written as null.
template <class T>
std::string Dump(const T& v, Escape escape = Escape::kPlain) {
  Writer w(escape);
  Write(w, v);
  return std::move(w.out());
}

// Reads a JSON value already parsed into the record or value.
template <class T>
Status FromJson(const Json& j, T* out) {
  ReadError err;
  if (!Read(j, out, &err)) return Status::Error(err.Text());
  return {};
}

// Parses text holding exactly one JSON value into the record or value.
template <class T>
Status Unmarshal(std::string_view text, T* out) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.status();
  ReadError err;
  err.consume_source = true;  // the parsed document is ours and read once
  if (!Read(*parsed, out, &err)) return Status::Error(err.Text());
  return {};
}

// The record or value as a dynamic JSON value.
template <class T>
Json ToJson(const T& v) {
  auto parsed = Parse(Dump(v));
  return parsed.ok() ? std::move(*parsed) : Json();
}

}  // namespace vireon::json
