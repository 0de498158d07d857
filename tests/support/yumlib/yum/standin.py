# What the stand-in yum libraries share: the look-ups of the repository
# list, the transaction set, the configuration and the transaction result.
from yum import Errors


class RepoList(object):
    """The look-ups of a list of repositories held in self.repos."""

    def listEnabled(self):
        return [r for r in self.repos if r.enabled]

    def getRepo(self, repoid):
        for r in self.repos:
            if r.id == repoid:
                return r
        raise Errors.RepoError("Error getting repository data for %s, repository not found" % repoid)


class TsInfo(object):
    """The transaction set; a library names its member class in `member`."""

    member = None

    def __init__(self):
        self.members = []

    def getMembers(self):
        return list(self.members)

    def add(self, what, state):
        m = self.member(what, state)
        self.members.append(m)
        return m

    def remove(self, pkgtup):
        self.members = [m for m in self.members if m.pkgtup != pkgtup]


class Conf(object):
    assumeyes = 0


class Result(object):
    def __init__(self, code):
        self.return_code = code
