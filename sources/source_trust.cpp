#include "sources/source_trust.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>
#include <openssl/evp.h>

#include "common/error.h"
#include "common/error_flags.h"
#include "common/log.h"
#include "sources/curl_downloader.h"
#include "sources/file_fetcher.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/private_dir.h"
#include "system/progress.h"
#include "system/options.h"
#include "system/secrets.h"
#include "system/source_address.h"
#include "system/utils.h"

namespace SourceTrust {

std::string keyring_directory = "/etc/quorvance_installer/trusted.gpg.d";
const char* const unauthenticated_mirror_marker = "UNAUTHENTICATED-MIRROR";

namespace {

struct State {
    Kind kind = not_decided;
    std::string root;        // the source's directory, with a trailing '/'
    bool local = false;
    std::unique_ptr<SignedIndex> index;
    std::string index_file;  // the local copy of the verified index
    std::string signer;      // the fingerprint of the key that verified it
    std::string why;         // why an unauthenticated source is not trusted
    bool warned = false;     // the acceptance of an unauthenticated source was told
};

// Never destroyed: a holder's destructor may still forget the source while
// the program's static objects end.
State& state = *new State;

std::string shown(const std::string& url) {
    return secrets::mask_url_credentials(url);
}

std::string advice() {
    return "Sign the source with an index \"" + std::string(SignedIndex::file_name) +
           "\" at its root and install its signing key in " + keyring_directory +
           ", serve it over HTTPS, or use a local directory owned by root and writable by no one else. "
           "To accept it as it is, give --allow-unauthenticated (ALLOW_UNAUTHENTICATED = yes in the rc file).";
}

bool allowed() {
    return Options::instance().allowUnauthenticated;
}

// The signed index of the source, fetched into `target_dir`; empty when the
// source has none.
std::string fetch_index(const SourceUrl& source, const std::string& target_dir) {
    if (source.isLocal()) {
        const std::string path = state.root + SignedIndex::file_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return std::string();
        return path;
    }
    FileFetcher fetcher(SourceUrl(state.root), target_dir);
    fetcher.quiet = true;
    try {
        return fetcher.getFile(SignedIndex::file_name, std::string(), FileFetcher::catalogue_max_size);
    } catch (const http_error& e) {
        // Only a source that answers "not there" has no index; any other
        // failure is not taken for its absence.
        if (e.code == 404 || e.code == 410 || starts_with(state.root, "ftp")) return std::string();
        throw;
    }
}

// Why the served source is not trusted as its server: empty unless it
// holds the mark of a mirror of an unauthenticated source, or whether it
// does cannot be told ("not there" is told by 404 and 410 alone). A mirror
// vouches for no more than its origin did, wherever it is served.
std::string mirror_mark(const std::string& target_dir) {
    FileFetcher fetcher(SourceUrl(state.root), target_dir);
    fetcher.quiet = true;
    // A failed answer counts as the mark: another attempt could only make
    // every run wait longer (within the connect and stall times, once).
    fetcher.singleAttempt = true;
    // Nothing of the answer is kept, nor of a refused or failed one.
    struct Gone {
        std::string path;
        ~Gone() { ::unlink(path.c_str()); }
    } gone{target_dir + "/" + unauthenticated_mirror_marker};
    try {
        fetcher.getFile(unauthenticated_mirror_marker, std::string(), 65536);
        return "it is a mirror of an unauthenticated source (it holds " + std::string(unauthenticated_mirror_marker) +
               ")";
    } catch (const http_error& e) {
        if (e.code == 404 || e.code == 410) return std::string();
        if (isTerminated()) throw;
        Log(0) << "Warning: the update source " << shown(state.root) << " cannot be asked for "
               << unauthenticated_mirror_marker << ": " << e.message() << std::endl;
    } catch (const error& e) {
        // A run that was told to end ends.
        if (isTerminated()) throw;
        Log(0) << "Warning: the update source " << shown(state.root) << " cannot be asked for "
               << unauthenticated_mirror_marker << ": " << e.message() << std::endl;
    }
    return "whether it is a mirror of an unauthenticated source (holding " +
           std::string(unauthenticated_mirror_marker) + ") cannot be told";
}

// The directories from the source's root down to the file, and the file,
// belong to root and no one else may change them.
std::string local_fault(const std::string& path) {
    std::string dir = state.root;
    const std::string rest = path.substr(state.root.size());
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = rest.find('/', start);
        if (slash == std::string::npos) break;
        dir += rest.substr(start, slash - start + 1);
        const std::string fault = fileops::unsafe_for_root(dir.substr(0, dir.size() - 1), true);
        if (!fault.empty()) return dir + ": " + fault;
        start = slash + 1;
    }
    const std::string fault = fileops::unsafe_for_root(path, false);
    return fault.empty() ? fault : path + ": " + fault;
}

// The first folder or file below the directory that others may change, as
// "path: fault"; empty when only root may change all of them. The package
// tools read the source's repositories, packages and build descriptions
// directly, so every one counts.
std::string tree_fault(const std::string& dir) {
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        if (ec) return dir + ": " + ec.message();
        const std::string path = it->path().string();
        const bool folder = boost::filesystem::is_directory(it->symlink_status());
        const std::string bad = fileops::unsafe_for_root(path, folder);
        if (!bad.empty()) return path + ": " + bad;
    }
    if (ec) return dir + ": " + ec.message();
    return std::string();
}

// The word of a line of the dates file for a source whose accepted index
// carries no date, and the mark of that index's digest, which follows it.
const char* const undated_word = "undated";
const char* const digest_mark = "sha256:";

// What was accepted from a source: the newest index date, or 0 when the
// indexes accepted carry none, with the digest of the undated index then
// accepted (signed_digest); no digest when the record keeps none (an
// older installer's line, or lines of two spellings of the source that
// keep two).
struct Accepted {
    std::int64_t date = 0;
    std::string digest;
};

// The SHA-256 of an index's signed text (lower-case hexadecimal), which
// tells one publication from another.
std::string signed_digest(const std::string& text) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), sum, &length, EVP_sha256(), nullptr) != 1) throw QV_INTERNAL_ERROR();
    return hex_digest(sum, length);
}

bool is_digest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What was accepted from each source, by its normalised spelling. The
// lines hold a date and the source's URL, or the word "undated", the
// digest ("sha256:" and 64 hexadecimal digits) and the URL; an older
// installer wrote "undated" and the URL alone.
std::map<std::string, Accepted> read_dates(const std::string& path) {
    std::map<std::string, Accepted> dates;
    // Whoever may change the file could let an old index back in.
    for (const std::string& line : root_only_lines(path, "The file of accepted index dates")) {
        const std::string::size_type blank = line.find(' ');
        if (line.empty() || line[0] == '#' || blank == std::string::npos) continue;
        const std::string word = line.substr(0, blank);
        std::string address = line.substr(blank + 1);
        Accepted read;
        if (word == undated_word) {
            // No source's name is of that form: a local one begins with
            // '/', an address holds "://".
            const std::string::size_type next = address.find(' ');
            const std::string mark = address.substr(0, std::min(next, std::strlen(digest_mark)));
            if (next != std::string::npos && mark == digest_mark &&
                is_digest(address.substr(mark.size(), next - mark.size()))) {
                read.digest = address.substr(mark.size(), next - mark.size());
                address.erase(0, next + 1);
            }
        } else if (!SignedIndex::parseDate(word, read.date)) {
            continue;
        }
        const auto entry = dates.emplace(normalisedSource(address), read);
        Accepted& kept = entry.first->second;
        if (entry.second || read.date < kept.date) continue;
        if (read.date > kept.date)
            kept = read;
        else if (!read.date && read.digest != kept.digest)
            kept.digest.clear();
    }
    return dates;
}

void write_dates(const std::string& path, const std::map<std::string, Accepted>& dates) {
    std::string text = "# The newest signed index date accepted from each update source (\"" +
                       std::string(undated_word) + "\" and the digest of the one index accepted: its indexes "
                       "carry none).\n";
    for (const auto& d : dates) {
        if (d.second.date)
            text += SignedIndex::formatDate(d.second.date);
        else
            text += undated_word + (d.second.digest.empty() ? std::string() : " " + (digest_mark + d.second.digest));
        text += " " + d.first + "\n";
    }
    fileops::write_private_file(path, text);
}

// What was accepted from a source before, for a refusal: "an index dated
// ..." or "a signed index" (one without a date).
std::string accepted_before(std::int64_t date) {
    return date ? "an index dated " + SignedIndex::formatDate(date) : std::string("a signed index");
}

// Why the verified index (`digest`: its signed_digest) is not fresh: empty
// when it is; else the reason, with `remedy` what the operator may do.
std::string stale(const SignedIndex& index, const std::string& digest, const std::string& source,
                  std::string& remedy) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (index.validUntil() && index.validUntil() < now) {
        remedy = "Its publisher must sign it again.";
        return "it expired on " + SignedIndex::formatDate(index.validUntil()) + " (now " +
               SignedIndex::formatDate(now) + ")";
    }
    // Once recorded, such a date would refuse every genuine index until it
    // is reached.
    if (index.date() > now + 86400) {
        remedy = "Check this machine's clock; if it is right, the index is not the publisher's current one.";
        return "it is dated " + SignedIndex::formatDate(index.date()) + ", more than a day ahead of this machine's "
               "clock (now " + SignedIndex::formatDate(now) + ")";
    }
    const std::map<std::string, Accepted> dates = read_dates(dates_file());
    const auto known = dates.find(normalisedSource(source));
    if (known == dates.end()) return std::string();
    const Accepted& before = known->second;
    const std::string set_back = "If the source was really set back, remove its line from " + dates_file() + ".";
    remedy = "An attacker may be replaying an old index to hold back updates. " + set_back;
    if (!index.date()) {
        // An undated index says nothing of its age: only the very index
        // accepted before may come again.
        if (!before.date && !before.digest.empty() && before.digest == digest) return std::string();
        remedy = "An attacker may be replaying an old index to hold back updates: an index without a date cannot "
                 "be told from an older one, so only the undated index accepted before is taken again. A new index "
                 "needs a \"Date:\" line: its publisher must sign it again with one, as the signing recipe of the "
                 "installer's README (\"Signing your own update source\") writes it. " + set_back;
        if (before.date)
            return "it carries no date, while an index dated " + SignedIndex::formatDate(before.date) +
                   " was accepted from this source before";
        if (before.digest.empty())
            return "it carries no date, and whether it is the undated index accepted from this source before cannot "
                   "be told (its line in " + dates_file() + " keeps no digest of that index)";
        return "it carries no date, and it is not the undated index that was accepted from this source before";
    }
    if (index.date() < before.date)
        return "it is dated " + SignedIndex::formatDate(index.date()) + ", older than the index dated " +
               SignedIndex::formatDate(before.date) + " that was accepted from this source before";
    return std::string();
}

// The refusal of a source from which a signed index was accepted before and
// that now comes without one (`how`: what its answer was); empty when no
// index was accepted from it. Such a source is not taken for one that never
// had an index: whoever stands between it and this machine could withhold
// the index to have its files used unchecked.
std::string withheld(const std::string& how) {
    const std::map<std::string, Accepted> dates = read_dates(dates_file());
    const auto known = dates.find(normalisedSource(shown(state.root)));
    if (known == dates.end()) return std::string();
    return "The update source " + shown(state.root) + " has no signed index now (" + SignedIndex::file_name + " " +
           how + "), while " + accepted_before(known->second.date) +
           " was accepted from it before. An attacker may be withholding the index to have the source's files "
           "used unchecked. If the source really dropped its signed index, remove its line from " + dates_file() +
           ".";
}

// Keeps the index's date as the newest of the source, and, when the index
// carries no date, its digest: withheld later, it is missed either way,
// and no other undated index is taken in its place. A failure only warns.
void record_date(const SignedIndex& index, const std::string& digest, const std::string& source) {
    if (!index.date())
        Log(1) << "Warning: the signed index of the update source " << source
               << " carries no date: no other index without one is taken from this source after it, so its next "
                  "index must carry a \"Date:\" line." << std::endl;
    try {
        std::map<std::string, Accepted> dates = read_dates(dates_file());
        const std::string key = normalisedSource(source);
        const auto known = dates.find(key);
        // stale() let through no older index, and an undated one only as
        // the one kept.
        if (known != dates.end() && known->second.date >= index.date()) return;
        dates[key] = Accepted{index.date(), index.date() ? std::string() : digest};
        write_dates(dates_file(), dates);
    } catch (const error& e) {
        Log(0) << "Warning: the signed index of " << source << " cannot be recorded as accepted: " << e.message()
               << std::endl;
    }
}

// The local source's directory, without its trailing '/'.
std::string local_directory() {
    std::string dir = state.root;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Why others may change the local source's directory; empty when only
// root may.
std::string directory_fault() {
    const std::string dir = local_directory();
    const std::string above = fileops::unsafe_above(dir);
    if (!above.empty()) return "another user may put another directory in its place (" + above + ")";
    const std::string top = fileops::unsafe_for_root(dir, true);
    return top.empty() ? top : "the directory is " + top;
}

// Why others may change a folder or file the local source's directory
// holds, as "others may change path: fault" for the first one (`first`,
// a file at its root, looked at before the others); empty when only root
// may change every one.
std::string held_fault(const std::string& first = std::string()) {
    if (!first.empty()) {
        const std::string path = state.root + first;
        const std::string bad = fileops::unsafe_for_root(path, false);
        if (!bad.empty()) return "others may change " + path + ": " + bad;
    }
    const std::string fault = tree_fault(local_directory());
    return fault.empty() ? fault : "others may change " + fault;
}

// Why the index is not this source's: empty when one of its Origin lines
// names this source, or when it names one and the source is a local
// directory only root may change, as a local source without an index is
// judged: the directory, every folder above it and everything it holds,
// the index first (a mirror of that origin, whose copy of the origin's
// index vouches for what root put there; whoever may change a file of it
// could make it a copy of another source). An index that names no source
// vouches for none: another source signed with the same key could stand
// in for this one, and move the record of its date.
std::string foreign(const SignedIndex& index, std::string& remedy) {
    const std::string here = secrets::split_url_credentials(state.root).bare;
    const std::string line = "\"Origin: " + shown(state.root) + "\"";
    if (index.origins().empty()) {
        remedy = "A signed index vouches only for the sources it names. Its publisher must sign it again with an " +
                 line + " line (one Origin line for each address the source is published at).";
        return "it names no source in an Origin line";
    }
    for (const std::string& origin : index.origins())
        if (sameSource(origin, here)) return std::string();
    std::string named;
    for (const std::string& origin : index.origins()) named += (named.empty() ? "" : ", ") + shown(origin);
    std::string mirror;
    if (state.local) {
        mirror = directory_fault();
        if (mirror.empty()) mirror = held_fault(SignedIndex::file_name);
        if (mirror.empty()) {
            Log(2) << "The update source " << shown(state.root) << " is a mirror of " << named << "." << std::endl;
            return std::string();
        }
    }
    remedy = "A signed index of one source does not vouch for another. Use the source the index names, or a local "
             "directory only root may change, with all it holds, that mirrors it; if the source is published at "
             "this address too, its publisher must sign the index again with an " + line + " line.";
    const bool one = index.origins().size() == 1;
    return std::string(one ? "it names its source " : "it names its sources ") + named +
           (one ? " in its Origin line" : " in its Origin lines") + ", not this one" +
           (mirror.empty() ? "" : ", and this directory is no mirror only root may change: " + mirror);
}

std::string remedy_for(SignatureFault fault) {
    switch (fault) {
    case SignatureFault::untrusted_key:
        return "Install the source's signing key in " + keyring_directory + " if the source is genuine.";
    case SignatureFault::left_out_key:
        return "If that key file is genuine, make it a regular file owned by root and writable by no one else "
               "(chown root, chmod go-w); it is not used until then.";
    case SignatureFault::linked_key:
        return "If the key behind that link is genuine, put the key file itself in place of the link (a regular "
               "file owned by root and writable by no one else); a link is not followed, whatever it leads to.";
    case SignatureFault::damaged:
        return "The source's files were altered or its index is damaged; installing a key does not help. Use the "
               "source again once its publisher has put it right, or another source.";
    default:
        return std::string();
    }
}

} // namespace

namespace {

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

const char hex_digits[] = "0123456789ABCDEF";

std::string escaped(unsigned char c) {
    return std::string("%") + hex_digits[c >> 4] + hex_digits[c & 15];
}

// A part of an address with its %-escapes of unreserved characters
// decoded and the others written in upper case; a '%' that begins no
// escape is written as one ("%25"), so that it cannot begin one with what
// follows it once decoded; a control character is escaped, so that no line
// of the dates file is split.
std::string normal_escapes(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            const unsigned char value = static_cast<unsigned char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            out += unreserved(value) ? std::string(1, static_cast<char>(value)) : escaped(value);
            i += 2;
        } else if (c < 0x20 || c == 0x7f || c == '%') {
            out += escaped(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The path with "." and empty segments dropped and ".." taking the one
// before it away, then one trailing slash.
std::string normal_path(const std::string& path) {
    std::vector<std::string> kept;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string segment = path.substr(start, slash - start);
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
        }
        start = slash + 1;
    }
    std::string out = "/";
    for (const std::string& segment : kept) out += segment + "/";
    return out;
}

// The host in one form: lower case, no trailing dot (dropped first, so
// that a bracketed address followed by one is still read as an address),
// an IPv6 address as inet_ntop writes it, an IPv4 address mapped into IPv6
// as the IPv4 address, an IPv4 address in any spelling
// inet_aton reads (one to four parts, each decimal, octal or hexadecimal:
// "127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1") as its dotted quad.
std::string normal_host(std::string host) {
    to_lower(host);
    while (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address;
        const std::string inner = host.substr(1, host.size() - 2);
        char text[INET6_ADDRSTRLEN];
        if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return host;
        // An IPv4 address mapped into IPv6 is the IPv4 server it names.
        if (IN6_IS_ADDR_V4MAPPED(&address) && ::inet_ntop(AF_INET, address.s6_addr + 12, text, sizeof text))
            return text;
        if (::inet_ntop(AF_INET6, &address, text, sizeof text)) return "[" + std::string(text) + "]";
        return host;
    }
    // Only digits, hexadecimal digits, 'x' and dots: inet_aton also takes
    // an address followed by a blank and anything after it.
    if (!host.empty() && host.find_first_not_of("0123456789abcdefx.") == std::string::npos) {
        struct in_addr address;
        char text[INET_ADDRSTRLEN];
        if (::inet_aton(host.c_str(), &address) != 0 && ::inet_ntop(AF_INET, &address, text, sizeof text))
            return text;
    }
    return host;
}

} // namespace

std::string normalisedSource(const std::string& url) {
    // Split first, as the download splits it: the parts are told apart by
    // the characters as written, before any escape is decoded. The user and
    // password name no other place.
    source_address::Parts parts;
    if (!source_address::split(url, parts)) {
        // A local path: its names are taken as they are, but for control
        // characters.
        std::string path;
        for (char c : url) {
            const unsigned char u = static_cast<unsigned char>(c);
            path += u < 0x20 || u == 0x7f ? escaped(u) : std::string(1, c);
        }
        if (path.empty() || path[0] != '/') {
            std::string out = path;
            while (!out.empty() && out.back() == '/') out.pop_back();
            return out + "/";
        }
        return normal_path(path);
    }
    std::string scheme = normal_escapes(parts.scheme);
    to_lower(scheme);
    const std::string host = normal_host(normal_escapes(parts.host));
    std::string port = normal_escapes(parts.port);
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
        port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
        if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443") ||
            (scheme == "ftp" && port == "21"))
            port.clear();
    }
    return scheme + "://" + host + (port.empty() ? "" : ":" + port) + normal_path(normal_escapes(parts.rest));
}

error refusal_error(const std::string& text) {
    error e(class_repository, rep_none, sys_stable, supp_none);
    e << text;
    e.flags.insert(error_flags::own_remedy);
    e.flags.insert(error_flags::source_refused);
    return e;
}

bool sameSource(const std::string& origin, const std::string& source) {
    // A local directory's address: its path, as the installer takes a
    // file:// source.
    const auto local = [](const std::string& address) {
        return starts_with(address, "file:///") ? address.substr(7) : address;
    };
    const std::string a = local(origin), b = local(source);
    if (a.empty() || b.empty()) return false;
    // A path is matched only by a path, an address only by an address.
    if ((a[0] == '/') != (b[0] == '/')) return false;
    return normalisedSource(a) == normalisedSource(b);
}

std::vector<std::string> root_only_lines(const std::string& path, const std::string& what) {
    std::vector<std::string> lines;
    const std::optional<std::string> text = root_only_text(path, what);
    if (!text) return lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::optional<std::string> root_only_text(const std::string& path, const std::string& what, bool* read_through) {
    // Whoever may put another folder in place of the file's folder may
    // take the file away too.
    const std::string above = fileops::unsafe_above(path);
    if (!above.empty())
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << what + " " + path + " cannot be used: another user may put another folder in its place (" + above +
                   "). Every folder above it must be owned by root and writable by no one else.";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    const std::string unsafe = fileops::unsafe_for_root(path, false);
    if (!unsafe.empty())
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << what + " " + path + " cannot be used: " + unsafe +
                   ". It must be a regular file owned by root and writable by no one else.";
    std::ifstream in(path.c_str(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (read_through) *read_through = in.is_open() && !in.bad();
    return text;
}

std::string dates_file() {
    std::string dir = keyring_directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return fileops::dirname(dir) + "/index-dates";
}

const std::string& indexFile() {
    return state.index_file;
}

const SignedIndex* signedIndex() {
    return state.kind == signed_index ? state.index.get() : nullptr;
}

const std::string& signingKey() {
    return state.signer;
}

void forget() {
    state = State();
}

Kind kind() {
    return state.kind;
}

bool authenticated() {
    return state.kind == signed_index || state.kind == https || state.kind == local_root;
}

const std::string& root() {
    return state.root;
}

std::string describe() {
    const std::string source = "The update source " + shown(state.root);
    switch (state.kind) {
    case signed_index:
        return source + " is authenticated by its signed index (" + std::to_string(state.index->entries().size()) +
               " files).";
    case https:
        return source + " is authenticated by HTTPS.";
    case local_root:
        return source + " is a local directory that only root may change.";
    case unauthenticated:
        return source + " is not authenticated: " + state.why + ".";
    default:
        return "No update source was looked at.";
    }
}

void establish(const SourceUrl& source, const std::string& target_dir) {
    forget();
    state.root = source.getDirectory();
    state.local = source.isLocal();
    state.kind = unauthenticated;
    state.why = "it has no signed index";

    std::string fetched, refusal;
    try {
        fetched = fetch_index(source, target_dir);
        struct stat fetched_st;
        const bool blank = !fetched.empty() && ::stat(fetched.c_str(), &fetched_st) == 0 && fetched_st.st_size == 0;
        refusal = fetched.empty() ? withheld("is not there") : blank ? withheld("is empty") : "";
    } catch (error& e) {
        if (isTerminated()) throw;
        // A source that never had an index accepted failed to answer; one
        // that had is missing its index, whatever cut the answer off.
        std::string why = e.message();
        while (!why.empty() && (why.back() == '\n' || why.back() == '.' || why.back() == ' ')) why.pop_back();
        std::replace(why.begin(), why.end(), '\n', ' ');
        refusal = withheld("could not be fetched" + (why.empty() ? std::string() : ": " + why));
        if (refusal.empty()) throw;
        fetched.clear();
    }
    if (!refusal.empty()) {
        if (!allowed()) throw refusal_error(refusal);
        Log(0) << "Warning: " << refusal << std::endl;
        state.why = "its signed index, accepted before, is missing";
        fetched.clear();
    }
    if (!fetched.empty()) {
        fileops::PrivateDir work(fileops::temp_base() + "/qv-index-XXXXXX", "checking the signed index");
        std::string text;
        SignatureFault kind = SignatureFault::other;
        std::string signer;
        std::string fault = verify_clearsigned(fetched, keyring_directory, work.path, text, &kind, &signer);
        std::string remedy = remedy_for(kind);
        std::unique_ptr<SignedIndex> index;
        if (fault.empty()) {
            try {
                index.reset(new SignedIndex(text));
            } catch (error& e) {
                e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
                    << "The signed index of the update source " + shown(state.root) + " cannot be read.";
                throw;
            }
            fault = foreign(*index, remedy);
            if (fault.empty()) fault = stale(*index, signed_digest(text), shown(state.root), remedy);
        }
        if (fault.empty()) {
            record_date(*index, signed_digest(text), shown(state.root));
            state.index = std::move(index);
            state.index_file = fetched;
            state.signer = signer;
            state.kind = signed_index;
            Log(2) << describe() << std::endl;
            return;
        }
        const std::string refusal = "The signed index " + shown(state.root) + SignedIndex::file_name +
                                    " of the update source is not trusted: " + fault + ".";
        if (!allowed()) {
            if (remedy.empty())
                throw error(class_repository, rep_none, sys_stable, supp_maybe)
                    << refusal + " Nothing of the source is used.";
            throw refusal_error(refusal + " Nothing of the source is used. " + remedy);
        }
        Log(0) << "Warning: " << refusal << std::endl;
        state.why = "its signed index is not trusted";
    }

    if (starts_with(state.root, "https://")) {
        state.why = mirror_mark(target_dir);
        if (state.why.empty()) state.kind = https;
    } else if (state.local && fetched.empty()) {
        // The package tools read the directory by its name after this
        // check: every folder above it must keep that name root's.
        const std::string top = directory_fault();
        struct stat marker;
        if (!top.empty()) {
            state.why = top;
        } else if (::lstat((state.root + unauthenticated_mirror_marker).c_str(), &marker) == 0) {
            // Made from a source that was accepted unauthenticated: it
            // vouches for no more than its origin did.
            state.why = "it is a mirror of an unauthenticated source";
        } else {
            state.why = held_fault();
            if (state.why.empty()) state.kind = local_root;
        }
    } else if (fetched.empty() && refusal.empty()) {
        state.why = "it has no signed index and is not reached over HTTPS";
    }
    // The operator sees it, not the log alone: whoever stands between the
    // source and this machine may have chosen what the catalogue says.
    if (state.kind == unauthenticated)
        Log(0) << "Warning: " << describe() << std::endl;
    else
        Log(2) << describe() << std::endl;
}

void checkFetched(const std::string& location, const std::string& path, bool digest_given) {
    if (state.kind != signed_index && state.kind != local_root) return;
    if (!starts_with(location, state.root)) return;
    const std::string name = location.substr(state.root.size());
    if (state.kind == local_root) {
        const std::string fault = local_fault(path);
        if (fault.empty()) return;
        // Others may change this part of the directory: it no longer
        // vouches for what it holds.
        state.kind = unauthenticated;
        state.why = "others may change " + fault;
        Log(1) << "Warning: " << describe() << std::endl;
        return;
    }
    if (const SignedIndex::Entry* entry = state.index->find(name)) {
        const std::string fault = index_mismatch(*entry, path);
        if (fault.empty()) return;
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << "The file " + name + " of the update source " + shown(state.root) +
                   " does not match the source's signed index: " + fault + ". It is not used.";
    }
    if (digest_given) return;
    throw error(class_repository, rep_none, sys_stable, supp_maybe)
        << "The file " + name + " of the update source " + shown(state.root) +
               " is not listed in the source's signed index. It is not used.";
}

bool listed(const std::string& location) {
    if (state.kind != signed_index || !starts_with(location, state.root)) return false;
    return state.index->find(location.substr(state.root.size())) != nullptr;
}

bool needsPrivateCopy(const std::string& location) {
    return state.kind == signed_index && state.local && starts_with(location, state.root);
}

void requireAuthenticated(const std::string& refused, const std::string& accepted) {
    if (authenticated()) return;
    const std::string source = state.kind == not_decided ? std::string("The update source")
                                                         : "The update source " + shown(state.root);
    const std::string why = state.kind == not_decided ? std::string("was not checked") : state.why;
    if (allowed()) {
        if (!state.warned)
            Log(0) << "Warning: " << source << " is not authenticated (" << why << "); " << accepted
                   << ", since an unauthenticated source was accepted." << std::endl;
        state.warned = true;
        return;
    }
    throw error(class_user, rep_none, sys_stable, supp_none)
        << source + " is not authenticated (" + why + "), so " + refused + ". " + advice();
}

void requireForCode(const std::string& what) {
    requireAuthenticated(what + " from it will not run as root", what + " from it will run as root");
}

} // namespace SourceTrust
