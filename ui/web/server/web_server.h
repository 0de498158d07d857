#ifndef QV_UI_WEB_SERVER_WEB_SERVER_H
#define QV_UI_WEB_SERVER_WEB_SERVER_H

// The web server child: serves the web interface over HTTPS (plain HTTP
// without a certificate) and hands the pages' commands to the installer
// over the web interface link.
//
// Addresses:
//   any page address with the query variable "secret": the one-time login
//       (WEB_SECRET, taken out of the environment when the server starts;
//       accepted once per process), then the same address without it, a
//       one-use hand-over code in its fragment ("#code=...");
//   POST /login: the form fields "login" and "password" of the installer's
//       own user, checked through PAM; then "/#code=...";
//   POST /session: the form field "code", a hand-over code of a login from
//       the same address (on loopback, the same local user) within
//       web_code_seconds, answered once with the
//       session's key as plain text (so no address, and no history of the
//       browser, ever holds the key); a code shown from elsewhere is
//       refused and stays the login's;
//   GET /system: the running system as the pages name it, for a session
//       only: "yes" or "no" (FreeBSD or not) on the first line, the name
//       on the second;
//   / and /login: the login page (over plain HTTP, to a peer that is not
//       this machine, a page that says how to reach the interface safely
//       instead); its script goes on to the installer's current page when
//       the tab holds a session's key;
//   /command/<name>: one command of the installer (GET for the commands
//       that change nothing, POST for every other), answered with the
//       installer's XML answer; the request document is built from the
//       form fields (query or form body):
//     set_locale             "locale"
//     get_log                "size"
//     get_product_icon       "prod_id", "enabled"
//     get_releases_list      the session's own key, never a field
//     product_selection      per product: "id" (opens it), "release_id",
//                            "installation_type", "customize"
//     component_selection    per product: "id" (opens it), then one
//                            "component" per checked component
//     set_component_params   per product: "id" (opens it), then pairs of
//                            "setting" and "value"
//     set_preferences        "source_type", "mirror_src", "source_path",
//                            "target_path"; "proxy_use", "proxy_host",
//                            "proxy_port", "proxy_auth_use", "proxy_user",
//                            "proxy_password"; "ports_use",
//                            "ports_tarball", "cvsup_use", "cvsup_from",
//                            "master_site_override", "ports_target" (a
//                            section is sent when its "..._use" or
//                            "source_type" field is there)
//   POST /logout: ends the session, also the one the installer keeps for
//       its restart (no body needed);
//   /<page>: the page of that name, the same for everybody: its script asks
//       for its data.
//
// A session is its key, bound to the address it logged in from, and on
// loopback to the local user too (the owner of the peer's socket, asked of
// the kernel; a loopback peer whose user is not known gets no session). The pages'
// script keeps the key in the tab's session storage and sends it in the
// header X-Session-Token with every /command/ request and the logout; no
// cookie is set, and no page holds the key. A POST (commands, the login
// form, the logout) must also come from the server's own origin, and a
// command's body must be a form. Requests must name this machine in their
// Host header.
//
// Requests are admitted, not connections: every connection is let in and
// its request read within its times, and a request that carries a session's
// key is served at once (a body of 1 MiB at most; 16 KiB without a key).
// The pages, their script and style sheet are the same for everybody and
// are served at once too, and so are the one-time secret and a code to
// trade (look-ups). A login's form takes one of the places for work while
// it is read; its growing delay and its wait for the password check hold
// the connection alone, as do the delay of a refusal and the writing of an
// answer. Places are shared by the prefixes of the peers' addresses at
// every level (IPv6 /16 and /32, where a provider's or a tunnel broker's
// allocations gather, /48, /56, /64, the address; IPv4 /8, /16, /24, the
// address; a process of this machine, on loopback or at the address it
// came to, by its local user, the owner of the peer's socket, then the
// address): a place freed goes to the part holding the fewest, among
// equals to the one that had a place least recently, then to the one whose
// request waited longest, so a crowd of networks under one prefix counts
// as one, and a crowd of fresh sites under one /32 or /16 (fresh /16s
// under one IPv4 /8) is one part at the top. What a prefix had is
// remembered for a while after its last connection went: a crowd that
// comes back is not new. The password checks
// (one at a time) go by the same prefixes: the part that had a check least
// recently first, so a crowd's checks never stand ahead of another's
// first; the logins waiting for a check (once their delay is over: the
// delay holds no place) are bounded in all and under each prefix
// (web_login_line, web_prefix_logins), each holding its form's fields
// alone, and a login whose peer went leaves the line. A network
// (the /24 of IPv4, the /64 of IPv6, the local user) holds
// web_peer_connections places at most. A request waits at most
// web_queue_seconds, and is answered 503 then; its peer's close takes it
// out of the queue. A network has at most web_network_handshakes
// connections in their handshake: a newcomer past them closes the oldest
// one that sent nothing yet, not even the first byte of its TLS handshake
// (a first byte that is there counts, read or not), of the network's
// address holding the most such, else the oldest one in its handshake.
// Every bounded place strangers can fill (the connections at their budget,
// the line of password checks and each prefix's share of it) keeps one
// rule: when it is full, the newcomer takes the place of the oldest entry
// of the part holding the most at the first level of the prefixes where
// the two part (its own part's when that holds as many), and only when
// that part would still hold more than the newcomer's own (a newcomer
// vouched for, a login of a network that logged in lately or a connection
// of one, outranks every entry nobody vouches for), else it is refused: a
// neighbour or a crowd only ever fills its own part, and among parts each
// holding one no newcomer closes an older entry for being new. Failures
// weigh on the parts that made them: in the line of password checks and
// among the logins waiting out their delay, at the first level where a
// newcomer's part has no wrong password counted, a login of a part that
// has one gives way to it first, whatever each holds (where both failed,
// or neither, the counts alone decide). Near the
// budget of connections (the open-file limit, raised to its hard limit)
// the connections nobody vouches for go so (a connection vouched for carried a key or logged in, or its
// network did so lately; a page, the script or the style sheet vouch for
// nobody), then, once none gives way, those without a session's key; one
// whose last request carried a key is never closed for another. There, for
// a newcomer nobody vouches for, the first web_page_connections of a part
// (a page load's, opened at once) count toward no most, and a connection
// at work on a request (from its first byte until its answer is sent: a
// login waiting for its check too) goes only with those without a key.
// When none gives way so, the budget keeps a way in: the oldest
// connection nobody vouches for that is still in its handshake goes, of
// the widest part (IPv6 /16, IPv4 /8, local user) holding the most such,
// when that part would still hold more than the newcomer's own (a page
// load's first connections not spared there; below the widest prefixes
// they are). A login of a network that logged in lately, one with a session's key and
// one whose check runs never give way; one that gives way, or finds none
// that does, is told the server is busy. Among parts holding as many, the
// one that had the most entries closed for others lately goes first (a
// single closing weighs nothing, so a part closed once does not lose every
// later tie), then the one holding the oldest entry, never by the
// address's text. Refused and closed connections are logged with their
// network, a line every few seconds at most for each, and a few lines
// every few seconds at most for all.
//
// With ready_fd 0 or more, runWebServer writes "ready\n" to it once every
// listening socket listens, and closes it; when it cannot start it throws
// without writing.

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

// The PAM service the login is checked under.
extern const char* const web_login_service;

// Seconds a connection may take to send its request (30), and seconds a
// session may stay unused (1800). Only tests change them.
extern int web_request_seconds;
extern int web_session_seconds;
// Seconds a new connection has for its TLS handshake and the first byte of
// its request, and an open one between requests (5); seconds the installer
// has to answer over the link before the browser gets 502 (300).
extern int web_first_byte_seconds;
extern int web_installer_seconds;
// Places for the work of requests without a session for one network (4;
// more wait for a place), and in all (32); the seconds a request waits for
// a place (30).
extern size_t web_peer_connections;
extern size_t web_connections;
extern int web_queue_seconds;
// Connections of one network in their handshake at once (16).
extern size_t web_network_handshakes;
// Connections of a part that a page load opens at once (6): near the
// budget, a part's first ones count toward no most for a newcomer nobody
// vouches for.
extern size_t web_page_connections;
// Connections open at once: runWebServer raises the open-file limit to its
// hard limit and sets this from it (4096 at most) unless it is set already
// (only tests set it).
extern size_t web_connection_budget;
// Seconds a login's hand-over code may wait for its page (60).
extern int web_code_seconds;
// Logins waiting for the password check (once their delay is over): in
// all (256), and under each prefix of the peers' addresses, at every level
// (16). Past them a login takes the place of one of the part holding the
// most, as the rule above says, or is refused, without a check.
extern size_t web_login_line;
extern size_t web_prefix_logins;
// Prefixes remembered without connections, of those served lately and of
// the others each, and addresses whose wrong passwords are counted (4096);
// past that, records give way by the rule above.
extern size_t web_remembered_prefixes;
// A refused login is answered this late (2000 ms). A wrong user name, like
// a wrong one-time secret or a form without a password, counts nowhere. Wrong passwords count for every
// prefix of their address (IPv6 /16, /32, /48, /56, /64, the address; IPv4
// /8, /16, /24, the address; on loopback the local user the connection
// belongs to) and
// for everybody: a login waits, from this time growing to 16 times it, after
// 3 failures of the prefix of its address that failed most (so a network
// guessing from many sub-networks is slowed as one), and a network (/64,
// /24, local user) is refused after web_peer_login_failures (10) of its own,
// for web_lockout_seconds (900) after the last one. After web_login_failures
// (30) in all, the wait grows from the first failure; a login none of whose
// prefixes failed never waits, a login of a network that logged in lately
// waits for no failure of a wider prefix, and nobody is locked out by
// others' failures. A prefix's failures count until web_lockout_seconds
// after its last one. A loopback connection whose user is not known is only
// slowed, never locked out. The one-time secret works whatever the count.
extern int web_refusal_milliseconds;
extern int web_peer_login_failures;
extern int web_login_failures;
extern int web_lockout_seconds;
// Refused connections, logins and sessions are logged one line of each a
// network (on loopback a local user) every web_warning_seconds (10); a line
// then says how many more there were.
extern int web_warning_seconds;
// Of all networks together, web_warning_lines (20) such lines are written
// every web_warning_seconds at most; a line then says how many more
// warnings there were.
extern int web_warning_lines;

// Opens the listening sockets on every address at the port (IPv6 that
// takes IPv4 too, or IPv6 and IPv4 side by side, or IPv4 where the system
// has no IPv6) and returns their descriptors, close-on-exec. Throws
// `error` ("Can't listen on port ...") when the port cannot be had.
std::vector<int> listenWebServer(int port);

// Serves on the listening sockets given (they become the server's, which
// closes them when it stops), or on ones it opens at the port when none
// are given, with TLS from the certificate file (key and certificate in one
// PEM file) when its path is not empty, and polls every 1000 ms until
// *stop is set; with a null stop flag it never returns. Throws `error` when
// the server cannot start.
void runWebServer(int port, const std::string& certificate, volatile std::sig_atomic_t* stop, int ready_fd = -1,
                  std::vector<int> listeners = std::vector<int>());

#endif
