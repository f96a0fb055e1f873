/*
 * Remembers two things per feed between runs: the HTTP validators (etag and last-modified), keyed
 * by feed fingerprint, and not-before times, keyed by a digest of the URL. Every setter sets
 * changed_ only when something stored really changes. The text form is a header line followed by
 * one flat JSON object per line. write_chunked produces it in pieces, either for a string or for
 * replace_file. MemoReader rebuilds a memo through the same setters and then marks it saved;
 * load_fetch_memo feeds it lines from fixed-size reads, and prune drops entries that no current
 * feed uses.
 */
#include "state/fetch_memo.h"

#include <rapidjson/memorystream.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <unordered_set>

#include "common/file.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/rapidjson_reader.h"
#include "common/sys.h"
#include "common/text.h"

namespace tarnwick {

namespace {

// The first line must equal this text exactly, or nothing in the file is used.
constexpr std::string_view kHeader = R"({"tarnwick_fetch_records":1})";
// Validators longer than this many bytes are neither kept nor read back.
constexpr size_t kMaxValidatorBytes = 1024;
// Feed URLs may carry credentials, as in the state file.
constexpr mode_t kMemoFileMode = 0600;

// An unknown name gives nullopt, and take then rejects the line.
std::optional<WaitReason> reason_named(std::string_view name) {
    if (name == "retry-after") return WaitReason::RetryAfter;
    if (name == "max-age") return WaitReason::MaxAge;
    if (name == "expires") return WaitReason::Expires;
    return std::nullopt;
}

// The inverse of reason_named; a value outside the enum falls back to "max-age".
std::string_view reason_name(WaitReason reason) {
    switch (reason) {
        case WaitReason::RetryAfter: return "retry-after";
        case WaitReason::MaxAge: return "max-age";
        case WaitReason::Expires: return "expires";
    }
    return "max-age";
}

// Always 16 lowercase digits, zero-padded, e.g. 255 gives "00000000000000ff".
std::string hex16(uint64_t v) {
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = "0123456789abcdef"[v & 0xF];
    return out;
}

// Needs exactly 16 characters, all consumed by from_chars in base 16, so short, signed or trailing
// text is rejected.
std::optional<uint64_t> from_hex16(std::string_view s) {
    if (s.size() != 16) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// One line: a flat object of strings and integers, nothing nested.
struct Line {
    // Fields whose key is absent stay empty or nullopt.
    std::string url, feed, etag, last_modified, reason;
    std::optional<int64_t> not_before;
};

// A streaming handler. Default returns false, so arrays, booleans, null and doubles fail the
// parse, and StartObject fails at any depth above 1. String keys it does not know are ignored.
struct LineHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LineHandler> {
    Line& line;
    int depth = 0;
    std::string key;
    explicit LineHandler(Line& l) : line(l) {}

    bool Default() { return false; }
    bool StartObject() { return ++depth == 1; }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        key.assign(s, n);
        return true;
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        std::string value(s, n);
        if (key == "url") line.url = std::move(value);
        else if (key == "feed") line.feed = std::move(value);
        else if (key == "etag") line.etag = std::move(value);
        else if (key == "last_modified") line.last_modified = std::move(value);
        else if (key == "reason") line.reason = std::move(value);
        return true;
    }
    bool number(int64_t v) {
        if (key == "not_before") line.not_before = v;
        return true;
    }
    bool Int(int v) { return number(v); }
    bool Uint(unsigned v) { return number(v); }
    bool Int64(int64_t v) { return number(v); }
    // A value above INT64_MAX fails the parse instead of wrapping to a negative time.
    bool Uint64(uint64_t v) { return v <= static_cast<uint64_t>(INT64_MAX) && number(static_cast<int64_t>(v)); }
};

// Checks UTF-8 first. The parse stops after one value; only spaces, tabs and carriage returns may
// follow it. A line without a url is rejected.
std::optional<Line> parse_line(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    Line line;
    LineHandler handler(line);
    rapidjson::MemoryStream stream(text.data(), text.size());
    JsonReader reader;
    if (!reader.Parse<rapidjson::kParseStopWhenDoneFlag>(stream, handler)) return std::nullopt;
    for (size_t i = stream.Tell(); i < text.size(); ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') return std::nullopt;
    if (line.url.empty()) return std::nullopt;
    return line;
}

}  // namespace

// The reason as people read it, for the status record; empty for a value outside the enum.
std::string_view wait_reason_text(WaitReason reason) {
    switch (reason) {
        case WaitReason::RetryAfter: return "Retry-After";
        case WaitReason::MaxAge: return "Cache-Control max-age";
        case WaitReason::Expires: return "Expires";
    }
    return "";
}

// Accepts printable ASCII (0x20..0x7E) up to kMaxValidatorBytes; an empty value passes.
bool usable_validator(std::string_view value) {
    if (value.size() > kMaxValidatorBytes) return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

namespace {

// Folds each byte into a 64-bit value by xor then multiply; only this digest of the URL is kept as
// the key.
uint64_t url_digest(std::string_view url) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : url) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

const KeptValidators* FetchMemo::validators(uint64_t feed) const {
    auto it = validators_.find(feed);
    return it == validators_.end() ? nullptr : &it->second;
}

void FetchMemo::keep_validators(uint64_t feed, std::string etag, std::string last_modified) {
    // A pair with nothing in it, or with either value unusable, removes what was kept, so an older
    // validator is never sent again.
    if ((etag.empty() && last_modified.empty()) || !usable_validator(etag) || !usable_validator(last_modified)) {
        forget_validators(feed);
        return;
    }
    auto [it, added] = validators_.try_emplace(feed);
    // Storing the same pair again leaves changed_ unset, so an unchanged memo need not be saved.
    if (!added && it->second.etag == etag && it->second.last_modified == last_modified) return;
    it->second.etag = std::move(etag);
    it->second.last_modified = std::move(last_modified);
    changed_ = true;
}

void FetchMemo::forget_validators(uint64_t feed) {
    if (validators_.erase(feed) > 0) changed_ = true;
}

std::optional<NotBefore> FetchMemo::not_before(std::string_view url) const {
    auto it = not_before_.find(url_digest(url));
    if (it == not_before_.end()) return std::nullopt;
    return it->second;
}

void FetchMemo::set_not_before(std::string_view url, std::optional<NotBefore> when) {
    const uint64_t key = url_digest(url);
    // nullopt clears the entry; changed_ is set only if one existed.
    if (!when) {
        if (not_before_.erase(key) > 0) changed_ = true;
        return;
    }
    auto [it, added] = not_before_.try_emplace(key, *when);
    if (!added && it->second == *when) return;
    it->second = *when;
    changed_ = true;
}

// Keeps only validators whose key is a listed feed's fingerprint, and not-before times whose key
// is a listed URL's digest. The URL set is built only when there are not-before entries to check.
void FetchMemo::prune(const std::vector<Feed>& feeds) {
    std::unordered_set<uint64_t> fps, urls;
    fps.reserve(feeds.size());
    for (const Feed& feed : feeds) {
        fps.insert(feed_fingerprint(feed));
        if (!not_before_.empty()) urls.insert(url_digest(feed.url));
    }
    if (std::erase_if(validators_, [&](const auto& e) { return !fps.contains(e.first); }) > 0) changed_ = true;
    if (std::erase_if(not_before_, [&](const auto& e) { return !urls.contains(e.first); }) > 0) changed_ = true;
}

std::string fetch_memo_path(const std::string& state_file) { return state_file + ".fetch"; }

namespace {

// The text in pieces of about kFileChunkBytes, each handed to drain; false
// as soon as drain says so.
bool write_chunked(const FetchMemo& memo, const std::vector<Feed>& feeds,
                   const std::function<bool(std::string_view)>& drain) {
    // The header comes first. Then, for each listed feed, a not-before line for each distinct URL
    // and a validator line for each distinct fingerprint. Entries that no listed feed reaches are
    // not written.
    std::string out(kHeader);
    out += '\n';
    std::unordered_set<uint64_t> written_urls, written_feeds;
    for (const Feed& feed : feeds) {
        // The URL digest set keeps feeds that share a URL from writing the same line twice.
        if (std::optional<NotBefore> nb = memo.not_before(feed.url); nb && written_urls.insert(url_digest(feed.url)).second) {
            out += "{\"url\":";
            append_json_string(out, feed.url);
            out += ",\"not_before\":";
            out += std::to_string(nb->time);
            out += ",\"reason\":\"";
            out += reason_name(nb->reason);
            out += "\"}\n";
        }
        const uint64_t fp = feed_fingerprint(feed);
        if (const KeptValidators* v = memo.validators(fp); v != nullptr && written_feeds.insert(fp).second) {
            out += "{\"url\":";
            append_json_string(out, feed.url);
            // take reads the record back by this hex fingerprint; the url is also required,
            // because parse_line rejects lines without one.
            out += ",\"feed\":\"";
            out += hex16(fp);
            out += "\",\"etag\":";
            append_json_string(out, v->etag);
            out += ",\"last_modified\":";
            append_json_string(out, v->last_modified);
            out += "}\n";
        }
        if (out.size() >= kFileChunkBytes) {
            // Stops at the first piece the drain refuses and reports false.
            if (!drain(out)) return false;
            out.clear();
        }
    }
    return drain(out);
}

}  // namespace

std::string write_fetch_memo_text(const FetchMemo& memo, const std::vector<Feed>& feeds) {
    std::string text;
    (void)write_chunked(memo, feeds, [&text](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}

namespace {

// Reads the memo line by line, so that the file never sits in memory whole.
class MemoReader {
public:
    // One line, without its line feed.
    void line(std::string_view raw) {
        // Strips a trailing carriage return, so files with CRLF line ends read like LF ones.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (first_) {
            first_ = false;
            // Not a file of this kind, or of a later layout: nothing of it
            // is used.
            foreign_ = raw != kHeader;
            // A wrong header counts once; every later non-empty line then counts as bad too.
            if (foreign_) ++bad_;
            return;
        }
        if (raw.empty()) return;
        if (foreign_ || !take(raw)) ++bad_;
    }
    FetchMemo finish(size_t* skipped) {
        // The memo just read matches the file, so it starts with nothing changed to save.
        memo_.mark_saved();
        if (skipped != nullptr) *skipped = bad_;
        return std::move(memo_);
    }

private:
    bool take(std::string_view raw) {
        std::optional<Line> line = parse_line(raw);
        if (!line) return false;
        // A line with not_before is read only as a wait. It needs a known reason and a positive
        // time, and any validators on it are ignored.
        if (line->not_before) {
            std::optional<WaitReason> reason = reason_named(line->reason);
            if (!reason || *line->not_before <= 0) return false;
            memo_.set_not_before(line->url, NotBefore{*line->not_before, *reason});
            return true;
        }
        // A validator line needs a valid hex fingerprint and at least one non-empty, usable
        // validator.
        std::optional<uint64_t> feed = from_hex16(line->feed);
        if (!feed || (line->etag.empty() && line->last_modified.empty()) || !usable_validator(line->etag) ||
            !usable_validator(line->last_modified))
            return false;
        memo_.keep_validators(*feed, std::move(line->etag), std::move(line->last_modified));
        return true;
    }

    FetchMemo memo_;
    bool first_ = true;
    bool foreign_ = false;
    size_t bad_ = 0;
};

}  // namespace

FetchMemo parse_fetch_memo_text(std::string_view text, size_t* skipped) {
    MemoReader reader;
    while (!text.empty()) {
        size_t end = text.find('\n');
        reader.line(text.substr(0, end));
        // Without a final line feed, the last piece is still read; a trailing line feed adds no
        // empty line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return reader.finish(skipped);
}

FetchMemo load_fetch_memo(const std::string& path) {
    auto warn = [&](const std::string& skipped, const std::string& error) {
        log_warn("could not read fetch records; those feeds are fetched in full",
                 {{"path", path}, {"skipped", skipped}, {"error", error}});
    };
    FileDescriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) {
        // A missing file is the normal first run and gives an empty memo silently; other open
        // errors are logged.
        if (errno != ENOENT) warn("all", os_error(errno).message());
        return {};
    }
    MemoReader reader;
    std::string pending;  // the start of a line the last chunk ended in
    std::unique_ptr<char[]> chunk(new char[kFileChunkBytes]);
    for (;;) {
        ssize_t n = ::read(f.get(), chunk.get(), kFileChunkBytes);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A read error drops everything read so far, so every feed is fetched in full.
            warn("all", os_error(errno).message());
            return {};
        }
        if (n == 0) break;
        std::string_view data(chunk.get(), static_cast<size_t>(n));
        // Hands over each complete line in the chunk. pending joins a line that was split across
        // two reads, e.g. a chunk ending in {"url":"ht is completed by the next chunk's text up to
        // its line feed.
        for (size_t end; (end = data.find('\n')) != std::string_view::npos; data.remove_prefix(end + 1)) {
            if (pending.empty()) {
                reader.line(data.substr(0, end));
            } else {
                pending.append(data.substr(0, end));
                reader.line(pending);
                pending.clear();
            }
        }
        // The tail after the last line feed waits for the next chunk.
        pending.append(data);
    }
    // The final line may lack a line feed.
    if (!pending.empty()) reader.line(pending);
    size_t skipped = 0;
    FetchMemo memo = reader.finish(&skipped);
    if (skipped > 0) warn(std::to_string(skipped), "unreadable lines");
    return memo;
}

Result<void> save_fetch_memo(const FetchMemo& memo, const std::vector<Feed>& feeds, const std::string& path) {
    // Writes the memo through replace_file with path + ".tmp", at mode 0600.
    return replace_file(path, path + ".tmp", kMemoFileMode, "fetch records", [&](int fd) -> Result<void> {
        std::optional<Error> error;
        const bool written = write_chunked(memo, feeds, [&](std::string_view piece) {
            // The first failed write keeps its error and makes the drain return false, which stops
            // write_chunked.
            if (auto w = write_all(fd, piece); !w) error = std::move(w).error();
            return !error;
        });
        // written is false only when the drain refused, so error holds a value here.
        if (!written) return fail(std::move(*error));
        return {};
    });
}

}  // namespace tarnwick
