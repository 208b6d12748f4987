/*
 * Parses a sectioned key–value settings text into sections whose keys are lower-cased and whose
 * values keep their raw text. "%(key)s" references are resolved only when a value is read. parse
 * gathers each entry's pieces, continuation lines included, and then joins them into Sections.
 * Each Section keeps entries in file order, with a positions map for keyed look-up. DEFAULT is
 * held apart in defaults_ and serves as the fallback for lookups and key lists. get runs resolve
 * over one shared Expansion and turns any ReferenceError into an unreadable IniValue, while
 * to_text writes everything back in a form parse reads again.
 */
#include "core/ini.h"

#include "core/text.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace quallis {
namespace {

// Nesting levels allowed in resolve, counted from 1 at get: a self-reference such as "a = %(a)s"
// recurses until depth 11 and then fails.
constexpr int max_reference_depth = 10;

// Drops trailing whitespace only; for all-whitespace text find_last_not_of gives npos and erase(0)
// leaves it empty.
std::string rstrip(std::string s) {
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    s.erase(e == std::string::npos ? 0 : e + 1);
    return s;
}

// Raised only while resolving references; get catches it and turns its message into an unreadable
// value.
struct ReferenceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// Lowers ASCII letters only, leaving every other byte unchanged; keys are compared after this,
// section names are not.
std::string IniFile::lower(std::string_view key) {
    std::string out(key);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

IniFile IniFile::parse(std::string_view text) {
    struct Entry {
        std::string key;
        std::vector<std::string> pieces;
    };
    struct RawSection {
        std::string name;
        std::vector<Entry> entries;
    };
    // current starts at none so a key line before any header is caught; defaults marks DEFAULT,
    // which has no slot in raw_sections.
    constexpr long none = -2, defaults = -1;
    std::vector<RawSection> raw_sections;
    RawSection raw_defaults{default_section, {}};
    long current = none;     // index into raw_sections, or defaults
    long entry = -1;         // index of the value being continued, or -1
    std::set<std::string> seen_sections;
    std::set<std::string> seen_keys;  // of the current section
    // Indent of the last key or header line; a following line indented further continues that
    // key's value.
    size_t indent_level = 0;
    // A malformed line is remembered rather than thrown at once, so a duplicate section or key
    // further on is thrown first; the first malformed line is thrown only after the loop.
    std::string first_error;
    int lineno = 0;

    auto section = [&]() -> RawSection& { return current == defaults ? raw_defaults : raw_sections[size_t(current)]; };

    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        ++lineno;
        const auto stripped = trim(line);
        const bool comment = !stripped.empty() && (stripped[0] == '#' || stripped[0] == ';');
        if (stripped.empty() || comment) {
            // Blank lines inside a continued value are kept; comments never are.
            if (!comment && entry >= 0) section().entries[size_t(entry)].pieces.emplace_back();
            continue;
        }
        const size_t cur_indent = line.find_first_not_of(" \t\r\n\f\v");
        // Continuation needs a key line before it and deeper indent: "a = x" followed by "  y"
        // gives pieces {"x", "y"}, read back as "x\ny".
        if (current != none && entry >= 0 && cur_indent > indent_level) {
            section().entries[size_t(entry)].pieces.emplace_back(stripped);
            continue;
        }
        indent_level = cur_indent;
        const auto close = stripped.rfind(']');
        // close > 1 rejects "[]"; the name runs to the last ']', so "[main] x" names section
        // "main".
        if (stripped[0] == '[' && close != std::string_view::npos && close > 1) {
            std::string name(stripped.substr(1, close - 1));
            if (name == default_section) {
                current = defaults;
            } else {
                if (!seen_sections.insert(name).second)
                    throw IniError("section [" + name + "] occurs twice (line " + std::to_string(lineno) + ")");
                raw_sections.push_back(RawSection{name, {}});
                current = long(raw_sections.size()) - 1;
            }
            seen_keys.clear();
            for (const auto& e : section().entries) seen_keys.insert(e.key);  // DEFAULT may open twice
            // A header ends any value being continued, so indented lines after it are read as key
            // lines.
            entry = -1;
            continue;
        }
        if (current == none)
            throw IniError("key line before the first section (line " + std::to_string(lineno) + ")");
        const auto delim = stripped.find_first_of("=:");
        const std::string key =
            delim == std::string_view::npos ? "" : lower(rstrip(std::string(stripped.substr(0, delim))));
        if (key.empty()) {
            if (first_error.empty())
                first_error = "line " + std::to_string(lineno) + " is neither a section, a key nor a comment";
            // Reset so indented lines after the bad one are not attached to the previous key.
            entry = -1;
            continue;
        }
        if (!seen_keys.insert(key).second)
            throw IniError("key '" + key + "' occurs twice in section [" + section().name + "] (line " +
                           std::to_string(lineno) + ")");
        section().entries.push_back(Entry{key, {std::string(trim(stripped.substr(delim + 1)))}});
        entry = long(section().entries.size()) - 1;
    }
    if (!first_error.empty()) throw IniError(first_error);

    // Pieces join with '\n' and the result is right-stripped, so blank lines kept at the end of a
    // continued value vanish: {"x", "y", ""} becomes "x\ny".
    auto join = [](const RawSection& rs) {
        Section s{rs.name, {}, {}};
        for (const auto& e : rs.entries) {
            std::string value;
            for (size_t i = 0; i < e.pieces.size(); ++i) {
                if (i) value += '\n';
                value += e.pieces[i];
            }
            s.entries.emplace_back(e.key, rstrip(value));
        }
        s.reindex();
        return s;
    };
    IniFile ini;
    ini.defaults_ = join(raw_defaults);
    for (const auto& rs : raw_sections) {
        // The index is taken before the push, so it is exactly where the Section lands in
        // sections_.
        ini.section_positions_.emplace(rs.name, ini.sections_.size());
        ini.sections_.push_back(join(rs));
    }
    return ini;
}

IniFile IniFile::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // exists with an error code also returns false when the check itself fails, so that case
        // reads as empty too; any other open failure throws.
        if (!std::filesystem::exists(file, ec)) return IniFile{};
        throw IniError("cannot open " + file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

// key must already be lower case; DEFAULT fallback is left to lookup.
const std::string* IniFile::Section::value(const std::string& key) const {
    const auto it = positions.find(key);
    return it == positions.end() ? nullptr : &entries[it->second].second;
}

void IniFile::Section::set(const std::string& key, std::string value) {
    // emplace records entries.size() as a new key's index, which is where emplace_back puts it; an
    // existing key keeps its index and only its value changes.
    const auto [it, added] = positions.emplace(key, entries.size());
    if (added)
        entries.emplace_back(key, std::move(value));
    else
        entries[it->second].second = std::move(value);
}

// Needed after any erase from entries, since every later entry's index shifts down by one.
void IniFile::Section::reindex() {
    positions.clear();
    for (size_t i = 0; i < entries.size(); ++i) positions.emplace(entries[i].first, i);
}

IniFile::Section* IniFile::find(std::string_view name) {
    // DEFAULT is held outside sections_ and section_positions_, so it is answered here; other
    // names match exactly, without lower-casing.
    if (name == default_section) return &defaults_;
    const auto it = section_positions_.find(std::string(name));
    return it == section_positions_.end() ? nullptr : &sections_[it->second];
}

const IniFile::Section* IniFile::find(std::string_view name) const {
    return const_cast<IniFile*>(this)->find(name);
}

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const auto& s : sections_) names.push_back(s.name);
    return names;
}

bool IniFile::has_section(std::string_view name) const {
    // find answers for DEFAULT too, so it is excluded explicitly.
    return name != default_section && find(name) != nullptr;
}

void IniFile::add_section(const std::string& name) {
    if (name == default_section || find(name)) throw IniError("section [" + name + "] exists already");
    section_positions_.emplace(name, sections_.size());
    sections_.push_back(Section{name, {}, {}});
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
    std::vector<std::string> out;
    const Section* s = find(section);
    if (!s) return out;
    for (const auto& entry : s->entries) out.push_back(entry.first);
    // DEFAULT lists only its own keys; for other sections DEFAULT keys they override are skipped,
    // so no key appears twice.
    if (s != &defaults_)
        for (const auto& entry : defaults_.entries)
            if (!s->value(entry.first)) out.push_back(entry.first);
    return out;
}

std::optional<std::string> IniFile::raw(std::string_view section, std::string_view key) const {
    const Section* s = find(section);
    if (!s) return std::nullopt;
    // Only this section is searched: a key inherited from DEFAULT gives nullopt here while get
    // finds it.
    const std::string* value = s->value(lower(key));
    if (!value) return std::nullopt;
    return *value;
}

const std::string* IniFile::lookup(const Section* section, const std::string& key) const {
    if (const std::string* value = section->value(key)) return value;
    return section != &defaults_ ? defaults_.value(key) : nullptr;
}

// The text a value expands to, with the work spent on it.
struct IniFile::Expansion {
    std::string text;
    // Counts every "%(key)s" expanded during one get, across all nesting levels.
    size_t references = 0;

    void append(std::string_view piece) {
        // Checked before appending, so text never grows past max_value_length.
        if (text.size() + piece.size() > max_value_length)
            throw ReferenceError("references expand beyond " + std::to_string(max_value_length) + " characters");
        text += piece;
    }
};

// Literal text goes out unchanged and "%%" becomes "%". Each "%(name)s" takes name's value from
// the section get was called for, falling back to DEFAULT, even when the referring value came from
// DEFAULT.
void IniFile::resolve(const Section* section, std::string_view rest, int depth, Expansion& out) const {
    if (depth > max_reference_depth) throw ReferenceError("references nested too deeply");
    while (!rest.empty()) {
        const auto p = rest.find('%');
        if (p == std::string_view::npos) {
            out.append(rest);
            return;
        }
        out.append(rest.substr(0, p));
        rest.remove_prefix(p);
        if (rest.size() >= 2 && rest[1] == '%') {
            out.append("%");
            rest.remove_prefix(2);
        } else if (rest.size() >= 2 && rest[1] == '(') {
            const auto close = rest.find(')');
            // close is found from the '%' at rest's start: close == 2 means an empty name as in
            // "%()s", and a character after ')' must exist and be 's'.
            if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's')
                throw ReferenceError("bad '%' reference in '" + std::string(rest) + "'");
            const std::string name = lower(rest.substr(2, close - 2));
            rest.remove_prefix(close + 2);
            // Grows on every reference at any depth, so a wide fan-out of short references stops
            // at max_references even while the text stays small.
            if (++out.references > max_references)
                throw ReferenceError("more than " + std::to_string(max_references) + " references to expand");
            const std::string* value = lookup(section, name);
            if (!value) throw ReferenceError("reference to missing key '" + name + "'");
            // A value without '%' is appended as is and costs no level; one with '%' is resolved a
            // level deeper so its references and "%%" are processed.
            if (value->find('%') != std::string::npos)
                resolve(section, *value, depth + 1, out);
            else
                out.append(*value);
        } else {
            throw ReferenceError("a single '%' must be written '%%'");
        }
    }
}

IniValue IniFile::get(std::string_view section, std::string_view key) const {
    const Section* s = find(section);
    if (!s) return {};
    const std::string* value = lookup(s, lower(key));
    if (!value) return {};
    try {
        Expansion out;
        // out is shared with every nested resolve, so both bounds cover the whole value.
        resolve(s, *value, 1, out);
        return {IniValue::State::present, std::move(out.text)};
    } catch (const ReferenceError& e) {
        return {IniValue::State::unreadable, e.what()};
    }
}

void IniFile::set(std::string_view section, std::string_view key, std::string value) {
    // DEFAULT passes find, so set can write there; the value is stored raw without a writable
    // check.
    Section* s = find(section);
    if (!s) throw IniError("no section [" + std::string(section) + "]");
    s->set(lower(key), std::move(value));
}

void IniFile::remove_key(std::string_view section, std::string_view key) {
    Section* s = find(section);
    // A missing section is not an error here, unlike in set.
    if (!s) return;
    const std::string k = lower(key);
    std::erase_if(s->entries, [&](const auto& e) { return e.first == k; });
    s->reindex();
}

// Inverse of the "%%" rule in resolve: "50%" becomes "50%%", which get reads back as "50%".
std::string IniFile::escaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

bool IniFile::writable(std::string_view value) {
    // Any reference name is accepted here; only the "%" syntax matters.
    size_t p = 0;
    while ((p = value.find('%', p)) != std::string_view::npos) {
        if (p + 1 < value.size() && value[p + 1] == '%') {
            p += 2;
            continue;
        }
        // Mirrors resolve's syntax without look-ups: "%%" and "%(x)s" pass, while "100%" or "%()s"
        // fails.
        if (p + 1 < value.size() && value[p + 1] == '(') {
            const auto close = value.find(')', p);
            if (close != std::string_view::npos && close > p + 2 && close + 1 < value.size() && value[close + 1] == 's') {
                p = close + 2;
                continue;
            }
        }
        return false;
    }
    return true;
}

std::string IniFile::to_text() const {
    std::string out;
    auto write = [&out](const Section& s) {
        out += "[" + s.name + "]\n";
        for (const auto& [key, value] : s.entries) {
            out += key + " = ";
            for (char c : value) {
                out += c;
                // A tab after each line break indents the rest of the value deeper than its key at
                // column 0, so parse reads it back as continuation: "x\ny" is written "x\n\ty".
                if (c == '\n') out += '\t';
            }
            out += '\n';
        }
        out += '\n';
    };
    // DEFAULT goes first and only when it holds entries; each section ends with a blank line.
    if (!defaults_.entries.empty()) write(defaults_);
    for (const auto& s : sections_) write(s);
    return out;
}

}  // namespace quallis
