// Time of one crash-safe save of a realistic configuration: the default document plus four
// charging points, three energy meters, two card readers and an LED strip with its zones.
// A save copies the current file to ".backup" (synced), writes and syncs ".tmp", renames it
// over the file and syncs the directory; the serialisation alone is measured beside it.
//
// The files go to a scratch directory under the working directory, so the measurement is of the
// file system the station would run on (not a tmpfs).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/config_manager.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json chargingPoint(int index)
{
    return {
        {"internal_id", 1000u + static_cast<unsigned>(index)},
        {"name", "Charging point " + std::to_string(index + 1)},
        {"manufacturer", "morvalex"},
        {"enable", true},
        {"rs485_channel", 0},
        {"rs485_address", index + 1},
        {"charging_mode", "3-phase"},
        {"charging_mode_default", "3-phase"},
        {"outlet_type", "socket"},
        {"current_max", 32},
        {"current_min", 6},
        {"priority", index},
        {"led_zone", index},
        {"sync_version", 17 + index},
        {"vendor", {{"fw_version", "2.4.1"}, {"serial", "EV" + std::to_string(900000 + index)}}},
    };
}

json energyMeter(int index)
{
    return {
        {"internal_id", 2000u + static_cast<unsigned>(index)},
        {"name", "Meter " + std::to_string(index + 1)},
        {"model", index == 0 ? "sdm630" : "em340"},
        {"usage", index == 0 ? "grid" : "evse"},
        {"rs485_channel", 1},
        {"rs485_address", 10 + index},
        {"baudrate", 9600},
        {"poll_interval_ms", 1000},
        {"parent_internal_id", index == 0 ? json() : json(2000u)},
    };
}

json cardReader(int index)
{
    return {
        {"internal_id", 3000u + static_cast<unsigned>(index)},
        {"manufacturer", index == 0 ? "elatec" : "netronix"},
        {"model", index == 0 ? "twn4" : "d4r"},
        {"communication", index == 0 ? "serial" : "rs485"},
        {"device", index == 0 ? "/dev/ttyACM0" : ""},
        {"rs485_channel", 2},
        {"rs485_address", 20 + index},
        {"charging_point_internal_id", 1000u + static_cast<unsigned>(index)},
    };
}

json realisticDocument()
{
    json doc = qelt::config::defaultDocument();
    for (int i = 0; i < 4; ++i) {
        doc["charging_points"].push_back(chargingPoint(i));
    }
    for (int i = 0; i < 3; ++i) {
        doc["energymeters"].push_back(energyMeter(i));
    }
    for (int i = 0; i < 2; ++i) {
        doc["rfid"]["readers_config"].push_back(cardReader(i));
    }
    doc["led"]["led_strip"].push_back({{"id", 0}, {"led_count", 120}, {"gpio_clock", 11}, {"gpio_data", 10}});
    for (int i = 0; i < 4; ++i) {
        doc["led"]["led_zone"].push_back({{"id", i}, {"strip", 0}, {"first", i * 30}, {"count", 30}});
    }
    doc["protocols"]["ocpp"]["enabled"] = true;
    doc["protocols"]["ocpp"]["ocpp16"]["server_url"] = "ws://127.0.0.1:9000/ocpp";
    doc["rs485"] = {{"channels", json::array({{{"id", 0}, {"baudrate", 115200}}, {{"id", 1}, {"baudrate", 9600}}})}};
    doc["services"] = {{"http", {{"port", 25430}}}, {"websocket", {{"port", 25433}}}};
    return doc;
}

fs::path scratchDirectory()
{
    static fs::path const dir = [] {
        std::string pattern = (fs::current_path() / "config-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return fs::path(pattern);
    }();
    return dir;
}

// The manager with the realistic document in memory, its file once written.
qelt::ConfigManager& preparedManager()
{
    static qelt::ConfigManager& config = [] () -> qelt::ConfigManager& {
        logging::getLogger(); // created first: setLevel acts only on an existing logger
        logging::setLevel(logging::LvlE::Warning);
        qelt::ConfigManager& manager = qelt::ConfigManager::instance();
        if (manager.init(scratchDirectory() / "config.json") != stl::ErrorE::Ok) {
            std::abort();
        }
        json const doc = realisticDocument();
        for (auto const& member : doc.items()) {
            manager.setSection(member.key().c_str(), member.value());
        }
        if (manager.save() != stl::ErrorE::Ok) {
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratchDirectory(), ec);
        });
        return manager;
    }();
    return config;
}

void BM_ConfigSave(benchmark::State& state)
{
    qelt::ConfigManager& config = preparedManager();
    for (auto _ : state) {
        if (config.save() != stl::ErrorE::Ok) {
            state.SkipWithError("save failed");
            break;
        }
    }
    std::size_t const bytes = fs::file_size(scratchDirectory() / "config.json");
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ConfigSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConfigSerialise(benchmark::State& state)
{
    json const doc = realisticDocument();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string const text = doc.dump(4);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ConfigSerialise)->Unit(benchmark::kMicrosecond);

} // namespace
