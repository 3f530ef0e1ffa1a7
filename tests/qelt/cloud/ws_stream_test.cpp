// Cutting messages into frames and putting them together again: the chunked sender, one stream's
// reassembly and reordering, and the table of the station's request streams.

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "cloud_frames.h"
#include "parse_cost.h"
#include "qelt/cloud/ws_chunked_sender.h"
#include "qelt/cloud/ws_stream.h"
#include "qelt/cloud/ws_stream_manager.h"
#include "test_clock.h"

namespace {

using namespace qelt::ws;
using qelt::test::bytesOf;
using qelt::test::FrameFields;
using qelt::test::headerOf;

std::vector<std::vector<uint8_t>> allFrames(WSChunkedSender& sender)
{
    std::vector<std::vector<uint8_t>> frames;
    while (sender.hasMore()) {
        frames.push_back(sender.getNextChunk());
    }
    EXPECT_TRUE(sender.getNextChunk().empty());
    return frames;
}

WSMessageHeader headerAt(std::vector<uint8_t> const& frame)
{
    WSMessageHeader h;
    EXPECT_TRUE(util::deserializeHeader(frame.data(), h));
    return h;
}

std::vector<uint8_t> randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

// The cloud's text form: indent 0 puts each member on its own line, keys sorted, UTF-8 kept.
TEST(WSChunkedSender, JsonTextHasIndentZero)
{
    nlohmann::json const value = {{"b", {1, 2}}, {"a", "\xc3\xa4"}, {"e", nlohmann::json::object()}};
    EXPECT_EQ(serializeCloudJson(value), "{\n\"a\": \"\xc3\xa4\",\n\"b\": [\n1,\n2\n],\n\"e\": {}\n}");
    EXPECT_THROW(serializeCloudJson(nlohmann::json("\xff")), nlohmann::json::type_error);
}

// A short request is one frame: total 1, request | chunk | last, not compressed.
TEST(WSChunkedSender, ShortRequestIsOneFrame)
{
    WSChunkedSender sender;
    sender.prepareJSON(77, nlohmann::json{{"cmd", "x"}}, flags::Request, kPriorityJson, true);
    auto const frames = allFrames(sender);
    ASSERT_EQ(frames.size(), 1u);
    WSMessageHeader const h = headerAt(frames[0]);
    std::string const text = "{\n\"cmd\": \"x\"\n}";
    EXPECT_EQ(h.streamId, 77u);
    EXPECT_EQ(h.totalChunks, 1u);
    EXPECT_EQ(h.flags, flags::Request | flags::Chunk | flags::Last);
    EXPECT_EQ(h.dataType, 1);
    EXPECT_EQ(h.priority, 128);
    EXPECT_EQ(h.payloadSize, text.size());
    EXPECT_EQ(h.totalSize, text.size());
    EXPECT_EQ(std::string(frames[0].begin() + 40, frames[0].end()), text);
}

// 200000 bytes that do not compress: 4 frames of 65536, 65536, 65536 and 3392 bytes, Last on the
// fourth only; without the complete-message flag the total is not announced and no frame is Last.
TEST(WSChunkedSender, LargeMessageIsCutInto64KiBFrames)
{
    std::vector<uint8_t> const data = randomBytes(200000, 4);
    for (bool const complete : {true, false}) {
        WSChunkedSender sender;
        sender.prepare(9, qelt::DataTypeE::Binary, data.data(), data.size(), flags::Response, 0, complete);
        auto const frames = allFrames(sender);
        ASSERT_EQ(frames.size(), 4u);
        std::vector<uint32_t> const sizes = {65536, 65536, 65536, 3392};
        std::vector<uint8_t> joined;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            WSMessageHeader const h = headerAt(frames[i]);
            EXPECT_EQ(h.sequence, i);
            EXPECT_EQ(h.chunkIndex, i);
            EXPECT_EQ(h.payloadSize, sizes[i]);
            EXPECT_EQ(h.totalSize, 200000u);
            EXPECT_EQ(h.totalChunks, complete ? 4u : 0u);
            bool const last = complete && i == 3;
            EXPECT_EQ(h.flags, flags::Response | flags::Chunk | (last ? flags::Last : 0));
            joined.insert(joined.end(), frames[i].begin() + 40, frames[i].end());
        }
        EXPECT_EQ(joined, data);
    }
}

// JSON of 64 bytes or more goes compressed when that is smaller: the payloads of all frames
// together are the length prefix and one zlib stream.
TEST(WSChunkedSender, CompressibleJsonGoesCompressed)
{
    nlohmann::json value = nlohmann::json::array();
    for (int i = 0; i < 30000; ++i) {
        value.push_back({{"id", i}, {"name", "card"}});
    }
    std::string const text = serializeCloudJson(value);
    WSChunkedSender sender;
    sender.prepareJSON(5, value, flags::Request, kPriorityJson, true);
    auto const frames = allFrames(sender);
    std::vector<uint8_t> joined;
    for (auto const& frame : frames) {
        WSMessageHeader const h = headerAt(frame);
        EXPECT_NE(h.flags & flags::Compressed, 0);
        joined.insert(joined.end(), frame.begin() + 40, frame.end());
    }
    ASSERT_GT(joined.size(), 4u);
    EXPECT_LT(joined.size(), text.size());
    EXPECT_EQ(headerAt(frames.front()).totalSize, joined.size());
    uint32_t const prefix = joined[0] | joined[1] << 8 | joined[2] << 16 | static_cast<uint32_t>(joined[3]) << 24;
    EXPECT_EQ(prefix, text.size());
    std::vector<uint8_t> plain(text.size());
    uLongf length = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &length, joined.data() + 4, joined.size() - 4), Z_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

    // Below 64 bytes nothing is compressed, however repetitive.
    WSChunkedSender small;
    small.prepareJSON(6, nlohmann::json(std::string(40, 'a')), flags::Request, kPriorityJson, true);
    EXPECT_EQ(headerAt(allFrames(small).front()).flags & flags::Compressed, 0);
}

// An empty message still makes one frame with no payload.
TEST(WSChunkedSender, EmptyMessageIsOneEmptyFrame)
{
    WSChunkedSender sender;
    sender.prepare(3, qelt::DataTypeE::Binary, nullptr, 0, flags::Response, 0, true);
    auto const frames = allFrames(sender);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 40u);
    EXPECT_EQ(headerAt(frames[0]).flags, flags::Response | flags::Chunk | flags::Last);
}

struct Feed {
    uint32_t sequence;
    std::string payload;
    uint16_t flags = 0x02 | 0x04;
    uint8_t dataType = 1;
    uint32_t status = 0;
};

struct ReassemblyCase {
    char const* name;
    uint32_t totalChunks;
    std::vector<Feed> frames;
    WSStream::StateE state;
    std::string json;   // expected JSON text (compared parsed), empty: not checked
    std::string binary; // expected binary part
    uint32_t status = 0;
    bool compressed = false; // the payloads of all frames make one compressed payload
};

constexpr uint16_t kLast = 0x02 | 0x04 | 0x08;

// Frames in order, reordered within the window, duplicated, with a gap beyond the window, with the
// total announced or not, JSON followed by binary, and the status rule.
TEST(WSStream, ReassemblyTable)
{
    std::vector<ReassemblyCase> const cases = {
        {"in order", 3, {{0, "[1,"}, {1, "2,"}, {2, "3]", kLast}}, WSStream::StateE::Complete, "[1,2,3]", ""},
        {"0, 2, 1: 2 waits in the reorder buffer", 3, {{0, "[1,"}, {2, "3]", kLast}, {1, "2,"}},
         WSStream::StateE::Complete, "[1,2,3]", ""},
        {"2, 1, 0: all early", 3, {{2, "3]", kLast}, {1, "2,"}, {0, "[1,"}}, WSStream::StateE::Complete, "[1,2,3]", ""},
        {"frame 0 twice: the copy is ignored", 2, {{0, "[1,"}, {0, "[9,"}, {1, "2]", kLast}},
         WSStream::StateE::Complete, "[1,2]", ""},
        {"34 while 1 is expected: beyond the window", 40, {{0, "["}, {34, "x"}}, WSStream::StateE::Failed, "", ""},
        {"33 while 1 is expected: the window's edge", 40, {{0, "["}, {33, "x"}}, WSStream::StateE::Receiving, "", ""},
        {"total not announced: Last completes", 0, {{0, "[1,"}, {1, "2]", kLast}}, WSStream::StateE::Complete, "[1,2]", ""},
        {"total not announced: Last arriving early completes when the run reaches it", 0,
         {{1, "2]", kLast}, {0, "[1,"}}, WSStream::StateE::Complete, "[1,2]", ""},
        {"total not announced and no Last: never complete", 0, {{0, "[1,"}, {1, "2]"}}, WSStream::StateE::Receiving, "", ""},
        {"announced total: Last on a middle frame does not complete", 3, {{0, "[1,"}, {1, "2,", kLast}},
         WSStream::StateE::Receiving, "", ""},
        {"a sequence number past the total cannot stand in for a missing frame", 2, {{0, "[1,"}, {5, "x"}},
         WSStream::StateE::Receiving, "", ""},
        {"JSON then two binary frames", 3,
         {{0, "{\"cmd\":\"file_upload\"}"}, {1, "AB", 0x06, 2}, {2, "CD", kLast, 2}}, WSStream::StateE::Complete,
         R"({"cmd":"file_upload"})", "ABCD"},
        // The JSON part ends at the first binary frame in sequence order, whatever order they came in.
        {"binary frame 1 before JSON frame 0", 3,
         {{1, "AB", 0x06, 2}, {0, "{\"cmd\":\"file_upload\"}"}, {2, "CD", kLast, 2}}, WSStream::StateE::Complete,
         R"({"cmd":"file_upload"})", "ABCD"},
        {"2, 1, 0, 3: both binary frames wait for the JSON frame", 4,
         {{2, "CD", 0x06, 2}, {1, "AB", 0x06, 2}, {0, "{\"a\":1}"}, {3, "EF", kLast, 2}}, WSStream::StateE::Complete,
         R"({"a":1})", "ABCDEF"},
        {"the JSON frame arrives last", 3, {{2, "CD", kLast, 2}, {1, "AB", 0x06, 2}, {0, "{\"a\":1}"}},
         WSStream::StateE::Complete, R"({"a":1})", "ABCD"},
        {"JSON over two frames, the binary one early", 3, {{2, "AB", kLast, 2}, {0, "{\"a\":"}, {1, "[1]}"}},
         WSStream::StateE::Complete, R"({"a":[1]})", "AB"},
        {"status of frame 0", 2, {{0, "[1,", 0x06, 1, 40}, {1, "2]", kLast}}, WSStream::StateE::Complete, "[1,2]", "", 40},
        {"frame 0's status wins over an earlier frame's", 2, {{1, "2]", kLast, 1, 7}, {0, "[1,", 0x06, 1, 0}},
         WSStream::StateE::Complete, "[1,2]", "", 0},
        {"a later frame's status counts when none was recorded", 2, {{1, "2]", kLast, 1, 46}}, WSStream::StateE::Receiving,
         "", "", 46},
        {"a complete message without data is an empty object", 1, {{0, "", kLast}}, WSStream::StateE::Complete, "{}", ""},
        {"a compressed message", 2, {}, WSStream::StateE::Complete, "", "", 0, true},
    };
    for (ReassemblyCase const& c : cases) {
        WSStream stream(11);
        std::vector<Feed> frames = c.frames;
        std::string expectedJson = c.json;
        if (c.compressed) {
            std::string const text = std::string(R"({"list":[)") + std::string(300, '1') + "]}";
            std::vector<uint8_t> const packed =
                compress::deflate(reinterpret_cast<uint8_t const*>(text.data()), text.size());
            ASSERT_FALSE(packed.empty());
            std::string const all(packed.begin(), packed.end());
            std::size_t const half = all.size() / 2;
            frames = {{1, all.substr(half), static_cast<uint16_t>(kLast | 0x80)}, {0, all.substr(0, half), 0x86}};
            expectedJson = text;
        }
        for (Feed const& f : frames) {
            FrameFields fields;
            fields.streamId = 11;
            fields.sequence = f.sequence;
            fields.totalChunks = c.totalChunks;
            fields.flags = f.flags;
            fields.dataType = f.dataType;
            fields.status = f.status;
            fields.payload = bytesOf(f.payload);
            WSMessageHeader const h = headerOf(fields);
            stream.processChunk(h, fields.payload.data());
        }
        EXPECT_EQ(stream.state(), c.state) << c.name;
        EXPECT_EQ(stream.status(), c.status) << c.name;
        nlohmann::json value;
        if (c.state == WSStream::StateE::Complete) {
            ASSERT_EQ(stream.getJSON(value), stl::ErrorE::Ok) << c.name;
            EXPECT_EQ(value, nlohmann::json::parse(expectedJson)) << c.name;
            std::vector<uint8_t> const binary = stream.getBinaryData();
            EXPECT_EQ(std::string(binary.begin(), binary.end()), c.binary) << c.name;
            EXPECT_EQ(stream.hasBinary(), !c.binary.empty()) << c.name;
            EXPECT_EQ(stream.waitForCompletion(0), stl::ErrorE::Ok) << c.name;
        } else {
            EXPECT_EQ(stream.getJSON(value), stl::ErrorE::InvalidState) << c.name;
            EXPECT_EQ(stream.waitForCompletion(0),
                      c.state == WSStream::StateE::Failed ? stl::ErrorE::ConnectionError : stl::ErrorE::OperationTimedOut)
                << c.name;
        }
    }
}

// Frames of the wrong stream, and frames after the end, change nothing.
TEST(WSStream, FinishedStreamIgnoresFrames)
{
    WSStream stream(4);
    FrameFields fields;
    fields.streamId = 5;
    fields.payload = bytesOf("[5]");
    stream.processChunk(headerOf(fields), fields.payload.data());
    EXPECT_EQ(stream.state(), WSStream::StateE::New);
    fields.streamId = 4;
    fields.payload = bytesOf("[4]");
    stream.processChunk(headerOf(fields), fields.payload.data());
    fields.payload = bytesOf("[6]");
    stream.processChunk(headerOf(fields), fields.payload.data());
    nlohmann::json value;
    ASSERT_EQ(stream.getJSON(value), stl::ErrorE::Ok);
    EXPECT_EQ(value, nlohmann::json::parse("[4]"));
}

// A compressed message that does not inflate fails; text that is not JSON is a format error.
TEST(WSStream, BadContentTable)
{
    struct Case {
        char const* name;
        uint16_t flags;
        std::string payload;
        WSStream::StateE state;
        stl::ErrorE json;
    };
    for (Case const& c : {Case{"compressed but not inflatable", static_cast<uint16_t>(kLast | 0x80), "\x10\0\0\0garbage",
                               WSStream::StateE::Failed, stl::ErrorE::InvalidState},
                          Case{"not JSON", kLast, "{oops", WSStream::StateE::Complete, stl::ErrorE::FormatError},
                          Case{"nested too deep", kLast, std::string(100, '[') + std::string(100, ']'),
                               WSStream::StateE::Complete, stl::ErrorE::FormatError}}) {
        WSStream stream(2);
        FrameFields fields;
        fields.streamId = 2;
        fields.flags = c.flags;
        fields.payload = bytesOf(c.payload);
        stream.processChunk(headerOf(fields), fields.payload.data());
        EXPECT_EQ(stream.state(), c.state) << c.name;
        nlohmann::json value = 42;
        EXPECT_EQ(stream.getJSON(value), c.json) << c.name;
        EXPECT_EQ(value, 42) << c.name;
    }
}

// A request of 131 000 empty objects side by side (393 KB, within the value bound) is read in time
// linear in its size: a few plain parses of the same text, not one walk of the array per object
// (which held the cloud's receiving thread for seconds).
TEST(WSStream, SiblingObjectsCostLinearTime)
{
    std::string const text = qelt::test::siblingObjects(131000);
    WSStream stream(3);
    std::size_t const frameBytes = 64 * 1024;
    uint32_t const frames = static_cast<uint32_t>((text.size() + frameBytes - 1) / frameBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        FrameFields fields;
        fields.streamId = 3;
        fields.sequence = i;
        fields.totalChunks = frames;
        fields.flags = i + 1 == frames ? kLast : 0x06;
        fields.payload = bytesOf(text.substr(i * frameBytes, frameBytes));
        fields.totalSize = static_cast<uint32_t>(text.size());
        stream.processChunk(headerOf(fields), fields.payload.data());
    }
    ASSERT_EQ(stream.state(), WSStream::StateE::Complete);
    double const cost = qelt::test::costInPlainParses(text, [&] {
        nlohmann::json value;
        ASSERT_EQ(stream.getJSON(value), stl::ErrorE::Ok);
        EXPECT_EQ(value.size(), 131000u);
    });
    EXPECT_LT(cost, 10.0);
}

// The reorder buffer holds at most 16 MiB: a frame beyond is dropped without being remembered, so a
// later copy of it is taken and the message completes.
TEST(WSStream, ReorderBufferByteLimit)
{
    uint32_t const mib = 1024 * 1024;
    WSStream stream(8, 64u * mib);
    std::vector<uint8_t> const piece(mib, 'a');
    auto feed = [&](uint32_t sequence) {
        FrameFields fields;
        fields.streamId = 8;
        fields.sequence = sequence;
        fields.totalChunks = 18;
        fields.flags = sequence == 17 ? kLast : 0x06;
        fields.dataType = 2;
        WSMessageHeader h = headerOf(fields);
        h.payloadSize = mib;
        stream.processChunk(h, piece.data());
    };
    for (uint32_t s = 1; s <= 16; ++s) {
        feed(s); // 16 MiB buffered
    }
    feed(17); // over the limit: dropped, not remembered
    EXPECT_EQ(stream.receivedChunks(), 16u);
    feed(0);
    EXPECT_EQ(stream.state(), WSStream::StateE::Receiving);
    feed(17);
    EXPECT_EQ(stream.state(), WSStream::StateE::Complete);
}

// The in-order data is capped: a message beyond the cap fails at once instead of growing.
TEST(WSStream, DataCapFailsTheStream)
{
    WSStream stream(3, 100);
    for (uint32_t s = 0; s < 3; ++s) {
        FrameFields fields;
        fields.streamId = 3;
        fields.sequence = s;
        fields.totalChunks = 3;
        fields.flags = s == 2 ? kLast : 0x06;
        fields.dataType = 2;
        fields.payload = std::vector<uint8_t>(50, 'z');
        stream.processChunk(headerOf(fields), fields.payload.data());
    }
    EXPECT_EQ(stream.state(), WSStream::StateE::Failed);
}

// Memory is taken as the data arrives, never on the sender's word: a first frame of 3 bytes that
// announces 16 MiB holds 3 bytes. With a budget, every byte a stream holds (its data and its
// buffered early frames) is taken from the budget first; a frame the budget cannot cover is
// refused and leaves the stream as it was; a failed or destroyed stream gives everything back.
TEST(WSStream, MemoryComesFromTheBudgetAsDataArrives)
{
    constexpr uint32_t kFrame = 64 * 1024;     // [bytes]
    constexpr uint32_t kMessage = 16 * kFrame; // announced total [bytes]
    auto const budget = std::make_shared<WSMemoryBudget>(4 * kFrame);
    std::vector<uint8_t> const piece(kFrame, 'p');
    auto frame = [](uint32_t streamId, uint32_t sequence, uint32_t size, uint32_t totalSize) {
        FrameFields fields;
        fields.streamId = streamId;
        fields.sequence = sequence;
        fields.totalChunks = 0;
        fields.flags = 0x05;
        fields.dataType = 2;
        fields.totalSize = totalSize;
        WSMessageHeader h = headerOf(fields);
        h.payloadSize = size;
        return h;
    };
    {
        WSStream announced(1, 64u * 1024 * 1024, budget);
        EXPECT_TRUE(announced.processChunk(frame(1, 0, 3, 16u * 1024 * 1024), piece.data()));
        EXPECT_EQ(announced.heldBytes(), 3u);
        EXPECT_EQ(budget->used(), 3u);
    }
    EXPECT_EQ(budget->used(), 0u);
    {
        WSStream stream(2, kMessage, budget);
        uint32_t taken = 0;
        while (taken < 16 && stream.processChunk(frame(2, taken, kFrame, kMessage), piece.data())) {
            ++taken;
        }
        // In order, the data is the held memory: as many frames as the budget holds.
        EXPECT_EQ(taken, budget->limit() / kFrame);
        EXPECT_EQ(stream.receivedChunks(), taken);
        EXPECT_EQ(stream.state(), WSStream::StateE::Receiving);
        EXPECT_LE(budget->peak(), budget->limit());
        // An early frame is refused while the budget is used up, taken once it has room.
        EXPECT_FALSE(stream.processChunk(frame(2, taken + 2, kFrame, kMessage), piece.data()));
        budget->setLimit(8 * kFrame);
        EXPECT_TRUE(stream.processChunk(frame(2, taken + 2, kFrame, kMessage), piece.data()));
        EXPECT_EQ(stream.receivedChunks(), taken + 1);
        EXPECT_EQ(budget->used(), stream.heldBytes());
        EXPECT_LE(budget->peak(), budget->limit());
        // A gap beyond the window fails the stream: all its memory goes back at once.
        EXPECT_TRUE(stream.processChunk(frame(2, taken + 40, kFrame, kMessage), piece.data()));
        EXPECT_EQ(stream.state(), WSStream::StateE::Failed);
        EXPECT_EQ(budget->used(), 0u);
    }
    EXPECT_EQ(budget->used(), 0u);
}

// A compressed message's inflated form is memory of the stream like the frames it came in: its
// size is taken from the budget before it is inflated, and one the budget cannot hold fails the
// stream instead of being allocated beside it.
TEST(WSStream, InflatedMessageIsHeldWithinTheBudget)
{
    std::string const text = std::string(R"({"list":[)") + std::string(300000, '1') + "]}";
    std::vector<uint8_t> const packed = compress::deflate(reinterpret_cast<uint8_t const*>(text.data()), text.size());
    ASSERT_FALSE(packed.empty());
    ASSERT_LT(packed.size(), 10000u);
    struct Case {
        char const* name;
        uint64_t budget; // [bytes]
        WSStream::StateE state;
        uint64_t held; // afterwards [bytes]
    };
    for (Case const& c : {Case{"room for the inflated text", 2 * text.size(), WSStream::StateE::Complete, text.size()},
                          Case{"no room for it", text.size() / 2, WSStream::StateE::Failed, 0}}) {
        auto const budget = std::make_shared<WSMemoryBudget>(c.budget);
        WSStream stream(6, WSStream::kDefaultDataLimit, budget);
        auto const cut = packed.begin() + static_cast<long>(packed.size() / 2);
        for (uint32_t sequence : {0u, 1u}) {
            FrameFields fields;
            fields.streamId = 6;
            fields.sequence = sequence;
            fields.totalChunks = 2;
            fields.flags = sequence == 1 ? static_cast<uint16_t>(kLast | 0x80) : 0x86;
            fields.totalSize = static_cast<uint32_t>(packed.size());
            fields.payload = sequence == 0 ? std::vector<uint8_t>(packed.begin(), cut) : std::vector<uint8_t>(cut, packed.end());
            EXPECT_TRUE(stream.processChunk(headerOf(fields), fields.payload.data())) << c.name;
        }
        EXPECT_EQ(stream.state(), c.state) << c.name;
        EXPECT_EQ(stream.heldBytes(), c.held) << c.name;
        EXPECT_EQ(budget->used(), c.held) << c.name;
        EXPECT_LE(budget->peak(), c.budget) << c.name;
    }
}

// A first frame the budget refuses leaves the stream New, in order or early: the frame that is
// taken later is the first one, and its header (not the refused one's) gives the totals.
TEST(WSStream, RefusedFirstFrameLeavesTheStreamNew)
{
    qelt::test::TestClock clock;
    for (uint32_t const firstSequence : {0u, 1u}) {
        SCOPED_TRACE(firstSequence);
        auto const budget = std::make_shared<WSMemoryBudget>(10);
        WSStream stream(3, WSStream::kDefaultDataLimit, budget);
        std::vector<uint8_t> const bytes(100, 'b');
        auto frame = [](uint32_t sequence, uint32_t totalChunks, uint32_t totalSize) {
            FrameFields fields;
            fields.streamId = 3;
            fields.sequence = sequence;
            fields.totalChunks = totalChunks;
            fields.flags = 0x05;
            fields.dataType = 2;
            fields.totalSize = totalSize;
            WSMessageHeader h = headerOf(fields);
            h.payloadSize = 100;
            return h;
        };
        // Refused: another number of chunks announced (one in order, three for the early frame).
        uint32_t const refusedTotal = firstSequence == 0 ? 1 : 3;
        clock.advance(stl::time::Sec(20));
        EXPECT_FALSE(stream.processChunk(frame(firstSequence, refusedTotal, 100 * refusedTotal), bytes.data()));
        EXPECT_EQ(stream.state(), WSStream::StateE::New);
        EXPECT_EQ(stream.receivedChunks(), 0u);
        EXPECT_EQ(budget->used(), 0u);
        clock.advance(stl::time::Sec(10));
        EXPECT_TRUE(stream.isTimedOut()) << "the refused frame was no activity";

        // Taken: two chunks of 100 bytes announced; the message needs both.
        budget->setLimit(1000);
        EXPECT_TRUE(stream.processChunk(frame(0, 2, 200), bytes.data()));
        EXPECT_EQ(stream.state(), WSStream::StateE::Receiving);
        EXPECT_FALSE(stream.isTimedOut());
        EXPECT_TRUE(stream.processChunk(frame(1, 2, 200), bytes.data()));
        EXPECT_EQ(stream.state(), WSStream::StateE::Complete);
        EXPECT_EQ(stream.receivedChunks(), 2u);
    }
}

// A stream without a frame for 30 s times out unless it is complete.
TEST(WSStream, InactivityTimeout)
{
    qelt::test::TestClock clock;
    WSStream idle(1);
    WSStream done(2);
    FrameFields fields;
    fields.streamId = 2;
    fields.payload = bytesOf("[]");
    done.processChunk(headerOf(fields), fields.payload.data());
    clock.advance(stl::time::Millis(29999));
    EXPECT_FALSE(idle.isTimedOut());
    clock.advance(stl::time::Millis(1));
    EXPECT_TRUE(idle.isTimedOut());
    EXPECT_FALSE(done.isTimedOut());
}

// Only an answer (flag Response without Request) reaches a stream of the table; a request of the
// cloud on the same id, broken frames and frames of unknown streams do not.
TEST(WSStreamManager, RoutingTable)
{
    WSStreamManager manager;
    std::vector<uint32_t> unmatched;
    manager.setOnUnmatchedMessage([&unmatched](WSMessageHeader const& h, uint8_t const*, std::size_t) {
        unmatched.push_back(h.streamId);
    });
    auto const stream = manager.createStream();
    ASSERT_TRUE(stream);
    uint32_t const id = stream->streamId();

    FrameFields request;
    request.streamId = id;
    request.flags = 0x01 | 0x04 | 0x08;
    request.payload = bytesOf(R"({"cmd":"ping"})");
    std::vector<uint8_t> frame = qelt::test::frameOf(request);
    manager.processMessage(frame.data(), frame.size());
    EXPECT_EQ(stream->state(), WSStream::StateE::New);
    EXPECT_EQ(unmatched, std::vector<uint32_t>({id}));

    std::vector<uint8_t> broken = frame;
    broken[5] ^= 1; // CRC no longer matches
    manager.processMessage(broken.data(), broken.size());
    manager.processMessage(frame.data(), 39);
    std::vector<uint8_t> cut(frame.begin(), frame.end() - 1); // payload size says one more byte
    manager.processMessage(cut.data(), cut.size());
    EXPECT_EQ(unmatched.size(), 1u);

    FrameFields answer = request;
    answer.flags = 0x02 | 0x04 | 0x08;
    answer.status = 87;
    frame = qelt::test::frameOf(answer);
    frame.push_back(0xEE); // bytes after the payload are ignored
    manager.processMessage(frame.data(), frame.size());
    EXPECT_EQ(stream->state(), WSStream::StateE::Complete);
    EXPECT_EQ(stream->status(), 87u);

    FrameFields stranger = answer;
    stranger.streamId = id + 1000;
    frame = qelt::test::frameOf(stranger);
    manager.processMessage(frame.data(), frame.size());
    EXPECT_EQ(unmatched, std::vector<uint32_t>({id, id + 1000}));
}

// The table never holds more than 256 streams; clean-up removes complete and idle streams.
TEST(WSStreamManager, TableLimitAndCleanup)
{
    qelt::test::TestClock clock;
    WSStreamManager manager;
    std::vector<std::shared_ptr<WSStream>> streams;
    for (std::size_t i = 0; i < WSStreamManager::kMaxStreams; ++i) {
        streams.push_back(manager.createStream());
        ASSERT_TRUE(streams.back());
    }
    EXPECT_FALSE(manager.createStream());
    EXPECT_EQ(manager.size(), 256u);

    FrameFields answer;
    answer.streamId = streams[0]->streamId();
    answer.flags = 0x02 | 0x04 | 0x08;
    answer.payload = bytesOf("{}");
    std::vector<uint8_t> const frame = qelt::test::frameOf(answer);
    manager.processMessage(frame.data(), frame.size());
    manager.removeStream(streams[1]->streamId());
    manager.cleanupStreams();
    EXPECT_EQ(manager.size(), 254u);
    EXPECT_FALSE(manager.getStream(streams[0]->streamId()));
    EXPECT_TRUE(manager.getStream(streams[2]->streamId()));
    clock.advance(stl::time::Sec(30));
    manager.cleanupStreams();
    EXPECT_EQ(manager.size(), 0u);
    EXPECT_TRUE(manager.createStream());
}

} // namespace
