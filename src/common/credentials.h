// Feed and page URLs may carry credentials: user info ("https://user:pass@host/",
// or a bare token as user name, "https://TOKEN@host/") or a key in the query
// ("?token=..."). Every text that shows such a URL outside the request itself
// (log lines, error texts, chat notices, the health report, --explain) shows
// it through these helpers, which put "***" in place of each secret and leave
// everything else as it is.
// The state file is the one exception: its keys are the URLs as written.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnwick {

// Query parameters whose values are secrets: names that contain, ignoring
// ASCII case, one of the words token, secret, key, sig, pass, pwd, auth,
// credential, session or jwt (feed_token, X-Amz-Signature, sessionid, ...).
bool is_credential_parameter(std::string_view name);

// url with its whole user info (user name and password, or a user name
// alone) replaced by "***" and the non-empty values of its credential
// parameters too. Host, path, other parameters and the fragment are kept. A
// text that holds no such secret comes back unchanged, byte for byte.
std::string mask_url_credentials(std::string_view url);

// Every URL ("scheme://" and what follows up to white space, a control
// character or one of "<>`{}|\^) inside a longer text, masked as above. A ')'
// that closes nothing inside the URL and a '.', ',', ':' or ';' right before
// white space or the end are taken as the text's punctuation, not the URL's.
std::string mask_urls_in_text(std::string_view text);

// The error with every message of its chain passed through mask_urls_in_text.
Error mask_error_credentials(const Error& error);

}  // namespace tarnwick
