#pragma once
// The footage use ledger of one long-form video: how often each piece of footage plays, which
// seconds of every file are already on screen, when each file last left the screen, which stills
// look like each other and what the stock clips on screen showed. With it footage spreads across a
// video: a piece is reused only twice, a reuse starts at a moment not yet shown, a file is not cut
// back to too soon, and two copies of one photo count as one.
//
// Every position it keeps is in seconds of the source video. It belongs to one build and is used
// on that build's thread only.
#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrio::durvex::build {

using base::Json;

// Footage to avoid: what the planners need of the video's ledger, or of a plain set of footage
// keys from a caller without one.
class Avoid {
 public:
  virtual ~Avoid() = default;
  virtual bool contains(const std::string& k) const = 0;
  virtual void add(const std::string& k) = 0;
};

// A plain set of footage keys.
class KeySet : public Avoid {
 public:
  std::set<std::string> keys;
  bool contains(const std::string& k) const override { return keys.count(k) > 0; }
  void add(const std::string& k) override { keys.insert(k); }
};

class Uses : public Avoid {
 public:
  double now = 0.0;  // the second of the video where the next shot starts
  std::map<std::string, double> ends;  // footage key -> source second where its last use ended
  std::map<std::string, std::vector<std::pair<double, double>>> spans;  // file key -> stretches on screen
  std::map<std::string, double> seen;                                 // file key -> when it left the screen
  std::map<std::string, std::string> alias;                           // still key -> earlier look-alike
  std::vector<std::pair<std::string, std::string>> looks;             // still key -> hash, in order made
  std::map<std::string, std::string> files;                           // still key -> file of its hash
  std::vector<std::pair<double, std::set<std::string>>> motifs;       // (now, motif) of stock clips shown
  std::optional<int> kids;  // shots that may show a child, kept by the accuracy-mode planner
  int forced = 0;           // reuses made although every piece on offer was already used up
  // What the gap-filling pass did: holes closed by playing on ("on"), filled with unseen footage
  // ("fresh"), drawn as cards ("cards") and filled by repeating footage ("copied"); empty until
  // the pass ran.
  std::map<std::string, int> fill_stats;

  // The key of the earlier look-alike still `k` was filed under, else `k`.
  std::string canon(const std::string& k) const;
  bool contains(const std::string& k) const override;
  // The count of canon(k), else `d`.
  int get(const std::string& k, int d = 0) const;
  void add(const std::string& k) override;
  bool full(const std::string& k) const;

  // The counts by canonical key, in the order the keys were first counted.
  const std::vector<std::pair<std::string, int>>& counts() const { return counts_; }
  std::size_t size() const { return counts_.size(); }
  // The count stored under exactly `k` (no canon), 0 when none.
  int count_of(const std::string& k) const;

  // The key still `path` (footage key `k`) counts under: the first earlier still it looks like,
  // else `k`.
  std::string look(const std::string& k, const std::string& path);
  // These seconds of file `f` (or ones within SAME_PAD of them) are already in the video.
  bool shown(const std::string& f, double s0, double s1) const;
  // File `f` left the screen less than FLIP_GAP ago.
  bool recent(const std::string& f) const;
  // A shot of `take` seconds from file `f` at source second `s0` goes on screen now (a still: all).
  void play(const std::string& f, double s0, double take, bool still = false);
  // The clock moves on with nothing recorded (a name card, a drawn graphic).
  void skip(double take) { now += take; }
  // A stock clip just went on screen: remember its motif and when.
  void seen_look(const Json& c);
  // A stock clip that looks like one shown in the last LOOK_GAP seconds.
  bool alike(const Json& c) const;

 private:
  std::vector<std::pair<std::string, int>> counts_;
  std::unordered_map<std::string, std::size_t> index_;
  const std::string* hash_of(const std::string& k) const;
};

// A clip's start moved past the stretches of its file already on screen (`off`: where the fetched
// file starts in the source). Returns (src_in, avail); avail 0 when no unseen `need` seconds are
// left from there.
std::pair<double, double> unseen(const Uses& uses, const std::string& f, double off, double src_in, double avail,
                                 double need);
// Notes which seconds of a file went on screen; nothing when `uses` is not a ledger.
void played(Avoid* uses, const Json& c, const std::string& path, double src_in, double take, const std::string& kind);
// Where in the source video a fetched clip's `src_in` is: a remote clip's file is a cut that
// starts at the second its name says.
double abs_in(const Json& c, const std::string& path, double src_in);

}  // namespace kestrio::durvex::build
