#include "shell/dotenv.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "common/sys.h"
#include "common/text.h"
#include "shell/environment.h"

namespace tarnwick {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Index just past the line that holds position p (past its '\n').
size_t next_line(std::string_view text, size_t p) {
    size_t nl = text.find('\n', p);
    return nl == std::string_view::npos ? text.size() : nl + 1;
}

// The line content from p to its end, without the line break (LF or CR LF).
std::string_view rest_of_line(std::string_view text, size_t p) {
    size_t nl = text.find('\n', p);
    std::string_view rest = text.substr(p, (nl == std::string_view::npos ? text.size() : nl) - p);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    return rest;
}

// After a closing quote only blanks and a comment may follow.
bool only_comment_follows(std::string_view rest) {
    rest = trim_blanks(rest);
    return rest.empty() || rest.front() == '#';
}

struct Parsed {
    bool assignment = false;  // false: blank, comment or malformed
    std::string name;
    std::string value;
    size_t next = 0;  // where the next line starts
};

// A quoted value read from its opening quote: the decoded text
// (std::nullopt when unterminated or followed by more than a comment) and
// where the next line starts.
struct QuotedValue {
    std::optional<std::string> text;
    size_t next = 0;
};

// Ends a quoted value whose closing quote is at close.
QuotedValue close_quoted(std::string_view text, size_t close, std::string decoded) {
    QuotedValue out{std::nullopt, next_line(text, close + 1)};
    if (only_comment_follows(rest_of_line(text, close + 1))) out.text = std::move(decoded);
    return out;
}

// 'text': taken as written, line breaks included.
QuotedValue single_quoted(std::string_view text, size_t open) {
    size_t close = text.find('\'', open + 1);
    if (close == std::string_view::npos) return {std::nullopt, next_line(text, open)};
    return close_quoted(text, close, std::string(text.substr(open + 1, close - open - 1)));
}

// "text": \n, \t, \\ and \" decoded, other escapes kept; may span lines.
QuotedValue double_quoted(std::string_view text, size_t open) {
    std::string decoded;
    for (size_t p = open + 1; p < text.size();) {
        char c = text[p];
        if (c == '"') return close_quoted(text, p, std::move(decoded));
        if (c == '\\' && p + 1 < text.size()) {
            char e = text[p + 1];
            switch (e) {
                case 'n': decoded += '\n'; break;
                case 't': decoded += '\t'; break;
                case '\\': decoded += '\\'; break;
                case '"': decoded += '"'; break;
                default: decoded += '\\'; decoded += e;
            }
            p += 2;
            continue;
        }
        // A CR LF line break inside the quotes counts as one LF.
        if (!(c == '\r' && p + 1 < text.size() && text[p + 1] == '\n')) decoded += c;
        ++p;
    }
    return {std::nullopt, next_line(text, open)};  // unterminated
}

// An unquoted value: up to a comment, which starts at a '#' after a blank.
std::string bare_value(std::string_view raw) {
    for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '#' && is_blank(raw[i - 1])) {
            raw = raw.substr(0, i);
            break;
        }
    }
    return std::string(trim_blanks(raw));
}

// Reads the entry that starts at line_start; a quoted value may run over
// several lines, so the entry says where the next one starts.
Parsed parse_entry(std::string_view text, size_t line_start) {
    Parsed out;
    out.next = next_line(text, line_start);
    std::string_view line = trim_blanks(rest_of_line(text, line_start));
    if (line.empty() || line.front() == '#') return out;
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim_blanks(line.substr(6));

    size_t k = 0;
    if (k == line.size() || !is_name_start(line[k])) return out;
    while (k < line.size() && is_name_char(line[k])) ++k;
    std::string_view name = line.substr(0, k);
    while (k < line.size() && is_blank(line[k])) ++k;
    if (k == line.size() || line[k] != '=') return out;
    ++k;
    std::string_view raw = line.substr(k);  // the value with its leading blanks
    std::string_view value = trim_blanks(raw);
    // Absolute position of the value's first character in text.
    const size_t value_pos = static_cast<size_t>(value.data() - text.data());

    std::string decoded;
    if (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
        QuotedValue quoted = value.front() == '\'' ? single_quoted(text, value_pos) : double_quoted(text, value_pos);
        // A closed quote ends its entry even when it is malformed; an
        // unterminated one spoils only its own line.
        out.next = quoted.next;
        if (!quoted.text) return out;
        decoded = std::move(*quoted.text);
    } else {
        decoded = bare_value(raw);
    }
    // The environment cannot hold a NUL byte.
    if (decoded.find('\0') != std::string::npos) return out;
    out.assignment = true;
    out.name.assign(name);
    out.value = std::move(decoded);
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t p = 0;
    while (p < text.size()) {
        Parsed entry = parse_entry(text, p);
        if (entry.assignment) out.emplace_back(std::move(entry.name), std::move(entry.value));
        p = entry.next;
    }
    return out;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    std::error_code ec;
    std::filesystem::path dir = start;
    for (;;) {
        std::filesystem::path candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        std::filesystem::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

void load_dotenv() {
    // A packaged service takes its settings from its unit alone: a stray
    // .env above its working directory must not change them.
    if (env_flag(kNoDotenvVariable, false)) return;
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return;
    std::optional<std::filesystem::path> file = find_dotenv(cwd);
    if (!file) return;
    auto text = read_file_if_exists(file->string());
    if (!text || !*text) return;
    for (const auto& [name, value] : parse_dotenv(**text))
        ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

}  // namespace tarnwick
