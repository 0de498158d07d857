#ifndef QV_UI_WEB_SESSION_WEB_UI_TRANSPORT_H
#define QV_UI_WEB_SESSION_WEB_UI_TRANSPORT_H

// The link between the installer and its web server child: a UNIX-domain
// stream socket at a fixed path inside a directory that only the
// installer's user may enter. One connection carries one request (web
// server to installer) and one answer (installer to web server), each framed
// as its length in bytes in decimal digits, a newline and the document.

#include <string>

#include "app/program_entry.h"

class TiXmlDocument;

// A handle on the process's one link. The first handle makes the link (in
// the mode it is given); every later handle shares it, whatever its mode;
// the last handle to go deletes it.
class WebUiTransport {
public:
    // The link's operations.
    class rep {
    public:
        virtual ~rep();
        // Installer side: waits for one complete request; true once it has
        // come. With `stopEndsWait` a stop ends the wait (throws) whenever it
        // came: one that came before it blocked as well as one that comes
        // while it blocks; without it the stop is left alone (a running job
        // heeds the stop itself). `jobEnd`, when not -1, is a descriptor that
        // becomes readable once the running job has ended: the wait then
        // returns false unless a request is being read.
        virtual bool waitRequest(bool stopEndsWait = true, int jobEnd = -1) = 0;
        // The current message's document without its length field.
        virtual std::string getRequest() = 0;
        // Installer side: frames and sends the answer and ends the
        // connection.
        virtual void sendAnswer(const std::string& answer) = 0;
        // Web server side: one whole exchange on a connection of its own.
        virtual std::string request(const std::string& document) = 0;
    };
    class tcp;

    // Ends the web interface after its idle time.
    class timeout : public idle_exit {};

    // The directory of the socket: made with mode 0700 when missing; a
    // symbolic link, or a directory of another user or one that others may
    // enter, is refused.
    static const char* const socket_directory;
    // The socket's path, inside that directory.
    static const char* const socket_path;
    // The longest request the installer reads (1 MiB).
    static constexpr size_t max_request = 1024 * 1024;
    // Seconds without any activity on the link after which waitRequest
    // throws timeout; 1800. Only tests change it.
    static int idle_seconds;

    // mode 1: the installer's listening side; 0: the web server's client
    // side, which makes no socket until it asks.
    explicit WebUiTransport(int mode);
    ~WebUiTransport();
    WebUiTransport(const WebUiTransport&) = delete;
    WebUiTransport& operator=(const WebUiTransport&) = delete;

    bool waitRequest(bool stopEndsWait = true, int jobEnd = -1);
    std::string getRequest();
    // Prints the document compactly and sends it.
    void sendAnswer(const TiXmlDocument& answer);
    std::string request(const std::string& document);

    // In a child forked from the installer: closes the descriptors of the
    // inherited link and makes sure this process never removes the socket.
    // Its handles still make exchanges of their own as the client side.
    static void leaveToParent();

private:
    static rep& link();
};

// The link over the socket.
class WebUiTransport::tcp : public WebUiTransport::rep {
public:
    explicit tcp(int mode);
    ~tcp() override;
    tcp(const tcp&) = delete;
    tcp& operator=(const tcp&) = delete;

    // Makes the listening socket under the file-creation mask 077 in its
    // private directory, replacing a socket left at the path by an earlier
    // run.
    void createServerSocket();
    // Closes the descriptors without touching the socket file.
    void forget();

    // What the received text holds: a frame that needs more bytes, a whole
    // message, or something that never becomes one (a length field that is
    // not a decimal number, a length over max_request, even before its
    // newline has come, bytes beyond the length).
    enum frame_state { frame_partial, frame_complete, frame_bad };
    static frame_state frameState(const std::string& text);
    // Whether the text holds exactly one whole message.
    static bool isComplete(const std::string& text);
    // The text after the length field and its separator.
    static std::string document(const std::string& text);
    // The framed form of a document.
    static std::string frame(const std::string& document);

    bool waitRequest(bool stopEndsWait = true, int jobEnd = -1) override;
    std::string getRequest() override;
    void sendAnswer(const std::string& answer) override;
    std::string request(const std::string& document) override;

private:
    // Ends the current connection (if any) without an answer.
    void dropClient();
    // Takes one waiting connection when its peer runs as the installer's
    // user; refuses it otherwise.
    void acceptClient();
    // Reads what the current connection has sent; true when the request
    // is complete.
    bool readClient();

    int listenSocket = -1;
    // The current connection; -1 when there is none.
    int clientSocket = -1;
    std::string buffer;
};

#endif
