#include "durvex/hooks.hpp"

#include "base/text.hpp"

namespace kestrio::durvex::hooks {

const std::vector<std::pair<std::string, std::string>>& TYPES() {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {"Broken Rule",
       "Use for: cheating, loopholes, rule-breakers, anyone who beat the system.\n"
       "Structure: state the rule as absolute -> put it in plain terms -> name the person, the year and how they did "
       "it -> say what it cost the establishment.\n"
       "Example (finance): \"Every bank has one rule. Never lend to someone with no credit. In 1976, a professor in "
       "Bangladesh broke it with twenty-seven dollars.\""},
      {"Paradox",
       "Use for: underdogs, a great product that got killed, failures that became legends, people who walked away "
       "from success.\n"
       "Structure: set up who should win and why -> say they lost, quit or got buried -> \"And the reason it happened "
       "is the reason we still talk about it\" -> name the story (\"This is the story of...\", in this video's own "
       "words)\n"
       "Example (tech): \"Kodak invented the digital camera in 1975. Then Kodak buried it. That decision is why Kodak "
       "went bankrupt.\""},
      {"Result First",
       "Use for: money, damage, or a big result from a small input. Any story where the number is the headline.\n"
       "Structure: one exact number, stated cold -> what it did, as extreme as the facts allow -> who knew and who "
       "didn't -> name the story (\"This is the story of...\", in this video's own words)\n"
       "Example (real estate): \"This house sold for one dollar. The buyer spent the next three years in court.\""},
      {"Hidden Name",
       "Use for: secrets, hidden origins, cover-ups, rebranded products, anything the company left out of the "
       "brochure.\n"
       "Structure: the hard facts without the name -> what that unnamed party did or provided -> how it was kept "
       "quiet -> reveal the name early, before the 3-minute mark.\n"
       "Example (food): \"The world's most popular snack seasoning comes from one factory. Every major brand buys "
       "from it. None of them put its name on the bag.\""},
      {"Myth-Bust",
       "Use for: how-it-works videos, or any topic where most people believe the wrong thing.\n"
       "Structure: the common belief in the audience's own words -> \"That's not how it works.\" -> one hard fact "
       "that proves you know more -> name a person who discovered it, debunked it or got burned by it.\n"
       "Example (fitness): \"Everyone thinks soreness means a good workout. It doesn't. In 2003, a physiologist "
       "proved soreness has almost nothing to do with growth.\""},
      {"Scene Drop",
       "Use for: one dramatic event, like a crash, a trial, a launch, or a single night.\n"
       "Structure: date and place -> action already happening, with sensory detail -> it gets worse inside the "
       "scene -> pull back to the consequence.\n"
       "Example (true crime): \"March 1990. Boston. Two men in police uniforms knock on a museum door at 1:24 a.m. "
       "The guard lets them in.\""},
      {"Question",
       "Use sparingly. Use for: only a premise so wild the question alone sells it.\n"
       "Structure: a question that contains a specific claim -> a partial answer in the next sentence -> raise the "
       "stakes.\n"
       "Don't: ask yes/no questions or \"Have you ever wondered...?\""},
  };
  return types;
}

const char* const ENGINE =
    "The 45-second engine (runs right after the opener):\n"
    "1. Raise the stakes 2-3 times, each bigger than the last, with hard numbers.\n"
    "2. Show the villain acting on purpose. The villain can be a company, a regulator, a myth, or a rival, but it has "
    "to act deliberately, not just react.\n"
    "3. Hold one detail back so viewers only get it by staying.\n"
    "4. Confirm the click: one line that names what this video is about. \"This is the story of...\" is the idea, not "
    "a fixed phrase: say it in this video's own words, and never in the same words as the channel's recent videos.\n"
    "5. Leave one question open.\n"
    "6. Deliver the first payoff by about 90 seconds, roughly 225 words.";

const char* const RULES =
    "Hook rules:\n"
    "- The opener is 25-40 words, and opener plus engine is 100-130 words.\n"
    "- Keep sentences under 15 words in the first 90 seconds. After a big reveal, the next sentence is 5 words or "
    "fewer.\n"
    "- Get a specific person on screen in the first 45 seconds.\n"
    "- No biography, background explainer, spoken section titles, channel intro or subscribe ask before the first "
    "payoff.\n"
    "- Follow the structure, not a template: the wording, sentence rhythm and order of the engine's steps change from "
    "video to video, so a channel's videos never open with the same lines. (YouTube marks down channels whose videos "
    "read as mass-produced.)\n"
    "- The hook has to survive the fact-check: never open on a myth unless the video busts it, and only use facts the "
    "sources back.";

const char* const PICK =
    "Pick the hook type from the topic. If two fit, choose the one that puts a person in front of the viewer, then the "
    "one where the villain acts on purpose. Question never wins a tie.";

std::string brief(const std::string& choice, bool short_form) {
  const std::string picked = base::strip(choice);
  std::string head;
  for (const auto& [name, description] : TYPES()) {
    if (picked == name) head = "Open with the " + name + " hook.\n" + description;
  }
  if (head.empty() && !picked.empty()) head = "Hook (the first one or two sentences): " + picked;
  if (head.empty()) {
    head = "Open with one of these seven hook types.\n\n";
    bool first = true;
    for (const auto& [name, description] : TYPES()) {
      if (!first) head += "\n\n";
      first = false;
      head += name + "\n" + description;
    }
    head += std::string("\n\n") + PICK;
  }
  if (short_form) return head;
  return head + "\n\n" + ENGINE + "\n\n" + RULES;
}

}  // namespace kestrio::durvex::hooks
