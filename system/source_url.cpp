#include "system/source_url.h"

#include <cctype>
#include <cerrno>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/error.h"
#include "common/log.h"
#include "system/fileops.h"
#include "system/secrets.h"
#include "system/source_address.h"
#include "system/utils.h"

namespace {

std::string current_directory() {
    const std::string dir = working_directory();
    if (dir.empty()) {
        boost::system::error_code ec(errno, boost::system::system_category());
        throw boost::filesystem::filesystem_error("getcwd", ec);
    }
    return dir;
}

// The absolute form of a path: joined to the working directory when
// relative, "." components dropped, one trailing "/" dropped, ".." directly
// under the root dropped; other ".." and repeated "/" stay as they are.
std::string absolute_form(const std::string& text) {
    std::string full = text;
    if (full.empty() || full[0] != '/') full = current_directory() + "/" + full;

    std::vector<std::string> parts;
    size_t start = 1;
    for (;;) {
        size_t slash = full.find('/', start);
        parts.push_back(full.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::vector<std::string> kept;
    for (const std::string& part : parts) {
        if (part == ".") continue;
        if (part == ".." && kept.empty()) continue;
        kept.push_back(part);
    }
    if (!kept.empty() && kept.back().empty()) kept.pop_back();

    std::string result = "/";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) result += "/";
        result += kept[i];
    }
    return result;
}

} // namespace

SourceUrl::SourceUrl(const std::string& source) {
    assign(source);
}

SourceUrl& SourceUrl::operator=(const std::string& source) {
    assign(source);
    return *this;
}

void SourceUrl::assign(const std::string& source) {
    Log(2) << "SourceUrl: original source url is " << secrets::mask_url_credentials(source) << std::endl;
    const std::string before = url;
    url = source;
    if (url.empty()) return;

    if (starts_with(url, "file://")) {
        url.erase(0, 7);
        Log(3) << "DEBUG: SourceUrl: process as local source, 'file://' proto specified.\n";
        normalizeLocalPath(url);
    } else if (starts_with(url, "http://") || starts_with(url, "ftp://")) {
        Log(3) << "DEBUG: SourceUrl: process as network source, 'http://' or 'ftp://' proto specified.\n";
        normalizeNetworkUrl(url);
    } else if (url[0] == '/') {
        Log(3) << "DEBUG: SourceUrl: process as local, '/' at begin is unix path.\n";
        normalizeLocalPath(url);
    } else if (url.size() >= 3 && url[1] == ':' && url[2] == '\\') {
        Log(3) << "DEBUG: SourceUrl: process as local, <drive> letter and ':\\' at begin, seems windows path.\n";
        normalizeLocalPath(url);
    } else if (fileops::exists(url)) {
        Log(3) << "DEBUG: SourceUrl: process as local because 'url' exist in filesystem.\n";
        normalizeLocalPath(url);
    } else {
        Log(3) << "DEBUG: SourceUrl: process as network with hope on success.\n";
        normalizeNetworkUrl(url);
    }
    Log(2) << "SourceUrl: fixed url is " << secrets::mask_url_credentials(url) << std::endl;
    // Read one way here and another way by the download, such an address
    // would name one source and fetch another's files.
    const std::string fault = source_address::authority_fault(url);
    if (!fault.empty()) {
        url = before;
        throw error(class_user, rep_none, sys_stable, supp_none) << fault;
    }
}

bool SourceUrl::isLocal() const {
    return !url.empty() && url[0] == '/';
}

std::string SourceUrl::getFileName() const {
    return isLocal() ? fileops::file_part(url) : fileops::basename(url);
}

std::string SourceUrl::getDirectory() const {
    std::string dir = isLocal() ? fileops::dir_part(url) : fileops::dirname(url);
    return dir + "/";
}

bool SourceUrl::isBareWord(const std::string& text) {
    if (text.empty() || text.find_first_of(".:/\\") != std::string::npos) return false;
    return !fileops::exists(text);
}

std::string SourceUrl::malformedReason(const std::string& text) {
    if (text.empty() || text[0] == '/' || text.find("://") != std::string::npos || fileops::exists(text))
        return std::string();
    const size_t end = text.find_first_of(":/");
    if (end == std::string::npos) return std::string();
    std::string scheme = text.substr(0, end);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const schemes[] = {"http", "https", "ftp", "ftps", "file"};
    for (const char* known : schemes) {
        if (scheme != known) continue;
        return "The source \"" + text + "\" is not a well-formed address: write the scheme with a colon and two " +
               "slashes, as in " + known + "://" + (scheme == "file" ? "/path/" : "host/path/") + ".";
    }
    // A first part with neither a dot nor a port is no host name: the word
    // is a path relative to the current directory, and nothing is there.
    const std::string first = text.substr(0, text.find('/'));
    const bool relative = text[0] == '.' ? (first == "." || first == "..")
                                         : first.find_first_of(".:") == std::string::npos && first != "localhost";
    if (!relative || text.find('/') == std::string::npos) return std::string();
    return "The source \"" + text + "\" is a relative path, and nothing of that name is in the current directory: " +
           "give the absolute path of the directory or .inf3 file, or a URL with its scheme (such as " +
           "http://updates.example.com/).";
}

void SourceUrl::normalizeLocalPath(std::string& text) {
    if (fileops::exists(text)) text = absolute_form(text);
    if (fileops::exists(text) && fileops::is_directory(text)) add_trailing(text, '/');
}

void SourceUrl::normalizeNetworkUrl(std::string& text) {
    if (text.find("://") == std::string::npos) text = "http://" + text;
    const size_t scheme_end = text.find("://");
    if (scheme_end + 3 == text.size()) {
        text.clear();
        return;
    }
    if (text.find('/', scheme_end + 3) != std::string::npos && ends_with(text, ".inf3")) return;
    add_trailing(text, '/');
}
