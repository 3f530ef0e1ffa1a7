// Card lookups by UID in a card list of 65535 cards: what every tap of a card costs the RFID manager (a
// validity check, and for a refused card the record itself), and the usage update by internal id at
// the end of every card session, measured on a real database file.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "log/logger.h"
#include "qelt/qelt_database.h"

namespace {

constexpr int kCards = 65535;

std::string uidOf(int n)
{
    char text[16];
    std::snprintf(text, sizeof(text), "04%06X80", static_cast<unsigned>(n));
    return text;
}

// A database with the full card list, filled once through a connection of its own, then opened by the
// station as at start-up.
class CardListFile {
public:
    CardListFile()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-card-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = pattern;
        m_path = m_dir + "/database";
        // Debug lines per lookup would dominate what is measured.
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        qelt::setDatabasePath(m_path.c_str());
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            throw std::runtime_error("open failed");
        }
        qelt::g_database.reset();
        fill();
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            throw std::runtime_error("reopen failed");
        }
    }
    ~CardListFile()
    {
        qelt::g_database.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    CardListFile(CardListFile const&) = delete;
    CardListFile& operator=(CardListFile const&) = delete;

private:
    void fill()
    {
        sqlite3* db = nullptr;
        sqlite3_open(m_path.c_str(), &db);
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO rfid_cards (uid, name, added_at, expire_at, expires, suspended, updated, "
                           "uuid, sync_version) VALUES (?, ?, 1700000000000, 0, 0, 0, 0, ?, 1);",
                           -1, &insert, nullptr);
        for (int i = 0; i < kCards; ++i) {
            std::string const uid = uidOf(i);
            std::string const name = "card " + std::to_string(i);
            std::string const uuid = std::to_string(100000 + i);
            sqlite3_bind_text(insert, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, uuid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    std::string m_dir;
    std::string m_path;
};

CardListFile& cardList()
{
    static CardListFile file;
    return file;
}

// Cards spread over the whole table, so the position of a card in it does not flatter the result.
stl::String probe(int64_t iteration)
{
    std::string const uid = uidOf(static_cast<int>((iteration * 40503) % kCards));
    return stl::String(uid.c_str());
}

void BM_ValidateCardByUid(benchmark::State& state)
{
    cardList();
    int64_t i = 0;
    for (auto _ : state) {
        bool valid = false;
        bool exists = false;
        if (qelt::QELTDatabase::instance().validateRFIDCard(probe(i++), valid, exists) != stl::ErrorE::Ok ||
            !exists) {
            state.SkipWithError("card not found");
            break;
        }
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateCardByUid)->Unit(benchmark::kMicrosecond);

void BM_GetCardByUid(benchmark::State& state)
{
    cardList();
    int64_t i = 0;
    for (auto _ : state) {
        qelt::rfid::RFIDCardData card;
        if (qelt::QELTDatabase::instance().getRFIDCardByUID(probe(i++), card) != stl::ErrorE::Ok) {
            state.SkipWithError("card not found");
            break;
        }
        benchmark::DoNotOptimize(card);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetCardByUid)->Unit(benchmark::kMicrosecond);

// An unknown card: the check reads the whole list and finds nothing.
void BM_ValidateUnknownUid(benchmark::State& state)
{
    cardList();
    stl::String const unknown("FFFFFFFFFFFFFF");
    for (auto _ : state) {
        bool valid = false;
        bool exists = false;
        qelt::QELTDatabase::instance().validateRFIDCard(unknown, valid, exists);
        benchmark::DoNotOptimize(exists);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateUnknownUid)->Unit(benchmark::kMicrosecond);

// The usage update (last use, energies) of one card by its internal id, committed, as at a session end.
void BM_UsageUpdateByInternalId(benchmark::State& state)
{
    cardList();
    int64_t i = 0;
    for (auto _ : state) {
        int const n = static_cast<int>((i++ * 40503) % kCards);
        qelt::rfid::RFIDCardData card;
        card.internal_id.set(qelt::cp::InternalId(static_cast<uint32_t>(100000 + n)));
        card.last_use_at.set(1700000000000 + i);
        card.last_session_energy.set(7400);
        card.overall_energy.set(static_cast<uint64_t>(7400 * i));
        if (qelt::QELTDatabase::instance().updateRFIDCard(card) != stl::ErrorE::Ok) {
            state.SkipWithError("update failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UsageUpdateByInternalId)->Unit(benchmark::kMicrosecond);

} // namespace
