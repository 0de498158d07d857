// The run's package sources for the configurator tests: builds whose
// descriptions name a build ("dist"), an updates ("upd") and, when asked, a
// thirdparty ("tp") directory, registered with a source manager over one
// update source.
#ifndef QV_TESTS_CONFIGURATORS_TORVI_BUILDS_H
#define QV_TESTS_CONFIGURATORS_TORVI_BUILDS_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/source_manager.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "system/options.h"
#include "system/source_url.h"
#include "tests/support/test_support.h"

namespace torvi {

struct Builds {
    // `source` is the update source (a URL or a local directory ending in
    // "/"); `dir` keeps the descriptions and the fetcher's cache.
    Builds(const std::string& source, const std::string& dir)
        : sources(&repository), fetcher(SourceUrl(source), dir + "/cache"), dir(dir) {
        Options::instance().useTorviUpdates = true;
        testsupport::shell("mkdir -p '" + dir + "/cache'");
    }

    // A build of the release whose description lies in "<location>/" of the
    // source: its "dist" and "upd" directories and, with `thirdparty`,
    // "tp". Its sources are registered in that order.
    boost::shared_ptr<Build> add(const std::string& releaseId, const std::string& location, bool thirdparty) {
        const std::string description = dir + "/" + releaseId + "-" + std::to_string(++count) + ".inf3";
        testsupport::write_file(
            description,
            "<build os_name=\"Linux\" os_vendor=\"SuSE\" os_version=\"11\" os_arch=\"x86_64\" environment=\"\" "
            "build_dir=\"dist\"><product id=\"torvi\"><release id=\"" + releaseId + "\"/></product>"
            "<component name=\"base\" description=\"Base\"><package name=\"torvi\" file=\"torvi-1.0-1.noarch.rpm\" "
            "version=\"1.0\" release=\"1\" arch=\"noarch\" md5=\"\" buildtime=\"1\" size=\"2\"/></component>"
            "<updates updates_dir=\"upd\"/>" +
                std::string(thirdparty ? "<thirdparty thirdparty_dir=\"tp\"/>" : "") + "</build>");
        const std::string config = location + "/build.inf3";
        boost::shared_ptr<Build> build(new Build(boost::shared_ptr<Release>(), "Linux", "SuSE", "11", "x86_64", "",
                                                 "", config, ""));
        build->build_inf.reset(new BuildInfFile(description, config));
        sources.addBuildSources(fetcher, build);
        return build;
    }

    Repository repository;
    SourceManager sources;
    FileFetcher fetcher;
    std::string dir;
    int count = 0;
};

} // namespace torvi

#endif
