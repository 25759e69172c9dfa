#!/usr/bin/env python3
"""Writes the command reference (Markdown) from the commands the real
modules register: an image of every module of MODDIR plus the probe module
cmddump runs in vesk-emu, and the probe prints the registry as it stands
after start-up (each command's summary, description, module, option table
and its own --help text; the `help` overview when that command exists).
Nothing here names a command, so the reference follows the code.

    cmdref.py --emu BIN --mkimage BIN --moddir DIR --probe FILE.mod -o OUT.md
    cmdref.py ... --records     the parsed records as JSON instead
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile


def collect(emu, mkimage, moddir, probe):
    """The probe's output for an image of every module of MODDIR."""
    with tempfile.TemporaryDirectory(prefix="vesk-cmdref.") as tmp:
        mods = sorted(glob.glob(os.path.join(moddir, "*.mod")))
        for path in mods + [os.path.join(moddir, "kernel.img"), probe]:
            os.symlink(os.path.abspath(path), os.path.join(tmp, os.path.basename(path)))
        names = [os.path.basename(p)[:-4] for p in mods] + ["cmddump"]
        image = os.path.join(tmp, "ref.efi")
        subprocess.run([mkimage, "-o", image, "-d", tmp] + names, check=True,
                       stderr=subprocess.DEVNULL)
        r = subprocess.run([emu, "--image", image, "--deterministic", "-c", "cmddump"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    out = r.stdout.decode("utf-8", "replace").replace("\r", "")
    if "@@done" not in out:
        sys.exit("cmdref: the probe did not finish (status %d):\n%s%s"
                 % (r.returncode, out[-2000:], r.stderr.decode()[-2000:]))
    return out


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            i += 1
            out.append({"n": "\n", "t": "\t"}.get(text[i], text[i]))
        else:
            out.append(c)
        i += 1
    return "".join(out)


def parse(out):
    """(records, help overview or None) from the probe's output."""
    records, overview, cur, frame, lines = [], None, None, None, []
    for line in out[out.index("@@command") if "@@command" in out else 0:].split("\n"):
        if frame:
            if line == "@@%s-end" % frame:
                text = "\n".join(lines).strip("\n")
                if frame == "help":
                    overview = text
                else:
                    cur["usage"] = text
                frame = None
            else:
                lines.append(line.rstrip())
            continue
        if not line.startswith("@@"):
            continue
        key, _, value = line[2:].partition(" ")
        if key == "command":
            cur = {"name": unescape(value), "options": []}
        elif key in ("usage-begin", "help-begin"):
            frame, lines = key[:-6], []
        elif key == "end":
            records.append(cur)
            cur = None
        elif key == "done":
            break
        elif key == "option":
            lng, short, arg, doc = value.split("|", 3)
            cur["options"].append({"long": lng, "short": short, "arg": arg, "doc": unescape(doc)})
        elif cur is not None:
            cur[key] = int(value) if key in ("prio", "flags", "active") else unescape(value)
    return records, overview


def md_escape(text):
    return text.replace("|", "\\|").replace("\n", " ")


def write_markdown(records, overview, f):
    active = sorted((r for r in records if r.get("active") and r["module"] != "cmddump"),
                    key=lambda r: r["name"])
    f.write("# vesk command reference\n\n")
    f.write("Generated from the commands that the modules of this build register "
            "(%d commands); each command's text is its own summary, description and "
            "option table.\n\n" % len(active))
    f.write("| command | usage | module |\n|---|---|---|\n")
    for r in active:
        f.write("| [`%s`](#%s) | `%s` | %s |\n" % (
            r["name"], anchor(r["name"]), md_escape(r.get("summary") or r["name"]), r["module"]))
    if overview:
        f.write("\n## The `help` overview\n\n```\n%s\n```\n" % overview)
    f.write("\n## Commands\n")
    for r in active:
        f.write('\n<a id="%s"></a>\n### %s\n\n' % (anchor(r["name"]), r["name"]))
        if r.get("usage"):
            f.write("```\n%s\n```\n\n" % r["usage"])
        else:
            f.write("Usage: `%s`\n\n" % (r.get("summary") or r["name"]))
            if r.get("description"):
                f.write("%s\n\n" % r["description"].strip())
        where = "the kernel" if r["module"] == "kernel" else "module `%s`" % r["module"]
        # Another module's command of the same name is used when this one's
        # module is not loaded.
        others = sorted({o["module"] for o in records
                         if o["name"] == r["name"] and not o.get("active")
                         and o["module"] not in (r["module"], "cmddump")})
        also = "".join("; module `%s` has one too, used when `%s` is not loaded" % (m, r["module"])
                       for m in others)
        f.write("Provided by %s%s.\n" % (where, also))


def anchor(name):
    return "cmd-" + "".join(c if c.isalnum() else "-" for c in name)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--mkimage", required=True)
    ap.add_argument("--moddir", required=True, help="kernel.img and the real modules")
    ap.add_argument("--probe", required=True, help="cmddump.mod")
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--records", action="store_true", help="write JSON records instead")
    a = ap.parse_args()
    records, overview = parse(collect(a.emu, a.mkimage, a.moddir, a.probe))
    if not records:
        sys.exit("cmdref: no commands found")
    tmp = a.output + ".tmp"
    with open(tmp, "w") as f:
        if a.records:
            json.dump({"commands": records, "help": overview}, f, indent=1)
        else:
            write_markdown(records, overview, f)
    os.replace(tmp, a.output)


if __name__ == "__main__":
    main()
