#include "qelt/cloud/bounded_json.h"

namespace qelt::ws {

bool parseBoundedJson(char const* text, std::size_t length, int maxDepth, nlohmann::json& out, std::string& error,
                      std::size_t* elements)
{
    using Event = nlohmann::json::parse_event_t;
    bool tooDeep = false;
    bool tooMany = false;
    std::size_t count = 0;
    // Returning false discards what the parse built so far, so a refused document stops growing.
    nlohmann::json::parser_callback_t const limit = [&](int depth, Event event, nlohmann::json&) {
        if (event == Event::object_start || event == Event::array_start) {
            tooDeep = tooDeep || depth >= maxDepth;
        }
        if (event == Event::object_start || event == Event::array_start || event == Event::value) {
            tooMany = tooMany || ++count > kMaxJsonElements;
        }
        return !tooDeep && !tooMany;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text, text + length, limit, true, false);
    } catch (nlohmann::json::exception const& e) {
        error = e.what();
        return false;
    }
    if (tooDeep) {
        error = "nesting deeper than " + std::to_string(maxDepth) + " levels";
        return false;
    }
    if (tooMany) {
        error = "more than " + std::to_string(kMaxJsonElements) + " values";
        return false;
    }
    if (elements != nullptr) {
        *elements = count;
    }
    out = std::move(value);
    return true;
}

} // namespace qelt::ws
