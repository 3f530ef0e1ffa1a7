#include "evse_board_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace qelt::test {

namespace {

void putU16(EvseBoardSim::Bytes& b, std::size_t at, uint16_t v)
{
    b[at] = static_cast<unsigned char>(v & 0xFF);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

void putU32(EvseBoardSim::Bytes& b, std::size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
    }
}

uint16_t getU16(EvseBoardSim::Bytes const& b, std::size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t getU32(EvseBoardSim::Bytes const& b, std::size_t at)
{
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// major.minor.revision as one number for comparisons; missing parts count as 0.
uint64_t versionKey(std::string const& text)
{
    unsigned a = 0, b = 0, c = 0;
    std::sscanf(text.c_str(), "%u.%u.%u", &a, &b, &c);
    return (static_cast<uint64_t>(a) << 40) | (static_cast<uint64_t>(b) << 20) | c;
}

uint64_t versionKey(unsigned a, unsigned b, unsigned c)
{
    return (static_cast<uint64_t>(a) << 40) | (static_cast<uint64_t>(b) << 20) | c;
}

EvseBoardSim::Board defaultBoard(uint32_t evseId)
{
    EvseBoardSim::Board b;
    b.evseId = evseId;
    b.strings = {{0, "7.23.3"}, {1, "2.1"},       {2, "Morvalex AC22"}, {4, "Type A"},  {5, "TN-S"},
                 {7, "basic"},  {8, "none"},      {9, "solenoid"},      {10, "Type 2"}, {13, "16"},
                 {14, "3x32"},  {15, "standard"}, {16, "3-phase"},      {17, "RS485"},  {18, "none"},
                 {19, "off"}};
    return b;
}

} // namespace

uint32_t EvseBoardSim::crc(unsigned char const* data, std::size_t length)
{
    // The board's CRC unit reads little-endian 32-bit words, most significant bit first.
    uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t w = 0; w + 4 <= length; w += 4) {
        uint32_t word = static_cast<uint32_t>(data[w]) | (static_cast<uint32_t>(data[w + 1]) << 8) |
                        (static_cast<uint32_t>(data[w + 2]) << 16) | (static_cast<uint32_t>(data[w + 3]) << 24);
        crc ^= word;
        for (int bit = 0; bit < 32; ++bit) {
            crc = (crc & 0x80000000U) ? (crc << 1) ^ 0x04C11DB7U : (crc << 1);
        }
    }
    return crc;
}

EvseBoardSim::Bytes EvseBoardSim::frame(uint16_t packetId, uint32_t evseId, Bytes const& payload)
{
    Bytes f(8 + payload.size() + 4, 0);
    f[0] = static_cast<unsigned char>(packetId >> 8);
    f[1] = static_cast<unsigned char>(packetId & 0xFF);
    putU16(f, 2, static_cast<uint16_t>(f.size()));
    putU32(f, 4, evseId);
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    putU32(f, f.size() - 4, crc(f.data(), f.size() - 4));
    return f;
}

EvseBoardSim::Bytes EvseBoardSim::statusAnswer(char letter, uint32_t evseId, Status const& s)
{
    if (letter == 'S') {
        Bytes p(128 - 12, 0);
        auto at = [&](std::size_t offset) -> unsigned char& { return p[offset - 8]; };
        auto u16 = [&](std::size_t offset, uint16_t v) { putU16(p, offset - 8, v); };
        auto u32 = [&](std::size_t offset, uint32_t v) { putU32(p, offset - 8, v); };
        at(8) = s.vehicle;
        at(9) = s.charging;
        at(10) = s.warnings;
        at(11) = s.warnings2;
        at(13) = s.errors1;
        at(14) = s.errors2;
        for (int i = 0; i < 3; ++i) {
            u16(16 + 2 * i, s.voltage[i]);
            u16(24 + 2 * i, s.current[i]);
            u16(38 + 2 * i, s.frequency[i]);
            at(44 + i) = s.powerFactor[i];
            u16(70 + 2 * i, s.externalVoltage[i]);
            u16(76 + 2 * i, s.externalCurrent[i]);
            at(90 + i) = s.externalPowerFactor[i];
        }
        u16(22, s.voltageN);
        u32(30, s.sessionEnergy);
        u32(34, s.totalEnergy);
        at(47) = s.socket;
        at(48) = static_cast<unsigned char>(s.evseTemperature);
        at(49) = static_cast<unsigned char>(s.externalTemperature);
        at(50) = s.emergencyStop;
        at(51) = s.ppResistance;
        at(52) = s.inputAdapter;
        at(53) = s.rfidCount;
        u32(54, static_cast<uint32_t>(s.lastRfid));
        u32(58, static_cast<uint32_t>(s.lastRfid >> 32));
        u32(62, s.extImportSessionEnergy);
        u32(66, s.extImportTotalEnergy);
        u32(82, s.extSessionEnergy);
        u32(86, s.extTotalEnergy);
        at(93) = s.cpPwm;
        at(94) = static_cast<unsigned char>(s.cpHigh);
        at(95) = static_cast<unsigned char>(s.cpLow);
        return frame(0x53DC, evseId, p);
    }
    Bytes p((letter == 'T' ? 64 : 36) - 12, 0);
    auto at = [&](std::size_t offset) -> unsigned char& { return p[offset - 8]; };
    at(8) = s.vehicle;
    at(9) = s.charging;
    at(10) = s.warnings;
    at(11) = s.errors;
    for (int i = 0; i < 3; ++i) {
        putU16(p, 12 - 8 + 2 * i, s.voltage[i]);
        putU16(p, 18 - 8 + 2 * i, s.current[i]);
    }
    putU32(p, 24 - 8, s.sessionEnergy);
    putU32(p, 28 - 8, s.totalEnergy);
    if (letter != 'T') {
        return frame(0x55DD, evseId, p);
    }
    at(32) = s.socket;
    at(33) = static_cast<unsigned char>(s.evseTemperature);
    at(34) = static_cast<unsigned char>(s.externalTemperature);
    at(35) = s.emergencyStop;
    at(36) = s.ppResistance;
    for (int i = 0; i < 3; ++i) {
        at(37 + i) = s.powerFactor[i];
        putU16(p, 40 - 8 + 2 * i, s.frequency[i]);
        putU16(p, 51 - 8 + 2 * i, s.externalCurrent[i]);
    }
    putU32(p, 46 - 8, static_cast<uint32_t>(s.lastRfid));
    at(50) = s.rfidCount;
    at(57) = s.cpPwm;
    at(58) = static_cast<unsigned char>(s.cpHigh);
    at(59) = static_cast<unsigned char>(s.cpLow);
    return frame(0x54DC, evseId, p);
}

EvseBoardSim::EvseBoardSim()
{
    char name[128] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    // Raw from the start, so nothing the station writes before it configures the line is echoed
    // or rewritten by the terminal's line discipline.
    termios tio{};
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_slave, TCSANOW, &tio);
    m_path = name;
    m_boards[1] = defaultBoard(1);
    m_thread = std::thread([this] { run(); });
}

EvseBoardSim::~EvseBoardSim()
{
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    ::close(m_master);
    ::close(m_slave);
}

void EvseBoardSim::addBoard(uint32_t evseId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boards[evseId] = defaultBoard(evseId);
}

void EvseBoardSim::removeBoard(uint32_t evseId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boards.erase(evseId);
}

void EvseBoardSim::update(uint32_t evseId, std::function<void(Board&)> const& change)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_boards.find(evseId);
    if (it == m_boards.end()) {
        throw std::runtime_error("no simulated board with that EVSE id");
    }
    change(it->second);
}

EvseBoardSim::Board EvseBoardSim::board(uint32_t evseId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boards.at(evseId);
}

void EvseBoardSim::setFirmware(uint32_t evseId, std::string const& version)
{
    update(evseId, [&](Board& b) { b.strings[0] = version; });
}

void EvseBoardSim::setEcho(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_echo = on;
}

void EvseBoardSim::pushFault(uint32_t evseId, Fault fault, int param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[evseId].push_back({fault, param, {}});
}

void EvseBoardSim::pushRawAnswer(uint32_t evseId, Bytes const& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[evseId].push_back({Fault::Raw, 0, bytes});
}

std::vector<EvseBoardSim::Bytes> EvseBoardSim::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t EvseBoardSim::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

void EvseBoardSim::onRequest(std::function<void(Bytes const&)> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onRequest = std::move(hook);
}

void EvseBoardSim::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void EvseBoardSim::writeAll(Bytes const& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void EvseBoardSim::run()
{
    Bytes pending;
    while (!m_stop) {
        pollfd pfd{m_master, POLLIN, 0};
        int const ready = ::poll(&pfd, 1, 5);
        if (ready <= 0 || (pfd.revents & POLLIN) == 0) {
            continue;
        }
        unsigned char chunk[512];
        ssize_t const n = ::read(m_master, chunk, sizeof(chunk));
        if (n <= 0) {
            continue;
        }
        pending.insert(pending.end(), chunk, chunk + n);
        // Split the stream into frames by their length field; a stream that cannot be a frame
        // is echoed and dropped, as a board resynchronises on the next request.
        while (pending.size() >= 4) {
            std::size_t const length = getU16(pending, 2);
            if (length < 12 || length > 2048) {
                bool echo;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    echo = m_echo;
                }
                if (echo) {
                    writeAll(pending);
                }
                pending.clear();
                break;
            }
            if (pending.size() < length) {
                break;
            }
            Bytes request(pending.begin(), pending.begin() + static_cast<long>(length));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
            handle(request);
        }
    }
}

void EvseBoardSim::handle(Bytes const& request)
{
    uint32_t const target = getU32(request, 4);
    bool const crcOk = getU32(request, request.size() - 4) == crc(request.data(), request.size() - 4);
    std::vector<std::pair<Bytes, PendingFault>> replies;
    bool echo = false;
    std::function<void(Bytes const&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_onRequest;
    }
    if (hook && crcOk) {
        hook(request);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        echo = m_echo;
        if (crcOk) {
            m_requests.push_back(request);
        }
        std::vector<uint32_t> ids;
        bool const rangeQuery =
            target == 0 && request[0] == 0x11 && request[1] == 0x99 && request.size() >= 20 && getU32(request, 8) == 4;
        for (auto const& entry : m_boards) {
            if (rangeQuery ? (entry.first >= getU32(request, 12) && entry.first <= getU32(request, 16))
                           : entry.first == target) {
                ids.push_back(entry.first);
            }
        }
        for (uint32_t id : ids) {
            PendingFault fault{Fault::NoEcho, -1, {}}; // param -1: no fault
            auto& queue = m_faults[id];
            if (!queue.empty()) {
                fault = queue.front();
                queue.pop_front();
                if (fault.fault == Fault::NoEcho) {
                    echo = false;
                }
            }
            bool ok = false;
            Bytes reply = crcOk ? answerFor(m_boards[id], request, ok) : Bytes{};
            if (ok) {
                replies.emplace_back(std::move(reply), fault);
            }
        }
    }
    if (echo) {
        writeAll(request);
    }
    for (auto& entry : replies) {
        Bytes reply = std::move(entry.first);
        PendingFault const fault = entry.second;
        if (fault.param != -1 || fault.fault != Fault::NoEcho) {
            switch (fault.fault) {
            case Fault::Silent: continue;
            case Fault::Late: std::this_thread::sleep_for(std::chrono::milliseconds(fault.param)); break;
            case Fault::Short: reply.resize(static_cast<std::size_t>(fault.param)); break;
            case Fault::BadCrc: reply.back() ^= 0x01; break;
            case Fault::WrongId: reply[1] ^= 0x01; break;
            case Fault::WrongLength: putU16(reply, 2, static_cast<uint16_t>(fault.param)); break;
            case Fault::WrongEvseId: putU32(reply, 4, getU32(reply, 4) + 1); break;
            case Fault::Garbage: reply.assign(static_cast<std::size_t>(fault.param), 0xA5); break;
            case Fault::Raw: reply = fault.raw; break;
            case Fault::NoEcho:
                if (fault.param > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(fault.param));
                }
                break;
            }
        }
        writeAll(reply);
    }
}

EvseBoardSim::Bytes EvseBoardSim::answerFor(Board& board, Bytes const& request, bool& ok)
{
    ok = true;
    uint16_t const id = static_cast<uint16_t>((request[0] << 8) | request[1]);
    uint64_t const fw = versionKey(board.strings.count(0) ? board.strings.at(0) : std::string("1.0.0"));
    switch (id) {
    case 0x33BB: {
        Bytes p(36 - 12, 0);
        p[0] = board.configConfirm[0] != 0xFF ? board.configConfirm[0] : static_cast<unsigned char>(request[8] >> 4);
        p[1] = board.configConfirm[1] != 0xFF ? board.configConfirm[1] : static_cast<unsigned char>(request[8] & 0x0F);
        p[2] = board.configConfirm[2] != 0xFF ? board.configConfirm[2] : static_cast<unsigned char>(request[9] >> 4);
        return frame(0x33BA, board.evseId, p);
    }
    case 0x44CC: {
        uint16_t const code = getU16(request, 8);
        bool known = board.strings.count(code) != 0;
        if ((code == 16 && fw < versionKey(7, 7, 0)) || ((code == 17 || code == 18) && fw < versionKey(7, 9, 5)) ||
            (code == 19 && fw < versionKey(7, 23, 3))) {
            known = false;
        }
        Bytes p(36 - 12, 0);
        p[0] = known ? 1 : 0;
        if (known) {
            std::string const& text = board.strings.at(code);
            for (std::size_t i = 0; i < text.size() && i < 23; ++i) {
                p[1 + i] = static_cast<unsigned char>(text[i]);
            }
        }
        return frame(0x44CC, board.evseId, p);
    }
    case 0x55DD:
        if (fw < versionKey(5, 0, 0)) {
            return statusAnswer('U', board.evseId, board.status);
        }
        break;
    case 0x54DD:
        if (fw >= versionKey(5, 0, 0) && board.protocolV3) {
            return statusAnswer('T', board.evseId, board.status);
        }
        break;
    case 0x53DD:
        if (fw >= versionKey(5, 0, 0) && board.protocolV4) {
            return statusAnswer('S', board.evseId, board.status);
        }
        break;
    case 0x1199: {
        uint32_t const command = getU32(request, 8);
        Bytes p(36 - 12, 0);
        if (command == 1) {
            board.whTotalSet = getU32(request, 12);
            board.status.totalEnergy = board.whTotalSet;
            p[0] = board.setWhConfirm;
        } else if (command == 4) {
            p[0] = 1;
        } else {
            break;
        }
        return frame(0x1198, board.evseId, p);
    }
    default: break;
    }
    ok = false;
    return {};
}

} // namespace qelt::test
