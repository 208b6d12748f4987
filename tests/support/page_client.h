/*
 * Connects a WebSocket client to a local server's /bridge path with a given Origin and keeps every
 * text message it receives, parsed as JSON, in a list guarded by a mutex. civetweb's callback
 * thread appends messages and signals a condition variable; wait_for takes out the first kept
 * message a predicate accepts. call sends an id/name/args request and waits for the reply with the
 * same id.
 */
#pragma once
#include <civetweb.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quallis::test {

// A page: a WebSocket client that keeps every message it receives.
class PageClient {
public:
    using json = nlohmann::json;
    PageClient(int port, const std::string& origin) {
        char error[256] = {};
        // `this` is passed as the callbacks' user data, so the object must not move while
        // connected; on failure conn_ is null and error holds civetweb's text.
        conn_ = mg_connect_websocket_client("127.0.0.1", port, 0, error, sizeof error, "/bridge", origin.c_str(),
                                            &PageClient::on_data, &PageClient::on_close, this);
        error_ = error;
    }
    ~PageClient() { close(); }
    bool connected() const { return conn_ != nullptr; }
    const std::string& error() const { return error_; }
    void send(const json& message) {
        const std::string text = message.dump();
        mg_websocket_client_write(conn_, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
    }
    // The next message that satisfies `want`, waiting up to 10 s.
    std::optional<json> wait_for(const std::function<bool(const json&)>& want) {
        std::unique_lock lock(mutex_);
        std::optional<json> found;
        // The predicate runs under the lock on every wake, so messages that arrived before the
        // wait count too; a match is removed so it is returned only once.
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (auto it = messages_.begin(); it != messages_.end(); ++it)
                if (want(*it)) {
                    found = *it;
                    messages_.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }
    json call(int id, const std::string& name, json args = json::array()) {
        send(json{{"id", id}, {"name", name}, {"args", args}});
        // After 10 s without a reply with that id, the result is the string "no answer" rather
        // than an empty optional.
        return wait_for([id](const json& m) { return m.contains("id") && m["id"] == id; }).value_or(json("no answer"));
    }
    void close() {
        if (conn_) mg_close_connection(conn_);
        conn_ = nullptr;
    }

private:
    static int on_data(mg_connection*, int flags, char* data, size_t size, void* user) {
        auto* self = static_cast<PageClient*>(user);
        // Non-text frames are dropped; returning 1 keeps the connection open.
        if ((flags & 0x0f) != MG_WEBSOCKET_OPCODE_TEXT) return 1;
        std::lock_guard guard(self->mutex_);
        // With exceptions off, invalid JSON is kept as a discarded value instead of throwing on
        // civetweb's thread.
        self->messages_.push_back(json::parse(std::string(data, size), nullptr, false));
        self->arrived_.notify_all();
        return 1;
    }
    static void on_close(const mg_connection*, void*) {}

    mg_connection* conn_ = nullptr;
    std::string error_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<json> messages_;
};

}  // namespace quallis::test
