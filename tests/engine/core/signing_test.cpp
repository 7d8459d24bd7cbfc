#include "core/signing.hpp"

#include "base/random.hpp"
#include "support/minisign.hpp"
#include "support/refusal.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrio::core::signing {
namespace {

using testing::Minisign;

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string failure_of(const std::function<void()>& fn) {
  return kestrio::testing::refusal<BadSignature>(fn, "<verified>");
}

// The lines of a signature file, to take apart and put together again.
std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    out.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep = "\n") {
  std::string out;
  for (const auto& p : parts) out += p + sep;
  return out;
}

// A signature file made here with libsodium, for shapes minisign itself never writes.
struct Crafted {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";

  Crafted() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    crypto_sign_keypair(pk, sk);
  }
  std::string pubkey() const {
    const std::string record = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return base::base64("untrusted comment: test key\n" + base::base64(record) + "\n");
  }
  std::string raw_sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  std::string sign(const std::string& data, const std::string& trusted) const {
    const std::string sig = raw_sign(data);
    return base::base64("untrusted comment: x\n" + base::base64("Ed" + key_id + sig) + "\ntrusted comment: " +
                        trusted + "\n" + base::base64(raw_sign(sig + trusted)) + "\n");
  }
};

TEST(Signing, MinisignSignaturesVerifyInBothModes) {
  Minisign keys;
  const std::string list = R"({"packages": {}})";
  EXPECT_EQ(verify(list, keys.sign(list, "timestamp:1 file:latest.json"), keys.pubkey()), "timestamp:1 file:latest.json");
  EXPECT_EQ(verify(list, keys.sign(list, "legacy", true), keys.pubkey()), "legacy");
  // Both algorithms really were exercised.
  EXPECT_EQ(base::base64_decode(lines(keys.sign_file(list, "c"))[1]).substr(0, 2), "ED");
  EXPECT_EQ(base::base64_decode(lines(keys.sign_file(list, "c", true))[1]).substr(0, 2), "Ed");
}

TEST(Signing, ChangedBytesAndCommentsAreRefused) {
  Minisign keys;
  Minisign other;
  const std::string data = "tools list v1";
  const std::string file = keys.sign_file(data, "trusted one");
  const auto l = lines(file);
  ASSERT_EQ(l.size(), 4u);

  std::string changed = data;
  changed[3] ^= 0x01;
  EXPECT_EQ(failure_of([&] { verify(changed, base::base64(file), keys.pubkey()); }), "signature doesn't match");
  EXPECT_EQ(failure_of([&] { verify(data, base::base64(file), other.pubkey()); }), "signed with a different key");
  EXPECT_EQ(failure_of([&] { verify(data, base::base64(joined({l[0], l[1], "trusted comment: trusted onE", l[3]})), keys.pubkey()); }),
            "trusted comment doesn't match");
  // The untrusted comment is not covered by anything.
  EXPECT_EQ(verify(data, base::base64(joined({"untrusted comment: edited", l[1], l[2], l[3]})), keys.pubkey()),
            "trusted one");
  // Blank lines and CR LF ends change nothing, and no CR stays in the comment.
  EXPECT_EQ(verify(data, base::base64("\n" + l[0] + "\r\n\r\n" + l[1] + "\r\n \t\r\n" + l[2] + "\r\n" + l[3] + "\r\n"),
                   keys.pubkey()),
            "trusted one");
}

TEST(Signing, MalformedSignatureFiles) {
  Minisign keys;
  const std::string data = "x";
  const std::string file = keys.sign_file(data, "c");
  const auto l = lines(file);
  std::string record = base::base64_decode(l[1]);
  const auto with_record = [&](const std::string& alg, const std::string& key_id) {
    std::string r = record;
    r.replace(0, 2, alg);
    if (!key_id.empty()) r.replace(2, 8, key_id);
    return base::base64(joined({l[0], base::base64(r), l[2], l[3]}));
  };
  struct Case {
    const char* name;
    std::string signature;
    const char* failure;
  };
  const std::string b64_file = base::base64(file);
  const std::vector<Case> cases = {
      {"three lines", base::base64(joined({l[0], l[1], l[2]})), "not a minisign signature"},
      {"no blank after colon", base::base64(joined({l[0], l[1], "trusted comment:c", l[3]})), "not a minisign signature"},
      {"leading blank", base::base64(joined({l[0], l[1], " trusted comment: c", l[3]})), "not a minisign signature"},
      {"short record", base::base64(joined({l[0], base::base64(record.substr(0, 73)), l[2], l[3]})),
       "not a minisign signature"},
      {"unknown algorithm", with_record("XX", ""), "unknown signature algorithm"},
      {"foreign key id before algorithm", with_record("XX", "ABCDEFGH"), "signed with a different key"},
      {"prehash flag dropped", with_record("Ed", ""), "signature doesn't match"},
      {"line break inside", b64_file.substr(0, 8) + "\n" + b64_file.substr(8), "not base64 minisign text"},
      {"blank inside", b64_file.substr(0, 8) + " " + b64_file.substr(8), "not base64 minisign text"},
      {"missing padding", "YWJjZA", "not base64 minisign text"},
      {"data after padding", "YWJjZA==YWJj", "not base64 minisign text"},
      {"not UTF-8", base::base64("\xff\xfe\n"), "not base64 minisign text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { verify(data, c.signature, keys.pubkey()); }), c.failure);
  }
  // A trailing line break around the outer text is fine; stray characters inside a line are skipped.
  EXPECT_EQ(verify(data, b64_file + "\n", keys.pubkey()), "c");
  std::string spaced = l[1];
  spaced.insert(10, "  ");
  EXPECT_EQ(verify(data, base::base64(joined({l[0], spaced, l[2], l[3]})), keys.pubkey()), "c");
  // An incomplete last group is the decoder's own error.
  const std::string cut = base::base64(joined({l[0], l[1].substr(0, l[1].size() - 3), l[2], l[3]}));
  EXPECT_THROW(verify(data, cut, keys.pubkey()), base::ValueError);
}

TEST(Signing, PublicKeys) {
  Minisign keys;
  const auto [id, key] = public_key(keys.pubkey());
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(key.size(), 32u);
  const std::string pub_file = base::base64_decode(keys.pubkey());
  const auto l = lines(pub_file);
  const std::string record = base::base64_decode(l[1]);
  for (const std::string& bad : {base::base64(l[0] + "\n" + base::base64(record.substr(0, 41)) + "\n"),
                                 base::base64(l[0] + "\n" + base::base64("ED" + record.substr(2)) + "\n"),
                                 base::base64(l[1] + "\n")}) {
    EXPECT_EQ(failure_of([&] { public_key(bad); }), "not a minisign public key");
  }
  EXPECT_EQ(failure_of([] { public_key("not base64!"); }), "not base64 minisign text");
}

TEST(Signing, TrustedCommentEdges) {
  Crafted keys;
  EXPECT_EQ(verify("data", keys.sign("data", ""), keys.pubkey()), "");
  EXPECT_EQ(verify("data", keys.sign("data", "kept trailing  "), keys.pubkey()), "kept trailing  ");
  // A line boundary other than LF or CR inside the comment splits it, so it no longer matches.
  EXPECT_EQ(failure_of([&] { verify("data", keys.sign("data", "a\u2028bcde"), keys.pubkey()); }),
            "trusted comment doesn't match");
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const std::vector<Vector> vectors = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.pub);
    std::string pub = unhex(v.pub), sig = unhex(v.sig);
    const std::string msg = unhex(v.msg);
    EXPECT_TRUE(ed25519_verify(pub, msg, sig));
    for (std::string* part : {&pub, &sig}) {
      const std::string saved = *part;
      (*part)[5] ^= 0x10;
      EXPECT_FALSE(ed25519_verify(pub, msg, sig));
      *part = saved;
    }
    EXPECT_FALSE(ed25519_verify(pub, msg + "x", sig));
    EXPECT_FALSE(ed25519_verify(pub.substr(1), msg, sig));
    EXPECT_FALSE(ed25519_verify(pub + "x", msg, sig));
    EXPECT_FALSE(ed25519_verify(pub, msg, sig.substr(1)));
    EXPECT_FALSE(ed25519_verify(pub, msg, sig + "x"));
  }
}

TEST(Ed25519, NonCanonicalEncodingsAreRefused) {
  const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  // S + L is still 32 bytes and satisfies the group equation, but is not S.
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string shifted = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(sig[32 + i]) + order[i] + carry;
    shifted[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify(pub, "", shifted));
  // p itself (2^255 - 19) as A or R, and y = 1 with the sign bit set.
  const std::string p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::string y1_signed(32, '\0');
  y1_signed[0] = 1;
  y1_signed[31] = static_cast<char>(0x80);
  for (const std::string& bad : {p, y1_signed}) {
    EXPECT_FALSE(ed25519_verify(bad, "", sig));
    EXPECT_FALSE(ed25519_verify(pub, "", bad + sig.substr(32)));
  }
}

}  // namespace
}  // namespace kestrio::core::signing
