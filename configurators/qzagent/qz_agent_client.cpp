/*
 * Talks to the container management agent in XML packets and turns its answers into template
 * lists, package records and an installation. The constructor opens the link, waits for the
 * greeting and sets ready; while ready is false, checkTemplates refuses the agent. checkTemplates
 * fills the node list, cut down to the container's OS, and then the container list. Marking
 * components reads the first and building the install packet reads the second, so both belong
 * after it. Queries share one pattern: build a packet, exchange it, check the answer, look for an
 * error, then read the result.
 */
#include "configurators/qzagent/qz_agent_client.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <tinyxml.h>

#include "catalogue/source_manager.h"
#include "common/checked_pointer"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/version.h"
#include "system/opsys.h"
#include "system/progress.h"

QZAgentClient* QZAgentClient::instance = nullptr;
// The constructor makes its link through this pointer, so a replacement has to be set before the
// first get().
qz::PacketGate* (*QZAgentClient::gateFactory)(int) = qz::createPacketGate;
int QZAgentClient::greetingTimeoutMs = 300 * 1000;
std::string QZAgentClient::veinfoPath = "/proc/qz/veinfo";

namespace {

void announce(const char* id) {
    const std::string& text = Messages::get(id);
    Progress().step(id, text);
    Log(0) << text << "\n";
}

// The "pkgm" section of an answer; null, with the failed-answer lines
// logged, when the answer has none.
TiXmlElement* pkgmSection(TiXmlElement* answerData) {
    TiXmlElement* section = answerData->FirstChildElement("pkgm");
    if (!section) {
        Log(1) << "Error: QZAgent answer not contain 'pkgm' section" << "\n";
        Log(0) << Messages::get("err_qzagent_resp") << "\n";
    }
    return section;
}

// The caller owns the result until it links it into a parent, which then deletes it with itself.
TiXmlElement* textElement(const char* name, const std::string& text) {
    TiXmlElement* e = new TiXmlElement(name);
    e->LinkEndChild(new TiXmlText(text));
    return e;
}

// Addresses the packet to the package manager and puts the request (taken
// over) into its data: target "pkgm", then data/pkgm/request.
void addPkgmRequest(TiXmlElement& packet, TiXmlElement* request) {
    packet.LinkEndChild(textElement("target", "pkgm"));
    TiXmlElement* data = new TiXmlElement("data");
    TiXmlElement* pkgm = new TiXmlElement("pkgm");
    pkgm->LinkEndChild(request);
    data->LinkEndChild(pkgm);
    packet.LinkEndChild(data);
}

// Name and type must both match: an entry called "a" with type "standard" does not count as
// template "a". The pointer leads into the list and is good only while the list is unchanged.
const QZAgentClient::QZADataPackage* findTemplate(const QZAgentClient::entries_t& list, const std::string& name) {
    for (const QZAgentClient::QZADataPackage& entry : list)
        if (entry.name == name && entry.type == "jxtemplate") return &entry;
    return nullptr;
}

} // namespace

// Makes the client on first use and keeps it. When the constructor throws, instance stays null and
// the next call tries to connect again; when it merely returns early, the unready client is kept
// and no new attempt is made.
QZAgentClient& QZAgentClient::get() {
    if (!instance) instance = new QZAgentClient();
    return *instance;
}

// Failures take two ways out. Outside the container environment, or with no link or greeting, the
// constructor returns with ready still false, and checkTemplates then answers false. A greeting
// that arrives but has empty data or reports an error throws instead.
QZAgentClient::QZAgentClient() : packetCounter(0), ready(false), incompatibleStandard(false) {
    if (Opsys()->environment != "qz") {
        Log(2) << "QZAgentClient(): You are not under Orbiscale." << "\n";
        return;
    }
    Log(0) << Messages::get("qzagent_using");
    try {
        link.reset(gateFactory(10));
    } catch (const std::exception& e) {
        Log(0) << Messages::get("err_qzagent_connect_rsn") << e.what() << "\n";
        return;
    } catch (...) {
        Log(0) << Messages::get("err_qzagent_connect") << "\n";
        return;
    }
    if (!link) {
        Log(0) << Messages::get("err_qzagent_connect") << "\n";
        return;
    }

    // The agent greets unasked; a greeting that does not come in time is a
    // failed connection.
    std::string greeting;
    try {
        // The timeout is thrown as an IOError to share the handler below with failed reads; its
        // logged text is "read: " and the system's wording for ETIMEDOUT.
        if (!link->waitForInput(greetingTimeoutMs)) throw qz::IOError("read", ETIMEDOUT);
        greeting = link->receivePacket();
    } catch (const qz::EnvironmentError& e) {
        Log(0) << Messages::get("process_failed") << "\n";
        Log(1) << "Error during connect to QZAgent:: " << e.what() << "\n";
        return;
    }
    Log(0) << Messages::get("process_done") << "\n";

    TiXmlDocument document;
    TiXmlElement* data = checkAnswer(document, greeting);
    TiXmlElement* first = data->FirstChildElement();
    if (!first) {
        Log(1) << "Error: 'data' tag is emtpy in QZA answer" << "\n";
        throw error(class_system, rep_none, sys_stable, supp_need) << Messages::get("err_qzag_emptydta");
    }
    if (hasError(first)) {
        Log(1) << logAgentError(first, greeting) << "\n";
        throw error(class_system, rep_none, sys_stable, supp_need) << Messages::get("err_qzag_error");
    }
    Log(0) << Messages::get("qzagent_ready") << "\n";
    ready = true;
    std::string version = getVersion();
    Log(1) << "QZAgent version: " << version << "\n";
    Log(1) << "Use agent protocol version: " << protocolVersion << "\n";
}

QZAgentClient::~QZAgentClient() {}

std::string QZAgentClient::getVersion() {
    TiXmlElement packet("packet");
    makePacket(packet);
    TiXmlElement* data = new TiXmlElement("data");
    TiXmlElement* system = new TiXmlElement("system");
    system->LinkEndChild(new TiXmlElement("get_version"));
    data->LinkEndChild(system);
    packet.LinkEndChild(data);

    std::string answer = exchange(packet);
    TiXmlDocument document;
    TiXmlElement* answerData = checkAnswer(document, answer);
    TiXmlElement* section = answerData->FirstChildElement("system");
    if (!section) {
        Log(1) << "Error: QZAgent answer not contain 'system' section" << "\n";
        throw error(class_system, rep_none, sys_stable, supp_need) << Messages::get("err_qzag_emptysys");
    }
    if (hasError(section)) {
        Log(0) << "ERROR: " << logAgentError(section, answer) << "\n";
        return std::string();
    }
    const TiXmlElement* version = section->FirstChildElement("version");
    const char* text = version ? version->GetText() : nullptr;
    return text ? text : "";
}

// Takes the first whitespace-separated word of the file, so a file starting "101 0 5" gives "101".
// A file that is empty or cannot be opened gives an empty string.
std::string QZAgentClient::getVeid() const {
    std::ifstream in(veinfoPath.c_str());
    if (!in) {
        Log(1) << "Error: no /proc/qz/veinfo file, can't get this VPS ID" << "\n";
        return std::string();
    }
    std::string word;
    in >> word;
    return word;
}

// Asks for templates of type "apps", adding a veid element when the list wanted is this
// container's. Packages are appended only after the error checks, so a false return leaves the
// list as it was.
bool QZAgentClient::listTemplates(bool container, entries_t& list) {
    TiXmlElement packet("packet");
    makePacket(packet);
    TiXmlElement* request = new TiXmlElement("list");
    if (container) request->LinkEndChild(textElement("veid", getVeid()));
    TiXmlElement* options = new TiXmlElement("options");
    options->LinkEndChild(textElement("type", "apps"));
    request->LinkEndChild(options);
    addPkgmRequest(packet, request);

    std::string answer = exchange(packet);
    TiXmlDocument document;
    TiXmlElement* answerData = checkAnswer(document, answer);
    TiXmlElement* section = pkgmSection(answerData);
    if (!section) return false;
    if (hasError(section)) {
        std::string text = logAgentError(section, answer);
        Log(0) << text << "\n";
        // This case is recognised by the agent's wording and kept in a flag, since no list comes
        // back; detectStandardTemplate reads the flag when the container list is empty.
        if (text.find("has incompatible OS template type (standard)") != std::string::npos)
            incompatibleStandard = true;
        return false;
    }
    for (const TiXmlElement* p = section->FirstChildElement("package"); p; p = p->NextSiblingElement("package"))
        list.push_back(QZADataPackage(p));
    Log(0) << Messages::get("process_done") << "\n";
    return true;
}

// An empty list stands for not read yet, so after a failed read, or one whose entries are all
// filtered out, a later call asks the agent again.
void QZAgentClient::readTemplateListFromNode(SourceManager* sources) {
    if (!nodeList.empty()) {
        Log(3) << "DEBUG: readTemplateListFromNode called twice" << "\n";
        return;
    }
    announce("reading_node_jxlist");
    if (!listTemplates(false, nodeList)) {
        Log(0) << Messages::get("err_read_node_jxlist") << "\n";
        return;
    }
    Log(2) << "List of all templates on node:\n";
    for (const QZADataPackage& entry : nodeList) Log(2) << "  " << entry.logForm() << "\n";

    if (!sources) throw internal_error("QZAgentClient", __LINE__);
    std::string os = sources->getOsTemplateName();
    Log(3) << "Remove templates with 'distributive' not '" << os << "'" << "\n";
    // Later lookups go by name and type alone, so entries for other systems have to go now. With
    // os "x", entries for "x", "y" and "x" shrink to the two for "x"; if none fits,
    // findBaseTemplate finds an empty list and says no.
    nodeList.erase(std::remove_if(nodeList.begin(), nodeList.end(),
                                  [&](const QZADataPackage& entry) { return entry.distributive != os; }),
                   nodeList.end());
    Log(3) << "Templates list for this OS is:\n";
    for (const QZADataPackage& entry : nodeList) Log(3) << "  " << entry.logForm() << "\n";
}

void QZAgentClient::readTemplateListFromVps() {
    if (!containerList.empty()) {
        Log(3) << "DEBUG: readTemplateListFromNode called twice" << "\n";
        return;
    }
    announce("reading_vps_jxlist");
    if (listTemplates(true, containerList)) {
        Log(2) << "Templates list in this VPS is:\n";
        for (const QZADataPackage& entry : containerList) Log(2) << "  " << entry.logForm() << "\n";
    }
}

// Each template named by the main component must be on the node: with "a" and "b" wanted and only
// "a" listed, the result is false. A main component naming no templates passes.
bool QZAgentClient::findBaseTemplate(ComponentManager* components) const {
    if (nodeList.empty()) {
        Log(1) << "Template list on node for this OS is empty" << "\n";
        return false;
    }
    if (!components) throw internal_error("QZAgentClient", __LINE__);
    const VcComponent* base = components->getMainComponent(std::string());
    for (const std::string& name : base->jx_templates) {
        const QZADataPackage* entry = findTemplate(nodeList, name);
        if (!entry) {
            Log(3) << "Template for base component with name '" << name << "' is not found\n";
            return false;
        }
        Log(2) << "Found template for base component on node: " << entry->logForm() << "\n";
    }
    Log(1) << "JX template(s) for base component is found on node" << "\n";
    return true;
}

// An empty list has two meanings: true if the agent refused the listing over a standard OS
// template, otherwise false with a warning, so a failed or empty listing alone does not rule the
// agent out.
bool QZAgentClient::detectStandardTemplate() const {
    if (containerList.empty()) {
        if (incompatibleStandard) return true;
        Log(1) << "Warning: Template list in this VPS is empty" << "\n";
        return false;
    }
    for (const QZADataPackage& entry : containerList) {
        if (entry.type == "standard") {
            Log(1) << "Standard template detected on this VPS: " << entry.logForm() << "\n";
            return true;
        }
    }
    return false;
}

// The order matters: findBaseTemplate needs the filtered node list, and detectStandardTemplate
// needs the container list or the flag its reading sets. The container is not queried when the
// base templates are missing. True therefore implies a non-empty node list, as
// markAbsentComponents requires.
bool QZAgentClient::checkTemplates(Repository*, ComponentManager* components, SourceManager* sources) {
    if (!ready) return false;
    readTemplateListFromNode(sources);
    if (!findBaseTemplate(components)) {
        Log(0) << Messages::get("no_base_jx") << "\n";
        return false;
    }
    readTemplateListFromVps();
    if (detectStandardTemplate()) {
        Log(0) << Messages::get("std_tmpl_detected") << "\n";
        return false;
    }
    return true;
}

// Needs the node list that a successful checkTemplates leaves; an empty one throws and no
// component is marked.
void QZAgentClient::markAbsentComponents(ComponentManager* components, Repository*) const {
    Log(3) << "Checking for all components have JX templates..." << "\n";
    if (nodeList.empty()) throw internal_error("QZAgentClient", __LINE__);
    if (!components) throw internal_error("QZAgentClient", __LINE__);

    class AbsentMarker : public ComponentManager::Visitor {
    public:
        explicit AbsentMarker(const entries_t* nodeList) : nodeList(nodeList) {}
        void visit(VcComponent* component) override {
            for (const std::string& name : component->jx_templates) {
                if (findTemplate(*nodeList, name)) continue;
                Log(1) << "Warning: Template for component '" << component->name << "'  with name '" << name
                       << "' not found\n";
                // One missing template is enough: with "a" present and "b" absent the component
                // gets the error status, and names after "b" are not looked up. A component
                // without templates keeps its status.
                component->setStatus(VcComponent::status_error);
                return;
            }
        }

    private:
        const entries_t* nodeList;
    } marker(&nodeList);
    components->accept(marker);
}

// Asks the agent about one package by name and OS. The result is a new Package, or null when the
// section or package element is missing, the agent reports an error, or the version is empty or
// rejected.
Package* QZAgentClient::getInfo(const std::string& name, const std::string& distributive) {
    TiXmlElement packet("packet");
    makePacket(packet);
    TiXmlElement* info = new TiXmlElement("get_info");
    TiXmlElement* package = new TiXmlElement("package");
    package->LinkEndChild(textElement("name", name));
    package->LinkEndChild(textElement("type", "rpm"));
    package->LinkEndChild(textElement("distributive", distributive));
    info->LinkEndChild(package);
    addPkgmRequest(packet, info);

    std::string answer = exchange(packet);
    TiXmlDocument document;
    TiXmlElement* answerData = checkAnswer(document, answer);
    TiXmlElement* section = pkgmSection(answerData);
    if (!section) return nullptr;
    if (hasError(section)) {
        Log(0) << logAgentError(section, answer) << "\n";
        return nullptr;
    }
    const TiXmlElement* first = section->FirstChildElement("package");
    if (!first) {
        Log(1) << "ERROR: Not found 'package' tag in QZAgent answer" << "\n";
        Log(0) << Messages::get("err_qzagent_resp") << "\n";
        return nullptr;
    }
    QZADataPackage entry(first);
    if (entry.version.empty()) return nullptr;
    Package* result = nullptr;
    try {
        result = new Package(entry.name, entry.version);
    } catch (const error&) {
        // A version the record cannot hold counts as no answer.
        Log(1) << "ERROR: Unusable package version in QZAgent answer: '" << entry.version << "'" << "\n";
        Log(0) << Messages::get("err_qzagent_resp") << "\n";
        return nullptr;
    }
    result->setFileName("package_from_QZAgent_get_info");
    result->setType('u');
    return result;
}

// Makes a new Package for each template due for installation and appends it to packages. The agent
// is not asked, so the version is the constant "1.0", not the template's own.
void QZAgentClient::getTemplatePackages(cpkgs_t& packages, Repository*, const ComponentManager* components) const {
    if (!components) throw internal_error("QZAgentClient", __LINE__);
    for (const std::string& name : components->getJXTemplListToInstall()) {
        Package* p = new Package(name, "1.0");
        p->setType('b');
        packages.push_back(p);
    }
}

// Sorts the work into an update part for templates already in the container and an install part
// for the others, plus packages that upgraded components lack. With "a" in the container and "a"
// and "b" due, update gets "a" and install gets "b". The split relies on the container list read
// by checkTemplates; if that is empty, each template goes to install.
void QZAgentClient::prepareInstallQuery(TiXmlElement& packet, const Repository* repository,
                                        const ComponentManager* components) {
    makePacket(packet);
    packet.LinkEndChild(textElement("target", "pkgm"));
    // Held by unique_ptr until they are linked, so the throws further down do not leak them.
    std::unique_ptr<TiXmlElement> data(new TiXmlElement("data"));
    std::unique_ptr<TiXmlElement> pkgm(new TiXmlElement("pkgm"));
    std::unique_ptr<TiXmlElement> install(new TiXmlElement("install"));
    std::unique_ptr<TiXmlElement> update(new TiXmlElement("update"));
    install->LinkEndChild(textElement("veid", getVeid()));
    update->LinkEndChild(textElement("veid", getVeid()));

    if (!components) throw internal_error("QZAgentClient", __LINE__);
    std::vector<std::string> toUpgrade, toInstall, newNames;
    for (const std::string& name : components->getJXTemplListToInstall()) {
        TiXmlElement* package = new TiXmlElement("package");
        package->LinkEndChild(textElement("name", name));
        package->LinkEndChild(textElement("type", "qztemplate"));
        // Only the name counts here, not the type that findTemplate also compares.
        bool inContainer = std::any_of(containerList.begin(), containerList.end(),
                                       [&](const QZADataPackage& entry) { return entry.name == name; });
        if (inContainer) {
            update->LinkEndChild(package);
            toUpgrade.push_back(name);
        } else {
            install->LinkEndChild(package);
            toInstall.push_back(name);
        }
    }

    std::set<std::string> installed;
    for (const QZADataPackage& entry : containerList) installed.insert(entry.name);

    // Collects packages to add to components whose templates are all in the container already. An
    // unchecked component, or one with a template not yet there, is skipped; otherwise its
    // packages with no installed counterpart in the repository are taken. With templates "a" and
    // "b" and only "a" in the container, nothing is collected.
    class getNewPackagesInUpgradedComponents : public ComponentManager::Visitor {
    public:
        getNewPackagesInUpgradedComponents(cpkgs_t& result, const Repository* repository,
                                           const std::set<std::string>& installed)
            : result(result), repository(repository), installed(installed) {}
        void visit(VcComponent* component) override {
            if (!component->isChecked()) return;
            for (const std::string& name : component->jx_templates)
                if (!installed.count(name)) return;
            checked_pointer<Repository> repo(const_cast<Repository*>(repository));
            for (const Package* p : component->packages)
                if (!repo->getInstalledPackage(p->getName())) result.push_back(p);
        }

    private:
        cpkgs_t& result;
        const Repository* repository;
        const std::set<std::string>& installed;
    };
    cpkgs_t newPackages;
    getNewPackagesInUpgradedComponents collector(newPackages, repository, installed);
    components->accept(collector);

    // A package called foo whose version prints as 1.2-3 goes out as foo-1.2-3 when RPM and
    // foo=1.2-3 when Debian. Another kind has no such form and stops the whole query.
    for (const Package* p : newPackages) {
        std::string text;
        if (dynamic_cast<const RPMPackage*>(p))
            text = p->getName().str() + "-" + p->getVersion()->toString();
        else if (dynamic_cast<const DebPackage*>(p))
            text = p->getName().str() + "=" + p->getVersion()->toString();
        else {
            std::ostringstream printed;
            p->print(printed);
            throw error(class_internal, rep_none, sys_stable, supp_need)
                << "New package: Unsupported pkg type: " << printed.str();
        }
        TiXmlElement* package = new TiXmlElement("package");
        package->LinkEndChild(textElement("name", text));
        package->LinkEndChild(textElement("type", "rpm"));
        install->LinkEndChild(package);
        newNames.push_back(p->getName().str());
    }

    auto logList = [](const char* key, const std::vector<std::string>& names) {
        Log log(0);
        log << Messages::get(key);
        for (const std::string& name : names) log << " '" << name << "'";
        log << "\n";
    };
    logList("jxlist_to_upgrade", toUpgrade);
    logList("jxlist_to_install", toInstall);
    logList("qzagent_new_packages", newNames);

    // Emptiness is judged by the name lists, because both elements already hold a veid. release()
    // hands an element to its parent; one not released is freed on return, so with upgrades alone
    // the packet has no install part.
    if (!toUpgrade.empty()) pkgm->LinkEndChild(update.release());
    if (!toInstall.empty() || !newNames.empty()) pkgm->LinkEndChild(install.release());
    data->LinkEndChild(pkgm.release());
    packet.LinkEndChild(data.release());
}

// Runs the installation as one request and one answer; returning normally means the agent's
// section came back without an error. A failure raised as error, from building the packet on, is
// caught here for the console message and then passed on.
void QZAgentClient::install(Repository* repository, ComponentManager* components) {
    try {
        announce("installing_using_jx");
        TiXmlElement packet("packet");
        prepareInstallQuery(packet, repository, components);
        announce("install_start");

        std::string answer = exchange(packet);
        TiXmlDocument document;
        TiXmlElement* data = checkAnswer(document, answer);
        TiXmlElement* section = data->FirstChildElement("pkgm");
        if (!section) {
            // Without its section the answer says nothing of the install:
            // it failed as far as this run can tell.
            Log(1) << "Error: QZAgent answer not contain 'pkgm' section" << "\n";
            throw error(class_system, rep_none, sys_stable, supp_need) << Messages::get("err_qzagent_resp");
        }
        if (hasError(section)) {
            std::string text = logAgentError(section, answer);
            Log(0) << text << "\n";
            std::cout << text << std::endl;
            throw error(class_system, rep_none, sys_stable, supp_need) << Messages::get("err_qzag_error");
        }
        Log(2) << "Following packages were installed from JX templates:\n";
        for (const TiXmlElement* p = section->FirstChildElement("package"); p; p = p->NextSiblingElement("package"))
            Log(2) << "  " << QZADataPackage(p).logForm() << "\n";
        Log(0) << Messages::get("qzagent_succeed") << "\n";
    } catch (const error& e) {
        // After a termination the console message is left out, but the exception still goes on to
        // the caller.
        if (!isTerminated()) {
            std::cout << "QZAgent failed to install packages:" << std::endl
                      << "Error: " << e.message() << std::endl;
        }
        throw;
    }
}
