#ifndef QV_INSTALLERS_PORTS_SYSTEM_H
#define QV_INSTALLERS_PORTS_SYSTEM_H

#include <map>
#include <string>

// What the FreeBSD ports back-end needs of the configurator that prepared
// the ports tree for the run. The ports configurator implements it; the
// back-end finds it by a run-time type test on its configurator.
class PortsSystem {
public:
    // Port origin -> option name -> "on" or "off".
    typedef std::map<std::string, std::map<std::string, std::string>> port_options_t;

    virtual ~PortsSystem();

    // The ports tree directory, without trailing '/'.
    virtual const std::string& portsDirectory() const = 0;
    // The path of the ports INDEX file; empty when there is none.
    virtual std::string& getIndexFile() = 0;
    // Writes the options files of the ports named in `opts`; never throws.
    virtual void setPortsOptions(const port_options_t& opts) = 0;
    // Indexes the product's ports and refreshes the package tools' indexes.
    virtual void updateIndexes() = 0;
    // "make clean" in the product's ports; failures are only logged.
    virtual void cleanProductPorts() = 0;
};

#endif
