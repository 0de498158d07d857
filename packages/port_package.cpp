#include "packages/package.h"

#include <cctype>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/version.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/utils.h"

namespace {

bool is_option_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

// A port origin is a directory inside the ports tree ("category/port"): an
// absolute one, or one climbing out with "..", would make the installer read
// and run the Makefile of any directory.
bool is_inside_tree(const std::string& origin) {
    if (origin.empty() || origin[0] == '/') return false;
    size_t start = 0;
    for (;;) {
        size_t slash = origin.find('/', start);
        if (origin.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0)
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

void check_origin(const std::string& origin) {
    if (!is_inside_tree(origin))
        throw error(1, 1, 1, 2) << "Unable to create FreeBSD port package from " << origin
                                << ": the origin is not a directory inside the ports tree.";
}

// A date of the "$FreeBSD:" line that the build time (seconds since 1970 in
// 32 bits) can hold.
bool plausible_date(int year, int month, int day, int hour, int minute, int second) {
    return year >= 1970 && year <= 2038 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 &&
           hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

} // namespace

PkgPackage::PkgPackage(const std::string& name, const std::string& version) : Package(name, version) {}

PkgPackage::~PkgPackage() {}

void PkgPackage::setPortDir(const std::string& dir) {
    if (!fileops::is_directory(dir))
        throw error(3, 1, 2, 3) << "PkgPackage: can't set directory " << dir << ": no such directory";
    portsDir = dir;
}

void PkgPackage::readInfo() {
    const std::string origin = fileName_;
    if (origin.empty()) throw QV_INTERNAL_ERROR();
    if (portsDir.empty())
        throw error(3, 1, 2, 3) << "Unable to create FreeBSD port package from " << origin << ": portsdir undefined.";
    check_origin(origin);
    readPortVersion(origin);
    readPortTime(origin);
}

void PkgPackage::readPortVersion(const std::string& origin) {
    check_origin(origin);
    const std::string port_dir = portsDir + "/" + origin;
    if (!fileops::is_directory(port_dir))
        throw error(1, 1, 1, 2) << boost::format(Messages::get("err_get_port_version")) % port_dir;
    if (!fileops::is_file(port_dir + "/Makefile"))
        throw error(1, 1, 1, 2) << boost::format(Messages::get("err_port_makefile")) % port_dir;

    const char* make_cmd = getenv("MAKE_CMD");
    const std::string make = make_cmd ? make_cmd : "make";
    // The directory comes from the ports tree and the catalogue: it is one
    // quoted word, so no name in it can change what the shell runs.
    std::vector<std::string> lines =
        getCommandOutput("cd " + shell_quote(port_dir) + " && " + make +
                             " -V PORTNAME -V PORTVERSION -V PORTREVISION -V PORTEPOCH -V OPTIONSFILE -V PKGNAME",
                         "");
    if (lines.size() < 6) throw error(4, 1, 1, 2) << boost::format(Messages::get("err_pkg_readinfo")) % port_dir;

    name_ = lines[0];
    const std::string& port_version = lines[1];
    const std::string& revision = lines[2];
    const std::string& epoch = lines[3];
    optionsFile = lines[4];
    pkgName = lines[5];

    std::string text;
    if (!epoch.empty() && epoch != "0") text = epoch + ":";
    text += port_version;
    if (!revision.empty()) text += "-" + revision;
    getVersion()->parse(text.c_str());
}

void PkgPackage::readPortTime(const std::string& origin) {
    check_origin(origin);
    const std::string makefile = portsDir + "/" + origin + "/Makefile";
    FILE* f = fopen(makefile.c_str(), "re");
    if (f == nullptr) throw error(4, 1, 1, 2) << boost::format(Messages::get("err_open_port_makefile")) % makefile;
    char line[4096];
    bool found = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "%*s $FreeBSD: %*s %*s %d/%d/%d %d:%d:%d %*s Exp $", &year, &month, &day, &hour, &minute,
                   &second) == 6) {
            found = true;
            break;
        }
    }
    fclose(f);
    // Numbers out of any calendar (a year of INT_MIN overflows the
    // conversion) count as no date.
    if (found && !plausible_date(year, month, day, hour, minute, second)) found = false;
    if (!found) {
        Log(1) << Messages::get("err_port_mtime") << makefile << std::endl;
        return;
    }
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    if (when < 0 || when > static_cast<time_t>(INT32_MAX)) {
        Log(1) << Messages::get("err_port_mtime") << makefile << std::endl;
        return;
    }
    setBuildTime(static_cast<int32_t>(when));
}

void PkgPackage::writeOptions(const std::map<std::string, std::string>& options) {
    if (optionsFile.empty()) {
        Log(0) << "Warning: can't write options for " << getName() << ": port_options_file not defined" << std::endl;
        return;
    }
    {
        Log log(2);
        log << "Write options for " << getName() << " ";
        for (const auto& o : options) log << " '" << o.first << "=" << o.second << "'";
        log << std::endl;
    }
    try {
        // The file is read by make: a name that is not one word of letters,
        // digits and underscores could add make directives. Every name and
        // value is checked before anything is made, so a refusal leaves the
        // old file as it was.
        for (const auto& o : options) {
            if (!is_option_name(o.first))
                throw error(1, 1, 1, 3) << boost::format(Messages::get("err_port_bad_option")) % o.first;
            if (o.second != "on" && o.second != "off")
                throw error(1, 1, 1, 3) << boost::format(Messages::get("err_port_bad_option")) % o.second;
        }
        const std::string dir = fileops::dir_part(optionsFile);
        if (!dir.empty()) fileops::create_directory(dir);

        // Written to a new file beside the old one and renamed over it when
        // complete: no link in the file's place is followed and a failure
        // leaves the old file whole.
        std::string temp_name = optionsFile + ".XXXXXX";
        std::vector<char> temp(temp_name.begin(), temp_name.end());
        temp.push_back('\0');
        int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0)
            throw error(4, 1, 1, 2) << boost::format(Messages::get("err_port_mk_options_file")) % optionsFile;
        temp_name = temp.data();
        struct stat old_st;
        mode_t mode = 0644;
        if (::lstat(optionsFile.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode)) mode = old_st.st_mode & 0777;
        FILE* f = ::fdopen(fd, "w");
        if (f == nullptr) {
            ::close(fd);
            ::unlink(temp_name.c_str());
            throw error(4, 1, 1, 2) << boost::format(Messages::get("err_port_mk_options_file")) % optionsFile;
        }
        fprintf(f, "# This file is auto-generated by Quorvance velocamp in the same format with 'make config' do.\n");
        fprintf(f, "# No user-servicable parts inside!\n");
        fprintf(f, "# Options for %s%s\n", getName().c_str(), getVersion()->version.c_str());
        fprintf(f, "_OPTIONS_READ=%s\n", pkgName.c_str());
        for (const auto& o : options)
            fprintf(f, "%s_%s=true\n", o.second == "on" ? "WITH" : "WITHOUT", o.first.c_str());
        bool failed = ::fchmod(fd, mode) != 0;
        if (fflush(f) != 0 || ferror(f) != 0 || ::fsync(fd) != 0) failed = true;
        if (fclose(f) != 0) failed = true;
        if (failed) {
            ::unlink(temp_name.c_str());
            throw error(4, 1, 1, 2) << boost::format(Messages::get("err_options_write")) % optionsFile;
        }
        if (::rename(temp_name.c_str(), optionsFile.c_str()) != 0) {
            ::unlink(temp_name.c_str());
            throw error(4, 1, 1, 2) << boost::format(Messages::get("err_port_mk_options_file")) % optionsFile;
        }
    } catch (error& e) {
        e.push_back(4, 1, 1, 2) << boost::format(Messages::get("err_port_mk_options")) % getFileName();
        throw;
    }
}
