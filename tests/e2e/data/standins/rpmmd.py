# What the stand-ins of yum and up2date share for whole runs on real rpm:
# the packages an rpm-md repository (or a directory of .rpm files) offers,
# the version order, and one "rpm -U" of downloaded packages. As the real
# tools do when their checks are on, a repository's repomd.xml can be held
# to its signature (repomd.xml.asc, checked against key files given) and
# its package list to the digest repomd.xml gives, and the downloaded
# packages to their signatures against rpm's keyring.
import gzip
import hashlib
import os
import shutil
import subprocess
import tempfile
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

COMMON = "{http://linux.duke.edu/metadata/common}"
REPO = "{http://linux.duke.edu/metadata/repo}"
RPM = "{http://linux.duke.edu/metadata/rpm}"


def local(url):
    """The path a file:// URL names (percent-escapes decoded), or the text
    as it is."""
    return urllib.parse.unquote(url[7:]) if url.startswith("file://") else url


def read(url):
    url = local(url)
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


class Refused(Exception):
    pass


def check_signature(data, signature, keys):
    """Raises Refused unless the detached signature of data verifies with
    one of the key files (armoured or binary)."""
    work = tempfile.mkdtemp(prefix="gpg.")
    try:
        os.chmod(work, 0o700)
        for key in keys:
            path = local(key)
            subprocess.run(["gpg", "--homedir", work, "--batch", "--quiet", "--import", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(work, "data"), "wb") as f:
            f.write(data)
        with open(os.path.join(work, "data.asc"), "wb") as f:
            f.write(signature)
        run = subprocess.run(["gpg", "--homedir", work, "--batch", "--verify", os.path.join(work, "data.asc"),
                              os.path.join(work, "data")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if run.returncode != 0:
            raise Refused("Signature verification failed for repomd.xml")
    finally:
        subprocess.run(["gpgconf", "--homedir", work, "--kill", "gpg-agent"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


def queried(base, form):
    """(file, rpm -qp's answer in the form) of each .rpm file of the
    directory the URL names."""
    path = local(base)
    return [(path + name, subprocess.run(["rpm", "-qp", "--qf", form, path + name], capture_output=True, text=True))
            for name in sorted(os.listdir(path)) if name.endswith(".rpm")]


def offered(base, directory=False, keys=None):
    """name -> (version, release, location) of the newest of each name.
    With keys, repomd.xml must verify with one of them and the package
    list match its digest; Refused says why not."""
    if not base.endswith("/"):
        base += "/"
    found = {}

    def keep(name, version, release, location):
        if name not in found or version_key(version + "-" + release) > version_key(
                found[name][0] + "-" + found[name][1]):
            found[name] = (version, release, location)

    if directory:
        for path, q in queried(base, "%{NAME} %{VERSION} %{RELEASE}"):
            if q.returncode == 0:
                keep(*q.stdout.split(), path)
        return found
    raw = read(base + "repodata/repomd.xml")
    if keys is not None:
        try:
            signature = read(base + "repodata/repomd.xml.asc")
        except Exception:
            raise Refused("repomd.xml of %s is not signed" % base)
        check_signature(raw, signature, keys)
    repomd = ET.fromstring(raw)
    for data in repomd.findall(REPO + "data"):
        if data.get("type") != "primary":
            continue
        packed = read(base + data.find(REPO + "location").get("href"))
        if keys is not None:
            checksum = data.find(REPO + "checksum")
            if checksum is None or hashlib.new(checksum.get("type"), packed).hexdigest() != checksum.text.strip():
                raise Refused("the package list of %s does not match repomd.xml" % base)
        primary = ET.fromstring(gzip.decompress(packed))
        for p in primary.findall(COMMON + "package"):
            v = p.find(COMMON + "version")
            keep(p.find(COMMON + "name").text, v.get("ver"), v.get("rel"),
                 base + p.find(COMMON + "location").get("href"))
    return found


def provided(base, directory=False):
    """name -> the capabilities each package of the repository provides
    (its metadata's or, in a directory, rpm's word for each file)."""
    if not base.endswith("/"):
        base += "/"
    found = {}
    if directory:
        for _, q in queried(base, "[%{NAME} %{PROVIDENAME}\\n]"):
            for line in q.stdout.splitlines():
                words = line.split()
                if len(words) == 2:
                    found.setdefault(words[0], set()).add(words[1])
        return found
    repomd = ET.fromstring(read(base + "repodata/repomd.xml"))
    for data in repomd.findall(REPO + "data"):
        if data.get("type") != "primary":
            continue
        primary = ET.fromstring(gzip.decompress(read(base + data.find(REPO + "location").get("href"))))
        for p in primary.findall(COMMON + "package"):
            entries = p.find(COMMON + "format").find(RPM + "provides")
            found[p.find(COMMON + "name").text] = set(
                e.get("name") for e in (entries if entries is not None else []))
    return found


def installed(name):
    """The installed "version-release" of a package, or None."""
    q = subprocess.run(["rpm", "-q", "--qf", "%{VERSION}-%{RELEASE}", name], capture_output=True, text=True)
    return q.stdout if q.returncode == 0 else None


def signed(path):
    """Whether rpm verifies the package's signature with a key of its
    keyring."""
    run = subprocess.run(["rpm", "-K", path], capture_output=True, text=True)
    return run.returncode == 0 and "signatures OK" in run.stdout


def install(locations, erase=(), check=False):
    """Downloads the packages and installs them, erasing the names given,
    with one rpm transaction; returns rpm's exit status. With check, a
    package whose signature does not verify stops it before anything is
    installed (status 1)."""
    os.makedirs("/var/cache/qv-standins", exist_ok=True)
    work = tempfile.mkdtemp(prefix="packages.", dir="/var/cache/qv-standins")
    try:
        files = []
        for location in locations:
            path = os.path.join(work, os.path.basename(location))
            with open(path, "wb") as out:
                out.write(read(location))
            files.append(path)
        for path in files if check else []:
            if not signed(path):
                print("Error: the package %s does not have a valid signature of a trusted key; "
                      "nothing is installed." % os.path.basename(path))
                return 1
        status = 0
        if files:
            status = subprocess.run(["rpm", "-U"] + files).returncode
        if status == 0 and erase:
            status = subprocess.run(["rpm", "-e"] + list(erase)).returncode
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)
