"""Real Debian kernels and a busybox initramfs for the Linux boot tests.

The .deb files come from the download cache of mk/deps.sh (fetched there
when missing); the kernel images and the initramfs are made from them once
per build directory, under build/cache/linux. Python 3 standard library,
dpkg-deb and tar only.

    assets = linux_assets.prepare()      # {"686": path, "amd64": path, "initrd": path}
    assets = linux_assets.prepare(["686"], shell=True)   # the demo's: /init gives a shell

Kernels other than the 686 one are downloaded when first asked for.
"""

import glob
import io
import os
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf  # noqa: E402

MARKER = "VESK-LINUX-UP"

# /init of the initramfs: the marker line with the command line, then off.
INIT = """#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys
/bin/busybox mount -t proc proc /proc
echo "%s: $(/bin/busybox cat /proc/cmdline)"
/bin/busybox poweroff -f
""" % MARKER

# /init of the demo's initramfs: the marker line, then a shell on the
# console; leaving the shell powers off.
SHELL_INIT = """#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /usr/bin /usr/sbin /sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "%s: $(cat /proc/cmdline)"
echo "Linux is up: a busybox shell. \`poweroff -f' (or leaving the shell) ends the demo."
setsid cttyhack sh
poweroff -f
""" % MARKER

# Package name patterns in the cache -> what is taken from them.
KERNELS = {"686": "linux-image-*-686_*_i386.deb", "amd64": "linux-image-*-amd64_*_amd64.deb"}
BUSYBOX = "busybox-static_*_i386.deb"


def deb_cache():
    out = subprocess.run([os.path.join(ovmf.REPO, "mk", "deps.sh"), "--deb-cache"],
                         stdout=subprocess.PIPE, text=True, check=True)
    return out.stdout.strip()


def find_deb(pattern, kernel=None):
    found = sorted(glob.glob(os.path.join(deb_cache(), pattern)))
    if not found:
        # mk/deps.sh fetches what the tests need into the cache.
        extra = ["--kernel", kernel] if kernel else []
        subprocess.run([os.path.join(ovmf.REPO, "mk", "deps.sh")] + extra, check=False)
        found = sorted(glob.glob(os.path.join(deb_cache(), pattern)))
    if not found:
        raise ovmf.Failure("no %s in %s (run `make deps`)" % (pattern, deb_cache()))
    return found[-1]


def extract(deb, member_prefix):
    """The first file of DEB whose path starts with MEMBER_PREFIX, as bytes."""
    p = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    data = None
    with tarfile.open(fileobj=p.stdout, mode="r|") as tar:
        for m in tar:
            name = m.name.lstrip("./")
            if name.startswith(member_prefix) and m.isfile():
                data = tar.extractfile(m).read()
                break
    p.stdout.close()
    p.wait()
    if data is None:
        raise ovmf.Failure("%s has no %s*" % (deb, member_prefix))
    return data


def cpio_newc(entries):
    """An uncompressed newc archive; entries are (name, mode, data, rdev)."""
    out = io.BytesIO()

    def put(ino, name, mode, data, rdev=(0, 0)):
        name_b = name.encode() + b"\0"
        hdr = "070701" + "".join("%08X" % v for v in (
            ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_b), 0))
        out.write(hdr.encode() + name_b)
        out.write(b"\0" * ((4 - (110 + len(name_b)) % 4) % 4))
        out.write(data)
        out.write(b"\0" * ((4 - len(data) % 4) % 4))

    for i, (name, mode, data, rdev) in enumerate(entries, 1):
        put(i, name, mode, data, rdev)
    put(0, "TRAILER!!!", 0, b"")
    return out.getvalue()


def _write_whole(path, data):
    """Writes DATA to PATH through a temporary name: test programs prepare
    the assets at the same time, and none may read a half-written file."""
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _stamp_is(path, text):
    try:
        with open(path) as f:
            return f.read() == text
    except OSError:
        return False


def prepare(kernels=tuple(KERNELS), shell=False):
    """The kernel images named in KERNELS and an initramfs whose /init
    prints the marker line and then powers off, or with SHELL gives a
    busybox shell on the console."""
    base = os.path.join(ovmf.BUILD, "cache", "linux")
    os.makedirs(base, exist_ok=True)
    out = {}
    for arch in kernels:
        deb = find_deb(KERNELS[arch], arch)
        path = os.path.join(base, "vmlinuz-" + arch)
        stamp = path + ".from"
        if not (os.path.exists(path) and _stamp_is(stamp, deb)):
            _write_whole(path, extract(deb, "boot/vmlinuz-"))
            _write_whole(stamp, deb.encode())
        out[arch] = path
    deb = find_deb(BUSYBOX)
    init = SHELL_INIT if shell else INIT
    path = os.path.join(base, "initrd-shell.img" if shell else "initrd.img")
    stamp = path + ".from"
    if not (os.path.exists(path) and _stamp_is(stamp, deb + init)):
        busybox = extract(deb, "bin/busybox")
        archive = cpio_newc([
            ("dev", 0o040755, b"", (0, 0)),
            ("dev/console", 0o020600, b"", (5, 1)),
            ("bin", 0o040755, b"", (0, 0)),
            ("bin/busybox", 0o100755, busybox, (0, 0)),
            ("init", 0o100755, init.encode(), (0, 0)),
        ])
        _write_whole(path, archive)
        _write_whole(stamp, (deb + init).encode())
    out["initrd"] = path
    return out


if __name__ == "__main__":
    for k, v in prepare().items():
        print(k, v, os.path.getsize(v))
