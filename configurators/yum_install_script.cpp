#include "configurators/yum_install_script.h"

// Kept to the language both interpreters understand: no "with", no
// "except ... as", no conditional expressions, output through
// sys.stdout.write.
const char* const yum_install_script = R"PY(#!/usr/bin/python
# Installs and removes several packages in one yum transaction, or only
# reports what such a transaction would install and remove.

import re
import sys
import traceback
from optparse import OptionParser

import yum
from yum.rpmtrans import SimpleCliCallBack

log_destination = sys.stderr
log_customised = False


def log(text):
    log_destination.write(text + "\n")
    log_destination.flush()
    if log_customised:
        sys.stderr.write(text + "\n")
        sys.stderr.flush()


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class QuietCallback(SimpleCliCallBack):
    def __init__(self):
        SimpleCliCallBack.__init__(self)
        self.lastmsg = None
        self.lastpackage = None

    def event(self, package, action, te_current, te_total, ts_current, ts_total):
        msg = "%s: %s [%s/%s]" % (self.action[action], package, ts_current, ts_total)
        if msg != self.lastmsg:
            out(msg)
        self.lastmsg = msg
        self.lastpackage = package


class Installer(yum.YumBase):
    def __init__(self, enable):
        yum.YumBase.__init__(self)
        lowest = 99
        expected = ["base", "updates"]
        enabled = False
        for repo in self.repos.listEnabled():
            enabled = True
            if repo.id in expected:
                expected.remove(repo.id)
            priority = getattr(repo, "priority", None)
            if priority is not None and int(priority) < lowest:
                lowest = int(priority)
        if not enabled:
            raise Exception("There is no any yum repository enabled, installation is not possible")
        for missing in expected:
            log("WARNING: There is no yum repository '%s' enabled, installation may fail" % missing)
        for repoid in enable:
            repo = self.repos.getRepo(repoid)
            repo.enable()
            repo.priority = lowest - 1
        self.result = None
        self.to_install = []
        self.conf.assumeyes = 1

    def runTransaction(self, cb):
        self.result = yum.YumBase.runTransaction(self, cb)
        return self.result

    def mark(self, install, remove):
        self.to_install = install
        for name in install:
            try:
                self.install(name=name)
            except:
                log("Failed to install %s:" % name)
                raise
        for name in remove:
            try:
                self.remove(name=name)
            except:
                log("Failed to remove %s:" % name)
                raise

    def try_remove(self, name):
        if name in self.to_install:
            return False
        for member in self.tsInfo.getMembers():
            if member.po.name == name and member.ts_state in ("u", "i", None):
                self.tsInfo.remove(member.pkgtup)
        try:
            marked = self.remove(name=name)
        except:
            return False
        return len(marked) > 0

    def resolve(self, install, remove):
        self.mark(install, remove)
        code, msgs = self.buildTransaction()
        passes = 0
        while code not in (0, 2) and passes < 5:
            passes += 1
            out("[%s]" % ", ".join([str(m) for m in self.tsInfo.getMembers()]))
            for msg in msgs:
                conflict = re.match("(.+) conflicts with (.+)", msg)
                if conflict:
                    if not self.try_remove(conflict.group(1)):
                        self.try_remove(conflict.group(2))
            code, msgs = self.buildTransaction()
        if code not in (0, 2):
            raise Exception("Failed to solve dependencies:\n" + "\n".join(msgs))
        installs = []
        erases = []
        for member in self.tsInfo.getMembers():
            if member.ts_state in ("u", "i"):
                installs.append(member.po.name)
            elif member.ts_state == "e":
                erases.append(member.po.name)
        return installs, erases

    def perform(self, install, remove):
        self.mark(install, remove)
        self.buildTransaction()
        self.result = None
        self.processTransaction(rpmDisplay=QuietCallback())
        if self.result is not None:
            code = getattr(self.result, "return_code", None)
            if code:
                raise Exception("Scriptlet or other non-fatal errors occurred during transaction.")


def lines(prefix, names):
    if not names:
        return "\n"
    text = ""
    for name in names:
        text += prefix + name + "\n"
    return text


def main():
    global log_destination, log_customised
    parser = OptionParser(description="%prog: Install/remove several packages in one transaction")
    parser.add_option("-i", "--install", action="append", dest="install", metavar="package", default=[])
    parser.add_option("-r", "--remove", action="append", dest="remove", metavar="package", default=[])
    parser.add_option("-e", "--enablerepo", action="append", dest="enable", metavar="repo", default=[])
    parser.add_option("-s", "--solve", action="store_true", dest="solve", default=False,
                      help="resolve dependencies")
    parser.add_option("-p", "--perform", action="store_false", dest="solve",
                      help="perform install/deinstall operation (default)")
    parser.add_option("-o", "--output", dest="output", metavar="file",
                      help="file to print resolved dependencies to")
    parser.add_option("-l", "--logfile", dest="logfile", metavar="file", help="file to write logs to")
    options, args = parser.parse_args()
    if options.logfile:
        log_destination = open(options.logfile, "a")
        log_customised = True
    installer = Installer(options.enable)
    install = options.install + args
    remove = options.remove
    if options.solve:
        installs, erases = installer.resolve(install, remove)
        text = lines("+ ", installs) + lines("- ", erases)
        if options.output:
            f = open(options.output, "w")
            try:
                f.write(text)
            finally:
                f.close()
        else:
            sys.stdout.write(text)
            sys.stdout.flush()
    else:
        installer.perform(install, remove)


if __name__ == "__main__":
    try:
        main()
    except:
        kind, value = sys.exc_info()[:2]
        sys.stderr.write("%s: %s\n" % (kind.__name__, value))
        sys.stderr.flush()
        log_destination.write("".join(traceback.format_exception(*sys.exc_info())))
        log_destination.flush()
        sys.exit(1)
    sys.exit(0)
)PY";
