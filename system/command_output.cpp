/*
 * Runs a shell command and hands its standard output back as lines of text, or just the first
 * line. The constructor starts the child with a pipe as its output, the reader drains the stream
 * to its end, and close() then collects the child and turns a non-zero status into an exception.
 * stream_ doubles as the open flag, so close() and the destructor finish the child once between
 * them.
 */
#include "system/execute.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/runner.h"
#include "system/utils.h"
#include "system/secrets.h"

PopenPipe::PopenPipe(const std::string& command) : command_(command), stream_(nullptr), child_(nullptr) {
    {
        // The installer's own workings: the log file keeps them, the web
        // interface's view of the log leaves them out.
        const Log::OffPage internals;
        Log(2) << "Read the output of " << secrets::mask_url_credentials(command_) << "\n";
    }
    int fds[2];
    int err = ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
    if (err == 0) {
        runner::Setup setup;
        setup.line = command_;
        setup.c_locale = false;
        setup.out = fds[1];
        std::unique_ptr<runner::Child> child(new runner::Child(setup));
        err = child->start_error();
        ::close(fds[1]);
        // The parent's write end has to be closed before reading, or the stream would never reach
        // end of file. Once fdopen succeeds, stream_ owns the read end, so the descriptor is
        // closed directly only when there is no stream.
        if (err == 0 && !(stream_ = ::fdopen(fds[0], "r"))) err = errno;
        if (!stream_) ::close(fds[0]);
        // The child started but fdopen failed. The destructor does not run when a constructor
        // throws, so the child is collected here.
        if (err != 0 && child->start_error() == 0) {
            int status;
            child->collect(status, true);
        }
        if (err == 0) {
            child->watch_stop();
            child_ = child.release();
        }
    }
    if (err != 0) {
        Log(2) << "Unable to run " << getCommandName(command_) << ": " << std::strerror(err) << "\n";
        throw error(class_system, rep_again, sys_unsure, supp_maybe)
            << "velocamp: Can't execute " << getCommandName(command_);
    }
}

int PopenPipe::closeStream(bool judged) {
    // The read end is closed before the child is collected: a child still writing then gets a
    // broken pipe instead of blocking on a full one while it is waited for.
    std::fclose(stream_);
    stream_ = nullptr;
    std::unique_ptr<runner::Child> child(child_);
    child_ = nullptr;
    int status = 0;
    child->collect(status, true);
    if (judged) child->judge(status);
    return status;
}

PopenPipe::~PopenPipe() {
    if (!stream_) return;
    const int status = closeStream(false);
    // An exception that escaped a destructor would end the process.
    try {
        Log(2) << "velocamp: pclose of " << secrets::mask_url_credentials(command_) << " after an error: status " << status << "\n";
    } catch (...) {
    }
}

void PopenPipe::close() {
    if (!stream_) return;
    errno = 0;
    const int status = closeStream(true);
    const int err = errno;
    if (status == 0) {
        const Log::OffPage internals;
        Log(2) << "velocamp: pclose OK\n";
        return;
    }
    Log(2) << "pclose error: " << std::strerror(err) << "\n";
    const std::string name = getCommandName(command_);
    Log(2) << "Execution of '" << name << "' failed - exit code not zero" << "\n";
    throw error(class_system, rep_again, sys_unsure, supp_maybe) << "velocamp: Error in execution of " << name;
}

std::vector<std::string> getCommandOutput(const std::string& cmd, const std::string& args) {
    const std::string command = args.empty() ? cmd : cmd + " " + args;
    Log(3) << "Get output from command '" << secrets::mask_url_credentials(command) << "'" << "\n";
    PopenPipe pipe(command);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe.stream())) {
        trim_inplace(buffer);
        lines.push_back(buffer);
    }
    // Closed explicitly so that a failing command throws and its partial output is not returned;
    // the destructor would only log the status.
    pipe.close();
    return lines;
}

std::string getCommandOutputLine(const std::string& cmd, const std::string& args) {
    std::vector<std::string> lines = getCommandOutput(cmd, args);
    // A failed command has already thrown above, so this means success with no output at all. A
    // lone newline still counts as one line.
    if (lines.empty()) throw error() << message_format("err_empty_output") % getCommandName(cmd);
    return lines.front();
}
