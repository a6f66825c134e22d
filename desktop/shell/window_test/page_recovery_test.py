#!/usr/bin/env python3
"""The window when the page's process dies, under Xvfb, driven through WebKitWebDriver.

Run by ctest on an X server of its own with its own session bus
(`desktop/testing/x_session.py -- dbus-run-session --`), one case per run, with the arguments of the
window tests (window_test.py, whose helpers this reuses):
    page_recovery_test.py APP DRAG_SOURCE TEST_MODELS ARTEFACTS CASE
The program is started here, with its standard error in ARTEFACTS/CASE-program.log, its page's
process outside WebKit's sandbox (SPOTRA_NO_SANDBOX, so that it is the program's child and can be
killed) and WebKit's remote inspector on a local port: a WebDriver session attaches to the running
program there, and a new one after each kill (the driver ends a session whose page died). Cases:
  image       an image opened and searched; the page's process killed: the page loaded again shows
              the image with its instances, and searches it again.
  batch       a batch running over many files; killed: the Batch tab shows the run's rows (done
              files with their counts, the rest pending) and Cancel, which ends the run.
  batch_flood thousands of tiny files, reported faster than a page draws: Cancel stops the run,
              each file shows its outcome, and the page loaded again lists the same rows.
  download    the model download from a local nginx; killed: the setup screen shows the progress
              and Pause, which pauses the download.
  dialog      the open dialog open while the page's process is killed: the file picked in it is
              opened by the page loaded again; a save dialog's pick saves nothing and is reported.
  crash_loop  the page's process killed after every load: the fourth end within a minute leaves
              the native message with "Reload" and "Quit" (also on standard error); Reload brings
              the page back, and Quit ends the program.
Screenshots go to ARTEFACTS."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "../../ui/window_test"))
import window_test as wt  # noqa: E402  (reads the same five arguments)
import page_window_test as pw  # noqa: E402

from window_test import ARTEFACTS, CASE, call, check, fail, make_env, run, wait_for  # noqa: E402


# --- the program's processes ------------------------------------------------------------------------

def page_process(program):
    return next((p for p, c in wt.children(program) if "WebKitWebProcess" in c), None)


class AttachedSession(wt.Session):
    """A WebDriver session attached to the running program at `target` (its remote inspector)."""

    def __init__(self, env, target):
        self.start_driver(env, log_mode="a")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"targetAddress": target}}}}
        self.id = self.request("POST", "/session", caps, timeout=60)["sessionId"]

    def close(self):
        try:
            urllib.request.urlopen(urllib.request.Request(
                "http://127.0.0.1:%d/session/%s" % (self.port, self.id), method="DELETE"), timeout=10).close()
        except OSError:
            pass  # the session ended with its page
        self.driver.terminate()
        self.driver.wait(10)
        self.log.close()


class Program:
    """The program under test, started here; `session` is attached to its page."""

    def __init__(self, env):
        self.env = env
        self.target = "127.0.0.1:%d" % wt.free_port()
        self.log_path = os.path.join(ARTEFACTS, CASE + "-program.log")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen([wt.APP, "--automation"], env=dict(env, WEBKIT_INSPECTOR_SERVER=self.target),
                                            stdout=subprocess.DEVNULL, stderr=log)
        self.pid = self.process.pid
        self.session = None
        wait_for(lambda: page_process(self.pid), "the page's process", timeout=60)
        self.attach()

    def attach(self):
        if self.session:
            self.session.close()
        self.session = None
        deadline = time.time() + 30
        while self.session is None:
            try:
                self.session = AttachedSession(self.env, self.target)
            except SystemExit:
                if time.time() > deadline:
                    raise
                time.sleep(0.5)
        wait_for(lambda: try_sync(self.session, PAGE_UP), "the page", timeout=30)
        wt.wait_loaded(self.session)
        return self.session

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.session:
            self.session.close()
        self.process.terminate()
        self.process.wait(10)


def try_sync(session, body):
    """The value of a script in the page, or None while there is no page to run it."""
    req = urllib.request.Request("http://127.0.0.1:%d/session/%s/execute/sync" % (session.port, session.id),
                                 data=json.dumps({"script": body, "args": []}).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null").get("value")
    except (OSError, ValueError):
        return None


PAGE_UP = "return document.readyState === 'complete' && !!document.querySelector('header .status');"


def kill_page(program):
    """Kills the page's process, waits for the page loaded again in a new one and attaches to it."""
    old = wait_for(lambda: page_process(program.pid), "the page's process")
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: (page_process(program.pid) or old) != old, "a new process for the page", timeout=30)
    return program.attach()


def shot(name, size=(1100, 760)):
    wt.screenshot(name).crop((0, 0) + size).save(os.path.join(ARTEFACTS, name + ".png"))


def text_of(session, css):
    return pw.text_of(session, css)


# How many pixels of the overlay canvas are drawn (the masks).
MASK_PIXELS = """
const c = document.querySelector('.stage canvas');
if (!c || !c.width) return 0;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let n = 0;
for (let i = 3; i < d.length; i += 4) if (d[i] > 100) n++;
return n;
"""


def found_rows(session):
    return session.sync("return document.querySelector('.veil') ? -1 : document.querySelectorAll('.row').length;")


def image_shown(session):
    return session.sync("const i = document.querySelector('.frame img');"
                        "return !!i && i.complete && i.naturalWidth > 0 && !document.querySelector('.veil');")


# --- cases ------------------------------------------------------------------------------------------

def case_image(program, env, root):
    session = program.session
    pw.wait_ready(session)
    picture = os.path.join(root, "street.png")
    Image.new("RGB", (320, 240), (40, 90, 140)).save(picture)
    check(call(session, "open_image", {"path": picture})[0], "open_image")
    wait_for(lambda: image_shown(session), "the image", timeout=60)
    pw.type_text(session, ".prompt input", "thing\ue007")
    rows = wait_for(lambda: found_rows(session) > 0 and found_rows(session), "the instances", timeout=60)
    title = text_of(session, ".panel-title")
    shot("recovery_image_before")

    session = kill_page(program)
    try:
        wait_for(lambda: image_shown(session), "the image after the reload", timeout=30)
    except SystemExit:
        shot("recovery_image_failed")
        print("events: %r" % [n for n, _ in wt.recorded(session)])
        print("stage: %r" % session.sync("return document.querySelector('.stage').outerHTML.slice(0, 800);"))
        raise
    wait_for(lambda: found_rows(session) == rows, "%d instances after the reload" % rows, timeout=30)
    check(text_of(session, ".panel-title") == title, "panel title %r, before %r" % (text_of(session, ".panel-title"),
                                                                                  title))
    wait_for(lambda: session.sync(MASK_PIXELS) > 0, "the masks drawn over the image")
    shot("recovery_image_after")
    # The back-end still holds the image: the page loaded again searches it.
    call(session, "event:listen", {"event": "spotra:result"})
    session.script(wt.RECORD)
    pw.click(session, ".prompt button")
    result = wait_for(lambda: [p for n, p in wt.recorded(session) if n == "spotra:result"], "the search", timeout=60)[0]
    check(result["ok"] and len(result["instances"]) == rows, "the search after the reload: %r" % (result.get("error"),))
    print("image with %d instances shown again after the page's process was killed, and searched again" % rows)


def start_batch(session, paths):
    """Queues `paths` on the Batch tab (as the window hands the page a drop) and runs the batch."""
    pw.click(session, *pw.button("Batch"))
    session.sync("window.__spotraShellEmit('shell:drop', {kind: 'drop', paths: arguments[0]}); return true;", paths)
    pw.wait_text(session, ".batch-count", "%d image(s) — or drop files here" % len(paths))
    pw.type_text(session, ".batch input", "thing")
    pw.click(session, *pw.button("Run batch"))


def case_batch(program, env, root):
    FILES = 120
    session = program.session
    pw.wait_ready(session)
    images = os.path.join(root, "in")
    os.makedirs(images)
    # Many big, noisy pictures take a while, so the run is still going when the page comes back.
    first = os.path.join(images, "picture 000.png")
    Image.effect_noise((1600, 1200), 60).convert("RGB").save(first, compress_level=1)
    paths = [first]
    for i in range(1, FILES):
        paths.append(os.path.join(images, "picture %03d.png" % i))
        shutil.copyfile(first, paths[-1])
    start_batch(session, paths)
    done_count = ("return [...document.querySelectorAll('.batch-file .outcome')]"
                  ".filter(o => o.textContent.endsWith(' found')).length;")
    wait_for(lambda: session.sync(done_count) >= 2, "two files done", timeout=60)

    session = kill_page(program)
    pw.click(session, *pw.button("Batch"))
    rows = wait_for(lambda: (lambda r: r if len(r) == FILES else None)(pw.list_rows(session)),
                    "the run's rows after the reload")
    check([r[0] for r in rows] == [os.path.basename(p) for p in paths], "row names %r" % ([r[0] for r in rows],))
    done = [r for r in rows if r[1].endswith(" found")]
    check(len(done) >= 2, "done rows %r" % (rows,))
    check(rows[-1][1] == "\u2026", "the last file is pending: %r" % (rows[-1],))
    check(pw.enabled(session, "Cancel"), "Cancel shows")
    shot("recovery_batch_after")
    pw.click(session, *pw.button("Cancel"))
    summary = wait_for(lambda: text_of(session, ".batch-summary"), "the summary", timeout=60)
    check(summary.startswith("Cancelled \u2014 ") and summary.endswith(" cutout(s) exported before stopping."),
          "summary %r" % summary)
    check(pw.enabled(session, "Cancel") is None, "Cancel gone")
    finished = len([r for r in pw.list_rows(session) if r[1].endswith(" found")])
    check(finished < FILES, "the run was cancelled before its end (%d of %d done)" % (finished, FILES))
    shot("recovery_batch_cancelled")
    print("batch: %d rows done when the page came back, %d when cancelled; %r" % (len(done), finished, summary))


def case_batch_flood(program, env, root):
    """Thousands of tiny images, which the back-end handles faster than a page can draw: Cancel
    clicked during the run stops it, every file handled shows its outcome and the rest none, and
    the page loaded again after its process was killed lists the same rows."""
    FILES = 5000
    session = program.session
    pw.wait_ready(session)
    images = os.path.join(root, "tiny")
    os.makedirs(images)
    paths = []
    for i in range(FILES):
        paths.append(os.path.join(images, "tiny %04d.png" % i))
        Image.new("RGB", (12 + i % 5, 10 + i % 7), ((i * 37) % 256, (i * 91) % 256, 90)).save(paths[-1],
                                                                                            compress_level=1)
    start_batch(session, paths)
    handled = ("return [...document.querySelectorAll('.batch-file .outcome')]"
               ".filter(o => o.textContent !== '\u2026').length;")
    wait_for(lambda: session.sync(handled) >= 20, "twenty files handled", timeout=120)
    pw.click(session, *pw.button("Cancel"))
    summary = wait_for(lambda: text_of(session, ".batch-summary"), "the summary", timeout=120)
    check(summary.startswith("Cancelled \u2014 "), "the run was cancelled: %r" % summary)
    rows = pw.list_rows(session)
    check([r[0] for r in rows] == [os.path.basename(p) for p in paths], "the rows are the files, in order")
    done = len([r for r in rows if r[1]])
    check(all(r[1].endswith(" found") for r in rows[:done]) and not any(r[1] for r in rows[done:]),
          "the files handled come first, each with its count, the rest without outcome: %r"
          % [r for r in rows if r[1] and not r[1].endswith(" found")][:5])
    check(20 <= done < FILES, "%d of %d files handled" % (done, FILES))
    exported = sum(int(r[1].split()[0]) for r in rows[:done])
    check(summary == "Cancelled \u2014 %d cutout(s) exported before stopping." % exported, "summary %r" % summary)
    shot("recovery_batch_flood")

    session = kill_page(program)
    pw.click(session, *pw.button("Batch"))
    pw.wait_text(session, ".batch-summary", summary)
    check(pw.list_rows(session) == rows, "the page loaded again lists the same rows")
    print("batch of %d tiny files cancelled after %d; %r; the same rows after the reload" % (FILES, done, summary))


def case_download(program, env, root):
    session = program.session
    wait_for(lambda: session.sync("return !!document.querySelector('.setup');"), "the setup screen")
    pw.click(session, *pw.button("Download model"))
    wait_for(lambda: (session.sync("const b = document.querySelector('.setup progress'); return b ? b.value : 0;")
                      or 0) > 20e6, "progress", timeout=30)
    session = kill_page(program)
    wait_for(lambda: session.sync("return !!document.querySelector('.setup progress');"),
             "the progress after the reload", timeout=30)
    check(pw.enabled(session, "Pause"), "Pause shows")
    value = session.sync("return document.querySelector('.setup progress').value;")
    check(value > 20e6, "progress %r" % value)
    shot("recovery_download_after")
    pw.click(session, *pw.button("Pause"))
    pw.wait_text(session, ".setup button", "Resume download")
    pw.wait_text(session, "footer", "Download paused \u2014 resume anytime.")
    print("download: %.0f MB received when the page came back, then paused" % (value / 1e6))


def case_dialog(program, env, root):
    session = program.session
    pw.wait_ready(session)
    picture = os.path.join(root, "chosen.png")
    Image.new("RGB", (200, 150), (200, 120, 40)).save(picture)
    pw.click(session, "header > button", "Open image\u2026")
    wait_for(lambda: run(["xdotool", "search", "--onlyvisible", "--name", "^Open File$"]).stdout.strip(), "the dialog")
    session = kill_page(program)
    pw.choose_in_native_dialog("Open File", picture)
    wait_for(lambda: image_shown(session), "the picked image opened by the page loaded again", timeout=60)
    width = session.sync("return document.querySelector('.frame img').naturalWidth;")
    check(width == 200, "the preview of the picked image (%r wide)" % width)
    shot("recovery_dialog_after")

    # A file to save to, picked for a page that is gone, saves nothing, and the user is told.
    main = wt.window_id()
    session.sync("window.webkit.messageHandlers.spotra.postMessage({cmd: 'dialog:save', args: {defaultPath: 'cut.png',"
                 " filters: [{name: 'PNG image', extensions: ['png']}]}}); return true;")
    wait_for(lambda: run(["xdotool", "search", "--onlyvisible", "--name", "^Save File$"]).stdout.strip(), "the dialog")
    kill_page(program)
    dest = os.path.join(root, "cut out.png")
    wt.answer_file_dialog("^Save File$", dest)
    said = "spotra: The page was loaded again while the dialog was open, so nothing was saved to \u201c%s\u201d." % dest
    wait_for(lambda: any(l.startswith(said) for l in program.log().splitlines()), "the message on standard error")
    box = wait_for(lambda: [w for w in run(["xdotool", "search", "--onlyvisible", "--name", "^Korvane Spotra$"])
                            .stdout.split() if w != main], "the message box")
    time.sleep(0.5)
    shot("recovery_dialog_save_message")
    check(not os.path.exists(dest), "nothing saved")
    print("the save target picked for the gone page was reported in message box %s" % box[0])


def stopped_lines(program):
    return [l for l in program.log().splitlines() if l.startswith("spotra: the page stopped working")]


def case_crash_loop(program, env, root):
    wid = wt.window_id()
    for _ in range(3):
        kill_page(program)
    program.session.close()
    program.session = None
    old = wait_for(lambda: page_process(program.pid), "the page's process")
    os.kill(old, signal.SIGKILL)
    message = wait_for(lambda: stopped_lines(program), "the message on standard error")[0]
    print(message)
    check("ended 4 times within 60 seconds (the last time it crashed)" in message, "message %r" % message)
    time.sleep(1)
    check(page_process(program.pid) is None, "the page is not loaded again by itself")
    image = wt.screenshot("recovery_crash_message").crop((0, 0, 1100, 760)).convert("RGB")
    image.save(os.path.join(ARTEFACTS, "recovery_crash_message.png"))
    colours = len(image.getcolors(1 << 20) or [])
    check(colours > 8, "the message is drawn (%d colours)" % colours)
    # Return takes the default button, "Reload".
    run(["xdotool", "windowfocus", "--sync", wid])
    run(["xdotool", "key", "--window", wid, "Return"])
    wait_for(lambda: page_process(program.pid), "a process for the page after Reload", timeout=30)
    session = program.attach()
    check(call(session, "get_status")[0], "the page works after Reload")
    time.sleep(0.5)
    shot("recovery_after_reload")
    lines = [l for l in program.log().splitlines() if l.startswith("spotra: ")]
    print("\n".join(lines))
    check(lines.count("spotra: the page's process crashed; loading the page again") == 3, "three reloads: %r" % lines)
    check(lines[-1] == "spotra: loading the page again", "Reload said: %r" % lines)

    # Reload started the count afresh: three more ends are recovered from, the fourth stops
    # again, and "Quit" (Alt+Q) ends the program.
    for _ in range(3):
        kill_page(program)
    program.session.close()
    program.session = None
    os.kill(wait_for(lambda: page_process(program.pid), "the page's process"), signal.SIGKILL)
    wait_for(lambda: len(stopped_lines(program)) == 2, "the message again")
    run(["xdotool", "windowfocus", "--sync", wid])
    run(["xdotool", "key", "--window", wid, "alt+q"])
    wait_for(lambda: program.process.poll() is not None, "the program to quit", timeout=20)
    check(program.process.returncode == 0, "Quit ends the program with status 0 (%r)" % program.process.returncode)


CASES = {"image": case_image, "batch": case_batch, "batch_flood": case_batch_flood, "download": case_download,
         "dialog": case_dialog, "crash_loop": case_crash_loop}


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    root = tempfile.mkdtemp(prefix="spotra_recovery_")
    nginx = None
    program = None
    try:
        fp16 = os.path.join(wt.TEST_MODELS, "fp16")
        if CASE == "download":
            env = make_env(root)
            del env["SPOTRA_MODEL_DIR"]  # the default folder, which the download fills
            env["SPOTRA_CPU"] = "1"
            www = os.path.join(root, "www", "models", "sam3")
            os.makedirs(www)
            for name, size in pw.MODEL_FILES:
                pw.write_stand_in(fp16, name, size, www)
            nginx = pw.Nginx(root, os.path.join(root, "www"), rate="25m")
            env["SPOTRA_MODEL_BASE_URL"] = "http://127.0.0.1:%d/models/sam3" % nginx.port
        elif CASE in CASES:
            env = make_env(root, fp16 if CASE in ("image", "batch", "batch_flood", "dialog") else None)
        else:
            fail("unknown case " + CASE)
        env["SPOTRA_NO_SANDBOX"] = "1"
        program = Program(env)
        CASES[CASE](program, env, root)
    finally:
        if program:
            program.stop()
        if nginx:
            nginx.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("ok: " + CASE)


if __name__ == "__main__":
    main()
