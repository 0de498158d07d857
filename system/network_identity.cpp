/*
 * Works out the server's IPv4 address and checks that its host name leads back to this machine.
 * The kernel's interface list is read into a heap array, cut down to compact entries, sorted and
 * stripped of duplicates, and the first entry left gives the address. The host name check stands
 * apart from that path: it resolves the name and tries to bind to the result. Apart from the
 * static text buffer of get_server_ip, nothing is kept between calls.
 */
#include "system/network_identity.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/error.h"
#include "common/log.h"

namespace {

const int max_interfaces = 0x4000;
const unsigned short hostname_check_port = 33333;

error enumeration_error() {
    return error(class_system, rep_none, sys_stable, supp_need);
}

// Closes the descriptor when the scope ends, on every path.
class SocketGuard {
public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor number a second time, perhaps after another open had
    // reused it.
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string dotted(uint32_t addr_network_order) {
    struct in_addr a;
    a.s_addr = addr_network_order;
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// strncpy adds no terminator when the text fills the space, so the last byte is set by hand;
// `size` must be at least 1.
void copy_text(char* to, size_t size, const std::string& text) {
    std::strncpy(to, text.c_str(), size - 1);
    to[size - 1] = '\0';
}

} // namespace

ifaceinfo* list_interfaces(int& count) {
    count = 0;
    SocketGuard sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) throw enumeration_error() << "Can't create socket:" << std::strerror(errno);

    // Grow the buffer until the kernel leaves room for one more record, so
    // the list is known to be complete.
    std::vector<char> buffer;
    struct ifconf ifc;
    size_t size = 64;
    for (;;) {
        buffer.assign(size, 0);
        // ifc_len is both input and output and the buffer may have moved, so both fields are set
        // again on each round.
        ifc.ifc_len = static_cast<int>(size);
        ifc.ifc_buf = buffer.data();
        if (::ioctl(sock.get(), SIOCGIFCONF, &ifc) < 0)
            throw enumeration_error() << "unable to query SIOCGIFCONF: " << std::strerror(errno);
        // A full buffer looks the same as a cut list. With 40-byte records (64-bit Linux), one
        // record in 64 bytes gives 80 > 64 and a retry with 128; two records then need 120 and are
        // accepted.
        if (static_cast<size_t>(ifc.ifc_len) + sizeof(struct ifreq) <= size) break;
        size *= 2;
    }

    const int records = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    ifaceinfo* result = new (std::nothrow) ifaceinfo[records + 1];
    if (!result)
        throw enumeration_error() << "Can't allocate ifaceinfo buffer from " << records << " elements";
    // Zeroing gives the spare last record its empty name and alias interfaces their empty
    // mac_text.
    std::memset(result, 0, sizeof(ifaceinfo) * (records + 1));

    struct ifreq* req = reinterpret_cast<struct ifreq*>(buffer.data());
    int filled = 0;
    for (int i = 0; i < records; ++i) {
        // The address, hardware address and netmask share one union in ifreq, so each ioctl below
        // works on its own copy.
        struct ifreq r = req[i];
        const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&r.ifr_addr);
        const uint32_t addr = sin->sin_addr.s_addr;
        if ((ntohl(addr) >> 24) == 127) continue;

        ifaceinfo& info = result[filled];
        std::memcpy(info.name, r.ifr_name, IFNAMSIZ);
        info.name[IFNAMSIZ] = '\0';
        info.addr = addr;
        copy_text(info.addr_text, sizeof info.addr_text, dotted(addr));

        if (std::strchr(info.name, ':') == nullptr) {
            copy_text(info.mac_text, sizeof info.mac_text, "00:00:00:00:00:00");
            struct ifreq hw = r;
            if (::ioctl(sock.get(), SIOCGIFHWADDR, &hw) < 0) {
                // The array still belongs to this function here; only the return hands it to the
                // caller.
                delete[] result;
                throw enumeration_error() << "Can't get Mac-addr with SIOCGIFHWADDR";
            }
            const unsigned char* mac = reinterpret_cast<const unsigned char*>(hw.ifr_hwaddr.sa_data);
            std::snprintf(info.mac_text, sizeof info.mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0],
                          mac[1], mac[2], mac[3], mac[4], mac[5]);
        }

        struct ifreq nm = r;
        if (::ioctl(sock.get(), SIOCGIFNETMASK, &nm) == 0) {
            const struct sockaddr_in* m = reinterpret_cast<const struct sockaddr_in*>(&nm.ifr_netmask);
            copy_text(info.netmask_text, sizeof info.netmask_text, dotted(m->sin_addr.s_addr));
        } else {
            // Unlike a missing hardware address, a missing netmask is tolerated and counts as a
            // single-host mask.
            copy_text(info.netmask_text, sizeof info.netmask_text, "255.255.255.255");
        }
        ++filled;
    }
    count = filled;
    return result;
}

int collect_interfaces(iface_entry* entries, int max) {
    int count = 0;
    ifaceinfo* list = list_interfaces(count);
    const int n = std::min(count, max);
    for (int i = 0; i < n; ++i) {
        iface_entry& e = entries[i];
        std::memset(&e, 0, sizeof e);
        copy_text(e.name, sizeof e.name, list[i].name);
        e.addr = list[i].addr;
        struct in_addr mask;
        e.netmask = ::inet_pton(AF_INET, list[i].netmask_text, &mask) == 1 ? mask.s_addr : 0xffffffffu;
        copy_text(e.mac_text, sizeof e.mac_text, list[i].mac_text);
    }
    delete[] list;
    return n;
}

// Names compare byte by byte, so eth10 comes before eth2.
int compare_interfaces(const iface_entry& a, const iface_entry& b) {
    int c = std::strcmp(a.name, b.name);
    if (c != 0) return c;
    const uint32_t aa = ntohl(a.addr), ba = ntohl(b.addr);
    if (aa != ba) return aa < ba ? -1 : 1;
    const uint32_t am = ntohl(a.netmask), bm = ntohl(b.netmask);
    if (am != bm) return am < bm ? -1 : 1;
    return 0;
}

const char* get_server_ip() {
    static char server_ip[INET_ADDRSTRLEN];
    std::vector<iface_entry> entries(max_interfaces);
    int n = collect_interfaces(entries.data(), max_interfaces);
    // The unused entries have empty names and would sort to the front.
    entries.resize(n);
    std::sort(entries.begin(), entries.end(),
              [](const iface_entry& a, const iface_entry& b) { return compare_interfaces(a, b) < 0; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const iface_entry& a, const iface_entry& b) {
                                  return compare_interfaces(a, b) == 0;
                              }),
                  entries.end());
    if (entries.empty()) return nullptr;
    copy_text(server_ip, sizeof server_ip, dotted(entries.front().addr));
    return server_ip;
}

void check_hostname() {
    std::vector<char> name(4096, '\0');
    if (::gethostname(name.data(), name.size() - 1) != 0) throw error() << "Can't get hostname";
    const std::string host(name.data());

    struct hostent* he = ::gethostbyname(host.c_str());
    if (!he || !he->h_addr_list || !he->h_addr_list[0]) throw error() << "Can't get IP address for " << host;
    if (he->h_addrtype == AF_INET6) {
        Log(2) << "Checking hostname: IPv6 not supported yet, skip" << "\n";
        return;
    }

    uint32_t addr;
    // gethostbyname returns static storage and a char pointer with no promised alignment, so the
    // four bytes are copied out.
    std::memcpy(&addr, he->h_addr_list[0], sizeof addr);
    const std::string ip = dotted(addr);
    Log(3) << "Checking hostname: '" << host << "' is resolved to " << ip << std::endl;

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw error() << "Can't create socket: " << std::strerror(errno);

    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(hostname_check_port);
    sa.sin_addr.s_addr = addr;
    // By default bind accepts only an address that this machine holds, which makes it the test;
    // nothing listens or connects.
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        // close may change errno before the message is built.
        const int saved = errno;
        ::close(fd);
        throw error() << "Can't bind to socket: " << std::strerror(saved) << "\n"
                      << "(hostname='" << host << "', " << "ip=" << ip << ")";
    }
    if (::close(fd) != 0) throw error() << "Can't close socket: " << std::strerror(errno);
    Log(1) << "Checking hostname is sucessfull." << std::endl;
}
