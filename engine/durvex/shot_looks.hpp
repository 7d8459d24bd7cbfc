#pragma once
// Two tests of likeness that keep a video from looking repetitive when different files show the
// same thing: two stills that are one photograph cropped or scaled differently, and stock clips
// whose titles say they show the same motif.
#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>

namespace cv {
class Mat;
}

namespace kestrio::durvex::build {

// A word without one of the endings "ing", "es", "s", "e" (tried in that order), for words of five
// characters or more; trimmed and lower-cased.
std::string stem(const std::string& w);

// A stock clip reduced to at most six stemmed words of its title, without words that say nothing
// about what it shows. A title with commas is a list of tags, each kept whole.
std::set<std::string> motif(const base::Json& c);

// An 8-bit grey thumbnail 96 pixels wide of the still at `path`, from a process-wide cache of the
// 512 most recently used paths. Throws when the file can't be read as a picture (nothing cached).
std::shared_ptr<const cv::Mat> thumb(const std::string& path);

// Whether two stills are one photograph: the middle of one is searched for inside the other at a
// few scales by normalised correlation. False on any failure.
bool same_photo(const std::string& a, const std::string& b);

}  // namespace kestrio::durvex::build
