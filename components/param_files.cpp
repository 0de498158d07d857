// The operator's settings file ".velocamp/options.ini" and the export files
// the products read during their set-up. Every file is written whole to a
// temporary file beside it and renamed into place, so a failure never
// leaves a cut-off file and the old one stays.
#include "components/param_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "catalogue/build.h"
#include "catalogue/release.h"
#include "common/checked_pointer"
#include "common/error.h"
#include "common/error_flags.h"
#include "common/log.h"
#include "components/param.h"
#include "components/param_types.h"
#include "components/vc_component.h"
#include "messages/messages.h"
#include "sources/source_trust.h"
#include "system/fileops.h"
#include "system/path_parts.h"
#include "system/package_locks.h"
#include "system/utils.h"

namespace {

const char settings_file[] = ".velocamp/options.ini";

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t previous;
};

mode_t current_umask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

VcComponent& first_owner(const Param& param) {
    if (param.getOwners().empty() || !param.getOwners().front()) throw null_pointer_error(__LINE__);
    return *param.getOwners().front();
}

struct WriteFailure {
    const char* key;  // the catalogue text that reports it
    int err;
};

// Writes the text to a new file in the folder open as `dir` and renames it
// over its entry `name`; the new file has `mode`. Nothing is opened through
// a symbolic link. On failure the temporary file is removed, the entry is
// untouched and the failure is returned.
bool replace_file_at(int dir, const std::string& name, const std::string& text, mode_t mode,
                     WriteFailure& failure) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::minstd_rand pick(std::random_device{}());
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = "." + name + ".";
        for (int i = 0; i < 6; ++i) temp += letters[pick() % (sizeof letters - 1)];
        fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        failure = WriteFailure{"err_filewrite1", errno};
        return false;
    }
    auto fail = [&](int err) {
        failure = WriteFailure{"err_filewrite2", err};
        ::unlinkat(dir, temp.c_str(), 0);
        return false;
    };
    if (::fchmod(fd, mode) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (fileops::write_all(fd, text.data(), text.size()) != 0 || ::fsync(fd) != 0) {
        const int err = errno ? errno : EIO;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail(errno);
    return true;
}

// The folder of the absolute `path` ("/" for a file at the root).
std::string folder_of(const std::string& path) {
    const std::string folder = fileops::dir_part(path);
    return folder.empty() ? std::string("/") : folder;
}

// The same in the folder of `path`, opened as its path names it.
bool replace_file(const std::string& path, const std::string& text, mode_t mode, WriteFailure& failure) {
    const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        failure = WriteFailure{"err_filewrite1", errno};
        return false;
    }
    const bool written = replace_file_at(dir, fileops::file_part(path), text, mode, failure);
    ::close(dir);
    return written;
}

// The folder of an export file, open for its write and its removal.
class ExportFolder {
public:
    ExportFolder() = default;
    ~ExportFolder() {
        for (const Level& level : levels) ::close(level.fd);
    }
    ExportFolder(const ExportFolder&) = delete;
    ExportFolder& operator=(const ExportFolder&) = delete;

    // Opens the folder of the absolute `path` as the path is written, one
    // level at a time from /, each folder opened without following a link
    // and judged as it was opened: it must be root's and writable by no one
    // else (or sticky), so that nobody else can move a folder that passed
    // and what was judged is what the file is written in and removed from.
    // A symbolic link on the way is root's own choice only where it is
    // root's and its folder no one else may write: it is followed and where
    // it leads judged the same way. Any other link is refused, whatever it
    // leads to. False with `unsafe` set ("place: why") where a level does
    // not pass, or with `err` where the folder cannot be opened.
    bool open(const std::string& path) {
        name = fileops::file_part(path);
        if (name.empty() || name == "." || name == "..") {
            err = EISDIR;
            return false;
        }
        std::vector<std::string> parts;  // still to walk, the next one last
        push_parts(parts, folder_of(path));
        if (!enter("/", ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) return false;
        int links = 0;
        while (!parts.empty()) {
            const std::string part = parts.back();
            parts.pop_back();
            if (part == "..") {
                if (levels.size() > 1) {
                    ::close(levels.back().fd);
                    levels.pop_back();
                }
                continue;
            }
            const std::string here = place(part);
            struct stat st;
            if (::fstatat(levels.back().fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                err = errno;
                return false;
            }
            if (!S_ISLNK(st.st_mode)) {
                if (!enter(here, ::openat(levels.back().fd, part.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))
                    return false;
                continue;
            }
            struct stat folder;
            if (st.st_uid != 0) {
                unsafe = here + ": a symbolic link not owned by root";
                return false;
            }
            if (::fstat(levels.back().fd, &folder) != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH))) {
                unsafe = here + ": a symbolic link in a folder others may write";
                return false;
            }
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t length = ::readlinkat(levels.back().fd, part.c_str(), target.data(), PATH_MAX);
            if (length < 0 || ++links > 40) {
                err = length < 0 ? errno : ELOOP;
                return false;
            }
            const std::string to(target.data(), static_cast<std::size_t>(length));
            if (!to.empty() && to[0] == '/') {
                while (levels.size() > 1) {
                    ::close(levels.back().fd);
                    levels.pop_back();
                }
            }
            push_parts(parts, to);
        }
        fd = levels.back().fd;
        return true;
    }

    int fd = -1;
    std::string name;
    int err = 0;
    std::string unsafe;

private:
    // One folder of the walk: where it is, open.
    struct Level {
        std::string path;
        int fd;
    };

    // The parts of `text` pushed so that its first part is walked next.
    static void push_parts(std::vector<std::string>& parts, const std::string& text) {
        const std::vector<std::string> found = fileops::path_parts(text);
        parts.insert(parts.end(), found.rbegin(), found.rend());
    }

    // The entry `part` of the folder the walk is in.
    std::string place(const std::string& part) const {
        const std::string& at = levels.back().path;
        return (at == "/" ? at : at + "/") + part;
    }

    // Takes the folder opened as `opened` as the next level once it passes.
    bool enter(const std::string& here, int opened) {
        if (opened < 0) {
            err = errno;
            return false;
        }
        levels.push_back(Level{here, opened});
        struct stat st;
        if (::fstat(opened, &st) != 0) {
            err = errno;
            return false;
        }
        if (st.st_uid != 0)
            unsafe = here + ": not owned by root";
        else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            unsafe = here + ": writable by group or others, and not sticky";
        return unsafe.empty();
    }

    std::vector<Level> levels;
};

std::string failure_text(const WriteFailure& failure, const std::string& path) {
    return (message_format(failure.key) % path % std::strerror(failure.err)).str();
}

// The record of exports: path -> the release and identity of the file an
// export wrote there. A line is "<release> <device> <inode> <change time>
// <nanoseconds> <path>"; a path that holds a line break is never recorded.
struct Recorded {
    std::string release;
    ParamManager::FileIdentity identity;
};

std::map<std::string, Recorded> read_record() {
    std::map<std::string, Recorded> record;
    // Whoever may change the record could have root replace any file.
    for (const std::string& line :
         SourceTrust::root_only_lines(exported_settings_record, "The record of exported settings")) {
        std::istringstream in(line);
        Recorded entry;
        ParamManager::FileIdentity& id = entry.identity;
        if (!(in >> entry.release >> id.device >> id.inode >> id.changed >> id.changedNanoseconds) ||
            in.get() != ' ')
            continue;
        std::string path;
        std::getline(in, path);
        if (!path.empty()) record[path] = entry;
    }
    return record;
}

// A failure only warns: a file left out of the record is refused by a later
// export, never replaced.
void write_record(const std::map<std::string, Recorded>& record) {
    try {
        std::string text;
        for (const auto& entry : record) {
            const ParamManager::FileIdentity& id = entry.second.identity;
            text += entry.second.release + " " + std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
                    std::to_string(id.changed) + " " + std::to_string(id.changedNanoseconds) + " " + entry.first +
                    "\n";
        }
        if (text.empty()) {
            if (::unlink(exported_settings_record.c_str()) != 0 && errno != ENOENT)
                Log(0) << "ERROR: the record of exported settings " << exported_settings_record
                       << " cannot be removed: " << std::strerror(errno) << "\n";
            return;
        }
        fileops::create_directory(fileops::dir_part(exported_settings_record));
        fileops::write_private_file(exported_settings_record, text);
    } catch (const error& e) {
        Log(0) << "ERROR: the record of exported settings " << exported_settings_record
               << " cannot be written: " << e.message();
    }
}

bool recordable(const std::string& text) {
    return !text.empty() && text.find_first_of(" \n\r") == std::string::npos;
}

} // namespace

std::string exported_settings_record = "/var/cache/quorvance_installer/exported-settings";

bool saveable_product_id(const std::string& product) {
    if (product.empty()) return false;
    for (char c : product) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '[' || c == ']' || is_blank(c) || b < 0x20 || b == 0x7f) return false;
    }
    return true;
}

bool saveable_setting_id(const std::string& id) {
    if (id.empty()) return false;
    for (std::string::size_type i = 0; i < id.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(id[i]);
        const bool word = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
        if (!word && !(i > 0 && b == '-')) return false;
    }
    return true;
}

std::map<std::string, std::string> carriedSections(const std::string& text, const std::vector<std::string>& loaded) {
    std::map<std::string, std::string> carried;
    std::istringstream in(text);
    std::string line;
    std::string product;
    while (std::getline(in, line)) {
        std::string::size_type pos = 0;
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        if (pos == line.size()) continue;
        if (line[pos] == '[') {
            const std::string::size_type close = line.find(']', pos);
            if (close == std::string::npos) break;  // the reader stops here too
            product.clear();
            for (std::string::size_type i = pos + 1; i < close; ++i)
                if (!is_blank(line[i])) product += line[i];
            continue;
        }
        if (product.empty()) continue;  // no reader takes lines before a section
        // Comments are not carried.
        if (line[pos] == '#') continue;
        if (std::find(loaded.begin(), loaded.end(), product) != loaded.end()) continue;
        carried[product] += line + "\n";
    }
    return carried;
}

void ParamManager::ParamFileSaver::visit(boost::shared_ptr<Param> param) {
    if (dynamic_cast<const ParamStatic*>(param.get()) || dynamic_cast<const ParamHidden*>(param.get())) return;
    if (!param->Param::isSet() || param->getBehaviour() != Param::behaviour_regular) return;
    const std::string product = first_owner(*param).getProductName();
    if (product.empty()) {
        Log(0) << "ERROR: ParamManager: param " << param->getId() << " without product ID\n";
        return;
    }
    if (!saveable_product_id(product)) {
        Log(0) << "ERROR: ParamManager: param " << param->getId() << " of product " << quote_value(product)
               << " not saved: the settings file cannot hold that product ID\n";
        return;
    }
    if (!saveable_setting_id(param->getId())) {
        Log(0) << "ERROR: ParamManager: param " << quote_value(param->getId())
               << " not saved: the settings file cannot hold that ID\n";
        return;
    }
    sections[product].push_back(param);
}

ParamManager::ParamFileSaver::~ParamFileSaver() {
    if (sections.empty() && carried.empty()) {
        Log(3) << "ParamManager::ParamFileSaver::~ParamFileSaver: nothing to dump\n";
        return;
    }
    std::map<std::string, std::string> bodies = carried;
    for (const auto& section : sections) {
        std::string& body = bodies[section.first];
        body.clear();
        for (const boost::shared_ptr<Param>& param : section.second)
            body += param->getId() + "=" + quote_value(param->getValue()) + "\n";
    }
    for (const auto& body : bodies) out << "[" << body.first << "]\n" << body.second << "\n\n\n";
}

void ParamManager::save() {
    const std::string path = get_home_dir() + "/" + settings_file;
    const std::string dir = fileops::dir_part(path);
    UmaskGuard mask(077);

    if (fileops::exists(dir)) {
        if (!fileops::is_directory(dir)) {
            Log(0) << "ERROR: path " << dir << " exists, but it is not directory\n";
            return;
        }
    } else if (!fileops::create_directory(dir)) {
        Log(0) << "ERROR: " << (message_format("err_mkdir") % dir % std::strerror(EEXIST)).str() << "\n";
        return;
    }

    // The sections of the products this run did not load stay as they are.
    std::vector<std::string> loaded;
    for (const boost::shared_ptr<Param>& param : params)
        for (const boost::shared_ptr<VcComponent>& owner : param->getOwners())
            if (owner) loaded.push_back(owner->getProductName());
    std::string old;
    if (fileops::present(path)) {
        std::ifstream in(path.c_str(), std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        if (!in || in.bad()) {
            const int err = errno;
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << message_format("err_fileread2") % path % std::strerror(err);
        }
        old = text.str();
    }

    std::ostringstream text;
    {
        ParamFileSaver saver(text);
        saver.carried = carriedSections(old, loaded);
        accept(saver, boost::shared_ptr<Param>(), true);
    }

    WriteFailure failure{nullptr, 0};
    if (!replace_file(path, text.str(), 0600, failure)) {
        if (failure.key == std::string("err_filewrite1"))
            Log(0) << "ERROR: " << (message_format("err_file_create") % settings_file).str() << ": "
                   << std::strerror(failure.err) << "\n";
        else
            Log(0) << "ERROR: " << failure_text(failure, path) << "\n";
    }
}

ParamManager::ParamFileExport::file_t::file_t(const std::string& product, const std::string& release_,
                                              const std::string& path_)
    : products(1, product), release(release_), path(path_), refused(false), secret(false) {
    if (!path.empty() && path[0] != '/') {
        Log(0) << "ERROR: can't write settings to the relative path " << path << "\n";
        refused = true;
    }
    Log(3) << "DEBUG: ParamManager::ParamFileExport::file_t::file_t create " << path << "\n";
}

ParamManager::ParamFileExport::file_t::~file_t() {
    Log(3) << "ParamManager::ParamFileExport::file_t::~file_t: o = " << path << "\n";
}

void ParamManager::ParamFileExport::visit(boost::shared_ptr<Param> param) {
    if (!param->Param::isSet()) return;
    VcComponent& owner = first_owner(*param);
    const std::string product = owner.getProductName();

    boost::shared_ptr<file_t> file;
    for (const boost::shared_ptr<file_t>& f : files)
        if (std::find(f->products.begin(), f->products.end(), product) != f->products.end()) file = f;
    if (!file) {
        // The first component of a product the walk meets names the path;
        // products on one path share its file, their lines in walk order.
        const boost::shared_ptr<Build> build = owner.getBuild();
        if (!build) throw null_pointer_error(__LINE__);
        const std::string& path = build->parameters_file;
        for (const boost::shared_ptr<file_t>& f : files) {
            if (!path.empty() && f->path == path) {
                f->products.push_back(product);
                file = f;
            }
        }
        if (!file) {
            const boost::shared_ptr<Release> release = build->getRelease();
            file.reset(new file_t(product, release ? release->id : product, path));
            files.push_back(file);
        }
    }

    const std::string quoted = quote_value(param->getValue());
    Log(3) << "DEBUG: export to file param " << param->getId() << "=" << loggable_param_value(*param, quoted)
           << "\n file " << file->path << "\n";
    if (file->refused || file->path.empty()) return;
    file->content += param->getId() + "=" + quoted + "\n";
    if (dynamic_cast<const ParamPassword*>(param.get()) || param->getBehaviour() == Param::behaviour_secure)
        file->secret = true;
}

void ParamManager::exportToFiles() {
    ParamFileExport exporter;
    accept(exporter, boost::shared_ptr<Param>(), true);

    std::vector<boost::shared_ptr<ParamFileExport::file_t>> written;
    for (const boost::shared_ptr<ParamFileExport::file_t>& file : exporter.files)
        if (!file->refused && !file->path.empty() && !file->content.empty()) written.push_back(file);
    if (written.empty()) return;

    // The build descriptions name the files root writes.
    SourceTrust::requireAuthenticated("the settings are not exported to the files its build descriptions name",
                                      "the settings are exported to the files its build descriptions name");
    std::map<std::string, Recorded> record = read_record();
    // Nothing is written unless every file may be: below root's own
    // folders, where none is or over one an export wrote.
    std::vector<std::unique_ptr<ExportFolder>> folders;
    for (const boost::shared_ptr<ParamFileExport::file_t>& file : written) {
        folders.emplace_back(new ExportFolder);
        ExportFolder& folder = *folders.back();
        if (!folder.open(file->path)) {
            if (folder.unsafe.empty()) continue;  // no folder there (the write tells it)
            error refused(class_system, rep_none, sys_stable, supp_none);
            refused.flags.insert(error_flags::own_remedy);
            throw refused << (message_format("err_export_folder_unsafe") % file->products.front() % file->path %
                              folder.unsafe)
                                 .str();
        }
        struct stat st;
        if (::fstatat(folder.fd, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // nothing there
        const auto mine = exportedIdentity.find(file->path);
        const auto recorded = record.find(file->path);
        if (S_ISREG(st.st_mode) && ((mine != exportedIdentity.end() && mine->second == identity_of(st)) ||
                                    (recorded != record.end() && recorded->second.release == file->release &&
                                     recorded->second.identity == identity_of(st))))
            continue;
        throw error(class_system, rep_none, sys_stable, supp_none)
            << "The settings of " + file->products.front() + " are not exported: the file " + file->path +
                   " that its build description names for them exists and no export of " + file->release +
                   " wrote it, so it is left as it is. If it is of no use, remove it and run the installer again.";
    }

    const mode_t plain = 0666 & ~current_umask();
    for (std::size_t i = 0; i < written.size(); ++i) {
        const ParamFileExport::file_t& file = *written[i];
        const ExportFolder& folder = *folders[i];
        WriteFailure failure{nullptr, 0};
        if (folder.fd < 0)
            failure = WriteFailure{"err_filewrite1", folder.err};
        else
            replace_file_at(folder.fd, folder.name, file.content, file.secret ? 0600 : plain, failure);
        if (failure.key) {
            Log(0) << "ERROR: " << failure_text(failure, file.path) << "\n";
            continue;
        }
        if (std::find(exportedFiles.begin(), exportedFiles.end(), file.path) == exportedFiles.end())
            exportedFiles.push_back(file.path);
        struct stat st;
        if (::fstatat(folder.fd, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            exportedIdentity.erase(file.path);
            record.erase(file.path);
            continue;
        }
        exportedIdentity[file.path] = identity_of(st);
        if (recordable(file.release) && file.path.find_first_of("\n\r") == std::string::npos)
            record[file.path] = Recorded{file.release, identity_of(st)};
        else
            record.erase(file.path);
    }
    write_record(record);
}

ParamManager::FileIdentity ParamManager::identity_of(const struct stat& st) {
    return FileIdentity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                        static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)};
}

namespace {

// What became of an export file at its removal.
enum class Removal {
    removed,
    gone,      // nothing there, or no folder
    replaced,  // another file is there: it is kept
    refused,   // a level of its path does not pass (`why`): nothing there is touched
    failed,    // it stays, to be removed later (`why`)
};

// Removes the export file at `path` when it is still the very file that
// `identity` tells, through its folder opened as for the write (null: any
// file there is another).
Removal remove_export(const std::string& path, const ParamManager::FileIdentity* identity, std::string& why) {
    ExportFolder folder;
    if (!folder.open(path)) {
        if (!folder.unsafe.empty()) {
            why = folder.unsafe;
            return Removal::refused;
        }
        if (folder.err == ENOENT) return Removal::gone;
        why = std::strerror(folder.err);
        return Removal::failed;
    }
    struct stat st;
    if (::fstatat(folder.fd, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Removal::gone;
        why = std::strerror(errno);
        return Removal::failed;
    }
    if (!identity || !S_ISREG(st.st_mode) || !(*identity == ParamManager::identity_of(st))) return Removal::replaced;
    if (::unlinkat(folder.fd, folder.name.c_str(), 0) != 0) {
        if (errno == ENOENT) return Removal::gone;
        why = std::strerror(errno);
        return Removal::failed;
    }
    return Removal::removed;
}

} // namespace

void ParamManager::removeExportedFiles() {
    if (exportedFiles.empty()) return;
    // What is removed, or no longer the file written, leaves the record;
    // what cannot be removed now stays in it for the next run. The run's
    // outcome stands either way: a file it leaves is told beside it.
    std::vector<std::string> done;
    for (const std::string& path : exportedFiles) {
        const auto identity = exportedIdentity.find(path);
        std::string why;
        switch (remove_export(path, identity == exportedIdentity.end() ? nullptr : &identity->second, why)) {
        case Removal::replaced:
            Log(0) << (message_format("warn_export_kept") % path).str() << "\n";
            done.push_back(path);
            break;
        case Removal::refused:
            Log(0) << (message_format("warn_export_left_unsafe") % path % why).str() << "\n";
            break;
        case Removal::failed:
            Log(0) << (message_format("warn_export_not_removed") % path % why).str() << "\n";
            break;
        default:
            done.push_back(path);
        }
    }
    try {
        std::map<std::string, Recorded> record = read_record();
        const std::size_t before = record.size();
        for (const std::string& path : done) record.erase(path);
        if (record.size() != before) write_record(record);
    } catch (const error& e) {
        Log(0) << "ERROR: the record of exported settings " << exported_settings_record
               << " cannot be read: " << e.message();
    }
}

void remove_exports_left() {
    std::map<std::string, Recorded> record;
    try {
        record = read_record();
    } catch (const error& e) {
        Log(1) << "The record of exported settings " << exported_settings_record << " cannot be read: " << e.message();
        return;
    }
    if (record.empty()) return;
    // A package tool that the killed run started may still read its
    // settings (a package's script): they are taken back once it has gone.
    const package_locks::tool working = package_locks::at_work();
    if (working.killed_runs) {
        Log(1) << "The settings files that the installer's run that was killed exported stay while " << working.name
               << " (process " << working.pid << "), which that run started, works\n";
        return;
    }
    const std::size_t before = record.size();
    for (auto entry = record.begin(); entry != record.end();) {
        std::string why;
        switch (remove_export(entry->first, &entry->second.identity, why)) {
        case Removal::refused:
            Log(1) << "The settings file " << entry->first << " that a run which was killed exported is not "
                   << "removed: another user may put another folder in the place of one on its way (" << why
                   << "), so nothing there is touched\n";
            ++entry;
            continue;
        case Removal::failed:
            Log(1) << "The settings file " << entry->first << " that a run which was killed exported cannot be "
                   << "removed: " << why << "\n";
            ++entry;
            continue;
        case Removal::replaced:
            Log(1) << "The settings file " << entry->first << " that a run which was killed exported was replaced "
                   << "since: the file there is kept\n";
            break;
        case Removal::removed:
            Log(1) << "Removed the settings file " << entry->first << " that a run which was killed exported\n";
            break;
        case Removal::gone:
            break;
        }
        entry = record.erase(entry);
    }
    if (record.size() != before) write_record(record);
}
