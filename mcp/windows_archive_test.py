#!/usr/bin/env python3
"""Tests of the archive a Windows user copies (build-windows/spotra-mcp-<version>-windows-x64.zip).

  windows_archive_test.py imports ZIP --objdump OBJDUMP
      Every .exe and .dll in the archive may import only Windows system DLLs, the Microsoft Visual
      C++ runtime (which the README tells the user to have) and DLLs that the archive ships in the
      same folder. Wine brings its own copy of many other DLLs, so a program that runs under wine
      can still fail to start on a clean Windows machine: this reads the import tables instead.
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
import zipfile

# DLLs every Windows 10 x64 installation has in its system folder.
SYSTEM_DLLS = {
    'advapi32.dll', 'bcrypt.dll', 'cfgmgr32.dll', 'comctl32.dll', 'comdlg32.dll', 'crypt32.dll', 'd3d11.dll',
    'd3d12.dll', 'd3dcompiler_47.dll', 'dbghelp.dll', 'directml.dll', 'dwmapi.dll', 'dxcore.dll', 'dxgi.dll',
    'gdi32.dll', 'imm32.dll', 'iphlpapi.dll', 'kernel32.dll', 'kernelbase.dll', 'msvcrt.dll', 'mswsock.dll',
    'ncrypt.dll', 'ntdll.dll', 'ole32.dll', 'oleaut32.dll', 'powrprof.dll', 'psapi.dll', 'rpcrt4.dll',
    'secur32.dll', 'setupapi.dll', 'shell32.dll', 'shlwapi.dll', 'ucrtbase.dll', 'user32.dll', 'userenv.dll',
    'version.dll', 'winmm.dll', 'ws2_32.dll',
}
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
        for binary in binaries:
            imports = imported_dlls(args.objdump, os.path.join(folder, binary))
            assert imports, f'no import table read from {binary}'
            missing = unresolved(imports, shipped)
            print(f'  {binary}: {len(imports)} DLLs imported; not on Windows nor shipped: {", ".join(missing) or "none"}')
            failures += [f'{binary} imports {d}, which is neither a Windows system DLL, nor the Visual C++ runtime, '
                         f'nor shipped beside it' for d in missing]
        # The check itself can fail: without onnxruntime.dll beside it the server could not start.
        exe_imports = imported_dlls(args.objdump, os.path.join(folder, 'spotra-mcp.exe'))
        assert unresolved(exe_imports, shipped - {'onnxruntime.dll'}) == ['onnxruntime.dll'], exe_imports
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
    run = sub.add_parser('serve')
    run.add_argument('archive')
    for option in ('--wine', '--node', '--e2e', '--models'):
        run.add_argument(option, required=True)
    args = parser.parse_args()
    return check_imports(args) if args.mode == 'imports' else serve(args)


if __name__ == '__main__':
    sys.exit(main())
