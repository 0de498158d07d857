#include "configurators/checked_repositories.h"

#include <boost/filesystem.hpp>

#include "common/error.h"
#include "common/log.h"
#include "packages/repository.h"
#include "sources/curl_downloader.h"
#include "sources/file_fetcher.h"
#include "sources/signed_index.h"
#include "sources/source_repodata.h"
#include "sources/source_trust.h"
#include "system/fileops.h"
#include "system/secrets.h"
#include "system/utils.h"

namespace {

const char* const repomd = "repodata/repomd.xml";

error refusal(const std::string& url, const std::string& why) {
    return error(class_repository, rep_none, sys_stable, supp_maybe)
           << "The repository " + secrets::mask_url_credentials(url) + " of the update source is not used: " + why;
}

// Puts the checked file at its place in the copy (a download is already
// there).
void place(const std::string& checked, const std::string& target) {
    if (checked == target) return;
    boost::filesystem::create_directories(fileops::dirname(target));
    fileops::copy_contents(checked, target);
}

} // namespace

CheckedRepositories::CheckedRepositories() {}

CheckedRepositories::~CheckedRepositories() {}

std::string CheckedRepositories::use(const std::string& url) {
    const SignedIndex* index = SourceTrust::signedIndex();
    if (!index) return url;
    const auto known = copies.find(url);
    if (known != copies.end()) return known->second;

    std::string base = url;
    if (base.empty() || base.back() != '/') base += '/';
    const std::string& root = SourceTrust::root();
    if (!starts_with(base, root))
        throw refusal(url, "it lies outside the source, so its signed index cannot vouch for it.");
    const std::string listed = base.substr(root.size()) + repomd;
    if (!index->find(listed))
        throw refusal(url, "the source's signed index does not list its " + std::string(repomd) +
                               ", so what it holds cannot be checked.");

    if (!dir) dir.reset(new fileops::PrivateDir(fileops::temp_base() + "/qv-repos-XXXXXX", "the checked repositories"));
    const std::string copy = dir->path + "/" + std::to_string(copies.size()) + "/";
    Log(2) << "Checking the repository " << secrets::mask_url_credentials(url) << " against the signed index"
           << std::endl;
    try {
        // The repomd.xml is checked against the signed index as it is
        // fetched; a repository of another release does not match it.
        Repository packages;
        SourceRepodata repository(&packages, base, std::string(), std::string(), copy);
        place(repository.indexPath(), copy + repomd);
        for (const SourceRepodata::File& file : repository.metadataFiles())
            place(repository.fetchChecked(file), copy + file.href);
        repository.getBrief();
        for (const SourceRepodata::File& file : repository.packageFiles())
            place(repository.fetchChecked(file), copy + file.href);

        // The tool checks the repository's signature itself.
        FileFetcher signature{SourceUrl(base), copy};
        signature.quiet = true;
        signature.checkedByCaller = true;
        const std::string name = std::string(repomd) + ".asc";
        std::string path;
        try {
            if (!SourceUrl(base).isLocal() || fileops::exists(base + name)) path = signature.getFile(name, "");
        } catch (const http_error& e) {
            if (e.code != 404 && e.code != 410) throw;
        }
        if (!path.empty()) place(path, copy + name);
    } catch (error& e) {
        e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
            << "The repository " + secrets::mask_url_credentials(url) +
                   " of the update source could not be checked against the source's signed index, so nothing is "
                   "installed from it.";
        throw;
    }
    copies[url] = copy;
    return copy;
}

bool CheckedRepositories::isCopy(const std::string& address) const {
    for (const auto& c : copies)
        if (c.second == address) return true;
    return false;
}

void CheckedRepositories::clear() {
    copies.clear();
    dir.reset();
}
