// tarnwick-editor: the web editor of the feeds file. A separate program
// from the service: it serves one page on the loopback interface and edits
// the file that the service reads on every pass.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/file.h"
#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"
#include "common/version.h"
#include "editor/access.h"
#include "editor/file_io.h"
#include "editor/server.h"
#include "shell/dotenv.h"
#include "shell/run_modes.h"
#include "shell/environment.h"

namespace tarnwick::editor {
namespace {

constexpr const char* kUsage =
    "Usage: tarnwick-editor\n"
    "Serves the web editor of the feeds file on the loopback interface and prints\n"
    "the address to open, access token included.\n"
    "\n"
    "Environment (also read from .env, as by tarnwick):\n"
    "  FEEDS_FILE           the feeds file to edit (feeds.json)\n"
    "  STATE_FILE           the state file, only read (state.json)\n"
    "  STATUS_FILE          the service's status record, only read (status.json beside\n"
    "                       the state file; empty: none)\n"
    "  GCHAT_WEBHOOK_URL    the default webhook, for test messages\n"
    "  MAX_BODY_MB          the largest feed or page read by preview and discovery (64)\n"
    "  EDITOR_LISTEN        HOST:PORT to listen on (127.0.0.1:8087)\n"
    "  EDITOR_ALLOW_REMOTE  true: allow an address that is not loopback\n"
    "  EDITOR_TOKEN         the access token (default: a random one per start)\n"
    "  EDITOR_URL_FILE      write the address to open to this file (mode 0600)\n"
    "                       instead of standard output\n";

std::optional<std::string> env_text(const char* name) {
    std::optional<std::string> value = env_var(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// The service's settings, read by the service's own code.
EditorConfig config_from_environment() {
    const Settings settings = load_settings();
    EditorConfig config;
    config.feeds_file = settings.feeds_file;
    config.state_file = settings.state_file;
    config.default_webhook = settings.default_webhook;
    config.seed_on_first_run = settings.seed_on_first_run;
    config.http.max_body_mb = settings.max_body_mb;
    if (!settings.status_file.empty()) config.status_file = settings.status_file;
    return config;
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

int run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version" || arg == "-V") {
            std::fputs("tarnwick-editor " TARNWICK_VERSION "\n", stdout);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    load_dotenv();
    init_logging();

    EditorConfig config = config_from_environment();
    auto listen = parse_listen_address(env_text("EDITOR_LISTEN").value_or(std::string(kDefaultListen)));
    if (!listen) return fatal(listen.error());
    if (!is_loopback_host(listen->host) && !env_flag("EDITOR_ALLOW_REMOTE", false))
        return fatal(Error("refusing to listen on " + listen->host +
                           ": not a loopback address (set EDITOR_ALLOW_REMOTE=true to allow it)"));

    std::optional<std::string> configured = env_text("EDITOR_TOKEN");
    const bool generated = !configured || configured->empty();
    std::string token;
    if (generated) {
        auto fresh = generate_token();
        if (!fresh) return fatal(fresh.error());
        token = std::move(*fresh);
    } else if (!token_acceptable(*configured)) {
        return fatal(Error("EDITOR_TOKEN must be 16 to 256 characters from A-Z a-z 0-9 - . _ ~"));
    } else {
        token = std::move(*configured);
    }

    // Ctrl-C and SIGTERM are taken by one thread with sigwait, so every
    // server thread, started below, inherits them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string feeds_file = config.feeds_file;
    auto server = EditorServer::create(std::move(config), *listen, token);
    if (!server) return fatal(server.error());

    std::string base = "http://" + url_host(listen->host) + ":" + std::to_string((*server)->port()) + "/";
    log_info("starting tarnwick-editor", {{"listen", base}, {"feeds_file", feeds_file}});
    // The one place the token is ever written: the address to open. Under
    // a service manager standard output is a log that others may read, so
    // the address can go to a private file instead.
    const std::string open_url = base + "?token=" + (generated ? token : std::string("<EDITOR_TOKEN>"));
    std::optional<std::string> url_file = env_text("EDITOR_URL_FILE");
    if (url_file && !url_file->empty()) {
        // Whatever stands there (a link, a file others may read) goes first.
        if (::unlink(url_file->c_str()) != 0 && errno != ENOENT)
            return fatal(Error("writing " + *url_file, os_error(errno)));
        if (auto written = write_file_atomically(*url_file, open_url + "\n", 0600, "address file"); !written) return fatal(written.error());
        std::printf("Open the address in %s\n", url_file->c_str());
    } else {
        std::printf("Open %s\n", open_url.c_str());
    }
    std::fflush(stdout);

    EditorServer* running = server->get();
    std::thread waiter([running, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        running->stop();
    });
    waiter.detach();
    bool ok = running->run();
    if (url_file && !url_file->empty()) ::unlink(url_file->c_str());
    log_info("tarnwick-editor stopped");
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace tarnwick::editor

int main(int argc, char** argv) { return tarnwick::editor::run(argc, argv); }
