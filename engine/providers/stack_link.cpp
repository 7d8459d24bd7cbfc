// Tells the provider stack (core/stack, a layer below) about the slots and the registered
// providers. Installed when the program starts, in every program that links the provider layer.
#include "core/stack.hpp"
#include "providers/base/base.hpp"

namespace kestrio::providers {
namespace {

core::stack::Providers look() {
  core::stack::Providers out;
  for (const Slot& s : SLOTS) out.slots.push_back({s.id, s.name, s.multi});
  out.key_families = KEY_FAMILIES;
  for (const Registered& r : discover().all()) {
    core::stack::ProviderFacts f;
    f.id = r.info.id;
    f.slot = r.info.slot;
    f.display_name = r.info.display_name;
    for (const Field& field : r.info.fields) {
      f.fields.push_back({field.key, field.type, field.required, field.default_value});
    }
    const Factory make = r.make;
    f.offered = [make] { return make()->offered(); };
    out.providers.push_back(std::move(f));
  }
  return out;
}

const bool installed [[maybe_unused]] = [] {
  core::stack::set_provider_source(&look);
  return true;
}();

}  // namespace
}  // namespace kestrio::providers
