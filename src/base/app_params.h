#pragma once
// Readings of node parameters shared by the node constructors: the resolved parameter map of
// a description, values read "as text", "formatted", "as a number" or as a flag, and the
// messages every constructor answers.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app.h"

namespace vireon::base {

// The parameters after expression resolution (the runtime record's map); an empty object
// when the description has no runtime record.
const Json& ResolvedParams(const AppData& data);
// The description's own parameters as the editor saved them; an empty object when absent.
const Json& OwnParams(const AppData& data);
// Number of entries of a parameter map (0 for anything that is not an object).
std::size_t ParamCount(const Json& params);

// The value under the key, or null when the key is missing.
const Json& ParamValue(const Json& params, std::string_view key);
// A text is taken directly; anything else reads as "".
std::string ParamText(const Json& params, std::string_view key);
// A text is taken directly; anything else is rendered with its kind marked (see FormatValue).
std::string ParamFormatted(const Json& params, std::string_view key);
// A number directly, a text parsed as a decimal number; anything else, or a text that does
// not parse, gives 0.
double ParamNumber(const Json& params, std::string_view key);
// ParamNumber truncated toward zero (saturating at the 64-bit bounds).
int64_t ParamInt(const Json& params, std::string_view key);
// True only for the boolean true and the text "true".
bool ParamBool(const Json& params, std::string_view key);

// The rendering of a value read "formatted": texts unchanged; numbers and booleans marked
// with their kind, as "%!s(number=3)" and "%!s(bool=true)", so they match no keyword and
// parse as nothing; lists as their rendered elements between "[" and "]"; objects as
// "map[key:value ...]"; a missing value as "%!s(<nil>)".
std::string FormatValue(const Json& value);
// A list whose elements are each formatted; anything else gives an empty list.
std::vector<std::string> FormattedList(const Json& value);
// The plain text of a value: a text unchanged, a number in its shortest decimal form, a
// boolean as true or false, null as "", anything else as its JSON text.
std::string PlainValue(const Json& value);

// "appData can not be nil".
Status NilAppData();
// "App Name:<name>,Template: <template>,error:<message>" for a failed Check.
Status CheckFailure(const AppData& data, const Status& check);

// The node once its Check passed, else the wrapped failure.
template <class T>
Result<std::unique_ptr<IApp>> Checked(const AppData& data, std::unique_ptr<T> node) {
  if (Status st = node->Check(); !st.ok()) return CheckFailure(data, st);
  return std::unique_ptr<IApp>(std::move(node));
}

// Builds a node of type T from the description and base, runs its Check and wraps a failure;
// T(const AppData&, BaseApp) reads its parameters.
template <class T>
Result<std::unique_ptr<IApp>> NewChecked(const AppData* data, BaseApp base) {
  if (!data) return NilAppData();
  auto node = std::make_unique<T>(*data, std::move(base));
  if (Status st = node->Check(); !st.ok()) return CheckFailure(*data, st);
  return std::unique_ptr<IApp>(std::move(node));
}
// The same for node types without a check of their own.
template <class T>
Result<std::unique_ptr<IApp>> New(const AppData* data, BaseApp base) {
  if (!data) return NilAppData();
  return std::unique_ptr<IApp>(std::make_unique<T>(*data, std::move(base)));
}

// The base's identity fields as a JSON object, for the String() form of node types.
Json BaseAppJson(const BaseApp& base);

}  // namespace vireon::base
