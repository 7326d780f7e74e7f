#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// One name of a URL query with an optional value ("name" alone or "name=value").
struct QueryItem {
    std::string name;
    std::optional<std::string> value;
};

// A URL split by the generic syntax of RFC 3986, strictly: every character must
// be one that the syntax allows, each "%" must start a two-digit escape, and the
// parts are kept exactly as written (nothing decoded, nothing normalised). A text
// that two parsers could read differently (a backslash, a blank, a second "@",
// a letter outside ASCII) is no URL here. The host that is checked is the host
// that the HTTP client is given: see HttpClient.
struct Url {
    std::optional<std::string> scheme;  // without the ":"
    // Present when the text has an authority ("//" after the scheme).
    std::optional<std::string> userInfo;
    // Without the brackets of an IP literal; may be empty ("https:///x").
    std::optional<std::string> host;
    bool ipLiteral = false;           // the host was written in brackets
    std::optional<std::string> port;  // digits only; may be empty ("host:")
    std::string path;
    std::optional<std::string> query;  // without the "?"
    std::optional<std::string> fragment;

    // Nothing when the text breaks the syntax.
    static std::optional<Url> parse(std::string_view text);

    // The URL text again from the parts.
    std::string text() const;

    // Sets the query from items: names and values are percent-encoded so that
    // only unreserved characters stay as they are; a "&", "=", "+" or "#"
    // inside a value can never start another item.
    void setQueryItems(const std::vector<QueryItem>& items);
};

// Percent-encodes every byte outside the unreserved characters of RFC 3986.
// The text is written into a buffer of its final room at once, so a secret
// leaves no copy behind in a grown one.
std::string percentEncodeComponent(std::string_view text);
// The same, appended to out.
void appendPercentEncoded(std::string& out, std::string_view text);

}  // namespace qb
