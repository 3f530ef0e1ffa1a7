#include "ocpp/messages/message_schemas.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "log/logger.h"
#include "ocpp/types/datetime.h"

namespace ocpp::messages {

namespace {

constexpr std::size_t kMaxSchemaFileBytes = 4 * 1024 * 1024;
// Deepest walk through a payload and its schema; frames are already bounded well below it.
constexpr int kMaxDepth = 96;

std::string key(std::string const& action, MessageSchemas::KindE kind)
{
    return action + (kind == MessageSchemas::KindE::Request ? ".req" : ".conf");
}

bool endsWith(std::string const& text, std::string const& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "<Action>.req" / "<Action>.conf" from a schema's "$id"; empty when it names no message.
std::string keyOfId(std::string const& id)
{
    std::string name = id.substr(id.rfind(':') == std::string::npos ? 0 : id.rfind(':') + 1);
    if (endsWith(name, ".req") || endsWith(name, ".conf")) {
        return name.find('.') > 0 ? name : std::string();
    }
    if (endsWith(name, "Request") && name.size() > 7) {
        return name.substr(0, name.size() - 7) + ".req";
    }
    if (endsWith(name, "Response") && name.size() > 8) {
        return name.substr(0, name.size() - 8) + ".conf";
    }
    return {};
}

// Characters of a UTF-8 text (continuation bytes are not counted).
std::size_t characters(std::string const& text)
{
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

struct Walker {
    ocpp::rpc::RpcErrorCodes const& codes;
    nlohmann::json const& root; // the message schema, for "$ref"
    std::string code;
    std::string description;

    bool fail(std::string const& errorCode, std::string const& path, std::string const& why)
    {
        code = errorCode;
        description = (path.empty() ? std::string("payload") : path) + ": " + why;
        return false;
    }

    nlohmann::json const* resolve(nlohmann::json const& schema)
    {
        auto const ref = schema.find("$ref");
        if (ref == schema.end()) {
            return &schema;
        }
        if (!ref->is_string()) {
            return nullptr;
        }
        std::string const& text = ref->get_ref<std::string const&>();
        std::string const prefix = "#/definitions/";
        if (text.rfind(prefix, 0) != 0) {
            return nullptr;
        }
        auto const defs = root.find("definitions");
        if (defs == root.end() || !defs->is_object()) {
            return nullptr;
        }
        auto const def = defs->find(text.substr(prefix.size()));
        return def == defs->end() ? nullptr : &*def;
    }

    static bool isType(nlohmann::json const& value, std::string const& type)
    {
        if (type == "object") {
            return value.is_object();
        }
        if (type == "array") {
            return value.is_array();
        }
        if (type == "string") {
            return value.is_string();
        }
        if (type == "boolean") {
            return value.is_boolean();
        }
        if (type == "number") {
            return value.is_number();
        }
        if (type == "integer") {
            if (value.is_number_integer()) {
                return true;
            }
            if (value.is_number_float()) {
                double const v = value.get<double>();
                return std::isfinite(v) && v == std::floor(v);
            }
            return false;
        }
        if (type == "null") {
            return value.is_null();
        }
        return false;
    }

    bool walk(nlohmann::json const& value, nlohmann::json const& schemaIn, std::string const& path, int depth)
    {
        if (depth > kMaxDepth) {
            return fail(codes.formatViolation, path, "nested too deep");
        }
        nlohmann::json const* s = &schemaIn;
        // A chain of references is followed a bounded number of times.
        for (int i = 0; i < 8 && s != nullptr && s->contains("$ref"); ++i) {
            s = resolve(*s);
        }
        if (s == nullptr || !s->is_object() || s->contains("$ref")) {
            return fail(codes.internalError, path, "schema reference not resolved");
        }
        nlohmann::json const& schema = *s;

        auto const type = schema.find("type");
        std::string typeName;
        if (type != schema.end()) {
            bool matches = false;
            if (type->is_string()) {
                typeName = type->get<std::string>();
                matches = isType(value, typeName);
            } else if (type->is_array()) {
                for (auto const& t : *type) {
                    if (t.is_string() && isType(value, t.get<std::string>())) {
                        typeName = t.get<std::string>();
                        matches = true;
                    }
                }
            }
            if (!matches) {
                return fail(codes.typeConstraintViolation, path, "wrong type");
            }
        }

        auto const enumeration = schema.find("enum");
        if (enumeration != schema.end() && enumeration->is_array()) {
            bool found = false;
            for (auto const& e : *enumeration) {
                if (e == value) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                return fail(codes.propertyConstraintViolation, path, "value not in its enumeration");
            }
        }

        if (value.is_string()) {
            std::string const& text = value.get_ref<std::string const&>();
            std::size_t const length = characters(text);
            auto const maxLength = schema.find("maxLength");
            if (maxLength != schema.end() && maxLength->is_number_unsigned() && length > maxLength->get<uint64_t>()) {
                return fail(codes.propertyConstraintViolation, path,
                            "longer than " + std::to_string(maxLength->get<uint64_t>()) + " characters");
            }
            auto const minLength = schema.find("minLength");
            if (minLength != schema.end() && minLength->is_number_unsigned() && length < minLength->get<uint64_t>()) {
                return fail(codes.propertyConstraintViolation, path, "too short");
            }
            auto const format = schema.find("format");
            if (format != schema.end() && *format == "date-time") {
                ocpp::types::DateTime dt;
                if (!dt.assign(text)) {
                    return fail(codes.propertyConstraintViolation, path, "no date and time");
                }
            }
        }

        if (value.is_number()) {
            double const v = value.get<double>();
            auto const minimum = schema.find("minimum");
            if (minimum != schema.end() && minimum->is_number() && v < minimum->get<double>()) {
                return fail(codes.propertyConstraintViolation, path, "below its minimum");
            }
            auto const maximum = schema.find("maximum");
            if (maximum != schema.end() && maximum->is_number() && v > maximum->get<double>()) {
                return fail(codes.propertyConstraintViolation, path, "above its maximum");
            }
            if (typeName == "integer" && (v < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
                                          v > static_cast<double>(std::numeric_limits<int32_t>::max()))) {
                return fail(codes.propertyConstraintViolation, path, "integer out of the 32-bit range");
            }
        }

        if (value.is_array()) {
            auto const minItems = schema.find("minItems");
            if (minItems != schema.end() && minItems->is_number_unsigned() && value.size() < minItems->get<uint64_t>()) {
                return fail(codes.occurrenceConstraintViolation, path,
                            "fewer than " + std::to_string(minItems->get<uint64_t>()) + " items");
            }
            auto const maxItems = schema.find("maxItems");
            if (maxItems != schema.end() && maxItems->is_number_unsigned() && value.size() > maxItems->get<uint64_t>()) {
                return fail(codes.occurrenceConstraintViolation, path,
                            "more than " + std::to_string(maxItems->get<uint64_t>()) + " items");
            }
            auto const items = schema.find("items");
            if (items != schema.end() && items->is_object()) {
                std::size_t i = 0;
                for (auto const& item : value) {
                    if (!walk(item, *items, path + "[" + std::to_string(i) + "]", depth + 1)) {
                        return false;
                    }
                    ++i;
                }
            }
        }

        if (value.is_object()) {
            auto const required = schema.find("required");
            if (required != schema.end() && required->is_array()) {
                for (auto const& name : *required) {
                    if (name.is_string() && !value.contains(name.get<std::string>())) {
                        return fail(codes.occurrenceConstraintViolation, join(path, name.get<std::string>()),
                                    "required field missing");
                    }
                }
            }
            auto const properties = schema.find("properties");
            auto const additional = schema.find("additionalProperties");
            bool const closed = additional != schema.end() && additional->is_boolean() && !additional->get<bool>();
            for (auto const& [name, field] : value.items()) {
                nlohmann::json const* fieldSchema = nullptr;
                if (properties != schema.end() && properties->is_object()) {
                    auto const p = properties->find(name);
                    if (p != properties->end()) {
                        fieldSchema = &*p;
                    }
                }
                if (fieldSchema == nullptr) {
                    if (closed) {
                        return fail(codes.formatViolation, join(path, name), "field not allowed");
                    }
                    continue;
                }
                if (!walk(field, *fieldSchema, join(path, name), depth + 1)) {
                    return false;
                }
            }
        }
        return true;
    }

    static std::string join(std::string const& path, std::string const& name)
    {
        // Field names from the peer are shown, but not at any length.
        std::string const shown = name.size() > 64 ? name.substr(0, 64) + "..." : name;
        return path.empty() ? shown : path + "." + shown;
    }
};

bool readSchemaFile(std::string const& path, std::string& text)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxSchemaFileBytes;
    if (ok) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t const n = ::read(fd, &text[done], text.size() - done);
            if (n <= 0) {
                ok = n == 0 && done == text.size();
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        text.resize(done);
    }
    ::close(fd);
    return ok;
}

} // namespace

MessageSchemas::MessageSchemas(ocpp::rpc::RpcErrorCodes codes) : m_codes(std::move(codes)) {}

bool MessageSchemas::add(nlohmann::json schema)
{
    if (!schema.is_object() || !schema.contains("$id") || !schema["$id"].is_string()) {
        return false;
    }
    std::string const k = keyOfId(schema["$id"].get<std::string>());
    if (k.empty()) {
        return false;
    }
    m_schemas[k] = std::move(schema);
    return true;
}

bool MessageSchemas::load(std::string const& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        LOG_ERROR("[ocpp] Message schemas folder {} cannot be read", folder);
        return false;
    }
    std::vector<std::string> files;
    while (dirent* entry = readdir(dir)) {
        std::string const name = entry->d_name;
        if (endsWith(name, ".json")) {
            files.push_back(folder + (endsWith(folder, "/") ? "" : "/") + name);
        }
    }
    closedir(dir);
    // A message in two files: the file last in name order holds.
    std::sort(files.begin(), files.end());
    for (auto const& path : files) {
        std::string text;
        if (!readSchemaFile(path, text)) {
            LOG_WARN("[ocpp] Schema file {} skipped (no readable regular file of at most {} bytes)", path,
                     kMaxSchemaFileBytes);
            continue;
        }
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded()) {
            LOG_WARN("[ocpp] Schema file {} is no JSON; skipped", path);
            continue;
        }
        if (j.is_array()) {
            for (auto& s : j) {
                add(std::move(s));
            }
        } else {
            add(std::move(j));
        }
    }
    if (m_schemas.empty()) {
        LOG_ERROR("[ocpp] No message schemas in {}", folder);
        return false;
    }
    LOG_DEBUG("[ocpp] {} message schemas loaded from {}", m_schemas.size(), folder);
    return true;
}

bool MessageSchemas::has(std::string const& action, KindE kind) const
{
    return m_schemas.count(key(action, kind)) != 0;
}

bool MessageSchemas::validate(std::string const& action, KindE kind, nlohmann::json const& payload,
                              std::string& errorCode, std::string& errorDescription) const
{
    auto const it = m_schemas.find(key(action, kind));
    if (it == m_schemas.end()) {
        errorCode = m_codes.formatViolation;
        errorDescription = "No schema for " + key(action, kind);
        return false;
    }
    Walker walker{m_codes, it->second, {}, {}};
    if (!walker.walk(payload, it->second, "", 0)) {
        errorCode = walker.code;
        errorDescription = walker.description;
        return false;
    }
    return true;
}

} // namespace ocpp::messages
