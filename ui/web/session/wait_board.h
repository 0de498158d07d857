#ifndef QV_UI_WEB_SESSION_WAIT_BOARD_H
#define QV_UI_WEB_SESSION_WAIT_BOARD_H

// What the installer waits for while it works on a page's request, shared
// with the web server child: the package tool whose work it waits for (as
// the status record names it, at the same moment), or the update source
// while one of its own requests to the source is pending. The child answers
// the page's question about the wait from here at once, without asking the
// installer, whose command loop is busy with the request; and the page's
// stop of a wait for a tool reaches the waiting installer through here.
//
// The board is a small shared mapping made by the installer before it
// starts the web server child, which inherits it.

#include <string>

namespace package_locks {
struct tool;
}

namespace wait_board {

// Makes the board (once per process). Called before the child is forked;
// a board that cannot be made leaves the child answering "nothing".
void make();

// ---- the installer's side

// Tells of the installer's own wait for a package tool: the tool as the wait
// names it, or no tool (pid 0) once the wait is over. When the page asked to
// stop this wait (whichever tool has taken over since), or the last wait of
// the step for this same process, the stop is taken: the run is asked to
// stop (the wait then ends with the stop's error) and stopped_waiting()
// tells so. Until that mark is taken, another wait for the same process ends
// at once: this throws the stop's error.
void tool_waited(const package_locks::tool& tool);
// Tells that one of the installer's requests to its update source begins
// (true) or has its answer (false). Any thread; never throws.
void source_asked(bool pending);
// Tells that the package manager begins (true) or ends (false) its work on
// what the update source sent (apt-get reading the lists it fetched). Any
// thread; never throws.
void source_work(bool busy);
// The update source as the pages may name it (its secrets hidden).
void set_source(const std::string& shown);
// Whether the last wait for a tool ended because the page asked to stop it,
// and for which tool (`which`, when given); the mark is taken. Called once
// the step that waited is over: a stop the page asked for and no wait took
// is forgotten too.
bool stopped_waiting(package_locks::tool* which = nullptr);
// The page whose request the installer works on from now on (the ticket
// its commands carry; empty for a request of no page): a cancel stops the
// waits and the start of that page's request alone.
void serving(const std::string& page);
// Whether the page served now asked to cancel (see ask_cancel); its mark is
// taken. A wait for a tool that the cancel stopped leaves its stop to
// stopped_waiting() as well.
bool cancel_taken();

// ---- the web server's side

// What the installer waits for now.
// A tool's wait comes first, then a pending request to the source, then
// the package manager's work on what the source sent.
struct wait {
    enum kind_t { nothing, source, tool, work } kind = nothing;
    // The source as the pages name it (kind source), or the tool's program
    // name (kind tool).
    std::string name;
    // The tool's process.
    long pid = 0;
    // How long requests to the source have been pending without a break,
    // in milliseconds (kind source).
    long long pending_ms = 0;
};
wait current();
// Asks the installer to stop its current wait for a tool, which the page
// showed waiting for process `pid`: the tool waited for now, or one that it
// waited for earlier in the same wait. False when the installer waits for no
// tool, or its current wait never waited for that process.
bool ask_stop(long pid);
// The operator left the page `page` (its ticket) while a request of its own
// was pending (its cancel, or the installer's exit): no installation is to
// start for it. The mark holds until the installer takes it while serving
// that page; meanwhile a wait for a tool of that page's request, going on
// now or beginning later, stops as the page's stop stops it. Another page's
// requests neither take the mark nor stop for it; the marks of a few pages
// are held at once.
void ask_cancel(const std::string& page);
// Whether `page` may name a page: up to 32 lower-case hexadecimal digits.
bool page_ticket(const std::string& page);

} // namespace wait_board

#endif
