"""Boot entries as a distribution writes them: systemd's kernel-install
with layout=bls, staged in a directory and laid out for an ESP image.

kernel-install writes the paths of an entry from the mount point of
BOOT_ROOT; the staging directory lies on /, so the paths are made relative
to it here (checked to be what the tool wrote). Only its loader-entry
plugin runs, so nothing of the host's kernel hooks is involved.

    files, entries = kernel_install.stage(work_dir, [(version, kernel, initrd, options), ...])
    # files: {path in the ESP: host file}; entries: {version: entry file name}
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf  # noqa: E402

MACHINE_ID = "5e1f0c9a7d3b4e2f8a6c1b0d9e8f7a65"
PLUGIN = "/usr/lib/kernel/install.d/90-loaderentry.install"


def install(boot_root, conf_dir, version, kernel, initrd, options):
    """`kernel-install add VERSION KERNEL INITRD` into BOOT_ROOT, with OPTIONS
    as the kernel command line."""
    ovmf.need("kernel-install", PLUGIN)
    os.makedirs(conf_dir, exist_ok=True)
    with open(os.path.join(conf_dir, "install.conf"), "w") as f:
        f.write("layout=bls\n")
    with open(os.path.join(conf_dir, "cmdline"), "w") as f:
        f.write(options + "\n")
    env = dict(os.environ, KERNEL_INSTALL_CONF_ROOT=conf_dir, BOOT_ROOT=boot_root,
               MACHINE_ID=MACHINE_ID, KERNEL_INSTALL_PLUGINS=PLUGIN)
    ovmf.run(["kernel-install", "add", version, kernel, initrd], env=env)


def remove(boot_root, conf_dir, version):
    env = dict(os.environ, KERNEL_INSTALL_CONF_ROOT=conf_dir, BOOT_ROOT=boot_root,
               MACHINE_ID=MACHINE_ID, KERNEL_INSTALL_PLUGINS=PLUGIN)
    ovmf.run(["kernel-install", "remove", version], env=env)


def esp_files(boot_root):
    """{path in the ESP: host file} of everything under BOOT_ROOT, the entry
    files rewritten (beside BOOT_ROOT) with paths from the root of the ESP."""
    files = {}
    prefix = os.path.abspath(boot_root)
    rewritten = prefix + ".entries"
    os.makedirs(rewritten, exist_ok=True)
    for dirpath, _, names in os.walk(boot_root):
        for n in names:
            host = os.path.join(dirpath, n)
            rel = os.path.relpath(host, boot_root).replace(os.sep, "/")
            if rel.startswith("loader/entries/"):
                lines = []
                with open(host) as f:
                    for line in f:
                        key, _, value = line.partition(" ")
                        if key in ("linux", "initrd", "efi"):
                            if not value.strip().startswith(prefix + "/"):
                                raise ovmf.Failure("%s: %s is not under %s" % (host, value, prefix))
                            line = line.replace(prefix, "", 1)
                        lines.append(line)
                host = os.path.join(rewritten, n)
                with open(host, "w") as f:
                    f.writelines(lines)
            files[rel] = host
    return files


def stage(work, kernels):
    """Runs kernel-install for each (version, kernel, initrd, options) into
    WORK/boot; returns the ESP's files and {version: entry file name}."""
    boot_root = os.path.join(work, "boot")
    conf_dir = os.path.join(work, "kernel-conf")
    os.makedirs(boot_root, exist_ok=True)
    for version, kernel, initrd, options in kernels:
        install(boot_root, conf_dir, version, kernel, initrd, options)
    files = esp_files(boot_root)
    entries = {}
    for version, _, _, _ in kernels:
        name = "%s-%s.conf" % (MACHINE_ID, version)
        if "loader/entries/" + name not in files:
            raise ovmf.Failure("kernel-install wrote no %s: %s" % (name, sorted(files)))
        entries[version] = name
    return files, entries
