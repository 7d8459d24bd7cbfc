#pragma once
// A stand-in FFmpeg written as a small shell script, for tests of tool discovery and encoder
// choice: it prints a filter and an encoder listing of our choosing, and its test encodes
// ("-c:v NAME ... -f null -") succeed only for the encoders named as working. Every run appends
// its arguments as one line to the log file beside it (`<path>.log`), so tests can count probes.
#include <filesystem>
#include <string>
#include <vector>

namespace kestrio::testing {

struct FakeFfmpeg {
  std::vector<std::string> filters;   // names listed by -filters
  std::vector<std::string> encoders;  // video encoders listed by -encoders
  std::vector<std::string> working;   // encoders whose test encode exits 0
  int listing_exit = 0;               // exit status of both listings
  std::string listing_err;            // printed on stderr by both listings
  bool silent_listing = false;        // the listings print nothing on stdout

  // Writes the script to `path` (made executable), starts its log afresh and returns `path`.
  std::filesystem::path write(const std::filesystem::path& path) const;
};

// The six filters the engine's renderers need.
std::vector<std::string> needed_filter_names();

// The lines of `<script>.log`: one per run, the arguments joined by blanks.
std::vector<std::string> fake_runs(const std::filesystem::path& script);

}  // namespace kestrio::testing
