#include "updates/self_upgrade.h"

#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/version.h"
#include "system/options.h"
#include "system/opsys.h"

namespace SelfUpgrade {

const char* const own_version = "3.10.0";

std::string required_version;
std::string required_binary_directory;
std::string required_binary_name;
std::string required_md5;

namespace detail {

std::string binaryNameOf(const std::string& name, const std::string& vendor, const std::string& version,
                         const std::string& arch) {
    std::string a = arch;
    if (a == "i486" || a == "i586" || a == "i686") a = "i386";

    std::string v = version;
    if (name == "Linux") {
        // Every '.' splits, so empty pieces count.
        std::vector<std::string> pieces(1);
        for (char c : version) {
            if (c == '.')
                pieces.emplace_back();
            else
                pieces.back() += c;
        }
        size_t keep = pieces.size();
        if ((vendor == "Debian" || vendor == "Ubuntu") && pieces.size() >= 3)
            keep = 2;
        else if ((vendor == "RedHat" || vendor == "CentOS" || vendor == "CloudLinux") && pieces.size() >= 2)
            keep = 1;
        if (keep != pieces.size()) {
            v = pieces[0];
            for (size_t i = 1; i < keep; ++i) v += "." + pieces[i];
        }
    }
    return "quorvance_installer_" + vendor + "_" + v + "_" + a;
}

} // namespace detail

std::string getBinaryName() {
    Opsys os;
    return detail::binaryNameOf(os->name, os->vendor, os->version, os->arch);
}

void check_required_VC_version(const tinybind::Element& root) {
    Log(3) << "DEBUG: SelfUpgrade::check_required_VC_version entry\n";
    try {
        TiXmlElement* element = root.get() ? root->FirstChildElement("required_velocamp") : nullptr;
        if (!element && root.get()) element = root->FirstChildElement("required_installer");
        if (!element) return;

        required_version = tinybind::getAttribute(element, "version");
        if (required_version.empty()) return;

        const std::string directory = tinybind::getAttribute(element, "binary_directory");
        required_binary_directory = directory.empty() ? std::string("Quorvance_Installer") : directory;
        const std::string name = tinybind::getAttribute(element, "binary_name");
        required_binary_name = name.empty() ? getBinaryName() : name;
        required_md5 = tinybind::getAttribute(element, "md5");

        const Version own(own_version);
        const Version required(required_version);
        if (own < required) {
            if (Options::instance().allowSelfUpgrade) throw NeedSelfUpgrade();
            Log(1) << "Current velocamp version '" << own_version << "', required = '" << required_version
                   << "', but won't upgrade self due --disable-self-upgrade" << std::endl;
        }
    } catch (error& e) {
        e.push_back() << Messages::get("err_self_upgrade_failed");
        throw;
    }
    Log(3) << "DEBUG: SelfUpgrade::check_required_VC_version out\n";
}

} // namespace SelfUpgrade
