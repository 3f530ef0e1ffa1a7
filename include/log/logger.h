#pragma once
// The process logger: one spdlog logger ("app") shared by every component.
//
// Log through the macros below; they pass the file, line and function of the call site:
//
//     LOG_INFO("[DeviceManager] Charging point {} authorized", cpId);
//
// The format is checked at compile time where the compiler allows it. A format text built at
// run time must be wrapped in fmt::runtime(text):
//
//     LOG_WARN(fmt::runtime(messageTemplate), value);
//
// Secrets (passwords, keys, tokens, card UIDs, idTags) are never logged in full.

#include <atomic>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>

#include "log/formatters.h"
#include "stl/error.h"

namespace logging {

// The station's own level scale; see toSpdlogLevel for how it maps onto spdlog.
enum class LvlE : int {
    None = 0,
    Debug = 1,
    Info = 2,
    Success = 3,
    Warning = 4,
    Fail = 5,
    Error = 6,
    Exception = 7,
    Extra = 8,
    Force = 9
};

// Line layout of every sink of the process logger: base name of the source file (30 columns),
// line (5 columns), coloured level cut to 4 characters, local time, message.
inline constexpr char kPattern[] = "[%-30s:%-5#][%^%4!l%$][%Y-%m-%d %H:%M:%S] %v";

// The process logger; empty until first created.
extern std::shared_ptr<spdlog::logger> s_logger;

// The configured level. Starts at Debug. Whoever changes it also calls setLevel with the same value.
extern std::atomic<LvlE> log;

// Creates the logger `name` with a colour console sink on standard output (colours always on),
// stores it in s_logger (replacing an earlier one) and makes it spdlog's default logger.
void init(std::string const& name, spdlog::level::level_enum level);

// As init, with a second sink writing plain text to `path` (truncated when opened). When the
// file cannot be opened the logger gets the console sink only and FileNotOpen is returned.
stl::ErrorE initWithFile(std::string const& name, std::string const& path, spdlog::level::level_enum level);

// The process logger; the first call creates "app" at level debug. Not guarded: the process
// entry makes the first call before any other thread starts.
std::shared_ptr<spdlog::logger>& getLogger();

// Level of the process logger; nothing happens while no logger exists.
void setLevel(spdlog::level::level_enum level);
void setLevel(LvlE level);

// "Debug" or "debug" and so on; any other text gives Info.
LvlE strToLvl(std::string const& text);

spdlog::level::level_enum toSpdlogLevel(LvlE level);

class LogHelper {
public:
    // Logs `length` bytes as one debug message, `bytesPerLine` bytes (at least 1) per line in
    // lower-case hex; each line starts with the 4-digit hex offset of its first byte unless
    // `noOffsets`.
    static void dump(void const* data, std::size_t length, std::size_t bytesPerLine, bool noOffsets);
};

// Collects text with << and logs it as one message at its level when flushed or destroyed.
// Trailing line ends are dropped; a text that is empty without them is not logged.
class LogStreamWrapper {
public:
    explicit LogStreamWrapper(spdlog::level::level_enum level) : m_level(level) {}
    LogStreamWrapper(LogStreamWrapper const&) = delete;
    LogStreamWrapper& operator=(LogStreamWrapper const&) = delete;
    ~LogStreamWrapper() { flush(); }

    template <typename T>
    LogStreamWrapper& operator<<(T const& value)
    {
        m_stream << value;
        return *this;
    }

    void flush()
    {
        if (m_flushed) {
            return;
        }
        m_flushed = true;
        std::string text = m_stream.str();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (text.empty() || m_level < spdlog::level::trace || m_level > spdlog::level::critical) {
            return;
        }
        getLogger()->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, m_level, "{}", text);
    }

private:
    spdlog::level::level_enum m_level;
    std::ostringstream m_stream;
    bool m_flushed = false;
};

} // namespace logging

#define QELT_LOG_AT(lvl, ...) \
    ::logging::getLogger()->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, (lvl), __VA_ARGS__)

#define LOG_TRACE(...) QELT_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(...) QELT_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) QELT_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(...) QELT_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) QELT_LOG_AT(::spdlog::level::err, __VA_ARGS__)
#define LOG_CRITICAL(...) QELT_LOG_AT(::spdlog::level::critical, __VA_ARGS__)
