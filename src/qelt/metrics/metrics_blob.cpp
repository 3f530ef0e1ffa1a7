#include "qelt/metrics/metrics_blob.h"

#include <zlib.h>

#include <cstddef>
#include <string>

#include "log/logger.h"

namespace qelt {
namespace metrics {

namespace {

using nlohmann::json;

// The column arrays of one document, created empty and filled one element per sample.
struct Columns {
    explicit Columns(json& cols) : m_cols(cols) {}

    json::array_t& add(char const* name, std::size_t count)
    {
        json& column = m_cols[name];
        column = json::array();
        auto& array = column.get_ref<json::array_t&>();
        array.reserve(count);
        return array;
    }

    json& m_cols;
};

json number(float value)
{
    return json(static_cast<double>(value));
}

json flagged(bool present, float value)
{
    return present ? number(value) : json(nullptr);
}

std::string stdText(stl::String const& text)
{
    return std::string(text.c_str(), text.length());
}

stl::ErrorE gzipInto(char const* data, std::size_t size, std::string& out)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        LOG_ERROR("[Metrics] deflateInit2 failed");
        return stl::ErrorE::UnknownError;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(size);

    constexpr std::size_t kChunk = 16384;
    unsigned char buffer[kChunk];
    int result = Z_OK;
    do {
        stream.next_out = buffer;
        stream.avail_out = kChunk;
        result = deflate(&stream, Z_FINISH);
        out.append(reinterpret_cast<char const*>(buffer), kChunk - stream.avail_out);
    } while (result == Z_OK);
    deflateEnd(&stream);

    if (result != Z_STREAM_END) {
        LOG_ERROR("[Metrics] deflate failed: {}", result);
        out.clear();
        return stl::ErrorE::UnknownError;
    }
    return stl::ErrorE::Ok;
}

} // namespace

json encodeColumnar(std::vector<MetricSample> const& samples, uint64_t startMs)
{
    bool anyGrid = false;
    bool anySoc = false;
    bool anyGroup = false;
    for (MetricSample const& s : samples) {
        anyGrid = anyGrid || s.has_grid;
        anySoc = anySoc || s.has_soc;
        anyGroup = anyGroup || s.has_grp;
    }

    std::size_t const n = samples.size();
    json cols = json::object();
    Columns columns(cols);
    auto& t = columns.add("t", n);
    auto& energy = columns.add("energy_wh", n);
    auto& power = columns.add("power_w", n);
    auto& strategy = columns.add("strategy", n);
    auto& req = columns.add("req_w", n);
    auto& avail = columns.add("avail_w", n);
    auto& v1 = columns.add("v_l1", n);
    auto& v2 = columns.add("v_l2", n);
    auto& v3 = columns.add("v_l3", n);
    auto& a1 = columns.add("a_l1", n);
    auto& a2 = columns.add("a_l2", n);
    auto& a3 = columns.add("a_l3", n);
    auto& tIn = columns.add("t_in", n);
    auto& tAmb = columns.add("t_amb", n);
    auto& vehicle = columns.add("vehicle_state", n);
    auto& charging = columns.add("charging_state", n);
    auto& conn = columns.add("conn_state", n);
    auto& measSrc = columns.add("meas_src", n);
    auto& cpMax = columns.add("cp_max_w", n);
    auto& cap = columns.add("cap_a", n);
    auto& nomV = columns.add("nom_v", n);
    auto& staAvail = columns.add("sta_avail_w", n);
    auto& staReq = columns.add("sta_req_w", n);
    auto& activeN = columns.add("active_n", n);

    // Optional columns: the address of each stays null while its column is absent.
    json::array_t* gridW = anyGrid ? &columns.add("grid_w", n) : nullptr;
    json::array_t* gridWh = anyGrid ? &columns.add("grid_wh", n) : nullptr;
    json::array_t* soc = anySoc ? &columns.add("soc", n) : nullptr;
    json::array_t* gridA1 = anyGrid ? &columns.add("grid_a_l1", n) : nullptr;
    json::array_t* gridA2 = anyGrid ? &columns.add("grid_a_l2", n) : nullptr;
    json::array_t* gridA3 = anyGrid ? &columns.add("grid_a_l3", n) : nullptr;
    json::array_t* gridV1 = anyGrid ? &columns.add("grid_v_l1", n) : nullptr;
    json::array_t* gridV2 = anyGrid ? &columns.add("grid_v_l2", n) : nullptr;
    json::array_t* gridV3 = anyGrid ? &columns.add("grid_v_l3", n) : nullptr;
    json::array_t* grpLimit = anyGroup ? &columns.add("grp_limit_w", n) : nullptr;

    for (MetricSample const& s : samples) {
        t.emplace_back(s.t);
        energy.push_back(number(s.energy_wh));
        power.push_back(number(s.power_w));
        strategy.emplace_back(s.strategy);
        req.push_back(number(s.req_w));
        avail.push_back(number(s.avail_w));
        v1.push_back(number(s.v_l1));
        v2.push_back(number(s.v_l2));
        v3.push_back(number(s.v_l3));
        a1.push_back(number(s.a_l1));
        a2.push_back(number(s.a_l2));
        a3.push_back(number(s.a_l3));
        tIn.push_back(number(s.t_in));
        tAmb.push_back(number(s.t_amb));
        vehicle.emplace_back(s.vehicle_state);
        charging.emplace_back(s.charging_state);
        conn.emplace_back(s.conn_state);
        measSrc.emplace_back(s.meas_src);
        cpMax.push_back(number(s.cp_max_w));
        cap.push_back(number(s.cap_a));
        nomV.push_back(number(s.nom_v));
        staAvail.push_back(number(s.sta_avail_w));
        staReq.push_back(number(s.sta_req_w));
        activeN.emplace_back(s.active_n);
        if (anyGrid) {
            gridW->push_back(flagged(s.has_grid, s.grid_w));
            gridWh->push_back(flagged(s.has_grid, s.grid_wh));
            gridA1->push_back(flagged(s.has_grid, s.grid_a_l1));
            gridA2->push_back(flagged(s.has_grid, s.grid_a_l2));
            gridA3->push_back(flagged(s.has_grid, s.grid_a_l3));
            gridV1->push_back(flagged(s.has_grid, s.grid_v_l1));
            gridV2->push_back(flagged(s.has_grid, s.grid_v_l2));
            gridV3->push_back(flagged(s.has_grid, s.grid_v_l3));
        }
        if (anySoc) {
            soc->push_back(flagged(s.has_soc, s.soc));
        }
        if (anyGroup) {
            grpLimit->push_back(flagged(s.has_grp, s.grp_limit_w));
        }
    }

    json document = json::object();
    document["v"] = kColumnarLayoutVersion;
    document["t0_ms"] = startMs;
    document["n"] = static_cast<uint64_t>(n);
    document["cols"] = std::move(cols);
    return document;
}

void encodeMetaInto(json& document, BlobMeta const& meta)
{
    document["meta"] = {
        {"main_meter", {{"present", meta.mainMeterPresent}, {"name", stdText(meta.mainMeterName)}}},
        {"conn_meter", {{"source", stdText(meta.connMeterSource)}, {"name", stdText(meta.connMeterName)}}},
    };
}

stl::ErrorE gzipCompress(stl::String const& bytes, stl::String& gzip)
{
    std::string out;
    stl::ErrorE const result = gzipInto(bytes.c_str(), bytes.length(), out);
    gzip = stl::String(out.data(), out.size());
    return result;
}

stl::String base64Encode(stl::String const& bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t const n = bytes.length();
    auto const* in = reinterpret_cast<unsigned char const*>(bytes.c_str());

    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t const group = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | uint32_t(in[i + 2]);
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back(kAlphabet[group & 0x3F]);
    }
    if (n - i == 1) {
        uint32_t const group = uint32_t(in[i]) << 16;
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.append("==");
    } else if (n - i == 2) {
        uint32_t const group = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back('=');
    }
    return stl::String(out.data(), out.size());
}

stl::ErrorE makeBlob(std::vector<MetricSample> const& samples, uint64_t startMs, BlobMeta const& meta,
                     stl::String& blob)
{
    std::string text;
    try {
        json document = encodeColumnar(samples, startMs);
        encodeMetaInto(document, meta);
        text = document.dump();
    } catch (json::type_error const& e) {
        // dump() refuses text that is not UTF-8 (a meter name from outside).
        LOG_ERROR("[Metrics] Metrics blob not encoded: {}", e.what());
        return stl::ErrorE::InvalidData;
    } catch (std::exception const& e) {
        LOG_ERROR("[Metrics] Metrics blob not encoded: {}", e.what());
        return stl::ErrorE::UnknownError;
    }

    std::string gzip;
    stl::ErrorE const result = gzipInto(text.data(), text.size(), gzip);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    blob = base64Encode(stl::String(gzip.data(), gzip.size()));
    return stl::ErrorE::Ok;
}

} // namespace metrics
} // namespace qelt
