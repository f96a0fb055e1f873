#include "common/error.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tarnwick {

const std::string& Error::root_cause() const {
    const Error* e = this;
    while (e->cause() != nullptr) e = e->cause();
    return e->message();
}

std::string Error::chain() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += ": ";
        out += c->message();
    }
    return out;
}

std::string Error::report() const {
    std::string out = "Error: " + message_;
    std::vector<const Error*> causes;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) causes.push_back(c);
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
        out += "\n    " + causes[0]->message();
    } else {
        for (size_t i = 0; i < causes.size(); ++i)
            out += fmt::format("\n    {}: {}", i, causes[i]->message());
    }
    return out;
}

Error os_error(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message pointer.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return Error(fmt::format("{} (os error {})", text, errnum));
}

}  // namespace tarnwick
