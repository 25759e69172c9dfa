"""Shared helpers of the filesystem tests: running commands in vesk-emu on
disk images, and reading what `ls -l` and `crc` print."""
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest
import zlib

BUILD = os.environ.get('VESK_BUILD') or os.environ.get('BUILD') or 'build'
EMU = os.environ.get('VESK_EMU') or os.path.join(BUILD, 'bin', 'vesk-emu')
TOOL_ENV = dict(os.environ, MTOOLS_SKIP_CHECK='1', LC_ALL='C.UTF-8',
                PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
EMU_TIMEOUT = 120
TOOL_TIMEOUT = 300

ANSI = re.compile(r'\x1b\[[0-9;?]*[A-Za-z]')
# The rescue prompt, or normal mode's "PARSER:vesk> ".
PROMPT = re.compile(r'(?:vesk rescue|\w+:vesk)> ')


def need_emu():
    if not os.path.exists(EMU):
        raise unittest.SkipTest('%s not built' % EMU)


class Scratch:
    """The temporary directory of one test module: its setup and cleanup
    serve as setUpModule and tearDownModule."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.dir = None

    def setup(self):
        need_emu()
        self.dir = tempfile.mkdtemp(prefix=self.prefix)

    def cleanup(self):
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


def tool(*cmd, stdin=None):
    p = subprocess.run(cmd, input=stdin, capture_output=True, env=TOOL_ENV, timeout=TOOL_TIMEOUT)
    if p.returncode != 0:
        raise RuntimeError('%s failed: %s' % (' '.join(cmd), p.stderr.decode(errors='replace')))
    return p.stdout


def vesk(command, disks=(), cdroms=(), extra=()):
    """Runs COMMAND at the prompt of vesk-emu; returns (exit status, output).
    Hard disks come first (hd0, hd1, ...), then CD-ROMs (cd0, ...)."""
    args = [EMU, '-q'] + list(extra)
    for d in disks:
        args += ['--disk', d]
    for c in cdroms:
        args += ['--cdrom', c]
    args += ['--snapshot', '-c', command]
    p = subprocess.run(args, capture_output=True, timeout=EMU_TIMEOUT, stdin=subprocess.DEVNULL)
    if p.returncode < 0:
        raise AssertionError('vesk-emu died of signal %d running %r' % (-p.returncode, command))
    out = p.stdout.decode('utf-8', 'replace').replace('\n\r', '\n').replace('\r\n', '\n')
    return p.returncode, out


def command_output(out):
    """The commands' own text: what follows the first prompt."""
    out = ANSI.sub('', out)
    m = PROMPT.search(out)
    return out[m.end():] if m else out


def rand_bytes(seed, n):
    return random.Random(seed).randbytes(n)


def crc(data):
    return '%08x' % zlib.crc32(data)


def crcs(body):
    """The checksums `crc` printed, in order."""
    return re.findall(r'^[0-9a-f]{8}$', body, re.M)


def ls_long(body, with_time=False):
    """{name: size or 'DIR'} from what `ls -l` printed; with WITH_TIME,
    {name: (size, time text)} (the time is None when none was shown)."""
    out = {}
    for line in body.splitlines():
        m = re.match(r'^(DIR|\d+) +(?:(\d{14}) )?(.+?)/?$', line)
        if not m:
            continue
        size = m.group(1) if m.group(1) == 'DIR' else int(m.group(1))
        out[m.group(3)] = (size, m.group(2)) if with_time else size
    return out
