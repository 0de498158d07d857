#ifndef QV_SYSTEM_OPSYS_H
#define QV_SYSTEM_OPSYS_H

#include <ostream>
#include <string>

#include <boost/shared_ptr.hpp>

// The description of an operating system by five texts. A default-made Opsys
// describes the running system: detected once per process, on first use,
// from the release files, the kernel and the container tests, with the
// overrides applied. A handle made from five texts describes another system
// (a target of the mirror builder) and is never overridden.
class Opsys {
public:
    struct opsys_rep {
        std::string name;        // kernel name ("Linux")
        std::string vendor;      // distribution ("Debian", "CentOS", ...)
        std::string version;     // distribution version ("5.4", "el5.5", ...)
        std::string arch;        // machine ("x86_64", "i686")
        std::string environment; // "qz", "pelko" or empty

        // 'vendor' 'name' 'version' 'arch'[ under environment]
        std::ostream& print(std::ostream& out) const;
    };

    // The running system's record, filled by detection.
    struct opsys_detect : opsys_rep {
        opsys_detect();
    };

    Opsys();
    Opsys(const std::string& name, const std::string& vendor, const std::string& version,
          const std::string& arch, const std::string& environment);

    const opsys_rep& operator*() const { return *rep_; }
    const opsys_rep* operator->() const { return rep_.get(); }

    // Set by the options before the first default construction; a non-empty
    // text replaces the detected one.
    static std::string override_os_name;
    static std::string override_os_vendor;
    static std::string override_os_version;
    static std::string override_os_arch;
    static std::string override_environment;

private:
    boost::shared_ptr<const opsys_rep> rep_;
    static boost::shared_ptr<const opsys_rep> detected_;
};

inline std::ostream& operator<<(std::ostream& out, const Opsys& os) {
    return os->print(out);
}

namespace opsys_detail {
// The detection itself, with every system file read below `root` (empty for
// the real file system), the overrides applied last.
void detect(Opsys::opsys_rep& rep, const std::string& root);
} // namespace opsys_detail

#endif
