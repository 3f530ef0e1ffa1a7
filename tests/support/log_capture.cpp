#include "log_capture.h"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

#include "log/logger.h"

namespace qelt::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return m_entries;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        m_entries.clear();
    }

protected:
    // Called with mutex_ held by base_sink.
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        m_entries.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Entry> m_entries;
};

LogCapture::LogCapture() : m_sink(std::make_shared<Sink>())
{
    logging::getLogger()->sinks().push_back(m_sink);
}

LogCapture::LogCapture(spdlog::level::level_enum level) : LogCapture()
{
    logging::getLogger()->set_level(level);
}

LogCapture::~LogCapture()
{
    auto& sinks = logging::getLogger()->sinks();
    auto const it = std::find(sinks.begin(), sinks.end(), m_sink);
    if (it != sinks.end()) {
        sinks.erase(it);
    }
}

std::vector<LogCapture::Entry> LogCapture::entries() const
{
    return m_sink->entries();
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> out;
    for (auto& entry : entries()) {
        out.push_back(std::move(entry.message));
    }
    return out;
}

std::vector<std::string> LogCapture::lines() const
{
    std::vector<std::string> out;
    for (auto const& entry : entries()) {
        auto const name = spdlog::level::to_string_view(entry.level);
        out.push_back(std::string(name.data(), name.size()) + " " + entry.message);
    }
    return out;
}

std::string LogCapture::text() const
{
    std::string all;
    for (auto const& line : lines()) {
        all += line;
        all += '\n';
    }
    return all;
}

void LogCapture::clear()
{
    m_sink->clear();
}

bool LogCapture::has(std::string const& part) const
{
    return text().find(part) != std::string::npos;
}

std::size_t LogCapture::count(std::string const& part) const
{
    auto const all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](std::string const& line) {
        return line.find(part) != std::string::npos;
    }));
}

bool LogCapture::hasMessage(std::string const& message) const
{
    return indexOfMessage(message) >= 0;
}

std::size_t LogCapture::countMessage(std::string const& message) const
{
    auto const all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

long LogCapture::indexOfMessage(std::string const& message) const
{
    auto const all = messages();
    auto const it = std::find(all.begin(), all.end(), message);
    return it == all.end() ? -1 : static_cast<long>(it - all.begin());
}

} // namespace qelt::test
