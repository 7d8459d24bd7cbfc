#pragma once
// The publishing slot: what a posting service adapter offers beyond the common Provider (the
// customer's connected accounts, and posting one video to several of them), and the platform rules
// that the Post dialog shows and the adapter enforces.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "providers/base/base.hpp"

namespace kestrio::providers::publishing {

// The platforms a video can be posted to, in the order the dialog lists them.
extern const std::vector<std::string> PLATFORMS;
// A platform's name for the customer ("TikTok", "YouTube", "Instagram Reels"); the id itself for
// a platform that is not one of PLATFORMS.
std::string label(const std::string& platform);
// The longest caption or description a platform takes, in characters.
int max_text(const std::string& platform);
// The longest and shortest video a platform takes, in seconds; no longest for YouTube.
std::optional<int> max_seconds(const std::string& platform);
int min_seconds(const std::string& platform);
// The longest YouTube title, in characters.
inline constexpr int MAX_TITLE = 100;
extern const std::string SHOP_NOTE;

// The schedule time of a post: "" (after trimming) means post now and comes back as "". Otherwise
// an ISO 8601 date and time with a time zone ("Z" for UTC), at least 300 s and at most 365 days
// after `now` (default: the current time); it comes back in ISO 8601 form with its offset, UTC as
// "Z". Refusals are BadRequest with one sentence.
std::string scheduled_ok(const std::string& when, std::optional<double> now = std::nullopt);

// A posting service adapter.
class Publisher : public Provider {
 public:
  // The customer's connected accounts on PLATFORMS: {id, platform, name, username} each.
  virtual Json accounts(const Json& config, const base::CancelToken* cancel = nullptr) = 0;
  // Uploads the video of `request` ({video, duration, cover, scheduled_time, posts}) and makes one
  // post per element of `posts`; returns {media_url, posts: [{account_id, platform, status,
  // submission_id, public_url, error, scheduled_time}]}. Reports its stages ("upload", "post",
  // "publish") through `on_progress`, and stops creating posts once `cancel` is set.
  virtual Json publish(const Json& request, const Json& config, const base::CancelToken* cancel,
                       const base::StageProgressFn& on_progress) = 0;
};

}  // namespace kestrio::providers::publishing
