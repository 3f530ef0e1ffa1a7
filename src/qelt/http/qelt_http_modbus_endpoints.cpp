// The Modbus TCP server by hand (start, stop, state) and its register map for integrators: as
// JSON, optionally with the registers' live values, or as a Markdown document.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/modbus_register_export.h"
#include "qelt/http/protocols_settings.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/modbus/modbus_registers.h"
#include "qelt/modbus/modbus_tcp_service.h"
#include "qelt/protocol/protocol_proxy_manager.h"

namespace qelt::http {

namespace {

using nlohmann::json;
using modbus::ModbusTCPService;
using modbus::RegisterDescriptor;

constexpr char kListenAddress[] = "0.0.0.0"; // the server listens on every interface

struct ServerInfo {
    uint16_t port = ModbusTCPService::kDefaultPort;
    bool running = false;
    bool enabled = false;
};

// The port the server listens on, else the one it would take: QELT_MODBUS_PORT when set to a
// port, else the fixed default.
ServerInfo serverInfo()
{
    ServerInfo info;
    ModbusTCPService& server = ModbusTCPService::instance();
    info.running = server.running();
    uint16_t const listening = server.listeningPort();
    if (listening != 0) {
        info.port = listening;
    } else if (char const* text = std::getenv("QELT_MODBUS_PORT"); text != nullptr && *text >= '0' && *text <= '9') {
        char* end = nullptr;
        unsigned long const value = std::strtoul(text, &end, 10);
        if (*end == '\0' && value > 0 && value <= 65535) {
            info.port = static_cast<uint16_t>(value);
        }
    }
    json const settings = loadProtocolsConfig();
    json const section = settings.value("modbus_tcp", json::object());
    info.enabled = section.is_object() && section.contains("enabled") && section["enabled"].is_boolean() &&
                   section["enabled"].get<bool>();
    return info;
}

std::string hex(unsigned value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", value);
    return buffer;
}

std::string word(uint16_t value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%04X", value);
    return buffer;
}

char const* kindName(modbus::RegKind kind) { return kind == modbus::RegKind::Holding ? "holding" : "input"; }

struct Connector {
    std::size_t index = 0;
    uint32_t id = 0;
    bool dc = false;
    uint32_t base = 0;
};

// Every listed charging point takes an index; only those whose status reads are shown.
std::vector<Connector> connectors()
{
    std::vector<Connector> list;
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    std::vector<cp::InternalId> const ids = core.getIds();
    for (std::size_t index = 0; index < ids.size(); ++index) {
        cp::general::GeneralStatus status;
        if (core.userGetStatus(ids[index], status) != stl::ErrorE::Ok) {
            continue;
        }
        Connector c;
        c.index = index;
        c.id = ids[index].value();
        c.dc = status.current_flow.get() == cp::common::CurrentFlowE::DC;
        c.base = modbus::kEvseBaseAddr + modbus::kEvseSegmentSz * static_cast<uint32_t>(index);
        list.push_back(c);
    }
    return list;
}

json registerMapJson(bool live)
{
    ServerInfo const info = serverInfo();
    bool const values = live && info.running;
    json device = json::array();
    for (RegisterDescriptor const& row : modbus::kDeviceRegisters) {
        json entry = modbusDescToJson(row);
        if (values) {
            modbusFillLiveValue(entry, row, row.address);
        }
        device.push_back(entry);
    }
    json perConnector = json::array();
    for (RegisterDescriptor const& row : modbus::kEvseRegisters) {
        perConnector.push_back(modbusDescToJson(row));
    }
    json points = json::array();
    for (Connector const& c : connectors()) {
        json entry = {{"index", c.index},
                      {"internal_id", c.id},
                      {"current_flow", c.dc ? "dc" : "ac"},
                      {"base_address", c.base}};
        if (values) {
            json registers = json::array();
            for (RegisterDescriptor const& row : modbus::kEvseRegisters) {
                auto const address = static_cast<uint16_t>(c.base + row.address);
                json value = {{"name", row.name}, {"address", address}};
                modbusFillLiveValue(value, row, address);
                registers.push_back(value);
            }
            entry["registers"] = registers;
        }
        points.push_back(entry);
    }
    return {
        {"server",
         {{"ip", kListenAddress}, {"port", info.port}, {"running", info.running}, {"enabled", info.enabled},
          {"unit_id", 0}}},
        {"blocks",
         {{"device", {{"base", modbus::kDeviceBaseAddr}, {"registers", device}}},
          {"per_connector",
           {{"base", modbus::kEvseBaseAddr}, {"segment_size", modbus::kEvseSegmentSz}, {"registers", perConnector}}}}},
        {"connectors", points},
    };
}

void appendRow(std::string& out, RegisterDescriptor const& row)
{
    out += "| " + std::to_string(row.address) + " | 0x" + hex(row.address) + " | " + std::to_string(row.words) +
           " | " + kindName(row.kind) + " | " + (row.writable != 0 ? "RW" : "RO") + " | " +
           modbus::modbusDataTypeToString(row.type) + " | `" + row.name + "` | " + (row.unit != nullptr ? row.unit : "") +
           " | " + (row.description != nullptr ? row.description : "") + " |\n";
}

} // namespace

json modbusDescToJson(modbus::RegisterDescriptor const& row)
{
    json entry = {
        {"name", row.name},
        {"address", row.address},
        {"width", row.words},
        {"kind", kindName(row.kind)},
        {"writable", row.writable != 0},
        {"data_type", modbus::modbusDataTypeToString(row.type)},
        {"unit", row.unit != nullptr ? row.unit : ""},
        {"description", row.description != nullptr ? row.description : ""},
    };
    if (row.enumText != nullptr) {
        entry["enum_values"] = row.enumText;
    }
    return entry;
}

void modbusFillLiveValue(json& entry, modbus::RegisterDescriptor const& row, uint16_t address)
{
    ModbusTCPService& server = ModbusTCPService::instance();
    uint16_t first = 0;
    if (!server.readRegisterWord(row.kind, address, first)) {
        return;
    }
    uint16_t second = 0;
    if (row.words == 2 && !server.readRegisterWord(row.kind, static_cast<uint16_t>(address + 1), second)) {
        second = 0;
    }
    json raw = json::array({word(first)});
    if (row.words == 2) {
        raw.push_back(word(second));
    }
    entry["raw"] = raw;
    uint32_t const both = (static_cast<uint32_t>(first) << 16) | second;
    switch (row.type) {
    case modbus::DataType::I32: entry["value"] = static_cast<int32_t>(both); break;
    case modbus::DataType::F32: {
        float value = 0.0f;
        std::memcpy(&value, &both, sizeof value);
        entry["value"] = static_cast<double>(value);
        break;
    }
    default: entry["value"] = first; break;
    }
}

std::string buildModbusRegisterMarkdown()
{
    ServerInfo const info = serverInfo();
    std::string out;
    out += "# Modbus TCP register map\n\n";
    out += "Generated live by the firmware. Snapshot anytime with `curl "
           "http://<device>:25430/protocols/modbus_tcp/registers?format=markdown`.\n\n";
    out += std::string("Server: `") + kListenAddress + ":" + std::to_string(info.port) + "` (unit id 0, " +
           (info.running ? "running" : "stopped") + ")\n\n";
    out += "## Device block (base 0x" + hex(modbus::kDeviceBaseAddr) + ")\n\n";
    out += "| Addr (dec) | Addr (hex) | W | Kind | RW | Type | Name | Unit | Description |\n";
    out += "|---:|---|---:|---|---|---|---|---|---|\n";
    for (RegisterDescriptor const& row : modbus::kDeviceRegisters) {
        appendRow(out, row);
    }
    out += "\n";
    out += "## Per-connector block (base 0x" + hex(modbus::kEvseBaseAddr) + ", segment size 0x" +
           hex(modbus::kEvseSegmentSz) + ")\n\n";
    out += "Addresses below are **offsets** from `base + segment_size * connector_index`.\n\n";
    out += "| Offset (dec) | Offset (hex) | W | Kind | RW | Type | Name | Unit | Description |\n";
    out += "|---:|---|---:|---|---|---|---|---|---|\n";
    for (RegisterDescriptor const& row : modbus::kEvseRegisters) {
        appendRow(out, row);
    }
    out += "\n";
    out += "## Active connectors\n\n";
    out += "| Index | Internal ID | Flow | Base address |\n";
    out += "|---:|---:|---|---|\n";
    for (Connector const& c : connectors()) {
        out += "| " + std::to_string(c.index) + " | " + std::to_string(c.id) + " | " + (c.dc ? "DC" : "AC") +
               " | 0x" + hex(c.base) + " |\n";
    }
    out += "\n";
    return out;
}

void QELTHTTPService::QELTHTTPServiceImpl::handleModbusStart(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        if (protocol::ProtocolProxyManager::instance().startService(protocol::ProtocolTypeE::ModbusTcp)) {
            writeJson(res, 200, {{"success", true}, {"message", "Modbus TCP service started"}});
        } else {
            writeJson(res, 500, {{"success", false}, {"message", "Failed to start Modbus TCP service"}});
        }
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"success", false}, {"message", "Exception while starting Modbus TCP service"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleModbusStop(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        protocol::ProtocolProxyManager::instance().stopService(protocol::ProtocolTypeE::ModbusTcp);
        writeJson(res, 200, {{"success", true}, {"message", "Modbus TCP service stopped"}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"success", false}, {"message", "Exception while stopping Modbus TCP service"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleModbusStatus(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    bool running = false;
    try {
        running = ModbusTCPService::instance().running();
    } catch (...) {
        running = false;
    }
    writeJson(res, 200, {{"running", running}});
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleModbusRegistersGet(httplib::Request const& req,
                                                                     httplib::Response& res)
{
    printRequest(req);
    try {
        std::string const format = req.has_param("format") ? req.get_param_value("format") : "";
        if (format == "markdown" || format == "md") {
            res.set_content(buildModbusRegisterMarkdown(), "text/markdown; charset=utf-8");
        } else {
            bool const live = req.has_param("values") && req.get_param_value("values") == "1";
            res.set_content(registerMapJson(live).dump(2), "application/json");
        }
        res.status = 200;
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        res.status = 500;
        res.set_content(json{{"status", "general_error"}}.dump(2), "application/json");
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        res.status = 500;
        res.set_content(json{{"status", "general_error"}}.dump(2), "application/json");
    }
    printRequestEnd(req);
}

} // namespace qelt::http
