#pragma once
// A pseudo-terminal standing in for a serial device: the station opens the slave end as a real
// termios port, the test plays the device on the master end.
//
//     qelt::test::HostRoot root;                         // QELT_HOST_ROOT -> fresh scratch tree
//     qelt::test::SerialPty device;
//     root.link("/dev/ttyUSB0", device.slavePath());     // the board path the station opens
//     ...
//     device.send({0x01, 0x03});                         // device -> station
//     auto frame = device.receive(8, 500);               // station -> device, up to 500 ms
//     device.hangUp();                                   // unplugged: the station sees EIO
//     root.unlink("/dev/ttyUSB0");
//     device.plugIn();  root.link("/dev/ttyUSB0", device.slavePath());   // plugged in again

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qelt::test {

class SerialPty {
public:
    // Opens a pair in raw mode; a failure throws.
    SerialPty();
    ~SerialPty();
    SerialPty(SerialPty const&) = delete;
    SerialPty& operator=(SerialPty const&) = delete;

    std::string const& slavePath() const { return m_slavePath; }
    int master() const { return m_master; }
    bool pluggedIn() const { return m_master >= 0; }

    // Writes all bytes to the station's side.
    void send(std::vector<uint8_t> const& bytes);
    // Waits up to `timeoutMs` until `count` bytes came from the station; what arrived.
    std::vector<uint8_t> receive(std::size_t count, int timeoutMs);
    // Everything that arrives until nothing came for `quietMs`.
    std::vector<uint8_t> drain(int quietMs);

    // Closes both ends: every descriptor the station holds on the old slave is hung up.
    void hangUp();
    // A new pair (a new slave path).
    void plugIn();

private:
    int m_master = -1;
    int m_slave = -1; // kept open so the master never reads EIO between the station's opens
    std::string m_slavePath;
};

// QELT_HOST_ROOT pointed at a fresh scratch directory for the object's lifetime.
class HostRoot {
public:
    HostRoot();
    ~HostRoot();
    HostRoot(HostRoot const&) = delete;
    HostRoot& operator=(HostRoot const&) = delete;

    std::string const& dir() const { return m_dir; }
    // The scratch path of a board path.
    std::string path(std::string const& boardPath) const { return m_dir + boardPath; }
    // A symbolic link at the board path to `target` (parents made, an old link replaced).
    void link(std::string const& boardPath, std::string const& target);
    void unlink(std::string const& boardPath);

private:
    std::string m_dir;
    std::string m_previous;
    bool m_hadPrevious = false;
};

} // namespace qelt::test
