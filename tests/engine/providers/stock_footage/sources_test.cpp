// Every web footage source against a fake of its service that speaks the documented request and
// answer shapes: a normal page, an empty result, a refused key, a 429 with Retry-After followed by
// success, and answers that can't be read.
#include <gtest/gtest.h>

#include "engine/providers/stock_footage/fixture.hpp"
#include "providers/net/errors.hpp"

namespace kestrio::providers::stock_footage {
namespace {

struct Source {
  std::string id;
  std::string label;       // how the service's errors begin
  std::string path;        // the search path on the fake
  std::string page;        // a normal answer
  std::string empty;       // an answer with no results
  Json first;              // fields the first candidate carries
  std::size_t count;       // candidates of the normal page
  Json config = Json{{"api_key", "k-1234567890abcdef"}};
  std::string test_path = "";  // the connection check's path when it is another (a photo search)
};

const char* kPexels = R"({"page": 1, "per_page": 2, "total_results": 2,
  "url": "https://www.pexels.com/search/videos/harbour/",
  "videos": [
    {"id": 856971, "width": 3840, "height": 2160, "duration": 18,
     "url": "https://www.pexels.com/video/aerial-view-of-a-harbour-856971/",
     "image": "https://images.pexels.com/videos/856971/free-video-856971.jpg?auto=compress&w=1200",
     "user": {"id": 2659, "name": "Kelly Lacy", "url": "https://www.pexels.com/@kelly-lacy"},
     "video_files": [
       {"id": 1, "quality": "uhd", "file_type": "video/mp4", "width": 3840, "height": 2160, "fps": 25,
        "link": "https://videos.pexels.com/video-files/856971/856971-uhd_3840_2160_25fps.mp4"},
       {"id": 2, "quality": "hd", "file_type": "video/mp4", "width": 1920, "height": 1080, "fps": 25,
        "link": "https://videos.pexels.com/video-files/856971/856971-hd_1920_1080_25fps.mp4"}],
     "video_pictures": [{"id": 1, "nr": 0, "picture": "https://images.pexels.com/videos/856971/pictures/preview-0.jpg"}]},
    {"id": 3045163, "width": 1920, "height": 1080, "duration": 9,
     "url": "https://www.pexels.com/video/boats-3045163/", "image": "https://images.pexels.com/videos/3045163/x.jpg",
     "user": {"id": 1, "name": "Ann"},
     "video_files": [{"id": 3, "file_type": "video/mp4", "width": 1280, "height": 720,
                      "link": "https://videos.pexels.com/video-files/3045163/3045163-hd_1280_720_25fps.mp4"}]}],
  "next_page": "https://api.pexels.com/v1/videos/search/?page=2&per_page=2&query=harbour"})";

const char* kPixabay = R"({"total": 1, "totalHits": 1, "hits": [
  {"id": 125, "pageURL": "https://pixabay.com/videos/id-125/", "type": "film", "tags": "harbour, boats, evening",
   "duration": 12, "views": 4462, "downloads": 1464, "likes": 18, "comments": 0, "user_id": 1281706,
   "user": "Coverr-Free-Footage", "userImageURL": "https://cdn.pixabay.com/user/2015/10/16/09-28-45-303_250x250.png",
   "videos": {
     "large": {"url": "https://cdn.pixabay.com/video/2015/08/08/125-135736646_large.mp4", "width": 1920, "height": 1080,
               "size": 6615235, "thumbnail": "https://cdn.pixabay.com/video/2015/08/08/125-135736646_large.jpg"},
     "medium": {"url": "https://cdn.pixabay.com/video/2015/08/08/125-135736646_medium.mp4", "width": 1280, "height": 720,
                "size": 3562083, "thumbnail": "https://cdn.pixabay.com/video/2015/08/08/125-135736646_medium.jpg"},
     "tiny": {"url": "https://cdn.pixabay.com/video/2015/08/08/125-135736646_tiny.mp4", "width": 640, "height": 360,
              "size": 1030736, "thumbnail": "https://cdn.pixabay.com/video/2015/08/08/125-135736646_tiny.jpg"}}}]})";

const char* kUnsplash = R"({"total": 133, "total_pages": 7, "results": [
  {"id": "eOLpJytrbsQ", "created_at": "2014-11-18T14:35:36-05:00", "width": 4000, "height": 3000, "color": "#A7A2A1",
   "description": "A man drinking a coffee.", "alt_description": "harbour at night",
   "urls": {"raw": "https://images.unsplash.com/photo-1416339306562-f3d12fefd36f?ixid=M3wx",
            "full": "https://images.unsplash.com/photo-1416339306562-f3d12fefd36f?ixid=M3wx&q=85",
            "small": "https://images.unsplash.com/photo-1416339306562-f3d12fefd36f?ixid=M3wx&w=400",
            "thumb": "https://images.unsplash.com/photo-1416339306562-f3d12fefd36f?ixid=M3wx&w=200"},
   "links": {"self": "https://api.unsplash.com/photos/eOLpJytrbsQ", "html": "https://unsplash.com/photos/eOLpJytrbsQ",
             "download_location": "https://api.unsplash.com/photos/eOLpJytrbsQ/download?ixid=M3wx"},
   "user": {"id": "Ul0QVz12Goo", "username": "ugmonk", "name": "Jeff Sheldon",
            "links": {"html": "https://unsplash.com/@ugmonk"}}}]})";

const char* kCoverr = R"({"page": 0, "pages": 1, "page_size": 20, "total": 1, "hits": [
  {"id": "Vt7X2MrkGW", "title": "Harbour at dusk", "description": "Boats moored in a quiet harbour.",
   "tags": ["harbour", "boats"], "is_vertical": false, "is_premium": false, "is_ai_generated": false,
   "slug": "harbour-at-dusk", "duration": "12.5", "max_width": 3840, "max_height": 2160,
   "thumbnail": "https://cdn.coverr.co/videos/harbour-at-dusk/thumbnail.jpg",
   "poster": "https://cdn.coverr.co/videos/harbour-at-dusk/poster.jpg",
   "urls": {"mp4": "https://cdn.coverr.co/videos/harbour-at-dusk/1080p.mp4",
            "mp4_preview": "https://cdn.coverr.co/videos/harbour-at-dusk/preview.mp4",
            "mp4_download": "https://storage.coverr.co/videos/harbour-at-dusk/download.mp4"},
   "creator": {"name": "Ann Lee", "username": "ann"}}]})";

const char* kFlickr = R"({"photos": {"page": 1, "pages": 10, "perpage": 10, "total": 100, "photo": [
  {"id": "53012345678", "owner": "12345678@N00", "secret": "abc", "server": "65535", "farm": 66,
   "title": "Harbour lights", "ispublic": 1, "isfriend": 0, "isfamily": 0, "license": "4", "ownername": "Jo Smith",
   "pathalias": "josmith", "url_q": "https://live.staticflickr.com/65535/53012345678_abc_q.jpg", "height_q": 150,
   "width_q": 150, "url_l": "https://live.staticflickr.com/65535/53012345678_abc_b.jpg", "height_l": 683,
   "width_l": 1024}]}, "stat": "ok"})";

const char* kOpenverse = R"({"result_count": 1, "page_count": 1, "page_size": 20, "page": 1, "results": [
  {"id": "4bc43a04-ef46-4544-a0c1-63c63f56e276", "title": "Harbour", "indexed_on": "2020-04-11T21:12:49Z",
   "foreign_landing_url": "https://www.flickr.com/photos/josmith/53012345678",
   "url": "https://live.staticflickr.com/65535/53012345678_abc_b.jpg", "creator": "Jo Smith",
   "creator_url": "https://www.flickr.com/photos/josmith", "license": "by", "license_version": "2.0",
   "license_url": "https://creativecommons.org/licenses/by/2.0/", "provider": "flickr", "source": "flickr",
   "category": null, "filesize": null, "filetype": "jpg", "tags": [],
   "attribution": "\"Harbour\" by Jo Smith is licensed under CC BY 2.0.", "fields_matched": ["title"],
   "mature": false, "height": 683, "width": 1024,
   "thumbnail": "https://api.openverse.org/v1/images/4bc43a04-ef46-4544-a0c1-63c63f56e276/thumb/",
   "detail_url": "https://api.openverse.org/v1/images/4bc43a04-ef46-4544-a0c1-63c63f56e276/",
   "related_url": "https://api.openverse.org/v1/images/4bc43a04-ef46-4544-a0c1-63c63f56e276/related/"}]})";

const char* kYouTube = R"({"kind": "youtube#searchListResponse", "etag": "x", "nextPageToken": "CAoQAA",
  "regionCode": "US", "pageInfo": {"totalResults": 1, "resultsPerPage": 10},
  "items": [{"kind": "youtube#searchResult", "etag": "y", "id": {"kind": "youtube#video", "videoId": "dQw4w9WgXcQ"}}]})";

const char* kYouTubeDetails = R"({"kind": "youtube#videoListResponse", "etag": "z", "items": [
  {"kind": "youtube#video", "etag": "w", "id": "dQw4w9WgXcQ",
   "snippet": {"publishedAt": "2020-01-01T00:00:00Z", "channelId": "UC123", "title": "Harbour race day",
               "thumbnails": {"medium": {"url": "https://i.ytimg.com/vi/dQw4w9WgXcQ/mqdefault.jpg", "width": 320, "height": 180},
                              "high": {"url": "https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg", "width": 480, "height": 360}},
               "channelTitle": "Harbour Club"},
   "contentDetails": {"duration": "PT1M30S", "dimension": "2d", "definition": "hd", "caption": "false"},
   "status": {"uploadStatus": "processed", "privacyStatus": "public", "license": "creativeCommon", "embeddable": true}}],
  "pageInfo": {"totalResults": 1, "resultsPerPage": 1}})";

const std::vector<Source>& sources() {
  static const std::vector<Source> all = {
      {"pexels", "Pexels", "/v1/videos/search", kPexels,
       R"({"page": 1, "per_page": 10, "total_results": 0, "url": "https://www.pexels.com/search/videos/zzz/", "videos": []})",
       J(R"j({"asset_id": "v856971", "license": "pexels", "author": "Kelly Lacy",
             "page_url": "https://www.pexels.com/video/aerial-view-of-a-harbour-856971/",
             "attribution": "Video by Kelly Lacy on Pexels", "width": 1920, "height": 1080})j"),
       2, Json{{"api_key", "k-1234567890abcdef"}}, "/v1/search"},
      {"pixabay", "Pixabay", "/api/videos/", kPixabay, R"({"total": 0, "totalHits": 0, "hits": []})",
       J(R"j({"asset_id": "v125", "license": "pixabay", "author": "Coverr-Free-Footage",
             "page_url": "https://pixabay.com/videos/id-125/", "attribution": "Video by Coverr-Free-Footage on Pixabay"})j"),
       1, Json{{"api_key", "k-1234567890abcdef"}}, "/api/"},
      {"unsplash", "Unsplash", "/search/photos", kUnsplash, R"({"total": 0, "total_pages": 0, "results": []})",
       J(R"j({"asset_id": "eOLpJytrbsQ", "license": "unsplash", "author": "Jeff Sheldon",
             "page_url": "https://unsplash.com/photos/eOLpJytrbsQ?utm_source=kestrio&utm_medium=referral",
             "attribution": "Photo by Jeff Sheldon on Unsplash (https://unsplash.com/@ugmonk?utm_source=kestrio&utm_medium=referral)",
             "width": 2400, "height": 1800})j"),
       1},
      {"coverr", "Coverr", "/videos", kCoverr, R"({"page": 0, "pages": 0, "page_size": 20, "total": 0, "hits": []})",
       J(R"j({"asset_id": "Vt7X2MrkGW", "license": "coverr", "author": "Ann Lee",
             "page_url": "https://coverr.co/videos/harbour-at-dusk", "attribution": "Video by Ann Lee on Coverr",
             "width": 1920, "height": 1080, "duration": 12.5})j"),
       1},
      {"flickr", "Flickr", "/services/rest/", kFlickr,
       R"({"photos": {"page": 1, "pages": 0, "perpage": 10, "total": 0, "photo": []}, "stat": "ok"})",
       J(R"j({"asset_id": "53012345678", "license": "cc-by", "author": "Jo Smith",
             "page_url": "https://www.flickr.com/photos/josmith/53012345678",
             "attribution": "\"Harbour lights\" by Jo Smith on Flickr (CC BY 2.0)", "width": 1024, "height": 683})j"),
       1},
      {"openverse", "Openverse", "/v1/images/", kOpenverse,
       R"({"result_count": 0, "page_count": 0, "page_size": 20, "page": 1, "results": []})",
       J(R"j({"asset_id": "4bc43a04-ef46-4544-a0c1-63c63f56e276", "license": "cc-by", "author": "Jo Smith",
             "page_url": "https://www.flickr.com/photos/josmith/53012345678",
             "attribution": "\"Harbour\" by Jo Smith is licensed under CC BY 2.0."})j"),
       1, Json::object()},
      {"youtube_cc", "YouTube", "/youtube/v3/search", kYouTube,
       R"({"kind": "youtube#searchListResponse", "pageInfo": {"totalResults": 0, "resultsPerPage": 10}, "items": []})",
       J(R"j({"asset_id": "dQw4w9WgXcQ", "license": "cc-by", "author": "Harbour Club",
             "page_url": "https://www.youtube.com/watch?v=dQw4w9WgXcQ", "duration": 90.0,
             "attribution": "\"Harbour race day\" by Harbour Club, https://www.youtube.com/watch?v=dQw4w9WgXcQ (CC BY 3.0)"})j"),
       1},
  };
  return all;
}

class Sources : public StockFootageTest {
 protected:
  void SetUp() override {
    StockFootageTest::SetUp();
    serve("/youtube/v3/videos", kYouTubeDetails);
  }
  Json search(const Source& s) { return run(s.id, Json{{"query", "harbour"}, {"limit", 5}}, s.config); }
  // The same answers for the search and the connection check.
  void serve_both(const Source& s, const std::vector<FakeAnswer>& answers) {
    serve(s.path, answers);
    if (!s.test_path.empty()) serve(s.test_path, answers);
  }
};

TEST_F(Sources, ANormalPageGivesCandidatesWithLicenceAuthorAndPage) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.id);
    serve_both(s, {FakeAnswer::json(200, s.page)});
    const Json got = search(s);
    ASSERT_EQ(got.size(), s.count);
    for (const Json& c : got) {
      EXPECT_EQ(c["source"], s.id);
      EXPECT_TRUE(Candidate::make(c).allowed());
    }
    for (auto it = s.first.begin(); it != s.first.end(); ++it) EXPECT_EQ(got[0][it.key()], it.value()) << it.key();
    EXPECT_TRUE(get(s.id)->test(s.config).ok);
  }
}

TEST_F(Sources, AnEmptyResultIsAnEmptyList) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.id);
    serve(s.path, s.empty);
    EXPECT_EQ(search(s), Json::array());
  }
}

TEST_F(Sources, ARefusedKeyGivesTheAuthErrorSentence) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.id);
    serve_both(s, {FakeAnswer::json(401, R"({"error": "Unauthorized"})")});
    try {
      search(s);
      ADD_FAILURE() << "no error";
    } catch (const AuthError& e) {
      EXPECT_EQ(e.sentence().rfind(s.label + ": the key was rejected (401). Check it in Settings.", 0), 0u) << e.sentence();
      EXPECT_EQ(e.sentence().find("k-1234567890abcdef"), std::string::npos);
    }
    const TestResult t = get(s.id)->test(s.config);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.message.rfind(s.label + ": the key was rejected (401).", 0), 0u) << t.message;
  }
}

TEST_F(Sources, ATooManyRequestsAnswerWaitsItsRetryAfterThenSucceeds) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.id);
    waits.clear();
    FakeAnswer busy = FakeAnswer::json(429, R"({"error": "Too many requests"})");
    busy.headers.emplace_back("Retry-After", "7");
    serve(s.path, {busy, FakeAnswer::json(200, s.page)});
    const std::size_t before = sent(s.path).size();
    EXPECT_EQ(search(s).size(), s.count);
    EXPECT_EQ(sent(s.path).size() - before, 2u);
    EXPECT_EQ(waits, std::vector<double>{7.0});
  }
}

TEST_F(Sources, AnAnswerThatCantBeReadFailsOrGivesNothing) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.id);
    serve(s.path, {FakeAnswer::text(200, "<html><body>Service moved</body></html>")});
    try {
      search(s);
      ADD_FAILURE() << "no error";
    } catch (const BadResponse& e) {
      EXPECT_EQ(e.sentence(), "The service sent back something unreadable (not JSON).");
    }
    // JSON of another shape: no candidates and no failure.
    serve(s.path, R"({"results": "none", "videos": 3, "hits": {"a": 1}, "photos": [], "items": "x"})");
    EXPECT_EQ(search(s), Json::array());
    // Rows of the wrong shape are skipped; the page's good rows stay.
    Json page = J(s.page);
    for (const char* list : {"videos", "hits", "results", "items"}) {
      if (page.contains(list)) page[list].insert(page[list].begin(), Json::array({"not", "a", "row"}));
    }
    if (page.contains("photos")) page["photos"]["photo"].insert(page["photos"]["photo"].begin(), 42);
    serve(s.path, page.dump());
    EXPECT_EQ(search(s).size(), s.count);
  }
}

TEST_F(Sources, WithoutAKeyNothingIsSent) {
  for (const Source& s : sources()) {
    if (s.id == "openverse") continue;  // needs none
    SCOPED_TRACE(s.id);
    const std::size_t before = fake.requests().size();
    try {
      run(s.id, Json{{"query", "harbour"}}, Json{{"api_key", "  "}});
      ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
      EXPECT_TRUE(e.sentence().ends_with(" is missing.")) << e.sentence();
    }
    EXPECT_FALSE(get(s.id)->test(Json::object()).ok);
    EXPECT_THROW(run(s.id, Json::object(), s.config), base::KeyError);
    EXPECT_EQ(fake.requests().size(), before);
  }
}

}  // namespace
}  // namespace kestrio::providers::stock_footage
