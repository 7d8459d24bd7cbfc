#pragma once
// How the narration voice says a channel's unusual words. The customer picks a spelling by ear
// for a word the voice got wrong; it is saved for the channel, and every later line of every
// video of that channel is read with it. Years and decimals are written out in words too, since
// voices misread them in digits. Only what the voice reads changes: captions and the script keep
// the real spelling.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrio::durvex::pronounce {

// A channel's store: key -> spelling, in the order the words were first saved.
using Store = std::vector<std::pair<std::string, std::string>>;

// channels/<slug>.pronounce.json in the data folder; the channels folder is made when missing.
std::filesystem::path path(const std::string& channel);
// A word as the store files it: trimmed, lower-cased, without one final "'s" or "’s".
std::string key(const std::string& word);
// The channel's store. A missing, unreadable or damaged store (not UTF-8, not JSON, not an
// object) reads as empty; non-text values are taken as their JSON text.
Store saved(const std::string& channel);
// Saves `say` (white space runs made single blanks; the word itself when that leaves nothing,
// which records that the word sounds right) under the word's key and returns the whole store.
// A new key goes last, a known one keeps its place. Saves of the whole process take turns; the
// file is replaced in one step, so a failed write leaves the previous store whole.
Store save(const std::string& channel, const std::string& word, const std::string& say);

// A number from 0 to 99 in words ("forty-two").
std::string two(int n);
// A year from 0 to 9999 in words ("nineteen oh five", "two thousand six"); `plural` gives the
// decade or century form ("nineteen nineties").
std::string year_words(int y, bool plural = false);
// Years from 1100 to 2099 written out where a lead word ("in", "since", a month ...) comes right
// before them.
std::string years_spoken(const std::string& text);
// Decimals with one to three digits after the point written out ("193 point seven"), leaving
// prices, thousands, longer decimals and dotted number runs as they are.
std::string decimals_spoken(const std::string& text);
// The line as the voice reads it: the year rule, then the decimal rule, then each word the
// channel respelled replaced by its spelling (a possessive keeping its "'s"). An empty channel
// gets the number rules only.
std::string spoken(const std::string& text, const std::string& channel);

}  // namespace kestrio::durvex::pronounce
