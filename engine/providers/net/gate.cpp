// The network gate, hurry mode and the cancellable, counted waits.
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::net {

namespace {
thread_local bool hurry_flag = false;
thread_local double paced_seconds = 0.0;
thread_local std::string prepaid_provider;
thread_local bool prepaid_used = true;
}  // namespace

void Semaphore::acquire(const base::CancelToken* cancel) {
  std::size_t id = 0;
  if (cancel) {
    id = cancel->on_cancel([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
  }
  struct Unregister {
    const base::CancelToken* token;
    std::size_t id;
    ~Unregister() {
      if (token && id) token->remove(id);
    }
  } unregister{cancel, id};
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return count_ > 0 || (cancel && cancel->cancelled()); });
  if (count_ <= 0 || (cancel && cancel->cancelled())) throw Cancelled();
  --count_;
}

void Semaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  changed_.notify_one();
}

const std::map<std::string, double> HOST_GAPS = {
    {"upload.wikimedia.org", 0.25},
    {"commons.wikimedia.org", 0.1},
    {"www.loc.gov", 0.4},
};

Gate::Gate(int per_host, Now now, Sleep sleep_fn)
    : per_host_(per_host), now_(now ? std::move(now) : Now(base::unix_now)),
      sleep_(sleep_fn ? std::move(sleep_fn) : Sleep(net::sleep)) {}

Semaphore& Gate::host(const std::string& h) {
  std::lock_guard guard(lock);
  auto& slot = sems_[h];
  if (!slot) slot = std::make_unique<Semaphore>(per_host_);
  return *slot;
}

void Gate::space(const std::string& h, double gap, const base::CancelToken* cancel) {
  double wait = 0;
  {
    std::lock_guard guard(lock);
    const double now = now_();
    auto it = next_at_.find(h);
    const double at = std::max(now, it == next_at_.end() ? 0.0 : it->second);
    next_at_[h] = at + gap;
    wait = at - now;
  }
  sleep_(wait, cancel);
}

void Gate::quota(const std::string& provider, std::optional<std::pair<long long, double>> rate,
                 const base::CancelToken* cancel) {
  if (provider.empty() || !rate) return;
  const long long n = std::max<long long>(1, rate->first);
  const double window = rate->second;
  if (!(window > 0)) return;
  for (;;) {
    double wait = 0;
    {
      std::lock_guard guard(lock);
      const double now = now_();
      std::vector<double> recent;
      auto it = calls.find(provider);
      if (it != calls.end()) {
        for (double t : it->second) {
          if (now - t < window) recent.push_back(t);
        }
      }
      if (static_cast<long long>(recent.size()) < n) {
        recent.push_back(now);
        calls[provider] = std::move(recent);
        return;
      }
      wait = window - (now - recent.front()) + 0.05;
    }
    sleep_(std::min(wait, 5.0), cancel);
  }
}

double Gate::room_in(const std::string& provider, std::optional<std::pair<long long, double>> rate) {
  if (provider.empty() || !rate) return 0.0;
  const long long n = std::max<long long>(1, rate->first);
  const double window = rate->second;
  if (!(window > 0)) return 0.0;
  std::lock_guard guard(lock);
  const double now = now_();
  std::vector<double> recent;
  if (auto it = calls.find(provider); it != calls.end()) {
    for (double t : it->second) {
      if (now - t < window) recent.push_back(t);
    }
  }
  if (static_cast<long long>(recent.size()) < n) return 0.0;
  // Room comes when all but n - 1 of the recent calls have left the window.
  std::sort(recent.begin(), recent.end());
  const double leaves = recent[recent.size() - static_cast<std::size_t>(n)];
  return std::max(0.0, window - (now - leaves));
}

Prepaid::Prepaid(std::string provider) : previous_(std::move(prepaid_provider)), previous_used_(prepaid_used) {
  prepaid_provider = std::move(provider);
  prepaid_used = false;
}

Prepaid::~Prepaid() {
  prepaid_provider = std::move(previous_);
  prepaid_used = previous_used_;
}

bool take_prepaid(const std::string& provider) {
  if (prepaid_used || provider.empty() || provider != prepaid_provider) return false;
  prepaid_used = true;
  return true;
}

Gate& GATE() {
  static Gate gate;
  return gate;
}

Hurry::Hurry(bool on) : previous_(hurry_flag) { hurry_flag = on; }
Hurry::~Hurry() { hurry_flag = previous_; }
bool hurrying() { return hurry_flag; }

double paced() { return paced_seconds; }

namespace {
std::mutex& sleeper_lock() {
  static std::mutex m;
  return m;
}
std::function<void(double, const base::CancelToken*)>& sleeper_hook() {
  static std::function<void(double, const base::CancelToken*)> hook;
  return hook;
}
}  // namespace

void set_sleeper(std::function<void(double, const base::CancelToken*)> sleeper) {
  std::lock_guard lock(sleeper_lock());
  sleeper_hook() = std::move(sleeper);
}

void sleep(double seconds, const base::CancelToken* cancel) {
  if (!(seconds > 0)) return;
  paced_seconds += seconds;
  std::function<void(double, const base::CancelToken*)> hook;
  {
    std::lock_guard lock(sleeper_lock());
    hook = sleeper_hook();
  }
  if (hook) {
    hook(seconds, cancel);
    return;
  }
  const auto span = std::chrono::duration<double>(seconds);
  if (cancel) {
    if (cancel->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(span) + std::chrono::milliseconds(1))) {
      throw Cancelled();
    }
    return;
  }
  std::this_thread::sleep_for(span);
}

std::optional<double> retry_after(const HeaderMap& headers) {
  auto it = headers.find("retry-after");
  if (it == headers.end()) return std::nullopt;
  const std::string value = base::strip(it->second);
  std::string digits = value;
  if (auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::strtod(value.c_str(), nullptr);
}

}  // namespace kestrio::providers::net
