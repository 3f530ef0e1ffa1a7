#include "qelt/coordination/pq_authenticator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mldsa/key_codec.h"

// Signing and verification from four threads at once (the coordination worker, the websocket
// thread and HTTP threads share one authenticator): every signature verifies, none is torn.
TEST(PQAuthenticatorConcurrencyTest, FourThreadsSignAndVerify) {
    uint8_t seed[32] = {9};
    mldsa::PrivateKey key;
    ASSERT_TRUE(mldsa::privateKeyFromSeed(seed, 32, key));
    std::string const pem = mldsa::writePrivateKeyPem(key);
    qelt::coordination::PQAuthenticator auth;
    ASSERT_TRUE(auth.loadKeyFromString(stl::String(pem.c_str(), pem.size())));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&auth, &failures, t] {
            for (int i = 0; i < 15; ++i) {
                if (t % 2 == 0) {
                    stl::String const challenge = auth.generateChallenge();
                    if (!auth.verifyResponse(challenge, auth.signChallenge(challenge))) ++failures;
                } else {
                    uint8_t const message[] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 7};
                    std::vector<uint8_t> sig;
                    stl::LockGuard<stl::Mutex> lock(auth.mutex());
                    if (!auth.hasPrivateKeyLocked() || !auth.signData(message, sizeof message, sig) ||
                        !auth.verifyData(message, sizeof message, sig))
                        ++failures;
                }
                if (!auth.hasPublicKey()) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}
