#include "app/status_reporter.h"

#include <cstring>

#include <tinyxml.h>

#include "app/status_server.h"
#include "installers/deb_script_failures.h"
#include "messages/messages.h"
#include "system/progress.h"

StatusReporter::~StatusReporter() = default;

std::ostream& StatusReporter::put(std::ostream& out) const {
    // Held until the answer is written: the run writes the record under the
    // same lock, so the answer shows one state of it.
    StatusShm shm;
    const status_record_t& record = *shm.record();
    if (record.finished) stopStatusServer();

    if (xml_output) {
        const TiXmlElement progress = makeStatusProgress(record);
        return putXml(out, &progress);
    }

    Reporter::put(out);
    out << "\n";
    std::string failure(record.error_text, ::strnlen(record.error_text, sizeof record.error_text));
    for (const std::string& sentence : told_before) {
        if (sentence.empty()) continue;
        for (std::string::size_type at = failure.find(sentence); at != std::string::npos; at = failure.find(sentence)) {
            // With the line end or blank that parts it from the rest.
            std::string::size_type from = at, to = at + sentence.size();
            if (from > 0 && (failure[from - 1] == '\n' || failure[from - 1] == ' '))
                --from;
            else if (to < failure.size() && (failure[to] == '\n' || failure[to] == ' '))
                ++to;
            failure.erase(from, to - from);
        }
    }
    // A refusal for packages that dpkg listed unfinished tells a state that
    // is over once dpkg has finished them (the operator mended the cause).
    const bool refusal_over = record.failed && dpkg_finished && tells_unfinished_packages(failure);
    if (record.finished && !refusal_over) {
        if (record.failed)
            out << "Velocamp failed: " << failure << "\n";
        else
            out << "Velocamp finished. \n";
        out << "\n";
    }
    const std::string stage_title(record.stage_title, ::strnlen(record.stage_title, sizeof record.stage_title));
    // Before its first stage a run may wait for another package tool at
    // work: the stage's text then tells which one.
    const bool told_before_first_stage =
        record.stage == 0 && !stage_title.empty() && stage_title != Messages::get("progress_stage_init");
    // An ended run is told by its end: the stages it went through are over
    // (a run that only ran the last steps of an earlier one never reaches
    // the stage of the packages). A wait it was stopped in is its end.
    const bool stages_told = record.stage != 0 && !record.finished;
    if (stages_told || told_before_first_stage)
        out << "Overall progress: " << record.stage << "/" << record.stage_n << ": - " << stage_title << "\n";
    if (stages_told)
        out << "Current step: " << record.step << "/" << record.step_n << ": - "
            << std::string(record.step_title, ::strnlen(record.step_title, sizeof record.step_title)) << "\n";
    out.flush();
    return out;
}
