// Tap-to-authorize latency: from a card presented at a virtual reader to its accepted event, through
// the RFID manager, a central system that takes 0, 100 or 1000 ms to answer, and the charging-point
// core authorizing the one waiting car. Real database file, real configuration file.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/config_paths.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/rfid/rfid_manager.h"
#include "support/fake_protocol_service.h"

namespace {

using qelt::cp::InternalId;

// A central system that accepts every card after a fixed time.
class SlowCentralSystem : public qelt::test::FakeProtocolService {
public:
    SlowCentralSystem() : FakeProtocolService(qelt::protocol::ProtocolTypeE::Ocpp16, "ocpp16") {}
    bool running() const override { return true; }
    AuthorizeResultE authorizeIdTag(stl::String const&, IdTokenTypeE) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(answerMs.load()));
        return AuthorizeResultE::Accepted;
    }
    std::atomic<int> answerMs{0};
};

// A back-end that accepts whatever the core asks.
class AcceptingBackend : public qelt::cp::IVendorManager {
public:
    bool ownsCP(InternalId) const override { return true; }
    stl::ErrorE authorize(InternalId, stl::String const&, qelt::cp::common::AuthorizedByE) override
    {
        return stl::ErrorE::Ok;
    }
    stl::ErrorE deauthorize(InternalId) override { return stl::ErrorE::Ok; }
    stl::ErrorE deauthorize(stl::String const&) override { return stl::ErrorE::Ok; }
    stl::ErrorE pauseCharging(stl::String const&) override { return stl::ErrorE::Ok; }
    stl::ErrorE resumeCharging(stl::String const&) override { return stl::ErrorE::Ok; }
};

class Station {
public:
    Station()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-tap-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
            throw std::runtime_error("scratch directory");
        }
        m_dir = pattern;
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        std::string const config = m_dir + "/config.json";
        qelt::setDatabasePath((m_dir + "/database").c_str());
        qelt::setConfigPath(config.c_str());
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok ||
            qelt::ConfigManager::instance().init(config) != stl::ErrorE::Ok) {
            throw std::runtime_error("station files");
        }
        auto& core = qelt::cp::GeneralCPManager::instance();
        core.registerVendorManager(&m_backend);
        m_cp = InternalId::generate();
        core.registerCP(m_cp, qelt::cp::common::CurrentFlowE::AC, nullptr);
        auto entry = stl::makeUnique<qelt::test::ForwardingProtocolService>(qelt::protocol::ProtocolTypeE::Ocpp16,
                                                                             "ocpp16", &centralSystem);
        m_entry = entry.get();
        qelt::protocol::ProtocolProxyManager::instance().registerService(std::move(entry));
        auto& rfid = qelt::rfid::RFIDManager::instance();
        if (!rfid.start()) {
            throw std::runtime_error("RFID manager");
        }
        qelt::rfid::RFIDManagerConfig settings = rfid.config();
        qelt::rfid::RFIDConfig reader;
        reader.manufacturer.set(stl::driver::rfid::ManufacturerE::Virtual);
        reader.model.set(stl::driver::rfid::ModelE::Virtual);
        reader.communication.set(stl::driver::rfid::ConnectionTypeE::Virtual);
        settings.readers_config = {reader};
        rfid.configure(settings);
        m_reader = rfid.virtualReader(rfid.config().readers_config.front().internal_id.get());
        if (m_reader == nullptr) {
            throw std::runtime_error("virtual reader");
        }
        vehicle(qelt::cp::CPEventE::VehicleConnected);
    }
    ~Station()
    {
        qelt::rfid::RFIDManager::instance().stop();
        m_entry->setTarget(nullptr); // the registry keeps its entry until the process ends
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // A card the station has never seen: it goes to the central system.
    bool tap() { return m_reader->simulateScan(stl::String(nextUid().c_str())); }
    bool authorized()
    {
        qelt::cp::general::GeneralStatus status;
        qelt::cp::GeneralCPManager::instance().userGetStatus(m_cp, status);
        return status.authorized.get();
    }
    // The car leaves and the next one waits.
    void nextCar()
    {
        qelt::cp::GeneralCPManager::instance().deauthorize(m_cp, qelt::cp::common::AuthorizedByE::Unknown);
        vehicle(qelt::cp::CPEventE::VehicleDisconnected);
        vehicle(qelt::cp::CPEventE::VehicleConnected);
    }

    SlowCentralSystem centralSystem;

private:
    void vehicle(qelt::cp::CPEventE type)
    {
        qelt::cp::CPEventData event;
        event.type = type;
        event.id = m_cp;
        qelt::cp::GeneralCPManager::instance().handleCPEvent(event);
    }
    std::string nextUid()
    {
        char text[16];
        std::snprintf(text, sizeof(text), "04%08X", ++m_card);
        return text;
    }

    std::string m_dir;
    qelt::test::ForwardingProtocolService* m_entry = nullptr; // owned by the registry
    AcceptingBackend m_backend;
    InternalId m_cp;
    std::shared_ptr<stl::driver::rfid::VirtualRFIDReader> m_reader;
    unsigned m_card = 0;
};

Station& station()
{
    static Station instance;
    return instance;
}

void BM_TapToAuthorize(benchmark::State& state)
{
    Station& s = station();
    s.centralSystem.answerMs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!s.tap()) {
            state.SkipWithError("tap not delivered");
            break;
        }
        state.PauseTiming();
        if (!s.authorized()) {
            state.SkipWithError("car not authorized");
            break;
        }
        s.nextCar();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TapToAuthorize)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_TapToAuthorize)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TapToAuthorize)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace
