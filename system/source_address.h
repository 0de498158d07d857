#ifndef QV_SYSTEM_SOURCE_ADDRESS_H
#define QV_SYSTEM_SOURCE_ADDRESS_H

#include <string>

// The one reading of a network source address ("scheme://..."), shared by
// the download, the match of a signed index's Origin lines and the record
// of accepted index dates, so that no address names one server to one of
// them and another server to another.
namespace source_address {

// An address in its parts, split as the downloader splits it: the
// authority runs from "://" to the first '/', '?' or '#', its user part to
// the authority's last '@', its port from the host's ':' (after the
// brackets of an IPv6 host). Every part is as written.
struct Parts {
    std::string scheme;
    std::string user;  // with its password; empty when none
    std::string host;
    std::string port;  // empty when none
    std::string rest;  // the path, query and fragment, from the end of the authority
};

// Splits `url`; false for a local path (no "://", or a '/' before it).
bool split(const std::string& url, Parts& parts);

// Why a network address cannot be a source, as the sentence that refuses
// it: its authority as written (up to its first '/') holds a '?' or '#',
// where the download ends the host part, so that it would reach another
// server than the one the text seems to name, or a backslash, which
// parsers read apart. Empty otherwise, and for a local path. A SourceUrl
// refuses such a text with `error`, its value left as it was.
std::string authority_fault(const std::string& url);

} // namespace source_address

#endif
