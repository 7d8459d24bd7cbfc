// The job runner lives below the providers, so it knows their failures only by what they say of
// themselves; this checks that the real provider errors are read as the runner intends.
#include <gtest/gtest.h>

#include "core/jobs.hpp"
#include "providers/net/errors.hpp"

namespace kestrio::providers::net {
namespace {

using core::jobs::classify;
using core::jobs::Outcome;

template <class E, class... A>
std::exception_ptr made(A... args) {
  return std::make_exception_ptr(E(args...));
}

TEST(JobOutcome, ProviderErrorsAreExpectedAndTheirCancelEndsAStoppedJob) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool cancel_requested;
    Outcome outcome;
  };
  const Case cases[] = {
      {"provider", made<ProviderError>("Nope."), false, Outcome::expected},
      {"auth", made<AuthError>("Bad key."), false, Outcome::expected},
      {"rate", made<RateLimited>("Slow down."), false, Outcome::expected},
      {"quota", made<QuotaExceeded>("Top up."), false, Outcome::expected},
      {"not found", made<NotFound>("Gone."), false, Outcome::expected},
      {"bad request", made<BadRequest>("Refused."), false, Outcome::expected},
      {"unavailable", made<Unavailable>("Down."), false, Outcome::expected},
      {"blocked", made<Blocked>("Blocked."), false, Outcome::expected},
      {"bad response", made<BadResponse>("Garbled."), false, Outcome::expected},
      {"too large", made<TooLarge>("Too big."), false, Outcome::expected},
      {"cancelled, not asked", made<Cancelled>(), false, Outcome::expected},
      {"cancelled after a stop", made<Cancelled>(), true, Outcome::cancelled},
      {"provider error after a stop", made<Unavailable>("Down."), true, Outcome::expected},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.error, c.cancel_requested), c.outcome) << c.name;
}

}  // namespace
}  // namespace kestrio::providers::net
