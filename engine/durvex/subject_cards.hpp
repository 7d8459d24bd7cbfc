#pragma once
// Spec cards: a full-frame picture with a subject's name and up to four facts from the approved
// script, shown where no verified footage of the subject exists. A card's file is named by a key
// over everything that changes the picture, so the same subject, facts, size and look always give
// the same file and ledger key: a card already drawn is reused, and one whose file has gone is drawn
// again under its old key.
#include "base/json_text.hpp"
#include "durvex/subjects.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kestrio::durvex::subjects {

// The colours and fonts cards are drawn with: the plain default look (the channel's composed look
// is not applied yet). Objects with every field in declared order.
const Json& default_palette();
const Json& default_fonts();

// The card layout of the project's video_look.json ("bar", "rule" or "centre"); "bar" when the file
// is missing, broken, not an object or without the key; any other value there (null included) is
// kept: such a card has no accent shape and left-aligned text.
Json card_layout(const core::project::Project& project);

// The card's content key: 12 hex digits over the format version, the name, every fact, the size,
// the palette, the fonts and the layout.
std::string card_key(const std::string& name, const std::vector<std::string>& facts, int width, int height,
                     const Json& palette, const Json& fonts, const Json& layout);

// Draws (unless already drawn) a card of `s` for the line it plays under, as
// media/cards/card_<key>.png of `width` x `height`, and records it in the project's licence ledger
// as a picture the program drew ("pramble", licence "generated"). Returns the ledger key and the
// file's path. Failures to write the picture or the ledger pass to the caller; no half-written
// picture is left under the card's name.
std::pair<std::string, std::string> card(const core::project::Project& project, const Subject& s, int width, int height,
                                         const std::string& line = "");

}  // namespace kestrio::durvex::subjects
