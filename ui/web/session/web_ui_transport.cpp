/*
 * Carries requests from the web server process to the installer, and the answers back, over a
 * UNIX-domain socket. Handles forward to one shared link, made by the first handle and deleted
 * with the last. On the installer's side waitRequest must first return true, having gathered a
 * whole frame in buffer; getRequest then takes the document from it, and sendAnswer writes the
 * reply and closes the connection. The other side calls request, which opens a connection of its
 * own and reads until that close. Both sides use the same buffer, so one exchange has to end
 * before the next starts.
 */
#include "ui/web/session/web_ui_transport.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include <tinyxml.h>

#include "common/error.h"
#include "common/log.h"
#include "system/fileops.h"
#include "system/progress.h"
#include "system/secrets.h"

const char* const WebUiTransport::socket_directory = "/run/quorvance_installer";
const char* const WebUiTransport::socket_path = "/run/quorvance_installer/webui_socket";
int WebUiTransport::idle_seconds = 1800;

namespace {

// The process's link and the number of handles on it.
WebUiTransport::rep* process_link = nullptr;
int handle_count = 0;

std::string system_text(int number) {
    return std::strerror(number);
}

sockaddr_un socket_address() {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, WebUiTransport::socket_path, sizeof address.sun_path - 1);
    return address;
}

// Puts the file-creation mask back on every way out.
class MaskGuard {
public:
    explicit MaskGuard(mode_t mask) : previous(::umask(mask)) {}
    ~MaskGuard() { ::umask(previous); }
    MaskGuard(const MaskGuard&) = delete;
    MaskGuard& operator=(const MaskGuard&) = delete;

private:
    mode_t previous;
};

// Writes the whole text; false (errno set) when the peer is gone or the
// socket fails. A vanished peer never raises SIGPIPE.
bool send_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string octal(unsigned value) {
    std::ostringstream out;
    out << std::oct << value;
    return out.str();
}

// Makes the socket's directory, or checks the one that is there: a real
// directory (never followed through a symbolic link) of the installer's
// user that nobody else may enter or change.
void make_private_directory() {
    const char* dir = WebUiTransport::socket_directory;
    if (::mkdir(dir, 0700) != 0 && errno != EEXIST)
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "BackendProtocol: can't make the directory " << dir << ": " << system_text(errno);
    struct stat st;
    if (::lstat(dir, &st) == 0 && !S_ISDIR(st.st_mode))
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "BackendProtocol: refusing " << dir << ": it is "
            << (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory");
    // Never through a link put there after the look.
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "BackendProtocol: can't open the directory " << dir << ": " << system_text(errno);
    const bool checked = ::fstat(fd, &st) == 0;
    const int saved = errno;
    ::close(fd);
    if (!checked)
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "BackendProtocol: can't check the directory " << dir << ": " << system_text(saved);
    // The mask 077 picks the group and other bits: 0700 gives 0 and passes, 0750 gives 050 and is
    // refused. The owner must be the effective user, as it is for a directory made by the mkdir
    // above.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "BackendProtocol: refusing the directory " << dir << ": it must belong to user id " << ::geteuid()
            << " and be closed to every other user (it belongs to user id " << st.st_uid << ", mode "
            << octal(st.st_mode & 07777) << ")";
}

size_t length_digits(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
}

// Answers carry the values of password settings: the log gets them masked.
void mask_secret_values(TiXmlElement* element) {
    // Walks the element and its following siblings and descends into the first child of each, so
    // one call covers a whole tree; a null element ends the recursion. It changes elements in
    // place, which is why printed_for_log passes a clone and the answer itself keeps its values.
    for (; element; element = element->NextSiblingElement()) {
        const char* type = element->Attribute("type");
        const char* id = element->Attribute("id");
        // Either sign is enough: a type of password, or an id that looks_secret picks out. Empty
        // values stay as they are, so the log still shows that they were empty.
        if ((type && std::string(type) == "password") || (id && secrets::looks_secret(id))) {
            for (const char* name : {"value", "default"})
                if (element->Attribute(name) && *element->Attribute(name)) element->SetAttribute(name, secrets::mask);
        }
        mask_secret_values(element->FirstChildElement());
    }
}

std::string printed_for_log(const TiXmlElement* root) {
    if (!root) return std::string();
    std::unique_ptr<TiXmlNode> copy(root->Clone());
    mask_secret_values(copy->ToElement());
    std::ostringstream out;
    out << *copy;
    return out.str();
}

} // namespace

WebUiTransport::rep::~rep() = default;

WebUiTransport::WebUiTransport(int mode) {
    // If the constructor of tcp throws, process_link stays null and the count is not raised, so a
    // later handle can try again with its own mode.
    if (!process_link) process_link = new tcp(mode);
    ++handle_count;
}

WebUiTransport::~WebUiTransport() {
    if (--handle_count == 0) {
        delete process_link;
        process_link = nullptr;
    }
}

void WebUiTransport::leaveToParent() {
    // dynamic_cast gives null for a null process_link, so nothing happens when there is no link.
    // Otherwise the link object stays, without descriptors, and request still works on it.
    if (tcp* inherited = dynamic_cast<tcp*>(process_link)) inherited->forget();
}

WebUiTransport::rep& WebUiTransport::link() {
    if (!process_link) throw internal_error("WebUiTransport", __LINE__);
    return *process_link;
}

bool WebUiTransport::waitRequest(bool stopEndsWait, int jobEnd) {
    return link().waitRequest(stopEndsWait, jobEnd);
}

std::string WebUiTransport::getRequest() {
    return link().getRequest();
}

void WebUiTransport::sendAnswer(const TiXmlDocument& answer) {
    rep& target = link();
    std::ostringstream out;
    out << answer;
    Log(3) << "answer sent: " << printed_for_log(answer.RootElement()) << "\n";
    target.sendAnswer(out.str());
}

std::string WebUiTransport::request(const std::string& document) {
    return link().request(document);
}

WebUiTransport::tcp::tcp(int mode) {
    if (mode == 1) createServerSocket();
}

WebUiTransport::tcp::~tcp() {
    if (clientSocket >= 0) ::close(clientSocket);
    if (listenSocket < 0) return;  // the client side owns no socket file
    if (::close(listenSocket) != 0) Log(0) << "ERROR: close WebUiTransport socket: " << system_text(errno) << "\n";
    try {
        fileops::remove(socket_path);
    } catch (const std::exception& e) {
        Log(0) << "ERROR: remove " << socket_path << ": " << e.what() << "\n";
    }
    // The directory goes too when nothing else is left in it.
    ::rmdir(socket_directory);
}

// With both descriptors at -1 the destructor returns before it removes the socket file, which the
// parent still listens on. Closing here affects only this process's copies of the descriptors.
void WebUiTransport::tcp::forget() {
    if (clientSocket >= 0) ::close(clientSocket);
    if (listenSocket >= 0) ::close(listenSocket);
    clientSocket = -1;
    listenSocket = -1;
    buffer.clear();
}

void WebUiTransport::tcp::createServerSocket() {
    clientSocket = -1;
    // Close-on-exec: package scripts and other commands must not inherit
    // the listening socket (a forked web server child still does).
    listenSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0)
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "BackendProtocol: create socket failed: " << system_text(errno);
    // From here on a failure has to close listenSocket itself: when this runs inside the
    // constructor, the destructor is not called for the half-built object.
    try {
        make_private_directory();
        // Only a socket left by an earlier run is replaced; anything else at
        // the path stays and makes the bind fail.
        struct stat st;
        if (::lstat(socket_path, &st) == 0 && S_ISSOCK(st.st_mode)) fileops::remove(socket_path);
        const sockaddr_un address = socket_address();
        {
            // bind creates the socket file with the rights the mask leaves: 0777 without 077 is
            // 0700. The inner block ends right after it, so the old mask is back before listen.
            MaskGuard mask(077);
            if (::bind(listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                throw error(class_system, rep_again, sys_stable, supp_maybe)
                    << "BackendProtocol: bind socket failed: " << system_text(errno);
        }
        if (::listen(listenSocket, 2) != 0) {
            const int saved = errno;
            // The bind has already made the file and the catch below only closes the descriptor,
            // so the file is removed here. errno is saved first because the removal may change it.
            fileops::remove(socket_path);
            throw error(class_system, rep_again, sys_stable, supp_maybe)
                << "BackendProtocol: listen on socket failed: " << system_text(saved);
        }
    } catch (...) {
        ::close(listenSocket);
        listenSocket = -1;
        throw;
    }
}

WebUiTransport::tcp::frame_state WebUiTransport::tcp::frameState(const std::string& text) {
    const size_t digits = length_digits(text);
    if (digits == 0) return text.empty() ? frame_partial : frame_bad;
    // max_request has 7 digits: a longer field is over it, whatever follows;
    // a field already over it never completes, whether its newline has come
    // or not.
    if (digits > 7) return frame_bad;
    const size_t length = std::stoul(text.substr(0, digits));
    if (length > max_request) return frame_bad;
    // While only digits have come the field may still go on: 12 may turn out to be 120.
    if (digits == text.size()) return frame_partial;
    if (text[digits] != '\n') return frame_bad;
    const size_t received = text.size() - digits - 1;
    if (received < length) return frame_partial;
    // The digit 5, a newline and hello make 7 bytes, so received is 7 - 1 - 1 = 5 and the frame is
    // complete. With hell it is partial, and one more byte after hello makes it bad.
    return received == length ? frame_complete : frame_bad;
}

bool WebUiTransport::tcp::isComplete(const std::string& text) {
    return frameState(text) == frame_complete;
}

std::string WebUiTransport::tcp::document(const std::string& text) {
    const size_t digits = length_digits(text);
    return digits < text.size() ? text.substr(digits + 1) : std::string();
}

std::string WebUiTransport::tcp::frame(const std::string& document) {
    // size counts bytes, not characters: a single é in UTF-8 gives the length 2, which agrees with
    // what frameState counts on arrival.
    return std::to_string(document.size()) + "\n" + document;
}

void WebUiTransport::tcp::dropClient() {
    if (clientSocket >= 0) ::close(clientSocket);
    clientSocket = -1;
    buffer.clear();
}

void WebUiTransport::tcp::acceptClient() {
    const int fd = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // These three mean that this attempt brought no connection, for example because the peer
        // gave up while it waited; waitRequest goes back to select.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            Log(0) << "ERROR: in accept webui client: " << system_text(errno) << "\n";
        return;
    }
    // Only the installer's own user may talk to it: the web server child.
    ucred peer;
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        Log(0) << "ERROR: web interface connection refused: its peer is unknown: " << system_text(errno) << "\n";
        ::close(fd);
        return;
    }
    if (peer.uid != ::geteuid()) {
        Log(0) << "ERROR: web interface connection refused: process " << peer.pid << " runs as user id " << peer.uid
               << ", not as the installer's user id " << ::geteuid() << "\n";
        ::close(fd);
        return;
    }
    clientSocket = fd;
}

// Does one read per call, after select has reported the socket readable. The socket is blocking,
// so a second read with nothing waiting would hang where neither a stop nor the idle time is
// noticed. A frame of 104 bytes therefore takes at least four rounds: 32, 32, 32 and 8 bytes.
bool WebUiTransport::tcp::readClient() {
    char chunk[32];
    const ssize_t n = ::read(clientSocket, chunk, sizeof chunk);
    if (n < 0) {
        if (errno == EINTR) return false;
        Log(0) << "ERROR: read xml_command to buf: " << system_text(errno) << "\n";
        dropClient();
        return false;
    }
    // A read of 0 bytes means the peer has closed its end. A complete frame would have returned
    // true earlier, so this request can no longer be finished.
    if (n == 0) {
        Log(1) << "WARNING: web interface connection closed before its request was complete\n";
        dropClient();
        return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    switch (frameState(buffer)) {
    case frame_complete:
        return true;
    case frame_partial:
        return false;
    case frame_bad:
        break;
    }
    Log(0) << "ERROR: web interface connection closed: its request is not a length in decimal digits, a newline "
              "and at most "
           << max_request << " bytes of exactly that length\n";
    dropClient();
    return false;
}

bool WebUiTransport::tcp::waitRequest(bool stopEndsWait, int jobEnd) {
    if (listenSocket < 0) throw internal_error("WebUiTransport", __LINE__);
    // A connection whose request was not answered is closed here and its bytes are discarded, so a
    // new request never starts behind old data.
    dropClient();
    for (;;) {
        // While a request is being read, further connections wait in the
        // backlog; they are not looked at until it has been answered.
        const int watched = clientSocket >= 0 ? clientSocket : listenSocket;
        // A stop that came while the last request was finished ends the
        // wait before it blocks; one that comes while it blocks wakes it.
        if (stopEndsWait) checkTermination();
        const int stop = stopEndsWait ? terminationWakeFd() : -1;
        // The job's end is looked at between requests only.
        const int ended = clientSocket >= 0 ? -1 : jobEnd;
        // select overwrites the set, and on Linux the timeval too, so both are filled anew in each
        // round. Each wake-up, even for a refused connection or a few bytes of a request, thus
        // starts the idle time over.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(watched, &readable);
        if (stop >= 0) FD_SET(stop, &readable);
        if (ended >= 0) FD_SET(ended, &readable);
        timeval wait;
        wait.tv_sec = idle_seconds;
        wait.tv_usec = 0;
        // select wants the highest descriptor plus one; those not watched are -1 and never win the
        // maximum. With 5, 7 and -1 the argument is 8.
        const int ready = ::select(std::max({watched, stop, ended}) + 1, &readable, nullptr, nullptr, &wait);
        if (ready < 0) {
            if (errno == EINTR) {
                if (stopEndsWait) checkTermination();
                continue;
            }
            throw error(class_system, rep_none, sys_stable, supp_maybe) << "select: " << system_text(errno);
        }
        if (ready == 0) throw WebUiTransport::timeout();
        if (stop >= 0 && FD_ISSET(stop, &readable)) {
            terminationWoke();
            // With nothing to read on the watched socket, the next round runs checkTermination
            // before it blocks; when that socket is readable too, it is served first.
            if (!FD_ISSET(watched, &readable)) continue;
        }
        // An ended job wins over a connection that arrives at the same moment; that connection
        // stays in the backlog for the next waitRequest.
        if (ended >= 0 && FD_ISSET(ended, &readable)) return false;
        if (!FD_ISSET(watched, &readable)) {
            Log(1) << "WARNING: what's goin on here???\n";
            continue;
        }
        if (clientSocket >= 0) {
            if (readClient()) return true;
        } else {
            acceptClient();
        }
    }
}

// On the installer's side the message stays in buffer until sendAnswer or the next waitRequest
// clears it; after that the result is an empty string.
std::string WebUiTransport::tcp::getRequest() {
    return document(buffer);
}

void WebUiTransport::tcp::sendAnswer(const std::string& answer) {
    // No open connection means that the answer was sent before or the request was dropped; this is
    // logged and the caller goes on without an exception.
    if (clientSocket < 0) {
        TiXmlDocument parsed;
        parsed.Parse(answer.c_str());
        Log(0) << "Warning: XML answer is already sent (try to send '"
               << (parsed.Error() ? answer : printed_for_log(parsed.RootElement())) << "'\n";
        return;
    }
    // A failed write is logged, not thrown, and the connection is closed either way. That close is
    // what ends the reading loop of request on the other side.
    if (!send_all(clientSocket, frame(answer))) Log(0) << "ERROR: write to xml_fd: " << system_text(errno) << "\n";
    if (::close(clientSocket) != 0) Log(0) << "ERROR: close xml_fd: " << system_text(errno) << "\n";
    clientSocket = -1;
    buffer.clear();
}

std::string WebUiTransport::tcp::request(const std::string& document) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "BackendProtocol: create socket failed: " << system_text(errno);
    try {
        const sockaddr_un address = socket_address();
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw error(class_system, rep_again, sys_stable, supp_maybe)
                << "Can't connect to backend: " << system_text(errno);
        if (!send_all(fd, frame(document)))
            throw error(class_system, rep_again, sys_stable, supp_maybe)
                << "Can't write request portion: " << system_text(errno);
        buffer.clear();
        char chunk[32];
        // The length field is not used to stop: reading goes on until the peer closes the
        // connection, as sendAnswer does after its answer.
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) std::cerr << "ERROR reading from socket: " << system_text(errno) << std::endl;
            break;
        }
        // An empty buffer is what remains when the installer closes the connection without an
        // answer, as dropClient does after a bad frame and acceptClient for a refused peer.
        if (buffer.empty()) throw internal_error("WebUiTransport", __LINE__);
    } catch (...) {
        ::close(fd);
        throw;
    }
    const std::string answer = getRequest();
    if (::close(fd) != 0)
        throw error(class_system, rep_again, sys_stable, supp_maybe) << "Can't close connection: " << system_text(errno);
    return answer;
}
