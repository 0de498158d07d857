#ifndef QV_SYSTEM_SOURCE_URL_H
#define QV_SYSTEM_SOURCE_URL_H

#include <string>

// An installation source, held as one normalised text: an absolute local
// path (ending in "/" for a directory) or a network URL (ending in "/"
// unless it names an ".inf3" file), or empty.
class SourceUrl {
public:
    std::string url;

    SourceUrl() = default;
    SourceUrl(const std::string& source);
    // Classifies and normalises a new source text, as the constructor does.
    // Both throw `error` for a network address that authorityFault refuses,
    // the value left as it was.
    SourceUrl& operator=(const std::string& source);

    bool isLocal() const;
    std::string getFileName() const;
    std::string getDirectory() const;

    // A word that is neither an address nor a path: no scheme, no ".",
    // "/" or ":", and nothing of that name here (a mistyped directory, say).
    static bool isBareWord(const std::string& text);
    // For a word without "://" that names nothing here: what is wrong with
    // it as a source when it is a known scheme written without its "://"
    // ("http//host/", "http:/host/") or a relative path ("dir/x.inf3",
    // "./x"); empty otherwise.
    static std::string malformedReason(const std::string& text);

    // A network address ("scheme://...") in its parts, split as the
    // downloader splits it: the authority runs from "://" to the first '/',
    // '?' or '#', its user part to the authority's last '@', its port from
    // the host's ':' (after the brackets of an IPv6 host). Every part is as
    // written.
    struct Parts {
        std::string scheme;
        std::string user;  // with its password; empty when none
        std::string host;
        std::string port;  // empty when none
        std::string rest;  // the path, query and fragment, from the end of the authority
    };
    // Splits `url`; false for a local path (no "://", or a '/' before it).
    static bool split(const std::string& url, Parts& parts);
    // Why a network address cannot be a source, as the sentence that
    // refuses it: its authority as written (up to its first '/') holds a
    // '?' or '#', where the download ends the host part, so that it would
    // reach another server than the one the text seems to name, or a
    // backslash, which parsers read apart. Empty otherwise, and for a local
    // path.
    static std::string authorityFault(const std::string& url);

    static void normalizeLocalPath(std::string& text);
    static void normalizeNetworkUrl(std::string& text);

private:
    void assign(const std::string& source);
};

#endif
