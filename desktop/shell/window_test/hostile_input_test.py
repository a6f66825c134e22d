#!/usr/bin/env python3
"""The window under hostile input, in the real window under Xvfb.

Run by ctest on an X server of its own with its own session bus
(`desktop/testing/x_session.py -- dbus-run-session --`), one case per run, with the arguments of the
window tests (window_test.py, whose session and helpers this reuses):
    hostile_input_test.py APP DRAG_SOURCE TEST_MODELS ARTEFACTS CASE
Cases:
  page_messages   messages that cannot be turned into JSON, nested 30,000 deep or too large: each
                  is answered once with a plain rejection, the page's process lives on, no id is
                  taken; answers keep the member order of their records.
  frames          a sandboxed srcdoc frame (origin "null") tries every way to call and is refused.
  script_dialogs  the page's alert is the message box, confirm and prompt are refused; a message
                  box with a huge text stays on the screen.
  page_crash      the page's process is killed: the page is loaded again (said once on standard
                  error) and works: an image opened through the dialog gets its preview.
  preview_race    one thread swaps a preview for a link to a file outside the preview folder while
                  the page loads it a thousand times: never the outside image.
  save_name       a name typed without ".png" in the save dialog gets ".png"; an existing file of
                  that name is replaced only when the user says so.
  slow_handover   without a session bus, clients that keep the handover socket busy delay no
                  later start: it hands over and ends, and one window runs.
  lock_held       a lock held by another process: the start ends with an error and status 1.
  foreign_bus_name another program holds the program's name on the session bus: the lock file keeps
                  one copy; the second start ends and one window runs.
Screenshots go to ARTEFACTS."""
import fcntl
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import shutil

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as wt  # noqa: E402  (reads the same five arguments)

from window_test import APP, ARTEFACTS, CASE, Session, call, check, make_env, run, screenshot, wait_for  # noqa: E402

NAME_HOLDER = os.path.join(os.path.dirname(wt.DRAG_SOURCE), "spotra_name_holder")
IDENTIFIER = "com.korvane.spotra"
SCREEN = (1280, 1024)


# --- helpers ---------------------------------------------------------------------------------------

def windows():
    """The visible windows titled like the program's, with their geometry (x, y, w, h)."""
    out = []
    for wid in run(["xdotool", "search", "--onlyvisible", "--name", "^Korvane Spotra$"]).stdout.split():
        shell = run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
        g = dict(line.split("=") for line in shell.split() if "=" in line)
        if all(k in g for k in ("X", "Y", "WIDTH", "HEIGHT")):  # else it closed meanwhile
            out.append((wid, int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])))
    return out


def on_screen(geometry):
    _, x, y, w, h = geometry
    return x >= 0 and y >= 0 and x + w <= SCREEN[0] and y + h <= SCREEN[1]


def other_window(main_wid, timeout=20):
    """The program's window that is not `main_wid` (a dialog), once it shows."""
    return wait_for(lambda: next((g for g in windows() if g[0] != main_wid), None), "a dialog", timeout)


def read_log(path):
    with open(path, errors="replace") as f:
        return f.read()


# Builds one hostile message in the page, by name, and waits for its one answer: [true, value],
# [false, typeof, text], or ["pending"] when nothing came within 10 s.
HOSTILE = """
const timer = setTimeout(() => done(["pending"]), 10000);
const build = {
  "a function": () => ({cmd: "open_image", args: {path: () => "/x.png"}}),
  "a toJSON method that throws": () => ({cmd: "open_image", args: {path: "/x.png", toJSON() { throw new Error("no"); }}}),
  "a toJSON method giving a function": () => ({cmd: "open_image", args: {toJSON() { return () => 1; }}}),
  "a Symbol": () => ({cmd: "open_image", args: {path: Symbol("p")}}),
  "a DOM node": () => ({cmd: "open_image", args: {path: document.body}}),
  "a BigInt": () => ({cmd: "open_image", args: {path: 10n}}),
  "a cycle": () => { const a = {cmd: "open_image"}; a.args = a; return a; },
  "an array nested 30,000 deep": () => { let a = []; for (let i = 0; i < 30000; i++) a = [a]; return {cmd: "open_image", args: {path: a}}; },
  "17 MiB of text": () => ({cmd: "open_image", args: {path: "/" + "a".repeat(17 << 20)}}),
  "undefined": () => undefined,
};
let message;
try { message = build[arguments[0]](); } catch (e) { done(["build failed", String(e)]); }
window.webkit.messageHandlers.spotra.postMessage(message).then(
  (v) => { clearTimeout(timer); done([true, v]); },
  (e) => { clearTimeout(timer); done([false, typeof e, String(e)]); });
"""


# --- cases with a WebDriver session --------------------------------------------------------------

def case_page_messages(session, env, root):
    wt.wait_loaded(session)
    session.sync("window.__marker = 'still the first page'; return true;")
    json_failure = "invalid page message: it cannot be turned into JSON: "
    cases = [
        ("a function", "invalid page message: a function cannot be turned into JSON"),
        ("a toJSON method that throws", json_failure + "no"),
        ("a toJSON method giving a function", "invalid page message: a function cannot be turned into JSON"),
        ("a Symbol", "invalid page message: a Symbol cannot be turned into JSON"),
        ("a DOM node", "invalid page message: a page element cannot be turned into JSON"),
        ("a BigInt", json_failure + "JSON.stringify cannot serialize BigInt."),
        ("a cycle", json_failure + "JSON.stringify cannot serialize cyclic structures."),
        ("an array nested 30,000 deep", "invalid page message: nested deeper than 32 levels"),
        ("17 MiB of text", "invalid page message: larger than 16777216 bytes"),
        ("undefined", "invalid page message: it cannot be turned into JSON"),
    ]
    for name, text in cases:
        answer = session.script(HOSTILE, name)
        print("%-36s %r" % (name, answer))
        check(answer == [False, "string", text], "%s: %r" % (name, answer))
    # The page's process lived through all of it, and none of them took a request id.
    check(session.sync("return window.__marker;") == "still the first page", "the page was not loaded again")
    check(call(session, "open_image", {"path": "/nonexistent.png"}) == [True, 1], "the first id is still 1")

    # Answers keep their records' member order, every time.
    orders = session.script("""
      const keys = async (cmd) => Object.keys(await window.webkit.messageHandlers.spotra.postMessage({cmd, args: {}})).join();
      (async () => {
        const seen = {};
        for (let i = 0; i < 30; i++)
          for (const cmd of ["get_status", "model_status", "mcp_info", "window:inner-size"])
            (seen[cmd] = seen[cmd] || new Set()).add(await keys(cmd));
        done(Object.fromEntries(Object.entries(seen).map(([k, v]) => [k, [...v]])));
      })().catch((e) => done(String(e)));
    """)
    print("member orders:", orders)
    check(orders == {"get_status": ["state,message,device"], "model_status": ["installed,total,received"],
                     "mcp_info": ["exe,claudeInstalled,claudeConfigured,snippet"],
                     "window:inner-size": ["width,height"]}, "member orders %r" % (orders,))


def case_frames(session, env, root):
    wt.wait_loaded(session)
    session.sync("""
      const frame = document.createElement("iframe");
      frame.id = "hostile"; frame.sandbox = "allow-scripts"; frame.srcdoc = "<p>a frame</p>";
      document.body.appendChild(frame);
      return true;""")
    time.sleep(0.5)
    frame = session.request("POST", "/session/%s/element" % session.id, {"using": "css selector", "value": "#hostile"})
    session.request("POST", "/session/%s/frame" % session.id, {"id": frame})
    check(session.sync("return self.origin;") == "null", "the frame's origin")
    attempts = {
        "its own handler": "window.webkit.messageHandlers.spotra.postMessage({cmd: 'open_image', args: {path: '/f.png'}})",
        "the page's handler": "top.webkit.messageHandlers.spotra.postMessage({cmd: 'open_image', args: {path: '/f.png'}})",
        "the page's call event": "top.document.dispatchEvent(new CustomEvent('spotra-shell-call', "
                                 "{detail: '1\\n{\"cmd\":\"open_image\",\"args\":{\"path\":\"/f.png\"}}', cancelable: true}))",
        "a message to the page": "top.postMessage({cmd: 'open_image', args: {path: '/f.png'}}, '*')",
    }
    for name, attempt in attempts.items():
        outcome = session.script("""
          try {
            Promise.resolve(%s).then((v) => done(["answered", v]), (e) => done(["rejected", String(e)]));
          } catch (e) { done(["refused", String(e)]); }""" % attempt)
        print("%-24s %r" % (name, outcome))
        check(outcome[0] == "refused" or (name == "a message to the page" and outcome == ["answered", None]),
              "%s: %r" % (name, outcome))
    session.request("POST", "/session/%s/frame/parent" % session.id, {})
    time.sleep(0.5)
    # Nothing reached the program: the page's own first request still gets id 1.
    check(call(session, "open_image", {"path": "/nonexistent.png"}) == [True, 1], "no id taken by the frame")


def case_script_dialogs(session, env, root):
    wt.wait_loaded(session)
    main = wt.window_id()
    session.sync("""
      setTimeout(() => {
        window.__confirm = confirm("Delete everything?");
        window.__prompt = prompt("Your name?", "someone");
        alert("A message from the page");
        window.__alerted = true;
      }, 0);
      return true;""")
    # No WebDriver call while the alert is open: the driver would dismiss it itself.
    dialog = other_window(main)
    time.sleep(0.5)
    screenshot("script_dialogs_alert")
    check(on_screen(dialog), "alert box on the screen: %r" % (dialog,))
    run(["xdotool", "windowfocus", "--sync", dialog[0]])
    run(["xdotool", "key", "--window", dialog[0], "Return"])
    wait_for(lambda: not [g for g in windows() if g[0] != main], "the alert box to close")
    wait_for(lambda: session.sync("return window.__alerted === true;"), "the page to go on after the alert")
    check(session.sync("return [window.__confirm, window.__prompt];") == [False, None], "confirm and prompt refused")

    # A message box with a huge text: wrapped, scrolled, within the screen.
    session.sync("""
      window.__message = null;
      const text = "A long line of a message that keeps on going. ".repeat(4000) + "x".repeat(30000);
      window.webkit.messageHandlers.spotra.postMessage({cmd: "dialog:message", args: {message: text}})
        .then((v) => window.__message = [true, v], (e) => window.__message = [false, String(e)]);
      return true;""")
    dialog = other_window(main)
    time.sleep(0.5)
    screenshot("script_dialogs_huge_message")
    print("message box", dialog)
    check(on_screen(dialog) and dialog[4] < SCREEN[1] * 0.8 and dialog[3] < SCREEN[0] * 0.8,
          "huge message box within the screen: %r" % (dialog,))
    run(["xdotool", "windowfocus", "--sync", dialog[0]])
    run(["xdotool", "key", "--window", dialog[0], "Return"])
    check(wait_for(lambda: session.sync("return window.__message;"), "the message box to close") == [True, None],
          "message box answer")


def case_preview_race(session, env, root):
    wt.wait_loaded(session)
    view = os.path.join(env["XDG_CACHE_HOME"], IDENTIFIER, "view")
    os.makedirs(view, exist_ok=True)
    Image.new("RGB", (40, 30), (200, 10, 10)).save(os.path.join(view, "preview.jpg"))
    outside = os.path.join(root, "outside.jpg")
    Image.new("RGB", (77, 55), (10, 10, 200)).save(outside)
    race = os.path.join(view, "race.jpg")
    shutil.copy(os.path.join(view, "preview.jpg"), race)
    stop = threading.Event()

    def swap():
        link = True
        while not stop.is_set():
            staged = os.path.join(view, "staged")
            try:
                if link:
                    os.symlink(outside, staged)
                else:
                    shutil.copy(os.path.join(view, "preview.jpg"), staged)
                os.replace(staged, race)
            except OSError:
                pass
            link = not link

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        counts = session.script("""
          const counts = {};
          const load = (i) => new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve(String(img.naturalWidth));
            img.onerror = () => resolve("refused");
            img.src = window.__SPOTRA_SHELL__.assetBase + encodeURIComponent(arguments[0]) + "?" + i;
          });
          (async () => {
            for (let i = 0; i < 1000; i++) { const w = await load(i); counts[w] = (counts[w] || 0) + 1; }
            done(counts);
          })();""", race, timeout=120)
    finally:
        stop.set()
        swapper.join()
    print("1000 loads while swapping:", counts)
    check("77" not in counts, "the outside image was served: %r" % (counts,))
    check(counts.get("40", 0) > 0 and counts.get("refused", 0) > 0, "both the preview and refusals: %r" % (counts,))


def save_dialog(session, filters):
    session.sync("""
      window.__saved = null;
      window.webkit.messageHandlers.spotra.postMessage({cmd: "dialog:save", args: {defaultPath: "cutout.png",
        filters: arguments[0]}}).then((v) => window.__saved = [true, v], (e) => window.__saved = [false, String(e)]);
      return true;""", filters)


def case_save_name(session, env, root):
    wt.wait_loaded(session)
    main = wt.window_id()
    png = [{"name": "PNG image", "extensions": ["png"]}]
    # A name typed without its extension gets the filter's.
    save_dialog(session, png)
    wt.answer_file_dialog("^Save File$", os.path.join(root, "cutout"))
    answer = wait_for(lambda: session.sync("return window.__saved;"), "the save dialog's answer")
    check(answer == [True, os.path.join(root, "cutout.png")], "typed name answer %r" % (answer,))

    # When "taken.png" exists, the user is asked; cancelling answers nothing, replacing the path.
    taken = os.path.join(root, "taken.png")
    with open(taken, "wb") as f:
        f.write(b"keep me")
    for key, expected in (("Escape", None), ("Return", taken)):
        save_dialog(session, png)
        wt.answer_file_dialog("^Save File$", os.path.join(root, "taken"))
        question = wait_for(lambda: _question_window(main), "the replace question")
        time.sleep(0.5)
        if key == "Escape":
            screenshot("save_name_replace_question")
        run(["xdotool", "windowfocus", "--sync", question])
        run(["xdotool", "key", "--window", question, key])
        answer = wait_for(lambda: session.sync("return window.__saved;"), "the answer after the question")
        check(answer == [True, expected], "%s: answer %r" % (key, answer))
        with open(taken, "rb") as f:
            check(f.read() == b"keep me", "the dialog itself writes nothing")


def _question_window(main):
    """The replace question: a visible window of the program's process that is neither the main
    window nor the file chooser."""
    pid = run(["xdotool", "getwindowpid", main]).stdout.strip()
    for wid in run(["xdotool", "search", "--onlyvisible", "--pid", pid, "--name", ""]).stdout.split():
        name = run(["xdotool", "getwindowname", wid]).stdout.strip()
        if wid != main and name not in ("Korvane Spotra", "Save File"):
            return wid
    return None


# --- cases that start the program themselves ------------------------------------------------------

def case_page_crash(env, root):
    env = dict(env, SPOTRA_NO_SANDBOX="1", SPOTRA_TRACE_PAINT="1")  # the page's process is the program's child
    log_path = os.path.join(ARTEFACTS, CASE + "-program.log")
    picture = os.path.join(root, "picture.png")
    Image.new("RGB", (64, 48), (30, 160, 90)).save(picture)
    with open(log_path, "w") as log:
        app = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        main = wt.window_id()
        wait_for(lambda: "first-paint" in read_log(log_path), "the first paint", timeout=30)
        web = wait_for(lambda: [p for p, c in wt.children(app.pid) if "WebKitWebProcess" in c], "the page's process")
        os.kill(web[0], signal.SIGKILL)
        wait_for(lambda: "loading the page again" in read_log(log_path), "the reload", timeout=30)
        check(app.poll() is None, "the program runs on")
        # The page works again: "Open image…" opens the dialog and the image is opened.
        _, x, y, _, _ = next(g for g in windows() if g[0] == main)
        deadline = time.time() + 30
        while not run(["xdotool", "search", "--onlyvisible", "--name", "^Open File$"]).stdout.strip():
            check(time.time() < deadline, "the page did not come back")
            run(["xdotool", "mousemove", "--sync", str(x + 448), str(y + 26), "click", "1"])
            time.sleep(0.5)
        wt.answer_file_dialog("^Open File$", picture)
        view = os.path.join(env["XDG_CACHE_HOME"], IDENTIFIER, "view")
        wait_for(lambda: os.path.exists(os.path.join(view, "1.jpg")), "the preview of request 1", timeout=60)
        time.sleep(1)
        screenshot("page_crash_after")
        lines = [l for l in read_log(log_path).splitlines() if l.startswith("spotra: the page's process")]
        print("\n".join(lines))
        check(lines == ["spotra: the page's process crashed; loading the page again"], "said once: %r" % (lines,))
        check([p for p, c in wt.children(app.pid) if "WebKitWebProcess" in c] != web, "a new process for the page")
    finally:
        app.terminate()
        app.wait(10)


def slow_client(path, stop):
    """Connects to the handover socket and sends a byte every 0.8 s until stopped."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
            while not stop.wait(0.8):
                s.send(b"\x05")
        except OSError:
            pass


def case_slow_handover(env, root):
    env = dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(root, "no-bus"))
    first = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()
    clients = []
    try:
        main = wt.window_id()
        run(["xdotool", "windowunmap", "--sync", main])
        socket_path = os.path.join(env["XDG_RUNTIME_DIR"], IDENTIFIER + ".sock")
        wait_for(lambda: os.path.exists(socket_path), "the handover socket")
        for _ in range(3):
            clients.append(threading.Thread(target=slow_client, args=(socket_path, stop)))
            clients[-1].start()
        time.sleep(0.3)
        started = time.time()
        second = subprocess.run([APP, "/some/file.png"], env=env, capture_output=True, text=True, timeout=30)
        took = time.time() - started
        print("second start: status %d after %.1f s" % (second.returncode, took))
        check(second.returncode == 0, "second start exits 0 (%d): %s" % (second.returncode, second.stderr))
        check(took < 5, "second start ends at once (%.1f s)" % took)
        check(wt.window_id() == main, "the first window is shown again")
        time.sleep(1)
        check([g[0] for g in windows()] == [main], "one window: %r" % (windows(),))
        check(first.poll() is None, "the first copy still runs")
    finally:
        stop.set()
        for c in clients:
            c.join()
        first.terminate()
        first.wait(10)


def case_lock_held(env, root):
    for bus in (False, True):
        run_env = dict(env) if bus else dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(root, "no-bus"))
        lock_path = os.path.join(env["XDG_RUNTIME_DIR"], IDENTIFIER + ".lock")
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # another process holds the lock
            started = time.time()
            start = subprocess.run([APP], env=run_env, capture_output=True, text=True, timeout=30)
        print("with%s a bus: status %d after %.1f s: %s" % ("" if bus else "out", start.returncode,
                                                           time.time() - started, start.stderr.strip()))
        check(start.returncode == 1, "status 1 (%d)" % start.returncode)
        check("Korvane Spotra is already running, but it did not take over this start (the lock is held, but no "
              "running copy listens within 3000 ms); not starting a second copy" in start.stderr,
              "the error: %r" % start.stderr)
        check(not windows(), "no window")


def case_foreign_bus_name(env, root):
    holder = subprocess.Popen([NAME_HOLDER, IDENTIFIER], stdout=subprocess.PIPE, text=True)
    log_path = os.path.join(ARTEFACTS, CASE + "-program.log")
    first = None
    try:
        check(holder.stdout.readline().strip() == "held", "the other program holds the name")
        with open(log_path, "w") as log:
            first = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=log)
        main = wt.window_id()
        check(first.poll() is None, "the first start runs")
        screenshot("foreign_bus_name")
        run(["xdotool", "windowunmap", "--sync", main])
        second = subprocess.run([APP, "/some/file.png"], env=env, capture_output=True, text=True, timeout=30)
        check(second.returncode == 0, "second start exits 0 (%d): %s" % (second.returncode, second.stderr))
        check(wt.window_id() == main, "the first window is shown again")
        time.sleep(1)
        check([g[0] for g in windows()] == [main], "one window: %r" % (windows(),))
        check("another program holds the name com.korvane.spotra on the session bus" in read_log(log_path),
              "said why: %r" % read_log(log_path))
    finally:
        if first is not None:
            first.terminate()
            first.wait(10)
        holder.terminate()
        holder.wait(10)


SESSION_CASES = {"page_messages": case_page_messages, "frames": case_frames, "script_dialogs": case_script_dialogs,
                 "preview_race": case_preview_race, "save_name": case_save_name}
PROGRAM_CASES = {"page_crash": case_page_crash, "slow_handover": case_slow_handover, "lock_held": case_lock_held,
                 "foreign_bus_name": case_foreign_bus_name}


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    root = tempfile.mkdtemp(prefix="spotra_hostile_")
    try:
        if CASE in PROGRAM_CASES:
            env = make_env(root, os.path.join(wt.TEST_MODELS, "fp16") if CASE == "page_crash" else None)
            PROGRAM_CASES[CASE](env, root)
        else:
            env = make_env(root)
            session = Session(env)
            try:
                SESSION_CASES[CASE](session, env, root)
            finally:
                session.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok: " + CASE)


if __name__ == "__main__":
    main()
