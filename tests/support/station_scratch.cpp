#include "support/station_scratch.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qelt/config_manager.h"
#include "qelt/config_paths.h"
#include "qelt/qelt_database.h"
#include "qelt/sqlite3_wrapper.h"

namespace qelt::test {

ScratchStation::ScratchStation(bool openDatabase)
{
    char previous[PATH_MAX];
    if (::getcwd(previous, sizeof(previous)) != nullptr) {
        m_previous = previous;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "qelt-station-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_dir = pattern;
    if (::chdir(m_dir.c_str()) != 0) {
        throw std::runtime_error("chdir failed");
    }
    qelt::setDatabasePath(path("database").c_str());
    if (openDatabase && QELTDatabase::instance().open() != stl::ErrorE::Ok) {
        throw std::runtime_error("database did not open");
    }
}

ScratchStation::~ScratchStation()
{
    closeDatabase();
    if (!m_previous.empty() && ::chdir(m_previous.c_str()) != 0) {
        // Nothing to do: the process ends with the test.
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void ScratchStation::initConfig()
{
    qelt::setConfigPath(path("config.json").c_str());
    if (ConfigManager::instance().init(path("config.json")) != stl::ErrorE::Ok) {
        throw std::runtime_error("configuration did not load");
    }
}

Rows ScratchStation::rows(std::string const& sql)
{
    SQLITE3_QUERY query(sql);
    if (!g_database || g_database->execute(query) != 0) {
        throw std::runtime_error("statement failed: " + sql);
    }
    return *g_database->copy_result();
}

void ScratchStation::exec(std::string const& sql)
{
    SQLITE3_QUERY query(sql);
    if (!g_database || g_database->execute(query) != 0 || g_database->commit() != 0) {
        throw std::runtime_error("statement failed: " + sql);
    }
}

void ScratchStation::closeDatabase()
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    g_database.reset();
}

bool fileExists(std::string const& path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(std::string const& path, std::string const& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::size_t lineCount(std::string const& path)
{
    std::ifstream in(path);
    std::string line;
    std::size_t count = 0;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            ++count;
        }
    }
    return count;
}

std::string decodeBlobWithShellTools(std::string const& blob)
{
    std::string const input = (std::filesystem::temp_directory_path() / ("qelt-blob-" + std::to_string(::getpid()))).string();
    writeFile(input, blob);
    std::string const command = "base64 -d < '" + input + "' | gzip -d";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, read);
        }
        ::pclose(pipe);
    }
    std::remove(input.c_str());
    return output;
}

} // namespace qelt::test
