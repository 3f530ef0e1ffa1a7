// The stack's X.509 helpers over OpenSSL: digests, keys, signing requests and certificates
// (made by the openssl command for the test).

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "central_system.h"
#include "ocpp/x509/certificate.h"
#include "ocpp/x509/certificate_request.h"
#include "ocpp/x509/private_key.h"
#include "ocpp/x509/sha2.h"
#include "../ocpp16_test_support.h"

using namespace ocpp::x509;

namespace {

std::string readFile(std::string const& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// The digests of "abc" are the published FIPS 180-2 test vectors.
TEST(X509Sha2, KnownVectors)
{
    struct Case {
        Sha2::Type type;
        char const* hex;
    } const cases[] = {
        {Sha2::Type::SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Sha2::Type::SHA384,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {Sha2::Type::SHA512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (auto const& c : cases) {
        Sha2 sha(c.type);
        ASSERT_TRUE(sha.compute("abc", 3));
        EXPECT_EQ(sha.resultString(), c.hex);
        // In pieces, the same.
        ASSERT_TRUE(sha.update("a", 1) && sha.update("bc", 2) && sha.finalize());
        EXPECT_EQ(sha.resultString(), c.hex);
    }
}

// A saved key is readable by its owner only, even for an instant; a link planted at the target
// is replaced rather than followed; the passphrase protects it.
TEST(X509PrivateKey, SavedOwnerOnlyAndNeverThroughALink)
{
    std::string const dir = ocpp16test::makeScratchDir();
    ASSERT_FALSE(dir.empty());
    PrivateKey key(PrivateKey::Type::EC, "prime256v1");
    ASSERT_TRUE(key.isValid());
    std::string const victim = dir + "/victim.txt";
    std::ofstream(victim) << "keep me";
    std::string const path = dir + "/cp.key";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);

    ::umask(0);
    ASSERT_TRUE(key.save(path, "secret-pass"));
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(victim), "keep me");

    std::string const pem = readFile(path);
    EXPECT_NE(pem.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(PrivateKey(pem, "secret-pass").isValid());
    EXPECT_FALSE(PrivateKey(pem, "wrong").isValid());
    EXPECT_EQ(PrivateKey(pem, "secret-pass").publicPem(), key.publicPem());
    // A directory that does not exist: nothing written, false.
    EXPECT_FALSE(key.save(dir + "/missing/cp.key"));
    ocpp16test::removeScratchDir(dir);
}

// A signing request carries the subject and the key's public half and is signed by that key; a
// field the name cannot hold (a country of more than two letters) is left out.
TEST(X509CertificateRequest, SubjectAndSignature)
{
    PrivateKey key(PrivateKey::Type::EC, "prime256v1");
    CertificateRequest::Subject subject;
    subject.country = "CZ";
    subject.organization = "Operator";
    subject.commonName = "SN-0001";
    CertificateRequest csr(subject, key);
    ASSERT_TRUE(csr.isValid());
    BIO* bio = BIO_new_mem_buf(csr.pem().data(), static_cast<int>(csr.pem().size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, static_cast<EVP_PKEY*>(key.native())), 1);
    char line[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(req), line, sizeof(line));
    EXPECT_STREQ(line, "/C=CZ/O=Operator/CN=SN-0001");
    X509_REQ_free(req);
    BIO_free(bio);

    subject.country = "Czech Republic";
    CertificateRequest lenient(subject, key);
    ASSERT_TRUE(lenient.isValid());
    EXPECT_EQ(lenient.pem().find("Czech"), std::string::npos);
}

// Certificates: the subject, serial and validity read back; a chain text keeps every block; the
// verification holds against the issuing root only, and not for an expired certificate; text
// that is anything but certificate blocks is refused.
TEST(X509Certificate, ParsesAndVerifies)
{
    qelt::test::TestCertificates certs;
    ASSERT_TRUE(certs.create("CP1")) << certs.error();
    Certificate const ca(readFile(certs.caCert()));
    Certificate const otherCa(std::filesystem::path(certs.otherCaCert()));
    Certificate const client(readFile(certs.clientCert()));
    Certificate const expired(readFile(certs.expiredCert()));
    ASSERT_TRUE(ca.isValid() && otherCa.isValid() && client.isValid() && expired.isValid());

    EXPECT_EQ(client.commonName(), "CP1");
    EXPECT_NE(client.subjectString().find("CN = CP1"), std::string::npos) << client.subjectString();
    EXPECT_NE(client.issuerString().find("Qelt Test CA"), std::string::npos);
    EXPECT_TRUE(ca.isSelfSigned());
    EXPECT_TRUE(ca.isCa());
    EXPECT_FALSE(client.isCa());
    EXPECT_LT(client.validityFrom(), client.validityTo());
    EXPECT_FALSE(client.serialNumberHexString().empty());
    EXPECT_EQ(client.serialNumberHexString().find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_TRUE(client.verify({ca}));
    EXPECT_TRUE(client.verify({otherCa, ca}));
    EXPECT_FALSE(client.verify({otherCa}));
    EXPECT_FALSE(client.verify({}));
    EXPECT_FALSE(expired.verify({ca}));

    Certificate const chain(client.pem() + ca.pem());
    ASSERT_TRUE(chain.isValid());
    EXPECT_EQ(chain.certificateChain().size(), 2u);
    EXPECT_EQ(chain.certificateChain()[1].commonName(), "Qelt Test CA");
    EXPECT_EQ(chain.commonName(), "CP1");

    // The issuer hashes of OCPP: SHA-256 over the issuer name's DER and the key bits.
    Sha2 sha;
    auto const der = ca.issuerNameDer();
    ASSERT_TRUE(sha.compute(der.data(), der.size()));
    EXPECT_EQ(sha.resultString().size(), 64u);
    EXPECT_EQ(ca.issuerNameDer(), client.issuerNameDer());

    for (std::string const& bad : {std::string(), std::string("not a certificate"), client.pem() + "trailing",
                                  std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                                  "junk" + client.pem()}) {
        EXPECT_FALSE(Certificate(bad).isValid()) << bad;
    }
}
