#!/usr/bin/env python3
"""vesk-install: puts vesk on an EFI system partition (ESP).

Lays out the boot image at the removable-media path every 32-bit firmware
starts (or at --target), every module and module list beside it (the
directory the loader takes as its prefix), and a commented sample vesk.cfg
when none exists there (one that runs `bls` when the ESP holds the boot
entries of loader/entries/). Works on a mounted ESP (--esp DIR) or, through
mtools, inside a FAT image or a partition of a disk image (--esp-image).

Every file is first written under a temporary name; only when all of them
are written are they renamed into place (the replaced ones kept until the
end), so a failure leaves the ESP as it was. Python 3 standard library.
"""

import argparse
import glob
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

VERSION = "@VERSION@"
PROGRAM = "vesk-install"
DEFAULT_TARGET = "EFI/BOOT/BOOTIA32.EFI"
# Beside each directory's files while they are written: the new ones, then
# the ones they replace (moving a file keeps its name, and so its case).
TEMP_DIR = ".vesk-new"
BACKUP_DIR = ".vesk-old"
FAT_TYPES = ("vfat", "msdos", "fat")

SAMPLE_CFG = """\
# vesk.cfg: the configuration vesk runs at start-up. It lies in the
# directory of the boot image (the prefix), beside the modules.
#
# The language is a small shell: one command a line (or several separated
# by ";"), "#" starts a comment, NAME=VALUE sets a variable, and
#   menuentry "TITLE" { COMMANDS }
# adds an entry to the boot menu (the "{" on the same line as the title).
# The user guide (docs/USER-GUIDE.md, installed under /usr/share/doc/vesk)
# and its command reference say more; `help` at the prompt lists commands.

# Boot the default entry (counted from 0) after 5 seconds unless a key is
# pressed; "e" edits an entry before booting it, "c" opens a command line.
set timeout=5
set default=0

menuentry "Linux" {
  # The partition that holds the kernel, found by a file on it; root is
  # set to it, so paths without a (device) are read from there.
  search --file --set=root /vmlinuz
  # Change root= to your root filesystem; console=ttyS0,115200 adds a
  # serial console.
  linux /vmlinuz root=/dev/sda2 ro
  initrd /initrd.img
}

menuentry "Another boot loader on this ESP" {
  # Starts another UEFI application; the path is on the device root names.
  search --file --set=root /EFI/tools/shellia32.efi
  chainloader /EFI/tools/shellia32.efi
}
"""

# The sample for an ESP where the distribution keeps a boot entry for each
# installed kernel (kernel-install; the UAPI Group's boot loader entries).
SAMPLE_BLS_CFG = """\
# vesk.cfg: the configuration vesk runs at start-up. It lies in the
# directory of the boot image (the prefix), beside the modules.
#
# The language is a small shell: one command a line (or several separated
# by ";"), "#" starts a comment, NAME=VALUE sets a variable, and
#   menuentry "TITLE" { COMMANDS }
# adds an entry to the boot menu (the "{" on the same line as the title).
# The user guide (docs/USER-GUIDE.md, installed under /usr/share/doc/vesk)
# and its command reference say more; `help` at the prompt lists commands.

# Boot the default entry after 5 seconds unless a key is pressed; "e"
# edits an entry before booting it, "c" opens a command line. Without
# this line the timeout of loader/loader.conf counts, if it has one: bls
# never changes what is set before it.
set timeout=5

# This ESP holds loader/entries/, where the system writes a boot entry for
# each kernel it installs and removes it with the kernel. bls makes a menu
# entry of each, newest first (also from the Extended Boot Loader
# partition, when there is one); the default is the newest, or the one
# `default' names in loader/loader.conf.
bls

# Entries of your own follow those, for example:
#menuentry "Another boot loader on this ESP" {
#  search --file --set=root /EFI/tools/shellia32.efi
#  chainloader /EFI/tools/shellia32.efi
#}
"""


class Refusal(Exception):
    """A reason not to install; nothing has been written."""


class Usage(Exception):
    pass


def say(msg):
    print("%s: %s" % (PROGRAM, msg))


def run(cmd, env=None, check=True):
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    except FileNotFoundError:
        raise Refusal("%s is not installed" % cmd[0])
    if check and r.returncode != 0:
        raise Refusal("%s failed: %s" % (" ".join(cmd[:2]), (r.stderr or r.stdout).strip()))
    return r


# ---- what to install ------------------------------------------------------


def default_source():
    """The image and modules beside this program: PREFIX/lib/vesk/i386-efi
    when installed, ../i386-efi in a build tree."""
    here = os.path.dirname(os.path.realpath(__file__))
    for d in (os.path.join(here, "..", "lib", "vesk", "i386-efi"), os.path.join(here, "..", "i386-efi")):
        if os.path.isfile(os.path.join(d, "vesk.efi")):
            return os.path.normpath(d)
    return os.path.normpath(os.path.join(here, "..", "lib", "vesk", "i386-efi"))


def target_path(text):
    """A path inside the ESP, as a list of components (never leaving it)."""
    parts = [p for p in text.replace("\\", "/").split("/") if p not in ("", ".")]
    if not parts or any(p == ".." for p in parts):
        raise Usage("--target must be a file path inside the ESP, such as %s" % DEFAULT_TARGET)
    return "/".join(parts)


def plan_files(source, target, modules, work):
    """[(path in the ESP, host file)]: the image, the modules and lists."""
    image = os.path.join(source, "vesk.efi")
    if modules is not None:
        mkimage = shutil.which("vesk-mkimage", path=os.path.dirname(os.path.realpath(__file__))) or \
            shutil.which("vesk-mkimage")
        if not mkimage:
            raise Refusal("--image-modules needs vesk-mkimage, which is not installed")
        image = os.path.join(work, "vesk.efi")
        r = run([mkimage, "-o", image, "-d", source] + modules, check=False)
        if r.returncode != 0:
            raise Refusal("cannot build the image: %s" % r.stderr.strip())
        sys.stderr.write(r.stderr)
    if not os.path.isfile(image):
        raise Refusal("no boot image %s (build it with `make`, or give --directory)" % image)
    prefix = target.rsplit("/", 1)[0] if "/" in target else ""
    files = [(target, image)]
    extras = sorted(glob.glob(os.path.join(source, "*.mod")) + glob.glob(os.path.join(source, "*.lst")))
    if not any(p.endswith(".mod") for p in extras):
        raise Refusal("no modules in %s" % source)
    for p in extras:
        files.append(((prefix + "/" if prefix else "") + os.path.basename(p), p))
    return prefix, files


def round_up(n, unit):
    return (n + unit - 1) // unit * unit


# ---- where to install: a mounted directory or a FAT image ---------------------


def mount_of(path):
    """(mount point, filesystem type, device number) of the mount holding PATH."""
    best = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            point = fields[4].encode().decode("unicode_escape")
            if path == point or path.startswith(point.rstrip("/") + "/"):
                if best is None or len(point) >= len(best[0]):
                    best = (point, fields[sep + 1], fields[2])
    return best


def mounted_from(disk):
    """(device, mount point) of a mount of the disk DISK or of one of its
    partitions, or None."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            source = fields[fields.index("-") + 2]
            if source == disk or (source.startswith(disk) and source[len(disk):].lstrip("p").isdigit()):
                return source, fields[4].encode().decode("unicode_escape")
    return None


class DirTarget:
    def __init__(self, path, force):
        if not os.path.isdir(path):
            raise Refusal("%s is not a directory" % path)
        self.root = os.path.realpath(path)
        self.name = path
        self.force = force
        self.mount = mount_of(self.root)

    def check(self):
        if os.statvfs(self.root).f_flag & os.ST_RDONLY:
            raise Refusal("%s is mounted read-only" % self.name)
        fstype = self.mount[1] if self.mount else "unknown"
        if fstype not in FAT_TYPES and not self.force:
            raise Refusal("%s is on %s, not on FAT: the firmware cannot read it there "
                          "(mount the ESP, or give --force for a staging directory)" % (self.name, fstype))

    def host(self, rel):
        """The host path of REL, refusing links that would lead outside DIR."""
        path = self.root
        for part in rel.split("/"):
            path = os.path.join(path, part)
            if os.path.islink(path):
                raise Refusal("%s is a symbolic link; vesk-install writes only inside %s" % (path, self.name))
        real = os.path.realpath(path)
        if real != self.root and not real.startswith(self.root + os.sep):
            raise Refusal("%s lies outside %s" % (path, self.name))
        return path

    def free(self):
        st = os.statvfs(self.root)
        return st.f_bavail * st.f_frsize, max(st.f_bsize, 512)

    def kind(self, rel):
        p = self.host(rel)
        return "dir" if os.path.isdir(p) else "file" if os.path.lexists(p) else None

    def mkdir(self, rel):
        os.mkdir(self.host(rel))

    def rmdir(self, rel):
        os.rmdir(self.host(rel))

    def put(self, rel, src):
        with open(src, "rb") as i, open(self.host(rel), "wb") as o:
            shutil.copyfileobj(i, o, 1 << 20)
            o.flush()
            os.fsync(o.fileno())

    def rename(self, old, new):
        os.replace(self.host(old), self.host(new))

    def remove(self, rel):
        os.remove(self.host(rel))

    def finish(self):
        fd = os.open(self.root, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


class ImageTarget:
    """A FAT filesystem in FILE, or in partition N of the disk image FILE."""

    def __init__(self, target):
        m = re.match(r"^(.*):(\d+)$", target)
        self.file, part = (m.group(1), int(m.group(2))) if m and not os.path.exists(target) else (target, None)
        try:
            mode = os.stat(self.file).st_mode
        except OSError as e:
            raise Refusal("%s: %s" % (self.file, e.strerror))
        if not (stat.S_ISREG(mode) or stat.S_ISBLK(mode)):
            raise Refusal("%s is neither an image file nor a disk" % self.file)
        if stat.S_ISBLK(mode):
            mounted = mounted_from(os.path.realpath(self.file))
            if mounted:
                raise Refusal("%s is mounted at %s: writing beside the kernel would corrupt it "
                              "(use --esp %s)" % (mounted[0], mounted[1], mounted[1]))
        self.name = self.file if part is None else "%s partition %d" % (self.file, part)
        self.offset, self.size = (0, None) if part is None else self.partition_range(part)
        if self.size is None:
            fd = os.open(self.file, os.O_RDONLY)
            try:
                self.size = os.lseek(fd, 0, os.SEEK_END)  # a disk's size too
            finally:
                os.close(fd)
        self.drive = self.file if self.offset == 0 else "%s@@%d" % (self.file, self.offset)
        self.env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        self.env.pop("MTOOLSRC", None)
        self.paths = None

    def partition_range(self, number):
        """(byte offset, byte size) of partition NUMBER."""
        r = run(["sfdisk", "-J", self.file], check=False)
        if r.returncode != 0:
            raise Refusal("%s holds no partition table" % self.file)
        table = json.loads(r.stdout)["partitiontable"]
        unit = table.get("sectorsize", 512)
        for p in table.get("partitions", []):
            if re.search(r"(\d+)$", p["node"]).group(1) == str(number):
                return p["start"] * unit, p["size"] * unit
        raise Refusal("%s has no partition %d" % (self.file, number))

    def mtool(self, *args):
        return run([args[0], "-i", self.drive] + list(args[1:]), env=self.env)

    def check(self):
        if not os.access(self.file, os.W_OK):
            raise Refusal("%s is not writable" % self.file)
        r = run(["minfo", "-i", self.drive, "::"], env=self.env, check=False)
        if r.returncode != 0:
            hint = ""
            if self.offset == 0 and run(["sfdisk", "-J", self.file], check=False).returncode == 0:
                hint = "; it holds a partition table: name the ESP as %s:NUMBER" % self.file
            raise Refusal("%s holds no FAT filesystem%s" % (self.name, hint))
        info = r.stdout
        sector = int(re.search(r"sector size: (\d+)", info).group(1))
        self.cluster = sector * int(re.search(r"cluster size: (\d+)", info).group(1))
        # mtools goes by the filesystem's own size: one larger than its
        # partition (or file) would have it write past the end.
        sectors = max(int(n) for n in re.findall(r"(?:small|big) size: (\d+) sectors", info) or ["0"])
        if self.size is not None and sectors * sector > self.size:
            raise Refusal("the FAT filesystem in %s claims %d bytes, more than the %d it has"
                          % (self.name, sectors * sector, self.size))
        # An empty volume lists nothing and fails.
        listing = run(["mdir", "-i", self.drive, "-/", "-b", "::/"], env=self.env, check=False).stdout
        self.paths = {}
        for line in listing.splitlines():
            if line.startswith("::/"):
                rel = line[3:]
                self.paths[rel.rstrip("/").lower()] = "dir" if rel.endswith("/") else "file"

    def free(self):
        out = self.mtool("mdir", "::/").stdout
        m = re.search(r"([\d ]+) bytes free", out)
        return (int(m.group(1).replace(" ", "")) if m else 0), self.cluster

    def kind(self, rel):
        return self.paths.get(rel.lower())

    def mkdir(self, rel):
        self.mtool("mmd", "::/" + rel)
        self.paths[rel.lower()] = "dir"

    def rmdir(self, rel):
        self.mtool("mrd", "::/" + rel)
        self.paths.pop(rel.lower(), None)

    def put(self, rel, src):
        self.mtool("mcopy", "-o", src, "::/" + rel)
        self.paths[rel.lower()] = "file"

    def rename(self, old, new):
        # Into the directory under the same name: mren would turn a short
        # lower-case name into upper case.
        assert old.rsplit("/", 1)[-1] == new.rsplit("/", 1)[-1]
        self.mtool("mmove", "-D", "o", "::/" + old, "::/" + parent(new) + "/")
        self.paths[new.lower()] = self.paths.pop(old.lower())

    def remove(self, rel):
        self.mtool("mdel", "::/" + rel)
        self.paths.pop(rel.lower(), None)

    def finish(self):
        pass


# ---- the installation ----------------------------------------------------------


def dirs_of(rel):
    parts = rel.split("/")[:-1]
    return ["/".join(parts[: i + 1]) for i in range(len(parts))]


def parent(rel):
    return rel.rsplit("/", 1)[0] if "/" in rel else ""


def beside(rel, where):
    """REL's path in the directory WHERE beside it."""
    return "/".join(p for p in (parent(rel), where, rel.rsplit("/", 1)[-1]) if p)


def has_boot_entries(esp):
    """Whether the ESP holds loader/entries/ (a system that installs its
    kernels with boot entries there)."""
    return esp.kind("loader/entries") == "dir"


def install(esp, files, cfg_path, dry_run):
    """Writes FILES (and the sample configuration at CFG_PATH unless one is
    there) into ESP through temporary names; on any failure removes what
    it wrote and puts back what it replaced."""
    esp.check()
    cfg_exists = esp.kind(cfg_path) is not None
    writes = list(files)
    sample = None
    if not cfg_exists:
        sample = tempfile.NamedTemporaryFile("w", suffix=".cfg", delete=False)
        sample.write(SAMPLE_BLS_CFG if has_boot_entries(esp) else SAMPLE_CFG)
        sample.close()
        writes.append((cfg_path, sample.name))
    try:
        new_dirs = []
        for rel, _ in writes:
            for d in dirs_of(rel):
                k = esp.kind(d)
                if k == "file":
                    raise Refusal("%s is a file where a directory is needed" % d)
                if k is None and d not in new_dirs:
                    new_dirs.append(d)
            if esp.kind(rel) == "dir":
                raise Refusal("%s is a directory where a file is needed" % rel)
        free, cluster = esp.free()
        need = sum(round_up(os.path.getsize(src), cluster) for _, src in writes)
        need += cluster * (len(new_dirs) + 3 * len({parent(r) for r, _ in writes}))
        if need > free:
            raise Refusal("not enough space on %s: %d KiB needed, %d KiB free"
                          % (esp.name, need // 1024, free // 1024))
        if dry_run:
            for d in new_dirs:
                say("would create %s/" % d)
            for rel, src in writes:
                what = "replace" if esp.kind(rel) else "write"
                say("would %s %s (%d bytes)" % (what, rel, os.path.getsize(src)))
            if cfg_exists:
                say("would keep the existing %s" % cfg_path)
            return cfg_exists
        transact(esp, writes, new_dirs)
        return cfg_exists
    finally:
        if sample:
            os.unlink(sample.name)


def transact(esp, writes, new_dirs):
    made, staged, placed = [], [], []  # dirs made, temporaries, [final, backup, moved]
    try:
        for d in new_dirs:
            esp.mkdir(d)
            made.append(d)
        for d in sorted({parent(rel) for rel, _ in writes}):
            for side in (TEMP_DIR, BACKUP_DIR):
                side = "/".join(p for p in (d, side) if p)
                if esp.kind(side) == "file":
                    raise Refusal("%s is a file where vesk-install needs a directory" % side)
                if esp.kind(side) is None:
                    esp.mkdir(side)
                made.append(side)
        for rel, src in writes:
            tmp = beside(rel, TEMP_DIR)
            if esp.kind(tmp) == "file":
                esp.remove(tmp)  # left by an interrupted run
            staged.append(tmp)
            esp.put(tmp, src)
        for (rel, _), tmp in zip(writes, staged):
            backup = None
            if esp.kind(rel) == "file":
                backup = beside(rel, BACKUP_DIR)
                if esp.kind(backup):
                    esp.remove(backup)
                esp.rename(rel, backup)
            entry = [rel, backup, False]
            placed.append(entry)
            esp.rename(tmp, rel)
            entry[2] = True
    except (OSError, Refusal) as e:
        for rel, backup, moved in reversed(placed):
            if moved:
                quietly(lambda: esp.remove(rel))
            if backup:
                quietly(lambda: esp.rename(backup, rel))
        for tmp in staged:
            quietly(lambda: esp.remove(tmp) if esp.kind(tmp) else None)
        for d in reversed(made):
            quietly(lambda: esp.rmdir(d))
        reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        where = getattr(e, "filename", None)
        raise Refusal("cannot write %s: %s; %s is as it was"
                      % (where or esp.name, reason, esp.name))
    for rel, backup, _ in placed:
        if backup:
            quietly(lambda: esp.remove(backup))
    for d in reversed(made):
        if d.rsplit("/", 1)[-1] in (TEMP_DIR, BACKUP_DIR):
            quietly(lambda: esp.rmdir(d))
    esp.finish()


def quietly(fn):
    try:
        fn()
    except (OSError, Refusal):
        pass


# ---- the firmware's boot entry -------------------------------------------------


def efibootmgr_command(esp, target):
    """The efibootmgr call that registers TARGET on the disk behind ESP."""
    if not esp.mount:
        raise Refusal("cannot tell which disk holds %s" % esp.name)
    # VESK_INSTALL_SYSFS: another sysfs tree, for tests of this path.
    sysdir = os.path.join(os.environ.get("VESK_INSTALL_SYSFS", "/sys"), "dev", "block", esp.mount[2])
    try:
        part = open(os.path.join(sysdir, "partition")).read().strip()
        disk = os.path.basename(os.path.dirname(os.path.realpath(sysdir)))
    except OSError:
        raise Refusal("%s is not on a disk partition; cannot register a boot entry" % esp.name)
    loader = "\\" + target.replace("/", "\\")
    return ["efibootmgr", "--create", "--disk", "/dev/" + disk, "--part", part,
            "--label", "vesk", "--loader", loader]


# ---- command line ----------------------------------------------------------------


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage(message)


class Formatter(argparse.RawDescriptionHelpFormatter):
    def add_usage(self, usage, actions, groups, prefix="Usage: "):
        super().add_usage(usage, actions, groups, prefix)


def parse_args(argv):
    p = Parser(prog=PROGRAM, add_help=False, formatter_class=Formatter,
               usage="%(prog)s (--esp DIR | --esp-image FILE[:PARTITION]) [OPTION]...",
               description="Install vesk on an EFI system partition: the boot image at\n"
               "\\%s (or --target), every module and module list beside it,\n"
               "and a commented sample vesk.cfg there unless one exists (an existing\n"
               "vesk.cfg is never changed); when the ESP holds loader/entries/, the\n"
               "sample makes a menu entry of each boot entry there (`bls`)." % DEFAULT_TARGET.replace("/", "\\"),
               epilog="Files are written under temporary names and renamed into place when\n"
               "all are written: a failure (no space, a read-only mount, a bad module\n"
               "set) leaves the ESP as it was. Nothing is written outside the ESP.\n\n"
               "Exit status: 0 installed (or, with --dry-run, would install); 1 refused\n"
               "or failed, the ESP unchanged; 2 bad command line.\n\n"
               "Examples:\n"
               "  vesk-install --esp /boot/efi\n"
               "  vesk-install --esp-image usb.img:1 --image-modules 'fat normal sh ls linux'\n"
               "  vesk-install --esp /tmp/staging --force --dry-run")
    where = p.add_argument_group("where").add_mutually_exclusive_group()
    where.add_argument("--esp", metavar="DIR", help="the ESP mounted at DIR (must be FAT unless --force)")
    where.add_argument("--esp-image", metavar="FILE[:PARTITION]",
                       help="the FAT filesystem in FILE, or in partition PARTITION (1, 2, ... as "
                       "Linux numbers them) of the disk image FILE; through mtools, no mounting")
    o = p.add_argument_group("options")
    o.add_argument("--target", metavar="PATH", default=DEFAULT_TARGET,
                   help="the image's path in the ESP (default %(default)s); the modules and "
                   "vesk.cfg go into its directory")
    o.add_argument("--image-modules", metavar="LIST",
                   help="build the image with these modules (blank- or comma-separated, with "
                   "what they need) instead of the default image; it needs fat, and gpt or pc "
                   "for an ESP on a partitioned disk")
    o.add_argument("--directory", metavar="DIR", default=None,
                   help="where vesk.efi, kernel.img and the modules are (default: "
                   "../lib/vesk/i386-efi beside this program, or ../i386-efi in a build tree)")
    o.add_argument("--efibootmgr", action="store_true",
                   help="also register a firmware boot entry \"vesk\" with efibootmgr, when "
                   "installed (--esp only; off by default)")
    o.add_argument("--dry-run", "-n", action="store_true", help="check and print what would be written; write nothing")
    o.add_argument("--force", action="store_true",
                   help="install into a DIR that is not on FAT (a staging directory)")
    o.add_argument("--help", "-h", action="help", help="show this text and exit")
    o.add_argument("--version", action="version", version="%s (vesk) %s" % (PROGRAM, VERSION),
                   help="print the version and exit")
    a = p.parse_args(argv)
    if not a.esp and not a.esp_image:
        raise Usage("say where: --esp DIR or --esp-image FILE[:PARTITION]")
    if a.efibootmgr and not a.esp:
        raise Usage("--efibootmgr needs --esp (a mounted ESP on this machine's disk)")
    if a.force and not a.esp:
        raise Usage("--force goes with --esp")
    return a


def main(argv):
    try:
        a = parse_args(argv)
        target = target_path(a.target)
        modules = None
        if a.image_modules is not None:
            modules = [m for m in re.split(r"[\s,]+", a.image_modules) if m]
            if not modules:
                raise Usage("--image-modules needs at least one module")
    except Usage as e:
        print("%s: %s (see --help)" % (PROGRAM, e), file=sys.stderr)
        return 2
    try:
        esp = DirTarget(a.esp, a.force) if a.esp else ImageTarget(a.esp_image)
        boot_entry = efibootmgr_command(esp, target) if a.efibootmgr else None
        with tempfile.TemporaryDirectory(prefix="vesk-install.") as work:
            prefix, files = plan_files(a.directory or default_source(), target, modules, work)
            cfg = (prefix + "/" if prefix else "") + "vesk.cfg"
            kept = install(esp, files, cfg, a.dry_run)
    except Refusal as e:
        print("%s: %s" % (PROGRAM, e), file=sys.stderr)
        return 1
    nmods = sum(1 for rel, _ in files if rel.endswith(".mod"))
    if not a.dry_run:
        if kept:
            about_cfg = "kept the existing vesk.cfg"
        elif has_boot_entries(esp):
            about_cfg = "wrote a sample %s with the boot entries of loader/entries (bls)" % cfg
        else:
            about_cfg = "wrote a sample " + cfg
        say("installed %s with %d modules into %s; %s" % (target, nmods, esp.name, about_cfg))
    if boot_entry:
        if a.dry_run:
            say("would run: %s" % " ".join(boot_entry))
        elif not shutil.which("efibootmgr"):
            say("efibootmgr is not installed: no boot entry registered (firmware still "
                "starts \\EFI\\BOOT\\BOOTIA32.EFI from removable media)")
        else:
            r = subprocess.run(boot_entry)
            if r.returncode != 0:
                print("%s: the files are installed, but efibootmgr failed (%d)" % (PROGRAM, r.returncode),
                      file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
