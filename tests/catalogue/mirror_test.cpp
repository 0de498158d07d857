// The mirror builder against update sources served over loopback HTTP: the
// sample update source, and small sources that each test writes.

#include "catalogue/mirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>
#include <openssl/evp.h>

#include "catalogue/addon.h"
#include "catalogue/build.h"
#include "catalogue/build_manager.h"
#include "catalogue/release.h"
#include "common/tinybind.h"
#include "common/stop.h"
#include "tests/sources/fixture.h"
#include "tests/support/tree_paths.h"

namespace {
namespace mirror_test {

namespace fs = boost::filesystem;

namespace {

// A small HTTP/1.1 server on 127.0.0.1 in a thread of the test: GET of a
// file below its root, 404 for anything else, one request per connection.
// It records every path asked for; a request for the path set as the trap
// records a termination request of the run before it is answered.
class FileServer {
public:
    explicit FileServer(const std::string& root) : root_(root) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which makes the kernel pick a free one, so
        // servers of tests running side by side don't collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        // Reads back the port the kernel chose and converts it from network byte order, because
        // base() has to put it into the URL.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started in the body and not in the initialiser list, because mutex_, log_ and trap_ are
        // declared after thread_ and would not exist yet. The socket already listens by now, so a
        // client that connects before the first accept waits in the backlog.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop in serve(), at the latest after one poll timeout
    // when idle, and the descriptor is closed only after the join. Closing it earlier would let
    // the thread poll a closed or reused descriptor.
    ~FileServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // The thread holds this object's address and the object owns a descriptor, so it can be
    // neither copied nor assigned.
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // Ends in a slash, so that a relative path such as d/x.inf3 can be appended as it is.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The paths asked for since the last call, without the leading '/'.
    std::vector<std::string> take_log() {
        // The swap hands out the list and empties it in one step under the lock, so a request that
        // arrives meanwhile lands in the next list. Tests also call this and drop the result, to
        // leave requests made so far out of a later comparison.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> log;
        log.swap(log_);
        return log;
    }
    void set_trap(const std::string& path) {
        // The server thread reads the trap while answering, hence the lock. The trap stays set
        // until it is replaced, and an empty path means there is none.
        std::lock_guard<std::mutex> lock(mutex_);
        trap_ = path;
    }

private:
    // Clients are answered one after the other, so the log has the order in which the connections
    // were accepted. Tests compare whole logs and depend on that.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout of 50 ms is what lets the loop see stop_ when nobody connects. A timeout
            // returns 0 and an error -1, and both lead back to the check of the flag.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }
    void answer(int client) {
        std::string request;
        char buf[4096];
        // Collects the request until the blank line that ends its headers, since it may arrive in
        // several pieces. A client that hangs up before that gets no answer and leaves no entry in
        // the log.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0) return;
            request.append(buf, n);
        }
        std::istringstream line(request.substr(0, request.find("\r\n")));
        std::string method, target;
        line >> method >> target;
        // Drops the leading slash, so "/d/x.inf3" is logged and looked up as "d/x.inf3". The test
        // for an empty target keeps substr from being given a position past the end, which would
        // throw.
        std::string path = target.substr(target.empty() ? 0 : 1);
        bool trapped = false;
        {
            // The path is logged before the file is looked up, so requests answered with 404 are
            // counted too. The inner block gives up the lock before the termination request and
            // the slow work of reading and sending.
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(path);
            trapped = !trap_.empty() && path == trap_;
        }
        if (trapped) requestTermination(SIGTERM);
        std::string body;
        // A path with ".." anywhere in it is refused, so the server never hands out files above
        // its root. The tests of names leading out of the mirror therefore look at the fetcher's
        // own error text, not at a mere 404.
        const bool found = !path.empty() && path.find("..") == std::string::npos && fs::is_regular_file(root_ + "/" + path);
        if (found) body = testsupport::read_file(root_ + "/" + path);
        // The length is sent for the 404 as well, as 0, and "Connection: close" announces that the
        // connection serves this one answer.
        const std::string head = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        const std::string answer = head + body;
        // A write may take fewer bytes than offered, so the loop goes on from where the last one
        // ended. It gives up on an error, as when the client has stopped reading.
        for (size_t sent = 0; sent < answer.size();) {
            const ssize_t n = ::write(client, answer.data() + sent, answer.size() - sent);
            if (n <= 0) return;
            sent += n;
        }
    }

    std::string root_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it from the test's thread while the server thread reads
    // it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards log_ and trap_, the two members that both threads use after the start. The root,
    // descriptor and port are set before the thread begins and don't change afterwards.
    std::mutex mutex_;
    std::vector<std::string> log_;
    std::string trap_;
};

// Every regular file below `dir`, relative to it.
std::set<std::string> files_below(const std::string& dir) {
    std::set<std::string> files;
    // A directory that does not exist counts as empty, so callers can ask about a target that
    // nothing was written to.
    if (!fs::exists(dir)) return files;
    // The cut removes the directory and one slash: with "/t/m", the path "/t/m/d/x.inf3" loses
    // five characters and becomes "d/x.inf3". The directory must therefore come without a trailing
    // slash, or the first letter of each name would go too.
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        if (fs::is_regular_file(it->status())) files.insert(it->path().string().substr(dir.size() + 1));
    return files;
}

// Gives the digest as lower-case hexadecimal text, the form in which the package elements and apt
// indexes below carry it; the 16 bytes of an MD5 become 32 characters.
std::string md5_of(const std::string& content) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), sum, &length, EVP_md5(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first: a byte 0x9f gives "9" and then "f".
        text += "0123456789abcdef"[sum[i] >> 4];
        text += "0123456789abcdef"[sum[i] & 15];
    }
    return text;
}

// A `package` element for a file of that content.
std::string package(const std::string& file, const std::string& content) {
    // The name is the file name up to its first dot, "a" for "a.deb". Checksum and size are
    // computed from the content, so the description agrees with a file served with that same
    // content; empty content yields size 0, which one of the cases uses.
    return "<package name=\"" + file.substr(0, file.find('.')) + "\" file=\"" + file +
           "\" version=\"1\" release=\"1\" arch=\"all\" md5=\"" + md5_of(content) + "\" buildtime=\"1\" size=\"" +
           std::to_string(content.size()) + "\"/>";
}

// A build description of release `release` with the build attributes and
// the body given.
std::string description(const std::string& attributes, const std::string& body, const std::string& release = "r1") {
    // The caller's attributes join the fixed ones on the root element, so they must not repeat
    // os_name, os_version or environment. The body follows the product element inside the root.
    return "<build os_name=\"Linux\" os_version=\"1\" environment=\"\" " + attributes +
           ">\n<product id=\"prod\"><release id=\"" + release +
           "\" name=\"R\" version=\"1.0\" upgrade_allowed_from=\"0.1\"/></product>\n" + body + "</build>\n";
}

std::string component(const std::string& name, const std::string& packages) {
    return "<component name=\"" + name + "\" description=\"" + name + "\">" + packages + "</component>\n";
}

// Gives each test one server, started at first use, over the served tree, and fetchers that write
// to the target directory. Both directories come from the base fixture. Tests write the served
// tree with put(), run a copy, and compare the target with expect_mirror() or the server's log
// with what should have been asked for.
class Mirroring : public NetTest {
protected:
    // Writes a file of the served tree, with its directories.
    void put(const std::string& path, const std::string& content) {
        // Writing a file does not create its parents, so they are made first; directories that
        // exist already are left alone.
        fs::create_directories(fs::path(served + "/" + path).parent_path());
        testsupport::write_file(served + "/" + path, content);
    }
    FileServer& server(const std::string& root = std::string()) {
        // Only the first call in a test decides the root, and later calls return the same server
        // whatever they pass. The sample test relies on this when it calls server() without the
        // root it gave to fetcher(). Files are read anew for each request, so a test may change
        // the tree while the server runs.
        if (!server_) server_.reset(new FileServer(root.empty() ? served : root));
        return *server_;
    }
    FileFetcher fetcher(const std::string& root = std::string()) {
        // Fetchers made in one test share the server and the target, so a second one finds the
        // files that the first left behind.
        return FileFetcher(SourceUrl(server(root).base()), target);
    }
    // Each mirrored file equals the served one byte for byte, and the
    // mirror holds exactly the files named.
    void expect_mirror(const std::set<std::string>& expected, const std::string& source = std::string()) {
        const std::string from = source.empty() ? served : source;
        // The first check catches files that are missing or surplus, and the loop then compares
        // contents. A mirrored name absent from the expected set is thus reported even when its
        // bytes are right.
        EXPECT_EQ(files_below(target), expected);
        for (const std::string& f : files_below(target))
            EXPECT_EQ(testsupport::read_file(target + "/" + f), testsupport::read_file(from + "/" + f)) << f;
    }
    // Copies one build description with its patch catalogues; the error's
    // message, or empty.
    std::string mirror_build(const std::string& config, const std::vector<std::string>& patches = {}) {
        // Turns both kinds of failure into text, so that a table can expect an error by a part of
        // its message. XML errors get the prefix "xml: " to tell them apart; any other exception
        // escapes and fails the test.
        try {
            BuildMirror copy(fetcher(), config);
            // Patch catalogues are registered before run(), which copies the description and then
            // the catalogues with the files they name.
            for (const std::string& p : patches) copy.mirrorPatches(p);
            stop_answered([&] { copy.run(); });
        } catch (const error& e) {
            return e.message();
        } catch (const tinybind::err& e) {
            return "xml: " + e.text;
        }
        return std::string();
    }

    // Empty until server() is first called. As a member of the derived class it is destroyed
    // before the base fixture's members, so the thread has ended when those go.
    std::unique_ptr<FileServer> server_;
};

// -------------------------------------------------- the sample update source

const std::string sample = QV_SAMPLE_SOURCE_DIR;

// The files that loading the sample catalogue fetches, before any build has been chosen. They
// belong to each mirror of the sample, whatever is requested.
const std::set<std::string> sample_catalogue = {
    "products.inf3", "torvi/torvi.inf3", "loomsmith/loomsmith.inf3", "dorvel/dorvel.inf3",
    "addons/extras.inf3", "addons/ondemand.inf3"};

// Mirrors three builds of the sample twice into the same target. The first run pins the exact set
// of files, how often each is asked for and the order of the builds. The second shows that
// packages already mirrored are not downloaded again, while descriptions, indexes and other
// metadata are.
TEST_F(Mirroring, SampleSourceByteForByteAndAgain) {
    const Mirror::requests_t requests = {{"torvi-10.0", "debian-12-x86_64.inf3"},
                                         {"torvi-10.0", "centos-7-x86_64.inf3"},
                                         {"torvi-10.1", "debian-12-x86_64.inf3"}};
    std::set<std::string> expected = sample_catalogue;
    for (const char* f : {
             // Debian 10.0 and 10.1, with the apt index of the source's root
             "torvi/10.0/debian-12-x86_64.inf3", "torvi/10.0/patches.xml", "torvi/10.0/dist-deb/headers.gz",
             "torvi/10.0/dist-deb/torvi-core_10.0-1_all.deb", "torvi/10.0/dist-deb/torvi-web_10.0-1_all.deb",
             "torvi/10.0/dist-deb/torvi-qz-agent_10.0-1_all.deb", "torvi/10.0/dist-deb/torvi-theme-classic_10.0-1_all.deb",
             "torvi/10.0/dist-deb/torvi-theme-modern_10.0-1_all.deb",
             "torvi/10.0/dist-deb/torvi-tools_10.0-1_all.deb",
             "torvi/10.0/updates-deb/headers.gz", "torvi/10.0/updates-deb/libsample-fix_1.0.1-1_all.deb",
             "torvi/10.0/thirdparty-deb/headers.gz",
             "torvi/10.0/thirdparty-deb/sample-thirdparty_v2.0_build1_os_Debian_12_noarch.sh",
             "debian/quorvance-bookworm/Packages.gz",
             "torvi/10.1/debian-12-x86_64.inf3", "torvi/10.1/patches.xml", "torvi/10.1/dist-deb/headers.gz",
             "torvi/10.1/dist-deb/torvi-core_10.1-1_all.deb", "torvi/10.1/dist-deb/torvi-web_10.1-1_all.deb",
             "torvi/10.1/dist-deb/torvi-qz-agent_10.1-1_all.deb", "torvi/10.1/dist-deb/torvi-theme-classic_10.1-1_all.deb",
             "torvi/10.1/dist-deb/torvi-theme-modern_10.1-1_all.deb",
             "torvi/10.1/dist-deb/torvi-tools_10.1-1_all.deb",
             "torvi/10.1/updates-deb/headers.gz", "torvi/10.1/updates-deb/libsample-fix_1.0.1-1_all.deb",
             "torvi/10.1/thirdparty-deb/headers.gz",
             "torvi/10.1/thirdparty-deb/sample-thirdparty_v2.0_build1_os_Debian_12_noarch.sh",
             // CentOS 10.0 with the yum metadata of its three directories
             "torvi/10.0/centos-7-x86_64.inf3", "torvi/10.0/dist-rpm/headers.gz",
             "torvi/10.0/dist-rpm/torvi-core-10.0-1.noarch.rpm", "torvi/10.0/dist-rpm/torvi-web-10.0-1.noarch.rpm",
             "torvi/10.0/dist-rpm/torvi-qz-agent-10.0-1.noarch.rpm",
             "torvi/10.0/dist-rpm/torvi-theme-classic-10.0-1.noarch.rpm",
             "torvi/10.0/dist-rpm/torvi-theme-modern-10.0-1.noarch.rpm",
             "torvi/10.0/dist-rpm/torvi-tools_v10.0_build1_os_CentOS_7_noarch.sh",
             "torvi/10.0/updates-rpm/headers.gz", "torvi/10.0/updates-rpm/libsample-fix-1.0.1-1.noarch.rpm",
             "torvi/10.0/thirdparty-rpm/headers.gz",
             "torvi/10.0/thirdparty-rpm/sample-thirdparty_v2.0_build1_os_CentOS_7_noarch.sh",
             "torvi/10.0/dist-rpm/repodata/repomd.xml", "torvi/10.0/dist-rpm/repodata/primary.xml.gz",
             "torvi/10.0/dist-rpm/repodata/other.xml.gz", "torvi/10.0/dist-rpm/repodata/filelists.xml.gz",
             "torvi/10.0/updates-rpm/repodata/repomd.xml", "torvi/10.0/updates-rpm/repodata/primary.xml.gz",
             "torvi/10.0/updates-rpm/repodata/other.xml.gz", "torvi/10.0/updates-rpm/repodata/filelists.xml.gz",
             "torvi/10.0/thirdparty-rpm/repodata/repomd.xml", "torvi/10.0/thirdparty-rpm/repodata/primary.xml.gz",
             "torvi/10.0/thirdparty-rpm/repodata/other.xml.gz",
             "torvi/10.0/thirdparty-rpm/repodata/filelists.xml.gz",
             // the add-ons: extras once for both releases, ondemand for 10.1
             "addons/extras/1.0/debian-12-x86_64.inf3", "addons/extras/1.0/dist-deb/headers.gz",
             "addons/extras/1.0/dist-deb/torvi-extras-core_1.0-1_all.deb",
             "addons/ondemand/1.0/debian-12-x86_64.inf3", "addons/ondemand/1.0/dist-deb/headers.gz",
             "addons/ondemand/1.0/dist-deb/torvi-ondemand-core_1.0-1_all.deb"})
        expected.insert(f);
    // The signed apt repository of the Debian builds, whole, so that apt
    // installs from the mirror.
    const std::string apt = "debian/quorvance-bookworm/";
    // Takes the apt files from the sample itself instead of naming them here. The trailing slash
    // is cut off because files_below() must not get one, and the prefix is put back on each name.
    // The .asc file lies in the same directory but is not to be mirrored.
    for (const std::string& f : files_below(sample + "/" + apt.substr(0, apt.size() - 1)))
        if (f != "quorvance-sample-archive.asc") expected.insert(apt + f);

    std::vector<std::string> first_run;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Log::pending.str("");
        // The fetcher, catalogue and mirror are built anew for each run, so what the second run
        // saves can come from nothing but the files in the target.
        FileFetcher f = fetcher(sample);
        BuildManager catalogue(&f, "");
        Mirror mirror(f, requests);
        // Two phases in fixed order: the walk through the catalogue matches the requests with
        // builds, and update() then copies the builds chosen.
        catalogue.accept(mirror);
        mirror.update();
        expect_mirror(expected, sample);
        // Taking the log also empties it, so the second run is compared without the requests of
        // the first.
        const std::vector<std::string> log = server().take_log();
        if (run == 0) {
            first_run = log;
            // Every file once, the extras build chosen for both releases
            // included; the shared apt index and Release files once per
            // Debian build, the
            // patch catalogue of 10.0 once per build that names it.
            std::map<std::string, int> counts;
            // Counts requests per path; a file fetched twice, or one asked for although it isn't
            // expected, then shows as a difference between the two maps.
            for (const std::string& p : log) ++counts[p];
            std::map<std::string, int> want;
            for (const std::string& p : expected) want[p] = 1;
            // Four Debian builds refer to this repository: torvi 10.0 and 10.1 and the two
            // add-ons. These files are asked for again by each of them, while the packages in the
            // repository stay at one request.
            for (const char* f : {"Packages.gz", "Packages", "Release", "InRelease", "Release.gpg"}) want[apt + f] = 4;
            // Both builds of 10.0, Debian and CentOS, name this catalogue. That of 10.1 belongs to
            // one build and keeps its count of 1.
            want["torvi/10.0/patches.xml"] = 2;
            EXPECT_EQ(counts, want);
            // Release builds in catalogue order, then the add-on builds.
            std::vector<std::string> order;
            // Picks out the build descriptions by their depth: "torvi/10.0/debian-12-x86_64.inf3"
            // has two different slashes, "torvi/torvi.inf3" has one and "products.inf3" none. The
            // length is tested first so that the subtraction cannot wrap round.
            for (const std::string& p : log)
                if (p.size() > 5 && p.compare(p.size() - 5, 5, ".inf3") == 0 && p.find('/') != p.rfind('/')) order.push_back(p);
            EXPECT_EQ(order, (std::vector<std::string>{"torvi/10.0/debian-12-x86_64.inf3", "torvi/10.0/centos-7-x86_64.inf3",
                                                       "torvi/10.1/debian-12-x86_64.inf3",
                                                       "addons/extras/1.0/debian-12-x86_64.inf3",
                                                       "addons/ondemand/1.0/debian-12-x86_64.inf3"}));
            continue;
        }
        // The second run asks again for everything but the packages.
        std::vector<std::string> again;
        // Filters the first log by extension and keeps its order and repeats. The comparison thus
        // also requires that the shared apt index is again requested once per Debian build.
        for (const std::string& p : first_run) {
            const std::string ext = fs::path(p).extension().string();
            if (ext != ".deb" && ext != ".rpm" && ext != ".sh") again.push_back(p);
        }
        EXPECT_EQ(log, again);
    }
    EXPECT_NE(logged().find("Updating the mirror for torvi/10.0/centos-7-x86_64.inf3\n"), std::string::npos);
}

// ------------------------------------------------------- matching requests

// A catalogue of two releases, with or without an add-on for both.
void write_catalogue(bool addon, const std::function<void(const std::string&, const std::string&)>& put) {
    // The catalogue is written through a callback, because put() is a protected member of the
    // fixture and this is a free function; each test passes a lambda that calls it.
    put("products.inf3",
        std::string("<vendors><vendor name=\"Q\"><products><product id=\"prod\" name=\"Prod\" reference=\"prod/prod.inf3\"/>") +
            (addon ? "<addon id=\"more\" name=\"More\" reference=\"addons/more.inf3\"/>" : "") +
            "</products></vendor></vendors>\n");
    // A build's config is relative to the product file: "1/deb.inf3" in prod/prod.inf3 means
    // prod/1/deb.inf3. Release r1 has two builds and r2 one, and r2 reuses the file name deb.inf3,
    // so a request needs the release as well as the name.
    put("prod/prod.inf3",
        "<product id=\"prod\"><required_installer version=\"3.10.0\"/><keypackages><keypackage>p</keypackage></keypackages>"
        "<release id=\"r1\" name=\"R1\" version=\"1.0\" upgrade_allowed_from=\"0.1\">"
        "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\" config=\"1/deb.inf3\"/>"
        "<build os_name=\"Linux\" os_vendor=\"CentOS\" os_version=\"7\" os_arch=\"x86_64\" config=\"1/rpm.inf3\"/>"
        "</release>"
        "<release id=\"r2\" name=\"R2\" version=\"2.0\" upgrade_allowed_from=\"0.1\">"
        "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\" config=\"2/deb.inf3\"/>"
        "</release></product>\n");
    // The compatibility range 1.0 to 2.0 takes in both releases. The add-on has a Debian build and
    // none for CentOS, which gives the tests a build without a counterpart.
    put("addons/more.inf3",
        "<addon><release id=\"more-1\" name=\"More\" version=\"1.0\"><compatibility_info>"
        "<compatible product_id=\"prod\" from_version=\"1.0\" to_version=\"2.0\"/></compatibility_info>"
        "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\" config=\"more/deb.inf3\"/>"
        "</release></addon>\n");
    const std::string sh = "#!/bin/sh\n";
    // The four descriptions are identical, and each finds its package in b/ beside itself. Those
    // of r1 lie in one directory and so share prod/1/b/p.sh. The add-on's files are written even
    // when the catalogue doesn't mention it, and then stay unreferenced.
    for (const char* d : {"prod/1/deb.inf3", "prod/1/rpm.inf3", "prod/2/deb.inf3", "addons/more/deb.inf3"}) {
        put(d, description("os_vendor=\"Debian\" os_arch=\"x86_64\" build_dir=\"b\"", component("c", package("p.sh", sh))));
        put(fs::path(d).parent_path().string() + "/b/p.sh", sh);
    }
}

// Requests that cannot be matched must stop the run with a user error before any build is touched.
// The rows also pin the lines shown to the user, and whether the error comes out of the walk or of
// the update.
TEST_F(Mirroring, RequestsThatMatchNothing) {
    struct Case {
        const char* name;
        bool addon;
        Mirror::requests_t requests;
        std::string lines;   // level-0 lines of the walk and the update
        const char* key;     // the error's catalogue key
        bool in_walk;        // the error comes out of BuildManager::accept
    };
    // For an unmatched build the user gets the list of builds that the release does have, once per
    // release even when two requests failed in it.
    const std::string r1_builds =
        "The builds of release r1 (--mirror-os takes either name):\n  deb.inf3 (Debian12)\n  rpm.inf3 (CentOS7)\n";
    // In the first row "deb.inf3" and "deb" name the same build, which leaves one request without
    // a build of its own. Unknown releases are listed once each and sorted: zz, aa, zz gives 'aa'
    // 'zz'. They are found out during the walk when the catalogue has an add-on, and otherwise not
    // until update(); an unmatched build ends the walk in both kinds of catalogue.
    const Case cases[] = {
        {"request given twice", true, {{"r1", "deb.inf3"}, {"r1", "deb"}},
         "Unable to find build deb.inf3 in release r1\n" + r1_builds, "err_build_notfound", true},
        {"build not in its release", false, {{"r2", "deb.inf3"}, {"r1", "bsd.inf3"}, {"r1", "Debian-12"}},
         "Unable to find build bsd.inf3 in release r1\nUnable to find build Debian-12 in release r1\n" + r1_builds,
         "err_build_notfound", true},
        {"unknown releases with an add-on", true, {{"zz", "deb.inf3"}, {"r1", "deb.inf3"}, {"aa", "x"}, {"zz", "y"}},
         "Unable to find release with ID(s)  'aa' 'zz'\n", "err_rel_notfound", true},
        {"unknown release without add-ons", false, {{"r1", "deb.inf3"}, {"r9", "deb.inf3"}},
         "Unable to find release with ID(s)  'r9'\n", "err_rel_notfound", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so both trees start empty each time. The server keeps
        // running across this, as it looks files up by path at each request.
        fs::remove_all(served);
        fs::remove_all(target);
        fs::create_directories(target);
        write_catalogue(c.addon, [this](const std::string& p, const std::string& s) { put(p, s); });
        FileFetcher f = fetcher();
        BuildManager catalogue(&f, "");
        // Drops the requests made by loading the catalogue; whatever is in the log at the end
        // would belong to a build.
        server().take_log();
        // Loading has already copied the catalogue files into the target. They are the baseline
        // against which the end of the case is compared.
        const std::set<std::string> catalogue_files = files_below(target);
        Mirror mirror(f, c.requests);
        Log::pending.str("");
        Log::summary.str("");
        bool walked = false;
        try {
            catalogue.accept(mirror);
            // Set between the two calls, so it tells afterwards which of them threw.
            walked = true;
            mirror.update();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message(), Messages::get(c.key) + "\n");
            EXPECT_EQ(e.e_class, class_user);
            EXPECT_EQ(e.e_rep, rep_none);
            EXPECT_EQ(e.e_sys, sys_stable);
            EXPECT_EQ(e.e_supp, supp_maybe);
        }
        EXPECT_EQ(walked, !c.in_walk);
        EXPECT_EQ(Log::summary.str(), c.lines);
        // Nothing of any build was asked for or copied.
        EXPECT_TRUE(server().take_log().empty());
        EXPECT_EQ(files_below(target), catalogue_files);
    }
}

// A build is named as --show-os-list shows it, by the file name of its
// description or by that name without ".inf3", in any case.
TEST_F(Mirroring, BuildNames) {
    // Release r1 has two builds, so a name has to single out one of them. The names cover the file
    // name, its stem, and the system name with its version, which may also end in a colon.
    write_catalogue(false, [this](const std::string& p, const std::string& s) { put(p, s); });
    const std::pair<const char*, const char*> cases[] = {
        {"deb.inf3", "prod/1/deb.inf3"}, {"DEB", "prod/1/deb.inf3"}, {"debian12", "prod/1/deb.inf3"},
        {"CentOS7:", "prod/1/rpm.inf3"}, {"rpm", "prod/1/rpm.inf3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        FileFetcher f = fetcher();
        BuildManager catalogue(&f, "");
        Mirror mirror(f, {{"r1", c.first}});
        catalogue.accept(mirror);
        EXPECT_TRUE(mirror.unmatched().empty());
        // Without this the first entry would be a catalogue file. After it, the front of the log
        // is the description of the build that the name selected.
        server().take_log();
        mirror.update();
        const std::vector<std::string> log = server().take_log();
        // An assertion and not an expectation, because front() of an empty vector is undefined.
        // The target is kept between the rounds, but the log is filled all the same, as
        // descriptions are fetched again on each run.
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), c.second);
    }
}

// The add-on's build for Debian is chosen for both releases and copied once;
// the CentOS build finds none in the add-on.
TEST_F(Mirroring, AddonBuildChosenOnceForTwoReleases) {
    write_catalogue(true, [this](const std::string& p, const std::string& s) { put(p, s); });
    FileFetcher f = fetcher();
    BuildManager catalogue(&f, "");
    Log::pending.str("");
    // The requests are given out of order on purpose: the builds are nevertheless copied in
    // catalogue order, r1 before r2, with the add-on last.
    Mirror mirror(f, {{"r2", "deb.inf3"}, {"r1", "rpm.inf3"}, {"r1", "deb.inf3"}});
    catalogue.accept(mirror);
    EXPECT_TRUE(mirror.unmatched().empty());
    server().take_log();
    mirror.update();
    // No package follows prod/1/rpm.inf3: its p.sh is the very file that the Debian build of r1
    // has just copied, so it isn't downloaded twice. The add-on's description and package appear
    // once, although two releases chose them.
    EXPECT_EQ(server().take_log(),
              (std::vector<std::string>{"prod/1/deb.inf3", "prod/1/b/p.sh", "prod/1/rpm.inf3", "prod/2/deb.inf3", "prod/2/b/p.sh", "addons/more/deb.inf3",
                                        "addons/more/b/p.sh"}));
    const std::string log = logged();
    // The order and count of downloads can't show why the CentOS build got no add-on, so the debug
    // lines of the matching are checked too.
    EXPECT_NE(log.find("DEBUG: mirror: visit addon more-1\n"), std::string::npos);
    EXPECT_NE(log.find("DEBUG: do mirror for more-1\n"), std::string::npos);
    EXPECT_NE(log.find("DEBUG: iterate build for Linux CentOS 7 x86_64 (prod/1/rpm.inf3) (opsys 'CentOS' 'Linux' '7' "
                       "'x86_64')\n"),
              std::string::npos);
    EXPECT_NE(log.find("DEBUG: no build for 'CentOS' 'Linux' '7' 'x86_64' in more-1\n"), std::string::npos);
    EXPECT_NE(log.find("DEBUG: build build for Linux Debian 12 x86_64 (addons/more/deb.inf3) added to 'addons_to_mirror'\n"),
              std::string::npos);
}

// ------------------------------------------------------------ one build

const std::string A = "deb package a\n";
// The contents differ from one another, so that a file stored under the wrong name shows up in the
// comparison of bytes, and a checksum fits just one of them.
const std::string R = "rpm package r\n";
const std::string S = "#!/bin/sh\necho s\n";
const std::string T = "#!/bin/sh\necho t\n";
const std::string U = "#!/bin/sh\necho u\n";

// A FreeBSD build with two archives, an updates directory and one component. The package s.sh of
// that component is not expected in any mirror of such a build, even where it is served: what gets
// copied comes from the archives and from the index files below distfiles and packages.
std::string bsd(const std::string& extra_body = std::string()) {
    return description("os_vendor=\"FreeBSD\" os_arch=\"amd64\" build_dir=\"b\"",
                       "<ports><archive filename=\"ports.tgz\"/><archive filename=\"extra.tgz\"/></ports>\n"
                       "<updates updates_dir=\"u\"/>\n" + component("c", package("s.sh", S)) + extra_body);
}

// A patch catalogue with one product. The name of the root element is a parameter so that a case
// can give a wrong one.
std::string patches(const std::string& body, const std::string& root = "patches") {
    return "<" + root + "><product id=\"prod\" version=\"1.0\">" + body + "</product></" + root + ">\n";
}

// Runs BuildMirror on one description per case, without a catalogue around it. A case gives the
// served files, the patch catalogues, and what the mirror, the error and the log should then hold.
// The expected mirror is compared after failures as well: files copied before the error stay, and
// nothing after it is fetched.
TEST_F(Mirroring, OneBuildCases) {
    typedef std::map<std::string, std::string> files_t;
    struct Case {
        const char* name;
        files_t files;                       // the served tree
        std::vector<std::string> patches;    // patch catalogues of the build
        std::set<std::string> expected;      // the mirror afterwards
        std::string error;                   // part of the error's message; empty: none
        std::string log;                     // part of the log
    };
    // Must end with the build_dir attribute, since the case with nested includes cuts off the last
    // quote and appends 3 and a new quote, turning build_dir "b" into "b3".
    const std::string deb_x86 = "os_vendor=\"Debian\" os_arch=\"x86_64\" build_dir=\"b\"";
    // An apt_repository lies below the vendor's name in lower case: "UbuNTU" with "pool/jammy"
    // gives ubuntu/pool/jammy. An apt_source needs three words; with two or four the build is
    // copied and a message logged. A package of size 0 is not copied. A Release file adds index
    // forms of its own directory, so sub/Packages stays out. Includes resolve from the description
    // naming them: inc/y.inf3 in d/ finds its packages in d/inc/b2. Index words are split at
    // spaces, tabs and line ends. Of a patch, the first package element counts.
    const Case cases[] = {
        {"x86_64: amd64 apt index",
         {{"d/x.inf3", description(deb_x86 + " apt_source=\"deb stable main\"", component("c", package("a.deb", A)))},
          {"d/b/a.deb", A}, {"deb/dists/stable/main/binary-amd64/Packages.gz", "amd64"},
          {"deb/dists/stable/main/binary-i386/Packages.gz", "i386"}},
         {},
         {"d/x.inf3", "d/b/a.deb", "deb/dists/stable/main/binary-amd64/Packages.gz"}, "", ""},
        {"amd64: i386 apt index",
         {{"d/x.inf3", description("os_vendor=\"Debian\" os_arch=\"amd64\" build_dir=\"b\" apt_source=\"deb stable main\"",
                                   component("c", package("a.deb", A)))},
          {"d/b/a.deb", A}, {"deb/dists/stable/main/binary-amd64/Packages.gz", "amd64"},
          {"deb/dists/stable/main/binary-i386/Packages.gz", "i386"}},
         {},
         {"d/x.inf3", "d/b/a.deb", "deb/dists/stable/main/binary-i386/Packages.gz"}, "", ""},
        {"apt repository below the vendor, headers of the build",
         {{"d/x.inf3", description("os_vendor=\"UbuNTU\" os_arch=\"x86_64\" build_dir=\"b\" headers_file=\"h.gz\" "
                                   "apt_repository=\"pool/jammy\"",
                                   component("c", package("a.deb", A)))},
          {"d/b/a.deb", A}, {"d/b/h.gz", "headers"}, {"ubuntu/pool/jammy/Packages.gz", "index"}},
         {},
         {"d/x.inf3", "d/b/a.deb", "d/b/h.gz", "ubuntu/pool/jammy/Packages.gz"}, "", ""},
        {"apt_source with two values",
         {{"d/x.inf3", description(deb_x86 + " apt_source=\"deb stable\"", component("c", package("a.deb", A)))},
          {"d/b/a.deb", A}},
         {},
         {"d/x.inf3", "d/b/a.deb"}, "", Messages::get("err_apt_reference") + "\n"},
        {"apt_source with four values",
         {{"d/x.inf3", description(deb_x86 + " apt_source=\"deb stable main extra\"", component("c", package("a.deb", A)))},
          {"d/b/a.deb", A}},
         {},
         {"d/x.inf3", "d/b/a.deb"}, "", Messages::get("err_apt_reference") + "\n"},
        {"packages of size 0 and bootstrapper packages",
         {{"d/x.inf3", description(deb_x86 + " apt_source=\"deb stable main\"",
                                   component("c", package("a.deb", A) + package("e.sh", "") +
                                                      "<bootstrapper>" + package("t.sh", T) + "</bootstrapper>"))},
          {"d/b/a.deb", A}, {"d/b/e.sh", ""}, {"d/b/t.sh", T},
          {"deb/dists/stable/main/binary-amd64/Packages.gz", "amd64"}},
         {},
         {"d/x.inf3", "d/b/a.deb", "d/b/t.sh", "deb/dists/stable/main/binary-amd64/Packages.gz"}, "", ""},
        {"apt repository: its Release files, its other index forms and the packages it names",
         {{"d/x.inf3", description(deb_x86 + " apt_repository=\"r\"", component("c", package("a.deb", A)))},
          {"d/b/a.deb", A},
          {"debian/r/Packages.gz", "Package: a\nFilename: r/a.deb\nMD5sum: " + md5_of(A) + "\nSize: " +
                                       std::to_string(A.size()) + "\n\nPackage: z\nFilename: pool/z.deb\n"},
          {"debian/r/Packages", "plain"}, {"debian/r/Packages.xz", "xz"}, {"debian/r/sub/Packages", "elsewhere"},
          {"debian/r/Release", "Origin: Q\nMD5Sum:\n 0 5 Packages\nSHA256:\n 0 5 Packages\n 0 2 Packages.gz\n"
                               " 0 9 sub/Packages\n"},
          {"debian/r/InRelease", "-----BEGIN PGP SIGNED MESSAGE-----\nSHA256:\n 0 2 Packages.xz\n"},
          {"debian/r/Release.gpg", "signature"}, {"debian/r/a.deb", A}, {"debian/pool/z.deb", "z"}},
         {},
         {"d/x.inf3", "d/b/a.deb", "debian/r/Packages.gz", "debian/r/Packages", "debian/r/Packages.xz",
          "debian/r/Release", "debian/r/InRelease", "debian/r/Release.gpg", "debian/r/a.deb", "debian/pool/z.deb"},
         "", ""},
        {"apt repository without Release files: warnings",
         {{"d/x.inf3", description(deb_x86 + " apt_source=\"deb stable main\"", component("c", package("a.deb", A)))},
          {"d/b/a.deb", A}, {"deb/dists/stable/main/binary-amd64/Packages.gz", "Filename: pool/a.deb\n"},
          {"deb/pool/a.deb", A}},
         {},
         {"d/x.inf3", "d/b/a.deb", "deb/dists/stable/main/binary-amd64/Packages.gz", "deb/pool/a.deb"}, "",
         "Warning: deb/dists/stable/Release.gpg not mirrored: "},
        {"description without components",
         {{"d/x.inf3", description(deb_x86 + " apt_source=\"deb stable main\"", "<updates updates_dir=\"u\"/>")},
          {"d/p.xml", patches("")}},
         {"d/p.xml"},
         {"d/x.inf3"}, testsupport::formatted("err_binf3_comps", "d/x.inf3"), ""},
        {"nested include, each relative to the description naming it",
         {{"d/x.inf3", description(deb_x86, component("c", package("s.sh", S)) + "<include config=\"inc/y.inf3\"/>")},
          {"d/b/s.sh", S},
          {"d/inc/y.inf3",
           description("os_vendor=\"Debian\" os_arch=\"x86_64\" build_dir=\"b2\" apt_repository=\"inc-repo\"",
                       component("c2", package("a.deb", A)) + "<include config=\"deeper/z.inf3\"/>" +
                           "<updates updates_dir=\"u2\" headers_file=\"h.gz\">" + package("t.sh", T) + "</updates>")},
          {"d/inc/b2/a.deb", A}, {"d/inc/u2/t.sh", T}, {"d/inc/u2/h.gz", "headers"},
          {"debian/inc-repo/Packages.gz", "index"},
          {"d/inc/deeper/z.inf3", description(deb_x86.substr(0, deb_x86.size() - 1) + "3\"", component("c3", package("u.sh", U)))},
          {"d/inc/deeper/b3/u.sh", U}},
         {},
         {"d/x.inf3", "d/b/s.sh", "d/inc/y.inf3", "d/inc/b2/a.deb", "d/inc/u2/t.sh", "d/inc/u2/h.gz",
          "debian/inc-repo/Packages.gz", "d/inc/deeper/z.inf3", "d/inc/deeper/b3/u.sh"},
         "", ""},
        {"yum metadata partly missing: a warning, nothing half-copied",
         {{"d/x.inf3", description("os_vendor=\"CentOS\" os_arch=\"x86_64\" build_dir=\"b\"",
                                   component("c", package("r.rpm", R)) + "<updates updates_dir=\"u\"/>")},
          {"d/b/r.rpm", R}, {"d/b/repodata/repomd.xml", "<repomd/>"}, {"d/u/repodata/repomd.xml", "<repomd/>"}},
         {},
         {"d/x.inf3", "d/b/r.rpm", "d/b/repodata/repomd.xml"}, "", "Warning: repomd not mirrored: "},
        {"FreeBSD archives and indexes",
         {{"d/x.inf3", bsd()}, {"d/b/ports.tgz", "ports"}, {"d/b/extra.tgz", "extra"},
          {"d/b/distfiles/index", "f1.tgz  f2.tgz\n\n\t f3.tgz\n"}, {"d/b/distfiles/f1.tgz", "1"},
          {"d/b/distfiles/f2.tgz", "2"}, {"d/b/distfiles/f3.tgz", "3"}, {"d/b/packages/index", "p1.tbz\n"},
          {"d/b/packages/p1.tbz", "p1"}, {"d/u/packages/index", "q1.tbz"}, {"d/u/packages/q1.tbz", "q1"},
          {"d/b/s.sh", S}},
         {},
         {"d/x.inf3", "d/b/ports.tgz", "d/b/extra.tgz", "d/b/distfiles/index", "d/b/distfiles/f1.tgz",
          "d/b/distfiles/f2.tgz", "d/b/distfiles/f3.tgz", "d/b/packages/index", "d/b/packages/p1.tbz",
          "d/u/packages/index", "d/u/packages/q1.tbz"},
         "", ""},
        {"FreeBSD without a distfiles index",
         {{"d/x.inf3", bsd()}, {"d/b/ports.tgz", "ports"}, {"d/b/extra.tgz", "extra"}},
         {},
         {"d/x.inf3", "d/b/ports.tgz", "d/b/extra.tgz"}, "d/b/distfiles/index", ""},
        {"FreeBSD without its packages index: a warning, the updates index skipped",
         {{"d/x.inf3", bsd()}, {"d/b/ports.tgz", "ports"}, {"d/b/extra.tgz", "extra"},
          {"d/b/distfiles/index", ""}, {"d/u/packages/index", "q1.tbz"}, {"d/u/packages/q1.tbz", "q1"}},
         {},
         {"d/x.inf3", "d/b/ports.tgz", "d/b/extra.tgz", "d/b/distfiles/index"}, "",
         "Warning (mirror for old build?): "},
        {"index word \"..\"",
         {{"d/x.inf3", bsd()}, {"d/b/ports.tgz", "ports"}, {"d/b/extra.tgz", "extra"},
          {"d/b/distfiles/index", "f1.tgz ..\n"}, {"d/b/distfiles/f1.tgz", "1"}},
         {},
         {"d/x.inf3", "d/b/ports.tgz", "d/b/extra.tgz", "d/b/distfiles/index", "d/b/distfiles/f1.tgz"},
         "d/b/distfiles/..", ""},
        {"index word leading out of the mirror",
         {{"d/x.inf3", bsd()}, {"d/b/ports.tgz", "ports"}, {"d/b/extra.tgz", "extra"},
          {"d/b/distfiles/index", "../../../../outside\n"}, {"outside", "x"}},
         {},
         {"d/x.inf3", "d/b/ports.tgz", "d/b/extra.tgz", "d/b/distfiles/index"},
         testsupport::formatted("err_fetch_name", "d/b/distfiles/../../../../outside"), ""},
        {"patch catalogues: files relative to the catalogue, shell items passed over",
         {{"d/x.inf3", description(deb_x86, component("c", package("s.sh", S)))}, {"d/b/s.sh", S},
          {"d/patches/p.xml",
           patches("<patch id=\"1\"><package><shell>true</shell><file name=\"f/one.bin\" md5=\"x\"/>"
                   "<other/><file name=\"two.bin\"/></package><package><file name=\"ignored.bin\"/></package></patch>"
                   "<patch id=\"2\"><package><shell>true</shell></package></patch>")},
          {"d/patches/f/one.bin", "one"}, {"d/patches/two.bin", "two"}, {"d/patches/ignored.bin", "no"},
          {"only-shell.xml", patches("<patch id=\"3\"><package><shell>true</shell></package></patch>")}},
         {"d/patches/p.xml", "only-shell.xml"},
         {"d/x.inf3", "d/b/s.sh", "d/patches/p.xml", "d/patches/f/one.bin", "d/patches/two.bin", "only-shell.xml"},
         "", ""},
        {"patch catalogue with another root",
         {{"d/x.inf3", description(deb_x86, component("c", package("s.sh", S)))}, {"d/b/s.sh", S},
          {"d/p.xml", patches("", "updates")}},
         {"d/p.xml"},
         {"d/x.inf3", "d/p.xml"}, "xml: Root element name not match", ""},
        {"patch without a package",
         {{"d/x.inf3", description(deb_x86, component("c", package("s.sh", S)))}, {"d/b/s.sh", S},
          {"d/p.xml", patches("<patch id=\"1\"/>")}},
         {"d/p.xml"},
         {"d/x.inf3", "d/p.xml"}, "An internal error occured in velocamp", ""},
        {"patch file leading out of the mirror",
         {{"d/x.inf3", description(deb_x86, component("c", package("s.sh", S)))}, {"d/b/s.sh", S},
          {"d/p.xml", patches("<patch id=\"1\"><package><file name=\"../../x\"/></package></patch>")}},
         {"d/p.xml"},
         {"d/x.inf3", "d/p.xml"}, testsupport::formatted("err_fetch_name", "d/../../x"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same paths with other contents, and a package left from an earlier
        // case could pass for a copy made by this one.
        fs::remove_all(served);
        fs::remove_all(target);
        fs::create_directories(served);
        fs::create_directories(target);
        for (const auto& f : c.files) put(f.first, f.second);
        Log::pending.str("");
        Log::summary.str("");
        // The path is the same in each case, d/x.inf3, so the directories in the expected sets
        // start at d/ unless the apt data lie elsewhere.
        const std::string message = mirror_build("d/x.inf3", c.patches);
        // Success demands an exactly empty message. For a failure a part is enough, because the
        // messages can carry further text around it.
        if (c.error.empty()) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
        }
        if (!c.log.empty()) {
            EXPECT_NE(logged().find(c.log), std::string::npos) << logged();
        }
        // Also run for the failing cases. In the one without components, for instance, the patch
        // catalogue is absent from the mirror, as the error comes before it is fetched.
        expect_mirror(c.expected);
        // Looks beside the mirror: the index word "../../../../outside" starts in d/b/distfiles,
        // three levels deep, so its fourth step leaves the mirror's root.
        EXPECT_FALSE(fs::exists(root.path() + "/outside"));
    }
}

// A termination request during a download ends the copy; it never becomes
// one of the warnings that let a copy go on.
TEST_F(Mirroring, TerminationIsNeverAWarning) {
    // The two traps sit where a failed download would normally be logged as a warning and passed
    // over: the yum metadata and the packages index of FreeBSD.
    const std::map<std::string, std::string> traps = {
        {"d/b/repodata/primary.xml.gz",
         description("os_vendor=\"CentOS\" os_arch=\"x86_64\" build_dir=\"b\"", component("c", package("r.rpm", R)))},
        {"d/b/packages/index", bsd()},
    };
    for (const auto& trap : traps) {
        SCOPED_TRACE(trap.first);
        // The termination state is global and still set from the previous round, where it would
        // end the next copy before it reached its trap.
        resetTermination();
        fs::remove_all(served);
        fs::remove_all(target);
        put("d/x.inf3", trap.second);
        put("d/b/r.rpm", R);
        // Serves each file that either build asks for, most of them empty, so that no 404 can
        // cause a failure and the trap is the one thing that stops the run.
        for (const char* f : {"d/b/ports.tgz", "d/b/extra.tgz", "d/b/distfiles/index", "d/b/packages/index",
                              "d/b/repodata/repomd.xml", "d/b/repodata/primary.xml.gz"})
            put(f, "");
        server().set_trap(trap.first);
        Log::pending.str("");
        // The message has to be that of the termination and not of a failed download, although it
        // was a download that was interrupted.
        EXPECT_EQ(mirror_build("d/x.inf3"), terminationText(SIGTERM) + "\n");
        EXPECT_TRUE(isTerminated());
        EXPECT_EQ(logged().find("Warning: repomd not mirrored"), std::string::npos);
        EXPECT_EQ(logged().find("Warning (mirror for old build?)"), std::string::npos);
        // The server still answers the trapped request with 200, so the file must have been
        // discarded by the fetcher and not merely failed to arrive.
        EXPECT_FALSE(fs::exists(target + "/" + trap.first));
    }
}

// A file fetched again on every run keeps its earlier copy when the new
// download fails; a failed first download leaves nothing.
TEST_F(Mirroring, FailedDownloadKeepsTheEarlierCopy) {
    // The build needs a description, an index, a package and a headers file, fetched in that
    // order. The steps below take one away from the source at a time and look at what the mirror
    // keeps.
    put("d/x.inf3", description("os_vendor=\"Debian\" os_arch=\"x86_64\" build_dir=\"b\" headers_file=\"h.gz\" "
                                "apt_repository=\"r\"",
                                component("c", package("a.deb", A))));
    put("d/b/a.deb", A);
    put("d/b/h.gz", "old headers");
    put("debian/r/Packages.gz", "old index");
    ASSERT_EQ(mirror_build("d/x.inf3"), "");
    // One file vanishes from the source and another changes, so the next run has both a failure
    // and a successful replacement.
    fs::remove(served + "/d/b/h.gz");
    put("debian/r/Packages.gz", "new index");
    // The error names the headers file. The index was fetched before it, so the new one is in
    // place although the run as a whole fails.
    EXPECT_NE(mirror_build("d/x.inf3").find("d/b/h.gz"), std::string::npos);
    EXPECT_EQ(testsupport::read_file(target + "/d/b/h.gz"), "old headers");
    EXPECT_EQ(testsupport::read_file(target + "/debian/r/Packages.gz"), "new index");
    EXPECT_EQ(files_below(target), (std::set<std::string>{"d/x.inf3", "d/b/a.deb", "d/b/h.gz", "debian/r/Packages.gz"}));

    // A copy that a stopped run left aside comes back when the next
    // download fails, and goes when it succeeds.
    fs::rename(target + "/debian/r/Packages.gz", target + "/debian/r/Packages.gz.qv-previous");
    // Moves the index away in the source without deleting it, because the last part of this
    // sequence needs it back.
    fs::rename(served + "/debian/r/Packages.gz", served + "/index");
    EXPECT_NE(mirror_build("d/x.inf3").find("debian/r/Packages.gz"), std::string::npos);
    EXPECT_EQ(testsupport::read_file(target + "/debian/r/Packages.gz"), "new index");
    // The same leftover again, but now with the index being served. The run still fails, at the
    // headers file, yet after the index has been replaced; the set below therefore has no name
    // ending in .qv-previous.
    fs::rename(target + "/debian/r/Packages.gz", target + "/debian/r/Packages.gz.qv-previous");
    fs::rename(served + "/index", served + "/debian/r/Packages.gz");
    EXPECT_NE(mirror_build("d/x.inf3").find("d/b/h.gz"), std::string::npos);
    EXPECT_EQ(files_below(target), (std::set<std::string>{"d/x.inf3", "d/b/a.deb", "d/b/h.gz", "debian/r/Packages.gz"}));

    // A package whose download fails leaves no partial file.
    fs::remove_all(target);
    fs::remove(served + "/d/b/a.deb");
    // The index is already there when the package fails, and the headers file comes after the
    // package, which is why the error names a.deb although h.gz is missing as well.
    EXPECT_NE(mirror_build("d/x.inf3").find("d/b/a.deb"), std::string::npos);
    EXPECT_EQ(files_below(target), (std::set<std::string>{"d/x.inf3", "debian/r/Packages.gz"}));
}

// The update of a mirror directory. A package that the mirror holds with
// the MD5 the run wants is staged as a hard link, and a staged link that a
// fetch would write into is let go first, so the mirror's copy never
// changes before the commit. An update that fails leaves the mirror as it
// was; one that succeeds puts the staged files in place and takes an
// earlier index away, and for an origin that was not authenticated leaves
// the marker. A first mirror that fails leaves nothing.
TEST_F(Mirroring, TreeUpdate) {
    const std::string first = description("os_vendor=\"Debian\" os_arch=\"x86_64\" build_dir=\"b\" apt_repository=\"r\"",
                                          component("c", package("a.deb", A)));
    // Adds just an XML comment, so the description changes while the package it names stays the
    // same and can be reused.
    const std::string second = first + "<!-- the second -->\n";
    put("d/x.inf3", first);
    put("d/b/a.deb", A);
    put("debian/r/Packages.gz", "index");
    ASSERT_EQ(mirror_build("d/x.inf3"), "");
    testsupport::write_file(target + "/checksums.asc", "an earlier index");
    // The inode number is kept to tell later whether the staged package is the same file or a new
    // download with equal bytes.
    struct stat mirrored_deb;
    ASSERT_EQ(::stat((target + "/d/b/a.deb").c_str(), &mirrored_deb), 0);
    put("d/x.inf3", second);

    // Fetches into the staging directory in place of the target. The target changes only through
    // what the tree does with the staged files.
    const auto update = [&](MirrorTree& tree) {
        FileFetcher f(SourceUrl(server().base()), tree.staging());
        BuildMirror copy(f, "d/x.inf3");
        copy.run();
    };
    {
        // The inner block ends the tree's life before the checks that follow, so they see the
        // target after its destructor has run.
        MirrorTree tree(target);
        update(tree);
        struct stat staged;
        ASSERT_EQ(::stat((tree.staging() + "d/b/a.deb").c_str(), &staged), 0);
        // An equal inode means that the staged name is a hard link to the mirror's file; a
        // download would have produced a file with a number of its own.
        EXPECT_EQ(staged.st_ino, mirrored_deb.st_ino);
        // Asks for a checksum that the staged file doesn't have. The staged name has to go, while
        // the mirror's own name for the same inode keeps its content, which is read back after the
        // block.
        MirrorTree::reuse(tree.staging() + "d/b/a.deb", md5_of("other content"));
        EXPECT_FALSE(fs::exists(tree.staging() + "d/b/a.deb"));
        EXPECT_EQ(tree.abandon(), "The mirror in " + target + " was left as it was.");
    }
    EXPECT_EQ(files_below(target), (std::set<std::string>{"d/x.inf3", "d/b/a.deb", "debian/r/Packages.gz", "checksums.asc"}));
    EXPECT_EQ(testsupport::read_file(target + "/d/x.inf3"), first);
    EXPECT_EQ(testsupport::read_file(target + "/d/b/a.deb"), A);
    {
        MirrorTree tree(target);
        update(tree);
        // The same update as before, now carried through. The first attempt left no trace, so this
        // one again starts from the first description.
        tree.commit("", true);
    }
    // Compared with the set after the abandoned run, checksums.asc has gone and the marker has
    // come; the unchanged package is still there under its old name.
    EXPECT_EQ(files_below(target),
              (std::set<std::string>{"d/x.inf3", "d/b/a.deb", "debian/r/Packages.gz", "UNAUTHENTICATED-MIRROR"}));
    EXPECT_EQ(testsupport::read_file(target + "/d/x.inf3"), second);

    // A target that does not exist yet. Giving up must remove whatever the tree created for it,
    // directory included, and the sentence returned differs from that for an existing mirror.
    const std::string fresh = root.path() + "/fresh";
    {
        MirrorTree tree(fresh);
        EXPECT_EQ(tree.abandon(), "Nothing was left in " + fresh + ".");
    }
    EXPECT_FALSE(fs::exists(fresh));
}

// A local source is used in place: nothing is written to the target, and a
// missing file is the fetcher's error.
TEST_F(Mirroring, LocalSourceCopiesNothing) {
    write_catalogue(false, [this](const std::string& p, const std::string& s) { put(p, s); });
    for (const std::string& base : {served + "/", "file://" + served + "/"}) {
        SCOPED_TRACE(base);
        FileFetcher f(SourceUrl(base), target);
        BuildManager catalogue(&f, "");
        Mirror mirror(f, {{"r1", "deb.inf3"}, {"r2", "deb.inf3"}});
        catalogue.accept(mirror);
        mirror.update();
        EXPECT_TRUE(files_below(target).empty());
        // Hides the package of r2 from the source. Although nothing is copied, the update still
        // has to notice that a file the build needs is absent.
        fs::rename(served + "/prod/2/b/p.sh", served + "/p.sh");
        // A second Mirror with its own requests, walked through the catalogue that is already
        // loaded, since each one collects the builds it is asked for.
        Mirror again(f, {{"r2", "deb.inf3"}});
        catalogue.accept(again);
        // The error gives the path in the source itself, as there is no copy in the target that it
        // could name.
        testsupport::expect_error([&] { again.update(); },
                                  testsupport::formatted("err_misfile", served + "/prod/2/b/p.sh"), class_system,
                                  rep_again, sys_stable, supp_none);
        // Puts the package back, because the next round of the loop serves the same tree and
        // expects its first update to succeed.
        fs::rename(served + "/p.sh", served + "/prod/2/b/p.sh");
    }
}

// A build description named by the catalogue is fetched below the mirror
// root only.
TEST_F(Mirroring, CatalogueNameLeadingOutOfTheMirror) {
    put("products.inf3",
        "<vendors><vendor name=\"Q\"><products><product id=\"prod\" name=\"Prod\" reference=\"prod/prod.inf3\"/>"
        "</products></vendor></vendors>\n");
    // The config is joined to the directory of the product file, giving
    // "prod/../../../escape.inf3": one level down and three up, which ends two levels above the
    // root.
    put("prod/prod.inf3",
        "<product id=\"prod\"><required_installer version=\"3.10.0\"/><keypackages><keypackage>p</keypackage>"
        "</keypackages><release id=\"r1\" name=\"R1\" version=\"1.0\" upgrade_allowed_from=\"0.1\">"
        "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\" "
        "config=\"../../../escape.inf3\"/></release></product>\n");
    FileFetcher f = fetcher();
    BuildManager catalogue(&f, "");
    // The request uses the bare file name, and the walk accepts it. The name is refused not at
    // matching but when update() comes to fetch the description.
    Mirror mirror(f, {{"r1", "escape.inf3"}});
    catalogue.accept(mirror);
    testsupport::expect_error([&] { mirror.update(); },
                              testsupport::formatted("err_fetch_name", "prod/../../../escape.inf3"), class_repository,
                              rep_none, sys_stable, supp_maybe);
    // The catalogue files were copied while loading and remain; the refused fetch has added
    // nothing to them.
    EXPECT_EQ(files_below(target), (std::set<std::string>{"products.inf3", "prod/prod.inf3"}));
}

} // namespace

}  // namespace mirror_test
}  // namespace
