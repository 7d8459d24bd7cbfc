#include "durvex/writer.hpp"

namespace kestrio::durvex::writer {

void require_unlocked(const script::Script& sc) {
  if (sc.locked) throw ScriptLocked("The script is locked for building. Unlock it to make changes.");
}

script::Script& lock(script::Script& sc) {
  if (sc.beats.empty()) throw base::ValueError("The script has no narration.");
  sc.locked = true;
  return sc;
}

script::Script& unlock(script::Script& sc) {
  sc.locked = false;
  return sc;
}

}  // namespace kestrio::durvex::writer

// ---- answer records -------------------------------------------------------------------------------

namespace kestrio::base {

using namespace durvex::writer;

// Answer records describe themselves to the model: field order, required fields, defaults and
// descriptions are what it is told. Counts in the descriptions are guidance, never enforced, and
// keys the record doesn't name are let through.
template <>
const RecordSpec<GenParagraph>& record_spec<GenParagraph>() {
  static const auto spec =
      RecordSpec<GenParagraph>("GenParagraph")
          .ignore_unknown()
          .field("text", &GenParagraph::text,
                 Rule().required().describe(
                     "Narration, 1-5 sentences. May include [VISUAL: ...] only when a specific shot matters."))
          .field("citations", &GenParagraph::citations,
                 Rule().schema_default(Json::array()).describe("Source ids (S1, S2...) that support facts in this paragraph"));
  return spec;
}
template <>
const RecordSpec<GenSection>& record_spec<GenSection>() {
  static const auto spec = RecordSpec<GenSection>("GenSection")
                               .ignore_unknown()
                               .field("heading", &GenSection::heading, Rule().required())
                               .field("paragraphs", &GenSection::paragraphs, Rule().required());
  return spec;
}
template <>
const RecordSpec<GenScript>& record_spec<GenScript>() {
  static const auto spec = RecordSpec<GenScript>("GenScript")
                               .ignore_unknown()
                               .field("title", &GenScript::title, Rule().required())
                               .field("sections", &GenScript::sections, Rule().required());
  return spec;
}
template <>
const RecordSpec<Angle>& record_spec<Angle>() {
  static const auto spec =
      RecordSpec<Angle>("Angle")
          .ignore_unknown()
          .field("title", &Angle::title, Rule().required().describe("A working title for the video told from this angle"))
          .field("angle", &Angle::angle,
                 Rule().required().describe("One sentence: the specific lens or question this video is about"))
          .field("hook", &Angle::hook, Rule().required().describe("The first one or two spoken sentences, written out"))
          .field("why_different", &Angle::why_different,
                 Rule().required().describe(
                     "What a viewer gets here that the obvious video on this topic doesn't give"))
          .field("story", &Angle::story,
                 Rule().required().describe("3-6 short beats: how the video unfolds from hook to payoff"))
          .field("research", &Angle::research,
                 Rule().required().describe("2-4 specific search queries for facts this angle needs"))
          .field("supported", &Angle::supported,
                 Rule().required().describe("True if the sources already back this angle's core claims"));
  return spec;
}
template <>
const RecordSpec<AngleSet>& record_spec<AngleSet>() {
  static const auto spec =
      RecordSpec<AngleSet>("AngleSet").ignore_unknown().field("angles", &AngleSet::angles, Rule().required());
  return spec;
}
template <>
const RecordSpec<Improved>& record_spec<Improved>() {
  static const auto spec =
      RecordSpec<Improved>("Improved")
          .ignore_unknown()
          .field("text", &Improved::text,
                 Rule().required().describe(
                     "The full improved script, paragraphs separated by blank lines; keep '# ' headings"))
          .field("changes", &Improved::changes, Rule().required().describe("Short bullet list of what was changed and why"));
  return spec;
}
template <>
const RecordSpec<Rewritten>& record_spec<Rewritten>() {
  static const auto spec =
      RecordSpec<Rewritten>("Rewritten").ignore_unknown().field("text", &Rewritten::text, Rule().required());
  return spec;
}
template <>
const RecordSpec<Claim>& record_spec<Claim>() {
  static const auto spec =
      RecordSpec<Claim>("Claim")
          .ignore_unknown()
          .field("beat_id", &Claim::beat_id, Rule().required())
          .field("claim", &Claim::claim, Rule().required())
          .field("verdict", &Claim::verdict,
                 Rule().required().one_of({"supported", "unsupported", "contradicted", "unverifiable"}))
          .field("source_ids", &Claim::source_ids, Rule().schema_default(Json::array()))
          .field("note", &Claim::note,
                 Rule().schema_default("").describe("One sentence: what the sources say, or why it can't be checked"));
  return spec;
}
template <>
const RecordSpec<Claims>& record_spec<Claims>() {
  static const auto spec = RecordSpec<Claims>("Claims").ignore_unknown().field("claims", &Claims::claims, Rule().required());
  return spec;
}
template <>
const RecordSpec<Source>& record_spec<Source>() {
  static const auto spec = RecordSpec<Source>("Source")
                               .ignore_unknown()
                               .field("id", &Source::id, Rule().required())
                               .field("title", &Source::title, Rule().required())
                               .field("url", &Source::url)
                               .field("text", &Source::text, Rule().required())
                               .field("provider", &Source::provider, Rule().required());
  return spec;
}

}  // namespace kestrio::base
