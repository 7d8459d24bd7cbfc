// The customer's own library as a footage source, over a real library store with a stand-in
// picture-search model: pictures show one direction of the vector space, videos another.
#include "providers/stock_footage/my_media.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/errors.hpp"
#include "core/keep.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "engine/providers/stock_footage/fixture.hpp"

namespace kestrio::providers::stock_footage {
namespace {

namespace lib = core::library;
namespace fs = std::filesystem;

std::vector<float> axis(std::size_t i) {
  std::vector<float> v(lib::VECTOR_DIM, 0.0f);
  v[i] = 1.0f;
  return v;
}

class MyMediaSource : public ::testing::Test {
 protected:
  void SetUp() override {
    lib::set_media_tools({.probe =
                              [](const std::string& path) {
                                return path.ends_with(".png") ? lib::ProbeFacts{0, 640, 480, false}
                                                              : lib::ProbeFacts{60, 1920, 1080, false};
                              },
                          .run = [](const std::vector<std::string>& args) { std::ofstream(args.back()) << "jpeg"; }});
    lib::set_embedder({.ready = [] { return true; },
                       .embed_images = [](const std::vector<std::string>&) { return axis(0); },
                       .embed_video =
                           [](const std::string&, double every) {
                             lib::FrameVectors fv;
                             for (int i = 0; i < static_cast<int>(60 / every); ++i) {
                               fv.times.push_back(static_cast<float>((i + 0.5) * every));
                               const auto v = axis(1);
                               fv.values.insert(fv.values.end(), v.begin(), v.end());
                             }
                             return fv;
                           },
                       .embed_text = [this](const std::string&) { return query; }});
  }
  void TearDown() override {
    lib::set_media_tools({});
    lib::set_embedder({});
  }
  std::string add(const fs::path& file, bool index = true) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    const std::string mid = MyMedia::lib()->import_paths({file.string()}, true).at(0);
    if (index) MyMedia::lib()->index(mid, {}, std::vector<double>{});
    return mid;
  }
  Json search(const Json& request, const Json& config = Json::object()) { return MyMedia().run(request, config, {}); }

  testing::TempDir dir;
  testing::ScopedEnv data{"PRAMBLE_DATA", (dir / "data").string()};
  std::vector<float> query = axis(1);
};

TEST_F(MyMediaSource, AMomentOfTheCustomersVideo) {
  EXPECT_EQ(MyMedia().test(Json::object()).message, "0 indexed items in your library.");
  EXPECT_EQ(search(Json{{"query", "harbour"}}), Json::array()) << "an empty library";
  const std::string vid = add(dir / "clips" / "IMG_0042.MOV");
  for (const char* name : {"red car", "harbour", "pier", "boat", "zebra"}) MyMedia::lib()->tag(vid, name);
  add(dir / "clips" / "waiting.mov", false);

  const Json got = search(Json{{"query", "harbour"}});
  ASSERT_EQ(got.size(), 1u);
  const Json& c = got[0];
  EXPECT_EQ(c["source"], "my_media");
  EXPECT_EQ(c["asset_id"], vid);
  EXPECT_EQ(c["kind"], "video");
  EXPECT_EQ(c["license"], "user-supplied");
  EXPECT_EQ(c["attribution"], "Your media (rights confirmed, v1)");
  EXPECT_EQ(c["url"], "");
  EXPECT_EQ(c["page_url"], "");
  EXPECT_EQ(c["author"], "");
  EXPECT_EQ(c["local_path"], (dir / "clips" / "IMG_0042.MOV").string());
  EXPECT_EQ(c["width"], 1920);
  EXPECT_EQ(c["duration"], 60.0);
  EXPECT_EQ(c["title"], "boat: harbour: pier: IMG_0042.MOV");
  EXPECT_LE(c["clip_end"].get<double>() - c["clip_start"].get<double>(), 5.0);
  EXPECT_GE(c["score"].get<double>(), lib::MIN_VISUAL);
  EXPECT_TRUE(fs::exists(c["preview_url"].get<std::string>()));
  EXPECT_TRUE(Candidate::make(c).allowed());
  EXPECT_EQ(MyMedia().test(Json::object()).message, "1 indexed item in your library.") << "waiting items don't count";

  EXPECT_EQ(search(Json{{"query", "harbour"}}, Json{{"clip_length", "8"}})[0]["clip_end"].get<double>() -
                search(Json{{"query", "harbour"}}, Json{{"clip_length", "8"}})[0]["clip_start"].get<double>(),
            8.0);
  for (const Json& length : {Json(nullptr), Json(""), Json(0)}) {
    const Json moment = search(Json{{"query", "harbour"}}, Json{{"clip_length", length}})[0];
    EXPECT_EQ(moment["clip_end"].get<double>() - moment["clip_start"].get<double>(), 5.0) << length.dump();
  }
  EXPECT_THROW(search(Json{{"query", "harbour"}}, Json{{"clip_length", "long"}}), base::ValueError);
  EXPECT_THROW(search(Json{{"limit", 3}}), base::KeyError);
}

TEST_F(MyMediaSource, PhotosUpToTheLimitBestFirst) {
  query = axis(0);
  for (int i = 0; i < 5; ++i) add(dir / "photos" / ("p" + std::to_string(i) + ".png"));
  EXPECT_EQ(search(Json{{"query", "anything"}}).size(), 5u);
  const Json three = search(Json{{"query", "anything"}, {"limit", 3}});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["kind"], "image");
  EXPECT_EQ(three[0]["duration"], 0.0);
  EXPECT_EQ(three[0]["height"], 480);
  EXPECT_EQ(three[0]["title"].get<std::string>().substr(0, 1), "p");
  query = axis(7);
  EXPECT_EQ(search(Json{{"query", "nothing like it"}}), Json::array()) << "below the lowest score";
}

TEST_F(MyMediaSource, AKeptStockClipCarriesItsOwnLicence) {
  const fs::path kept = core::keep::location();
  fs::create_directories(kept);
  core::keep::save_index(kept, J(R"({"id": "k1", "clips": {
      "a": {"file": "pexels_1.mp4", "source": "pexels", "url": "https://videos.pexels.com/1.mp4",
            "page_url": "https://www.pexels.com/video/waves-1/", "license": "cc-by", "author": "Kelly",
            "attribution": "Video by Kelly on Pexels"},
      "b": {"file": "pexels_2.mp4", "source": "pexels", "license": "pexels", "attribution": ""}}})"));
  add(kept / "pexels_1.mp4");
  add(kept / "pexels_2.mp4");
  std::map<std::string, Json> by_file;
  for (const Json& c : search(Json{{"query", "waves"}})) by_file[fs::path(c["local_path"].get<std::string>()).filename()] = c;
  ASSERT_EQ(by_file.size(), 2u);
  const Json& first = by_file["pexels_1.mp4"];
  EXPECT_EQ(first["license"], "cc-by");
  EXPECT_EQ(first["author"], "Kelly");
  EXPECT_EQ(first["attribution"], "Video by Kelly on Pexels");
  EXPECT_EQ(first["url"], "https://videos.pexels.com/1.mp4");
  EXPECT_EQ(first["page_url"], "https://www.pexels.com/video/waves-1/");
  EXPECT_EQ(first["local_path"], (kept / "pexels_1.mp4").string());
  EXPECT_EQ(by_file["pexels_2.mp4"]["attribution"], "Kept from pexels");
}

}  // namespace
}  // namespace kestrio::providers::stock_footage
