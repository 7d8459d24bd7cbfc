#pragma once
// The niches: one visual style guide per kind of channel, shipped with the engine in
// "niche_styles.json" (guide name -> guide text, in the order every list shows them). The guide
// names are the niche vocabulary of the whole engine: a niche label that a channel setting, a
// model or a person wrote becomes a guide name through match() or resolve().
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text.hpp"

namespace kestrio::planner::niche_styles {

using Json = base::Json;

// The folder of the planner's data files: "planner" in the engine's shipped share folder.
std::filesystem::path data_folder();

// Guide name -> guide text, in file order. Read on first use and held; a failed read (missing
// file, not JSON) is raised and not held.
const Json& guides();

// The comparison key of a label: lower-cased, every run of characters other than a-z and 0-9 one
// blank, trimmed ("TRUE-CRIME" and "True Crime!" both give "true crime").
std::string key(const std::string& s);

// The guide the label plainly names: its whole name, or a piece of it cut at "&" and "/", compared
// by key; the first guide in file order that fits. None for an empty label or no fit.
std::optional<std::string> match(const std::string& niche);

// A guide name as a model or a person wrote it: the first guide whose whole name has the same key,
// else match(). None for an empty name.
std::optional<std::string> resolve(const std::string& name);

namespace detail {
// Points data_folder() at another folder (tests with their own files); empty restores the shipped
// one. Forgets what was read.
void set_data_folder(const std::filesystem::path& folder);
// Reads one JSON file of data_folder() whole.
Json read(const std::string& file);
}  // namespace detail

}  // namespace kestrio::planner::niche_styles
