#!/usr/bin/env python3
"""The real program in odd environments, under Xvfb.

Run by ctest on an X server of its own with its own session bus
(`desktop/testing/x_session.py -- dbus-run-session --`), one case per run, with the arguments of the
window tests (window_test.py, whose session and helpers this reuses):
    environment_test.py APP DRAG_SOURCE TEST_MODELS ARTEFACTS CASE
Cases:
  runtime_folders  without a session bus, for each form of XDG_RUNTIME_DIR (unset, also with the
                   cache folder below /var/tmp, a missing parent, an immutable folder, a folder of
                   another user, a link to a folder, a regular file, a relative path, a folder at the
                   handover socket's path): two starts give exactly one window showing the page (the
                   second hands over and ends with status 0), and nothing aborts.
  no_guard         without a session bus and with neither the runtime folder nor the private one
                   usable: the start ends with a clear error and status 1, and no window opens.
  big_preview      a 512 MiB file in the preview folder loaded by the page: the whole file is served,
                   the shell's memory stays within a bound, and while it is served the shell's main
                   loop takes second starts and the page's get_status calls are answered. (WebKit
                   moves the bytes 8 KiB per message to the page's process, which takes about a
                   minute here: the page's own answers wait behind that data, not on the shell.)
The starts of the first two cases run in a mount namespace of their own whose /tmp is a folder of
the test, so the private folder "/tmp/spotra-<uid>" is the test's alone (`unshare`, as root); a
clone below /tmp is bound into it at its own path. The test's own folders are in the build folder.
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


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def folders_below_tmp(paths):
    """The folders of `paths` (followed to where they lead) that lie below /tmp, none inside another."""
    below = sorted({os.path.realpath(p) for p in paths if os.path.realpath(p).startswith("/tmp/")})
    return [p for i, p in enumerate(below) if not any(p.startswith(q + "/") for q in below[:i])]


class PrivateTmp:
    """Starts programs with /tmp bound to `<root>/tmp`, so that their private runtime folder
    ("/tmp/spotra-<uid>") belongs to this test alone. The X cookie is copied in, the X server's
    socket folder bound in, and the folders the program and the test need that lie below the real
    /tmp (the sources, the build and the test's own folders of a clone there) bound in at their own
    paths."""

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
        keep = folders_below_tmp([SOURCE, os.path.join(SOURCE, ".deps"), os.path.dirname(APP), wt.TEST_MODELS,
                                  ARTEFACTS])
        script = ('t=$0; mkdir -p "$t/.X11-unix" && mount --bind /tmp/.X11-unix "$t/.X11-unix" || exit 125; '
                  'while [ "$1" != -- ]; do mkdir -p "$t/${1#/tmp/}" && mount --rbind "$1" "$t/${1#/tmp/}" '
                  '|| exit 125; shift; done; shift; mount --rbind "$t" /tmp && exec "$@"')
        return (["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script, self.tmp] + keep + ["--"]
                + list(args))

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


def _unset_cache_in_var_tmp(root):
    # Unset, with the cache folder (where GLib would put the runtime files) below /var/tmp, which the
    # web view's bus proxy sandbox cannot take.
    cache = tempfile.mkdtemp(prefix="spotra_environment_cache_", dir="/var/tmp")
    return None, {"XDG_CACHE_HOME": cache}


FORMS = [
    ("unset", lambda root: None),
    ("unset, the cache below /var/tmp", _unset_cache_in_var_tmp),
    ("a missing parent", _missing_parent),
    ("an immutable folder", _immutable),
    ("a folder of another user", _foreign),
    ("a link to a folder", _link),
    ("a regular file", _file),
    ("a relative path", lambda root: "relative/run"),
    ("a folder at the socket path", _socket_folder),
]


def in_var_tmp(path):
    real, var_tmp = os.path.realpath(path), os.path.realpath("/var/tmp")
    return real == var_tmp or real.startswith(var_tmp + "/")


def start_env(env, value, extra=None):
    # No session bus: an address where none listens, in the namespace's /tmp (the web view's sandbox
    # binds the address's folder into its bus proxy, and ends the program when it cannot).
    out = dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=/tmp/no-bus", SPOTRA_TRACE_PAINT="1")
    out.pop("XDG_RUNTIME_DIR", None)
    if value is not None:
        out["XDG_RUNTIME_DIR"] = value
    out.update(extra or {})
    return out


def page_on_screen(name):
    """The window shows the page (many colours), not a blank frame."""
    colours = screenshot(name).crop((0, 0, 1100, 760)).convert("RGB").getcolors(1 << 20) or []
    return len(colours) > 20


def two_starts(name, ns, env, cwd, log_stem):
    """Starts the program twice: exactly one window, the second start handed over."""
    first_log = os.path.join(ARTEFACTS, log_stem + "-first.log")
    with open(first_log, "w") as log:
        first = subprocess.Popen(ns.command([APP]), env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=log)
    try:
        wid = wait_for(lambda: windows(), "%s: the first window" % name, timeout=40)[0]
        # The page itself is shown, not only the window: its process started and painted.
        wait_for(lambda: "first-paint" in read(first_log) or first.poll() is not None, "%s: the page" % name,
                 timeout=40)
        check(first.poll() is None, "%s: the first copy runs: %s" % (name, read(first_log)))
        wait_for(lambda: page_on_screen(log_stem), "%s: the page on the screen" % name)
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
        value, extra = value if isinstance(value, tuple) else (value, {})
        started = time.time()
        try:
            first_err, second_err = two_starts(name, ns, start_env(ns.env, value, extra), form_root,
                                               "runtime_folders%d" % i)
        finally:
            if "XDG_CACHE_HOME" in extra:
                shutil.rmtree(extra["XDG_CACHE_HOME"], ignore_errors=True)
        lock = os.path.join(ns.own_folder(), IDENTIFIER + ".lock")
        check(os.path.exists(lock), "%s: the lock in the private folder" % name)
        replaced = "using /tmp/spotra-%d instead" % os.getuid()
        said = [line for line in first_err.splitlines() if line.startswith("spotra:")]
        print("%-28s one window, second start handed over (%.1f s); %s" % (name, time.time() - started,
                                                                           said or "nothing said"))
        # The web view's helpers are given the private folder exactly when the value cannot serve:
        # the forms that are folders serve unless they lie in /var/tmp (a clone there).
        expect_replaced = not name.startswith("unset") and (
            name not in ("a link to a folder", "a folder at the socket path") or in_var_tmp(form_root))
        check((replaced in first_err) == expect_replaced, "%s: %r" % (name, said))
        subprocess.run(["chattr", "-i", os.path.join(form_root, "immutable")], capture_output=True)


def case_no_guard(env, root):
    """The private folder is a regular file: nowhere to keep the lock, and no bus."""
    # In a clone below /var/tmp the folder at the socket path is refused for the web view before
    # the guard looks at it.
    socket_folder_refused = (
        'spotra: no runtime folder can be used: XDG_RUNTIME_DIR "{root}/socket-folder" lies in /var/tmp, which '
        'the web view\'s sandbox replaces, and "/tmp/spotra-{uid}" is not a folder; not starting'
        if in_var_tmp(root) else
        "spotra: Korvane Spotra cannot make sure that only one copy runs: there is no session bus, and no folder "
        'for the lock file ("{root}/socket-folder" holds a folder at com.korvane.spotra.sock; "/tmp/spotra-{uid}" '
        "is not a folder); not starting")
    cases = [
        ("XDG_RUNTIME_DIR a regular file", _file,
         'spotra: no runtime folder can be used: XDG_RUNTIME_DIR "{root}/run-file" is not a folder, and '
         '"/tmp/spotra-{uid}" is not a folder; not starting'),
        ("a folder at the socket path", _socket_folder, socket_folder_refused),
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


def shell_pid(session):
    pids = [p for p, c in wt.children(session.driver.pid) if c.startswith(APP)]
    check(len(pids) == 1, "the program under the driver: %r" % (pids,))
    return pids[0]


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def bytes_read(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


BIG = 512 << 20
# Loads the big preview as the page would, asking get_status all the while; done with the load's
# outcome and how long each answer took (ms).
LOAD_AND_ASK = """
const waits = [];
let loading = true;
const img = new Image();
const finished = (how) => { loading = false; done([how, waits]); };
img.onload = () => finished("loaded");
img.onerror = () => finished("error");
img.src = window.__SPOTRA_SHELL__.assetBase + encodeURIComponent(arguments[0]);
(async () => {
  while (loading) {
    const asked = performance.now();
    await window.webkit.messageHandlers.spotra.postMessage({cmd: "get_status", args: {}});
    if (loading) waits.push(Math.round(performance.now() - asked));
    await new Promise((r) => setTimeout(r, 50));
  }
})();
"""


def case_big_preview(session, env, root):
    wt.wait_loaded(session)
    pid = shell_pid(session)
    view = os.path.join(env["XDG_CACHE_HOME"], IDENTIFIER, "view")
    os.makedirs(view, exist_ok=True)
    big = os.path.join(view, "big.jpg")
    with open(big, "wb") as f:
        f.write(b"\xff\xd8\xff")  # the start of a JPEG, then nothing of use
        f.truncate(BIG)
    check(call(session, "get_status")[0], "the program answers")
    rss_before = status_kib(pid, "VmRSS")
    read_before = bytes_read(pid)
    peak = [rss_before]
    second_starts = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], status_kib(pid, "VmRSS"))
            time.sleep(0.02)

    def start_again():
        # A second start is taken by the running copy's main loop (through the session bus here).
        while not stop.wait(2):
            started = time.time()
            second = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=60)
            second_starts.append((second.returncode, time.time() - started))

    threads = [threading.Thread(target=sample), threading.Thread(target=start_again)]
    for t in threads:
        t.start()
    session.request("POST", "/session/%s/timeouts" % session.id, {"script": 600000})
    started = time.time()
    try:
        outcome, waits = session.script(LOAD_AND_ASK, big, timeout=600)
    finally:
        stop.set()
        for t in threads:
            t.join()
    took = time.time() - started
    served = bytes_read(pid) - read_before
    grown = (peak[0] - rss_before) / 1024
    print("512 MiB preview: %s after %.1f s; %.0f MiB read by the shell; shell memory %.0f MiB before, peak +%.0f MiB"
          % (outcome, took, served / (1 << 20), rss_before / 1024, grown))
    print("meanwhile: %d second starts, longest %.1f s; the page's get_status answered %d times, longest wait %d ms"
          % (len(second_starts), max([t for _, t in second_starts] or [0]), len(waits), max(waits or [0])))
    check(served >= BIG, "the whole file was served (%d bytes read)" % served)
    check(grown < 128, "the shell grew by %.0f MiB while serving 512 MiB" % grown)
    check(second_starts and all(code == 0 for code, _ in second_starts), "second starts %r" % (second_starts,))
    check(max(t for _, t in second_starts) < 10, "a second start waited: %r" % (second_starts,))
    # The shell's main loop stays free (the second starts above go through it). The page's own calls
    # travel on the connection that also carries the file, 8 KiB a message, so how many of them come
    # back before the load ends is WebKit's scheduling: at least the first must.
    check(len(waits) >= 1, "get_status answered while the file was served: %r" % (waits,))
    check(call(session, "get_status")[0], "the program answers after it")
    check(len(windows()) == 1, "one window")
    screenshot("big_preview")


PROGRAM_CASES = {"runtime_folders": case_runtime_folders, "no_guard": case_no_guard}
SESSION_CASES = {"big_preview": case_big_preview}


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    # In the build folder, wherever the clone is: below /tmp the namespaces of the first two cases
    # bind it back in, and below /var/tmp (where the web view's sandbox lays a /var/tmp of its own)
    # the program gives the web view its private folder instead.
    root = tempfile.mkdtemp(prefix="environment_", dir=os.path.dirname(os.path.abspath(ARTEFACTS)))
    run_parent = None
    try:
        env = make_env(root)
        if CASE in PROGRAM_CASES:
            PROGRAM_CASES[CASE](env, root)
        else:
            # Its runtime folder below /tmp, where the web view takes it wherever the clone is (in
            # /var/tmp the program would use, and keep, its private folder instead).
            run_parent = tempfile.mkdtemp(prefix="spotra_environment_run_")
            env["XDG_RUNTIME_DIR"] = os.path.join(run_parent, "run")
            os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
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
        if run_parent:
            shutil.rmtree(run_parent, ignore_errors=True)
    print("ok: " + CASE)


if __name__ == "__main__":
    main()
