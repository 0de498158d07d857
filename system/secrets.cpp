/*
 * Turns URLs, source specifications and setting lines into copies with the credentials replaced by
 * one fixed mask, and splits a URL into its parts. Specifications and setting lines pass through
 * the URL masking for the text they still show. The masking of a single source URL stands apart:
 * it also hides query values and drops the fragment. The splitter does the reverse of masking,
 * since its result holds the decoded user and password in clear. No function keeps state or
 * changes its argument.
 */
#include "system/secrets.h"

#include <cctype>

#include "common/csv.h"
#include "common/error.h"
#include "system/utils.h"

namespace secrets {

// The length is fixed, so the output does not tell how long the hidden text was.
const char* const mask = "********";

// Matches a hint anywhere in the text, whatever its case, so "monkey" counts as secret through
// "key".
bool looks_secret(const std::string& name) {
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const hints[] = {"pass", "pwd", "secret", "token", "key"};
    for (const char* hint : hints) {
        if (lower.find(hint) != std::string::npos) return true;
    }
    return false;
}

std::string mask_url_credentials(const std::string& text) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t scheme = text.find("://", pos);
        if (scheme == std::string::npos) break;
        const size_t start = scheme + 3;
        // The authority ends at the first '/', '?', '#' or blank; the user
        // part at its last '@'.
        size_t end = start;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        // The search runs backwards past start, so it can find an '@' of earlier text; the range
        // test below rejects that one.
        const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        out.append(text, pos, start - pos);
        if (at != std::string::npos && at >= start && at < end) {
            // Without a colon before the '@', the user part may itself be a token, so all of it is
            // masked.
            const size_t colon = text.find(':', start);
            if (colon != std::string::npos && colon < at)
                out.append(text, start, colon + 1 - start).append(mask);
            else
                out.append(mask);
            out.append(text, at, end - at);
        } else {
            out.append(text, start, end - start);
        }
        pos = end;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::string mask_source_url(const std::string& url) {
    // An address without a scheme ("user:pass@host/path") is read from its
    // start.
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string out = url.substr(0, start);
    size_t at = start;
    // The user part ends at the last '@' of all: a password may hold any
    // character, and a path holding an '@' only hides more than needed.
    const size_t user_end = url.rfind('@');
    if (user_end != std::string::npos && user_end >= start) {
        const size_t colon = url.find(':', start);
        const size_t plain = url.find_first_of("/?# ", start);
        // The user's name is kept only where it is plainly one.
        if (colon != std::string::npos && colon < user_end && (plain == std::string::npos || plain > colon))
            out.append(url, start, colon + 1 - start);
        out.append(mask).append("@");
        at = user_end + 1;
    }
    // Searching from after the user part keeps a '?' or '#' inside a password from being taken for
    // the start of the query.
    const size_t query = url.find_first_of("?#", at);
    out.append(url, at, query == std::string::npos ? std::string::npos : query - at);
    if (query == std::string::npos || url[query] == '#') return out;
    const size_t fragment = url.find('#', query);
    const std::string fields = url.substr(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1);
    out += '?';
    size_t from = 0;
    // With "<=", an empty field after a trailing '&' still gets its turn, so the '&' is kept.
    for (bool first = true; from <= fields.size(); first = false) {
        size_t end = fields.find('&', from);
        if (end == std::string::npos) end = fields.size();
        const std::string field = fields.substr(from, end - from);
        if (!first) out += '&';
        const size_t equals = field.find('=');
        // A field without '=' may be a bare token and is masked whole; an empty one stays empty.
        if (equals != std::string::npos)
            out.append(field, 0, equals + 1).append(mask);
        else if (!field.empty())
            out.append(mask);
        from = end + 1;
    }
    return out;
}

namespace {

// One field as the comma-separated reader takes it back.
std::string quoted_field(const std::string& field) {
    // An empty field must be quoted too.
    bool plain = !field.empty();
    for (char c : field) {
        if (c == ',' || c == '"' || std::isspace(static_cast<unsigned char>(c))) plain = false;
    }
    if (plain) return field;
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string mask_source_spec(const std::string& spec) {
    CommaSeparatedValues fields;
    try {
        fields = CommaSeparatedValues(spec);
    } catch (const error&) {
        // Unreadable: the raw text up to the third comma, nothing after it.
        size_t comma = 0;
        // After three passes comma is the third comma's position, or npos when there are fewer.
        for (int i = 0; i < 3 && comma != std::string::npos; ++i)
            comma = spec.find(',', i == 0 ? 0 : comma + 1);
        if (comma == std::string::npos) return mask_url_credentials(spec);
        return mask_url_credentials(spec.substr(0, comma + 1)) + mask;
    }
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        // The fourth field is shown only when a fifth follows: of "a,b,c,d" the "d" is masked, of
        // "a,b,c,d,e" only the "e".
        if (i < 3)
            out += quoted_field(mask_url_credentials(fields[i]));
        else if (i == 3 && fields.size() > 4)
            out += quoted_field(fields[i]);
        else
            out += mask;
    }
    return out;
}

namespace {

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An incomplete or non-hex escape is copied as it stands; "%40" becomes 4 * 16 + 0 = 64,
        // an '@'.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

UrlCredentials split_url_credentials(const std::string& url) {
    UrlCredentials c;
    c.bare = url;
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return c;
    const size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    c.scheme = url.substr(0, scheme);
    const size_t host_start = at != std::string::npos && at >= start && at < end ? at + 1 : start;
    c.host = url.substr(host_start, end - host_start);
    c.path = url.substr(end);
    const size_t query = c.path.find_first_of("?#");
    if (query != std::string::npos) c.path.erase(query);
    if (host_start == start) return c;
    const std::string userinfo = url.substr(start, at - start);
    const size_t colon = userinfo.find(':');
    // The split at the colon comes before decoding, so an encoded colon in the name does not end
    // it.
    c.user = percent_decoded(userinfo.substr(0, colon));
    if (colon != std::string::npos) c.password = percent_decoded(userinfo.substr(colon + 1));
    c.bare = url.substr(0, start) + url.substr(host_start);
    return c;
}

// The hint may stand anywhere in the line, not just in its name. Then only the indentation and
// first word survive: "password = x" becomes "password", a blank and the mask.
std::string mask_setting_line(const std::string& line) {
    if (!looks_secret(line)) return mask_url_credentials(line);
    size_t pos = 0;
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t end = pos;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
    return line.substr(0, end) + (end > 0 ? " " : "") + mask;
}

} // namespace secrets
