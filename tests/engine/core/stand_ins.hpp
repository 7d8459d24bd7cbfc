#pragma once
// Makes the stand-in model files count as installed in a test's data folder: the registry records
// get the stand-ins' sizes (the real files are hundreds of MB) and each file is copied in with its
// marker, as a verified download would leave it. Undone with models::detail::replace_records({}).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "core/models.hpp"
#include "support/test_models.hpp"

namespace kestrio::core::testing_models {

inline void install_stand_ins(const std::vector<std::string>& ids) {
  namespace fs = std::filesystem;
  const auto& m = kestrio::testing::stand_in_models();
  const std::vector<std::pair<std::string, fs::path>> files = {
      {"clip-b16-vision", m.vision}, {"clip-b16-text", m.text}, {"clip-b16-tokenizer", m.tokenizer},
      {"birefnet-lite", m.cutout}};
  std::vector<models::Model> records;
  for (const auto& [id, file] : files) {
    models::Model r = models::model(id);
    r.size = static_cast<std::int64_t>(fs::file_size(file));
    records.push_back(r);
  }
  models::detail::replace_records(records);
  for (const auto& [id, file] : files) {
    bool wanted = false;
    for (const auto& w : ids) wanted = wanted || w == id;
    if (!wanted) continue;
    fs::copy_file(file, models::path(id), fs::copy_options::overwrite_existing);
    base::write_atomic(models::verified_marker(models::path(id)), "stand-in");
  }
}

}  // namespace kestrio::core::testing_models
