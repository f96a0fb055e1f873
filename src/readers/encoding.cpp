/*
 * Turns fetched bytes into UTF-8 text. The constant label table maps WHATWG encoding labels to an
 * Encoding: either one of the built-in decoders (UTF-8, UTF-16, UTF-32, windows-1252) or a glibc
 * iconv converter name. decode_to_utf8 sends the bytes to the matching decoder, and every decoder
 * writes U+FFFD in place of bytes it cannot decode rather than failing. decode_body_text picks the
 * encoding in a fixed order: a byte-order mark first, then the Content-Type charset (read by
 * charset_of and looked up by encoding_for_label), then UTF-8. The only shared state is the
 * read-only table; each iconv decode opens and closes its own converter.
 */
#include "readers/encoding.h"

#include <errno.h>
#include <iconv.h>

#include <array>

#include "common/text.h"

namespace tarnwick {

namespace {

// The name is a string literal with static storage, so an Encoding copied out of the table keeps a
// valid converter name for the whole program. Being constexpr lets the table below be built at
// compile time.
constexpr Encoding iconv_enc(const char* name) { return Encoding{Decoder::Iconv, name}; }

// The labels of the WHATWG Encoding Standard (section 4.2), lower case,
// with the glibc iconv converter that decodes each encoding. As there,
// latin1, iso-8859-1 and us-ascii all mean windows-1252, gb2312 means GBK
// (decoded by its superset gb18030), euc-kr means windows-949 and
// shift_jis means windows-31j.
constexpr Encoding kUtf8{Decoder::Utf8};
constexpr Encoding kUtf16Le{Decoder::Utf16Le};
constexpr Encoding kUtf16Be{Decoder::Utf16Be};
constexpr Encoding kWindows1252{Decoder::Windows1252};

// encoding_for_label scans this table from the top and the first matching label wins. A new label
// needs one entry here, and encoding_labels reports it in this order.
constexpr EncodingLabel kLabels[] = {
    {"unicode-1-1-utf-8", kUtf8}, {"unicode11utf8", kUtf8}, {"unicode20utf8", kUtf8}, {"utf-8", kUtf8},
    {"utf8", kUtf8}, {"x-unicode20utf8", kUtf8},
    {"866", iconv_enc("IBM866")}, {"cp866", iconv_enc("IBM866")}, {"csibm866", iconv_enc("IBM866")},
    {"ibm866", iconv_enc("IBM866")},
    {"csisolatin2", iconv_enc("ISO-8859-2")}, {"iso-8859-2", iconv_enc("ISO-8859-2")},
    {"iso-ir-101", iconv_enc("ISO-8859-2")}, {"iso8859-2", iconv_enc("ISO-8859-2")},
    {"iso88592", iconv_enc("ISO-8859-2")}, {"iso_8859-2", iconv_enc("ISO-8859-2")},
    {"iso_8859-2:1987", iconv_enc("ISO-8859-2")}, {"l2", iconv_enc("ISO-8859-2")}, {"latin2", iconv_enc("ISO-8859-2")},
    {"csisolatin3", iconv_enc("ISO-8859-3")}, {"iso-8859-3", iconv_enc("ISO-8859-3")},
    {"iso-ir-109", iconv_enc("ISO-8859-3")}, {"iso8859-3", iconv_enc("ISO-8859-3")},
    {"iso88593", iconv_enc("ISO-8859-3")}, {"iso_8859-3", iconv_enc("ISO-8859-3")},
    {"iso_8859-3:1988", iconv_enc("ISO-8859-3")}, {"l3", iconv_enc("ISO-8859-3")}, {"latin3", iconv_enc("ISO-8859-3")},
    {"csisolatin4", iconv_enc("ISO-8859-4")}, {"iso-8859-4", iconv_enc("ISO-8859-4")},
    {"iso-ir-110", iconv_enc("ISO-8859-4")}, {"iso8859-4", iconv_enc("ISO-8859-4")},
    {"iso88594", iconv_enc("ISO-8859-4")}, {"iso_8859-4", iconv_enc("ISO-8859-4")},
    {"iso_8859-4:1988", iconv_enc("ISO-8859-4")}, {"l4", iconv_enc("ISO-8859-4")}, {"latin4", iconv_enc("ISO-8859-4")},
    {"csisolatincyrillic", iconv_enc("ISO-8859-5")}, {"cyrillic", iconv_enc("ISO-8859-5")},
    {"iso-8859-5", iconv_enc("ISO-8859-5")}, {"iso-ir-144", iconv_enc("ISO-8859-5")},
    {"iso8859-5", iconv_enc("ISO-8859-5")}, {"iso88595", iconv_enc("ISO-8859-5")},
    {"iso_8859-5", iconv_enc("ISO-8859-5")}, {"iso_8859-5:1988", iconv_enc("ISO-8859-5")},
    {"arabic", iconv_enc("ISO-8859-6")}, {"asmo-708", iconv_enc("ISO-8859-6")}, {"csiso88596e", iconv_enc("ISO-8859-6")},
    {"csiso88596i", iconv_enc("ISO-8859-6")}, {"csisolatinarabic", iconv_enc("ISO-8859-6")},
    {"ecma-114", iconv_enc("ISO-8859-6")}, {"iso-8859-6", iconv_enc("ISO-8859-6")},
    {"iso-8859-6-e", iconv_enc("ISO-8859-6")}, {"iso-8859-6-i", iconv_enc("ISO-8859-6")},
    {"iso-ir-127", iconv_enc("ISO-8859-6")}, {"iso8859-6", iconv_enc("ISO-8859-6")},
    {"iso88596", iconv_enc("ISO-8859-6")}, {"iso_8859-6", iconv_enc("ISO-8859-6")},
    {"iso_8859-6:1987", iconv_enc("ISO-8859-6")},
    {"csisolatingreek", iconv_enc("ISO-8859-7")}, {"ecma-118", iconv_enc("ISO-8859-7")},
    {"elot_928", iconv_enc("ISO-8859-7")}, {"greek", iconv_enc("ISO-8859-7")}, {"greek8", iconv_enc("ISO-8859-7")},
    {"iso-8859-7", iconv_enc("ISO-8859-7")}, {"iso-ir-126", iconv_enc("ISO-8859-7")},
    {"iso8859-7", iconv_enc("ISO-8859-7")}, {"iso88597", iconv_enc("ISO-8859-7")},
    {"iso_8859-7", iconv_enc("ISO-8859-7")}, {"iso_8859-7:1987", iconv_enc("ISO-8859-7")},
    {"sun_eu_greek", iconv_enc("ISO-8859-7")},
    {"csiso88598e", iconv_enc("ISO-8859-8")}, {"csisolatinhebrew", iconv_enc("ISO-8859-8")},
    {"hebrew", iconv_enc("ISO-8859-8")}, {"iso-8859-8", iconv_enc("ISO-8859-8")},
    {"iso-8859-8-e", iconv_enc("ISO-8859-8")}, {"iso-ir-138", iconv_enc("ISO-8859-8")},
    {"iso8859-8", iconv_enc("ISO-8859-8")}, {"iso88598", iconv_enc("ISO-8859-8")},
    {"iso_8859-8", iconv_enc("ISO-8859-8")}, {"iso_8859-8:1988", iconv_enc("ISO-8859-8")},
    {"visual", iconv_enc("ISO-8859-8")}, {"csiso88598i", iconv_enc("ISO-8859-8")},
    {"iso-8859-8-i", iconv_enc("ISO-8859-8")}, {"logical", iconv_enc("ISO-8859-8")},
    {"csisolatin6", iconv_enc("ISO-8859-10")}, {"iso-8859-10", iconv_enc("ISO-8859-10")},
    {"iso-ir-157", iconv_enc("ISO-8859-10")}, {"iso8859-10", iconv_enc("ISO-8859-10")},
    {"iso885910", iconv_enc("ISO-8859-10")}, {"l6", iconv_enc("ISO-8859-10")}, {"latin6", iconv_enc("ISO-8859-10")},
    {"iso-8859-13", iconv_enc("ISO-8859-13")}, {"iso8859-13", iconv_enc("ISO-8859-13")},
    {"iso885913", iconv_enc("ISO-8859-13")},
    {"iso-8859-14", iconv_enc("ISO-8859-14")}, {"iso8859-14", iconv_enc("ISO-8859-14")},
    {"iso885914", iconv_enc("ISO-8859-14")},
    {"csisolatin9", iconv_enc("ISO-8859-15")}, {"iso-8859-15", iconv_enc("ISO-8859-15")},
    {"iso8859-15", iconv_enc("ISO-8859-15")}, {"iso885915", iconv_enc("ISO-8859-15")},
    {"iso_8859-15", iconv_enc("ISO-8859-15")}, {"l9", iconv_enc("ISO-8859-15")},
    {"iso-8859-16", iconv_enc("ISO-8859-16")},
    {"cskoi8r", iconv_enc("KOI8-R")}, {"koi", iconv_enc("KOI8-R")}, {"koi8", iconv_enc("KOI8-R")},
    {"koi8-r", iconv_enc("KOI8-R")}, {"koi8_r", iconv_enc("KOI8-R")},
    {"koi8-ru", iconv_enc("KOI8-U")}, {"koi8-u", iconv_enc("KOI8-U")},
    {"csmacintosh", iconv_enc("MACINTOSH")}, {"mac", iconv_enc("MACINTOSH")}, {"macintosh", iconv_enc("MACINTOSH")},
    {"x-mac-roman", iconv_enc("MACINTOSH")},
    {"dos-874", iconv_enc("WINDOWS-874")}, {"iso-8859-11", iconv_enc("WINDOWS-874")},
    {"iso8859-11", iconv_enc("WINDOWS-874")}, {"iso885911", iconv_enc("WINDOWS-874")},
    {"tis-620", iconv_enc("WINDOWS-874")}, {"windows-874", iconv_enc("WINDOWS-874")},
    {"cp1250", iconv_enc("CP1250")}, {"windows-1250", iconv_enc("CP1250")}, {"x-cp1250", iconv_enc("CP1250")},
    {"cp1251", iconv_enc("CP1251")}, {"windows-1251", iconv_enc("CP1251")}, {"x-cp1251", iconv_enc("CP1251")},
    {"ansi_x3.4-1968", kWindows1252}, {"ascii", kWindows1252}, {"cp1252", kWindows1252}, {"cp819", kWindows1252},
    {"csisolatin1", kWindows1252}, {"ibm819", kWindows1252}, {"iso-8859-1", kWindows1252},
    {"iso-ir-100", kWindows1252}, {"iso8859-1", kWindows1252}, {"iso88591", kWindows1252},
    {"iso_8859-1", kWindows1252}, {"iso_8859-1:1987", kWindows1252}, {"l1", kWindows1252}, {"latin1", kWindows1252},
    {"us-ascii", kWindows1252}, {"windows-1252", kWindows1252}, {"x-cp1252", kWindows1252},
    {"cp1253", iconv_enc("CP1253")}, {"windows-1253", iconv_enc("CP1253")}, {"x-cp1253", iconv_enc("CP1253")},
    {"cp1254", iconv_enc("CP1254")}, {"csisolatin5", iconv_enc("CP1254")}, {"iso-8859-9", iconv_enc("CP1254")},
    {"iso-ir-148", iconv_enc("CP1254")}, {"iso8859-9", iconv_enc("CP1254")}, {"iso88599", iconv_enc("CP1254")},
    {"iso_8859-9", iconv_enc("CP1254")}, {"iso_8859-9:1989", iconv_enc("CP1254")}, {"l5", iconv_enc("CP1254")},
    {"latin5", iconv_enc("CP1254")}, {"windows-1254", iconv_enc("CP1254")}, {"x-cp1254", iconv_enc("CP1254")},
    {"cp1255", iconv_enc("CP1255")}, {"windows-1255", iconv_enc("CP1255")}, {"x-cp1255", iconv_enc("CP1255")},
    {"cp1256", iconv_enc("CP1256")}, {"windows-1256", iconv_enc("CP1256")}, {"x-cp1256", iconv_enc("CP1256")},
    {"cp1257", iconv_enc("CP1257")}, {"windows-1257", iconv_enc("CP1257")}, {"x-cp1257", iconv_enc("CP1257")},
    {"cp1258", iconv_enc("CP1258")}, {"windows-1258", iconv_enc("CP1258")}, {"x-cp1258", iconv_enc("CP1258")},
    {"x-mac-cyrillic", iconv_enc("MAC-CYRILLIC")}, {"x-mac-ukrainian", iconv_enc("MAC-CYRILLIC")},
    {"chinese", iconv_enc("GB18030")}, {"csgb2312", iconv_enc("GB18030")}, {"csiso58gb231280", iconv_enc("GB18030")},
    {"gb2312", iconv_enc("GB18030")}, {"gb_2312", iconv_enc("GB18030")}, {"gb_2312-80", iconv_enc("GB18030")},
    {"gbk", iconv_enc("GB18030")}, {"iso-ir-58", iconv_enc("GB18030")}, {"x-gbk", iconv_enc("GB18030")},
    {"gb18030", iconv_enc("GB18030")},
    {"big5", iconv_enc("BIG5-HKSCS")}, {"big5-hkscs", iconv_enc("BIG5-HKSCS")}, {"cn-big5", iconv_enc("BIG5-HKSCS")},
    {"csbig5", iconv_enc("BIG5-HKSCS")}, {"x-x-big5", iconv_enc("BIG5-HKSCS")},
    {"cseucpkdfmtjapanese", iconv_enc("EUC-JP")}, {"euc-jp", iconv_enc("EUC-JP")}, {"x-euc-jp", iconv_enc("EUC-JP")},
    {"csiso2022jp", iconv_enc("ISO-2022-JP")}, {"iso-2022-jp", iconv_enc("ISO-2022-JP")},
    {"csshiftjis", iconv_enc("WINDOWS-31J")}, {"ms932", iconv_enc("WINDOWS-31J")}, {"ms_kanji", iconv_enc("WINDOWS-31J")},
    {"shift-jis", iconv_enc("WINDOWS-31J")}, {"shift_jis", iconv_enc("WINDOWS-31J")}, {"sjis", iconv_enc("WINDOWS-31J")},
    {"windows-31j", iconv_enc("WINDOWS-31J")}, {"x-sjis", iconv_enc("WINDOWS-31J")},
    {"cseuckr", iconv_enc("CP949")}, {"csksc56011987", iconv_enc("CP949")}, {"euc-kr", iconv_enc("CP949")},
    {"iso-ir-149", iconv_enc("CP949")}, {"korean", iconv_enc("CP949")}, {"ks_c_5601-1987", iconv_enc("CP949")},
    {"ks_c_5601-1989", iconv_enc("CP949")}, {"ksc5601", iconv_enc("CP949")}, {"ksc_5601", iconv_enc("CP949")},
    {"windows-949", iconv_enc("CP949")},
    {"unicodefffe", kUtf16Be}, {"utf-16be", kUtf16Be},
    {"csunicode", kUtf16Le}, {"iso-10646-ucs-2", kUtf16Le}, {"ucs-2", kUtf16Le}, {"unicode", kUtf16Le},
    {"unicodefeff", kUtf16Le}, {"utf-16", kUtf16Le}, {"utf-16le", kUtf16Le},
};

// U+FFFD, written once for each undecodable unit, byte or truncated tail.
constexpr char32_t kReplacement = 0xFFFD;

// Reads two-byte code units in the given byte order and joins surrogate pairs. For example, the
// little-endian bytes 3D D8 00 DE give u = 0xD83D and v = 0xDE00, so 0x10000 + (0x3D << 10) +
// 0x200 = U+1F600.
std::string decode_utf16(std::string_view body, bool little_endian) {
    std::string out;
    // Only a starting guess: one unit becomes one to three UTF-8 bytes, so the string can still
    // grow.
    out.reserve(body.size());
    // Callers must ensure i + 1 < body.size(); the flag only chooses which byte of the pair is the
    // high one.
    auto unit = [&](size_t i) -> char32_t {
        auto lo = static_cast<unsigned char>(body[little_endian ? i : i + 1]);
        auto hi = static_cast<unsigned char>(body[little_endian ? i + 1 : i]);
        return static_cast<char32_t>(hi << 8 | lo);
    };
    size_t i = 0;
    // Runs while a whole unit remains, so a final odd byte is left for the check after the loop.
    while (i + 1 < body.size()) {
        char32_t u = unit(i);
        i += 2;
        // A high surrogate is paired only with a low surrogate that comes right after it.
        // Otherwise the next unit is not consumed and is decoded on its own in the next pass.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < body.size()) {
                char32_t v = unit(i);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    i += 2;
                    append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    continue;
                }
            }
            append_utf8(out, kReplacement);  // a lone high surrogate
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);  // a lone low surrogate
        } else {
            append_utf8(out, u);
        }
    }
    // At most one stray byte can be left here, and it yields one U+FFFD.
    if (i < body.size()) append_utf8(out, kReplacement);  // an odd trailing byte
    return out;
}

// Reads four-byte units in the given byte order. For example, the little-endian bytes 00 F6 01 00
// give 0x0001F600. Values above U+10FFFF and surrogate values are each replaced by U+FFFD.
std::string decode_utf32(std::string_view body, bool little_endian) {
    std::string out;
    out.reserve(body.size());
    size_t i = 0;
    for (; i + 3 < body.size(); i += 4) {
        auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(body[i + k])); };
        char32_t u = little_endian ? (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0))
                                   : (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
        append_utf8(out, (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) ? kReplacement : u);
    }
    // One to three leftover bytes together give a single U+FFFD.
    if (i < body.size()) append_utf8(out, kReplacement);  // a truncated unit
    return out;
}

// Bytes below 0x80 are copied unchanged. Bytes 0x80 to 0x9F go through kHigh; for example, 0x80 is
// kHigh[0] = U+20AC, which becomes three UTF-8 bytes. Bytes 0xA0 to 0xFF are the code points of
// the same value.
std::string decode_windows_1252(std::string_view body) {
    // 0x80..0x9F; the five bytes the code page leaves unassigned map to the
    // C1 controls, as the WHATWG index does.
    static constexpr std::array<char16_t, 32> kHigh = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    // Bytes from 0x80 up expand to two or three output bytes, so the reserve adds a quarter as
    // slack and the string may still grow.
    out.reserve(body.size() + body.size() / 4);
    for (char ch : body) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80)
            out += ch;
        else if (c < 0xA0)
            append_utf8(out, kHigh[c - 0x80]);
        else
            append_utf8(out, c);
    }
    return out;
}

// Owns one iconv descriptor that converts to UTF-8. iconv_open signals failure with (iconv_t)-1,
// which valid() tests and the destructor never closes. Copying is deleted so that one descriptor
// is never closed twice.
struct IconvHandle {
    iconv_t cd;
    explicit IconvHandle(const char* from) : cd(iconv_open("UTF-8", from)) {}
    ~IconvHandle() {
        if (valid()) iconv_close(cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool valid() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Converts through a 16 KiB stack buffer and appends each filled part to out. It loops until the
// input is used up or ends inside a multibyte sequence.
std::string decode_iconv(std::string_view body, const char* name) {
    // Empty input returns at once without opening a converter.
    if (body.empty()) return "";
    IconvHandle conv(name);
    // If glibc cannot open this converter name, the bytes are treated as UTF-8 instead.
    if (!conv.valid()) return sanitize_utf8(body);  // converter missing: fall back to UTF-8
    std::string out;
    char buffer[16384];
    // The cast is needed because iconv takes char** for its input; iconv advances this pointer and
    // does not write through it.
    char* in = const_cast<char*>(body.data());
    size_t in_left = body.size();
    auto flush = [&](char* at) { out.append(buffer, static_cast<size_t>(at - buffer)); };
    for (;;) {
        char* o = buffer;
        size_t o_left = sizeof buffer;
        size_t r = iconv(conv.cd, &in, &in_left, &o, &o_left);
        // errno is saved straight after the call, because the append in flush may allocate and
        // change errno.
        int err = errno;
        // Whatever was converted before a stop is kept, whether the call succeeded or failed.
        flush(o);
        if (r != static_cast<size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        // E2BIG only means the buffer filled up; it has been flushed, so the loop calls iconv
        // again from where it stopped.
        if (err == E2BIG) continue;
        // EILSEQ leaves in pointing at the bad byte. Writing one U+FFFD and stepping one byte lets
        // the next call resync at the following byte.
        if (err == EILSEQ) {  // skip one byte and go on
            append_utf8(out, kReplacement);
            ++in;
            --in_left;
            continue;
        }
        // EINVAL: the body ends inside a sequence.
        append_utf8(out, kReplacement);
        break;
    }
    // glibc writes valid UTF-8; this only guards against a broken converter.
    return is_valid_utf8(out) ? out : sanitize_utf8(out);
}

}  // namespace

// A view over the static table, so it stays valid for the life of the program.
std::span<const EncodingLabel> encoding_labels() { return kLabels; }

// Strips the five WHATWG ASCII whitespace characters from both ends, then compares
// case-insensitively against each label. For example, " UTF-8\n" becomes "UTF-8", which matches
// "utf-8".
std::optional<Encoding> encoding_for_label(std::string_view label) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!label.empty() && blank(label.front())) label.remove_prefix(1);
    while (!label.empty() && blank(label.back())) label.remove_suffix(1);
    for (const EncodingLabel& l : kLabels)
        if (ascii_iequals(l.label, label)) return l.encoding;
    return std::nullopt;
}

// Dispatches on the decoder only; iconv_name is read just for Decoder::Iconv and must then be
// non-null.
std::string decode_to_utf8(std::string_view bytes, Encoding encoding) {
    switch (encoding.decoder) {
        case Decoder::Utf8: return sanitize_utf8(bytes);
        case Decoder::Utf16Le: return decode_utf16(bytes, true);
        case Decoder::Utf16Be: return decode_utf16(bytes, false);
        case Decoder::Utf32Le: return decode_utf32(bytes, true);
        case Decoder::Utf32Be: return decode_utf32(bytes, false);
        case Decoder::Windows1252: return decode_windows_1252(bytes);
        case Decoder::Iconv: return decode_iconv(bytes, encoding.iconv_name);
    }
    // Reached only for a Decoder value outside the listed enumerators; such bytes are treated as
    // UTF-8.
    return sanitize_utf8(bytes);
}

namespace {

// The charset parameter of a Content-Type value (RFC 9110 section 8.3.1),
// unquoted and lower case; "" when there is none.
std::string charset_of(std::string_view content_type) {
    // semi always holds the position in content_type of the ';' before the next parameter, or npos
    // once there are no more parameters.
    size_t semi = content_type.find(';');
    while (semi != std::string_view::npos) {
        std::string_view rest = content_type.substr(semi + 1);
        size_t next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        // Turns next, which is relative to rest, back into a position in content_type. If there is
        // no further ';', npos ends the loop after this parameter.
        semi = next == std::string_view::npos ? next : semi + 1 + next;
        size_t eq = param.find('=');
        // A parameter without '=' is skipped, as is any parameter whose name is not charset.
        if (eq == std::string_view::npos) continue;
        std::string_view name = param.substr(0, eq);
        std::string_view value = param.substr(eq + 1);
        name = trim_blanks(name);
        value = trim_blanks(value);
        if (!ascii_iequals(name, "charset")) continue;
        // One pair of surrounding double quotes is removed and the inside trimmed again. For
        // example, Charset = "ISO-8859-1" gives iso-8859-1, which the table maps to windows-1252.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = trim_blanks(value.substr(1, value.size() - 2));
        // The first charset parameter wins and any later ones are ignored.
        return ascii_lower(value);
    }
    return "";
}

}  // namespace

// Each byte-order mark is removed before decoding, so it never shows up in the text.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
    // A byte-order mark outranks the header, as in the WHATWG "decode"
    // algorithm.
    if (body.starts_with("\xEF\xBB\xBF")) return sanitize_utf8(body.substr(3));
    // These two marks choose UTF-16 whatever the header says, and decoding starts after the two
    // mark bytes.
    if (body.starts_with("\xFF\xFE")) return decode_to_utf8(body.substr(2), Encoding{Decoder::Utf16Le});
    if (body.starts_with("\xFE\xFF")) return decode_to_utf8(body.substr(2), Encoding{Decoder::Utf16Be});
    // If there is no charset parameter, or its label is not in the table, the lookup gives nullopt
    // and the body is decoded as UTF-8.
    return decode_to_utf8(body, encoding_for_label(charset_of(content_type)).value_or(Encoding{Decoder::Utf8}));
}

}  // namespace tarnwick
