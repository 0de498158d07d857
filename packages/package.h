#ifndef QV_PACKAGES_PACKAGE_H
#define QV_PACKAGES_PACKAGE_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/checked_pointer"
#include "packages/dependency.h"
#include "packages/dependency_file.h"
#include "packages/interned_string.h"
#include "packages/package_arena.h"
#include "packages/version.h"

class DebVersion;
class PackageArena;
class RepositorySource;
class TiXmlElement;

// The record of one package of any origin: a product build's package, an
// operating-system package of a repository or update source, an installed
// package, a package file of a local directory, or a dummy of the resolver.
// A record owns its version and the dependencies of its four lists; it does
// not own its source. Subclasses per package file format only replace the
// reading of the package file (readInfo).
class Package {
public:
    // The kind of a record, stored as its character code:
    //   'n' not classified yet   'b' build package   't' thirdparty package
    //   'u' update package       's' installed       'd' dummy
    //   'z' marked for removal from the repository
    typedef std::int32_t type_t;

    // Both intern the name; kind 'n', empty architecture, empty lists.
    Package(const std::string& name, const std::string& version);
    // Takes the version object over (of any Version class).
    Package(const std::string& name, Version* version);
    virtual ~Package();
    QV_ARENA_ALLOCATION
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // Throws the null-pointer internal error when the record has no version.
    virtual Version* getVersion() const;
    // One of the provides, in list order, matches the dependency. The
    // self-provide is not consulted (Dependency::isSatisfiedBy counts it).
    virtual bool provides(const Dependency* dependency) const;
    // Fills the record from its package file; the base record cannot.
    virtual void readInfo();
    // A text beginning with '/' gives a DependencyFile, any other a
    // DependencyLogical; this record is the master, the caller the owner.
    virtual Dependency* createDependency(const std::string& text);

    InternedString getName() const { return name_; }
    type_t getType() const { return type_; }
    void setType(type_t type) { type_ = type; }
    InternedString getArch() const { return arch_; }
    // The empty text becomes "noarch".
    void setArch(const std::string& arch);
    std::int32_t getBuildTime() const { return buildTime_; }
    void setBuildTime(std::int32_t seconds) { buildTime_ = seconds; }
    std::int32_t getSize() const { return size_; }
    std::int32_t getFileTime() const { return fileTime_; }
    void setFileTime(std::int32_t seconds) { fileTime_ = seconds; }
    // All 16 bytes zero: no digest known.
    const DependencyFile::md5rep_t& getMD5() const { return md5_; }
    // Null or empty: no digest; else 32 hex digits, or 64 of which the first
    // 32 count. Any other length, or a non-hex digit, throws; the digest
    // held before then stays.
    void setMD5(const char* text);
    // The digest as 32 lower-case hex digits (32 zeros when none is known).
    std::string getMD5String() const { return md5ToText(md5_.bytes); }
    // The arena that keeps what must outlive the record (its self-provide)
    // and lends it shared dependency versions; null for a free-standing
    // record. The arena must outlive the record.
    PackageArena* getArena() const { return arena_; }
    void setArena(PackageArena* arena) { arena_ = arena; }
    const RepositorySource* getSource() const { return source_; }
    void setSource(const RepositorySource* source) { source_ = source; }
    // Counts up from 1 in the order records are made in this process: the
    // stable order of packages wherever no list gives one.
    std::uint64_t getSerial() const { return serial_; }
    void setFileName(const std::string& fileName) { fileName_ = fileName; }
    // When no file name was set: name-[epoch:]version, stored from then on.
    const std::string& getFileName() const;
    // The first of the name, the file name (when one was set) and the
    // obsoleted names that begins with '-', which a package tool would take
    // for an option; empty when none does.
    std::string optionLikeField() const;

    // The entry at that index, or null at or past the end.
    Dependency* getRequire(unsigned i) const { return at(requires_, i); }
    Dependency* getProvide(unsigned i) const { return at(provides_, i); }
    Dependency* getConflict(unsigned i) const { return at(conflicts_, i); }
    Dependency* getObsolete(unsigned i) const { return at(obsoletes_, i); }

    // A null or empty text adds nothing; addRequire also skips "rpmlib(".
    void addRequire(const char* text);
    void addProvide(const char* text);
    void addConflict(const char* text);
    void addObsolete(const char* text);
    // Appends a ready dependency to the provides and takes it over.
    void addProvideDependency(Dependency* provide) { provides_.push_back(provide); }
    // Takes the entry out of the requires without destroying it and returns
    // it, the caller's now; an index at or past the end does nothing and
    // returns null.
    Dependency* removeRequire(unsigned i);

    // name[-version][.arch]
    std::ostream& print(std::ostream& out) const;
    // "name = version", made on first request; not in the provides. Other
    // records' resolver lists may hold it, so it belongs to the record's
    // arena (the process-wide one for a record without one).
    Dependency* getSelfProvide() const;
    // A bare requirement on "kernel" is satisfied by a provide or by the
    // self-provide.
    bool providesKernel() const;
    // One of the requires has a resolver offered by the given package.
    bool dependsOn(const Package* other) const;

    // Made by the package factory and the package-cache format.
    static Package* create(const std::string& name, const std::string& version, const std::string& fileName);
    // A `package` element of a build description (kind 'n').
    static Package* createFromXml(const TiXmlElement* element);
    // One record; with an arena, the record and its dependencies use it.
    static Package* createFromCache(FILE* in, int* lineCounter, PackageArena* arena = nullptr);
    // Writes one record and flushes. A record with a value holding a
    // control character (a line break would start a forged field) or one
    // that would read back otherwise is refused: logged, nothing written.
    // A failed write throws.
    void dumpToCache(FILE* out, const char* fileName = nullptr) const;
    // True when the record text reads back as this package with the file name.
    bool readsBackAs(const std::string& record, const std::string& file) const;
    void setSize(const std::string& text);
    void setBuildTime(const std::string& text);
    void readFileInfo();

protected:
    // The order of the fields leaves no holes: a repository holds tens of
    // thousands of records.
    InternedString name_;
    checked_autoclean_pointer<Version> version_;
    InternedString arch_;
    type_t type_;
    bool adopted_;  // owned by arena_ (PackageArena::adoptRecord)
    std::int32_t buildTime_;
    DependencyFile::md5rep_t md5_;
    std::int32_t fileTime_;
    std::int32_t size_;
    mutable std::string fileName_;
    DependencyList requires_;
    DependencyList provides_;
    DependencyList conflicts_;
    DependencyList obsoletes_;
    const RepositorySource* source_;
    mutable Dependency* selfProvide_;
    std::uint64_t serial_;
    PackageArena* arena_;

private:
    friend class PackageArena;
    static Dependency* at(const DependencyList& list, unsigned i) {
        return i < list.size() ? list[i] : nullptr;
    }
    void add(DependencyList& list, const char* text);
};

inline std::ostream& operator<<(std::ostream& out, const Package& p) {
    return p.print(out);
}

// The package file formats; each reads its own files.

// A Debian package; its version is always a DebVersion.
class DebPackage : public Package {
public:
    DebPackage(const std::string& name, DebVersion* version);
    ~DebPackage() override;
    void readInfo() override;
};

// An .rpm file, read through librpm.
class RPMPackage : public Package {
public:
    RPMPackage(const std::string& name, const std::string& version);
    // Takes the version object over.
    RPMPackage(const std::string& name, Version* version);
    ~RPMPackage() override;
    void readInfo() override;
    // Reads the RPM library's configuration once per process.
    static void initRpmLibrary();
};

// A FreeBSD port or package.
class PkgPackage : public Package {
public:
    PkgPackage(const std::string& name, const std::string& version);
    ~PkgPackage() override;
    void readInfo() override;

    // The root of the ports tree; it must be a directory.
    void setPortDir(const std::string& dir);
    // Writes the port's options file; option name -> "on" or "off".
    void writeOptions(const std::map<std::string, std::string>& options);
    const std::string& getOptionsFile() const { return optionsFile; }
    const std::string& getPkgName() const { return pkgName; }

private:
    void readPortVersion(const std::string& origin);
    void readPortTime(const std::string& origin);

    std::string optionsFile;  // OPTIONSFILE as make reports it
    std::string pkgName;      // PKGNAME as make reports it
    std::string portsDir;     // root of the ports tree
};

// A standard ".sh" package.
class StdPackage : public Package {
public:
    StdPackage(const std::string& name, const std::string& version);
    // Takes the version object over.
    StdPackage(const std::string& name, Version* version);
    ~StdPackage() override;
    void readInfo() override;
};

#endif
