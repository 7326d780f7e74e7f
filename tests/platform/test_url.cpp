#include <gtest/gtest.h>

#include "platform/HttpClient.h"
#include "platform/Url.h"

using qb::Url;

namespace {

struct SplitCase {
    const char* text = "";
    bool valid = false;
    const char* scheme = nullptr;  // nullptr: absent
    const char* host = nullptr;
    const char* port = nullptr;
    const char* path = "";
    const char* query = nullptr;
};

}  // namespace

TEST(Url, SplitsStrictlyByTheGenericSyntax) {
    const SplitCase cases[] = {
        {"https://a.example/p?q=1#f", true, "https", "a.example", nullptr, "/p", "q=1"},
        {"https://a.example:8443", true, "https", "a.example", "8443", "", nullptr},
        {"HTTPS://a.example/", true, "HTTPS", "a.example", nullptr, "/", nullptr},
        {"https://[::1]:9/x", true, "https", "::1", "9", "/x", nullptr},
        {"https:///x", true, "https", "", nullptr, "/x", nullptr},
        {"https:rest", true, "https", nullptr, nullptr, "rest", nullptr},
        {"", true, nullptr, nullptr, nullptr, "", nullptr},
        {"relative/path?x", true, nullptr, nullptr, nullptr, "relative/path", "x"},
        {"https://u:p@a.example/", true, "https", "a.example", nullptr, "/", nullptr},
        {"https://a.example/%41b", true, "https", "a.example", nullptr, "/%41b", nullptr},
        // A second "@", a backslash, blanks, non-ASCII letters, bad escapes
        // and brackets outside a host are no URL.
        {"https://a@b@a.example/", false},
        {"https://evil.example\\@a.example/", false},
        {"https://a.example/a b", false},
        {"https://a.example\xE3\x80\x82/", false},
        {"https://\xC3\xA4.example/", false},
        {"https://a.example/%4", false},
        {"https://a.example/%zz", false},
        {"https://a.example:80a/", false},
        {"https://[fe80::1%25eth0]/", false},
        {"https://[::1/", false},
        {"https://a.example/[x]", false},
        {"1https://a.example/", false},
        {"https://a.example/\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = Url::parse(c.text);
        ASSERT_EQ(url.has_value(), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(url->scheme, c.scheme ? std::optional<std::string>(c.scheme) : std::nullopt);
        EXPECT_EQ(url->host, c.host ? std::optional<std::string>(c.host) : std::nullopt);
        EXPECT_EQ(url->port, c.port ? std::optional<std::string>(c.port) : std::nullopt);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query ? std::optional<std::string>(c.query) : std::nullopt);
        EXPECT_EQ(url->text(), c.text) << "the parts give the text back unchanged";
    }
}

TEST(Url, EmbeddedNulIsNoUrl) {
    EXPECT_FALSE(Url::parse(std::string_view("https://a.example\0.evil/", 24)));
}

TEST(Url, UserInfoBeforeTheHostIsNotTheHost) {
    auto url = Url::parse("https://a.example@evil.example/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->userInfo, "a.example");
    EXPECT_EQ(url->host, "evil.example");
}

TEST(Url, QueryItemsCannotAddItems) {
    auto url = Url::parse("https://w.example/whitelist/whitelist.json?old=1");
    ASSERT_TRUE(url);
    url->setQueryItems({{"server", std::string("a.example&admin=1#x+y /\xC3\xA4")}});
    EXPECT_EQ(url->query, "server=a.example%26admin%3D1%23x%2By%20%2F%C3%A4");
    url->setQueryItems({{"server", std::nullopt}});
    EXPECT_EQ(url->query, "server");
    url->setQueryItems({{"a", std::string("")}, {"b", std::string("-._~")}});
    EXPECT_EQ(url->query, "a=&b=-._~");
}

TEST(HttpRequestUrl, TheClientGetsTheCheckedHostAndNothingElse) {
    struct Case {
        const char* text;
        const char* requested;  // nullptr: refused
    } cases[] = {
        {"https://a.example:8443/p/q?x=1&y=2#frag", "https://a.example:8443/p/q?x=1&y=2"},
        {"https://user:secret@a.example/p", "https://a.example/p"},
        {"https://a.example", "https://a.example/"},
        {"https://[::1]:9443/x", "https://[::1]:9443/x"},
        {"https://a.example:99999/", nullptr},
        {"https:///x", nullptr},
        {"https:rest", nullptr},
        {"relative/x", nullptr},
        {"https://a.ex%61mple/", nullptr},
        {"https://a.example;b/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url);
        auto requested = qb::httpRequestUrl(*url);
        if (c.requested) {
            EXPECT_EQ(requested, std::optional<std::string>(c.requested));
        } else {
            EXPECT_FALSE(requested) << *requested;
        }
    }
}
