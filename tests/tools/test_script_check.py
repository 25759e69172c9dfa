#!/usr/bin/env python3
"""Tests of vesk-script-check: its reports, exit statuses and options, and
that it finds the syntax errors the boot loader finds in the script table.

test_script_check.py [BUILD]   (default: $VESK_BUILD, $BUILD or "build")"""
import os
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get('VESK_BUILD') or os.environ.get('BUILD') or 'build'
if len(sys.argv) > 1 and not sys.argv[1].startswith('-'):
    BUILD = sys.argv.pop(1)
TOOL = os.path.join(BUILD, 'bin', 'vesk-script-check')
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'script'))
import test_scripts  # noqa: E402  (the script table's case files)


def check(*args, stdin=None):
    return subprocess.run([TOOL] + list(args), input=stdin, capture_output=True, timeout=60)


class ScriptCheckTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(TOOL), 'not built: %s (make all)' % TOOL)
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def test_good_file(self):
        path = self.write('good.cfg', b'set timeout=5\n'
                          b'# a comment\n'
                          b'function f {\n  linux /vmlinuz root=$dev\n}\n'
                          b'menuentry "Linux" --class os {\n  f\n  initrd /initrd\n}\n'
                          b'if search --file /x; then\n  default=1\nelse\n  default=0\nfi\n')
        r = check(path)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b'', b''))

    def test_reports_each_error_with_its_line(self):
        path = self.write('bad.cfg', b'echo ok\n'
                          b'if echo; then\n'
                          b'  echo then\n'       # a keyword as an argument
                          b'fi\n'
                          b'\n'
                          b'echo \'abc\n'         # an open quote
                          b'echo "$x" \\\n'       # joined with the next line
                          b'  fi\n' +
                          b'x' * 3000 + b'\n'    # a word too long
                          b'{ echo; }\n'
                          b'function f {\n'      # never closed
                          b'  echo\n')
        r = check(path)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode().splitlines(), [
            '%s:3: syntax error' % path,
            '%s:6: unterminated quote' % path,
            '%s:7: syntax error' % path,
            '%s:9: word too long' % path,
            '%s:11: syntax error: not closed at the end of the file' % path,
        ])

    def test_line_endings_and_tabs(self):
        path = self.write('crlf.cfg', b'echo a\r\n\tif echo;\tthen\r\n\t\techo b\r\n\tfi\r\nfi\r\n')
        r = check(path)
        self.assertEqual((r.returncode, r.stdout.decode()), (1, '%s:5: syntax error\n' % path))

    def test_other_parsers_are_not_checked(self):
        path = self.write('p.cfg', b'#!rescue\necho then\n#!sh\necho fi\n')
        r = check(path)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode().splitlines(), [
            "%s:1: note: the lines that follow are for the parser `rescue', not checked" % path,
            '%s:4: syntax error' % path,
        ])

    def test_several_files_and_stdin(self):
        good = self.write('a.cfg', b'echo a\n')
        bad = self.write('b.cfg', b'}\n')
        r = check(good, bad, good)
        self.assertEqual((r.returncode, r.stdout.decode()), (1, '%s:1: syntax error\n' % bad))
        r = check('-q', bad)
        self.assertEqual((r.returncode, r.stdout), (1, b''))
        r = check('-', stdin=b'echo\nfi\n')
        self.assertEqual((r.returncode, r.stdout), (1, b'-:2: syntax error\n'))

    def test_files_that_cannot_be_read(self):
        missing = os.path.join(self.dir.name, 'missing.cfg')
        bad = self.write('b.cfg', b'}\n')
        r = check(missing, bad)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b'missing.cfg: No such file or directory', r.stderr)
        self.assertIn(b'b.cfg:1: syntax error', r.stdout)
        r = check(self.dir.name)
        self.assertEqual(r.returncode, 2)
        self.assertIn(self.dir.name.encode(), r.stderr)

    def test_options(self):
        r = check('--help')
        self.assertEqual(r.returncode, 0)
        self.assertIn(b'Usage: vesk-script-check', r.stdout)
        self.assertIn(b'Exit status', r.stdout)
        r = check('--version')
        with open(os.path.join(HERE, '..', '..', 'VERSION')) as f:
            version = f.read().strip()
        self.assertEqual((r.returncode, r.stdout.decode()), (0, 'vesk-script-check (vesk) %s\n' % version))
        for args in ([], ['--frob', 'x']):
            r = check(*args)
            self.assertEqual(r.returncode, 2)
            self.assertIn(b'Usage:', r.stderr)

    def test_finds_what_the_boot_loader_finds(self):
        # Each configuration of the script table: as many reports as the boot
        # loader printed "syntax error" or "memory exhausted".
        cases_dir = os.path.join(HERE, '..', 'script', 'cases')
        checked = 0
        for name in sorted(os.listdir(cases_dir)):
            for case in test_scripts.parse(os.path.join(cases_dir, name)):
                if case.script is None or case.image:
                    continue
                path = self.write('case.cfg', case.script * case.repeat)
                r = check('-q', path)
                # Notes (lines for another parser after "#!") are no errors.
                out = [l for l in check(path).stdout.decode().splitlines() if ': note: ' not in l]
                lines = case.expect.decode('utf-8', 'replace').splitlines()
                errors = sum(1 for l in lines if l in ('syntax error', 'memory exhausted'))
                with self.subTest(case='%s: %s' % (name, case.name)):
                    self.assertEqual(len(out), errors, out)
                    self.assertEqual(r.returncode, 1 if errors else 0)
                checked += 1
        self.assertGreater(checked, 10)


if __name__ == '__main__':
    unittest.main()
