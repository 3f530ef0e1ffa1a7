#include "qelt/cp/evse_comm_capture.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_clock.h"

namespace {

using qelt::cp::EvseCommCapture;
using qelt::cp::InternalId;
using qelt::test::TestClock;
using Dir = EvseCommCapture::Dir;

class BoardCommCapture : public ::testing::Test {
protected:
    // A frame whose first byte numbers it.
    static std::vector<uint8_t> frame(uint32_t n, std::size_t length = 6)
    {
        std::vector<uint8_t> bytes(length, 0xA5);
        bytes[0] = static_cast<uint8_t>(n);
        return bytes;
    }
    void recordFrames(InternalId id, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            std::vector<uint8_t> const bytes = frame(i);
            m_capture.record(id, i % 2 == 0 ? Dir::Tx : Dir::Rx, bytes.data(), bytes.size());
        }
    }

    TestClock m_clock;
    EvseCommCapture& m_capture = EvseCommCapture::instance();
    InternalId const m_cp{1001};
    InternalId const m_other{1002};
};

// A capture keeps the newest 128 frames, oldest first: after 200 frames, frames 72 to 199.
TEST_F(BoardCommCapture, KeepsTheNewest128FramesOldestFirst)
{
    m_capture.setEnabled(m_cp, true);
    recordFrames(m_cp, 200);
    std::vector<EvseCommCapture::Frame> const frames = m_capture.frames(m_cp);
    ASSERT_EQ(frames.size(), EvseCommCapture::kMaxFrames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        uint32_t const n = static_cast<uint32_t>(200 - 128 + i);
        EXPECT_EQ(frames[i].bytes, frame(n)) << i;
        EXPECT_EQ(frames[i].dir, n % 2 == 0 ? Dir::Tx : Dir::Rx) << i;
    }
}

// A frame is stored whole, with its direction and the wall-clock time of recording in milliseconds.
TEST_F(BoardCommCapture, FrameKeepsBytesDirectionAndTime)
{
    m_capture.setEnabled(m_cp, true);
    std::vector<uint8_t> const big = frame(9, 1024);
    m_capture.record(m_cp, Dir::Rx, big.data(), big.size());
    m_clock.advance(stl::time::Sec(2));
    std::vector<uint8_t> const small = frame(10, 1);
    m_capture.record(m_cp, Dir::Tx, small.data(), small.size());

    std::vector<EvseCommCapture::Frame> const frames = m_capture.frames(m_cp);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].dir, Dir::Rx);
    EXPECT_EQ(frames[0].bytes, big);
    EXPECT_EQ(frames[0].timestamp, static_cast<uint64_t>(TestClock::kDefaultUtcSec) * 1000u);
    EXPECT_EQ(frames[1].dir, Dir::Tx);
    EXPECT_EQ(frames[1].bytes, small);
    EXPECT_EQ(frames[1].timestamp, static_cast<uint64_t>(TestClock::kDefaultUtcSec + 2) * 1000u);
}

// Only a charging point that is switched on is captured; others, and switched-off ones, stay empty.
TEST_F(BoardCommCapture, OnlySwitchedOnChargingPointsAreCaptured)
{
    EXPECT_FALSE(m_capture.enabled(m_other));
    recordFrames(m_other, 3);
    EXPECT_TRUE(m_capture.frames(m_other).empty());

    m_capture.setEnabled(m_cp, true);
    recordFrames(m_cp, 3);
    recordFrames(m_other, 3);
    EXPECT_EQ(m_capture.frames(m_cp).size(), 3u);
    EXPECT_TRUE(m_capture.frames(m_other).empty());

    m_capture.setEnabled(m_cp, false);
    recordFrames(m_cp, 3);
    EXPECT_TRUE(m_capture.frames(m_cp).empty());
}

// Switching on again starts a fresh capture: the held frames are dropped and the switch stays on.
TEST_F(BoardCommCapture, SwitchingOnAgainStartsAfresh)
{
    m_capture.setEnabled(m_cp, true);
    recordFrames(m_cp, 50);
    ASSERT_EQ(m_capture.frames(m_cp).size(), 50u);
    m_capture.setEnabled(m_cp, true);
    EXPECT_TRUE(m_capture.frames(m_cp).empty());
    EXPECT_TRUE(m_capture.enabled(m_cp));
    recordFrames(m_cp, 1);
    EXPECT_EQ(m_capture.frames(m_cp).size(), 1u);
}

// Switching off drops the frames and the switch.
TEST_F(BoardCommCapture, SwitchingOffDropsEverything)
{
    m_capture.setEnabled(m_cp, true);
    recordFrames(m_cp, 5);
    m_capture.setEnabled(m_cp, false);
    EXPECT_FALSE(m_capture.enabled(m_cp));
    EXPECT_TRUE(m_capture.frames(m_cp).empty());
}

// An empty or missing frame is not recorded, even while capturing.
TEST_F(BoardCommCapture, EmptyFramesAreNotRecorded)
{
    m_capture.setEnabled(m_cp, true);
    uint8_t const byte = 0x01;
    m_capture.record(m_cp, Dir::Tx, &byte, 0);
    m_capture.record(m_cp, Dir::Rx, nullptr, 8);
    EXPECT_TRUE(m_capture.frames(m_cp).empty());
}

} // namespace
