#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/build_inf_file.h"
#include "components/param.h"
#include "components/param_files.h"
#include "components/param_manager.h"
#include "components/param_types.h"
#include "messages/messages.h"
#include "tests/components/component_fixture.h"
#include "tests/components/param_settings_fixture.h"
#include "system/options.h"
#include "system/source_url.h"
#include "tests/sources/trusted_source.h"
#include "tests/support/tree_paths.h"

namespace {
namespace param_files_test {

namespace {

using settings_fixture::add;
using settings_fixture::in_home;
using settings_fixture::top;

const std::string home_dir = "/root/.velocamp";
const std::string home_file = "/root/.velocamp/options.ini";

std::string data(const std::string& name) { return testsupport::read_file(std::string(QV_TEST_DATA_DIR) + "/" + name); }

mode_t mode_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

using testsupport::present;

boost::shared_ptr<SubParams> sub(const boost::shared_ptr<Param>& p) {
    return boost::dynamic_pointer_cast<SubParams>(p);
}

// Checked components of three products: torvi, Loomsmith and an add-on.
struct Files : ::testing::Test {
    fixture::Catalogue torvi;
    fixture::Catalogue loomsmith{"Loomsmith"};
    fixture::Catalogue addon{"addon"};
    boost::shared_ptr<VcComponent> core = checked(torvi.component("core"));
    boost::shared_ptr<VcComponent> extra = fixture::with_state(torvi.component("extra"), 1);
    boost::shared_ptr<VcComponent> site = checked(loomsmith.component("site"));
    boost::shared_ptr<VcComponent> site2 = checked(loomsmith.component("site2"));
    boost::shared_ptr<VcComponent> module = checked(addon.component("module"));
    // The exports are made for an authenticated source, and recorded in a
    // record of the test's own.
    TrustedSource source;
    testsupport::TempDir recordDir;
    const std::string savedRecord = exported_settings_record;
    void SetUp() override { exported_settings_record = recordDir.file("exported-settings"); }
    void TearDown() override { exported_settings_record = savedRecord; }

    static boost::shared_ptr<VcComponent> checked(const boost::shared_ptr<VcComponent>& c) {
        fixture::with_state(c, 1)->setChecked(true);
        return c;
    }

    // The settings of every kind the files treat apart, set.
    void fill(ParamManager& m) {
        add(m, core,
            "<settings><setting id='plain' type='string'/><setting id='empty' type='string'/>"
            "<setting id='secure' type='password' behaviour='secure'/><setting id='regular-pw' type='password'/>"
            "<setting id='st' type='static-text'/><setting id='hd' type='hidden'/>"
            "<setting id='unset' type='string'/>"
            "<setting id='on' type='boolean'><setting id='_under' type='string'/></setting>"
            "<setting id='yes' type='boolean'><setting id='9lives' type='string'/></setting>"
            "<setting id='det' type='string' behaviour='detectable'><read-setting-value/></setting></settings>");
        add(m, extra, "<settings><setting id='unchecked' type='string'/></settings>");
        add(m, site, "<settings><setting id='site-name' type='string'/></settings>");
        top(m, "plain")->setValue("a\"b\\c\td\xe9");
        top(m, "empty")->setValue("");
        top(m, "secure")->setValue("s");
        top(m, "regular-pw")->setValue("pw1");
        top(m, "st")->setValue("static");
        top(m, "hd")->setValue("hidden");
        top(m, "on")->setValue("false");
        sub(top(m, "on"))->getBranch("true")[0]->setValue("under");
        top(m, "yes")->setValue("true");
        sub(top(m, "yes"))->getBranch("true")[0]->setValue("cat");
        top(m, "det")->setValue("d");
        top(m, "unchecked")->setValue("u");
        top(m, "site-name")->setValue("My site");
    }

    // The export of a run killed before its end: it never removes what it
    // wrote.
    void exportOfAKilledRun() {
        EXPECT_EQ(testsupport::run_in_child([&] {
                      ParamManager* m = new ParamManager;
                      fill(*m);
                      m->exportToFiles();
                      ::_exit(0);
                  }),
                  0);
    }
};

TEST_F(Files, SavedFileIsExactAndReadsBack) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        testsupport::shell("mkdir -p " + home_dir);
        testsupport::write_file(home_file,
                                "[zeta]\nkeep_me=\"old value\"\n# a comment\n[torvi]\nold=\"dropped\"\n\n\n"
                                "[ Loomsmith-old ]\nx = \"1\"\n");
        {
            ParamManager m;
            fill(m);
        }
        EXPECT_EQ(testsupport::read_file(home_file), data("options_ini_expected"));
        EXPECT_EQ(mode_of(home_file), 0600u);

        auto options = optest::build(optest::Args{});
        ASSERT_TRUE(options);
        const std::map<std::string, std::map<std::string, std::string>> expected{
            {"Loomsmith", {{"site-name", "My site"}}},
            {"Loomsmith-old", {{"x", "1"}}},
            {"torvi",
             {{"plain", "a\"b\\c\td\xe9"},
              {"empty", ""},
              {"regular-pw", "pw1"},
              {"on", "false"},
              {"yes", "true"},
              {"9lives", "cat"}}},
            {"zeta", {{"keep_me", "old value"}}},
        };
        EXPECT_EQ(options->componentSettings, expected);
    });
}

TEST_F(Files, EveryByteAndIdReadsBack) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        std::string all;
        for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
        {
            ParamManager m;
            add(m, core,
                "<settings><setting id='all' type='string'/><setting id='a-b' type='string'/>"
                "<setting id='0lead' type='string'/><setting id='_x' type='string'/><setting id='--' "
                "type='string'/></settings>");
            ASSERT_TRUE(top(m, "all")->setValue(all));
            for (const char* id : {"a-b", "0lead", "_x"}) top(m, id)->setValue(std::string("v ") + id + " #");
            top(m, "--")->setValue("never read back");
        }
        EXPECT_EQ(mode_of(home_dir), 0700u);
        auto options = optest::build(optest::Args{});
        ASSERT_TRUE(options);
        const std::map<std::string, std::string> expected{
            {"all", all}, {"a-b", "v a-b #"}, {"0lead", "v 0lead #"}, {"_x", "v _x #"}};
        EXPECT_EQ(options->componentSettings["torvi"], expected);
        EXPECT_NE(optest::logged().find("ERROR: ParamManager: param \"--\" not saved"), std::string::npos);

        // The rc file keeps its stricter keys.
        for (const char* line : {"a-b = 1\n", "0lead = 1\n", "_x = 1\n"}) {
            std::istringstream in(line);
            std::string key, value;
            EXPECT_THROW(Options::parseRcLine(in, key, value), error) << line;
        }
    });
}

TEST_F(Files, ProductIdsThatWouldNotReadBackAreLeftOut) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        // The catalogues outlive the manager, which saves when it goes.
        std::vector<std::unique_ptr<fixture::Catalogue>> catalogues;
        {
            ParamManager m;
            for (const char* id : {"a]b", "a b", "a[b", "a\x01"}) {
                catalogues.emplace_back(new fixture::Catalogue(id));
                boost::shared_ptr<VcComponent> c = checked(catalogues.back()->component("c"));
                add(m, c, "<settings><setting id='v' type='string'/></settings>");
                m.params.back()->setValue(id);
            }
            fixture::Catalogue& none = *catalogues.emplace_back(new fixture::Catalogue(""));
            add(m, checked(none.component("c")), "<settings><setting id='orphan' type='string'/></settings>");
            m.params.back()->setValue("o");
            add(m, core, "<settings><setting id='good' type='string'/></settings>");
            m.params.back()->setValue("g");
        }
        EXPECT_EQ(testsupport::read_file(home_file), "[torvi]\ngood=\"g\"\n\n\n\n");
        const std::string log = optest::logged();
        EXPECT_NE(log.find("ERROR: ParamManager: param v of product \"a]b\" not saved"), std::string::npos);
        EXPECT_NE(log.find("ERROR: ParamManager: param v of product \"a\\x01\" not saved"), std::string::npos);
        EXPECT_NE(log.find("ERROR: ParamManager: param orphan without product ID\n"), std::string::npos);
    });
}

TEST_F(Files, NothingToDumpAndNestedManagers) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        Log::file_level = 3;
        ::umask(022);
        {
            ParamManager outer;
            {
                ParamManager inner;
                fill(inner);
            }
            EXPECT_FALSE(present(home_file));  // the nested manager does not save
        }
        EXPECT_EQ(testsupport::read_file(home_file), "");
        EXPECT_EQ(mode_of(home_file), 0600u);
        EXPECT_NE(optest::logged().find("ParamManager::ParamFileSaver::~ParamFileSaver: nothing to dump\n"),
                  std::string::npos);
        EXPECT_EQ(::umask(022), 022u);  // the mask is back
    });
}

TEST_F(Files, FailedSavesKeepTheOldFile) {
    SKIP_UNLESS_ISOLATED();
    const std::string old = "[torvi]\nplain=\"old\"\n\n\n\n";
    // ".velocamp" is a plain file.
    in_home([&] {
        testsupport::write_file(home_dir, "not a directory");
        {
            ParamManager m;
            fill(m);
        }
        EXPECT_EQ(testsupport::read_file(home_dir), "not a directory");
        EXPECT_NE(optest::logged().find("ERROR: path /root/.velocamp exists, but it is not directory\n"),
                  std::string::npos);
    });
    // A read-only home, with and without the directory.
    for (bool withDirectory : {true, false}) {
        in_home([&] {
            if (withDirectory) {
                testsupport::shell("mkdir -p " + home_dir);
                testsupport::write_file(home_file, old);
            }
            ASSERT_EQ(::mount(nullptr, "/root", nullptr, MS_REMOUNT | MS_RDONLY, "mode=0700"), 0);
            {
                ParamManager m;
                fill(m);
            }
            const std::string log = optest::logged();
            if (withDirectory) {
                EXPECT_EQ(testsupport::read_file(home_file), old);
                EXPECT_NE(log.find("ERROR: Unable to create the file .velocamp/options.ini: Read-only file system\n"),
                          std::string::npos);
            } else {
                EXPECT_FALSE(present(home_dir));
                EXPECT_NE(log.find("ERROR: the component settings were not saved: Failed to create the directory "
                                   "/root/.velocamp: Read-only file system\n"),
                          std::string::npos);
            }
        });
    }
    // A walk cut short by an error.
    in_home([&] {
        testsupport::shell("mkdir -p " + home_dir);
        testsupport::write_file(home_file, old);
        {
            ParamManager m;
            fill(m);
            m.params.push_back(
                boost::shared_ptr<Param>(new ParamString(boost::shared_ptr<VcComponent>(), "x", "", "", "")));
        }
        EXPECT_EQ(testsupport::read_file(home_file), old);
        EXPECT_NE(optest::logged().find("ERROR: the component settings were not saved: Try of use NULL pointer"),
                  std::string::npos);
        EXPECT_EQ(testsupport::shell("ls -A " + home_dir), "options.ini\n");  // no temporary file left
    });
}

TEST_F(Files, ExportWritesOneFilePerPathAndRemovesThem) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    torvi.build->parameters_file = dir.file("torvi.params");
    loomsmith.build->parameters_file = dir.file("shared.params");
    addon.build->parameters_file = dir.file("shared.params");
    in_home([&] {
        ::umask(022);
        testsupport::write_file(dir.file("unrelated"), "kept\n");
        fixture::LogCapture log;
        {
            ParamManager m;
            fill(m);
            add(m, module, "<settings><setting id='module' type='string'/></settings>");
            add(m, site2, "<settings><setting id='site-port' type='integer'/></settings>");
            top(m, "module")->setValue("m1");
            top(m, "site-port")->setValue("8080");
            fixture::Catalogue nopath("nopath");
            add(m, checked(nopath.component("c")), "<settings><setting id='np' type='string'/></settings>");
            top(m, "np")->setValue("n");

            m.exportToFiles();
            EXPECT_EQ(testsupport::read_file(dir.file("torvi.params")), data("export_torvi_expected"));
            EXPECT_EQ(testsupport::read_file(dir.file("shared.params")), data("export_shared_expected"));
            EXPECT_EQ(mode_of(dir.file("torvi.params")), 0600u);  // holds passwords
            EXPECT_EQ(mode_of(dir.file("shared.params")), 0644u);
            EXPECT_EQ(m.exportedFiles, (std::vector<std::string>{dir.file("torvi.params"), dir.file("shared.params")}));

            // A second export to another path: the files of both are removed.
            torvi.build->parameters_file = dir.file("torvi2.params");
            m.exportToFiles();
            EXPECT_EQ(testsupport::read_file(dir.file("torvi2.params")), data("export_torvi_expected"));
        }
        EXPECT_FALSE(present(dir.file("torvi.params")));
        EXPECT_FALSE(present(dir.file("torvi2.params")));
        EXPECT_FALSE(present(dir.file("shared.params")));
        EXPECT_EQ(testsupport::read_file(dir.file("unrelated")), "kept\n");
        EXPECT_EQ(testsupport::shell("ls -A '" + dir.path() + "'"), "unrelated\n");

        const std::string text = log.text();
        EXPECT_NE(
            text.find("DEBUG: export to file param regular-pw=********\n file " + dir.file("torvi.params") + "\n"),
            std::string::npos);
        EXPECT_NE(text.find("DEBUG: export to file param secure=********\n"), std::string::npos);
        EXPECT_NE(text.find("DEBUG: export to file param plain=\"a\\\"b\\\\c\\x09d\\xe9\"\n"), std::string::npos);
        EXPECT_EQ(text.find("pw1"), std::string::npos);
    });
}

// What the export did not write is never replaced: the run is refused
// naming it, before any file is written, and it stays as it was.
TEST_F(Files, ExportRefusesWhatItMustNotReplace) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    loomsmith.build->parameters_file = dir.file("shared.params");
    const struct {
        const char* name;
        const char* prepare;  // shell commands run in the directory
        const char* refused;  // the refusal's text; empty: not refused
        const char* logged;
        bool written;
    } cases[] = {
        {"link", "echo target > target && ln -s target link", "is left as it is", "", false},
        {"sub", "mkdir sub", "is left as it is", "", false},
        {"foreign", "echo theirs > foreign && chown 65534 foreign", "is left as it is", "", false},
        {"roots", "echo 'root:x:0:0' > roots && chmod 600 roots", "is left as it is", "", false},
        {"missing/file", "", "", "ERROR: Failed to open the file ", false},
        // Another file put in the place of the export's during the run is
        // kept: a warning, and the run's answer stands.
        {"replaced", "", "", "Warning: ", true},
    };
    for (const auto& c : cases) {
        in_home([&] {
            testsupport::shell("cd '" + dir.path() + "' && rm -rf ./* && " + (c.prepare[0] ? c.prepare : "true"));
            const std::string listing = "cd '" + dir.path() + "' && ls -lR --time-style=full-iso . && cat target "
                                        "foreign roots 2>/dev/null";
            const std::string before = testsupport::shell(listing);
            torvi.build->parameters_file = dir.file(c.name);
            {
                ParamManager m;
                fill(m);
                std::string refusal;
                try {
                    m.exportToFiles();
                } catch (const error& e) {
                    refusal = e.message();
                }
                if (c.refused[0]) {
                    EXPECT_NE(refusal.find("The settings of torvi are not exported: the file " + dir.file(c.name) +
                                           " that its build description names for them exists and no export of "
                                           "torvi-9.5.4 wrote it, so it " + c.refused),
                              std::string::npos)
                        << c.name << ": " << refusal;
                    // Nor the other product's file.
                    EXPECT_FALSE(present(dir.file("shared.params"))) << c.name;
                } else {
                    EXPECT_EQ(refusal, "") << c.name;
                }
                if (c.written) {
                    EXPECT_EQ(mode_of(dir.file(c.name)), 0600u) << c.name;
                    ::unlink(dir.file(c.name).c_str());
                    testsupport::write_file(dir.file(c.name), "someone else's\n");
                }
            }
            if (!c.written) {
                EXPECT_EQ(testsupport::shell(listing), before) << c.name;
            } else {
                EXPECT_EQ(testsupport::read_file(dir.file(c.name)), "someone else's\n");
            }
            EXPECT_NE(optest::logged().find(c.logged), std::string::npos) << c.name << "\n" << optest::logged();
            if (c.written) {
                EXPECT_NE(optest::logged().find((message_format("warn_export_kept") % dir.file(c.name)).str() + "\n"),
                          std::string::npos)
                    << optest::logged();
                EXPECT_EQ(optest::logged().find("ERROR"), std::string::npos) << optest::logged();
            }
        });
    }
    in_home([&] {
        torvi.build->parameters_file = "relative.params";
        loomsmith.build->parameters_file.clear();
        ParamManager m;
        fill(m);
        m.exportToFiles();
        EXPECT_TRUE(m.exportedFiles.empty());
        EXPECT_NE(optest::logged().find("ERROR: can't write settings to the relative path relative.params\n"),
                  std::string::npos);
    });
}

// The export writes only below root's own folders, the path judged as it
// is written: a folder on the way that another user owns or may write, or
// a link on the way that another user owns (at any level, whatever root's
// folder it leads to) or that stands in a folder others may write, is
// named, before any file is written, and nothing is written there or where
// the link leads. A link of root's in a folder only root may write leads
// to where the file is written and removed, the folders there judged
// alike.
TEST_F(Files, ExportWritesOnlyBelowRootsOwnFolders) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    loomsmith.build->parameters_file = dir.file("shared.params");
    const struct {
        const char* what;
        const char* prepare;  // shell commands run in the directory
        const char* file;     // below the directory
        const char* fault;    // the folder at fault and why; null: written
    } cases[] = {
        {"a folder a local user owns", "mkdir user && chown 65534 user", "user/torvi.params",
         "user: not owned by root"},
        {"root's folder below a user's", "mkdir -p user/roots && chown 65534 user", "user/roots/torvi.params",
         "user: not owned by root"},
        {"a folder others may write", "mkdir open && chmod 777 open", "open/torvi.params",
         "open: writable by group or others, and not sticky"},
        {"root's link to root's folder", "mkdir real && ln -s real link", "link/torvi.params", nullptr},
        {"root's link by its absolute path", "mkdir real && ln -s \"$PWD/real\" link", "link/torvi.params", nullptr},
        {"a user's link to root's folder, first level", "mkdir -p real/b/c && ln -s real a && chown -h 65534 a",
         "a/b/c/torvi.params", "a: a symbolic link not owned by root"},
        {"a user's link to root's folder, second level",
         "mkdir -p a/real/c && ln -s real a/b && chown -h 65534 a/b", "a/b/c/torvi.params",
         "a/b: a symbolic link not owned by root"},
        {"a user's link to root's folder, the file's own",
         "mkdir -p a/b/real && ln -s real a/b/c && chown -h 65534 a/b/c", "a/b/c/torvi.params",
         "a/b/c: a symbolic link not owned by root"},
        {"a user's link in a user's folder", "mkdir u real && ln -s ../real u/d && chown -hR 65534 u",
         "u/d/torvi.params", "u: not owned by root"},
        {"root's link in a sticky folder", "mkdir -m 1777 sticky && mkdir real && ln -s ../real sticky/d",
         "sticky/d/torvi.params", "sticky/d: a symbolic link in a folder others may write"},
        {"root's link through a user's folder", "mkdir -p theirs/real && chown 65534 theirs && ln -s theirs/real link",
         "link/torvi.params", "theirs: not owned by root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in_home([&] {
            testsupport::shell("cd '" + dir.path() + "' && rm -rf ./* && " + c.prepare);
            const std::string path = dir.file(c.file);
            torvi.build->parameters_file = path;
            {
                ParamManager m;
                fill(m);
                std::string refusal;
                try {
                    m.exportToFiles();
                } catch (const error& e) {
                    refusal = e.message();
                }
                if (c.fault) {
                    // The test's folder as it is named once links of root's
                    // above it are followed.
                    char* real = ::realpath(dir.path().c_str(), nullptr);
                    ASSERT_TRUE(real);
                    const std::string folder = real;
                    std::free(real);
                    EXPECT_EQ(refusal, (message_format("err_export_folder_unsafe") % "torvi" % path %
                                        (folder + "/" + c.fault))
                                               .str() +
                                           "\n");
                    EXPECT_FALSE(present(path));
                    EXPECT_FALSE(present(dir.file("shared.params")));
                } else {
                    EXPECT_EQ(refusal, "");
                    EXPECT_EQ(testsupport::read_file(dir.file("real/torvi.params")), data("export_torvi_expected"));
                }
            }
            EXPECT_EQ(testsupport::shell("cd '" + dir.path() + "' && find . -name '*params*'"), "");
        });
    }
}

// Where a user's folder or link took the place of a folder on the path of
// a file the export wrote (as the folder's owner could, were the folder
// above theirs), the removal at the run's end touches nothing, neither the
// file where it was written nor the user's, and says why; the file stays
// recorded, and the next run's start leaves it alike and says so too.
TEST_F(Files, RemovalAfterAUserSwapsAFolderTouchesNothing) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    loomsmith.build->parameters_file.clear();
    const std::string path = dir.file("s/d/torvi.params");
    torvi.build->parameters_file = path;
    const struct {
        const char* what;
        const char* swap;   // shell commands run in the directory once the file is written
        const char* fault;  // the place at fault and why
    } cases[] = {
        {"a folder of the user's", "rm s/d && mkdir s/d && echo theirs > s/d/torvi.params && chown -R 65534 s/d",
         "s/d: not owned by root"},
        {"a link of the user's to where the file is", "rm s/d && ln -s ../real s/d && chown -h 65534 s/d",
         "s/d: a symbolic link not owned by root"},
    };
    char* real = ::realpath(dir.path().c_str(), nullptr);
    ASSERT_TRUE(real);
    const std::string folder = real;
    std::free(real);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in_home([&] {
            ::unlink(exported_settings_record.c_str());
            testsupport::shell("cd '" + dir.path() + "' && rm -rf ./* && mkdir s real && ln -s ../real s/d");
            const std::string listing =
                "cd '" + dir.path() + "' && ls -lR --time-style=full-iso . && cat real/torvi.params s/d/torvi.params";
            const std::string why = folder + "/" + c.fault;
            std::string swapped;
            fixture::LogCapture log;
            {
                ParamManager m;
                fill(m);
                m.exportToFiles();
                ASSERT_EQ(testsupport::read_file(dir.file("real/torvi.params")), data("export_torvi_expected"));
                testsupport::shell("cd '" + dir.path() + "' && " + c.swap);
                swapped = testsupport::shell(listing);
            }
            EXPECT_EQ(testsupport::shell(listing), swapped);
            EXPECT_NE(log.text().find((message_format("warn_export_left_unsafe") % path % why).str() + "\n"),
                      std::string::npos)
                << log.text();
            ASSERT_TRUE(present(exported_settings_record));

            remove_exports_left();
            EXPECT_EQ(testsupport::shell(listing), swapped);
            EXPECT_NE(log.text().find("The settings file " + path + " that a run which was killed exported is not "
                                      "removed: another user may put another folder in the place of one on its "
                                      "way (" + why + "), so nothing there is touched\n"),
                      std::string::npos)
                << log.text();
            EXPECT_TRUE(present(exported_settings_record));
        });
    }
}

// What a line of the export holds for a value given with --set-option: the
// value in the file's escaped form, or, where its setting refuses it, no
// line and a warning on the console and in the log that names the setting,
// its product and the setting's texts of refusal, never the value.
TEST_F(Files, SetOptionValuesAreExportedOrNamedAsRefused) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    torvi.build->parameters_file = dir.file("torvi.params");
    const std::string tooShort =
        "The password needs at least 6 characters. - " + (message_format("param_password_too_short") % "6").str();
    const struct {
        const char* what;
        const char* given;     // the text of --set-option
        const char* exported;  // the line of the setting; null: refused
    } cases[] = {
        {"a password the setting refuses", "admin_pw=Qx7", nullptr},
        {"a password that a line end leaves short", "admin_pw=Qx\n7z", nullptr},
        {"a password with a line end", "admin_pw=Qx7abc\ndef", "admin_pw=\"Qx7abc\\x0adef\""},
        {"a line end", "text=one\ntwo", "text=\"one\\x0atwo\""},
        {"UTF-8", "text=Gr\xc3\xbc\xc3\x9f" "e", "text=\"Gr\\xc3\\xbc\\xc3\\x9fe\""},
        {"a dollar", "text=$HOME", "text=\"\\$HOME\""},
        {"a backquote", "text=`id`", "text=\"\\`id\\`\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in_home([&] {
            Options::instance().componentSettings.clear();
            Options::instance().parseSetOption("torvi", c.given);
            fixture::LogCapture log;
            {
                ParamManager m;
                add(m, core,
                    "<settings><setting id='admin_pw' type='password' min-length='6'>"
                    "<name>Administrator password</name>"
                    "<error-message>The password needs at least 6 characters.</error-message></setting>"
                    "<setting id='text' type='string'/><setting id='site' type='string'/></settings>");
                top(m, "site")->setValue("s");
                m.loadFromOptions();
                m.exportToFiles();
                const std::string file = testsupport::read_file(dir.file("torvi.params"));
                EXPECT_EQ(file, (c.exported ? std::string(c.exported) + "\n" : std::string()) + "site=\"s\"\n");
            }
            const std::string warning =
                (message_format("warn_setting_refused") % "\"Administrator password\" (admin_pw)" % "torvi" % tooShort)
                    .str() +
                "\n";
            EXPECT_EQ(log.text().find(warning) != std::string::npos, c.exported == nullptr) << log.text();
            // The password itself is never told.
            EXPECT_EQ(log.text().find("Qx"), std::string::npos) << log.text();
        });
    }
}

// A --set-option name is told when no setting of its product's loaded
// components takes a value of that name: whether the component is chosen
// or the branch the values choose holds it plays no part, and a setting of
// another product, a static text or a hidden setting is no such setting.
// The warning names the name as given and the product, never the value.
TEST_F(Files, SetOptionNamesNoSettingHasAreTold) {
    const struct {
        const char* what;
        const char* given;  // the text of --set-option for torvi
        bool told;
    } cases[] = {
        {"a name no setting has", "nosuch=Kv3", true},
        {"a typo of a setting's name", "plian=Kv3", true},
        {"a setting of the product", "plain=Kv3", false},
        {"a setting of a component not chosen", "unchecked=Kv3", false},
        {"a setting in the branch the value does not choose", "under=Kv3", false},
        {"a setting of another product", "sitename=Kv3", true},
        {"a static text", "st=Kv3", true},
        {"a hidden setting", "hd=Kv3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in_home([&] {
            Options::instance().componentSettings.clear();
            Options::instance().givenSettings.clear();
            Options::instance().parseSetOption("torvi", c.given);
            Options::instance().parseSetOption("torvi", "beside=given");
            fixture::LogCapture log;
            ParamManager m;
            add(m, core,
                "<settings><setting id='plain' type='string'/><setting id='beside' type='string'/>"
                "<setting id='st' type='static-text'/><setting id='hd' type='hidden'/>"
                "<setting id='on' type='boolean'><setting id='under' type='string'/></setting></settings>");
            add(m, extra, "<settings><setting id='unchecked' type='string'/></settings>");
            add(m, site, "<settings><setting id='sitename' type='string'/></settings>");
            top(m, "on")->setValue("false");
            m.loadFromOptions();
            const std::string given = c.given;
            const std::string name = given.substr(0, given.find('='));
            const std::string warning = (message_format("warn_setting_unknown") % name % "torvi").str() + "\n";
            EXPECT_EQ(log.text().find(warning) != std::string::npos, c.told) << log.text();
            // The valid one beside it is taken, and told of no more.
            EXPECT_EQ(top(m, "beside")->getValue(), "given");
            EXPECT_EQ(log.text().find((message_format("warn_setting_unknown") % "beside" % "torvi").str()),
                      std::string::npos)
                << log.text();
            // A value no setting took is never told.
            if (c.told) {
                EXPECT_EQ(log.text().find("Kv3"), std::string::npos) << log.text();
            }
        });
    }
}

// A run that was killed leaves its export files: the next export of the
// same release replaces and then removes them, as the record names them.
// A file of another release, or one put in the place of the recorded one,
// is refused.
TEST_F(Files, ExportReplacesWhatAnExportOfTheReleaseLeft) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    const std::string path = dir.file("torvi.params");
    torvi.build->parameters_file = path;
    const struct {
        const char* what;
        const char* release;    // of the later export
        const char* afterKill;  // shell commands run in the directory once the run was killed
        bool replaced;
    } cases[] = {
        {"same release", "torvi-9.5.4", "true", true},
        {"another release", "torvi-9.6.0", "true", false},
        {"put in its place", "torvi-9.5.4", "cp torvi.params copy && mv copy torvi.params", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        torvi.release->id = "torvi-9.5.4";
        in_home([&] {
            ::unlink(path.c_str());
            ::unlink(exported_settings_record.c_str());
            exportOfAKilledRun();
            ASSERT_TRUE(present(path));
            EXPECT_EQ(mode_of(exported_settings_record), 0600u);
            testsupport::shell("cd '" + dir.path() + "' && " + c.afterKill);
            const std::string left = testsupport::read_file(path);

            torvi.release->id = c.release;
            std::string refusal;
            {
                ParamManager m;
                fill(m);
                top(m, "plain")->setValue("later");
                try {
                    m.exportToFiles();
                } catch (const error& e) {
                    refusal = e.message();
                }
                EXPECT_EQ(testsupport::read_file(path).find("plain=\"later\"") != std::string::npos, c.replaced);
            }
            if (c.replaced) {
                EXPECT_EQ(refusal, "");
                EXPECT_FALSE(present(path));
                EXPECT_FALSE(present(exported_settings_record));
            } else {
                EXPECT_NE(refusal.find("the file " + path + " that its build description names for them exists and "
                                       "no export of " + c.release + " wrote it"),
                          std::string::npos)
                    << refusal;
                EXPECT_EQ(testsupport::read_file(path), left);
            }
        });
    }
}

// The start of the next run takes back what a killed run exported (its
// passwords in it): the very file it wrote is removed, one put in its place
// since is kept, and the record forgets both.
TEST_F(Files, KilledRunsExportsAreTakenBackByTheNextRun) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    const std::string path = dir.file("torvi.params");
    torvi.build->parameters_file = path;
    const struct {
        const char* what;
        const char* afterKill;  // shell commands run in the directory once the run was killed
        bool removed;
    } cases[] = {
        {"the file it wrote", "true", true},
        {"another put in its place", "cp torvi.params copy && mv copy torvi.params", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in_home([&] {
            ::unlink(path.c_str());
            exportOfAKilledRun();
            ASSERT_TRUE(present(path));
            ASSERT_TRUE(present(exported_settings_record));
            testsupport::shell("cd '" + dir.path() + "' && " + c.afterKill);
            fixture::LogCapture log;
            remove_exports_left();
            EXPECT_EQ(present(path), !c.removed);
            EXPECT_FALSE(present(exported_settings_record));
            EXPECT_NE(log.text().find(c.removed ? "Removed the settings file " + path : path + " that a run which "
                                                                                         "was killed exported was "
                                                                                         "replaced since"),
                      std::string::npos)
                << log.text();
        });
    }
}

// The build descriptions choose where root writes: from a source that is
// not authenticated nothing is exported unless such a source was accepted.
// A value stays a plain value for a shell that reads the file.
TEST_F(Files, ExportNeedsAnAuthenticatedSourceAndExpandsNothing) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    const std::string path = dir.file("torvi.params");
    torvi.build->parameters_file = path;
    const std::string value =
        "$(touch " + dir.file("ran") + ") `touch " + dir.file("ran") + "` ${HOME:+$(touch x)} \\\" \\ $";
    in_home([&] {
        testsupport::shell("mkdir -m 777 '" + dir.file("open") + "'");
        SourceTrust::establish(SourceUrl(dir.file("open") + "/"), dir.path());
        ASSERT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
        ParamManager m;
        add(m, core, "<settings><setting id='plain' type='string'/></settings>");
        top(m, "plain")->setValue(value);
        Options::instance().allowUnauthenticated = false;
        std::string refusal;
        try {
            m.exportToFiles();
        } catch (const error& e) {
            refusal = e.message();
        }
        EXPECT_NE(refusal.find("is not authenticated (the directory is writable by group or others), so the "
                               "settings are not exported to the files its build descriptions name."),
                  std::string::npos)
            << refusal;
        EXPECT_FALSE(present(path));

        Options::instance().allowUnauthenticated = true;
        m.exportToFiles();
        EXPECT_EQ(testsupport::shell("cd '" + dir.path() + "' && sh -c '. ./torvi.params && printf %s \"$plain\"'"),
                  value);
        EXPECT_FALSE(present(dir.file("ran")));
        EXPECT_FALSE(present(dir.file("x")));
    });
}

TEST(BuildParametersFile, CopiedFromTheDescription) {
    fixture::Catalogue catalogue;
    BuildInfFile description(std::string(QV_SOURCE_DIR) + "/tests/catalogue/data/full.xml", "builds/full.inf3");
    catalogue.build->copyParametersFile(description);
    EXPECT_EQ(catalogue.build->parameters_file, "params.xml");
}

} // namespace

}  // namespace param_files_test
}  // namespace
