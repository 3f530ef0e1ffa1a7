#pragma once
// JSON documents on disk that survive a power cut at any moment.
//
//     nlohmann::json doc;
//     if (stl::parser::JSON_load("./config.json", doc) != stl::ErrorE::Ok) { ... defaults ... }
//     stl::parser::JSON_save("./config.json", doc);
//
// For a file P the save writes P + ".tmp", syncs it and renames it over P, so P is always either
// the complete old or the complete new document. Before that, the current P is copied to
// P + ".backup" in the same way (through P + ".backup.tmp"), but only when P parses: a broken P
// never replaces the last good backup. A P that already holds exactly the new text (a regular
// owner-only file) is left alone: nothing is written. The load falls back to the backup when P
// cannot be opened, read or parsed.
//
// All these files may hold secrets (passwords, keys): they are created with mode 0600, and the
// backup and temporary files are set to 0600 when they already exist.
//
// The functions take no lock: callers serialise their calls per file.

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "stl/error.h"
#include "stl/string.h"

namespace stl {
namespace parser {

// Parses P, else P + ".backup". `document` changes only on Ok. On failure the result is that of
// P (ItemDoesNotExist, ReadError for an empty or short file, FormatError), not of the backup.
ErrorE JSON_load(std::filesystem::path const& path, nlohmann::json& document);
// The same, and on Ok `loadedFrom` names the file that was parsed (P or P + ".backup"), so a
// caller can tell that the backup is in force; unchanged on failure.
ErrorE JSON_load(std::filesystem::path const& path, nlohmann::json& document, std::filesystem::path& loadedFrom);

// Writes `document` with an indent of 4 (keys in ascending order, UTF-8 unchanged, no line feed
// at the end); Ok without writing when P holds that text already. Ok, or: ReadError when the current file cannot be read, WriteError or
// PermissionError when the backup or the temporary file cannot be written, UnknownError when the
// document holds invalid UTF-8. A failed save leaves P untouched and removes P + ".tmp".
ErrorE JSON_save(std::filesystem::path const& path, nlohmann::json const& document);

// Copies P byte for byte to P + ".backup" (written completely to P + ".backup.tmp", synced and
// renamed over the backup) when P parses.
// ItemDoesNotExist: P cannot be opened; ReadError: P could not be read whole; FormatError: P is
// empty or not JSON, and the backup is left as it was; PermissionError: the backup cannot be
// opened; WriteError: the backup could not be written or synced completely.
ErrorE JSON_backup_create(std::filesystem::path const& path);

// ---------------------------------------------------------------------------------------------
// Test seam: fault injection into JSON_save. Production code never sets a hook.
//
// Before each step the hook (when set) is asked what to do:
//   Fail  - the step fails as if its system call had failed: the ordinary error path runs
//           (log line, clean-up, error result; a failed directory sync is ignored, as always).
//   Crash - the save stops right there and returns OperationCanceled without any clean-up, so
//           the files are left as a power cut at that moment would leave them. A crash in a
//           write step first writes half of the bytes, leaving a torn file.

enum class SaveStepE : uint32_t {
    BackupWrite = 0,  // writing (and syncing) P + ".backup.tmp", renamed to P + ".backup"
    TempWrite = 1,    // writing the new text to P + ".tmp"
    TempSync = 2,     // fdatasync of P + ".tmp"
    Rename = 3,       // rename of P + ".tmp" over P
    DirectorySync = 4 // fsync of the directory holding P
};

enum class SaveFaultE : uint32_t { None = 0, Fail = 1, Crash = 2 };

using SaveFaultHook = SaveFaultE (*)(SaveStepE step);

// Installs the hook for every later save of the process; nullptr removes it.
void setSaveFaultHook(SaveFaultHook hook);

} // namespace parser

namespace string {
// Compact text of a document (no indent, UTF-8 unchanged; invalid UTF-8 becomes U+FFFD).
template <>
String toString<nlohmann::json>(nlohmann::json const& value);
} // namespace string

} // namespace stl
