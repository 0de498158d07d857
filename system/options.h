#ifndef QV_SYSTEM_OPTIONS_H
#define QV_SYSTEM_OPTIONS_H

#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "system/source_url.h"

// The one process-wide settings record. It is built once, on first use,
// from five sources in this order, a later one overriding an earlier one:
// built-in defaults, the rc file ".velocamprc", the environment, the
// component settings file ".velocamp/options.ini" and the command line;
// then the whole record is checked. Callers hold references, never copies.
class Options {
public:
    enum work_mode_t {
        wm_console = 0,
        wm_command = 1,
        wm_web = 2,
        wm_mirror = 3,
        wm_service = 4,
        wm_version = 5,
        wm_print_binary_version = 6,
        wm_help = 7,
        wm_show_source_types = 8,
        wm_show_sources = 9,
        wm_query_status = 10
    };

    enum command_t {
        cmd_none = 0,
        cmd_check_updates = 1,
        cmd_show_all_releases = 2,
        cmd_show_os_list = 3,
        cmd_show_releases = 4,
        cmd_show_installation_types = 5,
        cmd_show_components = 6,
        cmd_show_packages = 7,
        cmd_install = 8
    };

    enum release_kind_t { release_latest = 0, release_current = 1, release_by_id = 2 };

    enum component_kind_t {
        components_none = 0,
        components_all = 1,
        components_upgrade = 2,
        components_by_type = 3,
        components_listed = 4
    };

    // One release to select in the catalogue.
    struct release_selection_t {
        // Empty only for a selection by id: the release with this id in
        // whichever product has it.
        std::string productId;
        int kind;
        // Set for release_by_id only.
        std::string releaseId;

        // Latest or current release of a product; refuses release_by_id.
        release_selection_t(const std::string& productId, int kind);
        release_selection_t(const std::string& productId, int kind, const std::string& releaseId);
    };

    // The components to install of one product.
    struct component_selection_t {
        int kind = components_none;
        std::vector<std::string> componentIds;
        std::string installationType;
    };

    // One additional package source.
    struct additional_source_t {
        std::string type;
        int priority = 0;
        std::string url;
        std::string user;
        std::string password;
    };

    struct proxy_t {
        std::string host;
        int port = 0;
        std::string user;
        std::string password;
    };

    // The product a release selection of kind latest or current, or a
    // --set-option, applies to when no product was selected.
    static const char* const default_product_id;
    // The maker's update server, the default source.
    static const char* const default_source_url;

    // product id -> (setting id -> value)
    std::map<std::string, std::map<std::string, std::string>> componentSettings;
    // The settings that --set-option named, as (product id, setting id),
    // each once in the order first given: the loading of the settings tells
    // a name that none of the product's loaded settings has.
    std::vector<std::pair<std::string, std::string>> givenSettings;
    int workMode;
    int command;
    std::vector<release_selection_t> releaseSelections;
    std::map<std::string, component_selection_t> componentSelections;
    SourceUrl source;
    bool useTorviUpdates;
    std::vector<additional_source_t> additionalSources;
    std::string freebsdPortsUrl;
    std::string freebsdPortsIndexUrl;
    std::string freebsdMasterSite;
    std::string freebsdPkgSites;
    std::string cvsupHost;
    // No source sets it; readers that test it see it empty.
    std::string systemPackageCacheFile;
    std::string portupgradeArgs;
    std::string target;
    proxy_t proxy;
    bool truncateLog;
    bool separateLogs;
    std::string notifyEmail;
    bool debug;
    bool checkDiskSpace;
    bool noDaemon;
    // The console pages print five line feeds instead of clearing the screen.
    bool noClear;
    std::string webUiDefaultPage;
    bool skipCleanup;
    bool allowSelfUpgrade;
    // Code from an update source that is not authenticated may run as root
    // (--allow-unauthenticated, ALLOW_UNAUTHENTICATED).
    bool allowUnauthenticated;
    std::vector<std::string> holdPackages;
    bool allowKernelInstall;
    bool disableMajorUpdates;
    bool installSystemOnly;
    bool allowToUseUp2date;
    bool allowToUseQzAgent;
    bool upgradeSystemPackages;
    bool showOptions;
    bool useYum;
    std::string sslCert;
    bool withoutSsl;
    bool openBrowser;
    // (release id, OS id) pairs to mirror, in the order given.
    std::vector<std::pair<std::string, std::string>> mirrors;
    bool reinstallPatch;
    std::string statusCookie;
    bool userInteractionModeSet;
    // How long a step waits for another package tool that holds the
    // package locks (an administrator's apt-get, apt's daily jobs, another
    // zypper), in seconds, before the run ends naming that tool
    // (PACKAGE_TOOLS_WAIT).
    long packageToolsWait;
    // How long a "post" action may run, in seconds, before it is stopped
    // and fails (POST_ACTION_WAIT; 0 or less: no bound).
    long postActionWait;

    // The record, built on first use from the saved command line. When the
    // construction fails, a default record is installed for good and the
    // failure is rethrown.
    static Options& instance();

    // The default record: every field at its default, nothing read.
    Options();
    // The full construction from a command line.
    Options(int argc, char** argv);

    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // The program's own command line, every word quoted for "/bin/sh -c"
    // and followed by one blank, for starting a copy of the program. Words
    // that carry a secret (a proxy password, a secret-looking --set-option,
    // a URL with credentials) are left out and put, encoded, into the
    // environment variable named below, which the copy inherits and its
    // construction takes back and clears.
    std::string getQuotedArguments() const;
    static const char* const secret_arguments_variable;
    // Hands `words` (secret options and their values) to a copy of the
    // program through that variable instead of its command line. The
    // variable keeps what it holds; when it is unset it starts with the
    // secrets this process itself inherited that way.
    static void passSecretArguments(const std::vector<std::string>& words);

    // The same command line for the log: the value of every option that
    // carries a password is replaced by a mask.
    static std::string maskedArguments(int argc, char** argv);

    // Whether the command line asks only for the help text or a version,
    // the answers that need no root rights. Reads nothing but the words and
    // prints nothing; a command line the parser refuses asks for more.
    static bool asksOnlyForHelpOrVersion(int argc, char** argv);
    // Whether a word of the command line asks for XML output (the option
    // or a start of its name the parser would take), without parsing.
    static bool asksForXmlOutput(int argc, char** argv);

    bool isProdIDSelected(const std::string& productId) const;
    void setReleaseSelection(int kind, const std::string& productId, const std::string& releaseId);
    void setComponentSelection(const std::string& productId, int kind);

    // Reads one KEY = value setting of the rc grammar; false at the end of
    // the stream. Shared by the rc file, the component settings file and
    // --set-option.
    static bool parseRcLine(std::istream& in, std::string& key, std::string& value);
    static bool parseBool(const std::string& key, const std::string& value);

    // The rc file to read, or empty when there is none.
    static std::string findRcFile();

    void addSource(const std::string& spec, bool fromCommandLine);
    // One --set-option text, "<id>=<value>" as an rc line gives it; a text
    // that goes on past a line end keeps the rest, line end and all, in the
    // value.
    void parseSetOption(std::string productId, const std::string& text);

    // The name of the option that last set the work mode and the command.
    // They outlive one parse.
    static std::string lastWorkModeOption;
    static std::string lastCommandOption;

private:
    void setDefaults();
    void readRcFile();
    void readEnvironment();
    void readComponentSettings();
    // `quiet`: the parser prints no diagnostics of its own. `inherited`:
    // the words a parent installer passed (secret options and their
    // values); a value among them is taken as it is, whatever it starts
    // with.
    void parseCommandLine(int argc, char** argv, bool quiet = false,
                          const std::vector<std::string>* inherited = nullptr);
    void validate();
    // The words of secret_arguments_variable, which is cleared.
    static std::vector<std::string> takeSecretArguments();

    void applyRcSetting(const std::string& key, const std::string& value);
    void setWorkMode(const char* option, int mode);
    void setCommand(const char* option, int command);
    void setUserInteractionMode(const char* option, const char* value);

    // The rc grammar; with `decodeHex` (the component settings file) a
    // "\xNN" inside a quoted word gives the byte NN (the form the settings
    // saver writes), and a key may also begin with a digit or "_" and hold
    // "-", as the ids of component settings do.
    static bool parseSettingLine(std::istream& in, std::string& key, std::string& value, bool decodeHex);

    static Options* instance_;
};

#endif
