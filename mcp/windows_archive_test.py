#!/usr/bin/env python3
"""Tests of the archive a Windows user copies (build-windows/spotra-mcp-<version>-windows-x64.zip).

  windows_archive_test.py imports ZIP --objdump OBJDUMP
      Every .exe and .dll in the archive may import only Windows system DLLs, the Microsoft Visual
      C++ runtime (which the README tells the user to have) and DLLs that the archive ships in the
      same folder. Wine brings its own copy of many other DLLs, so a program that runs under wine
      can still fail to start on a clean Windows machine: this reads the import tables instead.
      The delay-import tables too: a DLL named there is loaded by the file itself on first use,
      from the program's folder or else from Windows' own (onnxruntime.dll loads DirectML.dll so,
      and Windows' own DirectML.dll may be older than the one it was built with).
  windows_archive_test.py manifest ZIP
      spotra-mcp.exe carries an application manifest that Windows can read: it opts in to paths
      longer than 260 characters and names Windows 10 and 11 as supported.
  windows_archive_test.py readme ZIP --model-table HEADER --model-host URL
      README.txt lists exactly the archive's files, its example command is the path of
      spotra-mcp.exe in the folder "Extract All" makes, its JSON snippets parse and name that
      command, and its model files, sizes and addresses are the code's model file table
      (HEADER, MODEL_FILES) at the model host the desktop program downloads from.
  windows_archive_test.py serve ZIP --wine WINE --node NODE --e2e E2E_DIR --models MODELS
      Unpacks the archive where README.txt's example says, in a fresh wine prefix, and runs the MCP
      SDK client's model tests (find_objects and cut_out_object with the generated models) against
      spotra-mcp.exe there, started by README.txt's command, with nothing of the build beside it.
"""
import argparse
import json
import ntpath
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zipfile

from pe_image import RT_MANIFEST, PeImage

# DLLs every Windows 10 x64 installation has in its system folder.
SYSTEM_DLLS = {
    'advapi32.dll', 'bcrypt.dll', 'cfgmgr32.dll', 'comctl32.dll', 'comdlg32.dll', 'crypt32.dll', 'd3d11.dll',
    'd3d12.dll', 'd3dcompiler_47.dll', 'dbghelp.dll', 'dwmapi.dll', 'dxcore.dll', 'dxgi.dll',
    'gdi32.dll', 'imm32.dll', 'iphlpapi.dll', 'kernel32.dll', 'kernelbase.dll', 'msvcrt.dll', 'mswsock.dll',
    'ncrypt.dll', 'ntdll.dll', 'ole32.dll', 'oleaut32.dll', 'powrprof.dll', 'psapi.dll', 'rpcrt4.dll',
    'secur32.dll', 'setupapi.dll', 'shell32.dll', 'shlwapi.dll', 'ucrtbase.dll', 'user32.dll', 'userenv.dll',
    'version.dll', 'winmm.dll', 'ws2_32.dll',
}
# Not among them: DirectML.dll. Windows 10 has one of its own, but of its own version; the DLL that
# onnxruntime.dll was built with must be shipped beside it.
# The Microsoft Visual C++ 2015-2022 runtime (x64) that onnxruntime.dll needs: the README names it.
VC_RUNTIME_DLLS = {'msvcp140.dll', 'msvcp140_1.dll', 'vcruntime140.dll', 'vcruntime140_1.dll'}


def system_dll(name):
    # API sets ("api-ms-win-core-file-l1-1-0.dll") are resolved by the Windows loader itself.
    return name in SYSTEM_DLLS or name.startswith(('api-ms-win-', 'ext-ms-win-'))


def imported_dlls(objdump, binary):
    out = subprocess.run([objdump, '-p', binary], check=True, capture_output=True, text=True).stdout
    return sorted({m.group(1) for m in re.finditer(r'^\s*DLL Name: (\S+)\s*$', out, re.M)}, key=str.lower)


def unresolved(imports, shipped):
    """The DLLs among `imports` that Windows would not find for a program in the shipped folder."""
    return [d for d in imports if not (system_dll(d.lower()) or d.lower() in VC_RUNTIME_DLLS or d.lower() in shipped)]


def unpack(archive, into):
    with zipfile.ZipFile(archive) as z:
        z.extractall(into)
        names = z.namelist()
    folders = {n.split('/')[0] for n in names}
    assert folders == {'spotra-mcp'}, f'the archive must hold one folder spotra-mcp/, not {sorted(folders)}'
    return os.path.join(into, 'spotra-mcp')


def check_imports(args):
    with tempfile.TemporaryDirectory(prefix='spotra-archive-') as tmp:
        folder = unpack(args.archive, tmp)
        files = sorted(os.listdir(folder))
        print(f'{os.path.basename(args.archive)}: spotra-mcp/ holds {", ".join(files)}')
        shipped = {f.lower() for f in files}
        for expected in ('spotra-mcp.exe', 'onnxruntime.dll', 'readme.txt'):
            assert expected in shipped, f'{expected} missing from the archive'
        binaries = [f for f in files if f.lower().endswith(('.exe', '.dll'))]
        failures = []
        delay_loaded = set()
        for binary in binaries:
            path = os.path.join(folder, binary)
            imports = imported_dlls(args.objdump, path)
            assert imports, f'no import table read from {binary}'
            # The table reader that also reads the delay imports must agree with objdump.
            image = PeImage.read(path)
            assert sorted(set(image.imports()), key=str.lower) == imports, (binary, image.imports(), imports)
            delayed = image.delay_imports()
            delay_loaded |= {d.lower() for d in delayed}
            missing = unresolved(imports, shipped)
            missing_delayed = unresolved(delayed, shipped)
            print(f'  {binary}: {len(imports)} DLLs imported; delay-loaded: {", ".join(delayed) or "none"}; '
                  f'not on Windows nor shipped: {", ".join(missing + missing_delayed) or "none"}')
            failures += [f'{binary} imports {d}, which is neither a Windows system DLL, nor the Visual C++ runtime, '
                         f'nor shipped beside it' for d in missing]
            failures += [f'{binary} delay-loads {d}, which is neither a Windows system DLL, nor the Visual C++ '
                         f'runtime, nor shipped beside it' for d in missing_delayed]
        # onnxruntime.dll delay-loads DirectML.dll: the check must have seen that, and the shipped one.
        assert 'directml.dll' in delay_loaded, sorted(delay_loaded)
        assert 'directml.dll' in shipped, files
        assert unresolved(['DirectML.dll'], shipped - {'directml.dll'}) == ['DirectML.dll']
        # The check itself can fail: without onnxruntime.dll beside it the server could not start.
        exe_imports = imported_dlls(args.objdump, os.path.join(folder, 'spotra-mcp.exe'))
        assert unresolved(exe_imports, shipped - {'onnxruntime.dll'}) == ['onnxruntime.dll'], exe_imports
        for f in failures:
            print('FAIL:', f)
        return 1 if failures else 0


WINDOWS_SETTINGS = '{http://schemas.microsoft.com/SMI/2016/WindowsSettings}'
ASM_V1 = '{urn:schemas-microsoft-com:asm.v1}'
ASM_V3 = '{urn:schemas-microsoft-com:asm.v3}'
COMPATIBILITY = '{urn:schemas-microsoft-com:compatibility.v1}'
WINDOWS_10 = '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'  # supportedOS Id of Windows 10 and 11


def check_manifest(args):
    with tempfile.TemporaryDirectory(prefix='spotra-archive-') as tmp:
        exe = os.path.join(unpack(args.archive, tmp), 'spotra-mcp.exe')
        manifest = PeImage.read(exe).resource(RT_MANIFEST, 1)
    assert manifest is not None, 'spotra-mcp.exe has no manifest (resource type 24, id 1)'
    print(manifest.decode('utf-8'))
    root = ElementTree.fromstring(manifest)  # Windows refuses to start a program whose manifest is not XML
    assert root.tag == ASM_V1 + 'assembly' and root.get('manifestVersion') == '1.0', root.attrib
    aware = root.findall(f'./{ASM_V3}application/{ASM_V3}windowsSettings/{WINDOWS_SETTINGS}longPathAware')
    assert [a.text.strip() for a in aware] == ['true'], 'longPathAware is not true'
    systems = [e.get('Id') for e in root.findall(f'./{COMPATIBILITY}compatibility/{COMPATIBILITY}application/'
                                                 f'{COMPATIBILITY}supportedOS')]
    assert WINDOWS_10 in systems, systems
    levels = [e.get('level') for e in root.iter(ASM_V3 + 'requestedExecutionLevel')]
    assert levels == ['asInvoker'], levels
    print('longPathAware true; supported:', ', '.join(systems))
    return 0


def model_table(header):
    """MODEL_FILES of the code: (name, size) in download order, and MODEL_TOTAL_BYTES."""
    with open(header) as f:
        text = f.read()
    table = re.search(r'MODEL_FILES = \{\{(.*?)\}\};', text, re.S)
    assert table, f'no MODEL_FILES table in {header}'
    files = [(name, int(size)) for name, size in re.findall(r'\{"([^"]+)",\s*(\d+)\}', table.group(1))]
    total = int(re.search(r'MODEL_TOTAL_BYTES = (\d+);', text).group(1))
    assert len(files) == 7 and sum(size for _, size in files) == total, (files, total)
    return files, total


def readme_command(text):
    """The server's full path as README.txt gives it (the line after "full path is then:")."""
    m = re.search(r"full path is then:\r?\n\r?\n\s+(\S.*?)\r?\n", text)
    assert m, 'README.txt gives no full path of the server'
    return m.group(1)


def read_readme(folder):
    with open(os.path.join(folder, 'README.txt'), 'rb') as f:
        raw = f.read()
    text = raw.decode('utf-8')
    assert '\n' not in text.replace('\r\n', ''), 'README.txt must have Windows line ends throughout'
    return text.replace('\r\n', '\n')


def check_readme(args):
    files, total = model_table(args.model_table)
    with tempfile.TemporaryDirectory(prefix='spotra-archive-') as tmp:
        folder = unpack(args.archive, tmp)
        shipped = sorted(os.listdir(folder))
        text = read_readme(folder)
    failures = []

    def expect(condition, message):
        if not condition:
            failures.append(message)

    # The files it lists are the archive's, spelt as they are.
    listed = re.search(r'which holds:\n\n(.*?)\n\n', text, re.S)
    names = sorted(re.findall(r'^  (\S+\.(?:exe|dll|txt)) ', listed.group(1), re.M)) if listed else []
    expect(names == shipped, f'README.txt lists {names}, the archive holds {shipped}')

    # The command is spotra-mcp.exe inside the folder that unpacking makes, under the example folder.
    command = readme_command(text)
    top = os.path.basename(folder)
    expect(ntpath.isabs(command), f'the command {command!r} is not a full Windows path')
    expect(ntpath.basename(command) == 'spotra-mcp.exe' and ntpath.basename(ntpath.dirname(command)) == top,
           f'the command {command!r} is not {top}\\spotra-mcp.exe as the archive unpacks')
    parent = ntpath.dirname(ntpath.dirname(command))
    expect(f'give a folder, for example {parent}.' in text.replace('\n', ' '),
           f'the folder to unpack into is not the command\'s {parent}')
    expect(f'makes the folder {ntpath.dirname(command)},' in text, 'the folder made is not the command\'s')

    # Every JSON snippet parses and names that command; one names a model folder in "env".
    snippets = [json.loads(m) for m in re.findall(r'^    \{\n.*?^    \}$', text, re.S | re.M)]
    expect(len(snippets) == 2, f'{len(snippets)} JSON snippets, expected 2')
    for snippet in snippets:
        entry = snippet['mcpServers']['korvane-spotra']
        expect(entry['command'] == command, f'snippet command {entry["command"]!r} is not {command!r}')
        expect(set(entry) <= {'command', 'env'}, entry)
    envs = [s['mcpServers']['korvane-spotra'].get('env') for s in snippets]
    expect(any(e and ntpath.isabs(e.get('SPOTRA_MODEL_DIR', '')) for e in envs), f'no SPOTRA_MODEL_DIR example: {envs}')

    # The model files: names and sizes of the code's table, in its order, each with its address.
    base = args.model_host + '/models/sam3/'
    rows = re.findall(r'^  (\S+) +([\d,]+) bytes\n    (\S+)$', text, re.M)
    expect([(n, int(size.replace(',', ''))) for n, size, _ in rows] == files,
           f'README.txt lists the models {[(n, size) for n, size, _ in rows]}, the code {files}')
    for name, _, address in rows:
        expect(address == base + name, f'{name} is downloaded from {base + name}, not {address}')
    expect(f'{total:,} bytes' in text, f'the total {total:,} bytes is not named')
    expect('%LOCALAPPDATA%\\com.korvane.spotra\\models\\sam3\n' in text, 'the default model folder is not named')
    loop = re.search(r'^  for %f in \(([^)]*)\) do curl\.exe .* (\S+)%f$', text, re.M)
    expect(loop is not None and loop.group(1).split() == [n for n, _ in files] and loop.group(2) == base,
           'the download command does not fetch the table\'s files from the model host')

    print(f'README.txt: command {command}; {len(rows)} model files from {base}; lists {", ".join(names)}')
    for f in failures:
        print('FAIL:', f)
    return 1 if failures else 0


def serve(args):
    wine = args.wine
    wineserver = os.path.join(os.path.dirname(wine), 'wineserver')
    tmp = tempfile.mkdtemp(prefix='spotra-archive-')
    prefix = os.path.join(tmp, 'wineprefix')
    os.mkdir(prefix)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG='-all', WINEDLLOVERRIDES='mscoree,mshtml=')
    env.pop('WINEDLLPATH', None)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    keeper = None
    try:
        # Wine's service processes outlive the process that starts them: started here with their
        # streams on /dev/null, they do not hold the client's pipes open.
        subprocess.run([wineserver, '-p'], check=True, **quiet)
        subprocess.run([wine, 'wineboot', '--init'], check=True, **quiet)
        # The desktop process, kept alive by a console waiting on a pipe held here: started later by
        # a server, it would hold the client's pipes.
        subprocess.Popen([wine, 'explorer.exe', '/desktop'], **quiet)
        keeper = subprocess.Popen([wine, 'cmd.exe', '/c', 'pause'], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        # Where README.txt's example puts it: "Extract All" into the folder above the command's.
        with zipfile.ZipFile(args.archive) as z:
            command = readme_command(z.read('spotra-mcp/README.txt').decode('utf-8'))
        drive, below = ntpath.splitdrive(ntpath.dirname(ntpath.dirname(command)))
        assert drive.upper() == 'C:', command
        target = os.path.join(prefix, 'drive_c', *[p for p in below.split('\\') if p])
        os.makedirs(target, exist_ok=True)
        folder = unpack(args.archive, target)
        print(f'unpacked into {folder}: {", ".join(sorted(os.listdir(folder)))}')
        # The client passes on only a few variables: the launcher names the prefix, and a UTF-8
        # locale, without which wine reads a models folder outside ASCII as some other folder.
        launcher = os.path.join(tmp, 'spotra-mcp')
        with open(launcher, 'w') as f:
            f.write('#!/bin/sh\n'
                    f"LC_ALL=C.UTF-8 WINEPREFIX='{prefix}' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' "
                    f"exec '{wine}' '{command}' \"$@\"\n")
        os.chmod(launcher, 0o755)
        node_env = dict(env, SPOTRA_MCP_EXE=launcher, SPOTRA_TEST_MODELS=args.models, SPOTRA_MCP_SYSTEM='Windows')
        return subprocess.run([args.node, '--test', 'models.test.mjs'], cwd=args.e2e, env=node_env,
                              stdin=subprocess.DEVNULL).returncode
    finally:
        if keeper is not None:
            keeper.stdin.close()
        subprocess.run([wineserver, '-k'], **quiet)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest='mode', required=True)
    imports = sub.add_parser('imports')
    imports.add_argument('archive')
    imports.add_argument('--objdump', required=True)
    manifest = sub.add_parser('manifest')
    manifest.add_argument('archive')
    readme = sub.add_parser('readme')
    readme.add_argument('archive')
    readme.add_argument('--model-table', required=True)
    readme.add_argument('--model-host', required=True)
    run = sub.add_parser('serve')
    run.add_argument('archive')
    for option in ('--wine', '--node', '--e2e', '--models'):
        run.add_argument(option, required=True)
    args = parser.parse_args()
    modes = {'imports': check_imports, 'manifest': check_manifest, 'readme': check_readme, 'serve': serve}
    return modes[args.mode](args)


if __name__ == '__main__':
    sys.exit(main())
