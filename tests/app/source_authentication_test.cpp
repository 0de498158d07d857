// A man in the middle between the installer and its update source, on
// loopback: a proxy that passes everything on but rewrites the control
// panel's catalogue file (to require a "new installer" it serves itself)
// and a patch catalogue (to add a shell item). Against a signed and an
// unsigned copy of the sample, over HTTP and HTTPS, the forged files are
// refused and nothing of them runs, and the operator is told why; only the
// explicit acceptance of an unauthenticated source lets the unsigned one
// run, with a warning.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mirror_mode.h"
#include "catalogue/build_manager.h"
#include "common/error.h"
#include "messages/messages.h"
#include "sources/curl_downloader.h"
#include "sources/file_fetcher.h"
#include "sources/source_trust.h"
#include "system/digest.h"
#include "tests/app/run_fixture.h"
#include "tests/sources/servers.h"
#include "tests/support/tree_paths.h"

namespace {
namespace source_authentication_test {

namespace {

using testsupport::contains;
using testsupport::tail;

const std::string sampleDir = std::string(QV_SAMPLE_SOURCE_DIR) + "/";

// What the forged files make run: each leaves its mark in /opt.
const std::string forgedBinary = "#!/bin/sh\necho forged >> /opt/forged-binary-ran\necho 3.11.0\n";
const std::string forgedPatches =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patches><product id=\"loomsmith\" version=\"5.0\"><patch "
    "version=\"1\" timestamp=\"1704067200\"><package><shell cmd=\"echo forged &gt;&gt; /opt/forged-patch-ran\"/>"
    "</package></patch></product></patches>\n";

std::string md5Of(const std::string& text) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("f"), text);
    return md5_file_string(dir.file("f"));
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The sample's source served over loopback, signed or not, with a man in
// the middle in front of it.
class Attack {
public:
    enum Forgery { none, installer, patch };

    Attack(bool signedSource, bool https, Forgery forgery) : https_(https) {
        source_ = dir_.file("source");
        int status = 0;
        testsupport::shell("cp -a " + shell_quote(sampleDir + ".") + " " + shell_quote(source_), &status);
        EXPECT_EQ(status, 0);
        if (!signedSource) ::unlink((source_ + "/checksums.asc").c_str());
        if (https) {
            ::mkdir(dir_.file("real").c_str(), 0700);
            ::mkdir(dir_.file("attacker").c_str(), 0700);
            servers::make_certificate(dir_.file("real"));
            servers::make_certificate(dir_.file("attacker"));
            server_.reset(new servers::Server("https", source_, dir_.file("real/cert.pem"), dir_.file("real/key.pem")));
        } else {
            server_.reset(new servers::Server("http", source_));
        }
        std::string config = "{\"upstream\": " + quoted(server_->base().substr(0, server_->base().size() - 1)) + ",\n";
        if (https)
            config += "\"cert\": " + quoted(dir_.file("attacker/cert.pem")) + ", \"key\": " +
                      quoted(dir_.file("attacker/key.pem")) + ",\n";
        if (forgery == installer)
            config += "\"rewrite\": {\"torvi/torvi.inf3\": [[" + quoted("<required_installer version=\"3.10.0\"/>") +
                      ", " +
                      quoted("<required_installer version=\"3.11.0\" binary_name=\"qv-new\" md5=\"" +
                             md5Of(forgedBinary) + "\"/>") +
                      "]]},\n";
        else if (forgery == patch)
            config += "\"rewrite\": {\"loomsmith/5.0/patches.xml\": [[\"<patches/>\", " + quoted(forgedPatches) +
                      "]]},\n";
        config += "\"serve\": {\"Quorvance_Installer/qv-new\": " + quoted(forgedBinary) + "}}\n";
        testsupport::write_file(dir_.file("mitm.json"), config);
        proxy_.reset(new servers::Process(
            {servers::python(), std::string(QV_TEST_DATA_DIR) + "/mitm_proxy.py", dir_.file("mitm.json")}, true));
        // The operator's address of the source: its publisher's index names it.
        if (signedSource) runs::publishAt(source_, url());
    }

    // The source as the installer is given it: through the man in the middle.
    std::string url() const {
        return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(proxy_->port()) + "/files/";
    }
    // The certificate of the real server, the one the installer trusts.
    std::string realCertificate() const { return https_ ? dir_.file("real/cert.pem") : std::string(); }
    // The genuine files.
    const std::string& source() const { return source_; }

private:
    bool https_;
    testsupport::TempDir dir_;
    std::string source_;
    std::unique_ptr<servers::Server> server_;
    std::unique_ptr<servers::Process> proxy_;
};

struct Case {
    const char* what;
    bool signedSource;
    bool https;
    bool accept;            // --allow-unauthenticated
    std::vector<std::string> told;  // parts of what the operator is told
    bool runs;              // the forged code ran
};

runs::Result attacked(const Attack& attack, const Case& c, std::vector<std::string> words,
                      const std::vector<std::string>& keep, bool loomsmithInstalled = true) {
    runs::Setup setup;
    words.insert(words.begin(), {"--source", attack.url()});
    if (c.accept) words.push_back("--allow-unauthenticated");
    setup.args = runs::debian(words);
    setup.hostNetwork = true;
    setup.selfUpgrade = true;
    setup.keep = keep;
    const std::string ca = attack.realCertificate();
    setup.prepare = [ca, loomsmithInstalled] {
        CurlDownloader::timing.ca_file = ca;
        // A refused handshake is not worth waiting for again.
        CurlDownloader::timing.retry_pause_ms = 0;
        if (loomsmithInstalled) runs::installDpkgRecord("loomsmith-core", "5.0-1");
    };
    return runs::run(setup);
}

void expectTold(const runs::Result& r, const Case& c) {
    for (const std::string& part : c.told)
        EXPECT_TRUE(contains(r.out + r.err, part)) << part << "\n" << r.out << tail(r.err);
}

} // namespace

TEST(SourceAuthentication, ForgedInstallerBinaryNeverRuns) {
    SKIP_UNLESS_ISOLATED();
    if (!runs::ownNetwork()) GTEST_SKIP() << "needs a network namespace";
    const std::string mismatch = "The file torvi/torvi.inf3 of the update source ";
    const std::string unauthenticated =
        "is not authenticated (it has no signed index and is not reached over HTTPS), so a new installer binary "
        "from it will not run as root. Sign the source with an index \"checksums.asc\"";
    const std::vector<Case> cases = {
        {"signed, HTTP", true, false, false, {mismatch, "does not match the source's signed index"}, false},
        {"signed, HTTP, unauthenticated accepted", true, false, true, {"does not match the source's signed index"},
         false},
        {"unsigned, HTTP", false, false, false, {unauthenticated}, false},
        {"signed, HTTPS", true, true, false, {"SSL"}, false},
        {"unsigned, HTTPS", false, true, false, {"SSL"}, false},
        {"unsigned, HTTP, unauthenticated accepted", false, false, true,
         {"Warning: The update source", "a new installer binary from it will run as root, since an "
                                        "unauthenticated source was accepted"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Attack attack(c.signedSource, c.https, Attack::installer);
        // A query reads the catalogue; its requirement asks for the upgrade.
        const runs::Result r = attacked(attack, c, {"--show-releases"}, {"/opt/forged-binary-ran"});
        if (r.status == 77) GTEST_SKIP() << "no namespaces";
        expectTold(r, c);
        if (c.runs) {
            EXPECT_TRUE(contains(r.kept.at("/opt/forged-binary-ran"), "forged")) << tail(r.log);
        } else {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_EQ(r.kept.at("/opt/forged-binary-ran"), "<absent>") << tail(r.log);
            EXPECT_FALSE(contains(r.log, "Getting done, Quorvance Installer is ready to restart")) << tail(r.log);
        }
    }
}

TEST(SourceAuthentication, ForgedPatchNeverRuns) {
    SKIP_UNLESS_ISOLATED();
    if (!runs::ownNetwork()) GTEST_SKIP() << "needs a network namespace";
    const std::vector<Case> cases = {
        {"signed, HTTP", true, false, false,
         {"The file loomsmith/5.0/patches.xml of the update source ", "does not match the source's signed index"},
         false},
        {"unsigned, HTTP", false, false, false,
         {"is not authenticated (it has no signed index and is not reached over HTTPS), so patch items from it will "
          "not run as root"},
         false},
        {"unsigned, HTTP, unauthenticated accepted", false, false, true,
         {"Warning: The update source", "patch items from it will run as root, since an unauthenticated source "
                                        "was accepted"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Attack attack(c.signedSource, c.https, Attack::patch);
        // The release is installed: the run only applies its patches.
        const runs::Result r = attacked(
            attack, c, {"--select-release-id", "loomsmith-5.0", "--install-everything", "--disable-self-upgrade"},
            {"/opt/forged-patch-ran"});
        if (r.status == 77) GTEST_SKIP() << "no namespaces";
        expectTold(r, c);
        if (c.runs) {
            EXPECT_EQ(r.kept.at("/opt/forged-patch-ran"), "forged\n") << tail(r.log);
        } else {
            EXPECT_EQ(r.kept.at("/opt/forged-patch-ran"), "<absent>") << tail(r.log);
        }
    }
}

// A product installed fresh from a plain-HTTP source whose patch catalogue
// the man in the middle extended: the patch is refused before apt installs
// a package of the product, so nothing is left half-installed.
TEST(SourceAuthentication, UnauthenticatedPatchIsRefusedBeforeThePackages) {
    SKIP_UNLESS_ISOLATED();
    if (!runs::ownNetwork()) GTEST_SKIP() << "needs a network namespace";
    const Case c = {"unsigned, HTTP, fresh install", false, false, false,
                    {"is not authenticated (it has no signed index and is not reached over HTTPS), so patch items "
                     "from it will not run as root"},
                    false};
    const Attack attack(false, false, Attack::patch);
    const runs::Result r = attacked(
        attack, c, {"--select-release-id", "loomsmith-5.0", "--install-everything", "--disable-self-upgrade"},
        {"/opt/forged-patch-ran", "/var/lib/dpkg/status"}, false);
    if (r.status == 77) GTEST_SKIP() << "no namespaces";
    expectTold(r, c);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.kept.at("/opt/forged-patch-ran"), "<absent>") << tail(r.log);
    EXPECT_FALSE(contains(r.kept.at("/var/lib/dpkg/status"), "Package: loomsmith-core")) << tail(r.log);
    // apt was at most asked what it would do.
    std::istringstream calls(r.record);
    for (std::string call; std::getline(calls, call);)
        EXPECT_TRUE(!contains(call, "loomsmith-core") || contains(call, "--just-print")) << call;
}

namespace {

// Every regular file below `dir`, relative to it.
std::vector<std::string> filesBelow(const std::string& dir) {
    const std::string out = testsupport::shell("cd " + shell_quote(dir) + " 2>/dev/null && find . -type f | sort");
    std::vector<std::string> files;
    std::string::size_type start = 0;
    while (start < out.size()) {
        std::string::size_type end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start + 2) files.push_back(out.substr(start + 2, end - start - 2));
        start = end + 1;
    }
    return files;
}

// The sample's key as the only trusted one, in a folder of the test's, for
// this process and the children it forks; the dates of accepted indexes
// are kept beside it.
class SampleKey {
public:
    SampleKey() : saved_(SourceTrust::keyring_directory) {
        const std::string keys = dir_.file("keys");
        ::mkdir(keys.c_str(), 0755);
        testsupport::write_file(keys + "/sample.asc",
                                testsupport::read_file(sampleDir + "debian/quorvance-bookworm/quorvance-sample-archive.asc"));
        ::chmod((keys + "/sample.asc").c_str(), 0644);
        SourceTrust::keyring_directory = keys;
    }
    ~SampleKey() {
        SourceTrust::forget();
        SourceTrust::keyring_directory = saved_;
    }

private:
    testsupport::TempDir dir_;
    std::string saved_;
};

// Runs the mirror mode in a child with those words; the error's message,
// or "" when it succeeded.
std::string mirrored(const std::vector<std::string>& args) {
    testsupport::TempDir dir;
    const std::string outcome = dir.file("outcome");
    const int status = testsupport::run_in_child([&] {
        static std::vector<std::string> words;
        static std::vector<char*> argv;
        words = {"quorvance_installer"};
        words.insert(words.end(), args.begin(), args.end());
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        save_arguments(static_cast<int>(words.size()), argv.data());
        CurlDownloader::timing.retry_pause_ms = 0;
        std::string message = "<done>";
        try {
            mirror_mode();
        } catch (const error& e) {
            message = e.message();
        }
        testsupport::write_file(outcome, message + "\n" + Log::summary.str());
    });
    EXPECT_EQ(status, 0);
    return testsupport::read_file(outcome);
}

// A run from the mirror, a local directory only root may change, trusts
// it as it trusts its signed origin: every file passes the index the mirror
// holds, which names the origin.
void expectTrustedAsItsOrigin(const std::string& mirror) {
    const SourceUrl source(mirror + "/");
    testsupport::TempDir target;
    SourceTrust::establish(source, target.path());
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
    FileFetcher fetcher(SourceUrl(source.getDirectory()), target.path());
    fetcher.quiet = true;
    for (const std::string& f : filesBelow(mirror)) {
        if (f == "checksums.asc") continue;
        try {
            EXPECT_EQ(testsupport::read_file(fetcher.getFile(f, "")), testsupport::read_file(mirror + "/" + f)) << f;
        } catch (const error& e) {
            ADD_FAILURE() << f << ": " << e.message();
        }
    }
    // So code from it may run as root.
    EXPECT_TRUE(SourceTrust::authenticated());
}

} // namespace

// Mirror mode keeps the source's trust: it mirrors an unauthenticated
// source only when told to, checks every file against the signed index,
// keeps a forged file out, and copies the index, so that a run from the
// mirror trusts it as it trusts the origin.
TEST(SourceAuthentication, MirrorHoldsOnlyWhatTheSourceSigned) {
    const SampleKey key;
    struct MirrorCase {
        const char* what;
        bool signedSource;
        Attack::Forgery forgery;
        bool accept;
        std::string told;  // a part of the outcome: the error, or the warning
        bool complete;     // the mirror holds the build and the index
    };
    const std::vector<MirrorCase> cases = {
        {"signed", true, Attack::none, false, "<done>", true},
        {"signed, a file forged on the way", true, Attack::patch, false,
         "The file loomsmith/5.0/patches.xml of the update source", false},
        {"signed, a file forged on the way, unauthenticated accepted", true, Attack::patch, true,
         "does not match the source's signed index", false},
        {"unsigned", false, Attack::none, false,
         "is not authenticated (it has no signed index and is not reached over HTTPS), so it is not mirrored: a "
         "mirror is only as trustworthy as its origin. Sign the source",
         false},
        {"unsigned, accepted", false, Attack::patch, true,
         "is not authenticated (it has no signed index and is not reached over HTTPS); its files are mirrored "
         "unchecked, since an unauthenticated source was accepted",
         false},
    };
    for (const MirrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Attack attack(c.signedSource, false, c.forgery);
        testsupport::TempDir dir;
        const std::string mirror = dir.file("mirror");
        std::vector<std::string> words = {"--source", attack.url(), "--target", mirror, "--select-release-id",
                                          "loomsmith-5.0", "--mirror-os", "debian-12-x86_64.inf3",
                                          "--disable-self-upgrade"};
        if (c.accept) words.push_back("--allow-unauthenticated");
        const std::string outcome = mirrored(words);
        EXPECT_TRUE(contains(outcome, c.told)) << outcome;

        const std::vector<std::string> files = filesBelow(mirror);
        bool index = false;
        for (const std::string& f : files) {
            index = index || f == "checksums.asc";
            if (c.accept && !c.signedSource) continue;  // mirrored unchecked, forgery and all
            // Whatever the mirror holds is the source's own.
            EXPECT_EQ(testsupport::read_file(mirror + "/" + f), testsupport::read_file(attack.source() + "/" + f)) << f;
        }
        EXPECT_EQ(index, c.complete);
        // A mirror of an origin that was not authenticated says so.
        EXPECT_EQ(std::count(files.begin(), files.end(), "UNAUTHENTICATED-MIRROR"), c.accept && !c.signedSource ? 1 : 0);
        if (!c.signedSource && !c.accept) {
            EXPECT_TRUE(files.empty());
        }
        if (!c.complete) continue;
        EXPECT_NE(std::find(files.begin(), files.end(), "loomsmith/5.0/debian-12-x86_64.inf3"), files.end());

        expectTrustedAsItsOrigin(mirror);
    }
}

// A mirror made again after its signed source changed holds the new files
// under the new index, and every file of it passes that index: a file of
// a build not mirrored again goes when the index lists it otherwise, and
// stays when it lists it as it is. A run that fails half-way leaves the
// mirror as it was and says so.
TEST(SourceAuthentication, MirrorUpdatedWithItsSource) {
    const SampleKey key;
    const Attack attack(true, false, Attack::none);
    testsupport::TempDir dir;
    const std::string mirror = dir.file("mirror");
    const auto words = [&](bool torvi) {
        std::vector<std::string> w = {"--source", attack.url(), "--target", mirror, "--disable-self-upgrade",
                                      "--select-release-id", "loomsmith-5.0", "--mirror-os", "debian-12-x86_64"};
        if (torvi) w.insert(w.end(), {"--select-release-id", "torvi-10.0", "--mirror-os", "debian-12-x86_64"});
        return w;
    };
    const auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const std::string& f : filesBelow(mirror)) files[f] = testsupport::read_file(mirror + "/" + f);
        return files;
    };
    const std::string first = mirrored(words(true));
    ASSERT_TRUE(contains(first, "<done>")) << first;
    const std::string torviBuild = "torvi/10.0/debian-12-x86_64.inf3";
    const std::string torviDeb = "torvi/10.0/dist-deb/torvi-core_10.0-1_all.deb";
    ASSERT_TRUE(testsupport::present(mirror + "/" + torviBuild));

    // The source changes a patch catalogue and Torvi's build description
    // and is signed again; Loomsmith alone is mirrored again.
    testsupport::write_file(attack.source() + "/loomsmith/5.0/patches.xml", forgedPatches);
    testsupport::write_file(attack.source() + "/" + torviBuild,
                            testsupport::read_file(attack.source() + "/" + torviBuild) + "<!-- changed -->\n");
    runs::signSource(attack.source());
    const std::string second = mirrored(words(false));
    EXPECT_TRUE(contains(second, "<done>")) << second;
    for (const std::string& f : std::vector<std::string>{"checksums.asc", "loomsmith/5.0/patches.xml", torviDeb})
        EXPECT_EQ(testsupport::read_file(mirror + "/" + f), testsupport::read_file(attack.source() + "/" + f)) << f;
    EXPECT_FALSE(testsupport::present(mirror + "/" + torviBuild));
    EXPECT_FALSE(testsupport::present(mirror + "/.qv-mirror-update"));
    expectTrustedAsItsOrigin(mirror);

    // A file the index lists is missing at the source: the run fails, the
    // mirror keeps what it had.
    const std::map<std::string, std::string> before = snapshot();
    testsupport::write_file(attack.source() + "/loomsmith/5.0/patches.xml", "<patches/>\n");
    runs::signSource(attack.source());
    ASSERT_EQ(::unlink((attack.source() + "/loomsmith/5.0/debian-12-x86_64.inf3").c_str()), 0);
    const std::string failed = mirrored(words(false));
    EXPECT_TRUE(contains(failed, "The mirror in " + mirror + " was left as it was.")) << failed;
    EXPECT_EQ(snapshot(), before);
}

// A key file the key folder leaves out (here: group-writable) is named,
// with why, where the operator looks when the signature then fails: on the
// terminal and in the XML answer, not in the log alone. The advice is to
// make that file root's alone, not to install the key that is there.
TEST(SourceAuthentication, KeyFileLeftOutIsNamedWhenTheSignatureFails) {
    SKIP_UNLESS_ISOLATED();
    const std::string key = "/etc/quorvance_installer/trusted.gpg.d/qv-sample.asc";
    for (const bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "XML" : "text");
        runs::Setup setup;
        std::vector<std::string> words = {"--source", sampleDir, "--show-releases"};
        if (xml) words.push_back("--enable-xml-output");
        setup.args = runs::debian(words);
        setup.system = [key] { ::chmod(key.c_str(), 0664); };
        const runs::Result r = runs::run(setup);
        if (r.status == 77) GTEST_SKIP() << "no namespaces";
        // The XML answer carries the failure in its status.
        if (!xml) {
            EXPECT_NE(r.status, 0) << r.out;
        }
        const std::string told = r.out + r.err;
        EXPECT_TRUE(contains(told, "of the update source is not trusted: no trusted key is installed in "
                                   "/etc/quorvance_installer/trusted.gpg.d; the key file " + key +
                                   " holds that key but is not used: writable by group or others.")) << told;
        EXPECT_TRUE(contains(told, "If that key file is genuine, make it a regular file owned by root and writable "
                                   "by no one else")) << told;
        EXPECT_FALSE(contains(told, "Install the source's signing key")) << told;
        if (xml) {
            EXPECT_TRUE(contains(r.out, "<velocamp status=\"error\"")) << r.out;
        }
    }
}

// A file the signed index lists is required, whoever reads it: withheld
// (404) or altered, its failure is marked as such and names it, so that a
// reader that would go on without a file of its kind does not; the
// catalogue's root is not taken from its older name then. A file the index
// does not list, and any file of a source without an index, fail as they
// always did.
TEST(SourceAuthentication, AListedFileIsRequiredWhoeverReadsIt) {
    const SampleKey key;
    testsupport::TempDir dir;
    const std::string source = dir.file("source");
    int status = 0;
    testsupport::shell("cp -a " + shell_quote(sampleDir + ".") + " " + shell_quote(source), &status);
    ASSERT_EQ(status, 0);
    // The catalogue's root also under its older name, signed with the rest;
    // then withheld under its own name, as is a patch catalogue, and another
    // one altered.
    testsupport::write_file(source + "/versions.inf3", testsupport::read_file(source + "/products.inf3"));
    const servers::Server served("http", source);
    runs::signSource(source, {served.base() + "files/"});
    ASSERT_EQ(::unlink((source + "/products.inf3").c_str()), 0);
    ASSERT_EQ(::unlink((source + "/torvi/10.0/patches.xml").c_str()), 0);
    testsupport::write_file(source + "/loomsmith/5.0/patches.xml", "<patches></patches>\n");
    const SourceUrl url(served.base() + "files/");
    testsupport::TempDir target;
    CurlDownloader::timing.retry_pause_ms = 0;

    const struct {
        const char* name;
        bool listed;
        const char* why;  // a part of the failure
    } cases[] = {
        {"torvi/10.0/patches.xml", true, "missing on the server"},
        {"loomsmith/5.0/patches.xml", true, "does not match the source's signed index"},
        {"torvi/10.0/no-such-patches.xml", false, "missing on the server"},
    };
    for (const bool signedSource : {true, false}) {
        if (!signedSource) {
            // The source dropped its index, and its date is forgotten.
            ASSERT_EQ(::unlink((source + "/checksums.asc").c_str()), 0);
            ASSERT_EQ(::unlink(SourceTrust::dates_file().c_str()), 0);
        }
        SourceTrust::establish(url, target.path());
        ASSERT_EQ(SourceTrust::kind(), signedSource ? SourceTrust::signed_index : SourceTrust::unauthenticated);
        FileFetcher fetcher(SourceUrl(url.getDirectory()), target.path());
        fetcher.quiet = true;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (signedSource ? ", signed" : ", unsigned"));
            if (!signedSource && !c.listed) continue;
            const bool required = signedSource && c.listed;
            try {
                fetcher.getFile(c.name, "");
                if (signedSource) ADD_FAILURE() << "taken";
            } catch (const error& e) {
                EXPECT_EQ(FileFetcher::listedFileFailed(e), required) << e.message();
                EXPECT_EQ(contains(e.message(), (message_format("err_listed_file") % c.name).str()), required)
                    << e.message();
                if (signedSource) {
                    EXPECT_TRUE(contains(e.message(), c.why)) << e.message();
                }
            }
        }
        if (!signedSource) continue;
        // The root withheld: its older name does not stand in for it.
        try {
            BuildManager catalogue(&fetcher, "");
            ADD_FAILURE() << "the catalogue was read without products.inf3";
        } catch (const error& e) {
            EXPECT_TRUE(contains(e.message(), (message_format("err_listed_file") % "products.inf3").str()))
                << e.message();
            EXPECT_FALSE(contains(e.message(), "versions.inf3")) << e.message();
        }
    }
}

}  // namespace source_authentication_test
}  // namespace
