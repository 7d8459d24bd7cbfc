#include "durvex/shots_ledger.hpp"

#include "core/picture.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/shot_looks.hpp"
#include "durvex/shot_record.hpp"

#include <algorithm>

namespace kestrio::durvex::build {

namespace {
constexpr double WHOLE = 1000000000.0;  // a still's play record covers all of it

bool stock_clip(const Json& c) {
  const std::string source = text_of(c, "source");
  return text_of(c, "kind") == "video" && source != "my_media" && source != "source_page";
}
}  // namespace

std::string Uses::canon(const std::string& k) const {
  const auto it = alias.find(k);
  return it == alias.end() ? k : it->second;
}

int Uses::count_of(const std::string& k) const {
  const auto it = index_.find(k);
  return it == index_.end() ? 0 : counts_[it->second].second;
}

bool Uses::contains(const std::string& k) const { return index_.count(canon(k)) > 0; }

int Uses::get(const std::string& k, int d) const {
  const auto it = index_.find(canon(k));
  return it == index_.end() ? d : counts_[it->second].second;
}

void Uses::add(const std::string& k) {
  const std::string c = canon(k);
  const auto it = index_.find(c);
  if (it != index_.end()) {
    ++counts_[it->second].second;
    return;
  }
  index_.emplace(c, counts_.size());
  counts_.emplace_back(c, 1);
}

bool Uses::full(const std::string& k) const { return get(k, 0) >= REUSE_CAP; }

const std::string* Uses::hash_of(const std::string& k) const {
  for (const auto& [key, hash] : looks)
    if (key == k) return &hash;
  return nullptr;
}

std::string Uses::look(const std::string& k, const std::string& path) {
  if (alias.count(k) || hash_of(k)) return canon(k);
  const std::string hash = core::picture::phash(path);
  if (hash.empty()) return k;
  if (!index_.count(k)) {
    for (const auto& [other, other_hash] : looks) {
      if (other == k) continue;
      const auto file = files.find(other);
      if (core::picture::hamming(hash, other_hash) <= LOOK_ALIKE ||
          same_photo(path, file == files.end() ? "" : file->second)) {
        alias[k] = other;
        return other;
      }
    }
  }
  looks.emplace_back(k, hash);
  files[k] = path;
  return k;
}

bool Uses::shown(const std::string& f, double s0, double s1) const {
  const auto it = spans.find(f);
  if (it == spans.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const auto& ab) { return ab.first - SAME_PAD < s1 && s0 < ab.second + SAME_PAD; });
}

bool Uses::recent(const std::string& f) const {
  const auto it = seen.find(f);
  return it != seen.end() && now - it->second < FLIP_GAP;
}

void Uses::play(const std::string& f, double s0, double take, bool still) {
  spans[f].emplace_back(still ? std::make_pair(-WHOLE, WHOLE) : std::make_pair(s0, s0 + take));
  now += take;
  seen[f] = now;
}

void Uses::seen_look(const Json& c) {
  if (stock_clip(c)) motifs.emplace_back(now, motif(c));
}

bool Uses::alike(const Json& c) const {
  if (!stock_clip(c)) return false;
  const auto t = motif(c);
  if (t.size() < 2) return false;
  for (const auto& [at, o] : motifs) {
    if (now - at < 0 || now - at >= LOOK_GAP) continue;
    const auto shared = std::count_if(o.begin(), o.end(), [&](const std::string& w) { return t.count(w) > 0; });
    if (shared >= 2) return true;
  }
  return false;
}

std::pair<double, double> unseen(const Uses& uses, const std::string& f, double off, double src_in, double avail,
                                 double need) {
  const auto it = uses.spans.find(f);
  static const std::vector<std::pair<double, double>> none;
  const auto& stretches = it == uses.spans.end() ? none : it->second;
  for (int round = 0; round < 50; ++round) {
    const double a = off + src_in;
    std::optional<double> hit;
    for (const auto& [s, b] : stretches)
      if (s - SAME_PAD < a + need && a < b + SAME_PAD) hit = std::max(hit.value_or(b), b);
    if (!hit) {
      std::optional<double> later;
      for (const auto& [s, b] : stretches)
        if (s > a) later = std::min(later.value_or(s), s);
      if (later) avail = std::min(avail, *later - SAME_PAD - a);
      return {src_in, avail >= need ? avail : 0.0};
    }
    const double shift = *hit + SAME_PAD - a;
    src_in += shift;
    avail -= shift;
    if (avail < need) return {src_in, 0.0};
  }
  return {src_in, 0.0};
}

void played(Avoid* uses, const Json& c, const std::string& path, double src_in, double take, const std::string& kind) {
  auto* ledger = dynamic_cast<Uses*>(uses);
  if (!ledger) return;
  const double a = abs_in(c, path, src_in);
  ledger->play(asset_key(c), a, take, kind == "image");
  if (kind == "video") {
    ledger->ends[variety_key(c)] = a + take;
    ledger->seen_look(c);
  }
}

double abs_in(const Json& c, const std::string& path, double src_in) {
  if (!text_of(c, "local_path").empty()) return src_in;
  const auto found = SEG.find(path);
  if (!found) return src_in;
  return std::stod(*found->group(1)) + src_in;
}

}  // namespace kestrio::durvex::build
