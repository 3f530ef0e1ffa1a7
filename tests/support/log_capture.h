#pragma once
// Capture of the process logger's output, so a test can check what was logged.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace qelt::test {

// Attaches a collecting sink to logging::getLogger() while it lives and detaches it on
// destruction. Given a level, construction also sets the logger's level to it (not restored
// afterwards); without one the logger's level is left as it is.
class LogCapture {
public:
    struct Entry {
        spdlog::level::level_enum level;
        std::string message; // payload only, without level or source
    };

    LogCapture();
    explicit LogCapture(spdlog::level::level_enum level);
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<Entry> entries() const;
    // Payloads in logging order.
    std::vector<std::string> messages() const;
    // "<level name> <payload>" in logging order, e.g. "warning Disk almost full".
    std::vector<std::string> lines() const;
    // All lines, each ended by "\n".
    std::string text() const;
    void clear();

    // Whether text() contains `part`; how many lines contain it (level name included).
    bool has(std::string const& part) const;
    std::size_t count(std::string const& part) const;

    // Exact payload matches.
    bool hasMessage(std::string const& message) const;
    std::size_t countMessage(std::string const& message) const;
    // Position of the first payload equal to `message`, or -1.
    long indexOfMessage(std::string const& message) const;

private:
    class Sink;
    std::shared_ptr<Sink> m_sink;
};

} // namespace qelt::test
