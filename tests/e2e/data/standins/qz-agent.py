# Stand-in for the container management agent for whole runs on real rpm:
# takes the installer's ends of the link pipes from the link stand-in
# (qzlink_shim.cpp) on the UNIX socket /run/qv-qzlink and speaks the packet
# protocol, one installer after the other:
#   the greeting; get_version; the node's template list (every template the
#   build names, for its system); the container's list (the templates
#   installed so far, noted in STATE/templates); get_info (the installed
#   version from rpm); install and update of templates, each installed with
#   "rpm -U" of its packages in request order, stopping at the first
#   failure, which is answered as the agent's error.
# A template "web" stands for the package torvi-web, "torvi--NAME" for
# torvi-NAME; the packages come from the release directory named in
# STATE/release (a directory of .rpm files).
#
#   qz-agent.py STATE DISTRIBUTIVE TEMPLATE...
import os
import re
import socket
import subprocess
import sys
import threading

STATE, DISTRIBUTIVE, TEMPLATES = sys.argv[1], sys.argv[2], sys.argv[3:]


def log(text):
    with open(os.path.join(STATE, "log"), "a") as f:
        f.write(text + "\n")


def installed_templates():
    try:
        with open(os.path.join(STATE, "templates")) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def package_xml(name, kind, version=""):
    return ("<package><name>%s</name><version>%s</version><type>%s</type><platform>x86_64</platform>"
            "<distributive>%s</distributive></package>" % (name, version, kind, DISTRIBUTIVE))


def pkgm(body):
    return "<packet><data><pkgm>%s</pkgm></data></packet>" % body


def pkgm_error(message):
    return pkgm("<error><code>1</code><message>%s</message></error>" % message)


def package_of(template):
    return "torvi-" + (template[len("torvi--"):] if template.startswith("torvi--") else template)


def install(request):
    with open(os.path.join(STATE, "release")) as f:
        release = f.read().strip()
    done = []
    for kind in ("install", "update"):
        section = re.search(r"<%s>(.*?)</%s>" % (kind, kind), request, re.S)
        if not section:
            continue
        for name, typ in re.findall(r"<package><name>([^<]*)</name><type>([^<]*)</type></package>",
                                    section.group(1)):
            package = package_of(name) if typ == "qztemplate" else name.rsplit("-", 2)[0]
            files = [f for f in sorted(os.listdir(release)) if f.startswith(package + "-") and f.endswith(".rpm")
                     and f[len(package) + 1:][:1].isdigit()]
            if not files:
                return pkgm_error("no package %s" % package)
            result = subprocess.run(["rpm", "-U", "--replacepkgs", os.path.join(release, files[-1])],
                                    capture_output=True, text=True)
            log("rpm -U %s: %d %s" % (files[-1], result.returncode, result.stderr.strip()))
            if result.returncode != 0:
                return pkgm_error("installation of %s failed: %s" % (name, result.stderr.strip()))
            if typ == "qztemplate" and name not in installed_templates():
                with open(os.path.join(STATE, "templates"), "a") as f:
                    f.write(name + "\n")
            done.append(package_xml(name, typ))
    return pkgm("".join(done))


def answer(request):
    if "<get_version" in request:
        return "<packet><data><system><version>4.1</version></system></data></packet>"
    if "<list>" in request:
        if "<veid>" in request:
            return pkgm("".join(package_xml(t, "jxtemplate") for t in installed_templates()))
        return pkgm("".join(package_xml("." + t, "rpm") for t in TEMPLATES))
    if "<get_info>" in request:
        name = re.search(r"<name>([^<]*)</name>", request).group(1)
        q = subprocess.run(["rpm", "-q", "--qf", "%{VERSION}-%{RELEASE}", name], capture_output=True, text=True)
        if q.returncode != 0:
            return pkgm_error("package %s is not installed" % name)
        return pkgm(package_xml(name, "rpm", q.stdout))
    if "<install>" in request or "<update>" in request:
        return install(request)
    return pkgm_error("unknown request")


def serve(request_fd, answer_fd):
    with os.fdopen(request_fd, "rb") as requests, os.fdopen(answer_fd, "wb") as answers:
        answers.write(b"<packet><data><hello /></data></packet>\0")
        answers.flush()
        buffered = b""
        while True:
            chunk = requests.read1(65536)
            if not chunk:
                return
            buffered += chunk
            while b"\0" in buffered:
                packet, buffered = buffered.split(b"\0", 1)
                text = packet.decode()
                log("request " + text.strip())
                reply = answer(text)
                log("answer " + reply)
                answers.write(reply.encode() + b"\0")
                answers.flush()


def main():
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind("/run/qv-qzlink")
    server.listen(4)
    with open(os.path.join(STATE, "ready"), "w"):
        pass
    while True:
        connection, _ = server.accept()
        _, fds, _, _ = socket.recv_fds(connection, 1, 2)
        connection.sendall(b"k")
        connection.close()
        threading.Thread(target=serve, args=(fds[0], fds[1]), daemon=True).start()


if __name__ == "__main__":
    main()
