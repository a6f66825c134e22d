#!/usr/bin/env python3
"""The Batch tab in the real window over thousands of tiny images: how long the page takes to answer
while the run reports, how soon Cancel stops the back-end and the summary shows, and how soon a page
loaded again (its process killed) lists the run's rows.

Usage: bench/batch_window_bench.py TEST_MODELS [--files N] [--cancel-after S] LABEL=APP...
  TEST_MODELS     the folder of the generated test models (BUILD/testmodels); fp16 is used
  --files         how many images (default 10000): tiny PNGs made in a temporary folder, which is
                  removed at the end with the cut-outs written beside them
  --cancel-after  seconds from Run batch to the click on Cancel (default 5)
  --broken        files named .png that are no images instead (each fails at once: a flood of
                  reports; the run ends on its own, before the click on Cancel)
  LABEL=APP       a desktop program to measure (BUILD/desktop/spotra_desktop_app), one start each,
                  in the order given
Runs under Xvfb with its own D-Bus session (re-runs itself through xvfb-run and dbus-run-session
when there is no display). Each start gets fresh per-user folders; the page is driven through
WebKitWebDriver attached to WebKit's remote inspector.

One start: the images are queued on the Batch tab (handed to the page as the window hands a
drop), a prompt typed, Run batch clicked; a trivial script call is made every 20 ms until the
summary shows, and its time to answer kept. Cancel is clicked --cancel-after seconds into the run by
such a call too: a script in the page that clicks it only if the page still shows it when the
script runs. The back-end has stopped when it wrote its last cut-out (every tiny image gives some
with the test models; the files handled are counted by them). The summary has shown at the frame
after it entered the page. Then the page's process is killed; the window loads the page
again and replays the run; a new WebDriver session attaches, clicks the Batch tab and scrolls the
file list from its first row to its last. Prints one table (run it several times: bench/run_all.py)."""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from PIL import Image

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
PROMPT = "thing"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what)


def check(condition, what):
    if not condition:
        raise SystemExit("no " + what)


class Session:
    """A WebDriver session attached to the program's remote inspector at `target`."""

    def __init__(self, env, target, log):
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env, stdout=log,
                                       stderr=subprocess.STDOUT)
        wait_for(lambda: self.try_request("GET", "/status") is not None, "WebKitWebDriver", 10)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"targetAddress": target}}}}
        self.id = None
        session = wait_for(lambda: self.try_request("POST", "/session", caps, timeout=60), "a session", 60)
        self.id = session["sessionId"]

    def try_request(self, method, path, body=None, timeout=900):
        """The answer's value (True for null), or None when there is no answer."""
        try:
            return self.request(method, path, body, timeout)
        except (OSError, ValueError):
            return None

    def request(self, method, path, body=None, timeout=900):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                value = json.loads(r.read() or b"null").get("value")
                return True if value is None else value
        except urllib.error.HTTPError as e:
            raise OSError("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def sync(self, body, *args):
        return self.request("POST", "/session/%s/execute/sync" % self.id, {"script": body, "args": list(args)})

    def script(self, body, *args, timeout=120):
        """Runs `body` as an async script that ends by calling done(value)."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + body
        return self.request("POST", "/session/%s/execute/async" % self.id, {"script": wrapped, "args": list(args)},
                            timeout=timeout)

    def click(self, css, text):
        found = self.sync("""
          const all = [...document.querySelectorAll(arguments[0])];
          return all.find(e => e.textContent.trim() === arguments[1]) || null;""", css, text)
        if not isinstance(found, dict):
            return False
        self.request("POST", "/session/%s/element/%s/click" % (self.id, found[ELEMENT]), {})
        return True

    def close(self):
        if self.id:
            self.try_request("DELETE", "/session/" + self.id, timeout=10)
        self.driver.terminate()
        self.driver.wait(10)


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        with open("/proc/%s/cmdline" % entry) as c:
                            out.append((int(entry), c.read()))
            except (OSError, ValueError, IndexError):
                pass
    return out


def page_process(pid):
    return next((p for p, cmd in children(pid) if "WebKitWebProcess" in cmd), None)


def cut_outs(folder, inputs):
    """The files the run wrote into `folder` (all but `inputs`): their names and the time (as
    time.monotonic() reads) of the last write, which is when the back-end handled its last file.
    They are removed."""
    names, last = [], None
    offset = time.monotonic() - time.time()
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.name not in inputs:
                names.append(entry.name)
                mtime = entry.stat().st_mtime + offset
                last = mtime if last is None else max(last, mtime)
                os.unlink(entry.path)
    return names, last


def make_images(folder, count, broken):
    """`count` tiny PNGs of a few colours, or files named .png that are no images; their paths."""
    paths = []
    for i in range(count):
        path = os.path.join(folder, "%s %05d.png" % ("broken" if broken else "tiny", i))
        if broken:
            with open(path, "wb") as f:
                f.write(b"not an image %d\n" % i)
        else:
            colour = ((i * 37) % 256, (i * 91) % 256, (i * 53) % 256)
            Image.new("RGB", (12 + i % 5, 10 + i % 7), colour).save(path, compress_level=1)
        paths.append(path)
    return paths


def make_env(root, models):
    env = dict(os.environ)
    for key, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                     ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run")):
        os.makedirs(os.path.join(root, sub), mode=0o700)
        env[key] = os.path.join(root, sub)
    env.update(NO_AT_BRIDGE="1", GTK_USE_PORTAL="0", SPOTRA_MODEL_DIR=models, SPOTRA_CPU="1",
               SPOTRA_NO_SANDBOX="1")
    return env


# Clicks Cancel, when the page still shows it once it runs this: a WebDriver click that a page busy
# with the run gets to only after the run's end would hit Run batch, drawn in Cancel's place, and
# start the run again.
CLICK_CANCEL = """
const cancel = [...document.querySelectorAll('.batch button')].find(b => b.textContent.trim() === 'Cancel');
if (cancel) cancel.click();
return !!cancel;"""

PAGE_UP = "return document.readyState === 'complete' && !!document.querySelector('header .status');"

# Keeps the time (ms since the epoch) of the frame after the summary entered the page.
WATCH_SUMMARY = """
window.__bench = {summary: null};
const look = () => {
  if (window.__bench.summary === null && document.querySelector('.batch-summary'))
    requestAnimationFrame(() => { window.__bench.summary = Date.now(); });
};
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
return true;"""

# Scrolls the file list from its top to its end; done with the time (ms since the epoch) once its
# first and last rows are the first and last files and the summary shows.
ROWS_SHOWN = """
const [first, last] = [arguments[0], arguments[1]];
const frame = () => new Promise((r) => requestAnimationFrame(r));
const name = (el) => el ? el.querySelector('.name').textContent : null;
(async () => {
  for (;;) {
    const list = document.querySelector('.batch-list');
    if (list && document.querySelector('.batch-summary')) {
      list.scrollTop = 0;
      await frame(); await frame();
      const top = name(list.querySelector('.batch-file'));
      list.scrollTop = list.scrollHeight;
      await frame(); await frame();
      const rows = list.querySelectorAll('.batch-file');
      if (top === first && name(rows[rows.length - 1]) === last) return done(Date.now());
    }
    await frame();
  }
})();"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def one_start(app, models, paths, cancel_after, root):
    folder = os.path.dirname(paths[0])
    inputs = {os.path.basename(p) for p in paths}
    env = make_env(root, models)
    target = "127.0.0.1:%d" % free_port()
    log = open(os.path.join(root, "log.txt"), "w")
    program = subprocess.Popen([app, "--automation"], env=dict(env, WEBKIT_INSPECTOR_SERVER=target),
                               stdout=subprocess.DEVNULL, stderr=log)
    session = None
    try:
        wait_for(lambda: page_process(program.pid), "the page's process", 60)
        session = Session(env, target, log)
        wait_for(lambda: session.try_request("POST", "/session/%s/execute/sync" % session.id,
                                             {"script": PAGE_UP, "args": []}) is True, "the page", 60)
        wait_for(lambda: session.sync("return document.querySelector('header .status').textContent;")
                 == "Ready \u00b7 Cpu", "the engine", 120)
        check(session.click(".tabs button", "Batch"), "the Batch tab")
        session.sync("window.__spotraShellEmit('shell:drop', {kind: 'drop', paths: arguments[0]}); return true;",
                     paths)
        wait_for(lambda: session.sync("return document.querySelector('.batch-count').textContent;")
                 .startswith("%d " % len(paths)), "the queue", 60)
        field = session.sync("return document.querySelector('.batch input');")
        session.request("POST", "/session/%s/element/%s/value" % (session.id, field[ELEMENT]), {"text": PROMPT})
        session.sync(WATCH_SUMMARY)

        run_start = time.monotonic()
        check(session.click(".batch button", "Run batch"), "Run batch")
        answers = []
        cancel = click_took = None
        tried = False
        while True:
            if not tried and time.monotonic() - run_start >= cancel_after:
                tried = True
                asked = time.monotonic()
                clicked = session.sync(CLICK_CANCEL)
                click_took = time.monotonic() - asked
                answers.append(click_took)
                if clicked:
                    cancel = asked
            asked = time.monotonic()
            summary = session.sync("return document.querySelector('.batch-summary') ? 1 : 0;")
            answers.append(time.monotonic() - asked)
            if summary == 1:
                break
            time.sleep(0.02)
        shown = session.sync("return window.__bench.summary;") or time.time() * 1000
        shown = (shown / 1000 - time.time()) + time.monotonic()  # the page's clock to this one's
        text = session.sync("return document.querySelector('.batch-summary').textContent;")
        cancelled = text.startswith("Cancelled")
        written, stop = cut_outs(folder, inputs)
        handled = len({name.rsplit("_", 1)[0] for name in written})
        outcome = dict(answers=answers, cancelled=cancelled, click_took=click_took,
                       handled=handled if written else None, run_to_summary=shown - run_start,
                       cancel_to_stop=(stop - cancel) if cancelled and written else None,
                       stop_to_summary=(shown - stop) if written else None)

        # The page's process killed: the window loads the page again and replays the run to it.
        old = page_process(program.pid)
        session.close()
        session = None
        killed = time.monotonic()
        os.kill(old, signal.SIGKILL)
        wait_for(lambda: (page_process(program.pid) or old) != old, "a new page process", 60)
        session = Session(env, target, log)
        wait_for(lambda: session.try_request("POST", "/session/%s/execute/sync" % session.id,
                                             {"script": PAGE_UP, "args": []}) is True, "the page again", 120)
        attached = time.monotonic()
        check(session.click(".tabs button", "Batch"), "the Batch tab")
        clicked = time.monotonic()
        names = [os.path.basename(paths[0]), os.path.basename(paths[-1])]
        rows_at = session.script(ROWS_SHOWN, *names, timeout=600)
        rows_at = (rows_at / 1000 - time.time()) + time.monotonic()
        outcome.update(kill_to_attached=attached - killed, click_to_rows=rows_at - clicked,
                       kill_to_rows=rows_at - killed)
        return outcome
    finally:
        if session:
            session.close()
        program.terminate()
        try:
            program.wait(20)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
        log.close()


def ms(seconds):
    return "%.0f ms" % (seconds * 1000) if seconds is not None else "-"


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--",
                               sys.executable] + sys.argv)
    args = sys.argv[1:]
    models = os.path.join(os.path.abspath(args.pop(0)), "fp16")
    files, cancel_after, broken, programs = 10000, 5.0, False, []
    while args:
        arg = args.pop(0)
        if arg == "--files":
            files = int(args.pop(0))
        elif arg == "--broken":
            broken = True
        elif arg == "--cancel-after":
            cancel_after = float(args.pop(0))
        else:
            label, app = arg.split("=", 1)
            programs.append((label, os.path.abspath(app)))
    root = tempfile.mkdtemp(prefix="spotra_batch_window_bench_")
    try:
        images = os.path.join(root, "images")
        os.makedirs(images)
        paths = make_images(images, files, broken)
        rows = []
        for label, app in programs:
            start_root = os.path.join(root, label)
            os.makedirs(start_root)
            rows.append((label, one_start(app, models, paths, cancel_after, start_root)))
            shutil.rmtree(start_root, ignore_errors=True)
        print("Batch tab in the real window, %d %s, Cancel clicked %.0f s into the run; load average %.1f on %d cores"
              % (files, "unreadable files" if broken else "tiny images", cancel_after, os.getloadavg()[0],
                 os.cpu_count()))
        print()
        print("| build | page answer: max | p99 | median | calls | Cancel click answered | files handled "
              "| cancel to back-end stop | stop to summary shown | Run click to summary shown "
              "| kill to page answering | Batch tab click to rows shown | kill to rows shown |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for label, o in rows:
            a = o["answers"]
            print("| %s | %s | %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, ms(max(a)), ms(percentile(a, 99)), ms(statistics.median(a)), len(a), ms(o["click_took"]),
                "-" if o["handled"] is None else o["handled"],
                ms(o["cancel_to_stop"]) if o["cancelled"] else "not cancelled", ms(o["stop_to_summary"]),
                ms(o["run_to_summary"]), ms(o["kill_to_attached"]), ms(o["click_to_rows"]), ms(o["kill_to_rows"])))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
