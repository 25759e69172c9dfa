#!/usr/bin/env python3
"""gzip files through vesk-emu: files compressed by the gzip tool on a FAT
volume read back decompressed in cat, cmp and hexdump byte for byte, while
crc checks the bytes as stored; several members, truncated and damaged
streams.

Run: python3 tests/fs/test_gzip.py   (build directory from $VESK_BUILD, default build)
"""
import os
import random
import subprocess
import sys
import unittest
import zlib

sys.dont_write_bytecode = True  # no __pycache__ beside the tests
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_fat as fat  # noqa: E402
from test_loopback import module_setup, tearDownModule  # noqa: E402,F401


def gzip(data, *args):
    p = subprocess.run(['gzip', '-c'] + list(args), input=data, capture_output=True, check=True)
    return p.stdout


def text(seed, size):
    rng = random.Random(seed)
    words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(1, 9)))
             for _ in range(500)]
    out = []
    n = 0
    while n < size:
        line = ' '.join(rng.choice(words) for _ in range(rng.randint(1, 12))) + '\n'
        out.append(line)
        n += len(line)
    return ''.join(out).encode()[:size]


def setUpModule():
    module_setup('vesk-gzip-')


class GzipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        big = text('big', 3 << 20) + random.Random(1).randbytes(1 << 20)
        cls.plain = {'empty': b'', 'one': b'x', 'big': big, 'small': text('small', 5000)}
        cls.disk = fat.make_disk('gzip.img', 48)
        fat.mkfs(cls.disk, '-F', '32', '-n', 'GZIP')
        cls.vol = fat.Volume(cls.disk)
        for name, data in cls.plain.items():
            cls.vol.put('/' + name, data)
            for level in ('1', '9'):
                cls.vol.put('/%s.%s.gz' % (name, level), gzip(data, '-' + level))
        a, b = text('a', 200000), text('b', 300)
        cls.concat = a + b
        cls.vol.put('/concat', cls.concat)
        cls.vol.put('/concat.gz', gzip(a, '-n') + gzip(b, '-9'))
        z = gzip(cls.plain['big'])
        cls.vol.put('/truncated.gz', z[:len(z) // 2])
        damaged = bytearray(z)
        damaged[-8] ^= 0x40
        cls.vol.put('/badcrc.gz', bytes(damaged))
        headcrc = bytearray(gzip(b'abc', '-n'))
        headcrc[3] |= 0x02
        cls.vol.put('/headcrc.gz', bytes(headcrc))

    def assertHas(self, part, body):
        """assertIn without a diff of megabytes."""
        if part not in body:
            self.fail('%d bytes not found in %d of output; output ends:\n%s'
                      % (len(part), len(body), body[-1500:]))

    def run_ok(self, command):
        rc, out = fat.vesk([self.disk], command)
        body = fat.command_output(out)
        self.assertEqual(rc, 0, 'command %r failed:\n%s' % (command, out[-2000:]))
        self.assertNotIn('error:', body, command)
        return body

    def run_error(self, command):
        rc, out = fat.vesk([self.disk], command)
        self.assertNotEqual(rc, 0, out[-2000:])
        return fat.command_output(out)

    def test_decompressed_bytes_equal_the_originals(self):
        # crc reads the stored bytes; cmp reads through the gzip layer.
        names = ['%s.%s.gz' % (n, level) for n in self.plain for level in '19']
        lines = ['crc (hd0)/%s' % n for n in self.plain] + ['crc (hd0)/%s' % n for n in names]
        lines += ['cmp (hd0)/%s (hd0)/%s' % (n, n.split('.')[0]) for n in names]
        body = self.run_ok('\n'.join(lines))
        want = ['%08x' % zlib.crc32(self.plain[n]) for n in self.plain]
        want += ['%08x' % zlib.crc32(self.vol.files['/' + n]) for n in names]
        got = [l for l in body.splitlines() if len(l) == 8 and all(c in '0123456789abcdef' for c in l)]
        self.assertEqual(got, want)
        self.assertEqual(body.count('The files are identical.'), len(names), body[-3000:])

    def test_hexdump_and_cat_show_decompressed_data(self):
        big = self.plain['big']
        skip = len(big) - 1000
        body = self.run_ok('hexdump -s %d -n 0x30 (hd0)/big.9.gz' % skip)
        self.assertHas(fat.expected_hexdump(big[skip:skip + 0x30], skip), body)
        body = self.run_ok('cat (hd0)/small.1.gz')
        self.assertHas(self.plain['small'].decode(), body)
        body = self.run_ok('cat (hd0)/small')  # plain files read as they are
        self.assertHas(self.plain['small'].decode(), body)
        body = self.run_ok('hexdump -n 0 (hd0)/one.1.gz\nhexdump -n 0 (hd0)/empty.9.gz')
        self.assertIn(fat.expected_hexdump(b'x'), body)

    def test_members_follow_each_other(self):
        body = self.run_ok('hexdump -n 0 (hd0)/concat.gz')
        self.assertHas(fat.expected_hexdump(self.concat), body)
        body = self.run_ok('cat (hd0)/concat.gz')
        self.assertHas(self.concat[-2000:].decode(), body)

    def test_damaged_streams(self):
        cases = [('cat (hd0)/truncated.gz', 'unexpected end of compressed data'),
                 ('cmp (hd0)/badcrc.gz (hd0)/big', 'the CRC of the uncompressed data does not match'),
                 ('cat (hd0)/headcrc.gz', 'unsupported gzip format')]
        for command, message in cases:
            with self.subTest(command=command):
                self.assertIn('error: ' + message, self.run_error(command))


if __name__ == '__main__':
    unittest.main()
