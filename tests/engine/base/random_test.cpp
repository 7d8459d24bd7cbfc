#include "base/random.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/regex.hpp"

namespace kestrio::base {
namespace {

TEST(Secrets, RandomBytesTokensAndUuids) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_NE(random_bytes(16), random_bytes(16));

  const Regex token_shape("[A-Za-z0-9_-]{43}");
  const std::string token = token_urlsafe();
  EXPECT_TRUE(token_shape.full_match(token)) << token;
  EXPECT_EQ(token_urlsafe(16).size(), 22u);

  const Regex uuid_shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid4();
    EXPECT_TRUE(uuid_shape.full_match(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Expected values are standard base64 (RFC 4648), with the lenient decoding rules.
TEST(Secrets, Base64KnownValues) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {std::string("\0\xff", 2), "AP8=", "AP8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64(c.bytes), c.standard);
    EXPECT_EQ(base64url(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
  }
  EXPECT_EQ(base64url("f", true), "Zg==");

  // b64decode without validate: stray characters skipped, a completed padding ends the data.
  EXPECT_EQ(base64_decode("Y Q = ="), "a");
  EXPECT_EQ(base64_decode("YQ==YWJj"), "a");
  EXPECT_EQ(base64_decode("YW=Jj"), "abc");
  EXPECT_EQ(base64_decode("YQ=a="), "a\x06");
  EXPECT_EQ(base64_decode("\xffYWJj\n"), "abc");
  for (const char* bad : {"YQ", "YQ=", "YWI", "Y", "YWJjZ"}) {
    EXPECT_THROW(base64_decode(bad), ValueError) << bad;
  }
}

// Every expected value below is a known draw of MT19937 seeded by array for the same seed and calls:
// stored plans and cache keys depend on exactly these numbers.
TEST(SeededRandom, SeedsAndFirstDrawsMatchKnownValues) {
  struct Case {
    const char* seed;
    SeededRandom rng;
    double first;
    std::uint64_t bits32, bits64, bits40, bits7;
  };
  const std::string digest = sha256_bytes("clip");
  Case cases[] = {
      {"42", SeededRandom(42), 0.6394267984578837, 107420369u, 5073395517033431291u, 245864938384u, 17u},
      {"0", SeededRandom(0), 0.8444218515250481, 3255389356u, 7758176404715800194u, 283641720628u, 123u},
      {"1", SeededRandom(1), 0.13436424411240122, 3639700191u, 14089154938208861744u, 279443915985u, 15u},
      {"-42", SeededRandom(-42), 0.6394267984578837, 107420369u, 5073395517033431291u, 245864938384u, 17u},
      {"2**32", SeededRandom(std::uint64_t{1} << 32), 0.11299430095636409, 1794561286u, 307624781732766930u,
       670112917261u, 112u},
      {"2**64-1", SeededRandom(UINT64_MAX), 0.021825695401270107, 1452108352u, 3910109989525945107u, 676268644946u,
       12u},
      {"123456789012345678", SeededRandom(123456789012345678LL), 0.4331653766346468, 2189239582u,
       3753847553225890129u, 1060365071251u, 16u},
      {"'abc'", SeededRandom::from_text("abc"), 0.7720246314157545, 2397318194u, 13088565025789958792u,
       390486711496u, 122u},
      {"''", SeededRandom::from_text(""), 0.9602256525641875, 2557274880u, 7157552760470538368u, 806871240394u, 96u},
      {"'ünï'", SeededRandom::from_text("ünï"), 0.5478195217262046, 3605394042u, 15281646967079117122u,
       41342946214u, 32u},
      {"b'\\x00\\x01'", SeededRandom::from_text(std::string("\0\x01", 2)), 0.29193984183030475, 888776401u,
       8364612937325741922u, 619907526493u, 53u},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(c.rng.random(), c.first);
    EXPECT_EQ(c.rng.getrandbits(32), c.bits32);
    EXPECT_EQ(c.rng.getrandbits(64), c.bits64);
    EXPECT_EQ(c.rng.getrandbits(40), c.bits40);
    EXPECT_EQ(c.rng.getrandbits(7), c.bits7);
  }
  // A big integer seed given by its bytes: random.Random(int.from_bytes(sha256(b"clip").digest())).
  EXPECT_EQ(SeededRandom::from_big_endian(digest).random(), 0.3811081687061525);
  // Leading zero bytes do not change the integer.
  EXPECT_EQ(SeededRandom::from_big_endian(std::string("\0\0\x05", 3)).random(), SeededRandom(5).random());
  EXPECT_EQ(SeededRandom::from_big_endian(std::string("\0\0\x05", 3)).random(), 0.6229016948897019);
  // getrandbits(0) draws nothing.
  SeededRandom r(11);
  EXPECT_EQ(r.getrandbits(0), 0u);
  EXPECT_EQ(r.random(), 0.4523795535098186);
  EXPECT_THROW(r.getrandbits(65), std::invalid_argument);
}

TEST(SeededRandom, IntegerHelpersMatchKnownValues) {
  EXPECT_EQ(SeededRandom(42).randrange(100), 81);
  EXPECT_EQ(SeededRandom(1).choice(std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 2);

  // random.Random(7): five randrange(10), five randrange(3, 30, 4), five randrange(30, -5, -7),
  // five randint(-3, 3), then randrange(-2**63, 2**63 - 1) and uniform(2.5, 10.0).
  SeededRandom r(7);
  std::vector<std::int64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(r.randrange(10));
  for (int i = 0; i < 5; ++i) got.push_back(r.randrange(3, 30, 4));
  for (int i = 0; i < 5; ++i) got.push_back(r.randrange(30, -5, -7));
  for (int i = 0; i < 5; ++i) got.push_back(r.randint(-3, 3));
  EXPECT_EQ(got, (std::vector<std::int64_t>{5, 2, 6, 0, 1, 27, 19, 3, 11, 19, 30, 2, 23, 30, 30, 0, 0, -3, -2, -3}));
  EXPECT_EQ(r.randrange(INT64_MIN, INT64_MAX), -1392375180351672626LL);
  EXPECT_EQ(r.uniform(2.5, 10.0), 2.943328795592419);

  EXPECT_THROW(r.randrange(0), std::invalid_argument);
  EXPECT_THROW(r.randrange(5, 5), std::invalid_argument);
  EXPECT_THROW(r.randrange(0, 10, 0), std::invalid_argument);
  EXPECT_THROW(r.randrange(0, 10, -1), std::invalid_argument);
  EXPECT_THROW(r.randint(3, 2), std::invalid_argument);
  EXPECT_THROW(r.randbelow(0), std::invalid_argument);
  EXPECT_THROW(r.choice(std::vector<int>{}), std::invalid_argument);
}

TEST(SeededRandom, ShuffleAndSampleMatchKnownValues) {
  SeededRandom r(3);
  std::vector<int> x{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  r.shuffle(x);
  EXPECT_EQ(x, (std::vector<int>{1, 5, 6, 0, 9, 4, 7, 2, 8, 3}));

  const auto range = [](int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
  };
  // random.Random(5): sample(range(10), 4), (range(1000), 6), (range(30), 10), (range(22), 22),
  // then random.Random(2).sample(range(25), 5). The 1000 and 25 cases track picks in a set (the
  // last one draws a repeat and draws again), the others a pool.
  SeededRandom s(5);
  EXPECT_EQ(s.sample(range(10), 4), (std::vector<int>{9, 4, 5, 6}));
  EXPECT_EQ(s.sample(range(1000), 6), (std::vector<int>{707, 965, 861, 757, 667, 944}));
  EXPECT_EQ(s.sample(range(30), 10), (std::vector<int>{16, 0, 26, 14, 24, 7, 20, 1, 5, 3}));
  EXPECT_EQ(s.sample(range(22), 22), (std::vector<int>{11, 15, 7, 12, 17, 3, 19, 0, 21, 16, 6, 4, 2, 13, 9, 8,
                                                       14, 1, 18, 5, 20, 10}));
  EXPECT_EQ(SeededRandom(2).sample(range(25), 5), (std::vector<int>{1, 2, 11, 5, 23}));
  EXPECT_TRUE(s.sample(range(3), 0).empty());
  EXPECT_THROW(s.sample(range(3), 4), std::invalid_argument);
}

}  // namespace
}  // namespace kestrio::base
