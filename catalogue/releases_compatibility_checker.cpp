/*
 * Compares a release chosen for installation with the other chosen releases and gathers what
 * should be told about them. visitRelease handles one release and pairs it with the manager's
 * list; conflicts go to the errors text, while missed recommendations go to the warnings text and,
 * in structured form, to bestWith. Results pile up over the visits. The status of the releases
 * must have been calculated beforehand, because is_actual and is_installed throw otherwise.
 */
#include "catalogue/releases_compatibility_checker.h"

#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"

ReleasesCompatibilityChecker::ReleasesCompatibilityChecker(BuildManager* manager, Repository* repository)
    : manager(manager), repository(repository) {
    Log(3) << "DEBUG: Checking selected releases for compatibility with each others." << "\n";
}

// A visit looks from r's side. When both releases of a pair are visited and each product lists the
// other as incompatible, the conflict is reported twice, with the names swapped.
void ReleasesCompatibilityChecker::visitRelease(boost::shared_ptr<Release> r) {
    if (!r->is_actual()) {
        Log(3) << r->name << " not actual, skip check" << "\n";
        return;
    }
    if (r->is_installed()) {
        Log(3) << r->name << " is currently installed, skip check" << "\n";
        return;
    }
    if (!r->selected) {
        Log(3) << r->label() << " not checked, skip check" << "\n";
        return;
    }
    Log(3) << "ReleasesCompatibilityChecker: check " << r->name << "\n";
    for (const boost::shared_ptr<Release>& o : manager->releases) {
        // Releases of the same product are not compared; isBestWith below would raise an internal
        // error for such a pair.
        if (o->prod()->id == r->prod()->id) continue;
        if (o->is_installed()) {
            Log(3) << "  secondary " << o->name << " is current, skip" << "\n";
        } else if (!o->selected) {
            Log(3) << "  secondary " << o->name << " is not checked for install, skip" << "\n";
        } else {
            Log(3) << "  secondary is " << o->name << " checked and current, check it" << "\n";
            if (r->is_incompatible_with(*o)) reportIncompatible(*r, *o);
            if (isBestWith(*r, *o)) reportBest(*r, *o);
        }
    }
}

void ReleasesCompatibilityChecker::reportIncompatible(const Release& a, const Release& b) {
    // The separator goes in front of the second and later messages, so the text neither starts nor
    // ends with a line break.
    if (!errors.str().empty()) errors << "\n";
    errors << (message_format("err_incompatible_products") % a.prod()->name % b.prod()->name);
}

bool ReleasesCompatibilityChecker::isBestWith(const Release& a, const Release& b) const {
    Log log(3);
    log << "  debug: ReleasesCompatibilityChecker::isBestWith: have products " << a.label() << " and " << b.label()
        << " any best with link?... ";
    if (a.prod()->id == b.prod()->id) throw QV_INTERNAL_ERROR();
    // Searches the releases of a's whole product, not just a. A yes may therefore come from
    // another release's record; reportBest then finds nothing in a.best_with and stays silent.
    for (const boost::shared_ptr<Release>& r : manager->releases) {
        if (r->prod()->id != a.prod()->id) continue;
        for (const auto& record : r->best_with) {
            if (record.first == b.prod()->id) {
                log << "yes " << "\n";
                return true;
            }
        }
    }
    log << "no " << "\n";
    return false;
}

// Warns when a names versions of b's product but not the selected one, and recommends the highest
// named. With records 1.2 and 1.4 and b at 1.0, best goes from 1.2 to 1.4 and the warning names
// 1.4; a further record 1.0 would be a match and suppress it.
void ReleasesCompatibilityChecker::reportBest(const Release& a, const Release& b) {
    Log(3) << "  ReleasesCompatibilityChecker::reportBest: here I need report that " << a.label() << " fit to "
           << b.label() << "\n";
    // Stands for "no record found yet", so a record of version 0.0 that does not match b leaves
    // best as it was.
    const Version none("0.0");
    Version best(none);
    bool match = false;
    Log(3) << "    ReleasesCompatibilityChecker::reportBest: iterate by " << a.label() << " best_with records " << "\n";
    for (const auto& record : a.best_with) {
        Log(3) << "   iter: " << record.first << " - " << record.second << "\n";
        if (record.first == b.prod()->id) {
            const Version current(record.second);
            Log(3) << "    check: currVersion=" << current << "\n";
            if (current == b.version) {
                Log(3) << "   currVersion == b->ver() == " << b.version << " - bestMatch set to true " << "\n";
                match = true;
            } else {
                if (best == none) {
                    best = current;
                    Log(3) << "     bestVersion is None, = currVersion, " << best << "\n";
                }
                if (current > best) {
                    best = current;
                    Log(3) << "     currVersion > bestVersion, bestVersion = currVersion, " << best << "\n";
                }
            }
        }
        // One exact match is enough, whatever higher versions the remaining records name.
        if (match) break;
    }
    if (match || best == none) return;

    Log(3) << a.name << " works better with " << b.prod()->name << " " << best << ", but " << b.name
           << " was selected" << "\n";
    // Unlike in errors, the line break comes before each message, the first included.
    warnings << "\n"
             << a.name << " works better with " << b.prod()->name << " " << best << ", but " << b.name
             << " was selected";
    BestWithInfo& info = findBestWithInfo(a.prod()->id, a.prod()->name, a.version.version);
    info.items.push_back(BestWithInfo::Item{b.prod()->id, b.prod()->name, best.version, b.version.version});
}

// Keeps one entry per product id. The version is stored when the entry is created, so a later
// report for another release of that product joins the entry under the first release's version.
BestWithInfo& ReleasesCompatibilityChecker::findBestWithInfo(const std::string& product_id,
                                                             const std::string& product_name,
                                                             const std::string& version) {
    for (BestWithInfo& info : bestWith)
        if (info.product_id == product_id) return info;
    bestWith.push_back(BestWithInfo{product_id, product_name, version, {}});
    return bestWith.back();
}
