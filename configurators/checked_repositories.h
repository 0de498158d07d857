#ifndef QV_CONFIGURATORS_CHECKED_REPOSITORIES_H
#define QV_CONFIGURATORS_CHECKED_REPOSITORIES_H

#include <map>
#include <memory>
#include <string>

#include "system/private_dir.h"

// The RPM repositories of an update source authenticated by its signed
// index, as zypper, yum and up2date get them. The index lists each
// repository's repodata/repomd.xml (its size and SHA-256); every other file
// is vouched for by a checksum of the repomd.xml (the metadata files) or of
// the package list (the packages). A package tool that fetched the
// repository itself could be served another genuine, signed repository (an
// older release) in place of the one asked for, so it reads the repository
// through a server of the installer's own for the run instead: on
// 127.0.0.1, at a port and below a path prefix chosen at random, it answers
// only for these repositories, fetching each file the tool asks for from
// the source and handing it out only once it matches its checksum. A file
// that does not is refused (an HTTP error) and kept as the run's refusal
// (installers/refused_file.h). Metadata files stay staged in a private
// folder until the server ends; a package is deleted once it is served. A
// source trusted otherwise (HTTPS, a root-only local directory, accepted
// unauthenticated) is handed over as it is.
//
// A file that what vouches for it lists is refused the same way when the
// source does not hand it over (a 404 or 410 included), and no download
// goes past the size listed for the file. The server serves only root's
// tool: a connection from a peer whose local user is not root is closed at
// once, and the log tells of such refusals a line at a time. Connections are
// served side by side, each within deadlines for its request head and its
// answer, and only a few at once; their sockets are close-on-exec. Files are
// fetched one at a time, each within the stall bound from the moment its
// fetch starts; a stop of the run and the server's end give up the fetch
// under way at once.
class CheckedRepositories {
public:
    CheckedRepositories();
    ~CheckedRepositories();
    CheckedRepositories(const CheckedRepositories&) = delete;
    CheckedRepositories& operator=(const CheckedRepositories&) = delete;

    // The address the package tool gets for the repository at `url`: `url`
    // itself, or the served address (ending in '/'), made on the first
    // call, when the repository's repomd.xml matches the signed index.
    // Throws `error` when the repository is not below the source's root,
    // its repomd.xml is not listed in the signed index or does not match it.
    std::string use(const std::string& url);
    // Whether `address` is a served address.
    bool isServed(const std::string& address) const;

    // Ends the server and removes every staged file.
    void clear();

    // The file whose fetch took longer than `timing.stall_s`, which the
    // tool was answered with an error for ("<repository URL><path>",
    // without credentials); empty while none took so long. Safe from any
    // thread.
    std::string stalledFile() const;

    // The waits and bounds of the server. Only tests change them.
    struct Timing {
        // A request's head must arrive whole within this time.
        int head_s = 5;
        // Sending one answer must end within this time.
        int answer_s = 600;
        // The connections served at once: past them the oldest one whose
        // request has not come goes, or when every one is being answered
        // the new one.
        std::size_t connections = 8;
        // A file whose fetch takes longer than this is stalled: the fetch
        // ends, the tool is answered with an error for it, and for every
        // later request, and the run fails naming the file.
        int stall_s = 900;
        // Refused connections of one kind are logged one line every this
        // many seconds, then a line with how many more there were.
        int warning_s = 10;
    };
    static Timing timing;

    class Server;

private:
    std::unique_ptr<fileops::PrivateDir> dir;
    std::unique_ptr<Server> server;
    std::map<std::string, std::string> addresses;  // URL -> the served address
};

#endif
