#include "core/jobs.hpp"

#include "base/charset.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/record.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/timefmt.hpp"
#include "core/crash.hpp"
#include "core/diag.hpp"
#include "platform/keychain.hpp"

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <semaphore>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kestrio::core::jobs {

namespace {

struct Lane {
  std::string_view name;
  std::ptrdiff_t places;
};
constexpr std::array<Lane, 4> kLanes = {{{"render", 1}, {"quick", 3}, {"index", 1}, {"transcribe", 1}}};

// The job view the UI polls.
struct View {
  std::string id;
  std::string kind;
  std::string title;
  std::optional<std::string> project;
  std::string status;
  std::string stage;
  double fraction = 0.0;
  std::vector<std::string> log;
  Json result;
  std::string error;
  std::string report;
  double created = 0.0;
  double started = 0.0;
  double finished = 0.0;
};

const base::RecordSpec<View>& view_spec() {
  static const auto spec = base::RecordSpec<View>("job view")
                               .field("id", &View::id)
                               .field("kind", &View::kind)
                               .field("title", &View::title)
                               .field("project", &View::project)
                               .field("status", &View::status)
                               .field("stage", &View::stage)
                               .field("fraction", &View::fraction)
                               .field("log", &View::log)
                               .field("result", &View::result)
                               .field("error", &View::error)
                               .field("report", &View::report)
                               .field("created", &View::created)
                               .field("started", &View::started)
                               .field("finished", &View::finished);
  return spec;
}

bool finished_status(const std::string& s) { return s == "done" || s == "failed" || s == "cancelled"; }

// Text as the job keeps it: a file name or a system message may hold bytes that are not UTF-8,
// and the job's view must always be writable as JSON, so such bytes become U+FFFD on the way in.
std::string valid(std::string_view text) {
  return base::decode_utf8_lossy(text);
}

std::optional<std::string> valid_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return valid(*text);
}

}  // namespace

Outcome classify(std::exception_ptr error, bool cancel_requested) {
  try {
    std::rethrow_exception(error);
  } catch (const base::Cancelled&) {
    return Outcome::cancelled;
  } catch (const base::Error& e) {
    // The network layer's cancelled kind is a provider error of its own; when the job was asked to
    // stop it is that stop arriving, not a failure.
    if (std::string_view(e.kind()) == "Cancelled" && cancel_requested) return Outcome::cancelled;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  // Refused access is the customer's to read in a job, like any other expected failure.
  return base::classify_failure(error) == base::Failure::unexpected ? Outcome::unexpected : Outcome::expected;
}

// ---- Job --------------------------------------------------------------------------------------

Job::Job(std::string kind, std::string title, WorkFn fn, std::optional<std::string> project)
    : id_(base::replace_all(base::uuid4(), "-", "").substr(0, 12)),
      kind_(valid(kind)),
      title_(valid(title)),
      fn_(std::move(fn)),
      project_(valid_or_none(project)),
      created_(base::unix_now()) {}

Job::~Job() = default;

void Job::progress(const std::string& stage, double fraction) {
  const double capped = std::min(fraction, 1.0);
  std::string name = valid(stage);
  const std::lock_guard<std::mutex> hold(mu_);
  fraction_ = name == stage_ ? std::max(fraction_, capped) : std::max(0.0, capped);
  stage_ = std::move(name);
}

void Job::log(const std::string& text) {
  std::string line = base::local_time("%H:%M:%S", base::unix_now()) + " " + valid(text);
  const std::lock_guard<std::mutex> hold(mu_);
  push_line(std::move(line));
}

void Job::push_line(std::string line) {
  if (lines_.size() < MAX_LINES) {
    lines_.push_back(std::move(line));
  } else {
    lines_[head_] = std::move(line);
    head_ = (head_ + 1) % MAX_LINES;
  }
}

base::LogFn Job::log_fn() {
  return [this](const std::string& line) { log(line); };
}

base::StageProgressFn Job::progress_fn() {
  return [this](const std::string& stage, double fraction) { progress(stage, fraction); };
}

namespace {

// The last `n` lines of a ring that starts at `head`, oldest first.
std::vector<std::string> tail(const std::vector<std::string>& ring, std::size_t head, std::size_t n) {
  const std::size_t size = ring.size();
  n = std::min(n, size);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = size - n; i < size; ++i) out.push_back(ring[(head + i) % size]);
  return out;
}

}  // namespace

Json Job::view(std::size_t log_tail) const {
  View v;
  v.id = id_;
  v.kind = kind_;
  v.title = title_;
  v.project = project_;
  v.created = created_;
  {
    const std::lock_guard<std::mutex> hold(mu_);
    v.status = status_;
    v.stage = stage_;
    v.fraction = base::round_half_even(fraction_, 4);
    v.log = tail(lines_, head_, log_tail);
    if (result_) v.result = *result_;
    v.error = error_;
    v.report = report_;
    v.started = started_;
    v.finished = finished_;
  }
  return base::write_record(view_spec(), v);
}

std::string Job::status() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return status_;
}

std::string Job::stage() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return stage_;
}

std::vector<std::string> Job::lines() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return tail(lines_, head_, lines_.size());
}

std::string Job::error() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return error_;
}

std::string Job::report() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return report_;
}

// ---- Queue ------------------------------------------------------------------------------------

struct QueueState {
  struct Entry {
    std::shared_ptr<Job> job;
    std::string lane;
  };

  QueueState() {
    for (const Lane& lane : kLanes) {
      lanes.emplace_back(std::string(lane.name), std::make_unique<std::counting_semaphore<8>>(lane.places));
    }
  }

  std::counting_semaphore<8>* lane(const std::string& name) {
    for (auto& [n, sem] : lanes) {
      if (n == name) return sem.get();
    }
    return nullptr;
  }

  // A copy of the table, taken under its lock, to work on without it.
  std::vector<Entry> snapshot() const {
    const std::lock_guard<std::mutex> hold(lock);
    return jobs;
  }

  mutable std::mutex lock;  // guards `jobs`
  std::vector<Entry> jobs;  // in submission order
  std::vector<std::pair<std::string, std::unique_ptr<std::counting_semaphore<8>>>> lanes;
};

// What a job's thread does: waits for its lane, runs the work and records how it ended.
struct Runner {
  static void run(const std::shared_ptr<QueueState>& state, const std::shared_ptr<Job>& job, const std::string& lane);
  static void run_now(Job& job);
  static void fail(Job& job, std::exception_ptr error, Outcome outcome);
  // Sets `finished` unless the outcome already did.
  static void finish(Job& job) {
    const std::lock_guard<std::mutex> hold(job.mu_);
    if (job.finished_ == 0.0) job.finished_ = base::unix_now();
  }
};

void Runner::run(const std::shared_ptr<QueueState>& state, const std::shared_ptr<Job>& job, const std::string& lane) {
  auto* places = state->lane(lane);
  if (!places->try_acquire()) {
    std::string holder;
    for (const auto& entry : state->snapshot()) {
      if (entry.lane == lane && entry.job != job && entry.job->status() == "running") {
        holder = entry.job->title();
        break;
      }
    }
    // The line first: whoever sees the stage "waiting" also sees why.
    job->log(holder.empty() ? "Waiting for another job to finish first" : "Waiting for " + holder + " to finish first");
    {
      const std::lock_guard<std::mutex> hold(job->mu_);
      job->stage_ = "waiting";
    }
    places->acquire();
  }
  struct Release {
    std::counting_semaphore<8>* sem;
    ~Release() { sem->release(); }
  } release{places};
  run_now(*job);
}

void Runner::run_now(Job& job) {
  {
    const std::lock_guard<std::mutex> hold(job.mu_);
    // A cancel that came first left the status "cancelled"; the flag alone may also be set.
    if (job.status_ == "cancelled" || job.cancel_.cancelled()) {
      job.status_ = "cancelled";
      job.finished_ = base::unix_now();
      return;
    }
    job.status_ = "running";
    job.started_ = base::unix_now();
  }
  try {
    // A job reading several keys asks a locked keychain to be unlocked once, not once per key.
    const platform::KeychainPromptScope one_prompt;
    Json result = job.fn_(job);
    const std::lock_guard<std::mutex> hold(job.mu_);
    job.result_ = std::make_unique<Json>(std::move(result));
    if (job.cancel_.cancelled()) {
      job.status_ = "cancelled";
    } else {
      job.status_ = "done";
      job.fraction_ = 1.0;
    }
    job.finished_ = base::unix_now();
  } catch (const abi::__forced_unwind&) {
    finish(job);
    throw;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    const Outcome outcome = classify(error, job.cancel_.cancelled());
    if (outcome == Outcome::cancelled) {
      const std::lock_guard<std::mutex> hold(job.mu_);
      job.status_ = "cancelled";
      job.finished_ = base::unix_now();
    } else {
      try {
        fail(job, error, outcome);
      } catch (...) {
        // Reporting the failure itself failed: the job still ends failed, with what it knows.
        const std::lock_guard<std::mutex> hold(job.mu_);
        job.status_ = "failed";
        if (job.error_.empty()) job.error_ = "The job stopped with an error.";
      }
    }
  }
  finish(job);
}

void Runner::fail(Job& job, std::exception_ptr error, Outcome outcome) {
  const bool expected = outcome == Outcome::expected;
  const base::ErrorDetails details = base::describe_error(error);
  std::string message = valid(details.message.empty() ? details.type : details.message);
  std::string report;
  try {
    diag::Details facts;
    facts.context = {{"job", job.kind_}};
    facts.level = expected ? "warning" : "error";
    report = diag::record("job " + job.kind_, error, facts);
  } catch (...) {
    // A diagnostics log that can't be written must not keep the job from ending failed.
  }
  if (!expected && !report.empty()) message += " (Report " + report + " saved.)";
  if (!expected) {
    crash::JobFacts facts_of_job;
    facts_of_job.kind = job.kind_;
    facts_of_job.title = job.title_;
    facts_of_job.stage = job.stage();
    facts_of_job.project = job.project_.value_or("");
    facts_of_job.lines = job.lines();
    crash::from_job(facts_of_job, error, report);
  }
  // The error as the last line of its traceback reads; it goes in without a time stamp.
  std::string last = valid(details.traceback);
  while (!last.empty() && last.back() == '\n') last.pop_back();
  if (const std::size_t cut = last.rfind('\n'); cut != std::string::npos) last.erase(0, cut + 1);
  std::string stamped = base::local_time("%H:%M:%S", base::unix_now()) + " Failed: " + message;
  // One step, so a poll never sees "failed" without its message, report number and log lines.
  const std::lock_guard<std::mutex> hold(job.mu_);
  job.push_line(std::move(stamped));
  job.push_line(std::move(last));
  job.status_ = "failed";
  job.error_ = std::move(message);
  job.report_ = std::move(report);
  job.finished_ = base::unix_now();
}

Queue::Queue() : state_(std::make_shared<QueueState>()) {}

std::shared_ptr<Job> Queue::submit(std::string kind, std::string title, WorkFn fn, const std::string& lane,
                                   std::optional<std::string> project) {
  if (!state_->lane(lane)) throw std::invalid_argument("unknown job lane: " + lane);
  auto job = std::make_shared<Job>(std::move(kind), std::move(title), std::move(fn), std::move(project));
  {
    const std::lock_guard<std::mutex> hold(state_->lock);
    auto& table = state_->jobs;
    table.push_back({job, lane});
    // Drop the earliest-created finished jobs beyond KEEP_JOBS; unfinished jobs always stay.
    if (table.size() > KEEP_JOBS) {
      std::size_t n = table.size() - KEEP_JOBS;
      std::vector<std::size_t> done;
      for (std::size_t i = 0; i < table.size(); ++i) {
        if (finished_status(table[i].job->status())) done.push_back(i);
      }
      std::stable_sort(done.begin(), done.end(),
                       [&](std::size_t a, std::size_t b) { return table[a].job->created() < table[b].job->created(); });
      done.resize(std::min(n, done.size()));
      std::sort(done.begin(), done.end());
      for (auto it = done.rbegin(); it != done.rend(); ++it) table.erase(table.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
  base::start_daemon("job-" + job->kind(), [state = state_, job, lane] {
    try {
      Runner::run(state, job, lane);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Background work never throws out of its thread; the outcome is already in the job.
    }
  });
  return job;
}

bool Queue::busy(const std::string& lane) const {
  for (const auto& entry : state_->snapshot()) {
    if (entry.lane == lane && entry.job->status() == "running") return true;
  }
  return false;
}

std::shared_ptr<Job> Queue::get(const std::string& job_id) const {
  for (const auto& entry : state_->snapshot()) {
    if (entry.job->id() == job_id) return entry.job;
  }
  throw base::KeyError("No job " + job_id);
}

std::shared_ptr<Job> Queue::cancel(const std::string& job_id) {
  auto job = get(job_id);
  {
    const std::lock_guard<std::mutex> hold(job->mu_);
    if (job->status_ == "queued") job->status_ = "cancelled";
  }
  // Set after the status so callbacks registered on the token never run under the job's lock.
  job->cancel_.cancel();
  return job;
}

std::vector<Json> Queue::list(const std::optional<std::string>& project) const {
  auto entries = state_->snapshot();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.job->created() > b.job->created(); });
  std::vector<Json> out;
  for (const auto& entry : entries) {
    if (project && entry.job->project() != project) continue;
    out.push_back(entry.job->view(3));
  }
  return out;
}

Queue& QUEUE = *new Queue();

}  // namespace kestrio::core::jobs
