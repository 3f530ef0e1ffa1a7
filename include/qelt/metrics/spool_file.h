#pragma once
// File operations behind a session's metric spool (one JSON line per sample). Appends are plain
// writes; their owner syncs them with spoolSync in a bounded window, so a power loss takes back at
// most that window and may cut the last line short, which loading skips. A rewrite
// (after thinning) never happens in place: the new text goes to path + ".tmp", is synced and
// renamed over the spool, so the spool is always either the complete old or the complete new text.
// A ".tmp" left by a crash is never read; the next rewrite overwrites it and spoolRemove deletes it.
//
// None of these take a lock: the owner of a spool serialises its calls.

#include <cstdint>
#include <string>

#include "stl/string.h"

namespace qelt {
namespace metrics {

// Name of the temporary file of a rewrite.
stl::String spoolTempPath(stl::String const& path);

// Creates the file empty, truncating an existing one. False when it cannot be opened.
bool spoolCreateEmpty(stl::String const& path);

// Appends `line` (ended by "\n") to the file, created when missing. When the file's last byte is
// not a line feed (a line cut short by a crash), a line feed goes first so the new line stays whole.
// False when the file cannot be opened or written completely.
bool spoolAppendLine(stl::String const& path, std::string const& line);

// Replaces the file's content by `text` through spoolTempPath(path): write, fdatasync, rename,
// fsync of the directory. False on failure, and then `path` is as it was and the temporary file
// is removed. A failed directory sync is not a failure: the rename has been done.
bool spoolReplace(stl::String const& path, std::string const& text);

// Makes what was appended to the file durable: fdatasync of the file and, with `entry`, fsync of
// its folder, so that a file created since the folder's last sync is found after a power cut.
// False when the file cannot be opened or synced.
bool spoolSync(stl::String const& path, bool entry);

// Deletes the file and its temporary file; a missing file is no error.
void spoolRemove(stl::String const& path);

// ---------------------------------------------------------------------------------------------
// Test seam: fault injection into spoolReplace and spoolSync. Production code never sets a hook.
//
// Before each step the hook (when set) is asked what to do:
//   Fail  - the step fails as if its system call had failed: the ordinary error path runs.
//   Crash - spoolReplace stops right there and returns false without any clean-up, leaving the
//           files as a power cut at that moment would. A crash in TempWrite writes half the bytes.

enum class SpoolStepE : uint32_t {
    TempWrite = 0,    // writing the new text to the temporary file
    TempSync = 1,     // fdatasync of the temporary file
    Rename = 2,       // rename of the temporary file over the spool
    DirectorySync = 3, // fsync of the directory holding the spool
    AppendSync = 4,    // spoolSync: fdatasync of the spool
    EntrySync = 5      // spoolSync: fsync of the directory holding the spool
};

enum class SpoolFaultE : uint32_t { None = 0, Fail = 1, Crash = 2 };

using SpoolFaultHook = SpoolFaultE (*)(SpoolStepE step);

// Installs the hook for every later spoolReplace of the process; nullptr removes it.
void setSpoolFaultHook(SpoolFaultHook hook);

} // namespace metrics
} // namespace qelt
