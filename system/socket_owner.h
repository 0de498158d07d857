#ifndef QV_SYSTEM_SOCKET_OWNER_H
#define QV_SYSTEM_SOCKET_OWNER_H

#include <linux/inet_diag.h>
#include <sys/socket.h>

#include <string>

// The local user behind the other end of a TCP connection on this machine.
//
// The kernel is asked for the one socket whose ends are the peer's address
// and port followed by ours (its socket diagnostics, a look-up in the
// connection hash, whatever the size of the machine's TCP table). Only an
// established socket's owner counts: a socket its owner has closed
// (FIN_WAIT, TIME_WAIT, CLOSE ...), a missing one, an answer that cannot be
// read, or ends of two address families give -1, an unknown user.
//
// `peer` is the remote end of an accepted connection, `own` its local end
// (IPv4, IPv6, or IPv4 mapped into IPv6).
long socket_peer_owner(const sockaddr* peer, const sockaddr* own);

// The same for a connected socket's descriptor; -1 when its ends cannot be
// read.
long socket_peer_owner(int fd);

struct socket_diag_answer {
    bool found = false;
    int state = 0;      // the kernel's TCP state (1 established)
    long uid = -1;
};

// Reads one answer of the kernel's socket diagnostics as it came to the
// look-up of the socket `asked` of `family`: the owner and state of the
// first socket it describes. A malformed or truncated answer, or one about
// another socket (another family, address or port at either end), gives
// found = false.
socket_diag_answer read_socket_diag_answer(const std::string& bytes, int family, const inet_diag_sockid& asked);

#endif
