#include "qelt/cp/evse_comm_capture.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qelt::cp::EvseCommCapture;
using qelt::cp::InternalId;

// The RS485 worker records while request threads switch and read the capture: every read is a
// consistent list of at most 128 whole frames.
TEST(BoardCommCaptureConcurrency, RecordWhileSwitchingAndReading)
{
    EvseCommCapture& capture = EvseCommCapture::instance();
    InternalId const cp(77);
    capture.setEnabled(cp, true);
    std::atomic<bool> done{false};

    std::thread worker([&] {
        std::vector<uint8_t> bytes(16);
        for (uint32_t i = 0; i < 5000; ++i) {
            for (std::size_t b = 0; b < bytes.size(); ++b) {
                bytes[b] = static_cast<uint8_t>(i);
            }
            capture.record(cp, i % 2 == 0 ? EvseCommCapture::Dir::Tx : EvseCommCapture::Dir::Rx, bytes.data(),
                           bytes.size());
        }
        done = true;
    });
    std::thread requests([&] {
        uint32_t round = 0;
        while (!done) {
            if (++round % 50 == 0) {
                capture.setEnabled(cp, round % 100 != 0);
            }
            for (EvseCommCapture::Frame const& frame : capture.frames(cp)) {
                ASSERT_EQ(frame.bytes.size(), 16u);
                for (uint8_t byte : frame.bytes) {
                    ASSERT_EQ(byte, frame.bytes[0]);
                }
            }
            ASSERT_LE(capture.frames(cp).size(), EvseCommCapture::kMaxFrames);
            (void)capture.enabled(cp);
        }
    });
    worker.join();
    requests.join();
    EXPECT_LE(capture.frames(cp).size(), EvseCommCapture::kMaxFrames);
}

} // namespace
