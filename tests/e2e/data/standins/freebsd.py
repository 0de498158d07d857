# Stand-ins for the FreeBSD package and ports tools for whole runs, one
# program for all of them (the first argument names the tool):
#   pkg_info            the registered packages, "name-version  comment"
#   pkg_add -r NAME     registers NAME (a name-version)
#   pkg_delete PATTERN  unregisters the packages matching the shell pattern
#   make                in a port directory of $PORTSDIR: -V VAR answers from
#                       the port's Makefile (PKGNAME made of PORTNAME,
#                       PORTVERSION and PORTEPOCH); "install" and
#                       "ks-install" run the Makefile's do-install lines and
#                       register the port in place of an older version;
#                       "deinstall" unregisters it; every other target
#                       succeeds doing nothing
#   portsdb, pkgdb, portupgrade, ruby, use.perl, cvsup: succeed, doing nothing
# The package database is a directory per package below
# /usr/local/qv-freebsd/pkg; every call is appended to
# /usr/local/qv-freebsd/calls.
import fnmatch
import os
import re
import shutil
import subprocess
import sys

STATE = "/usr/local/qv-freebsd"
DB = os.path.join(STATE, "pkg")


def register(pkgname, comment):
    os.makedirs(os.path.join(DB, pkgname), exist_ok=True)
    with open(os.path.join(DB, pkgname, "+COMMENT"), "w") as f:
        f.write(comment + "\n")


def makefile_vars(directory):
    values = {}
    path = os.path.join(directory, "Makefile")
    if not os.path.isfile(path):
        return values, []
    with open(path) as f:
        lines = f.read().split("\n")
    install = []
    in_install = False
    for line in lines:
        if in_install:
            if line.startswith("\t"):
                install.append(line[1:])
                continue
            in_install = False
        m = re.match(r"^([A-Z_]+)\??=\s*(.*?)\s*(#.*)?$", line)
        if m:
            values[m.group(1)] = m.group(2)
        elif line.startswith("do-install:"):
            in_install = True
    if "PORTNAME" in values and "PORTVERSION" in values and "PKGNAME" not in values:
        values["PKGNAME"] = values["PORTNAME"] + "-" + values["PORTVERSION"]
        if values.get("PORTEPOCH"):
            values["PKGNAME"] += "," + values["PORTEPOCH"]
    return values, install


def make(args):
    values, install = makefile_vars(os.getcwd())
    values.setdefault("PORTSDIR", os.environ.get("PORTSDIR", ""))
    targets = []
    query = False
    i = 0
    while i < len(args):
        if args[i] == "-V" and i + 1 < len(args):
            query = True
            print(values.get(args[i + 1], ""))
            i += 2
            continue
        if not args[i].startswith("-") and "=" not in args[i] and args[i] != ".MAIN":
            targets.append(args[i])
        i += 1
    if query:
        return 0
    for target in targets:
        if target in ("install", "ks-install", "reinstall"):
            script = "\n".join(install).replace("${MKDIR}", "mkdir -p").replace("${ECHO_CMD}", "echo")
            if script and subprocess.run(["sh", "-ec", script]).returncode != 0:
                return 1
            if "PKGNAME" in values:
                # The port's own install target replaces an older version.
                for name in os.listdir(DB):
                    if name.rsplit("-", 1)[0] == values.get("PORTNAME") and name != values["PKGNAME"]:
                        shutil.rmtree(os.path.join(DB, name))
                register(values["PKGNAME"], values.get("COMMENT", ""))
        elif target == "deinstall" and "PKGNAME" in values:
            shutil.rmtree(os.path.join(DB, values["PKGNAME"]), ignore_errors=True)
    return 0


def main():
    tool, args = os.path.basename(sys.argv[1]), sys.argv[2:]
    os.makedirs(DB, exist_ok=True)
    with open(os.path.join(STATE, "calls"), "a") as log:
        log.write("\t".join([tool, os.getcwd()] + args) + "\n")
    if tool == "pkg_info":
        for name in sorted(os.listdir(DB)):
            with open(os.path.join(DB, name, "+COMMENT")) as f:
                print("%-30s %s" % (name, f.read().strip()))
        return 0
    if tool == "pkg_add":
        for name in [a for a in args if not a.startswith("-")]:
            register(name, "added by pkg_add")
        return 0
    if tool == "pkg_delete":
        removed = 0
        for pattern in [a for a in args if not a.startswith("-")]:
            for name in os.listdir(DB):
                if fnmatch.fnmatchcase(name, pattern) or name == pattern:
                    shutil.rmtree(os.path.join(DB, name))
                    removed += 1
        return 0 if removed else 1
    if tool == "make":
        return make(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
