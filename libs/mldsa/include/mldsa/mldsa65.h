#pragma once
// ML-DSA-65 (FIPS 204, security category 3): key generation, signing and verification as the
// standard's external "pure" interface. SHAKE-128/256 and the random source come from OpenSSL's
// libcrypto; everything else is here.
//
// Constant-time rules followed by the signing and key-generation paths:
// - no branch and no table index depends on secret data (private key parts, the masking vector y,
//   the commitment w before it is published as a hint); reductions, decompositions, norms and
//   hints are computed with arithmetic masks;
// - the only data-dependent branches are the ones the standard makes public: the rejection of a
//   whole signature attempt (whose count leaks nothing of the key) and rejection sampling of
//   uniform SHAKE output (the rejected bytes are discarded, never used);
// - every buffer that held secret material is wiped with OPENSSL_cleanse before it is freed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mldsa {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kRandomBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kPrivateKeyBytes = 4032;
inline constexpr std::size_t kSignatureBytes = 3309;
inline constexpr std::size_t kMaxContextBytes = 255;

// A byte buffer for secret material: wiped when it is destroyed, resized or cleared.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    SecretBytes(uint8_t const* data, std::size_t size);
    SecretBytes(SecretBytes const& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes const& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    void assign(uint8_t const* data, std::size_t size);
    void clear();
    uint8_t* data() { return m_bytes.data(); }
    uint8_t const* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }

private:
    std::vector<uint8_t> m_bytes;
};

// True when both ranges have the same length and bytes; the time does not depend on where they differ.
bool constantTimeEqual(uint8_t const* a, std::size_t aLength, uint8_t const* b, std::size_t bLength);

// Key generation from the 32-byte seed ξ. Writes the public key (1952 bytes) and the expanded
// private key (4032 bytes). False only when the hash functions are unavailable.
bool keyPairFromSeed(uint8_t const seed[kSeedBytes], uint8_t publicKey[kPublicKeyBytes],
                     uint8_t privateKey[kPrivateKeyBytes]);

// Key generation from 32 fresh random bytes; the seed is handed back so the key can be stored
// in its seed form. False when the random source or the hash functions fail.
bool generateKeyPair(uint8_t seed[kSeedBytes], uint8_t publicKey[kPublicKeyBytes],
                     uint8_t privateKey[kPrivateKeyBytes]);

// The public key that belongs to an expanded private key: recomputed from ρ, s1 and s2, and
// checked against the key's own tr. False when the private key is malformed or inconsistent.
bool publicKeyFromPrivateKey(uint8_t const privateKey[kPrivateKeyBytes], uint8_t publicKey[kPublicKeyBytes]);

// Signs message with an optional context (at most 255 bytes). randomness: the 32 bytes of the
// hedged variant; null signs with fresh random bytes. deterministic: all-zero randomness (for
// tests and known answers), randomness is then ignored. False on a malformed key, an oversized
// context or a failing random source; the signature is then left zeroed.
bool sign(uint8_t const privateKey[kPrivateKeyBytes], uint8_t const* message, std::size_t messageLength,
          uint8_t const* context, std::size_t contextLength, uint8_t const* randomness, bool deterministic,
          uint8_t signature[kSignatureBytes]);

// Verifies a signature of exactly 3309 bytes over message and context.
bool verify(uint8_t const publicKey[kPublicKeyBytes], uint8_t const* message, std::size_t messageLength,
            uint8_t const* context, std::size_t contextLength, uint8_t const* signature,
            std::size_t signatureLength);

// The checks verification makes before any arithmetic: exactly 3309 bytes, a strict hint
// encoding (counts not decreasing and at most ω, positions increasing, unused bytes zero) and
// ‖z‖∞ below γ1 − β.
bool signatureWellFormed(uint8_t const* signature, std::size_t signatureLength);

// A known-answer self-test of key generation, signing and verification (a few milliseconds).
bool selfTest();

} // namespace mldsa
