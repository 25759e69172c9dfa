#!/usr/bin/env python3
"""ISO 9660 through vesk-emu: images made by xorriso and genisoimage from a
tree written here, with Rock Ridge, Joliet, both or neither, read as
CD-ROMs and as hard disks, and compared with the tree. Damaged images give
an error and never hang.

Run: python3 tests/fs/test_iso9660.py   (build directory from $VESK_BUILD, default build)
"""
import os
import re
import shutil
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _fsutil import Scratch, command_output, crc, crcs, ls_long, rand_bytes, tool, vesk  # noqa: E402

SCRATCH = Scratch('vesk-iso-')
setUpModule = SCRATCH.setup
tearDownModule = SCRATCH.cleanup
LONG_NAME = 'a Rock Ridge name of seventy-four characters, longer than Joliet.txt' + 'x' * 6
assert len(LONG_NAME) == 74


FILES = {
    '/empty.bin': b'',
    '/one.bin': b'1',
    '/s2047.bin': rand_bytes('s2047', 2047),
    '/s2048.bin': rand_bytes('s2048', 2048),
    '/s2049.bin': rand_bytes('s2049', 2049),
    '/big.bin': rand_bytes('big', 3 * 1024 * 1024 + 77),
    '/hello.txt': b'Hello, ISO!\n',
    '/README': b'no extension\n',
    '/bookworm/f.txt': b'in bookworm\n',
    '/docs/sub/inner.txt': b'inner\n',
    '/' + LONG_NAME: b'long name\n',
    '/Ünïcödé €.txt': b'utf name\n',
    '/hidden/h.txt': b'in a hidden directory\n',
}
DEEP = ''.join('/level%d' % i for i in range(12))
FILES[DEEP + '/bottom.txt'] = b'at the bottom\n'
for i in range(150):
    FILES['/many/entry number %03d with a long name.txt' % i] = b'%d\n' % i

# Past one SL entry (genisoimage hangs on much longer targets).
LONG_TARGET = '/'.join(['component%02d' % i for i in range(24)])
LINKS = {
    '/stable': 'bookworm',
    '/abs.lnk': '/docs/sub/inner.txt',
    '/docs/up.lnk': '../hello.txt',
    '/dot.lnk': './hello.txt',
    '/long.lnk': LONG_TARGET,
    '/loop1': 'loop2', '/loop2': 'loop1',
}


def write_tree(root):
    for path, data in FILES.items():
        full = root + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'wb') as f:
            f.write(data)
    for path, target in LINKS.items():
        os.symlink(target, root + path)


# name -> (command, Rock Ridge, Joliet)
KINDS = {
    # Joliet keeps 64 characters of a name here; Rock Ridge all of them.
    'xorriso-rr-joliet': (['xorriso', '-as', 'mkisofs', '-r', '-J'], True, True),
    'xorriso-rr': (['xorriso', '-as', 'mkisofs', '-r'], True, False),
    'genisoimage-rr-joliet': (['genisoimage', '-r', '-J'], True, True),
    'genisoimage-joliet': (['genisoimage', '-J', '-joliet-long'], False, True),
    'genisoimage-plain': (['genisoimage', '-l'], False, False),
}


def make_iso(path, cmd, tree, label='MYLABEL', extra=()):
    tool(*(cmd + ['-quiet', '-V', label] + list(extra) + ['-o', path, tree]))
    return path


def blkid(path, tag):
    return tool('blkid', '-p', '-s', tag, '-o', 'value', path).decode().strip()


SIMPLE = re.compile(r'^[a-z0-9_]{1,8}(\.[a-z0-9_]{1,3})?$', re.I)


def on_image(path, rr, joliet):
    """PATH as the image names it, or None when the tool leaves it out: plain
    ISO 9660 keeps upper-case 8.3 names (only those are checked), and
    without Rock Ridge no tree goes deeper than eight levels."""
    parts = path.strip('/').split('/')
    if not rr and len(parts) > 8:
        return None
    if rr or joliet:
        return path
    if not all(SIMPLE.match(p) for p in parts):
        return None
    return '/' + '/'.join(p.upper() for p in parts)


def console_text(name):
    """NAME as the simulator's console shows it: "?" for what is not ASCII."""
    return ''.join(c if ord(c) < 128 else '?' for c in name)


class IsoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = SCRATCH.path('tree')
        write_tree(cls.tree)
        cls.isos = {}
        for kind, (cmd, rr, joliet) in KINDS.items():
            cls.isos[kind] = (make_iso(SCRATCH.path(kind + '.iso'), cmd, cls.tree), rr, joliet)

    def run_ok(self, iso, command, as_disk=False):
        rc, out = vesk(command, disks=[iso] if as_disk else [], cdroms=[] if as_disk else [iso])
        body = command_output(out)
        self.assertEqual(rc, 0, '%r failed on %s:\n%s' % (command, iso, out[-2000:]))
        self.assertNotIn('error:', body, command)
        return body

    def run_error(self, iso, command, message):
        rc, out = vesk(command, cdroms=[iso])
        body = command_output(out)
        self.assertNotEqual(rc, 0, out)
        self.assertIn('error: ' + message, body)

    def names(self, kind):
        """path in the tree -> path on the image, for the files it holds."""
        _, rr, joliet = self.isos[kind]
        out = {p: on_image(p, rr, joliet) for p in FILES}
        return {p: n for p, n in out.items() if n}

    def test_crc_of_every_file(self):
        for kind, (iso, rr, joliet) in self.isos.items():
            for dev in ('cd0', 'hd0'):
                with self.subTest(kind=kind, device=dev):
                    names = self.names(kind)
                    order = sorted(names)
                    body = self.run_ok(iso, '\n'.join('crc "(%s)%s"' % (dev, names[p]) for p in order),
                                       as_disk=dev == 'hd0')
                    self.assertEqual(crcs(body), [crc(FILES[p]) for p in order])

    def test_listings_match_the_tree(self):
        for kind, (iso, rr, joliet) in self.isos.items():
            names = self.names(kind)
            for d in ('/', '/many', '/docs') if rr or joliet else ('/', '/docs'):
                shown = on_image(d, rr, joliet) if d != '/' else '/'
                with self.subTest(kind=kind, dir=d):
                    got = ls_long(self.run_ok(iso, 'ls -l -a "(cd0)%s"' % shown))
                    self.assertEqual(got.get('.'), 'DIR')
                    self.assertEqual(got.get('..'), 'DIR')
                    prefix = d.rstrip('/') + '/'
                    want = {}
                    for p, name in names.items():
                        if not p.startswith(prefix):
                            continue
                        rest = name[len(prefix):].split('/')
                        want[console_text(rest[0])] = len(FILES[p]) if len(rest) == 1 else 'DIR'
                    self.assertTrue(want)
                    for name, size in want.items():
                        self.assertEqual(got.get(name), size, name)

    def test_rock_ridge_wins_over_joliet(self):
        # Joliet keeps 64 characters, no links; the primary tree has both.
        for kind in ('xorriso-rr-joliet', 'genisoimage-rr-joliet'):
            with self.subTest(kind=kind):
                iso = self.isos[kind][0]
                body = self.run_ok(iso, 'ls (cd0)/\ncat (cd0)/stable/f.txt')
                self.assertIn(LONG_NAME + ' ', body)
                self.assertIn('stable ', body)
                self.assertIn('in bookworm\n', body)

    def test_symbolic_links(self):
        for kind, (iso, rr, joliet) in self.isos.items():
            if not rr:
                continue
            with self.subTest(kind=kind):
                body = self.run_ok(iso, 'crc (cd0)/abs.lnk\ncrc (cd0)/docs/up.lnk\ncrc (cd0)/dot.lnk\n'
                                        'crc (cd0)/stable/f.txt')
                self.assertEqual(crcs(body), [crc(FILES['/docs/sub/inner.txt']), crc(FILES['/hello.txt']),
                                              crc(FILES['/hello.txt']), crc(FILES['/bookworm/f.txt'])])
                self.run_error(iso, 'crc (cd0)/loop1', 'too deep nesting of symlinks')
                # The long target spans SL entries and a continuation area;
                # its last component is missing, so the walk reports where.
                self.run_error(iso, 'crc (cd0)/long.lnk', 'file not found')

    def test_long_link_target_is_whole(self):
        # A link whose target exists at the end of 40 components.
        root = SCRATCH.path('longtree')
        os.makedirs(root + '/' + LONG_TARGET)
        with open(root + '/' + LONG_TARGET + '/end.txt', 'wb') as f:
            f.write(b'end of the long link\n')
        os.symlink(LONG_TARGET + '/end.txt', root + '/long.lnk')
        for tool_cmd in (['xorriso', '-as', 'mkisofs', '-r'], ['genisoimage', '-r']):  # noqa
            with self.subTest(tool=tool_cmd[0]):
                iso = make_iso(SCRATCH.path('long-%s.iso' % tool_cmd[0]), tool_cmd, root)
                body = self.run_ok(iso, 'cat (cd0)/long.lnk')
                self.assertIn('end of the long link', body)

    def test_deep_directories(self):
        # genisoimage moves directories below level 8 to rr_moved.
        for kind, (iso, rr, joliet) in self.isos.items():
            if not rr:
                continue
            with self.subTest(kind=kind):
                body = self.run_ok(iso, 'cat "(cd0)%s/bottom.txt"' % DEEP)
                self.assertIn('at the bottom', body)
        body = self.run_ok(self.isos['genisoimage-rr-joliet'][0], 'ls (cd0)/rr_moved')
        self.assertNotIn('level8', body)

    def test_plain_names(self):
        iso = self.isos['genisoimage-plain'][0]
        body = self.run_ok(iso, 'ls (cd0)/\ncat (cd0)/README\ncat (cd0)/HELLO.TXT')
        self.assertIn('README ', body)  # "README.;1": no extension, no version
        self.assertNotIn('README.', body)
        self.assertIn('no extension\n', body)
        self.assertIn('Hello, ISO!\n', body)

    def test_device_information(self):
        for kind, (iso, rr, joliet) in self.isos.items():
            with self.subTest(kind=kind):
                body = self.run_ok(iso, 'ls (cd0)')
                self.assertIn('Device cd0: Filesystem type iso9660, Label MYLABEL, UUID %s\n'
                              % blkid(iso, 'UUID'), body)

    def test_uuid_from_the_modification_date(self):
        iso = make_iso(SCRATCH.path('dates.iso'), ['xorriso', '-as', 'mkisofs', '-r'], self.tree,
                       extra=['--modification-date=2011020304050600'])
        self.assertEqual(blkid(iso, 'UUID'), '2011-02-03-04-05-06-00')
        body = self.run_ok(iso, 'ls (cd0)')
        self.assertIn('UUID 2011-02-03-04-05-06-00\n', body)

    def test_joliet_label_and_names(self):
        iso = make_iso(SCRATCH.path('jlabel.iso'), ['genisoimage', '-J'], self.tree, label='Joli Ét')
        body = self.run_ok(iso, 'ls (cd0)\ncat "(cd0)/Ünïcödé €.txt"')
        self.assertIn('Label Joli ?t, UUID', body)
        self.assertIn('utf name\n', body)

    def test_hidden_directory_is_a_directory(self):
        iso = make_iso(SCRATCH.path('hidden.iso'), ['genisoimage', '-l', '-hidden', 'hidden'],
                       self.tree)
        body = self.run_ok(iso, 'ls -l (cd0)/\ncat (cd0)/HIDDEN/H.TXT')
        self.assertEqual(ls_long(body).get('HIDDEN'), 'DIR')
        self.assertIn('in a hidden directory', body)

    def test_lookup_errors(self):
        iso = self.isos['xorriso-rr-joliet'][0]
        for command, message in (('crc (cd0)/nothere', 'file not found'),
                                 ('crc (cd0)/docs', 'not a regular file'),
                                 ('ls (cd0)/hello.txt/', 'not a directory')):
            with self.subTest(command=command):
                self.run_error(iso, command, message)


class Iso:
    """Just enough of ISO 9660 and SUSP to find and damage records."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            self.data = bytearray(f.read())

    def root(self):
        r = self.data[16 * 2048 + 156:16 * 2048 + 190]
        return struct.unpack_from('<I', r, 2)[0], struct.unpack_from('<I', r, 10)[0]

    def records(self, extent, size):
        """(image offset, record) of each directory record."""
        for b in range(0, size, 2048):
            base = extent * 2048 + b
            off = 0
            while off < 2048 and self.data[base + off]:
                n = self.data[base + off]
                yield base + off, self.data[base + off:base + off + n]
                off += n

    @staticmethod
    def sua_start(rec):
        n = rec[32]
        return 33 + n + (1 if n % 2 == 0 else 0)

    def entries(self, at, rec):
        """(image offset, signature) of the SUSP entries in the record's own area."""
        pos = at + self.sua_start(rec)
        end = at + len(rec)
        while pos + 4 <= end and self.data[pos + 2] >= 4:
            yield pos, bytes(self.data[pos:pos + 2])
            pos += self.data[pos + 2]

    def rr_name(self, at, rec):
        return b''.join(bytes(self.data[p + 5:p + self.data[p + 2]]) for p, s in self.entries(at, rec)
                        if s == b'NM').decode('utf-8', 'replace')

    def find(self, name):
        for at, rec in self.records(*self.root()):
            if self.rr_name(at, rec) == name:
                return at, rec
        raise KeyError(name)

    def save(self, path):
        with open(path, 'wb') as f:
            f.write(self.data)


class DamagedImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = SCRATCH.path('dtree')
        os.makedirs(cls.tree + '/dir')
        with open(cls.tree + '/file.txt', 'wb') as f:
            f.write(b'damage test\n')
        os.symlink('/'.join(['x' * 40] * 8), cls.tree + '/long.lnk')  # SL in a continuation area
        cls.iso = make_iso(SCRATCH.path('clean.iso'), ['xorriso', '-as', 'mkisofs', '-r', '-J'],
                           cls.tree)

    def damaged(self, damage):
        img = Iso(self.iso)
        damage(img)
        path = SCRATCH.path('damaged.iso')
        img.save(path)
        return path

    def expect_error(self, path, command, message):
        rc, out = vesk(command, cdroms=[path])
        self.assertNotEqual(rc, 0, out)
        self.assertIn('error: ' + message, command_output(out))

    def ce_of(self, img, name):
        at, rec = img.find(name)
        for pos, sig in img.entries(at, rec):
            if sig == b'CE':
                return at, rec, pos
        self.fail('%s has no continuation area' % name)

    def test_continuation_area_that_points_back_at_itself(self):
        def loop(img):
            at, rec, pos = self.ce_of(img, 'long.lnk')
            struct.pack_into('<I', img.data, pos + 4, at // 2048)
            struct.pack_into('<I', img.data, pos + 12, at % 2048 + img.sua_start(rec))
            struct.pack_into('<I', img.data, pos + 20, len(rec) - img.sua_start(rec))
        self.expect_error(self.damaged(loop), 'ls (cd0)/', 'too many SUSP continuation areas')

    def test_continuation_area_past_its_block(self):
        def far(img):
            _, _, pos = self.ce_of(img, 'long.lnk')
            struct.pack_into('<I', img.data, pos + 12, 2000)
            struct.pack_into('<I', img.data, pos + 20, 100)
        self.expect_error(self.damaged(far), 'ls (cd0)/', 'invalid SUSP continuation area')

    def test_susp_entry_of_length_zero_ends_the_area(self):
        def zero(img):
            at, rec = img.find('file.txt')
            for pos, sig in img.entries(at, rec):
                if sig == b'NM':
                    img.data[pos + 2] = 0
        rc, out = vesk('ls (cd0)/', cdroms=[self.damaged(zero)])
        self.assertEqual(rc, 0, out)
        self.assertIn('FILE.TXT', command_output(out))  # the name without its NM entry

    def test_record_lengths_that_do_not_fit(self):
        def short(img):
            at, _ = img.find('file.txt')
            img.data[at] = 20

        def long_name(img):
            at, _ = img.find('file.txt')
            img.data[at + 32] = 250

        def past_end(img):  # the directory ends inside its last record
            extent, _ = img.root()
            last = max(at for at, _ in img.records(extent, 2048))
            struct.pack_into('<I', img.data, 16 * 2048 + 156 + 10, last % 2048 + 20)
        for name, damage in (('short', short), ('name', long_name), ('end', past_end)):
            with self.subTest(damage=name):
                self.expect_error(self.damaged(damage), 'ls (cd0)/', 'invalid directory record')

    def test_extent_past_the_disk(self):
        def far(img):
            at, _ = img.find('file.txt')
            struct.pack_into('<I', img.data, at + 2, 0x7ffffff0)
        self.expect_error(self.damaged(far), 'crc (cd0)/file.txt', 'out of ')

    def test_not_an_iso(self):
        def no_magic(img):
            img.data[16 * 2048 + 1:16 * 2048 + 6] = b'CD002'
        self.expect_error(self.damaged(no_magic), 'ls (cd0)/', 'unknown filesystem')

    def test_descriptors_without_a_terminator(self):
        def endless(img):
            pvd = bytes(img.data[16 * 2048:17 * 2048])
            for b in range(17, 17 + 70):
                img.data[b * 2048:(b + 1) * 2048] = pvd
        rc, out = vesk('crc (cd0)/FILE.TXT', cdroms=[self.damaged(endless)])
        self.assertNotEqual(command_output(out), '')  # it ends, whatever it makes of it


if __name__ == '__main__':
    unittest.main(verbosity=2)
