"""Drives one run of the console wizard through a pseudo-terminal.

Usage: console_session.py SESSION_FILE

The session file (JSON) names the binary, its arguments, the file that gets
the transcript of everything the program wrote, the file that gets the exit
status, and the steps: each step waits for a text (exact, within "timeout"
seconds) and then sends a line ("send"), keys without a line end ("keys",
for a full-screen program such as the pager), the end of input ("eof":
Ctrl+D on an empty line), a signal to the program ("signal": its name, such
as "TERM"), the number the page shows before an item's title ("choose":
the title, matched whole on its line), or nothing. A step may also wait,
before its action, until a file exists ("wait_file": its path), run a shell
command before its action ("run": the command, which must succeed), or create
a file after it ("touch": its path). "env" adds to the program's environment;
"columns" is the terminal's width (200 unless given; 0: a terminal that does
not tell it). After the last step the program must end by itself (within
"end_timeout" seconds).

Exits 0 when every step was met and the program ended; otherwise 2 with a
line on standard error saying which step failed and what was shown last.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

import pexpect


def main():
    with open(sys.argv[1]) as f:
        session = json.load(f)
    transcript = open(session["transcript"], "w")
    env = dict(os.environ)
    env.update(session.get("env", {}))
    child = pexpect.spawn(session["binary"], session["args"], encoding="utf-8", codec_errors="replace",
                          timeout=session.get("timeout", 900), dimensions=(50, session.get("columns", 200)), env=env)
    child.logfile_read = transcript
    page = ""  # shown since the last keys were sent
    for number, step in enumerate(session["steps"], 1):
        try:
            if step.get("expect"):
                child.expect_exact(step["expect"], timeout=step.get("timeout", session.get("timeout", 900)))
                page += child.before + child.after
        except (pexpect.TIMEOUT, pexpect.EOF) as failure:
            sys.stderr.write("step %d: %r not shown (%s); last shown:\n%s\n"
                             % (number, step["expect"], type(failure).__name__, child.before[-2000:]))
            child.close(force=True)
            transcript.close()
            return 2
        if step.get("wait_file"):
            # Polled: the file is made by a process the program started.
            limit = time.monotonic() + step.get("timeout", session.get("timeout", 900))
            while not os.path.exists(step["wait_file"]) and time.monotonic() < limit:
                time.sleep(0.1)
            if not os.path.exists(step["wait_file"]):
                sys.stderr.write("step %d: %s never made; last shown:\n%s\n"
                                 % (number, step["wait_file"], child.before[-2000:] if child.before else ""))
                child.close(force=True)
                transcript.close()
                return 2
        if step.get("run"):
            done = subprocess.run(step["run"], shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  universal_newlines=True)
            if done.returncode != 0:
                sys.stderr.write("step %d: %r failed (%d):\n%s\n" % (number, step["run"], done.returncode, done.stdout))
                child.close(force=True)
                transcript.close()
                return 2
        if "choose" in step:
            pattern = (r"^ *(\d+)\. (?:\(.\) |\[.\] | \*  )(?:<.> )?" + re.escape(step["choose"])
                       + r"(?: // .*)?\r?$")
            found = re.findall(pattern, page, re.MULTILINE)
            if not found:
                sys.stderr.write("step %d: no item %r on the page; last shown:\n%s\n"
                                 % (number, step["choose"], page[-2000:]))
                child.close(force=True)
                transcript.close()
                return 2
            child.sendline(found[-1])
        elif step.get("eof"):
            child.sendeof()
        elif step.get("signal"):
            child.kill(getattr(signal, "SIG" + step["signal"]))
        elif "keys" in step:
            child.send(step["keys"])
        elif "send" in step:
            child.sendline(step["send"])
        if step.get("touch"):
            open(step["touch"], "a").close()
        if any(field in step for field in ("choose", "eof", "signal", "keys", "send")):
            page = ""
    try:
        child.expect(pexpect.EOF, timeout=session.get("end_timeout", 900))
    except pexpect.TIMEOUT:
        sys.stderr.write("the program did not end; last shown:\n%s\n" % child.before[-2000:])
        child.close(force=True)
        transcript.close()
        return 2
    child.close()
    transcript.close()
    status = child.exitstatus if child.exitstatus is not None else 128 + (child.signalstatus or 0)
    with open(session["status"], "w") as f:
        f.write("%d\n" % status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
