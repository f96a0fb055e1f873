// Character encodings of fetched bodies: the labels of the WHATWG Encoding
// Standard and decoders into UTF-8. Decoding never fails and takes time
// linear in the input, whatever the bytes: a byte sequence the encoding
// lacks becomes U+FFFD.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

enum class Decoder { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be, Windows1252, Iconv };

struct Encoding {
    Decoder decoder;
    const char* iconv_name = nullptr;  // the glibc converter, for Decoder::Iconv
};

struct EncodingLabel {
    std::string_view label;  // lower case
    Encoding encoding;
};

// Every label of the table (WHATWG Encoding Standard, section 4.2), in
// table order.
std::span<const EncodingLabel> encoding_labels();

// The encoding a label names, compared without case and without
// surrounding ASCII whitespace; std::nullopt for a label the table lacks.
std::optional<Encoding> encoding_for_label(std::string_view label);

// The bytes decoded into UTF-8 (no byte-order mark is looked at or
// dropped here). Invalid sequences become U+FFFD.
std::string decode_to_utf8(std::string_view bytes, Encoding encoding);

// Decodes a body as text: a byte-order mark decides (and is dropped), else
// the charset of content_type (WHATWG labels), else UTF-8. Invalid
// sequences become U+FFFD; never fails.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace tarnwick
