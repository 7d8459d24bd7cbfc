#pragma once
// Stand-in providers registered in the real provider registry, each driven by a script the test
// sets: what test(), run() and choices() answer, and what they were called with. A script stays
// registered for the whole test program (the registry never forgets an id), so each test resets
// the script it uses through fake_provider().
//
// Header-only: only test programs that link the provider layer include it.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "providers/base/base.hpp"

namespace kestrio::testing {

struct FakeScript {
  std::function<providers::TestResult(const providers::Json& config)> test;
  std::function<providers::Json(const providers::Json& request, const providers::Json& config)> run;
  std::function<providers::Json(const std::string& field, const providers::Json& config)> choices;
  bool offered = true;

  std::mutex mutex;
  std::vector<providers::Json> test_configs;
  std::vector<providers::Json> run_calls;  // {"request", "config"}

  void reset() {
    std::lock_guard<std::mutex> hold(mutex);
    test = nullptr;
    run = nullptr;
    choices = nullptr;
    offered = true;
    test_configs.clear();
    run_calls.clear();
  }
};

namespace detail {

inline std::map<std::string, std::shared_ptr<FakeScript>>& fake_scripts() {
  static std::map<std::string, std::shared_ptr<FakeScript>> m;
  return m;
}

class FakeProvider : public providers::Provider {
 public:
  FakeProvider(providers::ProviderInfo info, std::shared_ptr<FakeScript> script)
      : info_(std::move(info)), script_(std::move(script)) {}
  const providers::ProviderInfo& info() const override { return info_; }
  bool offered() const override { return script_->offered; }
  providers::TestResult test(const providers::Json& config) override {
    {
      std::lock_guard<std::mutex> hold(script_->mutex);
      script_->test_configs.push_back(config);
    }
    if (!script_->test) return {true, "Works."};
    return script_->test(config);
  }
  providers::Json run(const providers::Json& request, const providers::Json& config,
                      const providers::RunContext&) override {
    {
      std::lock_guard<std::mutex> hold(script_->mutex);
      script_->run_calls.push_back(providers::Json{{"request", request}, {"config", config}});
    }
    return script_->run ? script_->run(request, config) : providers::Json::array();
  }
  providers::Json choices(const std::string& field, const providers::Json& config) override {
    return script_->choices ? script_->choices(field, config) : providers::Json::array();
  }

 private:
  providers::ProviderInfo info_;
  std::shared_ptr<FakeScript> script_;
};

}  // namespace detail

// Registers `id` in `slot` with `fields` the first time; every call hands back a fresh script for
// it. The display name is "Fake <id>".
inline std::shared_ptr<FakeScript> fake_provider(const std::string& id, const std::string& slot,
                                                 std::vector<providers::Field> fields = {}) {
  auto& scripts = detail::fake_scripts();
  if (scripts.count(id)) {
    scripts[id]->reset();  // the same object, which the registered factory keeps using
    return scripts[id];
  }
  auto fresh = std::make_shared<FakeScript>();
  scripts[id] = fresh;
  providers::ProviderInfo info;
  info.id = id;
  info.slot = slot;
  info.display_name = "Fake " + id;
  info.fields = std::move(fields);
  providers::register_provider("Fake_" + id, [info, fresh] {
    return std::unique_ptr<providers::Provider>(std::make_unique<detail::FakeProvider>(info, fresh));
  });
  return fresh;
}

}  // namespace kestrio::testing
