#include "mldsa/key_codec.h"

#include <cstring>

#include <openssl/crypto.h>

namespace mldsa {

namespace {

// 2.16.840.1.101.3.4.3.18 in DER.
constexpr uint8_t kAlgorithmOid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSeedChoice = 0x80;       // [0] IMPLICIT OCTET STRING
constexpr uint8_t kTagAttributes = 0xA0;       // [0] attributes of a PKCS#8 key
constexpr uint8_t kTagPublicKeyField = 0x81;   // [1] IMPLICIT BIT STRING of a version 2 key

// A reader over DER: definite, minimal lengths only.
class Der {
public:
    Der(uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}

    bool atEnd() const { return m_pos == m_size; }
    bool peek(uint8_t& tag) const {
        if (m_pos >= m_size) return false;
        tag = m_data[m_pos];
        return true;
    }

    // Reads one element of the tag; its contents are handed back.
    bool read(uint8_t tag, Der& contents) {
        uint8_t const* value = nullptr;
        std::size_t length = 0;
        if (!read(tag, value, length)) return false;
        contents = Der(value, length);
        return true;
    }

    bool read(uint8_t tag, uint8_t const*& value, std::size_t& length) {
        if (m_pos + 2 > m_size || m_data[m_pos] != tag) return false;
        std::size_t pos = m_pos + 1;
        uint8_t const first = m_data[pos++];
        if (first < 0x80) {
            length = first;
        } else {
            std::size_t const count = first & 0x7F;
            if (count == 0 || count > 3 || pos + count > m_size) return false; // keys stay far below 16 MiB
            if (m_data[pos] == 0) return false;                                 // not minimal
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | m_data[pos++];
            if (length < 0x80) return false; // the short form was required
        }
        if (length > m_size - pos) return false;
        value = m_data + pos;
        m_pos = pos + length;
        return true;
    }

    bool readExact(uint8_t tag, std::size_t expected, uint8_t const*& value) {
        std::size_t length = 0;
        return read(tag, value, length) && length == expected;
    }

    uint8_t const* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    uint8_t const* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_pos = 0;
};

void appendLength(std::vector<uint8_t>& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else if (length < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    }
}

void appendElement(std::vector<uint8_t>& out, uint8_t tag, uint8_t const* value, std::size_t length) {
    out.push_back(tag);
    appendLength(out, length);
    out.insert(out.end(), value, value + length);
}

void wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

std::vector<uint8_t> algorithmIdentifier() {
    std::vector<uint8_t> oid;
    appendElement(oid, kTagOid, kAlgorithmOid, sizeof kAlgorithmOid);
    std::vector<uint8_t> out;
    appendElement(out, kTagSequence, oid.data(), oid.size());
    return out;
}

// The AlgorithmIdentifier of ML-DSA-65: the OID and no parameters.
bool readAlgorithm(Der& outer) {
    Der algorithm(nullptr, 0);
    if (!outer.read(kTagSequence, algorithm)) return false;
    uint8_t const* oid = nullptr;
    if (!algorithm.readExact(kTagOid, sizeof kAlgorithmOid, oid)) return false;
    return std::memcmp(oid, kAlgorithmOid, sizeof kAlgorithmOid) == 0 && algorithm.atEnd();
}

bool fromExpanded(uint8_t const* expanded, PrivateKey& key) {
    key.publicKey.assign(kPublicKeyBytes, 0);
    if (!publicKeyFromPrivateKey(expanded, key.publicKey.data())) return false;
    key.expanded.assign(expanded, kPrivateKeyBytes);
    return true;
}

void clearKey(PrivateKey& key) {
    key.seed.clear();
    key.expanded.clear();
    key.publicKey.clear();
}

int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

bool privateKeyFromSeed(uint8_t const* seed, std::size_t length, PrivateKey& key) {
    clearKey(key);
    if (seed == nullptr || length != kSeedBytes) return false;
    key.seed.assign(seed, kSeedBytes);
    key.expanded = SecretBytes(kPrivateKeyBytes);
    key.publicKey.assign(kPublicKeyBytes, 0);
    if (!keyPairFromSeed(seed, key.publicKey.data(), key.expanded.data())) {
        clearKey(key);
        return false;
    }
    return true;
}

bool readPrivateKeyDer(uint8_t const* der, std::size_t length, PrivateKey& key, PrivateKeyFormE* form) {
    clearKey(key);
    if (der == nullptr) return false;
    Der top(der, length);
    Der info(nullptr, 0);
    if (!top.read(kTagSequence, info) || !top.atEnd()) return false;
    // OneAsymmetricKey: version 0 (PKCS#8) or 1 (with an optional public key field).
    uint8_t const* version = nullptr;
    if (!info.readExact(kTagInteger, 1, version) || version[0] > 1) return false;
    if (!readAlgorithm(info)) return false;
    uint8_t const* privateValue = nullptr;
    std::size_t privateLength = 0;
    if (!info.read(kTagOctetString, privateValue, privateLength)) return false;
    uint8_t tag = 0;
    uint8_t const* attachedPublic = nullptr;
    std::size_t attachedPublicLength = 0;
    if (info.peek(tag) && tag == kTagAttributes) {
        Der attributes(nullptr, 0);
        if (!info.read(kTagAttributes, attributes)) return false;
    }
    if (info.peek(tag) && tag == kTagPublicKeyField) {
        if (version[0] != 1 || !info.read(kTagPublicKeyField, attachedPublic, attachedPublicLength)) return false;
    }
    if (!info.atEnd()) return false;

    Der inner(privateValue, privateLength);
    if (!inner.peek(tag)) return false;
    PrivateKeyFormE found;
    bool ok = false;
    if (tag == kTagSeedChoice) {
        uint8_t const* seed = nullptr;
        found = PrivateKeyFormE::Seed;
        ok = inner.readExact(kTagSeedChoice, kSeedBytes, seed) && inner.atEnd() &&
             privateKeyFromSeed(seed, kSeedBytes, key);
    } else if (tag == kTagOctetString) {
        uint8_t const* expanded = nullptr;
        found = PrivateKeyFormE::Expanded;
        ok = inner.readExact(kTagOctetString, kPrivateKeyBytes, expanded) && inner.atEnd() &&
             fromExpanded(expanded, key);
    } else if (tag == kTagSequence) {
        Der both(nullptr, 0);
        uint8_t const* seed = nullptr;
        uint8_t const* expanded = nullptr;
        found = PrivateKeyFormE::Both;
        ok = inner.read(kTagSequence, both) && inner.atEnd() && both.readExact(kTagOctetString, kSeedBytes, seed) &&
             both.readExact(kTagOctetString, kPrivateKeyBytes, expanded) && both.atEnd() &&
             privateKeyFromSeed(seed, kSeedBytes, key) &&
             constantTimeEqual(key.expanded.data(), key.expanded.size(), expanded, kPrivateKeyBytes);
    } else {
        return false;
    }
    if (ok && attachedPublic != nullptr) {
        // A BIT STRING: the unused-bits byte 0, then the key.
        ok = attachedPublicLength == kPublicKeyBytes + 1 && attachedPublic[0] == 0 &&
             std::memcmp(attachedPublic + 1, key.publicKey.data(), kPublicKeyBytes) == 0;
    }
    if (!ok) {
        clearKey(key);
        return false;
    }
    if (form != nullptr) *form = found;
    return true;
}

bool readPublicKeyDer(uint8_t const* der, std::size_t length, std::vector<uint8_t>& publicKey) {
    publicKey.clear();
    if (der == nullptr) return false;
    Der top(der, length);
    Der info(nullptr, 0);
    if (!top.read(kTagSequence, info) || !top.atEnd()) return false;
    if (!readAlgorithm(info)) return false;
    uint8_t const* bits = nullptr;
    if (!info.readExact(kTagBitString, kPublicKeyBytes + 1, bits) || !info.atEnd() || bits[0] != 0) return false;
    publicKey.assign(bits + 1, bits + 1 + kPublicKeyBytes);
    return true;
}

SecretBytes writePrivateKeyDer(PrivateKey const& key) {
    if (key.seed.size() != kSeedBytes || key.expanded.size() != kPrivateKeyBytes) return SecretBytes();
    std::vector<uint8_t> both;
    appendElement(both, kTagOctetString, key.seed.data(), kSeedBytes);
    appendElement(both, kTagOctetString, key.expanded.data(), kPrivateKeyBytes);
    std::vector<uint8_t> choice;
    appendElement(choice, kTagSequence, both.data(), both.size());
    std::vector<uint8_t> info;
    uint8_t const version = 0;
    appendElement(info, kTagInteger, &version, 1);
    std::vector<uint8_t> const algorithm = algorithmIdentifier();
    info.insert(info.end(), algorithm.begin(), algorithm.end());
    appendElement(info, kTagOctetString, choice.data(), choice.size());
    std::vector<uint8_t> out;
    appendElement(out, kTagSequence, info.data(), info.size());
    SecretBytes result(out.data(), out.size());
    wipe(both);
    wipe(choice);
    wipe(info);
    wipe(out);
    return result;
}

std::vector<uint8_t> writePublicKeyDer(std::vector<uint8_t> const& publicKey) {
    if (publicKey.size() != kPublicKeyBytes) return {};
    std::vector<uint8_t> info = algorithmIdentifier();
    std::vector<uint8_t> bits;
    bits.reserve(kPublicKeyBytes + 1);
    bits.push_back(0);
    bits.insert(bits.end(), publicKey.begin(), publicKey.end());
    appendElement(info, kTagBitString, bits.data(), bits.size());
    std::vector<uint8_t> out;
    appendElement(out, kTagSequence, info.data(), info.size());
    return out;
}

bool readPemBlock(std::string_view text, std::string_view label, SecretBytes& der) {
    der.clear();
    std::string const begin = "-----BEGIN " + std::string(label) + "-----";
    std::string const end = "-----END " + std::string(label) + "-----";
    std::size_t const start = text.find(begin);
    if (start == std::string_view::npos) return false;
    std::size_t const bodyStart = start + begin.size();
    std::size_t const stop = text.find(end, bodyStart);
    if (stop == std::string_view::npos) return false;
    std::string_view body = text.substr(bodyStart, stop - bodyStart);
    // Line breaks (LF or CRLF) and trailing blanks around the body's lines are the armour's own.
    std::string compact;
    compact.reserve(body.size());
    for (char c : body) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        compact.push_back(c);
    }
    std::vector<uint8_t> bytes = base64Decode(compact);
    OPENSSL_cleanse(compact.data(), compact.size());
    if (bytes.empty()) return false;
    der.assign(bytes.data(), bytes.size());
    wipe(bytes);
    return true;
}

std::string writePemBlock(std::string_view label, uint8_t const* der, std::size_t length) {
    std::string const body = base64Encode(der, length);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t pos = 0; pos < body.size(); pos += 64) {
        out.append(body, pos, 64);
        out.push_back('\n');
    }
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

bool readPrivateKeyPem(std::string_view text, PrivateKey& key) {
    clearKey(key);
    SecretBytes der;
    return readPemBlock(text, "PRIVATE KEY", der) && readPrivateKeyDer(der.data(), der.size(), key);
}

bool readPublicKeyPem(std::string_view text, std::vector<uint8_t>& publicKey) {
    publicKey.clear();
    SecretBytes der;
    return readPemBlock(text, "PUBLIC KEY", der) && readPublicKeyDer(der.data(), der.size(), publicKey);
}

std::string writePrivateKeyPem(PrivateKey const& key) {
    SecretBytes const der = writePrivateKeyDer(key);
    if (der.empty()) return std::string();
    return writePemBlock("PRIVATE KEY", der.data(), der.size());
}

std::string writePublicKeyPem(std::vector<uint8_t> const& publicKey) {
    std::vector<uint8_t> const der = writePublicKeyDer(publicKey);
    if (der.empty()) return std::string();
    return writePemBlock("PUBLIC KEY", der.data(), der.size());
}

std::string base64Encode(uint8_t const* data, std::size_t length) {
    static char const kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t const v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (length - i == 1) {
        uint32_t const v = uint32_t{data[i]} << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (length - i == 2) {
        uint32_t const v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::vector<uint8_t> base64Decode(std::string_view text, bool lineBreaks) {
    std::string compact;
    if (lineBreaks) {
        for (char c : text)
            if (c != '\n' && c != '\r') compact.push_back(c);
        text = compact;
    }
    std::vector<uint8_t> out;
    if (text.size() % 4 != 0) return out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool const last = i + 4 == text.size();
        int const a = decodeChar(text[i]);
        int const b = decodeChar(text[i + 1]);
        if (a < 0 || b < 0) return {};
        int padding = 0;
        if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        int const c = padding >= 2 ? 0 : decodeChar(text[i + 2]);
        int const d = padding >= 1 ? 0 : decodeChar(text[i + 3]);
        if (c < 0 || d < 0) return {};
        // Canonical only: the bits that padding leaves unused must be zero, so one byte string
        // has one text.
        if ((padding == 2 && (b & 0x0F) != 0) || (padding == 1 && (c & 0x03) != 0)) return {};
        uint32_t const v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (padding < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (padding < 1) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

} // namespace mldsa
