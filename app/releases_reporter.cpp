/*
 * Prints the loaded catalogue's releases, or the operating systems its selected releases have
 * builds for. An empty catalogue is answered by a plain Reporter built on the spot; otherwise the
 * list goes out as text rows or as an XML tree handed to putXml, which wraps it in the answer
 * document.
 */
#include "app/releases_reporter.h"

#include <tinyxml.h>

#include "catalogue/build.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "messages/messages.h"
#include "system/fileops.h"
#include "system/options.h"

ReleasesReporter::ReleasesReporter(BuildManager* catalogue, int mode) : catalogue(catalogue), mode(mode) {}

std::ostream& ReleasesReporter::put(std::ostream& out) const {
    const auto& releases = catalogue->releases;
    if (releases.empty()) {
        // No releases is a good answer to an updates check but an error for a listing. That error
        // is noted as it is printed, so exit_with_success then ends the run as failed.
        if (mode == mode_updates)
            return Reporter(status_ok, Messages::get("releases_reporter_no_updates")).put(out);
        return Reporter(status_error, Messages::get("releases_reporter_list_empty")).put(out);
    }

    if (xml_output) {
        const Options& options = Options::instance();
        TiXmlElement list("releases");
        for (const auto& release : releases) {
            if (!options.isProdIDSelected(release->prod()->id)) continue;
            const std::string action = release->get_update_mode();
            if (mode == mode_updates && action == "up2date") continue;
            TiXmlElement element("release");
            element.SetAttribute("id", release->id);
            element.SetAttribute("action", action);
            if (mode == mode_updates) {
                // Grade 1 gives "minor" and 2 gives "major"; with another value the attribute is
                // left out.
                const int grade = release->update_grade();
                if (grade == 1)
                    element.SetAttribute("update_grade", "minor");
                else if (grade == 2)
                    element.SetAttribute("update_grade", "major");
            }
            TiXmlElement description("description");
            description.InsertEndChild(TiXmlText(release->name));
            element.InsertEndChild(description);
            // InsertEndChild stores a copy, so the element must be complete by now.
            list.InsertEndChild(element);
        }
        // When the filters skip every release, this still prints an empty list with status ok.
        return putXml(out, &list);
    }

    out << "---  prod_id  release_id  (description)  ---" << "\n";
    for (const auto& release : releases)
        out << release->prod()->id << " " << release->id << " (" << release->name << ")" << "\n";
    return out;
}

OSListReporter::OSListReporter(BuildManager* catalogue) : catalogue(catalogue) {}

std::ostream& OSListReporter::put(std::ostream& out) const {
    // Thrown before anything is written, so no partial answer precedes the error.
    if (xml_output) throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_src_xmlblist");
    for (size_t i = 0; i < catalogue->releases.size(); ++i) {
        const auto& release = catalogue->releases[i];
        if (!release->selected) continue;
        for (const auto& build : release->builds) {
            // The width holds for the next output only, so it is set for each row, and the label
            // is joined into one string first: a label of 5 characters gets 10 blanks.
            out.width(15);
            out << build->os_vendor + build->os_version + ": ";
            out << fileops::file_part(build->config) << "\n";
            out.flush();
        }
    }
    return out;
}
