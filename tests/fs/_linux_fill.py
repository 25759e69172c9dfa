"""Fills filesystem images through a real Linux driver: Debian's 686 kernel
under QEMU (-kernel, no firmware) with a busybox initramfs that holds the
source tree and the kernel modules the driver needs. For filesystems this
machine's own kernel cannot mount (ReiserFS left Linux in 6.13).

    fill_images([(image, "reiserfs", tree_dir), ...])   # mounts each, copies the tree in

Each image is a virtio disk of the guest, mounted and filled with `cp -a`
from the tree in the initramfs, then unmounted; a marker line per image
tells that it was written.
"""

import io
import os
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import linux_assets  # noqa: E402

DONE = "VESK-FILL-DONE"
# The driver modules per filesystem type, in load order.
VIRTIO = ["virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci",
          "virtio_blk"]
DRIVERS = {"reiserfs": ["reiserfs"]}
TIMEOUT = int(os.environ.get("FILL_TIMEOUT", "600"))


def _kernel_modules(deb, names):
    """{name: bytes} of the .ko files NAME of the kernel package."""
    want = {n + ".ko": n for n in names}
    found = {}
    p = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    with tarfile.open(fileobj=p.stdout, mode="r|") as tar:
        for m in tar:
            base = os.path.basename(m.name)
            if m.isfile() and base in want and "/kernel/" in m.name:
                found[want[base]] = tar.extractfile(m).read()
    p.stdout.close()
    p.wait()
    missing = set(names) - set(found)
    if missing:
        raise RuntimeError("%s lacks the modules %s" % (deb, " ".join(sorted(missing))))
    return found


def _tree_entries(prefix, tree):
    """cpio entries for the directory TREE under PREFIX (symlinks kept)."""
    out = []
    for root, dirs, files in os.walk(tree):
        dirs.sort()
        rel = os.path.relpath(root, tree)
        base = prefix if rel == "." else prefix + "/" + rel
        out.append((base, 0o040755, b"", (0, 0)))
        for name in sorted(files) + sorted(d for d in dirs if os.path.islink(os.path.join(root, d))):
            path = os.path.join(root, name)
            if os.path.islink(path):
                out.append((base + "/" + name, 0o120777, os.readlink(path).encode(), (0, 0)))
            else:
                with open(path, "rb") as f:
                    out.append((base + "/" + name, 0o100644, f.read(), (0, 0)))
    return out


def fill_images(jobs):
    """jobs: (image path, filesystem type, tree directory) each; the images
    must hold an empty filesystem of that type."""
    deb = linux_assets.find_deb(linux_assets.KERNELS["686"])
    kernel = linux_assets.extract(deb, "boot/vmlinuz-")
    busybox = linux_assets.extract(linux_assets.find_deb(linux_assets.BUSYBOX), "bin/busybox")
    mods = list(VIRTIO)
    for _, fs, _ in jobs:
        mods += [m for m in DRIVERS[fs] if m not in mods]
    ko = _kernel_modules(deb, mods)

    bb = "/bin/busybox "
    script = ["#!/bin/busybox sh", bb + "mkdir -p /proc /sys /mnt /dev",
              bb + "mount -t proc proc /proc", bb + "mount -t devtmpfs dev /dev"]
    script += [bb + "insmod /mod/%s.ko" % m for m in mods]
    entries = [("dev", 0o040755, b"", (0, 0)), ("dev/console", 0o020600, b"", (5, 1)),
               ("bin", 0o040755, b"", (0, 0)), ("bin/busybox", 0o100755, busybox, (0, 0)),
               ("mod", 0o040755, b"", (0, 0))]
    entries += [("mod/%s.ko" % m, 0o100644, ko[m], (0, 0)) for m in mods]
    for i, (_, fs, tree) in enumerate(jobs):
        dev = "/dev/vd" + chr(ord("a") + i)
        entries += _tree_entries("src%d" % i, tree)
        script += [
            "n=0; while [ ! -b %s ] && [ $n -lt 100 ]; do " % dev + bb + "sleep 0.1; n=$((n+1)); done",
            bb + "mount -t %s %s /mnt && " % (fs, dev) + bb + "cp -a /src%d/. /mnt/ && " % i +
            bb + "sync && " + bb + "umount /mnt && echo %s %d" % (DONE, i)]
    script += [bb + "poweroff -f"]
    entries.append(("init", 0o100755, ("\n".join(script) + "\n").encode(), (0, 0)))

    with tempfile.TemporaryDirectory(prefix="vesk-fill-") as tmp:
        kpath = os.path.join(tmp, "vmlinuz")
        ipath = os.path.join(tmp, "initrd")
        with open(kpath, "wb") as f:
            f.write(kernel)
        with open(ipath, "wb") as f:
            f.write(linux_assets.cpio_newc(entries))
        cmd = ["qemu-system-i386", "-machine", "pc", "-m", "512", "-nodefaults", "-no-reboot",
               "-display", "none", "-serial", "stdio", "-net", "none",
               "-kernel", kpath, "-initrd", ipath,
               "-append", "console=ttyS0 panic=-1 loglevel=4"]
        for image, _, _ in jobs:
            cmd += ["-drive", "file=%s,format=raw,if=virtio" % image]
        try:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
            out = p.stdout.decode("latin-1")
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode("latin-1") + "\n(timed out after %ds)" % TIMEOUT
        for i in range(len(jobs)):
            if "%s %d" % (DONE, i) not in out:
                raise RuntimeError("filling %s in Linux failed:\n%s" % (jobs[i][0], out[-3000:]))
