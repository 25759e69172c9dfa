#!/usr/bin/env python3
"""search through vesk-emu over several disks: FAT volumes with labels and
volume ids on an MBR disk and a whole disk, found by file, label and UUID,
printed in the device layer's order or stored with --set.

Run: python3 tests/fs/test_search.py   (build directory from $VESK_BUILD, default build)
"""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ beside the tests
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_fat as fat  # noqa: E402
from test_loopback import image, module_setup, tearDownModule  # noqa: E402,F401


def setUpModule():
    module_setup('vesk-search-')


class SearchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        marker = ('/boot/marker.txt', b'here\n')
        alpha = image('alpha.img', 8192, '-F', '16', '-s', '1', '-n', 'ALPHA', '-i', '0A0A0001',
                      files=[marker])
        beta = image('beta.img', 8192, '-F', '16', '-s', '1', '-n', 'BETA', '-i', '0B0B0002',
                     files=[('/only-beta.txt', b'beta\n')])
        inner = image('inner.img', 2048, '-F', '12', '-n', 'INNER', files=[marker])
        gamma = image('gamma.img', 8192, '-F', '16', '-s', '1', '-n', 'GAMMA', '-i', '0C0C0003',
                      files=[marker, ('/inner.img', inner)])
        # hd0: partitions 1 (ALPHA) and 2 (BETA); hd1: GAMMA on the whole disk.
        cls.hd0 = fat.make_disk('hd0.img', 20)
        fat.tool('sfdisk', '-q', cls.hd0, stdin=b'label: dos\nstart=2048, size=16384, type=6\n'
                 b'start=18432, size=16384, type=6\n')
        with open(cls.hd0, 'r+b') as f:
            f.seek(2048 * 512)
            f.write(alpha)
            f.seek(18432 * 512)
            f.write(beta)
        cls.hd1 = os.path.join(fat.TMP, 'hd1.img')
        with open(cls.hd1, 'wb') as f:
            f.write(gamma)

    def search(self, command, ok=True):
        rc, out = fat.vesk([self.hd0, self.hd1], command)
        body = fat.command_output(out)
        if ok:
            self.assertEqual(rc, 0, 'command %r failed:\n%s' % (command, out[-2000:]))
            self.assertNotIn('error:', body, command)
        else:
            self.assertNotEqual(rc, 0, out[-2000:])
        return body

    def found(self, command):
        """What COMMAND printed: the whole of it, no newline added."""
        return self.search(command)

    def test_by_file_in_device_order(self):
        # Disks first, then each disk's partitions, the last partition first.
        self.assertEqual(self.found('search --file /boot/marker.txt'), ' hd0,1 hd1')
        self.assertEqual(self.found('search /boot/marker.txt'), ' hd0,1 hd1')
        self.assertEqual(self.found('search -f /only-beta.txt'), ' hd0,2')
        self.assertEqual(self.found('loopback L (hd1)/inner.img\nsearch -f /boot/marker.txt'),
                         ' L hd0,1 hd1')

    def test_by_label_exactly(self):
        self.assertEqual(self.found('search --label BETA'), ' hd0,2')
        self.assertEqual(self.found('search -l GAMMA'), ' hd1')
        # Both given: the label search runs.
        self.assertEqual(self.found('search -l -u GAMMA'), ' hd1')
        body = self.search('search -l beta', ok=False)
        self.assertIn('error: no such device: beta', body)

    def test_by_uuid_in_any_case(self):
        self.assertEqual(self.found('search --fs-uuid 0b0b-0002'), ' hd0,2')
        self.assertEqual(self.found('search -u 0C0C-0003'), ' hd1')
        body = self.search('search -u 0c0c-0004', ok=False)
        self.assertIn('error: no such device: 0c0c-0004', body)

    def test_set_stores_the_first_match(self):
        body = self.search('search --set -f /boot/marker.txt\nset')
        self.assertIn('root=hd0,1\n', body)
        body = self.search('search --set=dev -u 0C0C-0003\nset')
        self.assertIn('dev=hd1\n', body)
        self.assertNotIn('root=hd1', body)
        # -s takes no value from a following option.
        body = self.search('search -s -f /only-beta.txt\nset\ncat /only-beta.txt')
        self.assertIn('root=hd0,2\n', body)
        self.assertIn('beta\n', body)
        # Nothing is printed while a variable is set.
        self.assertEqual(self.found('search -s -l ALPHA'), '')

    def test_errors(self):
        cases = [('search', 'no argument specified'),
                 ('search -f /nothere', 'no such device'),
                 ('search --bogus x', "Unknown argument `--bogus'")]
        for command, message in cases:
            with self.subTest(command=command):
                self.assertIn('error: ' + message, self.search(command, ok=False))

    def test_help(self):
        body = self.search('search --help')
        self.assertIn('search [-f|-l|-u|-s] NAME', body)
        self.assertIn('--no-floppy', body)
        self.assertIn('-s, --set=VAR           set a variable to the first device found', body)


if __name__ == '__main__':
    unittest.main()
