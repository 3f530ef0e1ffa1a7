#include "drivers/rfid/serial/twn4_protocol.h"

#include <algorithm>

#include "log/logger.h"
#include "stl/thread.h"
#include "stl/timer.h"

namespace stl {
namespace driver {
namespace rfid {

namespace {

constexpr int64_t kAnswerWaitMs = 1000;
constexpr int64_t kBootloaderWaitMs = 5000;

} // namespace

void TWN4FrameDecoder::reset()
{
    m_stage = StageE::Start;
    m_lengthBytes = 0;
    m_length = 0;
    m_check = 0;
    m_receivedCheck = 0;
    m_payload.clear();
}

TWN4FrameDecoder::ResultE TWN4FrameDecoder::feed(uint8_t byte)
{
    switch (m_stage) {
    case StageE::Start:
        if (byte != TWN4_STX) {
            return ResultE::Stray;
        }
        m_stage = StageE::Length;
        return ResultE::NeedMore;
    case StageE::Length:
        m_length = (m_length << 8) | byte;
        m_check ^= byte;
        if (++m_lengthBytes < 2) {
            return ResultE::NeedMore;
        }
        if (m_length > kMaxPayload) {
            m_stage = StageE::Done;
            return ResultE::TooLong;
        }
        m_payload.reserve(m_length);
        m_stage = StageE::Data;
        return ResultE::NeedMore;
    case StageE::Data:
        if (m_payload.size() < m_length) {
            m_payload.push_back(byte);
            m_check ^= byte;
            return ResultE::NeedMore;
        }
        m_receivedCheck = byte;
        m_stage = StageE::Done;
        if (m_receivedCheck != m_check) {
            m_payload.clear();
            return ResultE::CheckMismatch;
        }
        return ResultE::Complete;
    case StageE::Done:
        break;
    }
    return ResultE::Stray;
}

std::vector<uint8_t> twn4Frame(uint8_t const* payload, std::size_t length)
{
    uint16_t const n = static_cast<uint16_t>(length);
    std::vector<uint8_t> frame;
    frame.reserve(4 + length);
    frame.push_back(TWN4_STX);
    frame.push_back(static_cast<uint8_t>(n >> 8));
    frame.push_back(static_cast<uint8_t>(n & 0xFF));
    uint8_t check = static_cast<uint8_t>((n >> 8) ^ (n & 0xFF));
    for (std::size_t i = 0; i < length; ++i) {
        frame.push_back(payload[i]);
        check ^= payload[i];
    }
    frame.push_back(check);
    return frame;
}

bool TWN4Protocol::sendCommand(std::vector<uint8_t> const& payload)
{
    std::lock_guard<std::recursive_mutex> lock(m_exchangeLock);
    if (!m_port.isOpen()) {
        LOG_TRACE("TWN4: UART not open");
        return false;
    }
    std::vector<uint8_t> const frame = twn4Frame(payload.data(), payload.size());
    std::size_t const written = m_port.write(frame.data(), frame.size());
    if (written < frame.size()) {
        LOG_TRACE("TWN4: write failed, sent {}/{}", written, frame.size());
        return false;
    }
    return true;
}

bool TWN4Protocol::readResponse(std::vector<uint8_t>& answer, int64_t timeoutMs)
{
    std::lock_guard<std::recursive_mutex> lock(m_exchangeLock);
    answer.clear();
    TWN4FrameDecoder decoder;
    stl::timer::Countdown countdown{stl::time::Millis(timeoutMs)};
    countdown.reset();
    uint8_t buffer[256];
    while (true) {
        countdown.check();
        if (!countdown.isRunning()) {
            switch (decoder.stage()) {
            case TWN4FrameDecoder::StageE::Start:
                LOG_TRACE("TWN4: timeout waiting for STX");
                break;
            case TWN4FrameDecoder::StageE::Length:
                LOG_TRACE("TWN4: timeout reading LEN bytes");
                break;
            default:
                LOG_TRACE("TWN4: timeout reading DATA+BCC, got {}/{}", decoder.dataReceived(), decoder.length() + 1);
                break;
            }
            return false;
        }
        std::size_t const available = m_port.available();
        if (available == 0) {
            stl::thread::sleepFor(1);
            continue;
        }
        // Before the payload one byte at a time, so nothing past the frame is taken from the port.
        std::size_t want = 1;
        if (decoder.stage() == TWN4FrameDecoder::StageE::Data) {
            want = decoder.length() + 1 - decoder.dataReceived();
        }
        want = std::min({want, available, sizeof buffer});
        std::size_t const got = m_port.read(buffer, want);
        for (std::size_t i = 0; i < got; ++i) {
            switch (decoder.feed(buffer[i])) {
            case TWN4FrameDecoder::ResultE::NeedMore:
                break;
            case TWN4FrameDecoder::ResultE::Stray:
                LOG_TRACE("TWN4: discarding unexpected byte 0x{:02X} before STX", buffer[i]);
                break;
            case TWN4FrameDecoder::ResultE::TooLong:
                LOG_WARN("TWN4: response DATA length {} exceeds maximum", decoder.length());
                return false;
            case TWN4FrameDecoder::ResultE::CheckMismatch:
                LOG_WARN("TWN4: BCC mismatch, expected 0x{:02X} got 0x{:02X}", decoder.computedCheck(),
                         decoder.receivedCheck());
                return false;
            case TWN4FrameDecoder::ResultE::Complete:
                answer = decoder.payload();
                return true;
            }
        }
    }
}

bool TWN4Protocol::exchange(std::vector<uint8_t> const& payload, std::vector<uint8_t>& answer, int64_t timeoutMs,
                            char const* name, bool logFailures)
{
    std::lock_guard<std::recursive_mutex> lock(m_exchangeLock);
    if (!sendCommand(payload)) {
        if (logFailures) {
            LOG_ERROR("TWN4: {} send failed", name);
        } else {
            LOG_TRACE("TWN4: {} send failed", name);
        }
        return false;
    }
    if (!readResponse(answer, timeoutMs)) {
        if (logFailures) {
            LOG_ERROR("TWN4: {} read failed", name);
        }
        return false;
    }
    return true;
}

bool TWN4Protocol::searchTag(uint8_t& tagType, std::vector<uint8_t>& uid, bool* answered)
{
    std::vector<uint8_t> answer;
    bool const ok = exchange({0x01, 0x00}, answer, kAnswerWaitMs, "searchTag", false);
    if (answered != nullptr) {
        *answered = ok;
    }
    if (!ok || answer.size() < 2) {
        return false;
    }
    tagType = answer[0];
    uid.assign(answer.begin() + 1, answer.end());
    return true;
}

bool TWN4Protocol::getVersionString(stl::String& version)
{
    std::vector<uint8_t> answer;
    if (!exchange({0x00, 0x04}, answer, kAnswerWaitMs, "getVersionString", true)) {
        return false;
    }
    version.clear();
    for (uint8_t byte : answer) {
        version += static_cast<char>(byte);
    }
    return true;
}

void TWN4Protocol::setBeeperVolume(uint32_t volume)
{
    std::vector<uint8_t> answer;
    exchange({0x04, 0x07, static_cast<uint8_t>(std::min<uint32_t>(volume, 100))}, answer, kAnswerWaitMs,
             "setBeeperVolume", true);
}

bool TWN4Protocol::enterBootloader()
{
    std::vector<uint8_t> answer;
    if (!exchange({0x00, 0x01}, answer, kBootloaderWaitMs, "enterBootloader", true)) {
        return false;
    }
    LOG_INFO("TWN4: entered bootloader mode");
    return true;
}

bool TWN4Protocol::writeBootloaderBlock(uint32_t address, uint8_t const* data, std::size_t length)
{
    // Sized up front: g++ 12 misreads an insert after a short initializer list as out of bounds.
    std::vector<uint8_t> payload(6 + length);
    payload[0] = 0x00;
    payload[1] = 0x03;
    for (int i = 0; i < 4; ++i) {
        payload[2 + i] = static_cast<uint8_t>((address >> (8 * i)) & 0xFF);
    }
    std::copy(data, data + length, payload.begin() + 6);
    std::vector<uint8_t> answer;
    return exchange(payload, answer, kBootloaderWaitMs, "writeBootloaderBlock", true);
}

bool TWN4Protocol::exchangeAPDU(std::vector<uint8_t> const& apdu, std::vector<uint8_t>& answer)
{
    std::vector<uint8_t> payload(2 + apdu.size());
    payload[0] = 0x01;
    payload[1] = 0x12;
    std::copy(apdu.begin(), apdu.end(), payload.begin() + 2);
    return exchange(payload, answer, kAnswerWaitMs, "exchangeAPDU", true);
}

bool TWN4Protocol::systemReset()
{
    if (!sendCommand({0x00, 0x00})) {
        LOG_ERROR("TWN4: systemReset send failed");
        return false;
    }
    LOG_INFO("TWN4: system reset sent");
    return true;
}

} // namespace rfid
} // namespace driver
} // namespace stl
