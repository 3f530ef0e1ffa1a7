#pragma once
// File streams on a POSIX descriptor, their weak observers and the whole-file helpers.
//
//     stl::stream::FStream out(path, stl::stream::FStream::Create | stl::stream::FStream::Truncate |
//                                        stl::stream::FStream::Write);
//     if (!out || out.write(text.c_str(), text.length()) != text.length()) { ... }
//
// Nothing is buffered: every write goes straight to the descriptor, so flush() does nothing.
// Short reads and writes are returned to the caller, never retried.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include "stl/memory.h"
#include "stl/stream/stream_base.h"
#include "stl/string.h"

namespace stl {
namespace stream {

class FStreamObserver;

class FStreamBase : public virtual IStreamBase, public virtual OStreamBase {
public:
    // Open-mode flags; a mode is their bitwise or.
    enum OpenModeE : uint32_t {
        NonBlock = 0x01,
        Read = 0x02,  // with Write: read and write; alone or without either: read only
        Write = 0x04, // alone: write only
        NoCtty = 0x08,
        NoDelay = 0x10, // the same effect as NonBlock
        Append = 0x20,
        Truncate = 0x40,
        Create = 0x80 // permissions 0664 before the umask
    };

    FStreamBase() = default;
    FStreamBase(FStreamBase const&) = delete;
    FStreamBase& operator=(FStreamBase const&) = delete;
    // Every observer learns that the stream is gone.
    ~FStreamBase() override;

    virtual bool open(std::filesystem::path const& path, uint32_t mode) = 0;

    std::filesystem::path const& path() const { return m_path; }
    uint32_t mode() const { return m_mode; }

protected:
    // The observers of `other` follow this stream; observers of this stream are told it is gone.
    void takeOverObservers(FStreamBase& other);
    void releaseObservers();

    std::filesystem::path m_path;
    uint32_t m_mode = 0;

private:
    friend class FStreamObserver;
    std::set<FStreamObserver*> m_observers;
};

class FStream : public FStreamBase {
public:
    // A closed stream without a path.
    FStream();
    // Stores path and mode and opens at once, as open().
    FStream(std::filesystem::path const& path, uint32_t mode);
    // Takes over path, mode, descriptor and observers; `other` is left closed without a path.
    FStream(FStream&& other) noexcept;
    // Closes what this stream held first.
    FStream& operator=(FStream&& other) noexcept;
    ~FStream() override;

    // Replaces path and mode and opens; true when open. An open stream is closed first.
    bool open(std::filesystem::path const& path, uint32_t mode) override;
    // As open(), but a failure is the caller's to report: nothing is logged and errno tells why.
    bool tryOpen(std::filesystem::path const& path, uint32_t mode);
    void close() override;
    bool isOpen() const override;
    explicit operator bool() const { return isOpen(); }

    std::size_t read(void* buffer, std::size_t length) override;
    std::size_t write(void const* buffer, std::size_t length) override;
    // Begin: true when the new position equals `offset`. Current and End: true when the move was
    // made (`offset` is converted to the system's signed offset). Closed: false.
    bool seek(std::size_t offset, SeekModeE mode) override;
    // 0 when closed or when the system reports an error.
    std::size_t position() const override;
    // Length in bytes; the position is left where it was. 0 when closed.
    std::size_t size() const override;
    void flush() override;

    // The descriptor, -1 when closed; for terminal settings and control calls of device drivers.
    int fd() const;

    // Open flags of open(2) for a mode.
    static int openFlags(uint32_t mode);

private:
    class FStreamImpl;
    UniquePtr<FStreamImpl> m_impl;
};

// A weak reference to a file stream: alive() turns false when the stream is destroyed.
class FStreamObserver {
public:
    explicit FStreamObserver(FStreamBase& stream);
    FStreamObserver(FStreamObserver const&) = delete;
    FStreamObserver& operator=(FStreamObserver const&) = delete;
    ~FStreamObserver();

    bool alive() const { return m_alive; }
    explicit operator bool() const { return m_alive; }
    // The observed stream; asserts that it is alive.
    FStreamBase& file() const;

private:
    friend class FStreamBase;
    bool m_alive = false;
    FStreamBase* m_stream = nullptr;
};

// The stream's size() in bytes, read with one read() from the current position; empty when the
// count read differs.
std::vector<uint8_t> load(FStreamBase& stream);
// As load, as text.
String loadString(FStreamBase& stream);

} // namespace stream
} // namespace stl
