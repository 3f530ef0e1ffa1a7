#include "qelt/cloud/bounded_json.h"

namespace qelt::ws {

bool parseBoundedJson(char const* text, std::size_t length, int maxDepth, nlohmann::json& out, std::string& error)
{
    bool tooDeep = false;
    nlohmann::json::parser_callback_t const limit = [&tooDeep, maxDepth](int depth, nlohmann::json::parse_event_t event,
                                                                         nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= maxDepth) {
            tooDeep = true;
        }
        return !tooDeep;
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
    out = std::move(value);
    return true;
}

} // namespace qelt::ws
