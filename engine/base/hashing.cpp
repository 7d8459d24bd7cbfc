#include "base/hashing.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/errors.hpp"

namespace kestrio::base {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx start(const EVP_MD* md) {
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("EVP_DigestInit_ex failed");
  return ctx;
}

void update(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx, data, size) != 1) throw std::runtime_error("EVP_DigestUpdate failed");
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw std::runtime_error("EVP_DigestFinal_ex failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string digest(const EVP_MD* md, std::string_view data) {
  Ctx ctx = start(md);
  update(ctx.get(), data.data(), data.size());
  return finish(ctx.get());
}

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr auto CRC_TABLE = make_crc_table();

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string sha1_bytes(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha256_bytes(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha1_hex(std::string_view data) { return to_hex(sha1_bytes(data)); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256_bytes(data)); }

std::uint32_t crc32(std::string_view data, std::uint32_t start) {
  std::uint32_t c = ~start;
  for (unsigned char b : data) c = CRC_TABLE[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

namespace {

std::string digest_file(const EVP_MD* md, const std::filesystem::path& path, std::string_view prefix) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    throw RuntimeError(fmt::format("Could not open {} to check it: {}.", path.string(), std::strerror(errno)));
  }
  Ctx ctx = start(md);
  if (!prefix.empty()) update(ctx.get(), prefix.data(), prefix.size());
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get());
    if (n > 0) update(ctx.get(), buffer.data(), n);
    if (n < buffer.size()) {
      if (std::ferror(f.get())) {
        throw RuntimeError(fmt::format("Could not read {} to check it: {}.", path.string(), std::strerror(errno)));
      }
      break;
    }
  }
  return to_hex(finish(ctx.get()));
}

}  // namespace

std::string sha256_file(const std::filesystem::path& path, std::string_view prefix) {
  return digest_file(EVP_sha256(), path, prefix);
}

std::string sha1_file(const std::filesystem::path& path) { return digest_file(EVP_sha1(), path, {}); }

}  // namespace kestrio::base
