#include "providers/licenses/licenses.hpp"

#include <gtest/gtest.h>

namespace kestrio::providers::licenses {
namespace {

using Cases = std::vector<std::pair<std::optional<std::string>, std::string>>;

TEST(Licenses, CreativeCommonsAddresses) {
  const std::string cc = "https://creativecommons.org";
  const Cases cases = {
      {cc + "/licenses/by/4.0/", "cc-by"},          {cc + "/licenses/by-sa/3.0/", "cc-by-sa"},
      {cc + "/licenses/by-nc/4.0/", "disallowed"},  {cc + "/licenses/by-nd/2.0/", "disallowed"},
      {cc + "/licenses/by-nc-sa/2.0/", "disallowed"}, {cc + "/publicdomain/zero/1.0/", "cc0"},
      {cc + "/publicdomain/mark/1.0/", "public-domain"}, {cc + "/licenses/publicdomain/", "public-domain"},
      {cc + "/licenses/by/4.0", "cc-by"},           {cc + "/licenses/by-sa/3.0", "cc-by-sa"},
      {cc + "/licenses/by", "unknown"},             {cc + "/licenses/by-sa", "unknown"},
      {"HTTPS://CREATIVECOMMONS.ORG/LICENSES/BY/4.0/", "cc-by"},
      {std::nullopt, "unknown"},                    {"", "unknown"},
      {"https://www.gnu.org/licenses/fdl-1.3.html", "unknown"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(from_cc_url(in), want) << in.value_or("<none>");
}

TEST(Licenses, ShortNames) {
  const Cases cases = {
      {"CC BY-SA 4.0", "cc-by-sa"}, {"CC BY 4.0", "cc-by"},        {"cc-by-3.0", "cc-by"},
      {"CC BY-NC 2.0", "disallowed"}, {"CC BY-ND 2.5", "disallowed"}, {"CC-BY-NC-SA-3.0", "disallowed"},
      {"Public domain", "public-domain"}, {"PD", "public-domain"},   {"PD-US", "public-domain"},
      {"CC0", "cc0"},               {"cc-zero", "cc0"},              {"GFDL", "unknown"},
      {"Attribution", "unknown"},   {"", "unknown"},                 {std::nullopt, "unknown"},
      {"CC BY SA 3.0", "cc-by"},    {"CC_BY-SA_4.0", "cc-by-sa"},    {"PD_old", "unknown"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(from_label(in), want) << in.value_or("<none>");
}

TEST(Licenses, RightsStatements) {
  const std::string rs = "http://rightsstatements.org";
  const Cases cases = {
      {rs + "/vocab/NoC-US/1.0/", "public-domain"}, {rs + "/vocab/InC/1.0/", "disallowed"},
      {rs + "/vocab/NoC-OKLR/1.0/", "disallowed"},  {rs + "/vocab/CNE/1.0/", "disallowed"},
      {rs + "/vocab/NKC/1.0/", "disallowed"},       {rs + "/vocab/InC", "disallowed"},
      {rs + "/page/InC/1.0/?language=en", "unknown"}, {rs + "/vocab/Other/1.0/", "unknown"},
      {"  https://creativecommons.org/licenses/by/4.0/  ", "cc-by"}, {std::nullopt, "unknown"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(from_rights_url(in), want) << in.value_or("<none>");
}

}  // namespace
}  // namespace kestrio::providers::licenses
