"""Shared by the filesystem tests: running tools and vesk-emu, and picking
the commands' own text out of what the simulator printed."""
import os
import random
import re
import shutil
import subprocess
import unittest

BUILD = os.environ.get('VESK_BUILD') or os.environ.get('BUILD') or 'build'
EMU = os.environ.get('VESK_EMU') or os.path.join(BUILD, 'bin', 'vesk-emu')
TOOL_ENV = dict(os.environ, MTOOLS_SKIP_CHECK='1', LC_ALL='C.UTF-8')
EMU_TIMEOUT = 60


def tool(*cmd, stdin=None, env=None):
    p = subprocess.run(cmd, input=stdin, capture_output=True, env=env or TOOL_ENV)
    if p.returncode != 0:
        raise RuntimeError('%s failed: %s' % (' '.join(cmd), p.stderr.decode(errors='replace')))
    return p.stdout


ANSI = re.compile(r'\x1b\[[0-9;?]*[A-Za-z]')
# The rescue prompt, or normal mode's "PARSER:vesk> ".
PROMPT = re.compile(r'(vesk rescue|\w+:vesk)> ')


def need_emu():
    if not os.path.exists(EMU):
        raise unittest.SkipTest('%s not built' % EMU)


def run_emu(args, command, timeout=EMU_TIMEOUT, encoding='latin-1'):
    """Runs `vesk-emu -q ARGS -c COMMAND`; (exit status, its output with
    "\r" dropped). A crash of the simulator fails the test."""
    p = subprocess.run([EMU, '-q'] + list(args) + ['-c', command], capture_output=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    if p.returncode < 0:
        raise AssertionError('vesk-emu died of signal %d running %r' % (-p.returncode, command))
    return p.returncode, p.stdout.decode(encoding, 'replace').replace('\r', '')


def disk_args(disks=(), cdroms=()):
    """Hard disks first (hd0, hd1, ...), then CD-ROMs (cd0, ...)."""
    return [a for d in disks for a in ('--disk', d)] + [a for c in cdroms for a in ('--cdrom', c)]


def vesk(disks, command, extra=()):
    """Runs COMMAND at the prompt of vesk-emu; returns (exit status, output)."""
    return run_emu(list(extra) + disk_args(disks), command)


def command_output(out):
    """The command's own text: what follows the start-up messages."""
    out = ANSI.sub('', out)
    m = PROMPT.search(out)
    return out[m.end():] if m else out


def read_file(path):
    with open(path, 'rb') as f:
        return f.read()


def rand_bytes(seed, n):
    return random.Random(seed).randbytes(n)


class EmuCase:
    """Mixin for unittest.TestCase: commands that must succeed or fail."""

    def run_ok(self, disk, command):
        rc, out = vesk([disk], command)
        body = command_output(out)
        self.assertEqual(rc, 0, 'command %r failed:\n%s' % (command[:200], out[-2000:]))
        self.assertNotIn('error:', body, command[:200])
        return body

    def run_error(self, disk, command, message=None):
        rc, out = vesk([disk], command)
        body = command_output(out)
        self.assertNotEqual(rc, 0, 'command %r succeeded:\n%s' % (command[:200], out[-2000:]))
        if message is not None:
            self.assertIn('error: ' + message, body)
        return body

    def crcs(self, disk, paths):
        """The crc of each "(hd0)PATH", in one run."""
        body = self.run_ok(disk, '\n'.join('crc "(hd0)%s"' % p for p in paths))
        return re.findall(r'^[0-9a-f]{8}$', body, re.M)


class ImageCopy:
    """A copy of image SRC at PATH, to change bytes in."""

    def __init__(self, src, path):
        self.path = path
        shutil.copyfile(src, path)

    def poke(self, offset, data):
        with open(self.path, 'r+b') as f:
            f.seek(offset)
            f.write(data)

    def peek(self, offset, n):
        with open(self.path, 'rb') as f:
            f.seek(offset)
            return f.read(n)
