#!/usr/bin/python3
"""Writes the sample update source into a directory of the build tree.

  generate.py --source DIR --out DIR --work DIR --headers-tool PATH [--origin ADDRESS]... [--epoch N]
  generate.py --sign-index DIR [--index-only] [--origin ADDRESS]... [--output FILE]
              [--undated] [--no-origin] [--keep-listing] --work DIR [--epoch N]
  generate.py --sign-rpm FILE --work DIR [--epoch N]

The tree holds the product catalogue (root, product and add-on files), the
build descriptions of every build with their packages (small .deb, noarch
.rpm and .sh packages that only put files below /opt/quorvance-sample), a
gzip'ed package-cache headers file per package directory, rpm-md metadata
for the RPM builds (CentOS through yum, SUSE through zypper, an older Red Hat
through up2date), a signed flat apt repository for the Debian builds and,
for the FreeBSD build, a ports archive whose ports install the same files.

Every run writes the same bytes: times come from SOURCE_DATE_EPOCH (the
--epoch argument, else the environment), gzip runs with -n, listings are
sorted. The apt repository and the source's signed index (checksums.asc at
its root: SHA-256, size and path of every other file, and an Origin line for
each address the source is published at: its directory, and each --origin
ADDRESS, such as the URL a server publishes it at) are signed with a key
made once per build tree (kept in the work directory); gpg only ever runs
with a temporary home of its own, and the key is not marked trusted
anywhere. The RPM packages and the rpm-md repositories (repomd.xml.asc) are
signed with the same key. The second form only re-signs the repositories and
the index of a copy of the source that was changed (the index written to FILE
instead with --output; --undated and --no-origin leave the Date and the
Origin lines out, for indexes an installer must not take for this one's;
--keep-listing signs the files and the date the index lists again, with
the Origin lines added), the third one package.
"""

import argparse
import email.utils
import gzip
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zlib

SAMPLE_ROOT = "/opt/quorvance-sample"
APT_DIR = "debian/quorvance-bookworm"
MAINTAINER = "Quorvance sample packages <sample@example.invalid>"
KEY_UID = "Quorvance sample archive <sample@example.invalid>"
INDEX = "checksums.asc"  # the signed index at the root of an update source
VALIDITY = 100 * 365 * 86400  # seconds the index is valid after its date

# Package directories: their packages, by kind, name, version and build.
#   ("deb", name, version, depends)  ("rpm", name, version, requires)
#   ("sh", name, version, os)
TORVI_DEB = lambda v: [
    ("deb", "torvi-core", v, ""),
    ("deb", "torvi-web", v, "torvi-core"),
    ("deb", "torvi-qz-agent", v, "torvi-core"),
    ("deb", "torvi-theme-classic", v, ""),
    ("deb", "torvi-theme-modern", v, ""),
    ("deb", "torvi-tools", v, ""),
]
TORVI_RPM = lambda v: [
    ("rpm", "torvi-core", v, ""),
    ("rpm", "torvi-web", v, "torvi-core"),
    ("rpm", "torvi-qz-agent", v, "torvi-core"),
    ("rpm", "torvi-theme-classic", v, ""),
    ("rpm", "torvi-theme-modern", v, ""),
    ("sh", "torvi-tools", v, "CentOS_7"),
]

DIRECTORIES = {}
for v in ("10.0", "10.1"):
    DIRECTORIES["torvi/%s/dist-deb" % v] = TORVI_DEB(v)
    DIRECTORIES["torvi/%s/updates-deb" % v] = [("deb", "libsample-fix", "1.0.1", "")]
    DIRECTORIES["torvi/%s/thirdparty-deb" % v] = [("sh", "sample-thirdparty", "2.0", "Debian_12")]
    DIRECTORIES["torvi/%s/dist-rpm" % v] = TORVI_RPM(v)
    DIRECTORIES["torvi/%s/updates-rpm" % v] = [("rpm", "libsample-fix", "1.0.1", "")]
    DIRECTORIES["torvi/%s/thirdparty-rpm" % v] = [("sh", "sample-thirdparty", "2.0", "CentOS_7")]
# A later build of Torvi 10.0 for Debian whose tools package is newer: the
# catalogue products-update.inf3 names it, so that a Torvi 10.0 installed
# from products.inf3 has a component update there.
TORVI_UPDATE = "torvi/10.0-update"
DIRECTORIES[TORVI_UPDATE + "/dist-deb"] = [
    ("deb", "torvi-tools", "10.0.1", "") if p[1] == "torvi-tools" else p for p in TORVI_DEB("10.0")]
DIRECTORIES[TORVI_UPDATE + "/updates-deb"] = [("deb", "libsample-fix", "1.0.1", "")]
DIRECTORIES[TORVI_UPDATE + "/thirdparty-deb"] = [("sh", "sample-thirdparty", "2.0", "Debian_12")]
DIRECTORIES["loomsmith/5.0/dist-deb"] = [("deb", "loomsmith-core", "5.0", "")]
DIRECTORIES["dorvel/2.0/dist-deb"] = [("deb", "dorvel-core", "2.0", "")]
DIRECTORIES["addons/extras/1.0/dist-deb"] = [("deb", "torvi-extras-core", "1.0", "torvi-core")]
DIRECTORIES["addons/ondemand/1.0/dist-deb"] = [("deb", "torvi-ondemand-core", "1.0", "torvi-core")]

RPM_METADATA = [d for d in DIRECTORIES if d.endswith("-rpm")]

# FreeBSD ports: the product ports of each release, all in one category, in
# an archive of the release's ports directory.
PORTS_CATEGORY = "kestro"
TORVI_PORTS = ["torvi-core", "torvi-web", "torvi-theme-classic", "torvi-theme-modern"]
PORTS_DIRECTORIES = {"torvi/%s/dist-ports" % v: v for v in ("10.0", "10.1")}
# The system's ports collection the FreeBSD build brings (the ports.tgz of
# its updates directory): the tree's top files and the ports of the tools
# the ports configurator installs.
SYSTEM_PORTS_DIRECTORIES = ["torvi/%s/updates-ports" % v for v in ("10.0", "10.1")]
SYSTEM_PORTS = {"lang/perl5.8": ("perl", "5.8.9"), "net/cvsup-without-gui": ("cvsup-without-gui", "16.1"),
                "lang/ruby18": ("ruby", "1.8.7"), "databases/db41": ("db41", "4.1.25"),
                "databases/ruby-bdb": ("ruby18-bdb", "0.6.5"), "ports-mgmt/portupgrade": ("portupgrade", "2.4.6,2")}

# Build descriptions: (path, template, values).
DESCRIPTIONS = []
for v in ("10.0", "10.1"):
    values = {"VERSION": v, "RELEASE_ID": "torvi-" + v, "RELEASE_NAME": "Torvi " + v, "TOOLS_VERSION": v}
    DESCRIPTIONS.append(("torvi/%s/debian-12-x86_64.inf3" % v, "torvi-debian.inf3.in", values))
    DESCRIPTIONS.append(("torvi/%s/centos-7-x86_64.inf3" % v, "torvi-centos.inf3.in", values))
    DESCRIPTIONS.append(("torvi/%s/suse-15-x86_64.inf3" % v, "torvi-suse.inf3.in", values))
    DESCRIPTIONS.append(("torvi/%s/redhat-el4-x86_64.inf3" % v, "torvi-redhat.inf3.in", values))
    DESCRIPTIONS.append(("torvi/%s/freebsd-7-amd64.inf3" % v, "torvi-freebsd.inf3.in", values))
DESCRIPTIONS.append((TORVI_UPDATE + "/debian-12-x86_64.inf3", "torvi-debian.inf3.in",
                     {"VERSION": "10.0", "RELEASE_ID": "torvi-10.0", "RELEASE_NAME": "Torvi 10.0",
                      "TOOLS_VERSION": "10.0.1"}))
for path, product, version, upgrade_from, name in (
        ("loomsmith/5.0", "loomsmith", "5.0", "4.0", "Loomsmith 5.0"),
        ("dorvel/2.0", "dorvel", "2.0", "1.0", "Dorvel 2.0"),
        ("addons/extras/1.0", "torvi-extras", "1.0", "1.0", "Torvi Extras 1.0"),
        ("addons/ondemand/1.0", "torvi-ondemand", "1.0", "1.0", "Torvi On Demand 1.0")):
    DESCRIPTIONS.append((path + "/debian-12-x86_64.inf3", "single-debian.inf3.in",
                         {"PRODUCT": product, "VERSION": version, "UPGRADE_FROM": upgrade_from,
                          "RELEASE_ID": product + "-" + version, "RELEASE_NAME": name}))

# Micro-update catalogues: every build names one, all of them empty.
PATCHES = ["torvi/10.0/patches.xml", "torvi/10.1/patches.xml", "loomsmith/5.0/patches.xml",
           "dorvel/2.0/patches.xml"]

ICONS = {"torvi": (0x2a, 0x6f, 0xb0), "loomsmith": (0xb0, 0x6a, 0x2a), "dorvel": (0x3c, 0x9a, 0x4b)}


class Generator:
    def __init__(self, args):
        self.source = args.source and os.path.abspath(args.source)
        self.out = args.out and os.path.abspath(args.out)
        self.work = os.path.abspath(args.work)
        self.tool = args.headers_tool and os.path.abspath(args.headers_tool)
        self.addresses = list(args.origin or [])  # where the source is published besides its directory
        self.epoch = int(args.epoch if args.epoch is not None else os.environ.get("SOURCE_DATE_EPOCH", "1704067200"))
        self.env = dict(os.environ)
        self.env.update({"SOURCE_DATE_EPOCH": str(self.epoch), "LC_ALL": "C", "TZ": "UTC",
                         "HOME": os.path.join(self.work, "home")})
        for name in ("GNUPGHOME", "RPM_CONFIGDIR"):
            self.env.pop(name, None)
        self.built = {}  # relative path -> package facts

    # What the tools say that tells nothing about the build: gpg's notice
    # of the fixed time it signs at, and librpm's of each signed package
    # whose key no keyring here holds (the metadata needs no check of it).
    NOISE = ("gpg: WARNING: running with faked system time", ": NOKEY")

    def run(self, argv, cwd=None, stdout=None, env=None):
        done = subprocess.run(argv, cwd=cwd, env=dict(self.env, **(env or {})), stdout=stdout,
                              stderr=subprocess.PIPE, encoding="utf-8", errors="replace")
        sys.stderr.write("".join(line for line in done.stderr.splitlines(True)
                                 if not any(noise in line for noise in self.NOISE)))
        if done.returncode != 0:
            raise subprocess.CalledProcessError(done.returncode, argv)

    def touch(self, path):
        os.utime(path, (self.epoch, self.epoch), follow_symlinks=False)

    def write(self, rel, data, mode=0o644):
        path = os.path.join(self.out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(path, mode)
        self.touch(path)
        return path

    # Packages -------------------------------------------------------------

    def deb(self, directory, name, version, depends):
        stage = os.path.join(self.work, "deb", name + "-" + version)
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(os.path.join(stage, "DEBIAN"))
        payload = os.path.join(stage, SAMPLE_ROOT.lstrip("/"), name)
        os.makedirs(payload)
        with open(os.path.join(payload, "VERSION"), "w") as f:
            f.write(version + "\n")
        control = ["Package: " + name, "Version: %s-1" % version, "Architecture: all",
                   "Maintainer: " + MAINTAINER, "Section: misc", "Priority: optional"]
        if depends:
            control.append("Depends: " + depends)
        control.append("Description: Quorvance sample package " + name)
        control.append(" Installs only " + SAMPLE_ROOT + "/" + name + "/VERSION.")
        with open(os.path.join(stage, "DEBIAN", "control"), "w") as f:
            f.write("\n".join(control) + "\n")
        for root, dirs, files in os.walk(stage):
            for n in dirs + files:
                os.chmod(os.path.join(root, n), 0o755 if n in dirs else 0o644)
                self.touch(os.path.join(root, n))
        os.chmod(stage, 0o755)
        file = "%s_%s-1_all.deb" % (name, version)
        target = os.path.join(self.out, directory, file)
        self.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", stage, target],
                 stdout=subprocess.DEVNULL)
        self.touch(target)
        self.done(directory, file, name, version, "1", "all")

    def rpm(self, directory, name, version, requires):
        top = os.path.join(self.work, "rpmbuild")
        os.makedirs(os.path.join(top, "SPECS"), exist_ok=True)
        spec = os.path.join(top, "SPECS", name + ".spec")
        lines = ["Name: " + name, "Version: " + version, "Release: 1",
                 "Summary: Quorvance sample package " + name, "License: MIT",
                 "URL: https://quorvance.example/", "BuildArch: noarch"]
        if requires:
            lines.append("Requires: " + requires)
        lines += ["%description", "Installs only %s/%s/VERSION." % (SAMPLE_ROOT, name), "%install",
                  "mkdir -p \"%%{buildroot}%s/%s\"" % (SAMPLE_ROOT, name),
                  "echo %s > \"%%{buildroot}%s/%s/VERSION\"" % (version, SAMPLE_ROOT, name),
                  "%files", "%s/%s/VERSION" % (SAMPLE_ROOT, name), ""]
        with open(spec, "w") as f:
            f.write("\n".join(lines))
        rpmdir = os.path.join(self.work, "rpms")
        self.run(["rpmbuild", "-bb", "--quiet",
                  "--define", "_topdir " + top,
                  "--define", "_rpmdir " + rpmdir,
                  "--define", "_buildhost sample.invalid",
                  "--define", "use_source_date_epoch_as_buildtime 1",
                  "--define", "clamp_mtime_to_source_date_epoch 1",
                  "--define", "_binary_payloadio w9.gzdio",
                  "--define", "__os_install_post %{nil}",
                  "--define", "_build_id_links none",
                  spec], stdout=subprocess.DEVNULL)
        file = "%s-%s-1.noarch.rpm" % (name, version)
        target = os.path.join(self.out, directory, file)
        shutil.move(os.path.join(rpmdir, "noarch", file), target)
        os.chmod(target, 0o644)
        self.touch(target)
        self.done(directory, file, name, version, "1", "noarch")

    def sh(self, directory, name, version, system):
        file = "%s_v%s_build1_os_%s_noarch.sh" % (name, version, system)
        script = ("#!/bin/sh\n"
                  "# Quorvance sample script package %s %s: installs only %s/%s/VERSION.\n"
                  "set -e\n"
                  "mkdir -p '%s/%s'\n"
                  "echo '%s-1' > '%s/%s/VERSION'\n") % (
                      name, version, SAMPLE_ROOT, name, SAMPLE_ROOT, name, version, SAMPLE_ROOT, name)
        self.write(os.path.join(directory, file), script, 0o755)
        self.done(directory, file, name, version, "1", "noarch")

    def done(self, directory, file, name, version, release, arch):
        path = os.path.join(self.out, directory, file)
        with open(path, "rb") as f:
            data = f.read()
        self.built[directory + "/" + file] = {
            "name": name, "file": file, "version": version, "release": release, "arch": arch,
            "md5": hashlib.md5(data).hexdigest(), "size": str(len(data)), "buildtime": str(self.epoch)}

    def packages(self):
        for directory in sorted(DIRECTORIES):
            os.makedirs(os.path.join(self.out, directory), exist_ok=True)
            for kind, name, version, extra in DIRECTORIES[directory]:
                getattr(self, kind)(directory, name, version, extra)
        rpms = sorted(rel for rel in self.built if rel.endswith(".rpm"))
        self.sign_rpms([os.path.join(self.out, rel) for rel in rpms])
        for rel in rpms:
            facts = self.built[rel]
            self.done(os.path.dirname(rel), facts["file"], facts["name"], facts["version"], facts["release"],
                      facts["arch"])

    def ports(self):
        """Per release the system's ports collection, and one archive of the
        product ports below "ports" with the templates of the ports tools'
        settings below "local" and "share", as the ports configurator looks
        for them."""
        for directory in SYSTEM_PORTS_DIRECTORIES:
            files = {"ports/Makefile": "# Quorvance sample: the ports collection\nSUBDIR=\t%s\n" % " ".join(
                         sorted(set(origin.split("/")[0] for origin in SYSTEM_PORTS))),
                     "ports/UPDATING": "This file documents some of the problems encountered when updating the "
                                       "sample ports collection.\n",
                     "ports/Mk/bsd.port.mk": "# Quorvance sample: the ports framework\n"}
            for origin, (name, version) in sorted(SYSTEM_PORTS.items()):
                version, _, epoch = version.partition(",")
                files["ports/%s/Makefile" % origin] = (
                    "%sPORTNAME=\t%s\nPORTVERSION=\t%s\n%sCATEGORIES=\t%s\n\n.include <bsd.port.mk>\n"
                    % (self.cvs_id(origin), name, version, "PORTEPOCH=\t%s\n" % epoch if epoch else "",
                       origin.split("/")[0]))
            self.tarball(os.path.join(directory, "ports.tgz"), "", files)
        for directory, version in sorted(PORTS_DIRECTORIES.items()):
            top = "torvi-ports-%s/" % version
            files = {}
            for name in TORVI_PORTS + ["ports-common"]:
                origin = PORTS_CATEGORY + "/" + name
                files["ports/%s/Makefile" % origin] = self.cvs_id(origin) + port_makefile(name, version)
                files["ports/%s/%s/pkg-descr" % (PORTS_CATEGORY, name)] = (
                    "Quorvance sample port %s %s.\n" % (name, version))
            files["local/etc/make.conf"] = "# Quorvance sample: make settings of the product ports\n"
            files["local/etc/pkgtools.conf.templ"] = (
                "# Quorvance sample: pkgtools settings\nPKG_SITES = [\n"
                "TORVI_VELOCAMP_INSERT_POINT_FOR_PKG_SITES_ARRAY\n]\n")
            files["local/etc/supfile.templ"] = (
                "*default host=@@HOST@@\n*default base=/var/db\n*default prefix=@@PREFIX@@\n"
                "*default release=cvs tag=.\n*default date=@@DATE@@\n*default delete use-rel-suffix\n"
                "ports-all\n")
            files["share/mk/torvi.install.mk"] = "# Quorvance sample: make include of the product ports\n"
            self.tarball(os.path.join(directory, "torvi-ports-%s.tgz" % version), top, files)

    def cvs_id(self, origin):
        """The revision line a port's Makefile begins with: the ports tools
        take the port's time from it."""
        return "# $FreeBSD: ports/%s/Makefile,v 1.1 %s sample Exp $\n" % (
            origin, time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime(self.epoch)))

    def tarball(self, rel, top, files):
        """A gzip'ed tar archive of the files (path -> text), each name
        preceded by `top`, the same bytes on every run."""
        data = io.BytesIO()
        with tarfile.open(fileobj=data, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            dirs = set()
            for name in sorted(files):
                parts = (top + name).split("/")
                for i in range(1, len(parts)):
                    d = "/".join(parts[:i])
                    if d not in dirs:
                        dirs.add(d)
                        tar.addfile(self.tar_info(d, tarfile.DIRTYPE, 0o755))
                content = files[name].encode()
                info = self.tar_info(top + name, tarfile.REGTYPE, 0o644)
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
        packed = io.BytesIO()
        with gzip.GzipFile(filename="", mode="wb", fileobj=packed, mtime=self.epoch, compresslevel=9) as gz:
            gz.write(data.getvalue())
        self.write(rel, packed.getvalue())

    def tar_info(self, name, kind, mode):
        info = tarfile.TarInfo(name)
        info.type = kind
        info.mode = mode
        info.mtime = self.epoch
        info.uid = info.gid = 0
        info.uname = info.gname = "root"
        return info

    def headers(self):
        kinds = {"dist": "b", "updates": "u", "thirdparty": "t"}
        for directory in sorted(DIRECTORIES):
            kind = kinds[os.path.basename(directory).split("-")[0]]
            plain = os.path.join(self.work, "headers.txt")
            self.run([self.tool, os.path.join(self.out, directory), plain, kind], stdout=subprocess.DEVNULL)
            with open(os.path.join(self.out, directory, "headers.gz"), "wb") as f:
                self.run(["gzip", "-n", "-9", "-c", plain], stdout=f)
            self.touch(os.path.join(self.out, directory, "headers.gz"))

    def repodata(self):
        for directory in sorted(RPM_METADATA):
            self.run(["createrepo_c", "--quiet", "--no-database", "--simple-md-filenames",
                      "--revision", str(self.epoch), "--set-timestamp-to-revision", "--distro", "",
                      "--general-compress-type=gz", "--workers", "1", os.path.join(self.out, directory)],
                     stdout=subprocess.DEVNULL)
        self.sign_repodata(self.out)

    def sign_rpms(self, files):
        """Signs the RPM packages in place with the build's key, so that the
        package tools that check signatures (yum, up2date) take them."""
        if not files:
            return

        def fn(home):
            self.run(["rpmsign", "--addsign", "--define", "_gpg_name " + KEY_UID, "--define", "_gpg_path " + home,
                      "--define", "__gpg /usr/bin/gpg", "--define", "_dbpath " + os.path.join(home, "rpmdb"),
                      "--define", "_gpg_sign_cmd_extra_args --batch --faked-system-time %d!" % self.epoch]
                     + files, stdout=subprocess.DEVNULL,
                     # rpmsign warns when it cannot name a terminal for
                     # gpg, which signs in batch mode and needs none.
                     env={"GPG_TTY": "/dev/null"})
        self.signing(fn)
        for path in files:
            self.touch(path)

    def sign_repodata(self, top):
        """Signs the master file of every rpm-md repository below top
        (repodata/repomd.xml.asc beside it) with the build's key, as zypper
        and yum check it."""
        found = []
        for root, dirs, files in os.walk(top):
            dirs.sort()
            if os.path.basename(root) == "repodata" and "repomd.xml" in files:
                found.append(os.path.join(root, "repomd.xml"))
        if not found:
            return

        def fn(home):
            for repomd in found:
                target = repomd + ".asc"
                if os.path.exists(target):
                    os.remove(target)
                self.gpg(home, "--armor", "--detach-sign", "--output", target, repomd)
                os.chmod(target, 0o644)
                self.touch(target)
        self.signing(fn)

    # Catalogue and descriptions ------------------------------------------

    def catalogue(self):
        base = os.path.join(self.source, "catalogue")
        for root, dirs, files in os.walk(base):
            dirs.sort()
            for n in sorted(files):
                if n == "patches.xml":
                    continue
                rel = os.path.relpath(os.path.join(root, n), base)
                with open(os.path.join(root, n), "rb") as f:
                    self.write(rel, f.read())
        with open(os.path.join(base, "patches.xml"), "rb") as f:
            patches = f.read()
        for rel in PATCHES:
            self.write(rel, patches)
        # Beside each product file, which names them relative to itself.
        for product, colour in sorted(ICONS.items()):
            self.write("%s/icons/%s-active.png" % (product, product), png(colour))
            self.write("%s/icons/%s-disabled.png" % (product, product), png((0x99, 0x99, 0x99)))

    def descriptions(self):
        for rel, template, values in DESCRIPTIONS:
            with open(os.path.join(self.source, "builds", template)) as f:
                text = f.read()
            for key, value in values.items():
                text = text.replace("@%s@" % key, value)
            directory = os.path.dirname(rel)
            # "@PACKAGE:file@" is a whole package element; "@PACKAGE_OPEN:file@"
            # only its start tag, for a package whose settings follow.
            for marker, close in (("@PACKAGE:", "/>"), ("@PACKAGE_OPEN:", ">")):
                while marker in text:
                    start = text.index(marker)
                    end = text.index("@", start + 1)
                    facts = self.built[directory + "/" + text[start + len(marker):end]]
                    element = "<package %s%s" % (" ".join(
                        '%s="%s"' % (k, facts[k]) for k in
                        ("name", "file", "version", "release", "arch", "md5", "buildtime", "size")), close)
                    text = text[:start] + element + text[end + 1:]
            while "@PORT:" in text:
                start = text.index("@PORT:")
                end = text.index("@", start + 1)
                name = text[start + 6:end]
                # A port package names its origin; the ports back-end builds
                # it from the ports tree, so there is no file to check.
                element = ('<package name="%s" file="%s/%s" version="%s" release="1" arch="amd64" md5="" '
                           'buildtime="%d" size="0"/>') % (name, PORTS_CATEGORY, name, values["VERSION"], self.epoch)
                text = text[:start] + element + text[end + 1:]
            text = text.replace("@PORTS_DATE@", time.strftime("%Y-%m-%d", time.gmtime(self.epoch)))
            if "@" in text:
                raise SystemExit("unfilled placeholder in " + rel)
            self.write(rel, text)

    # Apt repository ------------------------------------------------------

    def apt(self):
        repo = os.path.join(self.out, APT_DIR)
        os.makedirs(repo, exist_ok=True)
        for rel in sorted(self.built):
            if rel.endswith(".deb"):
                shutil.copy2(os.path.join(self.out, rel), os.path.join(repo, os.path.basename(rel)))
        scan = subprocess.run(["dpkg-scanpackages", "-m", os.path.basename(APT_DIR), "/dev/null"],
                              cwd=os.path.dirname(repo), env=self.env, check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
        stanzas = sorted(s.strip("\n") for s in scan.split("\n\n") if s.strip())
        packages = ("\n\n".join(stanzas) + "\n").encode()
        self.write(APT_DIR + "/Packages", packages)
        with open(os.path.join(repo, "Packages.gz"), "wb") as f:
            subprocess.run(["gzip", "-n", "-9", "-c"], input=packages, stdout=f, check=True)
        self.touch(os.path.join(repo, "Packages.gz"))

        indexes = []
        for n in ("Packages", "Packages.gz"):
            with open(os.path.join(repo, n), "rb") as f:
                data = f.read()
            indexes.append((n, len(data), hashlib.md5(data).hexdigest(), hashlib.sha256(data).hexdigest()))
        release = ["Origin: Quorvance sample", "Label: Quorvance sample",
                   "Suite: quorvance-bookworm", "Codename: quorvance-bookworm",
                   "Date: " + email.utils.formatdate(self.epoch, usegmt=True),
                   "Architectures: all amd64",
                   "Description: Quorvance sample packages (installing only below %s)" % SAMPLE_ROOT,
                   "MD5Sum:"]
        release += [" %s %d %s" % (md5, size, n) for n, size, md5, _ in indexes]
        release.append("SHA256:")
        release += [" %s %d %s" % (sha, size, n) for n, size, _, sha in indexes]
        self.write(APT_DIR + "/Release", "\n".join(release) + "\n")
        self.sign(repo)

    def gpg(self, home, *argv):
        self.run(["gpg", "--homedir", home, "--batch", "--quiet", "--no-tty",
                  "--faked-system-time", "%d!" % self.epoch] + list(argv), stdout=subprocess.DEVNULL)

    def signing(self, fn):
        """Runs fn(home) with a gpg home that holds the build's key."""
        key = os.path.join(self.work, "archive-key.asc")
        # The agent's socket lives in the home: a home deep in the build tree
        # would exceed the socket path limit, so such a tree uses one from
        # the temporary directory instead.
        parent = self.work if len(self.work) < 70 else None
        os.makedirs(self.work, exist_ok=True)
        home = tempfile.mkdtemp(prefix="gpg.", dir=parent)
        try:
            os.chmod(home, 0o700)
            if not os.path.exists(key):
                self.gpg(home, "--pinentry-mode", "loopback", "--passphrase", "",
                         "--quick-gen-key", KEY_UID, "ed25519", "sign", "never")
                fd = os.open(key + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                with os.fdopen(fd, "wb") as f:
                    subprocess.run(["gpg", "--homedir", home, "--batch", "--armor", "--export-secret-keys"],
                                   env=self.env, check=True, stdout=f)
                os.rename(key + ".new", key)
            else:
                self.gpg(home, "--import", key)
            fn(home)
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.rmtree(home, ignore_errors=True)

    def sign(self, repo):
        def fn(home):
            release = os.path.join(repo, "Release")
            self.gpg(home, "--clearsign", "--output", os.path.join(repo, "InRelease"), release)
            self.gpg(home, "--armor", "--detach-sign", "--output", os.path.join(repo, "Release.gpg"), release)
            public = os.path.join(repo, "quorvance-sample-archive.asc")
            with open(public, "wb") as f:
                subprocess.run(["gpg", "--homedir", home, "--batch", "--armor", "--export"],
                               env=self.env, check=True, stdout=f)
            for n in ("InRelease", "Release.gpg", "quorvance-sample-archive.asc"):
                os.chmod(os.path.join(repo, n), 0o644)
                self.touch(os.path.join(repo, n))
        self.signing(fn)

    @staticmethod
    def origins(path):
        """The addresses the Origin lines of the signed index at `path`
        name; none when there is no index."""
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return []
        signed = text.split("-----BEGIN PGP SIGNATURE-----")[0]
        return [l[len("Origin:"):].strip() for l in signed.splitlines() if l.startswith("Origin:")]

    @staticmethod
    def listing(path):
        """The file lines and the Date line (None without one) of the signed
        index at `path`."""
        with open(path, encoding="utf-8") as f:
            text = f.read()
        body = text.split("-----BEGIN PGP SIGNATURE-----")[0].split("\n\n", 1)[1]
        lines, date = [], None
        for l in body.splitlines():
            if l.startswith("Date: "):
                date = l
            elif l and not l.startswith(("Valid-Until:", "Origin:")):
                lines.append(l)
        return lines, date

    def index(self, top, origins=(), output=None, dated=True, named_at_all=True, keep_listing=False):
        """The signed index at the source's root: the SHA-256, size and path
        of every other file of the source, signed with the build's key for
        the source's directory and the addresses of `origins`; written to
        `output` when given. With `keep_listing` the index keeps the files
        and the date it lists (a source published at one more address
        vouches for nothing else anew)."""
        lines, date = [], None
        if keep_listing:
            lines, date = self.listing(os.path.join(top, INDEX))
            dated = False
        for root, dirs, files in ([] if keep_listing else os.walk(top)):
            dirs.sort()
            for n in sorted(files):
                path = os.path.join(root, n)
                rel = os.path.relpath(path, top)
                if rel == INDEX or not os.path.isfile(path) or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                lines.append("%s %d %s" % (hashlib.sha256(data).hexdigest(), len(data), rel))
        lines.sort(key=lambda l: l.split(" ", 2)[2])
        target = output or os.path.join(top, INDEX)
        # An installer takes an index only for a source it names: the
        # directory it is written in, each address the index it replaces
        # named (the source is still published there) and each one given.
        named = [os.path.join(os.path.abspath(top), "")]
        for o in self.origins(os.path.join(top, INDEX)) + list(origins):
            if o and o not in named:
                named.append(o)
        if not named_at_all:
            named = []

        def fn(home):
            plain = os.path.join(home, "index")
            with open(plain, "w") as f:
                # The signed date lets installers refuse an older index
                # replayed in place of this one.
                if dated:
                    f.write("Date: %s\n" % time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.epoch)))
                elif date:
                    f.write(date + "\n")
                # A sample is not republished: its index stays valid for a
                # century after its date, beyond any run of the tests.
                f.write("Valid-Until: %s\n" % time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                             time.gmtime(self.epoch + VALIDITY)))
                f.write("".join("Origin: %s\n" % o for o in named))
                f.write("".join(l + "\n" for l in lines))
            if os.path.exists(target):
                os.remove(target)
            self.gpg(home, "--clearsign", "--output", target, plain)
            os.chmod(target, 0o644)
            self.touch(target)
        self.signing(fn)

    def generate(self):
        os.umask(0o022)
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        os.makedirs(self.env["HOME"], exist_ok=True)
        self.catalogue()
        self.packages()
        self.ports()
        self.headers()
        self.repodata()
        self.descriptions()
        self.apt()
        for root, dirs, files in os.walk(self.out):
            for n in dirs + files:
                self.touch(os.path.join(root, n))
        self.index(self.out, self.addresses)
        self.touch(self.out)


def port_makefile(name, version):
    """The Makefile of a sample port: it installs only the VERSION file of
    the package below the sample directory."""
    return ("# Quorvance sample port %(name)s %(version)s: installs only %(root)s/%(name)s/VERSION.\n"
            "PORTNAME=\t%(name)s\nPORTVERSION=\t%(version)s\nCATEGORIES=\t%(category)s\n"
            "MASTER_SITES=\t# none\nDISTFILES=\t# none\n\nMAINTAINER=\tsample@example.invalid\n"
            "COMMENT=\tQuorvance sample port %(name)s\n\nNO_BUILD=\tyes\n\ndo-install:\n"
            "\t${MKDIR} %(root)s/%(name)s\n\t${ECHO_CMD} %(version)s > %(root)s/%(name)s/VERSION\n\n"
            ".include <bsd.port.mk>\n") % {"name": name, "version": version, "root": SAMPLE_ROOT,
                                          "category": PORTS_CATEGORY}


def png(colour):
    """A 16x16 image of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\0" + bytes(colour) * 16
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * 16, 9)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source")
    parser.add_argument("--out")
    parser.add_argument("--work", required=True)
    parser.add_argument("--headers-tool")
    parser.add_argument("--epoch")
    parser.add_argument("--sign-index", metavar="DIR",
                        help="only (re)write the signed index of the update source in DIR")
    parser.add_argument("--sign-rpm", metavar="FILE", action="append",
                        help="only sign the RPM package FILE with the build's key")
    parser.add_argument("--index-only", action="store_true",
                        help="with --sign-index: leave the repositories' signatures as they are")
    parser.add_argument("--origin", metavar="ADDRESS", action="append", default=[],
                        help="one more address the source is published at (its index names it)")
    parser.add_argument("--output", metavar="FILE",
                        help="with --sign-index: write the index to FILE, not into DIR")
    parser.add_argument("--undated", action="store_true", help="with --sign-index: no Date line")
    parser.add_argument("--keep-listing", action="store_true",
                        help="with --sign-index --index-only: sign the files and the date the index lists "
                             "again, with the Origin lines added")
    parser.add_argument("--no-origin", action="store_true",
                        help="with --sign-index: no Origin line (an index installers refuse)")
    args = parser.parse_args()
    if args.sign_rpm:
        Generator(args).sign_rpms([os.path.abspath(f) for f in args.sign_rpm])
        return 0
    if args.sign_index:
        generator, directory = Generator(args), os.path.abspath(args.sign_index)
        if not args.index_only:
            generator.sign_repodata(directory)
        generator.index(directory, generator.addresses, args.output and os.path.abspath(args.output),
                        dated=not args.undated, named_at_all=not args.no_origin,
                        keep_listing=args.keep_listing)
        return 0
    if not (args.source and args.out and args.headers_tool):
        parser.error("--source, --out and --headers-tool are needed")
    Generator(args).generate()


if __name__ == "__main__":
    sys.exit(main())
