#pragma once
// ML-DSA-65 keys in the forms OpenSSL 3.5 writes and reads: PKCS#8 ("PRIVATE KEY") with the
// algorithm 2.16.840.1.101.3.4.3.18 and no parameters, holding the private key as the 32-byte
// seed ([0] IMPLICIT OCTET STRING), as the 4032-byte expanded key (OCTET STRING), or as both
// (SEQUENCE of the two); and SubjectPublicKeyInfo ("PUBLIC KEY") with the 1952-byte key.
// Base64 of the standard alphabet with "=" padding; PEM bodies may break lines, the strict form
// used for signatures and challenges may not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mldsa/mldsa65.h"

namespace mldsa {

enum class PrivateKeyFormE { Seed, Expanded, Both };

// A private key and the public key that belongs to it. seed is empty when the key came in the
// expanded-only form.
struct PrivateKey {
    SecretBytes seed;
    SecretBytes expanded;
    std::vector<uint8_t> publicKey;
};

// From the seed: expands the key pair. False when the seed is not 32 bytes.
bool privateKeyFromSeed(uint8_t const* seed, std::size_t length, PrivateKey& key);

// PKCS#8 DER. Seed-only: the key is regenerated. Expanded-only: the public key is recomputed and
// must match the key's tr. Both: regenerated from the seed and refused when the expanded key
// differs. False (and key cleared) on anything else.
bool readPrivateKeyDer(uint8_t const* der, std::size_t length, PrivateKey& key, PrivateKeyFormE* form = nullptr);
// SubjectPublicKeyInfo DER.
bool readPublicKeyDer(uint8_t const* der, std::size_t length, std::vector<uint8_t>& publicKey);

// PKCS#8 DER in the seed-and-expanded form; empty when the key holds no seed.
SecretBytes writePrivateKeyDer(PrivateKey const& key);
std::vector<uint8_t> writePublicKeyDer(std::vector<uint8_t> const& publicKey);

// The first PEM block of the label in text (text around blocks is ignored). False when there is
// none or its body is not base64.
bool readPemBlock(std::string_view text, std::string_view label, SecretBytes& der);
// "-----BEGIN label-----", the base64 body in lines of 64 characters, "-----END label-----".
std::string writePemBlock(std::string_view label, uint8_t const* der, std::size_t length);

bool readPrivateKeyPem(std::string_view text, PrivateKey& key);
bool readPublicKeyPem(std::string_view text, std::vector<uint8_t>& publicKey);
std::string writePrivateKeyPem(PrivateKey const& key);
std::string writePublicKeyPem(std::vector<uint8_t> const& publicKey);

std::string base64Encode(uint8_t const* data, std::size_t length);
// Empty on any character outside the alphabet, a length that is not a multiple of four, misplaced
// padding, bits left unused by the padding that are not zero, and (unless lineBreaks) on line breaks.
std::vector<uint8_t> base64Decode(std::string_view text, bool lineBreaks = false);

} // namespace mldsa
