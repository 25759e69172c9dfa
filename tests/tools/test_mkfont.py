#!/usr/bin/env python3
"""vesk-mkfont on fonts people have: DejaVu through otf2bdf, X11 fonts through
pcf2bdf, GNU Unifont's .hex. The font files it writes are read back here,
section by section, and every glyph is compared with the source as this
file reads it; the files load with loadfont in vesk-emu. Bad input gives an
error naming the file and the line, and no output file.

test_mkfont.py   (build directory from $VESK_BUILD, default build)
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get('VESK_BUILD') or os.environ.get('BUILD') or 'build'
MKFONT = os.path.join(BUILD, 'bin', 'vesk-mkfont')
EMU = os.environ.get('VESK_EMU') or os.path.join(BUILD, 'bin', 'vesk-emu')
DEJAVU = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf'
X11 = '/usr/share/fonts/X11/misc'
UNIFONT = '/usr/share/unifont/unifont.hex'
TMP = None


def slurp(path, mode='r', **kw):
    with open(path, mode, **kw) as f:
        return f.read()


def run(*args):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True)


def mkfont(*args):
    return run(MKFONT, *args)


# ---- the sources, read independently of the tool ----------------------------

def bdf_glyphs(path):
    """{code: (width, height, xoff, yoff, dwidth, rows)} with rows as lists of 0/1,
    and the font's properties."""
    glyphs, props = {}, {}
    lines = slurp(path, encoding='latin-1').splitlines()
    i = 0
    while i < len(lines):
        w = lines[i].split()
        if w and w[0] in ('FONT_ASCENT', 'FONT_DESCENT', 'FAMILY_NAME', 'WEIGHT_NAME', 'POINT_SIZE'):
            props[w[0]] = lines[i].split(None, 1)[1].strip('"')
        if w and w[0] == 'STARTCHAR':
            enc = dw = bbx = None
            i += 1
            while lines[i].split()[0] != 'BITMAP':
                f = lines[i].split()
                if f[0] == 'ENCODING':
                    enc = int(f[1])
                elif f[0] == 'DWIDTH':
                    dw = int(f[1])
                elif f[0] == 'BBX':
                    bbx = [int(x) for x in f[1:5]]
                i += 1
            rows = []
            for r in range(bbx[1]):
                i += 1
                bits = bin(int(lines[i], 16))[2:].zfill(len(lines[i]) * 4)
                rows.append([int(b) for b in bits[:bbx[0]]])
            if enc >= 0:
                glyphs[enc] = (bbx[0], bbx[1], bbx[2], bbx[3], dw, rows)
        i += 1
    return glyphs, props


def hex_glyphs(path, keep=lambda c: True):
    glyphs = {}
    for line in slurp(path).splitlines():
        code, bits = line.strip().split(':')
        code = int(code, 16)
        if not keep(code):
            continue
        width = len(bits) // 4
        rows = []
        for r in range(16):
            v = int(bits[r * width // 4:(r + 1) * width // 4], 16)
            rows.append([(v >> (width - 1 - x)) & 1 for x in range(width)])
        glyphs[code] = (width, 16, 0, -2, width, rows)
    return glyphs


# ---- the font file, read back ---------------------------------------------

def read_font(path):
    """(sections {name: data}, {code: (w, h, xoff, yoff, dwidth, rows)})."""
    data = slurp(path, 'rb')
    sections, pos = {}, 0
    order = []
    while pos < len(data):
        name = data[pos:pos + 4].decode()
        length, = struct.unpack_from('>I', data, pos + 4)
        order.append(name)
        if name == 'DATA':
            break
        sections[name] = data[pos + 8:pos + 8 + length]
        pos += 8 + length
    assert order[0] == 'FILE' and sections['FILE'] == b'PFF2', order
    assert order[-1] == 'DATA', order
    glyphs = {}
    chix = sections['CHIX']
    assert len(chix) % 9 == 0
    last = -1
    for k in range(0, len(chix), 9):
        code, flags, off = struct.unpack_from('>IBI', chix, k)
        assert code > last, 'index not ascending at %x' % code
        last = code
        w, h, xo, yo, dw = struct.unpack_from('>HHhhh', data, off)
        bits = data[off + 10:off + 10 + (w * h + 7) // 8]
        rows = [[(bits[(y * w + x) // 8] >> (7 - (y * w + x) % 8)) & 1 for x in range(w)]
                for y in range(h)]
        glyphs[code] = (w, h, xo, yo, dw, rows)
    return sections, glyphs


def u16(b):
    return struct.unpack('>H', b)[0]


def setUpModule():
    global TMP
    TMP = tempfile.mkdtemp(prefix='vesk-mkfont-')


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def tmp(name):
    return os.path.join(TMP, name)


class Conversion(unittest.TestCase):
    def convert_bdf(self, bdf, *args):
        out = tmp(os.path.basename(bdf) + '.pf2')
        r = mkfont('-o', out, *args, bdf)
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        return read_font(out)

    def check_glyphs(self, got, want):
        self.assertEqual(sorted(got), sorted(want))
        for code in want:
            self.assertEqual(got[code], want[code], 'U+%04X' % code)

    def test_dejavu_through_otf2bdf(self):
        bdf = tmp('dejavu.bdf')
        # otf2bdf's exit status is not meaningful; the file is checked instead.
        run('otf2bdf', '-p', '16', '-r', '72', '-o', bdf, DEJAVU)
        self.assertTrue(slurp(bdf).rstrip().endswith('ENDFONT'))
        want, props = bdf_glyphs(bdf)
        self.assertGreater(len(want), 3000)
        sections, got = self.convert_bdf(bdf)
        self.check_glyphs(got, want)
        self.assertEqual(sections['NAME'], b'DejaVu Sans Regular 16')
        self.assertEqual(sections['WEIG'], b'normal')
        self.assertEqual(u16(sections['PTSZ']), 16)
        self.assertEqual(u16(sections['ASCE']), int(props['FONT_ASCENT']))
        self.assertEqual(u16(sections['DESC']), int(props['FONT_DESCENT']))
        self.assertEqual(u16(sections['MAXH']), max(g[1] for g in want.values()))
        self.assertEqual(u16(sections['MAXW']), max(max(g[0], g[4]) for g in want.values()))

        # Ranges and a name of one's own.
        sections, got = self.convert_bdf(bdf, '--range=0x20-0x7e,U+00E9', '-r', '0x400-0x4ff',
                                         '--name', 'Menu 16')
        keep = {c: g for c, g in want.items() if 0x20 <= c <= 0x7e or c == 0xe9 or 0x400 <= c <= 0x4ff}
        self.check_glyphs(got, keep)
        self.assertEqual(sections['NAME'], b'Menu 16')

    def test_x11_fonts_through_pcf2bdf(self):
        for pcf, name in [('6x13-ISO8859-1.pcf.gz', b'Fixed Regular 12'), ('6x13B.pcf.gz', b'Fixed Bold 12')]:
            with self.subTest(pcf):
                bdf = tmp(pcf + '.bdf')
                r = run('pcf2bdf', '-o', bdf, os.path.join(X11, pcf))
                self.assertEqual(r.returncode, 0, r.stderr)
                want, props = bdf_glyphs(bdf)
                sections, got = self.convert_bdf(bdf)
                self.check_glyphs(got, want)
                self.assertEqual(sections['NAME'], name)
                self.assertEqual(sections['WEIG'], b'bold' if b'Bold' in name else b'normal')
                self.assertEqual(u16(sections['MAXW']), 6)

    def test_unifont_hex(self):
        out = tmp('unifont.pf2')
        r = mkfont('-o', out, UNIFONT)
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        sections, got = read_font(out)
        self.assertEqual(sections['NAME'], b'Unifont Regular 16')
        self.assertEqual((u16(sections['ASCE']), u16(sections['DESC']), u16(sections['MAXW']),
                          u16(sections['MAXH'])), (14, 2, 16, 16))
        self.check_glyphs(got, hex_glyphs(UNIFONT))

        r = mkfont('-o', out, '-r', '0x2500-0x257f', '-n', 'Boxes', UNIFONT)
        self.assertEqual(r.returncode, 0, r.stderr)
        sections, got = read_font(out)
        self.check_glyphs(got, hex_glyphs(UNIFONT, lambda c: 0x2500 <= c <= 0x257f))
        self.assertEqual(sections['NAME'], b'Boxes')

    def test_fonts_load_in_the_loader(self):
        bdf = tmp('dejavu12.bdf')
        run('otf2bdf', '-p', '12', '-r', '72', '-o', bdf, DEJAVU)
        fonts = []
        for src, args in [(bdf, ()), (UNIFONT, ('-r', '0x0-0x7ff'))]:
            out = tmp('load%d.pf2' % len(fonts))
            self.assertEqual(mkfont('-o', out, *args, src).returncode, 0)
            fonts.append(out)
        disk = tmp('fonts.img')
        with open(disk, 'wb') as f:
            f.truncate(8 << 20)
        env = dict(os.environ, MTOOLS_SKIP_CHECK='1')
        self.assertEqual(run('mkfs.vfat', disk).returncode, 0)
        for i, f in enumerate(fonts):
            subprocess.run(['mcopy', '-i', disk, f, '::/f%d.pf2' % i], check=True, env=env)
        p = subprocess.run([EMU, '--disk', disk, '-c',
                            'loadfont (hd0)/f0.pf2 (hd0)/f1.pf2\nlsfonts'],
                           capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        out = p.stdout.decode('latin-1').replace('\n\r', '\n').replace('\r', '')
        self.assertEqual(p.returncode, 0, out)
        self.assertIn('Loaded fonts:\nUnifont Regular 16\nDejaVu Sans Regular 12\n', out)


class Usage(unittest.TestCase):
    def test_help_and_version(self):
        r = mkfont('--help')
        self.assertEqual(r.returncode, 0)
        for opt in ('--output', '--name', '--range', '--version', 'Exit status'):
            self.assertIn(opt, r.stdout)
        r = mkfont('--version')
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r'^vesk-mkfont \(vesk\) \S+\n$')

    def test_usage_errors(self):
        for args in [(), ('-o', tmp('x.pf2')), (UNIFONT,), ('-o', tmp('x.pf2'), '-r', '7-3', UNIFONT),
                     ('-o', tmp('x.pf2'), '-r', '0x20-', UNIFONT), ('--frob', UNIFONT),
                     ('-o', tmp('x.pf2'), UNIFONT, UNIFONT), ('-o',)]:
            with self.subTest(args):
                r = mkfont(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn('vesk-mkfont: ', r.stderr)
                self.assertFalse(os.path.exists(tmp('x.pf2')))


class BadInput(unittest.TestCase):
    GOOD_BDF = """STARTFONT 2.1
FONT -Test-Tiny-Medium-R-Normal--8-80-75-75-C-40-ISO10646-1
SIZE 8 75 75
FONTBOUNDINGBOX 4 8 0 -2
STARTPROPERTIES 2
FONT_ASCENT 6
FONT_DESCENT 2
ENDPROPERTIES
CHARS 1
STARTCHAR A
ENCODING 65
DWIDTH 4 0
BBX 4 8 0 -2
BITMAP
00
60
90
90
F0
90
90
00
ENDCHAR
ENDFONT
"""

    def write(self, name, text):
        path = tmp(name)
        with open(path, 'w') as f:
            f.write(text)
        return path

    def test_good_tiny_font(self):
        path = self.write('tiny.bdf', self.GOOD_BDF)
        out = tmp('tiny.pf2')
        self.assertEqual(mkfont('-o', out, path).returncode, 0)
        sections, glyphs = read_font(out)
        self.assertEqual(sections['NAME'], b'Tiny Regular 8')
        self.assertEqual(glyphs[65][:5], (4, 8, 0, -2, 4))
        self.assertEqual(glyphs[65][5][1], [0, 1, 1, 0])

    def test_errors_name_the_file_and_line(self):
        g = self.GOOD_BDF
        cases = [
            ('truncated.bdf', g[:g.index('ENDCHAR')], r'ENDCHAR expected|bitmap ends early|without ENDCHAR'),
            ('bbx.bdf', g.replace('BBX 4 8 0 -2', 'BBX 4 x 0 -2'), r':13: bad BBX line'),
            ('huge.bdf', g.replace('BBX 4 8 0 -2', 'BBX 5000 8 0 -2'), r':13: glyph size 5000x8 out of range'),
            ('row.bdf', g.replace('60\n', '6\n'), r':16: bitmap row of 1 digits, 2 needed'),
            ('nothex.bdf', g.replace('60\n', 'G0\n'), r':16: bitmap row is not hexadecimal'),
            ('noend.bdf', g.replace('ENDFONT\n', ''), r'ENDFONT missing'),
            ('dup.bdf', g.replace('ENDFONT', g[g.index('STARTCHAR'):g.index('ENDFONT')] + 'ENDFONT'),
             r'two characters for U\+0041'),
            ('latin2.bdf', g.replace('ENDPROPERTIES', 'CHARSET_REGISTRY "ISO8859"\nCHARSET_ENCODING "2"\n'
                                     'ENDPROPERTIES'), r'ISO8859-2, not Unicode'),
            ('notafont.bdf', 'hello\n', r':1: not a \.hex line'),
            ('short.hex', '0041:00001824\n', r':1: a glyph of 8 digits'),
            ('code.hex', '0041:' + '0' * 32 + '\nzz41:' + '0' * 32 + '\n', r':2: not a \.hex line'),
            ('dup.hex', '0041:' + '0' * 32 + '\n0041:' + 'F' * 32 + '\n', r'two glyphs for U\+0041'),
            ('empty.hex', '', r'no glyphs'),
        ]
        for name, text, pattern in cases:
            with self.subTest(name):
                path = self.write(name, text)
                out = tmp(name + '.pf2')
                r = mkfont('-o', out, path)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, '^vesk-mkfont: error: ' + re.escape(path) + ':')
                self.assertRegex(r.stderr, pattern)
                self.assertFalse(os.path.exists(out))
                self.assertEqual([f for f in os.listdir(TMP) if '.tmp' in f], [])

    def test_missing_file_and_empty_selection(self):
        out = tmp('none.pf2')
        r = mkfont('-o', out, tmp('no-such.bdf'))
        self.assertEqual(r.returncode, 1)
        self.assertIn('no-such.bdf: No such file or directory', r.stderr)
        r = mkfont('-o', out, '-r', '0x10fff0-0x10ffff', UNIFONT)
        self.assertEqual(r.returncode, 1)
        self.assertIn('no characters in the ranges asked for', r.stderr)
        r = mkfont('-o', os.path.join(TMP, 'no', 'dir', 'x.pf2'), UNIFONT)
        self.assertEqual(r.returncode, 1)
        self.assertIn('x.pf2', r.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == '__main__':
    unittest.main(verbosity=2)
