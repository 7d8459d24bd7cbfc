#include "graphics/plan.hpp"

namespace kestrio::base {

template <>
const RecordSpec<graphics::Typed>& record_spec<graphics::Typed>() {
  using graphics::Typed;
  static const auto spec = RecordSpec<Typed>("Typed")
                               .field("at", &Typed::at, Rule().min(0))
                               .field("until", &Typed::until, Rule().gt(0))
                               .field("type", &Typed::type, Rule().one_of({"typed"}))
                               .field("look", &Typed::look, Rule().one_of({"caption", "stamp"}))
                               .field("text", &Typed::text, Rule().required().min_len(1).max_len(160))
                               .field("sub", &Typed::sub, Rule().max_len(60))
                               .field("cps", &Typed::cps, Rule().min(6).max(60))
                               .field("slot", &Typed::slot, Rule().one_of(graphics::SLOTS))
                               .field("cursor", &Typed::cursor);
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::graphics {

Typed typed_from(const Json& layer) { return base::read_record<Typed>(layer); }

}  // namespace kestrio::graphics
