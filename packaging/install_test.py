#!/usr/bin/env python3
"""The installed program, run from its install tree with the build and source folders out of reach.

Run by ctest on an X server of its own with its own session bus
(`desktop/testing/x_session.py -- dbus-run-session --`):
    install_test.py BUILD SOURCE TEST_MODELS ARTEFACTS CASE
Cases:
  tree     `cmake --install` with DESTDIR into a temporary folder, prefix /usr/local.
  package  the Debian package made by cpack (into BUILD/packaging/test-package): its fields and
           file list read with dpkg-deb, lintian run on it. No window; needs no display.
  deb      that package's contents extracted with dpkg-deb into a temporary folder.
Then, for tree and deb, on that tree: the layout, the desktop entry (desktop-file-validate) and the icons, the
programs' RUNPATH, and in a mount namespace (bwrap) where the build and source folders are empty:
ldd of both programs, spotra-mcp answering find_objects with the generated models, and the window
started through the command on the PATH, its engine error naming the default model folder and the
settings dialog's snippet naming the installed spotra-mcp.
(TEST_MODELS, ARTEFACTS and CASE stand where the window tests' helpers read them.)"""
import configparser
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

BUILD, SOURCE = (os.path.realpath(p) for p in sys.argv[1:3])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../desktop/shell/window_test"))
import window_test as wt  # noqa: E402

from window_test import check, fail, make_env, run, wait_for  # noqa: E402

CASE = wt.CASE
IDENTIFIER = "com.korvane.spotra"
PROGRAM_DIR = "lib/korvane-spotra"
COMMAND = "korvane-spotra"
PACKAGE = "spotra-desktop-app"
VERSION = "0.2.0"
DEB = "%s_%s_amd64.deb" % (PACKAGE, VERSION)
# Where the case `package` leaves the package for the case `deb`.
PACKAGES = os.path.join(BUILD, "packaging", "test-package")

# Every file of the install tree below the prefix (links end in " -> target").
LAYOUT = sorted([
    "bin/korvane-spotra -> ../lib/korvane-spotra/spotra_desktop_app",
    "lib/korvane-spotra/libonnxruntime.so.1",
    "lib/korvane-spotra/spotra-mcp",
    "lib/korvane-spotra/spotra_desktop_app",
    "share/applications/com.korvane.spotra.desktop",
    "share/doc/spotra-desktop-app/changelog.gz",
    "share/doc/spotra-desktop-app/copyright",
    "share/icons/hicolor/128x128/apps/com.korvane.spotra.png",
    "share/icons/hicolor/128x128@2/apps/com.korvane.spotra.png",
    "share/icons/hicolor/32x32/apps/com.korvane.spotra.png",
    "share/man/man1/korvane-spotra.1.gz",
])
ICON_SIZES = {"32x32": 32, "128x128": 128, "128x128@2": 256}
# lintian's findings that stay: CPack calls ldconfig from postinst and postrm for any library
# below usr/lib/*/, though ldconfig never reads the program folder.
LINTIAN_ACCEPTED = ["maintscript-calls-ldconfig"]


def command(args, **kw):
    """Runs args; fails the test with its output when it fails."""
    done = subprocess.run(args, capture_output=True, text=True, timeout=kw.pop("timeout", 120), **kw)
    if done.returncode != 0:
        fail("%s exited %d:\n%s%s" % (" ".join(args), done.returncode, done.stdout, done.stderr))
    return done.stdout


def hidden():
    """The command prefix that runs a program with the build and source folders empty."""
    wrap = ["bwrap", "--dev-bind", "/", "/"]
    for folder in sorted({BUILD, SOURCE}, key=len):
        if not any(folder != other and folder.startswith(other + os.sep) for other in (BUILD, SOURCE)):
            wrap += ["--tmpfs", folder]
    return wrap + ["--"]


def tree_files(prefix):
    found = []
    for folder, _, files in os.walk(prefix):
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, prefix)
            found.append(rel + " -> " + os.readlink(path) if os.path.islink(path) else rel)
    return sorted(found)


def check_layout(prefix):
    check(tree_files(prefix) == LAYOUT, "install tree:\n  " + "\n  ".join(tree_files(prefix)))
    program = os.path.join(prefix, PROGRAM_DIR, "spotra_desktop_app")
    check(os.path.realpath(os.path.join(prefix, "bin", COMMAND)) == os.path.realpath(program), "the command's link")

    entry_path = os.path.join(prefix, "share/applications", IDENTIFIER + ".desktop")
    command(["desktop-file-validate", entry_path])
    entry = configparser.RawConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(entry_path, encoding="utf-8")
    fields = dict(entry["Desktop Entry"])
    want = {"Type": "Application", "Name": "Korvane Spotra", "Exec": COMMAND, "Icon": IDENTIFIER,
            "Terminal": "false", "StartupWMClass": IDENTIFIER}
    check({k: fields.get(k) for k in want} == want, "desktop entry %r" % fields)
    check(not any(code in fields["Exec"] for code in ("%f", "%F", "%u", "%U")), "no file arguments")
    for folder, size in ICON_SIZES.items():
        with Image.open(os.path.join(prefix, "share/icons/hicolor", folder, "apps", IDENTIFIER + ".png")) as icon:
            check(icon.size == (size, size) and icon.format == "PNG", "icon %s is %r" % (folder, icon.size))

    for name in ("spotra_desktop_app", "spotra-mcp"):
        dynamic = command(["readelf", "-d", os.path.join(prefix, PROGRAM_DIR, name)])
        paths = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "PATH)" in line]
        check(paths == ["$ORIGIN"], "%s RUNPATH %r" % (name, paths))


def check_hidden_folders():
    for folder in (BUILD, SOURCE):
        inside = subprocess.run(hidden() + ["find", folder, "-mindepth", "1"], capture_output=True, text=True,
                                timeout=30).stdout
        check(inside == "", "%s is out of reach: %r" % (folder, inside[:200]))
    check(os.path.exists(os.path.join(BUILD, "CMakeCache.txt")), "the build folder outside")


def check_ldd(prefix):
    folder = os.path.join(prefix, PROGRAM_DIR)
    for name in ("spotra_desktop_app", "spotra-mcp"):
        out = command(hidden() + ["ldd", os.path.join(folder, name)])
        check("not found" not in out, "%s: a library is missing:\n%s" % (name, out))
        check(BUILD not in out and SOURCE not in out, "%s reaches into the build:\n%s" % (name, out))
        runtime = [line.split("=>")[1].split("(")[0].strip() for line in out.splitlines() if "libonnxruntime" in line]
        check(runtime == [os.path.join(folder, "libonnxruntime.so.1")], "%s: ONNX Runtime from %r" % (name, runtime))


def check_mcp(prefix, root):
    models = os.path.join(root, "models")
    shutil.copytree(os.path.join(wt.TEST_MODELS, "fp16"), models)
    image = os.path.join(root, "street.png")
    Image.new("RGB", (64, 48), (200, 100, 50)).save(image)
    lines = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "find_objects", "arguments": {"path": image, "object": "red car"}}},
    ]
    env = {"PATH": "/usr/bin:/bin", "HOME": root, "SPOTRA_MODEL_DIR": models}
    done = subprocess.run(hidden() + [os.path.join(prefix, PROGRAM_DIR, "spotra-mcp")], env=env, timeout=120,
                          input="".join(json.dumps(line) + "\n" for line in lines), capture_output=True, text=True)
    check(done.returncode == 0, "spotra-mcp exited %d: %s" % (done.returncode, done.stderr))
    replies = {r["id"]: r for r in map(json.loads, done.stdout.splitlines())}
    result = replies[2]["result"]
    want = ("Found 1 instance(s) of 'red car':\n#1: score 0.57, bounding box px [left 16, top 12, right 48, bottom 36]\n"
            "Image size: 64x48")
    check(result["isError"] is False and result["content"][0]["text"] == want, "find_objects answered %r" % result)
    check(done.stderr.startswith("[spotra-mcp] models %s (" % models), "log line %r" % done.stderr)
    print("spotra-mcp: " + result["content"][0]["text"].splitlines()[1])


def check_window(prefix, root):
    env = make_env(os.path.join(root, "user"))
    del env["SPOTRA_MODEL_DIR"]  # the default folder, which holds nothing
    env["SPOTRA_CPU"] = "1"
    session = wt.Session(env, binary=os.path.join(prefix, "bin", COMMAND), wrap=hidden())
    try:
        wt.wait_loaded(session)
        wid = wt.window_id()
        wm_class = run(["xprop", "-id", wid, "WM_CLASS"]).stdout
        check('"%s"' % IDENTIFIER in wm_class, "window class " + wm_class)
        # Without models the engine's error names the default folder, the one the download fills,
        # though the tree the program is installed in has models in its development folder.
        status = wait_for(lambda: (lambda s: s if s[1]["state"] != "loading" else None)(wt.call(session, "get_status")),
                          "the engine's load", timeout=60)[1]
        check(status["state"] == "error", "engine status %r" % status)
        default = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER, "models", "sam3")
        missing = "model file not found: " + os.path.join(default, "sam3_image_encoder.onnx")
        check(status["message"] == "GPU load failed (%s); CPU also failed: %s" % (missing, missing) or
              status["message"] == missing, "engine error %r" % status["message"])

        # The settings dialog's snippet names the installed server.
        session.request("POST", "/session/%s/element/%s/click" % (
            session.id, wt.element(session, "header button[title=Settings]")), {})
        wait_for(lambda: session.sync("return !!document.querySelector('.mcp-details summary');"), "the dialog")
        session.request("POST", "/session/%s/element/%s/click" % (
            session.id, wt.element(session, ".mcp-details summary")), {})
        snippet = wait_for(lambda: session.sync(
            "const e = document.querySelector('.mcp-snippet'); return e ? e.textContent : null;"), "the snippet")
        sidecar = os.path.join(prefix, PROGRAM_DIR, "spotra-mcp")
        check(json.loads(snippet) == {"mcpServers": {"korvane-spotra": {"command": sidecar}}}, "snippet %r" % snippet)
        wt.screenshot("install_%s_settings" % CASE)
        print("snippet names " + sidecar)
    finally:
        session.close()


@contextlib.contextmanager
def manifest_kept():
    """Every install of the build (cpack's too) rewrites its list of installed files, which may list
    a real install that the README removes by it: it is put back as it was."""
    manifest = os.path.join(BUILD, "install_manifest.txt")
    kept = open(manifest, "rb").read() if os.path.exists(manifest) else None
    try:
        yield
    finally:
        if kept is not None:
            with open(manifest, "wb") as f:
                f.write(kept)
        elif os.path.exists(manifest):
            os.remove(manifest)


def install_tree(root):
    stage = os.path.join(root, "stage")
    with manifest_kept():
        command(["cmake", "--install", BUILD, "--prefix", "/usr/local"], env=dict(os.environ, DESTDIR=stage))
    return os.path.join(stage, "usr/local")


def make_package():
    """Builds the package into PACKAGES, reads its fields and contents, and runs lintian on it."""
    shutil.rmtree(PACKAGES, ignore_errors=True)
    with manifest_kept():
        command(["cpack", "-G", "DEB", "-B", PACKAGES, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                timeout=600)
    shutil.rmtree(os.path.join(PACKAGES, "_CPack_Packages"), ignore_errors=True)
    deb = os.path.join(PACKAGES, DEB)
    check(os.path.isfile(deb), "no %s in %r" % (deb, os.listdir(PACKAGES)))

    fields = {name: command(["dpkg-deb", "--field", deb, name]).strip()
              for name in ("Package", "Version", "Architecture", "Depends", "Description")}
    check(fields["Package"] == PACKAGE and fields["Version"] == VERSION, "fields %r" % fields)
    check(fields["Description"].splitlines()[0] == "Korvane Spotra \u2014 local object segmentation for Linux",
          "description %r" % fields["Description"])
    depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
    for need in ("libc6", "libstdc++6", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4"):
        check(need in depends, "Depends lacks %s: %s" % (need, fields["Depends"]))
    check(not [d for d in depends if "onnxruntime" in d], "Depends names ONNX Runtime: " + fields["Depends"])

    listed = []
    for line in command(["dpkg-deb", "--contents", deb]).splitlines():
        mode, path = line.split()[0], line.split(None, 5)[5]
        if mode[0] != "d":
            listed.append(path[len("./usr/"):])
    check(sorted(listed) == LAYOUT, "package contents:\n  " + "\n  ".join(sorted(listed)))

    # lintian leaves a cache file of its own in the temporary folder: it gets one that goes.
    scratch = tempfile.mkdtemp(prefix="spotra_lintian_")
    try:
        lintian = subprocess.run(["lintian", "--fail-on", "error,warning", "--suppress-tags",
                                  ",".join(LINTIAN_ACCEPTED), deb], capture_output=True, text=True, timeout=600,
                                 env=dict(os.environ, TMPDIR=scratch))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("lintian:\n" + lintian.stdout)
    check(lintian.returncode == 0, "lintian found errors or warnings:\n" + lintian.stdout + lintian.stderr)


def install_deb(root):
    deb = os.path.join(PACKAGES, DEB)
    check(os.path.isfile(deb), "no package %s (made by the case `package`)" % deb)
    extracted = os.path.join(root, "extracted")
    command(["dpkg-deb", "--extract", deb, extracted])
    return os.path.join(extracted, "usr")


def make_project_tree(root):
    """Makes `root`, where the program is installed, look like a project tree with models in its
    development folder: an installed program must not use them."""
    open(os.path.join(root, "CMakeLists.txt"), "w").close()
    os.makedirs(os.path.join(root, "engine"))
    shutil.copytree(os.path.join(wt.TEST_MODELS, "fp16"), os.path.join(root, "spike", "sam3-onnx", "models"))


def main():
    os.makedirs(wt.ARTEFACTS, exist_ok=True)
    if CASE == "package":
        make_package()
        print("ok: package " + DEB)
        return
    root = tempfile.mkdtemp(prefix="spotra_install_")
    try:
        make_project_tree(root)
        prefix = {"tree": install_tree, "deb": install_deb}[CASE](root)
        check_layout(prefix)
        check_hidden_folders()
        check_ldd(prefix)
        check_mcp(prefix, root)
        check_window(prefix, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok: install " + CASE)


if __name__ == "__main__":
    main()
