#include "mldsa/mldsa65.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mldsa_peer.h"
#include "support/peer_requirement.h"

namespace {

using qelt::test::fromHex;
using qelt::test::toHex;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kHintsOffset = 48 + 5 * 640; // c̃, then z; then ω + k hint bytes
constexpr std::size_t kOmega = 55;
constexpr int kK = 6;

Bytes pattern(std::size_t length, unsigned salt) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>((i * 131 + salt * 17 + (i >> 8)) & 0xFF);
    return out;
}

struct KeyPair {
    Bytes publicKey = Bytes(mldsa::kPublicKeyBytes);
    Bytes privateKey = Bytes(mldsa::kPrivateKeyBytes);
};

KeyPair keysOf(Bytes const& seed) {
    KeyPair keys;
    EXPECT_TRUE(mldsa::keyPairFromSeed(seed.data(), keys.publicKey.data(), keys.privateKey.data()));
    return keys;
}

Bytes signWith(KeyPair const& keys, Bytes const& message, Bytes const* rnd, bool deterministic) {
    Bytes sig(mldsa::kSignatureBytes);
    EXPECT_TRUE(mldsa::sign(keys.privateKey.data(), message.data(), message.size(), nullptr, 0,
                            rnd ? rnd->data() : nullptr, deterministic, sig.data()));
    return sig;
}

bool verifies(KeyPair const& keys, Bytes const& message, Bytes const& sig) {
    return mldsa::verify(keys.publicKey.data(), message.data(), message.size(), nullptr, 0, sig.data(), sig.size());
}

// The messages of the cross-check: empty, one byte, a 32-byte challenge and about 92 KB.
Bytes messageOf(int index) {
    switch (index % 4) {
    case 0: return Bytes();
    case 1: return Bytes{static_cast<uint8_t>(index)};
    case 2: return pattern(32, index);
    default: return pattern(92 * 1024, index);
    }
}

} // namespace

// Keys and signatures agree byte for byte with an implementation nobody here wrote, and hedged
// signatures made by either side verify on the other.
TEST(MlDsa65Test, AgreesWithNobleForThirtySeeds) {
    std::string const why = qelt::test::mldsaPeerUnavailable();
    if (!why.empty()) QELT_MISSING_PEER(why);
    constexpr int kSeeds = 30;
    nlohmann::json request;
    request["keys"] = nlohmann::json::array();
    for (int i = 0; i < kSeeds; ++i) {
        nlohmann::json entry;
        entry["seed"] = toHex(pattern(32, 1000 + i));
        entry["messages"] = nlohmann::json::array(
            {{{"message", toHex(messageOf(i))}, {"rnd", toHex(pattern(32, 2000 + i))}}});
        request["keys"].push_back(entry);
    }
    nlohmann::json const answer = qelt::test::runMldsaPeer(request);
    ASSERT_TRUE(answer.is_object());
    ASSERT_EQ(answer["keys"].size(), static_cast<std::size_t>(kSeeds));

    nlohmann::json check;
    check["verify"] = nlohmann::json::array();
    for (int i = 0; i < kSeeds; ++i) {
        SCOPED_TRACE("seed " + std::to_string(i));
        nlohmann::json const& theirs = answer["keys"][i];
        KeyPair const keys = keysOf(pattern(32, 1000 + i));
        EXPECT_EQ(toHex(keys.publicKey), theirs["publicKey"].get<std::string>());
        EXPECT_EQ(toHex(keys.privateKey), theirs["secretKey"].get<std::string>());
        Bytes const message = messageOf(i);
        Bytes const rnd = pattern(32, 2000 + i);
        nlohmann::json const& sigs = theirs["signatures"][0];
        EXPECT_EQ(toHex(signWith(keys, message, nullptr, true)), sigs["deterministic"].get<std::string>());
        EXPECT_EQ(toHex(signWith(keys, message, &rnd, false)), sigs["withRnd"].get<std::string>());
        EXPECT_TRUE(verifies(keys, message, fromHex(sigs["hedged"].get<std::string>())));
        check["verify"].push_back({{"publicKey", toHex(keys.publicKey)},
                                   {"message", toHex(message)},
                                   {"signature", toHex(signWith(keys, message, nullptr, false))}});
    }
    nlohmann::json const verdicts = qelt::test::runMldsaPeer(check);
    ASSERT_TRUE(verdicts.is_object());
    for (int i = 0; i < kSeeds; ++i) EXPECT_TRUE(verdicts["verify"][i].get<bool>()) << "seed " << i;
}

// Sizes are the standard's, hedged signatures of one message differ and both verify, and a
// random key pair hands back the seed it came from.
TEST(MlDsa65Test, SizesHedgingAndRandomKeys) {
    EXPECT_EQ(mldsa::kSignatureBytes, 3309u);
    EXPECT_EQ(mldsa::kPublicKeyBytes, 1952u);
    EXPECT_EQ(mldsa::kPrivateKeyBytes, 4032u);
    Bytes seed(32);
    KeyPair keys;
    ASSERT_TRUE(mldsa::generateKeyPair(seed.data(), keys.publicKey.data(), keys.privateKey.data()));
    KeyPair const again = keysOf(seed);
    EXPECT_EQ(again.publicKey, keys.publicKey);
    EXPECT_EQ(again.privateKey, keys.privateKey);
    Bytes const message = pattern(100, 3);
    Bytes const a = signWith(keys, message, nullptr, false);
    Bytes const b = signWith(keys, message, nullptr, false);
    EXPECT_NE(a, b);
    EXPECT_TRUE(verifies(keys, message, a));
    EXPECT_TRUE(verifies(keys, message, b));
    // Deterministic signing repeats itself.
    EXPECT_EQ(signWith(keys, message, nullptr, true), signWith(keys, message, nullptr, true));
    Bytes recomputed(mldsa::kPublicKeyBytes);
    ASSERT_TRUE(mldsa::publicKeyFromPrivateKey(keys.privateKey.data(), recomputed.data()));
    EXPECT_EQ(recomputed, keys.publicKey);
}

// A context changes what is signed: the external interface prefixes it with its length.
TEST(MlDsa65Test, ContextIsBoundIntoTheSignature) {
    KeyPair const keys = keysOf(pattern(32, 9));
    Bytes const message = pattern(10, 1);
    uint8_t const ctx[] = {'c', 't', 'x'};
    Bytes sig(mldsa::kSignatureBytes);
    ASSERT_TRUE(mldsa::sign(keys.privateKey.data(), message.data(), message.size(), ctx, 3, nullptr, true, sig.data()));
    EXPECT_TRUE(mldsa::verify(keys.publicKey.data(), message.data(), message.size(), ctx, 3, sig.data(), sig.size()));
    EXPECT_FALSE(verifies(keys, message, sig));
    Bytes const longContext(256, 1);
    EXPECT_FALSE(mldsa::sign(keys.privateKey.data(), message.data(), message.size(), longContext.data(), 256, nullptr,
                             true, sig.data()));
}

// Every altered signature, message or key is rejected; the hint encoding is read strictly.
TEST(MlDsa65Test, RejectsAlteredAndMalformedSignatures) {
    KeyPair const keys = keysOf(pattern(32, 5));
    Bytes const message = pattern(64, 5);
    Bytes sig = signWith(keys, message, nullptr, true);
    ASSERT_TRUE(verifies(keys, message, sig));
    ASSERT_TRUE(mldsa::signatureWellFormed(sig.data(), sig.size()));
    uint8_t const* counts = sig.data() + kHintsOffset + kOmega;
    int const total = counts[kK - 1];
    int polyWithTwo = -1;
    for (int r = 0, start = 0; r < kK; start = counts[r], ++r)
        if (counts[r] - start >= 2 && polyWithTwo < 0) polyWithTwo = start;
    ASSERT_LT(total, static_cast<int>(kOmega)) << "the padding case needs a free hint byte";
    ASSERT_GT(total, 0) << "the dropped-hint case needs a hint";
    ASSERT_GE(polyWithTwo, 0) << "the order case needs two hints in one polynomial";

    struct Case {
        char const* name;
        void (*alter)(Bytes& sig, Bytes& message, Bytes& publicKey, int total, int twoAt);
        bool wellFormed; // what the structural checks say of the result
    };
    Case const cases[] = {
        {"bit of c-tilde", [](Bytes& s, Bytes&, Bytes&, int, int) { s[0] ^= 0x01; }, true},
        {"bit of z", [](Bytes& s, Bytes&, Bytes&, int, int) { s[48 + 700] ^= 0x10; }, true},
        {"last hint dropped",
         [](Bytes& s, Bytes&, Bytes&, int total, int) {
             for (int r = 0; r < kK; ++r)
                 if (s[kHintsOffset + kOmega + r] == total) s[kHintsOffset + kOmega + r] = static_cast<uint8_t>(total - 1);
             s[kHintsOffset + total - 1] = 0;
         },
         true},
        {"bit of the message", [](Bytes&, Bytes& m, Bytes&, int, int) { m[3] ^= 0x04; }, true},
        {"bit of the public key", [](Bytes&, Bytes&, Bytes& pk, int, int) { pk[500] ^= 0x02; }, true},
        {"3308 bytes", [](Bytes& s, Bytes&, Bytes&, int, int) { s.pop_back(); }, false},
        {"3310 bytes", [](Bytes& s, Bytes&, Bytes&, int, int) { s.push_back(0); }, false},
        {"hint positions not increasing",
         [](Bytes& s, Bytes&, Bytes&, int, int twoAt) {
             std::swap(s[kHintsOffset + twoAt], s[kHintsOffset + twoAt + 1]);
         },
         false},
        {"hint count over omega", [](Bytes& s, Bytes&, Bytes&, int, int) { s[kHintsOffset + kOmega + kK - 1] = 56; },
         false},
        {"hint counts decreasing",
         [](Bytes& s, Bytes&, Bytes&, int, int) {
             s[kHintsOffset + kOmega] = static_cast<uint8_t>(s[kHintsOffset + kOmega + 1] + 1);
         },
         false},
        {"non-zero padding", [](Bytes& s, Bytes&, Bytes&, int total, int) { s[kHintsOffset + total] = 1; }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = sig, m = message, pk = keys.publicKey;
        c.alter(s, m, pk, total, polyWithTwo);
        EXPECT_FALSE(mldsa::verify(pk.data(), m.data(), m.size(), nullptr, 0, s.data(), s.size()));
        EXPECT_EQ(mldsa::signatureWellFormed(s.data(), s.size()), c.wellFormed);
    }
}

// ‖z‖∞ must stay below γ1 − β = 524092: a coefficient at the bound is refused, one below passes
// the structural checks.
TEST(MlDsa65Test, ZAtTheBoundIsRefused) {
    KeyPair const keys = keysOf(pattern(32, 6));
    Bytes const sig = signWith(keys, pattern(8, 6), nullptr, true);
    // z[0][0] is packed as γ1 − z in the first 20 bits after c̃.
    auto withFirstZ = [&](int32_t z) {
        Bytes s = sig;
        uint32_t const packed = static_cast<uint32_t>((1 << 19) - z);
        s[48] = static_cast<uint8_t>(packed);
        s[49] = static_cast<uint8_t>(packed >> 8);
        s[50] = static_cast<uint8_t>((s[50] & 0xF0) | ((packed >> 16) & 0x0F));
        return s;
    };
    constexpr int32_t kBound = (1 << 19) - 196;
    for (int32_t z : {kBound, -kBound}) {
        Bytes const s = withFirstZ(z);
        EXPECT_FALSE(mldsa::signatureWellFormed(s.data(), s.size())) << z;
    }
    for (int32_t z : {kBound - 1, -(kBound - 1)}) {
        Bytes const s = withFirstZ(z);
        EXPECT_TRUE(mldsa::signatureWellFormed(s.data(), s.size())) << z;
    }
}

// A private key whose s1 coefficient lies outside [-η, η] is not a key: it neither signs nor
// yields a public key.
TEST(MlDsa65Test, MalformedPrivateKeyIsRefused) {
    KeyPair keys = keysOf(pattern(32, 7));
    keys.privateKey[128] = 0xFF; // the first s1 bytes: η − 15 = −11
    Bytes pk(mldsa::kPublicKeyBytes), sig(mldsa::kSignatureBytes);
    EXPECT_FALSE(mldsa::publicKeyFromPrivateKey(keys.privateKey.data(), pk.data()));
    Bytes const message = pattern(4, 1);
    EXPECT_FALSE(mldsa::sign(keys.privateKey.data(), message.data(), message.size(), nullptr, 0, nullptr, true, sig.data()));
    // A key whose t0 does not belong to its s1 and s2 fails the public-key recomputation.
    KeyPair other = keysOf(pattern(32, 8));
    other.privateKey[4032 - 1] ^= 0x01;
    EXPECT_FALSE(mldsa::publicKeyFromPrivateKey(other.privateKey.data(), pk.data()));
    EXPECT_TRUE(mldsa::selfTest());
}
