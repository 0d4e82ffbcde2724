#include "base/crypto.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veltrix::crypto {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(SHA256Test, KnownDigests) {
  EXPECT_EQ(hex(SHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 5869, appendix A, the SHA-256 cases.
TEST(HKDFTest, RFC5869Vectors) {
  struct Case {
    std::string ikm, salt, info;
    size_t length;
    std::string okm;
  } cases[] = {
      {std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
             "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"),
       unhex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
             "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
       unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
             "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
       "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // No salt: the default of zeros is used.
      {std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = HKDFSHA256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << okm.error().message();
    EXPECT_EQ(hex(*okm), c.okm);
  }
  // An explicit block of zeros is the same as no salt.
  EXPECT_EQ(*HKDFSHA256("k", "", "i", 32), *HKDFSHA256("k", std::string(32, '\0'), "i", 32));
  EXPECT_FALSE(HKDFSHA256("k", "", "", 0));
}

// RFC 7748, sections 5.2 and 6.1.
TEST(X25519Test, RFC7748Vectors) {
  auto out = X25519(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  const std::string alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(*X25519PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*X25519PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(*X25519(alice, *X25519PublicKey(bob))), shared);
  EXPECT_EQ(hex(*X25519(bob, *X25519PublicKey(alice))), shared);
}

TEST(X25519Test, RefusesBadKeysAndLowOrderPoints) {
  auto pair = GenerateX25519KeyPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->public_key.size(), 32u);
  EXPECT_EQ(*X25519PublicKey(pair->private_key), pair->public_key);

  auto shortKey = X25519(pair->private_key, std::string(31, 'a'));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "x25519: public key must be 32 bytes");
  // u = 0 and u = 1 are points of small order: the shared secret is zero.
  for (const std::string& low : {std::string(32, '\0'), std::string("\x01") + std::string(31, '\0')}) {
    auto zero = X25519(pair->private_key, low);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "x25519: shared secret is all zeros");
  }
}

// The AES-256 cases of the GCM specification's test vectors (13 to 16).
TEST(AESGCMTest, NISTVectors) {
  const std::string key16 = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string pt16 = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  struct Case {
    std::string key, iv, pt, aad, ct, tag;
  } cases[] = {
      {std::string(32, '\0'), std::string(12, '\0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {key16, unhex("cafebabefacedbaddecaf888"),
       unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
             "0de657ba637b391aafd255"),
       "",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {key16, unhex("cafebabefacedbaddecaf888"), pt16, unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  // Twice round, and on a thread of its own: a seal after one under the
  // same key, or under another, or a thread's first seal, gives the same.
  auto sealAll = [&] {
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        auto sealed = AESGCMSeal(c.key, c.iv, c.pt, c.aad);
        ASSERT_TRUE(sealed) << sealed.error().message();
        EXPECT_EQ(hex(*sealed), c.ct + c.tag);
        auto opened = AESGCMOpen(c.key, c.iv, *sealed, c.aad);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, c.pt);
      }
    }
  };
  sealAll();
  std::thread other(sealAll);
  other.join();
}

TEST(AESGCMTest, OpenRefusesAnyChange) {
  const std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = AESGCMSeal(key, nonce, "hello world", "aad");
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  flipped[3] ^= 1;
  std::string otherKey = key;
  otherKey[0] = 'j';
  std::string otherNonce = nonce;
  otherNonce[11] = 'm';
  struct Case {
    std::string key, nonce, sealed, aad;
  } bad[] = {
      {key, nonce, flipped, "aad"},          {key, nonce, *sealed, "aae"},
      {otherKey, nonce, *sealed, "aad"},     {key, otherNonce, *sealed, "aad"},
      {key, nonce, sealed->substr(0, 10), "aad"},
  };
  for (const auto& c : bad) {
    auto opened = AESGCMOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "cipher: message authentication failed");
  }
  EXPECT_FALSE(AESGCMSeal(std::string(16, 'k'), nonce, "x", ""));
  EXPECT_FALSE(AESGCMSeal(key, std::string(8, 'n'), "x", ""));
  EXPECT_FALSE(AESGCMOpen(key, std::string(8, 'n'), *sealed, "aad"));
}

TEST(RandomTest, ConcurrentDrawsDiffer) {
  std::vector<std::string> draws(8);
  std::vector<std::thread> threads;
  for (auto& d : draws) threads.emplace_back([&d] { d = *RandomBytes(12); });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(draws.begin(), draws.end());
  EXPECT_EQ(distinct.size(), draws.size());
}

TEST(RandomTest, NoncesDifferAcrossThreadsAndForks) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto n = NewAESGCMNonce();
    ASSERT_TRUE(n);
    ASSERT_EQ(n->size(), kAESGCMNonceSize);
    seen.insert(*n);
  }
  std::vector<std::string> others(4);
  std::vector<std::thread> threads;
  for (auto& o : others) threads.emplace_back([&o] { o = *NewAESGCMNonce(); });
  for (auto& t : threads) t.join();
  seen.insert(others.begin(), others.end());
  EXPECT_EQ(seen.size(), 1004u);

  // A child forked with part of this thread's reserve left draws fresh
  // bytes, not the parent's next nonce.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string n = NewAESGCMNonce().value_or(std::string());
    _exit(::write(fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(kAESGCMNonceSize, '\0');
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_NE(child, *NewAESGCMNonce());
}

TEST(Base64Test, RoundTripAndStrictness) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_FALSE(Base64Decode("Zm9v\n"));
  EXPECT_FALSE(Base64Decode("Zm9=YmFy"));
  EXPECT_FALSE(Base64Decode("Zm9vYmF"));
}

// The encoder takes twelve bytes at a time where the processor allows: every
// length around its block edges, and every byte value in every position of
// a block, encode as a bit-by-bit reading does; appending keeps what is there.
TEST(Base64Test, BlocksEncodeAsTheBitByBitReading) {
  auto reference = [](const std::string& in) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t bits = in.size() * 8;
    for (size_t at = 0; at < bits; at += 6) {
      int v = 0;
      for (size_t k = at; k < at + 6; ++k) {
        int bit = k < bits ? (static_cast<unsigned char>(in[k / 8]) >> (7 - k % 8)) & 1 : 0;
        v = (v << 1) | bit;
      }
      out.push_back(kAlphabet[v]);
    }
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
  };
  uint32_t x = 12345;
  auto next = [&] {
    x = x * 1103515245 + 12345;
    return static_cast<char>(x >> 16);
  };
  for (size_t n = 0; n <= 100; ++n) {
    std::string in;
    for (size_t i = 0; i < n; ++i) in.push_back(next());
    ASSERT_EQ(Base64Encode(in), reference(in)) << n;
    ASSERT_EQ(*Base64Decode(Base64Encode(in)), in) << n;
  }
  for (int b = 0; b < 256; ++b) {
    for (size_t pos = 0; pos < 16; ++pos) {
      std::string in(40, '\x5a');
      in[pos] = static_cast<char>(b);
      ASSERT_EQ(Base64Encode(in), reference(in)) << b << " at " << pos;
    }
  }
  std::string out = "head:";
  Base64EncodeTo(out, "foobar");
  EXPECT_EQ(out, "head:Zm9vYmFy");
}

}  // namespace
}  // namespace veltrix::crypto
