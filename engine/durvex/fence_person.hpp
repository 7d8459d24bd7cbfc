#pragma once
// The person fence: does a footage candidate really show the person a line names? Judged only from
// what is known without looking at the picture (title, description, the customer's tag, the shot
// check's verdict and tags). Stock and AI pictures never count as a real photo by their own words.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace kestrio::durvex::fence {

using Json = base::Json;

// Source ids whose pictures are stock footage or made by AI.
extern const std::set<std::string> STOCK;

// The key word of a person's name, lower-cased ("Tomas van Brast Jr." gives "brast"); "" for none.
std::string surname(const std::string& person);
// The candidate's describing words name the person's surname (three letters or more).
bool names_person(const Json& c, const std::string& person);
// The candidate is a real photo or real footage of the named person.
bool shows_person(const Json& c, const std::string& person);
// The candidate shows a stock person (a model or an actor) in the named person's place.
bool stand_in(const Json& c, const std::string& person);

}  // namespace kestrio::durvex::fence
