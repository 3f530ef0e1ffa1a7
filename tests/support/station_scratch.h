#pragma once
// A scratch station for charging-point tests that need the real files: a fresh working directory
// (the metric spools live there) holding the station database and the configuration file.
//
//     qelt::test::ScratchStation station;   // chdir into a new directory, database open
//     ... station.rows("SELECT stop_reason FROM charging_reports") ...
//
// The process's working directory is changed for the object's lifetime; every test case runs in a
// process of its own, so nothing else sees it.

#include <string>
#include <vector>

namespace qelt::test {

using Rows = std::vector<std::vector<std::string>>;

class ScratchStation {
public:
    // Makes the directory, enters it, points the database at "database" there and, when
    // `openDatabase`, opens it (a failure throws).
    explicit ScratchStation(bool openDatabase = true);
    ~ScratchStation();
    ScratchStation(ScratchStation const&) = delete;
    ScratchStation& operator=(ScratchStation const&) = delete;

    std::string const& dir() const { return m_dir; }
    std::string path(std::string const& name) const { return m_dir + "/" + name; }

    // Loads (or creates with defaults) "config.json" in the directory.
    void initConfig();

    // A statement on the station's connection; rows as text. A failure throws.
    static Rows rows(std::string const& sql);
    static void exec(std::string const& sql);
    // Closes the station's connection (the next open reopens the file).
    static void closeDatabase();

private:
    std::string m_dir;
    std::string m_previous;
};

bool fileExists(std::string const& path);
std::string readFile(std::string const& path);
void writeFile(std::string const& path, std::string const& text);
// Number of non-empty lines.
std::size_t lineCount(std::string const& path);
// The text that `base64 -d | gzip -d` makes of `blob`, run as those two real programs.
std::string decodeBlobWithShellTools(std::string const& blob);

} // namespace qelt::test
