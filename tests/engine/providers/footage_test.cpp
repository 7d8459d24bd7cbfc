#include "providers/footage.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_providers.hpp"

namespace kestrio::providers::footage {
namespace {

using testing::fake_provider;

Json clip(const std::string& source, const std::string& id, const std::string& license = "cc0") {
  return {{"source", source}, {"asset_id", id}, {"kind", "video"}, {"url", "https://example.com/" + id},
          {"page_url", "https://example.com/p/" + id}, {"license", license}};
}

Json entry(const std::string& id) { return Json{{"id", id}}; }

TEST(FootageSearch, NothingToSearch) {
  const Json none = Json{{"candidates", Json::array()}, {"dropped", 0}, {"errors", Json::array()}};
  EXPECT_EQ(footage::search({"a"}, Json::array()), none);
  auto src = fake_provider("fs_one", "stock_footage");
  src->run = [](const Json&, const Json&) { return Json{clip("x", "1")}; };
  EXPECT_EQ(footage::search({"a"}, Json{{{"id", "fs_one"}, {"enabled", false}}, {{"id", "fs_gone"}, {"enabled", nullptr}}}), none);
  EXPECT_TRUE(src->run_calls.empty());
}

TEST(FootageSearch, StopsAfterTheQueryThatBringsEnough) {
  auto first = fake_provider("fs_first", "stock_footage");
  auto second = fake_provider("fs_second", "stock_footage");
  first->run = [](const Json& req, const Json&) {
    Json out = Json::array();
    for (int i = 0; i < 10; ++i) out.push_back(clip("f", req["query"].get<std::string>() + std::to_string(i)));
    return out;
  };
  EXPECT_EQ(footage::search({"q", "r"}, Json{entry("fs_first"), entry("fs_second")}, 8)["candidates"].size(), 10u);
  EXPECT_EQ(first->run_calls.size(), 1u);
  EXPECT_TRUE(second->run_calls.empty());
  EXPECT_EQ(first->run_calls[0]["config"], Json::object()) << "an entry without config gets an empty one";

  first->run_calls.clear();
  EXPECT_EQ(footage::search({"q", "r"}, Json{entry("fs_first")}, 0)["candidates"].size(), 10u) << "want 0 still runs once";
  EXPECT_EQ(first->run_calls.size(), 1u);
}

TEST(FootageSearch, RepeatsAreListedOnceAndCountedOnce) {
  auto src = fake_provider("fs_repeat", "stock_footage");
  src->run = [](const Json&, const Json&) { return Json{clip("r", "1"), clip("r", "2", "rights-reserved"), clip("r", "2", "rights-reserved")}; };
  const Json got = footage::search({"a", "b"}, Json{entry("fs_repeat"), entry("fs_repeat")}, 8);
  EXPECT_EQ(got["candidates"].size(), 1u);
  EXPECT_EQ(got["dropped"], 1);
  for (const Json& call : src->run_calls) EXPECT_EQ(call["request"]["limit"], 8);
  EXPECT_EQ(src->run_calls.size(), 4u);
}

TEST(FootageSearch, AFailingSourceKeepsWhatItGaveAndTheSearchGoesOn) {
  auto flaky = fake_provider("fs_flaky", "stock_footage");
  auto steady = fake_provider("fs_steady", "stock_footage");
  flaky->run = [](const Json& req, const Json&) -> Json {
    if (req["query"] == "b") throw RateLimited("Too many requests right now.");
    return Json{clip("fl", "1")};
  };
  steady->run = [](const Json& req, const Json&) { return Json{clip("st", req["query"].get<std::string>())}; };
  std::vector<std::string> lines;
  const Json got = footage::search({"a", "b", "c"}, Json{entry("fs_flaky"), entry("fs_steady")}, 8,
                          [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(got["candidates"].size(), 4u);
  EXPECT_EQ(flaky->run_calls.size(), 2u) << "the rest of a failing source's queries are skipped";
  EXPECT_EQ(got["errors"], (Json{{{"source", "fs_flaky"}, {"message", "Too many requests right now."}}}));
  EXPECT_EQ(lines, std::vector<std::string>{"Fake fs_flaky: Too many requests right now."});

  EXPECT_THROW(footage::search({"a"}, Json{entry("fs_steady"), entry("fs_unregistered")}, 8), ProviderError);
}

}  // namespace
}  // namespace kestrio::providers::footage
