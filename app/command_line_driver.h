#ifndef QV_APP_COMMAND_LINE_DRIVER_H
#define QV_APP_COMMAND_LINE_DRIVER_H

namespace driver {

// The non-interactive run of the command-line work mode: reads the
// catalogue, selects the releases and components the options name, prepares
// the package manager, resolves and installs, and puts the package manager
// back. Returns when the run is over without a failure; a query answers and
// ends the process with success once everything the run held is released;
// failures pass out as exceptions. Needs the options built, the
// installer's lock held and the log open.
void command_line();

} // namespace driver

#endif
