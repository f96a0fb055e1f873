// Parse time of a feed body in every encoding label of the WHATWG table,
// with bytes the encoding lacks: decoding happens before libxml2, so the
// time must stay linear whatever the declared encoding. Each label's parse
// has a budget; the program exits 1 when any label exceeds it.
//
//   encoding_bench [MEGABYTES [BUDGET_SECONDS]]      (default 4 MB, 2 s)
//   encoding_bench --libxml2 MEGABYTES LABEL...       libxml2 converting by itself
#include <libxml/parser.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "common/log.h"
#include "readers/encoding.h"
#include "readers/feed_parser.h"

using namespace tarnwick;

namespace {

// An RSS document declaring label whose item titles cycle through every
// byte from 0x80 to 0xFF: unassigned in most single-byte encodings, broken
// sequences in the multi-byte ones.
std::string body_for(std::string_view label, size_t bytes) {
    std::string d = "<?xml version=\"1.0\" encoding=\"" + std::string(label) +
                    "\"?>\n<rss version=\"2.0\"><channel><title>t</title>\n";
    unsigned next = 0x80;
    while (d.size() < bytes) {
        d += "<item><title>";
        for (int k = 0; k < 200; ++k) {
            d += static_cast<char>(next);
            next = next == 0xFF ? 0x80 : next + 1;
            if (k % 16 == 15) d += ' ';
        }
        d += "</title></item>\n";
    }
    return d + "</channel></rss>\n";
}

const char* encoding_name(const Encoding& e) {
    switch (e.decoder) {
        case Decoder::Utf8: return "UTF-8";
        case Decoder::Utf16Le: return "UTF-16LE";
        case Decoder::Utf16Be: return "UTF-16BE";
        case Decoder::Utf32Le: return "UTF-32LE";
        case Decoder::Utf32Be: return "UTF-32BE";
        case Decoder::Windows1252: return "windows-1252";
        case Decoder::Iconv: return e.iconv_name;
    }
    return "?";
}

void quiet(void*, const char*, ...) {}

int libxml2_alone(size_t bytes, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        const std::string body = body_for(argv[i], bytes);
        const double start = cpu_seconds();
        xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        const double s = cpu_seconds() - start;
        std::printf("libxml2 converting %-14s %5.1f MB  %8.2f s CPU  %s\n", argv[i], body.size() / 1048576.0, s,
                    doc ? "parsed" : "refused");
        if (doc) xmlFreeDoc(doc);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("TARNWICK_LOG", "off", 1);
    init_logging();
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, quiet);
    if (argc > 2 && std::strcmp(argv[1], "--libxml2") == 0)
        return libxml2_alone(static_cast<size_t>(std::atof(argv[2]) * 1048576), argc - 3, argv + 3);
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 4.0;
    const double budget = argc > 2 ? std::atof(argv[2]) : 2.0;
    const size_t bytes = static_cast<size_t>(megabytes * 1048576);

    struct Row {
        size_t labels = 0;
        double worst = 0, total = 0;
        std::string worst_label;
        size_t parsed = 0;
    };
    std::map<std::string, Row> rows;
    std::vector<std::string> over;
    double all = 0;
    for (const EncodingLabel& l : encoding_labels()) {
        const std::string body = body_for(l.label, bytes);
        const double start = cpu_seconds();
        auto r = parse_feed(body);
        const double s = cpu_seconds() - start;
        all += s;
        Row& row = rows[encoding_name(l.encoding)];
        ++row.labels;
        row.total += s;
        if (r) ++row.parsed;
        if (s >= row.worst) {
            row.worst = s;
            row.worst_label = std::string(l.label);
        }
        if (s > budget) over.push_back(std::string(l.label));
    }
    std::printf("%zu labels, %.1f MB body each, budget %.1f s CPU per parse\n", encoding_labels().size(), megabytes,
                budget);
    std::printf("%-14s %6s %7s %10s %10s  %s\n", "encoding", "labels", "parsed", "mean s", "worst s", "worst label");
    for (const auto& [name, row] : rows)
        std::printf("%-14s %6zu %7zu %10.3f %10.3f  %s\n", name.c_str(), row.labels, row.parsed,
                    row.total / static_cast<double>(row.labels), row.worst, row.worst_label.c_str());
    std::printf("all labels: %.1f s CPU, %.0f MB/s\n", all,
                megabytes * static_cast<double>(encoding_labels().size()) / all);
    for (const auto& label : over) std::printf("OVER BUDGET: %s\n", label.c_str());
    return over.empty() ? 0 : 1;
}
