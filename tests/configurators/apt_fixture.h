// The catalogue side of the apt configurator tests: a local update source
// with one build description per apt repository record, loaded into a
// source manager.
#ifndef QV_TESTS_CONFIGURATORS_APT_FIXTURE_H
#define QV_TESTS_CONFIGURATORS_APT_FIXTURE_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/source_manager.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "system/source_url.h"
#include "tests/support/test_support.h"

namespace aptfixture {

struct Catalogue {
    // `source` is a local directory (ending with "/").
    explicit Catalogue(const std::string& source)
        : source(source), manager(&repository), fetcher(SourceUrl(source), source + "fetched") {}

    // One build whose description names these apt attributes; `baseDir` is
    // the directory of the catalogue file that lists it.
    void addBuild(const std::string& aptSource, const std::string& baseDir = "",
                  const std::string& aptRepository = "", const std::string& releaseName = "bookworm") {
        const std::string name = "build" + std::to_string(++count) + ".inf3";
        testsupport::write_file(
            source + name,
            "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"all\" environment=\"\" "
            "build_dir=\"dist\" apt_source=\"" + aptSource + "\" apt_repository=\"" + aptRepository +
                "\" os_release_name=\"" + releaseName +
                "\"><product id=\"torvi\"><release id=\"r10\"/></product>"
                "<component name=\"c\" description=\"C\"><keypackages><keypackage name=\"c\"/></keypackages>"
                "</component></build>");
        boost::shared_ptr<Build> build(
            new Build(boost::shared_ptr<Release>(), "Linux", "Debian", "12", "all", releaseName, "", name, ""));
        build->base_dir = baseDir;
        build->build_inf.reset(new BuildInfFile(source + name, name));
        manager.addBuildSources(fetcher, build);
    }

    std::string source;
    Repository repository;
    SourceManager manager;
    FileFetcher fetcher;
    int count = 0;
};

}  // namespace aptfixture

#endif
