#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/smtp_server.h"

namespace quallis::test {

// The service's address on a loopback port, over "https" or "http".
inline std::string service_address(const std::string& scheme, int port) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/graphql";
}

// The tests' double of the notification service (serviced.py) over HTTPS on a
// free loopback port, with the test CA's certificate; stopped on destruction.
class ServiceDouble {
public:
    ServiceDouble(const TestPki& pki, const std::filesystem::path& folder);
    ~ServiceDouble();
    int port() const { return port_; }
    std::string url() const { return service_address("https", port_); }
    // The answers to give, per operation (see serviced.py).
    void script(const nlohmann::json& replies) const;
    // Requests received so far, oldest first: {"n", "path", "headers", "json"}.
    std::vector<nlohmann::json> requests() const;
    bool wait_for(size_t n, double seconds) const;

private:
    std::filesystem::path folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quallis::test
