#pragma once
// The framed command protocol of the Elatec TWN4 reader on its USB serial port: one command frame
// out, one answer frame back.
//
//     frame: 02 | length N (2 bytes, big-endian) | N payload bytes | XOR of the length and payload bytes
//
// Answers are matched to commands by order only, so one exchange must end before the next begins.
// Every operation holds the port's exchange lock for its command and answer; a caller that needs
// several exchanges in a row (configuration, a firmware update) holds exchangeLock() around them.
// The reader's worker, the RFID manager, the firmware updater and the DESFire relay share one
// TWN4Protocol per port.
//
//     stl::driver::rfid::TWN4Protocol protocol(port);
//     uint8_t tagType = 0; std::vector<uint8_t> uid;
//     if (protocol.searchTag(tagType, uid)) { ... }

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "drivers/board/uart.h"
#include "stl/string.h"

namespace stl {
namespace driver {
namespace rfid {

inline constexpr uint8_t TWN4_STX = 0x02;

enum class TWN4TagTypeE : uint8_t { DESFire = 4, ISO15693 = 7 };

// Byte-by-byte reader of one answer frame; pure, no I/O.
class TWN4FrameDecoder {
public:
    // Longest answer payload accepted [bytes].
    static constexpr std::size_t kMaxPayload = 4096;

    enum class StageE { Start, Length, Data, Done };
    enum class ResultE {
        NeedMore,      // keep feeding
        Stray,         // the byte came before the start byte and was dropped
        Complete,      // payload() holds the answer
        TooLong,       // the length field is above kMaxPayload; nothing of the payload is read
        CheckMismatch, // the check byte differs; the payload is dropped
    };

    ResultE feed(uint8_t byte);
    void reset();

    StageE stage() const { return m_stage; }
    std::vector<uint8_t> const& payload() const { return m_payload; }
    std::size_t length() const { return m_length; }
    // Payload and check bytes received so far.
    std::size_t dataReceived() const { return m_payload.size() + (m_stage == StageE::Done ? 1 : 0); }
    uint8_t computedCheck() const { return m_check; }
    uint8_t receivedCheck() const { return m_receivedCheck; }

private:
    StageE m_stage = StageE::Start;
    std::size_t m_lengthBytes = 0;
    std::size_t m_length = 0;
    uint8_t m_check = 0;
    uint8_t m_receivedCheck = 0;
    std::vector<uint8_t> m_payload;
};

// The frame of a payload (the length taken to 16 bits).
std::vector<uint8_t> twn4Frame(uint8_t const* payload, std::size_t length);

class TWN4Protocol {
public:
    // With a lock of its own.
    explicit TWN4Protocol(stl::driver::board::UART& port) : m_port(port), m_exchangeLock(m_ownLock) {}
    // With the port owner's lock, which the owner also holds while it closes or reopens the port.
    TWN4Protocol(stl::driver::board::UART& port, std::recursive_mutex& exchangeLock)
        : m_port(port), m_exchangeLock(exchangeLock)
    {
    }
    TWN4Protocol(TWN4Protocol const&) = delete;
    TWN4Protocol& operator=(TWN4Protocol const&) = delete;

    // One frame in one write; false when the port is closed or the write came short.
    bool sendCommand(std::vector<uint8_t> const& payload);
    // One answer frame within `timeoutMs` [ms] (one countdown for the whole frame).
    bool readResponse(std::vector<uint8_t>& answer, int64_t timeoutMs);

    // Answer of at least 2 bytes: tag type and UID; fewer means no card (false). `answered`, when
    // given, tells whether any valid answer frame came back (a card or none).
    bool searchTag(uint8_t& tagType, std::vector<uint8_t>& uid, bool* answered = nullptr);
    bool getVersionString(stl::String& version);
    void setBeeperVolume(uint32_t volume);
    bool enterBootloader();
    bool writeBootloaderBlock(uint32_t address, uint8_t const* data, std::size_t length);
    // The answer payload whole, unparsed.
    bool exchangeAPDU(std::vector<uint8_t> const& apdu, std::vector<uint8_t>& answer);
    // No answer is read.
    bool systemReset();

    // Held by every operation above; recursive, so a caller may hold it around several.
    std::recursive_mutex& exchangeLock() { return m_exchangeLock; }
    stl::driver::board::UART& port() { return m_port; }

private:
    bool exchange(std::vector<uint8_t> const& payload, std::vector<uint8_t>& answer, int64_t timeoutMs,
                  char const* name, bool logSendFailure);

    stl::driver::board::UART& m_port;
    std::recursive_mutex m_ownLock;
    std::recursive_mutex& m_exchangeLock;
};

} // namespace rfid
} // namespace driver
} // namespace stl
