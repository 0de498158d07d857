#include "system/source_address.h"

#include <algorithm>

#include "system/secrets.h"

namespace source_address {

bool split(const std::string& url, Parts& parts) {
    const std::string::size_type scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0 || url.find('/') < scheme_end) return false;
    parts = Parts();
    parts.scheme = url.substr(0, scheme_end);
    const std::string::size_type start = scheme_end + 3;
    const std::string::size_type end = std::min(url.find_first_of("/?#", start), url.size());
    std::string authority = url.substr(start, end - start);
    parts.rest = url.substr(end);
    const std::string::size_type at = authority.rfind('@');
    if (at != std::string::npos) {
        parts.user = authority.substr(0, at);
        authority.erase(0, at + 1);
    }
    const std::string::size_type bracket = authority.rfind(']');
    const std::string::size_type colon =
        authority.find(':', bracket == std::string::npos || authority[0] != '[' ? 0 : bracket);
    parts.host = authority.substr(0, colon);
    if (colon != std::string::npos) parts.port = authority.substr(colon + 1);
    return true;
}

std::string authority_fault(const std::string& url) {
    Parts parts;
    if (!split(url, parts)) return std::string();
    // As written: the split ends the authority at the first '?' or '#'.
    const std::string::size_type start = url.find("://") + 3;
    const std::string written = url.substr(start, std::min(url.find('/', start), url.size()) - start);
    const std::string::size_type bad = written.find_first_of("?#\\");
    if (bad == std::string::npos) return std::string();
    return "The source \"" + secrets::mask_source_url(url) + "\" is not a well-formed address: its host part holds '" +
           std::string(1, written[bad]) + "'" +
           (written[bad] == '\\' ? ", which no host name holds"
                                 : ", where a download ends the host part, so that it would reach another server "
                                   "than the one the address seems to name") +
           ". Write it as scheme://host[:port]/path/, with a '?', '#' or '\\' of a user name or password written "
           "%3F, %23 or %5C.";
}

} // namespace source_address
