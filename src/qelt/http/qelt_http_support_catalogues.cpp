#include <initializer_list>
#include <vector>
#include <string>

#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"

namespace qelt::http {

namespace {

struct Model {
    char const* manufacturer;
    char const* model;
    std::initializer_list<char const*> connectionTypes;
    char const* description;
    int defaultModbusAddress; // 0: the model has none
};

// Rows of one manufacturer are consecutive; the manufacturer takes the place of its first row.
nlohmann::json catalogue(std::initializer_list<Model> models)
{
    nlohmann::json list = nlohmann::json::array();
    for (Model const& row : models) {
        if (list.empty() || list.back()["manufacturer"] != row.manufacturer) {
            list.push_back({{"manufacturer", row.manufacturer}, {"models", nlohmann::json::array()}});
        }
        nlohmann::json model = {{"model", row.model},
                                {"connection_types", nlohmann::json(std::vector<std::string>(
                                                         row.connectionTypes.begin(), row.connectionTypes.end()))},
                                {"description", row.description}};
        if (row.defaultModbusAddress != 0) {
            model["default_modbus_address"] = row.defaultModbusAddress;
        }
        list.back()["models"].push_back(std::move(model));
    }
    return list;
}

void answer(httplib::Request const& req, httplib::Response& res, nlohmann::json const& list)
{
    printRequest(req);
    writeJson(res, 200, list);
    printRequestEnd(req);
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleCPSupportList(httplib::Request const& req, httplib::Response& res)
{
    answer(req, res,
           catalogue({
               {"morvalex", "evse", {"rs485"}, "EVSE device", 0},
               {"vector", "vsecc", {"mqtt", "ocpp_1_6"}, "EVSE device", 0},
               {"qelt_tech", "ac", {"rs485"}, "EVSE device", 0},
               {"qelt_tech", "dc", {"rs485"}, "EVSE device", 0},
               {"qelt_tech", "simulator", {"simulator"}, "Virtual simulator", 0},
           }));
}

void QELTHTTPService::QELTHTTPServiceImpl::handleEnergymeterSupportList(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    answer(req, res,
           catalogue({
               {"eastron", "sdm320c", {"modbus_rtu_rs485"}, "1-phase energymeter", 1},
               {"eastron", "sdm630", {"modbus_rtu_rs485"}, "3-phase energymeter", 1},
               {"carlo_gavazzi", "em340", {"modbus_rtu_rs485"}, "3-phase energymeter", 1},
               {"shelly", "3em", {"ip"}, "3-phase energymeter", 0},
               {"shelly", "3em_63_g3", {"ip"}, "3-phase energymeter", 0},
               {"noark", "ex9ems", {"modbus_rtu_rs485", "pulse"}, "3-phase energymeter (Modbus RTU or S0 pulse output)", 1},
               {"qelt_tech", "qelt_meter", {"ip"}, "3-phase energymeter", 0},
               {"qelt_tech", "qelt_meter_2", {"ip"}, "3-phase energymeter", 0},
               {"qelt_tech", "simulator", {"simulator"}, "Home energy simulator (3-phase)", 0},
           }));
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDReaderSupportList(httplib::Request const& req,
                                                                       httplib::Response& res)
{
    answer(req, res,
           catalogue({
               {"netronix", "d4r", {"rs485"}, "RFID reader for RS485 bus", 0},
               {"netronix", "nano_us", {"rs485"}, "Compact RFID reader for RS485 bus", 0},
               {"elatec", "twn4", {"serial"}, "USB/Serial RFID reader", 0},
               {"qelt_tech", "simulator", {"virtual"}, "Virtual RFID reader for testing", 0},
           }));
}

} // namespace qelt::http
