// The readers of the catalogue files: the root file, product files with
// their releases, builds and best-with records, add-on files, and a single
// build description read as a catalogue of its own.

#include <cctype>
#include <memory>

#include "catalogue/addon.h"
#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "sources/downloader.h"
#include "sources/file_fetcher.h"
#include "system/fileops.h"
#include "system/utils.h"
#include "updates/self_upgrade.h"

namespace {

// `dir` + "/" + `name`, or `name` alone when there is no directory.
std::string prefixed(const std::string& dir, const std::string& name) {
    // With no directory the name must stay bare: a leading "/" would turn a relative reference
    // into an absolute path.
    return dir.empty() ? name : dir + "/" + name;
}

// The std::string overload of TinyXML returns a pointer to the value held in the element, null
// when the attribute is absent, so the result is usable only while the document lives.
const std::string* attribute(TiXmlElement* element, const char* name) {
    return element->Attribute(std::string(name));
}

// An absent attribute and an empty one look the same to the caller; code that must tell them apart
// uses attribute() and tests for null.
std::string optional_attribute(TiXmlElement* element, const char* name) {
    const std::string* value = attribute(element, name);
    return value ? *value : std::string();
}

// The scheme of an address ("http" of "http://host/"), lower-cased, or
// empty when the address has none and so is a path.
std::string scheme_of(const std::string& address) {
    // A colon counts only when it comes before any "/", "?" or "#": for "img/a:b.png" the search
    // stops at the slash, so the address is a path and not one with the scheme "img/a".
    const std::string::size_type colon = address.find_first_of(":/?#");
    if (colon == std::string::npos || colon == 0 || address[colon] != ':') return "";
    std::string scheme = address.substr(0, colon);
    // A scheme starts with a letter, so "1a:b" is taken for a path. The cast to unsigned char is
    // needed because isalpha is undefined for negative char values.
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
    for (char& c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

// The relative path with its empty and "." segments dropped and each ".."
// taking away the segment before it; the path never climbs above its start
// (FileFetcher::isSafeName).
std::string normalized(const std::string& path) {
    // Works as a stack of segments: for "a/./b/../c.png" it holds a, then a and b, then a again,
    // then a and c.png, which gives "a/c.png".
    std::vector<std::string> kept;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = path.find('/', start);
        const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment == "..") {
            // A ".." with nothing left to take away is ignored here; resolveIcon asks
            // FileFetcher::isSafeName before it calls this, so the refusal of a climbing path is
            // decided there.
            if (!kept.empty()) kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
        }
        // Tested after the segment has been handled, so that the part behind the last slash, or a
        // path without a slash, is still taken.
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string result;
    for (const std::string& segment : kept) result += (result.empty() ? "" : "/") + segment;
    return result;
}

} // namespace

std::string BuildManager::resolveIcon(const std::string& source, const std::string& file, const std::string& src) {
    if (src.empty()) return src;
    const std::string scheme = scheme_of(src);
    if (scheme == "http" || scheme == "https" || scheme == "ftp") return src;
    const std::string relative = prefixed(fileops::dir_part(file), src);
    // An icon is a file: an address ending in a directory names none.
    const std::string last = src.substr(src.rfind('/') + 1);
    // The leading slash has to be looked for in `src` itself. Joined to the directory "prod",
    // "/i.png" becomes "prod//i.png", and normalized() would quietly make that "prod/i.png". For a
    // `src` without a slash, rfind gives npos and npos + 1 is 0, so `last` is the whole of `src`.
    if (!scheme.empty() || src[0] == '/' || !FileFetcher::isSafeName(relative) || last.empty() || last == "." ||
        last == "..") {
        // The address comes from the catalogue and may carry credentials, so it goes to the log
        // without its password.
        Log(1) << "The icon address " << url_without_password(src) << " of " << file
               << " is not used: an icon is a file below the update source or an http, https or ftp address.\n";
        return "";
    }
    const std::string name = normalized(relative);
    // Only a source that starts with "/" is a local directory, where the name must match the disk
    // as it is; any other source, an empty one included, gets the percent-encoded name. The plain
    // concatenation relies on the source ending in "/".
    const bool local = !source.empty() && source[0] == '/';
    return source + (local ? name : url_path_encode(name));
}

std::vector<CatalogueEntry> BuildManager::parseProductsList(tinybind::Document& document,
                                                           std::vector<CatalogueEntry>& addon_entries) {
    tinybind::Element root(document.root("vendors"));
    std::vector<CatalogueEntry> products;
    // The default-constructed `end` closes both the vendor loop and the inner loop over the
    // entries.
    for (tinybind::ChildIterator vendor = tinybind::children(root, "vendor"), end; vendor != end; ++vendor) {
        tinybind::Element list = getRequiredChild(*vendor, "products");
        for (tinybind::ChildIterator it = tinybind::children(list, ""); it != end; ++it) {
            CatalogueEntry entry;
            entry.id = tinybind::getAttribute(*it, "id");
            entry.name = tinybind::getAttribute(*it, "name");
            entry.reference = tinybind::getAttribute(*it, "reference");
            // The tag decides which list the entry joins; an element with any other tag is passed
            // over without a message.
            const std::string tag = tinybind::getElementName(*it);
            if (tag == "product") {
                products.push_back(entry);
                // Must fill the copy inside the vector: push_back has already copied `entry`, so
                // ids added to the local one would be lost.
                parseIncompatibleWith(products.back(), *it);
            } else if (tag == "addon") {
                addon_entries.push_back(entry);
            } else if (tag == "lazy_addon") {
                // Has to be set before the copy is made; parseAddon later hands the flag to each
                // Addon it creates from this file.
                entry.lazy = true;
                addon_entries.push_back(entry);
            }
        }
    }
    return products;
}

void BuildManager::parseIncompatibleWith(CatalogueEntry& entry, const tinybind::Element& element) {
    for (tinybind::ChildIterator it = tinybind::children(element, "incompatible_with"), end; it != end; ++it)
        entry.incompatible_with.push_back(getRequiredAttribute(*it, "prod_id"));
}

// Checks the head of the file, makes one Product and then has parseRelease append the releases one
// at a time. When a later release is faulty the error leaves this method, but the releases already
// appended stay in the list.
void BuildManager::parseProduct(const CatalogueEntry& entry, const std::string& path) {
    Log(3) << "Try to read and parse " << path << "\n";

    // The checked loader refuses documents nested deeper than TinyXML's
    // recursive parser survives; its faults are syntax errors here.
    std::unique_ptr<tinybind::Document> document;
    try {
        document.reset(new tinybind::Document(path));
    } catch (const tinybind::err& e) {
        // Callers get the same kind of repository error for bad XML as for the missing parts
        // checked below, with the path and the parser's text in it.
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << (message_format("err_inf3_parse") % path % e.text);
    }

    // Null for a document that has no element at all, so it must be tested before the name is
    // read.
    TiXmlElement* root = document->RootElement();
    if (!root) throw error(class_repository, rep_none, sys_stable, supp_need) << (message_format("err_inf3_root") % path);
    if (root->ValueStr() != "product")
        throw error(class_repository, rep_none, sys_stable, supp_need) << (message_format("err_inf3_nonprod") % path);
    // The id in the file is only required to be present and not empty. The product made below
    // takes its id and name from the root catalogue's entry, and the two ids are not compared.
    if (optional_attribute(root, "id").empty())
        throw error(class_repository, rep_none, sys_stable, supp_need) << (message_format("err_inf3_noid") % path);

    // Runs before the manager is changed: if this check throws, `current_file` and the release
    // list are as they were.
    SelfUpgrade::check_required_VC_version(root);

    // parseRelease and parseBuild name this file in their error messages, so it has to be set
    // before the first of them is called.
    current_file = path;

    Product::keypackages_t sections;
    std::vector<std::string> upgrade_codes;
    std::vector<std::string> product_codes;
    // Each keypackages element becomes a section of its own, in document order, while the upgrade
    // codes and product codes of all sections are pooled into two flat lists.
    for (tinybind::ChildIterator k = tinybind::children(root, "keypackages"), end; k != end; ++k) {
        std::vector<std::string> section;
        for (tinybind::ChildIterator it = tinybind::children(*k, "keypackage"); it != end; ++it)
            section.push_back(tinybind::getElementText(*it, false));
        sections.push_back(section);
        for (tinybind::ChildIterator it = tinybind::children(*k, "upgrade_code"); it != end; ++it)
            upgrade_codes.push_back(tinybind::getElementText(*it, false));
        for (tinybind::ChildIterator it = tinybind::children(*k, "product_code"); it != end; ++it)
            product_codes.push_back(tinybind::getElementText(*it, false));
    }
    // Only the first section must name a package. An empty first section is an error even if the
    // second has names, whereas an empty second section is accepted.
    if (sections.empty() || sections.front().empty())
        throw error(class_repository, rep_none, sys_stable, supp_need) << (message_format("err_prod_keypkg") % path);

    // This one object is shared by every release of the file, so a change to it shows in all of
    // them.
    boost::shared_ptr<Product> product(new Product(entry.id, entry.name));
    product->keypackage_sections = sections;
    product->upgrade_codes = upgrade_codes;
    product->product_codes = product_codes;
    product->incompatible_with = entry.incompatible_with;

    // The icons are fetched later by whoever shows them: their addresses
    // are made whole here, against this file's place on the source.
    if (TiXmlElement* icon = root->FirstChildElement("active_icon"))
        product->active_icon = resolveIcon(source_dir, entry.reference, optional_attribute(icon, "src"));
    if (TiXmlElement* icon = root->FirstChildElement("disabled_icon"))
        product->disabled_icon = resolveIcon(source_dir, entry.reference, optional_attribute(icon, "src"));
    // Unlike the icons, the site address is stored just as the file gives it.
    if (TiXmlElement* site = root->FirstChildElement("product_site"))
        product->product_site = optional_attribute(site, "src");

    // Without this test the loop below would run zero times and the product would vanish from the
    // catalogue without an error.
    if (!root->FirstChildElement("release"))
        throw error(class_repository, rep_none, sys_stable, supp_need) << (message_format("err_inf3_norel") % path);
    // Taken from the entry's reference and not from `path`: the files named by the builds are
    // addressed relative to the update source, not to the local copy being read.
    const std::string base_dir = fileops::dir_part(entry.reference);
    for (TiXmlElement* release = root->FirstChildElement("release"); release;
         release = release->NextSiblingElement("release"))
        parseRelease(release, product, base_dir);
}

// Reads one release completely before listing it, so `releases` never holds one whose builds or
// best-with records were cut short by a fault.
void BuildManager::parseRelease(TiXmlElement* element, const boost::shared_ptr<Product>& product,
                                const std::string& base_dir) {
    const std::string location =
        " (row " + std::to_string(element->Row()) + ", col " + std::to_string(element->Column()) + ")";

    // Pairs of attribute and message id. The first one missing in this order is reported; an
    // attribute that is present but empty passes.
    static const char* const required[][2] = {{"id", "err_inf3_relid"},
                                              {"name", "err_inf3_relname"},
                                              {"version", "err_inf3_relver"},
                                              {"upgrade_allowed_from", "err_inf3_upgalw"}};
    for (const auto& r : required)
        if (!attribute(element, r[0]))
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << (message_format(r[1]) % current_file % location);

    // The attributes can be dereferenced because the loop above has thrown if one of the four was
    // absent.
    const std::string id = *attribute(element, "id");
    boost::shared_ptr<Release> release(new Release(product, id, *attribute(element, "name"),
                                                   *attribute(element, "version"),
                                                   *attribute(element, "upgrade_allowed_from")));
    if (const std::string* url = attribute(element, "details_url")) release->set_details_url(*url);

    // Not an error: the release is left out of the list and the caller goes on with the next one.
    if (!element->FirstChildElement("build")) {
        Log(1) << "In release " << id << " no builds\n";
        return;
    }
    try {
        for (TiXmlElement* build = element->FirstChildElement("build"); build;
             build = build->NextSiblingElement("build"))
            release->add_build(parseBuild(release, build, base_dir));
        parseBestWith(element, release);
    } catch (...) {
        // The builds point back at the release; a release that is not
        // listed must not keep itself alive through them.
        unlinkBuilds(*release);
        // Passed on to parseProduct, which does not catch it, so the remaining releases of the
        // file are not read.
        throw;
    }
    releases.push_back(release);
}

// `parent` is null for the builds of an add-on. The build is returned without being attached to
// anything; the caller adds it to the release or the add-on.
boost::shared_ptr<Build> BuildManager::parseBuild(const boost::shared_ptr<Release>& parent, TiXmlElement* element,
                                                  const std::string& base_dir) {
    const std::string location = " (" + current_file + ": row " + std::to_string(element->Row()) + ", col " +
                                 std::to_string(element->Column()) + ")";

    // As in parseRelease, presence alone is checked, in this order; `environment` and `deprecated`
    // may be absent and are then passed on as empty strings.
    static const char* const required[][2] = {{"os_name", "err_inf3_osname"},
                                              {"os_vendor", "err_inf3_vndr"},
                                              {"os_version", "err_inf3_osver"},
                                              {"os_arch", "err_inf3_osarch"},
                                              {"config", "err_inf3_bcfg"}};
    for (const auto& r : required)
        if (!attribute(element, r[0]))
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << (message_format(r[1]) % current_file % location);

    boost::shared_ptr<Build> build(new Build(parent, *attribute(element, "os_name"), *attribute(element, "os_vendor"),
                                             *attribute(element, "os_version"), *attribute(element, "os_arch"), "",
                                             optional_attribute(element, "environment"),
                                             prefixed(base_dir, *attribute(element, "config")),
                                             optional_attribute(element, "deprecated")));
    // The config and patches addresses are already joined with this directory: base "prod" and
    // config "b.inf" give "prod/b.inf". Prefixing them again would double it.
    build->base_dir = base_dir;
    // The attribute is taken as a single path, so the build gets at most one patches entry here.
    if (const std::string* patches = attribute(element, "patches")) build->patches.push_back(prefixed(base_dir, *patches));
    return build;
}

void BuildManager::parseBestWith(TiXmlElement* element, const boost::shared_ptr<Release>& release) {
    TiXmlElement* info = element->FirstChildElement("compatibility_info");
    // Optional for a release, while parseAddon treats the same element as required.
    if (!info) {
        Log(3) << "parseBestWith: no compatibility info in " << release->name << "\n";
        return;
    }
    for (TiXmlElement* best = info->FirstChildElement("best_with"); best; best = best->NextSiblingElement("best_with")) {
        const std::string product_id = optional_attribute(best, "product_id");
        // The errors thrown in this method reach the catch in parseRelease, which unlinks the
        // builds, so an empty id or version costs the whole release and not just the record.
        if (product_id.empty()) throw error() << "Empty prod_id in best_with";
        for (TiXmlElement* v = best->FirstChildElement("version"); v; v = v->NextSiblingElement("version")) {
            const std::string version = tinybind::getElementText(v, false);
            if (version.empty()) throw error() << "Empty version in prod_id=" << product_id << " in best_with";
            Log(3) << "parseBestWith: product " << release->name << " best with " << product_id << " " << version
                   << "\n";
            // Each version is inserted as a pair of its own: product "p" with versions 1 and 2
            // leads to the inserts (p, 1) and (p, 2). A best_with without versions inserts
            // nothing.
            release->best_with.insert(std::make_pair(product_id, version));
        }
    }
}

// Makes one Addon from each release element of the file. Both handlers stand outside the loop, so
// a fault ends the reading of the file, and the add-ons listed before it remain.
void BuildManager::parseAddon(const CatalogueEntry& entry, const std::string& path) {
    Log(3) << "DEBUG: BuildManager::parseAddon: " << path << "\n";
    try {
        tinybind::Document document(path);
        TiXmlElement* root = document.root("addon");
        current_file = path;
        const std::string base_dir = fileops::dir_part(entry.reference);
        for (TiXmlElement* element = root->FirstChildElement("release"); element;
             element = element->NextSiblingElement("release")) {
            // No attribute is demanded here: a missing id, name or version becomes an empty
            // string.
            boost::shared_ptr<Addon> addon(new Addon(optional_attribute(element, "id"),
                                                     optional_attribute(element, "name"),
                                                     optional_attribute(element, "version"), entry.lazy));
            TiXmlElement* info = element->FirstChildElement("compatibility_info");
            if (!info) throw error(class_repository, rep_none, sys_stable, supp_need) << "Absent compatibility_info in addon";
            for (TiXmlElement* c = info->FirstChildElement("compatible"); c; c = c->NextSiblingElement("compatible"))
                addon->addCompatible(optional_attribute(c, "product_id"), optional_attribute(c, "from_version"),
                                     optional_attribute(c, "to_version"));
            // An add-on that fits no product is refused, and this is checked before it is listed.
            if (!addon->hasCompatibleInfo())
                throw error(class_repository, rep_none, sys_stable, supp_need)
                    << "Absent compatible info in addon " << addon->id;
            // Listed before its builds are read: if the third build is faulty, the add-on stays in
            // the catalogue with the first two.
            addons.push_back(addon);

            bool any_build = false;
            for (TiXmlElement* b = element->FirstChildElement("build"); b; b = b->NextSiblingElement("build")) {
                // No release stands behind these builds, so there is no reference cycle and
                // nothing for unlinkBuilds to undo.
                boost::shared_ptr<Build> build = parseBuild(boost::shared_ptr<Release>(), b, base_dir);
                addon->builds.add(build);
                Log(3) << "Addon add build " << *build << "\n";
                any_build = true;
            }
            // In contrast to a release, an add-on without builds stays listed.
            if (!any_build) Log(1) << "In Addon " << addon->id << " no builds\n";
        }
    } catch (const tinybind::err& e) {
        Log(2) << "Error in parse " << path << ": " << e.text << "\n";
    } catch (const error& e) {
        Log(2) << "Error in parse " << path << ": " << e.message();
    }
}

namespace {

// The build description record owns nothing itself; what it made and would
// hand on is freed when the catalogue has taken its data.
struct HandedOnGuard {
    // Held by reference, so the record must be declared before the guard: locals are destroyed in
    // reverse order and the destructor still needs it.
    BuildInfFile& record;
    // Runs on a normal return and when an error is thrown, so the key-package check in
    // loadBuildFile needs no cleanup of its own.
    ~HandedOnGuard() { deleteHandedOn(record); }
};

} // namespace

void BuildManager::loadBuildFile(const std::string& path) {
    BuildInfFile description(path, fileops::file_part(path));
    HandedOnGuard guard{description};

    const BuildInfFile::product_t& p = description.product;
    // The installed-version detection needs a first key-package section
    // that names a package, as a product file must have.
    if (p.keypackages.empty() || p.keypackages.front().empty())
        throw error(class_repository, rep_none, sys_stable, supp_need) << (message_format("err_prod_keypkg") % path);

    // Three known ids get a display name; for any other the id itself serves as the name.
    std::string name = p.id;
    if (p.id == "torvi")
        name = "Torvi";
    else if (p.id == "loomsmith")
        name = "Loomsmith";
    else if (p.id == "dorvel")
        name = "Dorvel";

    boost::shared_ptr<Product> product(new Product(p.id, name));
    product->keypackage_sections = p.keypackages;
    product->upgrade_codes = p.upgrade_codes;
    product->product_codes = p.product_codes;

    boost::shared_ptr<Release> release(
        new Release(product, p.release_id, p.release_name, p.release_version, p.upgrade_allowed_from));
    const BuildInfFile::os_t& os = description.os;
    // The config address is the bare file name, without a directory. The release has to exist
    // first, since the build takes it as its parent.
    boost::shared_ptr<Build> build(new Build(release, os.os_name, os.os_vendor, os.os_version, os.os_arch,
                                             os.os_release_name, os.environment, fileops::file_part(path),
                                             os.deprecated));
    release->add_build(build);
    releases.push_back(release);
}
