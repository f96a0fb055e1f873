#include "editor/server.h"

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "editor/assets.h"
#include "editor/json_tree.h"
#include "editor/screening.h"

namespace tarnwick::editor {

namespace {

using Handled = httplib::Server::HandlerResponse;

constexpr std::string_view kTokenHeader = "X-Editor-Token";

// The page loads nothing from elsewhere and runs no inline script; it may
// not be framed (clickjacking) and leaks no address, token included, in a
// Referer header.
httplib::Headers security_headers() {
    return {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
         "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };
}

void send_json(httplib::Response& res, int status, const json::Value& body) {
    res.status = status;
    res.set_content(write_json_compact(body), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, std::string_view message) {
    json::Value body = json_object();
    add_member(body, "error", json_string(std::string(message)));
    send_json(res, status, body);
}

}  // namespace

struct EditorServer::Impl {
    EditorApi api;
    std::string token;
    std::string cookie_name;
    ScreeningServer http;
    uint16_t port = 0;
    // The Host headers answered: the loopback names and the listening
    // address, each with the port.
    std::vector<std::string> hosts;

    std::mutex session_mutex;
    // The printed address works once: it is traded for a session.
    bool address_used = false;
    std::set<std::string, std::less<>> sessions;

    bool known_session(std::string_view value) {
        std::lock_guard lock(session_mutex);
        for (const std::string& s : sessions)
            if (tokens_equal(s, value)) return true;
        return false;
    }

    Impl(EditorConfig config, std::string t) : api(std::move(config)), token(std::move(t)) {}

    Handled check_access(const httplib::Request& req, httplib::Response& res);
    void routes();
};

Handled EditorServer::Impl::check_access(const httplib::Request& req, httplib::Response& res) {
    const bool is_read = req.method == "GET" || req.method == "HEAD";
    const bool is_api = req.path.starts_with("/api/");

    // A page of another name that resolves here (DNS rebinding) is not
    // this editor's page.
    const std::string host = req.get_header_value("Host");
    if (std::none_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return ascii_iequals(h, host); })) {
        res.status = 421;
        res.set_content("This editor answers only at the address it printed.\n", "text/plain; charset=utf-8");
        return Handled::Handled;
    }

    // The address printed at start: trade the token in the query, once, for
    // a session cookie of another value, and move on to an address without
    // it, so that what stays in the browser's history opens nothing.
    if (is_read && req.path == "/" && req.has_param("token")) {
        if (!tokens_equal(req.get_param_value("token"), token)) {
            res.status = 401;
            res.set_content("This access token is not the editor's.\n", "text/plain; charset=utf-8");
            return Handled::Handled;
        }
        auto session = generate_token();
        std::unique_lock lock(session_mutex);
        if (address_used || !session) {
            res.status = 401;
            res.set_content("This address has been opened once already and works no more. Use the browser window "
                            "it was opened in, or restart tarnwick-editor for a new address.\n",
                            "text/plain; charset=utf-8");
            return Handled::Handled;
        }
        address_used = true;
        sessions.insert(*session);
        lock.unlock();
        res.set_header("Set-Cookie", cookie_name + "=" + *session + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Location", "/");
        res.status = 303;
        return Handled::Handled;
    }

    // The header carries the token (scripts) or the session (the page).
    std::string header = req.get_header_value(std::string(kTokenHeader));
    const bool by_header = !header.empty() && (tokens_equal(header, token) || known_session(header));
    // The view points into cookies: keep them for as long as it is used.
    const std::string cookies = req.get_header_value("Cookie");
    std::optional<std::string_view> cookie = cookie_value(cookies, cookie_name);
    const bool by_cookie = cookie && known_session(*cookie);
    if (!by_header && !by_cookie) {
        if (is_api) {
            send_error(res, 401, "missing or wrong access token");
        } else {
            res.status = 401;
            res.set_content("Open the address that tarnwick-editor printed when it started (it ends in ?token=...).\n",
                            "text/plain; charset=utf-8");
        }
        return Handled::Handled;
    }
    if (!is_read) {
        if (!by_header) {
            send_error(res, 403, "cross-site request refused: the X-Editor-Token header is missing");
            return Handled::Handled;
        }
        std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
            send_error(res, 403, "cross-site request refused: it comes from another origin");
            return Handled::Handled;
        }
        std::string site = req.get_header_value("Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none") {
            send_error(res, 403, "cross-site request refused: it comes from another site");
            return Handled::Handled;
        }
    }
    return Handled::Unhandled;
}

void EditorServer::Impl::routes() {
    http.set_default_headers(security_headers());
    // A write is refused only once its body has been read: refused before,
    // the unread bytes would be taken for the next request on the
    // connection. Routing reads a POST's body before its handler runs, so
    // every POST handler checks access itself (guarded, below), and a POST
    // to an unknown address gets a plain 404. Every other request is checked
    // here, before routing.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return req.method == "POST" ? Handled::Unhandled : check_access(req, res);
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_error(res, 500, "internal error");
    });

    auto asset = [](std::string_view body, const char* type) {
        return [body, type](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(body), type);
        };
    };
    http.Get("/", asset(kIndexHtml, "text/html; charset=utf-8"));
    http.Get("/app.js", asset(kAppJs, "text/javascript; charset=utf-8"));
    http.Get("/style.css", asset(kStyleCss, "text/css; charset=utf-8"));
    http.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    // The page's script needs its session for its request headers and
    // cannot read the HttpOnly cookie; other sites cannot read this answer.
    http.Get("/api/session", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string cookies = req.get_header_value("Cookie");
        std::optional<std::string_view> cookie = cookie_value(cookies, cookie_name);
        json::Value body = json_object();
        add_member(body, "token",
                   json_string(cookie && known_session(*cookie) ? std::string(*cookie)
                                                                : req.get_header_value(std::string(kTokenHeader))));
        send_json(res, 200, body);
    });
    auto answer = [](httplib::Response& res, const ApiAnswer& a) { send_json(res, a.status, a.body); };
    http.Get("/api/feeds", [this, answer](const httplib::Request&, httplib::Response& res) { answer(res, api.load()); });
    http.Get("/api/fields", [this, answer](const httplib::Request&, httplib::Response& res) { answer(res, api.fields()); });
    http.Get("/api/state", [this, answer](const httplib::Request&, httplib::Response& res) { answer(res, api.state()); });
    http.Get("/api/opml", [this](const httplib::Request&, httplib::Response& res) {
        auto opml = api.export_opml();
        if (!opml) return send_error(res, 500, opml.error().chain());
        res.set_header("Content-Disposition", "attachment; filename=\"tarnwick-feeds.opml\"");
        res.set_content(*opml, "text/x-opml; charset=utf-8");
    });
    http.Get("/api/status", [this, answer](const httplib::Request&, httplib::Response& res) { answer(res, api.status()); });

    // Writes: the access check first, once the body is read.
    auto guarded = [this, answer](auto call) {
        return [this, answer, call](const httplib::Request& req, httplib::Response& res) {
            if (check_access(req, res) == Handled::Handled) return;
            answer(res, call(req.body));
        };
    };
    http.Post("/api/feeds", guarded([this](std::string_view body) { return api.save(body); }));
    http.Post("/api/preview", guarded([this](std::string_view body) { return api.preview(body); }));
    http.Post("/api/discover", guarded([this](std::string_view body) { return api.discover(body); }));
    http.Post("/api/opml", guarded([this](std::string_view body) { return api.read_opml_file(body); }));
    http.Post("/api/test-message", guarded([this](std::string_view body) { return api.test_message(body); }));
}

EditorServer::EditorServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EditorServer::~EditorServer() = default;

Result<std::unique_ptr<EditorServer>> EditorServer::create(EditorConfig config, const ListenAddress& listen,
                                                           std::string token) {
    auto impl = std::make_unique<Impl>(std::move(config), std::move(token));
    impl->routes();
    std::string where = listen.host + ":" + std::to_string(listen.port);
    int port = listen.port;
    if (listen.port == 0) {
        port = impl->http.bind_to_any_port(listen.host);
        if (port <= 0) return fail("listening on " + where, Error("cannot bind the address"));
    } else if (!impl->http.bind_to_port(listen.host, listen.port)) {
        return fail("listening on " + where, Error("cannot bind the address (in use, or not this machine's)"));
    }
    impl->port = static_cast<uint16_t>(port);
    const std::string suffix = ":" + std::to_string(port);
    impl->hosts = {"127.0.0.1" + suffix, "localhost" + suffix, "[::1]" + suffix};
    impl->hosts.push_back((listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host) + suffix);
    // Per port: browsers share cookies between the ports of one host.
    impl->cookie_name = "tarnwick_editor_" + std::to_string(port);
    return std::unique_ptr<EditorServer>(new EditorServer(std::move(impl)));
}

uint16_t EditorServer::port() const { return impl_->port; }

bool EditorServer::run() { return impl_->http.serve(); }

void EditorServer::stop() { impl_->http.stop(); }

}  // namespace tarnwick::editor
