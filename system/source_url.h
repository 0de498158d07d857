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

    static void normalizeLocalPath(std::string& text);
    static void normalizeNetworkUrl(std::string& text);

private:
    void assign(const std::string& source);
};

#endif
