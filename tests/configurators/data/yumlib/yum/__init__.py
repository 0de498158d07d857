# A stand-in for the yum library, as far as the yum helper script uses it.
# What it answers comes from the JSON file named by QV_YUM_SCENARIO; what it
# is asked is appended, one line per call, to the file named by
# QV_YUM_RECORD.
#
# Scenario keys (all optional):
#   repos:        [{"id": ..., "enabled": bool, "priority": n}]  (no
#                 "priority": the repository carries none)
#   available:    names that can be marked for installation
#   installed:    names that can be marked for removal
#   resolutions:  [{"code": n, "msgs": [...], "add": [[name, state]]}] the
#                 answers of successive buildTransaction calls; after the
#                 last one, code 2 and no messages
#   events:       [[package, action, ts_current, ts_total]] fed to the
#                 transaction callback
#   return_code:  the transaction result's return code (none: no result)

import json
import os
import sys

# The errors and the transaction callbacks are those the stand-in for whole
# runs uses too (tests/support/yumlib/yum).
__path__.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "support", "yumlib",
                             "yum"))

from yum import Errors  # noqa: E402
from yum import rpmtrans  # noqa: E402
from yum import standin  # noqa: E402
from yum.standin import Conf, Result  # noqa: E402,F401


def loud_marker(self, package, action, te_current, te_total, ts_current, ts_total):
    sys.stdout.write("loud %s\n" % package)


# The helper script shows the events itself: here the library's own display
# writes a marker instead, so that a fall-back to it shows in the output.
rpmtrans.SimpleCliCallBack.event = loud_marker


def scenario():
    path = os.environ.get("QV_YUM_SCENARIO")
    if not path:
        return {}
    with open(path) as f:
        return json.load(f)


def record(text):
    path = os.environ.get("QV_YUM_RECORD")
    if path:
        with open(path, "a") as f:
            f.write(text + "\n")


class Repo(object):
    def __init__(self, spec):
        self.id = spec["id"]
        self.enabled = spec.get("enabled", True)
        if "priority" in spec:
            self.priority = spec["priority"]

    def enable(self):
        record("enable %s" % self.id)
        self.enabled = True

    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)
        if name == "priority" and getattr(self, "_ready", False):
            record("priority %s %s" % (self.id, value))


class Repos(standin.RepoList):
    def __init__(self, specs):
        self.repos = [Repo(s) for s in specs]
        for r in self.repos:
            r._ready = True


class Package(object):
    def __init__(self, name):
        self.name = name


class Member(object):
    def __init__(self, name, state):
        self.po = Package(name)
        self.name = name
        self.ts_state = state
        self.pkgtup = (name, "noarch", "0", "1", "1")

    def __str__(self):
        return "%s(%s)" % (self.name, self.ts_state)


class TsInfo(standin.TsInfo):
    member = Member

    def remove(self, pkgtup):
        record("drop %s" % pkgtup[0])
        standin.TsInfo.remove(self, pkgtup)


class YumBase(object):
    def __init__(self):
        self.scenario = scenario()
        self.repos = Repos(self.scenario.get("repos", []))
        self.tsInfo = TsInfo()
        self.conf = Conf()
        self.resolutions = list(self.scenario.get("resolutions", []))

    def install(self, name=None):
        record("install %s" % name)
        if name not in self.scenario.get("available", []):
            raise Errors.InstallError("No package %s available." % name)
        return [self.tsInfo.add(name, "u")]

    def remove(self, name=None):
        record("remove %s" % name)
        if name not in self.scenario.get("installed", []):
            return []
        return [self.tsInfo.add(name, "e")]

    def buildTransaction(self):
        record("resolve")
        if not self.resolutions:
            return 2, []
        answer = self.resolutions.pop(0)
        for name, state in answer.get("add", []):
            self.tsInfo.add(name, state)
        return answer.get("code", 2), answer.get("msgs", [])

    def processTransaction(self, rpmDisplay=None):
        record("transaction assumeyes=%s" % self.conf.assumeyes)
        return self.runTransaction(rpmDisplay)

    def runTransaction(self, cb):
        for package, action, current, total in self.scenario.get("events", []):
            cb.event(package, action, 1, 1, current, total)
        if "return_code" not in self.scenario:
            return None
        return Result(self.scenario["return_code"])
