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

// Null stands for a missing key in the fields that allow it.
Result<std::optional<std::string>> optional_string(const Mapper& m, const Value& v) {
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
    if (v.kind != Kind::String) return fail(m.invalid_type(v, kAccepted));
    if (v.text == "guid") return DedupMode::Guid;
    if (v.text == "guid+date") return DedupMode::GuidDate;
    std::string message = "unknown variant `" + json::shown_text(v.text) + "`, expected ";
    message += kAccepted;
    return fail(m.error_at(v.offset, message));
}

Result<PageWatch> read_page_watch(const Mapper& m, const Value& v) {
    TRY(m.check_record(v, "struct PageWatch"));
    PageWatch p;
    for (const json::Member& f : v.members) {
        if (f.key == "headings") p.headings = TRY(m.strings(f.value));
        else if (f.key == "link_prefix") p.link_prefix = TRY(optional_string(m, f.value));
        else if (f.key == "link_exclude") p.link_exclude = TRY(m.strings(f.value));
    }
    return p;
}

Result<DigestSection> read_digest_section(const Mapper& m, const Value& v) {
    TRY(m.check_record(v, "struct DigestSection"));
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
    if (!has_name) return fail(m.missing_field(v, "name"));
    return s;
}

Result<Feed> read_feed(const Mapper& m, const Value& v) {
    TRY(m.check_record(v, "struct Feed"));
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
            if (x.kind == Kind::Null)
                feed.page_watch.reset();
            else
                feed.page_watch = TRY(read_page_watch(m, x));
        } else if (k == "expand_headlines") {
            feed.expand_headlines = TRY(m.boolean(x));
        } else if (k == "digest_sections") {
            if (x.kind != Kind::Array) return fail(m.invalid_type(x, "a sequence"));
            feed.digest_sections.reserve(x.items.size());
            for (const Value& s : x.items) feed.digest_sections.push_back(TRY(read_digest_section(m, s)));
        } else if (k == "digest_max_chars") {
            feed.digest_max_chars = TRY(m.u64(x));
        } else if (k == "digest_item_chars") {
            feed.digest_item_chars = TRY(m.u64(x));
        } else if (k == "thread") {
            feed.thread = TRY(optional_string(m, x));
        }
    }
    if (!has_url) return fail(m.missing_field(v, "url"));
    return feed;
}

Result<Watch> read_watch(const Mapper& m, const Value& v) {
    TRY(m.check_record(v, "struct Watch"));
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
    if (!has_label) return fail(m.missing_field(v, "label"));
    if (!has_site) return fail(m.missing_field(v, "site"));
    return w;
}

// keep_feeds false: every feed is read and checked as usual, then dropped
// (the watchlist's reader has no use for tens of thousands of records).
Result<FeedsFile> read_document(const Mapper& m, const Value& v, bool keep_feeds = true) {
    TRY(m.check_record(v, "struct FeedsFile"));
    FeedsFile file;
    bool has_feeds = false;
    for (const json::Member& f : v.members) {
        const Value& x = f.value;
        if (f.key == "feeds") {
            if (x.kind != Kind::Array) return fail(m.invalid_type(x, "a sequence"));
            if (keep_feeds) file.feeds.reserve(x.items.size());
            for (const Value& item : x.items) {
                Feed feed = TRY(read_feed(m, item));
                if (keep_feeds) file.feeds.push_back(std::move(feed));
            }
            has_feeds = true;
        } else if (f.key == "watchlist") {
            if (x.kind != Kind::Array) return fail(m.invalid_type(x, "a sequence"));
            file.watchlist.reserve(x.items.size());
            for (const Value& item : x.items) file.watchlist.push_back(TRY(read_watch(m, item)));
        } else if (f.key == "watch_interval_hours") {
            file.watch_interval_hours = TRY(m.u64(x));
        }
    }
    if (!has_feeds) return fail(m.missing_field(v, "feeds"));
    return file;
}

}  // namespace

Result<FeedsFile> parse_feeds_file(std::string_view text) {
    Value root = TRY(json::parse(text));
    return read_document(Mapper(text), root);
}

std::pair<std::vector<Watch>, uint64_t> read_watchlist(const std::string& path) {
    auto fallback = [] { return std::pair<std::vector<Watch>, uint64_t>({}, 24); };
    auto text = read_file_if_exists(path);
    if (!text || !*text || !is_valid_utf8(**text)) return fallback();
    auto root = json::parse(**text);
    if (!root) return fallback();
    auto file = read_document(Mapper(**text), *root, false);
    if (!file) return fallback();
    return {std::move(file->watchlist), std::max<uint64_t>(file->watch_interval_hours, 1)};
}

std::string display_name(const Feed& feed) { return feed.label ? *feed.label : mask_url_credentials(feed.url); }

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
    void bytes(std::string_view s) {
        number(s.size());
        for (unsigned char c : s) mix(c);
    }
    void number(uint64_t v) {
        for (int i = 0; i < 8; ++i, v >>= 8) mix(static_cast<unsigned char>(v & 0xFF));
    }
    void text(const std::optional<std::string>& s) {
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
