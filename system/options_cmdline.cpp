/*
 * Turns the words of a command line into the fields of an Options record, in one pass from left to
 * right. getopt_long matches the words against one option table, and a single switch either sets a
 * field or hands on to setWorkMode, setCommand and the selection methods, which refuse clashing
 * requests with a user error. The pass depends on order: a product applies to the selection
 * options after it, and a mirror entry needs a release id before it. Some options also write state
 * outside the record (ReportSettings, Opsys, an environment variable), so a parse reaches further
 * than the object it runs on.
 */
#include "system/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/report_settings.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/opsys.h"
#include "system/options_detail.h"
#include "system/utils.h"


// Both names are kept for the clash message alone, which quotes the new option next to the one
// that came before it. They say which option set a mode, while the decision whether two options
// clash rests on workMode and command.
std::string Options::lastWorkModeOption;
std::string Options::lastCommandOption;

namespace {

// The codes the parser hands back; -h and -v share theirs with --help and
// --version.
const struct option long_options[] = {
    {"source-type", required_argument, nullptr, 116},
    {"source", required_argument, nullptr, 115},
    {"target", required_argument, nullptr, 103},
    {"add-source", required_argument, nullptr, 89},
    {"disable-torvi-sys-updates", no_argument, nullptr, 76},
    {"proxy-host", required_argument, nullptr, 97},
    {"proxy-port", required_argument, nullptr, 112},
    {"proxy-user", required_argument, nullptr, 117},
    {"proxy-password", required_argument, nullptr, 119},
    {"query-status", no_argument, nullptr, 113},
    {"check-updates", no_argument, nullptr, 100},
    {"show-all-releases", no_argument, nullptr, 111},
    {"show-os-list", no_argument, nullptr, 108},
    {"show-releases", no_argument, nullptr, 114},
    {"show-installation-types", no_argument, nullptr, 150},
    {"show-components", no_argument, nullptr, 99},
    {"show-options", no_argument, nullptr, 132},
    {"show-packages", no_argument, nullptr, 72},
    {"show-additional-source-types", no_argument, nullptr, 87},
    {"show-additional-sources", no_argument, nullptr, 81},
    {"mirror-os", required_argument, nullptr, 109},
    {"installation-type", required_argument, nullptr, 149},
    {"install-component", required_argument, nullptr, 110},
    {"install-everything", no_argument, nullptr, 121},
    {"upgrade-installed-components", no_argument, nullptr, 130},
    {"select-product-id", required_argument, nullptr, 68},
    {"set-option", required_argument, nullptr, 131},
    {"select-release-id", required_argument, nullptr, 105},
    {"select-release-latest", no_argument, nullptr, 98},
    {"select-release-current", no_argument, nullptr, 122},
    {"enable-xml-output", no_argument, nullptr, 120},
    {"override-os-name", required_argument, nullptr, 78},
    {"override-os-vendor", required_argument, nullptr, 77},
    {"override-os-version", required_argument, nullptr, 86},
    {"override-os-arch", required_argument, nullptr, 65},
    {"override-environment", required_argument, nullptr, 90},
    {"install-system-only", no_argument, nullptr, 79},
    {"allow-kernel-install", no_argument, nullptr, 107},
    {"disable-major-updates", no_argument, nullptr, 146},
    {"upgrade-system-packages", no_argument, nullptr, 106},
    {"use-existing-ports", no_argument, nullptr, 129},
    {"no-cvsup", no_argument, nullptr, 82},
    {"supfile-or-url", required_argument, nullptr, 85},
    {"cvsup-host", required_argument, nullptr, 75},
    {"web-interface", no_argument, nullptr, 133},
    {"ssl-cert", required_argument, nullptr, 134},
    {"without-ssl", no_argument, nullptr, 135},
    {"console-interface", no_argument, nullptr, 136},
    {"disable-browser", no_argument, nullptr, 137},
    {"with-ssl", no_argument, nullptr, 144},
    {"service-mode", optional_argument, nullptr, 145},
    {"reinstall-patch", no_argument, nullptr, 256},
    {"no-clear", no_argument, nullptr, 67},
    {"truncate-log", no_argument, nullptr, 84},
    {"separate-logs", no_argument, nullptr, 88},
    {"no-daemon", no_argument, nullptr, 69},
    {"notify-email", required_argument, nullptr, 101},
    {"version", no_argument, nullptr, 118},
    {"print-version-of-this-binary", no_argument, nullptr, 147},
    {"set-user-interaction-mode", required_argument, nullptr, 148},
    {"skip-cleanup", no_argument, nullptr, 288},
    {"disable-self-upgrade", no_argument, nullptr, 289},
    {"allow-unauthenticated", no_argument, nullptr, 290},
    {"usage", no_argument, nullptr, 104},
    {"help", no_argument, nullptr, 104},
    {"debug", no_argument, nullptr, 71},
    {"no-space-check", no_argument, nullptr, 73},
    {nullptr, 0, nullptr, 0},
};

// Without a colon after either letter, -h and -v take no value. The string also has no leading
// ":", so getopt_long reports a missing value as '?', which parseCommandLine tests for; a leading
// ":" would change that code. The letters arrive as 104 and 118, the codes the table gives --help
// and --version.
const char short_options[] = "hv";

// The row of a required-argument option by its code, or null.
const struct option* required_option(int code) {
    // No two required-argument rows share a code, so the first match is the right one. The has_arg
    // test matters: for "--debug=1" getopt_long also reports the option's code, and null here
    // tells the caller that this is not a missing value.
    for (const struct option* o = long_options; o->name; ++o)
        if (o->val == code && o->has_arg == required_argument) return o;
    return nullptr;
}

// Whether the word is an option of the table as the parser would read it:
// -h, -v, or "--" with a name that is the start of an option's name.
bool is_option_word(const std::string& word) {
    // A name matches when it is the start of at least one table name, even an ambiguous one:
    // "--se" counts although several options begin so. A value is cut off first: in "--source=x"
    // the "=" is at 8, so six characters from position 2 give "source".
    if (word == "-h" || word == "-v") return true;
    if (word.size() <= 2 || word.compare(0, 2, "--") != 0) return false;
    const std::string::size_type equals = word.find('=');
    const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    // An empty name, as in "--=x", would compare equal to the start of the first table row and be
    // taken for an option.
    if (name.empty()) return false;
    for (const struct option* o = long_options; o->name; ++o)
        if (std::string(o->name).compare(0, name.size(), name) == 0) return true;
    return false;
}

// Returned and not thrown, so that a caller can append a hint to the text before throwing it.
error missing_value(const std::string& option) {
    return error(class_user, rep_none, sys_stable, supp_maybe) << "The option --" + option + " requires a value.";
}

// A port number from 1 to 65535, written in decimal digits only.
int to_port(const std::string& option, const std::string& text) {
    long port = 0;
    // Five digits at most keep strtol far from overflow, and the digit test refuses forms strtol
    // itself would accept, such as "+80" or " 80". "99999" passes here and fails the range test
    // below; "00080" is taken as 80.
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits) port = std::strtol(text.c_str(), nullptr, 10);
    if (!digits || port < 1 || port > 65535)
        throw error(class_user, rep_none, sys_stable, supp_none)
            << "The port \"" + text + "\" is not a port number: give --" + option +
                   " a number from 1 to 65535 (such as --" + option + " 3128).";
    return static_cast<int>(port);
}

// One "@" between a non-empty name and a domain (a local one such as
// "localhost" too) that neither starts nor ends with a dot, no
// blank or control character, and no leading "-" that the mail program
// would take for an option.
bool is_mail_address(const std::string& text) {
    const size_t at = text.find('@');
    if (at == std::string::npos || at == 0 || text[0] == '-' || text.find('@', at + 1) != std::string::npos)
        return false;
    // The cast keeps bytes above 0x7f, as in UTF-8 text, out of the control character test: as a
    // signed char they would be negative and count as below the blank. Angle brackets, commas and
    // semicolons are refused too, so one value cannot hold a list of addresses.
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';')
            return false;
    const std::string domain = text.substr(at + 1);
    return !domain.empty() && domain[0] != '.' && domain.back() != '.';
}

// An empty directory has to be an error: the caller puts "/" and the relative target behind it, so
// "out" would turn into "/out" at the root of the file system.
std::string current_directory() {
    const std::string dir = working_directory();
    if (dir.empty())
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "Cannot find the current directory for --target: " << std::strerror(errno);
    return dir;
}

} // namespace

// Runs the real parser on a throwaway record, so abbreviations and clashes are judged as in the
// full parse. Only the final work mode counts: "--help --debug" gives true, while "--help
// --show-packages" gives false because setCommand replaces the mode. The reverse order makes
// setWorkMode throw, which also gives false.
bool Options::asksOnlyForHelpOrVersion(int argc, char** argv) {
    try {
        Options probe;
        probe.parseCommandLine(argc, argv, true);
        return probe.workMode == wm_help || probe.workMode == wm_version || probe.workMode == wm_print_binary_version;
    } catch (const error&) {
        return false;
    }
}

bool Options::asksForXmlOutput(int argc, char** argv) {
    const std::string name = "enable-xml-output";
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        // The option takes no value, so a word with "=" does not count. Every start of the name is
        // accepted, down to "--e", because no other table name begins with "e"; a new option that
        // does would make the short starts ambiguous for the parser and call for a change here.
        if (word.size() > 2 && word.compare(0, 2, "--") == 0 && word.find('=') == std::string::npos &&
            name.compare(0, word.size() - 2, word, 2, std::string::npos) == 0)
            return true;
    }
    return false;
}

// Fields change as the options are met, so a throw in the middle leaves the earlier options
// applied. Repeating a plain value option keeps the last value, while component ids and mirror
// pairs are appended.
void Options::parseCommandLine(int argc, char** argv, bool quiet, const std::vector<std::string>* inherited) {
    if (argc <= 0 || !argv) return;

    // The parser reorders the words it is given; work on a copy so the
    // saved command line stays as main received it.
    std::vector<char*> args(argv, argv + argc);
    // getopt_long expects a null after the last word, as main's argv has; argc still counts the
    // real words only. The copy holds the same pointers as argv, which the address comparison for
    // inherited words below depends on.
    args.push_back(nullptr);

    std::string product;      // the current product
    std::string lastRelease;  // the last selected release id

    // With glibc, 0 also resets the scanner's hidden state about words it has moved, which the
    // usual start value 1 does not. It matters because one process may parse more than once, the
    // help probe being one such parse.
    optind = 0;  // a fresh scan, whatever an earlier one left behind
    // opterr is global, so it is set both ways: a quiet parse would otherwise silence the getopt
    // messages of a later one.
    opterr = quiet ? 0 : 1;
    for (;;) {
        // getopt_long writes the index for a matched long option only. The reset in each round
        // keeps a later -h or -v from picking up the row of the option before it.
        int index = -1;
        int code = getopt_long(argc, args.data(), short_options, long_options, &index);
        if (code == -1) break;
        // The option's name as the table writes it; a short option has no row.
        const char* name = index >= 0 ? long_options[index].name : code == 104 ? "help" : code == 118 ? "version" : "";
        // An absent value and an empty one look the same in arg; code that must tell them apart
        // tests optarg itself.
        const std::string arg = optarg ? optarg : "";

        // A long option of the table whose value is missing: the parser
        // reports the option's code (an unknown one reports none).
        if (code == '?' && optopt != 0 && optind > 0 && optind <= argc &&
            std::string(args[optind - 1]).compare(0, 2, "--") == 0) {
            // With "--target" as the last word optopt is 103, and its row supplies the full name
            // for the message even if the word was shortened to "--targ". The "--" test above is
            // needed because an unknown short option reports its letter: "-t" gives 116, the code
            // of --source-type.
            if (const struct option* o = required_option(optopt)) throw missing_value(o->name);
        }
        // The value came as the next word and is itself an option: the
        // value was left out (a value that starts so is given after "=").
        // The word is not shown: it may stand where a password belongs.
        const auto passed_by_parent = [inherited](const char* word) {
            // Compares addresses, not text. The exemption therefore holds only while argv points
            // into the very strings of this vector, so the vector must stay unchanged from the
            // building of argv to the end of the parse. The same text typed by a user is not
            // exempt.
            if (inherited)
                for (const std::string& w : *inherited)
                    if (w.c_str() == word) return true;
            return false;
        };
        // optarg equals the start of a whole word only when the value was a word of its own; after
        // "=" it points into the middle of one. So "--target --debug" is refused,
        // "--target=--debug" is taken as given, and "--target -x" passes because -x is no option
        // of the table.
        if (index >= 0 && long_options[index].has_arg == required_argument && optarg && optind > 0 &&
            args[optind - 1] == optarg && is_option_word(arg) && !passed_by_parent(optarg)) {
            throw missing_value(name) << " The word after it is an option; write --" + std::string(name) +
                                             "=VALUE for a value that starts with \"-\".";
        }

        switch (code) {
        case 116:  // --source-type: accepted and dropped
            break;
        case 115:
            if (arg.empty()) throw missing_value(name);
            {
                const std::string malformed = SourceUrl::malformedReason(arg);
                if (!malformed.empty()) throw error(class_user, rep_none, sys_stable, supp_none) << malformed;
            }
            // Tried as an address, such a word would only fail again and
            // again to reach a host of that name.
            if (SourceUrl::isBareWord(arg)) {
                throw error(class_user, rep_none, sys_stable, supp_none)
                    << "The source \"" + arg +
                           "\" is neither an address nor an existing file or directory: give a URL with its "
                           "scheme (such as http://updates.example.com/) or the path of a directory or .inf3 file.";
            }
            source = SourceUrl(arg);
            break;
        case 103:
            // Without this test an empty value would count as relative and become the current
            // directory with a "/" behind it. A relative value such as "out", given in /srv,
            // becomes "/srv/out".
            if (arg.empty()) throw missing_value(name);
            // A relative directory is the operator's, below where they are.
            target = arg[0] == '/' ? arg : current_directory() + "/" + arg;
            break;
        case 89:
            addSource(arg, true);
            break;
        case 76:
            useTorviUpdates = false;
            break;
        case 97:
            proxy.host = arg;
            break;
        case 112:
            proxy.port = to_port(name, arg);
            break;
        case 117:
            proxy.user = arg;
            break;
        case 119:
            proxy.password = arg;
            break;
        case 113:
            setWorkMode(name, wm_query_status);
            ReportSettings::statusPrefix = "query_";
            break;
        case 100:
            setCommand(name, cmd_check_updates);
            // The selection is made for the product known at this point, so --select-product-id
            // has to stand before this option to have an effect on it.
            setReleaseSelection(release_current, product, "");
            break;
        case 111:
            setCommand(name, cmd_show_all_releases);
            break;
        case 108:
            setCommand(name, cmd_show_os_list);
            break;
        case 114:
            setCommand(name, cmd_show_releases);
            setReleaseSelection(release_current, product, "");
            break;
        case 150:
            setCommand(name, cmd_show_installation_types);
            break;
        case 99:
            setCommand(name, cmd_show_components);
            break;
        case 132:
            // A flag and not a command, so it can be combined with any command without a clash in
            // setCommand.
            showOptions = true;
            break;
        case 72:
            setCommand(name, cmd_show_packages);
            break;
        case 87:
            setWorkMode(name, wm_show_source_types);
            break;
        case 81:
            setWorkMode(name, wm_show_sources);
            break;
        case 109:
            setWorkMode(name, wm_mirror);
            // Only --select-release-id fills lastRelease, and it stays in force for several mirror
            // options: "--select-release-id r1 --mirror-os a --mirror-os b" gives the pairs (r1,
            // a) and (r1, b).
            if (lastRelease.empty()) {
                throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_mirror_order");
            }
            mirrors.push_back(std::make_pair(lastRelease, arg));
            break;
        case 149:
            // Installation types are a product's own: without a product
            // selected before it there is none to look the type up in.
            if (product.empty()) {
                throw error(class_user, rep_none, sys_stable, supp_maybe)
                    << "The option --installation-type needs a product: give --select-product-id <product id> "
                       "before it (--show-installation-types lists the types of a selected product).";
            }
            setCommand(name, cmd_install);
            setComponentSelection(product, components_by_type);
            componentSelections[product].installationType = arg;
            break;
        case 110:
            setCommand(name, cmd_install);
            setComponentSelection(product, components_listed);
            componentSelections[product].componentIds.push_back(arg);
            ReportSettings::statusPrefix = "install_";
            break;
        case 121:
            setCommand(name, cmd_install);
            setComponentSelection(product, components_all);
            ReportSettings::statusPrefix = "install_";
            break;
        case 130:
            setCommand(name, cmd_install);
            setComponentSelection(product, components_upgrade);
            break;
        case 68:
            // Holds for the options that follow until the next product is named:
            // "--select-product-id a --select-release-latest --select-product-id b
            // --install-everything" selects the latest release of a and all components of b. The
            // id is not checked here.
            product = arg;
            break;
        case 131:
            parseSetOption(product, arg);
            break;
        case 105:
            setReleaseSelection(release_by_id, product, arg);
            lastRelease = arg;
            break;
        case 98:
            setReleaseSelection(release_latest, product, "");
            break;
        case 122:
            setReleaseSelection(release_current, product, "");
            break;
        case 120:
            ReportSettings::xml_output = true;
            break;
        case 78:
            Opsys::override_os_name = arg;
            break;
        case 77:
            Opsys::override_os_vendor = arg;
            break;
        case 86:
            Opsys::override_os_version = arg;
            break;
        case 65:
            Opsys::override_os_arch = arg;
            break;
        case 90:
            Opsys::override_environment = arg;
            break;
        case 79:
            installSystemOnly = true;
            break;
        case 107:
            allowKernelInstall = true;
            break;
        case 146:
            disableMajorUpdates = true;
            break;
        case 106:
            upgradeSystemPackages = true;
            break;
        case 129:  // --use-existing-ports: no effect
            break;
        // Both options are accepted with a warning and have no other effect; the value of
        // --supfile-or-url is read and dropped.
        case 82:
        case 85: {
            // Looked up before the statement opens: a first lookup logs too.
            if (quiet) break;
            const std::string warning = (message_format("warn_deprecated_option") % name).str();
            Log(1) << warning << std::endl;
            break;
        }
        case 75:
            cvsupHost = arg;
            break;
        case 133:
            setWorkMode(name, wm_web);
            break;
        case 134:
            sslCert = arg;
            break;
        case 135:
            withoutSsl = true;
            break;
        case 136:
            setWorkMode(name, wm_console);
            break;
        case 137:
            openBrowser = false;
            break;
        case 144:
            // Shares its field with --without-ssl, so the one given later decides. It also undoes
            // a true that was set before the command line was read.
            withoutSsl = false;
            break;
        case 145: {
            // The background copy that service mode starts runs with
            // WEB_SECRET set and --web-interface added; there this option
            // gives way to the web mode.
            if (get_env("WEB_SECRET").empty()) {
                // Next to --web-interface this call would throw in either order, since setWorkMode
                // refuses a second mode. Skipping it when WEB_SECRET is set is what lets the
                // background copy start with both options.
                setWorkMode(name, wm_service);
            } else {
                Log(2) << "DEBUG: ignore option --service-mode because environment variable "
                       << "WEB_SECRET" << " is allready contains value.\n";
            }
            // An optional value is recognised only after "=", as in "--service-mode=update"; a
            // separate word would be left over and refused after the loop. A value other than
            // "update" or "components" leaves the default page alone. The page also goes into the
            // environment, which processes started from here inherit.
            if (optarg) {
                std::string page;
                if (arg == "update") page = "update_components";
                else if (arg == "components") page = "components";
                if (!page.empty()) {
                    webUiDefaultPage = page;
                    set_env("VC_WEB_UI_DEFAULT_PAGE_OVERRIDE", page);
                }
            }
            break;
        }
        case 256:
            reinstallPatch = true;
            break;
        case 67:
            noClear = true;
            break;
        case 84:
            truncateLog = true;
            break;
        case 88:
            separateLogs = true;
            break;
        case 69:
            noDaemon = true;
            break;
        case 101:
            if (!is_mail_address(arg))
                throw error(class_user, rep_none, sys_stable, supp_none)
                    << "The value \"" + arg + "\" of --notify-email is not an e-mail address: write it as "
                       "name@example.com.";
            notifyEmail = arg;
            break;
        case 118:
            setWorkMode(name, wm_version);
            break;
        case 147:
            setWorkMode(name, wm_print_binary_version);
            break;
        case 148:
            setUserInteractionMode(name, arg.c_str());
            break;
        case 288:
            skipCleanup = true;
            break;
        case 289:
            allowSelfUpgrade = false;
            break;
        case 290:
            allowUnauthenticated = true;
            break;
        case 104:
            setWorkMode(name, wm_help);
            break;
        case 71:
            debug = true;
            break;
        case 73:
            checkDiskSpace = false;
            break;
        default: {  // an unknown option or a missing argument
            // The word as given, without a value after "=" (it may be a
            // password), and where the options are listed.
            std::string word;
            // getopt_long has already stepped past a refused long word, so it stands just before
            // optind. A refused short option is known by its letter in optopt.
            if (optind > 0 && optind <= argc && args[optind - 1] &&
                std::string(args[optind - 1]).compare(0, 2, "--") == 0)
                word = args[optind - 1];
            else if (optopt > 0 && optopt < 128)
                word = std::string("-") + static_cast<char>(optopt);
            const std::string::size_type equals = word.find('=');
            word = word.substr(0, equals);
            // Tells three cases apart. "--debug=1" is cut to "--debug", matches a row exactly and
            // takes no value; "--se" matches no row but starts several; "--foo" matches nothing.
            const struct option* exact = nullptr;
            for (const struct option* o = long_options; o->name; ++o)
                if (word == std::string("--") + o->name) exact = o;
            error e(class_user, rep_none, sys_stable, supp_maybe);
            e << Messages::get("err_unkn_option") << "\n";
            if (exact && equals != std::string::npos && exact->has_arg == no_argument)
                e << word << " takes no value. ";
            else if (!exact && word.size() > 2 && is_option_word(word))
                e << word << " is the start of more than one option: write the option's whole name. ";
            else if (!word.empty())
                e << word << " is not an option of the installer. ";
            e << "quorvance_installer --help lists the options.";
            throw e;
        }
        }
    }

    // By now getopt_long has moved the words that are neither options nor values to the end of
    // args, together with those after "--". The loop must read args and not argv, whose order is
    // unchanged and does not fit optind.
    if (optind < argc) {
        error e(not_given, not_given, not_given, not_given);
        e << Messages::get("err_unkn_arg");
        for (int i = optind; i < argc; ++i) e << args[i] << "\n";
        throw e;
    }
}

// wm_console doubles as "no mode chosen yet", so a new mode is accepted only from there; even the
// same mode given twice is refused. Mirror mode is the exception, because each --mirror-os adds a
// pair and sets the mode again.
void Options::setWorkMode(const char* option, int mode) {
    if (mode == wm_mirror && workMode == wm_mirror) return;
    if (workMode != wm_console) {
        throw error(class_user, rep_none, sys_stable, supp_maybe)
            << message_format("err_cmd_override") % option % lastWorkModeOption;
    }
    workMode = mode;
    lastWorkModeOption = option;
}

// Unlike setWorkMode, this does not look at the current mode but replaces it with wm_command. A
// mode option that comes after a command is refused, as the mode is then no longer wm_console.
void Options::setCommand(const char* option, int newCommand) {
    workMode = wm_command;
    lastWorkModeOption = option;
    // Install and show-packages combine in either order, and show-packages wins:
    // "--install-everything --show-packages" lists and does not install. A further
    // --install-component lands here again and keeps it so, while its component is still recorded
    // by the caller.
    if ((command == cmd_install && newCommand == cmd_show_packages) ||
        (command == cmd_show_packages && newCommand == cmd_install)) {
        // Showing the packages of an installation request.
        command = cmd_show_packages;
        return;
    }
    // The same command again is no clash, which several --install-component options in one command
    // line rely on.
    if (command != cmd_none && command != newCommand) {
        throw error(class_user, rep_none, sys_stable, supp_maybe)
            << message_format("err_cmd_override") % option % lastCommandOption;
    }
    command = newCommand;
    lastCommandOption = option;
}

void Options::setUserInteractionMode(const char* option, const char* value) {
    std::string v(value);
    // Sets the mode directly, without the clash test of setWorkMode: "--web-interface
    // --set-user-interaction-mode textUI" ends in console mode. The values are case-sensitive, and
    // another one throws before anything has changed. After "webUI" a later mode option is
    // refused, and the message names this option as the earlier one.
    if (v == "textUI") {
        workMode = wm_console;
    } else if (v == "webUI") {
        workMode = wm_web;
    } else {
        throw error(class_internal, rep_none, sys_stable, supp_maybe)
            << "Invalid argument for option --" << option << "=" << v;
    }
    userInteractionModeSet = true;
    lastWorkModeOption = option;
}
