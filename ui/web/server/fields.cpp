/*
 * Stateless helpers that take apart what a browser sends and check its form before other code
 * relies on it. In a login, formBody checks the content type first, then parseFields splits and
 * decodes the body, and field looks up single values in the result. The remaining functions make
 * random hex text, test the shape of ids and names, and compare secrets.
 */
#include "ui/web/server/web_request.h"

#include <algorithm>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/error.h"
#include "system/digest.h"
#include "system/utils.h"
#include "ui/web/server/template.h"

namespace webserver {

// A '%' without two hex digits after it is kept as it stands, so decoding never fails: "%41+b%4"
// gives "A b%4".
std::string urlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The name=value pairs of a query or a form body, in order.
fields_t parseFields(const std::string& text) {
    fields_t fields;
    std::istringstream in(text);
    std::string part;
    // Splitting comes before decoding, so an escaped '&' or '=' (%26, %3D) stays part of its name
    // or value.
    while (std::getline(in, part, '&')) {
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        if (eq == std::string::npos)
            fields.emplace_back(urlDecode(part), std::string());
        else
            fields.emplace_back(urlDecode(part.substr(0, eq)), urlDecode(part.substr(eq + 1)));
    }
    return fields;
}

// The first of duplicate names wins. The pointer refers into `fields` and lasts only as long as
// that element; null means absent, unlike an empty value.
const std::string* field(const fields_t& fields, const std::string& name) {
    for (const auto& f : fields)
        if (f.first == name) return &f.second;
    return nullptr;
}

std::string randomHex(size_t bytes) {
    std::vector<unsigned char> data(bytes);
    if (RAND_bytes(data.data(), static_cast<int>(bytes)) != 1)
        throw error(class_system, rep_again, sys_stable, supp_maybe) << "No random bytes for a web session";
    return hex_digest(data.data(), data.size());
}

// Whether the text has the form of this server's session ids.
bool isSessionId(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool isName(const std::string& text) {
    if (text.empty() || text.size() > template_name_limit) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool sameSecret(const std::string& given, const std::string& secret) {
    // An unset secret matches nothing, not even an empty `given`.
    return !secret.empty() && sameText(given, secret);
}

std::string lowerCase(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool sameText(const std::string& given, const std::string& expected) {
    // Sizes must agree first, because CRYPTO_memcmp reads given.size() bytes from both.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Whether the body is of the one type the pages send.
bool formBody(const request_t& request) {
    std::string type = lowerCase(std::string(request[http::field::content_type]));
    // Parameters such as "; charset=UTF-8" are cut off; without a ';' find gives npos and substr
    // keeps everything.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type == "application/x-www-form-urlencoded";
}

} // namespace webserver
