// Fuzz target of the configuration file reader: the file and its ".backup" as a power cut, a full
// disk or an older firmware may leave them, loaded and migrated to the current layout.
//
// Input: the file's bytes, then optionally a NUL byte and the backup's bytes (without one there is
// no backup).
//
// Properties: migration is done in one pass (a second pass changes nothing); a loaded document
// that is saved loads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "stl/json_file.h"
#include "support/fuzz_support.h"

namespace {

std::string g_path;

void writeFile(std::string const& path, uint8_t const* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    g_path = qelt::fuzz::scratchDir(argc, argv) + "/config.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::error_code ignored;
    std::filesystem::remove(g_path + ".backup", ignored);
    std::filesystem::remove(g_path + ".tmp", ignored);
    uint8_t const* split = static_cast<uint8_t const*>(std::memchr(data, 0, size));
    size_t const mainSize = split != nullptr ? static_cast<size_t>(split - data) : size;
    writeFile(g_path, data, mainSize);
    if (split != nullptr) {
        writeFile(g_path + ".backup", split + 1, size - mainSize - 1);
    }

    nlohmann::json document;
    if (stl::parser::JSON_load(g_path, document) != stl::ErrorE::Ok || !document.is_object()) {
        return 0;
    }
    qelt::config::migrateDocument(document);
    nlohmann::json const migrated = document;
    if (qelt::config::migrateDocument(document) || document != migrated) {
        std::abort();
    }
    if (stl::parser::JSON_save(g_path, migrated) != stl::ErrorE::Ok) {
        return 0; // e.g. texts that are not UTF-8: refused, the file as it was
    }
    nlohmann::json loaded;
    if (stl::parser::JSON_load(g_path, loaded) != stl::ErrorE::Ok || loaded != migrated) {
        std::abort();
    }
    return 0;
}
