#include "qelt/coordination/pq_authenticator.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "mldsa/key_codec.h"

namespace {

using qelt::coordination::PQAuthenticator;

struct GroupKey {
    std::string privatePem;
    std::string publicPem;
};

GroupKey groupKey(uint8_t salt) {
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(salt + i);
    mldsa::PrivateKey key;
    EXPECT_TRUE(mldsa::privateKeyFromSeed(seed, 32, key));
    return {mldsa::writePrivateKeyPem(key), mldsa::writePublicKeyPem(key.publicKey)};
}

stl::String str(std::string const& text) { return stl::String(text.c_str(), text.size()); }

std::string std_(stl::String const& text) { return std::string(text.c_str(), text.length()); }

} // namespace

// The probe at construction runs our own implementation: the station logs it available, never critical.
TEST(PQAuthenticatorTest, ProbeReportsTheAlgorithmAvailable) {
    qelt::test::LogCapture logs(spdlog::level::debug);
    PQAuthenticator auth;
    EXPECT_TRUE(logs.has("info [PQAuth] ML-DSA-65 available"));
    EXPECT_FALSE(logs.has("critical"));
    EXPECT_FALSE(auth.hasPublicKey());
}

// No key: nothing is signed or verified. Sign-and-verify: challenges signed over their decoded
// bytes verify. Verify-only (the public block): verification works, signing gives "".
TEST(PQAuthenticatorTest, ThreeStates) {
    GroupKey const key = groupKey(1);
    PQAuthenticator signer, verifier, empty;
    ASSERT_TRUE(signer.loadKeyFromString(str(key.privatePem)));
    ASSERT_TRUE(verifier.loadKeyFromString(str(key.publicPem)));
    EXPECT_TRUE(signer.hasPrivateKey());
    EXPECT_TRUE(verifier.hasPublicKey());
    EXPECT_FALSE(verifier.hasPrivateKey());

    stl::String const challenge = signer.generateChallenge();
    stl::String const answer = signer.signChallenge(challenge);
    EXPECT_EQ(answer.length(), 4412u);
    EXPECT_TRUE(verifier.verifyResponse(challenge, answer));
    EXPECT_TRUE(signer.verifyResponse(challenge, answer));
    EXPECT_TRUE(std_(verifier.signChallenge(challenge)).empty());

    EXPECT_TRUE(std_(empty.signChallenge(challenge)).empty());
    EXPECT_FALSE(empty.verifyResponse(challenge, answer));
    {
        stl::LockGuard<stl::Mutex> lock(empty.mutex());
        std::vector<uint8_t> sig;
        uint8_t const data[] = {1, 2, 3};
        EXPECT_FALSE(empty.signData(data, 3, sig));
        EXPECT_FALSE(empty.verifyData(data, 3, sig));
    }

    // A generated pair signs and verifies its own challenges only.
    PQAuthenticator generated;
    qelt::test::LogCapture logs(spdlog::level::debug);
    generated.generateKeyPair();
    EXPECT_TRUE(logs.has("info [PQAuth] Generated ML-DSA-65 key pair"));
    stl::String const own = generated.signChallenge(challenge);
    EXPECT_TRUE(generated.verifyResponse(challenge, own));
    EXPECT_FALSE(verifier.verifyResponse(challenge, own));
}

// The signed bytes are the decoded challenge: a signature over its base64 text does not verify;
// malformed base64 (line breaks, foreign characters) counts as no challenge or no signature.
TEST(PQAuthenticatorTest, ChallengesAreSignedAsBytes) {
    GroupKey const key = groupKey(2);
    PQAuthenticator auth;
    ASSERT_TRUE(auth.loadKeyFromString(str(key.privatePem)));
    stl::String const challenge = auth.generateChallenge();
    std::string const text = std_(challenge);
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(text[43], '=');
    EXPECT_NE(text[42], '=');
    std::vector<uint8_t> overText;
    {
        stl::LockGuard<stl::Mutex> lock(auth.mutex());
        ASSERT_TRUE(auth.signData(reinterpret_cast<uint8_t const*>(text.data()), text.size(), overText));
    }
    EXPECT_FALSE(auth.verifyResponse(challenge, PQAuthenticator::base64Encode(overText.data(), overText.size())));

    stl::String const answer = auth.signChallenge(challenge);
    std::string wrapped = std_(answer);
    wrapped.insert(64, "\n");
    EXPECT_FALSE(auth.verifyResponse(challenge, str(wrapped)));
    EXPECT_TRUE(std_(auth.signChallenge("not base64!")).empty());
    EXPECT_TRUE(std_(auth.signChallenge("")).empty());
    EXPECT_FALSE(auth.verifyResponse(challenge, ""));

    // Hedged: two signatures of the same bytes differ and both verify.
    stl::String const again = auth.signChallenge(challenge);
    EXPECT_NE(std_(again), std_(answer));
    EXPECT_TRUE(auth.verifyResponse(challenge, again));
    EXPECT_TRUE(auth.verifyResponse(challenge, answer));
}

// Text that holds no key drops the key held before; the failure is logged without the text.
TEST(PQAuthenticatorTest, GarbageClearsTheKeyHeldBefore) {
    GroupKey const key = groupKey(3);
    PQAuthenticator auth;
    ASSERT_TRUE(auth.loadKeyFromString(str(key.privatePem)));
    qelt::test::LogCapture logs(spdlog::level::debug);
    std::string const garbage = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n";
    EXPECT_FALSE(auth.loadKeyFromString(str(garbage)));
    EXPECT_FALSE(auth.hasPublicKey());
    EXPECT_FALSE(auth.hasPrivateKey());
    EXPECT_TRUE(logs.has("error [PQAuth] Failed to load key from string"));
    EXPECT_FALSE(logs.has("c2VjcmV0"));
    // A key again, then cleanup.
    ASSERT_TRUE(auth.loadKeyFromString(str("operator's note\n" + key.publicPem)));
    EXPECT_TRUE(auth.hasPublicKey());
    auth.cleanup();
    EXPECT_FALSE(auth.hasPublicKey());
}

// Key material never reaches the log, whatever is loaded, generated or signed.
TEST(PQAuthenticatorTest, KeyMaterialIsNeverLogged) {
    GroupKey const key = groupKey(4);
    qelt::test::LogCapture logs(spdlog::level::trace);
    PQAuthenticator auth;
    ASSERT_TRUE(auth.loadKeyFromString(str(key.privatePem)));
    stl::String const answer = auth.signChallenge(auth.generateChallenge());
    auth.generateKeyPair();
    std::string const text = logs.text();
    std::string const body = key.privatePem.substr(28, 40); // inside the base64 body
    EXPECT_EQ(text.find(body), std::string::npos);
    EXPECT_EQ(text.find(std_(answer).substr(0, 40)), std::string::npos);
}

// Nonces: 32 lower-case hexadecimal digits, fresh each time.
TEST(PQAuthenticatorTest, Nonces) {
    PQAuthenticator auth;
    std::string const a = std_(auth.generateNonce());
    std::string const b = std_(auth.generateNonce());
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}
