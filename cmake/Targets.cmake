# Compile options shared by our own targets.
add_library(qelt_options INTERFACE)
target_compile_options(qelt_options INTERFACE -Wall -Wextra)
if(QELT_WERROR)
    target_compile_options(qelt_options INTERFACE -Werror)
endif()
if(QELT_FUZZ)
    # Coverage for libFuzzer in every library; the fuzz programs themselves link the fuzzer's main.
    # The test programs of such a tree run under the same sanitizers.
    target_compile_options(qelt_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow
        -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-string-plus-int)
    target_link_options(qelt_options INTERFACE -fsanitize=address,undefined,float-cast-overflow)
elseif(QELT_SANITIZE)
    target_compile_options(qelt_options INTERFACE -fsanitize=${QELT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(qelt_options INTERFACE -fsanitize=${QELT_SANITIZE})
    if(QELT_SANITIZE MATCHES "undefined")
        # Not part of -fsanitize=undefined: a float converted to an integer type that cannot hold it
        # (an outside price or power) is undefined behaviour all the same.
        target_compile_options(qelt_options INTERFACE -fsanitize=float-cast-overflow)
        target_link_options(qelt_options INTERFACE -fsanitize=float-cast-overflow)
    endif()
    if(QELT_SANITIZE MATCHES "thread")
        # Boost.Asio's fences are invisible to ThreadSanitizer; g++ warns about each use.
        target_compile_options(qelt_options INTERFACE -Wno-tsan)
    endif()
endif()

# The test builds link the three libraries as shared objects: some six hundred test programs would
# otherwise each carry a full static copy of the station.
if(QELT_SHARED_LIBS)
    set(QELT_LIB_KIND SHARED)
else()
    set(QELT_LIB_KIND STATIC)
endif()

# Platform library.
file(GLOB_RECURSE STL_SOURCES CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/stl/*.cpp
    ${PROJECT_SOURCE_DIR}/src/parsers/*.cpp
    ${PROJECT_SOURCE_DIR}/src/qelt/event/*.cpp)
add_library(stl ${QELT_LIB_KIND} ${STL_SOURCES})
target_include_directories(stl PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(stl PUBLIC qelt_options Threads::Threads spdlog::spdlog fmt::fmt
    nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB PkgConfig::GPIOD)

# Our own OCPP-J charge-point stack.
file(GLOB_RECURSE OCPP_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/libs/ocpp/src/*.cpp)
if(OCPP_SOURCES)
    add_library(ocpp ${QELT_LIB_KIND} ${OCPP_SOURCES})
else()
    add_library(ocpp ${QELT_LIB_KIND} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
endif()
target_include_directories(ocpp PUBLIC ${PROJECT_SOURCE_DIR}/libs/ocpp/include)
target_include_directories(ocpp SYSTEM PUBLIC ${Boost_INCLUDE_DIRS})
target_link_libraries(ocpp PUBLIC stl SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto)

# ML-DSA-65 signatures of our own, on libcrypto's SHAKE and random source; no station code.
file(GLOB_RECURSE MLDSA_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/libs/mldsa/src/*.cpp)
add_library(mldsa ${QELT_LIB_KIND} ${MLDSA_SOURCES})
target_include_directories(mldsa PUBLIC ${PROJECT_SOURCE_DIR}/libs/mldsa/include)
target_link_libraries(mldsa PUBLIC qelt_options OpenSSL::Crypto)

# The station itself: everything else under src/.
file(GLOB_RECURSE QELT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER QELT_SOURCES EXCLUDE REGEX "/src/(stl|parsers|qelt/event)/")
list(FILTER QELT_SOURCES EXCLUDE REGEX "/src/main\\.cpp$")
if(QELT_SOURCES)
    add_library(qelt ${QELT_LIB_KIND} ${QELT_SOURCES})
else()
    add_library(qelt ${QELT_LIB_KIND} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
endif()
target_link_libraries(qelt PUBLIC stl ocpp mldsa SQLite::SQLite3 qelt_httplib)

# The station tree (static libraries) and the test trees (shared ones) compile our libraries with
# the same command, so the second build takes the first one's objects from the compiler cache.
# Position-independent code without interposition costs a static station next to nothing.
foreach(lib stl ocpp mldsa qelt)
    set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON DEFINE_SYMBOL "")
    target_compile_options(${lib} PRIVATE -fno-semantic-interposition)
endforeach()

add_executable(qelt-station ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(qelt-station PRIVATE qelt)

# The Modbus TCP server and the MQTT command client.
target_link_libraries(qelt PRIVATE PkgConfig::MODBUS)
target_link_libraries(qelt PUBLIC PahoMqttCpp::paho-mqttpp3)
# The cloud stream link (libwebsockets; zlib comes with stl).
target_link_libraries(qelt PRIVATE PkgConfig::LWS)

if(QELT_BUILD_TESTS)
    enable_testing()
    add_subdirectory(tests)
endif()
if(QELT_FUZZ)
    add_subdirectory(tests/fuzz)
endif()
if(QELT_BUILD_BENCH)
    add_subdirectory(bench)
endif()
