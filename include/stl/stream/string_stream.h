#pragma once
// An output stream that collects its text in memory.
//
//     stl::string::StringStream ss;
//     ss << "port " << 502u;
//     stl::String text = stl::string::toString(ss);   // "port 502"

#include <cstddef>
#include <string>

#include "stl/stream/stream_base.h"
#include "stl/string.h"

namespace stl {
namespace string {

class StringStream : public stream::OStreamBase {
public:
    // Appends; returns `length`.
    std::size_t write(void const* buffer, std::size_t length) override;
    void flush() override;
    // Always false: the text only grows at its end.
    bool seek(std::size_t offset, SeekModeE mode) override;
    // Both the length of the collected text.
    std::size_t position() const override;
    std::size_t size() const override;
    bool isOpen() const override;
    void close() override;

    // A copy of the collected text.
    String str() const;
    std::string const& text() const { return m_text; }
    void clear() { m_text.clear(); }

private:
    std::string m_text;
};

template <>
String toString<StringStream>(StringStream const& value);

} // namespace string
} // namespace stl
