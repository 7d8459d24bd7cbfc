#pragma once
// What the footage-source tests share: one fake service over HTTPS (test CA) that every source's
// catalog endpoint points at, answers scripted per path, the network layer's waits recorded
// instead of slept, and the address guard's lookups answered without the internet (media hosts
// resolve to a public address, loopback passes so files can come from the fake).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/url.hpp"
#include "core/catalog.hpp"
#include "core/pagescan.hpp"
#include "providers/base/base.hpp"
#include "providers/net/net.hpp"
#include "providers/stock_footage/coverr.hpp"
#include "providers/stock_footage/openverse.hpp"
#include "providers/stock_footage/unsplash.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrio::providers::stock_footage {

using testing::FakeAnswer;
using testing::FakeHttp;
using testing::FakeRequest;

inline Json J(const std::string& text) { return Json::parse(text); }

class StockFootageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog();
    fake.otherwise([this](const FakeRequest& r) { return answer(r); });
    core::pagescan::detail::GuardHooks h;
    h.resolve = [](const std::string& host) {
      return std::vector<std::string>{host == "intranet.example" ? "192.168.1.9" : "93.184.216.34"};
    };
    h.lookup_blocked = [](const std::string& ip) { return ip != "127.0.0.1" && core::pagescan::blocked_ip(ip); };
    h.peer_blocked = h.lookup_blocked;
    core::pagescan::detail::set_guard_hooks(h);
    net::set_sleeper([this](double seconds, const base::CancelToken*) {
      std::lock_guard hold(mutex);
      waits.push_back(seconds);
    });
    Openverse::forget_tokens();
    Unsplash::forget_reports();
    Coverr::forget_reports();
  }
  void TearDown() override {
    core::pagescan::detail::set_guard_hooks({});
    net::set_sleeper(nullptr);
  }

  // The shipped catalog: every footage source's endpoints at the fake, plus `extra` entries laid
  // into the providers' records (e.g. {"coverr": {"rate": [50, 3600]}}).
  void catalog(const Json& extra = Json::object()) {
    const std::string u = fake.url();
    Json providers = {
        {"pexels", {{"endpoints", {{"base", u}}}}},
        {"pixabay", {{"endpoints", {{"videos", u + "/api/videos/"}, {"images", u + "/api/"}}}}},
        {"unsplash", {{"endpoints", {{"base", u}}}}},
        {"coverr", {{"endpoints", {{"videos", u + "/videos"}}}}},
        {"flickr", {{"endpoints", {{"rest", u + "/services/rest/"}}}}},
        {"openverse", {{"endpoints", {{"base", u + "/v1"}}}}},
        {"youtube_cc", {{"endpoints", {{"base", u + "/youtube/v3"}}}}},
    };
    for (auto it = extra.begin(); it != extra.end(); ++it) providers[it.key()].update(it.value());
    base::write_atomic(shipped, base::json_text(Json{{"schema", 1}, {"providers", providers}}));
    core::catalog::load(true);
  }

  // Scripts the answers of `path` (any method): each request takes the next, the last one stays.
  void serve(const std::string& path, std::vector<FakeAnswer> answers) {
    std::lock_guard hold(mutex);
    scripts[path] = std::deque<FakeAnswer>(answers.begin(), answers.end());
  }
  void serve(const std::string& path, const std::string& json) { serve(path, {FakeAnswer::json(200, json)}); }

  // The requests of `path` so far.
  std::vector<FakeRequest> sent(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : fake.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // The query of the last request of `path`, decoded.
  std::map<std::string, std::string> last_query(const std::string& path) const;

  static Json run(const std::string& id, const Json& request, const Json& config) {
    return get(id)->run(request, config, {});
  }

  testing::TrustTestCa trust;
  FakeHttp fake{FakeHttp::Scheme::https};
  testing::TempDir dir;
  testing::ScopedEnv data{"PRAMBLE_DATA", (dir / "data").string()};
  std::filesystem::path shipped = dir / "catalog.json";
  testing::ScopedEnv shipped_env{"PRAMBLE_CATALOG_FILE", shipped.string()};
  std::mutex mutex;
  std::map<std::string, std::deque<FakeAnswer>> scripts;
  std::vector<double> waits;

 private:
  FakeAnswer answer(const FakeRequest& r) {
    std::lock_guard hold(mutex);
    auto it = scripts.find(r.path);
    if (it == scripts.end() || it->second.empty()) {
      return FakeAnswer::json(404, R"({"error": "no such path on the fake: )" + r.path + "\"}");
    }
    FakeAnswer a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return a;
  }
};

inline std::map<std::string, std::string> StockFootageTest::last_query(const std::string& path) const {
  const auto all = sent(path);
  if (all.empty()) return {};
  return base::parse_query(all.back().query);
}

}  // namespace kestrio::providers::stock_footage
