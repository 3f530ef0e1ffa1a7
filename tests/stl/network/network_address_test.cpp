#include "stl/network/network_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log/logger.h"

namespace {

using network::IPv4;
using network::IPv6;
using network::IPVerE;
using network::NetworkAddress;

// Collects the lines of the process logger as "level|text" while it lives.
class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512))
    {
        m_sink->set_pattern("%l|%v");
        logging::getLogger()->sinks().push_back(m_sink);
        logging::getLogger()->set_level(spdlog::level::trace);
    }
    ~LogCapture()
    {
        auto& sinks = logging::getLogger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> all = m_sink->last_formatted();
        for (std::string& line : all) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return all;
    }
    bool has(std::string const& line) const
    {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Forgets what was logged so far.
    void clear()
    {
        auto& sinks = logging::getLogger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
        m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
        m_sink->set_pattern("%l|%v");
        sinks.push_back(m_sink);
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

using Bytes16 = std::array<unsigned char, 16>;

Bytes16 bytesOf(IPv6 const& ip)
{
    Bytes16 out;
    std::memcpy(out.data(), ip.netAddr(), 16);
    return out;
}

Bytes16 ptonBytes(char const* text)
{
    Bytes16 out{};
    EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
    return out;
}

std::string ntop6(Bytes16 const& bytes)
{
    char buffer[INET6_ADDRSTRLEN];
    EXPECT_NE(inet_ntop(AF_INET6, bytes.data(), buffer, sizeof(buffer)), nullptr);
    return buffer;
}

// ---------------------------------------------------------------------------------------------
// Independent references built on the C library.

// Leading zeros in dotted-decimal fields are accepted here but refused by inet_pton; the
// reference strips them (only from fields of 2-3 digits) before asking inet_pton.
std::string stripOctetZeros(std::string const& dotted)
{
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dotted.find('.', start);
        std::string field = dotted.substr(start, end == std::string::npos ? std::string::npos : end - start);
        bool digits = !field.empty() && std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && field.size() >= 2 && field.size() <= 3) {
            std::size_t firstNonZero = field.find_first_not_of('0');
            field = firstNonZero == std::string::npos ? "0" : field.substr(firstNonZero);
        }
        out += field;
        if (end == std::string::npos) {
            return out;
        }
        out += '.';
        start = end + 1;
    }
}

bool referenceIPv4(std::string const& text, uint32_t& out)
{
    // Fields longer than 3 characters are refused before any reading.
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('.', start);
        std::size_t length = (end == std::string::npos ? text.size() : end) - start;
        if (length > 3) {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    in_addr address;
    if (inet_pton(AF_INET, stripOctetZeros(text).c_str(), &address) != 1) {
        return false;
    }
    out = address.s_addr;
    return true;
}

// inet_pton plus the two forms this parser accepts beyond it: leading zeros in the IPv4
// tail's octets, and a "::" that stands for no group at all (RFC 4291 allows "one or more").
bool referenceIPv6(std::string const& text, Bytes16& out)
{
    std::string normal = text;
    std::size_t lastColon = normal.rfind(':');
    if (lastColon != std::string::npos && normal.find('.', lastColon) != std::string::npos) {
        normal = normal.substr(0, lastColon + 1) + stripOctetZeros(normal.substr(lastColon + 1));
    }
    if (inet_pton(AF_INET6, normal.c_str(), out.data()) == 1) {
        return true;
    }
    std::size_t pos = normal.find("::");
    if (pos == std::string::npos || normal.find("::", pos + 1) != std::string::npos) {
        return false;
    }
    // A "::" after the IPv4 tail is text after the tail, not a compression.
    if (normal.find('.') != std::string::npos && normal.find('.') < pos) {
        return false;
    }
    std::string full;
    if (pos == 0) {
        full = normal.substr(2);
    } else if (pos + 2 == normal.size()) {
        full = normal.substr(0, pos);
    } else {
        full = normal.substr(0, pos) + ":" + normal.substr(pos + 2);
    }
    return inet_pton(AF_INET6, full.c_str(), out.data()) == 1;
}

// ---------------------------------------------------------------------------------------------
// Generators (seeded, so a failure can be repeated).

std::string randomOctetText(std::mt19937& rng, unsigned value)
{
    std::string text = std::to_string(value);
    std::size_t pad = std::uniform_int_distribution<std::size_t>(0, 3 - std::min<std::size_t>(3, text.size()))(rng);
    if (rng() % 4 == 0) {
        text.insert(0, pad, '0');
    }
    return text;
}

std::string randomHexGroupText(std::mt19937& rng, uint16_t value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof(buffer), "%x", value);
    std::string text = buffer;
    if (rng() % 5 == 0) {
        text.insert(0, std::uniform_int_distribution<std::size_t>(0, 4 - text.size())(rng), '0');
    }
    for (char& c : text) {
        if (rng() % 3 == 0) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return text;
}

Bytes16 randomIPv6Bytes(std::mt19937& rng)
{
    Bytes16 bytes{};
    for (int g = 0; g < 8; ++g) {
        unsigned kind = rng() % 20;
        uint16_t value = 0;
        if (kind >= 9 && kind < 12) {
            value = static_cast<uint16_t>(1 + rng() % 0xff);
        } else if (kind >= 12) {
            value = static_cast<uint16_t>(rng());
        }
        bytes[2 * g] = static_cast<unsigned char>(value >> 8);
        bytes[2 * g + 1] = static_cast<unsigned char>(value);
    }
    switch (rng() % 10) {
    case 0: // IPv4-mapped
        std::fill(bytes.begin(), bytes.begin() + 10, 0);
        bytes[10] = bytes[11] = 0xff;
        break;
    case 1: // IPv4-compatible (deprecated form)
        std::fill(bytes.begin(), bytes.begin() + 12, 0);
        break;
    default:
        break;
    }
    return bytes;
}

// A valid text of `bytes` in a random RFC 4291 form: optional "::" over any run of zero
// groups (including an empty run), optional dotted tail, leading zeros, mixed case.
std::string randomIPv6Text(std::mt19937& rng, Bytes16 const& bytes)
{
    bool const tail = rng() % 3 == 0;
    int const hexCount = tail ? 6 : 8;
    uint16_t groups[8];
    for (int g = 0; g < 8; ++g) {
        groups[g] = static_cast<uint16_t>((bytes[2 * g] << 8) | bytes[2 * g + 1]);
    }

    // Candidate compressions: [start, start + length) over zero groups.
    std::vector<std::pair<int, int>> runs;
    for (int start = 0; start <= hexCount; ++start) {
        runs.emplace_back(start, 0);
        for (int length = 1; start + length <= hexCount && groups[start + length - 1] == 0; ++length) {
            runs.emplace_back(start, length);
        }
    }
    bool const compress = rng() % 4 != 0;
    std::pair<int, int> run = runs[rng() % runs.size()];

    std::string tailText;
    if (tail) {
        for (int i = 12; i < 16; ++i) {
            tailText += (i > 12 ? "." : "") + randomOctetText(rng, bytes[i]);
        }
    }
    auto join = [&](int from, int to) {
        std::string out;
        for (int g = from; g < to; ++g) {
            out += (g > from ? ":" : "") + randomHexGroupText(rng, groups[g]);
        }
        return out;
    };
    if (!compress) {
        std::string out = join(0, hexCount);
        return tail ? out + ":" + tailText : out;
    }
    std::string right = join(run.first + run.second, hexCount);
    if (tail) {
        right += (right.empty() ? "" : ":") + tailText;
    }
    return join(0, run.first) + "::" + right;
}

std::string mutate(std::mt19937& rng, std::string text, char const* alphabet)
{
    std::size_t const alphabetSize = std::strlen(alphabet);
    int const edits = 1 + static_cast<int>(rng() % 2);
    for (int i = 0; i < edits; ++i) {
        std::size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
        char c = alphabet[rng() % alphabetSize];
        switch (rng() % 4) {
        case 0:
            text.insert(pos, 1, c);
            break;
        case 1:
            if (!text.empty()) {
                text.erase(std::min(pos, text.size() - 1), 1);
            }
            break;
        case 2:
            if (!text.empty()) {
                text[std::min(pos, text.size() - 1)] = c;
            }
            break;
        default:
            if (!text.empty()) {
                std::size_t from = rng() % text.size();
                std::size_t length = 1 + rng() % std::min<std::size_t>(6, text.size() - from);
                text.insert(pos, text.substr(from, length));
            }
            break;
        }
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// IPv4

// Dotted text gives the address bytes in order and keeps the text as written.
TEST(IPv4Test, ParseAcceptsDottedDecimal)
{
    struct Case {
        char const* text;
        std::array<unsigned char, 4> bytes;
    };
    Case const cases[] = {
        {"1.2.3.4", {1, 2, 3, 4}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {"192.168.1.5", {192, 168, 1, 5}},
        {"010.1.1.1", {10, 1, 1, 1}},
        {"01.02.03.004", {1, 2, 3, 4}},
        {"+1.2.3.4", {1, 2, 3, 4}}, // the decimal reading takes a '+'
        {" 1.2.3.4", {1, 2, 3, 4}}, // and skips leading white space
    };
    for (Case const& c : cases) {
        IPv4 ip;
        ASSERT_TRUE(ip.parse(c.text)) << c.text;
        uint32_t net = ip.netAddr();
        EXPECT_EQ(std::memcmp(&net, c.bytes.data(), 4), 0) << c.text;
        EXPECT_STREQ(ip.ipStr(), c.text);
        EXPECT_EQ(ip.ipStrLen(), std::strlen(c.text));
    }
}

// Malformed texts fail, leave 0.0.0.0, and log the critical line only for shape and range faults.
TEST(IPv4Test, ParseRejectsMalformedText)
{
    struct Case {
        char const* text;
        bool criticalLine;
    };
    Case const cases[] = {
        {"1.2.3", true},        {"1.2.3.4.5", true}, {"1..2.3", true},   {"256.1.1.1", true},
        {"1.2.3.4.", true},     {".1.2.3", true},    {"", true},         {"1000.1.1.1", true},
        {"1.2.3.999", true},    {"1a.2.3.4", false}, {"1.2.3.4 ", false}, {"-1.2.3.4", false},
        {"1.2.3.+", false},     {"a.b.c.d", false},  {"1.2.3.0x1", false},
    };
    for (Case const& c : cases) {
        LogCapture log;
        IPv4 ip("9.9.9.9");
        EXPECT_FALSE(ip.parse(c.text)) << c.text;
        EXPECT_EQ(ip.netAddr(), 0u) << c.text;
        EXPECT_STREQ(ip.ipStr(), "0.0.0.0");
        EXPECT_EQ(ip.ipStrLen(), 7u);
        std::string line = std::string("critical|Failed to parse IPv4 address from \"") + c.text + "\"";
        EXPECT_EQ(log.has(line), c.criticalLine) << c.text;
    }
}

// The empty value is address 0 with the text 0.0.0.0; an invalid text in the constructor gives it.
TEST(IPv4Test, EmptyValue)
{
    IPv4 ip;
    EXPECT_EQ(ip.netAddr(), 0u);
    EXPECT_STREQ(ip.ipStr(), "0.0.0.0");
    EXPECT_EQ(ip.ipStrLen(), 7u);
    IPv4 bad("1.2.3");
    EXPECT_STREQ(bad.ipStr(), "0.0.0.0");
    IPv4 good(stl::String("10.0.0.1"));
    EXPECT_STREQ(good.ipStr(), "10.0.0.1");
    good.reset();
    EXPECT_STREQ(good.ipStr(), "0.0.0.0");
}

// set() writes the bytes in memory order as plain decimals: 127,0,0,1 is 127.0.0.1.
TEST(IPv4Test, SetFormatsMemoryOrder)
{
    unsigned char const loopback[4] = {127, 0, 0, 1};
    uint32_t net;
    std::memcpy(&net, loopback, 4);
    IPv4 ip(static_cast<unsigned int>(net));
    EXPECT_STREQ(ip.ipStr(), "127.0.0.1");
    EXPECT_EQ(ip.ipStrLen(), 9u);
    EXPECT_EQ(stl::string::toString(ip), stl::String("127.0.0.1"));
}

// Formatting agrees with inet_ntop and parsing with inet_pton over many generated addresses.
TEST(IPv4Test, MatchesCLibraryOnGeneratedTexts)
{
    std::mt19937 rng(20240501);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        uint32_t net = static_cast<uint32_t>(rng());
        IPv4 formatted(static_cast<unsigned int>(net));
        char reference[INET_ADDRSTRLEN];
        in_addr address;
        address.s_addr = net;
        inet_ntop(AF_INET, &address, reference, sizeof(reference));
        ASSERT_STREQ(formatted.ipStr(), reference);

        unsigned char const* b = reinterpret_cast<unsigned char const*>(&net);
        std::string text = randomOctetText(rng, b[0]) + "." + randomOctetText(rng, b[1]) + "." +
                           randomOctetText(rng, b[2]) + "." + randomOctetText(rng, b[3]);
        if (rng() % 2 == 0) {
            text = mutate(rng, text, "0123456789..a-9");
        }
        uint32_t expected = 0;
        bool const valid = referenceIPv4(text, expected);
        IPv4 parsed;
        ASSERT_EQ(parsed.parse(text.c_str()), valid) << "\"" << text << "\"";
        if (valid) {
            ++accepted;
            ASSERT_EQ(parsed.netAddr(), expected) << text;
            ASSERT_EQ(std::string(parsed.ipStr()), text);
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(accepted, 5000);
    EXPECT_LT(accepted, 19000);
}

// ---------------------------------------------------------------------------------------------
// IPv6 formatting

// The canonical form of RFC 5952: longest zero run (first of equals, at least 2) becomes "::".
TEST(IPv6Test, SetWritesCanonicalText)
{
    struct Case {
        char const* address; // any valid text of the address
        char const* canonical;
    };
    Case const cases[] = {
        {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"fe80:0:0:0:0:0:0:0", "fe80::"},
        {"0:0:0:0:0:ffff:c000:201", "::ffff:192.0.2.1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"0:0:0:0:0:0:c000:201", "::c000:201"}, // IPv4-compatible is not written dotted
        {"0:0:0:0:0:ffff:0:0", "::ffff:0.0.0.0"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"0:0:1:0:0:0:0:0", "0:0:1::"},
        {"ABCD:0:0:0:0:0:0:EF01", "abcd::ef01"},
        {"1111:2222:3333:4444:5555:6666:7777:8888", "1111:2222:3333:4444:5555:6666:7777:8888"},
    };
    for (Case const& c : cases) {
        Bytes16 bytes = ptonBytes(c.address);
        IPv6 ip(bytes.data());
        EXPECT_STREQ(ip.ipStr(), c.canonical) << c.address;
        EXPECT_EQ(ip.ipStrLen(), std::strlen(c.canonical));
        EXPECT_EQ(bytesOf(ip), bytes);
    }
}

// A reset value shows "::0"; set(nullptr) logs, zeroes and leaves an empty text.
TEST(IPv6Test, EmptyValueAndNullSet)
{
    IPv6 ip;
    EXPECT_STREQ(ip.ipStr(), "::0");
    EXPECT_EQ(ip.ipStrLen(), 3u);
    EXPECT_EQ(bytesOf(ip), Bytes16{});

    LogCapture log;
    IPv6 other(ptonBytes("::1").data());
    other.set(nullptr);
    EXPECT_TRUE(log.has("error|IPv6 set: netAddr is null"));
    EXPECT_EQ(bytesOf(other), Bytes16{});
    EXPECT_STREQ(other.ipStr(), "");
    EXPECT_EQ(other.ipStrLen(), 0u);
}

// Formatting agrees with inet_ntop (which also writes the deprecated IPv4-compatible form
// dotted; that one form is computed from the rule instead) and parses back to the same bytes.
TEST(IPv6Test, FormatMatchesInetNtopOnGeneratedAddresses)
{
    std::mt19937 rng(77);
    for (int i = 0; i < 50000; ++i) {
        Bytes16 bytes = randomIPv6Bytes(rng);
        IPv6 ip(bytes.data());
        std::string expected = ntop6(bytes);
        bool const mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                            bytes[10] == 0xff && bytes[11] == 0xff;
        if (expected.find('.') != std::string::npos && !mapped) {
            uint16_t g6 = static_cast<uint16_t>((bytes[12] << 8) | bytes[13]);
            uint16_t g7 = static_cast<uint16_t>((bytes[14] << 8) | bytes[15]);
            char buffer[32];
            if (g6 != 0) {
                std::snprintf(buffer, sizeof(buffer), "::%x:%x", g6, g7);
            } else {
                std::snprintf(buffer, sizeof(buffer), "::%x", g7);
            }
            expected = buffer;
        }
        ASSERT_EQ(std::string(ip.ipStr()), expected);
        ASSERT_EQ(ip.ipStrLen(), expected.size());

        IPv6 back;
        ASSERT_TRUE(back.parse(ip.ipStr())) << ip.ipStr();
        ASSERT_EQ(bytesOf(back), bytes) << ip.ipStr();
    }
}

// ---------------------------------------------------------------------------------------------
// IPv6 parsing

// RFC 4291 forms with one "::" and a dotted tail give their bytes; the text is kept as written.
TEST(IPv6Test, ParseAcceptsTextForms)
{
    struct Case {
        char const* text;
        char const* sameAddress; // the address in full form
    };
    Case const cases[] = {
        {"::1", "0:0:0:0:0:0:0:1"},
        {"::", "0:0:0:0:0:0:0:0"},
        {"1::2:3", "1:0:0:0:0:0:2:3"},
        {"1::", "1:0:0:0:0:0:0:0"},
        {"::ffff:1.2.3.4", "0:0:0:0:0:ffff:102:304"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"::1.2.3.4", "0:0:0:0:0:0:102:304"},
        {"1::1.2.3.4", "1:0:0:0:0:0:102:304"},
        {"::ffff:001.002.003.004", "0:0:0:0:0:ffff:102:304"},
        {"2001:DB8::1", "2001:db8:0:0:0:0:0:1"},
        {"1:2:3:4:5:6:7::8", "1:2:3:4:5:6:7:8"}, // "::" for no group at all
        {"1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7:8"},
        {"::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6::1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"0001:0002:0003:0004:0005:0006:0007:0008", "1:2:3:4:5:6:7:8"},
    };
    for (Case const& c : cases) {
        IPv6 ip;
        ASSERT_TRUE(ip.parse(c.text)) << c.text;
        EXPECT_EQ(bytesOf(ip), ptonBytes(c.sameAddress)) << c.text;
        EXPECT_STREQ(ip.ipStr(), c.text);
        EXPECT_EQ(ip.ipStrLen(), std::strlen(c.text));
    }
}

// A valid text longer than 39 characters is kept cut to 39.
TEST(IPv6Test, ParseKeepsAtMost39Characters)
{
    char const* text = "0000:0000:0000:0000:0000:ffff:192.168.100.200";
    IPv6 ip;
    ASSERT_TRUE(ip.parse(stl::String(text)));
    EXPECT_EQ(ip.ipStrLen(), 39u);
    EXPECT_EQ(std::string(ip.ipStr()), std::string(text).substr(0, 39));
    EXPECT_EQ(bytesOf(ip), ptonBytes("::ffff:192.168.100.200"));
}

// Each malformed form fails with its own error line and leaves the reset value.
TEST(IPv6Test, ParseRejectsWithErrorText)
{
    struct Case {
        char const* text;
        char const* message;
    };
    Case const cases[] = {
        {"", "IPv6 parse: empty input"},
        {":1::2", "IPv6 parse: leading single ':' is invalid"},
        {":::", "IPv6 parse: multiple '::' not allowed"},
        {":::1", "IPv6 parse: multiple '::' not allowed"},
        {"::1::2", "IPv6 parse: multiple '::' not allowed"},
        {"1::2::3", "IPv6 parse: empty hextet on right side"},
        {"1:::2", "IPv6 parse: empty hextet on right side"},
        {"12345::", "IPv6 parse: expected ':' between hextets"},
        {"1:2x::", "IPv6 parse: expected ':' between hextets"},
        {"1:2:", "IPv6 parse: trailing ':' is invalid"},
        {"::1:", "IPv6 parse: trailing ':' is invalid"},
        {"1::2:", "IPv6 parse: trailing ':' is invalid"},
        {"g::1", "IPv6 parse: empty hextet"},
        {"::g", "IPv6 parse: empty hextet"},
        {"1::g", "IPv6 parse: empty hextet on right side"},
        {"1::2g", "IPv6 parse: expected ':' between right hextets"},
        {"1:2:3:4:5:6:7:8:9", "IPv6 parse: unexpected trailing characters"},
        {"1:2:3:4:5:6:7:8::9", "IPv6 parse: unexpected trailing characters"},
        {"::1:2:3:4:5:6:7:8:9", "IPv6 parse: unexpected trailing characters"},
        {"1:2:3:4:5:6:7", "IPv6 parse: address must be exactly 16 bytes without compression"},
        {"1.2.3.4", "IPv6 parse: address must be exactly 16 bytes without compression"},
        {"1:2:3:4:5:6:7:1.2.3.4", "IPv6 parse: not enough space for embedded IPv4 in left side"},
        {"::1:2:3:4:5:6:7:1.2.3.4", "IPv6 parse: not enough space for embedded IPv4 in left side"},
        {"1:2:3:4:5:6:7::1.2.3.4", "IPv6 parse: not enough room for embedded IPv4 on right side"},
        {"::ffff:1.2.3", "IPv6 parse: IPv4 requires '.' delimiter"},
        {"::ffff:1.2.3.a", "IPv6 parse: IPv4 segment does not start with digit"},
        {"::ffff:1.2..4", "IPv6 parse: IPv4 segment does not start with digit"},
        {"::ffff:1.2.3.0004", "IPv6 parse: IPv4 octet too long"},
        {"::ffff:1.2.3.256", "IPv6 parse: IPv4 octet out of range"},
        {"::1.2.3.4:1", "IPv6 parse: IPv4 tail must end the address"},
        {"1:2:3:4:5:6:1.2.3.4:1", "IPv6 parse: IPv4 tail must end the address"},
        {"1::1.2.3.4.5", "IPv6 parse: embedded IPv4 must terminate the address"},
        {"1::1.2.3.4x", "IPv6 parse: embedded IPv4 must terminate the address"},
    };
    for (Case const& c : cases) {
        LogCapture log;
        IPv6 ip(ptonBytes("::1").data());
        EXPECT_FALSE(ip.parse(c.text)) << c.text;
        EXPECT_TRUE(log.has(std::string("error|") + c.message)) << c.text << " expected: " << c.message;
        EXPECT_EQ(log.lines().size(), 1u) << c.text;
        EXPECT_STREQ(ip.ipStr(), "::0");
        EXPECT_EQ(bytesOf(ip), Bytes16{});
    }
    LogCapture log;
    IPv6 ip;
    EXPECT_FALSE(ip.parse(static_cast<char const*>(nullptr)));
    EXPECT_TRUE(log.has("error|IPv6 parse: empty input"));
}

// Parsing agrees with inet_pton (extended by the two forms the parser accepts beyond it) on
// generated valid texts and on their random mutations.
TEST(IPv6Test, ParseMatchesInetPtonOnGeneratedTexts)
{
    std::mt19937 rng(4291);
    int valid = 0;
    int invalid = 0;
    for (int i = 0; i < 60000; ++i) {
        Bytes16 bytes = randomIPv6Bytes(rng);
        std::string text = randomIPv6Text(rng, bytes);
        bool const mutated = rng() % 2 == 0;
        if (mutated) {
            text = mutate(rng, text, "0123456789abcdefABCDEF::..g ");
        }
        Bytes16 expected{};
        bool const reference = referenceIPv6(text, expected);
        if (!mutated) {
            ASSERT_TRUE(reference) << text;
            ASSERT_EQ(expected, bytes) << text;
        }
        IPv6 ip;
        ASSERT_EQ(ip.parse(text.c_str()), reference) << "\"" << text << "\"";
        if (reference) {
            ++valid;
            ASSERT_EQ(bytesOf(ip), expected) << text;
            ASSERT_EQ(std::string(ip.ipStr()), text.substr(0, 39));
        } else {
            ++invalid;
            ASSERT_STREQ(ip.ipStr(), "::0");
        }
    }
    EXPECT_GT(valid, 30000);
    EXPECT_GT(invalid, 10000);
}

// isValidIPv4/isValidIPv6 are exactly inet_pton's verdict; null and empty are false.
TEST(IPValidityTest, FollowsInetPton)
{
    EXPECT_TRUE(network::isValidIPv4("1.2.3.4"));
    EXPECT_FALSE(network::isValidIPv4("01.2.3.4"));
    EXPECT_FALSE(network::isValidIPv4(static_cast<char const*>(nullptr)));
    EXPECT_FALSE(network::isValidIPv4(stl::String("")));
    EXPECT_TRUE(network::isValidIPv6(stl::String("::ffff:1.2.3.4")));
    EXPECT_FALSE(network::isValidIPv6("1:2:3:4:5:6:7::8"));
    EXPECT_FALSE(network::isValidIPv6(static_cast<char const*>(nullptr)));
    EXPECT_FALSE(network::isValidIPv6(""));
}

// ---------------------------------------------------------------------------------------------
// NetworkAddress

// Only the separators decide the version; failures name their reason.
TEST(NetworkAddressTest, DetectIpVersion)
{
    struct Case {
        char const* text;
        IPVerE version;
        char const* error; // nullptr: no line
    };
    Case const cases[] = {
        {"1.2.3.4", IPVerE::IPv4, nullptr},
        {"a.b.c.d", IPVerE::IPv4, nullptr},
        {"::1", IPVerE::IPv6, nullptr},
        {"host:name", IPVerE::IPv6, nullptr},
        {"1.2.3.4:80", IPVerE::IPv6, nullptr},
        {"localhost", IPVerE::Unknown, "error|detectIpVersion: neither ':' nor '.' present"},
        {"example.com", IPVerE::Unknown, "error|detectIpVersion: malformed IPv4 candidate"},
        {"1.2.3.4.5", IPVerE::Unknown, "error|detectIpVersion: malformed IPv4 candidate"},
        {"", IPVerE::Unknown, "error|detectIpVersion: empty string"},
        {nullptr, IPVerE::Unknown, "error|detectIpVersion: empty string"},
    };
    for (Case const& c : cases) {
        LogCapture log;
        EXPECT_EQ(NetworkAddress::detectIpVersion(c.text), c.version) << (c.text ? c.text : "(null)");
        if (c.error != nullptr) {
            EXPECT_TRUE(log.has(c.error)) << c.text;
        } else {
            EXPECT_TRUE(log.lines().empty()) << c.text;
        }
    }
}

// A default address has family 0: version Unknown, size 0, port 0, empty text, valid flag set.
TEST(NetworkAddressTest, DefaultIsUnknownVersion)
{
    NetworkAddress address;
    EXPECT_EQ(address.getIPVer(), IPVerE::Unknown);
    EXPECT_EQ(address.size(), 0u);
    EXPECT_EQ(NetworkAddress::sizeMax(), 28u);
    EXPECT_EQ(address.getPort(), 0u);
    EXPECT_TRUE(address.isValid());
    EXPECT_EQ(address.getIPStr(), stl::String(""));
    EXPECT_EQ(stl::string::toString(address), stl::String("<unknown address version>"));
    unsigned char zero[28] = {};
    EXPECT_EQ(std::memcmp(address.sockAddr(), zero, 28), 0);
}

// An IPv4 address with port is stored in the sockaddr_in layout the socket calls take.
TEST(NetworkAddressTest, IPv4WithPort)
{
    NetworkAddress address("192.168.1.5", 80);
    EXPECT_TRUE(address.isValid());
    EXPECT_EQ(address.getIPVer(), IPVerE::IPv4);
    EXPECT_EQ(address.getPort(), 80u);
    EXPECT_EQ(address.size(), 16u);
    EXPECT_EQ(address.getIPStr(), stl::String("192.168.1.5"));
    EXPECT_EQ(stl::string::toString(address), stl::String("192.168.1.5:80"));

    auto const* sin = reinterpret_cast<sockaddr_in const*>(address.sockAddr());
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(sin->sin_port, htons(80));
    in_addr expected;
    inet_pton(AF_INET, "192.168.1.5", &expected);
    EXPECT_EQ(sin->sin_addr.s_addr, expected.s_addr);
    EXPECT_EQ(address.getIPv4NetworkAddr(), expected.s_addr);
    unsigned char zero[8] = {};
    EXPECT_EQ(std::memcmp(sin->sin_zero, zero, 8), 0);

    IPv4 ip;
    address.getAsIPv4(ip);
    EXPECT_STREQ(ip.ipStr(), "192.168.1.5");
}

// An IPv6 address is stored as sockaddr_in6 (flow and scope 0); its text is the canonical form.
TEST(NetworkAddressTest, IPv6WithPortGivesCanonicalText)
{
    NetworkAddress address(stl::String("2001:DB8::1"), 443);
    EXPECT_EQ(address.getIPVer(), IPVerE::IPv6);
    EXPECT_EQ(address.size(), 28u);
    EXPECT_EQ(address.getPort(), 443u);
    EXPECT_EQ(address.getIPStr(), stl::String("2001:db8::1"));
    EXPECT_EQ(stl::string::toString(address), stl::String("2001:db8::1:443"));

    auto const* sin6 = reinterpret_cast<sockaddr_in6 const*>(address.sockAddr());
    EXPECT_EQ(sin6->sin6_family, AF_INET6);
    EXPECT_EQ(sin6->sin6_port, htons(443));
    EXPECT_EQ(sin6->sin6_flowinfo, 0u);
    EXPECT_EQ(sin6->sin6_scope_id, 0u);
    EXPECT_EQ(std::memcmp(sin6->sin6_addr.s6_addr, ptonBytes("2001:db8::1").data(), 16), 0);
    EXPECT_EQ(std::memcmp(address.getIPv6NetworkAddr(), ptonBytes("2001:db8::1").data(), 16), 0);
    EXPECT_STREQ(address.getAsIPv6().ipStr(), "2001:db8::1");
}

// A host name is not resolved: family stays 0 and the valid flag drops, with the warning line.
TEST(NetworkAddressTest, HostNameIsNotAnAddress)
{
    LogCapture log;
    NetworkAddress address("meter.local", 80);
    EXPECT_FALSE(address.isValid());
    EXPECT_EQ(address.getIPVer(), IPVerE::Unknown);
    EXPECT_EQ(address.getIPStr(), stl::String(""));
    EXPECT_EQ(address.getPort(), 0u);
    EXPECT_TRUE(log.has("warning|Could not detect IP version for address \"meter.local\"."));
}

// A failed set() changes only the valid flag; the previous address stays, and a good set() restores the flag.
TEST(NetworkAddressTest, FailedSetKeepsPreviousAddress)
{
    NetworkAddress address("10.0.0.1", 502);
    {
        LogCapture log;
        EXPECT_FALSE(address.set("300.1.1.1", 1));
        EXPECT_TRUE(log.has("warning|Could not parse IPv4 address \"300.1.1.1\"."));
    }
    EXPECT_FALSE(address.isValid());
    EXPECT_EQ(stl::string::toString(address), stl::String("10.0.0.1:502"));
    {
        LogCapture log;
        EXPECT_FALSE(address.set(stl::String("1::2::3"), 1));
        EXPECT_TRUE(log.has("warning|Could not parse IPv6 address \"1::2::3\"."));
    }
    EXPECT_EQ(stl::string::toString(address), stl::String("10.0.0.1:502"));
    EXPECT_TRUE(address.set(IPv6(ptonBytes("::1").data()), 7));
    EXPECT_TRUE(address.isValid());
    EXPECT_EQ(stl::string::toString(address), stl::String("::1:7"));
    EXPECT_TRUE(address.set(IPv4("127.0.0.1"), 8));
    EXPECT_EQ(address.size(), 16u);
    // Switching back to IPv4 clears what the IPv6 layout left behind.
    unsigned char zero[12] = {};
    EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char const*>(address.sockAddr()) + 16, zero, 12), 0);

    NetworkAddress copy(address);
    address.set("bad", 1);
    EXPECT_TRUE(copy.isValid());
    NetworkAddress invalidCopy = address;
    EXPECT_FALSE(invalidCopy.isValid());
}

// The version names of the text conversion.
TEST(NetworkAddressTest, VersionNames)
{
    EXPECT_EQ(stl::string::toString(IPVerE::IPv4), stl::String("IPv4"));
    EXPECT_EQ(stl::string::toString(IPVerE::IPv6), stl::String("IPv6"));
    EXPECT_EQ(stl::string::toString(IPVerE::Unknown), stl::String("<unknown IP version>"));
    EXPECT_EQ(stl::string::toString(static_cast<IPVerE>(7)), stl::String("<unknown IP version>"));
    EXPECT_EQ(network::_afLUT[static_cast<int>(IPVerE::IPv4)], AF_INET);
    EXPECT_EQ(network::_afLUT[static_cast<int>(IPVerE::IPv6)], AF_INET6);
}

// The storage is what the kernel takes and gives: bind to it, read it back with getsockname.
TEST(NetworkAddressTest, WorksWithRealSockets)
{
    for (char const* text : {"127.0.0.1", "::1"}) {
        NetworkAddress local(text, 0);
        int family = network::_afLUT[static_cast<int>(local.getIPVer())];
        int fd = ::socket(family, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::bind(fd, local.sockAddr(), local.size()), 0) << text;
        NetworkAddress bound;
        socklen_t length = NetworkAddress::sizeMax();
        ASSERT_EQ(::getsockname(fd, bound.sockAddr(), &length), 0);
        EXPECT_EQ(length, local.size());
        EXPECT_EQ(bound.getIPStr(), stl::String(text));
        EXPECT_NE(bound.getPort(), 0u);
        ::close(fd);
    }
}

// ---------------------------------------------------------------------------------------------
// resolve

// An IP literal is answered without any lookup, even when the other version is wanted.
TEST(ResolveTest, LiteralNeedsNoLookup)
{
    stl::Optional<NetworkAddress> out;
    std::vector<NetworkAddress> all;
    ASSERT_EQ(network::resolve("10.0.0.1", out, IPVerE::IPv6, &all), stl::ErrorE::Ok);
    ASSERT_TRUE(out.hasValue());
    EXPECT_EQ(out->getIPVer(), IPVerE::IPv4);
    EXPECT_EQ(out->getIPStr(), stl::String("10.0.0.1"));
    EXPECT_EQ(out->getPort(), 0u);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].getIPStr(), stl::String("10.0.0.1"));

    stl::Optional<NetworkAddress> out6;
    ASSERT_EQ(network::resolve(stl::String("fd00::5"), out6, IPVerE::IPv4), stl::ErrorE::Ok);
    EXPECT_EQ(out6->getIPStr(), stl::String("fd00::5"));
}

// An empty host is InvalidParam, and the result slot is left as it was.
TEST(ResolveTest, EmptyHostIsInvalid)
{
    stl::Optional<NetworkAddress> out = NetworkAddress("1.1.1.1", 0);
    EXPECT_EQ(network::resolve("", out, IPVerE::IPv4), stl::ErrorE::InvalidParam);
    EXPECT_EQ(network::resolve(static_cast<char const*>(nullptr), out, IPVerE::IPv4), stl::ErrorE::InvalidParam);
    ASSERT_TRUE(out.hasValue());
    EXPECT_EQ(out->getIPStr(), stl::String("1.1.1.1"));
}

// A name from the hosts file ("localhost"; no DNS involved) gives loopback addresses, the
// wanted version first.
TEST(ResolveTest, HostsFileName)
{
    std::ifstream hosts("/etc/hosts");
    std::string line;
    bool listed = false;
    while (std::getline(hosts, line)) {
        if (line.find("localhost") != std::string::npos && line.find('#') != 0) {
            listed = true;
        }
    }
    if (!listed) {
        GTEST_SKIP() << "no localhost entry in /etc/hosts";
    }
    for (IPVerE wanted : {IPVerE::IPv4, IPVerE::IPv6, IPVerE::Unknown}) {
        stl::Optional<NetworkAddress> out;
        std::vector<NetworkAddress> all;
        stl::ErrorE result = network::resolve("localhost", out, wanted, &all);
        if (result == stl::ErrorE::HostNotFound) {
            continue; // this version is not configured here
        }
        ASSERT_EQ(result, stl::ErrorE::Ok);
        ASSERT_TRUE(out.hasValue());
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(stl::string::toString(all.front()), stl::string::toString(*out));
        bool seenOther = false;
        IPVerE const firstVersion = wanted == IPVerE::IPv6 ? IPVerE::IPv6 : IPVerE::IPv4;
        for (NetworkAddress const& a : all) {
            stl::String text = a.getIPStr();
            EXPECT_TRUE(text == "::1" || std::strncmp(text.c_str(), "127.", 4) == 0) << text.c_str();
            EXPECT_EQ(a.getPort(), 0u);
            if (a.getIPVer() != firstVersion) {
                seenOther = true;
            } else {
                EXPECT_FALSE(seenOther) << "wanted version must come first";
            }
        }
        if (wanted != IPVerE::Unknown) {
            bool anyWanted = std::any_of(all.begin(), all.end(), [&](NetworkAddress const& a) { return a.getIPVer() == wanted; });
            if (anyWanted) {
                EXPECT_EQ(out->getIPVer(), wanted);
            }
        }
    }
}

} // namespace
