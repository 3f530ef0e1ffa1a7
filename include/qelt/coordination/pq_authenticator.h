#pragma once
// The site's group key and the signatures made with it (ML-DSA-65). Three states: no key,
// verify-only (public key) and sign-and-verify (private key, with its public key). Key
// material never reaches the log.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "stl/mutex.h"
#include "stl/string.h"

namespace mldsa {
struct PrivateKey;
}

namespace qelt::coordination {

inline constexpr char PQ_SIG_ALGORITHM[] = "ML-DSA-65";

class PQAuthenticator {
public:
    // Checks the signature algorithm with a known-answer run and logs whether it is available.
    PQAuthenticator();
    ~PQAuthenticator();
    PQAuthenticator(PQAuthenticator const&) = delete;
    PQAuthenticator& operator=(PQAuthenticator const&) = delete;

    // PEM text of a PKCS#8 private key (seed, expanded or both forms) or of a SubjectPublicKeyInfo
    // public key. The keys held before are dropped first, whatever the outcome.
    bool loadKeyFromString(stl::String const& pem);
    // A fresh key pair known to this station only.
    void generateKeyPair();

    // The caller holds mutex() and has checked hasPrivateKeyLocked().
    bool signData(uint8_t const* data, std::size_t length, std::vector<uint8_t>& signature);
    // The caller holds mutex(); true only for a valid signature under the public key.
    bool verifyData(uint8_t const* data, std::size_t length, std::vector<uint8_t> const& signature);

    // The base64 signature of the decoded challenge bytes; "" without a private key or on bad input.
    stl::String signChallenge(stl::String const& challenge);
    bool verifyResponse(stl::String const& challenge, stl::String const& signature);
    // 32 random bytes in base64 (44 characters); "" when the random source fails.
    stl::String generateChallenge();
    // 16 random bytes as 32 lower-case hexadecimal digits; "" when the random source fails.
    stl::String generateNonce();

    static stl::String base64Encode(uint8_t const* data, std::size_t length);
    // Empty unless the text is standard base64 with "=" padding and no line breaks.
    static std::vector<uint8_t> base64Decode(stl::String const& text);

    // Drops both keys.
    void cleanup();

    stl::Mutex& mutex() { return m_mutex; }
    // With mutex() held.
    bool hasPublicKeyLocked() const { return m_publicKey != nullptr; }
    bool hasPrivateKeyLocked() const { return m_privateKey != nullptr && m_hasPrivateKey; }
    // Take mutex() themselves.
    bool hasPublicKey();
    bool hasPrivateKey();

private:
    void cleanupLocked();

    stl::Mutex m_mutex{stl::String("PQAuthenticator")};
    std::unique_ptr<mldsa::PrivateKey> m_privateKey;
    std::unique_ptr<std::vector<uint8_t>> m_publicKey;
    bool m_hasPrivateKey = false;
    bool m_available = false; // the known-answer run passed
};

} // namespace qelt::coordination
