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
  windows_archive_test.py serve ZIP --wine WINE --node NODE --e2e E2E_DIR --models MODELS
      Unpacks the archive into C:\\Program Files of a fresh wine prefix and runs the MCP SDK
      client's model tests (find_objects and cut_out_object with the generated models) against
      spotra-mcp.exe there, started by its Windows path, with nothing of the build beside it.
"""
import argparse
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
        program_files = os.path.join(prefix, 'drive_c', 'Program Files')
        folder = unpack(args.archive, program_files)
        print(f'unpacked into {folder}: {", ".join(sorted(os.listdir(folder)))}')
        launcher = os.path.join(tmp, 'spotra-mcp')
        with open(launcher, 'w') as f:
            f.write('#!/bin/sh\n'
                    f"WINEPREFIX='{prefix}' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' "
                    f"exec '{wine}' 'C:\\Program Files\\spotra-mcp\\spotra-mcp.exe' \"$@\"\n")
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
    run = sub.add_parser('serve')
    run.add_argument('archive')
    for option in ('--wine', '--node', '--e2e', '--models'):
        run.add_argument(option, required=True)
    args = parser.parse_args()
    modes = {'imports': check_imports, 'manifest': check_manifest, 'serve': serve}
    return modes[args.mode](args)


if __name__ == '__main__':
    sys.exit(main())
