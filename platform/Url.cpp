#include "platform/Url.h"

#include <arpa/inet.h>

namespace qb {

namespace {

bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// True when every character of text is allowed by ok() or starts a valid escape.
template <typename Pred>
bool validChars(std::string_view text, Pred ok) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A "%" needs two hex digits after it: "%4" in a two-byte text fails because i + 2
            // reaches the size.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return false;
            i += 2;
            continue;
        }
        if (!ok(c))
            return false;
    }
    return true;
}

bool isPchar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

// The first character must be a letter, so "1x:y" has no valid scheme and is refused.
bool validScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s[0]))
        return false;
    for (char c : s) {
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

bool validPath(std::string_view p) {
    return validChars(p, [](char c) { return isPchar(c) || c == '/'; });
}

bool validQueryOrFragment(std::string_view q) {
    return validChars(q, [](char c) { return isPchar(c) || c == '/' || c == '?'; });
}

bool parseAuthority(std::string_view authority, Url& url) {
    // Only the first "@" ends the user info; a second one lands in the host, whose characters
    // exclude it.
    auto at = authority.find('@');
    if (at != std::string_view::npos) {
        std::string_view user = authority.substr(0, at);
        if (!validChars(user, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }))
            return false;
        url.userInfo = std::string(user);
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        // The host is taken between the brackets, and only a text that inet_pton reads as IPv6 is
        // accepted.
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
        // IPv6 only; a zone identifier or a future address form is refused.
        in6_addr addr{};
        std::string text(host);
        if (inet_pton(AF_INET6, text.c_str(), &addr) != 1)
            return false;
        url.ipLiteral = true;
    } else {
        // The first ":" starts the port; a later ":" then fails the digits-only check below.
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (!validChars(host, [](char c) { return isUnreserved(c) || isSubDelim(c); }))
            return false;
    }
    // After "]" only ":port" or nothing may follow, so "[::1]x" is refused.
    if (!rest.empty()) {
        if (rest[0] != ':')
            return false;
        rest.remove_prefix(1);
        for (char c : rest) {
            if (!isDigit(c))
                return false;
        }
        url.port = std::string(rest);
    }
    url.host = std::string(host);
    return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    Url url;
    std::string_view rest = text;

    // The first "#" ends the query, so a "?" after it stays in the fragment.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (!validQueryOrFragment(fragment))
            return std::nullopt;
        url.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        if (!validQueryOrFragment(query))
            return std::nullopt;
        url.query = std::string(query);
        rest = rest.substr(0, question);
    }

    // A scheme is what stands before the first ":" that comes before any "/".
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        std::string_view scheme = rest.substr(0, colon);
        // Without a valid scheme the ":" would sit in a first path segment,
        // which the syntax does not allow for a relative reference.
        if (!validScheme(scheme))
            return std::nullopt;
        url.scheme = std::string(scheme);
        rest.remove_prefix(colon + 1);
    }

    // "//" opens the authority even without a scheme, and the authority runs to the next "/".
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        if (!parseAuthority(authority, url))
            return std::nullopt;
        // With no "/" after the authority, the path is empty.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (!validPath(rest))
        return std::nullopt;
    url.path = std::string(rest);
    return url;
}

std::string Url::text() const {
    std::string out;
    if (scheme)
        out += *scheme + ":";
    if (host) {
        out += "//";
        if (userInfo)
            out += *userInfo + "@";
        // parse sets a host whenever it sets userInfo, so the user info is only written inside an
        // authority.
        out += ipLiteral ? "[" + *host + "]" : *host;
        if (port)
            out += ":" + *port;
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

// An empty list leaves a present but empty query, which text() writes as a lone "?".
void Url::setQueryItems(const std::vector<QueryItem>& items) {
    std::string q;
    for (const auto& item : items) {
        if (!q.empty())
            q += '&';
        q += percentEncodeComponent(item.name);
        if (item.value) {
            q += '=';
            q += percentEncodeComponent(*item.value);
        }
    }
    query = std::move(q);
}

std::string percentEncodeComponent(std::string_view text) {
    std::string out;
    // Each byte becomes at most three characters, so the reserved room is never outgrown.
    out.reserve(3 * text.size());
    appendPercentEncoded(out, text);
    return out;
}

// A byte outside the unreserved set becomes "%" and two uppercase hex digits: a blank becomes
// "%20", and byte 0xC3 becomes "%C3".
void appendPercentEncoded(std::string& out, std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    for (char c : text) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
    }
}

}  // namespace qb
