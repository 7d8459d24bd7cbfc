#pragma once
// A channel's dislikes read for one video: the things its owner never wants to see, less what the
// video itself is about (a channel that never shows typewriters can still make a video about them).
// The footage matcher leaves out candidates that show a disliked thing under a line that doesn't
// name it, and tells the picture check what the channel never shows.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/regex.hpp"

namespace kestrio::durvex::taste {

using base::Json;

// How many script lines must name a thing for the video to be about it while no main subject is known.
inline constexpr int ABOUT_LINES = 3;

// A crude English singular of one lower-case word ("cities" -> "city", "boxes" -> "boxe", "gas" stays).
std::string stem(const std::string& w);
// The stemmed, lower-case words of a text, in order, repeats kept ("_" reads as a space).
std::vector<std::string> words(const std::string& text);
// The text names the thing: every word of the thing, singular or plural, is in the text.
bool names(const std::string& thing, const std::string& text);
// What a piece of footage says it shows: its title, its tags and what the picture check saw in it.
std::string shown(const Json& c);

class Taste {
 public:
  Taste() = default;
  // `never` holds the channel's dislike names; those the video is about are dropped.
  Taste(const std::vector<std::string>& never, std::string title, std::vector<std::string> lines,
        std::vector<std::string> main);

  const std::vector<std::string>& never() const { return never_; }
  const std::string& title() const { return title_; }
  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<std::string>& main() const { return main_; }

  // The whole video is about this thing: a main subject names it, or (with none known) the title
  // or at least ABOUT_LINES lines do.
  bool about(const std::string& thing) const;
  // The same for a pattern found anywhere in those texts.
  bool about_like(const base::Regex& rx) const;
  // The disliked thing the candidate shows that the line doesn't name; "" when it may play. Pictures
  // of the customer's chosen pages, quoted source pages and drawn cards are never judged.
  std::string blocked(const Json& c, const std::string& line = "") const;
  // For a picture check: "" when nothing disliked is left for the line; else a line feed and one
  // sentence naming what this channel never shows.
  std::string rule(const std::string& line = "") const;

 private:
  std::vector<std::string> never_;
  std::string title_;
  std::vector<std::string> lines_;
  std::vector<std::string> main_;
};

}  // namespace kestrio::durvex::taste

namespace kestrio::durvex::matcher {

// The video is about writing instruments, so writing props may play in it.
bool writing_video(const taste::Taste& taste);
// The candidate shows something the channel never wants under a line and a video that aren't about
// it, or is a stock writing prop under a line that isn't about writing (`writing`: writing_video).
bool unwanted(const taste::Taste& taste, bool writing, const base::Json& c, const std::string& line);
// The same, naming what is unwanted: the disliked thing, or "a writing prop"; "" when it may play.
std::string unwanted_thing(const taste::Taste& taste, bool writing, const base::Json& c, const std::string& line);

}  // namespace kestrio::durvex::matcher
