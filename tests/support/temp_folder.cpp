/*
 * Makes a scratch folder with mkdtemp and removes it, with all its contents, on destruction, plus
 * small helpers that read and write whole files and capture command output.
 */
#include "support/temp_folder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quallis::test {

TempFolder::TempFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "quallis-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why templ must be a writable string.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& file) {
    // Binary mode returns the bytes unchanged; a file that cannot be opened reads as "".
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace quallis::test
