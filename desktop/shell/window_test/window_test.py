#!/usr/bin/env python3
"""Real-window tests of spotra_desktop_app under Xvfb, driven through WebKitWebDriver.

Run by ctest on an X server of its own with its own session bus
(`desktop/testing/x_session.py -- dbus-run-session --`); one case per run:
    window_test.py APP DRAG_SOURCE TEST_MODELS ARTEFACTS CASE
Cases: window, round_trip, second_start, second_start_no_bus, drop, clipboard, dialog, find_view,
claude_config.
Every case starts the program with fresh per-user folders, so nothing of the user is touched.
Screenshots are written to ARTEFACTS (kept in the build folder)."""
import base64
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from PIL import Image, ImageGrab

APP, DRAG_SOURCE, TEST_MODELS, ARTEFACTS, CASE = sys.argv[1:6]
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=30, **kw)


class Session:
    """One WebDriver session on a freshly started program: `binary` (APP unless given), with the
    driver (and so the program) started through the command prefix `wrap`, if any."""

    def __init__(self, env, binary=None, wrap=()):
        self.start_driver(env, wrap, "w")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary or APP, "args": ["--automation"]}}}}
        # Starting the program inside a session can take long on a loaded machine.
        self.id = self.request("POST", "/session", caps, timeout=120)["sessionId"]

    def start_driver(self, env, wrap=(), log_mode="w"):
        """Starts WebKitWebDriver on a free port and waits until it answers."""
        self.port = free_port()
        self.log = open(os.path.join(ARTEFACTS, CASE + "-driver.log"), log_mode)
        self.driver = subprocess.Popen(list(wrap) + ["WebKitWebDriver", "--port=%d" % self.port], env=env,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while True:
            try:
                self.request("GET", "/status")
                break
            except OSError:
                if time.time() > deadline:
                    fail("WebKitWebDriver did not start")
                time.sleep(0.05)

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            fail("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def script(self, body, *args, timeout=30):
        """Runs `body` as an async script; it finishes by calling done(value)."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + body
        return self.request("POST", "/session/%s/execute/async" % self.id, {"script": wrapped, "args": list(args)},
                            timeout=timeout + 5)

    def sync(self, body, *args):
        return self.request("POST", "/session/%s/execute/sync" % self.id, {"script": body, "args": list(args)})

    def close(self):
        try:
            self.request("DELETE", "/session/" + self.id, timeout=10)
        finally:
            self.driver.terminate()
            self.driver.wait(10)
            self.log.close()


# The page's calls, as the page's adapter makes them: resolves with [true, value] or [false, text].
CALL = """
window.webkit.messageHandlers.spotra.postMessage({cmd: arguments[0], args: arguments[1]})
  .then(v => done([true, v]), e => done([false, typeof e === "string" ? e : (e && e.message) || String(e)]));
"""

# Records every event the shell delivers (and still hands it to the page).
RECORD = """
if (!window.__recorded) {
  window.__recorded = [];
  const page = window.__spotraShellEmit;
  window.__spotraShellEmit = (name, payload) => {
    window.__recorded.push([name, payload]);
    if (page) page(name, payload);
  };
}
done(true);
"""


def call(session, cmd, args=None):
    return session.script(CALL, cmd, args or {})


def wait_for(predicate, what, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def recorded(session):
    return session.sync("return window.__recorded || [];")


def children(pid):
    """(pid, command line) of the processes whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            if parent == pid:
                with open("/proc/%s/cmdline" % entry) as f:
                    out.append((int(entry), f.read().replace("\0", " ")))
        except (OSError, ValueError, IndexError):
            pass
    return out


def window_id():
    out = wait_for(lambda: run(["xdotool", "search", "--onlyvisible", "--name", "^Korvane Spotra$"]).stdout.split(),
                   "the window")
    return out[0]


def screenshot(name):
    image = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
    path = os.path.join(ARTEFACTS, name + ".png")
    image.save(path)
    return image


def make_env(root, models=None):
    env = dict(os.environ)
    for key, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                     ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run")):
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[key] = path
    env.pop("LOCALAPPDATA", None)
    env.pop("APPDATA", None)
    env["NO_AT_BRIDGE"] = "1"
    env["GTK_USE_PORTAL"] = "0"
    if models:
        env["SPOTRA_MODEL_DIR"] = models
        env["SPOTRA_CPU"] = "1"
    else:
        env["SPOTRA_MODEL_DIR"] = os.path.join(root, "no-models")
    return env


def wait_loaded(session):
    wait_for(lambda: session.sync("return document.readyState === 'complete' && !!document.getElementById('app');"),
             "the page")
    session.script(RECORD)


def case_window(session, env, root):
    wid = window_id()
    check(run(["xdotool", "getwindowname", wid]).stdout.strip() == "Korvane Spotra", "title")
    geometry = run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    size = dict(line.split("=") for line in geometry.split())
    check((size["WIDTH"], size["HEIGHT"]) == ("1100", "760"), "window size %sx%s" % (size["WIDTH"], size["HEIGHT"]))
    inner = call(session, "window:inner-size")
    check(inner == [True, {"width": 1100, "height": 760}], "inner size %r" % (inner,))
    hints = run(["xprop", "-id", wid, "WM_NORMAL_HINTS"]).stdout
    check("minimum size: 760 by 540" in hints, "minimum size hint: " + hints)
    check("maximum size" not in hints, "no maximum size: " + hints)
    # The page's own origin and the shell's object are there.
    check(session.sync("return location.href;") == "spotra://localhost/index.html", "start page")
    check(session.sync("return window.__SPOTRA_SHELL__.assetBase;") == "asset://localhost/", "shell object")
    # An inline script is blocked by the content policy; a web image is not loaded.
    blocked = session.script("""
      window.__inline = false;
      const s = document.createElement('script'); s.textContent = 'window.__inline = true;';
      document.body.appendChild(s);
      const img = new Image(); img.onload = () => done(['loaded', window.__inline]);
      img.onerror = () => done(['blocked', window.__inline]);
      img.src = 'http://127.0.0.1:9/x.png';
    """)
    check(blocked == ["blocked", False], "content policy: %r" % (blocked,))
    # Keyboard zoom keys leave the page at its size.
    run(["xdotool", "windowfocus", "--sync", wid])
    run(["xdotool", "key", "--window", wid, "ctrl+plus", "ctrl+equal", "ctrl+minus"])
    time.sleep(0.3)
    check(session.sync("return [innerWidth, devicePixelRatio];") == [1100, 1], "keyboard zoom")
    time.sleep(0.5)
    image = screenshot("window")
    crop = image.crop((0, 0, 1100, 760)).convert("RGB")
    colours = crop.getcolors(1 << 20) or []
    check(len(colours) > 20, "the window shows the page (%d colours)" % len(colours))


def case_round_trip(session, env, root):
    wait_loaded(session)
    status = call(session, "get_status")
    check(status[0] and status[1]["state"] in ("loading", "error", "ready"), "get_status %r" % (status,))
    check(call(session, "segment_text", {"text": "  "}) == [False, "empty prompt"], "rejection text unchanged")
    check(call(session, "no_such_command") == [False, "command no_such_command not found"], "unknown command")
    check(call(session, "clipboard:read-text") == [False, "Command clipboard:read-text not allowed by ACL"], "ACL")
    check(call(session, "opener:open-url", {"url": "mailto:a@b.c"}) == [False, "Not allowed to open url mailto:a@b.c"],
          "link scope")
    check(call(session, "event:listen", {"event": "spotra:opened-error"})[0], "listen")
    # The MCP server ships beside the program, where the settings dialog's snippet points.
    info = call(session, "mcp_info")
    check(info[0] and info[1]["exe"] == os.path.join(os.path.dirname(APP), "spotra-mcp"), "mcp_info %r" % (info,))

    # A preview in $APPCACHE/view is served; a file beside the folder is not.
    view = os.path.join(env["XDG_CACHE_HOME"], "com.korvane.spotra", "view")
    os.makedirs(view, exist_ok=True)
    Image.new("RGB", (40, 30), (200, 10, 10)).save(os.path.join(view, "1.jpg"))
    Image.new("RGB", (40, 30), (200, 10, 10)).save(os.path.join(view, "..", "outside.jpg"))
    LOAD = """
      const img = new Image(); img.onload = () => done(img.naturalWidth); img.onerror = () => done(-1);
      img.src = window.__SPOTRA_SHELL__.assetBase + encodeURIComponent(arguments[0]);
    """
    check(session.script(LOAD, os.path.join(view, "1.jpg")) == 40, "preview served")
    check(session.script(LOAD, os.path.join(view, "..", "outside.jpg")) == -1, "file outside refused")
    check(session.script(LOAD, os.path.realpath(os.path.join(view, "..", "outside.jpg"))) == -1, "outside refused")

    # A hundred requests answered by the worker thread: their events arrive in request order.
    ids = session.script("""
      const calls = [];
      for (let i = 0; i < 100; i++)
        calls.push(window.webkit.messageHandlers.spotra.postMessage({cmd: 'open_image', args: {path: '/nonexistent/' + i + '.png'}}));
      Promise.all(calls).then(done, e => done(String(e)));
    """)
    check(isinstance(ids, list) and len(ids) == 100, "100 request ids: %r" % (ids,))
    events = wait_for(lambda: [p for n, p in recorded(session) if isinstance(p, dict) and p.get("id") in ids]
                      if len([1 for n, p in recorded(session) if isinstance(p, dict) and p.get("id") in ids]) >= 100
                      else None, "100 events")
    check([p["id"] for p in events] == ids, "events in order")

    # The view stays on its own origin: no navigation away, no new window.
    session.sync("location.href = 'https://example.com/'; return true;")
    opened = session.sync("return window.open('https://korvane.com/') === null;")
    time.sleep(0.5)
    check(session.sync("return location.href;") == "spotra://localhost/index.html", "navigation refused")
    check(opened, "new window refused")


def case_second_start(session, env, root):
    wait_loaded(session)
    wid = window_id()
    # Hidden and without the focus, as if the user had put it away.
    run(["xdotool", "windowunmap", "--sync", wid])
    check(int(run(["xdotool", "getwindowfocus"]).stdout.strip() or 0) != int(wid), "focus gone")
    check(not run(["xdotool", "search", "--onlyvisible", "--name", "^Korvane Spotra$"]).stdout.strip(), "hidden")
    started = time.time()
    second = subprocess.run([APP, "/some/file.png"], env=env, capture_output=True, text=True, timeout=30)
    check(second.returncode == 0, "second start exits 0 (%d): %s" % (second.returncode, second.stderr))
    check(time.time() - started < 10, "second start ends at once")
    check(window_id() == wid, "the first window is shown again")
    focus = wait_for(lambda: run(["xdotool", "getwindowfocus"]).stdout.strip(), "focus")
    check(int(focus) == int(wid), "focused %s, window %s" % (focus, wid))
    check(session.sync("return location.href;") == "spotra://localhost/index.html", "page kept")


def case_drop(session, env, root):
    wait_loaded(session)
    files = []
    for name in ("first picture.png", "second.jpg"):
        path = os.path.join(root, name)
        Image.new("RGB", (8, 8)).save(path)
        files.append(path)
    source = subprocess.Popen([DRAG_SOURCE] + files, env=env)
    try:
        src = wait_for(lambda: run(["xdotool", "search", "--onlyvisible", "--name", "spotra drag source"]).stdout.split(),
                       "the drag source")[0]
        wid = window_id()
        run(["xdotool", "windowmove", "--sync", src, "0", "0"])
        run(["xdotool", "windowmove", "--sync", wid, "300", "100"])
        time.sleep(0.3)
        # A drag that enters the window and leaves it again without dropping.
        run(["xdotool", "mousemove", "--sync", "100", "100", "mousedown", "1"])
        for x in (130, 200, 400, 500, 400, 200, 120):
            run(["xdotool", "mousemove", "--sync", str(x), "150"])
            time.sleep(0.05)
        run(["xdotool", "mouseup", "1"])
        wait_for(lambda: [p for n, p in recorded(session) if n == "shell:drop" and p["kind"] == "leave"], "the leave")
        check(not [p for n, p in recorded(session) if n == "shell:drop" and p["kind"] == "drop"], "no drop yet")
        time.sleep(0.3)

        first_kinds = [p["kind"] for n, p in recorded(session) if n == "shell:drop"]
        check(first_kinds[0] == "enter" and first_kinds[-1] == "leave", "drag kinds %r" % (first_kinds,))

        # The dropping drag. On a heavily loaded machine the X server can let the button go before the
        # window has taken the drag in; such a drag ends without a drop and is made again.
        for attempt in range(3):
            before = len(recorded(session))
            run(["xdotool", "mousemove", "--sync", "100", "100", "mousedown", "1"])
            for x in range(110, 700, 30):
                run(["xdotool", "mousemove", "--sync", str(x), str(100 + x // 3)])
                time.sleep(0.03)
            time.sleep(0.2)
            run(["xdotool", "mousemove", "--sync", "705", "340"])
            time.sleep(0.2)
            run(["xdotool", "mouseup", "1"])
            deadline = time.time() + 20
            while time.time() < deadline and not [p for n, p in recorded(session)[before:]
                                                  if n == "shell:drop" and p["kind"] == "drop"]:
                time.sleep(0.1)
            if [p for n, p in recorded(session)[before:] if n == "shell:drop" and p["kind"] == "drop"]:
                break
            print("the drag ended without a drop; dragging again", flush=True)
            time.sleep(0.5)
        drops = [p for n, p in recorded(session)[before:] if n == "shell:drop" and p["kind"] == "drop"]
        check(drops, "the drop")
        check(drops[0]["paths"] == files, "dropped paths %r" % (drops[0]["paths"],))
        kinds = [p["kind"] for n, p in recorded(session)[before:] if n == "shell:drop"]
        check(kinds[0] == "enter" and "over" in kinds and kinds[-1] == "drop", "drop kinds %r" % (kinds,))
        check("leave" not in kinds, "drop kinds %r" % (kinds,))
        check(len([p for n, p in recorded(session) if n == "shell:drop" and p["kind"] == "drop"]) == 1, "one drop")
        check(all(not p["paths"] for n, p in recorded(session) if n == "shell:drop" and p["kind"] != "drop"),
              "paths only on the drop")
        time.sleep(0.5)
        check(session.sync("return location.href;") == "spotra://localhost/index.html", "nothing navigated")
        screenshot("drop")
    finally:
        source.terminate()


def case_clipboard(session, env, root):
    wait_loaded(session)
    wait_for(lambda: call(session, "get_status")[1]["state"] == "ready", "the engine", timeout=60)
    picture = os.path.join(root, "picture.png")
    Image.new("RGB", (64, 48), (30, 160, 90)).save(picture)
    check(call(session, "open_image", {"path": picture})[0], "open_image")
    wait_for(lambda: [1 for n, p in recorded(session) if n == "spotra:opened"], "the image", timeout=60)
    check(call(session, "segment_text", {"text": "thing"})[0], "segment_text")
    result = wait_for(lambda: [p for n, p in recorded(session) if n == "spotra:result"], "the result", timeout=60)[0]
    check(result["ok"] and result["instances"], "instances found: %r" % (result,))
    check(call(session, "copy_cutout", {"indices": [0]})[0], "copy_cutout")
    done = wait_for(lambda: [p for n, p in recorded(session) if n == "spotra:export"], "the copy", timeout=60)[0]
    check(done["ok"], "copy ok: %r" % (done,))
    png = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], capture_output=True,
                         timeout=15, env=env).stdout
    image = Image.open(io.BytesIO(png))
    check(image.mode == "RGBA", "clipboard image mode " + image.mode)
    check(0 < image.width <= 64 and 0 < image.height <= 48, "cropped size %dx%d" % image.size)
    alphas = set(image.getchannel("A").getdata())
    check(255 in alphas and min(alphas) < 255, "opaque object on a transparent ground: %r" % (sorted(alphas)[:5],))
    print("clipboard image %dx%d, alpha values %s" % (image.width, image.height, sorted(alphas)[:8]))


def case_dialog(session, env, root):
    wait_loaded(session)
    picture = os.path.join(root, "Holiday.PNG")
    Image.new("RGB", (8, 8)).save(picture)
    session.sync("""
      window.__dialog = null;
      window.webkit.messageHandlers.spotra.postMessage({cmd: 'dialog:open', args: {multiple: false, directory: false,
        filters: [{name: 'Images', extensions: ['png', 'jpg']}]}}).then(v => window.__dialog = [true, v],
        e => window.__dialog = [false, String(e)]);
      return true;""")
    dialog = wait_for(lambda: run(["xdotool", "search", "--onlyvisible", "--name", "^Open File$"]).stdout.split(),
                      "the open dialog")[0]
    time.sleep(0.5)
    screenshot("dialog")
    run(["xdotool", "windowfocus", "--sync", dialog])
    run(["xdotool", "key", "--window", dialog, "ctrl+l"])
    time.sleep(0.3)
    run(["xdotool", "type", "--window", dialog, "--delay", "5", picture])
    time.sleep(0.3)
    run(["xdotool", "key", "--window", dialog, "Return"])
    answer = wait_for(lambda: session.sync("return window.__dialog;"), "the dialog's answer")
    check(answer == [True, picture], "dialog answer %r" % (answer,))


def element(session, css):
    found = session.request("POST", "/session/%s/element" % session.id, {"using": "css selector", "value": css})
    return found[ELEMENT]


def click_at(session, x, y):
    """A real left click at viewport point (x, y)."""
    session.request("POST", "/session/%s/actions" % session.id, {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "x": int(x), "y": int(y), "origin": "viewport", "duration": 0},
                    {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
    session.request("DELETE", "/session/%s/actions" % session.id)


def answer_file_dialog(title, path):
    dialog = wait_for(lambda: run(["xdotool", "search", "--onlyvisible", "--name", title]).stdout.split(),
                      "the dialog " + title)[0]
    time.sleep(0.5)
    run(["xdotool", "windowfocus", "--sync", dialog])
    # the open dialog takes a typed path in its location entry, the save dialog in its name entry
    run(["xdotool", "key", "--window", dialog, "ctrl+l" if title == "^Open File$" else "ctrl+a"])
    time.sleep(0.3)
    run(["xdotool", "type", "--window", dialog, "--delay", "5", path])
    time.sleep(0.3)
    run(["xdotool", "key", "--window", dialog, "Return"])


def case_find_view(session, env, root):
    """The Find view as a user works it: open an image through the dialog, find by text, see the
    masks, click an instance, export a cut-out through the save dialog (the name typed without its
    extension) and read the file back."""
    wait_loaded(session)
    wait_for(lambda: session.sync("return document.querySelector('.status').textContent;") == "Ready \u00b7 Cpu",
             "the engine", timeout=60)
    picture = os.path.join(root, "street.png")
    Image.new("RGB", (320, 240), (40, 90, 140)).save(picture)
    session.request("POST", "/session/%s/element/%s/click" % (session.id, element(session, "header > button")), {})
    answer_file_dialog("^Open File$", picture)
    wait_for(lambda: session.sync("const i = document.querySelector('.frame img');"
                                  "return !!i && i.complete && i.naturalWidth > 0 && !document.querySelector('.veil');"),
             "the opened image", timeout=60)
    prompt = element(session, ".prompt input")
    session.request("POST", "/session/%s/element/%s/value" % (session.id, prompt), {"text": "thing\ue007"})
    rows = wait_for(lambda: session.sync("return document.querySelector('.veil') ? 0 :"
                                         " document.querySelectorAll('.row').length;"), "the result", timeout=60)
    title = session.sync("return document.querySelector('.panel-title').textContent;")
    check(title == "Found %d \u00b7 %d selected" % (rows, rows), "panel title %r" % title)
    # A viewport point inside the first instance's mask, read from the overlay canvas (drawn at a
    # frame after the rows, later on a loaded machine).
    point = wait_for(lambda: session.sync("""
      const c = document.querySelector('.stage canvas'), s = c.getBoundingClientRect();
      const r = c.width / c.clientWidth, d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let y = 0; y < c.height; y += 2) for (let x = 0; x < c.width; x += 2) {
        const i = (y * c.width + x) * 4;
        if (d[i + 3] > 100 && Math.abs(d[i] - 0x4a) < 8 && Math.abs(d[i + 1] - 0xa8) < 8 && Math.abs(d[i + 2] - 0xd0) < 8)
          return [s.left + x / r, s.top + y / r];
      }
      return null;"""), "a mask drawn over the image")
    screenshot("find_view")
    click_at(session, point[0] + 2, point[1] + 2)
    wait_for(lambda: not session.sync("return document.querySelector('.row').classList.contains('selected');"),
             "the click to deselect the first instance")
    # A destination holding a NUL is refused, and nothing is written where the NUL would cut it.
    before = sorted(os.listdir(root))
    refused = call(session, "export_cutout", {"indices": [0], "dest": os.path.join(root, "nuldir\0", "x.png"),
                                              "crop": True, "separate": False})
    check(refused == [False, "invalid args `dest` for command `export_cutout`: a path must not contain a NUL "
                             "character"], "NUL destination: %r" % (refused,))
    check(sorted(os.listdir(root)) == before, "nothing written for the NUL destination")
    # The name is typed without ".png": the save dialog adds it.
    dest = os.path.join(root, "cut out.png")
    session.request("POST", "/session/%s/element/%s/click" % (session.id, element(session, "aside button.primary")), {})
    answer_file_dialog("^Save File$", dest[:-len(".png")])
    footer = wait_for(lambda: (lambda t: t if t.startswith("Saved") else None)(
        session.sync("return document.querySelector('footer').textContent;")), "the export", timeout=60)
    check(footer == "Saved " + dest, "footer %r" % footer)
    image = Image.open(dest)
    check(image.mode == "RGBA" and 0 < image.width <= 320 and 0 < image.height <= 240, "cut-out %s %r" % (image.mode, image.size))
    alphas = set(image.getchannel("A").getdata())
    check(255 in alphas and min(alphas) < 255, "an opaque object on a transparent ground")
    print("cut-out %dx%d from %d instance(s) found" % (image.width, image.height, rows))


def case_claude_config(session, env, root):
    """Claude Desktop configurations built to hurt: nested far too deep, or with a NUL byte and more
    after the object. Each add is refused with the not-an-object text and each remove leaves the
    file alone, at once; the file stays byte for byte, and the program goes on answering."""
    wait_loaded(session)
    config = os.path.join(env["APPDATA"], "Claude", "claude_desktop_config.json")
    sidecar = os.path.join(os.path.dirname(APP), "spotra-mcp")
    not_object = "claude_desktop_config.json is not a JSON object; not touching it"

    def deep(levels):
        return b'{"mcpServers":{},"deep":' + b"[" * levels + b"]" * levels + b"}"

    cases = [("100,000 levels", deep(100000)), ("30,000 levels", deep(30000)), ("10,000 levels", deep(10000)),
             ("a NUL byte and more after the object", b'{"mcpServers":{}}\0junk')]
    for what, data in cases:
        with open(config, "wb") as f:
            f.write(data)
        started = time.time()
        added = call(session, "mcp_add_claude")
        removed = call(session, "mcp_remove_claude")
        info = call(session, "mcp_info")
        took = time.time() - started
        check(added == [False, not_object], "%s: add answered %r" % (what, added))
        check(removed == [True, None], "%s: remove answered %r" % (what, removed))
        check(info[0] and info[1]["claudeInstalled"] and not info[1]["claudeConfigured"],
              "%s: mcp_info answered %r" % (what, info))
        with open(config, "rb") as f:
            check(f.read() == data, "%s: the file is unchanged" % what)
        check(took < 5, "%s: three answers took %.1f s" % (what, took))
        print("%s: %d bytes, add, remove and info answered in %.2f s" % (what, len(data), took))

    # The same program then registers itself in an ordinary file and removes itself again.
    with open(config, "wb") as f:
        f.write(b'{"theme":"dark"}')
    check(call(session, "mcp_add_claude") == [True, None], "add to an ordinary file")
    with open(config, "rb") as f:
        written = json.load(f)
    check(written == {"mcpServers": {"korvane-spotra": {"command": sidecar}}, "theme": "dark"}, "written %r" % written)
    check(call(session, "mcp_remove_claude") == [True, None], "remove from an ordinary file")
    with open(config, "rb") as f:
        check(json.load(f) == {"mcpServers": {}, "theme": "dark"}, "removed")
    check(call(session, "get_status")[0], "the program answers")


def case_second_start_no_bus(env, root):
    """Without a session bus the lock file and socket in the runtime folder keep one copy."""
    env = dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(root, "no-bus"))
    first = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wid = window_id()
        run(["xdotool", "windowunmap", "--sync", wid])
        second = subprocess.run([APP, "/some/file.png"], env=env, capture_output=True, text=True, timeout=30)
        check(second.returncode == 0, "second start exits 0 (%d): %s" % (second.returncode, second.stderr))
        check(window_id() == wid, "the first window is shown again")
        check(first.poll() is None, "the first copy still runs")
        check(os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "com.korvane.spotra.lock")), "lock file")
    finally:
        first.terminate()
        first.wait(10)


CASES = {"window": case_window, "round_trip": case_round_trip, "second_start": case_second_start,
         "drop": case_drop, "clipboard": case_clipboard, "dialog": case_dialog, "find_view": case_find_view,
         "claude_config": case_claude_config}


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    root = tempfile.mkdtemp(prefix="spotra_window_")
    env = make_env(root, os.path.join(TEST_MODELS, "fp16") if CASE in ("clipboard", "find_view") else None)
    if CASE == "claude_config":  # a roaming folder where Claude Desktop is installed
        env["APPDATA"] = os.path.join(root, "appdata")
        os.makedirs(os.path.join(env["APPDATA"], "Claude"))
    if CASE == "second_start_no_bus":
        try:
            case_second_start_no_bus(env, root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        print("ok: " + CASE)
        return
    session = Session(env)
    try:
        CASES[CASE](session, env, root)
    finally:
        session.close()
        shutil.rmtree(root, ignore_errors=True)
    print("ok: " + CASE)


if __name__ == "__main__":
    main()
