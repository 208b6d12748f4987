/*
 * Runs operator hook commands through the shell after filling in placeholders so that each value
 * arrives as literal text. substitute_one walks the command with a QuoteTracker, which keeps a
 * stack of the quoting contexts the shell would be in. At each placeholder, quoted_for picks the
 * escaping for the innermost context and then adds one more layer for each enclosing backtick.
 * run_hook starts the finished line without waiting for it.
 */
#include "alert/hooks.h"

#include <algorithm>
#include <vector>

namespace quallis {
namespace {

// Where the shell's reader stands at some point of a command line.
enum class ShellContext { plain, single_quoted, double_quoted, paren_substitution, backtick_substitution };

// Follows POSIX sh quoting through a command line, one character at a time.
class QuoteTracker {
public:
    // The stack is never empty: a pop happens only when the top is the context being closed, so
    // the initial plain entry stays.
    ShellContext current() const { return stack_.back(); }
    // Counts every enclosing backtick level, not only the innermost, because each level strips one
    // backslash layer.
    int backtick_depth() const { return int(std::count(stack_.begin(), stack_.end(), ShellContext::backtick_substitution)); }

    // Moves past the character at `text[i]`; returns how many characters it took.
    size_t step(const std::string& text, size_t i) {
        const char c = text[i];
        const bool has_next = i + 1 < text.size();
        switch (current()) {
            case ShellContext::single_quoted:
                if (c == '\'') stack_.pop_back();
                return 1;
            case ShellContext::double_quoted:
                // Inside double quotes a backslash takes the next character with it, so \" does
                // not close the quote; at the very end it takes only itself.
                if (c == '\\') return has_next ? 2 : 1;
                if (c == '"') stack_.pop_back();
                else if (c == '`') stack_.push_back(ShellContext::backtick_substitution);
                else if (c == '$' && has_next && text[i + 1] == '(') return push(ShellContext::paren_substitution, 2);
                return 1;
            default:  // plain text and the commands inside substitutions
                if (c == '\\') return has_next ? 2 : 1;
                if (c == '\'') return push(ShellContext::single_quoted, 1);
                if (c == '"') return push(ShellContext::double_quoted, 1);
                if (c == '`') {
                    // A backtick closes the innermost context only when that is a backtick
                    // substitution; otherwise it opens a new one.
                    if (current() == ShellContext::backtick_substitution) stack_.pop_back();
                    else stack_.push_back(ShellContext::backtick_substitution);
                    return 1;
                }
                if (c == '$' && has_next && text[i + 1] == '(') return push(ShellContext::paren_substitution, 2);
                // Parentheses inside $( ... ) nest; the one that matches closes it.
                if (c == '(' && current() == ShellContext::paren_substitution) return push(ShellContext::paren_substitution, 1);
                if (c == ')' && current() == ShellContext::paren_substitution) stack_.pop_back();
                return 1;
        }
    }

private:
    size_t push(ShellContext context, size_t taken) {
        stack_.push_back(context);
        return taken;
    }
    std::vector<ShellContext> stack_{ShellContext::plain};
};

std::string escaped_with_backslash(const std::string& value, std::string_view specials) {
    std::string out;
    for (char c : value) {
        if (specials.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Each ' becomes '\'' (close the quote, an escaped quote, reopen), so it's inside '...' becomes
// it'\''s.
std::string replace_single_quotes(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\'') out.append("'\\''");
        else out += c;
    }
    return out;
}

// Example at backtick depth 1 in plain text: a\b becomes 'a\b', then 'a\\b', which the shell
// reduces back to 'a\b' before running the inner command.
std::string quoted_for(const QuoteTracker& at, const std::string& value) {
    std::string out;
    switch (at.current()) {
        case ShellContext::single_quoted: out = replace_single_quotes(value); break;
        case ShellContext::double_quoted: out = escaped_with_backslash(value, "\\$`\""); break;
        // Plain text and the inside of substitutions: the value becomes one single-quoted word, so
        // a b;c becomes 'a b;c'.
        default:
            // Built by appending: GCC 12 warns falsely (-Wrestrict) on a chain of string "+".
            out.append("'").append(replace_single_quotes(value)).append("'");
            break;
    }
    // Inside `...` the shell first takes one backslash off \\ \` \$.
    for (int level = at.backtick_depth(); level > 0; --level) out = escaped_with_backslash(out, "\\`$");
    return out;
}

void substitute_one(std::string& command, const std::string& token, const std::string& value) {
    QuoteTracker tracker;
    for (size_t i = 0; i < command.size();) {
        // Tokens are matched at every position the tracker reaches, inside quotes and
        // substitutions too, so each one gets the quoting of the place where it sits.
        if (command.compare(i, token.size(), token) == 0) {
            // The quoted value leaves the reader where it found it.
            const std::string quoted = quoted_for(tracker, value);
            command.replace(i, token.size(), quoted);
            // Jumping past the inserted text means a value that contains this same token is not
            // replaced again in this pass.
            i += quoted.size();
            continue;
        }
        i += tracker.step(command, i);
    }
}

}  // namespace

// Each placeholder gets a fresh scan of the command as the previous ones left it, in the order
// [d], [mp3], [amr], [wav], [t].
std::string substitute_for_shell(std::string command, const PlaceholderValues& values) {
    for_each_placeholder(values,
                         [&](const std::string& token, const std::string& value) { substitute_one(command, token, value); });
    return command;
}

bool run_hook(Context& ctx, const std::string& which, const std::string& command, const PlaceholderValues& values) {
    // An empty command returns true, the same as a hook that started.
    if (command.empty()) return true;
    const std::string line = substitute_for_shell(command, values);
    // The result only tells whether the command started, not how it ended.
    if (!ctx.seams.processes.start_shell(line, ctx.workdir.string())) {
        report_error(ctx.log, which, Failure("start_shell", "the command could not be started"));
        return false;
    }
    return true;
}

}  // namespace quallis
