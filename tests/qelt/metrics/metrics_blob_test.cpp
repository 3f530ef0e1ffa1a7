#include "qelt/metrics/metrics_blob.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qelt::metrics::BlobMeta;
using qelt::metrics::MetricSample;

std::string str(stl::String const& s)
{
    return std::string(s.c_str(), s.length());
}

stl::String bytes(std::string const& s)
{
    return stl::String(s.data(), s.size());
}

// Base64 decoding by OpenSSL, independent of the encoder under test.
std::string opensslBase64Decode(std::string const& text)
{
    if (text.empty()) {
        return std::string();
    }
    std::string out(text.size() / 4 * 3, '\0');
    int const n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// gunzip by zlib's inflate with gzip framing; fails the test on a stream that is not whole gzip.
std::string zlibGunzip(std::string const& gz)
{
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    stream.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    unsigned char buffer[4096];
    int result = Z_OK;
    do {
        stream.next_out = buffer;
        stream.avail_out = sizeof(buffer);
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(buffer), sizeof(buffer) - stream.avail_out);
    } while (result == Z_OK);
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u);
    inflateEnd(&stream);
    return out;
}

std::string decodeBlob(stl::String const& blob)
{
    return zlibGunzip(opensslBase64Decode(str(blob)));
}

MetricSample plainSample()
{
    MetricSample s;
    s.t = 0;
    s.energy_wh = 0.5f;
    s.power_w = 3680.0f;
    s.strategy = 2;
    s.req_w = 3680.0f;
    s.avail_w = 4600.0f;
    s.v_l1 = 230.0f;
    s.v_l2 = 231.0f;
    s.v_l3 = 229.0f;
    s.a_l1 = 16.0f;
    s.a_l2 = 0.0f;
    s.a_l3 = 0.25f;
    s.t_in = 35.5f;
    s.t_amb = 21.25f;
    s.vehicle_state = 3;
    s.charging_state = 1;
    s.conn_state = 2;
    s.meas_src = 1;
    s.cp_max_w = 11000.0f;
    s.cap_a = 16.0f;
    s.nom_v = 230.0f;
    s.sta_avail_w = 4600.0f;
    s.sta_req_w = 3680.0f;
    s.active_n = 1;
    return s;
}

BlobMeta pairedMeta()
{
    BlobMeta meta;
    meta.mainMeterPresent = true;
    meta.mainMeterName = "Grid";
    meta.connMeterSource = "paired";
    meta.connMeterName = "Z\xC3\xA4hler"; // "Zähler" in UTF-8
    return meta;
}

constexpr uint64_t kStartMs = 1773043503000ull;

// The whole document of one plain sample: compact, keys ascending at every level, UTF-8 as is.
std::string const kOneSampleDocument =
    "{\"cols\":{\"a_l1\":[16.0],\"a_l2\":[0.0],\"a_l3\":[0.25],\"active_n\":[1],\"avail_w\":[4600.0],"
    "\"cap_a\":[16.0],\"charging_state\":[1],\"conn_state\":[2],\"cp_max_w\":[11000.0],\"energy_wh\":[0.5],"
    "\"meas_src\":[1],\"nom_v\":[230.0],\"power_w\":[3680.0],\"req_w\":[3680.0],\"sta_avail_w\":[4600.0],"
    "\"sta_req_w\":[3680.0],\"strategy\":[2],\"t\":[0],\"t_amb\":[21.25],\"t_in\":[35.5],\"v_l1\":[230.0],"
    "\"v_l2\":[231.0],\"v_l3\":[229.0],\"vehicle_state\":[3]},"
    "\"meta\":{\"conn_meter\":{\"name\":\"Z\xC3\xA4hler\",\"source\":\"paired\"},"
    "\"main_meter\":{\"name\":\"Grid\",\"present\":true}},"
    "\"n\":1,\"t0_ms\":1773043503000,\"v\":2}";

// Runs `base64 -d | gzip -d` on the blob stored in a file and returns what comes out.
std::string cliDecode(stl::String const& blob)
{
    std::string pattern = (fs::temp_directory_path() / "qelt-blob-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path const dir = pattern;
    fs::path const file = dir / "blob.b64";
    {
        std::ofstream out(file, std::ios::binary);
        out << str(blob);
    }
    std::string const command = "base64 -d '" + file.string() + "' | gzip -d";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    if (pipe != nullptr) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, n);
        }
        EXPECT_EQ(::pclose(pipe), 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return output;
}

std::vector<MetricSample> manySamples(std::size_t count)
{
    std::vector<MetricSample> samples;
    uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        MetricSample s = plainSample();
        s.t = static_cast<uint32_t>(i * 3);
        s.energy_wh = float(i) * 0.9f;
        s.power_w = 7000.0f + float(state % 4000) / 7.0f;
        s.v_l1 = 225.0f + float((state >> 8) % 100) / 10.0f;
        s.a_l1 = s.power_w / s.v_l1 / 3.0f;
        s.has_grid = (i % 5) != 0;
        s.grid_w = -2000.0f + float((state >> 4) % 5000);
        s.grid_wh = 100000.0f + float(i);
        s.has_soc = i > count / 2;
        s.soc = 20.0f + float(i % 80);
        samples.push_back(s);
    }
    return samples;
}

// The blob's base64 and gzip layers give back the exact columnar document, in process and through
// the system's `base64 -d | gzip -d`.
TEST(MetricsBlob, DecodesToTheExactColumnarDocument)
{
    stl::String blob;
    ASSERT_EQ(qelt::metrics::makeBlob({plainSample()}, kStartMs, pairedMeta(), blob), stl::ErrorE::Ok);
    EXPECT_EQ(decodeBlob(blob), kOneSampleDocument);
    EXPECT_EQ(cliDecode(blob), kOneSampleDocument);
}

// A long session's blob (10000 samples, several deflate output buffers) survives the command-line
// round trip byte for byte, and every column has "n" elements.
TEST(MetricsBlob, LargeBlobRoundTripsThroughTheCommandLine)
{
    std::vector<MetricSample> const samples = manySamples(10000);
    json expected = qelt::metrics::encodeColumnar(samples, kStartMs);
    qelt::metrics::encodeMetaInto(expected, pairedMeta());

    stl::String blob;
    ASSERT_EQ(qelt::metrics::makeBlob(samples, kStartMs, pairedMeta(), blob), stl::ErrorE::Ok);
    EXPECT_GT(opensslBase64Decode(str(blob)).size(), 16384u);
    std::string const decoded = cliDecode(blob);
    EXPECT_EQ(decoded, expected.dump());

    json const document = json::parse(decoded);
    EXPECT_EQ(document["n"], 10000);
    for (auto const& [name, column] : document["cols"].items()) {
        EXPECT_EQ(column.size(), 10000u) << name;
    }
}

// A blob is one line of the standard base64 alphabet with "=" padding only at the end.
TEST(MetricsBlob, BlobIsOneLineOfStandardBase64)
{
    stl::String blob;
    ASSERT_EQ(qelt::metrics::makeBlob(manySamples(500), 0, BlobMeta{}, blob), stl::ErrorE::Ok);
    std::string const text = str(blob);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.size() % 4, 0u);
    std::string const body = text.substr(0, text.find_last_not_of('=') + 1);
    EXPECT_LE(text.size() - body.size(), 2u);
    EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
}

// Grid columns exist only when some sample has grid values and hold null elsewhere; "soc" and
// "grp_limit_w" follow their own flags; "n" equals the length of every column.
TEST(MetricsBlob, OptionalColumnsFollowTheirFlags)
{
    std::set<std::string> const always = {"t",        "energy_wh",     "power_w",     "strategy",   "req_w",
                                          "avail_w",  "v_l1",          "v_l2",        "v_l3",       "a_l1",
                                          "a_l2",     "a_l3",          "t_in",        "t_amb",      "vehicle_state",
                                          "charging_state", "conn_state", "meas_src", "cp_max_w",   "cap_a",
                                          "nom_v",    "sta_avail_w",   "sta_req_w",   "active_n"};
    std::set<std::string> const grid = {"grid_w",    "grid_wh",   "grid_a_l1", "grid_a_l2",
                                        "grid_a_l3", "grid_v_l1", "grid_v_l2", "grid_v_l3"};

    std::vector<MetricSample> samples(3, plainSample());
    json const none = qelt::metrics::encodeColumnar(samples, kStartMs);
    std::set<std::string> keys;
    for (auto const& [name, column] : none["cols"].items()) {
        keys.insert(name);
    }
    EXPECT_EQ(keys, always);

    samples[1].has_grid = true;
    samples[1].grid_w = -1200.0f;
    samples[1].grid_wh = 5000.0f;
    samples[1].grid_a_l1 = -5.5f;
    samples[1].grid_a_l2 = 2.0f;
    samples[1].grid_a_l3 = 0.5f;
    samples[1].grid_v_l1 = 231.0f;
    samples[1].grid_v_l2 = 232.0f;
    samples[1].grid_v_l3 = 233.0f;
    samples[2].has_soc = true;
    samples[2].soc = 64.0f;
    samples[0].has_grp = true;
    samples[0].grp_limit_w = 11040.0f;
    json const doc = qelt::metrics::encodeColumnar(samples, kStartMs);
    json const& cols = doc["cols"];

    keys.clear();
    for (auto const& [name, column] : cols.items()) {
        keys.insert(name);
        EXPECT_EQ(column.size(), doc["n"].get<std::size_t>()) << name;
    }
    std::set<std::string> expectedKeys = always;
    expectedKeys.insert(grid.begin(), grid.end());
    expectedKeys.insert("soc");
    expectedKeys.insert("grp_limit_w");
    EXPECT_EQ(keys, expectedKeys);

    EXPECT_EQ(cols["grid_w"], json::parse("[null,-1200.0,null]"));
    EXPECT_EQ(cols["grid_wh"], json::parse("[null,5000.0,null]"));
    EXPECT_EQ(cols["grid_a_l1"], json::parse("[null,-5.5,null]"));
    EXPECT_EQ(cols["grid_a_l2"], json::parse("[null,2.0,null]"));
    EXPECT_EQ(cols["grid_a_l3"], json::parse("[null,0.5,null]"));
    EXPECT_EQ(cols["grid_v_l1"], json::parse("[null,231.0,null]"));
    EXPECT_EQ(cols["grid_v_l2"], json::parse("[null,232.0,null]"));
    EXPECT_EQ(cols["grid_v_l3"], json::parse("[null,233.0,null]"));
    EXPECT_EQ(cols["soc"], json::parse("[null,null,64.0]"));
    EXPECT_EQ(cols["grp_limit_w"], json::parse("[11040.0,null,null]"));
    EXPECT_EQ(doc["n"], 3);
    EXPECT_EQ(doc["v"], 2);
    EXPECT_EQ(doc["t0_ms"], kStartMs);
    EXPECT_FALSE(doc.contains("meta"));
}

// Numbers keep their JSON kinds: t, strategy, states and active_n unsigned, "v" signed, floats
// widened to double (0.1f is 0.10000000149011612).
TEST(MetricsBlob, NumberKindsAndWidening)
{
    MetricSample s = plainSample();
    s.t = 4000000000u;
    s.energy_wh = 0.1f;
    s.strategy = 3;
    s.active_n = 255;
    json const doc = qelt::metrics::encodeColumnar({s}, kStartMs);
    EXPECT_TRUE(doc["v"].is_number_integer());
    EXPECT_TRUE(doc["t0_ms"].is_number_unsigned());
    EXPECT_TRUE(doc["n"].is_number_unsigned());
    for (char const* name : {"t", "strategy", "vehicle_state", "charging_state", "conn_state", "meas_src", "active_n"}) {
        EXPECT_TRUE(doc["cols"][name][0].is_number_unsigned()) << name;
    }
    EXPECT_TRUE(doc["cols"]["power_w"][0].is_number_float());
    EXPECT_EQ(doc["cols"]["t"].dump(), "[4000000000]");
    EXPECT_EQ(doc["cols"]["active_n"].dump(), "[255]");
    EXPECT_EQ(doc["cols"]["energy_wh"].dump(), "[0.10000000149011612]");
}

// A session without samples encodes as "n" 0 with only the always-present columns, all empty.
TEST(MetricsBlob, EmptySampleListEncodes)
{
    stl::String blob;
    ASSERT_EQ(qelt::metrics::makeBlob({}, 0, BlobMeta{}, blob), stl::ErrorE::Ok);
    json const doc = json::parse(decodeBlob(blob));
    EXPECT_EQ(doc["n"], 0);
    EXPECT_EQ(doc["t0_ms"], 0);
    EXPECT_EQ(doc["cols"].size(), 24u);
    for (auto const& [name, column] : doc["cols"].items()) {
        EXPECT_EQ(column, json::array()) << name;
    }
}

// "meta" carries the BlobMeta; the default (crash recovery) is false and three empty texts.
TEST(MetricsBlob, MetaComesFromBlobMeta)
{
    json doc = json::object();
    qelt::metrics::encodeMetaInto(doc, BlobMeta{});
    EXPECT_EQ(doc.dump(),
              "{\"meta\":{\"conn_meter\":{\"name\":\"\",\"source\":\"\"},\"main_meter\":{\"name\":\"\",\"present\":false}}}");

    BlobMeta internal;
    internal.connMeterSource = "evse-internal";
    qelt::metrics::encodeMetaInto(doc, internal);
    EXPECT_EQ(doc["meta"]["conn_meter"]["source"], "evse-internal");
    EXPECT_EQ(doc["meta"]["main_meter"]["present"], false);
}

// A meter name that is not UTF-8 makes the blob fail with InvalidData and leaves the output alone.
TEST(MetricsBlob, InvalidUtf8NameIsRefused)
{
    BlobMeta meta = pairedMeta();
    meta.mainMeterName = "Grid\xFF";
    stl::String blob = "untouched";
    EXPECT_EQ(qelt::metrics::makeBlob({plainSample()}, kStartMs, meta, blob), stl::ErrorE::InvalidData);
    EXPECT_STREQ(blob.c_str(), "untouched");
}

// RFC 4648 test vectors: length 3k+1 ends in "==", 3k+2 in "=", empty gives empty; "+" and "/" are
// the alphabet's last two characters.
TEST(MetricsBlob, Base64EncodesRfc4648Vectors)
{
    struct Case {
        std::string input;
        char const* expected;
    };
    std::vector<Case> const cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF", 2), "+/8="},
        {std::string("\x00\x00\x00", 3), "AAAA"},
        {std::string("\xFF\xFF\xFF", 3), "////"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(str(qelt::metrics::base64Encode(bytes(c.input))), c.expected) << c.input;
    }
}

// gzip output is a gzip member without header fields (FLG 0, MTIME 0), XFL 2 for the highest
// level, and inflates back to the input, also when it spans several 16384-byte output buffers.
TEST(MetricsBlob, GzipFramingAndRoundTrip)
{
    std::string incompressible;
    uint32_t state = 1;
    for (int i = 0; i < 100000; ++i) {
        state = state * 1664525u + 1013904223u;
        incompressible.push_back(static_cast<char>(state >> 24));
    }
    for (std::string const& input : {std::string(), std::string("hello, hello, hello"), incompressible}) {
        stl::String gz;
        ASSERT_EQ(qelt::metrics::gzipCompress(bytes(input), gz), stl::ErrorE::Ok);
        std::string const g = str(gz);
        ASSERT_GE(g.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(g[0]), 0x1F);
        EXPECT_EQ(static_cast<unsigned char>(g[1]), 0x8B);
        EXPECT_EQ(static_cast<unsigned char>(g[2]), 8);    // CM deflate
        EXPECT_EQ(static_cast<unsigned char>(g[3]), 0);    // FLG: no name, comment or extra
        EXPECT_EQ(g.substr(4, 4), std::string(4, '\0'));   // MTIME
        EXPECT_EQ(static_cast<unsigned char>(g[8]), 2);    // XFL: maximum compression
        EXPECT_EQ(zlibGunzip(g), input);
    }
    stl::String gz;
    ASSERT_EQ(qelt::metrics::gzipCompress(bytes(incompressible), gz), stl::ErrorE::Ok);
    EXPECT_GT(gz.length(), 16384u);
}

} // namespace
