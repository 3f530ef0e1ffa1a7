#include "drivers/rfid/serial/elatec_twn4_serial.h"

#include <algorithm>
#include <vector>

#include "log/logger.h"
#include "stl/mask.h"

namespace stl {
namespace driver {
namespace rfid {

std::vector<ConnectionTypeE> const ElatecTWN4Base::m_connectionTypeList{ConnectionTypeE::Serial};

namespace {

bool isHexDigit(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

char upper(uint8_t c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c); }

} // namespace

ElatecTWN4_Serial::ElatecTWN4_Serial(std::filesystem::path portPath)
    : ElatecTWN4Base(ConnectionTypeE::Serial),
      RFIDSerialBase(std::move(portPath), stl::time::Millis(kUpdateIntervalMs)),
      m_protocol(*this, exchangeLock())
{
    m_lineBuffer.reserve(kLineCapacity);
}

ElatecTWN4_Serial::~ElatecTWN4_Serial()
{
    // The worker calls update() of this object: it must end before the object does.
    if (running()) {
        stop();
    }
}

stl::String ElatecTWN4_Serial::firmwareVersion() const
{
    std::lock_guard<std::mutex> lock(m_versionLock);
    return m_firmwareVersion;
}

stl::ErrorE ElatecTWN4_Serial::configureHardwareCustom()
{
    m_started = false;
    LOG_INFO("ELATEC TWN4: initializing serial reader");
    bool answered = false;
    {
        // The worker's first search waits until the configuring exchanges are done.
        std::lock_guard<std::recursive_mutex> exchange(exchangeLock());
        if (!start()) {
            LOG_ERROR("ELATEC TWN4: serial worker thread failed to start");
            return stl::ErrorE::NotInitialized;
        }
        LOG_INFO("ELATEC TWN4: serial worker thread started");
        m_started = true;

        stl::String version;
        if (m_protocol.getVersionString(version)) {
            {
                std::lock_guard<std::mutex> lock(m_versionLock);
                m_firmwareVersion = version;
            }
            LOG_INFO("ELATEC TWN4 firmware (Simple Protocol): {}", version);
            m_protocol.setBeeperVolume(std::min<uint32_t>(m_speakerVolume.load(), 100));
            m_asciiMode = false;
            answered = true;
        } else {
            LOG_WARN("ELATEC TWN4: no Simple Protocol response — using Standard/ASCII mode");
            m_asciiMode = true;
            m_lineBuffer.clear();
        }
    }
    // Online only once the reader has answered; a silent reader is reported by the worker when its
    // port can be read.
    if (answered) {
        onStatusChanged(RFIDConnectionStateE::Online);
    }
    return stl::ErrorE::Ok;
}

void ElatecTWN4_Serial::setSpeakerVolume(uint32_t volume)
{
    m_speakerVolume = std::min<uint32_t>(volume, 100);
    if (m_started.load()) {
        m_protocol.setBeeperVolume(m_speakerVolume.load());
    }
}

void ElatecTWN4_Serial::deinitHardwareCustom()
{
    if (running()) {
        stop();
    }
    m_started = false;
}

void ElatecTWN4_Serial::onStatusChanged(RFIDConnectionStateE state) { reportConnectionState(state); }

std::shared_ptr<void> ElatecTWN4_Serial::sharedReader() { return weak_from_this().lock(); }

stl::ErrorE ElatecTWN4_Serial::update() { return m_asciiMode.load() ? updateAscii() : updateFramed(); }

void ElatecTWN4_Serial::emitLine()
{
    std::size_t const length = m_lineBuffer.length();
    if (length >= 8 && length <= 20 && length % 2 == 0 && cardReadCallback != nullptr) {
        LOG_INFO("ELATEC READ CARD UID (ASCII): {}", stl::maskSecret(m_lineBuffer));
        reportCard(m_lineBuffer);
    }
    m_lineBuffer.clear();
}

stl::ErrorE ElatecTWN4_Serial::updateAscii()
{
    uint8_t bytes[kLineCapacity];
    std::size_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> exchange(exchangeLock());
        if (!isOpen()) {
            return stl::ErrorE::ReadError;
        }
        std::size_t const waiting = std::min(available(), sizeof bytes);
        if (waiting > 0) {
            count = read(bytes, waiting);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t const c = bytes[i];
        if (c == '\r' || c == '\n') {
            if (!m_lineBuffer.empty()) {
                emitLine();
            }
        } else if (isHexDigit(c)) {
            if (m_lineBuffer.length() < kMaxLineDigits) {
                m_lineBuffer += upper(c);
            }
        } else {
            m_lineBuffer.clear();
        }
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE ElatecTWN4_Serial::updateFramed()
{
    uint8_t tagType = 0;
    std::vector<uint8_t> uid;
    bool answered = false;
    bool const found = m_protocol.searchTag(tagType, uid, &answered);
    if (!answered) {
        return stl::ErrorE::Timeout;
    }
    if (!found || uid.empty()) {
        return stl::ErrorE::Ok;
    }
    stl::String text;
    if (tagType == static_cast<uint8_t>(TWN4TagTypeE::DESFire)) {
        text = "DF:";
    } else if (tagType == static_cast<uint8_t>(TWN4TagTypeE::ISO15693)) {
        text = "V:";
    }
    text += stl::string::toHex(uid.data(), uid.size(), true);
    if (cardReadCallback != nullptr) {
        LOG_INFO("ELATEC READ CARD UID: {}", stl::maskSecret(text));
        reportCard(text);
    }
    return stl::ErrorE::Ok;
}

} // namespace rfid
} // namespace driver
} // namespace stl
