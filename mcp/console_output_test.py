#!/usr/bin/env python3
"""spotra-mcp.exe in a console, under wine: requests typed into the console, answers read off it.

  console_output_test.py --wine WINE --exe SPOTRA_MCP_EXE --models MODELS

Wine makes a console of a terminal: started with its standard streams on a pseudo-terminal, the
server's input and output are a console, which wine shows on the terminal as UTF-8 text. The
server must write its answers there as Unicode text: written as UTF-8 bytes, the console took them
in its OEM code page and showed the id "é猫😀" as "├⌐τî½≡ƒÿÇ". Wine's console shows a character
outside the Basic Multilingual Plane as two U+FFFD (it does so with typed input too), so the emoji
may arrive either way; everything else must arrive as it was sent. The same input over a pipe gives
the answers' UTF-8 bytes unchanged. The server's log line on standard error, in the same console,
names its models folder (a copy of MODELS in a folder named outside ASCII) as it is named: written
as UTF-8 bytes, "\u00c5" showed as "\u251c\u00e0". WINEPREFIX names the wine prefix to use.
"""
import argparse
import fcntl
import json
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

ID = 'caf\u00e9 \u732b \u0416 \U0001F600'
REQUESTS = [
    '{"id":"%s","jsonrpc":"2.0","method":"ping"}' % ID,
    '{"id":2,"jsonrpc":"2.0","method":"ping"}',
]
ANSWERS = [
    '{"id":"%s","jsonrpc":"2.0","result":{}}' % ID,
    '{"id":2,"jsonrpc":"2.0","result":{}}',
]
# How wine's console shows the answers: the same, or with the emoji as two U+FFFD.
SHOWN = [{a, a.replace('\U0001F600', '\ufffd\ufffd')} for a in ANSWERS]
CONTROL = re.compile(r'\x1b\[[0-9;?]*[A-Za-z]')
TIMEOUT = 60


def wine_env():
    return dict(os.environ, WINEDEBUG='-all', LANG='C.UTF-8', LC_ALL='C.UTF-8')


def write_bmp(path, width, height, rgb):
    """A 24-bit BMP of one colour."""
    row = (width * 3 + 3) // 4 * 4
    header = b'BM' + struct.pack('<IHHI', 54 + row * height, 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, row * height, 0, 0, 0, 0)
    pixels = (bytes(reversed(rgb)) * width + bytes(row - width * 3)) * height
    with open(path, 'wb') as f:
        f.write(header + info + pixels)


def run_in_console(args, requests, env):
    """The lines the console shows (standard output and standard error) while the server answers
    `requests` typed into it."""
    master, slave = pty.openpty()
    # Raw from the start: the terminal neither echoes nor turns the typed carriage returns into
    # line feeds before wine's console takes it over; wide enough that no answer wraps.
    tty.setraw(slave)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 50, 300, 0, 0))
    server = subprocess.Popen([args.wine, args.exe], stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
    os.close(slave)
    typed = ''.join(r + '\r' for r in requests)
    os.write(master, typed.encode('utf-8'))
    shown = b''
    deadline = time.monotonic() + TIMEOUT
    ended = False
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], deadline - time.monotonic())
            if not ready:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the server and wine's console are gone
                break
            if not chunk:
                break
            shown += chunk
            if not ended and shown.count(b'"result"') == len(requests):
                os.write(master, b'\x1a\r')  # Ctrl-Z on a line of its own ends the input
                ended = True
        try:
            status = server.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            status = 'none: still running at the end of the test'
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        os.close(master)
    text = CONTROL.sub('', shown.decode('utf-8', 'replace'))
    lines = [line.strip('\r') for line in text.split('\n')]
    return [line for line in lines if line], status


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--wine', required=True)
    parser.add_argument('--exe', required=True)
    parser.add_argument('--models', required=True)
    args = parser.parse_args()
    failures = []

    with tempfile.TemporaryDirectory(prefix='spotra-console-') as tmp:
        models = os.path.join(tmp, 'mod\u00e8les \u00c5sa \u732b')
        shutil.copytree(args.models, models)
        image = os.path.join(tmp, 'street.bmp')
        write_bmp(image, 64, 48, (200, 100, 50))
        call = json.dumps({'id': 3, 'jsonrpc': '2.0', 'method': 'tools/call',
                           'params': {'name': 'find_objects', 'arguments': {'path': image, 'object': 'red car'}}})
        lines, status = run_in_console(args, REQUESTS + [call], dict(wine_env(), SPOTRA_MODEL_DIR=models))
    print('console shows:')
    for line in lines:
        print('  ' + line)
    answers = [line for line in lines if '"result"' in line]
    found = answers[2] if len(answers) == 3 else ''
    if len(answers) != 3 or any(a not in options for a, options in zip(answers, SHOWN)) or 'score 0.57' not in found:
        failures.append(f'the console shows the answers {answers}, not {ANSWERS} and a find_objects answer')
    log = f'[spotra-mcp] models {models} (Cpu, Fp16)'
    if log not in lines:
        failures.append(f'the console does not show the log line {log!r}')
    if status != 0:
        failures.append(f'the server ended with status {status} after Ctrl-Z')

    piped = subprocess.run([args.wine, args.exe], input=''.join(r + '\n' for r in REQUESTS).encode('utf-8'),
                           capture_output=True, env=wine_env(), timeout=TIMEOUT)
    expected = ''.join(a + '\n' for a in ANSWERS).encode('utf-8')
    if piped.stdout != expected:
        failures.append(f'over a pipe the answers are {piped.stdout!r}, not {expected!r}')

    for f in failures:
        print('FAIL:', f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
