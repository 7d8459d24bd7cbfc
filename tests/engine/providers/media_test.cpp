// The providers' hook to the FFmpeg runner: time-outs and cancel around a conversion.
#include "providers/media.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/errors.hpp"
#include "base/threads.hpp"
#include "providers/net/errors.hpp"
#include "render/provider_media.hpp"

namespace kestrio::providers::media {
namespace {

// A runner that "converts" until its token is cancelled, as a stalled FFmpeg would.
class ProviderMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    Runner r;
    r.run = [](const std::vector<std::string>&, const base::CancelToken& cancel) {
      while (!cancel.wait_for(std::chrono::milliseconds(20))) {
      }
      throw base::Cancelled();
    };
    r.duration = [](const std::string& path) { return path.size() * 1.0; };
    install(r);
  }
  void TearDown() override { render::install_provider_media(); }
};

TEST_F(ProviderMedia, ATimeOutIsAProviderErrorAndACancelStaysACancel) {
  try {
    run({"-i", "x"}, nullptr, 0.2);
    FAIL();
  } catch (const net::ProviderError& e) {
    EXPECT_EQ(e.sentence(), "Converting the recording took longer than 1 minute. Try a shorter recording.");
  }
  base::CancelToken cancel;
  auto stopper = base::start_thread("test-cancel", [cancel]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  EXPECT_THROW(run({"-i", "x"}, &cancel, 60), base::Cancelled);
  stopper.join();
  EXPECT_THROW(run({"-i", "x"}, &cancel, 60), base::Cancelled);  // already cancelled
}

TEST_F(ProviderMedia, InputsAreAlwaysLocalFiles) {
  EXPECT_EQ(input_arg("/a/b.wav"), "file:/a/b.wav");
  EXPECT_EQ(input_arg("/a/./concat:b.wav"), "file:/a/concat:b.wav");
  EXPECT_EQ(input_arg("-i").rfind("file:/", 0), 0u);
  EXPECT_EQ(duration("/x"), 7.0);  // the probe sees the same safe form
  install({});
  EXPECT_THROW(run({}, nullptr), base::RuntimeError);
}

}  // namespace
}  // namespace kestrio::providers::media
