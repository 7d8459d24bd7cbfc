#pragma once
// Caption files of a render: the Advanced SubStation Alpha script that FFmpeg's `ass` filter burns
// into the picture (a few words at a time, the spoken word highlighted, text overlays as boxed
// text), and the SubRip sidecar beside each export (the words regrouped into lines that read as
// phrases, timed to the exported file).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "render/timeline.hpp"

namespace kestrio::render::captions {

// Every non-blank word of every caption item whose end is after its start, as stored, in a stable
// sort by start.
std::vector<Word> all_words(const std::vector<CaptionItem>& captions);

// ---- Burned-in captions ----

// A position word ("bottom", "center", "top") as an ASS alignment number.
int align_of(std::string_view position);
// "#RRGGBB" (the "#" optional) as the ASS colour "&H<alpha><BB><GG><RR>", upper-cased. Throws
// ValueError "bad color '<value>'" unless six characters are left after the "#".
std::string ass_color(std::string_view hex_rgb, std::string_view alpha = "00");
// Seconds as "H:MM:SS.cc" (hundredths, halves to even; negative times as 0).
std::string ass_time(double t);
// Text made safe for a Dialogue text field: no backslashes, braces as parentheses, line feeds as
// ASS hard breaks.
std::string ass_escape(std::string_view t);
// Groups words into on-screen chunks: at most n words, broken at pauses and punctuation.
std::vector<std::vector<Word>> chunk_words(const std::vector<Word>& words, int n);
// Writes the ASS file at `path` (always, replacing any file there). Returns false when it holds no
// event, so there is nothing to draw. Every line is built before anything is written.
bool build_ass(const std::filesystem::path& path, const Canvas& canvas, const CaptionStyle& st,
               const std::vector<CaptionItem>& captions, const std::vector<OverlayItem>& overlays);

// ---- Subtitle sidecar ----

// Seconds as "HH:MM:SS,mmm" (milliseconds, halves to even; negative times as 0).
std::string srt_time(double t);
// The phrase lines of a time-ordered word list.
std::vector<std::vector<Word>> srt_lines(const std::vector<Word>& words, int max_words = 7, int min_words = 3);
// Writes the SRT file at `path` (always, replacing any file there), every time moved by `offset`
// (where the timeline's 0 lands in the exported file). Returns false when it holds no cue.
bool build_srt(const std::filesystem::path& path, const std::vector<CaptionItem>& captions, int words_per_line = 7,
               double offset = 0.0);

}  // namespace kestrio::render::captions
