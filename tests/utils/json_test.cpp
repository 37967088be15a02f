/*
 * Checks how JSON is written, read and bound to records, by exact texts and by agreement between
 * independent routes. Sample ties keys to members through JsonFields and goes through Dump,
 * Marshal, Unmarshal and ReadBack. The later tests feed the same texts to Parse and to
 * AppendWithDoubles: the library's own Json::parse judges the first, and Parse followed by Writer
 * judges the second. Expectations for numbers and escapes are written out by hand, since these
 * texts must stay the same byte for byte.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "testing/same_document.h"

namespace vireon::json {
namespace {

// Digits are the fewest that read back to the same double, so 0.1 + 0.2 needs seventeen of them.
// Plain notation runs from 1e-6 up to just below 1e21, and exponents take over outside it.
// Negative zero loses its sign. The literal 9007199254740993.0 has no double of its own and is
// already 9007199254740992 before it is written.
TEST(JsonNumber, EcmaScriptShortestForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      // Whole numbers on both sides of 2^53, and exponents of one and three digits.
      {12345, "12345"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740992.0, "-9007199254740992"},
      {1e16, "10000000000000000"},
      {-2.5e-100, "-2.5e-100"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendNumber(&out, c.v));
    EXPECT_EQ(out, c.text) << c.text;
  }
  std::string out;
  // JSON has no spelling for NaN or infinity, so the writer reports false and the caller has to
  // act on it.
  EXPECT_FALSE(AppendNumber(&out, std::nan("")));
  EXPECT_FALSE(AppendNumber(&out, std::numeric_limits<double>::infinity()));
}

TEST(JsonText, EscapingInBothModes) {
  struct Case {
    std::string in;
    const char* plain;
    const char* html;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
      {"<a href>&", R"("<a href>&")", R"("\u003ca href\u003e\u0026")"},
      {"x\u2028y\u2029", R"("x\u2028y\u2029")", R"("x\u2028y\u2029")"},
      {"é中😀/", "\"é中😀/\"", "\"é中😀/\""},
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},        // cut sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},       // overlong
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string plain, html;
    AppendQuoted(&plain, c.in, Escape::kPlain);
    AppendQuoted(&html, c.in, Escape::kHtml);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(html, c.html);
    // Inside longer texts, at every place of the blocks the writer scans at once.
    auto inner = [](std::string_view quoted) { return quoted.substr(1, quoted.size() - 2); };
    // Padding of 0 to 35 bytes moves the special bytes through every offset of a block of up to 36
    // bytes, including places where a sequence straddles two blocks.
    for (size_t pad = 0; pad < 36; ++pad) {
      // The text after begins with y, which cannot continue a UTF-8 sequence, so the cut sequence
      // stays cut and the expected text from the short case still holds.
      const std::string before(pad, 'x'), after(20, 'y');
      plain.clear();
      html.clear();
      AppendQuoted(&plain, before + c.in + after, Escape::kPlain);
      AppendQuoted(&html, before + c.in + after, Escape::kHtml);
      EXPECT_EQ(plain, "\"" + before + std::string(inner(c.plain)) + after + "\"") << pad;
      EXPECT_EQ(html, "\"" + before + std::string(inner(c.html)) + after + "\"") << pad;
    }
  }
}

// The smallest nested record. It is used both as a plain member and inside an optional, where
// absence is written as null.
struct Inner {
  int64_t n = 0;
  static constexpr auto JsonFields() { return std::make_tuple(Field("n", &Inner::n)); }
};

// Mixes the member types whose zero values differ in text: a default List writes null but a
// default vector writes [], and an empty optional writes null where a nested record writes its own
// fields. A member added here also needs a place in JsonFields, in SameSample and in the exact
// texts below.
struct Sample {
  std::string zeta;
  int64_t alpha = 0;
  double ratio = 0;
  bool on = false;
  List<std::string> tags;
  std::vector<int64_t> always;
  std::optional<Inner> maybe;
  Inner inner;
  std::map<std::string, int64_t> counts;
  Json any;
  Json object;
  int32_t small = 0;
  // The order of this tuple is the order of keys in the output, which need not be the order of the
  // members. ObjectField narrows a Json member: it reads an object or null and refuses an array or
  // a string, whereas the plain Field on any takes all of them.
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("zeta", &Sample::zeta), Field("alpha", &Sample::alpha),
                           Field("ratio", &Sample::ratio), Field("on", &Sample::on),
                           Field("tags", &Sample::tags), Field("always", &Sample::always),
                           Field("maybe", &Sample::maybe), Field("inner", &Sample::inner),
                           Field("counts", &Sample::counts), Field("any", &Sample::any),
                           ObjectField("object", &Sample::object), Field("small", &Sample::small));
  }
};

TEST(JsonRecord, WritesFieldsInDeclaredOrderAndMapsSorted) {
  Sample s;
  EXPECT_EQ(Dump(s),
            R"({"zeta":"","alpha":0,"ratio":0,"on":false,"tags":null,"always":[],"maybe":null,)"
            R"("inner":{"n":0},"counts":{},"any":null,"object":null,"small":0})");
  s.zeta = "<z>";
  s.alpha = -7;
  s.ratio = 2.5;
  // An empty list that is not null, so tags turns from null in the first text into [] in the
  // second.
  s.tags = List<std::string>::Empty();
  s.maybe = Inner{3};
  // Map keys are sorted by byte, which puts B before a, whatever the order they were inserted in.
  s.counts = {{"b", 1}, {"B", 2}, {"a", 3}};
  // Keys of a dynamic object are sorted too, at every level: y comes after x, and e (0x65) comes
  // before é, whose first byte is 0xc3. Array order is kept.
  s.any = Json::parse(R"({"y":[1,2.5,"x",null,true],"x":{"é":1,"e":2}})");
  EXPECT_EQ(Dump(s),
            R"({"zeta":"<z>","alpha":-7,"ratio":2.5,"on":false,"tags":[],"always":[],)"
            R"("maybe":{"n":3},"inner":{"n":0},"counts":{"B":2,"a":3,"b":1},)"
            R"("any":{"x":{"e":2,"é":1},"y":[1,2.5,"x",null,true]},"object":null,"small":0})");
  // The first 24 characters end right after the comma that follows zeta, with six characters for
  // each escaped bracket.
  EXPECT_EQ(Dump(s, Escape::kHtml).substr(0, 24), R"({"zeta":"\u003cz\u003e",)");
}

TEST(JsonRecord, MarshalRefusesNumbersJsonCannotHold) {
  Sample s;
  s.ratio = std::nan("");
  EXPECT_FALSE(Marshal(s).ok());
  // Ratio is made valid again, so the second refusal can only come from the infinity inside any.
  s.ratio = 1;
  s.any = Json(std::numeric_limits<double>::infinity());
  EXPECT_FALSE(Marshal(s).ok());
}

TEST(JsonRecord, ReadsKeysWithoutCaseAndIgnoresUnknownOnes) {
  Sample s;
  // Case is ignored in nested records as well, since N fills Inner::n. The whole number 1 is good
  // enough for the double ratio, and an unknown key is skipped together with everything nested in
  // its value.
  ASSERT_TRUE(Unmarshal(R"({"ZETA":"z","Alpha":5,"RATIO":1,"on":true,"tags":["a"],
                           "unknown":{"deep":[1]},"maybe":{"N":4},"counts":{"k":9},
                           "any":[1,"two"],"object":{"k":"v"},"small":-3})",
                        &s)
                  .ok());
  EXPECT_EQ(s.zeta, "z");
  EXPECT_EQ(s.alpha, 5);
  EXPECT_EQ(s.ratio, 1);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.tags, List<std::string>({"a"}));
  ASSERT_TRUE(s.maybe.has_value());
  EXPECT_EQ(s.maybe->n, 4);
  EXPECT_EQ(s.counts.at("k"), 9);
  EXPECT_EQ(s.any, Json::parse(R"([1,"two"])"));
  EXPECT_EQ(s.object["k"], "v");
  EXPECT_EQ(s.small, -3);
}

// Null is accepted for a string, an integer, a list, an optional and a nested record, and also as
// the whole document. Comparing dumps covers every field at once, and shows that tags is still
// null and not an empty list.
TEST(JsonRecord, AbsentKeysAndNullLeaveZeroValues) {
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"zeta":null,"alpha":null,"tags":null,"maybe":null,"inner":null})", &s).ok());
  EXPECT_EQ(Dump(s), Dump(Sample{}));
  ASSERT_TRUE(Unmarshal("null", &s).ok());
  ASSERT_TRUE(Unmarshal("  {}  ", &s).ok());
  EXPECT_EQ(Dump(s), Dump(Sample{}));
}

TEST(JsonRecord, WrongTypesAndBadTextFail) {
  // Valid JSON is not enough here: the top level has to be an object with nothing after it, and
  // each value has to fit its field. An integer field refuses 1e2 although it equals 100, because
  // it is not spelled as an integer. 9223372036854775808 and 2147483648 are one past the largest
  // int64_t and int32_t. The last text holds a raw byte that is not UTF-8.
  const char* bad[] = {
      "",
      "   ",
      "{",
      "{} {}",
      "[1] x",
      "[1]",
      R"("text")",
      R"({"alpha":"5"})",
      R"({"alpha":5.5})",
      R"({"alpha":1e2})",
      R"({"alpha":9223372036854775808})",
      R"({"small":2147483648})",
      R"({"zeta":5})",
      R"({"on":"true"})",
      R"({"ratio":"1"})",
      R"({"tags":{}})",
      R"({"tags":["a",1]})",
      R"({"always":[1.5]})",
      R"({"maybe":[]})",
      R"({"counts":{"k":"v"}})",
      R"({"object":[1]})",
      R"({"object":"x"})",
      "{\"zeta\":\"\xff\"}",
  };
  for (const char* text : bad) {
    Sample s;
    EXPECT_FALSE(Unmarshal(text, &s).ok()) << text;
  }
}

TEST(JsonRecord, ErrorNamesThePathOfTheBadValue) {
  Sample s;
  Status st = Unmarshal(R"({"maybe":{"n":"x"}})", &s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("maybe.n"), std::string::npos) << st.message();
  // The message also says which kind of value was found, here a string where an integer belongs.
  EXPECT_NE(st.message().find("string"), std::string::npos) << st.message();
}

TEST(JsonRecord, RefusesNestingDeeperThanTheLimit) {
  // Builds depth levels around inner. An object level opens with its key as well, so depth 2 with
  // braces around 1 gives {"k":{"k":1}}, while each closer is a single character.
  auto nested = [](int depth, char open, char close, std::string_view inner) {
    std::string open_text, close_text;
    for (int i = 0; i < depth; ++i) {
      open_text += open == '{' ? std::string(R"({"k":)") : std::string(1, open);
      close_text.push_back(close);
    }
    return open_text + std::string(inner) + close_text;
  };
  Json v;
  // The limit is inclusive: exactly kMaxDepth levels pass, for arrays and for objects, and one
  // more fails below.
  EXPECT_TRUE(Unmarshal(nested(kMaxDepth, '[', ']', "1"), &v).ok());
  EXPECT_TRUE(Unmarshal(nested(kMaxDepth, '{', '}', "1"), &v).ok());
  // Brackets inside strings, escaped quotes too, are not nesting.
  EXPECT_TRUE(Unmarshal("[\"" + std::string(100000, '[') + "\\\"[\"]", &v).ok());
  // One text is a single level too deep. The other two are so deep that a parser recursing once
  // per level could run out of stack, so they have to end in an error status as well.
  for (const std::string& text : {nested(kMaxDepth + 1, '[', ']', "1"),
                                  nested(100000, '[', ']', ""), nested(60000, '{', '}', "1")}) {
    Status st = Unmarshal(text, &v);
    ASSERT_FALSE(st.ok());
    // The number is spelled out here, so this text has to change together with the limit shown in
    // the message.
    EXPECT_NE(st.message().find("nested deeper than 512 levels"), std::string::npos)
        << st.message();
  }
}

TEST(JsonRecord, LargeIntegersInDynamicValuesKeepTheirDigits) {
  Json v;
  ASSERT_TRUE(Unmarshal("[9223372036854775807,18446744073709551615,-9223372036854775808,1.0]", &v).ok());
  // The first and third values are the ends of int64_t and the second is the largest uint64_t, so
  // neither signed integers nor doubles could carry all three. As a double, the third would print
  // as -9223372036854776000. The 1.0 loses its fraction and is written as 1.
  EXPECT_EQ(Dump(v), "[9223372036854775807,18446744073709551615,-9223372036854775808,1]");
}

using testing::SameDocument;

// Compares more than operator== alone would: 0.0 equals -0.0, so the sign of ratio is checked
// apart, and so is whether tags is null. The has_value comparison comes before the values, so
// b.maybe is dereferenced only when both are set.
bool SameSample(const Sample& a, const Sample& b) {
  return a.zeta == b.zeta && a.alpha == b.alpha && a.ratio == b.ratio &&
         std::signbit(a.ratio) == std::signbit(b.ratio) && a.on == b.on && a.tags == b.tags &&
         a.tags.is_null() == b.tags.is_null() && a.always == b.always && a.maybe.has_value() == b.maybe.has_value() &&
         (!a.maybe || a.maybe->n == b.maybe->n) && a.inner.n == b.inner.n && a.counts == b.counts &&
         SameDocument(a.any, b.any) && SameDocument(a.object, b.object) && a.small == b.small;
}

// A record as its text reads back, without the text: each value below, read back both ways,
// gives the same record, kinds of numbers included; the values whose text would not read back
// as they are, or not at all, are refused.
TEST(JsonReadBack, GivesWhatTheTextReadsBackAs) {
  auto dynamic = [](Json any) {
    Sample s;
    s.any = std::move(any);
    return s;
  };
  std::vector<Sample> samples;
  samples.push_back(Sample{});
  Sample full;
  // Holds a quote, a backslash, control characters and U+2028, all of which are escaped in the
  // text and must come back as the original bytes.
  full.zeta = "z \"quoted\" \\ \n\t\x01 \xe2\x80\xa8 \xe4\xb8\xad";
  full.alpha = -42;
  full.ratio = 0.1;
  full.on = true;
  full.tags = List<std::string>::Empty();
  full.always = {1, -2, 3};
  full.maybe = Inner{7};
  full.inner.n = 9;
  full.counts = {{"b", 2}, {"a", 1}, {"\xc3\xa9", 3}};
  full.object = Json::object({{"k", Json::array({1, 2})}});
  full.small = -5;
  samples.push_back(full);
  Sample tagged = full;
  tagged.tags = List<std::string>{"x", ""};
  // Written as 0, so the parsed record has positive zero. SameSample looks at the sign, so
  // ReadBack has to drop it too and not simply copy the double.
  tagged.ratio = -0.0;
  samples.push_back(tagged);
  Sample whole = full;
  whole.ratio = 23;
  samples.push_back(whole);
  // The text does not keep a number's kind: Json(23.0) is written as 23 and parses as an integer,
  // while 1e21 is written with an exponent and stays a double. The values sit on both sides of
  // such borders, up to 2^53 - 1 in size for whole doubles that turn into integers.
  for (Json any : {Json(int64_t{0}), Json(int64_t{5}), Json(int64_t{-5}), Json(uint64_t{18446744073709551615u}),
                   Json(std::numeric_limits<int64_t>::min()), Json(23.0), Json(23.5), Json(-0.0), Json(0.0),
                   Json(-7.0), Json(1e15), Json(9007199254740991.0), Json(-9007199254740991.0), Json(1e21), Json(-1e21),
                   Json(1e300), Json(123456789.125), Json(5e-324), Json(1.7976931348623157e308), Json(2.5e-7),
                   Json::parse(R"({"a":[1,-1,2.0,{"b":null,"c":"\u0000"}],"":true})"), Json::array(), Json::object(),
                   Json("text"), Json(nullptr), Json(false)}) {
    samples.push_back(dynamic(std::move(any)));
  }
  for (const Sample& s : samples) {
    auto text = Marshal(s);
    ASSERT_TRUE(text.ok());
    SCOPED_TRACE(*text);
    Sample parsed, back;
    ASSERT_TRUE(Unmarshal(*text, &parsed).ok());
    // Unmarshal takes the way through the text and ReadBack starts from the record itself, so the
    // parsed record serves as the expected result.
    ASSERT_TRUE(ReadBack(s, &back));
    EXPECT_TRUE(SameSample(parsed, back)) << Dump(back);
    EXPECT_EQ(Dump(back), *text);
  }

  // Refused: bytes that are not UTF-8 (in a text, a key, a dynamic value), numbers JSON cannot
  // hold, a binary value, an object-only field holding an array, nesting deeper than a parse takes.
  std::vector<Sample> refused;
  Sample bad = full;
  bad.zeta = "a\xff";
  refused.push_back(bad);
  // Starting from full again undoes the previous damage, so each refused record has a single
  // fault.
  bad = full;
  bad.counts["\xc3"] = 1;
  refused.push_back(bad);
  refused.push_back(dynamic(Json("\xed\xa0\x80")));
  refused.push_back(dynamic(Json::object({{"\xc0\xaf", 1}})));
  bad = full;
  bad.ratio = std::numeric_limits<double>::quiet_NaN();
  refused.push_back(bad);
  refused.push_back(dynamic(Json(std::numeric_limits<double>::infinity())));
  refused.push_back(dynamic(Json::binary({1, 2})));
  // Whole doubles from 2^53 to 1e21 are written as their shortest digits padded with zeros.
  for (double d : {9007199254740992.0, -9007199254740992.0, 1e20, -1e20, 9.223372036854775808e18}) {
    // For example, 2^63 is written as 9223372036854776000, and that text read as an integer is not
    // 9223372036854775808 any more.
    refused.push_back(dynamic(Json(d)));
  }
  bad = full;
  bad.object = Json::array({1});
  refused.push_back(bad);
  // The record itself is one object level, so kMaxDepth arrays inside any make kMaxDepth + 1
  // levels in its text, one more than a parse takes.
  Json deep = 1;
  for (int i = 0; i < kMaxDepth; ++i) deep = Json::array({std::move(deep)});
  refused.push_back(dynamic(deep));
  for (const Sample& s : refused) {
    Sample back;
    EXPECT_FALSE(ReadBack(s, &back)) << Dump(s);
  }
  // One level less than the parse's limit reads back.
  Json shallow = 1;
  // Two fewer arrays, plus the record's own object, come to kMaxDepth - 1 levels.
  for (int i = 0; i < kMaxDepth - 2; ++i) shallow = Json::array({std::move(shallow)});
  Sample s = dynamic(shallow), back, parsed;
  ASSERT_TRUE(ReadBack(s, &back));
  ASSERT_TRUE(Unmarshal(Dump(s), &parsed).ok());
}

}  // namespace
}  // namespace vireon::json

namespace vireon::json {
namespace {

namespace parse_check {

// The same document as the library's parser builds: equal values and the same number types
// (operator== counts 1, 1u and 1.0 as equal).
bool Same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both iterators can move in step because objects keep their keys sorted, and the equal sizes
    // checked above keep ib from running past its end.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !Same(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  // The sign is compared because -0.0 == 0.0 holds, and a parser that lost the minus would go
  // unnoticed.
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

// Parse's result, or its error, against the library's own parse of the text.
void ExpectAsTheLibrary(const std::string& text) {
  auto got = Parse(text);
  Json want;
  bool valid = true;
  try {
    want = Json::parse(text);
  } catch (const Json::exception&) {
    valid = false;
  }
  // Must come before got is dereferenced. A failed ASSERT returns only from this helper and not
  // from the test that called it, so a long loop has to look at HasFailure() itself.
  ASSERT_EQ(got.ok(), valid) << text;
  if (valid) {
    EXPECT_TRUE(Same(*got, want)) << text << "\n got " << got->dump() << "\n want " << want.dump();
  }
}

// AppendWithDoubles of the text, in both escaping modes, against the Writer's text of Parse's
// document with its numbers made doubles; a text it leaves changes nothing of the output.
void ExpectRewrittenAsWritten(const std::string& text) {
  // A lambda cannot name itself, so it receives itself as self in order to descend into arrays and
  // objects.
  auto doubles = [](auto&& self, Json& v) -> void {
    if (v.is_number_integer()) {
      // is_number_integer() is true for both signed and unsigned numbers, so the two are told
      // apart first: 18446744073709551615 read as int64_t would turn into -1.
      v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
    } else if (v.is_structured()) {
      for (auto& child : v) self(self, child);
    }
  };
  for (Escape escape : {Escape::kPlain, Escape::kHtml}) {
    // Text already in the output shows that a rewrite appends to it, and that a refusal after some
    // progress leaves no half-written piece behind.
    std::string out = "before";
    // False is allowed for any text here, as the caller can then go to Parse. Which texts must be
    // taken is pinned in RewritesATextWithItsNumbersAsDoubles.
    const bool rewritten = AppendWithDoubles(text, kMaxDepth, escape, &out);
    if (!rewritten) {
      EXPECT_EQ(out, "before") << text;
      continue;
    }
    auto parsed = Parse(text);
    // A text that was rewritten must also be one that Parse accepts, so the quick reader may be
    // stricter but not looser.
    ASSERT_TRUE(parsed.ok()) << text;
    doubles(doubles, *parsed);
    Writer w(escape);
    w.Value(*parsed);
    EXPECT_EQ(out, "before" + w.out()) << text;
  }
}

}  // namespace parse_check

TEST(JsonParse, BuildsTheLibrarysDocument) {
  // No results are listed, because the library decides at run time what each text means. The
  // groups cover integers around the 64-bit ends (18446744073709551616 turns into a double),
  // malformed numbers, surrogate pairs and lone halves, bytes that are not UTF-8, a leading byte
  // order mark, repeated keys and stray commas or brackets.
  const char* cases[] = {
      "0", "-0", "1", "-1", "0.0", "-0.0", "1.5e3", "1E+2", "2e-3", "123456789012345678",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1e400", "1e-400", "4.9e-324", "0.1", "1.7976931348623157e308",
      "01", "-", "1.", ".5", "1e", "1e+", "+1", "--1", "0x10", "NaN", "Infinity",
      "true", "false", "null", "tru", "nul", "truex", " true ", "\t\r\n null \n",
      "\"\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"\\u0041\\u00e9\\u4e2d\\ud83d\\ude00\"",
      "\"\\u0000\"", "\"\\uD83D\"", "\"\\uDE00\"", "\"\\uD83Dx\"", "\"\\uD83D\\u0041\"", "\"\\x\"",
      "\"\\u12\"", "\"a", "\"tab\there\"", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"",
      "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xff\"",
      "\xef\xbb\xbf{}", "{}", "[]", "{ }", "[ ]", "{\"a\":1,\"a\":2}", "{\"b\":[1,{\"c\":null}],\"a\":{}}",
      "[1,2,]", "{\"a\":1,}", "{\"a\"}", "{a:1}", "[1 2]", "{\"a\":1}x", "[", "{", "]", "",
      "   ", "[[[[[]]]]]", "{\"\":\"\"}", "[\"\\u002F\",-1.25e-7,true,null]"
  };
  for (const char* text : cases) {
    parse_check::ExpectAsTheLibrary(text);
    parse_check::ExpectRewrittenAsWritten(text);
  }
  // The explicit length keeps the zero byte and what follows it; taken as a plain C string, the
  // text would end there.
  parse_check::ExpectAsTheLibrary(std::string("[1,\0]", 5));
  parse_check::ExpectAsTheLibrary(std::string("\"a\0b\"", 5));
  // The nesting limit holds as before: at the limit parsed, past it refused with the reason.
  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(deep).ok());
  // One more pair of brackets around a text already at the limit makes it too deep, though it is
  // otherwise valid.
  auto refused = Parse("[" + deep + "]");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("nested deeper than"), std::string::npos);
}

// Texts cut and with bytes changed, from a fixed seed: whatever the library accepts, Parse gives
// the same document for; whatever it refuses, Parse refuses.
TEST(JsonParse, AgreesWithTheLibraryOnDamagedTexts) {
  // Combines nested objects and arrays, escapes, raw UTF-8 and several number forms, so a small
  // edit can land in any of them.
  const std::string base =
      "{\"Header\":{\"Content-Type\":[\"application/json\"],\"X\":[\"a\\u00e9\\n\"]},"
      "\"Body\":{\"id\":12345,\"v\":-23.5e-2,\"ok\":true,\"n\":null,\"s\":\"caf\xc3\xa9\\\"\","
      "\"list\":[0,-0,1.0,18446744073709551615,[],{}]}}";
  // Mostly characters with a meaning in JSON, plus the two bytes of é separately and a lone
  // continuation byte, so edits tend to break structure, numbers, escapes or UTF-8.
  const char alphabet[] = "{}[]\",:\\u0123456789.eE+-tfnrl ax\xc3\xa9\x80\t";
  // The engine's sequence is fixed by the C++ standard, and taking remainders avoids the
  // distributions, whose results differ between libraries. A failing text therefore comes up again
  // on every run.
  std::mt19937 random(20261217);
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = random() % text.size();
      switch (random() % 3) {
        // The subtracted one leaves out the terminating zero of the array.
        case 0: text[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + random() % 3); break;
        default: text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
      }
      // An empty text would make the next edit take a remainder by zero.
      if (text.empty()) text = "x";
    }
    parse_check::ExpectAsTheLibrary(text);
    parse_check::ExpectRewrittenAsWritten(text);
    // Stops at the first text that disagrees instead of repeating similar failures for the
    // remaining rounds.
    if (HasFailure()) return;
  }
}

// A body's text as the snapshot holds it, read without a document: keys in byte order at every
// level, the last of a key given twice, numbers as doubles, texts escaped again; what the quick
// reader leaves to the library is left to the caller.
TEST(JsonParse, RewritesATextWithItsNumbersAsDoubles) {
  struct Case {
    const char* text;
    // Null does not mean the text is bad: the library accepts 18446744073709551616 and a leading
    // byte order mark, which the quick reader passes on, whereas the trailing comma is refused by
    // both.
    const char* written;  // null: left to Parse
  } cases[] = {
      {R"({"id":12345,"name":"sensor-7","value":23.5,"unit":"celsius","ok":true,"n":1})",
       R"({"id":12345,"n":1,"name":"sensor-7","ok":true,"unit":"celsius","value":23.5})"},
      {R"( { "b" : [ 2 , { "z":null, "a":-0 } ], "a":1, "b":"<&>", "\u0061":2e0 } )",
       R"({"a":2,"b":"\u003c\u0026\u003e"})"},
      {R"([{"k":{"y":1,"x":[{"q":1,"p":2}]}},"\ud83d\ude00\n",1e21,0.1,-9223372036854775808])",
       "[{\"k\":{\"x\":[{\"p\":2,\"q\":1}],\"y\":1}},\"\xf0\x9f\x98\x80\\n\",1e+21,0.1,-9223372036854776000]"},
      {"18446744073709551616", nullptr},
      {"\xef\xbb\xbf{}", nullptr},
      {R"({"a":1,})", nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(AppendWithDoubles(c.text, kMaxDepth, Escape::kHtml, &out), c.written != nullptr) << c.text;
    if (c.written) {
      EXPECT_EQ(out, c.written) << c.text;
    }
    parse_check::ExpectRewrittenAsWritten(c.text);
  }
  // Past the nesting limit the text is the library's to refuse.
  std::string deep = std::string(8, '[') + std::string(8, ']');
  std::string out;
  // The limit is the caller's argument, so 8 is enough to test the border: eight levels are
  // rewritten, nine are not.
  EXPECT_TRUE(AppendWithDoubles(deep, 8, Escape::kPlain, &out));
  EXPECT_FALSE(AppendWithDoubles("[" + deep + "]", 8, Escape::kPlain, &out));
}

}  // namespace
}  // namespace vireon::json
