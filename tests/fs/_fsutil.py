"""Shared helpers of the filesystem tests: running commands in vesk-emu on
disk images, and reading what `ls -l` and `crc` print."""
import os
import re
import shutil
import subprocess
import tempfile
import zlib

from _emu import ANSI, BUILD, EMU, PROMPT, command_output, disk_args, need_emu, rand_bytes, run_emu  # noqa: F401

TOOL_ENV = dict(os.environ, MTOOLS_SKIP_CHECK='1', LC_ALL='C.UTF-8',
                PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
EMU_TIMEOUT = 120
TOOL_TIMEOUT = 300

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
    return run_emu(list(extra) + disk_args(disks, cdroms) + ['--snapshot'], command,
                   timeout=EMU_TIMEOUT, encoding='utf-8')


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
