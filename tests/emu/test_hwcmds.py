#!/usr/bin/env python3
"""The hardware and firmware commands in vesk-emu: `date` shows and sets the
simulated firmware clock, `lspci` lists the functions the simulator's PCI
bus answers with (--display, --pci-device), and the memory commands reach
the legacy low memory.

Run: python3 tests/emu/test_hwcmds.py   (build directory from $VESK_BUILD, default build)
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _emu import EMU, run  # noqa: E402

START = '2024-03-05 06:07:08'


def vesk(command, *extra):
    return run(command, extra=('--deterministic',) + extra)


class Date(unittest.TestCase):
    def date(self, command, *extra):
        return vesk(command, '--time', START, *extra)

    def test_shows_the_clock(self):
        self.assertEqual(self.date('date'), (0, '2024-03-05 06:07:08 Tuesday\n'))

    def test_set_and_read_back(self):
        self.assertEqual(self.date('date 2030-12-24 23:59:30\ndate'),
                         (0, '2030-12-24 23:59:30 Tuesday\n'))

    def test_partial_settings_keep_the_other_fields(self):
        cases = [
            ('12-25', '2024-12-25 06:07:08 Wednesday'),   # year and time of day kept
            ('10:30', '2024-03-05 10:30:08 Tuesday'),     # seconds kept
            ('10:30:15 2025-01-02', '2025-01-02 10:30:15 Thursday'),
            ('1-1 2-29', '2024-02-29 06:07:08 Thursday'),  # a later date group replaces
            ('2079-12-31 0:0:0', '2079-12-31 00:00:00 Sunday'),
        ]
        for arg, want in cases:
            with self.subTest(arg):
                self.assertEqual(self.date('date %s\ndate' % arg), (0, want + '\n'))

    def test_invalid_datetimes(self):
        for arg in ['1979-01-01', '2080-1-1', '2024', '12-25-', '1-2-3-4', '10:30-5', '24:00',
                    '12:60', '1:2:60', '2024-13-01', '2024-1-32', '0-1', 'x', '12:', ':5',
                    '10:20:30:40', '99999999999-1']:
            with self.subTest(arg):
                self.assertEqual(self.date('date ' + arg), (1, 'error: invalid datetime\n'))
        # Refused settings leave the clock as it was.
        self.assertEqual(self.date('date 1-1 25:00'), (1, 'error: invalid datetime\n'))

    def test_firmware_failures(self):
        self.assertEqual(self.date('date', '--time-fails'),
                         (1, "error: can't get datetime using efi\n"))
        self.assertEqual(self.date('date 12:00', '--time-fails'),
                         (1, "error: can't get datetime using efi\n"))
        # February 30th passes the ranges; the firmware refuses it.
        self.assertEqual(self.date('date 2023-02-30'), (1, "error: can't set datetime using efi\n"))


class Lspci(unittest.TestCase):
    def test_the_display_machine(self):
        self.assertEqual(vesk('lspci', '--display'),
                         (0, '00:00.0 8086:1237 [0600] Host Bridge\n'
                             '00:02.0 1234:1111 [0300] VGA Controller\n'))

    def test_scripted_functions(self):
        devices = ['00:00.0,8086:29c0,060000', '00:1f.0,8086:2918,060100',
                   '00:1f.2,8086:2922,010601', '00:1f.3,8086:2930,0c0500',
                   '02:03.0,1af4:1000,020000']
        args = []
        for d in devices:
            args += ['--pci-device', d]
        self.assertEqual(vesk('lspci', *args),
                         (0, '00:00.0 8086:29c0 [0600] Host Bridge\n'
                             '00:1f.0 8086:2918 [0601] ISA Bridge\n'
                             '00:1f.2 8086:2922 [0106] SATA Controller [PI 01]\n'
                             '00:1f.3 8086:2930 [0c05] Serial Bus Controller\n'
                             '02:03.0 1af4:1000 [0200] Ethernet Controller\n'))

    def test_no_pci_bus(self):
        self.assertEqual(vesk('lspci'), (0, ''))

    def test_bad_device_option(self):
        p = subprocess.run([EMU, '--pci-device', '00:20.0,1:2,3', '-c', 'lspci'],
                           capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b'--pci-device', p.stderr)


class Memory(unittest.TestCase):
    def test_fakebios_data_reads_back(self):
        self.assertEqual(vesk('read_word 0x413\nfakebios\nread_word 0x40e\nread_word 0x413\n'
                              'read_dword 0x9fc10\nread_byte 0xf0000'),
                         (0, '0x0\n0x9fc0\n0x27f\n0x20445352\n0x5f\n'))


if __name__ == '__main__':
    unittest.main(verbosity=2)
