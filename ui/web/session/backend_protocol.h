#ifndef QV_UI_WEB_SESSION_BACKEND_PROTOCOL_H
#define QV_UI_WEB_SESSION_BACKEND_PROTOCOL_H

// The installer's side of the documents exchanged with the web server
// child: the answer document under construction with its send operations,
// and the readers of the request parameters. Every document is built and
// read through TinyXML, so no value of a request or an answer can become
// markup.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <tinyxml.h>

#include "catalogue/products_progress.h"
#include "common/checked_pointer"
#include "common/error.h"
#include "common/tinybind.h"
#include "components/component_manager.h"
#include "components/param_manager.h"
#include "sources/downloader.h"

class BuildManager;
class FileFetcher;
class Release;
class Param;
class SubParams;
class VcComponent;
class VcRadioGroup;
class VcSubGroup;
struct BestWithInfo;

// An element handle that also carries the reason of the first lookup that
// failed along a chain of getChildElement calls (empty while none failed).
class ElementLookup : public tinybind::Element {
public:
    ElementLookup(TiXmlElement* element = nullptr) : tinybind::Element(element) {}
    ElementLookup(const tinybind::Element& element) : tinybind::Element(element) {}

    void reset(TiXmlElement* element) { static_cast<tinybind::Element&>(*this) = tinybind::Element(element); }

    std::string text;
};

// The boolean attribute: "true" or "yes" give true, "false" or "no" false.
// A null element throws tinybind::err code 0; a missing attribute or any
// other value code 1, naming the attribute, the tag, the row and column.
bool getBoolAttribute(const tinybind::Element& element, const std::string& name);

// Moves the handle to its first child element named `child` that has the
// attribute `attribute` with exactly `value` (any such child when
// `attribute` is empty). Never throws: a handle that is already null stays
// as it is; otherwise a failed lookup makes it null and leaves the reason
// in its text.
ElementLookup& getChildElement(ElementLookup& handle, const std::string& child, const std::string& attribute,
                               const std::string& value);
ElementLookup& getChildElement(ElementLookup& handle, const std::string& child);

// Appends the base64 form (RFC 4648 alphabet) of the bytes to `out`, in
// lines of 76 characters each ended by CR LF; the padding of the last
// group follows the line break test, so a last full line that ends in
// padding has no CR LF.
void base64Encode(const unsigned char* begin, const unsigned char* end, std::string& out);

class BackendProtocol {
public:
    struct product_selection_t {
        std::string product_id;
        std::string release_id;
        std::string installation_type;
        bool customize = false;
    };

    struct component_selection_entry_t {
        std::string product_id;
        std::vector<std::string> component_ids;
    };
    typedef std::vector<component_selection_entry_t> component_selection_t;

    // product id -> setting id -> value
    typedef std::map<std::string, std::map<std::string, std::string>> component_params_t;

    struct product_icon_request_t {
        std::string product_id;
        bool enabled = false;
    };

    // What the preferences page shows and changes. The caller fills it with
    // the values in force; parsePreferences overwrites what the request
    // supplies.
    struct preferences_t {
        std::string source;
        std::string target;
        std::string proxy_host;
        int proxy_port = 0;
        std::string proxy_user;
        std::string proxy_password;
        std::string ports_use;  // "system", "product" or "custom"
        std::string ports_tarball;
        std::string cvsup_host;
        std::string master_site_override;
        std::string ports_dir;
    };

    // A checked component and a component it requires.
    typedef std::pair<VcComponent*, VcComponent*> dependency_pair_t;

    BackendProtocol();
    ~BackendProtocol();
    BackendProtocol(const BackendProtocol&) = delete;
    BackendProtocol& operator=(const BackendProtocol&) = delete;

    // ---- the envelope

    // A new answer: the declaration and the root "velocamp" with status
    // "ok"; the previous answer goes.
    void resetAnswer();
    // The answer under construction; none is an internal error.
    TiXmlDocument& answer() const;
    // The root of the answer; no answer or no root is an internal error.
    tinybind::Element answerRoot() const;
    // Leaves the answer as it is: status "ok", no body.
    void sendOk();

    // ---- request parameters (each takes the request's root "request")

    // The command name: the "value" of the first "command" (empty when
    // absent). A missing or wrongly named root is an internal error, a
    // missing "command" tinybind::notfound.
    static std::string parseCommandName(const tinybind::Element& request);

    static std::vector<product_selection_t> parseProductSelection(const tinybind::Element& request);
    static component_selection_t parseComponentSelection(const tinybind::Element& request);
    static component_params_t parseComponentParams(const tinybind::Element& request);
    static std::string parseLocale(const tinybind::Element& request);
    // The positive byte limit of a log request.
    static long parseLogRequest(const tinybind::Element& request);
    static product_icon_request_t parseProductIconRequest(const tinybind::Element& request);

    // ---- preferences

    // Appends "preferences": the source, the target directory and the
    // proxy. The proxy password is never written.
    void sendPreferences(const std::string& source, const std::string& target, const Downloader::Proxy& proxy);
    // Reads the "preferences" element of a set_preferences request into
    // `values`. Returns false when a section failed; the answer is then
    // "bad_values" with the request's element annotated by the reasons.
    // A proxy port that is not a number throws its `error`.
    bool parsePreferences(preferences_t& values, const tinybind::Element& preferences);

    // ---- small answers

    void sendError(const std::string& message, const char* class_name);
    // The error of a source that failed to give a file: marked
    // source="failed", so the page offers to try reconnecting.
    void sendSourceError(const std::string& message, const char* class_name);
    // The error of a source that was refused (its signed index withheld or
    // not trusted): marked source="refused", so the page tells the refusal,
    // and offers no reconnecting.
    void sendRefusedSourceError(const std::string& message, const char* class_name);
    void sendBadPage(const std::string& page);
    void sendCurrentPage(const std::string& page);
    void sendStartSelfUpgrade();
    void sendPrepareSelfUpgrade();
    void sendWarning(const std::string& text);
    void sendBestWithWarnings(const std::vector<BestWithInfo>& notices);
    void sendDependenciesWarning(const std::vector<dependency_pair_t>& pairs);
    void sendLog(const std::string& excerpt);
    // Appends "data" with the bytes in base64; no bytes is an internal error.
    void sendProductIcon(const std::vector<char>& icon);
    // Fetches the requested icon of a product of the catalogue (with the
    // proxy in force, a bounded time and size) and sends it. An unknown
    // product, a product without that icon, a failed download or an answer
    // other than HTTP success throw `error`.
    void sendProductIcon(const BuildManager& catalogue, const product_icon_request_t& request);

    // ---- answer bodies

    // The update source failed to give a file its catalogue names: no
    // answer, an error answer, or no such file. The list would be false
    // without the file.
    class source_failure : public error {
    public:
        explicit source_failure(const error& cause) : error(cause) {}
    };

    // Whether the failed read of the release's files is the source's
    // failure: a download that failed (no connection, a time-out, an error
    // answer, "not found"), a file the source's signed index lists that did
    // not come as listed, or a local source without the file of the
    // release's build description.
    static bool sourceFailed(const FileFetcher& fetcher, const Release& release, const error& failure);

    // Appends the products of the catalogue with their releases that have
    // a build for this system, each with its installation types. A release
    // whose build description cannot be read is left out; one the source
    // fails to give throws source_failure. From a source that is not
    // authenticated, "unauthenticated_source" follows, its url="..." the
    // source's address without credentials.
    void sendReleases(BuildManager& catalogue, FileFetcher& fetcher);
    // Appends the "installation_types" of the release's best build to
    // `parent`: the build's own types, then "Full" and "Custom".
    void sendInstallationTypes(TiXmlElement& parent, const Release& release, FileFetcher& fetcher);

    // Appends the component tree; the components of the listed products
    // are left out (their groups are still written).
    void sendComponents(const ComponentManager* components, const std::vector<std::string>& leftOutProducts);
    // Appends the settings of the checked components.
    void sendComponentParams(const ParamManager* settings);

    // Appends the installation progress: the rows of the process's
    // progress record, or the waiting products when it has none yet; and
    // "job_ended" once the job has ended, whatever its rows say.
    void sendProgress(const std::string& console, bool finished, bool succeeded, checked_pointer<BuildManager> catalogue,
                      checked_pointer<ComponentManager> components);
    // The same for rows already taken from the progress record.
    void sendProgress(const std::vector<ProductsProgress::release_progress_t>& rows, const std::string& console,
                      bool finished, bool succeeded, checked_pointer<BuildManager> catalogue,
                      checked_pointer<ComponentManager> components);

    // Appends why the job failed, in its own words; marked source="failed"
    // when the update source failed it, so the page offers to try
    // reconnecting.
    void sendFailureReason(const std::string& reason, bool sourceFailed = false);
    // Appends "stopping": the operator's cancel was taken and the job is
    // stopping (the package manager finishes the packages it has).
    void sendStopping();
    // Appends "steps_not_run": the job was stopped once its packages were
    // installed, and its last steps were not run.
    void sendStepsNotRun();
    // Appends "steps_run": the job installed nothing and ran the last steps
    // an earlier run had left.
    void sendStepsRun();
    // Appends "steps_running": the job installs nothing and runs the last
    // steps an earlier run left.
    void sendStepsRunning();
    // Appends "start_cancelled": the operator's cancel stopped an
    // installation before it started, and nothing was installed.
    void sendStartCancelled();
    // Marks each product of the releases list one of whose releases `ids`
    // names with unfinished="<release id>": that release's installation
    // was stopped once its packages were installed, before its last steps.
    void markUnfinished(const BuildManager& catalogue, const std::vector<std::string>& ids);
    // Marks the products of the releases `ids` with not_finished="<remedy>":
    // a package script failed, and dpkg must finish the packages before the
    // last steps can run.
    void markNotFinished(const BuildManager& catalogue, const std::vector<std::string>& ids,
                         const std::string& remedy);
    // Appends "not_finished" with the remedy as its text: no installation
    // may start while dpkg must first finish packages, and no product of
    // the list is marked with it.
    void sendNotFinished(const std::string& remedy);

    // Places each node of the component tree under its product and the
    // groups open at that moment.
    class ComponentSender : public ComponentManager::Visitor {
    public:
        ComponentSender(const tinybind::Element& root, const std::vector<std::string>& leftOutProducts);

        void visit(VcComponent* component) override;
        void beginRadioGroup(VcRadioGroup* group) override;
        void beginSubGroup(VcSubGroup* group) override;
        void endSubGroup(VcSubGroup* group) override;
        void endRadioGroup(VcRadioGroup* group) override;

        // The element under which a node of the release goes now.
        TiXmlElement* productNode(const Release& release);

    private:
        struct step_t {
            std::string element;
            std::string name;
            TiXmlElement* node;  // the element the group's begin step wrote
        };

        tinybind::Element root;
        std::vector<step_t> path;
        std::set<std::string> leftOut;
    };

    // Writes one element per setting under its product, its component and
    // the open groups and branches.
    class ParamSender : public ParamManager::Visitor {
    public:
        // Appends the empty "products" to the root.
        explicit ParamSender(const tinybind::Element& root);

        void visit(boost::shared_ptr<Param> param) override;
        void beginSubParams(boost::shared_ptr<SubParams> param) override;
        void beginBranch(boost::shared_ptr<SubParams> param, const std::string& key) override;
        void endBranch(boost::shared_ptr<SubParams> param, const std::string& key) override;
        void endSubParams(boost::shared_ptr<SubParams> param) override;

        // The element under which an element of the setting goes now.
        TiXmlElement* nodeFor(const Param& param);

    private:
        struct step_t {
            std::string element;
            std::string attribute;  // empty: the first child of that name
            std::string value;
            TiXmlElement* group;    // a group step: the element it wrote
        };

        tinybind::Element root;
        std::vector<step_t> path;
    };

private:
    std::unique_ptr<TiXmlDocument> document;
};

#endif
