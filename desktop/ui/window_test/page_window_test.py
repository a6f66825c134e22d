#!/usr/bin/env python3
"""The page's Batch tab, model setup screen and settings dialog in the real window under Xvfb.

Run by ctest on an X server of its own with its own session bus
(`desktop/testing/x_session.py -- dbus-run-session --`), one case per run, with the arguments of the
window tests (desktop/shell/window_test/window_test.py, whose session and helpers this reuses):
    page_window_test.py APP DRAG_SOURCE TEST_MODELS ARTEFACTS CASE
Cases:
  batch        two images queued through the native dialog, a folder chosen through it, a run with
               the generated test models; the cut-outs are read back from the folder.
  model_setup  the setup screen downloads stand-in model files (the test models padded to the
               listed sizes) from a local nginx through SPOTRA_MODEL_BASE_URL, pauses, resumes
               with a range request, and the engine becomes ready on the downloaded folder.
  two_downloads  a second copy of the program (its own session bus and runtime folder) and the
               same model folder: its download is refused at once while the first copy's runs;
               each file is fetched once and lies in place at its listed size.
  settings     Claude Desktop is connected and disconnected in a temporary roaming folder (the
               file read back each time), the snippet is copied, and the GPU choice is saved.
  long_text    at the smallest size, the engine's error quoting a model folder of over 5,000
               characters with a U+202E name in it: the footer keeps it inside, isolated and in
               the order of its characters, cut to its start and end; the link opener module loads
               under the real policy; names of 50,000 combining marks and of a megabyte dropped
               on the Batch tab show cut.
  repaint      texts changed in place (the footer on tab switches, batch rows and summary during
               a run with the generated test models and from a run's events, the settings
               dialog's message): after each change the window equals the same window drawn
               whole again (one pixel wider and back).
Screenshots go to ARTEFACTS."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops, ImageGrab

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../shell/window_test"))
import window_test as wt  # noqa: E402  (reads the same five arguments)

from window_test import ELEMENT, check, fail, make_env, run, wait_for  # noqa: E402

CASE = wt.CASE

# The seven model files with their listed sizes, in download order.
MODEL_FILES = [
    ("LICENSE", 7353),
    ("sam3_decoder_fp16.onnx", 1711384),
    ("sam3_decoder_fp16.onnx.data", 63904832),
    ("sam3_language_encoder_fp16.onnx", 1397678),
    ("sam3_language_encoder_fp16.onnx.data", 807589888),
    ("sam3_image_encoder_fp16.onnx", 2512627),
    ("sam3_image_encoder_fp16.onnx.data", 914158592),
]


# --- the page, through WebDriver -----------------------------------------------------------------

def element(session, css, text=None):
    """The first element matching `css` (and whose trimmed text is `text`, when given)."""
    found = session.sync("""
      const all = [...document.querySelectorAll(arguments[0])];
      return all.find(e => arguments[1] === null || e.textContent.trim() === arguments[1]) || null;""", css, text)
    check(found, "no element %s %r" % (css, text))
    return found[ELEMENT]


def click(session, css, text=None):
    print("click %s %s" % (css, text or ""))
    session.request("POST", "/session/%s/element/%s/click" % (session.id, element(session, css, text)), {})


def type_text(session, css, text):
    session.request("POST", "/session/%s/element/%s/value" % (session.id, element(session, css)), {"text": text})


def button(label):
    return ("button", label)


def text_of(session, css):
    return session.sync("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def wait_text(session, css, want, timeout=60):
    wait_for(lambda: text_of(session, css) == want, "%s to read %r (it reads %r)" % (css, want, text_of(session, css)),
             timeout)


def enabled(session, label):
    return session.sync("""
      const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]);
      return b ? !b.disabled : null;""", label)


def choose_in_native_dialog(title, path):
    """Types `path` into the open native file dialog named `title` and accepts it."""
    dialog = wait_for(lambda: run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title]).stdout.split(),
                      "the %s dialog" % title)[0]
    time.sleep(0.5)
    run(["xdotool", "windowfocus", "--sync", dialog])
    run(["xdotool", "key", "--window", dialog, "alt+Home"])  # out of the recent files, into a folder
    time.sleep(0.5)
    run(["xdotool", "key", "--window", dialog, "ctrl+l"])
    time.sleep(0.3)
    run(["xdotool", "type", "--window", dialog, "--delay", "5", path])
    time.sleep(0.3)
    run(["xdotool", "key", "--window", dialog, "Return"])

    def closed():
        return not run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title]).stdout.strip()
    wait_for(closed, "the %s dialog to close" % title)


def shot(name):
    wt.screenshot(name).crop((0, 0, 1100, 760)).save(os.path.join(wt.ARTEFACTS, name + ".png"))


# Every row of the Batch tab's file list, top to bottom, as [name, outcome text]. The list draws only
# the rows in sight (and some around them), so it is scrolled through; the names must differ.
LIST_ROWS = """
const list = document.querySelector('.batch-list');
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))));
(async () => {
  const seen = new Map();
  list.scrollTop = 0;
  await frames();
  for (;;) {
    for (const row of list.querySelectorAll('.batch-file')) {
      const name = row.querySelector('.name').textContent;
      seen.set(name, [name, (row.querySelector('.outcome') || {}).textContent || '']);
    }
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
    list.scrollTop += list.clientHeight;
    await frames();
  }
  done([...seen.values()]);
})();"""


def list_rows(session):
    return session.script(LIST_ROWS, timeout=300)


def wait_ready(session, timeout=90):
    wait_text(session, "header .status", "Ready · Cpu", timeout)


# --- cases ----------------------------------------------------------------------------------------

def case_batch(session, env, root):
    wt.wait_loaded(session)
    wait_ready(session)
    images = os.path.join(root, "in")
    out = os.path.join(root, "cut outs")
    os.makedirs(images)
    os.makedirs(out)
    first = os.path.join(images, "first picture.png")
    second = os.path.join(images, "second.jpg")
    Image.new("RGB", (64, 48), (30, 160, 90)).save(first)
    Image.new("RGB", (80, 60), (30, 160, 90)).save(second, quality=95)

    click(session, *button("Batch"))
    for path in (first, second, first):  # the third is already queued
        click(session, *button("Add images…"))
        choose_in_native_dialog("Open File", path)
    wait_text(session, ".batch-count", "2 image(s) — or drop files here")
    click(session, *button("Output folder…"))
    choose_in_native_dialog("Open Folder", out)
    wait_text(session, ".batch-out", out)
    check(enabled(session, "Run batch") is False, "Run batch waits for a prompt")
    type_text(session, ".batch input", "thing")
    wait_for(lambda: enabled(session, "Run batch"), "Run batch enabled")
    click(session, *button("Run batch"))
    summary = wait_for(lambda: text_of(session, ".batch-summary"), "the summary", timeout=120)
    rows = list_rows(session)
    shot("page_batch")
    print("batch rows %r, summary %r" % (rows, summary))
    check([r[0] for r in rows] == ["first picture.png", "second.jpg"], "rows %r" % (rows,))
    found = []
    for name, outcome in rows:
        check(outcome.endswith(" found"), "outcome of %s: %r" % (name, outcome))
        found.append(int(outcome.split()[0]))
    check(sum(found) > 0, "something found: %r" % (rows,))
    check(summary == "Done: %d cutout(s) from 2 image(s)." % sum(found), "summary %r" % summary)
    # The cut-outs in the chosen folder: "{stem}_{n}.png", RGBA, nothing else written.
    want = sorted(["first picture_%d.png" % n for n in range(1, found[0] + 1)] +
                  ["second_%d.png" % n for n in range(1, found[1] + 1)])
    check(sorted(os.listdir(out)) == want, "files %r, want %r" % (sorted(os.listdir(out)), want))
    for name in want:
        with Image.open(os.path.join(out, name)) as cut:
            limit = (64, 48) if name.startswith("first") else (80, 60)
            check(cut.mode == "RGBA" and 0 < cut.width <= limit[0] and 0 < cut.height <= limit[1],
                  "%s: %s %dx%d" % (name, cut.mode, cut.width, cut.height))
    check(sorted(os.listdir(images)) == ["first picture.png", "second.jpg"], "nothing written next to the images")


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def write_stand_in(models, name, size, folder):
    """The test model's file at exactly `size` bytes: a model file gains one unknown field (which a
    protobuf reader skips), a weights file trailing zeros (read only at the offsets the model
    names), the licence is plain text. Zeros are left as holes."""
    path = os.path.join(folder, name)
    source = os.path.join(models, name)
    if name == "LICENSE":
        data = (b"Stand-in licence for tests.\n" * 300)[:size]
    elif name.endswith(".onnx"):
        with open(source, "rb") as f:
            data = f.read()
        tag = varint((1000 << 3) | 2)  # field 1000, length-delimited
        rest = size - len(data) - len(tag)
        for k in range(1, 6):
            if len(varint(rest - k)) == k:
                data += tag + varint(rest - k)
                break
        else:
            fail("cannot pad " + name)
    else:
        with open(source, "rb") as f:
            data = f.read()
    with open(path, "wb") as f:
        f.write(data)
        f.truncate(size)
    check(os.path.getsize(path) == size, "stand-in size of " + name)


class Nginx:
    """Serves `www` on a free local port, each answer at most `rate` fast (nginx's limit_rate)."""

    def __init__(self, root, www, rate="150m"):
        self.dir = os.path.join(root, "nginx")
        os.makedirs(os.path.join(self.dir, "temp"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        d = self.dir
        with open(os.path.join(d, "nginx.conf"), "w") as conf:
            conf.write("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                       "error_log %s/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                       "  log_format ranges '$request_uri \"$http_range\" $status';\n"
                       "  access_log %s/access.log ranges;\n"
                       "  client_body_temp_path %s/temp/body;\n  proxy_temp_path %s/temp/proxy;\n"
                       "  fastcgi_temp_path %s/temp/fastcgi;\n  uwsgi_temp_path %s/temp/uwsgi;\n"
                       "  scgi_temp_path %s/temp/scgi;\n"
                       "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n    limit_rate %s;\n  }\n}\n"
                       % (d, d, d, d, d, d, d, d, self.port, www, rate))
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-p", d + "/", "-c", os.path.join(d, "nginx.conf"),
                                         "-e", os.path.join(d, "error.log")])

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_for(listening, "nginx", timeout=10)

    def access_lines(self):
        with open(os.path.join(self.dir, "access.log")) as f:
            return f.read().splitlines()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def case_model_setup(session, env, root):
    wt.wait_loaded(session)
    wait_for(lambda: session.sync("return !!document.querySelector('.setup');"), "the setup screen")
    wait_text(session, "header .status", "Model needed")
    wait_text(session, ".setup button", "Download model")
    shot("page_model_setup")

    click(session, *button("Download model"))
    # Pause inside the largest file but one (bytes 67 MB to 874 MB of the run), so that a partial
    # file is left for the resume's range request.
    wait_for(lambda: (session.sync("const b = document.querySelector('.setup progress'); return b ? b.value : 0;")
                      or 0) > 150e6, "progress", timeout=30)
    shot("page_model_setup_progress")
    progress_text = text_of(session, ".setup progress + .hint")
    check(progress_text.endswith(" of 1.79 GB"), "progress text %r" % progress_text)
    click(session, *button("Pause"))
    wait_text(session, ".setup button", "Resume download")
    wait_text(session, "footer", "Download paused — resume anytime.")
    click(session, *button("Resume download"))
    wait_text(session, "footer", "Model downloaded — starting the engine…", timeout=120)
    wait_ready(session)
    check(session.sync("return !document.querySelector('.setup') && !!document.querySelector('.stage .dropzone');"),
          "the dropzone after the download")
    shot("page_model_ready")


def downloading(session):
    return session.sync("return !!document.querySelector('.setup progress');")


def case_two_downloads(session, env, root):
    """A second copy of the program with a session bus and a runtime folder of its own (as when no
    single-instance guard can be had) and the same model folder: while the first downloads, the
    second's download is refused at once; the first completes, and then the second finds the
    folder complete without fetching anything."""
    wt.wait_loaded(session)
    wait_text(session, ".setup button", "Download model")
    run_dir = os.path.join(root, "run-second")
    os.makedirs(run_dir, mode=0o700)
    second_env = dict(env, XDG_RUNTIME_DIR=run_dir)
    wt.CASE = CASE + "-second"  # the second driver's log
    second = wt.Session(second_env, wrap=("dbus-run-session", "--"))
    try:
        wt.wait_loaded(second)
        wait_text(second, ".setup button", "Download model")

        click(session, *button("Download model"))
        wait_for(lambda: (session.sync("const b = document.querySelector('.setup progress'); return b ? b.value : 0;")
                          or 0) > 0, "progress in the first copy", timeout=30)
        click(second, *button("Download model"))
        footer = "return (document.querySelector('footer') || {}).textContent || '';"
        wait_for(lambda: "a download is already in progress" in second.sync(footer), "the second copy's refusal",
                 timeout=30)
        check(downloading(session), "the first copy stopped downloading before the second was answered")
        check(not downloading(second), "the second copy shows a download of its own")
        shot("page_two_downloads_refused")

        wait_text(session, "footer", "Model downloaded — starting the engine…", timeout=120)
        wait_ready(session)
        click(second, ".setup button")  # "Download model" or "Resume download": all files are there now
        wait_ready(second)
        shot("page_two_downloads_ready")
    finally:
        second.close()


def case_settings(session, env, root):
    wt.wait_loaded(session)
    claude = os.path.join(env["XDG_CONFIG_HOME"], "Claude")
    os.makedirs(claude)
    config = os.path.join(claude, "claude_desktop_config.json")
    with open(config, "w") as f:
        json.dump({"mcpServers": {"other": {"command": "/bin/other"}}, "theme": "dark"}, f)
    sidecar = os.path.join(os.path.dirname(wt.APP), "spotra-mcp")

    click(session, "header button[title=Settings]")
    wait_for(lambda: enabled(session, "Connect to Claude Desktop"), "Connect to Claude Desktop")
    click(session, ".mcp-details summary")
    snippet = text_of(session, ".mcp-snippet")
    check(json.loads(snippet) == {"mcpServers": {"korvane-spotra": {"command": sidecar}}}, "snippet %r" % snippet)
    shot("page_settings")

    click(session, *button("Connect to Claude Desktop"))
    wait_text(session, ".mcp-message", "Added. Restart Claude Desktop and the tools appear automatically.")
    wait_text(session, ".mcp-tag", "connected to Claude Desktop")
    with open(config) as f:
        written = json.load(f)
    check(written == {"mcpServers": {"other": {"command": "/bin/other"}, "korvane-spotra": {"command": sidecar}},
                      "theme": "dark"}, "configuration after connect: %r" % written)
    shot("page_settings_connected")

    click(session, *button("Disconnect"))
    wait_for(lambda: enabled(session, "Connect to Claude Desktop"), "the connectable form again")
    with open(config) as f:
        written = json.load(f)
    check(written == {"mcpServers": {"other": {"command": "/bin/other"}}, "theme": "dark"},
          "configuration after disconnect: %r" % written)

    if not session.sync("return document.querySelector('.mcp-details').open;"):
        click(session, ".mcp-details summary")
    click(session, *button("Copy config"))
    message = wait_for(lambda: text_of(session, ".mcp-message"), "the copy message")
    pasted = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True, timeout=15,
                            env=env).stdout
    print("copy config: %r; clipboard holds the snippet: %s" % (message, pasted == snippet))
    check(message in ("Copied.", "Copy failed. Select the snippet text and copy it manually."), "copy message")
    if message == "Copied.":
        check(pasted == snippet, "clipboard text %r" % pasted)

    # Untick the GPU and save: the settings file says "off" and the dialog closes.
    click(session, ".modal label.option")
    click(session, *button("Save"))
    wait_for(lambda: session.sync("return !document.querySelector('.modal');"), "the dialog to close")
    settings = os.path.join(env["XDG_CONFIG_HOME"], "com.korvane.spotra", "settings.json")
    with open(settings) as f:
        check(json.load(f).get("gpu") == "off", "settings.json")


# The footer's message as the page lays it out: whether anything overflows, its lines, its title,
# and the isolate holding the back-end's text with the on-screen left edge of each letter of "evil".
FOOTER_LAYOUT = """
const span = document.querySelector('footer > span'), bdi = span.querySelector('bdi');
const doc = document.scrollingElement, r = span.getBoundingClientRect(), s = getComputedStyle(bdi);
const node = bdi.firstChild, at = node.data.indexOf('evil'), order = [], first = document.createRange();
first.setStart(node, 0); first.setEnd(node, 1);
for (let i = 0; at >= 0 && i < 4; i++) {
  const range = document.createRange();
  range.setStart(node, at + i); range.setEnd(node, at + i + 1);
  order.push(range.getBoundingClientRect().left);
}
return {page_scrolls: doc.scrollWidth > innerWidth || doc.scrollHeight > innerHeight,
        inside: r.left >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5,
        overflows: span.scrollWidth > span.clientWidth + 1, cut: span.scrollHeight > span.clientHeight,
        lines: span.clientHeight / first.getBoundingClientRect().height, title: span.title,
        text: bdi.textContent, unicode_bidi: s.unicodeBidi, direction: s.direction, order: order,
        size: [innerWidth, innerHeight]};
"""


def case_long_text(session, env, root):
    wt.wait_loaded(session)
    wid = wt.window_id()
    run(["xdotool", "windowsize", "--sync", wid, "760", "540"])
    wait_for(lambda: session.sync("return innerWidth === 760 && innerHeight === 540;"), "the smallest size")
    message = "model file not found: %s/sam3_image_encoder.onnx" % env["SPOTRA_MODEL_DIR"]
    check(len(message) > 5000, "message length %d" % len(message))
    footer = "return (document.querySelector('footer > span') || {}).textContent || '';"
    try:
        wait_for(lambda: session.sync(footer).startswith("model file not found"), "the engine's error", timeout=60)
    except SystemExit:
        print("the footer reads %r" % session.sync(footer)[:300])
        raise
    time.sleep(0.5)
    layout = session.sync(FOOTER_LAYOUT)
    shown = message.replace("\u202e", "<U+202E>")
    print("footer: %r" % {k: v for k, v in layout.items() if k not in ("title", "text")})
    check(layout["size"] == [760, 540], "window size %r" % layout["size"])
    check(not layout["page_scrolls"], "the page scrolls")
    check(layout["inside"] and not layout["overflows"], "the message leaves the footer")
    check(layout["cut"] and layout["lines"] <= 3.2, "%s lines, cut: %s" % (layout["lines"], layout["cut"]))
    # The isolate shows the message's start and end around an ellipsis; the title holds all of it.
    cut = message[:600] + "\u2026" + message[-400:]
    check(layout["title"] == shown, "the whole text in the title")
    check(layout["text"] == cut.replace("\u202e", "<U+202E>"), "the cut text in the isolate")
    check((layout["unicode_bidi"], layout["direction"]) == ("isolate", "ltr"), "isolate %r" % layout)
    order = layout["order"]
    check(len(order) == 4 and all(a < b for a, b in zip(order, order[1:])), "'evil' reads %r" % order)
    wt.screenshot("page_long_text").crop((0, 0, 760, 540)).save(os.path.join(wt.ARTEFACTS, "page_long_text.png"))

    # Names that would take seconds to lay out whole: one letter under 50,000 combining marks, and
    # a name of a megabyte, dropped on the Batch tab as the shell delivers a drop. Each row shows
    # its name cut, the title keeps it whole, and the window answers at once.
    click(session, *button("Batch"))
    marks = os.path.join(root, "a" + "\u0301" * 50000 + ".png")
    huge = os.path.join(root, "b" * (1 << 20) + ".png")
    started = time.time()
    session.sync("window.__spotraShellEmit('shell:drop', {kind: 'drop', paths: arguments[0]}); return true;",
                 [marks, huge])
    rows = wait_for(lambda: session.sync("""const rows = [...document.querySelectorAll('.batch-file .name')];
      return rows.length === 2 && rows.map(r => [r.textContent.length, r.title.length]);"""), "the two rows")
    painted = time.time() - started
    print("two long names laid out and read back in %.2f s: %r" % (painted, rows))
    check(rows[0][0] <= 1001 and rows[1][0] <= 1001, "the names show cut: %r" % (rows,))
    check(rows[0][1] == len(marks) and rows[1][1] == len(huge), "the titles hold the whole names: %r" % (rows,))
    wt.screenshot("page_long_names").crop((0, 0, 760, 540)).save(os.path.join(wt.ARTEFACTS, "page_long_names.png"))

    # The link opener is its own script, loaded on demand from the program's protocol under the
    # policy the start page came with; the shell then refuses an address outside the link scope.
    opened = session.script("""
      import('/assets/opener.js').then(o => o.open_url(
          (cmd, args) => window.webkit.messageHandlers.spotra.postMessage({cmd, args}), 'mailto:a@b.c'))
        .then(v => done(['opened', v]), e => done(['refused', typeof e === 'string' ? e : e.message]));""")
    check(opened == ["refused", "Not allowed to open url mailto:a@b.c"], "the opener module: %r" % (opened,))


# --- texts changed in place, against the window drawn whole again ----------------------------------

TWO_FRAMES = "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"


def settled_window(session):
    """The window's picture once the page has drawn its last change: two animation frames, then
    screenshots until the picture has stayed the same for a while. The shell copies WebKit's
    drawing on its own tick, and an overlay scroll bar (the settings snippet's) shows for two
    seconds after a change of the layout, then fades out."""
    session.script(TWO_FRAMES)
    size = tuple(session.sync("return [innerWidth, innerHeight];"))
    last, since = None, time.time()
    deadline = since + 30
    while True:
        time.sleep(0.25)
        image = ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).crop((0, 0) + size).convert("RGB")
        if last is None or ImageChops.difference(image, last).getbbox() is not None:
            last, since = image, time.time()
        elif time.time() - since >= 2.5 or time.time() > deadline:
            return image


def redrawn_window(session):
    """The window's picture after WebKit has drawn the whole page again: one pixel wider and back."""
    wid = wt.window_id()
    width, height = session.sync("return [innerWidth, innerHeight];")
    for w in (width + 1, width):
        run(["xdotool", "windowsize", "--sync", wid, str(w), str(height)])
        wait_for(lambda: session.sync("return innerWidth;") == w, "the window %d pixels wide" % w)
        session.script(TWO_FRAMES)
    return settled_window(session)


def compare_with_redrawn(session, name, failures):
    """Records in `failures` when the window after the change `name` differs from the same window
    drawn whole again; both pictures and their difference go to ARTEFACTS."""
    session.sync("if (document.activeElement) document.activeElement.blur(); return true;")  # no caret
    drawn = settled_window(session)
    redrawn = redrawn_window(session)
    # A pixel differs when a channel does by more than rounding: the edges of rounded corners over
    # the dialog's see-through backdrop come out one level apart when drawn in other pieces.
    red, green, blue = ImageChops.difference(drawn, redrawn).split()
    difference = ImageChops.lighter(ImageChops.lighter(red, green), blue).point(lambda v: 255 if v > 16 else 0)
    changed = difference.getbbox()
    print("%s: %s" % (name, "as drawn whole" if changed is None else "differs in %r" % (changed,)))
    if changed is not None:
        stem = os.path.join(wt.ARTEFACTS, "page_repaint_" + name.replace(" ", "_"))
        drawn.save(stem + "_drawn.png")
        redrawn.save(stem + "_redrawn.png")
        difference.save(stem + "_difference.png")
        failures.append("%s: the window differs from the same window drawn whole in %r" % (name, changed))


def case_repaint(session, env, root):
    """Texts that change in place (the footer's hint on a tab switch, a batch row's outcome, the
    batch summary, the settings dialog's message) leave nothing of the text before."""
    wt.wait_loaded(session)
    wait_ready(session)
    failures = []

    def tab(label):
        def switch():
            click(session, ".tabs button", label)
            wait_for(lambda: session.sync("return document.querySelector('.tabs button.active').textContent;")
                     == label, "the %s tab" % label)
        return switch

    pictures = []
    for name, colour in (("first.png", (30, 160, 90)), ("second.png", (200, 40, 40))):
        path = os.path.join(root, name)
        Image.new("RGB", (64, 48), colour).save(path)
        pictures.append(path)
    broken = os.path.join(root, "broken.png")
    with open(broken, "wb") as f:
        f.write(b"not an image")

    def run_batch(paths, summary_part):
        def go():
            session.sync("window.__spotraShellEmit('shell:drop', {kind: 'drop', paths: arguments[0]}); return true;",
                         paths)
            wait_text(session, ".batch-count", "%d image(s) — or drop files here" % len(paths))
            if session.sync("return document.querySelector('.batch input').value;") == "":
                type_text(session, ".batch input", "thing")
            wait_for(lambda: enabled(session, "Run batch"), "Run batch enabled")
            click(session, *button("Run batch"))
            wait_for(lambda: summary_part in (text_of(session, ".batch-summary") or ""), "the summary", timeout=120)
        return go

    def emit(event, payload, css, want):
        """A run's event as the shell delivers it, then `css` reading `want`."""
        def go():
            session.sync("window.__spotraShellEmit(arguments[0], arguments[1]); return true;", event, payload)
            wait_text(session, css, want)
        return go

    claude = os.path.join(env["XDG_CONFIG_HOME"], "Claude")
    os.makedirs(claude)
    config = os.path.join(claude, "claude_desktop_config.json")
    with open(config, "w") as f:
        f.write("{}")

    def settings_message(action, want):
        def go():
            if action == "open":
                click(session, "header button[title=Settings]")
                wait_for(lambda: enabled(session, "Connect to Claude Desktop"), "Connect to Claude Desktop")
                click(session, *button("Connect to Claude Desktop"))
            elif action == "copy":
                if not session.sync("return document.querySelector('.mcp-details').open;"):
                    click(session, ".mcp-details summary")
                click(session, *button("Copy config"))
            else:  # the connect refused (the configuration is not an object), its error the message
                click(session, *button("Disconnect"))
                wait_for(lambda: enabled(session, "Connect to Claude Desktop"), "the connectable form again")
                with open(config, "w") as f:
                    f.write("[]")
                click(session, *button("Connect to Claude Desktop"))
            wait_for(lambda: (text_of(session, ".mcp-message") or "").startswith(want), "the message %r" % want)
        return go

    row = {"id": 1, "index": 0, "total": 2, "path": pictures[0]}
    failed = "could not open: PNG: end of stream"
    done = {"id": 1, "ok": True, "cancelled": False, "failed": 1, "files": 2}
    changes = [("%s tab %d" % (label.lower(), n), tab(label)) for n in (1, 2, 3) for label in ("Batch", "Find")]
    changes += [
        ("batch tab 4", tab("Batch")),
        ("batch run", run_batch(pictures, "Done: ")),
        ("batch run with a failing file", run_batch(pictures + [broken], "1 file(s) failed")),
        # From a run's events as the shell sends them: a row's count and the summary change in
        # boxes that keep their size.
        ("batch row taken up", emit("spotra:batch-progress", {**row, "found": 3}, ".batch-file .outcome", "3 found")),
        ("batch row count", emit("spotra:batch-progress", {**row, "found": 4}, ".batch-file .outcome", "4 found")),
        ("batch row error", emit("spotra:batch-progress", {**row, "index": 1, "path": pictures[1], "error": failed},
                                 ".batch-file:nth-child(2) .outcome", failed)),
        ("batch summary", emit("spotra:batch-done", {**done, "exported": 4}, ".batch-summary",
                               "Done: 4 cutout(s) from 2 image(s), 1 file(s) failed.")),
        ("batch summary count", emit("spotra:batch-done", {**done, "exported": 5}, ".batch-summary",
                                     "Done: 5 cutout(s) from 2 image(s), 1 file(s) failed.")),
        ("settings connected", settings_message("open", "Added.")),
        ("settings copied", settings_message("copy", "Cop")),  # "Copied." or "Copy failed. ..."
        ("settings refused", settings_message("refuse", "claude_desktop_config.json is not")),
    ]
    for name, change in changes:
        change()
        compare_with_redrawn(session, name, failures)
    check(not failures, "\n  ".join(["texts changed in place left traces:"] + failures))


def main():
    os.makedirs(wt.ARTEFACTS, exist_ok=True)
    root = tempfile.mkdtemp(prefix="spotra_page_window_")
    nginx = None
    try:
        fp16 = os.path.join(wt.TEST_MODELS, "fp16")
        if CASE == "batch":
            env = make_env(root, fp16)
        elif CASE in ("model_setup", "two_downloads"):
            env = make_env(root)
            del env["SPOTRA_MODEL_DIR"]  # the default folder, which the download fills
            env["SPOTRA_CPU"] = "1"
            www = os.path.join(root, "www", "models", "sam3")
            os.makedirs(www)
            for name, size in MODEL_FILES:
                write_stand_in(fp16, name, size, www)
            # Two copies need time to meet: the download takes about 20 s there.
            nginx = Nginx(root, os.path.join(root, "www"), "150m" if CASE == "model_setup" else "90m")
            env["SPOTRA_MODEL_BASE_URL"] = "http://127.0.0.1:%d/models/sam3" % nginx.port
        elif CASE == "settings":
            env = make_env(root)
        elif CASE == "repaint":
            env = make_env(root, fp16)
        elif CASE == "long_text":
            env = make_env(root)
            env["SPOTRA_MODEL_DIR"] = os.path.join(root, "\u202eevil", *(["nested-folder"] * 360))
            env["SPOTRA_CPU"] = "1"  # one load, one message
        else:
            fail("unknown case " + CASE)
        session = wt.Session(env)
        try:
            {"batch": case_batch, "model_setup": case_model_setup, "two_downloads": case_two_downloads,
             "settings": case_settings, "long_text": case_long_text, "repaint": case_repaint}[CASE](session, env, root)
        finally:
            session.close()
        if CASE in ("model_setup", "two_downloads"):
            # Every file in place at its listed size, no part file left; the download's lock file
            # stays, empty.
            folder = os.path.join(env["XDG_DATA_HOME"], "com.korvane.spotra", "models", "sam3")
            sizes = {name: os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder)}
            check(sizes.pop("download.lock", None) == 0, "the download's lock file")
            check(sizes == dict(MODEL_FILES), "downloaded files %r" % sizes)
        if CASE == "model_setup":
            ranges = [line for line in nginx.access_lines() if '"bytes=' in line]
            print("range requests: %r" % ranges)
            check(any(line.endswith(" 206") for line in ranges), "the resume used a range request")
        if CASE == "two_downloads":
            fetched = [line.split(" ")[0].rsplit("/", 1)[1] for line in nginx.access_lines()]
            check(fetched == [name for name, _ in MODEL_FILES], "each file fetched once, by one copy: %r" % fetched)
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("ok: " + CASE)


if __name__ == "__main__":
    main()
