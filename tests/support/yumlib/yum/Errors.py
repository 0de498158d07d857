# The errors of the stand-in yum libraries, named as yum names them.


class YumBaseError(Exception):
    pass


class RepoError(YumBaseError):
    pass


class InstallError(YumBaseError):
    pass
