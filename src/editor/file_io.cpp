/*
 * Tags a file's bytes with a version string and reads a file together with its tag, so that two
 * reads can be compared.
 */
#include "editor/file_io.h"

#include <openssl/evp.h>

#include "common/sys.h"

namespace tarnwick::editor {

// A missing file gives "absent", which differs from an empty file because an empty file still gets
// a SHA-256 digest of 64 hex digits.
std::string file_version(const std::optional<std::string>& bytes) {
    if (!bytes) return "absent";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes->data(), bytes->size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "sha256:";
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// A missing file gives a Snapshot with no text and version "absent". Only an actual read error
// fails, naming the path.
Result<Snapshot> read_snapshot(const std::string& path) {
    auto read = read_file_if_exists(path);
    if (!read) return fail("reading " + path, std::move(read).error());
    Snapshot s;
    s.text = std::move(*read);
    s.version = file_version(s.text);
    return s;
}

}  // namespace tarnwick::editor
