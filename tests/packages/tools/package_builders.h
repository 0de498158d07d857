#ifndef QV_TESTS_PACKAGES_PACKAGE_BUILDERS_H
#define QV_TESTS_PACKAGES_PACKAGE_BUILDERS_H

// Builds real package files for the reader tests: Debian packages with
// dpkg-deb and RPM packages with rpmbuild, each inside a private temporary
// directory (rpmbuild gets its own _topdir, _dbpath and _tmppath there, so
// the machine's RPM database and /var/tmp are never touched).

#include <string>
#include <vector>

#include "system/utils.h"
#include "tests/support/test_support.h"

namespace testtools {


// Builds `<dir>/<file_name>` from a control text (written as DEBIAN/control
// unchanged) and a list of (path, content) payload files. Returns the path of
// the package, or "" when dpkg-deb failed (its output goes to `log`).
inline std::string build_deb(const std::string& dir, const std::string& file_name, const std::string& control,
                             const std::vector<std::pair<std::string, std::string>>& files = {},
                             std::string* log = nullptr) {
    std::string root = dir + "/debroot-" + file_name;
    testsupport::shell("rm -rf " + shell_quote(root) + " && mkdir -p " + shell_quote(root + "/DEBIAN"));
    testsupport::write_file(root + "/DEBIAN/control", control);
    for (const auto& f : files) {
        std::string path = root + "/" + f.first;
        testsupport::shell("mkdir -p " + shell_quote(path.substr(0, path.rfind('/'))));
        testsupport::write_file(path, f.second);
    }
    std::string out = dir + "/" + file_name;
    int status = 0;
    std::string text =
        testsupport::shell("dpkg-deb --root-owner-group --build " + shell_quote(root) + " " + shell_quote(out) + " 2>&1", &status);
    if (log) *log = text;
    return status == 0 ? out : std::string();
}

// What goes into a test RPM's spec file.
struct RpmSpec {
    std::string name = "qvtest";
    std::string version = "1.2";
    std::string release = "3";
    std::string epoch;  // empty: no Epoch line
    std::string arch = "noarch";
    std::vector<std::string> requires_;
    std::vector<std::string> provides;
    std::vector<std::string> conflicts;
    std::vector<std::string> obsoletes;
    // Payload: regular files (path, content), directories, symbolic links (path, target).
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> links;
    // Extra rpmbuild --define arguments, each "macro value".
    std::vector<std::string> defines;
};

// Builds the RPM described by `spec` under `dir` (MD5 file digests) and
// returns the path of the package, or "" when rpmbuild failed (its output
// goes to `log`).
inline std::string build_rpm(const std::string& dir, const RpmSpec& spec, std::string* log = nullptr) {
    std::string text;
    text += "Name: " + spec.name + "\nVersion: " + spec.version + "\nRelease: " + spec.release + "\n";
    if (!spec.epoch.empty()) text += "Epoch: " + spec.epoch + "\n";
    text += "Summary: test package\nLicense: MIT\n";
    if (spec.arch == "noarch") text += "BuildArch: noarch\n";
    for (const auto& r : spec.requires_) text += "Requires: " + r + "\n";
    for (const auto& r : spec.provides) text += "Provides: " + r + "\n";
    for (const auto& r : spec.conflicts) text += "Conflicts: " + r + "\n";
    for (const auto& r : spec.obsoletes) text += "Obsoletes: " + r + "\n";
    text += "%description\ntest package\n%install\n";
    // The build root is below the test's directory, which may hold spaces.
    for (const auto& d : spec.dirs) text += "mkdir -p \"%{buildroot}" + d + "\"\n";
    for (const auto& f : spec.files) {
        text += "mkdir -p \"$(dirname \"%{buildroot}" + f.first + "\")\"\n";
        text += "printf '%s' " + shell_quote(f.second) + " > \"%{buildroot}" + f.first + "\"\n";
    }
    for (const auto& l : spec.links) {
        text += "mkdir -p \"$(dirname \"%{buildroot}" + l.first + "\")\"\n";
        text += "ln -s " + shell_quote(l.second) + " \"%{buildroot}" + l.first + "\"\n";
    }
    text += "%files\n";
    for (const auto& d : spec.dirs) text += "%dir " + d + "\n";
    for (const auto& f : spec.files) text += f.first + "\n";
    for (const auto& l : spec.links) text += l.first + "\n";

    std::string top = dir + "/rpmtop-" + spec.name;
    std::string spec_file = dir + "/" + spec.name + ".spec";
    testsupport::write_file(spec_file, text);
    testsupport::mkdirs(top + "/tmp");
    // rpmbuild writes its build scripts to _tmppath (by default the
    // machine's /var/tmp) and runs them as "sh <script file>", split at
    // blanks: they go below the package's own directory instead, named
    // relative to it, since `dir` may hold blanks.
    std::string cmd = "cd " + shell_quote(top) + " && rpmbuild -bb --quiet --define " + shell_quote("_topdir " + top) +
                      " --define " + shell_quote("_dbpath " + dir + "/rpmdb") + " --define '_tmppath tmp'" +
                      " --define '_binary_filedigest_algorithm 1' --define '_build_id_links none'";
    for (const auto& d : spec.defines) cmd += " --define " + shell_quote(d);
    cmd += " " + shell_quote(spec_file) + " 2>&1";
    int status = 0;
    std::string out = testsupport::shell(cmd, &status);
    if (log) *log = out;
    if (status != 0) return "";
    std::string found = testsupport::shell("find " + shell_quote(top + "/RPMS") + " -name '*.rpm' | head -n 1");
    while (!found.empty() && (found.back() == '\n')) found.pop_back();
    return found;
}

// Signs the RPM in place with a key made for the purpose in a private
// GnuPG home under `dir` (the key is in no RPM database). Returns false when
// signing failed (output in `log`). The key's agent is stopped afterwards.
inline bool sign_rpm(const std::string& dir, const std::string& file, std::string* log = nullptr) {
    std::string home = dir + "/gnupg";
    std::string env = "GNUPGHOME=" + shell_quote(home) + " ";
    std::string cmd = "mkdir -p -m 700 " + shell_quote(home) + " && " + env +
                      "gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key "
                      "'QV Test <qv@example.invalid>' rsa2048 sign never && " +
                      env + "rpmsign --addsign --define '_gpg_name QV Test' --define " + shell_quote("_gpg_path " + home) +
                      " --define '__gpg /usr/bin/gpg' --define " + shell_quote("_dbpath " + dir + "/rpmdb") + " " +
                      shell_quote(file) + " 2>&1";
    int status = 0;
    std::string out = testsupport::shell(cmd + " 2>&1", &status);
    testsupport::shell(env + "gpgconf --kill gpg-agent >/dev/null 2>&1");
    if (log) *log = out;
    return status == 0;
}

} // namespace testtools

#endif
