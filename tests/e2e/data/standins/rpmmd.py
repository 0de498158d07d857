# What the stand-ins of yum and up2date share for whole runs on real rpm:
# the packages an rpm-md repository (or a directory of .rpm files) offers,
# the version order, and one "rpm -U" of downloaded packages.
import gzip
import os
import shutil
import subprocess
import tempfile
import urllib.request
import xml.etree.ElementTree as ET

COMMON = "{http://linux.duke.edu/metadata/common}"
REPO = "{http://linux.duke.edu/metadata/repo}"


def read(url):
    if url.startswith("file://"):
        url = url[7:]
    if url.startswith("/"):
        with open(url, "rb") as f:
            return f.read()
    with urllib.request.urlopen(url, timeout=30) as answer:
        return answer.read()


def version_key(text):
    """Sorts "version-release" texts well enough for the sample's."""
    parts = []
    for word in text.replace("-", ".").split("."):
        parts.append((0, int(word), "") if word.isdigit() else (1, 0, word))
    return parts


def offered(base, directory=False):
    """name -> (version, release, location) of the newest of each name."""
    if not base.endswith("/"):
        base += "/"
    found = {}

    def keep(name, version, release, location):
        if name not in found or version_key(version + "-" + release) > version_key(
                found[name][0] + "-" + found[name][1]):
            found[name] = (version, release, location)

    if directory:
        path = base[7:] if base.startswith("file://") else base
        for name in sorted(os.listdir(path)):
            if name.endswith(".rpm"):
                q = subprocess.run(["rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{RELEASE}", path + name],
                                   capture_output=True, text=True)
                if q.returncode == 0:
                    keep(*q.stdout.split(), path + name)
        return found
    repomd = ET.fromstring(read(base + "repodata/repomd.xml"))
    for data in repomd.findall(REPO + "data"):
        if data.get("type") != "primary":
            continue
        primary = ET.fromstring(gzip.decompress(read(base + data.find(REPO + "location").get("href"))))
        for p in primary.findall(COMMON + "package"):
            v = p.find(COMMON + "version")
            keep(p.find(COMMON + "name").text, v.get("ver"), v.get("rel"),
                 base + p.find(COMMON + "location").get("href"))
    return found


def installed(name):
    """The installed "version-release" of a package, or None."""
    q = subprocess.run(["rpm", "-q", "--qf", "%{VERSION}-%{RELEASE}", name], capture_output=True, text=True)
    return q.stdout if q.returncode == 0 else None


def install(locations, erase=()):
    """Downloads the packages and installs them, erasing the names given,
    with one rpm transaction; returns rpm's exit status."""
    os.makedirs("/var/cache/qv-standins", exist_ok=True)
    work = tempfile.mkdtemp(prefix="packages.", dir="/var/cache/qv-standins")
    try:
        files = []
        for location in locations:
            path = os.path.join(work, os.path.basename(location))
            with open(path, "wb") as out:
                out.write(read(location))
            files.append(path)
        status = 0
        if files:
            status = subprocess.run(["rpm", "-U"] + files).returncode
        if status == 0 and erase:
            status = subprocess.run(["rpm", "-e"] + list(erase)).returncode
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)
