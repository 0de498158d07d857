#include "system/execute.h"

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/log.h"
#include "system/message_text.h"
#include "system/utils.h"

PopenPipe::PopenPipe(const std::string& command) : command_(command), stream_(nullptr) {
    Log(2) << "velocamp: read output of " << command_ << " with popen\n";
    errno = 0;
    stream_ = ::popen(command_.c_str(), "re");
    if (!stream_) {
        Log(2) << "popen error: " << std::strerror(errno) << "\n";
        throw error(class_system, rep_again, sys_unsure, supp_maybe)
            << "velocamp: Can't execute " << getCommandName(command_);
    }
}

PopenPipe::~PopenPipe() {
    if (!stream_) return;
    const int status = ::pclose(stream_);
    stream_ = nullptr;
    try {
        Log(2) << "velocamp: pclose of " << command_ << " after an error: status " << status << "\n";
    } catch (...) {
    }
}

void PopenPipe::close() {
    if (!stream_) return;
    errno = 0;
    const int status = ::pclose(stream_);
    stream_ = nullptr;
    if (status == 0) {
        Log(2) << "velocamp: pclose OK\n";
        return;
    }
    Log(2) << "pclose error: " << std::strerror(errno) << "\n";
    const std::string name = getCommandName(command_);
    Log(2) << "Execution of '" << name << "' failed - exit code not zero" << "\n";
    throw error(class_system, rep_again, sys_unsure, supp_maybe) << "velocamp: Error in execution of " << name;
}

std::vector<std::string> getCommandOutput(const std::string& cmd, const std::string& args) {
    const std::string command = args.empty() ? cmd : cmd + " " + args;
    Log(3) << "Get output from command '" << command << "'" << "\n";
    PopenPipe pipe(command);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe.stream())) {
        trim_inplace(buffer);
        lines.push_back(buffer);
    }
    pipe.close();
    return lines;
}

std::string getCommandOutputLine(const std::string& cmd, const std::string& args) {
    std::vector<std::string> lines = getCommandOutput(cmd, args);
    if (lines.empty()) throw error() << message_format("err_empty_output") % getCommandName(cmd);
    return lines.front();
}
