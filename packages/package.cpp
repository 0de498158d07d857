/*
 * Holds one package's identity, digest and dependency lists, and answers questions about what it
 * provides and needs. Text passes through createDependency, which chooses the kind of dependency,
 * and the add methods append the result to a list whose entries the destructor deletes. The file
 * name and the self-provide are built on first request and then kept, even from const methods.
 * Neither these caches nor the serial counter is locked, so calls that fill them must not run
 * concurrently.
 */
#include "packages/package.h"

#include <cstring>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/package_arena.h"

namespace {
// Records are made by one thread at a time, as names are interned.
std::uint64_t lastSerial = 0;
} // namespace

Package::Package(const std::string& name, const std::string& version) : Package(name, new Version(version)) {}

Package::Package(const std::string& name, Version* version)
    : name_(name),
      arch_(),
      type_('n'),
      adopted_(false),
      buildTime_(0),
      md5_{},
      fileTime_(0),
      size_(0),
      source_(nullptr),
      selfProvide_(nullptr),
      serial_(++lastSerial),
      arena_(nullptr) {
    version_ = version;
}

Package::~Package() {
    // adopted_ may be true only while arena_ is set, as the pointer is used here without a check.
    if (adopted_) arena_->forgetRecord(this);
    // The lists own their entries, so a dependency must not sit in two of them or it would be
    // deleted twice.
    for (Dependency* d : requires_) delete d;
    for (Dependency* d : provides_) delete d;
    for (Dependency* d : conflicts_) delete d;
    for (Dependency* d : obsoletes_) delete d;
    // The version goes with its member; the self-provide stays with the
    // arena, as other packages' resolver lists may still hold it.
}

Version* Package::getVersion() const {
    return version_.operator->();
}

bool Package::provides(const Dependency* dependency) const {
    // The question is put to the argument, so its own kind decides what counts as a match; the
    // first hit ends the search.
    for (const Dependency* provide : provides_)
        if (dependency->matches(provide)) return true;
    return false;
}

void Package::readInfo() {
    throw error(not_given, rep_none, sys_stable, supp_need) << Messages::get("err_basepkg_noread");
}

Dependency* Package::createDependency(const std::string& text) {
    // "/bin/sh" becomes a file dependency with mode 0 and no digest; other text, even empty,
    // becomes a logical one. The caller owns the result.
    if (!text.empty() && text[0] == '/') return new DependencyFile(text, 0, "", this);
    return new DependencyLogical(text, this);
}

void Package::setArch(const std::string& arch) {
    // After this call the architecture is never empty, so print shows it; before the first call
    // print leaves it out.
    arch_ = arch.empty() ? "noarch" : arch;
}

void Package::setMD5(const char* text) {
    if (!text || !*text) {
        md5_ = DependencyFile::md5rep_t{};
        return;
    }
    const std::size_t length = std::strlen(text);
    if (length != 32 && length != 64) {
        throw error(class_internal, rep_none, sys_stable, supp_need)
            << "MD5 string size is not 32- " << length << ' ' << text;
    }
    // Read into a scratch digest, so that a bad digit leaves the old one.
    DependencyFile::md5rep_t digest{};
    for (int i = 0; i < 16; ++i)
        digest.bytes[i] = static_cast<unsigned char>(16 * hexDigitValue(text[2 * i]) + hexDigitValue(text[2 * i + 1]));
    md5_ = digest;
}

const std::string& Package::getFileName() const {
    // An empty string means not built yet. Once built, the name does not follow later changes to
    // the version.
    if (fileName_.empty()) {
        fileName_ = name_.str();
        fileName_ += '-';
        if (version_.get())
            fileName_ += version_.get()->getVersionString();
        else
            fileName_ += "(no version)";
    }
    return fileName_;
}

std::string Package::optionLikeField() const {
    const auto option_like = [](const std::string& text) { return !text.empty() && text[0] == '-'; };
    if (option_like(name_.str())) return name_.str();
    // Read directly, not through getFileName, so a file name that has not been built is empty and
    // passes.
    if (option_like(fileName_)) return fileName_;
    for (const Dependency* d : obsoletes_)
        if (d && option_like(d->getKey())) return d->getKey();
    return std::string();
}

void Package::add(DependencyList& list, const char* text) {
    if (!text || !*text) return;
    list.push_back(createDependency(text));
}

void Package::addRequire(const char* text) {
    // The null test comes before isRpmlib gets the text; add would make it too late.
    if (!text || !*text || Dependency::isRpmlib(text)) return;
    add(requires_, text);
}

void Package::addProvide(const char* text) {
    add(provides_, text);
}

void Package::addConflict(const char* text) {
    add(conflicts_, text);
}

void Package::addObsolete(const char* text) {
    add(obsoletes_, text);
}

Dependency* Package::removeRequire(unsigned i) {
    if (i >= requires_.size()) return nullptr;
    Dependency* removed = requires_[i];
    // Ownership passes to the caller, and later entries move down: after removing index 1, the old
    // index 2 is 1.
    requires_.erase(requires_.begin() + i);
    return removed;
}

std::ostream& Package::print(std::ostream& out) const {
    out << name_.c_str();
    if (version_.get()) out << '-' << version_.get()->toString();
    if (!arch_.empty()) out << '.' << arch_.c_str();
    return out;
}

Dependency* Package::getSelfProvide() const {
    if (!selfProvide_) {
        std::string text = name_.str();
        text += " = ";
        text += getVersion()->toString();
        Dependency* made = const_cast<Package*>(this)->createDependency(text);
        (arena_ ? *arena_ : PackageArena::process()).adopt(made);
        // Stored only after an arena has adopted it, since this class never deletes it.
        selfProvide_ = made;
    }
    return selfProvide_;
}

bool Package::providesKernel() const {
    DependencyLogical kernel("kernel", nullptr);
    return kernel.isSatisfiedBy(this);
}

bool Package::dependsOn(const Package* other) const {
    for (const Dependency* require : requires_)
        for (const Dependency* resolver : require->resolvers)
            if (resolver->master == other) return true;
    return false;
}
