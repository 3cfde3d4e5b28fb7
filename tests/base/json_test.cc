/*
 * Checks that JSON text is written, read and refused as Go's encoding/json does it, down to the
 * wording of the errors. Record specs tie JSON keys to struct members. The decoders take a text, a
 * target and, for records, such a spec; they fill the target and return an error that is empty on
 * success. Expected results come from Go vector files or from tables in the tests. Two kinds of
 * reading are kept apart: a request body is read as a stream under a size limit and may have text
 * after its value, while a document must end with its value.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_tokens.h"
#include "base/json_writer.h"
#include "support/go_vectors.h"

namespace base {
namespace {

using testsupport::fromHex;
using testsupport::goVectors;

// The limit the routes read request bodies with.
constexpr std::size_t maxBodyBytes = std::size_t{1} << 20;

// ----- writer ----------------------------------------------------------------------------------

TEST(appendJSONString, MatchesGoVectors) {
  // The inputs are stored as hex because a JSON vector file cannot carry arbitrary bytes, such as
  // broken UTF-8, unchanged inside a string. `appendJSONString` adds to the end of its target, so
  // each vector starts with a new `out`.
  for (auto v : goVectors("json_string").get_array()) {
    SCOPED_TRACE(std::string_view(v["in_hex"]));
    std::string out;
    appendJSONString(out, fromHex(std::string_view(v["in_hex"])));
    EXPECT_EQ(out, std::string_view(v["out"]));
  }
}

// JSON has short escapes for backspace and form feed too, but the six-character form with
// lower-case hex digits is expected here, the same form that 0x1f gets, which has no short escape.
TEST(appendJSONString, EscapesBackspaceAndFormFeedAsUnicode) {
  std::string out;
  appendJSONString(out, std::string("\b\f\x1f", 3));
  EXPECT_EQ(out, R"("\u0008\u000c\u001f")");
}

// The caller names only keys and values; the writer works out the commas from what came before.
// The array below gets four of them, between its two objects, null, false and the raw text, and
// none follows an opening bracket or a key.
TEST(jsonWriter, PlacesCommasWithoutSpaces) {
  std::string out;
  jsonWriter w(out);
  w.beginObject();
  w.key("dashboards");
  w.beginArray();
  w.beginObject();
  w.key("uid");
  w.string("a&b");
  w.key("tags");
  w.beginArray();
  w.endArray();
  w.key("n");
  // The smallest int64 is built by subtraction because C++ reads a minus sign as an operator on
  // the number after it, and 9223372036854775808 does not fit a signed 64-bit literal.
  w.int64(-9223372036854775807LL - 1);
  w.endObject();
  w.beginObject();
  w.endObject();
  w.null();
  w.boolean(false);
  // Raw text is copied as it stands, without quotes or escapes, yet counts as a value for the
  // commas: it is written as ,[1] after false.
  w.raw("[1]");
  w.endArray();
  w.key("total");
  w.uint64(2);
  w.key("f");
  w.float64(0.5);
  w.endObject();
  EXPECT_EQ(out, R"({"dashboards":[{"uid":"a\u0026b","tags":[],"n":-9223372036854775808},{},null,)"
                 R"(false,[1]],"total":2,"f":0.5})");
}

// Numbers get the shortest digits that read back as the same double, so 0.1 + 0.2 needs 17 of
// them. Plain notation holds from 1e-6 up to but not including 1e21: 1e20 is written with all 21
// digits, 1e21 as 1e+21. A small negative exponent has no leading zero (1e-7, not 1e-07), and
// negative zero keeps its sign.
TEST(appendJSONFloat, FormatsLikeGo) {
  struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3.14, "3.14"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONFloat(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// ----- reader: the open-search request ---------------------------------------------------------

struct typesRequest {
  std::vector<std::string> List;
  std::string Logical;
};

// `Types` is optional so that a body without "types", or with null for it, can be told from one
// that holds an empty record.
struct searchRequest {
  std::string Text;
  std::optional<typesRequest> Types;
  bool Favorite = false;
};

// The names in a spec are the Go names that error texts show, not C++ names. For "list" the first
// is used when the value is no array, the second when an element is no string. This spec must be
// defined before `searchSpec`, which uses it: namespace-scope objects that need dynamic
// initialization are set up in the order of their definitions within a file.
const jsonRecordSpec<typesRequest> typesSpec(
    "plugin.typesRequest",
    {
        jsonStrings<&typesRequest::List>("list", "[]plugin.SearchType", "plugin.SearchType"),
        jsonString<&typesRequest::Logical>("logical"),
    });

const jsonRecordSpec<searchRequest> searchSpec("plugin.searchRequest",
                                               {
                                                   jsonString<&searchRequest::Text>("text"),
                                                   jsonRecord<&searchRequest::Types>("types",
                                                                                     typesSpec),
                                                   jsonBool<&searchRequest::Favorite>("favorite"),
                                               });

TEST(decodeJSONBody, OpenSearchBodyMatchesGoVectors) {
  for (auto v : goVectors("decode_open_search_body").get_array()) {
    std::string_view in = v["in"];
    SCOPED_TRACE(in);
    searchRequest req;
    error err = decodeJSONBody(in, maxBodyBytes, req, searchSpec);
    // For a refused body only the error text is compared. The members are left out because a type
    // error does not stop decoding, so `req` may already be partly filled.
    if (!bool(v["ok"])) {
      EXPECT_EQ(err.text(), std::string_view(v["error"]));
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(req.Text, std::string_view(v["text"]));
    EXPECT_EQ(req.Favorite, bool(v["favorite"]));
    // This has to be an ASSERT: the block below reads the vector's list and logical value only for
    // a record that is present, and a mismatch here would make those reads meaningless.
    ASSERT_EQ(req.Types.has_value(), bool(v["types_present"]));
    if (req.Types) {
      std::vector<std::string> list;
      for (auto s : v["list"].get_array()) list.emplace_back(std::string_view(s));
      EXPECT_EQ(req.Types->List, list);
      EXPECT_EQ(req.Types->Logical, std::string_view(v["logical"]));
    }
  }
}

// Running out of input has two forms here: "EOF" when nothing but white space was read,
// "unexpected EOF" once a value has begun. An empty `err` means the body is accepted. Two rows
// need a closer look. In 01 the 0 is already a complete number, so the 1 is reported as a stray
// character after the value. For the bytes C3 A9 only the first byte is reported, taken as the
// code point U+00C3, which is itself C3 83 in UTF-8.
TEST(decodeJSONBody, StreamErrorsAreGos) {
  struct {
    std::string in;
    std::string err;
  } cases[] = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {"{\"text\":", "unexpected EOF"},
      {"{\"text\":\"ab", "unexpected EOF"},
      {"{\"text\":tr", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"text\" 1}", "invalid character '1' after object key"},
      {"{\"text\":\"a\" \"b\"}", "invalid character '\"' after object key:value pair"},
      {"{\"text\":tx}", "invalid character 'x' in literal true (expecting 'r')"},
      {"{\"text\":nul}", "invalid character '}' in literal null (expecting 'l')"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"types\":{\"list\":[\"a\",]}}", "invalid character ']' looking for beginning of value"},
      {"{\"types\":{\"list\":[\"a\" 1]}}", "invalid character '1' after array element"},
      {"{\"text\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {"{\"text\":\"\\x\"}", "invalid character 'x' in string escape code"},
      {"{\"text\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"x\":-a}", "invalid character 'a' in numeric literal"},
      {"{\"x\":1.e}", "invalid character 'e' after decimal point in numeric literal"},
      {"{\"x\":1e+}", "invalid character '}' in exponent of numeric literal"},
      {"{\"x\":01}", "invalid character '1' after object key:value pair"},
      {"\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      // One value is read: whatever follows it is ignored, even garbage or a second value.
      {"{\"text\":\"a\"}{", ""},
      {"{}x", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    searchRequest req;
    EXPECT_EQ(decodeJSONBody(c.in, maxBodyBytes, req, searchSpec).text(), c.err);
  }
}

TEST(decodeJSONBody, LimitBoundary) {
  // A body of exactly the limit whose value completes at its last byte is accepted.
  std::string exact = "{\"text\":\"" + std::string(maxBodyBytes - 11, 'a') + "\"}";
  // Guards the arithmetic above: the text around the letters takes 11 bytes, nine up to the
  // opening quote of the value and two for the closing quote and brace.
  ASSERT_EQ(exact.size(), maxBodyBytes);
  searchRequest req;
  EXPECT_TRUE(decodeJSONBody(exact, maxBodyBytes, req, searchSpec).ok());
  EXPECT_EQ(req.Text.size(), maxBodyBytes - 11);

  // A value that needs one byte more is refused with the typed error.
  std::string over = "{\"text\":\"" + std::string(maxBodyBytes - 10, 'a') + "\"}";
  // This body is 1048577 bytes long, so only its closing brace lies past the limit. The error must
  // be found by type as well as by text, so that a caller can tell an oversized body from a
  // malformed one.
  error err = decodeJSONBody(over, maxBodyBytes, req, searchSpec);
  ASSERT_NE(err.as<bodyTooLargeError>(), nullptr) << err.text();
  EXPECT_EQ(err.text(), "http: request body too large");

  // A value complete within the limit is accepted however long the rest of the body is.
  std::string trailing = exact + std::string(100, ' ') + "garbage";
  EXPECT_TRUE(decodeJSONBody(trailing, maxBodyBytes, req, searchSpec).ok());

  // Short limits: a syntax error inside the limit wins; a top-level scalar that reaches the
  // limit of a longer body would need the next byte.
  EXPECT_EQ(decodeJSONBody("{x" + std::string(20, ' '), 4, req, searchSpec).text(),
            "invalid character 'x' looking for beginning of object key string");
  EXPECT_NE(decodeJSONBody("1234 ", 4, req, searchSpec).as<bodyTooLargeError>(), nullptr);
  // Here the body ends at the limit, and the end of input completes the number. Decoding therefore
  // gets as far as the type check, which refuses a number where a record is wanted.
  EXPECT_EQ(decodeJSONBody("1234", 4, req, searchSpec).text(),
            "json: cannot unmarshal number into Go value of type plugin.searchRequest");
}

// An error inside a record names the innermost struct and then the path of keys from the top, as
// in typesRequest.types.list. An error at the top level has no path and says "Go value" instead of
// "Go struct field".
TEST(decodeJSONBody, TypeErrorsAreGosAndDoNotStopDecoding) {
  struct {
    std::string in;
    std::string err;
  } cases[] = {
      {R"({"types":{"list":"service"}})",
       "json: cannot unmarshal string into Go struct field typesRequest.types.list of type "
       "[]plugin.SearchType"},
      {R"({"types":{"list":["service",1]}})",
       "json: cannot unmarshal number into Go struct field typesRequest.types.list of type "
       "plugin.SearchType"},
      {R"({"types":[]})",
       "json: cannot unmarshal array into Go struct field searchRequest.types of type "
       "plugin.typesRequest"},
      {R"({"text":{"a":1}})",
       "json: cannot unmarshal object into Go struct field searchRequest.text of type string"},
      {R"({"text":true})",
       "json: cannot unmarshal bool into Go struct field searchRequest.text of type string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type plugin.searchRequest"},
      // The first type error is kept.
      {R"({"favorite":1,"text":2})",
       "json: cannot unmarshal number into Go struct field searchRequest.favorite of type bool"},
      // A syntax error wins over an earlier type error.
      {R"({"favorite":1,"text":x})", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    searchRequest req;
    error err = decodeJSONBody(c.in, maxBodyBytes, req, searchSpec);
    EXPECT_EQ(err.text(), c.err);
  }
  searchRequest req;
  // The wrong type comes first in the body on purpose: "text" and "types" can only be filled if
  // decoding goes on after it.
  error err = decodeJSONBody(R"({"favorite":"x","text":"after","types":{"logical":"or"}})",
                             maxBodyBytes, req, searchSpec);
  ASSERT_NE(err.as<jsonTypeError>(), nullptr);
  // `field` holds the key path alone; the struct name in front of it appears only in the error
  // text.
  EXPECT_EQ(err.as<jsonTypeError>()->field, "favorite");
  EXPECT_EQ(req.Text, "after");
  ASSERT_TRUE(req.Types.has_value());
  EXPECT_EQ(req.Types->Logical, "or");
}

TEST(decodeJSONBody, NullAndRepeatedKeys) {
  searchRequest req;
  req.Text = "keep";
  req.Favorite = true;
  // A null leaves a string or a bool as it was, so the values set beforehand must survive. A
  // target that is used again therefore keeps old values for such keys.
  ASSERT_TRUE(decodeJSONBody(R"({"text":null,"favorite":null,"types":{"list":["a","b"]}})",
                             maxBodyBytes, req, searchSpec)
                  .ok());
  EXPECT_EQ(req.Text, "keep");
  EXPECT_TRUE(req.Favorite);
  ASSERT_TRUE(req.Types.has_value());
  EXPECT_EQ(req.Types->List, (std::vector<std::string>{"a", "b"}));

  // A repeated record merges into the one present; a later list replaces the earlier one.
  searchRequest merged;
  // "TYPES" matches "types" because keys are compared without regard to case, which makes it a
  // repeat of the same record. The second record has `list` again, and the result is c alone, not
  // a, b, c.
  ASSERT_TRUE(
      decodeJSONBody(R"({"types":{"list":["a","b"]},"TYPES":{"logical":"or","list":["c"]}})",
                     maxBodyBytes, merged, searchSpec)
          .ok());
  EXPECT_EQ(merged.Types->List, std::vector<std::string>{"c"});
  EXPECT_EQ(merged.Types->Logical, "or");

  // null clears a record and a list.
  searchRequest cleared;
  ASSERT_TRUE(
      decodeJSONBody(R"({"types":{"list":["a"]},"types":null})", maxBodyBytes, cleared, searchSpec)
          .ok());
  EXPECT_FALSE(cleared.Types.has_value());
  // `cleared` has no record at this point, so the first "list" creates one. The null then empties
  // the list but leaves the record present, unlike the null for "types" above.
  ASSERT_TRUE(
      decodeJSONBody(R"({"types":{"list":["a"],"list":null}})", maxBodyBytes, cleared, searchSpec)
          .ok());
  EXPECT_TRUE(cleared.Types->List.empty());
}

TEST(decodeJSONBody, KeysFoldLikeGo) {
  searchRequest req;
  // KELVIN SIGN folds to k and LATIN SMALL LONG S to s, as in Go.
  ASSERT_TRUE(
      decodeJSONBody("{\"type\xC5\xBF\":{\"li\xC5\xBFt\":[\"x\"]}}", maxBodyBytes, req, searchSpec)
          .ok());
  ASSERT_TRUE(req.Types.has_value());
  EXPECT_EQ(req.Types->List, std::vector<std::string>{"x"});
  // E2 84 AA is the KELVIN SIGN in UTF-8, three bytes that match a single k, so the lengths of two
  // equal keys can differ in bytes.
  EXPECT_TRUE(jsonKeyFoldEqual("kind", "\xE2\x84\xAAIND"));
  // A key that is only the beginning of a name is no match, and below, punctuation has to be the
  // same character.
  EXPECT_FALSE(jsonKeyFoldEqual("text", "tex"));
  EXPECT_FALSE(jsonKeyFoldEqual("a_b", "a-b"));
  // An escaped key is decoded before matching.
  searchRequest esc;
  ASSERT_TRUE(decodeJSONBody(R"({"t\u0065xt":"y"})", maxBodyBytes, esc, searchSpec).ok());
  EXPECT_EQ(esc.Text, "y");
}

// Escapes become UTF-8. A surrogate pair is joined into one code point: d83d and de00 give
// U+1F600, the bytes F0 9F 98 80. A surrogate without its partner becomes U+FFFD (EF BF BD), and
// what follows it is kept, even when that is another escape. Broken UTF-8 is replaced byte by
// byte: FF gives one U+FFFD, the cut-off E2 82 gives two.
TEST(decodeJSONBody, StringsDecodeLikeGo) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},                            // lone high surrogate
      {R"("\ude00\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // lone low, then a pair
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"\"a\xFF\xC3\xA9\xE2\x82\"", "a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    searchRequest req;
    ASSERT_TRUE(decodeJSONBody("{\"text\":" + c.in + "}", maxBodyBytes, req, searchSpec).ok());
    EXPECT_EQ(req.Text, c.want);
  }
}

TEST(unquoteJSONString, TakesExactlyOneLiteral) {
  struct {
    std::string in;
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {R"("a\u0026b\n")", "a&b\n"},   {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {"\"a\xFF\"", "a\xEF\xBF\xBD"}, {R"("")", ""},
      {R"("a" )", std::nullopt},   // something after it
      {R"("a"b")", std::nullopt},  // a quote inside
      {R"("a)", std::nullopt},     // not closed
      {R"("a\")", std::nullopt},   // the closing quote is escaped
      {R"(a")", std::nullopt},        {"", std::nullopt},
      {R"("\x")", std::nullopt},      {"\"a\tb\"", std::nullopt},  // a control character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The target starts non-empty so that the row with the empty literal shows that the old text
    // is replaced and not kept or appended to. After a refusal nothing is checked about `out`.
    std::string out = "old";
    const bool ok = unquoteJSONString(c.in, out);
    EXPECT_EQ(ok, c.want.has_value());
    if (ok && c.want) {
      EXPECT_EQ(out, *c.want);
    }
  }
}

// ----- reader: documents, records, int64, raw and custom fields -----------------------------

struct dash {
  std::int64_t ID = 0;
  std::string UID;
  std::vector<std::string> Tags;
  bool IsStarred = false;
  std::string StarredRaw;
};

// `raw` is the value as written, quotes included, which is why the string "1" counts as starred
// while the number 1 does not. Any other text, null among them, sets `out` to false instead of
// leaving it alone.
void readStarred(bool& out, std::string_view raw) { out = raw == "true" || raw == "\"1\""; }

struct labelsHolder {
  std::string Labels;  // raw
  dash One;
  std::vector<dash> Many;
};

// The name given here, not `dash`, shows up in errors: in full for the type itself and without
// "plugin." in a field path, as in JsonDashboard.id. "tags" is given no type names, and its errors
// then say []string and string.
const jsonRecordSpec<dash> dashSpec("plugin.JsonDashboard",
                                    {
                                        jsonInt64<&dash::ID>("id"),
                                        jsonString<&dash::UID>("uid"),
                                        jsonStrings<&dash::Tags>("tags"),
                                        jsonCustom<&dash::IsStarred, &readStarred>("isStarred"),
                                        jsonRaw<&dash::StarredRaw>("starredRaw"),
                                    });

const jsonRecordSpec<labelsHolder> holderSpec(
    "plugin.exactSearchRequest",
    {
        jsonRaw<&labelsHolder::Labels>("labels"),
        jsonRecord<&labelsHolder::One>("one", dashSpec),
        jsonRecords<&labelsHolder::Many>("many", dashSpec, "[]plugin.JsonDashboard"),
    });

// Ties the token checks to the reader, so that code which asks `isJSONNumber` or `isJSONInt64`
// gets the same answer that a decode would give.
TEST(jsonTokens, NumbersAreWhatTheReaderTakes) {
  // A syntax error where isJSONNumber refuses, a type error where only isJSONInt64 does.
  struct holder {
    std::int64_t N = 0;
  };
  const jsonRecordSpec<holder> spec("t.holder", {jsonInt64<&holder::N>("n")});
  for (std::string_view t : {"0",
                             "-0",
                             "7",
                             "-12",
                             "1.5",
                             "1e2",
                             "1E+2",
                             "-0.0e-0",
                             "123456789012345678",
                             "9223372036854775807",
                             "9223372036854775808",
                             "-9223372036854775808",
                             "-9223372036854775809",
                             "00",
                             "01",
                             "-",
                             "1.",
                             ".5",
                             "1e",
                             "1e+",
                             "+1",
                             "1x",
                             "- 1",
                             ""}) {
    SCOPED_TRACE(t);
    holder h;
    const error err = unmarshalJSON("{\"n\":" + std::string(t) + "}", h, spec);
    // A type error still means that the token was a well-formed number. With 1.5, or with
    // 9223372036854775808, which is one above the int64 range, `isJSONNumber` is true and
    // `isJSONInt64` false. With 01 the decode ends in a syntax error, and both are false.
    EXPECT_EQ(isJSONNumber(t), !err || err.as<jsonTypeError>() != nullptr) << err.text();
    EXPECT_EQ(isJSONInt64(t), !err) << err.text();
  }
}

TEST(unmarshalJSONArray, ReadsRecordsWithGoErrors) {
  std::vector<dash> list;
  // The two records also cover an unknown key with a nested value, which is skipped, keys in
  // another case, a null list that reads as empty, and both spellings of a starred entry.
  ASSERT_TRUE(unmarshalJSONArray(
                  R"([{"id":7,"uid":"a","tags":["x","y"],"isStarred":true,"extra":{"d":[1,{}]}},)"
                  R"( {"ID":-3,"Uid":"b","tags":null,"isStarred":"1"}] )",
                  list, dashSpec, "[]plugin.JsonDashboard")
                  .ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, 7);
  EXPECT_EQ(list[0].Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(list[0].IsStarred);
  EXPECT_EQ(list[1].ID, -3);
  EXPECT_EQ(list[1].UID, "b");
  EXPECT_TRUE(list[1].Tags.empty());
  EXPECT_TRUE(list[1].IsStarred);

  // `list` still holds the two records from above, so this shows that null empties the target.
  EXPECT_TRUE(unmarshalJSONArray("null", list, dashSpec, "[]plugin.JsonDashboard").ok());
  EXPECT_TRUE(list.empty());

  // Input that stops between tokens gives "unexpected end of JSON input". Input that stops inside
  // a token is checked as if a space followed, as Go does, so the error for [- names a space that
  // the text does not contain. An int64 field takes neither a fraction nor an exponent, so 1e2 is
  // refused although its value is whole.
  struct {
    std::string in;
    std::string err;
  } cases[] = {
      {R"({"id":1})", "json: cannot unmarshal object into Go value of type []plugin.JsonDashboard"},
      {R"(["x"])", "json: cannot unmarshal string into Go value of type plugin.JsonDashboard"},
      {R"([{"id":1.5}])",
       "json: cannot unmarshal number 1.5 into Go struct field JsonDashboard.id of type int64"},
      {R"([{"id":1e2}])",
       "json: cannot unmarshal number 1e2 into Go struct field JsonDashboard.id of type int64"},
      {R"([{"id":9223372036854775808}])",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field JsonDashboard.id "
       "of type int64"},
      {R"([{"id":"1"}])",
       "json: cannot unmarshal string into Go struct field JsonDashboard.id of type int64"},
      {R"([{"tags":[1]}])",
       "json: cannot unmarshal number into Go struct field JsonDashboard.tags of type string"},
      {"[] x", "invalid character 'x' after top-level value"},
      {"", "unexpected end of JSON input"},
      {"[{\"id\":1}", "unexpected end of JSON input"},
      {"[-", "invalid character ' ' in numeric literal"},
      {"[1.", "invalid character ' ' after decimal point in numeric literal"},
      {"[tr", "invalid character ' ' in literal true (expecting 'u')"},
      {"[\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<dash> out;
    EXPECT_EQ(unmarshalJSONArray(c.in, out, dashSpec, "[]plugin.JsonDashboard").text(), c.err);
  }
}

TEST(unmarshalJSON, NestedFieldPathAndRawValues) {
  labelsHolder h;
  // "one" stands after the faulty element, so its id can only arrive if decoding continues. The
  // path in the error, many.tags, does not tell which element of the list was wrong.
  error err =
      unmarshalJSON(R"({"many":[{"uid":"ok"},{"tags":"t"}],"one":{"id":2}})", h, holderSpec);
  EXPECT_EQ(err.text(),
            "json: cannot unmarshal string into Go struct field JsonDashboard.many.tags of type "
            "[]string");
  EXPECT_EQ(h.One.ID, 2);  // decoding went on after the type error

  // Raw fields keep the text as written, "null" included; an absent key leaves them empty.
  struct {
    std::string in;
    std::string labels;
    std::string starredRaw;
    bool starred;
  } cases[] = {
      {R"({"labels":["a", "b"],"one":{"starredRaw":"1","isStarred":"1"}})", R"(["a", "b"])",
       R"("1")", true},
      {R"({"labels":null,"one":{"starredRaw":1.50,"isStarred":1}})", "null", "1.50", false},
      {R"({"one":{"starredRaw":{"a" : [true]},"isStarred":true}})", "", R"({"a" : [true]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    labelsHolder x;
    x.One.IsStarred = !c.starred;  // always overwritten
    ASSERT_TRUE(unmarshalJSON(c.in, x, holderSpec).ok());
    EXPECT_EQ(x.Labels, c.labels);
    EXPECT_EQ(x.One.StarredRaw, c.starredRaw);
    EXPECT_EQ(x.One.IsStarred, c.starred);
  }
}

TEST(unmarshalJSONStrings, ReadsRawLabels) {
  std::vector<std::string> out;
  ASSERT_TRUE(unmarshalJSONStrings(R"(["web", ""])", out).ok());
  EXPECT_EQ(out, (std::vector<std::string>{"web", ""}));
  // The wrong type is at the top level, so the message has no field name.
  EXPECT_EQ(unmarshalJSONStrings(R"("10.0.0.1")", out).text(),
            "json: cannot unmarshal string into Go value of type []string");
  EXPECT_EQ(unmarshalJSONStrings("", out).text(), "unexpected end of JSON input");
  // The text null is a complete JSON value and gives an empty list without an error, whereas the
  // empty text above holds no value at all and is refused.
  ASSERT_TRUE(unmarshalJSONStrings("null", out).ok());
  EXPECT_TRUE(out.empty());
}

// A deadline is not passed to the decoder; it applies to the decodes made while a scope object
// exists. Scopes nest, the innermost one decides, and the outer one applies again once the inner
// one is destroyed.
TEST(decodeDeadlineScope, StopsADecodeThatRunsPastItsDeadline) {
  std::string doc = "[";
  for (int i = 0; i < 100000; ++i) doc += i == 0 ? "\"v\"" : ",\"v\"";
  doc += "]";
  std::vector<std::string> out;
  {
    // The deadline is already a second in the past, so the result does not depend on how fast the
    // machine decodes.
    decodeDeadlineScope late(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    error err = unmarshalJSONStrings(doc, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(),
              "context deadline exceeded (Client.Timeout exceeded while decoding body)");
    // One error answers to both types, so a caller may ask for the decode deadline in particular
    // or for an exceeded deadline in general.
    EXPECT_NE(err.as<decodeDeadlineError>(), nullptr);
    EXPECT_NE(err.as<deadlineExceededErrorNode>(), nullptr);
    // A stopped decode may leave part of the list in the target, so after an error its content
    // must not be taken for the whole.
    EXPECT_LT(out.size(), 100000u);
    {
      // An inner scope with time left wins while it lasts.
      decodeDeadlineScope inTime(std::chrono::steady_clock::now() + std::chrono::hours(1));
      // Removes what the stopped decode may have left behind.
      out.clear();
      EXPECT_FALSE(unmarshalJSONStrings(doc, out));
    }
    EXPECT_TRUE(unmarshalJSONStrings(doc, out));
  }
  out.clear();
  EXPECT_FALSE(unmarshalJSONStrings(doc, out)) << "no scope, no deadline";
  // The count shows that the decode ran to the last element and did not end early without an
  // error.
  EXPECT_EQ(out.size(), 100000u);
}

TEST(unmarshalJSON, DeepNestingIsASyntaxErrorNotACrash) {
  // The brackets are never closed, but the depth error must come first, while they are still being
  // read. The key "x" is not in `holderSpec`, so the limit covers values that are skipped as well.
  std::string deep(20000, '[');
  labelsHolder h;
  EXPECT_EQ(unmarshalJSON("{\"x\":" + deep, h, holderSpec).text(),
            "invalid character '[' exceeded max depth");
  // With the object around them these arrays are 9001 levels deep, which must still be accepted;
  // the test puts the limit somewhere between that and the depth above.
  std::string ok = "{\"x\":" + std::string(9000, '[') + std::string(9000, ']') + "}";
  EXPECT_TRUE(unmarshalJSON(ok, h, holderSpec).ok());
}

}  // namespace
}  // namespace base
