// The road of a tapped card through the real charging-point core: every outcome of the decision
// (station list, OCPP, rejection reasons, in flight, in use, ambiguous target), the reader text
// forms, repeat suppression, the events on the manager's source and to the websocket clients.

#include <thread>

#include "rfid_manager_fixture.h"

namespace {

using qelt::TemporaryEffectE;
using qelt::cp::InternalId;
using qelt::protocol::IProtocolService;
using qelt::test::VendorCall;
using Result = IProtocolService::AuthorizeResultE;
using TokenType = IProtocolService::IdTokenTypeE;
using Source = qelt::cp::common::AuthorizedByE;
using nlohmann::json;

class RFIDCardFlowTest : public qelt::test::RFIDStation {};

int64_t nowUtcMs() { return stl::time::getUTCTimestamp().value(); }

// A known, valid card with OCPP off and one car waiting: pending, then accepted with that charging
// point under source rfid; the central system is not asked; the websocket clients see both events.
TEST_F(RFIDCardFlowTest, KnownCardAuthorizesTheWaitingCarLocally)
{
    registerOcpp();
    ASSERT_EQ(addCard({"04A1B2C3"}), stl::ErrorE::Ok);
    InternalId const cp = addCP(1);
    connectCar(cp);
    backend.clearCalls();

    ASSERT_TRUE(tap("04A1B2C3"));

    EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson("04A1B2C3"), acceptedJson("04A1B2C3", {cp})}));
    EXPECT_EQ(drainWs(), (std::vector<json>{pendingJson("04A1B2C3"), acceptedJson("04A1B2C3", {cp})}));
    auto const status = qelt::test::storedStatus(cp);
    EXPECT_TRUE(status.authorized.get());
    EXPECT_EQ(status.authorized_by.get(), Source::RFID);
    auto const calls = backend.calls(VendorCall::KindE::Authorize);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].source, Source::RFID);
    EXPECT_EQ(calls[0].token, "04A1B2C3");
    EXPECT_TRUE(ocpp.questions().empty());
    EXPECT_EQ(qelt::test::zoneTemporaryEffect(1), TemporaryEffectE::RFIDAccepted);
}

// What the central system's answer makes of a card, with OCPP forced ("enabled" without
// "ignore_offline_rfid_db", which defaults to true) or for a card the station does not know.
TEST_F(RFIDCardFlowTest, CentralSystemAnswers)
{
    struct Case {
        char const* name;
        bool known;
        bool registered;
        bool running;
        Result answer;
        char const* reason; // null: accepted under source ocpp
    };
    Case const cases[] = {
        {"known, accepted", true, true, true, Result::Accepted, nullptr},
        {"known, rejected although listed", true, true, true, Result::Rejected, "server_rejected"},
        {"unknown, accepted", false, true, true, Result::Accepted, nullptr},
        {"unknown, rejected", false, true, true, Result::Rejected, "server_rejected"},
        {"unknown, not connected", false, true, true, Result::CsmsUnavailable, "not_found"},
        {"unknown, service not running", false, true, false, Result::Accepted, "not_found"},
        {"unknown, no service", false, false, true, Result::Accepted, "not_found"},
    };
    setOcpp(true);
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const uid = "04C0DE0" + std::to_string(n++);
        if (c.known) {
            ASSERT_EQ(addCard({uid.c_str()}), stl::ErrorE::Ok);
        }
        if (c.registered) {
            registerOcpp();
        } else {
            unregisterOcpp();
        }
        ocpp.setRunning(c.running);
        ocpp.setAnswer(c.answer);
        InternalId const cp = addCP(0);
        connectCar(cp);
        size_t const asked = ocpp.questions().size();

        ASSERT_TRUE(tap(uid.c_str()));

        bool const askable = c.registered && c.running;
        EXPECT_EQ(ocpp.questions().size(), asked + (askable ? 1u : 0u));
        auto const status = qelt::test::storedStatus(cp);
        if (c.reason == nullptr) {
            EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson(uid.c_str()), acceptedJson(uid.c_str(), {cp})}));
            EXPECT_TRUE(status.authorized.get());
            EXPECT_EQ(status.authorized_by.get(), Source::OCPP);
        } else {
            EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson(uid.c_str()), rejectedJson(uid.c_str(), c.reason)}));
            EXPECT_FALSE(status.authorized.get());
            EXPECT_EQ(qelt::test::zoneTemporaryEffect(0), TemporaryEffectE::RFIDRejected);
        }
        core().unregisterCP(cp);
    }
}

// With "ignore_offline_rfid_db" false a listed card is granted from the list although OCPP is on.
TEST_F(RFIDCardFlowTest, ListedCardStaysLocalWhenTheListIsTrusted)
{
    setOcpp(true, false);
    registerOcpp().setAnswer(Result::Rejected);
    ASSERT_EQ(addCard({"04AA0001"}), stl::ErrorE::Ok);
    InternalId const cp = addCP(0);
    connectCar(cp);
    ASSERT_TRUE(tap("04AA0001"));
    EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson("04AA0001"), acceptedJson("04AA0001", {cp})}));
    EXPECT_TRUE(ocpp.questions().empty());
}

// The OCPP 2.0.1 service answers when no OCPP 1.6 service is registered.
TEST_F(RFIDCardFlowTest, FallsBackToTheSecondProtocolVersion)
{
    registerOcpp(qelt::protocol::ProtocolTypeE::Ocpp201);
    ASSERT_TRUE(tap("04BEEF01"));
    ASSERT_EQ(ocpp.questions().size(), 1u);
    EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson("04BEEF01"), acceptedJson("04BEEF01", {})}));
}

// A listed card that may not charge is refused at once, without asking anyone: "expired" for a past
// end of validity, "deactivated" for a suspended card (also when it is expired as well).
TEST_F(RFIDCardFlowTest, InvalidListedCards)
{
    registerOcpp();
    InternalId const cp = addCP(2);
    connectCar(cp);
    struct Case {
        CardSpec card;
        char const* reason;
    };
    int64_t const past = nowUtcMs() - 60000;
    Case const cases[] = {
        {{"04DEAD01", false, false, 0}, "deactivated"},
        {{"04DEAD02", true, true, past}, "expired"},
        {{"04DEAD03", false, true, past}, "deactivated"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.card.uid);
        ASSERT_EQ(addCard(c.card), stl::ErrorE::Ok);
        ASSERT_TRUE(tap(c.card.uid));
        EXPECT_EQ(cardEvents(), (std::vector<json>{rejectedJson(c.card.uid, c.reason)}));
        EXPECT_EQ(drainWs(), (std::vector<json>{rejectedJson(c.card.uid, c.reason)}));
        EXPECT_EQ(qelt::test::zoneTemporaryEffect(2), TemporaryEffectE::RFIDRejected);
    }
    EXPECT_FALSE(qelt::test::storedStatus(cp).authorized.get());
    EXPECT_TRUE(ocpp.questions().empty());
    EXPECT_TRUE(backend.calls(VendorCall::KindE::Authorize).empty());
}

// A card valid until a later time is still accepted.
TEST_F(RFIDCardFlowTest, CardBeforeItsEndOfValidityIsAccepted)
{
    ASSERT_EQ(addCard({"04F00D01", true, true, nowUtcMs() + 3600000}), stl::ErrorE::Ok);
    InternalId const cp = addCP(0);
    connectCar(cp);
    ASSERT_TRUE(tap("04F00D01"));
    EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson("04F00D01"), acceptedJson("04F00D01", {cp})}));
}

// Two cars waiting: a card cannot say which one it means.
TEST_F(RFIDCardFlowTest, TwoWaitingCarsAreAnAmbiguousTarget)
{
    ASSERT_EQ(addCard({"04AB0001"}), stl::ErrorE::Ok);
    InternalId const a = addCP(0, 1);
    InternalId const b = addCP(1, 2);
    connectCar(a);
    connectCar(b);
    ASSERT_TRUE(tap("04AB0001"));
    EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson("04AB0001"), rejectedJson("04AB0001", "ambiguous_target")}));
    EXPECT_FALSE(qelt::test::storedStatus(a).authorized.get());
    EXPECT_FALSE(qelt::test::storedStatus(b).authorized.get());
    EXPECT_EQ(qelt::test::zoneTemporaryEffect(0), TemporaryEffectE::RFIDRejected);
    EXPECT_EQ(qelt::test::zoneTemporaryEffect(1), TemporaryEffectE::RFIDRejected);
}

// No car yet: the card pre-authorizes the idle charging points, and the accepted event names them.
TEST_F(RFIDCardFlowTest, WithoutACarTheCardWaitsOnTheIdlePoints)
{
    ASSERT_EQ(addCard({"04AB0002"}), stl::ErrorE::Ok);
    InternalId const a = addCP(0, 1);
    InternalId const b = addCP(1, 2);
    ASSERT_TRUE(tap("04AB0002"));
    auto const seen = cardEvents();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["event"], "rfid_card_accepted");
    EXPECT_EQ(seen[1]["cp_internal_ids"].size(), 2u);
    EXPECT_TRUE(qelt::test::storedStatus(a).auth_pending.get());
    EXPECT_TRUE(qelt::test::storedStatus(b).auth_pending.get());

    // A second tap withdraws the pre-authorization.
    ASSERT_TRUE(tap("04AB0002"));
    EXPECT_EQ(cardEvents().size(), 1u);
    EXPECT_FALSE(qelt::test::storedStatus(a).auth_pending.get());
    EXPECT_FALSE(qelt::test::storedStatus(b).auth_pending.get());
}

// A second tap of the card that started a session stops it (accepted event naming the charging
// point, no pending event, nobody asked), whatever source the session runs under: with OCPP on,
// every card session is an OCPP one.
TEST_F(RFIDCardFlowTest, SecondTapStopsTheCardsSession)
{
    struct Case {
        char const* name;
        bool ocppOn;
        Source source;
    };
    Case const cases[] = {{"station list", false, Source::RFID}, {"central system", true, Source::OCPP}};
    registerOcpp();
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        setOcpp(c.ocppOn);
        std::string const uid = "04STOP0" + std::to_string(n++);
        ASSERT_EQ(addCard({uid.c_str()}), stl::ErrorE::Ok);
        InternalId const cp = addCP(3);
        connectCar(cp);
        ASSERT_TRUE(tap(uid.c_str()));
        ASSERT_EQ(qelt::test::storedStatus(cp).authorized_by.get(), c.source);
        startCharging(cp);
        cardEvents();
        backend.clearCalls();
        size_t const asked = ocpp.questions().size();

        ASSERT_TRUE(tap(uid.c_str()));

        EXPECT_EQ(cardEvents(), (std::vector<json>{acceptedJson(uid.c_str(), {cp})}));
        auto const stops = backend.calls(VendorCall::KindE::DeauthorizeById);
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].id, cp);
        EXPECT_FALSE(qelt::test::storedStatus(cp).authorized.get());
        EXPECT_EQ(ocpp.questions().size(), asked);
        EXPECT_EQ(qelt::test::zoneTemporaryEffect(3), TemporaryEffectE::RFIDAccepted);
        core().unregisterCP(cp);
    }
}

// A card held on the reader is reported on every read: one tap until it has been away for 1 s.
// The same card at another reader is a tap of its own.
TEST_F(RFIDCardFlowTest, RepeatedReadsAreOneTap)
{
    ASSERT_EQ(addCard({"04CAFE01"}), stl::ErrorE::Ok);
    InternalId const second = addVirtualReader();
    auto const r = reader();
    auto const other = reader(second);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(other, nullptr);
    InternalId const cp = addCP(0);
    connectCar(cp);
    cardEvents();

    ASSERT_TRUE(r->simulateScan(stl::String("04CAFE01")));
    for (int i = 0; i < 10; ++i) {
        clock.advance(stl::time::Millis(300));
        r->simulateScan(stl::String("04CAFE01"));
    }
    EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson("04CAFE01"), acceptedJson("04CAFE01", {cp})}));
    EXPECT_TRUE(qelt::test::storedStatus(cp).authorized.get());

    // 999 ms after the last read it is still the same tap.
    clock.advance(stl::time::Millis(999));
    r->simulateScan(stl::String("04CAFE01"));
    EXPECT_TRUE(cardEvents().empty());
    EXPECT_TRUE(qelt::test::storedStatus(cp).authorized.get());

    // At the other reader it is a new tap at once: it stops the session.
    other->simulateScan(stl::String("04CAFE01"));
    EXPECT_EQ(cardEvents(), (std::vector<json>{acceptedJson("04CAFE01", {cp})}));
    EXPECT_FALSE(qelt::test::storedStatus(cp).authorized.get());

    // Away from the first reader for 1000 ms: a new tap there too.
    clock.advance(stl::time::Millis(1000));
    r->simulateScan(stl::String("04CAFE01"));
    auto const seen = cardEvents();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], pendingJson("04CAFE01"));
}

// While the central system has not answered, further taps of the card change nothing; once it has
// answered, a tap is processed again.
TEST_F(RFIDCardFlowTest, TapWhileTheAnswerIsOutstandingIsIgnored)
{
    qelt::test::LogCapture log;
    registerOcpp().setAnswer(Result::Rejected);
    ocpp.hold();
    clock.advance(stl::time::Millis(2000));
    auto const r = reader();
    std::thread first([&] { r->simulateScan(stl::String("04FEED01")); });
    ASSERT_TRUE(ocpp.waitForWaiting(1));

    ASSERT_TRUE(tap("04FEED01"));
    EXPECT_TRUE(log.has("already in flight"));
    EXPECT_EQ(ocpp.questions().size(), 1u);

    ocpp.release();
    first.join();
    EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson("04FEED01"), rejectedJson("04FEED01", "server_rejected")}));

    ASSERT_TRUE(tap("04FEED01"));
    EXPECT_EQ(ocpp.questions().size(), 2u);
    EXPECT_EQ(cardEvents(), (std::vector<json>{pendingJson("04FEED01"), rejectedJson("04FEED01", "server_rejected")}));
}

// Reader text forms: "V:" marks a vicinity card (token type 1, prefix removed), "DF:" a DESFire card
// (looked up locally without its prefix while DESFire handling is off); a bare prefix is a UID.
TEST_F(RFIDCardFlowTest, ReaderTextForms)
{
    registerOcpp();
    struct Case {
        char const* text;
        char const* token;
        TokenType type;
    };
    Case const cases[] = {
        {"V:E0040150", "E0040150", TokenType::Iso15693},
        {"V:", "V:", TokenType::Iso14443},
        {"DF:", "DF:", TokenType::Iso14443},
        {"DF:04112233", "04112233", TokenType::Iso14443},
        {"df:04112244", "df:04112244", TokenType::Iso14443},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        size_t const before = ocpp.questions().size();
        ASSERT_TRUE(tap(c.text));
        auto const questions = ocpp.questions();
        ASSERT_EQ(questions.size(), before + 1);
        EXPECT_EQ(questions.back().idTag, c.token);
        EXPECT_EQ(questions.back().type, c.type);
        auto const seen = cardEvents();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], pendingJson(c.token));
    }
}

// Neither a tap during card learning nor one the database cannot check leads anywhere: no event,
// no authorization.
TEST_F(RFIDCardFlowTest, TapsThatEndWithoutEvent)
{
    ASSERT_EQ(addCard({"04ABCD01"}), stl::ErrorE::Ok);
    InternalId const cp = addCP(0);
    connectCar(cp);

    manager().cardLoadStart();
    ASSERT_TRUE(tap("04ABCD01"));
    EXPECT_TRUE(cardEvents().empty());
    EXPECT_EQ(manager().cardLoadStatus().serialize()["uid"], "04ABCD01");

    qelt::test::LogCapture log;
    qelt::test::ScratchStation::closeDatabase();
    ASSERT_TRUE(tap("04ABCD01"));
    EXPECT_TRUE(cardEvents().empty());
    EXPECT_TRUE(log.has("RFID card cannot be validated"));
    EXPECT_FALSE(log.has("04ABCD01")); // UIDs are masked in the log

    EXPECT_FALSE(qelt::test::storedStatus(cp).authorized.get());
    EXPECT_TRUE(backend.calls(VendorCall::KindE::Authorize).empty());
    EXPECT_TRUE(drainWs().empty());
}

// Reader events reach the manager's own receivers only, never the websocket clients.
TEST_F(RFIDCardFlowTest, ReaderEventsStayWithTheManager)
{
    ASSERT_EQ(manager().setReaderSimulatedState(readerId, stl::driver::rfid::RFIDConnectionStateE::Offline),
              stl::ErrorE::Ok);
    auto const seen = drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].json, (json{{"event", "rfid_reader_status"}, {"reader_internal_id", readerId.value()},
                                  {"connection_state", "offline"}}));
    EXPECT_TRUE(drainWs().empty());
    EXPECT_FALSE(tap("04ABCD02"));
}

// A card's final event is not replaced by a later event of another card or of a reader before the
// receiver takes it.
TEST_F(RFIDCardFlowTest, FinalEventsSurviveLaterEvents)
{
    ASSERT_EQ(addCard({"04E00001", false}), stl::ErrorE::Ok);
    ASSERT_EQ(addCard({"04E00002", false}), stl::ErrorE::Ok);
    drain();
    ASSERT_TRUE(tap("04E00001"));
    ASSERT_TRUE(tap("04E00002"));
    manager().setReaderSimulatedState(readerId, stl::driver::rfid::RFIDConnectionStateE::Offline);
    auto const seen = drain();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].json, rejectedJson("04E00001", "deactivated"));
    EXPECT_EQ(seen[1].json, rejectedJson("04E00002", "deactivated"));
    EXPECT_EQ(seen[2].type, qelt::rfid::RFIDEventTypeE::ReaderStatus);
    EXPECT_EQ(drainWs(), (std::vector<json>{rejectedJson("04E00001", "deactivated"), rejectedJson("04E00002", "deactivated")}));
}

} // namespace
