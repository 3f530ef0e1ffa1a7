#pragma once
// A real mosquitto broker for the tests, on a free loopback port, with its own configuration file
// in a scratch folder (no system service). It can be killed and started again on the same port.
//
//     qelt::test::MosquittoBroker broker;   // picks the port, writes the configuration
//     ASSERT_TRUE(broker.start());          // returns once the broker accepts connections
//     broker.publish("station/cmd", R"({"cmd":"deauthorize"})");
//     broker.kill();                        // SIGKILL, as a crash

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace qelt::test {

class MosquittoBroker {
public:
    MosquittoBroker();
    ~MosquittoBroker();
    MosquittoBroker(MosquittoBroker const&) = delete;
    MosquittoBroker& operator=(MosquittoBroker const&) = delete;

    uint16_t port() const { return m_port; }
    // Starts the broker and waits until it accepts connections; false when it does not.
    bool start();
    // Ends the broker at once (SIGKILL) and reaps it.
    void kill();
    bool running() const { return m_pid > 0; }
    // One message with mosquitto_pub (QoS 1); whether the tool succeeded.
    bool publish(std::string const& topic, std::string const& payload) const;

private:
    std::filesystem::path m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
uint16_t freeLoopbackPort();

} // namespace qelt::test
