#ifndef QV_CONFIGURATORS_QZAGENT_QZ_AGENT_CLIENT_H
#define QV_CONFIGURATORS_QZAGENT_QZ_AGENT_CLIENT_H

#include <memory>
#include <string>
#include <vector>

#include "configurators/qzagent/packet_gate.h"

class ComponentManager;
class Package;
class Repository;
class SourceManager;
class TiXmlDocument;
class TiXmlElement;

typedef std::vector<const Package*> cpkgs_t;

// The installer's connection to QZAgent, the container management agent
// of the node, used when the installer runs inside an Orbiscale container.
// One per process (instance), made on first need and never deleted; one
// thread at a time uses it. Requests and answers are XML packets on the
// packet link; every answer is checked before anything of it is used.
class QZAgentClient {
public:
    // One package entry of an answer: name, version, type, platform,
    // distributive. A name starting with "." marks a JX template.
    struct QZADataPackage {
        explicit QZADataPackage(const TiXmlElement* package);
        // name:type:platform:distributive
        std::string logForm() const;

        std::string name;
        std::string version;
        std::string type;
        std::string platform;
        std::string distributive;
    };
    typedef std::vector<QZADataPackage> entries_t;

    // Outside a container it only logs; otherwise it opens the link, reads
    // the agent's greeting and asks its version. A link that cannot be
    // opened or a greeting that does not come leaves it not ready; a
    // greeting that is malformed or refuses throws.
    QZAgentClient();
    ~QZAgentClient();
    QZAgentClient(const QZAgentClient&) = delete;
    QZAgentClient& operator=(const QZAgentClient&) = delete;

    // The process's client, made when there is none yet.
    static QZAgentClient& get();
    // The process's client, or null before the first get().
    static QZAgentClient* instance;

    bool isReady() const { return ready; }

    // Whether the run can go through the agent: connected, the node offers
    // the base component's templates, and the container is not built on a
    // standard template. The repository is not consulted.
    bool checkTemplates(Repository* repository, ComponentManager* components, SourceManager* sources);
    // Marks every component whose template the node lacks as not available.
    void markAbsentComponents(ComponentManager* components, Repository* repository) const;
    // The agent's package of that name for the distributive, a new record
    // owned by the caller, or null.
    Package* getInfo(const std::string& name, const std::string& distributive);
    // Appends one build package per template of the selected components.
    void getTemplatePackages(cpkgs_t& packages, Repository* repository, const ComponentManager* components) const;
    // One install request for the selection; throws error on failure.
    void install(Repository* repository, ComponentManager* components);

    // The packet routines.
    void makePacket(TiXmlElement& packet);
    std::string exchange(const TiXmlElement& packet);
    static TiXmlElement* checkAnswer(TiXmlDocument& document, const std::string& answer);
    static bool hasError(const TiXmlElement* section);
    static std::string logAgentError(const TiXmlElement* section, const std::string& answer);

    // The request parts, reachable for the tests.
    std::string getVersion();
    std::string getVeid() const;
    void prepareInstallQuery(TiXmlElement& packet, const Repository* repository, const ComponentManager* components);
    const entries_t& nodeTemplates() const { return nodeList; }
    const entries_t& containerTemplates() const { return containerList; }

    static const char* const protocolVersion;  // "3.0.3"

    // Seams of the process: the link maker, the longest wait for the
    // greeting (milliseconds), and the file that names this container.
    static qz::PacketGate* (*gateFactory)(int number);
    static int greetingTimeoutMs;
    static std::string veinfoPath;

private:
    bool listTemplates(bool container, entries_t& list);
    void readTemplateListFromNode(SourceManager* sources);
    void readTemplateListFromVps();
    bool findBaseTemplate(ComponentManager* components) const;
    bool detectStandardTemplate() const;

    int packetCounter;
    bool ready;
    bool incompatibleStandard;
    std::unique_ptr<qz::PacketGate> link;
    entries_t nodeList;
    entries_t containerList;
};

#endif
