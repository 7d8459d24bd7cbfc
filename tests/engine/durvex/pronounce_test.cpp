#include "durvex/pronounce.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "durvex/memory.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class Pronunciations : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  testing::ScopedEnv data_{"PRAMBLE_DATA", tmp_.path().string()};
  fs::path channels() const { return tmp_ / "channels"; }
};

TEST(PronounceNumbers, YearsInWords) {
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {1999, "nineteen ninety-nine", "nineteen ninety-nines"}, {2006, "two thousand six", "two thousand sixes"},
      {2012, "twenty twelve", "twenty twelves"},               {1905, "nineteen oh five", "nineteen oh fives"},
      {1906, "nineteen oh six", "nineteen oh sixes"},          {2000, "two thousand", "two thousands"},
      {2009, "two thousand nine", "two thousand nines"},       {2010, "twenty ten", "twenty tens"},
      {2020, "twenty twenty", "twenty twenties"},              {1990, "nineteen ninety", "nineteen nineties"},
      {1900, "nineteen hundred", "nineteen hundreds"},         {1100, "eleven hundred", "eleven hundreds"},
      {2100, "twenty-one hundred", "twenty-one hundreds"},     {1111, "eleven eleven", "eleven elevens"},
  };
  for (const auto& [y, words, plural] : cases) {
    EXPECT_EQ(pronounce::year_words(y), words) << y;
    EXPECT_EQ(pronounce::year_words(y, true), plural) << y;
  }
}

TEST(PronounceNumbers, YearsInText) {
  const Pairs changed = {
      {"In 1999 it grew.", "In nineteen ninety-nine it grew."},
      {"the 1990s", "the nineteen nineties"},
      {"the 1990S", "the nineteen nineties"},
      {"mid-1990s", "mid-nineteen nineties"},
      {"the 1990s-era", "the nineteen nineties-era"},
      {"the 1990's", "the nineteen ninety's"},
      {"By 1999,", "By nineteen ninety-nine,"},
      {"from 1990 to 1999", "from nineteen ninety to nineteen ninety-nine"},
      {"In 2000-2009", "In two thousand-2009"},
      {"since 2099", "since twenty ninety-nine"},
      {"before 1100", "before eleven hundred"},
      {"in  1999", "in  nineteen ninety-nine"},
      {"in\t1999", "in\tnineteen ninety-nine"},
  };
  for (const auto& [text, want] : changed) EXPECT_EQ(pronounce::years_spoken(text), want) << text;
  for (const char* same : {"Founded 1999.", "into 1999", "Til 1999", "year 1066", "since 2100", "in 1999.5",
                           "in 1,999", "in 19999", "in 1999abc", "in 1990sx"})
    EXPECT_EQ(pronounce::years_spoken(same), same);
}

TEST(PronounceNumbers, DecimalsInText) {
  const Pairs changed = {
      {"193.7", "193 point seven"},       {"0.05", "0 point zero five"},  {"1.50", "1 point five zero"},
      {"12.345", "12 point three four five"}, {"10.5%", "10 point five%"}, {"Mk2.5", "Mk2 point five"},
      {"-3.5", "-3 point five"},
  };
  for (const auto& [text, want] : changed) EXPECT_EQ(pronounce::decimals_spoken(text), want) << text;
  for (const char* same : {"3.14159", "$4.99", "£3.20", "€5.50", "1,234.5", "1.2.3", "192.168.1.1", ".5", "7.",
                           "at 2.5.", "\u0663.\u0665"})
    EXPECT_EQ(pronounce::decimals_spoken(same), same);
}

TEST_F(Pronunciations, SpokenFormsUseTheChannelsRespellings) {
  pronounce::save("Harbour Tales", "quay", "KEE");
  const Pairs cases = {
      {"in 1999.5", "in 1999 point five"}, {"the quay's edge", "the KEE's edge"}, {"QUAY", "KEE"},
      {"Quay’s", "KEE’s"},                 {"quays", "quays"},                    {"quay-side", "KEE-side"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pronounce::spoken(text, "Harbour Tales"), want) << text;
  // Another channel, no channel, and words saved as sounding right change nothing but numbers.
  EXPECT_EQ(pronounce::spoken("the quay in 1999", "Other"), "the quay in nineteen ninety-nine");
  EXPECT_EQ(pronounce::spoken("the quay in 1999", ""), "the quay in nineteen ninety-nine");
  pronounce::save("Other", "quay", "Quay");
  pronounce::save("Other", "B52", "");
  EXPECT_EQ(pronounce::spoken("the quay", "Other"), "the quay");
  // Word division: digits inside a word keep it whole, hyphens and apostrophes split it.
  pronounce::save("Harbour Tales", "B52", "bee fifty-two");
  pronounce::save("Harbour Tales", "known", "KNOHN");
  pronounce::save("Harbour Tales", "don", "DAWN");
  EXPECT_EQ(pronounce::spoken("B52 well-known don't 3D", "Harbour Tales"), "bee fifty-two well-KNOHN DAWN't 3D");
}

TEST_F(Pronunciations, SavedPicksKeepTheirPlaceAndTheFileLayout) {
  EXPECT_TRUE(pronounce::saved("My channel").empty());
  EXPECT_TRUE(fs::is_directory(channels()));  // made on a read too

  EXPECT_EQ(pronounce::key("  Quay's "), "quay");
  EXPECT_EQ(pronounce::key("QUAY’S"), "quay");
  EXPECT_EQ(pronounce::key("quays"), "quays");

  pronounce::save("Café Ñandú", "quay", "  KEE   ee ");
  pronounce::save("Café Ñandú", "Ñandú", "");
  const auto store = pronounce::save("Café Ñandú", "Quay's", "KAY");
  EXPECT_EQ(store, (pronounce::Store{{"quay", "KAY"}, {"ñandú", "Ñandú"}}));
  const fs::path file = pronounce::path("Café Ñandú");
  EXPECT_EQ(file.parent_path(), channels());
  EXPECT_EQ(base::read_file(file), std::optional<std::string>("{\n \"quay\": \"KAY\",\n \"ñandú\": \"Ñandú\"\n}"));
  EXPECT_FALSE(fs::exists(channels() / (memory::slug("Café Ñandú") + ".pronounce.tmp")));

  for (const char* broken : {"[1, 2]", "{broken", "\xff\xfe"}) {
    base::write_atomic(file, broken);
    EXPECT_TRUE(pronounce::saved("Café Ñandú").empty()) << broken;
  }
  base::write_atomic(file, R"({"quay": 5})");
  EXPECT_EQ(pronounce::saved("Café Ñandú"), (pronounce::Store{{"quay", "5"}}));
}

TEST_F(Pronunciations, PicksSavedAtOnceAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { pronounce::save("My channel", "word" + std::to_string(i), "say"); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(pronounce::saved("").size(), 8u);
}

TEST_F(Pronunciations, ChannelSlugs) {
  const Pairs cases = {
      {"", "my-channel"},
      {"   ", "my-channel"},
      {"My channel", "my-channel"},
      {"MY CHANNEL", "my-channel"},
      {"  Rocket  Lab!! ", "rocket-lab"},
      {"\U0001F680\U0001F680", "my-channel"},
      {std::string(70, 'a'), std::string(60, 'a')},
      {std::string(59, 'a') + "     b", std::string(59, 'a') + "-"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(memory::slug(name), want) << name;

  // Letters outside ASCII give a coded slug of their own, unless the plain slug's file is theirs.
  const std::string a = memory::slug("Món Ăn");
  const std::string b = memory::slug("Món Ốn");
  EXPECT_EQ(a.substr(0, 6), "m-n-n-");
  EXPECT_EQ(a.size(), 14u);
  EXPECT_NE(a, b);
  EXPECT_EQ(memory::slug("Ελληνικά").substr(0, 11), "my-channel-");
  fs::create_directories(channels());
  base::write_atomic(channels() / "m-n-n.json", R"({"name": "MÓN ĂN"})");
  EXPECT_EQ(memory::slug("Món Ăn"), "m-n-n");
  EXPECT_EQ(memory::slug("Món Ốn"), b);
}

TEST_F(Pronunciations, EarlierChannelNamesLeadToTheCurrentOne) {
  fs::create_directories(channels());
  const fs::path file = memory::aliases_file();
  base::write_atomic(file, R"({"a": "B", "b": "C", "x": "Y", "y": "X", "blank": "  ", "num": 3, "my channel": "Space Cats"})");
  const Pairs cases = {{"A", "C"}, {"a", "C"}, {"x", "X"}, {" Other ", "Other"}, {"blank", "blank"}, {"num", "num"},
                       {"", "Space Cats"}};
  for (const auto& [name, want] : cases) EXPECT_EQ(memory::resolve(name), want) << name;
  EXPECT_EQ(memory::slug(""), "space-cats");

  // A changed file is read again; a broken one counts as no aliases.
  base::write_atomic(file, "[\"a\"]");
  EXPECT_EQ(memory::resolve("a"), "a");
  base::write_atomic(file, R"({"a": "Zed"})");
  EXPECT_EQ(memory::resolve("A"), "Zed");
  fs::remove(file);
  EXPECT_EQ(memory::resolve("a"), "a");
}

}  // namespace
}  // namespace kestrio::durvex
