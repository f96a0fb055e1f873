#include "editor/access.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tarnwick::editor {
namespace {

TEST(ListenAddress, ParsesHostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:8087", true, "127.0.0.1", 8087},
        {"[::1]:9000", true, "::1", 9000},
        {"localhost:0", true, "localhost", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"8087", false, "", 0},
        {"::1:8087", false, "", 0},
        {"[::1:8087", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":8087", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},
    };
    for (const Case& c : cases) {
        auto got = parse_listen_address(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(got->host, c.host) << c.text;
        EXPECT_EQ(got->port, c.port) << c.text;
    }
}

TEST(ListenAddress, LoopbackOnly) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},      {"127.1.2.3", true}, {"localhost", true}, {"LocalHost", true},
        {"::1", true},            {"::ffff:127.0.0.1", true},               {"0.0.0.0", false},
        {"::", false},            {"192.168.1.1", false},                   {"10.0.0.1", false},
        {"128.0.0.1", false},     {"example.org", false},                   {"::ffff:10.0.0.1", false},
        {"localhost.evil", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(AccessToken, GeneratedTokensAreLongRandomAndAcceptable) {
    auto a = generate_token();
    auto b = generate_token();
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(token_acceptable(*a));
    EXPECT_FALSE(token_acceptable("short"));
    EXPECT_FALSE(token_acceptable("sixteen-chars-ok but blank"));
    EXPECT_FALSE(token_acceptable("a;b=c0123456789012"));
    EXPECT_TRUE(token_acceptable("A-b.c_d~0123456789"));
}

TEST(AccessToken, ComparesWholeTokens) {
    EXPECT_TRUE(tokens_equal("abcdef", "abcdef"));
    EXPECT_FALSE(tokens_equal("abcdef", "abcdeg"));
    EXPECT_FALSE(tokens_equal("abcdef", "abcde"));
    EXPECT_FALSE(tokens_equal("", "abc"));
    EXPECT_FALSE(tokens_equal("abc", ""));
}

TEST(AccessToken, FindsTheCookie) {
    struct Case {
        const char* header;
        const char* want;  // nullptr: none
    } cases[] = {
        {"t=abc", "abc"},
        {"a=1; t=abc; b=2", "abc"},
        {"a=1;t=abc", "abc"},
        {"tt=abc; xt=1", nullptr},
        {"t", nullptr},
        {"", nullptr},
        {"t=", ""},
    };
    for (const Case& c : cases) {
        auto got = cookie_value(c.header, "t");
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.header;
        } else {
            ASSERT_TRUE(got.has_value()) << c.header;
            EXPECT_EQ(*got, c.want) << c.header;
        }
    }
}

}  // namespace
}  // namespace tarnwick::editor
