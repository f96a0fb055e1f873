/*
 * Reads a feeds-file JSON document into FeedsFile, Feed, Watch, PageWatch and DigestSection
 * records, driven by one constexpr key table per record; the same tables also give the
 * people-facing FieldInfo lists and choose what feed_fingerprint hashes. parse_feeds_file parses
 * the text with json::parse, then read_record checks each object and walks its members in document
 * order. Each matched key is sent through a variant of member pointers to a read_value overload,
 * which recurses into lists and nested records with a Context carrying the place name. Unknown
 * keys, with near_miss suggestions, are collected on one shared notes FeedsFile and moved into the
 * result at the end.
 */
#include "config/feeds_file.h"

#include <algorithm>
#include <array>
#include <variant>

#include "common/credentials.h"
#include "common/sys.h"
#include "common/text.h"
#include "config/json_reader.h"

namespace tarnwick {

namespace {

using json::Kind;
using json::Mapper;
using json::Value;

// Records the keys of object that known does not list: the first
// kUnknownKeysKept of the file with their hints, the others only counted
// (a file of a million stray keys costs no more than a file of twenty).
void note_unknown(const Value& object, const std::vector<std::string_view>& known, const std::string& place,
                  FeedsFile& file) {
    for (const json::Member& member : object.members) {
        if (std::find(known.begin(), known.end(), member.key) != known.end()) continue;
        // The count is raised before the test, so it counts every unknown key, but only the first
        // kUnknownKeysKept are stored: with 20 kept, the 21st raises the count to 21 and is
        // skipped.
        if (++file.unknown_key_count > kUnknownKeysKept) continue;
        // The stored key is escaped and cut for messages, while near_miss gets the raw key.
        file.unknown_keys.push_back(UnknownKey{place, json::shown_text(member.key), near_miss(member.key, known)});
    }
}

// Optimal string alignment distance (Levenshtein plus swaps of neighbours).
size_t edit_distance(std::string_view a, std::string_view b) {
    // The table has (|a|+1)×(|b|+1) cells, so the cost grows with both lengths; near_miss keeps
    // text at 64 bytes or fewer.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Turning a prefix into the empty string takes as many edits as it has characters.
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // These three terms are deletion, insertion and substitution; cost is 0 when the
            // characters match.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours count as one edit: "wehbook" against "webhook" gives 1, not
            // 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// A feed is named by its label when it has one (a text, as the file gives
// it), else by its index.
std::string feed_place(const Value& v, size_t index) {
    // Looks up the first member named label; this runs before read_record has checked the element
    // for duplicate keys or a non-object kind.
    const Value* label = v.find("label");
    // Only a string label names the feed. A label of another kind falls back to the index, and
    // read_record then reports its type error.
    if (label != nullptr && label->kind == Kind::String) return "feed '" + json::shown_text(label->text) + "'";
    // Indices count from 0, e.g. "feeds[2]" for the third element.
    return "feeds[" + std::to_string(index) + "]";
}

// Null stands for a missing key in the fields that allow it.
Result<std::optional<std::string>> optional_string(const Mapper& m, const Value& v) {
    // Any kind other than null goes to m.string, which reports "invalid type: ..., expected a
    // string".
    if (v.kind == Kind::Null) return std::optional<std::string>();
    return std::optional<std::string>(TRY(m.string(v)));
}

// Same rule for counts; m.u64 rejects any minus sign except on "-0".
Result<std::optional<uint64_t>> optional_u64(const Mapper& m, const Value& v) {
    if (v.kind == Kind::Null) return std::optional<uint64_t>();
    return std::optional<uint64_t>(TRY(m.u64(v)));
}

// Values beyond the int64_t range fail in m.i64 with "expected i64".
Result<std::optional<int64_t>> optional_i64(const Mapper& m, const Value& v) {
    if (v.kind == Kind::Null) return std::optional<int64_t>();
    return std::optional<int64_t>(TRY(m.i64(v)));
}

// The match is exact and case-sensitive, so "GUID" is an unknown variant.
Result<DedupMode> read_dedup(const Mapper& m, const Value& v) {
    constexpr std::string_view kAccepted = "`guid` or `guid+date`";
    // A non-string gives e.g. "invalid type: integer `1`, expected `guid` or `guid+date`".
    if (v.kind != Kind::String) return fail(m.invalid_type(v, kAccepted));
    if (v.text == "guid") return DedupMode::Guid;
    if (v.text == "guid+date") return DedupMode::GuidDate;
    // The error points at the value's own offset, with its text escaped and cut by shown_text.
    std::string message = "unknown variant `" + json::shown_text(v.text) + "`, expected ";
    message += kAccepted;
    return fail(m.error_at(v.offset, message));
}

// ---- the table of keys ----

// A member of record R, by the type that decides how its value is read.
template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, std::vector<std::string> R::*, bool R::*,
                            uint64_t R::*, std::optional<uint64_t> R::*, std::optional<int64_t> R::*, DedupMode R::*,
                            std::optional<PageWatch> R::*, std::vector<DigestSection> R::*, std::vector<Feed> R::*,
                            std::vector<Watch> R::*>;

// Joins what a person is told about a key with the member that reading writes and the fingerprint
// hashes.
template <class R>
struct Field {
    FieldInfo info;
    // The alternative held picks the read_value and digest_value overload through std::visit.
    Member<R> member;
    // Part of feed_fingerprint. Keys that only say where posts go leave the
    // fetch records of a feed as they are (and the fingerprints of earlier
    // versions unchanged).
    bool fingerprinted = true;
};

using enum FieldType;

constexpr std::string_view kTheFeed = "The feed";
constexpr std::string_view kWhatToPost = "What to post";
constexpr std::string_view kHowItLooks = "How it looks";
constexpr std::string_view kAdvanced = "Advanced";
// The order in which a form shows the groups of a feed's keys.
constexpr std::string_view kFeedGroups[] = {kTheFeed, kWhatToPost, kHowItLooks, kAdvanced};

// One table per record, in file-format order: key, type, required, default,
// plain label, help, group. Adding a key to a record is one line here.
constexpr Field<FeedsFile> kDocumentFields[] = {
    {{"feeds", Feeds, true, "required", "Feeds", "the feeds to relay", {}}, &FeedsFile::feeds},
    {{"watchlist", Watchlist, false, "none", "Watched sites", "sites checked now and then for a feed", {}},
     &FeedsFile::watchlist},
    {{"watch_interval_hours", Count, false, "24", "Hours between two checks of a site",
      "hours between two checks of a watched site (0 counts as 1)", {}},
     &FeedsFile::watch_interval_hours},
};

// The defaults a missing key keeps come from the member initializers in the header; default_text
// is only words for people. Table order is the bit index in read_record and the hashing order of
// feed_fingerprint, so reordering entries changes every feed's fingerprint.
constexpr Field<Feed> kFeedFields[] = {
    {{"url", Text, true, "required", "Feed address", "feed address (or the page address with page watch)", kTheFeed},
     &Feed::url},
    {{"label", OptText, false, "none: the url", "Name in messages",
      "name in the message's first line [label] *title*, in logs and notices", kTheFeed},
     &Feed::label},
    {{"webhook", Webhook, false, "the default webhook", "Room (webhook)",
      "this feed's webhook; present but empty means no webhook at all", kTheFeed},
     &Feed::webhook},
    {{"dedup", Dedup, false, "guid", "How entries are told apart",
      "how entries are identified; guid+date treats a re-dated entry as new", kAdvanced},
     &Feed::dedup},
    {{"include_categories", TextList, false, "none", "Only these categories",
      "keep only entries with one of these categories (exact, case-insensitive)", kWhatToPost},
     &Feed::include_categories},
    {{"exclude_categories", TextList, false, "none", "Skip these categories",
      "drop entries with one of these categories", kWhatToPost},
     &Feed::exclude_categories},
    {{"max_age_days", OptSigned, false, "none", "Skip entries older than (days)",
      "drop entries dated more than this many whole days ago", kWhatToPost},
     &Feed::max_age_days},
    {{"include_titles", TextList, false, "none", "Only titles with these words",
      "keep only entries whose title matches one of these keywords", kWhatToPost},
     &Feed::include_titles},
    {{"exclude_titles", TextList, false, "none", "Skip titles with these words",
      "drop entries whose title matches one of these keywords", kWhatToPost},
     &Feed::exclude_titles},
    {{"include_text", TextList, false, "none", "Only entries mentioning",
      "keep only entries whose title or description matches", kWhatToPost},
     &Feed::include_text},
    {{"exclude_text", TextList, false, "none", "Skip entries mentioning",
      "drop entries whose title or description matches", kWhatToPost},
     &Feed::exclude_text},
    {{"body_chars", OptCount, false, "none: no body", "Show the entry text, up to (characters)",
      "show the entry body as text, cut to this many characters", kHowItLooks},
     &Feed::body_chars},
    {{"enabled", Flag, false, "true", "Enabled", "unticked skips the feed", kTheFeed}, &Feed::enabled},
    {{"max_burst", OptCount, false, "12", "Burst limit (new entries in one pass)",
      "more new entries than this in one pass is a burst", kAdvanced},
     &Feed::max_burst},
    {{"note", OptText, false, "none", "Note for people", "free text for people; ignored", kAdvanced}, &Feed::note},
    {{"dedup_group", OptText, false, "none", "Group sharing what was seen",
      "feeds in one group share what was seen and identify entries by title", kAdvanced},
     &Feed::dedup_group},
    {{"page_watch", PageWatch, false, "none", "Watch a web page instead of a feed",
      "scrape the url as an HTML page instead of reading it as a feed", kAdvanced},
     &Feed::page_watch},
    {{"expand_headlines", Flag, false, "false", "List the entry's headlines",
      "add the first list of the entry body as bullet lines", kHowItLooks},
     &Feed::expand_headlines},
    {{"digest_sections", Sections, false, "none", "Digest sections", "render the entry as a digest of named sections",
      kHowItLooks},
     &Feed::digest_sections},
    {{"digest_max_chars", Count, false, "3500", "Digest length (characters)", "character budget of a digest message",
      kHowItLooks},
     &Feed::digest_max_chars},
    {{"digest_item_chars", Count, false, "400", "Digest line length (characters)", "cut length of one digest line",
      kHowItLooks},
     &Feed::digest_item_chars},
    {{"thread", OptText, false, "none", "Chat thread",
      "Google Chat thread: \"feed\" a thread of its own, other text a thread key feeds can share", kAdvanced},
     &Feed::thread, false},
};

constexpr Field<Watch> kWatchFields[] = {
    {{"label", Text, true, "required", "Name in messages", "site name in the announcement", {}}, &Watch::label},
    {{"site", Text, true, "required", "Site address", "site address, searched for a feed", {}}, &Watch::site},
    {{"notes", OptText, false, "none", "Note for people", "free text for people; ignored", {}}, &Watch::notes},
    {{"candidates", TextList, false, "none", "Feed addresses to try first", "feed addresses to try first", {}},
     &Watch::candidates},
};

constexpr Field<tarnwick::PageWatch> kPageWatchFields[] = {
    {{"headings", TextList, false, "h2, h3", "Heading levels", "heading levels (h1 to h4) whose texts become entries", {}},
     &tarnwick::PageWatch::headings},
    {{"link_prefix", OptText, false, "none", "Links whose address contains",
      "when set, links whose address contains this text become entries instead", {}},
     &tarnwick::PageWatch::link_prefix},
    {{"link_exclude", TextList, false, "none", "Skip links whose address contains",
      "skip links whose address contains one of these", {}},
     &tarnwick::PageWatch::link_exclude},
};

constexpr Field<DigestSection> kDigestSectionFields[] = {
    {{"name", Text, true, "required", "Section heading",
      "text looked for (ignoring case) in the headings of the entry body", {}},
     &DigestSection::name},
    {{"require", OptText, false, "none", "Only sub-headings containing",
      "render the section's sub-headings whose HTML contains this text", {}},
     &DigestSection::require},
    {{"summary_after", OptText, false, "none", "Summary begins after",
      "marker after which a sub-heading's summary begins", {}},
     &DigestSection::summary_after},
    {{"exclude", TextList, false, "none", "Leave out lines containing", "leave out lines containing one of these", {}},
     &DigestSection::exclude},
};

// Maps a record type to its table and to the name used in invalid-type messages, e.g. "invalid
// type: sequence, expected struct Feed".
template <class R>
struct RecordTable;
template <>
struct RecordTable<FeedsFile> {
    static constexpr std::span<const Field<FeedsFile>> fields = kDocumentFields;
    static constexpr std::string_view expected = "struct FeedsFile";
};
template <>
struct RecordTable<Feed> {
    static constexpr std::span<const Field<Feed>> fields = kFeedFields;
    static constexpr std::string_view expected = "struct Feed";
};
template <>
struct RecordTable<Watch> {
    static constexpr std::span<const Field<Watch>> fields = kWatchFields;
    static constexpr std::string_view expected = "struct Watch";
};
template <>
struct RecordTable<tarnwick::PageWatch> {
    static constexpr std::span<const Field<tarnwick::PageWatch>> fields = kPageWatchFields;
    static constexpr std::string_view expected = "struct PageWatch";
};
template <>
struct RecordTable<DigestSection> {
    static constexpr std::span<const Field<DigestSection>> fields = kDigestSectionFields;
    static constexpr std::string_view expected = "struct DigestSection";
};

// The people-facing half of a table, for feeds_file_fields.
template <class R, size_t N>
constexpr std::array<FieldInfo, N> infos_of(const Field<R> (&fields)[N]) {
    // N is fixed at compile time, so each result is a constexpr array whose span feeds_file_fields
    // can return.
    std::array<FieldInfo, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = fields[i].info;
    return out;
}
constexpr auto kDocumentInfos = infos_of(kDocumentFields);
constexpr auto kFeedInfos = infos_of(kFeedFields);
constexpr auto kWatchInfos = infos_of(kWatchFields);
constexpr auto kPageWatchInfos = infos_of(kPageWatchFields);
constexpr auto kDigestSectionInfos = infos_of(kDigestSectionFields);

// read_record marks the keys given with one bit each.
static_assert(std::size(kFeedFields) <= 64);

// ---- reading ----

// The keys of a record, for telling unknown ones.
template <class R>
const std::vector<std::string_view>& keys_of() {
    // Built once per record type on first use; the views point into the static key literals of the
    // constexpr table.
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> out;
        for (const Field<R>& f : RecordTable<R>::fields) out.push_back(f.info.key);
        return out;
    }();
    return keys;
}

// What reading a record needs besides its value: the file, where unknown
// keys are noted, and the record's place in the file for those notes.
struct Context {
    // The shared notes file that gets unknown keys, not the record being built.
    FeedsFile& file;
    // A reference: callers build a local string that outlives every nested read using this
    // Context.
    const std::string& place;
};

template <class R>
Result<R> read_record(const Mapper& m, const Value& v, const Context& ctx);

// The place of a list's element i, in the words of UnknownKey::place.
template <class R>
std::string element_place(const Value& item, size_t i, const std::string& parent);
template <>
std::string element_place<Feed>(const Value& item, size_t i, const std::string&) { return feed_place(item, i); }
template <>
std::string element_place<Watch>(const Value&, size_t i, const std::string&) {
    return "watchlist[" + std::to_string(i) + "]";
}
template <>
std::string element_place<DigestSection>(const Value&, size_t i, const std::string& parent) {
    // Nested under the feed's place, e.g. "feed 'News' digest_sections[1]".
    return parent + " digest_sections[" + std::to_string(i) + "]";
}

// One overload per type in the Member variant. Each runs only when the key is present and replaces
// the member's default.
Result<void> read_value(const Mapper& m, const Context&, const Value& x, std::string& out) {
    out = TRY(m.string(x));
    return {};
}
Result<void> read_value(const Mapper& m, const Context&, const Value& x, std::optional<std::string>& out) {
    out = TRY(optional_string(m, x));
    return {};
}
Result<void> read_value(const Mapper& m, const Context&, const Value& x, std::vector<std::string>& out) {
    out = TRY(m.strings(x));
    return {};
}
Result<void> read_value(const Mapper& m, const Context&, const Value& x, bool& out) {
    out = TRY(m.boolean(x));
    return {};
}
Result<void> read_value(const Mapper& m, const Context&, const Value& x, uint64_t& out) {
    out = TRY(m.u64(x));
    return {};
}
Result<void> read_value(const Mapper& m, const Context&, const Value& x, std::optional<uint64_t>& out) {
    out = TRY(optional_u64(m, x));
    return {};
}
Result<void> read_value(const Mapper& m, const Context&, const Value& x, std::optional<int64_t>& out) {
    out = TRY(optional_i64(m, x));
    return {};
}
Result<void> read_value(const Mapper& m, const Context&, const Value& x, DedupMode& out) {
    out = TRY(read_dedup(m, x));
    return {};
}
Result<void> read_value(const Mapper& m, const Context& ctx, const Value& x, std::optional<tarnwick::PageWatch>& out) {
    // A null page_watch leaves no page watch, the same as a missing key.
    if (x.kind == Kind::Null) {
        out.reset();
        return {};
    }
    // For example "feeds[2] page_watch", so keys inside it are reported with their feed.
    const std::string place = ctx.place + " page_watch";
    out = TRY(read_record<tarnwick::PageWatch>(m, x, Context{ctx.file, place}));
    return {};
}
template <class R>
Result<void> read_value(const Mapper& m, const Context& ctx, const Value& x, std::vector<R>& out) {
    // A non-array gives "invalid type: ..., expected a sequence" at the value's offset.
    if (x.kind != Kind::Array) return fail(m.invalid_type(x, "a sequence"));
    out.clear();
    out.reserve(x.items.size());
    for (size_t i = 0; i < x.items.size(); ++i) {
        // The place is built before the element is read, so its unknown keys carry it.
        const std::string place = element_place<R>(x.items[i], i, ctx.place);
        // The first failing element ends the whole read; no partial list is returned.
        out.push_back(TRY(read_record<R>(m, x.items[i], Context{ctx.file, place})));
    }
    return {};
}

// Members are read in document order, so the first fault in the text is
// the one reported; keys no table names are noted in the file and ignored.
template <class R>
Result<R> read_record(const Mapper& m, const Value& v, const Context& ctx) {
    constexpr auto fields = RecordTable<R>::fields;
    // Non-objects and duplicate keys are rejected before any value is read.
    TRY(m.check_record(v, RecordTable<R>::expected));
    // Unknown keys of the whole object are noted before any known one is read.
    note_unknown(v, keys_of<R>(), ctx.place, ctx.file);
    // Starts from the member initializers, e.g. enabled true and digest_max_chars 3500, which keys
    // missing from the file keep.
    R record;
    uint64_t given = 0;
    for (const json::Member& f : v.members) {
        for (size_t i = 0; i < fields.size(); ++i) {
            // A linear search of the table per member; a member that matches no key is skipped
            // here.
            if (fields[i].info.key != f.key) continue;
            // Dispatches on the member pointer's type and reads straight into record.*member.
            TRY(std::visit([&](auto member) { return read_value(m, ctx, f.value, record.*member); }, fields[i].member));
            // Bit i marks field i as given; no table has more than 64 keys, so the shift stays in
            // range.
            given |= uint64_t{1} << i;
            break;
        }
    }
    // Required keys are checked only after every member is read, so an earlier type error in the
    // text wins. A feed without url gives "missing field `url`" at the object's offset.
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].info.required && (given & (uint64_t{1} << i)) == 0)
            return fail(m.missing_field(v, fields[i].info.key));
    return record;
}

}  // namespace

Result<FeedsFile> parse_feeds_file(std::string_view text) {
    Value root = TRY(json::parse(text));
    // A separate notes file, because read_record builds the returned FeedsFile itself while nested
    // reads need one place to collect unknown keys.
    FeedsFile notes;
    const std::string place = "top level";
    FeedsFile file = TRY(read_record<FeedsFile>(Mapper(text), root, Context{notes, place}));
    // The returned record's own unknown-key fields are still their defaults, so the collected
    // notes are moved in.
    file.unknown_keys = std::move(notes.unknown_keys);
    file.unknown_key_count = notes.unknown_key_count;
    return file;
}

std::span<const FieldInfo> feeds_file_fields(FileRecord record) {
    switch (record) {
    case FileRecord::Document: return kDocumentInfos;
    case FileRecord::Feed: return kFeedInfos;
    case FileRecord::Watch: return kWatchInfos;
    case FileRecord::PageWatch: return kPageWatchInfos;
    case FileRecord::DigestSection: return kDigestSectionInfos;
    }
    // Reached only for a value outside the enumerators; it gives an empty span.
    return {};
}

std::span<const std::string_view> feed_field_groups() { return kFeedGroups; }

// For example, with 20 keys kept and a count of 23, the text ends "; and 3 more"; with no unknown
// keys it is empty.
std::string describe_unknown_keys(const FeedsFile& file) {
    std::string out;
    for (const UnknownKey& k : file.unknown_keys) {
        if (!out.empty()) out += "; ";
        out += k.place + ": " + k.key;
        if (k.meant) out += " (did you mean " + *k.meant + "?)";
    }
    // The count exceeds the kept list only when more than kUnknownKeysKept keys were found.
    if (file.unknown_key_count > file.unknown_keys.size())
        out += "; and " + std::to_string(file.unknown_key_count - file.unknown_keys.size()) + " more";
    return out;
}

std::optional<std::string> near_miss(std::string_view text, const std::vector<std::string_view>& known) {
    // Beyond this no key is near anything; also bounds the work per key.
    if (text.size() > 64) return std::nullopt;
    // Only the text is lowered; candidates are compared as given, so "URL" gives distance 0 and
    // suggests "url".
    const std::string lowered = ascii_lower(text);
    std::optional<std::string> best;
    size_t best_distance = 0;
    for (std::string_view candidate : known) {
        // The limit depends on the candidate's length: 1 for "url" or "site", 2 for "webhook".
        const size_t limit = candidate.size() <= 4 ? 1 : 2;
        const size_t longer = std::max(lowered.size(), candidate.size());
        // The edit distance is at least the length difference, so such candidates are skipped
        // without building a table.
        if (longer - std::min(lowered.size(), candidate.size()) > limit) continue;
        const size_t distance = edit_distance(lowered, candidate);
        // The strict comparison keeps the first of equally close candidates: "wehbook" gets 1
        // against "webhook" and is suggested.
        if (distance > limit || (best && distance >= best_distance)) continue;
        best = std::string(candidate);
        best_distance = distance;
    }
    return best;
}

std::pair<std::vector<Watch>, uint64_t> read_watchlist(const FeedsFile& file) {
    // Returns a copy of the watchlist; an interval of 0 becomes 1, any other value stays.
    return {file.watchlist, std::max<uint64_t>(file.watch_interval_hours, 1)};
}

// A present label is used even when empty; only a missing one falls back to the masked url.
std::string display_name(const Feed& feed) { return feed.label ? *feed.label : mask_url_credentials(feed.url); }

const std::string& target_webhook(const Feed& feed, const std::string& default_webhook) {
    // The result refers into feed or into default_webhook, so both must outlive its use.
    return feed.webhook ? *feed.webhook : default_webhook;
}

}  // namespace tarnwick

namespace tarnwick {

namespace {

// 64-bit FNV-1a over each value's bytes, every value preceded by a tag and
// its length so that neighbouring fields cannot run into each other.
class Digest {
public:
    // The length prefix keeps "ab"+"c" apart from "a"+"bc".
    void bytes(std::string_view s) {
        number(s.size());
        for (unsigned char c : s) mix(c);
    }
    void number(uint64_t v) {
        // Always eight bytes, lowest first, so the digest does not depend on the platform's byte
        // order or word size.
        for (int i = 0; i < 8; ++i, v >>= 8) mix(static_cast<unsigned char>(v & 0xFF));
    }
    void text(const std::optional<std::string>& s) {
        // A presence byte keeps an absent text apart from an empty one.
        mix(s ? 1 : 0);
        if (s) bytes(*s);
    }
    void list(const std::vector<std::string>& v) {
        // The count comes first, then each string with its own length.
        number(v.size());
        for (const std::string& s : v) bytes(s);
    }
    template <class N>
    void opt_number(const std::optional<N>& n) {
        mix(n ? 1 : 0);
        // Signed values are cast to their two's-complement bit pattern, so -1 is hashed as eight
        // 0xFF bytes.
        if (n) number(static_cast<uint64_t>(*n));
    }
    uint64_t value() const { return h_; }

private:
    void mix(unsigned char c) {
        // FNV-1a order: xor the byte in, then multiply by the 64-bit FNV prime.
        h_ ^= c;
        h_ *= 1099511628211ull;
    }
    // The 64-bit FNV offset basis, the same start for every digest.
    uint64_t h_ = 14695981039346656037ull;
};

// Every key of a record in table order, each value by its type.
template <class R>
void digest_record(Digest& d, const R& record);

void digest_value(Digest& d, const std::string& s) { d.bytes(s); }
void digest_value(Digest& d, const std::optional<std::string>& s) { d.text(s); }
void digest_value(Digest& d, const std::vector<std::string>& v) { d.list(v); }
// A bool is hashed as an eight-byte 0 or 1.
void digest_value(Digest& d, bool b) { d.number(b ? 1 : 0); }
void digest_value(Digest& d, uint64_t n) { d.number(n); }
void digest_value(Digest& d, const std::optional<uint64_t>& n) { d.opt_number(n); }
void digest_value(Digest& d, const std::optional<int64_t>& n) { d.opt_number(n); }
// Fixed numbers rather than the enum's underlying value, so the digest stays the same even if the
// enum is reordered.
void digest_value(Digest& d, DedupMode mode) { d.number(mode == DedupMode::Guid ? 0 : 1); }
void digest_value(Digest& d, const std::optional<tarnwick::PageWatch>& p) {
    // A presence number, then the page watch's own fields in table order.
    d.number(p ? 1 : 0);
    if (p) digest_record(d, *p);
}
template <class R>
void digest_value(Digest& d, const std::vector<R>& records) {
    // The count first, so records cannot shift between neighbouring lists.
    d.number(records.size());
    for (const R& r : records) digest_record(d, r);
}

template <class R>
void digest_record(Digest& d, const R& record) {
    // Fields are hashed in table order, so key order in the file does not matter; only thread is
    // left out.
    for (const Field<R>& field : RecordTable<R>::fields)
        if (field.fingerprinted) std::visit([&](auto member) { digest_value(d, record.*member); }, field.member);
}

}  // namespace

// Every fingerprinted field counts, including note, label and enabled, so editing any of them
// gives a new value, while changing thread does not.
uint64_t feed_fingerprint(const Feed& f) {
    Digest d;
    digest_record(d, f);
    return d.value();
}

}  // namespace tarnwick
