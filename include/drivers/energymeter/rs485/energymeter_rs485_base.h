#pragma once
// A Modbus RTU meter on an RS485 bus: a minimal master for reading registers (functions 3 and 4),
// the online/offline bookkeeping and the status reports of every RS485 meter model.
//
//     class Meter final : public EnergymeterRS485Base {
//         stl::ErrorE poll() override
//         {
//             Measurement m;
//             if (auto err = exchangeFloat(0x00, m.lines[0].voltage); err != stl::ErrorE::Ok) return err;
//             ...
//             return storeMeasurement(m); // refuses values that are not finite
//         }
//     };
//
// A failed exchange counts at once. Exchanges made with exchangeFloat or exchangeRegisters count
// as one success only once storeMeasurement accepts the whole reading, so a meter that keeps
// sending a value that is not finite goes offline like a silent one.
//
// Everything here runs on the bus worker of the meter's channel with the bus lock held, so the
// measurement and the counters have no lock of their own. One exchange never holds the bus longer
// than the response time-out plus one 5 ms receive step after the request was written.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "drivers/board/rs485.h"
#include "drivers/board/rs485_slave_base.h"
#include "drivers/energymeter/energymeter_device_base.h"
#include "log/logger.h"
#include "stl/thread.h"
#include "stl/time.h"
#include "stl/timer.h"

namespace stl {
namespace driver {
namespace energymeter {

enum class ModbusFunctionE : uint8_t { ReadHoldingRegisters = 3, ReadInputRegisters = 4 };

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR.
inline uint16_t modbusRtuCrc16(unsigned char const* data, unsigned long length)
{
    uint16_t crc = 0xFFFF;
    for (unsigned long i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

namespace modbus {

inline constexpr uint16_t kMaxRegisters = 125;     // per read request
inline constexpr std::size_t kRequestSize = 8;     // [bytes]
inline constexpr std::size_t kAnswerBufferSize = 256; // the longest answer is 255 bytes

// Read request for `count` registers from `first`, CRC low byte first.
inline void buildReadRequest(uint8_t slaveId, ModbusFunctionE function, uint16_t first, uint16_t count,
                             unsigned char (&frame)[kRequestSize])
{
    frame[0] = slaveId;
    frame[1] = static_cast<unsigned char>(function);
    frame[2] = static_cast<unsigned char>(first >> 8);
    frame[3] = static_cast<unsigned char>(first & 0xFF);
    frame[4] = static_cast<unsigned char>(count >> 8);
    frame[5] = static_cast<unsigned char>(count & 0xFF);
    uint16_t const crc = modbusRtuCrc16(frame, 6);
    frame[6] = static_cast<unsigned char>(crc & 0xFF);
    frame[7] = static_cast<unsigned char>(crc >> 8);
}

// Checks the `received` bytes of an answer to a read of `count` registers (1 to 125) and, when
// it is sound, stores the register values into `out`; `out` is untouched otherwise. Each refusal
// is logged. `received` may be anything from 0 to kAnswerBufferSize.
inline stl::ErrorE decodeReadAnswer(unsigned char const* answer, std::size_t received, uint8_t slaveId,
                                    ModbusFunctionE function, uint16_t count, uint16_t* out)
{
    std::size_t const dataBytes = static_cast<std::size_t>(count) * 2;
    std::size_t const expected = dataBytes + 5;
    if (received < 3) {
        LOG_WARN("RS485 EM: Incomplete response");
        return stl::ErrorE::ReadError;
    }
    if ((answer[1] & 0x80) != 0) {
        LOG_WARN("RS485 EM: Modbus exception: function={:#x} code={:#x}", static_cast<unsigned>(answer[1]),
                 static_cast<unsigned>(answer[2]));
        return stl::ErrorE::ProtocolError;
    }
    if (answer[0] != slaveId) {
        LOG_WARN("RS485 EM: Wrong slave ID in response ({} vs {})", static_cast<unsigned>(answer[0]),
                 static_cast<unsigned>(slaveId));
        return stl::ErrorE::ProtocolError;
    }
    if (answer[1] != static_cast<unsigned char>(function)) {
        LOG_WARN("RS485 EM: Wrong function in response");
        return stl::ErrorE::ProtocolError;
    }
    if (answer[2] != dataBytes) {
        LOG_WARN("RS485 EM: Wrong byte count in response ({} vs {})", static_cast<unsigned>(answer[2]), dataBytes);
        return stl::ErrorE::ProtocolError;
    }
    if (received < expected) {
        LOG_WARN("RS485 EM: Incomplete response");
        return stl::ErrorE::ReadError;
    }
    uint16_t const computed = modbusRtuCrc16(answer, static_cast<unsigned long>(dataBytes + 3));
    uint16_t const carried = static_cast<uint16_t>(answer[dataBytes + 3] | (answer[dataBytes + 4] << 8));
    if (computed != carried) {
        LOG_WARN("RS485 EM: CRC mismatch ({:#x} vs {:#x})", computed, carried);
        return stl::ErrorE::CRCError;
    }
    for (uint16_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint16_t>((answer[3 + 2 * i] << 8) | answer[4 + 2 * i]);
    }
    return stl::ErrorE::Ok;
}

// IEEE 754 single from two registers, the first holding the high 16 bits.
inline float decodeFloat(uint16_t high, uint16_t low)
{
    uint32_t const bits = (static_cast<uint32_t>(high) << 16) | low;
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace modbus

class EnergymeterRS485Base : public EnergymeterDeviceBase, public stl::driver::board::RS485SlaveBase {
public:
    static constexpr int64_t kDefaultResponseTimeoutMs = 500;
    static constexpr uint32_t kOfflineThreshold = 5; // consecutive failed exchanges
    static constexpr int64_t kReceiveStepMs = 5;
    // Stale input dropped before a request at most [bytes]; a device that keeps talking cannot
    // hold the bus in the discard step.
    static constexpr std::size_t kMaxDiscardBytes = 1024;

    EnergymeterRS485Base(stl::driver::board::RS485& bus, uint8_t slaveId, stl::time::Millis const& pollInterval,
                         ManufacturerE manufacturer, ModelE model, UsageE usage, PhaseE phase)
        : EnergymeterDeviceBase(manufacturer, model, usage, phase, ConnectionTypeE::ModbusRtuRS485),
          RS485SlaveBase(bus, pollInterval),
          m_slaveId(slaveId)
    {
    }
    ~EnergymeterRS485Base() override = default;

    // One exchange; on Ok the first `count` entries of `out` hold the registers.
    stl::ErrorE readRegisters(ModbusFunctionE function, unsigned short first, unsigned short count, unsigned short* out)
    {
        stl::ErrorE const result = exchangeRegisters(function, first, count, out);
        if (result == stl::ErrorE::Ok) {
            handleSuccess();
        }
        return result;
    }

    // As readRegisters, but a success is not yet counted: the caller checks the values first and
    // then calls handleSuccess(), or handleError() when they are no reading. A failed exchange is
    // counted here.
    stl::ErrorE exchangeRegisters(ModbusFunctionE function, unsigned short first, unsigned short count,
                                  unsigned short* out)
    {
        if (count == 0 || count > modbus::kMaxRegisters) {
            return stl::ErrorE::InvalidArgument;
        }
        unsigned char request[modbus::kRequestSize];
        modbus::buildReadRequest(m_slaveId, function, first, count, request);

        unsigned char answer[modbus::kAnswerBufferSize];
        std::size_t discarded = 0;
        while (discarded < kMaxDiscardBytes && available() > 0) {
            std::size_t const n = read(answer, 64);
            if (n == 0) {
                break;
            }
            discarded += n;
        }

        std::size_t const written = write(request, sizeof request);
        if (written != sizeof request) {
            // Counted like a missing answer: a port whose adapter was pulled refuses every write,
            // and the meter must not stay online with its last reading.
            LOG_WARN("RS485 EM: Failed to write request ({} of 8)", written);
            handleError();
            return stl::ErrorE::WriteError;
        }

        std::size_t const expected = static_cast<std::size_t>(count) * 2 + 5;
        std::size_t received = 0;
        stl::timer::Countdown timeout(m_responseTimeout);
        timeout.reset();
        while (received < expected) {
            timeout.check();
            if (timeout.isExpired()) {
                if (received < 5) {
                    LOG_TRACE("RS485 EM: Response timeout (got {} bytes)", received);
                    handleError();
                    return stl::ErrorE::Timeout;
                }
                break;
            }
            if (available() > 0) {
                std::size_t const n = read(answer + received, expected - received);
                received += n;
                if (received >= expected) {
                    break;
                }
            }
            stl::thread::sleepFor(kReceiveStepMs);
        }

        stl::ErrorE const result = modbus::decodeReadAnswer(answer, received, m_slaveId, function, count, out);
        if (result != stl::ErrorE::Ok) {
            handleError();
            return result;
        }
        return stl::ErrorE::Ok;
    }

    // Two input registers from `reg` as one float; `value` untouched on failure. A value that is
    // not finite (NaN or infinite) is no reading: it counts as a failed exchange (FormatError).
    stl::ErrorE readFloat(unsigned short reg, float& value)
    {
        unsigned short regs[2] = {0, 0};
        stl::ErrorE const result = exchangeRegisters(ModbusFunctionE::ReadInputRegisters, reg, 2, regs);
        if (result != stl::ErrorE::Ok) {
            return result;
        }
        float const decoded = modbus::decodeFloat(regs[0], regs[1]);
        if (!std::isfinite(decoded)) {
            LOG_WARN("RS485 EM [id={}]: register {:#x} holds no finite value", static_cast<unsigned>(m_slaveId),
                     static_cast<unsigned>(reg));
            handleError();
            return stl::ErrorE::FormatError;
        }
        handleSuccess();
        value = decoded;
        return stl::ErrorE::Ok;
    }

    // As readFloat, but neither the success nor the value is checked yet: a poll reads all its
    // values so and hands them to storeMeasurement, which checks and counts the reading as one.
    stl::ErrorE exchangeFloat(unsigned short reg, float& value)
    {
        unsigned short regs[2] = {0, 0};
        stl::ErrorE const result = exchangeRegisters(ModbusFunctionE::ReadInputRegisters, reg, 2, regs);
        if (result == stl::ErrorE::Ok) {
            value = modbus::decodeFloat(regs[0], regs[1]);
        }
        return result;
    }

    // Stores a complete reading and reports it (notifyMeasurementUpdate). A reading with a value
    // that is not finite is refused as a failed exchange (FormatError): the last good reading stays
    // and the current limiters never see it.
    stl::ErrorE storeMeasurement(Measurement const& measurement)
    {
        if (!isFinite(measurement)) {
            LOG_WARN("RS485 EM [id={}]: reading holds a value that is not finite", static_cast<unsigned>(m_slaveId));
            handleError();
            return stl::ErrorE::FormatError;
        }
        setMeasurement(measurement);
        notifyMeasurementUpdate();
        return stl::ErrorE::Ok;
    }

    static bool isFinite(Measurement const& measurement)
    {
        for (LineMeasurement const& line : measurement.lines) {
            if (!std::isfinite(line.current) || !std::isfinite(line.voltage) || !std::isfinite(line.frequency) ||
                !std::isfinite(line.powerFactor)) {
                return false;
            }
        }
        return std::isfinite(measurement.totalPower) && std::isfinite(measurement.totalEnergy);
    }

    void handleSuccess()
    {
        m_consecutiveErrors = 0;
        if (connectionState() != ConnectionStateE::Online) {
            LOG_INFO("RS485 EM [id={}]: device ONLINE", static_cast<unsigned>(m_slaveId));
            setConnectionState(ConnectionStateE::Online);
            notifyStatus();
        }
    }

    void handleError()
    {
        ++m_consecutiveErrors;
        if (m_consecutiveErrors >= m_offlineThreshold && connectionState() != ConnectionStateE::Offline) {
            LOG_WARN("RS485 EM [id={}]: device OFFLINE after {} consecutive errors", static_cast<unsigned>(m_slaveId),
                     m_consecutiveErrors);
            setConnectionState(ConnectionStateE::Offline);
            notifyStatus();
        }
    }

    void notifyStatus()
    {
        StatusCallback const callback = statusCallback();
        if (callback != nullptr) {
            callback(m_measurement, connectionState(), userData());
        }
    }

    void notifyMeasurementUpdate()
    {
        handleSuccess();
        notifyStatus();
    }

    uint8_t slaveId() const { return m_slaveId; }
    stl::time::Millis responseTimeout() const { return m_responseTimeout; }
    void setResponseTimeout(stl::time::Millis const& timeout) { m_responseTimeout = timeout; }
    uint32_t consecutiveErrors() const { return m_consecutiveErrors; }
    uint32_t offlineThreshold() const { return m_offlineThreshold; }
    Measurement const& measurement() const { return m_measurement; }

protected:
    void setMeasurement(Measurement const& measurement) { m_measurement = measurement; }

    // The start of every Modbus meter: the bus worker takes over from here.
    stl::ErrorE attachToBus()
    {
        bus()->attachSlave(this);
        return stl::ErrorE::Ok;
    }

    // Concrete meters call this first in their destructor: the bus worker may be calling their
    // poll() until it has dropped them.
    void leaveBus()
    {
        if (!attached() || bus() == nullptr) {
            return;
        }
        bus()->detachSlave(this);
        int64_t waited = 0;
        while (attached() && bus()->running() && waited < kDetachWaitMs) {
            stl::thread::sleepFor(kReceiveStepMs);
            waited += kReceiveStepMs;
        }
    }

private:
    uint8_t m_slaveId;
    stl::time::Millis m_responseTimeout{kDefaultResponseTimeoutMs};
    uint32_t m_consecutiveErrors = 0;
    uint32_t m_offlineThreshold = kOfflineThreshold;
    Measurement m_measurement;
};

} // namespace energymeter
} // namespace driver
} // namespace stl
