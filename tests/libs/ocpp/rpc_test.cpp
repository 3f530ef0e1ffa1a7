// OCPP-J RPC layer: frame codec, and CALL / CALLRESULT / CALLERROR against the local central
// system (ocpp-rpc in strict mode, validating every message against the OCPP 1.6 schemas).

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "central_system.h"
#include "parse_cost.h"
#include "ocpp/rpc/rpc_client.h"
#include "ocpp/rpc/rpc_frame.h"
#include "test_clock.h"

using nlohmann::json;
using ocpp::rpc::CallResultE;
using ocpp::rpc::Frame;
using ocpp::rpc::FrameTypeE;
using ocpp::rpc::ParseResultE;
using ocpp::rpc::RpcClient;
using qelt::test::CentralSystem;
using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 10s)
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Records the RPC events; answers GetConfiguration, refuses ChangeConfiguration payloads without
// a text "key" with TypeConstraintViolation, and lets everything else go unanswered (NotImplemented).
class Listener : public ocpp::rpc::IRpcListener {
public:
    void rpcConnected() override
    {
        record("connected");
        ++connected;
    }
    void rpcDisconnected() override
    {
        record("disconnected");
        ++disconnected;
    }
    void rpcConnectionFailed() override { ++failed; }
    bool rpcCallReceived(std::string const& action, json const& request, json& response, std::string& errorCode,
                         std::string& errorDescription) override
    {
        record("call " + action);
        if (onCall) {
            return onCall(action, request, response, errorCode, errorDescription);
        }
        if (action == "GetConfiguration") {
            response = {{"configurationKey", json::array({{{"key", "HeartbeatInterval"}, {"readonly", false}, {"value", "300"}}})},
                        {"unknownKey", json::array()}};
            return true;
        }
        if (action == "ChangeConfiguration") {
            if (!request.contains("key") || !request["key"].is_string()) {
                errorCode = "TypeConstraintViolation";
                errorDescription = "key must be a text";
                return false;
            }
            response = {{"status", "Accepted"}};
            return true;
        }
        return false;
    }

    void record(std::string const& what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        history.push_back(what);
        threads.insert(std::this_thread::get_id());
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return history;
    }

    std::function<bool(std::string const&, json const&, json&, std::string&, std::string&)> onCall;
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::vector<std::string> history;
    std::set<std::thread::id> threads;
};

ocpp::websocket::ConnectOptions fastOptions()
{
    ocpp::websocket::ConnectOptions o;
    o.retryInterval = 100ms;
    o.maxRetryInterval = 400ms;
    return o;
}

class RpcFixture : public ::testing::Test {
protected:
    void SetUp() override { QELT_REQUIRE_CENTRAL_SYSTEM(); }

    void startAll(json const& scenario = json::object(), ocpp::websocket::ConnectOptions const& options = fastOptions())
    {
        CentralSystem::Options co;
        co.scenario = scenario;
        ASSERT_TRUE(cs.start(co));
        rpc.setListener(&listener);
        ASSERT_TRUE(rpc.start(cs.url() + "/ocpp", "CP1", options));
        ASSERT_TRUE(waitUntil([&] { return listener.connected >= 1 && rpc.isConnected(); }));
        ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& l) { return !CentralSystem::events(l, "connect").empty(); }));
    }

    void TearDown() override { rpc.stop(); }

    CallResultE call(std::string const& action, json const& request, json& response, std::string& code,
                     std::chrono::milliseconds timeout = 10s)
    {
        return rpc.call(action, request, response, code, timeout);
    }

    CentralSystem cs;
    Listener listener;
    RpcClient rpc;
};

} // namespace

// The codec accepts exactly the three OCPP-J frame shapes; a CALL with a unique id but a wrong
// shape can still be answered (BadCall), anything without a text id cannot (Unusable).
TEST(RpcFrame, ParsesTheThreeFrameShapes)
{
    struct Case {
        char const* text;
        ParseResultE result;
        FrameTypeE type;
        char const* id;
        char const* actionOrCode;
    } const cases[] = {
        {R"([2,"a1","Heartbeat",{}])", ParseResultE::Ok, FrameTypeE::Call, "a1", "Heartbeat"},
        {R"([3,"a1",{"currentTime":"2026-01-01T00:00:00Z"}])", ParseResultE::Ok, FrameTypeE::CallResult, "a1", ""},
        {R"([4,"a1","NotImplemented","no",{}])", ParseResultE::Ok, FrameTypeE::CallError, "a1", "NotImplemented"},
        {R"([4,"a1","GenericError"])", ParseResultE::Ok, FrameTypeE::CallError, "a1", "GenericError"},
        // A CALLRESULT without an object payload answers its id as a FormationViolation.
        {R"([3,"a1","text"])", ParseResultE::Ok, FrameTypeE::CallError, "a1", "FormationViolation"},
        {R"([4,"a1",7,"x",{}])", ParseResultE::Ok, FrameTypeE::CallError, "a1", "FormationViolation"},
        {R"([2,"a2","Reset","text"])", ParseResultE::BadCall, FrameTypeE::Call, "a2", ""},
        {R"([2,"a2",5,{}])", ParseResultE::BadCall, FrameTypeE::Call, "a2", ""},
        {R"([2,"a2","Reset"])", ParseResultE::BadCall, FrameTypeE::Call, "a2", ""},
        {R"([2,"a2","Reset",{},1])", ParseResultE::BadCall, FrameTypeE::Call, "a2", ""},
        {R"([5,"a3",{}])", ParseResultE::UnknownType, FrameTypeE::Call, "a3", ""},
        {R"([2,17,"Reset",{}])", ParseResultE::Unusable, FrameTypeE::Call, "", ""},
        {R"(["2","a4","Reset",{}])", ParseResultE::Unusable, FrameTypeE::Call, "", ""},
        {R"({"id":"a5"})", ParseResultE::Unusable, FrameTypeE::Call, "", ""},
        {R"([2)", ParseResultE::Unusable, FrameTypeE::Call, "", ""},
        {"", ParseResultE::Unusable, FrameTypeE::Call, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Frame f;
        ASSERT_EQ(parseFrame(c.text, f), c.result);
        if (c.result == ParseResultE::Unusable) {
            continue;
        }
        EXPECT_EQ(f.id, c.id);
        if (c.result == ParseResultE::Ok) {
            EXPECT_EQ(f.type, c.type);
            EXPECT_EQ(c.type == FrameTypeE::Call ? f.action : f.errorCode,
                      c.type == FrameTypeE::CallResult ? std::string() : std::string(c.actionOrCode));
        }
    }
}

// A frame nested `levels` deep (the frame's own array is level 1) inside a CALL's payload.
std::string nestedCall(std::string const& id, std::size_t levels)
{
    // [2,id,"DataTransfer",{"vendorId":"v","data": [[[...]]] }]: array, object and data make 2 levels.
    std::size_t const inner = levels - 2;
    return "[2,\"" + id + "\",\"DataTransfer\",{\"vendorId\":\"v\",\"data\":" + std::string(inner, '[') +
           std::string(inner, ']') + "}]";
}

// Input is bounded before it is walked: nesting deeper than the bound is refused while parsing
// (also half a million levels, which a recursive reader could not survive), text over the size
// bound is not parsed at all, and either keeps the id so a CALL can still be answered.
TEST(RpcFrame, RefusesFramesBeyondTheBounds)
{
    ocpp::rpc::FrameLimits const limits; // 64 levels, 512 KiB
    struct Case {
        std::string name;
        std::string text;
        ParseResultE result;
        FrameTypeE type;
        char const* id;
    } const cases[] = {
        {"64 levels", nestedCall("d1", 64), ParseResultE::Ok, FrameTypeE::Call, "d1"},
        {"65 levels", nestedCall("d2", 65), ParseResultE::TooDeep, FrameTypeE::Call, "d2"},
        {"200000 levels", nestedCall("d3", 200000), ParseResultE::TooDeep, FrameTypeE::Call, "d3"},
        {"deep answer", "[3,\"d4\",{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}]",
         ParseResultE::TooDeep, FrameTypeE::CallResult, "d4"},
        {"deep, no id", std::string(100000, '['), ParseResultE::TooDeep, FrameTypeE::Call, ""},
        {"at the size bound", "[2,\"s1\",\"DataTransfer\",{\"vendorId\":\"" +
                                  std::string(limits.maxBytes - 40, 'x') + "\"}]",
         ParseResultE::Ok, FrameTypeE::Call, "s1"},
        {"over the size bound", "[2,\"s2\",\"DataTransfer\",{\"vendorId\":\"" +
                                    std::string(limits.maxBytes, 'x') + "\"}]",
         ParseResultE::TooLarge, FrameTypeE::Call, "s2"},
        {"1 MB, 500000 levels", " [ 2 , \"s3\"," + std::string(500000, '[') + std::string(500000, ']') + "]",
         ParseResultE::TooLarge, FrameTypeE::Call, "s3"},
        {"over the bound, no id", std::string(limits.maxBytes + 1, '['), ParseResultE::TooLarge, FrameTypeE::Call, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "at the size bound") {
            ASSERT_LE(c.text.size(), limits.maxBytes);
        }
        Frame f;
        ASSERT_EQ(parseFrame(c.text, f, limits), c.result);
        EXPECT_EQ(f.id, c.id);
        if (std::string(c.id).size() > 0) {
            EXPECT_EQ(f.type, c.type);
        }
    }
}

// A frame of the largest size taken (512 KiB) whose payload holds empty objects side by side is
// read in time linear in its size: a few plain parses of the same text, not one walk of the array
// per object.
TEST(RpcFrame, SiblingObjectsCostLinearTime)
{
    ocpp::rpc::FrameLimits const limits;
    std::string const prefix = "[2,\"w1\",\"DataTransfer\",{\"data\":";
    std::size_t const objects = (limits.maxBytes - prefix.size() - 2) / 3;
    std::string const text = prefix + qelt::test::siblingObjects(objects) + "}]";
    ASSERT_LE(text.size(), limits.maxBytes);
    double const cost = qelt::test::costInPlainParses(text, [&] {
        Frame f;
        ASSERT_EQ(parseFrame(text, f, limits), ParseResultE::Ok);
        EXPECT_EQ(f.payload["data"].size(), objects);
    });
    EXPECT_LT(cost, 10.0);
}

// Frames are built as the OCPP-J arrays and parse back to the same content.
TEST(RpcFrame, BuildsFramesThatParseBack)
{
    Frame f;
    ASSERT_EQ(parseFrame(ocpp::rpc::makeCall("id-1", "Authorize", {{"idTag", "ABC"}}), f), ParseResultE::Ok);
    EXPECT_EQ(json::parse(ocpp::rpc::makeCall("id-1", "Authorize", {{"idTag", "ABC"}})),
              json::parse(R"([2,"id-1","Authorize",{"idTag":"ABC"}])"));
    EXPECT_EQ(json::parse(ocpp::rpc::makeCallResult("id-2", nullptr)), json::parse(R"([3,"id-2",{}])"));
    EXPECT_EQ(json::parse(ocpp::rpc::makeCallError("id-3", "NotImplemented", "nope")),
              json::parse(R"([4,"id-3","NotImplemented","nope",{}])"));
    // Invalid UTF-8 never throws; it is replaced.
    EXPECT_NO_THROW(ocpp::rpc::makeCall("id-4", "DataTransfer", {{"vendorId", std::string("\xff\xfe")}}));
}

// Without start(), or after stop(), a call returns Stopped at once.
TEST(RpcClientTest, CallWithoutStartIsStopped)
{
    RpcClient rpc;
    json response;
    std::string code;
    EXPECT_EQ(rpc.call("Heartbeat", json::object(), response, code, 1000ms), CallResultE::Stopped);
    EXPECT_FALSE(rpc.start("http://127.0.0.1:1", "CP1", fastOptions()));
    EXPECT_FALSE(rpc.running());
}

// Started but not connected (nothing listens): the call returns NotConnected without waiting.
TEST(RpcClientTest, CallWhileNotConnected)
{
    RpcClient rpc;
    Listener listener;
    rpc.setListener(&listener);
    ASSERT_TRUE(rpc.start("ws://127.0.0.1:1", "CP1", fastOptions()));
    ASSERT_TRUE(waitUntil([&] { return listener.failed >= 1; }));
    json response;
    std::string code;
    EXPECT_EQ(rpc.call("Heartbeat", json::object(), response, code, 5000ms), CallResultE::NotConnected);
    rpc.stop();
}

// A CALL gets its CALLRESULT payload; each CALL carries a fresh unique id, which the CALLRESULT
// echoes; the schema-valid messages pass the central system's strict validation.
TEST_F(RpcFixture, CallGetsItsResultUnderUniqueIds)
{
    startAll();
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        json response;
        std::string code;
        ASSERT_EQ(call("Heartbeat", json::object(), response, code), CallResultE::Ok);
        EXPECT_TRUE(response.contains("currentTime"));
        EXPECT_TRUE(code.empty());
    }
    json response;
    std::string code;
    ASSERT_EQ(call("Authorize", {{"idTag", "TAG-OK"}}, response, code), CallResultE::Ok);
    EXPECT_EQ(response["idTagInfo"]["status"], "Accepted");

    auto const log = cs.log();
    auto const heartbeats = CentralSystem::calls(log, "Heartbeat");
    ASSERT_EQ(heartbeats.size(), 3u);
    for (auto const& c : heartbeats) {
        std::string const id = c["message"][1];
        EXPECT_LE(id.size(), 36u); // the unique id of OCPP-J is at most 36 characters
        ids.insert(id);
        auto const answer = CentralSystem::answerTo(log, id, "out");
        ASSERT_FALSE(answer.is_null());
        EXPECT_EQ(answer["message"][0], 3);
    }
    ids.insert(CentralSystem::calls(log, "Authorize").at(0)["message"][1].get<std::string>());
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_TRUE(CentralSystem::events(log, "strictValidationFailure").empty());
}

// The central system's answers reach the caller unchanged: an idTag it rejects comes back
// "Invalid"; an answer configured as CALLERROR comes back as CallError with its code.
TEST_F(RpcFixture, RejectedIdTagAndCallErrorReachTheCaller)
{
    startAll({{"rejectedIdTags", {"BAD-TAG"}}, {"callError", {{"DataTransfer", "InternalError"}}}});
    json response;
    std::string code;
    ASSERT_EQ(call("Authorize", {{"idTag", "BAD-TAG"}}, response, code), CallResultE::Ok);
    EXPECT_EQ(response["idTagInfo"]["status"], "Invalid");

    ASSERT_EQ(call("DataTransfer", {{"vendorId", "qelt"}}, response, code), CallResultE::CallError);
    EXPECT_EQ(code, "InternalError");
}

// A payload that breaks the OCPP 1.6 schema is refused by the strict central system with a
// CALLERROR, which the caller receives.
TEST_F(RpcFixture, SchemaViolationIsAnsweredWithCallError)
{
    startAll();
    json response;
    std::string code;
    ASSERT_EQ(call("Authorize", {{"idTag", 42}}, response, code), CallResultE::CallError);
    EXPECT_FALSE(code.empty());
    EXPECT_FALSE(CentralSystem::events(cs.log(), "strictValidationFailure").empty());
    // The connection stays usable.
    ASSERT_EQ(call("Heartbeat", json::object(), response, code), CallResultE::Ok);
}

// An unanswered CALL times out after its time-out; the late answer of a slow central system is
// dropped and the next CALL gets its own answer.
TEST_F(RpcFixture, CallTimesOutAndLateAnswerIsDropped)
{
    startAll({{"delayMs", {{"Heartbeat", 1500}}}});
    json response;
    std::string code;
    EXPECT_EQ(call("Heartbeat", json::object(), response, code, 300ms), CallResultE::Timeout);
    // The late CALLRESULT of the Heartbeat arrives while the Authorize waits; it must not be taken
    // for the Authorize's answer.
    ASSERT_EQ(call("Authorize", {{"idTag", "TAG-OK"}}, response, code), CallResultE::Ok);
    EXPECT_TRUE(response.contains("idTagInfo"));
    EXPECT_FALSE(response.contains("currentTime"));
    EXPECT_TRUE(rpc.isConnected());
}

// The call time-out runs on the process clock: with a manual clock the call ends only when the
// clock passes the time-out.
TEST_F(RpcFixture, CallTimeoutFollowsTheProcessClock)
{
    startAll({{"noAnswer", {"Heartbeat"}}});
    qelt::test::TestClock clock;
    std::atomic<bool> done{false};
    CallResultE result = CallResultE::Ok;
    std::thread caller([&] {
        json response;
        std::string code;
        result = call("Heartbeat", json::object(), response, code, 10000ms);
        done = true;
    });
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& l) { return !CentralSystem::calls(l, "Heartbeat").empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done); // real time passing does not end it
    clock.advance(stl::time::Millis(9000));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done);
    clock.advance(stl::time::Millis(1001));
    caller.join();
    EXPECT_EQ(result, CallResultE::Timeout);
}

// stop() cuts off a call in progress: it returns Stopped instead of waiting for its time-out.
TEST_F(RpcFixture, StopUnblocksCallInProgress)
{
    startAll({{"noAnswer", {"Heartbeat"}}});
    std::atomic<bool> done{false};
    CallResultE result = CallResultE::Ok;
    std::thread caller([&] {
        json response;
        std::string code;
        result = call("Heartbeat", json::object(), response, code, 60000ms);
        done = true;
    });
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& l) { return !CentralSystem::calls(l, "Heartbeat").empty(); }));
    EXPECT_FALSE(done);
    rpc.stop();
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    caller.join();
    EXPECT_EQ(result, CallResultE::Stopped);
    EXPECT_FALSE(rpc.running());
}

// A connection lost while a CALL waits ends the call with NotConnected; the client reconnects and
// the next CALL works.
TEST_F(RpcFixture, ConnectionLostDuringCallThenReconnect)
{
    startAll({{"dropAfter", 1}});
    json response;
    std::string code;
    EXPECT_EQ(call("Heartbeat", json::object(), response, code, 20000ms), CallResultE::NotConnected);
    ASSERT_TRUE(waitUntil([&] { return listener.disconnected >= 1 && listener.connected >= 2 && rpc.isConnected(); }));
    ASSERT_EQ(call("Heartbeat", json::object(), response, code), CallResultE::Ok);
    // Connection events reach the listener in order.
    auto const seen = listener.seen();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "connected");
    EXPECT_EQ(seen[1], "disconnected");
    EXPECT_EQ(seen[2], "connected");
}

// After the central system closes the socket, and after it goes away and comes back, the RPC
// client reconnects by itself and CALLs flow again.
TEST_F(RpcFixture, ReconnectsAfterThePeerCloses)
{
    startAll();
    ASSERT_TRUE(cs.closeConnections());
    ASSERT_TRUE(waitUntil([&] { return listener.disconnected >= 1 && listener.connected >= 2 && rpc.isConnected(); }));
    json response;
    std::string code;
    ASSERT_EQ(call("Heartbeat", json::object(), response, code), CallResultE::Ok);

    ASSERT_TRUE(cs.goAway());
    ASSERT_TRUE(waitUntil([&] { return listener.disconnected >= 2; }));
    EXPECT_EQ(call("Heartbeat", json::object(), response, code), CallResultE::NotConnected);
    ASSERT_TRUE(cs.comeBack());
    ASSERT_TRUE(waitUntil([&] { return listener.connected >= 3 && rpc.isConnected(); }));
    ASSERT_EQ(call("Heartbeat", json::object(), response, code), CallResultE::Ok);
}

// A CALL of the central system reaches the listener and its answer goes back as CALLRESULT.
TEST_F(RpcFixture, IncomingCallIsAnswered)
{
    startAll();
    auto const outcome = cs.call("GetConfiguration", json::object());
    ASSERT_FALSE(outcome.is_null());
    ASSERT_EQ(outcome["event"], "callResult") << outcome.dump();
    EXPECT_EQ(outcome["result"]["configurationKey"][0]["key"], "HeartbeatInterval");
    auto const seen = listener.seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "call GetConfiguration"), seen.end());
}

// An action the listener does not handle is answered with CALLERROR "NotImplemented"; a payload
// the listener finds of the wrong type with the code it chose.
TEST_F(RpcFixture, UnknownActionIsNotImplementedAndPayloadErrorsKeepTheirCode)
{
    startAll();
    auto const reset = cs.call("Reset", {{"type", "Soft"}});
    ASSERT_FALSE(reset.is_null());
    EXPECT_EQ(reset["event"], "callError");
    EXPECT_EQ(reset["code"], "NotImplemented");
    // The central system's log shows the CALLERROR frame the station sent.
    auto const log = cs.log();
    std::string resetId;
    for (auto const& e : log) {
        if (e.value("dir", "") == "out" && e["message"][0] == 2 && e["message"][2] == "Reset") {
            resetId = e["message"][1];
        }
    }
    ASSERT_FALSE(resetId.empty());
    auto const answer = CentralSystem::answerTo(log, resetId, "in");
    ASSERT_FALSE(answer.is_null());
    EXPECT_EQ(answer["message"][0], 4);
    EXPECT_EQ(answer["message"][2], "NotImplemented");

    // The strict central system validates what it sends too, so a malformed payload goes raw.
    ASSERT_TRUE(cs.command({{"cmd", "raw"}, {"message", R"([2,"raw-1","ChangeConfiguration",{"key":5,"value":"1"}])"}}));
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& l) { return !CentralSystem::answerTo(l, "raw-1", "in").is_null(); }));
    auto const typeError = CentralSystem::answerTo(cs.log(), "raw-1", "in");
    EXPECT_EQ(typeError["message"][0], 4);
    EXPECT_EQ(typeError["message"][2], "TypeConstraintViolation");
}

// Frames the RPC layer refuses itself: a CALL whose payload is no object is answered
// "FormationViolation" without reaching the listener; text that is no frame is dropped and the
// connection goes on.
TEST_F(RpcFixture, MalformedFramesFromThePeer)
{
    startAll();
    ASSERT_TRUE(cs.command({{"cmd", "raw"}, {"message", R"([2,"bad-1","Reset","soft"])"}}));
    ASSERT_TRUE(cs.command({{"cmd", "raw"}, {"message", R"([2,"bad-2",7,{}])"}}));
    ASSERT_TRUE(cs.command({{"cmd", "raw"}, {"message", "this is no frame"}}));
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& l) {
        return !CentralSystem::answerTo(l, "bad-1", "in").is_null() && !CentralSystem::answerTo(l, "bad-2", "in").is_null();
    }));
    auto const log = cs.log();
    for (char const* id : {"bad-1", "bad-2"}) {
        auto const answer = CentralSystem::answerTo(log, id, "in");
        EXPECT_EQ(answer["message"][0], 4) << id;
        EXPECT_EQ(answer["message"][2], "FormationViolation") << id;
    }
    for (auto const& s : listener.seen()) {
        EXPECT_NE(s, "call Reset");
    }
    json response;
    std::string code;
    EXPECT_EQ(call("Heartbeat", json::object(), response, code), CallResultE::Ok);
}

// A CALL nested beyond the bound or larger than the size bound is answered with the version's
// format violation without reaching the listener, and the connection goes on.
TEST_F(RpcFixture, FramesBeyondTheBoundsAreAnsweredWithCallError)
{
    startAll();
    ASSERT_TRUE(cs.command({{"cmd", "raw"}, {"message", nestedCall("deep-1", 1000)}}));
    ASSERT_TRUE(cs.command({{"cmd", "raw"},
                            {"message", "[2,\"big-1\",\"DataTransfer\",{\"vendorId\":\"" +
                                            std::string(ocpp::rpc::FrameLimits().maxBytes, 'v') + "\"}]"}}));
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& l) {
        return !CentralSystem::answerTo(l, "deep-1", "in").is_null() && !CentralSystem::answerTo(l, "big-1", "in").is_null();
    }));
    auto const log = cs.log();
    for (char const* id : {"deep-1", "big-1"}) {
        auto const answer = CentralSystem::answerTo(log, id, "in");
        EXPECT_EQ(answer["message"][0], 4) << id;
        EXPECT_EQ(answer["message"][2], "FormationViolation") << id;
    }
    for (auto const& s : listener.seen()) {
        EXPECT_NE(s, "call DataTransfer");
    }
    json response;
    std::string code;
    EXPECT_EQ(call("Heartbeat", json::object(), response, code), CallResultE::Ok);
}

// The error-code names follow the protocol version: OCPP 2.0.1 spells the format violation
// "FormatViolation" where 1.6 has "FormationViolation".
TEST(RpcErrorCodes, NamesPerVersion)
{
    EXPECT_EQ(ocpp::rpc::RpcErrorCodes::ocpp16().formatViolation, "FormationViolation");
    EXPECT_EQ(ocpp::rpc::RpcErrorCodes::ocpp16().occurrenceConstraintViolation, "OccurenceConstraintViolation");
    EXPECT_EQ(ocpp::rpc::RpcErrorCodes::ocpp201().formatViolation, "FormatViolation");
    EXPECT_EQ(ocpp::rpc::RpcErrorCodes::ocpp201().occurrenceConstraintViolation, "OccurrenceConstraintViolation");
    Frame f;
    ASSERT_EQ(parseFrame(R"([3,"a1","text"])", f, ocpp::rpc::FrameLimits(), "FormatViolation"), ParseResultE::Ok);
    EXPECT_EQ(f.errorCode, "FormatViolation");
}

// What the answer of a CALL brings is handled (CallOptions::onResult) before a CALL of the peer
// that came right after it reaches the listener; a given message id is the one sent.
TEST_F(RpcFixture, AnswerIsHandledBeforeTheNextIncomingCall)
{
    startAll();
    std::atomic<bool> handled{false};
    std::atomic<bool> seenBeforeHandled{false};
    listener.onCall = [&](std::string const&, json const&, json& response, std::string&, std::string&) {
        seenBeforeHandled = !handled.load();
        response = {{"configurationKey", json::array()}, {"unknownKey", json::array()}};
        return true;
    };
    ocpp::rpc::CallOptions options;
    options.messageId = "fixed-id-1";
    options.onResult = [&](json const&) {
        // The peer's CALL is sent now, while this answer is being handled.
        cs.command({{"cmd", "raw"}, {"message", R"([2,"after-1","GetConfiguration",{}])"}});
        std::this_thread::sleep_for(100ms);
        handled = true;
    };
    json response;
    std::string code;
    ASSERT_EQ(rpc.call("Heartbeat", json::object(), response, code, 10s, options), CallResultE::Ok);
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& l) { return !CentralSystem::answerTo(l, "after-1", "in").is_null(); }));
    EXPECT_FALSE(seenBeforeHandled);
    EXPECT_FALSE(CentralSystem::answerTo(cs.log(), "fixed-id-1", "out").is_null());
}

// Incoming CALLs run on the RPC client's own thread, the same as the connection events, and a
// handler may itself send a CALL and get its answer (which a handler on the network thread
// could never receive).
TEST_F(RpcFixture, HandlerRunsOnTheDispatchThreadAndMayCall)
{
    listener.onCall = [this](std::string const& action, json const&, json& response, std::string& errorCode,
                             std::string&) {
        if (action != "TriggerMessage") {
            return false;
        }
        json heartbeat;
        std::string code;
        if (rpc.call("Heartbeat", json::object(), heartbeat, code, 10000ms) != CallResultE::Ok) {
            errorCode = "InternalError";
            return false;
        }
        response = {{"status", "Accepted"}};
        return true;
    };
    startAll();
    auto const outcome = cs.call("TriggerMessage", {{"requestedMessage", "Heartbeat"}});
    ASSERT_FALSE(outcome.is_null());
    EXPECT_EQ(outcome["event"], "callResult") << outcome.dump();
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    EXPECT_EQ(CentralSystem::calls(cs.log(), "Heartbeat").size(), 1u);
    std::lock_guard<std::mutex> lock(listener.mutex);
    EXPECT_EQ(listener.threads.size(), 1u); // rpcConnected and rpcCallReceived on one thread
    EXPECT_EQ(listener.threads.count(std::this_thread::get_id()), 0u);
}

// A handler that throws is answered with "InternalError" and the dispatch thread goes on.
TEST_F(RpcFixture, ThrowingHandlerIsAnsweredInternalError)
{
    listener.onCall = [](std::string const& action, json const&, json& response, std::string&, std::string&) -> bool {
        if (action == "ClearCache") {
            throw std::runtime_error("boom");
        }
        response = {{"status", "Unlocked"}};
        return true;
    };
    startAll();
    auto const failed = cs.call("ClearCache", json::object());
    ASSERT_FALSE(failed.is_null());
    EXPECT_EQ(failed["event"], "callError");
    EXPECT_EQ(failed["code"], "InternalError");
    auto const ok = cs.call("UnlockConnector", {{"connectorId", 1}});
    ASSERT_FALSE(ok.is_null());
    EXPECT_EQ(ok["event"], "callResult") << ok.dump();
}

// Basic authentication through the RPC client: the identity is the user, the authorization key
// the password.
TEST_F(RpcFixture, BasicAuthenticationUsesTheIdentity)
{
    CentralSystem::Options co;
    co.authPassword = "0123456789abcdef0123456789abcdef01234567";
    ASSERT_TRUE(cs.start(co));
    rpc.setListener(&listener);
    auto o = fastOptions();
    o.authorizationKey = *co.authPassword;
    ASSERT_TRUE(rpc.start(cs.url(), "CP1", o));
    ASSERT_TRUE(waitUntil([&] { return listener.connected >= 1; }));
    json response;
    std::string code;
    EXPECT_EQ(call("Heartbeat", json::object(), response, code), CallResultE::Ok);
    EXPECT_TRUE(CentralSystem::events(cs.log(), "rejected").empty());
}

// The central system follows its scenario: BootNotification statuses in sequence with their
// intervals, transaction ids counted from the configured start, and the socket closed right
// after the N-th CALL was answered.
TEST_F(RpcFixture, CentralSystemFollowsItsScenario)
{
    startAll({{"boot", {"Pending", "Accepted"}}, {"pendingInterval", 2}, {"bootInterval", 60},
              {"transactionIdStart", 40}});
    json const boot = {{"chargePointVendor", "Qelt"}, {"chargePointModel", "Q1"}};
    json response;
    std::string code;
    ASSERT_EQ(call("BootNotification", boot, response, code), CallResultE::Ok);
    EXPECT_EQ(response["status"], "Pending");
    EXPECT_EQ(response["interval"], 2);
    ASSERT_EQ(call("BootNotification", boot, response, code), CallResultE::Ok);
    EXPECT_EQ(response["status"], "Accepted");
    EXPECT_EQ(response["interval"], 60);
    json const start = {{"connectorId", 1}, {"idTag", "TAG"}, {"meterStart", 0}, {"timestamp", "2026-03-09T08:05:03Z"}};
    ASSERT_EQ(call("StartTransaction", start, response, code), CallResultE::Ok);
    EXPECT_EQ(response["transactionId"], 40);
    ASSERT_EQ(call("StartTransaction", start, response, code), CallResultE::Ok);
    EXPECT_EQ(response["transactionId"], 41);

    ASSERT_TRUE(cs.setScenario({{"closeAfter", 1}}));
    ASSERT_EQ(call("Heartbeat", json::object(), response, code), CallResultE::Ok);
    ASSERT_TRUE(waitUntil([&] { return listener.disconnected >= 1; }));
}
