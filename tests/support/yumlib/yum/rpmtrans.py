# The transaction callbacks of the stand-in yum libraries, with yum's display
# names.
import sys

TS_UPDATE = 10
TS_INSTALL = 20
TS_ERASE = 40


class RPMBaseCallback(object):
    def __init__(self):
        self.action = {TS_UPDATE: "Updating", TS_INSTALL: "Installing", TS_ERASE: "Erasing"}


class SimpleCliCallBack(RPMBaseCallback):
    def __init__(self):
        RPMBaseCallback.__init__(self)
        self.lastmsg = None
        self.lastpackage = None

    def event(self, package, action, te_current, te_total, ts_current, ts_total):
        sys.stdout.write("%s: %s [%s/%s]\n" % (self.action[action], package, ts_current, ts_total))
