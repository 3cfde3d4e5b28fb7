/*
 * Holds two readers of a dashboard list answer to the same behaviour: decodeDashboards and
 * decodeDashboardsGoReader must give equal lists or equal error texts. Most inputs go through
 * decodeBoth, which runs the pair and turns the shared outcome into one line of text for
 * comparison with the expected one. The other tests cover the hitKeys table, string views that
 * point into the answer's own buffer and must survive moves, long lists, deep nesting, and the
 * decode deadline, which applies while a decodeDeadlineScope is alive.
 */
#include "plugin/dashboard_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"

namespace plugin {
namespace {

// A short text of a list for the tables: "uid|title|url|slug|type|tag,tag|starred|folderUid|
// folderTitle|folderUrl" per hit, hits joined by "; ".
std::string describe(const dashboardList& list) {
  // A hit with nothing set prints as nine bars: five after UID, Title, URL, Slug and Type, two
  // around the missing star, two around FolderTitle. An empty list prints as "". One empty tag
  // looks the same as no tags, since commas go only between tags.
  std::string out;
  for (const dashboardHit& h : list) {
    if (!out.empty()) out += "; ";
    out += std::string(h.UID) + "|" + std::string(h.Title) + "|" + std::string(h.URL) + "|" +
           std::string(h.Slug) + "|" + std::string(h.Type) + "|";
    for (std::size_t i = 0; i < h.Tags.size(); ++i) {
      if (i > 0) out += ",";
      out += h.Tags[i];
    }
    out += h.IsStarred ? "|*|" : "||";
    out += std::string(h.FolderUID) + "|" + std::string(h.FolderTitle) + "|" +
           std::string(h.FolderURL);
  }
  return out;
}

// Both readers on one input: the same list or the same error. Returns the common outcome as
// text ("error: ..." or describe()).
std::string decodeBoth(const std::string& in) {
  // The input is const, so the first reader cannot change what the second one sees.
  base::result<dashboardList> fast = decodeDashboards(in);
  base::result<dashboardList> slow = decodeDashboardsGoReader(in);
  EXPECT_EQ(fast.ok(), slow.ok());
  // Errors are compared by text, and the fast reader's text is returned. A table's expected
  // message therefore checks the fast reader directly and the Go reader through the equality above
  // it.
  if (!fast.ok() || !slow.ok()) {
    EXPECT_EQ(fast.err().text(), slow.err().text());
    return "error: " + fast.err().text();
  }
  // The lists are compared themselves rather than by their text, because describe() leaves some
  // differences out, such as one empty tag against none.
  EXPECT_TRUE(*fast == *slow) << describe(*fast) << "\n  vs Go reader: " << describe(*slow);
  return describe(*fast);
}

TEST(decodeDashboards, AgreesWithTheGoReaderOnTrickyAnswers) {
  const std::string kelvinS = "\xC5\xBF";  // LATIN SMALL LONG S, folds to s
  // In "null tag reuses" the first list leaves a,b,c; in the second, null at index 0 keeps a, "d"
  // replaces b and the length becomes 2, hence "a,d". In "type error then syntax error" the stray
  // x after the array is reported instead of the number given for uid, so a reader that meets a
  // wrong type must still check the syntax of the rest before it reports.
  struct {
    std::string name;
    std::string in;
    // Either the describe() text of the list or "error: " followed by the message. Excluded UIDs
    // are absent from it, also when written with an escape; the upper-case spelling stays, so that
    // comparison respects case.
    std::string want;
  } cases[] = {
      // Shapes of the whole answer.
      {"empty array", " [ ] ", ""},
      {"null", "null", ""},
      {"null hit", R"([null,{"uid":"b"}])", "|||||||||; b|||||||||"},
      {"empty body", "", "error: unexpected end of JSON input"},
      {"spaces only", "  \n", "error: unexpected end of JSON input"},
      {"truncated", R"([{"uid":"a","tags":["x")", "error: unexpected end of JSON input"},
      {"truncated string", R"([{"uid":"a)", "error: unexpected end of JSON input"},
      {"unclosed array", R"([{"uid":"a"})", "error: unexpected end of JSON input"},
      {"trailing value", R"([{"uid":"a"}] x)",
       "error: invalid character 'x' after top-level value"},
      {"second array", "[] []", "error: invalid character '[' after top-level value"},
      {"extra bracket", "[]]", "error: invalid character ']' after top-level value"},
      {"object", R"({"uid":"a"})",
       "error: json: cannot unmarshal object into Go value of type []plugin.JsonDashboard"},
      {"string hit", R"(["x"])",
       "error: json: cannot unmarshal string into Go value of type plugin.JsonDashboard"},
      {"byte order mark", "\xEF\xBB\xBF[]",
       "error: invalid character '\xC3\xAF' looking for beginning of value"},
      // Separators.
      {"trailing comma", R"([{"uid":"a"},])",
       "error: invalid character ']' looking for beginning of value"},
      {"missing comma", R"([{"uid":"a"} {"uid":"b"}])",
       "error: invalid character '{' after array element"},
      {"missing colon", R"([{"uid" "a"}])", "error: invalid character '\"' after object key"},
      {"comma before brace", R"([{"uid":"a",}])",
       "error: invalid character '}' looking for beginning of object key string"},
      {"bracket for brace", R"([{"uid":"a"]])",
       "error: invalid character ']' after object key:value pair"},
      {"values side by side", R"([{"uid":"a""b"}])",
       "error: invalid character '\"' after object key:value pair"},
      // Keys: exact, folded as Go folds, escaped, repeated.
      {"folded keys", R"([{"UID":"a","Title":"T","TAGS":["x"],"IsStarred":true}])",
       "a|T||||x|*|||"},
      {"long s folds to s", "[{\"i" + kelvinS + "Starred\":true,\"tag" + kelvinS + "\":[\"t\"]}]",
       "|||||t|*|||"},
      {"escaped key", R"([{"u\u0069d":"a","\u0074itle":"T"}])", "a|T||||||||"},
      {"bad escape in key", R"([{"u\id":"a"}])",
       "error: invalid character 'i' in string escape code"},
      {"last one wins", R"([{"uid":"a","Uid":"b","UID":"c"}])", "c|||||||||"},
      {"unknown keys", R"([{"orgId":1,"meta":{"a":[1,{"b":null}],"c":"\u00e9"},"uid":"a"}])",
       "a|||||||||"},
      {"near miss key", R"([{"ui":"a","uidx":"b","folder_uid":"c"}])", "|||||||||"},
      // Strings.
      {"escapes", R"([{"title":"A \u0026 B\n\"q\" \/ \\"}])", "|A & B\n\"q\" / \\||||||||"},
      {"surrogate pair", R"([{"title":"\ud83d\ude00"}])", "|\xF0\x9F\x98\x80||||||||"},
      {"lone surrogate", R"([{"title":"\ud800x","slug":"\udc00"}])",
       "|\xEF\xBF\xBDx||\xEF\xBF\xBD||||||"},
      {"invalid UTF-8", "[{\"title\":\"a\xFF\",\"uid\":\"\xC3\"}]",
       "\xEF\xBF\xBD|a\xEF\xBF\xBD||||||||"},
      {"invalid UTF-8 in a key", "[{\"u\xFFid\":\"a\",\"uid\":\"b\"}]", "b|||||||||"},
      {"control character", "[{\"title\":\"a\tb\"}]",
       "error: invalid character '\\t' in string literal"},
      {"bad escape", R"([{"uri":"\x"}])", "error: invalid character 'x' in string escape code"},
      {"short unicode escape", R"([{"meta":"\u12"}])",
       "error: invalid character '\"' in \\u hexadecimal character escape"},
      // null leaves a field, clears the tags, and keeps a tag an earlier list left.
      {"null string", R"([{"uid":"a","uid":null,"type":null}])", "a|||||||||"},
      {"null tags", R"([{"tags":["a"],"tags":null}])", "|||||||||"},
      {"null tag reuses", R"([{"tags":["a","b","c"],"tags":[null,"d"]}])", "|||||a,d||||"},
      {"null tag is empty", R"([{"tags":[null,"d"]}])", "|||||,d||||"},
      // Wrong types.
      {"number for string", R"([{"uid":1}])",
       "error: json: cannot unmarshal number into Go struct field JsonDashboard.uid of type "
       "string"},
      {"bool for type", R"([{"type":true}])",
       "error: json: cannot unmarshal bool into Go struct field JsonDashboard.type of type "
       "plugin.Type"},
      {"string for tags", R"([{"tags":"x"}])",
       "error: json: cannot unmarshal string into Go struct field JsonDashboard.tags of type "
       "[]string"},
      {"number tag", R"([{"tags":["a",1]}])",
       "error: json: cannot unmarshal number into Go struct field JsonDashboard.tags of type "
       "string"},
      {"string for id", R"([{"id":"1"}])",
       "error: json: cannot unmarshal string into Go struct field JsonDashboard.id of type int64"},
      {"type error then syntax error", R"([{"uid":1}] x)",
       "error: invalid character 'x' after top-level value"},
      // Numbers.
      {"int64 limits",
       R"([{"id":-9223372036854775808,"folderId":9223372036854775807,)"
       R"("sortMeta":-0,"uid":"a"}])",
       "a|||||||||"},
      {"int64 overflow", R"([{"id":9223372036854775808}])",
       "error: json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "JsonDashboard.id of type int64"},
      {"fraction", R"([{"folderId":1.5}])",
       "error: json: cannot unmarshal number 1.5 into Go struct field JsonDashboard.folderId of "
       "type int64"},
      {"exponent", R"([{"sortMeta":1e2}])",
       "error: json: cannot unmarshal number 1e2 into Go struct field JsonDashboard.sortMeta of "
       "type int64"},
      {"leading zero", R"([{"id":01}])",
       "error: invalid character '1' after object key:value pair"},
      {"bare minus", R"([{"x":-}])", "error: invalid character '}' in numeric literal"},
      {"huge number skipped", R"([{"x":1e999,"y":-123456789012345678901234567890.5E-7}])",
       "|||||||||"},
      {"bad literal skipped", R"([{"x":tru}])",
       "error: invalid character '}' in literal true (expecting 'e')"},
      {"bad nested array", R"([{"x":[1 2]}])", "error: invalid character '2' after array element"},
      // A value followed by ':' looks like a key to a reader that skips it.
      {"colon after a skipped string", R"([{"x":"a":1],"uid":"b"}])",
       "error: invalid character ':' after object key:value pair"},
      {"colon after a kept string", R"([{"uid":"a":"b"}])",
       "error: invalid character ':' after object key:value pair"},
      {"colon after a skipped number", R"([{"x":1:"y"}])",
       "error: invalid character ':' after object key:value pair"},
      {"colon after a tag", R"([{"tags":["a":"b"]}])",
       "error: invalid character ':' after array element"},
      {"colon after a nested string", R"([{"x":["a":1]}])",
       "error: invalid character ':' after array element"},
      {"colon after a null hit", R"([null:1])", "error: invalid character ':' after array element"},
      // isStarred: decided by the value's text.
      {"starred forms",
       R"([{"uid":"a","isStarred":true},{"uid":"b","isStarred":"1"},{"uid":"c","isStarred":"TRUE"},)"
       R"({"uid":"d","isStarred":1},{"uid":"e","isStarred":1.0},{"uid":"f","isStarred":"\u0031"},)"
       R"({"uid":"g","isStarred":{"a":1}},{"uid":"h","isStarred":[true]},)"
       R"({"uid":"i","isStarred":true,"isStarred":null},{"uid":"j","isStarred":"yes"}])",
       "a||||||*|||; b||||||*|||; c||||||*|||; d||||||*|||; e|||||||||; f|||||||||; g|||||||||; "
       "h|||||||||; i|||||||||; j|||||||||"},
      {"bad starred value", R"([{"isStarred":[1,]}])",
       "error: invalid character ']' looking for beginning of value"},
      // Excluded dashboards are dropped, however their UID is written.
      {"excluded",
       R"([{"uid":"tbst_ip_service"},{"uid":"a"},{"uid":"tbst_ip_servic\u0065"},)"
       R"({"uid":"TBST_IP_SERVICE"}])",
       "a|||||||||; TBST_IP_SERVICE|||||||||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeBoth(c.in), c.want);
  }
}

TEST(decodeDashboards, ReadsAWholeHit) {
  // The values of id, uri, folderId and sortMeta do not show up in the expected text, because
  // describe() prints no such fields. Here they prove that a full hit with these keys in it is
  // accepted.
  const std::string in =
      R"([{"id":7,"uid":"u1","title":"Net","uri":"db/net","url":"/d/u1/net","slug":"net",)"
      R"("type":"dash-db","tags":["search-ip","net"],"isStarred":false,"folderId":3,)"
      R"("folderUid":"f","folderTitle":"Folder","folderUrl":"/dashboards/f/f","sortMeta":0}])";
  EXPECT_EQ(decodeBoth(in), "u1|Net|/d/u1/net|net|dash-db|search-ip,net||f|Folder|/dashboards/f/f");
}

TEST(decodeDashboards, EveryKeyOfTheTableIsReadByBothReadersAndCarriedOn) {
  // A hit with every key of hitKeys set to a value of its own (written in a case of its own, as
  // Go matches keys ignoring case), read by both readers and made a Dashboard.
  for (bool folded : {false, true}) {
    SCOPED_TRACE(folded ? "keys in upper case" : "keys as written");
    std::string in = "[{";
    // The index k makes the values distinct: text key 2 gets "v2", a list key 2 gets "v2a" and
    // "v2b". A key wired to the wrong field then shows up as a wrong value. An entry must have
    // exactly one of number, text, texts and flag set, or the text built here is not valid JSON.
    for (std::size_t k = 0; k < hitKeyCount; ++k) {
      const hitKey& key = hitKeys[k];
      if (k > 0) in += ',';
      in += '"' + (folded ? base::toUpperASCII(key.name) : std::string(key.name)) + "\":";
      const std::string v = "v" + std::to_string(k);
      // k + 1 instead of k, so that the first key does not get 0, which a field that was never
      // read could hold too.
      if (key.number != nullptr) in += std::to_string(k + 1);
      if (key.text != nullptr) in += '"' + v + '"';
      if (key.texts != nullptr) in += "[\"" + v + "a\",\"" + v + "b\"]";
      // The quoted upper-case form is used because it is one of the lenient spellings of true and
      // both readers have to take it.
      if (key.flag != nullptr) in += "\"TRUE\"";
    }
    in += "}]";
    base::result<dashboardList> fast = decodeDashboards(in);
    base::result<dashboardList> slow = decodeDashboardsGoReader(in);
    ASSERT_TRUE(fast.ok()) << fast.err().text();
    ASSERT_TRUE(slow.ok()) << slow.err().text();
    // Element 0 is read below without a further check, so the test must stop here if the size is
    // wrong.
    ASSERT_EQ(fast->size(), 1u);
    EXPECT_TRUE(*fast == *slow) << describe(*fast) << "\n  vs Go reader: " << describe(*slow);
    // The answer is read a third time into JsonDashboard records, because key.number, key.text and
    // the like are pointers to members of that type. It also lets toDashboard() be compared from
    // both kinds of source.
    std::vector<JsonDashboard> goList;
    ASSERT_FALSE(
        base::unmarshalJSONArray(in, goList, jsonDashboardSpec(), "[]plugin.JsonDashboard"));
    const Dashboard fromHit = toDashboard((*fast)[0]);
    const Dashboard fromGo = toDashboard(goList.at(0));
    for (std::size_t k = 0; k < hitKeyCount; ++k) {
      const hitKey& key = hitKeys[k];
      SCOPED_TRACE(key.name);
      const std::string v = "v" + std::to_string(k);
      if (key.number != nullptr) {
        EXPECT_EQ(goList[0].*key.number, static_cast<int64_t>(k + 1));
      }
      if (key.text != nullptr) {
        EXPECT_EQ(goList[0].*key.text, v);
      }
      // Keys without a hitText are checked in JsonDashboard alone. Where hitText is set,
      // dashboardText must be set as well, since it is used here without a null check; the same
      // pairing holds for hitTexts with dashboardTexts and hitFlag with dashboardFlag.
      if (key.hitText != nullptr) {
        EXPECT_EQ((*fast)[0].*key.hitText, v);
        EXPECT_EQ(fromHit.*key.dashboardText, v);
        EXPECT_EQ(fromGo.*key.dashboardText, v);
      }
      if (key.hitTexts != nullptr) {
        EXPECT_THAT((*fast)[0].*key.hitTexts, testing::ElementsAre(v + "a", v + "b"));
        EXPECT_THAT(fromHit.*key.dashboardTexts, testing::ElementsAre(v + "a", v + "b"));
        EXPECT_EQ(fromGo.*key.dashboardTexts, fromHit.*key.dashboardTexts);
      }
      if (key.hitFlag != nullptr) {
        EXPECT_TRUE((*fast)[0].*key.hitFlag);
        EXPECT_TRUE(fromHit.*key.dashboardFlag);
        EXPECT_TRUE(fromGo.*key.dashboardFlag);
      }
    }
  }
}

TEST(decodeDashboards, ReadsAWellFormedAnswerInPlaceAndListsMove) {
  std::string body = R"([{"uid":"a","tags":["x"]},{"uid":"b","title":"A \u0026 B"}])";
  // Reserving may move the buffer, so it has to come before data() is taken. The address and size
  // are saved before the move because the string's contents are unspecified afterwards.
  body.reserve(body.size() + 64);
  const char* text = body.data();
  const std::size_t size = body.size();
  base::result<dashboardList> list = decodeDashboards(std::move(body));
  ASSERT_TRUE(list.ok()) << list.err().text();
  ASSERT_EQ(list->size(), 2u);
  // Strings written as they are are the answer's own bytes; one with escapes is decoded.
  auto inAnswer = [&](std::string_view s) { return s.data() >= text && s.data() < text + size; };
  EXPECT_TRUE(inAnswer((*list)[0].UID));
  EXPECT_TRUE(inAnswer((*list)[0].Tags[0]));
  EXPECT_FALSE(inAnswer((*list)[1].Title));
  EXPECT_EQ((*list)[1].Title, "A & B");

  // Moving a list keeps its views valid, also one of a few bytes read by the Go reader.
  dashboardList moved = std::move(*list);
  EXPECT_EQ(moved[0].UID, "a");
  EXPECT_EQ(moved[0].Tags[0], "x");
  EXPECT_EQ(moved[1].Title, "A & B");
  base::result<dashboardList> small = decodeDashboardsGoReader(R"([{"uid":"a","tags":["x"]}])");
  ASSERT_TRUE(small.ok());
  // The target already holds a list, so this covers assignment over old contents. The source is
  // then replaced by an empty list, and a view that still pointed into the source's storage would
  // no longer be valid in the checks below.
  moved = std::move(*small);
  *small = dashboardList();
  EXPECT_EQ(moved[0].UID, "a");
  EXPECT_EQ(moved[0].Tags[0], "x");
}

TEST(decodeDashboards, ManyHitsWithTagsOfEverySize) {
  // Enough hits to pass the point where the list sizes itself, and tag lists that outgrow it.
  std::string in = "[";
  std::string want;
  for (int i = 0; i < 300; ++i) {
    if (i > 0) {
      in += ",";
      want += "; ";
    }
    const std::string n = std::to_string(i);
    std::string tags;
    std::string wantTags;
    // The first 100 hits have one tag; later ones have i % 17, which runs from none (i = 102) to
    // sixteen (i = 118). An estimate made from the early hits is therefore both too high and too
    // low later on.
    for (int t = 0; t < (i < 100 ? 1 : i % 17); ++t) {
      tags += (t > 0 ? ",\"t" : "\"t") + std::to_string(t) + "\"";
      wantTags += (t > 0 ? ",t" : "t") + std::to_string(t);
    }
    in += R"({"uid":"u)" + n + R"(","tags":[)" + tags + "]}";
    // The five bars close the UID and the four empty fields after it; the last four are the
    // missing star and the empty folder fields, as in describe().
    want += "u" + n + "|||||" + wantTags + "||||";
  }
  in += "]";
  EXPECT_EQ(decodeBoth(in), want);
}

TEST(decodeDashboards, DeepValuesAreLeftToTheGoReader) {
  // The nested arrays sit under an unknown key, so they are skipped and the hit comes out empty.
  // With the outer array and object the depth is 602, which has to be accepted.
  const std::string ok = R"([{"x":)" + std::string(600, '[') + std::string(600, ']') + "}]";
  EXPECT_EQ(decodeBoth(ok), "|||||||||");
  // Go's JSON scanner allows 10,000 levels. The outer array and object take two, so the 9,999th
  // bracket of x opens level 10,001 and is the one reported.
  const std::string deep = R"([{"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}]";
  EXPECT_EQ(decodeBoth(deep), "error: invalid character '[' exceeded max depth");
}

TEST(decodeDashboards, GivesUpAtTheDeadlineAtTheGoReadersSteps) {
  // The Go reader counts a step per element, member and closing bracket, and looks at the clock
  // on the 4,096th. The first hit has `tags` tags (6 + tags steps), the 584 others one (7 steps),
  // and the closing bracket of the answer is one more: 4,095 + tags steps in all, so the clock
  // is looked at on every kind of step as `tags` grows.
  auto answer = [](int tags) {
    std::string in = R"([{"uid":"a","title":"t","tags":[)";
    for (int t = 0; t < tags; ++t) in += t > 0 ? R"(,"x")" : R"("x")";
    in += "]}";
    // 584 hits of 7 steps make 4,088; with the 6 fixed steps of the first hit and the final
    // bracket that is 4,095, one short of the look at the clock. Changing a key or tag here shifts
    // the count.
    for (int i = 0; i < 584; ++i) in += R"(,{"uid":"a","title":"t","tags":["x"]})";
    return in + "]";
  };
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // With no tags the 4,096th step does not exist and the answer is read in full, although the
  // deadline has passed. With 1 tag that step is the closing bracket of the answer, with 2 the
  // last hit's brace, with 3 the bracket of its tags, with 4 its tag, with 5 to 7 its tags, title
  // and uid members, and with 8 the hit as an element.
  for (int tags = 0; tags <= 8; ++tags) {
    SCOPED_TRACE(tags);
    // The scope covers both readers in decodeBoth and ends with this pass of the loop.
    base::decodeDeadlineScope late(past);
    const std::string got = decodeBoth(answer(tags));
    if (tags == 0) {
      EXPECT_THAT(got, ::testing::StartsWith("a|t||||||||; a|t||||x||||"));
    } else {
      EXPECT_EQ(got,
                "error: context deadline exceeded (Client.Timeout exceeded while decoding body)");
    }
  }
  // The lambda ends the scope before the result is checked, so the last decode of this test, of
  // the same answer, runs without a deadline and must succeed.
  base::result<dashboardList> late = [&] {
    base::decodeDeadlineScope scope(past);
    return decodeDashboards(answer(8));
  }();
  ASSERT_FALSE(late.ok());
  // Callers can recognise a timeout by the error's type, not just by its text.
  EXPECT_NE(late.err().as<base::decodeDeadlineError>(), nullptr);
  EXPECT_TRUE(decodeDashboards(answer(8)).ok()) << "no scope, no deadline";
}

}  // namespace
}  // namespace plugin
