#include "shell/updater.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "core/signing.hpp"

namespace kestrio::shell::updater {

namespace {

struct Version {
  std::vector<unsigned long long> core;
  std::string pre;
};

Version parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  const std::size_t build = text.find('+');
  if (build != std::string_view::npos) text = text.substr(0, build);
  Version v;
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      throw std::runtime_error(fmt::format("'{}' is not a version", text));
    }
    v.core.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (v.core.size() != 3) throw std::runtime_error(fmt::format("'{}' is not a version", text));
  return v;
}

std::string text_of(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const Version x = parse_version(a);
  const Version y = parse_version(b);
  if (x.core != y.core) return x.core < y.core ? -1 : 1;
  if (x.pre == y.pre) return 0;
  if (x.pre.empty()) return 1;
  if (y.pre.empty()) return -1;
  return x.pre < y.pre ? -1 : 1;
}

std::optional<Update> read_manifest(const nlohmann::json& manifest, const std::string& current,
                                    const std::string& platform) {
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
    throw std::runtime_error("the update manifest has no version");
  }
  Update update;
  update.version = manifest["version"].get<std::string>();
  if (compare_versions(update.version, current) <= 0) return std::nullopt;
  update.current_version = current;
  update.date = text_of(manifest, "pub_date");
  update.body = text_of(manifest, "notes");
  update.raw = manifest;
  const nlohmann::json* entry = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object() || !platforms->contains(platform)) {
      throw std::runtime_error(fmt::format("the update manifest has no entry for {}", platform));
    }
    entry = &(*platforms)[platform];
  }
  update.url = text_of(*entry, "url");
  update.signature = text_of(*entry, "signature");
  if (update.url.empty() || update.signature.empty()) {
    throw std::runtime_error(fmt::format("the update manifest has no entry for {}", platform));
  }
  return update;
}

std::optional<Update> check(const std::string& endpoint, const std::string& current, const std::string& platform) {
  if (!endpoint.starts_with("https://")) throw std::runtime_error("this build has no update address");
  base::http::ClientRequest request;
  request.url = endpoint;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(base::http::USER_AGENT)}};
  request.max_bytes = 1 << 20;
  request.max_redirects = 5;
  const base::http::ClientResponse answer = base::http::send(request);
  if (answer.status < 200 || answer.status > 299) {
    throw std::runtime_error(fmt::format("the update server answered {}", answer.status));
  }
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(answer.body);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("the update manifest is not JSON");
  }
  return read_manifest(manifest, current, platform);
}

void verify_archive(std::string_view bytes, std::string_view signature, std::string_view pubkey) {
  try {
    core::signing::verify(bytes, signature, pubkey);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("the update's signature doesn't check out: {}", e.what()));
  }
}

std::string platform_key() {
  utsname name{};
  ::uname(&name);
  return fmt::format("linux-{}", name.machine);
}

}  // namespace kestrio::shell::updater
