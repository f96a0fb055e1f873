// The editor's HTTP server: the page, its script and style (built into
// the program), and the API of api.h behind the access checks.
//
// GET /api/session gives the page its token for the header.
//
// Access: every request must show the access token, in the cookie that
// opening "/?token=TOKEN" sets (HttpOnly, SameSite=Strict) or in the
// X-Editor-Token header; otherwise 401. Requests that change anything
// (every method but GET and HEAD) must carry the header as well, and are
// refused with 403 when their Origin or Sec-Fetch-Site says another site
// sent them: a page elsewhere can make the browser send the cookie, but it
// cannot read the token to put it in a header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "editor/access.h"
#include "editor/api.h"

namespace tarnwick::editor {

class EditorServer {
public:
    // Binds the listening socket (port 0: any free port). Errors:
    // "listening on {address}".
    static Result<std::unique_ptr<EditorServer>> create(EditorConfig config, const ListenAddress& listen,
                                                        std::string token);
    ~EditorServer();

    uint16_t port() const;
    // Serves until stop(); false when the server failed.
    bool run();
    // Safe from any thread (not from a signal handler).
    void stop();

private:
    struct Impl;
    explicit EditorServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::editor
