#!/usr/bin/env python3
"""Runs a command on an X server of its own (Xvfb), for the real-window tests:
    x_session.py [--screen WxHxD] -- COMMAND...

Unlike `xvfb-run -a`, the server picks a free display itself (-displayfd), so that any number of
sessions can start at once, and nothing outlives the session: this process takes in every process
the command leaves behind (a child subreaper), ends them all when the command has ended, then the
server, and removes its cookie file. The server and the command are also told to end when this
process dies, so a test killed for its time leaves no server running. Exits with the command's
status."""
import ctypes
import os
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
LIBC = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def adopted_children():
    """The processes whose parent is this one now."""
    own = str(os.getpid())
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        # The fields after the command name, which may itself hold spaces and parentheses.
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[1] == own and fields[0] != "Z":
            found.append(int(name))
    return found


def reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def end_all(server):
    """Ends what the command left behind (SIGTERM, then SIGKILL after a grace), then the server."""
    for sig, grace in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 5.0)):
        deadline = time.time() + grace
        while True:
            reap()
            left = [p for p in adopted_children() if p != server.pid]
            if not left or time.time() > deadline:
                break
            for pid in left:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
    server.terminate()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    reap()


def start_server(screen, auth):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
                               "-auth", auth], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
    os.close(write_end)
    number = b""
    deadline = time.time() + 60
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.time()))
        chunk = os.read(read_end, 64) if ready else b""
        if not chunk:
            server.kill()
            server.wait()
            sys.exit("x_session: Xvfb did not start")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


def main():
    args = sys.argv[1:]
    screen = "1280x1024x24"
    if args[:1] == ["--screen"]:
        screen, args = args[1], args[2:]
    if args[:1] != ["--"] or len(args) < 2:
        sys.exit("usage: x_session.py [--screen WxHxD] -- COMMAND...")
    command = args[1:]
    LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1)
    folder = tempfile.mkdtemp(prefix="spotra-x-")
    server = None
    status = 1
    try:
        auth = os.path.join(folder, "xauthority")
        open(auth, "wb").close()
        cookie = secrets.token_hex(16)
        # The server takes every cookie of its file whatever display it is filed under; clients look
        # theirs up by the display, which is known once the server has started.
        subprocess.run(["xauth", "-q", "-f", auth, "add", ":0", ".", cookie], check=True)
        server, display = start_server(screen, auth)
        subprocess.run(["xauth", "-q", "-f", auth, "add", display, ".", cookie], check=True)
        env = dict(os.environ, DISPLAY=display, XAUTHORITY=auth)
        child = subprocess.Popen(command, env=env, preexec_fn=die_with_parent)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, lambda s, _: child.send_signal(s))
        status = child.wait()
    finally:
        if server is not None:
            end_all(server)
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
