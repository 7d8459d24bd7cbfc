#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <stdexcept>

#include "base/regex.hpp"

namespace kestrio::base {
namespace {

// clang-format off
[[gnu::noinline]] void fail_deep_inside() { throw RuntimeError("disk on fire"); } constexpr int kThrowLine = __LINE__;
// clang-format on

std::exception_ptr caught(void (*fn)()) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(Errors, EngineErrorsCarryTheStackWhereTheyWereMade) {
  const ErrorDetails d = describe_error(caught(&fail_deep_inside));
  EXPECT_EQ(d.type, "RuntimeError");
  EXPECT_EQ(d.message, "disk on fire");
  ASSERT_TRUE(d.traceback.starts_with("Traceback (most recent call last):\n")) << d.traceback;
  EXPECT_TRUE(d.traceback.ends_with("\nRuntimeError: disk on fire")) << d.traceback;
  // The innermost frame (last before the type line) is the function that threw, named by file,
  // line and function in the form the crash reports read; the error machinery itself is left out.
  const Regex frame(R"re(  File "([^"]+)", line (\d+), in (\S+)\n)re");
  const auto frames = frame.find_all(d.traceback);
  ASSERT_FALSE(frames.empty()) << d.traceback;
  EXPECT_EQ(*frames.back().group(1), "tests/engine/base/errors_test.cpp");
  EXPECT_EQ(*frames.back().group(2), std::to_string(kThrowLine));
  EXPECT_EQ(*frames.back().group(3), "kestrio::base::{anonymous}::fail_deep_inside");
  EXPECT_EQ(d.traceback.find("errors.cpp"), std::string::npos) << d.traceback;
}

TEST(Errors, OtherExceptionsAreNamedWithoutNamespaceAndWithoutFrames) {
  struct Case {
    std::exception_ptr error;
    std::string type, message, traceback;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::out_of_range("vector index")), "out_of_range", "vector index",
       "Traceback (most recent call last):\nout_of_range: vector index"},
      {std::make_exception_ptr(42), "int", "", "Traceback (most recent call last):\nint"},
      {std::make_exception_ptr(KeyError("dir")), "KeyError", "Missing or unknown: 'dir'", ""},
  };
  for (const auto& c : cases) {
    const ErrorDetails d = describe_error(c.error);
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.message, c.message);
    if (!c.traceback.empty()) {
      EXPECT_EQ(d.traceback, c.traceback);
    }
  }
  EXPECT_EQ(describe_error(nullptr).traceback, "");
}

TEST(Errors, NestedCauseComesFirst) {
  std::exception_ptr e;
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      std::throw_with_nested(ValueError("outer"));
    }
  } catch (...) {
    e = std::current_exception();
  }
  const ErrorDetails d = describe_error(e);
  EXPECT_EQ(d.type.substr(0, 6), "_Neste");  // std's wrapper type around the thrown ValueError
  const auto cause = d.traceback.find("runtime_error: inner");
  const auto link = d.traceback.find("direct cause of the following exception");
  ASSERT_NE(cause, std::string::npos);
  ASSERT_NE(link, std::string::npos);
  EXPECT_LT(cause, link);
  EXPECT_TRUE(d.traceback.ends_with(": outer"));
}

[[gnu::noinline]] void throw_boom() { throw RuntimeError("boom"); }

// Nothing may leave this function, so the error ends the process.
[[gnu::noinline]] void die_uncaught() noexcept {
  install_fatal_handlers();
  throw_boom();
}

[[gnu::noinline]] void die_of_signal() {
  install_fatal_handlers();
  // An address in the never-mapped first page (not null, which the sanitizer would report first).
  static volatile std::uintptr_t address = 64;
  volatile int* nowhere = reinterpret_cast<volatile int*>(address);
  *nowhere = 1;
}

TEST(ErrorsDeathTest, DyingEngineWritesBannerAndTracebackToStderr) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(die_uncaught(),
               "Fatal engine error: an uncaught RuntimeError: boom\nTraceback \\(most recent call last\\):\n.*"
               "throw_boom\nRuntimeError: boom\n");
  EXPECT_DEATH(die_of_signal(),
               "Fatal engine error: signal 11 \\(SIGSEGV\\)\nTraceback \\(most recent call last\\):\n.*"
               "die_of_signal\nSegmentationFault: The engine received signal 11 \\(SIGSEGV\\)\\.\n");
}

}  // namespace
}  // namespace kestrio::base
