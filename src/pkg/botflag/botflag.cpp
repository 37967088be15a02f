/*
 * Parses command-line arguments into registered flags and converts their values from and to text,
 * with the number and quoting rules known from Go. Flags are registered with Var first; Parse then
 * takes arguments from the front of args_, one flag at a time through ParseOne, until it meets the
 * first non-flag, "--" or an error. A value's Set does the conversion and answers with a short
 * reason, to which ParseOne adds the flag's name and the quoted text. Formal_ holds what is
 * registered and actual_ what was set, while args_ ends up with the arguments left over.
 */
#include "pkg/botflag/botflag.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vireon::botflag {
namespace {

// ASCII letters only and independent of the locale; bytes above 0x7F pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Underscores only between digits (or right after a base prefix), never first, last or twice
// in a row. s is the whole literal, sign included.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_1" is accepted while "_1" is not.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // In hexadecimal a to f are digits. Otherwise a letter such as the exponent's "e" is an other
    // character, next to which no underscore may stand.
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore and the second of two in a row, as in "1__0".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Refuses an underscore before a non-digit, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// With kSyntax the parsers leave 0 in the output; with kRange they leave the nearest value that
// fits.
enum class NumError { kNone, kSyntax, kRange };

// An unsigned literal with its base taken from the prefix.
NumError ParseUnsigned(std::string_view s, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // Needs a character after the prefix. A bare "0x" falls to the octal branch, where "x" is too
    // large a digit and gives a syntax error.
    if (s.size() >= 3 && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
      base = Lower(s[1]) == 'b' ? 2 : Lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      // A leading zero means octal: "017" is 15 and "08" is an error. For "0" alone nothing is
      // left, the loop does not run and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    if (d >= base) return NumError::kSyntax;
    // Tests before multiplying, as the product itself could wrap. In base 10 with n =
    // 1844674407370955161, a digit 5 gives exactly the maximum and passes, while 6 lowers the
    // quotient to 1844674407370955160 and is out of range.
    if (n > (max - d) / base) {
      *out = max;
      return NumError::kRange;
    }
    n = n * base + d;
  }
  // Checked on the whole literal, because the prefix is gone from s and "0x_1" depends on it.
  if (underscores && !UnderscoreOK(whole)) return NumError::kSyntax;
  *out = n;
  return NumError::kNone;
}

NumError ParseInt64(std::string_view s, int64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  // A sign alone is a syntax error, and so is a second sign, since ParseUnsigned knows no signs.
  NumError e = s.empty() ? NumError::kSyntax : ParseUnsigned(s, &u);
  if (e == NumError::kSyntax) return e;
  // The negative side reaches one further: "-9223372036854775808" fits, the same number without
  // the sign does not. Negation is done in unsigned arithmetic, where 2^63 does not overflow.
  const uint64_t limit = uint64_t{1} << 63;
  if (e == NumError::kRange || (!neg && u >= limit) || (neg && u > limit)) {
    *out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumError::kRange;
  }
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumError::kNone;
}

// The grammar of a floating-point literal (strtod alone is more lenient: hexadecimal without
// an exponent, leading blanks, "nan(...)").
bool FloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) return true;
  // "nan" is accepted without a sign only, while "inf" and "infinity" may carry one.
  if (i == 0 && EqualFold(rest, "nan")) return true;
  bool hex = rest.size() >= 2 && rest[0] == '0' && Lower(rest[1]) == 'x';
  size_t j = hex ? 2 : 0;
  bool digits = false, point = false;
  // Reads the mantissa with at most one point. A second point ends the loop and fails the length
  // check below, so "1.2.3" is refused.
  for (; j < rest.size(); ++j) {
    char c = rest[j];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      digits = true;
    } else if (c == '_') {
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Refuses "." and "e5", while "5." and ".5" pass.
  if (!digits) return false;
  // Hexadecimal uses "p", because "e" is a digit there: "0x1p4" is 16.
  if (j < rest.size() && Lower(rest[j]) == (hex ? 'p' : 'e')) {
    ++j;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    bool exp_digits = false;
    for (; j < rest.size(); ++j) {
      if (rest[j] >= '0' && rest[j] <= '9')
        exp_digits = true;
      else if (rest[j] != '_')
        break;
    }
    if (!exp_digits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a "p" exponent
  }
  if (j != rest.size()) return false;
  return s.find('_') == std::string_view::npos || UnderscoreOK(s);
}

Status Err(const char* text) { return Status::Error(text); }

// Writes one to four bytes of UTF-8: 0xE9 becomes C3 A9. It checks nothing, so r must be a valid
// rune, as DecodeRune delivers.
void AppendRune(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// One UTF-8 sequence at s[i]: the rune and its length, or length 0 for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The leading bits give the length. A continuation byte (10xxxxxx) in first place matches no
  // pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // The smallest rune for each length, indexed by n. It refuses overlong forms: C0 80 would decode
  // to 0, below 0x80. Surrogates and values past 0x10FFFF are refused too.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

// Runes shown as escapes: controls, format characters, separators other than the blank,
// private use and non-characters.
bool Printable(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0x1680 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask catches the last two code points of every plane, such as 0xFFFF and 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

}  // namespace

// Gives printable text as it is and the rest as escapes, so that an argument with control
// characters or broken UTF-8 stays readable in an error message.
std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(text, i, &r);
    // Advances by a single byte, so valid text after a broken byte is still decoded: byte FF
    // becomes \xff.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (Printable(r)) {
      AppendRune(&out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int digits = r < 0x80 ? 2 : r < 0x10000 ? 4 : 8;
          out += r < 0x80 ? "\\x" : r < 0x10000 ? "\\u" : "\\U";
          for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(r >> (4 * d)) & 0xF]);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

// Accepts just the listed spellings, so "tRUE" is an error. Text that is not recognised leaves the
// value false.
Status BoolValue::Set(const std::string& text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return v_ = true, Status();
  v_ = false;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return {};
  return Err(kErrParse);
}

// On a range error the value keeps the limit that ParseInt64 clamped to; on a syntax error it is
// 0.
Status Int64Value::Set(const std::string& text) {
  switch (ParseInt64(text, &v_)) {
    case NumError::kNone: return {};
    case NumError::kRange: return Err(kErrRange);
    case NumError::kSyntax: break;
  }
  v_ = 0;
  return Err(kErrParse);
}

Status Float64Value::Set(const std::string& text) {
  if (!FloatSyntax(text)) {
    v_ = 0;
    return Err(kErrParse);
  }
  // The underscores passed the check above, but strtod would stop at the first one.
  std::string plain;
  for (char c : text)
    if (c != '_') plain.push_back(c);
  // Must be cleared first, as strtod sets errno on failure and does not reset it on success.
  errno = 0;
  char* end = nullptr;
  v_ = std::strtod(plain.c_str(), &end);
  // ERANGE is also set for results too small to represent. Testing for infinity refuses "1e999"
  // but accepts "1e-999" as a value at or near zero.
  if (errno == ERANGE && std::isinf(v_)) return Err(kErrRange);
  return {};
}

std::string Float64Value::String() const {
  if (std::isnan(v_)) return "NaN";
  if (std::isinf(v_)) return v_ > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision to_chars gives the shortest digits that read back as the same value. It
  // writes no terminator, hence r.ptr as the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v_, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // "-d.ddde±XX": the shortest digits and the decimal exponent.
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // Exponents from -4 to 5 are written plainly: 100000 stays "100000", while 1000000 becomes
  // "1e+06".
  if (exp < -4 || exp >= 6) return sci;
  std::string sign = sci[0] == '-' ? "-" : "";
  std::string digits;
  for (size_t i = sign.size(); i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  // For 1.2e-04 three zeros go between the point and the digits "12", giving 0.00012.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t whole = static_cast<size_t>(exp) + 1;
  // Pads whole numbers: 1.5e+03 has digits "15" and four places, giving 1500. Otherwise the point
  // goes inside, so 1.25e+01 becomes 12.5.
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// The set keeps the pointer, so the value must outlive its use here. The value's text at this
// moment is recorded as the default, so it must be initialised before. Names with a leading "-" or
// with "=" are refused because ParseOne could not match them.
void FlagSet::Var(Value* value, const std::string& name, const std::string& usage) {
  if (name.starts_with('-')) throw FlagPanic("flag " + Quote(name) + " begins with -");
  if (name.find('=') != std::string::npos) throw FlagPanic("flag " + Quote(name) + " contains =");
  Flag flag{name, usage, value, value->String()};
  if (formal_.count(name))
    throw FlagPanic(name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name);
  formal_.emplace(name, std::move(flag));
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Arguments that are not consumed stay in args_. Flags set before an error keep their new values.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    Result<bool> one = ParseOne();
    // True means that one flag was consumed and there may be more; false means that the flags have
    // ended.
    if (one.ok() && *one) continue;
    if (one.ok()) return {};
    if (mode_ == kPanicOnError) throw FlagPanic(one.status().message());
    return one.status();
  }
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, since the front element is erased before its text has been used up.
  const std::string s = args_.front();
  // A plain word or a single "-" ends the flags and, unlike "--", stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses "---x" and "-=x" before the argument is removed, so it remains the first of args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Status::Error("bad flag syntax: " + s);
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Cuts at the first "=": "-a=b=c" gives the value "b=c", and "-a=" gives an empty value that
  // still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Applies when no flag of that name is registered; a registered "help" or "h" is handled like
    // other flags.
    if (name == "help" || name == "h") return Status::Error(kErrHelp);
    return Status::Error("flag provided but not defined: -" + name);
  }
  Flag& flag = it->second;
  // A boolean flag does not take the next argument: "-v false" sets v to true and leaves "false"
  // as the word that ends the flags.
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Status st = flag.value->Set(value); !st.ok())
        return Status::Error("invalid boolean value " + Quote(value) + " for -" + name + ": " + st.message());
    } else if (Status st = flag.value->Set("true"); !st.ok()) {
      return Status::Error("invalid boolean flag " + name + ": " + st.message());
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Status::Error("flag needs an argument: -" + name);
    if (Status st = flag.value->Set(value); !st.ok())
      return Status::Error("invalid value " + Quote(value) + " for flag -" + name + ": " + st.message());
  }
  // Reached after a successful Set only. A flag given twice overwrites its entry, and the last
  // value stands.
  actual_[name] = flag;
  return true;
}

}  // namespace vireon::botflag
