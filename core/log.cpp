/*
 * Sends each reported line to the console and, once start_file has set a path, appends it to that
 * file, opening and closing it per line. All of this runs under one mutex, so lines from different
 * threads do not interleave. Also builds the timestamped log file name, reads the whole log back
 * as text, and formats exceptions into "ERROR in" lines, adding a Failure's where when it has one.
 */
#include "core/log.h"

#include <cxxabi.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <typeinfo>

namespace quallis {

Logger::Logger(std::ostream& console) : console_(console) {}

void Logger::start_file(std::filesystem::path file, std::string_view version) {
    {
        std::lock_guard lock(mutex_);
        file_ = std::move(file);
    }
    write("Version: " + std::string(version));
}

void Logger::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    console_ << text << '\n';
    console_.flush();
    if (file_.empty()) return;
    std::ofstream out(file_, std::ios::app | std::ios::binary);
    out << text << '\n';
    out.close();
    // Checked after close so a failure while flushing the line counts too.
    const bool failed = !out;
    // A log file that cannot be written never stops the program; say so once
    // on the console each time writing starts to fail.
    if (failed && !file_failing_) console_ << "log file " << file_.string() << " cannot be written" << std::endl;
    // Cleared on the next success, so a later failure is announced again.
    file_failing_ = failed;
}

std::filesystem::path Logger::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

std::string log_file_name(std::chrono::system_clock::time_point start) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(start);
    // The part below whole seconds: 12:00:00.250000 gives micros 250000 and a name ending
    // "_12_00_00_250000.txt".
    const auto micros = duration_cast<microseconds>(start - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "log_%Y-%m-%d_%H_%M_%S", &tm);
    std::string name = buf;
    if (micros != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, "_%06lld", static_cast<long long>(micros));
        name += frac;
    }
    return name + ".txt";
}

std::string send_log_data(const Logger& log) {
    std::ifstream in(log.file(), std::ios::binary);
    std::ostringstream text;
    // Before start_file the path is empty, the stream fails and the result is an empty string.
    if (in) text << in.rdbuf();
    return text.str();
}

namespace {

std::string kind_of(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    // Falls back to the mangled name when demangling fails; cutting after the last "::" turns
    // std::runtime_error into runtime_error.
    std::string kind = status == 0 && name ? name.get() : mangled;
    if (const auto colon = kind.rfind("::"); colon != std::string::npos) kind.erase(0, colon + 2);
    return kind;
}

}  // namespace

void report_error(Logger& log, std::string_view operation, const std::exception& error) {
    std::string line = "ERROR in " + std::string(operation);
    if (const auto* failure = dynamic_cast<const Failure*>(&error); failure && !failure->where.empty())
        line += " > " + failure->where;
    line += ": " + kind_of(error) + ": " + error.what();
    log.write(line);
}

void report_error(Logger& log, std::string_view operation, std::exception_ptr error) {
    try {
        // Rethrown only to recover the exception's type; anything not derived from std::exception
        // gets a line without kind or message.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        report_error(log, operation, e);
    } catch (...) {
        log.write("ERROR in " + std::string(operation) + ": unknown failure");
    }
}

}  // namespace quallis
