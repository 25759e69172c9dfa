"""Boot images under QEMU with the distribution's 32-bit OVMF and drive the
serial console. Python 3 standard library only.

Typical use:

    work = Workdir("rescue")
    esp = make_fat(work.path("esp.img"), {"EFI/BOOT/BOOTIA32.EFI": image})
    with Machine(work, [esp]) as m:
        m.expect("vesk rescue> ")
        out = m.command("set", "vesk rescue> ")

Every wait has a timeout; QEMU is always killed when the machine is left.
"""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("BUILD") or os.environ.get("VESK_BUILD") or "build"
if not os.path.isabs(BUILD):
    BUILD = os.path.join(REPO, BUILD)
BIN = os.path.join(BUILD, "bin")
EFI_DIR = os.path.join(BUILD, "i386-efi")
# Modules only tests load; never part of an ESP made from EFI_DIR.
TEST_MODULES_DIR = os.path.join(BUILD, "test-modules")

OVMF_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
QEMU = "qemu-system-i386"

# Removable-media path the firmware boots without any boot variable.
BOOT_PATH = "EFI/BOOT/BOOTIA32.EFI"


class Failure(Exception):
    pass


# A test stopped by a signal still leaves its `with Machine` blocks, which
# kill QEMU; QEMU also dies with the test process whatever ends it.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def _die_with_parent():
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def need(*tools):
    """Fails (never skips) when a tool the test needs is absent."""
    missing = [t for t in tools if not (os.path.exists(t) if os.path.isabs(t) else shutil.which(t))]
    built = [t for t in missing if t.startswith(BUILD + os.sep)]
    if built:
        raise Failure("not built: %s (run `make all`)" % " ".join(built))
    if missing:
        raise Failure("missing: %s (run `make deps`)" % " ".join(missing))


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise Failure("%s failed (%d):\n%s" % (" ".join(cmd), r.returncode, r.stdout))
    return r.stdout


class Workdir:
    """A scratch directory under build/e2e/NAME, emptied first."""

    def __init__(self, name):
        base = os.path.join(BUILD, "e2e")
        os.makedirs(base, exist_ok=True)
        self.dir = os.path.join(base, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


# ---- disk images -----------------------------------------------------------

MIB = 1024 * 1024


def make_fat(path, files, size_mb=16, label="VESKESP"):
    """A FAT image file of size_mb holding `files` (path in the volume ->
    host file name, or bytes for the contents). Directories are made as
    needed."""
    with open(path, "wb") as f:
        f.truncate(size_mb * MIB)
    run(["mkfs.vfat", "-n", label, path])
    fill_fat(path, files)
    return path


def fill_fat(target, files):
    """Copies files into the FAT volume `target` (a path, or "img@@offset")."""
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    made = set()
    with tempfile.TemporaryDirectory() as tmp:
        for n, (dest, src) in enumerate(sorted(files.items())):
            parts = dest.strip("/").split("/")
            for i in range(1, len(parts)):
                d = "/".join(parts[:i])
                if d not in made:
                    run(["mmd", "-D", "s", "-i", target, "::/" + d], env=env)
                    made.add(d)
            if isinstance(src, (bytes, bytearray)):
                data, src = src, os.path.join(tmp, "f%d" % n)
                with open(src, "wb") as f:
                    f.write(data)
            run(["mcopy", "-o", "-i", target, src, "::/" + "/".join(parts)], env=env)


def make_gpt_disk(path, size_mb, partitions):
    """A GPT disk. partitions: list of dicts {size_mb, type (sgdisk code,
    default ef00), files (for a FAT partition) or None}. Returns the list of
    (start_sector, sectors) of the partitions."""
    with open(path, "wb") as f:
        f.truncate(size_mb * MIB)
    cmd = ["sgdisk", "-Z"]
    for i, p in enumerate(partitions, 1):
        cmd += ["-n", "%d:0:+%dM" % (i, p["size_mb"]), "-t", "%d:%s" % (i, p.get("type", "ef00"))]
    run(cmd + [path])
    return _fill_partitions(path, _sfdisk_parts(path), partitions)


def make_mbr_disk(path, size_mb, script, fat_parts):
    """An MBR disk laid out by an sfdisk script; fat_parts maps a partition
    number (as Linux numbers them: 5 is the first logical) to the files of a
    FAT filesystem made there. Returns {number: (start, sectors)}."""
    with open(path, "wb") as f:
        f.truncate(size_mb * MIB)
    run(["sfdisk", "--no-reread", "--no-tell-kernel", path], input=script)
    parts = _sfdisk_parts(path)
    by_number = {int(re.search(r"(\d+)$", p["node"]).group(1)): p for p in parts}
    for num, files in fat_parts.items():
        _mkfat_at(path, by_number[num]["start"], by_number[num]["size"], files)
    return {n: (p["start"], p["size"]) for n, p in by_number.items()}


def _sfdisk_parts(path):
    return json.loads(run(["sfdisk", "-J", path]))["partitiontable"]["partitions"]


def _fill_partitions(path, parts, contents):
    out = []
    for p, content in zip(parts, contents):
        if content.get("files") is not None:
            _mkfat_at(path, p["start"], p["size"], content["files"], content.get("label", "VESKESP"))
        out.append((p["start"], p["size"]))
    return out


def _mkfat_at(path, start, sectors, files, label="VESKFAT"):
    # mkfs.vfat writes into the partition's range only (--offset, block
    # count in KiB); mtools addresses it as img@@byte-offset.
    run(["mkfs.vfat", "-n", label, "--offset", str(start), path, str(sectors // 2)])
    fill_fat("%s@@%d" % (path, start * 512), files)


def build_image(out, modules):
    """An image with exactly `modules` (and what they need) from the build."""
    need(os.path.join(BIN, "vesk-mkimage"))
    run([os.path.join(BIN, "vesk-mkimage"), "-o", out, "-d", EFI_DIR] + list(modules))
    return out


def module_file(name):
    """NAME.mod of the build: a real module, or one only tests use."""
    for d in (EFI_DIR, TEST_MODULES_DIR):
        p = os.path.join(d, name + ".mod")
        if os.path.exists(p):
            return p
    raise Failure("module not built: %s.mod in %s or %s" % (name, EFI_DIR, TEST_MODULES_DIR))


def crc32(data):
    import zlib

    return "%08x" % (zlib.crc32(data) & 0xFFFFFFFF)


# ---- the machine -----------------------------------------------------------

# Terminal control sequences the firmware's serial terminal emits.
_ANSI = re.compile(rb"\x1b(\[[0-9;?=<>]*[ -/]*[@-~]|[()][0-9A-Za-z]|[=>78c])")


def clean(raw):
    """Console bytes as text: escape sequences, CRs and NULs removed."""
    t = _ANSI.sub(b"", raw).replace(b"\r", b"").replace(b"\x00", b"")
    return t.decode("utf-8", "replace")


class Machine:
    """One QEMU run with OVMF; disks are raw images (or ("cdrom", image)),
    the first is where the firmware looks first. The serial console is a FIFO pair; everything it
    prints is also kept in serial.log of the work directory."""

    def __init__(self, work, disks, memory_mb=256, extra_args=(), boot_timeout=60):
        need(QEMU, OVMF_CODE, OVMF_VARS)
        self.work = work
        self.disks = list(disks)
        self.memory_mb = memory_mb
        self.extra_args = list(extra_args)
        self.boot_timeout = boot_timeout
        self.proc = None
        self.raw = b""
        self._held = b""
        self._text = ""
        self.pos = 0  # expect() searches the cleaned text from here
        self.log = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def command_line(self, serial=None):
        """QEMU's arguments; serial replaces the console FIFO arguments."""
        vars_copy = self.work.path("OVMF_VARS.fd")
        shutil.copyfile(OVMF_VARS, vars_copy)
        cmd = [
            QEMU, "-machine", "q35,smm=on,accel=tcg",
            "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
        ]  # fmt: skip
        for d in self.disks:
            # ("cdrom", path) is a CD-ROM; a plain path is a hard disk.
            if isinstance(d, tuple) and d[0] == "cdrom":
                cmd += ["-drive", "file=%s,format=raw,if=ide,media=cdrom,readonly=on" % d[1]]
            else:
                cmd += ["-drive", "file=%s,format=raw,if=ide" % d]
        if serial is None:
            serial = [
                "-chardev", "pipe,id=con,path=" + self.work.path("serial"),
                "-serial", "chardev:con", "-display", "none", "-monitor", "none",
            ]  # fmt: skip
        # A guest reset ends QEMU: a crash shows at once, not as a reboot loop.
        cmd += serial + ["-net", "none", "-m", str(self.memory_mb), "-nodefaults", "-no-reboot"]
        return cmd + self.extra_args

    def start(self):
        fifo = self.work.path("serial")
        for suffix in (".in", ".out"):
            if os.path.exists(fifo + suffix):
                os.unlink(fifo + suffix)
            os.mkfifo(fifo + suffix)
        # Both ends opened read-write so that neither open blocks on QEMU.
        self.rfd = os.open(fifo + ".out", os.O_RDWR | os.O_NONBLOCK)
        self.wfd = os.open(fifo + ".in", os.O_RDWR)
        self.log = open(self.work.path("serial.log"), "wb")
        self.qlog = open(self.work.path("qemu.log"), "wb")
        self.proc = subprocess.Popen(
            self.command_line(),
            stdin=subprocess.DEVNULL,
            stdout=self.qlog,
            stderr=subprocess.STDOUT,
            preexec_fn=_die_with_parent,
        )
        self.started = time.monotonic()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self._pump(0)
        for fd in ("rfd", "wfd"):
            if getattr(self, fd, None) is not None:
                os.close(getattr(self, fd))
                setattr(self, fd, None)
        for f in (self.log, getattr(self, "qlog", None)):
            if f:
                f.close()
        self.log = None

    def _pump(self, timeout):
        """Reads what the console printed within `timeout` seconds."""
        if getattr(self, "rfd", None) is None:
            return False
        r, _, _ = select.select([self.rfd], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.rfd, 65536)
        except BlockingIOError:
            return False
        self.raw += data
        self._clean_more(data)
        if self.log:
            self.log.write(data)
            self.log.flush()
        return True

    def _clean_more(self, data):
        # Cleaned incrementally, holding back an escape sequence cut by the
        # read, so that positions in the text never move.
        buf = self._held + data
        cut = buf.rfind(b"\x1b")
        if cut >= 0 and len(buf) - cut < 32 and not _ANSI.match(buf, cut):
            buf, self._held = buf[:cut], buf[cut:]
        else:
            self._held = b""
        self._text += clean(buf)

    @property
    def text(self):
        return self._text

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def expect(self, pattern, timeout=30):
        """Waits for `pattern` (a string, or a compiled regex) in the console
        text after the last match; returns the text before the match and
        moves past it."""
        deadline = time.monotonic() + timeout
        while True:
            t = self.text
            if isinstance(pattern, str):
                i = t.find(pattern, self.pos)
                m = (i, i + len(pattern)) if i >= 0 else None
            else:
                mm = pattern.search(t, self.pos)
                m = mm.span() if mm else None
            if m:
                before = t[self.pos : m[0]]
                self.pos = m[1]
                return before
            left = deadline - time.monotonic()
            if left <= 0 or not self.alive():
                self._pump(0.2)
                raise Failure(
                    "timed out waiting for %r (%s); console after last match:\n%s"
                    % (
                        pattern if isinstance(pattern, str) else pattern.pattern,
                        "qemu exited" if not self.alive() else "%ds" % timeout,
                        t[self.pos :][-3000:],
                    )
                )
            self._pump(min(left, 0.2))

    def type(self, text, delay=0.02):
        """Types text one character at a time, as slowly as the firmware's
        serial terminal echoes."""
        for ch in text.encode():
            os.write(self.wfd, bytes([ch]))
            time.sleep(delay)
            self._pump(0)

    def command(self, line, prompt, timeout=30):
        """Types a command line and Enter, waits for the next prompt; returns
        what the command printed (the echoed line removed)."""
        self.type(line)
        # Wait for the echo before Enter so a slow echo is never mixed in.
        self.expect(line, timeout)
        self.type("\r")
        out = self.expect(prompt, timeout)
        return out.lstrip("\n")


# ---- checks ----------------------------------------------------------------


class Checks:
    """Named checks of one test file; failures are reported, the file goes
    on where it can, and the exit code tells the result."""

    def __init__(self, name):
        self.name = name
        self.passed = 0
        self.failed = 0

    def check(self, what, ok, detail=""):
        if ok:
            self.passed += 1
            print("  ok   %s" % what)
        else:
            self.failed += 1
            print("  FAIL %s%s" % (what, ("\n       " + detail.replace("\n", "\n       ")) if detail else ""))
        sys.stdout.flush()
        return ok

    def fail(self, what, detail=""):
        return self.check(what, False, detail)

    def finish(self):
        print("%s: %d passed, %d failed" % (self.name, self.passed, self.failed))
        return 0 if self.failed == 0 and self.passed > 0 else 1
