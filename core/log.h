#pragma once
#include <chrono>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quallis {

// Every line the program reports: to the console, and once the run's log file
// is started, appended to it (opened and closed per line, nothing held back).
class Logger {
public:
    explicit Logger(std::ostream& console);

    // From now on every line also goes to `file`; writes "Version: <version>" first.
    void start_file(std::filesystem::path file, std::string_view version);
    void write(std::string_view text);
    std::filesystem::path file() const;

private:
    std::ostream& console_;
    std::filesystem::path file_;
    bool file_failing_ = false;
    mutable std::mutex mutex_;
};

// "log_<YYYY>-<MM>-<DD>_<hh>_<mm>_<ss>_<microseconds>.txt" in local time; without
// the microseconds part when they are exactly 0.
std::string log_file_name(std::chrono::system_clock::time_point start);

// The whole log of this run, as the file holds it now.
std::string send_log_data(const Logger& log);

// A failure thrown by an operation, naming it, so the report can show where the
// failure happened one call level below the catcher.
struct Failure : std::runtime_error {
    Failure(std::string where, const std::string& message) : std::runtime_error(message), where(std::move(where)) {}
    std::string where;
};

// Logs one line: "ERROR in <operation>[ > <where>]: <kind>: <message>".
void report_error(Logger& log, std::string_view operation, const std::exception& error);
void report_error(Logger& log, std::string_view operation, std::exception_ptr error);

}  // namespace quallis
