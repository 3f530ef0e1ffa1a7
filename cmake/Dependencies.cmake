# Third-party libraries, all from Debian packages.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
pkg_check_modules(GPIOD REQUIRED IMPORTED_TARGET libgpiod>=2.0)
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
# The station's Modbus TCP server; also the independent Modbus RTU slave of the meter tests.
pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET libmodbus)
# The cloud stream link's TLS websocket client.
pkg_check_modules(LWS REQUIRED IMPORTED_TARGET libwebsockets)
# The MQTT command client: paho-mqttpp3 over paho-mqtt3as.
find_package(PahoMqttCpp REQUIRED)

# Flags every translation unit that includes httplib.h must share with the library.
add_library(qelt_httplib INTERFACE)
if(HTTPLIB_FOUND)
    target_link_libraries(qelt_httplib INTERFACE PkgConfig::HTTPLIB)
endif()
