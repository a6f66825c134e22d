#!/usr/bin/env python3
"""The real program in odd environments, under Xvfb.

Run by ctest inside `xvfb-run -a dbus-run-session --`, one case per run, with the arguments of the
window tests (window_test.py, whose session and helpers this reuses):
    environment_test.py APP DRAG_SOURCE TEST_MODELS ARTEFACTS CASE
Cases:
  runtime_folders  without a session bus, for each form of XDG_RUNTIME_DIR (unset, a missing parent,
                   an immutable folder, a folder of another user, a link to a folder, a regular file,
                   a relative path, a folder at the handover socket's path): two starts give exactly
                   one window (the second hands over and ends with status 0), and nothing aborts.
  no_guard         without a session bus and with neither the runtime folder nor the private one
                   usable: the start ends with a clear error and status 1, and no window opens.
The starts of the first two cases run in a mount namespace of their own whose /tmp is a folder of
the test, so the private folder "/tmp/spotra-<uid>" is the test's alone (`unshare`, as root); the
test's own folders are in the build folder.
Screenshots and logs go to ARTEFACTS."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as wt  # noqa: E402  (reads the same five arguments)

from window_test import APP, ARTEFACTS, CASE, Session, call, check, make_env, run, screenshot, wait_for  # noqa: E402

IDENTIFIER = "com.korvane.spotra"
ABORTS = ("readPIDFromPeer", "Failed to fully launch dbus-proxy", "single-instance guard unavailable")


def windows():
    return run(["xdotool", "search", "--onlyvisible", "--name", "^Korvane Spotra$"]).stdout.split()


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class PrivateTmp:
    """Starts programs with /tmp bound to `<root>/tmp`, so that their private runtime folder
    ("/tmp/spotra-<uid>") belongs to this test alone. The X cookie is copied in, the X server's
    socket folder bound in."""

    def __init__(self, root, env):
        self.tmp = os.path.join(root, "tmp")
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o1777)
        self.env = dict(env)
        if env.get("XAUTHORITY"):
            shutil.copy(env["XAUTHORITY"], os.path.join(self.tmp, "xauthority"))
            self.env["XAUTHORITY"] = "/tmp/xauthority"
        probe = run(["unshare", "-m", "--", "true"])
        check(probe.returncode == 0, "a mount namespace of its own (unshare -m, as root): %s" % probe.stderr)

    def command(self, args):
        # The X server's socket folder comes along: the web view's sandboxed processes reach the
        # display by it, not by the abstract socket.
        script = ('mkdir -p "$0/.X11-unix" && mount --bind /tmp/.X11-unix "$0/.X11-unix" && '
                  'mount --rbind "$0" /tmp && exec "$@"')
        return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script, self.tmp] + list(args)

    def own_folder(self):
        """The private runtime folder as the program sees it, from outside the namespace."""
        return os.path.join(self.tmp, "spotra-%d" % os.getuid())


# Each form: (name, lay out below `root` and give the value of XDG_RUNTIME_DIR or None to unset it,
# the folder where the lock is expected, given the PrivateTmp, or None for the private folder).
def _missing_parent(root):
    return os.path.join(root, "missing", "run")


def _immutable(root):
    path = os.path.join(root, "immutable")
    os.makedirs(path, mode=0o700)
    if run(["chattr", "+i", path]).returncode != 0:
        os.chmod(path, 0o500)  # where the file system has no immutable flag: a read-only folder
        print("chattr +i not possible here: a read-only folder instead")
    return path


def _foreign(root):
    path = os.path.join(root, "foreign")
    os.makedirs(path, mode=0o700)
    os.chown(path, 12345, 12345)
    return path


def _link(root):
    target = os.path.join(root, "real-run")
    os.makedirs(target, mode=0o700)
    os.symlink(target, os.path.join(root, "link-run"))
    return os.path.join(root, "link-run")


def _file(root):
    path = os.path.join(root, "run-file")
    with open(path, "w") as f:
        f.write("not a folder")
    return path


def _socket_folder(root):
    path = os.path.join(root, "socket-folder")
    os.makedirs(os.path.join(path, IDENTIFIER + ".sock"))
    os.chmod(path, 0o700)
    return path


FORMS = [
    ("unset", lambda root: None),
    ("a missing parent", _missing_parent),
    ("an immutable folder", _immutable),
    ("a folder of another user", _foreign),
    ("a link to a folder", _link),
    ("a regular file", _file),
    ("a relative path", lambda root: "relative/run"),
    ("a folder at the socket path", _socket_folder),
]


def start_env(env, value):
    # No session bus: an address where none listens, in the namespace's /tmp (the web view's sandbox
    # binds the address's folder into its bus proxy, and ends the program when it cannot).
    out = dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=/tmp/no-bus")
    out.pop("XDG_RUNTIME_DIR", None)
    if value is not None:
        out["XDG_RUNTIME_DIR"] = value
    return out


def two_starts(name, ns, env, cwd, log_stem):
    """Starts the program twice: exactly one window, the second start handed over."""
    first_log = os.path.join(ARTEFACTS, log_stem + "-first.log")
    with open(first_log, "w") as log:
        first = subprocess.Popen(ns.command([APP]), env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=log)
    try:
        wid = wait_for(lambda: windows(), "%s: the first window" % name, timeout=40)[0]
        check(first.poll() is None, "%s: the first copy runs: %s" % (name, read(first_log)))
        second = subprocess.run(ns.command([APP, "/some/file.png"]), env=env, cwd=cwd, capture_output=True,
                                text=True, timeout=40)
        check(second.returncode == 0, "%s: the second start hands over (%d): %s" % (name, second.returncode,
                                                                                     second.stderr))
        time.sleep(1)  # a second window would have shown by now
        check(windows() == [wid], "%s: one window: %r" % (name, windows()))
        check(first.poll() is None, "%s: the first copy still runs: %s" % (name, read(first_log)))
        for text in (read(first_log), second.stderr):
            for abort in ABORTS:
                check(abort not in text, "%s: %r in %r" % (name, abort, text))
        return read(first_log), second.stderr
    finally:
        first.send_signal(signal.SIGTERM)
        first.wait(10)
        check(first.returncode == -signal.SIGTERM, "%s: ended by the test, not before (%d): %s"
              % (name, first.returncode, read(first_log)))
        wait_for(lambda: not windows(), "%s: the window to close" % name)


def case_runtime_folders(env, root):
    for i, (name, lay_out) in enumerate(FORMS):
        form_root = os.path.join(root, "form%d" % i)
        os.makedirs(form_root)
        ns = PrivateTmp(form_root, env)
        value = lay_out(form_root)
        started = time.time()
        first_err, second_err = two_starts(name, ns, start_env(ns.env, value), form_root, "runtime_folders%d" % i)
        lock = os.path.join(ns.own_folder(), IDENTIFIER + ".lock")
        check(os.path.exists(lock), "%s: the lock in the private folder" % name)
        replaced = "using /tmp/spotra-%d instead" % os.getuid()
        said = [line for line in first_err.splitlines() if line.startswith("spotra:")]
        print("%-28s one window, second start handed over (%.1f s); %s" % (name, time.time() - started,
                                                                           said or "nothing said"))
        # The web view's helpers are given the private folder exactly when the value cannot serve.
        expect_replaced = name not in ("unset", "a link to a folder", "a folder at the socket path")
        check((replaced in first_err) == expect_replaced, "%s: %r" % (name, said))
        subprocess.run(["chattr", "-i", os.path.join(form_root, "immutable")], capture_output=True)


def case_no_guard(env, root):
    """The private folder is a regular file: nowhere to keep the lock, and no bus."""
    cases = [
        ("XDG_RUNTIME_DIR a regular file", _file,
         'spotra: no runtime folder can be used: XDG_RUNTIME_DIR "{root}/run-file" is not a folder, and '
         '"/tmp/spotra-{uid}" is not a folder; not starting'),
        ("a folder at the socket path", _socket_folder,
         "spotra: Korvane Spotra cannot make sure that only one copy runs: there is no session bus, and no folder "
         'for the lock file ("{root}/socket-folder" holds a folder at com.korvane.spotra.sock; "/tmp/spotra-{uid}" '
         "is not a folder); not starting"),
    ]
    for i, (name, lay_out, expected) in enumerate(cases):
        form_root = os.path.join(root, "case%d" % i)
        os.makedirs(form_root)
        ns = PrivateTmp(form_root, env)
        with open(ns.own_folder(), "w") as f:
            f.write("in the way")
        value = lay_out(form_root)
        start = subprocess.run(ns.command([APP]), env=start_env(ns.env, value), cwd=form_root, capture_output=True,
                               text=True, timeout=40)
        print("%s: status %d: %s" % (name, start.returncode, start.stderr.strip()))
        check(start.returncode == 1, "%s: status 1 (%d)" % (name, start.returncode))
        check(expected.format(root=form_root, uid=os.getuid()) in start.stderr, "%s: %r" % (name, start.stderr))
        check(not windows(), "%s: no window" % name)


PROGRAM_CASES = {"runtime_folders": case_runtime_folders, "no_guard": case_no_guard}
SESSION_CASES = {}


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    # Not below /tmp (the namespaces of the first two cases put a folder of the test there), nor below
    # /var/tmp (the web view's sandbox gives its bus proxy a /var/tmp of its own): in the build folder.
    root = tempfile.mkdtemp(prefix="environment_", dir=os.path.dirname(os.path.abspath(ARTEFACTS)))
    try:
        env = make_env(root)
        if CASE in PROGRAM_CASES:
            PROGRAM_CASES[CASE](env, root)
        else:
            session = Session(env)
            try:
                SESSION_CASES[CASE](session, env, root)
            finally:
                session.close()
    finally:
        for dirpath, _, _ in os.walk(root):
            if os.path.basename(dirpath) == "immutable":
                subprocess.run(["chattr", "-i", dirpath], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    print("ok: " + CASE)


if __name__ == "__main__":
    main()
