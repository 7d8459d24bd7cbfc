#pragma once
// Randomness of two kinds:
//  - secrets (tokens, ids, keys) from the operating system's CSPRNG through OpenSSL;
//  - SeededRandom, the Mersenne Twister (MT19937) seeded by an array of 32-bit words, with fixed
//    rules for floats, ranges, choice, shuffle and sample, because stored plans and cache keys
//    were made with exactly these draws. std::mt19937 with seed_seq and the std distributions
//    give other numbers.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrio::base {

// `n` bytes from the CSPRNG.
std::string random_bytes(std::size_t n);

// Standard base64 with padding.
std::string base64(std::string_view bytes);
// Lenient base64 decoding: characters outside the alphabet are
// skipped and decoding stops at a completed padding. Throws ValueError when the padding is
// wrong or the data characters leave one dangling.
std::string base64_decode(std::string_view text);
// The same, but nothing once the decoded bytes would pass `max_bytes`: decoding stops there, so
// an oversized text is refused without being decoded whole.
std::optional<std::string> base64_decode_at_most(std::string_view text, std::size_t max_bytes);
// The URL-safe alphabet ("-" and "_"), without "=" padding unless `pad`
// (the padding is simply cut off when not padded).
std::string base64url(std::string_view bytes, bool pad = false);

// A random version-4 UUID, lower case, 8-4-4-4-12.
std::string uuid4();

// `nbytes` random bytes as unpadded base64url.
std::string token_urlsafe(std::size_t nbytes = 32);

class SeededRandom {
 public:
  // An integer seed: the 32-bit words of abs(seed), lowest first, seed the generator by array.
  template <std::integral T>
  explicit SeededRandom(T seed) {
    std::uint64_t magnitude;
    if constexpr (std::is_signed_v<T>) {
      magnitude = seed < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(seed) : static_cast<std::uint64_t>(seed);
    } else {
      magnitude = static_cast<std::uint64_t>(seed);
    }
    seed_u64(magnitude);
  }

  // A non-negative integer seed of any size, given by its big-endian bytes (e.g. a digest).
  static SeededRandom from_big_endian(std::string_view big_endian);

  // A text or byte seed: the bytes followed by their SHA-512, read as one big-endian integer.
  // Text seeds with its UTF-8.
  static SeededRandom from_text(std::string_view text);

  // The next 32 bits of the generator.
  std::uint32_t next_u32();

  // random(): a float in [0, 1) with 53 random bits.
  double random();
  // getrandbits(k) for k <= 64 (larger k is a programming error: std::invalid_argument).
  std::uint64_t getrandbits(unsigned k);
  // _randbelow(n): a uniform integer in [0, n) by rejection on n.bit_length() bits; n > 0.
  std::uint64_t randbelow(std::uint64_t n);
  // randrange(stop) and randrange(start, stop, step); an empty range or a zero step is a
  // programming error (std::invalid_argument).
  std::int64_t randrange(std::int64_t stop);
  std::int64_t randrange(std::int64_t start, std::int64_t stop, std::int64_t step = 1);
  // randint(a, b): randrange(a, b + 1).
  std::int64_t randint(std::int64_t a, std::int64_t b);
  // uniform(a, b): a + (b - a) * random().
  double uniform(double a, double b);

  // choice(seq); an empty sequence is a programming error (std::invalid_argument).
  template <typename T>
  const T& choice(const std::vector<T>& seq) {
    if (seq.empty()) throw std::invalid_argument("SeededRandom::choice: empty sequence");
    return seq[static_cast<std::size_t>(randbelow(seq.size()))];
  }

  // shuffle(x) in place: from the last position down, each swapped with randbelow(i + 1).
  template <typename T>
  void shuffle(std::vector<T>& x) {
    for (std::size_t i = x.size(); i-- > 1;) {
      const auto j = static_cast<std::size_t>(randbelow(i + 1));
      using std::swap;
      swap(x[i], x[j]);
    }
  }

  // sample(population, k): k distinct positions in selection order; k > size is a programming
  // error (std::invalid_argument).
  template <typename T>
  std::vector<T> sample(const std::vector<T>& population, std::size_t k) {
    std::vector<T> out;
    out.reserve(k);
    for (std::size_t i : sample_indices(population.size(), k)) out.push_back(population[i]);
    return out;
  }

  // The positions sample() picks from a population of n, including the choice between tracking a
  // pool and tracking a set of picks, which changes the draws.
  std::vector<std::size_t> sample_indices(std::size_t n, std::size_t k);

 private:
  static constexpr int N = 624;
  SeededRandom() = default;
  void seed_u64(std::uint64_t magnitude);
  void init_by_array(const std::vector<std::uint32_t>& key);
  void init_genrand(std::uint32_t s);

  std::array<std::uint32_t, N> mt_{};
  int mti_ = N + 1;
};

}  // namespace kestrio::base

namespace kestrio::base {

// PCG64: the 128-bit permuted congruential generator (XSL-RR output), for sounds and other media
// that must come out bit for bit the same from one seed on every machine. Seeding and both draws
// are fixed here, never left to a standard library: the state and stream come from the seed through
// SplitMix64, uniform() takes the top 53 bits, and normal() uses the polar method.
class Pcg64 {
 public:
  explicit Pcg64(std::uint64_t seed);
  std::uint64_t next_u64();
  // A uniform draw in [0, 1).
  double uniform();
  // a + (b - a) * uniform().
  double uniform(double a, double b);
  // A standard-normal draw.
  double normal();
  // The next `n` standard-normal draws.
  std::vector<double> normals(std::size_t n);

 private:
  __extension__ using u128 = unsigned __int128;
  u128 state_ = 0;
  u128 inc_ = 1;
  bool has_spare_ = false;
  double spare_ = 0;
};

}  // namespace kestrio::base
