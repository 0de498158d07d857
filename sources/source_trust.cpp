#include "sources/source_trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/error.h"
#include "common/log.h"
#include "sources/curl_downloader.h"
#include "sources/file_fetcher.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/secrets.h"
#include "system/utils.h"

namespace SourceTrust {

std::string keyring_directory = "/etc/quorvance_installer/trusted.gpg.d";

namespace {

struct State {
    Kind kind = not_decided;
    std::string root;        // the source's directory, with a trailing '/'
    bool local = false;
    std::unique_ptr<SignedIndex> index;
    std::string why;         // why an unauthenticated source is not trusted
    bool warned = false;     // the acceptance of an unauthenticated source was told
};

State state;

// A private working directory, removed with everything in it.
class WorkDir {
public:
    WorkDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/qv-index-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) {
            const int reason = errno;
            throw error(class_system, rep_again, sys_stable, supp_maybe)
                << "Unable to make a working directory " + pattern + " for checking the signed index: " +
                       std::strerror(reason);
        }
        path = buffer.data();
    }
    ~WorkDir() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    std::string path;
};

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
        return fetcher.getFile(SignedIndex::file_name, std::string());
    } catch (const http_error& e) {
        // Only a source that answers "not there" has no index; any other
        // failure is not taken for its absence.
        if (e.code == 404 || e.code == 410 || starts_with(state.root, "ftp")) return std::string();
        throw;
    }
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

} // namespace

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

    const std::string fetched = fetch_index(source, target_dir);
    if (!fetched.empty()) {
        WorkDir work;
        std::string text;
        const std::string fault = verify_clearsigned(fetched, keyring_directory, work.path, text);
        if (fault.empty()) {
            try {
                state.index.reset(new SignedIndex(text));
            } catch (error& e) {
                e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
                    << "The signed index of the update source " + shown(state.root) + " cannot be read.";
                throw;
            }
            state.kind = signed_index;
            Log(2) << describe() << std::endl;
            return;
        }
        const std::string refusal = "The signed index " + shown(state.root) + SignedIndex::file_name +
                                    " of the update source is not trusted: " + fault + ".";
        if (!allowed())
            throw error(class_repository, rep_none, sys_stable, supp_maybe)
                << refusal + " Nothing of the source is used. Install the source's signing key in " +
                       keyring_directory + " if the source is genuine.";
        Log(0) << "Warning: " << refusal << std::endl;
        state.why = "its signed index is not trusted";
    }

    if (starts_with(state.root, "https://")) {
        state.kind = https;
    } else if (state.local) {
        std::string dir = state.root;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        const std::string fault = fileops::unsafe_for_root(dir, true);
        if (fault.empty() && fetched.empty()) {
            state.kind = local_root;
        } else if (fetched.empty()) {
            state.why = "the directory is " + fault;
        }
    } else if (fetched.empty()) {
        state.why = "it has no signed index and is not reached over HTTPS";
    }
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

bool needsPrivateCopy(const std::string& location) {
    return state.kind == signed_index && state.local && starts_with(location, state.root);
}

void requireForCode(const std::string& what) {
    if (authenticated()) return;
    const std::string source = state.kind == not_decided ? std::string("The update source")
                                                         : "The update source " + shown(state.root);
    const std::string why = state.kind == not_decided ? std::string("was not checked") : state.why;
    if (allowed()) {
        if (!state.warned)
            Log(0) << "Warning: " << source << " is not authenticated (" << why << "); " << what
                   << " from it will run as root, since an unauthenticated source was accepted." << std::endl;
        state.warned = true;
        return;
    }
    throw error(class_user, rep_none, sys_stable, supp_none)
        << source + " is not authenticated (" + why + "), so " + what + " from it will not run as root. " + advice();
}

} // namespace SourceTrust
