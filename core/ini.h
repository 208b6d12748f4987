#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quallis {

// The whole file cannot be read (repeated section or key, a key line before the
// first section, a line that is neither section, key nor comment).
struct IniError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One value as read: absent (no section or key), unreadable (a "%" that is
// neither "%%" nor "%(key)s", or references that expand beyond the bounds
// below), or its text.
struct IniValue {
    enum class State { absent, unreadable, present };
    State state = State::absent;
    std::string text;  // the value when present, the reason when unreadable

    bool present() const { return state == State::present; }
};

// The settings-file dialect shared by config.cfg, tones.cfg, remote.cfg and
// redundant.cfg. Keys are held in lower case; values are kept as raw text and
// "%" references are resolved on reading, so keys nobody sets are written back
// exactly as they were.
class IniFile {
public:
    static constexpr const char* default_section = "DEFAULT";
    // A tone file may come from a server: a few bytes of nested "%(key)s"
    // references must not expand into gigabytes or billions of steps.
    static constexpr size_t max_value_length = 1 << 20;
    static constexpr size_t max_references = 10000;

    static IniFile parse(std::string_view text);
    // A missing file reads as an empty one.
    static IniFile load(const std::filesystem::path& file);

    // Section names in file order, without DEFAULT.
    std::vector<std::string> sections() const;
    bool has_section(std::string_view name) const;
    void add_section(const std::string& name);
    // Keys of a section in order, followed by DEFAULT keys it does not hold.
    std::vector<std::string> keys(std::string_view section) const;

    // The stored text of a key in this very section, without "%" processing.
    std::optional<std::string> raw(std::string_view section, std::string_view key) const;
    // The value with "%" references resolved, falling back to DEFAULT.
    IniValue get(std::string_view section, std::string_view key) const;

    // Sets a raw value; an existing key keeps its place, a new one goes last.
    // The section must exist.
    void set(std::string_view section, std::string_view key, std::string value);
    void remove_key(std::string_view section, std::string_view key);

    std::string to_text() const;

    // Whether a value can be written: every "%" is "%%" or "%(key)s".
    static bool writable(std::string_view value);
    // The raw text that reads back as `value`: every "%" doubled.
    static std::string escaped(std::string_view value);
    static std::string lower(std::string_view key);

private:
    // Keys in file order, with an index so a look-up does not scan them.
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::unordered_map<std::string, size_t> positions;

        const std::string* value(const std::string& key) const;
        void set(const std::string& key, std::string value);
        void reindex();
    };
    struct Expansion;
    Section* find(std::string_view name);
    const Section* find(std::string_view name) const;
    const std::string* lookup(const Section* section, const std::string& key) const;
    void resolve(const Section* section, std::string_view value, int depth, Expansion& out) const;

    Section defaults_{default_section, {}, {}};
    std::vector<Section> sections_;
    std::unordered_map<std::string, size_t> section_positions_;
};

}  // namespace quallis
