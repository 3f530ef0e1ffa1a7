#pragma once
// The stored form of a session's metric samples, format "cjson-gz-b64": a columnar JSON document,
// compressed with gzip (deflate level 9) and written as one line of standard base64.
//
//     stl::String blob;
//     if (qelt::metrics::makeBlob(sampler.m_samples, sampler.m_startMs, meta, blob) == stl::ErrorE::Ok) {
//         database.updateChargingMetrics(rowId, blob, qelt::metrics::kBlobFormat, qelt::metrics::kBlobVersion,
//                                        static_cast<uint32_t>(sampler.m_samples.size()));
//     }
//
// `base64 -d | gzip -d` turns a blob back into the document. Nothing here touches a file.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/metrics/metric_sample.h"
#include "stl/error.h"
#include "stl/string.h"

namespace qelt {
namespace metrics {

// Format name and metrics version stored beside a blob in the history row.
inline constexpr char kBlobFormat[] = "cjson-gz-b64";
inline constexpr uint32_t kBlobVersion = 1;
// Layout version of the columnar document ("v").
inline constexpr int64_t kColumnarLayoutVersion = 2;

// Where the samples' measurements came from, written into the blob as "meta".
struct BlobMeta {
    bool mainMeterPresent = false; // an online grid meter was found
    stl::String mainMeterName;
    stl::String connMeterSource;   // "evse-internal" or "paired"
    stl::String connMeterName;     // the paired meter's name
};

// {"v": 2, "t0_ms": startMs, "n": count, "cols": {...}}: one array per column, one element per
// sample. The grid columns, "soc" and "grp_limit_w" exist only when some sample has their flag, and
// hold null at the samples without it.
nlohmann::json encodeColumnar(std::vector<MetricSample> const& samples, uint64_t startMs);

// Sets document["meta"] = {"conn_meter": {"name", "source"}, "main_meter": {"name", "present"}}.
void encodeMetaInto(nlohmann::json& document, BlobMeta const& meta);

// gzip framing (window bits 31), level 9, memory level 8, default strategy, no header fields.
// UnknownError when zlib refuses (the gzip text is then left empty).
stl::ErrorE gzipCompress(stl::String const& bytes, stl::String& gzip);

// RFC 4648 standard alphabet, "=" padding, no line breaks.
stl::String base64Encode(stl::String const& bytes);

// encodeColumnar, encodeMetaInto, compact JSON (UTF-8, keys ascending), gzipCompress, base64Encode.
// InvalidData when a text of the metadata is not valid UTF-8, UnknownError when compression fails;
// `blob` is changed only on Ok.
stl::ErrorE makeBlob(std::vector<MetricSample> const& samples, uint64_t startMs, BlobMeta const& meta,
                     stl::String& blob);

} // namespace metrics
} // namespace qelt
