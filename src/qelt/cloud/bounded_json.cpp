#include "qelt/cloud/bounded_json.h"

#include "stl/bounded_json.h"

namespace qelt::ws {

bool parseBoundedJson(char const* text, std::size_t length, int maxDepth, nlohmann::json& out, std::string& error,
                      std::size_t* elements)
{
    stl::parser::JsonBounds bounds;
    bounds.maxDepth = maxDepth > 0 ? static_cast<std::size_t>(maxDepth) : 0;
    bounds.maxValues = kMaxJsonElements;
    stl::parser::BoundedJson parsed = stl::parser::parseBoundedJson(text, text + length, bounds);
    if (parsed.result != stl::parser::JsonBoundE::Ok) {
        error = std::move(parsed.reason);
        return false;
    }
    if (elements != nullptr) {
        *elements = parsed.values;
    }
    out = std::move(parsed.value);
    return true;
}

} // namespace qelt::ws
