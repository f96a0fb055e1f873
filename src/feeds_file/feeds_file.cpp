/*
 * Reads the feeds file, a JSON object with a required "feeds" array plus an optional watchlist and
 * watch interval, into FeedsFile, and fingerprints single feeds. parse_feeds_file parses the text
 * to a tree, then read_document hands each array element to read_feed or read_watch, which pass
 * nested objects on to read_page_watch and read_digest_section. Each reader first records keys
 * outside its known list in the shared FeedsFile, with a near_miss hint, then converts the known
 * keys through the Mapper; the first failing conversion or missing required key ends the whole
 * parse. describe_unknown_keys turns the recorded keys into one line, and feed_fingerprint hashes
 * a feed's settings.
 */
#include "feeds_file/feeds_file.h"

#include <algorithm>

#include "common/credentials.h"
#include "common/sys.h"
#include "common/text.h"
#include "feeds_file/json_reader.h"

namespace tarnwick {

namespace {

using json::Kind;
using json::Mapper;
using json::Value;

// Known keys per object kind, matched exactly by note_unknown; near_miss compares lowered text
// against them, which works because every entry is lower case.
const std::vector<std::string_view> kFeedsFileKeys = {"feeds", "watchlist", "watch_interval_hours"};
const std::vector<std::string_view> kFeedKeys = {
    "url",          "label",           "webhook",           "dedup",          "include_categories",
    "exclude_categories",   "max_age_days",    "include_titles",    "exclude_titles", "include_text",
    "exclude_text", "body_chars",      "enabled",           "max_burst",      "note",
    "dedup_group",  "page_watch",      "expand_headlines",  "digest_sections", "digest_max_chars",
    "digest_item_chars",
};
const std::vector<std::string_view> kPageWatchKeys = {"headings", "link_prefix", "link_exclude"};
const std::vector<std::string_view> kDigestSectionKeys = {"name", "require", "summary_after", "exclude"};
const std::vector<std::string_view> kWatchKeys = {"label", "site", "notes", "candidates"};

// Records the keys of object that known does not list: the first
// kUnknownKeysKept of the file with their hints, the others only counted
// (a file of a million stray keys costs no more than a file of twenty).
void note_unknown(const Value& object, const std::vector<std::string_view>& known, const std::string& place,
                  FeedsFile& file) {
    for (const json::Member& member : object.members) {
        if (std::find(known.begin(), known.end(), member.key) != known.end()) continue;
        // The count grows for every unknown key, kept or not; the key is stored with its hint only
        // while the count is within kUnknownKeysKept.
        if (++file.unknown_key_count > kUnknownKeysKept) continue;
        file.unknown_keys.push_back(UnknownKey{place, json::shown_text(member.key), near_miss(member.key, known)});
    }
}

// Optimal string alignment distance (Levenshtein plus swaps of neighbours).
size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; row and
    // column 0 cost one insertion or deletion per character.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of two neighbours costs 1: "lable" against "label" ends in "le" versus "el",
            // giving 1 where plain Levenshtein gives 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Null stands for a missing key in the fields that allow it.
Result<std::optional<std::string>> optional_string(const Mapper& m, const Value& v) {
    // A value of any kind other than null goes through the Mapper's converter, and its error is
    // passed on through TRY.
    if (v.kind == Kind::Null) return std::optional<std::string>();
    return std::optional<std::string>(TRY(m.string(v)));
}

Result<std::optional<uint64_t>> optional_u64(const Mapper& m, const Value& v) {
    if (v.kind == Kind::Null) return std::optional<uint64_t>();
    return std::optional<uint64_t>(TRY(m.u64(v)));
}

Result<std::optional<int64_t>> optional_i64(const Mapper& m, const Value& v) {
    if (v.kind == Kind::Null) return std::optional<int64_t>();
    return std::optional<int64_t>(TRY(m.i64(v)));
}

Result<DedupMode> read_dedup(const Mapper& m, const Value& v) {
    constexpr std::string_view kAccepted = "`guid` or `guid+date`";
    // A non-string is a type error; any other string is reported as an unknown variant at the
    // value's offset, naming both accepted spellings.
    if (v.kind != Kind::String) return fail(m.invalid_type(v, kAccepted));
    if (v.text == "guid") return DedupMode::Guid;
    if (v.text == "guid+date") return DedupMode::GuidDate;
    std::string message = "unknown variant `" + json::shown_text(v.text) + "`, expected ";
    message += kAccepted;
    return fail(m.error_at(v.offset, message));
}

Result<PageWatch> read_page_watch(const Mapper& m, const Value& v, const std::string& place,
                                  FeedsFile& file) {
    TRY(m.check_record(v, "struct PageWatch"));
    // Unknown keys are recorded before any field is read, so they are listed for this object even
    // when a later field fails.
    note_unknown(v, kPageWatchKeys, place, file);
    PageWatch p;
    for (const json::Member& f : v.members) {
        if (f.key == "headings") p.headings = TRY(m.strings(f.value));
        else if (f.key == "link_prefix") p.link_prefix = TRY(optional_string(m, f.value));
        else if (f.key == "link_exclude") p.link_exclude = TRY(m.strings(f.value));
    }
    return p;
}

Result<DigestSection> read_digest_section(const Mapper& m, const Value& v, const std::string& place,
                                          FeedsFile& file) {
    TRY(m.check_record(v, "struct DigestSection"));
    note_unknown(v, kDigestSectionKeys, place, file);
    DigestSection s;
    bool has_name = false;
    for (const json::Member& f : v.members) {
        if (f.key == "name") {
            s.name = TRY(m.string(f.value));
            has_name = true;
        } else if (f.key == "require") {
            s.require = TRY(optional_string(m, f.value));
        } else if (f.key == "summary_after") {
            s.summary_after = TRY(optional_string(m, f.value));
        } else if (f.key == "exclude") {
            s.exclude = TRY(m.strings(f.value));
        }
    }
    // name is the only required key of a section; require and summary_after also accept null.
    if (!has_name) return fail(m.missing_field(v, "name"));
    return s;
}

// A feed is named by its label when it has one (a text, as the file gives
// it), else by its index.
std::string feed_place(const Value& v, size_t index) {
    const Value* label = v.find("label");
    if (label != nullptr && label->kind == Kind::String) return "feed '" + json::shown_text(label->text) + "'";
    return "feeds[" + std::to_string(index) + "]";
}

Result<Feed> read_feed(const Mapper& m, const Value& v, size_t index, FeedsFile& file) {
    TRY(m.check_record(v, "struct Feed"));
    // Taken from the raw label, so errors and unknown keys of this feed are placed by it even
    // though the label is only checked in the loop.
    const std::string place = feed_place(v, index);
    note_unknown(v, kFeedKeys, place, file);
    Feed feed;
    bool has_url = false;
    for (const json::Member& f : v.members) {
        const std::string& k = f.key;
        const Value& x = f.value;
        if (k == "url") {
            feed.url = TRY(m.string(x));
            has_url = true;
        } else if (k == "label") {
            feed.label = TRY(optional_string(m, x));
        } else if (k == "webhook") {
            feed.webhook = TRY(optional_string(m, x));
        } else if (k == "dedup") {
            feed.dedup = TRY(read_dedup(m, x));
        } else if (k == "include_categories") {
            feed.include_categories = TRY(m.strings(x));
        } else if (k == "exclude_categories") {
            feed.exclude_categories = TRY(m.strings(x));
        } else if (k == "max_age_days") {
            feed.max_age_days = TRY(optional_i64(m, x));
        } else if (k == "include_titles") {
            feed.include_titles = TRY(m.strings(x));
        } else if (k == "exclude_titles") {
            feed.exclude_titles = TRY(m.strings(x));
        } else if (k == "include_text") {
            feed.include_text = TRY(m.strings(x));
        } else if (k == "exclude_text") {
            feed.exclude_text = TRY(m.strings(x));
        } else if (k == "body_chars") {
            feed.body_chars = TRY(optional_u64(m, x));
        } else if (k == "enabled") {
            feed.enabled = TRY(m.boolean(x));
        } else if (k == "max_burst") {
            feed.max_burst = TRY(optional_u64(m, x));
        } else if (k == "note") {
            feed.note = TRY(optional_string(m, x));
        } else if (k == "dedup_group") {
            feed.dedup_group = TRY(optional_string(m, x));
        } else if (k == "page_watch") {
            // null clears page_watch, as leaving the key out would; its unknown keys are placed
            // as, for example, "feed 'News' page_watch".
            if (x.kind == Kind::Null)
                feed.page_watch.reset();
            else
                feed.page_watch = TRY(read_page_watch(m, x, place + " page_watch", file));
        } else if (k == "expand_headlines") {
            feed.expand_headlines = TRY(m.boolean(x));
        } else if (k == "digest_sections") {
            // Each section carries its index in its place, as in "feeds[2] digest_sections[0]";
            // the first failing section fails the whole file.
            if (x.kind != Kind::Array) return fail(m.invalid_type(x, "a sequence"));
            feed.digest_sections.reserve(x.items.size());
            for (size_t i = 0; i < x.items.size(); ++i)
                feed.digest_sections.push_back(TRY(read_digest_section(
                    m, x.items[i], place + " digest_sections[" + std::to_string(i) + "]", file)));
        } else if (k == "digest_max_chars") {
            feed.digest_max_chars = TRY(m.u64(x));
        } else if (k == "digest_item_chars") {
            feed.digest_item_chars = TRY(m.u64(x));
        } else if (k == "thread") {
            feed.thread = TRY(optional_string(m, x));
        }
    }
    // url is the only required feed key; every other field keeps what a new Feed holds.
    if (!has_url) return fail(m.missing_field(v, "url"));
    return feed;
}

Result<Watch> read_watch(const Mapper& m, const Value& v, size_t index, FeedsFile& file) {
    TRY(m.check_record(v, "struct Watch"));
    note_unknown(v, kWatchKeys, "watchlist[" + std::to_string(index) + "]", file);
    Watch w;
    bool has_label = false;
    bool has_site = false;
    for (const json::Member& f : v.members) {
        if (f.key == "label") {
            w.label = TRY(m.string(f.value));
            has_label = true;
        } else if (f.key == "site") {
            w.site = TRY(m.string(f.value));
            has_site = true;
        } else if (f.key == "notes") {
            w.notes = TRY(optional_string(m, f.value));
        } else if (f.key == "candidates") {
            w.candidates = TRY(m.strings(f.value));
        }
    }
    // Both label and site are required; label is checked first, so a watch lacking both reports
    // label.
    if (!has_label) return fail(m.missing_field(v, "label"));
    if (!has_site) return fail(m.missing_field(v, "site"));
    return w;
}

Result<FeedsFile> read_document(const Mapper& m, const Value& v) {
    TRY(m.check_record(v, "struct FeedsFile"));
    FeedsFile file;
    // FeedsFile is filled in place, so every nested reader adds its unknown keys to this one list,
    // starting with the top level.
    note_unknown(v, kFeedsFileKeys, "top level", file);
    bool has_feeds = false;
    for (const json::Member& f : v.members) {
        const Value& x = f.value;
        if (f.key == "feeds") {
            if (x.kind != Kind::Array) return fail(m.invalid_type(x, "a sequence"));
            file.feeds.reserve(x.items.size());
            for (size_t i = 0; i < x.items.size(); ++i)
                file.feeds.push_back(TRY(read_feed(m, x.items[i], i, file)));
            has_feeds = true;
        } else if (f.key == "watchlist") {
            if (x.kind != Kind::Array) return fail(m.invalid_type(x, "a sequence"));
            file.watchlist.reserve(x.items.size());
            for (size_t i = 0; i < x.items.size(); ++i)
                file.watchlist.push_back(TRY(read_watch(m, x.items[i], i, file)));
        } else if (f.key == "watch_interval_hours") {
            file.watch_interval_hours = TRY(m.u64(x));
        }
    }
    // "feeds" must be present, even as an empty array, while "watchlist" and
    // "watch_interval_hours" may be left out.
    if (!has_feeds) return fail(m.missing_field(v, "feeds"));
    return file;
}

}  // namespace

Result<FeedsFile> parse_feeds_file(std::string_view text) {
    Value root = TRY(json::parse(text));
    // The Mapper is given the text so that errors such as error_at can point at a value's offset
    // in it.
    return read_document(Mapper(text), root);
}

std::string describe_unknown_keys(const FeedsFile& file) {
    std::string out;
    // Joins kept keys with "; ", for example "top level: feds (did you mean feeds?)"; when more
    // keys were counted than kept, "; and N more" follows.
    for (const UnknownKey& k : file.unknown_keys) {
        if (!out.empty()) out += "; ";
        out += k.place + ": " + k.key;
        if (k.meant) out += " (did you mean " + *k.meant + "?)";
    }
    if (file.unknown_key_count > file.unknown_keys.size())
        out += "; and " + std::to_string(file.unknown_key_count - file.unknown_keys.size()) + " more";
    return out;
}

std::optional<std::string> near_miss(std::string_view text, const std::vector<std::string_view>& known) {
    // Beyond this no key is near anything; also bounds the work per key.
    if (text.size() > 64) return std::nullopt;
    // Lowered, so a key written "Label" reaches distance 0 from "label" and is suggested.
    const std::string lowered = ascii_lower(text);
    std::optional<std::string> best;
    size_t best_distance = 0;
    for (std::string_view candidate : known) {
        // Keys of up to four characters allow one edit, longer ones two; the length gap alone
        // already rules out a candidate beyond that limit.
        const size_t limit = candidate.size() <= 4 ? 1 : 2;
        const size_t longer = std::max(lowered.size(), candidate.size());
        if (longer - std::min(lowered.size(), candidate.size()) > limit) continue;
        const size_t distance = edit_distance(lowered, candidate);
        // Only a strictly smaller distance replaces best, so ties keep the earlier candidate.
        // Example: "weebhook" against "webhook" has limit 2 and distance 1, giving "webhook".
        if (distance > limit || (best && distance >= best_distance)) continue;
        best = std::string(candidate);
        best_distance = distance;
    }
    return best;
}

std::pair<std::vector<Watch>, uint64_t> read_watchlist(const FeedsFile& file) {
    // An interval of 0 hours is raised to 1.
    return {file.watchlist, std::max<uint64_t>(file.watch_interval_hours, 1)};
}

std::string display_name(const Feed& feed) { return feed.label ? *feed.label : mask_url_credentials(feed.url); }

// The reference points into feed or into default_webhook, so it stays valid only while that
// argument lives.
const std::string& target_webhook(const Feed& feed, const std::string& default_webhook) {
    return feed.webhook ? *feed.webhook : default_webhook;
}

}  // namespace tarnwick

namespace tarnwick {

namespace {

// 64-bit FNV-1a over each value's bytes, every value preceded by a tag and
// its length so that neighbouring fields cannot run into each other.
class Digest {
public:
    // Length first, then the bytes, so ("ab", "c") and ("a", "bc") hash differently.
    void bytes(std::string_view s) {
        number(s.size());
        for (unsigned char c : s) mix(c);
    }
    void number(uint64_t v) {
        // Always eight bytes, lowest first, so every count and flag takes the same width.
        for (int i = 0; i < 8; ++i, v >>= 8) mix(static_cast<unsigned char>(v & 0xFF));
    }
    void text(const std::optional<std::string>& s) {
        // A presence byte comes first, so nullopt (0) and an empty string (1, then length 0)
        // differ.
        mix(s ? 1 : 0);
        if (s) bytes(*s);
    }
    void list(const std::vector<std::string>& v) {
        number(v.size());
        for (const std::string& s : v) bytes(s);
    }
    template <class N>
    void opt_number(const std::optional<N>& n) {
        mix(n ? 1 : 0);
        // The cast keeps a negative value's bit pattern, so -1 hashes as the value 2^64-1.
        if (n) number(static_cast<uint64_t>(*n));
    }
    uint64_t value() const { return h_; }

private:
    void mix(unsigned char c) {
        h_ ^= c;
        h_ *= 1099511628211ull;
    }
    uint64_t h_ = 14695981039346656037ull;
};

}  // namespace

// Fields go in a fixed order, with dedup as 0 for Guid and 1 otherwise, and page_watch's lists
// only after its presence flag; feeds equal in all these fields get the same value.
uint64_t feed_fingerprint(const Feed& f) {
    Digest d;
    d.bytes(f.url);
    d.text(f.label);
    d.text(f.webhook);
    d.number(f.dedup == DedupMode::Guid ? 0 : 1);
    d.list(f.include_categories);
    d.list(f.exclude_categories);
    d.opt_number(f.max_age_days);
    d.list(f.include_titles);
    d.list(f.exclude_titles);
    d.list(f.include_text);
    d.list(f.exclude_text);
    d.opt_number(f.body_chars);
    d.number(f.enabled ? 1 : 0);
    d.opt_number(f.max_burst);
    d.text(f.note);
    d.text(f.dedup_group);
    d.number(f.page_watch ? 1 : 0);
    if (f.page_watch) {
        d.list(f.page_watch->headings);
        d.text(f.page_watch->link_prefix);
        d.list(f.page_watch->link_exclude);
    }
    d.number(f.expand_headlines ? 1 : 0);
    // The section count comes first, so a field cannot pass for a section boundary, and reordered
    // sections change the result.
    d.number(f.digest_sections.size());
    for (const DigestSection& s : f.digest_sections) {
        d.bytes(s.name);
        d.text(s.require);
        d.text(s.summary_after);
        d.list(s.exclude);
    }
    d.number(f.digest_max_chars);
    d.number(f.digest_item_chars);
    return d.value();
}

}  // namespace tarnwick
