// The settings files of the ports system and its tools: make.conf, the
// products' make settings, the pkgtools configuration and the cvsup supfile.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/log.h"
#include "configurators/bsd_ports_configurator.h"
#include "installers/installer.h"
#include "messages/messages.h"
#include "system/digest.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/utils.h"
#include "system/valueline.h"

namespace {

// Writes the settings that the ports system and its tools read: make.conf with its include of the
// product's settings, the make files copied from templates, the pkgtools configuration and the
// cvsup supfile. Templates are located by getTemplatePath, so their contents have to be in place
// first. make.conf is restored, extended and backed up before the settings of this run are added,
// which keeps those out of the backup. Some results also go into the environment for the commands
// started later.
const char* const make_conf = "/etc/make.conf";
const char* const make_conf_new = "/etc/make.conf.new";
const char* const make_conf_backup = "/etc/make.conf.vcbackup";
const char* const trash_line =
    ".error You must include /usr/local/etc/make.conf provided from Kestro to compile software from ports with "
    "proper params";
// cleanMakeConf compares whole lines with this text, including the space at its end, so a changed
// marker would no longer match blocks already written.
const char* const block_marker = "## This is appended by Velocamp from Kestro for ";
const char* const include_line = ".include \"/usr/local/etc/make.conf\"";
const char* const product_make_conf = "/usr/local/etc/make.conf";
const char* const install_mk = "/usr/share/mk/torvi.install.mk";
const char* const pkgtools_conf = "/usr/local/etc/pkgtools.conf.kestro";
const char* const pkg_sites_marker = "TORVI_VELOCAMP_INSERT_POINT_FOR_PKG_SITES_ARRAY";
const char* const supfile = "/usr/local/etc/supfile";

// The block starts with an empty line, to stand apart from what precedes it, and ends with empty
// lines, the first of which tells cleanMakeConf where the block is over. No empty line may be
// added in its middle.
std::string include_block() {
    return std::string("\n") + block_marker + "\n" + "## make software installation from ports with proper params.\n" +
           ".if exists(/usr/local/etc/make.conf)\n" + include_line + "\n" + ".endif\n" + "\n\n";
}

std::string read_whole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Adds the operation's line to an error on its way out.
void add_line(error& e, const std::string& line) {
    e.push_back(class_system, rep_none, sys_stable, supp_maybe) << line;
}

} // namespace

// Drops each block from its marker line up to the next empty line, which is itself kept. From the
// lines "A", marker, ".endif", "", "B" remain "A", "" and "B". A block with no empty line after it
// runs to the end of the text, and a last line without a newline gets one.
std::string BSDPortsConfigurator::cleanMakeConf(const std::string& text) {
    std::istringstream in(text);
    std::string cleaned;
    std::string line;
    bool in_block = false;
    while (std::getline(in, line)) {
        if (in_block) {
            if (!line.empty()) continue;
            in_block = false;
        } else if (line == block_marker) {
            in_block = true;
            continue;
        }
        cleaned += line;
        cleaned += '\n';
    }
    return cleaned;
}

// Brings make.conf into the state the builds need. The order matters: restore the earlier file,
// clean it, add the include block, take the backup, and only then append the sites of this run.
void BSDPortsConfigurator::prepareMakeConf() {
    Log(3) << "prepare make.conf..." << std::endl;
    restore_make_conf();

    if (fileops::exists(make_conf) && file_has_line(make_conf, trash_line)) {
        Log(3) << "trash detected in make.conf, remove\n";
        const std::string cleaned = cleanMakeConf(read_whole(make_conf));
        {
            std::ofstream out(make_conf_new, std::ios::binary | std::ios::trunc);
            if (out) out << cleaned;
            // Closing before the test brings out write errors that were still buffered. The same
            // test also catches a file that could not be opened.
            out.close();
            if (!out) {
                std::remove(make_conf_new);
                throw error(class_system, rep_again, sys_stable, supp_maybe) << "Can't write file " << make_conf_new;
            }
        }
        // One rename puts the cleaned copy in place: make.conf is never
        // missing, whatever happens in between.
        if (std::rename(make_conf_new, make_conf) != 0) {
            std::remove(make_conf_new);
            throw error(class_system, rep_again, sys_stable, supp_maybe) << "Can't write file " << make_conf_new;
        }
    }

    // Append mode keeps the existing settings and creates the file if there is none, so the backup
    // below has something to copy.
    std::ofstream out(make_conf, std::ios::app);
    if (!out) throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_mkconf_tune");
    if (!file_has_line(make_conf, include_line)) {
        out << include_block();
        // The backup reads the file by its path while this stream is still open; without the flush
        // the block could be missing from it.
        out.flush();
    }
    if (!out) throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_mkconf_tune");

    try {
        // Taken at this point, the backup holds the include block but none of the lines appended
        // below.
        fileops::copy_file(make_conf, make_conf_backup);
    } catch (error& e) {
        add_line(e, Messages::get("err_backup_mkconf"));
        throw;
    }

    std::string sites;
    // The space after each entry separates the list: sources "a" and "b" give "a/distfiles/
    // b/distfiles/ ".
    for (const std::string& url : source_manager->getBuildSourceUrls()) sites += url + "/distfiles/ ";
    out << "MASTER_SITE_OVERRIDE=" << distfiles << "\n";
    out << "MASTER_SITES=" << sites << "\n";
    const std::string& index_url = Options::instance().freebsdPortsIndexUrl;
    if (!index_url.empty()) out << "MASTER_SITE_INDEX=" << index_url << "\n";
    // ${LOCALBASE} is written out as it stands, for make to expand when it reads the file.
    out << "X11BASE=${LOCALBASE}" << "\n";
    out.flush();
    if (!out) throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_mkconf_tune");

    set_env("MASTER_SITES", sites);
    set_env("MASTER_SITE_OVERRIDE", distfiles);
}

void BSDPortsConfigurator::installProductMakeConf() {
    const std::string templ = getTemplatePath("/local/etc/make.conf");
    const std::string target = product_make_conf;
    // The lookup can return the installed file itself, and then there is nothing to copy.
    if (templ == target) return;
    fileops::create_directory(fileops::dir_part(target));
    // The copy replaces the target in one step, so a failed copy leaves
    // the installed file as it was.
    try {
        fileops::copy_file(templ, target);
    } catch (error& e) {
        add_line(e, (boost::format(Messages::get("err_mkconf_tmpl_inst")) % target).str());
        throw;
    }
}

void BSDPortsConfigurator::installTorviInstallMk() {
    // Without a product archive extracted in this run the template can only
    // be the re-installed common port's, which is the target itself; the
    // lookup refuses anything else.
    const std::string templ = getTemplatePath("/share/mk/torvi.install.mk");
    const std::string target = install_mk;
    if (templ == target) return;
    try {
        fileops::copy_file(templ, target);
    } catch (error& e) {
        add_line(e, (boost::format(Messages::get("err_zov_install")) % target).str());
        throw;
    }
}

// Escapes text for a single-quoted Ruby string, where only the backslash and the quote need it:
// it's becomes it\'s.
std::string BSDPortsConfigurator::rubyQuote(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// Builds the Ruby array of package sites in this order: build sources, update sources, the sites
// from readPkgSites unless the system's ports are current, then those from the options. Source
// URLs become sprintf calls that Ruby evaluates with OS_PLATFORM when it loads the file; the other
// sites are plain strings.
std::string BSDPortsConfigurator::pkgSitesArray() const {
    std::string array = "  PKG_SITES = [\n";
    std::vector<std::string> urls = source_manager->getBuildSourceUrls();
    for (const std::string& url : source_manager->getUpdatesSourceUrls()) urls.push_back(url);
    for (const std::string& url : urls) array += "    sprintf('" + rubyQuote(url + "/packages/") + "', OS_PLATFORM),\n";
    if (!system_ports_current)
        for (const std::string& site : readPkgSites()) array += "    '" + rubyQuote(site) + "',\n";
    const std::string& option = Options::instance().freebsdPkgSites;
    if (!option.empty())
        for (const std::string& site : SpaceSeparatedValues(option)) array += "    '" + rubyQuote(site) + "',\n";
    array += "  ]\n";
    return array;
}

// Replaces the one line that contains the marker, all of it, with the array. The marker has to
// occur on exactly one line: a second one or none is an error naming the template. The array ends
// with its own newline, so none is added.
std::string BSDPortsConfigurator::substitutePkgSites(const std::string& templateText, const std::string& array,
                                                     const std::string& templ) {
    std::istringstream in(templateText);
    std::string result;
    std::string line;
    bool substituted = false;
    while (std::getline(in, line)) {
        if (line.find(pkg_sites_marker) == std::string::npos) {
            result += line + "\n";
            continue;
        }
        if (substituted)
            throw error(class_repository, rep_none, sys_stable, supp_need)
                << boost::format(Messages::get("err_pkg_tools_mlt")) % templ;
        substituted = true;
        result += array;
    }
    if (!substituted)
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << boost::format(Messages::get("err_pktools_nosubst")) % templ;
    return result;
}

void BSDPortsConfigurator::preparePkgtoolsConf() {
    Log(3) << "Prepare pkgtools.conf file..." << std::endl;
    const std::string templ = getTemplatePath("/local/etc/pkgtools.conf.templ");
    const std::string output = pkgtools_conf;
    fileops::create_directory(fileops::dir_part(output));

    std::string release;
    try {
        release = getCommandOutputLine("uname -r", std::string());
    } catch (error& e) {
        add_line(e, Messages::get("err_sysrelease"));
        throw;
    }
    // "6.2-RELEASE" gives "6.2"; without a dash find returns npos and the whole text is kept.
    const std::string number = release.substr(0, release.find('-'));
    bool has_number = false;
    for (char c : number)
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') has_number = true;
    if (!has_number) throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_sysrelease2");
    try {
        // Only the success of the command counts here; its output is not used.
        getCommandOutputLine("uname -m", std::string());
    } catch (error& e) {
        add_line(e, Messages::get("err_sysarch"));
        throw;
    }

    std::ifstream in(templ.c_str(), std::ios::binary);
    if (!in)
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << boost::format(Messages::get("err_pktools_tmpl")) % templ;
    std::ofstream out(output.c_str(), std::ios::binary | std::ios::trunc);
    if (!out)
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << boost::format(Messages::get("err_pkgtools_wrt")) % output;
    std::ostringstream text;
    text << in.rdbuf();
    out << substitutePkgSites(text.str(), pkgSitesArray(), templ);
    out.close();
    if (!out)
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << boost::format(Messages::get("err_pkgtools_wrt")) % output;
    // Set last, so the tools are pointed at the file only once it has been written completely.
    set_env("PKGTOOLS_CONF", output);
}

// Fills the host, prefix and date into the supfile template with sed. The prefix is the parent of
// the ports directory, "/usr" for "/usr/ports". The date is the source's only if the deployed
// tarball is the build's own.
void BSDPortsConfigurator::createSupfile() {
    const std::string templ = getTemplatePath("/local/etc/supfile.templ");
    const std::string output = supfile;
    std::string host = cvsup_host;
    std::string prefix = fileops::dir_part(portsdir);
    std::string date = ports_tarball == build_ports_tarball ? source_manager->portsDate : std::string();
    // No known snapshot date: the newest files.
    if (date.empty()) date = ".";
    // Two layers of quoting, in this order: the values are first escaped for sed, where the "/" in
    // a prefix such as "/usr" would otherwise end the expression, and the finished expression is
    // then quoted for the shell. Without a "g" flag sed replaces only the first occurrence on a
    // line.
    escapeSedReplacement(host);
    escapeSedReplacement(prefix);
    escapeSedReplacement(date);
    const std::string command = "sed -e " + shell_quote("s/@@HOST@@/" + host + "/") + " -e " +
                                shell_quote("s/@@PREFIX@@/" + prefix + "/") + " -e " +
                                shell_quote("s/@@DATE@@/" + date + "/") + " " + shell_quote(templ) + " > " +
                                shell_quote(output);
    try {
        executeCommand(command.c_str(), false, true, nullptr);
    } catch (error& e) {
        add_line(e, (boost::format(Messages::get("err_cvsup_create")) % output % templ).str());
        throw;
    }
}

// Updates the ports tree as the supfile says, so createSupfile must have run before. Files it
// changes may include ports whose options were already set, and doConfigure sets them again
// afterwards.
void BSDPortsConfigurator::runCvsup() {
    showProgressStep("updating_ports", Messages::get("updating_ports"));
    try {
        executeCommand((std::string("cvsup ") + supfile).c_str(), false, true, nullptr);
    } catch (error& e) {
        add_line(e, Messages::get("err_cvsuping"));
        throw;
    }
    Log(0) << Messages::get("process_done") << std::endl;
}
