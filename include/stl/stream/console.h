#pragma once
// The process's console streams: stl::cout on standard output, stl::cin reading nothing.

#include <cstddef>

#include "stl/mutex.h"
#include "stl/stream/stream_base.h"

namespace stl {
namespace stream {

// Standard output through stdio, so its text keeps its order with the console logger's.
class OStream : public OStreamBase {
public:
    OStream();

    // Returns `length`.
    std::size_t write(void const* buffer, std::size_t length) override;
    // Flushes standard output.
    void flush() override;
    bool seek(std::size_t offset, SeekModeE mode) override;
    std::size_t position() const override;
    std::size_t size() const override;
    bool isOpen() const override;
    void close() override;

private:
    // For callers that need several writes to stay together; no operation of the stream takes it.
    Mutex m_mutex;
};

// The console input of the station reads nothing.
class IStream : public IStreamBase {
public:
    std::size_t read(void* buffer, std::size_t length) override;
    void flush() override;
    bool seek(std::size_t offset, SeekModeE mode) override;
    std::size_t position() const override;
    std::size_t size() const override;
    bool isOpen() const override;
    void close() override;
};

} // namespace stream

extern stream::OStream cout;
extern stream::IStream cin;

} // namespace stl
