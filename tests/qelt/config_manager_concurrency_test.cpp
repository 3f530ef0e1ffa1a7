#include "qelt/config_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "stl/json_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qelt::ConfigManager;
using stl::ErrorE;

constexpr int kRounds = 100;
constexpr int kOwnSections = 3;
constexpr int kSharedEditors = 2;
constexpr int kSaveEvery = 10;

// Adds 1 to section[key] (0 when missing) and, every kSaveEvery rounds, saves - all under one hold of the lock.
void increment(ConfigManager::SectionEdit const& edit, char const* key, int round)
{
    json& section = *edit;
    section[key] = section.value(key, 0) + 1;
    if (round % kSaveEvery == 0) {
        EXPECT_EQ(edit.saveIfDirty(), ErrorE::Ok);
    }
}

// Threads that change their own sections, one shared section and an array, copy and replace sections and save,
// all at once: no data race, no lost update, and the file afterwards holds every change.
TEST(ConfigManagerConcurrency, SectionChangesAndSavesFromManyThreads)
{
    std::string pattern = (fs::temp_directory_path() / "qelt-config-conc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path const dir = pattern;
    fs::path const path = dir / "config.json";

    ConfigManager& config = ConfigManager::instance();
    ASSERT_EQ(config.init(path), ErrorE::Ok);

    std::vector<std::thread> threads;
    for (int i = 0; i < kOwnSections; ++i) {
        threads.emplace_back([&config, i] {
            std::string const name = "own_" + std::to_string(i);
            for (int round = 1; round <= kRounds; ++round) {
                increment(config.edit(name.c_str()), "count", round);
            }
        });
    }
    for (int i = 0; i < kSharedEditors; ++i) {
        threads.emplace_back([&config] {
            for (int round = 1; round <= kRounds; ++round) {
                increment(config.edit("shared"), "count", round);
            }
        });
    }
    threads.emplace_back([&config] {
        for (int round = 1; round <= kRounds; ++round) {
            auto meters = config.editArray("energymeters");
            meters->push_back({{"internal_id", round}});
        }
    });
    threads.emplace_back([&config] {
        for (int round = 1; round <= kRounds; ++round) {
            config.setSection("protocols", json{{"round", round}});
            json const shared = config.getSection("shared");
            EXPECT_TRUE(shared.empty() || shared["count"].is_number_integer());
            {
                auto view = config.view("device");
                EXPECT_EQ((*view)["name"], "QELT charger");
            }
            config.markDirty();
            EXPECT_EQ(config.saveIfDirty(), ErrorE::Ok);
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_EQ(config.save(), ErrorE::Ok);

    json written;
    ASSERT_EQ(stl::parser::JSON_load(path, written), ErrorE::Ok);
    for (int i = 0; i < kOwnSections; ++i) {
        EXPECT_EQ(written["own_" + std::to_string(i)]["count"], kRounds);
    }
    EXPECT_EQ(written["shared"]["count"], kSharedEditors * kRounds);
    EXPECT_EQ(written["energymeters"].size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(written["protocols"], (json{{"round", kRounds}}));
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
