"""Running vesk-emu from the Python tests: the build's paths and one run of
commands at the prompt."""
import os
import re
import subprocess

BUILD = os.environ.get('VESK_BUILD') or os.environ.get('BUILD') or 'build'
EMU = os.environ.get('VESK_EMU') or os.path.join(BUILD, 'bin', 'vesk-emu')
# The rescue prompt, or normal mode's "PARSER:vesk> ".
PROMPT = re.compile(r'(vesk rescue|\w+:vesk)> ')
ANSI = re.compile(r'\x1b\[[0-9;?]*[A-Za-z]')


def run(command, disks=(), extra=(), timeout=60):
    """Runs COMMAND (lines) at the first prompt of vesk-emu with DISKS (in
    order) and the options EXTRA; (exit status, what the commands printed)."""
    args = [EMU, '-q']
    for d in disks:
        args += ['--disk', d]
    args += list(extra) + ['-c', command]
    p = subprocess.run(args, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    if p.returncode < 0:
        raise AssertionError('vesk-emu died of signal %d running %r' % (-p.returncode, command))
    out = ANSI.sub('', p.stdout.decode('latin-1')).replace('\r', '')
    m = PROMPT.search(out)
    return p.returncode, out[m.end():] if m else out
