#pragma once
// The byte-stream interfaces of the platform and the text output operators.
//
//     stl::cout << "[assert] " << file << ":" << line << stl::endl;
//
// Every operator<< writes through the stream's write(); the manipulators HexT, DecT, OctT and
// Precision are accepted for source compatibility and change nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "stl/clr.h"
#include "stl/string.h"

namespace stl {

// Marker written by stl::endl: "\r\n" on a stream (its text form, toString, is "\n" alone).
struct EndLineT {};
inline constexpr EndLineT endl{};

struct HexT {};
struct DecT {};
struct OctT {};
inline constexpr HexT hex{};
inline constexpr DecT dec{};
inline constexpr OctT oct{};

struct Precision {
    constexpr explicit Precision(uint32_t digits = 6) : m_digits(digits) {}
    uint32_t m_digits; // digits after the decimal point (not applied)
};

namespace string {
// "\n".
template <>
String toString<EndLineT>(EndLineT const& value);
} // namespace string

namespace stream {

class StreamBase {
public:
    // The whence values of lseek(2).
    enum class SeekModeE : int { Begin = 0, Current = 1, End = 2 };

    virtual ~StreamBase() = default;

    virtual void flush() = 0;
    virtual bool seek(std::size_t offset, SeekModeE mode) = 0;
    virtual std::size_t position() const = 0;
    virtual std::size_t size() const = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
};

class IStreamBase : public virtual StreamBase {
public:
    // At most `length` bytes into `buffer`; the count read, 0 at the end or on an error.
    virtual std::size_t read(void* buffer, std::size_t length) = 0;
};

class OStreamBase : public virtual StreamBase {
public:
    // At most `length` bytes of `buffer` (never null); the count written, which may be short.
    virtual std::size_t write(void const* buffer, std::size_t length) = 0;

    // Hex dump: a "Data dump [<length>]:" header line, then per line up to `bytesPerLine` (>= 1)
    // bytes as hex digits, padded to a full line, " | " and the printable ASCII bytes ('.' else).
    void dump(void const* data, std::size_t length, std::size_t bytesPerLine, bool upperCase);
    // Writes `c` `count` times.
    void fill(char c, std::size_t count);
};

// A null text writes "<null>".
OStreamBase& operator<<(OStreamBase& os, char const* text);
OStreamBase& operator<<(OStreamBase& os, char c);
OStreamBase& operator<<(OStreamBase& os, bool value);
// Integers as decimal text; signed and unsigned char are numbers here, char is a character.
OStreamBase& operator<<(OStreamBase& os, signed char value);
OStreamBase& operator<<(OStreamBase& os, unsigned char value);
OStreamBase& operator<<(OStreamBase& os, short value);
OStreamBase& operator<<(OStreamBase& os, unsigned short value);
OStreamBase& operator<<(OStreamBase& os, int value);
OStreamBase& operator<<(OStreamBase& os, unsigned int value);
OStreamBase& operator<<(OStreamBase& os, long value);
OStreamBase& operator<<(OStreamBase& os, unsigned long value);
OStreamBase& operator<<(OStreamBase& os, long long value);
OStreamBase& operator<<(OStreamBase& os, unsigned long long value);
// printf "%f": six decimals.
OStreamBase& operator<<(OStreamBase& os, float value);
OStreamBase& operator<<(OStreamBase& os, double value);
OStreamBase& operator<<(OStreamBase& os, std::filesystem::path const& path);
OStreamBase& operator<<(OStreamBase& os, std::string const& text);
OStreamBase& operator<<(OStreamBase& os, String const& text);
// The ANSI colour sequence.
OStreamBase& operator<<(OStreamBase& os, ClrE colour);
OStreamBase& operator<<(OStreamBase& os, EndLineT);
OStreamBase& operator<<(OStreamBase& os, HexT);
OStreamBase& operator<<(OStreamBase& os, DecT);
OStreamBase& operator<<(OStreamBase& os, OctT);
OStreamBase& operator<<(OStreamBase& os, Precision);

} // namespace stream
} // namespace stl
