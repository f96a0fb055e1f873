// The editor's HTTP server: the page, its script and style (built into
// the program), and the API of api.h behind the access checks. Connections
// are screened (screening.h) before a worker answers them.
//
// Access: only requests whose Host is a loopback name or the listening
// address, with the port, are answered (421 otherwise). The address printed
// at start, "/?token=TOKEN", works once: it sets a session cookie of
// another value (HttpOnly, SameSite=Strict) and is refused afterwards.
// Every request must show the session cookie or carry the token or the
// session in the X-Editor-Token header; otherwise 401. GET /api/session
// gives the page its session for that header. Requests that change
// anything (every method but GET and HEAD) must carry the header as well,
// and are refused with 403 when their Origin or Sec-Fetch-Site says another
// site sent them: a page elsewhere can make the browser send the cookie, but
// it cannot read the session to put it in a header.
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
