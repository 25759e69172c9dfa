"""Shared pieces of the filesystem tests: running commands in vesk-emu, a
test tree of edge-case files written to a host directory, and checks that
compare what vesk reads (crc, ls -l) with what went into the tree.
"""
import os
import re
import shutil
import subprocess
import tempfile
import zlib

from _emu import BUILD, EMU, command_output, disk_args, need_emu, rand_bytes, read_file, run_emu  # noqa: F401

EMU_TIMEOUT = 120


class Scratch:
    """A test module's temporary directory: setup and teardown serve as
    setUpModule and tearDownModule; calling it joins a name to the path."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.path = None

    def setup(self):
        need_emu()
        self.path = tempfile.mkdtemp(prefix=self.prefix)

    def teardown(self):
        if self.path:
            shutil.rmtree(self.path, ignore_errors=True)

    def __call__(self, *names):
        return os.path.join(self.path, *names)


def tool(*cmd, stdin=None, env=None):
    p = subprocess.run(cmd, input=stdin, capture_output=True, env=env)
    if p.returncode != 0:
        raise RuntimeError('%s failed: %s' % (' '.join(cmd), p.stderr.decode(errors='replace')))
    return p.stdout


def xorriso_hfsplus(src, out):
    """Writes to OUT the HFS+ volume of an `xorriso -hfsplus` image of the
    directory SRC, cut out at the start and size its Apple partition map
    gives (there is no Apple map driver). Returns OUT."""
    iso = out + '.iso'
    tool('xorriso', '-as', 'mkisofs', '-hfsplus', '-R', '-o', iso, src)
    report = tool('xorriso', '-indev', iso, '-report_system_area', 'plain').decode()
    types = dict(re.findall(r'APM partition type : +(\d+) +(\S+)', report))
    spans = {n: (int(a), int(b)) for n, a, b in
             re.findall(r'APM start and size : +(\d+) +(\d+) +(\d+)', report)}
    block = int(re.search(r'APM block size +: +(\d+)', report).group(1))
    (num,) = [n for n, t in types.items() if t == 'Apple_HFS']
    start, count = spans[num]
    with open(iso, 'rb') as f, open(out, 'wb') as o:
        f.seek(start * block)
        o.write(f.read(count * block))
    os.unlink(iso)
    return out


def vesk(disks, command):
    """Runs COMMAND (lines) in vesk-emu; (exit status, the commands' output)."""
    rc, out = run_emu(disk_args(disks), command, timeout=EMU_TIMEOUT, encoding='utf-8')
    return rc, command_output(out)


def shown(name):
    """NAME as the console prints it: every character beyond ASCII as "?"."""
    return ''.join(c if ord(c) < 128 else '?' for c in name)


class Tree:
    """Files (path -> bytes), directories and symbolic links (path -> target)
    under '/', written to a host directory with write()."""

    def __init__(self):
        self.files = {}
        self.dirs = {'/'}
        self.links = {}

    def _parents(self, path):
        parts = path.strip('/').split('/')
        for i in range(1, len(parts)):
            self.dirs.add('/' + '/'.join(parts[:i]))

    def file(self, path, data):
        self._parents(path)
        self.files[path] = data

    def dir(self, path):
        self._parents(path)
        self.dirs.add(path)

    def link(self, path, target):
        self._parents(path)
        self.links[path] = target

    def write(self, root):
        for d in sorted(self.dirs):
            os.makedirs(root + d, exist_ok=True)
        for p, data in self.files.items():
            with open(root + p, 'wb') as f:
                f.write(data)
        for p, t in self.links.items():
            os.symlink(t, root + p)
        return root

    def entries(self, d):
        """{name: size or None for a directory} directly in directory D."""
        out = {}
        pre = d.rstrip('/') + '/'
        for p, data in self.files.items():
            if p.startswith(pre) and '/' not in p[len(pre):]:
                out[p[len(pre):]] = len(data)
        for p in self.dirs:
            if p != d and p.startswith(pre) and '/' not in p[len(pre):]:
                out[p[len(pre):]] = None
        return out

    def resolve(self, path):
        """The file's contents reached through PATH (links followed)."""
        parts = [p for p in path.strip('/').split('/') if p]
        cur = []
        for i, name in enumerate(parts):
            full = '/' + '/'.join(cur + [name])
            if full in self.links:
                t = self.links[full]
                base = [] if t.startswith('/') else cur
                return self.resolve('/' + '/'.join(base + [t] + parts[i + 1:]))
            if name == '..':
                cur = cur[:-1]
            elif name != '.':
                cur.append(name)
        return self.files['/' + '/'.join(cur)]


def common_tree(block, long_name_len=200, links=True, deep_name='level%02d with a long name'):
    """Edge sizes around the block size, a file of several MiB, a deep path,
    long and non-ASCII names, links of every kind."""
    t = Tree()
    for name, size in (('empty', 0), ('one', 1), ('block-1', block - 1), ('block', block),
                       ('block+1', block + 1), ('three blocks and a bit', 3 * block + 100)):
        t.file('/' + name, rand_bytes(name, size))
    t.file('/big.bin', rand_bytes('big', 5 * 1024 * 1024 + 7))
    t.file('/hello.txt', b'Hello, world!\n')
    t.file('/' + 'L' * (long_name_len - 4) + '.txt', b'a long name\n')
    t.file('/Ünïcödé €.txt', b'not ascii\n')
    path = ''
    for i in range(12):
        path += '/' + deep_name % i
    t.file(path + '/deep file.txt', b'at the bottom\n')
    t.deep = path + '/deep file.txt'
    t.file('/sub/inner.bin', rand_bytes('inner', 70000))
    if links:
        t.link('/sub/up', '../hello.txt')
        t.link('/abs', '/sub/inner.bin')
        t.link('/sub/here', 'inner.bin')
        t.link('/dirlink', 'sub')
        t.link('/loop1', 'loop2')
        t.link('/loop2', 'loop1')
    return t


class TreeChecks:
    """Checks of a volume against its tree. Subclasses set self.disk, self.tree
    and, where the driver keeps names in another form, self.name(path)."""

    dev = '(hd0)'

    def name(self, path):
        return path

    def run_ok(self, command, disks=None):
        rc, body = vesk(disks or [self.disk], command)
        self.assertEqual(rc, 0, 'command %r failed:\n%s' % (command, body[-2000:]))
        self.assertNotIn('error:', body, command)
        return body

    def test_crc_of_every_file(self):
        names = sorted(self.tree.files)
        body = self.run_ok('\n'.join('crc "%s%s"' % (self.dev, self.name(n)) for n in names))
        got = re.findall(r'^[0-9a-f]{8}$', body, re.M)
        self.assertEqual(got, ['%08x' % zlib.crc32(self.tree.files[n]) for n in names])

    def test_ls_sizes(self):
        for d in sorted(self.tree.dirs):
            with self.subTest(dir=d):
                body = self.run_ok('ls -l "%s%s"' % (self.dev, self.name(d)))
                listed = {}
                for line in body.splitlines():
                    m = re.match(r'^(\S+) +(?:\d{14} )?(.*)$', line)
                    if m:
                        listed[m.group(2)] = m.group(1)
                want = {shown(self.name(n)) + ('/' if size is None else ''): 'DIR' if size is None else str(size)
                        for n, size in self.tree.entries(d).items()}
                self.assertEqual({n: listed.get(n) for n in want}, want, body)

    def test_reads_at_offsets(self):
        # Reads that start inside a block, an item or an extent.
        data = self.tree.files['/big.bin']
        for skip, n in ((0, 16), (4095, 2), (4096, 32), (5000, 64), (len(data) - 5, 5)):
            body = self.run_ok('hexdump -s %d -n %d "%s%s"' % (skip, n, self.dev, self.name('/big.bin')))
            hexes = ''.join(re.findall(r'^[0-9a-f]{8}  ((?:[0-9a-f]{2} +)+)', body, re.M))
            self.assertEqual(bytes.fromhex(hexes.replace(' ', '')), data[skip:skip + n], skip)

    def test_missing_and_wrong_types(self):
        for command, message in (('crc "%s/no such file"', 'file not found'),
                                 ('crc "%s/sub"', 'not a'),
                                 ('ls "%s/hello.txt/x"', 'not a directory')):
            rc, body = vesk([self.disk], command % self.dev)
            self.assertNotEqual(rc, 0, body)
            self.assertIn(message, body, command)


class LinkChecks:
    """Symbolic links: relative, absolute, to a directory, and a loop."""

    def test_links(self):
        t = self.tree
        for path in ('/sub/up', '/abs', '/sub/here', '/dirlink/inner.bin', '/dirlink/up'):
            with self.subTest(path=path):
                body = self.run_ok('crc "%s%s"' % (self.dev, path))
                self.assertIn('%08x' % zlib.crc32(t.resolve(path)), body)
        rc, body = vesk([self.disk], 'crc "%s/loop1"' % self.dev)
        self.assertIn('too deep nesting of symlinks', body)
