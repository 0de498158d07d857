# The stand-in's errors, named as the yum library names them.


class YumBaseError(Exception):
    pass


class RepoError(YumBaseError):
    pass


class InstallError(YumBaseError):
    pass
