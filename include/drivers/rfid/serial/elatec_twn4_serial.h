#pragma once
// The Elatec TWN4 card reader on USB serial.
//
// At configuration the reader is asked for its firmware version: an answer selects the framed
// protocol (cards found by a search every update), silence selects the ASCII line mode, in which the
// reader types each card's UID as a line of hex digits. The reader reports online only once it has
// answered (framed mode) or its port could be read (ASCII mode).
//
// Card UID texts: framed, the UID bytes as upper-case hex prefixed "DF:" (tag type 4) or "V:" (tag
// type 7); ASCII, the received line upper-cased (8 to 20 hex digits, even count).
//
//     ElatecTWN4_Serial reader("/dev/ttyACM0");
//     reader.cardReadCallback = ...; reader.callbackUser = ...;
//     reader.setSpeakerVolume(80);
//     reader.configureHardwareCustom();
//     ...
//     reader.deinitHardwareCustom();

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "drivers/rfid/elatec_twn4_base.h"
#include "drivers/rfid/serial/rfid_serial_base.h"
#include "drivers/rfid/serial/twn4_protocol.h"

namespace stl {
namespace driver {
namespace rfid {

class ElatecTWN4_Serial : public ElatecTWN4Base, public RFIDSerialBase {
public:
    static constexpr int64_t kUpdateIntervalMs = 300;
    static constexpr std::size_t kLineCapacity = 64;
    static constexpr std::size_t kMaxLineDigits = 32;

    explicit ElatecTWN4_Serial(std::filesystem::path portPath);
    // Stops a worker that still runs (owners call deinitHardwareCustom() first).
    ~ElatecTWN4_Serial() override;

    stl::ErrorE configureHardwareCustom() override;
    void deinitHardwareCustom() override;

    // 0 to 100 [%]; a larger value is taken as 100. Sent at once once the reader is started.
    void setSpeakerVolume(uint32_t volume);
    uint32_t speakerVolume() const { return m_speakerVolume.load(); }

    // Shared with the firmware updater and the DESFire relay; every exchange holds its lock.
    TWN4Protocol& protocol() { return m_protocol; }
    stl::String firmwareVersion() const;
    bool asciiMode() const { return m_asciiMode.load(); }

protected:
    void onStatusChanged(RFIDConnectionStateE state) override;
    stl::ErrorE update() override;
    std::shared_ptr<void> sharedReader() override;

private:
    stl::ErrorE updateAscii();
    stl::ErrorE updateFramed();
    void emitLine();

    std::atomic<bool> m_started{false};
    TWN4Protocol m_protocol;
    std::atomic<uint32_t> m_speakerVolume{100};
    mutable std::mutex m_versionLock; // guards m_firmwareVersion
    stl::String m_firmwareVersion;
    std::atomic<bool> m_asciiMode{false};
    stl::String m_lineBuffer; // worker only
};

} // namespace rfid
} // namespace driver
} // namespace stl
