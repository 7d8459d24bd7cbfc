#include "base/hashing.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::base {
namespace {

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Expected values are the algorithms' known digests of the same input.
TEST(Hashing, DigestsAndCrcMatchKnownValues) {
  struct Case {
    std::string data;
    std::uint32_t crc;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", 0u, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"hello", 907060870u, "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d",
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"The quick brown fox jumps over the lazy dog", 1095738169u, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
      {all_bytes(), 688229491u, "4916d6bdb7f78e6803698cab32d1586ea457dfc8",
       "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32(c.data), c.crc);
    EXPECT_EQ(sha1_hex(c.data), c.sha1);
    EXPECT_EQ(sha256_hex(c.data), c.sha256);
    EXPECT_EQ(to_hex(sha1_bytes(c.data)), c.sha1);
    EXPECT_EQ(sha256_bytes(c.data).size(), 32u);
  }
  // Chained like zlib.crc32(b" world", zlib.crc32(b"hello")).
  EXPECT_EQ(crc32(" world", crc32("hello")), crc32("hello world"));
  EXPECT_EQ(crc32("hello world"), 222957957u);
}

TEST(Hashing, FileDigestStreamsLargeFiles) {
  testing::TempDir dir;
  // Larger than the read buffer and not a multiple of it.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 7) % 256);
  EXPECT_EQ(sha256_file(dir.write("big.bin", big)),
            "d9cadb4b1b3865ec70e6292910ac84751fbba3abf7a59035916efe5efa208b2f");
  EXPECT_EQ(sha256_file(dir.write("empty", "")), sha256_hex(""));
  EXPECT_THROW(sha256_file(dir / "missing"), RuntimeError);
  EXPECT_THROW(sha256_file(dir.path()), RuntimeError);  // a folder cannot be read as a file
}

}  // namespace
}  // namespace kestrio::base
