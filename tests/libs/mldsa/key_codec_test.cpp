#include "mldsa/key_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "mldsa_peer.h"
#include "support/peer_requirement.h"

namespace {

using qelt::test::fromHex;
using qelt::test::toHex;
using Bytes = std::vector<uint8_t>;

// DER made by `openssl asn1parse -genconf` from a text description of the ASN.1, so the
// fixtures do not come from the code under test.
class DerFixture {
public:
    DerFixture() {
        char dir[] = "/tmp/qelt-mldsa-der-XXXXXX";
        if (mkdtemp(dir) != nullptr) m_dir = dir;
    }
    ~DerFixture() {
        if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    Bytes der(std::string const& description) {
        std::string const conf = m_dir + "/key.cnf";
        std::string const out = m_dir + "/key.der";
        std::ofstream(conf) << description;
        std::string const command = "openssl asn1parse -genconf '" + conf + "' -out '" + out + "' -noout >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return Bytes();
        std::ifstream in(out, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // PEM armour around `openssl base64` of the DER (64 columns).
    std::string pem(std::string const& label, Bytes const& der) {
        std::string const file = m_dir + "/armour.der";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(der.data()), der.size());
        FILE* pipe = popen(("openssl base64 -in '" + file + "'").c_str(), "r");
        std::string body;
        char buffer[4096];
        std::size_t n;
        while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) body.append(buffer, n);
        if (pipe != nullptr) pclose(pipe);
        return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
    }

private:
    std::string m_dir;
};

std::string const kAlgorithm = "[alg]\noid=OID:2.16.840.1.101.3.4.3.18\n";

std::string pkcs8(std::string const& keyField, std::string const& extraSections = "", std::string const& alg = kAlgorithm,
                  std::string const& version = "0") {
    return "asn1=SEQUENCE:pkcs8\n[pkcs8]\nversion=INTEGER:" + version + "\nalg=SEQUENCE:alg\nkey=" + keyField + "\n" + alg +
           extraSections;
}

std::string seedOnly(std::string const& seedHex) { return pkcs8("OCTWRAP,IMPLICIT:0C,FORMAT:HEX,OCTETSTRING:" + seedHex); }
std::string expandedOnly(std::string const& skHex) { return pkcs8("OCTWRAP,FORMAT:HEX,OCTETSTRING:" + skHex); }
std::string both(std::string const& seedHex, std::string const& skHex) {
    return pkcs8("OCTWRAP,SEQUENCE:both", "[both]\nseed=FORMAT:HEX,OCTETSTRING:" + seedHex +
                                              "\nexpanded=FORMAT:HEX,OCTETSTRING:" + skHex + "\n");
}
std::string spki(std::string const& pkHex, std::string const& alg = kAlgorithm) {
    return "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=FORMAT:HEX,BITSTRING:" + pkHex + "\n" + alg;
}

Bytes seedOf(int i) {
    Bytes seed(32);
    for (int j = 0; j < 32; ++j) seed[j] = static_cast<uint8_t>(i * 29 + j * 7);
    return seed;
}

struct NobleKey {
    std::string seed, publicKey, secretKey;
};

std::vector<NobleKey> nobleKeys(int count) {
    nlohmann::json request;
    request["keys"] = nlohmann::json::array();
    for (int i = 0; i < count; ++i) request["keys"].push_back({{"seed", toHex(seedOf(i))}});
    nlohmann::json const answer = qelt::test::runMldsaPeer(request);
    std::vector<NobleKey> keys;
    if (!answer.is_object()) return keys;
    for (int i = 0; i < count; ++i)
        keys.push_back({toHex(seedOf(i)), answer["keys"][i]["publicKey"].get<std::string>(),
                        answer["keys"][i]["secretKey"].get<std::string>()});
    return keys;
}

bool loads(std::string const& pem, mldsa::PrivateKey& key) { return mldsa::readPrivateKeyPem(pem, key); }

} // namespace

// Each private-key form and the public key of OpenSSL's ML-DSA encoding load to the keys the
// seed gives, and our writer produces the seed-and-expanded form and the SPKI byte for byte.
TEST(MlDsaKeyCodecTest, FormsOfNobleKeysLoadAndWriteBack) {
    std::string const why = qelt::test::mldsaPeerUnavailable();
    if (!why.empty()) QELT_MISSING_PEER(why);
    std::vector<NobleKey> const keys = nobleKeys(3);
    ASSERT_EQ(keys.size(), 3u);
    DerFixture fx;
    for (auto const& k : keys) {
        SCOPED_TRACE(k.seed);
        Bytes const seedDer = fx.der(seedOnly(k.seed));
        Bytes const expandedDer = fx.der(expandedOnly(k.secretKey));
        Bytes const bothDer = fx.der(both(k.seed, k.secretKey));
        Bytes const spkiDer = fx.der(spki(k.publicKey));
        ASSERT_FALSE(seedDer.empty());
        ASSERT_FALSE(spkiDer.empty());
        struct Form {
            Bytes const& der;
            mldsa::PrivateKeyFormE form;
            bool hasSeed;
        };
        for (Form const& f : {Form{seedDer, mldsa::PrivateKeyFormE::Seed, true},
                              Form{expandedDer, mldsa::PrivateKeyFormE::Expanded, false},
                              Form{bothDer, mldsa::PrivateKeyFormE::Both, true}}) {
            mldsa::PrivateKey key;
            mldsa::PrivateKeyFormE form{};
            ASSERT_TRUE(mldsa::readPrivateKeyDer(f.der.data(), f.der.size(), key, &form));
            EXPECT_EQ(form, f.form);
            EXPECT_EQ(toHex(key.publicKey), k.publicKey);
            EXPECT_EQ(toHex(Bytes(key.expanded.data(), key.expanded.data() + key.expanded.size())), k.secretKey);
            EXPECT_EQ(key.seed.size(), f.hasSeed ? 32u : 0u);
            // The same through PEM armour.
            mldsa::PrivateKey fromPem;
            ASSERT_TRUE(loads(fx.pem("PRIVATE KEY", f.der), fromPem));
            EXPECT_EQ(fromPem.publicKey, key.publicKey);
        }
        Bytes publicKey;
        ASSERT_TRUE(mldsa::readPublicKeyPem(fx.pem("PUBLIC KEY", spkiDer), publicKey));
        EXPECT_EQ(toHex(publicKey), k.publicKey);

        mldsa::PrivateKey key;
        Bytes const seed = fromHex(k.seed);
        ASSERT_TRUE(mldsa::privateKeyFromSeed(seed.data(), seed.size(), key));
        mldsa::SecretBytes const written = mldsa::writePrivateKeyDer(key);
        EXPECT_EQ(Bytes(written.data(), written.data() + written.size()), bothDer);
        EXPECT_EQ(mldsa::writePublicKeyDer(key.publicKey), spkiDer);
        EXPECT_EQ(mldsa::writePrivateKeyPem(key), fx.pem("PRIVATE KEY", bothDer));
        EXPECT_EQ(mldsa::writePublicKeyPem(key.publicKey), fx.pem("PUBLIC KEY", spkiDer));
    }
}

// What is not exactly an ML-DSA-65 key in one of its forms is refused, and leaves no key.
TEST(MlDsaKeyCodecTest, MalformedKeysAreRefused) {
    DerFixture fx;
    Bytes const seedA = seedOf(1), seedB = seedOf(2);
    mldsa::PrivateKey a, b;
    ASSERT_TRUE(mldsa::privateKeyFromSeed(seedA.data(), 32, a));
    ASSERT_TRUE(mldsa::privateKeyFromSeed(seedB.data(), 32, b));
    std::string const aSeed = toHex(seedA);
    std::string const aSk = toHex(Bytes(a.expanded.data(), a.expanded.data() + a.expanded.size()));
    std::string const bSk = toHex(Bytes(b.expanded.data(), b.expanded.data() + b.expanded.size()));
    std::string badTr = aSk;
    badTr[64 * 2] = badTr[64 * 2] == '0' ? '1' : '0'; // first byte of tr
    std::string const otherOid = "[alg]\noid=OID:2.16.840.1.101.3.4.3.17\n";
    std::string const withNull = "[alg]\noid=OID:2.16.840.1.101.3.4.3.18\nparams=NULL\n";
    struct Case {
        char const* name;
        std::string description;
    };
    Case const cases[] = {
        {"both with another key's expanded form", both(aSeed, bSk)},
        {"expanded form with a wrong tr", expandedOnly(badTr)},
        {"seed of 31 bytes", seedOnly(aSeed.substr(2))},
        {"expanded form one byte short", expandedOnly(aSk.substr(2))},
        {"ML-DSA-44 algorithm", pkcs8("OCTWRAP,IMPLICIT:0C,FORMAT:HEX,OCTETSTRING:" + aSeed, "", otherOid)},
        {"algorithm with parameters", pkcs8("OCTWRAP,IMPLICIT:0C,FORMAT:HEX,OCTETSTRING:" + aSeed, "", withNull)},
        {"version 2", pkcs8("OCTWRAP,IMPLICIT:0C,FORMAT:HEX,OCTETSTRING:" + aSeed, "", kAlgorithm, "2")},
        {"seed as a plain octet string", pkcs8("OCTWRAP,FORMAT:HEX,OCTETSTRING:" + aSeed)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes const der = fx.der(c.description);
        ASSERT_FALSE(der.empty());
        mldsa::PrivateKey key = a;
        EXPECT_FALSE(mldsa::readPrivateKeyDer(der.data(), der.size(), key));
        EXPECT_TRUE(key.expanded.empty());
        EXPECT_TRUE(key.publicKey.empty());
    }
    // A valid DER key followed by a stray byte.
    Bytes der = fx.der(seedOnly(aSeed));
    ASSERT_TRUE(mldsa::readPrivateKeyDer(der.data(), der.size(), a));
    der.push_back(0);
    EXPECT_FALSE(mldsa::readPrivateKeyDer(der.data(), der.size(), a));
    // Public keys: another algorithm, one byte short, unused bits.
    std::string const pkHex = toHex(b.publicKey);
    for (std::string const& description :
         {spki(pkHex, otherOid), spki(pkHex.substr(2)),
          std::string("asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=FORMAT:HEX,OCTETSTRING:") + pkHex + "\n" +
              kAlgorithm}) {
        Bytes const spkiDer = fx.der(description);
        ASSERT_FALSE(spkiDer.empty());
        Bytes publicKey{1, 2, 3};
        EXPECT_FALSE(mldsa::readPublicKeyDer(spkiDer.data(), spkiDer.size(), publicKey));
        EXPECT_TRUE(publicKey.empty());
    }
}

// PEM blocks are found inside other text, with CRLF lines; a broken body is refused.
TEST(MlDsaKeyCodecTest, PemBlocksInsideText) {
    mldsa::PrivateKey key;
    Bytes const seed = seedOf(4);
    ASSERT_TRUE(mldsa::privateKeyFromSeed(seed.data(), 32, key));
    std::string const pem = mldsa::writePrivateKeyPem(key);
    mldsa::PrivateKey loaded;
    EXPECT_TRUE(mldsa::readPrivateKeyPem("group key of site 7\n" + pem + "\ntrailing words", loaded));
    EXPECT_EQ(loaded.publicKey, key.publicKey);
    std::string crlf;
    for (char c : pem) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_TRUE(mldsa::readPrivateKeyPem(crlf, loaded));
    std::string broken = pem;
    broken[40] = '*';
    EXPECT_FALSE(mldsa::readPrivateKeyPem(broken, loaded));
    EXPECT_FALSE(mldsa::readPrivateKeyPem(pem.substr(0, pem.size() - 10), loaded)); // no END line
    Bytes publicKey;
    EXPECT_FALSE(mldsa::readPublicKeyPem(pem, publicKey)); // a private block is no public key
}

// Strict base64: the standard alphabet, "=" padding, canonical final bits, no line breaks.
TEST(MlDsaKeyCodecTest, StrictBase64) {
    struct Case {
        char const* text;
        char const* hex; // nullptr: refused
    };
    Case const cases[] = {
        {"", ""},         {"AA==", "00"},      {"AAE=", "0001"},   {"AAEC", "000102"}, {"/+8=", "ffef"},
        {"AA=", nullptr}, {"AA", nullptr},     {"A===", nullptr},  {"AA=A", nullptr},  {"AA==AAAA", nullptr},
        {"AB==", nullptr}, {"AAF=", nullptr},
        {"AA\nA", nullptr}, {"AAE=\n", nullptr}, {"-_8=", nullptr}, {"AA A", nullptr},
    };
    for (auto const& c : cases) {
        Bytes const decoded = mldsa::base64Decode(c.text);
        if (c.hex == nullptr)
            EXPECT_TRUE(decoded.empty()) << c.text;
        else
            EXPECT_EQ(toHex(decoded), c.hex) << c.text;
    }
    Bytes const bytes{0xde, 0xad, 0xbe, 0xef, 0x01};
    EXPECT_EQ(mldsa::base64Encode(bytes.data(), bytes.size()), "3q2+7wE=");
    EXPECT_EQ(mldsa::base64Decode("3q2\n+7wE=", true), bytes);
}
