#ifndef QV_UI_WEB_SERVER_WEB_SERVER_H
#define QV_UI_WEB_SERVER_WEB_SERVER_H

// The web server child: serves the web interface over HTTPS (plain HTTP
// without a certificate) and hands the pages' commands to the installer
// over the web interface link.
//
// Addresses:
//   any page address with the query variable "secret": the one-time login
//       (WEB_SECRET; accepted once per process), then the same address
//       without it;
//   POST /login: the form fields "login" and "password" of the installer's
//       own user, checked through PAM;
//   /: the page the installer names as current ("/" + its page id);
//   /command/<name>: one command of the installer (GET for the commands
//       that change nothing, POST for every other), answered with the
//       installer's XML answer; the request document is built from the
//       form fields (query or form body):
//     set_locale             "locale"
//     get_log                "size"
//     get_product_icon       "prod_id", "enabled"
//     get_releases_list      the session's own id, never a field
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
//   /<page>: the page of that name.
// Every other address of a browser that has not logged in gets the login
// page.

#include <csignal>
#include <string>

// The PAM service the login is checked under.
extern const char* const web_login_service;

// Seconds a connection may take to send its request (30), and seconds a
// session may stay unused (1800). Only tests change them.
extern int web_request_seconds;
extern int web_session_seconds;

// Serves on every address at the port, with TLS from the certificate file
// (key and certificate in one PEM file) when its path is not empty, and
// polls every 1000 ms until *stop is set; with a null stop flag it never
// returns. Throws `error` when the server cannot start.
void runWebServer(int port, const std::string& certificate, volatile std::sig_atomic_t* stop, int ready_fd = -1);

#endif
