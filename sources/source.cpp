/*
 * Ties a source to its repository and drives its loading. Control runs from getFull through
 * getBrief to the hooks of the derived class, and each flag is set after its hook returns. The
 * repository pointer guards the rest: once repositoryGone has cleared it, neither the drop nor the
 * destructor reaches for the repository.
 */
#include "sources/source.h"

#include "packages/package.h"

Source::Source(Repository* r) : repository(r), briefLoaded(false), fullLoaded(false), priority(500) {
    repository->registerSource(this);
}

Source::~Source() {
    if (!repository) return;
    repository->unregisterSource(this);
    dropPackages();
}

void Source::repositoryGone(const Repository* gone) {
    if (repository == gone) repository = nullptr;
}

void Source::downloadPackage(Package*) const {}

bool Source::needDownload() const {
    return false;
}

void Source::putId(std::ostream& out) const {
    out << "Package_source_" << static_cast<const void*>(this);
}

void Source::getBrief() {
    if (briefLoaded) return;
    doGetBrief();
    briefLoaded = true;
}

void Source::getFull() {
    if (!briefLoaded) getBrief();
    if (fullLoaded) return;
    doGetFull();
    fullLoaded = true;
}

void Source::readAgain() {
    dropPackages();
    briefLoaded = false;
    fullLoaded = false;
    if (repository) repository->invalidateCaches();
    getBrief();
}

void Source::dropPackages() {
    if (!repository) return;
    const RepositorySource* self = this;
    // Packages are only marked inside the loop; the purge waits until the walk over the list is
    // over.
    for (Package* p : repository->pkgList)
        if (p->getSource() != nullptr && p->getSource() == self) p->setType('z');
    repository->purgeMarkedPackages();
}
