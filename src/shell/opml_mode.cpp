// --import-opml FILE and --export-opml: the feeds file to and from the
// subscription lists of feed readers.
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/credentials.h"
#include "common/file.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/sys.h"
#include "config/feeds_file.h"
#include "config/json_reader.h"
#include "readers/opml.h"
#include "shell/run_modes.h"

namespace tarnwick {

namespace {

// The offset of the ']' closing the array whose '[' is at open. REQUIRES:
// text is valid JSON.
size_t array_end(std::string_view text, size_t open) {
    // Counts each '[' and '{' as one level deeper, so nested objects and arrays in the list are
    // passed over. The ']' or '}' that brings the depth back to zero is the answer. With no such
    // close, text.size() is returned.
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        char c = text[i];
        // Strings are skipped whole, and a backslash also skips the character after it, so
        // brackets and escaped quotes inside a URL or label never change the depth.
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return i;
        }
    }
    return text.size();
}

// One entry on one line after the indent, e.g. {"url": "u", "label": "t"}. An empty title leaves
// out the label key.
std::string feed_json(const OpmlFeed& f, std::string_view indent) {
    std::string out(indent);
    out += "{\"url\": ";
    append_json_string(out, f.url);
    if (!f.title.empty()) {
        out += ", \"label\": ";
        append_json_string(out, f.title);
    }
    out += '}';
    return out;
}

}  // namespace

// With no current text, a new file is built; no feeds gives {"feeds": []} over three lines.
Result<std::string> add_feeds_to_text(const std::optional<std::string>& text, const std::vector<OpmlFeed>& feeds) {
    if (!text) {
        std::string out = "{\n  \"feeds\": [";
        for (size_t i = 0; i < feeds.size(); ++i) out += (i ? ",\n" : "\n") + feed_json(feeds[i], "    ");
        out += feeds.empty() ? "]\n}\n" : "\n  ]\n}\n";
        return out;
    }
    // Nothing to add hands back the text byte for byte.
    if (feeds.empty()) return *text;
    // Everything else stays as written: the new entries go in before the
    // list's closing bracket.
    json::Value doc = TRY(json::parse(*text));
    const json::Value* list = doc.kind == json::Kind::Object ? doc.find("feeds") : nullptr;
    if (list == nullptr || list->kind != json::Kind::Array) return fail("the feeds file has no list \"feeds\"");
    // list->offset is the list's '['; the text has just parsed, so array_end's precondition holds.
    size_t end = array_end(*text, list->offset);
    std::string added;
    for (size_t i = 0; i < feeds.size(); ++i)
        added += (i > 0 || !list->items.empty() ? ",\n" : "\n") + feed_json(feeds[i], "    ");
    // Blanks before ']' are dropped, so the new entries follow the last one directly. Example: for
    // [\n  ], last steps back to just after '[' and the result reads [\n    {...}\n  ].
    size_t last = end;
    while (last > list->offset + 1 && (*text)[last - 1] <= ' ') --last;  // after the last entry
    return text->substr(0, last) + added + "\n  " + text->substr(end);
}

int run_import_opml(const Settings& settings, const std::string& opml_path) {
    auto opml_bytes = read_file_if_exists(opml_path);
    if (!opml_bytes) return fatal(Error("reading " + opml_path, std::move(opml_bytes).error()));
    // A missing OPML file is an error, while a missing feeds file below just starts a new one.
    if (!*opml_bytes) return fatal(Error("reading " + opml_path, Error("no such file")));
    auto found = read_opml(**opml_bytes);
    if (!found) return fatal(Error("reading " + opml_path, std::move(found).error()));

    auto current = read_file_if_exists(settings.feeds_file);
    if (!current) return fatal(Error("reading " + settings.feeds_file, std::move(current).error()));
    // Matching is by exact URL text only; labels play no part.
    std::set<std::string, std::less<>> present;
    if (*current) {
        auto parsed = parse_feeds_file(**current);
        if (!parsed) return fatal(Error("parsing " + settings.feeds_file, std::move(parsed).error()));
        for (const Feed& f : parsed->feeds) present.insert(f.url);
    }
    std::vector<OpmlFeed> added;
    size_t skipped = 0;
    for (OpmlFeed& f : *found) {
        if (present.contains(f.url)) {
            ++skipped;
            // URLs are printed masked, since they may carry credentials.
            std::printf("skipped (already present): %s\n", mask_url_credentials(f.url).c_str());
        } else {
            std::printf("added: %s\n", mask_url_credentials(f.url).c_str());
            added.push_back(std::move(f));
        }
    }
    auto text = add_feeds_to_text(*current, added);
    if (!text) return fatal(Error("adding to " + settings.feeds_file, std::move(text).error()));
    // The result must read as the service reads it before it replaces the file.
    if (auto check = parse_feeds_file(*text); !check)
        return fatal(Error("the feeds file would not read after the import", std::move(check).error()));
    // The file is written only when something was added. An import of nothing leaves the file, or
    // its absence, untouched, even though its text was built and checked.
    if (!added.empty()) {
        if (auto written =
                write_file_atomically(settings.feeds_file, *text, 0640, "feeds file", LinkAtPath::WriteTarget);
            !written)
            return fatal(written.error());
    }
    std::printf("%zu added, %zu skipped (already in %s)\n", added.size(), skipped, settings.feeds_file.c_str());
    std::fflush(stdout);
    return 0;
}

int run_export_opml(const std::vector<Feed>& feeds) {
    std::vector<OpmlFeed> list;
    // A missing label becomes an empty title, which feed_json turns back into no label on a later
    // import.
    for (const Feed& f : feeds) list.push_back({f.url, f.label.value_or("")});
    std::fputs(write_opml(list, "tarnwick feeds").c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tarnwick
