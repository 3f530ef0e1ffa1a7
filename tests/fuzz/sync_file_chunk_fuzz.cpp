// Fuzz target of the file chunks and file names that peers send in sync sessions: any text is
// decoded as a base64 chunk without a throw or crash, a decoded chunk has floor(3 L / 4) bytes for
// L characters without trailing "=" and encodes back to text that decodes to the same bytes, any
// bytes survive an encode and decode, a name accepted for receiving stays inside the media folder,
// and writing the text as a chunk of a receive in a scratch folder never fails the process.
//
// Input: the chunk's "data" text, also taken as a file name.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/coordination/sync/sync_file_manager.h"
#include "stl/host_path.h"

using qelt::coordination::SyncFileManager;

namespace {
SyncFileManager* g_manager = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    static char root[] = "/tmp/sync-chunk-fuzz-XXXXXX";
    if (::mkdtemp(root) == nullptr) {
        std::abort();
    }
    ::setenv(stl::filesystem::kHostRootEnv, root, 1);
    g_manager = new SyncFileManager();
    g_manager->setMediaDirectory(qelt::coordination::SYNC_MEDIA_DIRECTORY);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    char const* const text = reinterpret_cast<char const*>(data);
    std::vector<uint8_t> decoded;
    if (SyncFileManager::decodeBase64(text, size, decoded)) {
        std::size_t length = size;
        while (length > 0 && text[length - 1] == '=') {
            --length;
        }
        if (decoded.size() != length * 3 / 4) {
            std::abort();
        }
        if (SyncFileManager::decodeBase64(SyncFileManager::encodeBase64(decoded)) != decoded) {
            std::abort();
        }
    } else if (!decoded.empty()) {
        std::abort();
    }
    std::vector<uint8_t> const raw(data, data + size);
    if (SyncFileManager::decodeBase64(SyncFileManager::encodeBase64(raw)) != raw) {
        std::abort();
    }

    stl::String const name(text, size);
    SyncFileManager::getMimeTypeFromFilename(name);
    if (SyncFileManager::isAcceptableFileName(name)) {
        std::string const plain(text, size);
        if (plain.find('/') != std::string::npos || plain.find('\0') != std::string::npos || plain[0] == '.') {
            std::abort();
        }
    }

    if (g_manager->startFileWrite("chunk.png", "00", 1 << 20)) {
        g_manager->writeChunkBase64(name);
        g_manager->abortWrite();
    }
    return 0;
}
