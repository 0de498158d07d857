# A stand-in for the yum library for whole runs on real rpm, as far as the
# installer's yum helper script and the stand-in yum command use it: the
# repositories of /etc/yum.repos.d (rpm-md metadata below each baseurl),
# installs and removals by name resolved to the newest offered package of
# the enabled repositories, and one rpm transaction for them, noted in
# /var/log/qv-yum.log. A repository with repo_gpgcheck=1 is read only when
# its repomd.xml verifies with a key of its gpgkey= files; the packages of
# one with gpgcheck=1 are installed only when their signatures verify with
# rpm's keyring. It resolves no dependencies: the sample's packages
# are asked for together.
import configparser
import glob

import rpmmd
from yum import Errors
from yum import rpmtrans
from yum import standin
from yum.standin import Conf, Result


class Repo(object):
    def __init__(self, repoid, section):
        self.id = repoid
        self.baseurl = section.get("baseurl", "")
        self.enabled = section.get("enabled", "1") == "1"
        self.gpgcheck = section.get("gpgcheck", "1") == "1"
        self.repo_gpgcheck = section.get("repo_gpgcheck", "0") == "1"
        self.gpgkey = section.get("gpgkey", "").split()
        if "priority" in section:
            self.priority = int(section["priority"])

    def enable(self):
        self.enabled = True


class Repos(standin.RepoList):
    def __init__(self):
        self.repos = []
        for path in sorted(glob.glob("/etc/yum.repos.d/*.repo")):
            parser = configparser.RawConfigParser()
            parser.read(path)
            for repoid in parser.sections():
                self.repos.append(Repo(repoid, parser[repoid]))


class Package(object):
    def __init__(self, name, version, release, location, repo=None):
        self.name = name
        self.version = version
        self.release = release
        self.location = location
        self.repo = repo

    def __str__(self):
        return "%s-%s-%s.noarch" % (self.name, self.version, self.release)


class Member(object):
    def __init__(self, po, state):
        self.po = po
        self.name = po.name
        self.ts_state = state
        self.pkgtup = (po.name, "noarch", "0", po.version, po.release)

    def __str__(self):
        return "%s(%s)" % (self.po, self.ts_state)


class TsInfo(standin.TsInfo):
    member = Member


class YumBase(object):
    def __init__(self):
        self.repos = Repos()
        self.tsInfo = TsInfo()
        self.conf = Conf()

    def available(self, name):
        best = None
        for repo in self.repos.listEnabled():
            try:
                offers = rpmmd.offered(repo.baseurl, keys=repo.gpgkey if repo.repo_gpgcheck else None)
            except rpmmd.Refused as e:
                raise Errors.RepoError("Cannot retrieve repository metadata for %s: %s" % (repo.id, e))
            offer = offers.get(name)
            if offer and (best is None or rpmmd.version_key(offer[0] + "-" + offer[1]) >
                          rpmmd.version_key(best.version + "-" + best.release)):
                best = Package(name, offer[0], offer[1], offer[2], repo)
        return best

    def install(self, name=None):
        po = self.available(name)
        if po is None:
            raise Errors.InstallError("No package %s available." % name)
        current = rpmmd.installed(name)
        if current == po.version + "-" + po.release:
            return []
        return [self.tsInfo.add(po, "u" if current else "i")]

    def remove(self, name=None):
        current = rpmmd.installed(name)
        if current is None:
            return []
        version, release = current.rsplit("-", 1)
        return [self.tsInfo.add(Package(name, version, release, None), "e")]

    def buildTransaction(self):
        return (2 if self.tsInfo.members else 0), []

    def processTransaction(self, rpmDisplay=None):
        return self.runTransaction(rpmDisplay)

    def runTransaction(self, cb):
        with open("/var/log/qv-yum.log", "a") as log:
            log.write("transaction %s\n" % " ".join(str(m) for m in self.tsInfo.members))
        installs = [m for m in self.tsInfo.members if m.ts_state in ("u", "i")]
        erases = [m.name for m in self.tsInfo.members if m.ts_state == "e"]
        total = len(self.tsInfo.members)
        for n, m in enumerate(self.tsInfo.members, 1):
            action = {"u": rpmtrans.TS_UPDATE, "i": rpmtrans.TS_INSTALL, "e": rpmtrans.TS_ERASE}[m.ts_state]
            if cb is not None:
                cb.event(str(m.po), action, n, total, n, total)
        check = any(m.po.repo is not None and m.po.repo.gpgcheck for m in installs)
        return Result(rpmmd.install([m.po.location for m in installs], erases, check))
