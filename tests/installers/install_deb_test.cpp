#include "installers/install_deb.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <set>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "catalogue/products_progress.h"
#include "common/stop.h"
#include "installers/apt_requests.h"
#include "installers/deb_script_failures.h"
#include "installers/apt_sources.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "system/error_report.h"
#include "system/fileops.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/installers/installer_fixture.h"
#include "tests/support/apt_repo.h"
#include "tests/support/overlay.h"
#include "tests/support/patience.h"

namespace {
namespace install_deb_test {

using testsupport::expect_error;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const std::string prefix =
    "DEBIAN_FRONTEND=noninteractive LANG=C apt-get --assume-yes --show-upgraded --purge --no-reinstall "
    "-o Dpkg::options::=--force-confdef -o Dpkg::options::=--force-confold -o Acquire::Retries=3 ";

// The apt configurator as the back-end sees it.
class AptStandIn : public fixture::StandInConfigurator, public AptSources {
public:
    bool isCdromSourceFound() const override { return cdrom; }
    std::string signatureComplaints() const override { return complaints; }
    bool cdrom = false;
    std::string complaints;
};

void overlaid(const std::function<void(const std::string&)>& body, const std::map<std::string, std::string>& tools = {},
              std::vector<std::string> dirs = testsupport::apt_overlay_dirs()) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.dirs = dirs;
    options.tools = tools;
    const int status = testsupport::run_overlaid(options, body);
    if (status == 77) GTEST_SKIP() << "no overlays here";
    EXPECT_EQ(status, 0);
}

// A build package as the catalogue lists it.
Package* build_package(Repository& repository, const std::string& name, const std::string& version) {
    fixture::load(repository, "F:" + name + "_" + version + "_all.deb\nN:" + name + "\nV:" + version + "\nA:all\nX:\n",
                  'b');
    return repository.findNewestByName(name);
}

std::string describe(const cpkgs_t& list) {
    std::string out;
    for (const Package* p : list) {
        std::ostringstream one;
        one << *p << "/" << static_cast<char>(p->getType()) << " ";
        out += one.str();
    }
    return out;
}

// One run of the back-end: a component "base" of a build for the release
// name, wanting the given build packages; its actions append to a marker.
struct DebRun {
    explicit DebRun(const std::string& release = "bookworm", const std::vector<std::pair<std::string, std::string>>& wanted = {}) {
        tree.catalogue.build->os_release_name = release;
        using fixture::action;
        component = tree.add("base", action(marker, "prep", "sequence='prep'") +
                                         action(marker, "pkgsrollback", "sequence='pkgs' stage='rollback'") +
                                         action(marker, "post", "sequence='post'"));
        for (const auto& w : wanted) component->packages.push_back(build_package(repository, w.first, w.second));
    }
    InstallDeb& installer() {
        if (!deb) deb.reset(new InstallDeb(&repository, &tree.manager, &configurator));
        return *deb;
    }
    std::string markers() const { return fileops::exists(marker) ? read_file(marker) : std::string(); }

    testsupport::TempDir dir;
    std::string marker = dir.file("marker");
    Repository repository;
    fixture::Tree tree;
    boost::shared_ptr<VcComponent> component;
    AptStandIn configurator;
    std::unique_ptr<InstallDeb> deb;
};

void dpkg_install(const std::string& file) {
    int status = 0;
    const std::string out = testsupport::shell("dpkg -i /tmp/qvsrc/repo/pool/" + file + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
}

std::string transcript() { return ConsoleLog::transcript.str(); }

// The answers files in the private directories below /tmp.
std::vector<std::string> answers_files() {
    std::vector<std::string> found;
    glob_t g;
    const std::string pattern = std::string("/tmp/velocamp3_debconf.*/") + InstallDeb::debconf_answers;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) found.push_back(g.gl_pathv[i]);
    ::globfree(&g);
    return found;
}

// A local user trying, as long as `stop` is not set, to put answers of
// their own where root reads its answers: at the old fixed name in /tmp and
// into every directory of the answers' name pattern. Returns through the
// pipe what it saw: 'w' for each write that went through, and the mode of
// each answers directory it met ('7' when 0700 and root's, 'x' otherwise).
// The racer is a program of its own (a shell started as nobody): code run
// between fork and exec in a process with threads may wait for ever on a
// lock another thread held. It reports on descriptor 3: "w" for each write
// that took, then per answers directory it met "7" when it was root's and
// closed to others, else "x". It stops at /tmp/racer-stop, or after a
// minute.
pid_t start_racer(int report) {
    const std::string script = std::string(
        "evil='sun-java6-jre qvevil/question boolean true'\n"
        "answers=") + InstallDeb::debconf_answers + "\n"
        "seen=' '\n"
        "end=$(($(date +%s) + 600))\n"
        "while [ ! -e /tmp/racer-stop ] && [ \"$(date +%s)\" -lt \"$end\" ]; do\n"
        "  if printf '%s\\n' \"$evil\" 2>/dev/null > /tmp/velocamp3_debconf_answ; then printf w >&3; fi\n"
        "  for dir in /tmp/velocamp3_debconf.*; do\n"
        "    [ -e \"$dir\" ] || [ -L \"$dir\" ] || continue\n"
        "    case \"$seen\" in *\" $dir \"*) ;; *)\n"
        "      seen=\"$seen$dir \"\n"
        "      if [ -d \"$dir\" ] && [ ! -L \"$dir\" ] && [ \"$(stat -c '%a %u' \"$dir\")\" = '700 0' ]; then\n"
        "        printf 7 >&3\n"
        "      else\n"
        "        printf x >&3\n"
        "      fi;;\n"
        "    esac\n"
        "    if printf '%s\\n' \"$evil\" 2>/dev/null > \"$dir/$answers\"; then printf w >&3; fi\n"
        "  done\n"
        "done\n";
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::dup2(report, 3) != 3) ::_exit(2);
    ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(2);
}

} // namespace

TEST(InstallDeb, TakesOnlyTheAptConfigurator) {
    Repository repository;
    fixture::Tree tree;
    fixture::StandInConfigurator other;
    AptStandIn apt;
    expect_error([&] { InstallDeb d(&repository, &tree.manager, nullptr); }, Messages::get("err_deb_initobj"), 3, 1, 1, 3);
    expect_error([&] { InstallDeb d(&repository, &tree.manager, &other); }, Messages::get("err_deb_initobj"), 3, 1, 1, 3);
    InstallDeb deb(&repository, &tree.manager, &apt);
    overlaid(
        [&](const std::string&) {
            ASSERT_EQ(::unlink("/usr/bin/apt-get"), 0);
            expect_error([&] { InstallDeb d(&repository, &tree.manager, &apt); }, Messages::get("err_no_apt"), 4, 1, 1,
                         2);
        },
        {}, {"/usr/bin"});
}

TEST(InstallDeb, BaseCommandNamesTheTargetRelease) {
    struct {
        const char* release;
        std::string command;
    } cases[] = {
        {"", prefix + " -t '*' "},
        {"lenny", prefix + " -t 'lenny*' "},
        {"it's", prefix + " -t 'it'\\''s*' "},
    };
    for (const auto& c : cases) {
        DebRun run(c.release);
        EXPECT_EQ(run.installer().getBaseCommand(), c.command);
    }
}

TEST(InstallDeb, PackageListAndJavaNames) {
    Repository repository;
    std::vector<std::unique_ptr<Package>> owned;
    auto make = [&](const std::string& name, const std::string& version, char type) {
        owned.emplace_back(new DebPackage(name, new DebVersion(version)));
        owned.back()->setType(type);
        return owned.back().get();
    };
    Package* prodpkg = make("prodpkg", "9.5.0-r1", 'b');
    Package* libc6 = make("libc6", "2.36-9", 'u');
    Package* requirer = make("dummy_requirer_libx", "1.2.3", 'd');
    requirer->addRequire("libx");
    Package* remover = repository.addRemoverFor("oldpkg");
    Package* option = make("-o=Dir::Etc=/tmp", "1.0", 'u');
    Package* java = make("sun-java6-jre", "6.26", 'u');

    struct {
        cpkgs_t list;
        bool systemOnly;
        const char* text;
    } cases[] = {
        {{prodpkg, libc6}, false, "'prodpkg=9.5.0-r1' 'libc6' "},
        {{prodpkg, libc6}, true, "'libc6' "},
        {{prodpkg}, true, ""},
        {{requirer, remover}, false, "'libx' "},
        {{}, false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(InstallDeb::getPackageList(c.list, c.systemOnly), c.text);
    // A name apt-get would read as an option never reaches it.
    expect_error([&] { InstallDeb::getPackageList({libc6, option}, false); },
                 "The package name '-o=Dir::Etc=/tmp' cannot be passed to apt-get: it is empty or begins with '-'.", 6,
                 1, 1, 2);

    EXPECT_FALSE(InstallDeb::hasJavaPackages({prodpkg, libc6}));
    EXPECT_TRUE(InstallDeb::hasJavaPackages({libc6, java}));
    for (const char* name : {"j2re1.4", "j2sdk1.4", "sun-java6-jdk"})
        EXPECT_TRUE(InstallDeb::hasJavaPackages({make(name, "1", 'u')})) << name;
    EXPECT_FALSE(InstallDeb::hasJavaPackages({make("sun-java6-jre-headless", "1", 'u')}));
}

// The dry run's report read line by line; apt-get is a stand-in that prints
// the case's lines.
TEST(InstallDeb, DryRunLines) {
    struct {
        const char* output;
        const char* resolved;  // after the component's prodpkg-1.0.all/b
    } cases[] = {
        {"Inst libfoo (1.2-3 Debian:5.0/stable [i386])\n", "libfoo-1.2-3/u "},
        {"Inst libfoo [1.1-1] (1.2-3 Debian:5.0/stable)\n", ""},
        {"Inst libfoo [1.1-1] (1.2-3 Debian:5.0/stable)\nConf libfoo (1.2-3 Debian:5.0/stable)\n", "libfoo-1.2-3/u "},
        {"Inst prodpkg (1.0 12.15/stable [all])\nConf prodpkg (1.0 12.15/stable [all])\n", ""},
        {"Inst libfoo (1.2-3 x)\nConf libfoo (1.2-3 x)\n", "libfoo-1.2-3/u "},
        {"Remv oldpkg [0.9-1]\n", "dummy_obsoleter_oldpkg-0.0/d "},
        {"Purg oldpkg [0.9-1]\n", "dummy_obsoleter_oldpkg-0.0/d "},
        {"Purg oldpkg (0.9-1 now)\n", "dummy_obsoleter_oldpkg-0.0/d "},
        {"Inst LibFoo (1.0 x)\nInst foo (1.0)\nNOTE: Inst bar\n", ""},
        {"  Inst lib+x.y-z (1:2.0~rc1 x)  \n", "lib+x.y-z-1:2.0~rc1/u "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        overlaid(
            [&](const std::string&) {
                write_file("/tmp/dry", c.output);
                DebRun run("bookworm", {{"prodpkg", "1.0"}});
                const cpkgs_t& resolved = run.installer().resolveAll();
                EXPECT_EQ(describe(resolved), std::string("prodpkg-1.0.all/b ") + c.resolved);
                EXPECT_EQ(read_file("/tmp/args"),
                          "--assume-yes --show-upgraded --purge --no-reinstall -o Dpkg::options::=--force-confdef -o "
                          "Dpkg::options::=--force-confold -o Acquire::Retries=3 -t bookworm* --just-print install -- "
                          "prodpkg=1.0\n");
                expect_error([&] { run.installer().resolveAll(); },
                             "An internal error occured in velocamp, rev.300417 InstallDeb, line 77.", 3, 1, 1, 3);
            },
            {{"apt-get", "echo \"$@\" > /tmp/args; cat /tmp/dry\n"}}, {});
    }
}

// The lines of apt-get's installation output that move a package's
// progress on, and those that do not.
TEST(InstallDeb, ProgressLines) {
    struct {
        const char* line;
        int stage;
        const char* package;
    } cases[] = {
        {"Get:1 http://127.0.0.1:8480/debian bookworm/main amd64 torvi-core all 10.0-1 [1234 B]",
         ProductsProgress::stage_downloaded, "torvi-core"},
        {"Unpacking torvi-core (10.0-1) ...", ProductsProgress::stage_unpacked, "torvi-core"},
        {"Unpacking libfoo:amd64 (1.2-3) over (1.1-1) ...", ProductsProgress::stage_unpacked, "libfoo"},
        {"Setting up torvi-web (10.0-1) ...", ProductsProgress::stage_installed, "torvi-web"},
        {"Preparing to unpack .../torvi-core_10.0-1_all.deb ...", -1, ""},
        {"Setting", -1, ""},
        {"Setting down x", -1, ""},
        {"Unpacking", -1, ""},
        {"Hit:1 http://127.0.0.1:8480/debian bookworm InRelease", -1, ""},
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string package;
        EXPECT_EQ(apt_progress_line(c.line, package), c.stage);
        if (c.stage >= 0) {
            EXPECT_EQ(package, c.package);
        }
    }
}

namespace {

// A line of apt's trace of its talk with a download method: its message
// quoted as apt quotes it (line breaks, blanks and '%' as %XX).
std::string traced(const char* way, const std::string& access, const std::string& message) {
    std::string quoted;
    for (const char c : message) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02x", u);
            quoted += hex;
        } else {
            quoted += c;
        }
    }
    return std::string(" ") + way + " " + access + ":" + quoted;
}
std::string asked(const std::string& uri, const std::string& access = "http") {
    return traced("->", access, "600 URI Acquire\nURI: " + uri + "\nFilename: /var/lib/apt/lists/partial/x\n\n");
}
std::string answered(int code, const std::string& uri, const std::string& more = "", const std::string& access = "http") {
    const char* text = code == 200 ? "URI Start" : code == 201 ? "URI Done" : code == 103 ? "Redirect" : "URI Failure";
    return traced("<-", access, std::to_string(code) + " " + text + "\nURI: " + uri + "\n" + more + "\n");
}

} // namespace

// apt's requests to the update source, as its trace tells them line by
// line ('+' a request to the source pending after the line, '-' none; '.'
// a line of apt's own output, which is no trace line): pending from apt's
// request to the source's answer (the file done, or failed, or sent
// elsewhere, where it goes on), never for another server's, nor for the
// files apt unpacks and checks itself, nor at apt's own lines ("Get:" comes
// with an answer, never with a request).
TEST(AptRequests, PendingFromTheRequestToTheAnswer) {
    const std::string source = "http://127.0.0.1:8480/files/debian";
    const std::string release = source + "/dists/quorvance-bookworm/InRelease";
    const std::string packages = source + "/dists/quorvance-bookworm/main/binary-amd64/Packages.xz";
    const std::string deb = source + "/pool/t/torvi-core_10.0-1_all.deb";
    struct {
        const char* name;
        std::vector<std::string> lines;
        std::string pending;
        std::string address = "http://127.0.0.1:8480/files/debian/";  // as the source line writes it
    } cases[] = {
        {"answered, then apt's own work",
         {"Starting method '/usr/lib/apt/methods/http'",
          " <- http:100%20Capabilities%0aSend-URI-Encoded:%20true%0aSend-Config:%20true%0aPipeline:%20true%0aVersion:%201.2",
          "Configured access method http",
          "Version:1.2 SingleInstance:0 Pipeline:1 SendConfig:1 LocalOnly: 0 NeedsCleanup: 0 Removable: 0 AuxRequests: 0 SendURIEncoded: 1",
          asked(release), answered(200, release, "Size: 1357\n"), "Get:1 " + source + " quorvance-bookworm InRelease [1357 B]",
          answered(201, release, "SHA256-Hash: 00\n"),
          asked("store:/var/lib/apt/lists/partial/x.xz", "store"), answered(201, "store:/var/lib/apt/lists/partial/x.xz", "", "store"),
          "Fetched 1357 B in 0s (10.8 kB/s)", "Reading package lists..."},
         "----++.---.."},
        {"two requests sent together", {asked(release), asked(packages), answered(400, release, "FailReason: HttpError404\n"),
          "Ign:1 " + source + " quorvance-bookworm InRelease", answered(201, packages)}, "+++.-"},
        {"another server's, and a longer port or path",
         {asked("http://deb.example/debian/dists/bookworm/InRelease"), asked("http://127.0.0.1:84801/files/debian/x"),
          asked("http://127.0.0.1:8480/files/debian2/x"), asked(deb)}, "---+"},
        {"sent elsewhere", {asked(deb), answered(103, deb, "New-URI: http://mirror.example/t.deb\n"),
          asked("http://mirror.example/t.deb"), answered(201, "http://mirror.example/t.deb")}, "+++-"},
        {"a path with a blank, as apt quotes it",
         {asked("http://127.0.0.1:8480/files/my%20debian/dists/x/InRelease")}, "+",
         "http://127.0.0.1:8480/files/my%2520debian/"},
        {"as apt 2.6 writes it", {" -> http:600%20URI%20Acquire%0aURI:%20http://127.0.0.1:45427/dists/s/InRelease%0aFilename:%20/var/lib/apt/lists/partial/127.0.0.1:45427_dists_s_InRelease%0aTarget-Type:%20index%0aTarget-Release:%20s%0aTarget-Repo-URI:%20http://127.0.0.1:45427/%0aTarget-Base-URI:%20http://127.0.0.1:45427/dists/s/%0aTarget-Site:%20http://127.0.0.1:45427%0aIndex-File:%20true%0aMaximum-Size:%2010000000%0aFail-Ignore:%20true%0a%0a", " <- http:400%20URI%20Failure%0aFailReason:%20HttpError404%0aMessage:%20404%20%20File%20not%20found%20[IP:%20127.0.0.1%2045427]%0aURI:%20http://127.0.0.1:45427/dists/s/InRelease"}, "+-",
         "http://127.0.0.1:45427/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AptRequests requests({c.address});
        std::string pending;
        for (const std::string& line : c.lines) pending += !requests.line(line) ? '.' : requests.pending() ? '+' : '-';
        EXPECT_EQ(pending, c.pending);
    }
}

TEST(InstallDeb, RealDryRuns) {
    overlaid([&](const std::string&) {
        fixture::apt_world({{"qvbase", "1.0", "", "", ""},
                   {"qvbase", "1.1", "", "", ""},
                   {"qvapp", "2.0", "qvbase", "", ""},
                   {"qvapp2", "2.1", "qvbase (>= 1.1)", "", ""},
                   {"qvold", "1.0", "", "", ""},
                   {"qvnew", "1.0", "", "qvold", ""}});
        {
            SCOPED_TRACE("new packages");
            DebRun run("bookworm", {{"qvapp", "2.0"}});
            EXPECT_EQ(describe(run.installer().resolveAll()), "qvapp-2.0.all/b qvbase-1.1/u ");
            run.installer().checkPackageSet({"qvbase"});
        }
        dpkg_install("qvbase_1.0_all.deb");
        {
            SCOPED_TRACE("an upgrade: Inst qvbase [1.0] (1.1 ...), then Conf");
            DebRun run("bookworm", {{"qvapp2", "2.1"}});
            EXPECT_EQ(describe(run.installer().resolveAll()), "qvapp2-2.1.all/b qvbase-1.1/u ");
        }
        dpkg_install("qvold_1.0_all.deb");
        {
            SCOPED_TRACE("a removal refused by the hold list");
            DebRun run("bookworm", {{"qvnew", "1.0"}});
            EXPECT_EQ(describe(run.installer().resolveAll()), "qvnew-1.0.all/b dummy_obsoleter_qvold-0.0/d ");
            run.installer().checkPackageSet({"^qvbase$"});
            expect_error([&] { run.installer().checkPackageSet({"old"}); },
                         testsupport::formatted("err_rmhold", "qvold"), 5, 1, 1, 1);
        }
        {
            SCOPED_TRACE("an unknown release");
            ConsoleLog::transcript.str(std::string());
            DebRun run("x", {{"qvapp", "2.0"}});
            expect_error([&] { run.installer().resolveAll(); }, Messages::get("err_installation_stopped"), 5, 1, 1, 3);
            const std::string text = transcript();
            const std::string command = prefix + " -t 'x*'  --just-print install -- 'qvapp=2.0' ";
            EXPECT_EQ(text.find("Apt failed to resolve packages:\nError: velocamp: Error in execution of apt-get\n"), 0u)
                << text;
            EXPECT_NE(text.find("\nCommand line: " + command + "\nOutput:\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("Return code: "), std::string::npos);
            EXPECT_NE(text.find(Messages::get("process_collecting_error_details") + "\nSources list:\n"
                                "deb file:///tmp/qvsrc/repo stable main\n\nInstalled in system packages: see the "
                                "list in the log"),
                      std::string::npos)
                << text;
            // The list of the installed packages is not part of the report.
            EXPECT_EQ(text.find("ii  qvold "), std::string::npos) << text;
        }
        {
            SCOPED_TRACE("after apt refused a repository for its signature");
            DebRun run("x", {{"qvapp", "2.0"}});
            const std::string complaint =
                "W: GPG error: file:/tmp/qvsrc/repo stable InRelease: The following signatures couldn't be "
                "verified because the public key is not available: NO_PUBKEY 0123456789ABCDEF\n";
            run.configurator.complaints = complaint;
            try {
                run.installer().resolveAll();
                ADD_FAILURE() << "resolved";
            } catch (const error& e) {
                // The cause comes last, with the remedy.
                const std::string m = e.message();
                EXPECT_EQ(m.find(Messages::get("err_installation_stopped")), 0u) << m;
                const size_t cause = m.find(complaint);
                EXPECT_NE(cause, std::string::npos) << m;
                EXPECT_NE(m.find("Install the repository's signing key in /etc/apt/trusted.gpg.d/", cause),
                          std::string::npos)
                    << m;
                EXPECT_EQ(e.e_class, 1);
            }
        }
    });
}

TEST(InstallDeb, InstallsIntoTheNamespace) {
    overlaid([&](const std::string&) {
        fixture::apt_world({{"qvbase", "1.0", "", "", ""}, {"qvapp", "2.0", "qvbase", "", ""}});
        fixture::LogCapture log;
        DebRun run("bookworm", {{"qvapp", "2.0"}});
        run.installer().resolveAll();
        run.installer().checkPackageSet({});
        run.installer().install(false);
        EXPECT_EQ(read_file(std::string(testsupport::deb_files_dir) + "/qvapp"), "qvapp 2.0\n");
        EXPECT_EQ(testsupport::shell("dpkg-query -W -f='${Status}' qvbase"), "install ok installed");
        EXPECT_EQ(run.markers(), "prep\npost\n");
        EXPECT_NE(log.text().find("DEBUG:  installed packages: 'qvapp=2.0' 'qvbase' \n"), std::string::npos);
        EXPECT_NE(log.text().find("Install command execution success\n"), std::string::npos);
        EXPECT_EQ(testsupport::shell("dpkg --audit 2>&1"), "");
    });
}

// The answers root hands to debconf-set-selections are its own, however a
// local user races for them; nothing is left behind.
TEST(InstallDeb, JavaLicenseAnswers) {
    overlaid([&](const std::string&) {
        fixture::apt_world({{"sun-java6-jre", "6.26", "", "", ""}});
        ASSERT_EQ(::chmod("/tmp", 01777), 0);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t racer = start_racer(report[1]);
        ::close(report[1]);
        // The racer is at work before root writes: its first write is in.
        struct pollfd first = {report[0], POLLIN, 0};
        ASSERT_EQ(::poll(&first, 1, testsupport::patience_seconds * 1000), 1);
        char wrote = 0;
        ASSERT_EQ(::read(report[0], &wrote, 1), 1);
        EXPECT_EQ(wrote, 'w');
        DebRun run("bookworm", {{"sun-java6-jre", "6.26"}});
        run.configurator.cdrom = true;
        fixture::LogCapture log;
        run.installer().resolveAll();
        run.installer().install(false);
        write_file("/tmp/racer-stop", "");
        int status = -1;
        ::waitpid(racer, &status, 0);
        EXPECT_EQ(status, 0);
        std::string seen;
        char c;
        while (::read(report[0], &c, 1) == 1) seen += c;
        ::close(report[0]);
        // Only the old fixed name took the racer's writes: never an answers
        // directory, and each it met was root's and closed to others.
        EXPECT_EQ(seen.find('x'), std::string::npos) << seen;
        EXPECT_TRUE(answers_files().empty());
        glob_t g;
        EXPECT_NE(::glob("/tmp/velocamp3_debconf.*", 0, nullptr, &g), 0);
        ::globfree(&g);
        const std::string selections = read_file("/var/cache/debconf/config.dat");
        for (const char* name : {"j2re1.4/license", "j2sdk1.4/license", "shared/accepted-sun-dlj-v1-1"})
            EXPECT_NE(selections.find(std::string("Name: ") + name + "\n"), std::string::npos) << name;
        EXPECT_EQ(selections.find("qvevil"), std::string::npos);
        EXPECT_NE(log.text().find("\n\n" + Messages::get("warn_apt_cdrom_in_source") + "\n\n"), std::string::npos);
        EXPECT_EQ(testsupport::shell("dpkg-query -W -f='${Status}' sun-java6-jre"), "install ok installed");
    });
}

// Without a private directory for the answers debconf is not run at all.
TEST(InstallDeb, NoAnswersFileNoDebconf) {
    overlaid(
        [&](const std::string& scratch) {
            const std::string mark = scratch + "/debconf-ran";
            ::setenv("QV_DEBCONF_MARK", mark.c_str(), 1);
            ASSERT_TRUE(testsupport::mount_tmpfs("/tmp", "ro"));
            DebRun run("bookworm");
            expect_error([&] { run.installer().acceptJavaLicenses(); }, Messages::get("err_deb_options"), 4, 1, 1, 2);
            EXPECT_FALSE(fileops::exists(mark));
            ::unsetenv("QV_DEBCONF_MARK");
        },
        {{"debconf-set-selections", "echo ran > \"$QV_DEBCONF_MARK\"\n"}}, {});
}

// The install report, with and without a command line; the failure actions
// run for every failed installation, the report only when not terminated.
TEST(InstallDeb, FailedInstallations) {
    const std::string apt_get =
        "case \"$*\" in *--just-print*) echo 'Inst sun-java6-jre (6.26 x)'; exit 0;; esac\n"
        "if [ -e /tmp/slow ]; then trap 'echo stopping; exit 100' INT; touch /tmp/started; sleep 60 & wait; fi\n"
        // apt-get that completes the installation although asked to stop.
        "if [ -e /tmp/completes ]; then trap 'echo done; exit 0' INT; touch /tmp/started; sleep 60 & wait; fi\n"
        // A postinst that fails while apt-get is being stopped.
        "if [ -e /tmp/script-fails ]; then trap 'echo \"dpkg: error processing package qvapp (--configure):\"; "
        "echo \" installed qvapp package post-installation script subprocess returned error exit status 4\"; "
        "exit 100' INT; touch /tmp/started; sleep 60 & wait; fi\n"
        "echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)'; exit 100\n";
    struct {
        const char* name;
        bool debconfFails;
        bool terminate;
        bool completes = false;  // apt-get completes the installation all the same
        const char* locale = "C";
        bool scriptFails = false;  // a postinst fails while apt-get is being stopped
    } cases[] = {
        {"debconf fails", true, false},
        {"apt-get fails", false, false},
        {"apt-get fails, texts in Russian", false, false, false, "ru_RU"},
        {"terminated during apt-get", false, true},
        {"terminated, apt-get completes the installation", false, true, true},
        {"terminated, a postinst fails meanwhile", false, true, false, "C", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        overlaid(
            [&](const std::string&) {
                if (c.terminate)
                    write_file(c.scriptFails ? "/tmp/script-fails" : c.completes ? "/tmp/completes" : "/tmp/slow", "");
                Messages::setLocale(c.locale);
                ConsoleLog::transcript.str(std::string());
                DebRun run("bookworm", {{"qvapp", "2.0"}});
                run.installer().resolveAll();
                const std::string command = prefix + " -t 'bookworm*'  install -- 'qvapp=2.0' 'sun-java6-jre' ";
                std::thread stopper;
                if (c.terminate)
                    stopper = std::thread([] {
                        while (!fileops::exists("/tmp/started")) usleep(20000);
                        requestTermination(SIGTERM);
                    });
                try {
                    stop_answered([&] { run.installer().install(false); });
                    ADD_FAILURE() << "installed";
                } catch (const error& e) {
                    if (c.debconfFails) {
                        EXPECT_EQ(e.message(), Messages::get("err_deb_options") + "\n");
                        EXPECT_EQ(transcript(), "Apt failed to install packages:\nError: " + e.message() +
                                                    "\nCommand line: \nReturn code: -1\nOutput:\n\n");
                        EXPECT_EQ(answers_files().size(), 1u);
                    } else if (c.completes) {
                        // Stopped, and the report says what happened.
                        EXPECT_EQ(e.message().find(terminationText(SIGTERM) + "\nThe packages were installed: "),
                                  0u)
                            << e.message();
                        EXPECT_TRUE(isTerminated());
                        EXPECT_EQ(transcript(), "");
                    } else if (c.terminate) {
                        // The script that failed is named with the stop,
                        // and noted for the next run.
                        const std::string script =
                            c.scriptFails ? "The post-installation script of the package qvapp failed with exit "
                                            "status 4.\n"
                                          : "";
                        EXPECT_EQ(e.message(), terminationText(SIGTERM) +
                                                   "\nThe installation of the packages was stopped (apt-get ended "
                                                   "with status 100); dpkg --audit shows any package left "
                                                   "half-installed.\n" +
                                                   script);
                        EXPECT_EQ(transcript(), "");
                        const failed_scripts_note note = failed_scripts_note::parse(
                            fileops::exists(failed_scripts_note::path) ? read_file(failed_scripts_note::path) : "");
                        if (c.scriptFails) {
                            EXPECT_EQ(note.failures.size(), 1u);
                            if (!note.failures.empty()) {
                                EXPECT_EQ(note.failures[0].status, 4);
                            }
                        } else {
                            EXPECT_TRUE(note.failures.empty());
                        }
                    } else {
                        // apt-get's own error line comes with the failure,
                        // introduced in the operator's language.
                        const std::string reported = std::string(c.locale) == "C" ? "apt-get reported:"
                                                                                  : "apt-get сообщил:";
                        EXPECT_EQ(e.message(), Messages::get("err_debinstall") + "\n" + reported +
                                                   "\nE: Sub-process /usr/bin/dpkg returned an "
                                                   "error code (1)\n");
                        EXPECT_EQ(e.e_class, 6);
                        EXPECT_EQ(e.e_sys, 3);
                        EXPECT_EQ(transcript(), "Apt failed to install packages:\nError: " + e.message() +
                                                    "\nCommand line: " + command +
                                                    "\nReturn code: 100\nOutput:\n"
                                                    "E: Sub-process /usr/bin/dpkg returned an error code (1)\n\n");
                    }
                }
                if (stopper.joinable()) stopper.join();
                Messages::setLocale("C");
                EXPECT_EQ(run.markers(), "prep\npkgsrollback\n");
            },
            {{"apt-get", apt_get}, {"debconf-set-selections", c.debconfFails ? "exit 1\n" : "exit 0\n"}},
            // The note of failed scripts is written below /var/cache.
            {"/etc", "/var/lib/apt", "/var/lib/dpkg", "/var/cache", "/var/log"});
    }
}

TEST(InstallDeb, NothingToInstall) {
    overlaid(
        [&](const std::string&) {
            fixture::LogCapture log;
            {
                // Nothing resolved: the prep actions run, then the run ends.
                DebRun run("bookworm");
                run.installer().resolveAll();
                run.installer().install(false);
                EXPECT_EQ(run.markers(), "prep\n");
                EXPECT_NE(log.text().find(Messages::get("err_no_packages") + "\n"), std::string::npos);
                EXPECT_EQ(log.text().find("Install command execution success"), std::string::npos);
            }
            {
                // Only build packages, system only: apt-get never installs.
                DebRun run("bookworm", {{"qvapp", "2.0"}});
                run.installer().resolveAll();
                run.installer().install(true);
                EXPECT_EQ(run.markers(), "");
                EXPECT_EQ(read_file("/tmp/calls"), "dry\n");
            }
        },
        {{"apt-get", "case \"$*\" in *--just-print*) echo dry >> /tmp/calls;; *) echo install >> /tmp/calls;; esac\n"}},
        {});
}

// apt-get's lines on files it failed to fetch: only those that name one of
// the source's addresses (any, without addresses), each without apt's "W: "
// or "E: " and with its line break.
TEST(AptFetchFailures, LinesNamingTheSource) {
    const std::string source = "http://127.0.0.1:8480/sample/debian";
    const std::string refused = "Failed to fetch " + source +
                                "/quorvance-bookworm/InRelease  Could not connect to 127.0.0.1:8480 (127.0.0.1). - "
                                "connect (111: Connection refused)";
    const std::string other = "Failed to fetch http://deb.example/debian/dists/bookworm/InRelease  Temporary failure";
    const std::string output = "Hit:1 http://deb.example/debian bookworm InRelease\n"
                               "Err:2 " + source + " quorvance-bookworm/ InRelease\n"
                               "  Could not connect to 127.0.0.1:8480 (127.0.0.1)\n"
                               "W: " + refused + "\n"
                               "E: " + other + "\n"
                               "W: Some index files failed to download. They have been ignored, or old ones used "
                               "instead.\n";
    const struct {
        const char* name;
        std::vector<std::string> addresses;
        std::string output;
        std::string found;
    } cases[] = {
        {"the source's line", {source}, output, refused + "\n"},
        {"either source", {"http://deb.example/debian", source}, output, refused + "\n" + other + "\n"},
        {"any source", {}, output, refused + "\n" + other + "\n"},
        {"another source only", {"http://elsewhere.example"}, output, ""},
        {"nothing failed", {source}, "Hit:1 " + source + " quorvance-bookworm/ InRelease\n", ""},
        {"a last line without its break", {source}, "E: " + refused, refused + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apt_fetch_failures(c.output, c.addresses), c.found);
    }
}

// apt's http method ends a failure with the server it last connected to,
// "[IP: ADDRESS PORT]", also after a failure of another server that the
// same worker tried next (apt 2.6 writes "Could not connect to
// 127.0.0.1:8482 ... [IP: 127.0.0.1 8481]"): each suffix stays on its own
// line only, the port and the address of the line's own source.
TEST(AptFetchFailures, TheServersAddressStaysOnItsOwnLine) {
    const std::string refused = "  Could not connect to 127.0.0.1:8482 (127.0.0.1). - connect (111: Connection refused)";
    const struct {
        const char* name;
        std::string output;
        std::string found;
    } cases[] = {
        {"a refused port after another port's connection",
         "Err:3 http://127.0.0.1:8482/c z InRelease\n" + refused + " [IP: 127.0.0.1 8481]\n"
         "W: Failed to fetch http://127.0.0.1:8482/c/dists/z/InRelease " + refused + " [IP: 127.0.0.1 8481]\n",
         "Failed to fetch http://127.0.0.1:8482/c/dists/z/InRelease " + refused + "\n"},
        {"an Err line alone, repeated with another suffix",
         "Err:3 http://127.0.0.1:8482/c z InRelease\n" + refused + " [IP: 127.0.0.1 8481]\n"
         "Err:3 http://127.0.0.1:8482/c z InRelease\n" + refused + "\n",
         "Err:3 http://127.0.0.1:8482/c z InRelease" + refused + "\n"},
        {"each line of two sources with its own server",
         "E: Failed to fetch http://127.0.0.1:8480/a/x.deb  404  Not Found [IP: 127.0.0.1 8480]\n"
         "E: Failed to fetch http://127.0.0.1:8481/b/y.deb  404  Not Found [IP: 127.0.0.1 8480]\n"
         "E: Failed to fetch http://127.0.0.1:8481/b/z.deb  404  Not Found [IP: 127.0.0.1 8481]\n",
         "Failed to fetch http://127.0.0.1:8480/a/x.deb  404  Not Found [IP: 127.0.0.1 8480]\n"
         "Failed to fetch http://127.0.0.1:8481/b/y.deb  404  Not Found\n"
         "Failed to fetch http://127.0.0.1:8481/b/z.deb  404  Not Found [IP: 127.0.0.1 8481]\n"},
        {"the same port of another address",
         "E: Failed to fetch http://127.0.0.2:8480/a/x.deb  404  Not Found [IP: 127.0.0.1 8480]\n",
         "Failed to fetch http://127.0.0.2:8480/a/x.deb  404  Not Found\n"},
        {"a host name: its port, the scheme's when it gives none",
         "E: Failed to fetch http://updates.example.com/d/x.deb  404  Not Found [IP: 192.0.2.7 80]\n"
         "E: Failed to fetch https://updates.example.com/d/y.deb  404  Not Found [IP: 192.0.2.7 80]\n"
         "E: Failed to fetch http://user@updates.example.com:8443/d/z.deb  404  Not Found [IP: 192.0.2.7 8443]\n",
         "Failed to fetch http://updates.example.com/d/x.deb  404  Not Found [IP: 192.0.2.7 80]\n"
         "Failed to fetch https://updates.example.com/d/y.deb  404  Not Found\n"
         "Failed to fetch http://user@updates.example.com:8443/d/z.deb  404  Not Found [IP: 192.0.2.7 8443]\n"},
        {"an IPv6 address",
         "E: Failed to fetch http://[::1]:8480/a/x.deb  404  Not Found [IP: ::1 8480]\n"
         "E: Failed to fetch http://[::1]:8480/a/y.deb  404  Not Found [IP: 127.0.0.1 8480]\n",
         "Failed to fetch http://[::1]:8480/a/x.deb  404  Not Found [IP: ::1 8480]\n"
         "Failed to fetch http://[::1]:8480/a/y.deb  404  Not Found\n"},
        {"a suffix of another shape is apt's text",
         "E: Failed to fetch http://127.0.0.1:8480/a/x.deb  Hash Sum mismatch [IP: 127.0.0.1]\n",
         "Failed to fetch http://127.0.0.1:8480/a/x.deb  Hash Sum mismatch [IP: 127.0.0.1]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apt_fetch_failures(c.output, {}), c.found);
    }
    // Read for one source, the other source's server is not named either.
    EXPECT_EQ(apt_fetch_failures(cases[0].output, {"http://127.0.0.1:8482/c"}), cases[0].found);
}

// apt-get's own lines (apt 2.6) on a repository that failed it, read for
// the product's: a 404 at the Release file, a repository without one, a
// package file it could not fetch, a local folder. The product's address
// is matched as apt writes it, whole: a source whose address only begins
// with it is another source.
TEST(AptFetchFailures, TheProductsRepositoryExactly) {
    const std::string source = "http://updates.example.com:8443/TORVI/debian";
    const std::string err404 = "Err:4 " + source + " quorvance-bookworm/ Release";
    const std::string status = "  404  Not Found [IP: 192.0.2.7 8443]";
    const std::string noRelease = "The repository '" + source + " quorvance-bookworm/ Release' does not have a Release file.";
    const std::string noLonger = "The repository '" + source + " quorvance-bookworm/ Release' no longer has a Release file.";
    const std::string update404 = "Ign:1 " + source + " quorvance-bookworm/ InRelease\n" + err404 + "\n" + status + "\n" +
                                  err404 + "\n" + status + "\nReading package lists...\nE: " + noRelease + "\n"
                                  "N: Updating from such a repository can't be done securely, and is therefore disabled "
                                  "by default.\n";
    const std::string fetch = "Failed to fetch " + source +
                              "/quorvance-bookworm/torvi-core_10.0-1_all.deb  404  Not Found [IP: 192.0.2.7 8443]";
    const std::string install404 = "Err:1 " + source + " quorvance-bookworm/ torvi-core 10.0-1\n" + status + "\nE: " +
                                   fetch + "\nE: Unable to fetch some archives, maybe run apt-get update or try with "
                                   "--fix-missing?\n";
    // The same lines of sources whose addresses begin like the product's.
    auto of = [](const std::string& text, const std::string& from, const std::string& to) {
        std::string out = text;
        for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
        return out;
    };
    const std::string local = "file:///srv/quorvance%20updates/debian";
    const std::string localSaid = "file:/srv/quorvance updates/debian";
    const std::string localErr = "Err:2 " + localSaid + " quorvance-bookworm/ Release";
    const std::string localWhy = "File not found - /srv/quorvance updates/debian/quorvance-bookworm/Release (2: No such "
                                 "file or directory)";
    const std::string localUpdate = "Get:2 " + localSaid + " quorvance-bookworm/ Release\n" + localErr + "\n  " +
                                    localWhy + "\nE: The repository '" + localSaid +
                                    " quorvance-bookworm/ Release' does not have a Release file.\n";
    const struct {
        const char* name;
        std::string address;
        std::string output;
        std::string found;
    } cases[] = {
        {"a 404 at the Release file", source, update404,
         err404 + "  404  Not Found [IP: 192.0.2.7 8443]\n" + noRelease + "\n"},
        {"a repository that no longer has one", source + "/", "E: " + noLonger + "\n", noLonger + "\n"},
        {"a package file it could not fetch", source, install404, fetch + "\n"},
        {"the address with its login", "http://qvuser:secret@updates.example.com:8443/TORVI/debian", install404,
         fetch + "\n"},
        {"a local folder", local, localUpdate,
         localErr + "  " + localWhy + "\nThe repository '" + localSaid +
             " quorvance-bookworm/ Release' does not have a Release file.\n"},
        {"another path that begins alike", source, of(update404 + install404, "/TORVI/debian", "/TORVI/debian-security"),
         ""},
        {"another path that goes on with a quote", source,
         of(update404 + install404, "/TORVI/debian", "/TORVI/debian's"), ""},
        {"another port that begins alike", "http://updates.example.com:84", update404 + install404, ""},
        {"another host that begins alike", source, of(update404 + install404, "updates.example.com", "updates.example.com.x"),
         ""},
        {"a folder whose name begins like the product's", "file:///srv/quorvance%20up", localUpdate, ""},
        {"another source's lines that name the product's address further on", source,
         "Err:3 http://mirror.example/debian bookworm/main torvi-core 10.0-1\n  Redirected to " + source +
             "/x.deb\nE: Failed to fetch http://mirror.example/debian/pool/x.deb  Redirected to " + source +
             "/x.deb\nE: The repository 'http://mirror.example/debian " + source +
             " Release' does not have a Release file.\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apt_fetch_failures(c.output, {c.address}), c.found);
    }
    // The port, path and host that begin alike are the product's own once
    // the product's source is theirs.
    EXPECT_EQ(apt_fetch_failures(of(install404, "/TORVI/debian", "/TORVI/debian-security"), {source + "-security"}),
              of(fetch, "/TORVI/debian", "/TORVI/debian-security") + "\n");
}

// What apt writes of a source line's address: a local folder with one
// slash, no login, the path decoded once (the installer writes a '%' of a
// network path as "%25", a blank of a local one as "%20").
TEST(AptFetchFailures, AddressesAsAptWritesThem) {
    const struct {
        const char* uri;
        const char* written;
    } cases[] = {
        {"file:///srv/quorvance/debian", "file:/srv/quorvance/debian"},
        {"file:/srv/quorvance/debian/", "file:/srv/quorvance/debian"},
        {"file:///srv/with%20blank", "file:/srv/with blank"},
        {"http://127.0.0.1:8480/files/with%2520blank/debian/", "http://127.0.0.1:8480/files/with%20blank/debian"},
        {"https://user:pa%40ss@updates.example.com/debian", "https://updates.example.com/debian"},
        {"http://[::1]:8480/debian", "http://[::1]:8480/debian"},
        {"http://h/bad%zzescape%4", "http://h/bad%zzescape%4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(apt_written_uri(c.uri), c.written);
    }
}

}  // namespace install_deb_test
}  // namespace
