#include "log/logger.h"
#include "log/escape.h"
#include "log/open_log_files.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace logging {

std::shared_ptr<spdlog::logger> s_logger;
std::atomic<LvlE> log{LvlE::Debug};

namespace {

// The first use of the logger may come from several threads at once (workers that log before the
// process entry did); exactly one of them creates it. Both are constant-initialised, so they hold
// before any other static of the program is made.
std::mutex s_createMutex;
std::atomic<bool> s_created{false};

// The sinks that print (console, file): they carry the configured level. Sinks appended later
// (the incident sink) keep their own level. Made on first use: a static of another file that logs
// while the program starts (a library linked statically is made after its users) creates the
// logger before this file's own statics are made, and a namespace-scope vector would then be
// emptied again, leaving the level to no sink at all.
std::vector<spdlog::sink_ptr>& outputSinks()
{
    static std::vector<spdlog::sink_ptr> sinks;
    return sinks;
}

// Error and critical lines always pass the logger itself, whatever level is configured, so that
// sinks with a level of their own (incidents) see them; the printing sinks filter by the level.
void applyLevel(spdlog::logger& logger, spdlog::level::level_enum level)
{
    for (spdlog::sink_ptr const& sink : outputSinks()) {
        sink->set_level(level);
    }
    logger.set_level(level < spdlog::level::err ? level : spdlog::level::err);
}

std::shared_ptr<spdlog::sinks::sink> makeConsoleSink()
{
    // Colours stay on when standard output is a pipe or a file: the service journal keeps them.
    return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
}

void install(std::string const& name, std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level)
{
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    outputSinks() = sinks;
    applyLevel(*logger, level);
    logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
    s_logger = logger;
    spdlog::set_default_logger(logger);
    s_created.store(true, std::memory_order_release);
}

struct LevelRow {
    char const* name;
    char const* lowerName;
    LvlE level;
};

LevelRow const kLevelRows[] = {
    {"None", "none", LvlE::None},
    {"Debug", "debug", LvlE::Debug},
    {"Info", "info", LvlE::Info},
    {"Success", "success", LvlE::Success},
    {"Warning", "warning", LvlE::Warning},
    {"Fail", "fail", LvlE::Fail},
    {"Error", "error", LvlE::Error},
    {"Exception", "exception", LvlE::Exception},
    {"Extra", "extra", LvlE::Extra},
    {"Force", "force", LvlE::Force},
};

} // namespace

void init(std::string const& name, spdlog::level::level_enum level)
{
    install(name, {makeConsoleSink()}, level);
}

stl::ErrorE initWithFile(std::string const& name, std::string const& path, spdlog::level::level_enum level)
{
    std::shared_ptr<spdlog::sinks::sink> fileSink;
    try {
        // Close-on-exec: commands the station runs must not inherit the log file.
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](spdlog::filename_t const& opened, std::FILE* file) {
            int const fd = ::fileno(file);
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
            noteOpenLogFile(opened, fd);
        };
        fileSink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true, handlers);
    } catch (std::exception const& e) {
        install(name, {makeConsoleSink()}, level);
        LOG_ERROR("[Logger] Cannot open log file {}: {}", path, e.what());
        return stl::ErrorE::FileNotOpen;
    }
    install(name, {makeConsoleSink(), fileSink}, level);
    return stl::ErrorE::Ok;
}

std::shared_ptr<spdlog::logger>& getLogger()
{
    // s_logger is read unlocked only once it was published through s_created; a logger dropped on
    // purpose (tests start from none) is made again.
    if (!s_created.load(std::memory_order_acquire) || !s_logger) {
        std::lock_guard<std::mutex> lock(s_createMutex);
        if (!s_logger) {
            init("app", spdlog::level::debug);
        }
    }
    return s_logger;
}

void setLevel(spdlog::level::level_enum level)
{
    if (s_logger) {
        applyLevel(*s_logger, level);
    }
}

void setLevel(LvlE level)
{
    setLevel(toSpdlogLevel(level));
}

LvlE strToLvl(std::string const& text)
{
    for (LevelRow const& row : kLevelRows) {
        if (text == row.name || text == row.lowerName) {
            return row.level;
        }
    }
    return LvlE::Info;
}

namespace {

// The length of the well-formed UTF-8 sequence of two bytes or more that starts at `i` (no
// overlong form, no surrogate, nothing beyond U+10FFFF, none cut short), or 0.
std::size_t utf8SequenceAt(std::string_view text, std::size_t i)
{
    auto const byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range: narrower after E0, ED, F0 and F4
    unsigned char high = 0xbf;
    if (byte >= 0xc2 && byte <= 0xdf) {
        length = 2;
    } else if (byte >= 0xe0 && byte <= 0xef) {
        length = 3;
        low = byte == 0xe0 ? 0xa0 : 0x80;
        high = byte == 0xed ? 0x9f : 0xbf;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
        length = 4;
        low = byte == 0xf0 ? 0x90 : 0x80;
        high = byte == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() - i < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        auto const next = static_cast<unsigned char>(text[i + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) {
            return 0;
        }
    }
    return length;
}

} // namespace

std::string escaped(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    auto const hex = [&](std::string& out, std::size_t at, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            auto const b = static_cast<unsigned char>(text[at + k]);
            out += {'\\', 'x', kHex[b >> 4], kHex[b & 0x0f]};
        }
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            hex(out, i, 1);
        } else if (byte < 0x80) {
            out += text[i];
        } else if (std::size_t const length = utf8SequenceAt(text, i); length == 0) {
            // Not UTF-8: a stray continuation byte, a lead byte without its sequence, or a byte
            // that never starts one (0xC0, 0xC1, 0xF5..0xFF). A terminal may take such a byte for
            // a control of its own (0x9B is CSI in 8-bit mode).
            hex(out, i, 1);
        } else {
            // U+0080..U+009F, the C1 controls, written as their two bytes.
            bool const c1 = byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
            if (c1) {
                hex(out, i, length);
            } else {
                out.append(text, i, length);
            }
            i += length - 1;
        }
    }
    return out;
}

spdlog::level::level_enum toSpdlogLevel(LvlE level)
{
    switch (level) {
    case LvlE::None:
        return spdlog::level::off;
    case LvlE::Debug:
        return spdlog::level::debug;
    case LvlE::Info:
    case LvlE::Success:
        return spdlog::level::info;
    case LvlE::Warning:
        return spdlog::level::warn;
    case LvlE::Fail:
    case LvlE::Error:
        return spdlog::level::err;
    case LvlE::Exception:
    case LvlE::Force:
        return spdlog::level::critical;
    case LvlE::Extra:
        return spdlog::level::trace;
    }
    return spdlog::level::info;
}

void LogHelper::dump(void const* data, std::size_t length, std::size_t bytesPerLine, bool noOffsets)
{
    if (data == nullptr || length == 0) {
        return;
    }
    if (bytesPerLine == 0) {
        LOG_WARN("[Logger] Hex dump needs at least 1 byte per line");
        return;
    }
    auto& logger = getLogger();
    if (!logger->should_log(spdlog::level::debug)) {
        return;
    }
    auto const* bytes = static_cast<unsigned char const*>(data);
    fmt::memory_buffer out;
    std::size_t lineEnd = 0;
    for (std::size_t lineStart = 0; lineStart < length; lineStart = lineEnd) {
        if (lineStart != 0) {
            out.push_back('\n');
        }
        if (!noOffsets) {
            fmt::format_to(std::back_inserter(out), "{:04x}: ", lineStart);
        }
        lineEnd = (length - lineStart > bytesPerLine) ? lineStart + bytesPerLine : length;
        for (std::size_t i = lineStart; i < lineEnd; ++i) {
            if (i != lineStart) {
                out.push_back(' ');
            }
            fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
        }
    }
    LOG_DEBUG("{}", fmt::string_view(out.data(), out.size()));
}

} // namespace logging
