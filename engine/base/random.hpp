#pragma once
// Randomness of two kinds:
//  - secrets (tokens, ids, keys) from the operating system's CSPRNG through OpenSSL;
//  - PyRandom, a seeded Mersenne Twister that gives exactly the numbers of Python 3's
//    random.Random for the same seed, because stored plans and cache keys were made with it.
//    std::mt19937 with seed_seq and the std distributions give other numbers.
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

// Standard base64 with padding (Python's base64.b64encode).
std::string base64(std::string_view bytes);
// Python's base64.b64decode(text) without validate: characters outside the alphabet are
// skipped and decoding stops at a completed padding. Throws ValueError when the padding is
// wrong or the data characters leave one dangling.
std::string base64_decode(std::string_view text);
// The same, but nothing once the decoded bytes would pass `max_bytes`: decoding stops there, so
// an oversized text is refused without being decoded whole.
std::optional<std::string> base64_decode_at_most(std::string_view text, std::size_t max_bytes);
// The URL-safe alphabet ("-" and "_"), without "=" padding unless `pad`
// (Python's base64.urlsafe_b64encode(...).rstrip(b"=") when not padded).
std::string base64url(std::string_view bytes, bool pad = false);

// A random version-4 UUID, lower case, 8-4-4-4-12 (Python's str(uuid.uuid4())).
std::string uuid4();

// Python's secrets.token_urlsafe(nbytes): `nbytes` random bytes as unpadded base64url.
std::string token_urlsafe(std::size_t nbytes = 32);

class PyRandom {
 public:
  // random.Random(seed) for an integer seed: the 32-bit words of abs(seed) seed the generator.
  template <std::integral T>
  explicit PyRandom(T seed) {
    std::uint64_t magnitude;
    if constexpr (std::is_signed_v<T>) {
      magnitude = seed < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(seed) : static_cast<std::uint64_t>(seed);
    } else {
      magnitude = static_cast<std::uint64_t>(seed);
    }
    seed_u64(magnitude);
  }

  // random.Random(int.from_bytes(big_endian)): a non-negative integer of any size, given by its
  // big-endian bytes (e.g. a digest).
  static PyRandom from_big_endian(std::string_view big_endian);

  // random.Random(text) for a str or bytes seed (Python 3's default seeding, version 2: the
  // bytes followed by their SHA-512, read as one big-endian integer). A str seeds with its UTF-8.
  static PyRandom from_text(std::string_view text);

  // The next 32 bits of the generator.
  std::uint32_t next_u32();

  // random(): a float in [0, 1) with 53 random bits.
  double random();
  // getrandbits(k) for k <= 64 (larger k is a programming error: std::invalid_argument).
  std::uint64_t getrandbits(unsigned k);
  // _randbelow(n): a uniform integer in [0, n) by rejection on n.bit_length() bits; n > 0.
  std::uint64_t randbelow(std::uint64_t n);
  // randrange(stop) and randrange(start, stop, step); an empty range or a zero step is a
  // programming error (std::invalid_argument), as Python raises ValueError.
  std::int64_t randrange(std::int64_t stop);
  std::int64_t randrange(std::int64_t start, std::int64_t stop, std::int64_t step = 1);
  // randint(a, b): randrange(a, b + 1).
  std::int64_t randint(std::int64_t a, std::int64_t b);
  // uniform(a, b): a + (b - a) * random().
  double uniform(double a, double b);

  // choice(seq); an empty sequence is a programming error (std::invalid_argument).
  template <typename T>
  const T& choice(const std::vector<T>& seq) {
    if (seq.empty()) throw std::invalid_argument("PyRandom::choice: empty sequence");
    return seq[static_cast<std::size_t>(randbelow(seq.size()))];
  }

  // shuffle(x) in place, with Python's order of draws.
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

  // The positions sample() picks from a population of n, including Python's choice between
  // tracking a pool and tracking a set of picks, which changes the draws.
  std::vector<std::size_t> sample_indices(std::size_t n, std::size_t k);

 private:
  static constexpr int N = 624;
  PyRandom() = default;
  void seed_u64(std::uint64_t magnitude);
  void init_by_array(const std::vector<std::uint32_t>& key);
  void init_genrand(std::uint32_t s);

  std::array<std::uint32_t, N> mt_{};
  int mti_ = N + 1;
};

}  // namespace kestrio::base
