#pragma once
// The options typed after a chat command: the classic single-dash syntax (-name value,
// -name=value, --name; a boolean option takes no separate value), parsed into typed values
// that the caller owns. Nothing is ever printed: errors are returned (or thrown in mode 2),
// and there is no usage text.
//
// Thread-safety: a FlagSet and its values belong to one task.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::botflag {

// The texts of the three errors every caller may compare with.
inline constexpr const char* kErrHelp = "flag: help requested";
inline constexpr const char* kErrParse = "parse error";
inline constexpr const char* kErrRange = "value out of range";

// A misuse of Var (a bad or repeated name), or a parse error in mode kPanicOnError.
class FlagPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A flag's value: parsed from text by Set, shown by String.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // True for values that need no argument (-name alone sets them true).
  virtual bool IsBoolFlag() const { return false; }
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool v = false) : v_(v) {}
  Status Set(const std::string& text) override;
  std::string String() const override { return v_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  bool Get() const { return v_; }

 private:
  bool v_;
};

// Integer literals with an optional sign and base prefix (0x, 0b, 0o, a leading 0 for octal)
// and single underscores between digits.
class Int64Value final : public Value {
 public:
  explicit Int64Value(int64_t v = 0) : v_(v) {}
  Status Set(const std::string& text) override;
  std::string String() const override { return std::to_string(v_); }
  int64_t Get() const { return v_; }

 private:
  int64_t v_;
};

// Decimal or hexadecimal (with a "p" exponent) floating-point literals, inf, infinity, nan.
class Float64Value final : public Value {
 public:
  explicit Float64Value(double v = 0) : v_(v) {}
  Status Set(const std::string& text) override;
  std::string String() const override;
  double Get() const { return v_; }

 private:
  double v_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string v = "") : v_(std::move(v)) {}
  Status Set(const std::string& text) override {
    v_ = text;
    return {};
  }
  std::string String() const override { return v_; }
  const std::string& Get() const { return v_; }

 private:
  std::string v_;
};

struct Flag {
  std::string Name;
  std::string Usage;
  Value* value = nullptr;  // owned by the caller
  std::string DefValue;    // value->String() when defined
};

enum ErrorHandling { kContinueOnError = 0, kExitOnError = 1, kPanicOnError = 2 };

class FlagSet {
 public:
  explicit FlagSet(std::string name, ErrorHandling mode = kContinueOnError)
      : name_(std::move(name)), mode_(mode) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag; value must outlive the set. Throws FlagPanic for a name that begins with
  // "-", contains "=" or is defined already.
  void Var(Value* value, const std::string& name, const std::string& usage);
  // Parses the words into the defined flags; stops at the first word that is not a flag, or
  // after "--". Modes 0 and 1 return the first error, mode 2 throws it as FlagPanic.
  Status Parse(const std::vector<std::string>& args);

  bool Parsed() const { return parsed_; }
  // The words behind the last flag parsed.
  const std::vector<std::string>& Args() const { return args_; }
  const Flag* Lookup(const std::string& name) const;
  // The flags that Parse gave a value.
  const std::map<std::string, Flag>& Actual() const { return actual_; }

 private:
  // One flag from the front of the remaining words: whether one was consumed, or the error.
  Result<bool> ParseOne();

  std::string name_;
  ErrorHandling mode_;
  bool parsed_ = false;
  std::map<std::string, Flag> actual_;
  std::map<std::string, Flag> formal_;
  std::vector<std::string> args_;
};

// A text in double quotes with backslash escapes for quotes, backslashes and characters that
// cannot be printed (as error messages quote values).
std::string Quote(std::string_view text);

}  // namespace vireon::botflag
