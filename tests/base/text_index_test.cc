#include "base/text_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::string_literals;

std::vector<std::size_t> naive(const std::vector<std::string>& texts, std::string_view needle) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].find(needle) != std::string::npos) out.push_back(i);
  }
  return out;
}

TEST(textIndex, PicksTheTextsThatFindWouldPick) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"svc-1", "svc-12", "svc-123", "", "svc-1230", "xsvc-123y", "svc-12"},
      {"aaaa", "aa", "a", "baab"},
      {"a\0b"s, "ab", "b\0"s, "\0"s},  // texts holding the separator
  };
  const std::vector<std::string> needles = {"",   "svc-12", "123", "a",     "aa",   "aaaaa",
                                            "ab", "b",      "\0"s, "a\0b"s, "b\0"s, "z"};
  for (const auto& texts : lists) {
    textIndex idx;
    for (const auto& t : texts) idx.add(t);
    ASSERT_EQ(idx.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(idx[i], texts[i]);
    for (const auto& needle : needles) {
      std::vector<std::size_t> got;
      idx.forEachContaining(needle, [&](std::size_t i) { got.push_back(i); });
      EXPECT_EQ(got, naive(texts, needle))
          << "needle of " << needle.size() << " bytes in a list of " << texts.size();
    }
  }
}

TEST(textIndex, LongListsAgreeWithFind) {
  // Enough text that the search runs over many blocks, with matches at every offset of a block,
  // at the very end, and near misses (the first and last byte fit, a middle one does not).
  std::mt19937 rng(7);
  const std::string alphabet = "abc-1";
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> texts(1 + rng() % 60);
    for (auto& t : texts) {
      t.resize(rng() % 40);
      for (char& c : t) c = alphabet[rng() % alphabet.size()];
    }
    textIndex idx;
    for (const auto& t : texts) idx.add(t);
    for (int q = 0; q < 20; ++q) {
      std::string needle(1 + rng() % 6, ' ');
      for (char& c : needle) c = alphabet[rng() % alphabet.size()];
      std::vector<std::size_t> got;
      idx.forEachContaining(needle, [&](std::size_t i) { got.push_back(i); });
      ASSERT_EQ(got, naive(texts, needle)) << "round " << round << " needle " << needle;
    }
  }
}

TEST(textIndex, AMatchNeverSpansTwoTexts) {
  textIndex idx;
  idx.add("ab");
  idx.add("cd");
  std::vector<std::size_t> got;
  idx.forEachContaining("bc", [&](std::size_t i) { got.push_back(i); });
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace base
