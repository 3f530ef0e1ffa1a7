// DESFire cards: the queue the cloud client takes them from, the verdicts, the queue's bound and
// the APDU pass-through without a TWN4 reader.

#include "rfid_manager_fixture.h"

namespace {

using qelt::cp::InternalId;
using qelt::cp::RegisteredCP;
using PendingVerification = qelt::rfid::RFIDManager::PendingVerification;
using Pricing = qelt::cp::RegisteredCP::SessionPricing;
using nlohmann::json;

class RFIDDesfireTest : public qelt::test::RFIDStation {
protected:
    void SetUp() override
    {
        RFIDStation::SetUp();
        setDesfire(true);
        drain();
    }

    static RegisteredCP record(InternalId id)
    {
        RegisteredCP copy;
        qelt::test::withRecord(id, [&copy](RegisteredCP& stored) { copy = stored; });
        return copy;
    }
};

// A tap is queued and answered with "rfid_card_pending" at once; nothing else happens until the
// verdict. The queue is first in, first out, and a requeued card comes out next.
TEST_F(RFIDDesfireTest, QueueOrder)
{
    InternalId const cp = addCP(0);
    connectCar(cp);
    ASSERT_TRUE(tap("DF:04D00001"));
    ASSERT_TRUE(tap("DF:04D00002"));
    EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson("04D00001"), pendingJson("04D00002")}));
    EXPECT_FALSE(qelt::test::storedStatus(cp).authorized.get());

    PendingVerification first;
    ASSERT_TRUE(manager().getPendingServerVerification(first));
    EXPECT_EQ(first.uid, "04D00001");
    EXPECT_TRUE(first.desfire);
    manager().requeuePendingVerification(first);
    PendingVerification next;
    ASSERT_TRUE(manager().getPendingServerVerification(next));
    EXPECT_EQ(next.uid, "04D00001");
    ASSERT_TRUE(manager().getPendingServerVerification(next));
    EXPECT_EQ(next.uid, "04D00002");
    EXPECT_FALSE(manager().getPendingServerVerification(next));
    EXPECT_EQ(next.uid, "04D00002");
    EXPECT_TRUE(cardEvents().empty());
}

// Verdicts: a positive one authorizes the waiting car and hands it the cap; pricing without a cap,
// kWh price, session fee or currency applies nothing; two waiting cars are an ambiguous target; a
// negative verdict is "server_rejected".
TEST_F(RFIDDesfireTest, Verdicts)
{
    // cap of 5000 Wh, one car
    InternalId const a = addCP(0, 1);
    connectCar(a);
    ASSERT_TRUE(tap("DF:04D10001"));
    cardEvents();
    manager().handleServerVerificationResult(stl::String("04D10001"), true, stl::Optional<unsigned long>(5000ul),
                                             Pricing());
    EXPECT_EQ(cardEvents(), (std::vector<json>{acceptedJson("04D10001", {a})}));
    EXPECT_EQ(drainWs().back(), acceptedJson("04D10001", {a}));
    EXPECT_TRUE(qelt::test::storedStatus(a).authorized.get());
    EXPECT_EQ(record(a).authorizedBy, qelt::cp::common::AuthorizedByE::RFID);
    EXPECT_EQ(record(a).sessionEnergyCapWh, 5000u);
    core().unregisterCP(a);

    // only an occupancy fee
    InternalId const b = addCP(1, 2);
    connectCar(b);
    ASSERT_TRUE(tap("DF:04D10002"));
    cardEvents();
    Pricing occupancy;
    occupancy.fee_occupancy_after_charging_done = 0.5f;
    manager().handleServerVerificationResult(stl::String("04D10002"), true, stl::Optional<unsigned long>(), occupancy);
    EXPECT_EQ(cardEvents(), (std::vector<json>{acceptedJson("04D10002", {b})}));
    EXPECT_FALSE(record(b).pricing.fee_occupancy_after_charging_done.hasValue());
    EXPECT_EQ(record(b).sessionEnergyCapWh, RegisteredCP::kNoEnergyCapWh);

    // two cars waiting
    InternalId const c = addCP(2, 3);
    InternalId const d = addCP(3, 4);
    connectCar(c);
    connectCar(d);
    ASSERT_TRUE(tap("DF:04D10003"));
    cardEvents();
    manager().handleServerVerificationResult(stl::String("04D10003"), true, stl::Optional<unsigned long>(), Pricing());
    EXPECT_EQ(cardEvents(), (std::vector<json>{rejectedJson("04D10003", "ambiguous_target")}));

    // negative
    ASSERT_TRUE(tap("DF:04D10004"));
    cardEvents();
    manager().handleServerVerificationResult(stl::String("04D10004"), false, stl::Optional<unsigned long>(), Pricing());
    EXPECT_EQ(cardEvents(), (std::vector<json>{rejectedJson("04D10004", "server_rejected")}));
    EXPECT_FALSE(qelt::test::storedStatus(c).authorized.get());
    EXPECT_FALSE(qelt::test::storedStatus(d).authorized.get());
}

// A verdict for a card that was never queued (or was answered already) is ignored: nothing is
// authorized and no event is emitted.
TEST_F(RFIDDesfireTest, VerdictWithoutQueuedCardIsIgnored)
{
    InternalId const cp = addCP(0);
    connectCar(cp);
    manager().handleServerVerificationResult(stl::String("04D20001"), true, stl::Optional<unsigned long>(), Pricing());
    EXPECT_TRUE(cardEvents().empty());
    EXPECT_FALSE(qelt::test::storedStatus(cp).authorized.get());

    ASSERT_TRUE(tap("DF:04D20002"));
    manager().handleServerVerificationResult(stl::String("04D20002"), false, stl::Optional<unsigned long>(), Pricing());
    cardEvents();
    manager().handleServerVerificationResult(stl::String("04D20002"), true, stl::Optional<unsigned long>(), Pricing());
    EXPECT_TRUE(cardEvents().empty());
    EXPECT_FALSE(qelt::test::storedStatus(cp).authorized.get());
    // The answered card left the queue with its verdict.
    PendingVerification entry;
    EXPECT_FALSE(manager().getPendingServerVerification(entry));
    // Nor can a card be put back that was not taken.
    manager().requeuePendingVerification(PendingVerification{stl::String("04D20003"), true});
    EXPECT_FALSE(manager().getPendingServerVerification(entry));
}

// The queue is bounded: with the cloud not taking cards, a tap beyond the bound is refused at once
// ("not_found", as for an unreachable central system) and not queued.
TEST_F(RFIDDesfireTest, QueueIsBounded)
{
    auto const bound = qelt::rfid::RFIDManager::kMaxPendingVerifications;
    for (std::size_t i = 0; i < bound; ++i) {
        std::string const text = "DF:04E" + std::to_string(100000 + i);
        ASSERT_TRUE(tap(text.c_str()));
    }
    cardEvents();
    ASSERT_TRUE(tap("DF:04FULL01"));
    EXPECT_EQ(cardEvents(), (std::vector<json>{rejectedJson("04FULL01", "not_found")}));
    std::size_t taken = 0;
    PendingVerification entry;
    while (manager().getPendingServerVerification(entry)) {
        EXPECT_NE(entry.uid, "04FULL01");
        ++taken;
    }
    EXPECT_EQ(taken, bound);
}

// Without a TWN4 reader there is nothing to exchange APDUs with.
TEST_F(RFIDDesfireTest, NoReaderForApdus)
{
    qelt::test::LogCapture log;
    std::vector<uint8_t> response;
    EXPECT_FALSE(manager().exchangeAPDU({0x90, 0x60, 0x00, 0x00, 0x00}, response));
    EXPECT_TRUE(log.has("No Elatec TWN4 reader available for APDU exchange"));
}

// With DESFire handling off a DESFire card is a card of the station's list, found without "DF:".
TEST_F(RFIDDesfireTest, DisabledMeansLocalLookup)
{
    setDesfire(false);
    ASSERT_EQ(addCard({"04D30001"}), stl::ErrorE::Ok);
    InternalId const cp = addCP(0);
    connectCar(cp);
    drain();
    ASSERT_TRUE(tap("DF:04D30001"));
    EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson("04D30001"), acceptedJson("04D30001", {cp})}));
    PendingVerification entry;
    EXPECT_FALSE(manager().getPendingServerVerification(entry));
}

} // namespace
