/*
 * Starts serviced.py over HTTPS on a free loopback port with the test certificate, then talks to
 * it only through files in its folder: script.json carries the replies to give, and requests.jsonl
 * collects what arrived, one JSON object per line.
 */
#include "support/service_double.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_folder.h"

namespace quallis::test {

ServiceDouble::ServiceDouble(const TestPki& pki, const std::filesystem::path& folder)
    : folder_(folder), port_(free_port()) {
    std::filesystem::create_directories(folder);
    pid_ = start_server({"/usr/bin/python3", std::string(QUALLIS_TEST_SUPPORT) + "/serviced.py", "--port",
                         std::to_string(port_), "--cert", pki.cert.string(), "--key", pki.key.string(), "--dir",
                         folder.string(), "--max-seconds", "300"},
                        port_, "service double");
}

ServiceDouble::~ServiceDouble() { stop_server(pid_); }

void ServiceDouble::script(const nlohmann::json& replies) const {
    // The replies are written under a temporary name and renamed over script.json, so the double
    // reads either the old script or the whole new one, never a half-written file.
    write_file(folder_ / "script.json.tmp", replies.dump());
    std::filesystem::rename(folder_ / "script.json.tmp", folder_ / "script.json");
}

std::vector<nlohmann::json> ServiceDouble::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

bool ServiceDouble::wait_for(size_t n, double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (requests().size() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One final count is made after the deadline, and every count rereads and parses the whole
    // file.
    return requests().size() >= n;
}

}  // namespace quallis::test
