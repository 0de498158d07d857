// The message tables as data: key counts, edge texts, the directive census
// that every language must pass against English, and the help page layout.
//
// Every table is built by calling its loader into an empty map, so nothing
// here depends on the process locale.

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "tests/support/tree_paths.h"
#include "messages/tools/catalogue_format.h"
#include "messages/tools/catalogue_rules.h"

namespace {
namespace catalogue_tables_test {

namespace {

typedef std::map<std::string, std::string> Table;
typedef void (*Loader)(Table&);

Table load(Loader loader) {
    Table t;
    loader(t);
    return t;
}

// The directive census lives with the checker's rules, which hold every
// language to it (qv_catalogue_check); English is checked here.
using catalogue_rules::census_problems;
using catalogue_rules::directives;

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// ---------------------------------------------------------------------------

struct LocaleLoaders {
    const char* code;
    Loader general, web, error;
};

#define QV_LOCALE(code) \
    LocaleLoaders { #code, loadGeneralMessages_##code, loadWebMessages_##code, loadErrorMessages_##code }
const LocaleLoaders kLocales[] = {
    QV_LOCALE(en_US), QV_LOCALE(de_DE), QV_LOCALE(es_ES), QV_LOCALE(fr_FR), QV_LOCALE(it_IT),
    QV_LOCALE(ja_JP), QV_LOCALE(nl_NL), QV_LOCALE(ru_RU), QV_LOCALE(zh_CN), QV_LOCALE(zh_TW),
};
#undef QV_LOCALE

bool isAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

size_t count(const std::string& s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------------------
// Sizes and key sets

TEST(CatalogueTables, EnglishTablesHoldTheirKeys) {
    const Table general = load(loadGeneralMessages_en_US);
    const Table web = load(loadWebMessages_en_US);
    const Table error = load(loadErrorMessages_en_US);

    // 250 texts plus warn_deprecated_option, which the options code logs,
    // status_tool_of_killed_run, the busy answer while a package tool
    // that a killed run left works, package_tool_wait, the wait for
    // another package tool at work, the three sentences on a killed run
    // and the status segment (status_another_tool_at_work,
    // status_killed_run_installed, status_segment_of_another), and the two
    // of a stop while the package manager works (what happens, and the last
    // steps it leaves), and the release and components pages' word of the
    // last steps not run, the console's key that leaves the wait for
    // another package tool and its word once left, and the end of a run
    // that ran only the last steps, and the word of the service idle after a job,
    // and the nine of the last steps: an unproved line dropped, steps that
    // could not be noted, steps of another source, the listing's steps and
    // its word of an unauthenticated source, the command line that runs
    // them, and the "post" actions a system-only run leaves, the console's
    // answers to the wait's bound and to a stop during the wait, and the word
    // of a service that has run no job yet, the four warnings of a
    // component setting's value refused and of an exported settings file
    // that its run does not remove (another put in its place, or a failure),
    // the warnings of a setting's name that no loaded setting has and of an
    // exported file whose path no longer passes, the last steps left as the
    // web pages run them and the last steps running, the patches alone
    // left, on the command line and on the web pages, and the pages' word of
    // an installer that stopped under them.
    EXPECT_EQ(general.size(), 288u);
    EXPECT_EQ(general.count("warn_deprecated_option"), 1u);
    EXPECT_EQ(general.count("status_tool_of_killed_run"), 1u);
    EXPECT_EQ(general.count("package_tool_wait"), 1u);
    // web_install_steps_run: the end of a job that ran only the last steps.
    EXPECT_EQ(web.size(), 151u);  // with web_logout and the three exit texts of the pages' footer, web_use_https of
                                   // plain HTTP, web_secret_used of the one-time link opened again,
                                   // web_secret_plain of the link opened over plain HTTP,
                                   // web_warn_server_lost of a page that still works,
                                   // web_secret_plain_restart of a server whose root has no password,
                                   // web_wait_source of a page waiting on the update source and the
                                   // three of a cancelled job (it stops; its last steps not run, and
                                   // their offer), and the two of a wait for another package tool
                                   // (its stop button, and the answer once stopped), and
                                   // web_install_not_finished of a product whose script failed,
                                   // web_start_cancelled of a start the operator's cancel stopped and
                                   // web_tool_wait_bound of a page's request refused at the wait's bound,
                                   // web_login_busy of a login the line's bounds refuse and
                                   // web_source_unauthenticated of a source that is not authenticated,
                                   // web_source_refused of one whose signed index was withheld or not trusted,
                                   // web_wait_work of the package manager at work on what the
                                   // source sent
    EXPECT_EQ(error.size(), 347u);  // with err_fetch_name of the file fetcher, five of the yum metadata source,
                                     // err_start_remote_monitor_server of the status server, the four mix-ups of
                                     // a download that no retry mends and the three other ends of a download (a
                                     // file missing on the server, a download past its time, one given up),
                                     // err_mirror_target_file and err_apt_reported
                                     // of apt's failed installation, the two ends of a stopped apt-get,
                                     // the two of apt-get failing to fetch from the update source,
                                     // err_folder_full of a full working folder, err_product_not_for_os,
                                     // err_input_not_terminal, and the four of the RPM back-ends' check of what
                                     // rpm lists installed and of zypper's refresh and answer, the four
                                     // of a failed or killed package script and what it left,
                                     // err_listed_file of a file the source's signed index lists, and
                                     // err_package_tool_busy of another package tool at work past the wait,
                                     // and err_zypp_pid_leftover of zypp's pid file that cannot be removed,
                                     // err_zypp_pid_not_file of one that is no regular file,
                                     // and the seven words of dpkg's scripts and package states, the
                                     // refusal and remedy of packages an interrupted run left, and
                                     // err_mu_patches_left of patches a run did not apply, and
                                     // err_action_exit_status of a failed action, err_action_timeout of
                                     // one stopped at its bound, and the eight of the
                                     // note of last steps that cannot be read or written, and
                                     // err_mu_patch_failed of a patch whose command failed, and
                                     // err_export_folder_unsafe of an export below a folder another
                                     // user may change

    size_t err = 0, param = 0;
    for (const auto& e : error) {
        if (e.first.compare(0, 4, "err_") == 0) ++err;
        if (e.first.compare(0, 6, "param_") == 0) ++param;
    }
    EXPECT_EQ(err, 334u);
    EXPECT_EQ(param, 13u);
    for (const auto& e : web) EXPECT_EQ(e.first.compare(0, 4, "web_"), 0) << e.first;

    // Only err_rc_param is in two English tables; the error table's text wins.
    std::vector<std::string> shared;
    for (const auto& e : general)
        if (web.count(e.first) || error.count(e.first)) shared.push_back(e.first);
    for (const auto& e : web)
        if (error.count(e.first)) shared.push_back(e.first);
    EXPECT_EQ(shared, std::vector<std::string>{"err_rc_param"});

    Messages::messages_rep english("en_US");
    EXPECT_EQ(english.texts().size(), 288u + 151u + 347u - 1u);
    EXPECT_EQ(english.getMessage("err_rc_param"), "Unknown parameter in rc file: ");
    EXPECT_EQ(english.texts().size(), 288u + 151u + 347u - 1u);

    // General keys are lower case except two.
    for (const auto& e : general) {
        bool upper = std::any_of(e.first.begin(), e.first.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        EXPECT_EQ(upper, e.first == "Velocamp" || e.first == "options_select_all_IPs") << e.first;
    }
}

TEST(CatalogueTables, LoadingAssignsWithoutTouchingOtherKeys) {
    const Loader loaders[] = {loadGeneralMessages_en_US, loadWebMessages_en_US, loadErrorMessages_en_US};
    for (Loader loader : loaders) {
        const Table once = load(loader);
        Table twice = once;
        loader(twice);
        EXPECT_EQ(twice, once);

        Table mixed{{"zz_foreign", "kept"}, {once.begin()->first, "old text"}};
        loader(mixed);
        EXPECT_EQ(mixed.size(), once.size() + 1);
        EXPECT_EQ(mixed["zz_foreign"], "kept");
        EXPECT_EQ(mixed[once.begin()->first], once.begin()->second);
    }
}

// Every data file of every language: one assignment per key, and the built
// loader holds as many keys as the file has entries.
TEST(CatalogueTables, DataFilesAssignEachKeyOnce) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(QV_SOURCE_DIR) / "messages" / "catalogues";
    std::map<std::string, Loader> loaders;
    for (const auto& l : kLocales) {
        loaders[std::string("general_") + l.code + ".txt"] = l.general;
        loaders[std::string("web_") + l.code + ".txt"] = l.web;
        loaders[std::string("error_") + l.code + ".txt"] = l.error;
    }
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".txt") continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        catalogue_format::Entries entries;
        std::string error;
        ASSERT_TRUE(catalogue_format::read_entries(in, entries, error)) << name << ": " << error;
        std::set<std::string> keys;
        for (const auto& e : entries)
            EXPECT_TRUE(keys.insert(e.first).second) << name << ": " << e.first << " assigned twice";
        ASSERT_TRUE(loaders.count(name)) << name << " is no table of a supported language";
        EXPECT_EQ(load(loaders[name]).size(), entries.size()) << name;
    }
    EXPECT_GE(files, 3);
}

// ---------------------------------------------------------------------------
// Texts that must come out byte-exact

struct Exact {
    const char* table;  // "general", "web", "error"
    const char* key;
    std::string text;
};

TEST(CatalogueTables, EdgeTextsAreExact) {
    const std::map<std::string, Table> tables{{"general", load(loadGeneralMessages_en_US)},
                                              {"web", load(loadWebMessages_en_US)},
                                              {"error", load(loadErrorMessages_en_US)}};
    const Exact cases[] = {
        {"general", "Velocamp", "Quorvance Products Installer"},
        {"general", "error_rep_none", ""},
        {"general", "download_file", "File downloading "},
        {"general", "source_product_source", " Install products from "},
        {"general", "pkg_select_depend", "    \"%s\" from \"%s\""},
        {"general", "strong_yesno_bottom", "Type either Yes or No: \n"},
        {"general", "yesno_bottom", "Y) Yes;  N) No\nType Y for yes, or N for No: "},
        {"general", "retype_password", "Retype password: "},
        {"general", "err_rc_param",
         "Warning! There is an unknown parameter in Quorvance Products Installer's rc configuration file:\n"},
        {"general", "options_page_body6", "\n\n%s) Component: %s\n\n"},
        {"general", "error_supp_contacts_phone", "- Call \n    %s\n\n"},
        {"web", "web_compcount1", ""},
        {"web", "web_components_deps_intro2", ""},
        {"web", "web_compcount2", " of "},
        {"web", "web_mirror_url", "URL to the directory with .inf3 file "},
        {"web", "web_works_better", " works better with "},
        {"web", "web_iup_cancel_confirm", "Product installation was not finished.\\nCancel anyway?"},
        {"web", "web_ac_cancel_confirm", "Addition of components was not finished.\\nCancel anyway?"},
        {"web", "web_uc_cancel_confirm", "Updating of components was not finished.\\nCancel anyway?"},
        {"web", "web_install_cancel_confirm", "Product installation was not finished.\\nCancel anyway?"},
        {"web", "web_products_allready_installed",
         "You already have the latest product versions\n installed. Installation will not continue."},
        {"web", "web_releases_no_avail",
         "There are no products for your operating system<br>( %s ) available<br> from the selected "
         "source.<br><br>You can try <a href=\"preferences.html\">using another source</a>.<br>"},
        {"error", "err_rc_param", "Unknown parameter in rc file: "},
        {"error", "err_empty_version", "Version is not specified. Error in Version, line 91."},
        {"error", "err_lock_get", "Failed to lock the file &lt;file name&gt; due to system error."},
        {"error", "err_unkn_comp_status", "unknown code was assigned to the product component."},
        {"error", "err_self_upgrade_failed", "Unable to obtain the latest version of Quorvance Products Installer: "},
        {"error", "err_deps_install_build", "The dependency for \"%s\" required\n by the \"%s\" package could not be resolved."},
        {"error", "err_inf3_osarch", "The 'os_arch' build attribute was not found in file %s at %s"},
        {"error", "err_no_space2",
         "File could not be downloaded, probably due to insufficient amount of free disk space.\n"},
        {"error", "err_unkn_arg",
         "Command line parse error: There must be no more arguments after options.\nThe following arguments "
         "was found after last option:\n"},
    };
    for (const Exact& c : cases) {
        const Table& t = tables.at(c.table);
        auto it = t.find(c.key);
        ASSERT_NE(it, t.end()) << c.table << ": " << c.key;
        EXPECT_EQ(it->second, c.text) << c.table << ": " << c.key;
    }
    EXPECT_EQ(tables.at("web").at("web_iup_cancel_confirm").size(), 54u);

    const Table& error = tables.at("error");
    const std::string downgrade = error.at("err_downgrade");
    EXPECT_EQ(count(downgrade, '\n'), 15u);
    EXPECT_NE(downgrade.find("\n \n"), std::string::npos);
    EXPECT_NE(downgrade.find("ADDITIONAL_SOURCE=\"<type>, <priority>, <url>, <username>, <password>\"\n"),
              std::string::npos);
    EXPECT_TRUE(endsWith(error.at("err_ssl_strong_recomended"), "--without-ssl.\n"));
}

struct Formatted {
    const char* key;
    std::vector<std::string> args;
    std::string text;
};

TEST(CatalogueTables, FormattedTextsReadAsExpected) {
    Messages::messages_rep english("en_US");
    const Formatted cases[] = {
        {"err_rename", {"a.txt", "b.txt", "Permission denied"}, "Unable to rename the file a.txt to b.txt: Permission denied"},
        {"err_repodata_badnumber", {"f", "g"}, "Invalid number format in the file f,  g."},
        {"err_lock_get", {}, "Failed to lock the file &lt;file name&gt; due to system error."},
        {"web_releases_no_avail", {" Debian 12 x86_64 "},
         "There are no products for your operating system<br>(  Debian 12 x86_64  ) available<br> from the "
         "selected source.<br><br>You can try <a href=\"preferences.html\">using another source</a>.<br>"},
        {"warn_deprecated_option", {"--no-cvsup"}, "Warning: The option --no-cvsup is deprecated and will be ignored."},
    };
    for (const Formatted& c : cases) {
        boost::format f(english.getMessage(c.key));
        for (const auto& a : c.args) f % a;
        EXPECT_EQ(f.str(), c.text) << c.key;
    }
    EXPECT_EQ((boost::format(english.getMessage("diskspace_page_total_required")) % 1536.0 % 10240.5).str(),
              "Total required: 1536.00 Mb, available 10240.50 Mb.\n");
}

// ---------------------------------------------------------------------------
// Directives

TEST(CatalogueTables, EnglishDirectiveCensus) {
    const Table general = load(loadGeneralMessages_en_US);
    const Table web = load(loadWebMessages_en_US);
    const Table error = load(loadErrorMessages_en_US);
    for (const Table* t : {&general, &web, &error}) EXPECT_EQ(joined(census_problems(*t)), "");

    // Error table: "%s" only (the words of dpkg's scripts and states are
    // among the texts without); 106 texts with one, 49 with two, err_rename,
    // err_deb_script_failed, err_deb_script_killed, err_package_tool_busy,
    // err_action_exit_status, err_action_timeout, err_steps_note_unreadable
    // (the note twice) and err_export_folder_unsafe with three,
    // err_zypp_pid_leftover with four (the file twice).
    std::map<size_t, size_t> perCount;
    for (const auto& e : error) {
        const auto d = directives(e.second);
        ++perCount[d.size()];
        for (const auto& x : d) EXPECT_EQ(x, "%s") << e.first;
        if (d.size() == 3) {
            EXPECT_TRUE(e.first == "err_rename" || e.first == "err_deb_script_failed" ||
                        e.first == "err_deb_script_killed" || e.first == "err_package_tool_busy" ||
                        e.first == "err_action_exit_status" || e.first == "err_action_timeout" ||
                        e.first == "err_steps_note_unreadable" || e.first == "err_export_folder_unsafe")
                << e.first;
        }
    }
    EXPECT_EQ(perCount, (std::map<size_t, size_t>{{0, 183}, {1, 106}, {2, 49}, {3, 8}, {4, 1}}));

    // General table: 26 texts, plus warn_deprecated_option with its one "%s",
    // status_tool_of_killed_run, package_tool_wait, tool_wait_left and
    // status_another_tool_at_work with two, and status_killed_run_installed
    // with one, and eight texts of the last steps, and the four warnings of
    // a refused setting's value and of an export file left, and the two of
    // a setting's name no setting has and of an export file whose path no
    // longer passes.
    size_t withDirectives = 0, withFloat = 0;
    for (const auto& e : general) {
        const auto d = directives(e.second);
        if (!d.empty()) ++withDirectives;
        if (std::find(d.begin(), d.end(), "%.2f") != d.end()) ++withFloat;
    }
    EXPECT_EQ(withDirectives, 50u);
    EXPECT_EQ(withFloat, 3u);
    EXPECT_EQ(directives(general.at("warn_deprecated_option")), std::vector<std::string>{"%s"});
    EXPECT_EQ(directives(general.at("status_tool_of_killed_run")), (std::vector<std::string>{"%s", "%s"}));
    EXPECT_EQ(directives(general.at("package_tool_wait")), (std::vector<std::string>{"%s", "%s"}));
    EXPECT_EQ(directives(general.at("tool_wait_left")), (std::vector<std::string>{"%s", "%s"}));
    EXPECT_EQ(directives(general.at("tool_wait_stopped")), (std::vector<std::string>{"%s", "%s"}));
    EXPECT_EQ(directives(general.at("tool_wait_bound")), (std::vector<std::string>{"%s", "%s", "%s"}));
    EXPECT_EQ(directives(general.at("status_another_tool_at_work")), (std::vector<std::string>{"%s", "%s"}));
    EXPECT_EQ(directives(general.at("status_killed_run_installed")), std::vector<std::string>{"%s"});
    EXPECT_EQ(directives(general.at("diskspace_page_dir_required")), (std::vector<std::string>{"%s", "%.2f"}));

    // Web table: the one "%s" of web_releases_no_avail and of the source
    // that is not authenticated, the tool and its process in the
    // installer's answer to a stopped wait, and those and the bound in its
    // answer to a wait past its bound.
    for (const auto& e : web)
        EXPECT_EQ(directives(e.second).size(), e.first == "web_releases_no_avail" ||
                                                       e.first == "web_source_unauthenticated"
                                                   ? 1u
                                               : e.first == "web_tool_wait_stopped" ? 2u
                                               : e.first == "web_tool_wait_bound"   ? 3u
                                                                                    : 0u)
            << e.first;
}

// ---------------------------------------------------------------------------
// Texts of the error table

TEST(CatalogueTables, ErrorTextShapes) {
    const Table error = load(loadErrorMessages_en_US);
    size_t multiline = 0, leadIn = 0;
    std::vector<std::string> endWithLineFeed;
    for (const auto& e : error) {
        EXPECT_TRUE(isAscii(e.second)) << e.first;
        EXPECT_EQ(e.second.find_first_of("\t\\\r"), std::string::npos) << e.first;
        if (e.second.find('\n') != std::string::npos) ++multiline;
        if (endsWith(e.second, ":") || endsWith(e.second, ": ")) ++leadIn;
        if (endsWith(e.second, "\n")) endWithLineFeed.push_back(e.first);
    }
    EXPECT_EQ(multiline, 51u);
    EXPECT_EQ(leadIn, 20u);
    EXPECT_EQ(endWithLineFeed,
              (std::vector<std::string>{"err_no_space2", "err_ssl_strong_recomended", "err_unkn_arg"}));
}

// ---------------------------------------------------------------------------
// The help page

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool isHead(const std::string& line) {
    return line.compare(0, 4, "  --") == 0 || line.compare(0, 6, "    --") == 0;
}

const size_t kColumn = 25;  // blanks before a description (it starts at column 26)

struct Section {
    std::string heading;
    std::vector<std::string> options;
};

TEST(CatalogueTables, HelpPageFollowsItsLayout) {
    const Table general = load(loadGeneralMessages_en_US);
    const std::string u10 = general.at("usage10"), u20 = general.at("usage20"), u30 = general.at("usage30");
    const std::string page = u10 + u20 + u30;
    const std::vector<std::string> l = lines(page);

    ASSERT_GT(l.size(), 3u);
    EXPECT_EQ(l[0], "Usage: quorvance_installer [OPTIONS]");
    EXPECT_EQ(l[1], "");
    EXPECT_TRUE(endsWith(page, "\n    --usage,\n    --help               Show this help page\n\n"));
    EXPECT_NE(page.find("\n    --no-space-check     Install packages even if you are low on disk space.\n"),
              std::string::npos);
    EXPECT_TRUE(isAscii(page));

    const std::vector<Section> expected = {
        {" Product and operating system updates source:",
         {"--source", "--disable-torvi-sys-updates", "--add-source", "--show-additional-source-types",
          "--show-additional-sources"}},
        {" Proxy server options:", {"--proxy-host", "--proxy-port", "--proxy-user", "--proxy-password"}},
        {" Select a product version:",
         {"--select-product-id", "--select-release-id", "--select-release-latest", "--select-release-current"}},
        {" Options for selecting components:",
         {"--installation-type", "--install-component", "--install-everything", "--upgrade-installed-components",
          "--disable-major-updates"}},
        {" Installer options:",
         {"--allow-kernel-install", "--install-system-only", "--use-existing-ports", "--no-space-check"}},
        {" Use the following options for selecting and installing packages,\n and setting up mirrors:",
         {"--show-releases", "--show-all-releases", "--show-os-list", "--show-installation-types",
          "--show-components", "--show-options", "--show-packages", "--mirror-os", "--reinstall-patch"}},
        {" Options for interaction with other software:",
         {"--enable-xml-output", "--query-status", "--check-updates", "--no-daemon", "--web-interface",
          "--ssl-cert", "--without-ssl", "--service-mode", "--allow-unauthenticated"}},
        {" FreeBSD specific options:", {"--cvsup-host"}},
        {" Override operating system detection results:",
         {"--override-os-name", "--override-os-vendor", "--override-os-version", "--override-os-arch",
          "--override-environment"}},
        {" Interactive user interface options:", {"--no-clear"}},
        {" General options:",
         {"--target", "--notify-email", "--truncate-log", "--separate-log", "--debug", "--version",
          "--print-version-of-this-binary", "--disable-self-upgrade", "--usage,", "--help"}},
    };

    // Walk the page: headings in order, each followed by its option heads;
    // every head line laid out by the column rule.
    std::vector<Section> found;
    for (size_t i = 2; i < l.size(); ++i) {
        const std::string& line = l[i];
        if (line.empty()) continue;
        if (!isHead(line)) {
            // A heading line follows an empty line and is followed by a head
            // line (or, for the one two-line heading, by its second line).
            const bool twoLine = i + 1 < l.size() && l[i + 1] == " and setting up mirrors:";
            const std::string next = twoLine ? (i + 2 < l.size() ? l[i + 2] : "") : (i + 1 < l.size() ? l[i + 1] : "");
            if (l[i - 1].empty() && line[0] == ' ' && line[1] != ' ' && isHead(next)) {
                found.push_back({twoLine ? line + "\n" + l[i + 1] : line, {}});
                if (twoLine) ++i;
            }
            continue;
        }
        ASSERT_FALSE(found.empty()) << "option before the first heading: " << line;

        const bool twoBlanks = line.compare(0, 3, "  -") == 0;
        const std::string body = line.substr(twoBlanks ? 2 : 4);
        const std::string option = body.substr(0, body.find(' '));
        found.back().options.push_back(option);
        const bool wide = option == "--source" || option == "--disable-torvi-sys-updates" || option == "--add-source";
        EXPECT_EQ(twoBlanks, wide) << "indentation of " << line;

        // A block starts after an empty line or its heading; --help shares
        // the block of --usage.
        if (option == "--help") {
            EXPECT_EQ(l[i - 1], "    --usage,");
        } else {
            EXPECT_TRUE(l[i - 1].empty() || found.back().options.size() == 1) << "no empty line before " << line;
        }

        std::string head = line;
        std::string firstDescription;
        if (line.size() > kColumn && line.compare(kColumn - 2, 2, "  ") == 0 && line[kColumn] != ' ') {
            head = line.substr(0, line.find_last_not_of(' ', kColumn - 1) + 1);
            firstDescription = line.substr(kColumn);
            EXPECT_LE(head.size(), kColumn - 2) << line;
        } else if (option != "--usage,") {
            EXPECT_GT(head.size(), kColumn - 2) << "short head line stands alone: " << line;
            ASSERT_LT(i + 1, l.size());
            EXPECT_EQ(l[i + 1].compare(0, kColumn, std::string(kColumn, ' ')), 0) << l[i + 1];
            EXPECT_NE(l[i + 1][kColumn], ' ') << l[i + 1];
        }
        EXPECT_EQ(head.find("  ", 4), std::string::npos) << line;

        // Description lines, then optional examples, then the empty line
        // that ends the block.
        size_t j = i + 1;
        while (j < l.size() && l[j].compare(0, kColumn, std::string(kColumn, ' ')) == 0) {
            EXPECT_NE(l[j][kColumn], ' ') << l[j];
            ++j;
        }
        if (j < l.size() && (l[j] == "  Examples:" || l[j] == "  Example:")) {
            ASSERT_LT(j + 1, l.size());
            EXPECT_EQ(l[j + 1].compare(0, 4, "    "), 0);
            EXPECT_NE(l[j + 1][4], ' ');
            while (j < l.size() && !l[j].empty()) ++j;
        }
        if (option != "--usage,") {
            ASSERT_LT(j, l.size());
            EXPECT_EQ(l[j], "") << "block of " << option << " does not end with an empty line";
            i = j;
        }
    }
    ASSERT_EQ(found.size(), expected.size());
    for (size_t s = 0; s < expected.size(); ++s) {
        EXPECT_EQ(found[s].heading, expected[s].heading);
        EXPECT_EQ(found[s].options, expected[s].options) << expected[s].heading;
    }

    // The two notes, each followed by an empty line.
    const std::string orderNote =
        "\n\n The options for selecting the product, release and components are order-sensitive.\n"
        " They have to be used in the following order:\n"
        "   [ --select-product-id <PROD_ID> ] \\ \n"
        "   --select-release-(id|latest|current) \\ \n"
        "   --install-component or --install-everything or --upgrade-installed-components\n\n"
        "    --disable-major-updates\n";
    EXPECT_NE(u10.find("                         product version" + orderNote), std::string::npos);
    const std::string kernelNote =
        "Products Installer does not make any kernel upgrades.\n\n"
        "Note that Quorvance Products Installer installs new kernels to the system,\n"
        "leaving the older kernel aside so that you can revert to it at any time.\n\n";

    // The split: usage10 ends with the kernel note, usage20 is the block of
    // --install-system-only, usage30 starts with --use-existing-ports.
    EXPECT_TRUE(endsWith(u10, kernelNote));
    EXPECT_EQ(u20,
              "    --install-system-only\n"
              "                         Install only system packages required for product\n"
              "                         installation. Do not install product packages.\n\n");
    EXPECT_EQ(u30.compare(0, 25, "    --use-existing-ports\n"), 0);
}

} // namespace

}  // namespace catalogue_tables_test
}  // namespace
#undef QV_LOCALE
