#include "base/random.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/hashing.hpp"

namespace kestrio::base {
namespace {

constexpr char B64_STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char B64_URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = at(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

unsigned bit_length(std::uint64_t n) {
  unsigned bits = 0;
  while (n) {
    ++bits;
    n >>= 1;
  }
  return bits;
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      throw RuntimeError("The system's random number source failed.");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string base64(std::string_view bytes) { return encode64(bytes, B64_STD, true); }

std::string base64url(std::string_view bytes, bool pad) { return encode64(bytes, B64_URL, pad); }

std::string base64_decode(std::string_view text) {
  return *base64_decode_at_most(text, std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> base64_decode_at_most(std::string_view text, std::size_t max_bytes) {
  // Lenient decoding: characters outside the alphabet are skipped, and a completed padding ends the
  // data.
  std::string out;
  out.reserve(std::min(text.size() / 4 * 3, max_bytes));
  int quad_pos = 0, pads = 0;
  std::uint32_t left = 0;
  std::size_t data_chars = 0;
  for (unsigned char c : text) {
    if (out.size() > max_bytes) return std::nullopt;  // stop at once: the rest is never decoded
    if (c == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;  // a completed padding ends the data
      continue;
    }
    const int v = b64_value(c);
    if (v < 0) continue;
    ++data_chars;
    pads = 0;
    const auto bits = static_cast<std::uint32_t>(v);
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        left = bits;
        break;
      case 1:
        quad_pos = 2;
        out += static_cast<char>((left << 2) | (bits >> 4));
        left = bits & 0x0F;
        break;
      case 2:
        quad_pos = 3;
        out += static_cast<char>((left << 4) | (bits >> 2));
        left = bits & 0x03;
        break;
      default:
        quad_pos = 0;
        out += static_cast<char>((left << 6) | bits);
        left = 0;
        break;
    }
  }
  if (quad_pos == 1) {
    throw ValueError(fmt::format("The base64 text is cut short: {} data characters cannot be one more than a "
                                 "multiple of 4.",
                                 data_chars));
  }
  if (quad_pos != 0) throw ValueError("The base64 text has incorrect padding.");
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

std::string uuid4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = to_hex(b);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

std::string token_urlsafe(std::size_t nbytes) { return base64url(random_bytes(nbytes), false); }

// ---- SeededRandom: MT19937 (Matsumoto and Nishimura) with seeding by array, and the draw rules
// built on it.

void SeededRandom::init_genrand(std::uint32_t s) {
  mt_[0] = s;
  for (int i = 1; i < N; ++i) {
    mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  mti_ = N;
}

void SeededRandom::init_by_array(const std::vector<std::uint32_t>& key) {
  init_genrand(19650218u);
  const std::size_t key_length = key.size();
  std::size_t i = 1, j = 0;
  for (std::size_t k = std::max<std::size_t>(N, key_length); k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= N) {
      mt_[0] = mt_[N - 1];
      i = 1;
    }
    if (j >= key_length) j = 0;
  }
  for (std::size_t k = N - 1; k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= N) {
      mt_[0] = mt_[N - 1];
      i = 1;
    }
  }
  mt_[0] = 0x80000000u;  // the state is never all zero
}

void SeededRandom::seed_u64(std::uint64_t magnitude) {
  // The little-endian 32-bit words of the integer, as many as its bit length needs (at least one).
  std::vector<std::uint32_t> key{static_cast<std::uint32_t>(magnitude)};
  if (magnitude >> 32) key.push_back(static_cast<std::uint32_t>(magnitude >> 32));
  init_by_array(key);
}

SeededRandom SeededRandom::from_big_endian(std::string_view big_endian) {
  std::size_t first = 0;
  while (first < big_endian.size() && big_endian[first] == '\0') ++first;
  const std::string_view digits = big_endian.substr(first);
  std::vector<std::uint32_t> key((digits.size() + 3) / 4, 0);
  if (key.empty()) key.push_back(0);
  for (std::size_t k = 0; k < digits.size(); ++k) {
    const std::size_t from_end = digits.size() - 1 - k;  // byte weight 256^from_end
    key[from_end / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(digits[k])) << (8 * (from_end % 4));
  }
  SeededRandom r;
  r.init_by_array(key);
  return r;
}

SeededRandom SeededRandom::from_text(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha512(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest(sha512) failed");
  }
  std::string bytes(text);
  bytes.append(reinterpret_cast<const char*>(digest), len);
  return from_big_endian(bytes);
}

std::uint32_t SeededRandom::next_u32() {
  static constexpr std::uint32_t mag01[2] = {0x0u, 0x9908b0dfu};
  constexpr std::uint32_t upper = 0x80000000u, lower = 0x7fffffffu;
  constexpr int M = 397;
  if (mti_ >= N) {
    int kk = 0;
    for (; kk < N - M; ++kk) {
      const std::uint32_t y = (mt_[kk] & upper) | (mt_[kk + 1] & lower);
      mt_[kk] = mt_[kk + M] ^ (y >> 1) ^ mag01[y & 1u];
    }
    for (; kk < N - 1; ++kk) {
      const std::uint32_t y = (mt_[kk] & upper) | (mt_[kk + 1] & lower);
      mt_[kk] = mt_[kk + (M - N)] ^ (y >> 1) ^ mag01[y & 1u];
    }
    const std::uint32_t y = (mt_[N - 1] & upper) | (mt_[0] & lower);
    mt_[N - 1] = mt_[M - 1] ^ (y >> 1) ^ mag01[y & 1u];
    mti_ = 0;
  }
  std::uint32_t y = mt_[mti_++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= (y >> 18);
  return y;
}

double SeededRandom::random() {
  const std::uint32_t a = next_u32() >> 5, b = next_u32() >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

std::uint64_t SeededRandom::getrandbits(unsigned k) {
  if (k > 64) throw std::invalid_argument("SeededRandom::getrandbits: at most 64 bits");
  if (k == 0) return 0;
  if (k <= 32) return next_u32() >> (32 - k);
  // Least significant word first; the last word keeps its most significant bits.
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32() >> (64 - k);
  return low | (high << 32);
}

std::uint64_t SeededRandom::randbelow(std::uint64_t n) {
  if (n == 0) throw std::invalid_argument("SeededRandom::randbelow: empty range");
  const unsigned k = bit_length(n);
  std::uint64_t r = getrandbits(k);
  while (r >= n) r = getrandbits(k);
  return r;
}

std::int64_t SeededRandom::randrange(std::int64_t stop) {
  if (stop <= 0) throw std::invalid_argument("SeededRandom::randrange: empty range");
  return static_cast<std::int64_t>(randbelow(static_cast<std::uint64_t>(stop)));
}

std::int64_t SeededRandom::randrange(std::int64_t start, std::int64_t stop, std::int64_t step) {
  // Widths and products are taken modulo 2^64: the true values fit once the range is known to
  // be non-empty, so the wrapped arithmetic gives the exact result.
  const auto ustart = static_cast<std::uint64_t>(start), ustop = static_cast<std::uint64_t>(stop);
  std::uint64_t n;
  if (step == 0) throw std::invalid_argument("SeededRandom::randrange: zero step");
  if (step > 0) {
    if (stop <= start) throw std::invalid_argument("SeededRandom::randrange: empty range");
    const std::uint64_t width = ustop - ustart, ustep = static_cast<std::uint64_t>(step);
    n = width / ustep + (width % ustep != 0);
  } else {
    if (stop >= start) throw std::invalid_argument("SeededRandom::randrange: empty range");
    const std::uint64_t width = ustart - ustop, ustep = std::uint64_t{0} - static_cast<std::uint64_t>(step);
    n = width / ustep + (width % ustep != 0);
  }
  const std::uint64_t r = randbelow(n);
  return static_cast<std::int64_t>(ustart + static_cast<std::uint64_t>(step) * r);
}

std::int64_t SeededRandom::randint(std::int64_t a, std::int64_t b) {
  if (b < a) throw std::invalid_argument("SeededRandom::randint: empty range");
  const std::uint64_t width = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a) + 1;
  if (width == 0) throw std::invalid_argument("SeededRandom::randint: range wider than 64 bits");
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + randbelow(width));
}

double SeededRandom::uniform(double a, double b) { return a + (b - a) * random(); }

std::vector<std::size_t> SeededRandom::sample_indices(std::size_t n, std::size_t k) {
  if (k > n) throw std::invalid_argument("SeededRandom::sample: sample larger than population");
  std::vector<std::size_t> result(k);
  // The bookkeeping that would take less memory is used: a list of the population or a set of the
  // picks. The two draw differently, so the choice is kept exactly, float log included.
  std::uint64_t setsize = 21;
  if (k > 5) {
    const double exponent = std::ceil(std::log(static_cast<double>(k * 3)) / std::log(4.0));
    std::uint64_t power = 1;
    for (int e = 0; e < static_cast<int>(exponent); ++e) power *= 4;
    setsize += power;
  }
  if (n <= setsize) {
    std::vector<std::size_t> pool(n);
    for (std::size_t i = 0; i < n; ++i) pool[i] = i;
    for (std::size_t i = 0; i < k; ++i) {
      const auto j = static_cast<std::size_t>(randbelow(n - i));
      result[i] = pool[j];
      pool[j] = pool[n - i - 1];
    }
  } else {
    std::unordered_set<std::size_t> selected;
    for (std::size_t i = 0; i < k; ++i) {
      auto j = static_cast<std::size_t>(randbelow(n));
      while (selected.count(j)) j = static_cast<std::size_t>(randbelow(n));
      selected.insert(j);
      result[i] = j;
    }
  }
  return result;
}

}  // namespace kestrio::base

namespace kestrio::base {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

Pcg64::Pcg64(std::uint64_t seed) {
  std::uint64_t x = seed;
  const u128 init_state = (static_cast<u128>(splitmix64(x)) << 64) | splitmix64(x);
  const u128 init_seq = (static_cast<u128>(splitmix64(x)) << 64) | splitmix64(x);
  // The usual PCG start: the stream must be odd, and the first step mixes the state in.
  inc_ = (init_seq << 1) | 1u;
  state_ = 0;
  next_u64();
  state_ += init_state;
  next_u64();
}

std::uint64_t Pcg64::next_u64() {
  static const u128 multiplier = (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
  state_ = state_ * multiplier + inc_;
  const auto high = static_cast<std::uint64_t>(state_ >> 64);
  const auto low = static_cast<std::uint64_t>(state_);
  const unsigned rot = static_cast<unsigned>(state_ >> 122);
  const std::uint64_t xored = high ^ low;
  return (xored >> rot) | (xored << ((64u - rot) & 63u));
}

double Pcg64::uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

double Pcg64::uniform(double a, double b) { return a + (b - a) * uniform(); }

double Pcg64::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u, v, s;
  do {
    u = 2.0 * uniform() - 1.0;
    v = 2.0 * uniform() - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = v * f;
  has_spare_ = true;
  return u * f;
}

std::vector<double> Pcg64::normals(std::size_t n) {
  std::vector<double> out(n);
  for (double& x : out) x = normal();
  return out;
}

}  // namespace kestrio::base
