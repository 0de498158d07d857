/*
 * Builds surroundings in which a ports configurator runs without the real FreeBSD tools. Standins
 * copies scripts into a directory at the head of PATH. The scripts and the C++ side meet in one
 * state directory, where makeVars, makeTarget and answer leave replies and from which calls reads
 * the recorded runs. PortsTree writes port directories and passes their make answers on to its
 * Standins, while Objects holds what make hands to a TestConfigurator. SetUp joins them in a fixed
 * order: private namespaces, the tree's date and PORTSDIR, the configurator, then the clearing of
 * calls and log.
 */
#include "tests/configurators/ports_fixture.h"
#include "tests/support/tree_paths.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "common/log.h"
#include "packages/package.h"
#include "system/options.h"
#include "system/source_url.h"
#include "system/utils.h"

#ifndef QV_SOURCE_DIR
#error "QV_SOURCE_DIR must name the source tree"
#endif

namespace ports {

namespace {

const char* const tools[] = {"make", "pkg_add", "pkg_delete", "pkg_info", "portsdb",
                             "pkgdb", "portupgrade", "cvsup", "ruby", "use.perl"};
// A variable that the fixture or a test changes must be listed here, or its change outlives the
// Standins object. Some entries are not set in this file; they are saved so that changes made
// during a test are undone too.
const char* const variables[] = {"PATH",         "PORTSDIR",    "QV_STANDIN",           "QV_STANDIN_LIB",
                                 "PACKAGESITE",  "MASTER_SITES", "MASTER_SITE_OVERRIDE", "PKGTOOLS_CONF"};

std::string standins_dir() {
    return std::string(QV_SOURCE_DIR) + "/tests/configurators/standins";
}

// The path is quoted because the fixtures use directories with blanks in their names. A failure is
// recorded without stopping the caller.
void mkdirs(const std::string& dir) {
    int status = 0;
    testsupport::shell("mkdir -p " + shell_quote(dir), &status);
    if (status != 0) ADD_FAILURE() << "mkdir " << dir;
}

} // namespace

std::string Call::line() const {
    std::string text;
    // The arguments "-V" and "X" give "-V X". One argument "a b" gives the same text as the two
    // arguments "a" and "b", so compare args itself where the boundaries matter.
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

Standins::Standins() {
    state_ = temp.file("state");
    // The blank in the name makes each call found through PATH run from a path with a blank.
    bin_ = temp.file("bin dir");
    mkdirs(state_);
    mkdirs(bin_);
    for (const char* tool : tools) {
        const std::string target = bin_ + "/" + tool;
        testsupport::write_file(target, script(tool));
        // The shell runs a file found on PATH only if it has the execute bit.
        chmod(target.c_str(), 0755);
    }
    // Must run before the first setenv below, or the fixture's own values would be saved as the
    // originals. The flag tells an unset variable from one set to an empty string, and the value
    // is copied because later environment changes may invalidate the getenv pointer.
    for (const char* name : variables) {
        const char* value = getenv(name);
        saved[name] = value ? std::make_pair(true, std::string(value)) : std::make_pair(false, std::string());
    }
    const char* path = getenv("PATH");
    setenv("PATH", (bin_ + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("QV_STANDIN", state_.c_str(), 1);
    setenv("QV_STANDIN_LIB", (standins_dir() + "/lib.sh").c_str(), 1);
    // Values from the developer's shell must not reach the code under test; ConfiguratorTest sets
    // PORTSDIR again later.
    unsetenv("PORTSDIR");
    unsetenv("PACKAGESITE");
}

Standins::~Standins() {
    for (const auto& v : saved) {
        if (v.second.first)
            setenv(v.first.c_str(), v.second.second.c_str(), 1);
        else
            unsetenv(v.first.c_str());
    }
}

std::string Standins::script(const std::string& name) {
    return testsupport::read_file(standins_dir() + "/" + name);
}

// Mirrors an absolute directory below the state directory: "/p/a" becomes state/make/p/a, and "/"
// becomes state/make. The argument must start with a slash, as nothing is put between "make" and
// it.
std::string Standins::makeDir(const std::string& dir) const {
    const std::string d = state_ + "/make" + (dir == "/" ? std::string() : dir);
    mkdirs(d);
    return d;
}

void Standins::makeVars(const std::string& dir, const std::map<std::string, std::string>& vars) {
    std::string text;
    // Each variable takes one NAME=value line, so a value must not contain a line break.
    for (const auto& v : vars) text += v.first + "=" + v.second + "\n";
    testsupport::write_file(makeDir(dir) + "/vars", text);
}

void Standins::makeTarget(const std::string& dir, const std::string& target, int status) {
    // With directory "/p", target "install" and status 1 this writes "1" and a newline to
    // state/make/p/install.status.
    testsupport::write_file(makeDir(dir) + "/" + target + ".status", std::to_string(status) + "\n");
}

void Standins::makeFails(const std::string& dir) {
    testsupport::write_file(makeDir(dir) + "/fail", "");
}

void Standins::answer(const std::string& tool, int status, const std::string& output) {
    testsupport::write_file(state_ + "/" + tool + ".status", std::to_string(status) + "\n");
    testsupport::write_file(state_ + "/" + tool + ".out", output);
}

// Parses one call per line, with tab-separated fields: tool, working directory, the arguments, and
// the environment text last. The five fields make, /p, -V, X and BATCH=1 give the arguments -V and
// X.
std::vector<Call> Standins::calls() const {
    std::vector<Call> result;
    std::istringstream in(testsupport::read_file(state_ + "/calls"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string::size_type start = 0;
        // Splits by hand so that empty fields survive: two tabs in a row are an empty argument,
        // and a tab at the end is an empty environment text.
        for (;;) {
            const std::string::size_type tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // With three fields the argument range below is empty; with fewer its start would lie
        // behind its end.
        if (fields.size() < 3) continue;
        Call call;
        call.tool = fields.front();
        call.cwd = fields[1];
        call.env = fields.back();
        call.args.assign(fields.begin() + 2, fields.end() - 1);
        result.push_back(call);
    }
    return result;
}

std::vector<std::string> Standins::callsOf(const std::string& tool) const {
    std::vector<std::string> result;
    for (const Call& c : calls())
        if (c.tool == tool) result.push_back(c.cwd + ": " + c.line());
    return result;
}

std::vector<std::string> Standins::argsOf(const std::string& tool) const {
    std::vector<std::string> result;
    for (const Call& c : calls())
        if (c.tool == tool) result.push_back(c.line());
    return result;
}

void Standins::clearCalls() {
    testsupport::write_file(state_ + "/calls", "");
}

// Keeps a reference to the Standins, which must therefore outlive the tree; ConfiguratorTest
// declares them in that order.
PortsTree::PortsTree(Standins& standins, bool withMakefile) : standins(standins) {
    dir = temp.file("ports tree");
    mkdirs(dir);
    if (withMakefile) testsupport::write_file(dir + "/Makefile", "SUBDIR += kestro\n");
}

void PortsTree::updating(const std::string& content) {
    testsupport::write_file(dir + "/UPDATING", content);
}

// The origin is relative to the tree, but the make answers are filed under the full path.
void PortsTree::port(const std::string& origin, const std::map<std::string, std::string>& vars) {
    mkdirs(path(origin));
    testsupport::write_file(path(origin) + "/Makefile", "PORTNAME= x\n");
    standins.makeVars(path(origin), vars);
}

Objects::Objects(const std::string& updatesUrl, const std::string& buildXml)
    : sources(&repository), fetcher(SourceUrl(updatesUrl.empty() ? "http://127.0.0.1:9/" : updatesUrl), temp.path()) {
    // Without a URL the source manager stays empty and no description is written.
    if (updatesUrl.empty()) return;
    const std::string description = temp.file("build.inf3");
    // Ports archives are read from the descriptions of the FreeBSD vendor.
    const std::string vendor = buildXml.empty() ? "freebsd" : "FreeBSD";
    testsupport::write_file(description,
                            "<build os_name=\"FreeBSD\" os_vendor=\"" + vendor + "\" os_version=\"7\" os_arch=\"i386\" "
                            "environment=\"\" build_dir=\"dist\"><product id=\"torvi\"><release id=\"r10\"/></product>"
                            "<component name=\"base\" description=\"Base\"><package name=\"torvi\" file=\"torvi-1.0-1.sh\" "
                            "version=\"1.0\" release=\"1\" arch=\"noarch\" md5=\"\" buildtime=\"1\" size=\"2\"/>"
                            "</component>"
                            "<updates updates_dir=\"upd\" headers_file=\"u.cache\"/>" +
                                buildXml + "</build>");
    boost::shared_ptr<Build> build(new Build(boost::shared_ptr<Release>(), "FreeBSD", "freebsd", "7", "i386", "", "",
                                             "build.inf3", ""));
    // The description is attached before addBuildSources receives the build.
    build->build_inf.reset(new BuildInfFile(description, "build.inf3"));
    sources.addBuildSources(fetcher, build);
}

// The configurator is given pointers to members of this object, so it must be destroyed first.
std::unique_ptr<TestConfigurator> Objects::make(const PortsOverride& settings) {
    return std::unique_ptr<TestConfigurator>(
        new TestConfigurator(&repository, &components, settings, &sources, fetcher));
}

// The record is listed in the repository but deleted by owned, so a test must not delete it.
void Objects::installed(const std::string& name, const std::string& version) {
    Package* p = new PkgPackage(name, version);
    p->setType('s');
    owned.push_back(p);
    repository.addPackage(p, nullptr);
}

std::string takeLog() {
    const std::string text = Log::pending.str();
    Log::pending.str("");
    return text;
}

void ConfiguratorTest::SetUp() {
    // The configurator reports its progress to the status segment, under
    // the installer's lock file in /tmp: the test gets System V IPC and a
    // /tmp of its own, never the machine's.
    if (::unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0) GTEST_SKIP() << "needs private IPC and mount namespaces";
    // A new mount namespace can still share mount events with its parent. Making every mount
    // private first keeps the tmpfs below from appearing on the machine's /tmp.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !testsupport::mount_tmpfs("/tmp", "mode=1777"))
        GTEST_SKIP() << "needs a private /tmp";
    Log::file_level = 3;
    // Both places get the same "d", so the tree's date and the source manager's date agree.
    if (dated_) {
        tree.updating("VC_EXTRACTED_PORTS_DATE: d\n");
        run.sources.portsDate = "d";
    }
    setenv("PORTSDIR", tree.dir.c_str(), 1);
    Options::instance().workMode = Options::wm_command;
    configurator = run.make();
    // Must follow run.make(), so that whatever the construction called or logged is not counted as
    // the test's own.
    standins.clearCalls();
    takeLog();
}

} // namespace ports
