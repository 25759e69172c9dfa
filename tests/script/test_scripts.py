#!/usr/bin/env python3
"""The configuration language and normal mode, case by case, in vesk-emu.

    test_scripts.py [CASEFILE...] [-k SUBSTRING]   (default: cases/*.txt)

Each case runs `vesk-emu --deterministic -q` with the default image and
compares what it prints, exactly. A case file holds cases of one group:

    # comment (outside sections)
    == name of the case
    -- run                      the section's text is -c TEXT (its last
    echo a${x}b                 newline dropped)
    -- expect                   the output, exactly
    ab
    -- status 0                 the exit status (unchecked when absent)

Further directives of a case:

    -- script                   text: the configuration (--script FILE)
    -- keys TEXT                typed keys (--keys; C escapes as vesk-emu reads them)
    -- file PATH                text: a file of the ESP, e.g. EFI/BOOT/x.cfg
    -- module NAME...           the build's NAME.mod files into EFI/BOOT
    -- install                  every .mod and .lst of the build into EFI/BOOT
    -- esp                      an ESP even without files
    -- image NAME...            an image of these modules instead of vesk.efi
    -- args ARG...              further vesk-emu arguments
    -- repeat N                 the script N times over (without one: the -c text)
    -- disk                     text: a further hard disk (64 KiB) holding the
                                text, after the ESP
    -- heap N                   the -c text (and the keys) once and N times over
                                must leave the kernel heap with as many blocks
                                in use
    -- prompts                  without -q, so that the prompts and the typed
                                lines of --keys show: the output from the first
                                prompt on, carriage returns dropped

A section's text runs to the next line that starts with "-- " or "== ",
without the blank lines at its end; such a line inside a text is written
with a backslash in front, which is dropped. Flags after a text section's
name: "-n" drops the text's last newline (an output that ends without
one); "(escapes)" takes Python string escapes (\\x00, \\r, \\t, \\n) in
the text. With any esp, file, module or install directive the run gets an
ESP: a FAT disk with the image at EFI/BOOT/BOOTIA32.EFI, booted from there,
so prefix is (hd0)/EFI/BOOT.

Prints "ok: GROUP: NAME" or what differs for each case, and a last line
"test_scripts: N passed, N failed"; exits 1 when any failed.
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import ovmf  # noqa: E402

EMU = os.environ.get("VESK_EMU") or os.path.join(ovmf.BIN, "vesk-emu")
IMAGE = os.path.join(ovmf.EFI_DIR, "vesk.efi")


class CaseError(Exception):
    pass


class Case:
    def __init__(self, where, name):
        self.where = where
        self.name = name
        self.run = None
        self.script = None
        self.keys = None
        self.files = {}
        self.modules = []
        self.install = False
        self.esp = False
        self.image = None
        self.args = []
        self.expect = None
        self.status = None
        self.prompts = False
        self.repeat = 1
        self.disks = []
        self.heap = None


TEXT_SECTIONS = ("run", "script", "expect", "file", "disk")
HEAP = re.compile(rb"vesk-emu: heap: (\d+) blocks")


def unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1")


def parse(path):
    cases = []
    case = None
    section = None  # (kind, argument, escapes, lines)

    def close():
        nonlocal section
        if not section:
            return
        kind, arg, flags, lines = section
        # Blank lines before the next case or directive only separate.
        while lines and not lines[-1].strip():
            lines.pop()
        text = "".join(line + "\n" for line in lines)
        if "-n" in flags and text:
            text = text[:-1]
        data = unescape(text) if "(escapes)" in flags else text.encode("utf-8")
        if kind == "run":
            case.run = data[:-1] if data.endswith(b"\n") else data
        elif kind == "script":
            case.script = data
        elif kind == "expect":
            case.expect = data
        elif kind == "file":
            case.files[arg] = data
        elif kind == "disk":
            case.disks.append(data)
        section = None

    with open(path, encoding="utf-8") as f:
        for num, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            where = "%s:%d" % (os.path.relpath(path), num)
            if line.startswith("== "):
                close()
                case = Case(where, line[3:].strip())
                cases.append(case)
                continue
            if line.startswith("-- "):
                close()
                if not case:
                    raise CaseError("%s: directive before the first case" % where)
                words = line[3:].split(None, 1)
                kind, rest = words[0], words[1] if len(words) > 1 else ""
                if kind in TEXT_SECTIONS:
                    words = rest.split()
                    flags = [w for w in words if w in ("-n", "(escapes)")]
                    rest = " ".join(w for w in words if w not in flags)
                    if kind == "file" and not rest:
                        raise CaseError("%s: -- file needs a path" % where)
                    section = (kind, rest, flags, [])
                elif kind == "keys":
                    case.keys = rest
                elif kind == "module":
                    case.modules += rest.split()
                elif kind == "install":
                    case.install = True
                elif kind == "esp":
                    case.esp = True
                elif kind == "image":
                    case.image = rest.split()
                elif kind == "args":
                    case.args += shlex.split(rest)
                elif kind == "status":
                    case.status = int(rest)
                elif kind == "repeat":
                    case.repeat = int(rest)
                elif kind == "heap":
                    case.heap = int(rest)
                elif kind == "prompts":
                    case.prompts = True
                else:
                    raise CaseError("%s: unknown directive -- %s" % (where, kind))
                continue
            if section:
                if line.startswith("\\-- ") or line.startswith("\\== "):
                    line = line[1:]
                section[3].append(line)
            elif line.strip() and not line.startswith("#"):
                raise CaseError("%s: text outside a section" % where)
    close()
    for c in cases:
        if c.expect is None:
            raise CaseError("%s: case %r has no -- expect" % (c.where, c.name))
    return cases


def heap_blocks(cmd, case, times):
    """Blocks in use at the end of a run of the -c text (and keys) TIMES over."""
    keys = ["--keys", case.keys * times] if case.keys is not None else []
    text = os.fsdecode(b"\n".join([case.run] * times))
    r = subprocess.run(cmd + keys + ["--heap-stats", "-c", text],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    m = HEAP.search(r.stderr)
    if not m:
        raise CaseError("no heap figures (status %d): %s" % (r.returncode, r.stderr.decode()))
    return int(m.group(1))


def run_case(case, work):
    image = IMAGE
    if case.image:
        image = os.path.join(work, "image.efi")
        ovmf.build_image(image, case.image)
    cmd = [EMU, "--deterministic"] + ([] if case.prompts else ["-q"]) + ["--image", image]
    if case.esp or case.files or case.modules or case.install:
        files = {ovmf.BOOT_PATH: image}
        names = list(case.modules)
        if case.install:
            for n in sorted(os.listdir(ovmf.EFI_DIR)):
                if n.endswith(".lst"):
                    files["EFI/BOOT/" + n] = os.path.join(ovmf.EFI_DIR, n)
                elif n.endswith(".mod"):
                    names.append(n[:-4])
        for n in names:
            files["EFI/BOOT/%s.mod" % n] = ovmf.module_file(n)
        files.update(case.files)
        esp = ovmf.make_fat(os.path.join(work, "esp.img"), files, size_mb=8)
        cmd += ["--disk", esp, "--snapshot", "--boot", "0:/" + ovmf.BOOT_PATH]
    for i, data in enumerate(case.disks):
        disk = os.path.join(work, "disk%d.img" % i)
        with open(disk, "wb") as f:
            f.write(data.ljust(64 * 1024, b"\0"))
        cmd += ["--disk", disk, "--snapshot"]
    if case.script is not None:
        path = os.path.join(work, "script.cfg")
        with open(path, "wb") as f:
            f.write(case.script * case.repeat)
        cmd += ["--script", path]
    cmd += case.args
    if case.heap is not None:
        if case.run is None:
            raise CaseError("-- heap needs a -- run text")
        once, many = heap_blocks(cmd, case, 1), heap_blocks(cmd, case, case.heap)
        if once != many:
            raise CaseError("heap blocks in use: %d after one run, %d after %d" %
                            (once, many, case.heap))
    if case.keys is not None:
        cmd += ["--keys", case.keys]
    if case.run is not None:
        text = b"\n".join([case.run] * (case.repeat if case.script is None else 1))
        cmd += ["-c", os.fsdecode(text)]
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    if case.prompts:
        out = r.stdout.replace(b"\r", b"")
        m = re.search(rb"\w+:vesk> ", out)
        r.stdout = out[m.start():] if m else out
    return cmd, r


def show(data):
    text = data.decode("utf-8", "replace")
    if len(text) > 4000:
        text = text[:4000] + "..."
    return "".join("  | %s\n" % line for line in text.split("\n"))


def main():
    args = sys.argv[1:]
    only = None
    if "-k" in args:
        i = args.index("-k")
        only = args[i + 1]
        del args[i:i + 2]
    paths = args or sorted(
        os.path.join(HERE, "cases", n) for n in os.listdir(os.path.join(HERE, "cases"))
        if n.endswith(".txt"))
    try:
        ovmf.need(EMU, IMAGE, "mkfs.vfat", "mcopy")
    except ovmf.Failure as e:
        print("FAIL: %s" % e)
        print("test_scripts: 0 passed, 1 failed")
        return 1
    passed = failed = 0
    for path in paths:
        group = os.path.splitext(os.path.basename(path))[0]
        try:
            cases = parse(path)
        except (CaseError, OSError, ValueError) as e:
            print("FAIL: %s" % e)
            failed += 1
            continue
        for case in cases:
            label = "%s: %s" % (group, case.name)
            if only and only not in label:
                continue
            with tempfile.TemporaryDirectory(prefix="vesk-script-") as work:
                try:
                    cmd, r = run_case(case, work)
                except (subprocess.TimeoutExpired, ovmf.Failure, OSError, CaseError) as e:
                    print("FAIL: %s (%s): %s" % (label, case.where, e))
                    failed += 1
                    continue
            problems = []
            if r.stdout != case.expect:
                problems.append("output differs:\n expected:\n%s got:\n%s"
                                % (show(case.expect), show(r.stdout)))
            if case.status is not None and r.returncode != case.status:
                problems.append("status %d, expected %d" % (r.returncode, case.status))
            if problems:
                failed += 1
                print("FAIL: %s (%s)\n %s" % (label, case.where, "\n ".join(problems)))
                if r.stderr:
                    print(" stderr:\n%s" % show(r.stderr))
                line = " ".join(shlex.quote(c) for c in cmd)
                print(" command: %s" % (line if len(line) < 400 else line[:400] + "..."))
            else:
                passed += 1
                print("ok: %s" % label)
    print("test_scripts: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
