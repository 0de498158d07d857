#ifndef QV_SOURCES_SOURCE_TRUST_H
#define QV_SOURCES_SOURCE_TRUST_H

#include <optional>
#include <string>
#include <vector>

#include "sources/signed_index.h"
#include "system/source_url.h"

class error;

// How far the run trusts its update source. The installer runs what the
// source publishes as root (its own new binary, patch items, the commands of
// build descriptions, shell-script packages), so a source counts as
// authenticated only when
//   - its signed index verifies: then every file read from the source must
//     match the index, or a digest that an authenticated file gave;
//   - it is reached over HTTPS (the server's certificate is always checked);
//   - it is a local directory owned by root and writable by no one else,
//     as is everything in it (no symbolic links), and it is no mirror of
//     an unauthenticated source.
// From any other source the catalogue is still read and queries answered,
// but code from it runs only when the operator accepted an unauthenticated
// source (--allow-unauthenticated, ALLOW_UNAUTHENTICATED in the rc file).
namespace SourceTrust {

enum Kind {
    not_decided,      // no source looked at yet
    unauthenticated,  // plain HTTP or FTP, or a directory others may change
    signed_index,
    https,
    local_root,
};

// The folder of trusted signing keys (apt's trusted.gpg.d is the model).
extern std::string keyring_directory;

// The file at the root of a mirror made from a source that was accepted
// unauthenticated: a local source holding it is not authenticated.
extern const char* const unauthenticated_mirror_marker;

// Looks at the source before anything of it is read: fetches its signed
// index (when it has one) into `target_dir` and verifies it. An index that
// is present but does not verify throws `error`, unless an unauthenticated
// source is accepted; the source then counts as unauthenticated. An index
// none of whose Origin lines names this source does not verify, except in
// a local directory only root may change that mirrors the source an Origin
// line names (a mirror copies its origin's index); one that names no
// source at all never does. A source from which a signed index was
// accepted before (it has a line in dates_file) and that now comes without
// one (not there, empty, or not fetched) is refused the same way. A
// refusal carries error_flags::source_refused and its own remedy. An
// unauthenticated source is told on the console, not in the log alone.
void establish(const SourceUrl& source, const std::string& target_dir);

// The root-only file that keeps, per source, the date of the newest signed
// index accepted from it ("index-dates" beside the folder of trusted keys),
// or "undated" when the indexes accepted from it carry no date: every
// source an index was accepted from has its line. An index older than that
// date, or undated once a dated one was accepted, is refused as one that
// may be replayed; so is an index past its expiry, and one dated more than
// a day ahead of the machine's clock, whose date is not recorded. Only an
// index that names the source in an Origin line moves its line. The lines
// are keyed by the source's normalised address (normalisedSource); lines of
// another spelling of it count as its own.
std::string dates_file();

// One spelling of a source's address, which is its own normalised form:
// the address split into its parts as written first; no user or password;
// scheme and host in lower case, no trailing dot of the host, an IPv6 host
// as inet_ntop writes it (an IPv4 address mapped into IPv6 as the IPv4
// address), an IPv4 host in any form inet_aton reads as its dotted quad; an
// empty or default port dropped, leading zeros of one dropped; %-escapes of
// unreserved characters decoded, the others in upper case ("%2F" is a byte
// of its path segment, never a '/'), a '%' that begins no escape written
// "%25"; "." and empty segments of the path dropped, ".."
// taking the segment before it away; one trailing slash. A local path is
// only cleared of "." and "..", doubled and trailing slashes. Control
// characters are written as %-escapes, so a name is one line.
std::string normalisedSource(const std::string& url);

// The refusal of an update source (its signed index withheld or not
// trusted), whose text names its own remedy: asking the source again does
// not mend it (error_flags::source_refused, error_flags::own_remedy).
error refusal_error(const std::string& text);

// Whether the Origin address of a signed index names the source at
// `source` (its directory's address): both local paths or both addresses,
// the same once normalised (normalisedSource), a file:/// address the same
// as its path. Nothing looser: no other scheme, port or path matches, and
// no address matches the directory above or below it.
bool sameSource(const std::string& origin, const std::string& source);

// The lines of a file of the installer's own state that only root may
// change; none when there is no such file. Throws `error`, naming the file
// as `what`, when it is no regular file owned by root and writable by no
// one else.
std::vector<std::string> root_only_lines(const std::string& path, const std::string& what);
// The same file's text whole, checked as root_only_lines checks it; none
// when there is no such file. `read_through`, when given, tells whether
// the file was opened and read to its end.
std::optional<std::string> root_only_text(const std::string& path, const std::string& what,
                                          bool* read_through = nullptr);

// The local copy of the source's verified signed index; empty when the
// source is not authenticated by one.
const std::string& indexFile();
// The verified signed index; null when the source is not authenticated by
// one.
const SignedIndex* signedIndex();

// The fingerprint (lower case) of the primary key whose signature on the
// index verified; empty when the source is not authenticated by one.
const std::string& signingKey();

// Back to the state of program start.
void forget();

Kind kind();
bool authenticated();
// The directory URL of the source that was looked at ("" before).
const std::string& root();
// A sentence for the log saying how the source is trusted.
std::string describe();

// Asked by the file fetcher for each file it hands out: `location` is the
// file's URL (or path) on the source, `path` the local file, `digest_given`
// whether the caller checks it against a digest of its own. A file below the
// source's root that differs from the signed index, or that the index does
// not list while no digest was given, throws `error`.
void checkFetched(const std::string& location, const std::string& path, bool digest_given);

// Whether the source's signed index lists the file at `location` (its URL
// or path on the source): such a file is required, and a failure to get it
// as listed fails the run, whoever reads it.
bool listed(const std::string& location);

// Whether a file of the source must be copied before it is checked, so that
// what was checked is what is used: a signed local directory that others
// may change.
bool needsPrivateCopy(const std::string& location);

// Before code from the source runs as root (`what` names it for the
// operator). Refuses with `error` when the source is not authenticated and
// no unauthenticated source was accepted; an accepted one is warned about
// once on the console and in the log.
void requireForCode(const std::string& what);

// The same for any use that needs an authenticated source: `refused` and
// `accepted` end the sentences of the refusal and of the warning ("so ...",
// "...; ... , since an unauthenticated source was accepted").
void requireAuthenticated(const std::string& refused, const std::string& accepted);

} // namespace SourceTrust

#endif
