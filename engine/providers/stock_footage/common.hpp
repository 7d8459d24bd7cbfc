#pragma once
// What the footage sources share: reading the stock-footage search request, the strict number
// readers that make a badly shaped row fail (so collect() skips it), the connection check's
// answer, and the last step of every web source's search, which keeps only candidates whose file
// and preview addresses are web addresses the address guard lets through.
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "providers/base/base.hpp"

namespace kestrio::providers::stock_footage {

// The request's "query" as text; base::KeyError 'query' when it has none.
std::string query_of(const Json& request);
// The request's "limit" as a whole number (a fraction cut toward zero), `fallback` when absent.
long long limit_of(const Json& request, long long fallback = 10);
// `v` held to lo..hi.
long long bounded(long long v, long long lo, long long hi);

// Whole number of a size field: 0 for absent, null, false or ""; a number cut toward zero; a text
// that spells a whole number. Anything else throws base::ValueError, which fails the row.
long long int_of(const Json& v);
// The same for an amount in seconds; a text must spell a decimal number.
double float_of(const Json& v);
// The value at `key` of a record, or null (also when `obj` is no record).
Json field(const Json& obj, const std::string& key);

// The first value along `paths` (dotted, as dig reads them) that is set and not empty, else "".
Json first_of(const Json& obj, std::initializer_list<const char*> paths);

// The asset ids whose use a source has reported in this engine process, one set for every
// instance and thread: a report is sent once per id and process, also when it failed.
class Reported {
 public:
  // True when `id` was not in the set (it is now): the caller sends the report.
  bool add(const std::string& id);
  void clear();

 private:
  std::mutex lock_;
  std::set<std::string> ids_;
};

// The connection check: `call` runs one small request; ok with `message` when it returns, not ok
// with the provider error's own sentence when it raises one.
TestResult check(const std::string& message, const std::function<void()>& call);

// A file or preview address a candidate may carry: empty, or an http(s) address that the
// address guard accepts. Verdicts are kept per host in `seen` for the length of one answer.
bool address_ok(const std::string& url, std::map<std::string, bool>& seen);
// The candidates as run() returns them, without those whose `url` or `preview_url` fails
// address_ok: an answer never points a download at this computer or the local network.
Json finish(const std::vector<Candidate>& items);

// Builds candidates row by row (net::collect) and finishes them.
Json collect_candidates(const Json& rows, const std::function<std::optional<Candidate>(const Json&)>& make);

// The catalog endpoint `name` of `pid`, else `fallback`, without trailing "/".
std::string endpoint(const std::string& pid, const std::string& name, const std::string& fallback);

}  // namespace kestrio::providers::stock_footage
