#ifndef QV_SYSTEM_NETWORK_IDENTITY_H
#define QV_SYSTEM_NETWORK_IDENTITY_H

#include <cstdint>

// The server's own network identity.

// The dotted IPv4 address of the interface whose name sorts first, loopback
// addresses left out; a null pointer when there is none. The text lives in a
// process-wide buffer that the next call overwrites. Throws `error` when the
// kernel's interface list cannot be read.
const char* get_server_ip();

// Proves that the host name resolves to an address of this machine by
// binding a socket to it. Throws `error` (no classification) when it does
// not; an IPv6 answer skips the check.
void check_hostname();

// One interface of the full enumeration.
struct ifaceinfo {
    char name[32];
    uint32_t addr; // network byte order
    char addr_text[40];
    char netmask_text[40];
    char mac_text[32]; // empty for an alias interface
};

// The compact form that get_server_ip sorts.
struct iface_entry {
    char name[16];
    uint32_t addr;    // network byte order
    uint32_t netmask; // network byte order
    char mac_text[32];
};

// Every interface with an address outside 127.0.0.0/8, in the kernel's
// order. Returns a new array (release it with delete[]) holding `count`
// filled records and one more whose name is empty.
ifaceinfo* list_interfaces(int& count);
// Copies at most `max` interfaces into `entries`; returns how many.
int collect_interfaces(iface_entry* entries, int max);
// Name, then address, then netmask (host order, unsigned).
int compare_interfaces(const iface_entry& a, const iface_entry& b);

#endif
