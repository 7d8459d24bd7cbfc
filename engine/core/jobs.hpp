#pragma once
// Long work runs as jobs. A service builds a work function and submits it to the one queue of the
// process, QUEUE, which answers at once with the job; the work runs later on a thread of its own
// ("job-<kind>") as soon as its lane has room. The UI polls the job's view until it ends and may
// ask it to stop. Jobs live in memory only.
//
// Lanes: "render" 1 place (heavy work, one at a time), "quick" 3 (language-model calls, imports,
// posting; the default), "index" 1 (reading the customer's clips), "transcribe" 1.
//
// How a job ends:
//   the work returns, nobody asked it to stop        -> "done", fraction 1.0
//   the work returns after it was asked to stop      -> "cancelled", its result kept
//   it raises base::Cancelled                        -> "cancelled"
//   it raises a cancelled-kind error after the stop  -> "cancelled"
//   it raises an expected error                      -> "failed", the sentence as it is
//   it raises anything else                          -> "failed", the message with its report number
// Every failure gets a diagnostics record whose report number is kept in the job.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.hpp"

namespace kestrio::core::jobs {

using Json = nlohmann::ordered_json;

class Job;
// The work of a job: takes the job (for log, progress and the cancel token) and returns the
// job's result, any JSON value.
using WorkFn = std::function<Json(Job& job)>;

// How many log lines a job keeps; appending to a full log drops the oldest line.
inline constexpr std::size_t MAX_LINES = 200;
// How many jobs the queue's table keeps once finished jobs can be dropped.
inline constexpr std::size_t KEEP_JOBS = 100;

class Job {
 public:
  Job(std::string kind, std::string title, WorkFn fn, std::optional<std::string> project = std::nullopt);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string& id() const { return id_; }  // 12 lower-case hex digits
  const std::string& kind() const { return kind_; }
  const std::string& title() const { return title_; }
  const std::optional<std::string>& project() const { return project_; }
  double created() const { return created_; }
  // The cancel flag: any thread may set it; the work and the long calls it makes test and wait
  // on it. Once set it stays set.
  const base::CancelToken& cancel() const { return cancel_; }

  // Sets the current stage and its progress (capped at 1.0). Within one stage the fraction
  // never moves back; a new stage may start lower, but not below 0.
  void progress(const std::string& stage, double fraction);
  // Appends "HH:MM:SS <text>" (local time) to the log.
  void log(const std::string& text);
  // The two as callbacks for long calls that take them.
  base::LogFn log_fn();
  base::StageProgressFn progress_fn();

  // The view the UI polls: {id, kind, title, project, status, stage, fraction (4 places), log
  // (the last `log_tail` lines), result, error, report, created, started, finished}, read as one
  // consistent snapshot.
  Json view(std::size_t log_tail = 30) const;

  // Consistent readings of the changing fields.
  std::string status() const;
  std::string stage() const;
  std::vector<std::string> lines() const;
  std::string error() const;
  std::string report() const;

 private:
  friend class Queue;
  friend struct Runner;

  // Appends a line to the ring; the caller holds mu_.
  void push_line(std::string line);

  const std::string id_;
  const std::string kind_;
  const std::string title_;
  const WorkFn fn_;
  const std::optional<std::string> project_;
  const double created_;
  base::CancelToken cancel_;

  mutable std::mutex mu_;  // guards every field below
  std::string status_ = "queued";
  std::string stage_;
  double fraction_ = 0.0;
  std::vector<std::string> lines_;  // a ring of at most MAX_LINES, oldest at head_
  std::size_t head_ = 0;
  std::unique_ptr<Json> result_;  // null until the work returns
  std::string error_;
  std::string report_;
  double started_ = 0.0;
  double finished_ = 0.0;
};

struct QueueState;

// The job queue. Copies share one table; job threads keep the table alive while they run.
class Queue {
 public:
  Queue();

  // Makes a job, puts it in the table (dropping the earliest finished jobs beyond KEEP_JOBS) and
  // starts its thread, which waits for a place in `lane` and then runs `fn`. A lane that is not
  // one of the four is a programming error (std::invalid_argument).
  std::shared_ptr<Job> submit(std::string kind, std::string title, WorkFn fn, const std::string& lane = "quick",
                              std::optional<std::string> project = std::nullopt);
  // True while a job of `lane` is running (a job that only waits for the lane does not count).
  bool busy(const std::string& lane) const;
  // The job with that id; KeyError "No job <id>" otherwise.
  std::shared_ptr<Job> get(const std::string& job_id) const;
  // Asks the job to stop: sets its cancel flag and ends a queued (or waiting) job "cancelled" at
  // once. A running job keeps running until its work notices; a finished one is left as it is.
  std::shared_ptr<Job> cancel(const std::string& job_id);
  // The views of the jobs (of one project when given, compared exactly), newest first, each with
  // its last 3 log lines.
  std::vector<Json> list(const std::optional<std::string>& project = std::nullopt) const;

 private:
  std::shared_ptr<QueueState> state_;
};

// The one queue of the engine process. Never destroyed, so job threads may outlive main().
extern Queue& QUEUE;

// How the job runner sorts a failure of a job's work.
enum class Outcome { cancelled, expected, unexpected };
// Classifies the error `error` that ended a job's work; `cancel_requested` tells whether the
// job's cancel flag was set when it ended. Apart from a stop, base::classify_failure() decides.
Outcome classify(std::exception_ptr error, bool cancel_requested);

}  // namespace kestrio::core::jobs
