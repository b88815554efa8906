#!/usr/bin/env python3
"""Checks the kernel world: only project headers and the freestanding C++
headers may be included, and no object may carry global constructors.

Layer rules, each error says what to write instead:
- machine headers are included by their architecture-neutral name,
  "machine/xxx.h" (the build maps it to sys/<machine>/include/xxx.h), never
  as "sys/arm/include/xxx.h" or "arm/include/xxx.h";
- generic code (sys/, lib/, schema/) reaches the platform only through
  "sys/platform_hooks.h" and its narrow headers (the property table
  platform_props.h, the routing-engine identity qzv_re.h, the chassis
  capabilities and internal addresses whost_caps.h), never through
  the rest of a platform's headers (platform/<name>/sys/platform.h, ...);
- the host boundary "host/hostif.h" belongs to the machine layer
  (sys/arm/arm/), the on-chip register accessors (sys/arm/mv/mv_common.cc),
  the simulated-device drivers (sys/dev/) and the test harness; the on-chip
  drivers, the timer among them, read time through the machine layer;
- the network layers include only downwards: the libraries (lib/) none of
  the network directories (sys/net*), which use them; the interface model
  and route tables (sys/net) none of the routing socket (sys/netrtsock),
  the engine peers (sys/netpfe), the chassis transport (sys/nettnp) or the
  ifstate chain (lib/libifstate); the routing socket none of the engine
  peers.

With --cache, files and objects that passed are remembered by their
modification time and size, so a build that changed nothing re-checks
nothing. Failures are never remembered. With --depfile, a pass writes the
files, directories and objects it read as a make-style dependency list of
--depfile-target, so that the build runs the check only when one of them
changed (a file added or removed changes its directory)."""
import argparse
import json
import os
import re
import struct
import subprocess
import sys

FREESTANDING = {
    "cstdint", "cstddef", "climits", "cstdarg", "new", "type_traits", "utility",
    "limits", "initializer_list", "bit", "atomic",
}
# Kernel files that may use the host boundary: the machine layer, the
# on-chip register accessors, the simulated-device drivers and the test
# harness.
HOSTIF_ALLOWED = (re.compile(r"^sys/arm/arm/"), re.compile(r"^sys/arm/mv/mv_common\.cc$"),
                  re.compile(r"^sys/dev/"), re.compile(r"^tests/ktest_harness\.cc$"))
ONCHIP = re.compile(r"^sys/arm/mv/")
MACHINE = "arm"
# An architecture's include directory named by path instead of "machine/".
MACHINE_BY_PATH = re.compile(r"^(?:sys/)?(\w+)/include/(.+)$")
GENERIC = re.compile(r"^(sys|lib|schema)/")
PLATFORM_HEADER = re.compile(r"^platform/([^/]+)/")
# The platform's narrow headers generic code may use: the property table and
# the routing engine's identity and system state.
PLATFORM_NARROW = re.compile(r"^platform/[^/]+/sys/(platform_props|qzv_re|whost_caps)\.h$")
HOST_ONLY_TESTS = re.compile(r"^tests/(runner|e2e|host)/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# The network layers, lowest first: a file under the first pattern includes
# nothing under the second; the third says where to put what it needs.
NET_LAYERS = [
    (re.compile(r"^lib/"), re.compile(r"^sys/net"),
     "the libraries sit below the network layers: move what the library needs into lib/ (the network "
     "layers include it from there) or take it through a hook the library offers"),
    (re.compile(r"^sys/net/"), re.compile(r"^(sys/netrtsock|sys/netpfe|sys/nettnp|lib/libifstate)/"),
     "the interface model and route tables sit below the routing socket, the ifstate chain, the engine "
     "peers and the chassis transport: move the declaration into sys/net (the upper layer includes it "
     "from there) or call upwards through a hook table (sys/net/README.md lists them)"),
    (re.compile(r"^sys/netrtsock/"), re.compile(r"^sys/netpfe/"),
     "the routing socket sits below the engine peers: move the declaration into sys/netrtsock or sys/net, "
     "or call the engine layer through a hook table it fills"),
]


def included_path(name):
    """The tree path of a project include: "sys/x.h" and "net/x.h" name
    sys/sys/x.h and sys/net/x.h through the kernel's include path."""
    if name.startswith(("lib/", "schema/", "platform/", "tests/")) or re.match(r"^sys/(sys|net\w*|kern|vm|dev|arm|libkern|crypto)/", name):
        return name
    return "sys/" + name


class Cache:
    """Stamps of the files that passed, under a key of the checker itself."""

    def __init__(self, path, key):
        self.path, self.key, self.passed, self.seen = path, key, {}, {}
        if not path:
            return
        try:
            with open(path) as fh:
                data = json.load(fh)
            if data.get("key") == key:
                self.passed = data.get("passed", {})
        except (OSError, ValueError):
            pass

    @staticmethod
    def stamp(path):
        st = os.stat(path)
        return [st.st_mtime_ns, st.st_size]

    def fresh(self, path):
        try:
            st = self.stamp(path)
        except OSError:
            return False
        self.seen[path] = st
        return self.passed.get(path) == st

    def ok(self, path):
        if path in self.seen:
            self.passed[path] = self.seen[path]

    def failed(self, path):
        self.passed.pop(path, None)

    def save(self):
        if not self.path:
            return
        tmp = self.path + ".tmp"
        with open(tmp, "w") as fh:
            json.dump({"key": self.key, "passed": self.passed}, fh)
        os.replace(tmp, self.path)


def check_file(root, path, rel):
    errors = []
    with open(path, encoding="utf-8", errors="replace") as fh:
        for lineno, line in enumerate(fh, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            if kind == "<":
                if name not in FREESTANDING:
                    errors.append(f"{rel}:{lineno}: host header <{name}> in the kernel world")
                continue
            if name.startswith("host/"):
                if name == "host/hostif.h" and ONCHIP.match(rel) and not any(p.match(rel) for p in HOSTIF_ALLOWED):
                    errors.append(f"{rel}:{lineno}: \"{name}\" in an on-chip driver: read time through the "
                                  f"machine layer (cpu_uptime_ns, cpu_busy_until in \"machine/cpufunc.h\") and "
                                  f"registers through mv_reg_read/mv_reg_write (\"sys/arm/mv/mvvar.h\"); "
                                  f"drop the include")
                elif name != "host/hostif.h" or not any(p.match(rel) for p in HOSTIF_ALLOWED):
                    errors.append(f"{rel}:{lineno}: \"{name}\" outside the machine layer")
                continue
            m = MACHINE_BY_PATH.match(name)
            if m and os.path.isdir(os.path.join(root, "sys", m.group(1), "include")):
                errors.append(f"{rel}:{lineno}: \"{name}\": include machine headers by their neutral name: "
                              f"#include \"machine/{m.group(2)}\"")
                continue
            if name.startswith("machine/"):
                target = os.path.join("sys", MACHINE, "include", name[len("machine/"):])
                if not os.path.exists(os.path.join(root, target)):
                    errors.append(f"{rel}:{lineno}: \"{name}\": no machine header {target}")
                continue
            if GENERIC.match(rel) and PLATFORM_HEADER.match(name) and not PLATFORM_NARROW.match(name):
                errors.append(f"{rel}:{lineno}: \"{name}\" in generic code: reach the platform through "
                              f"#include \"sys/platform_hooks.h\" (add the hook or variable there, implemented "
                              f"under platform/, if it is missing) or its narrow headers "
                              f"\"platform/<name>/sys/platform_props.h\", \"platform/<name>/sys/qzv_re.h\" and "
                              f"\"platform/<name>/sys/whost_caps.h\"")
                continue
            below_path = included_path(name)
            layer = [advice for here, below, advice in NET_LAYERS if here.match(rel) and below.match(below_path)]
            if layer:
                errors.append(f"{rel}:{lineno}: \"{name}\": {layer[0]}")
                continue
            if not os.path.exists(os.path.join(root, name)) and not name.startswith("gen/"):
                # Generated headers live in the build tree.
                if not re.match(r"^[\w./-]+$", name):
                    errors.append(f"{rel}:{lineno}: odd include \"{name}\"")
    return errors


def check_sources(root, dirs, cache, read):
    errors = []
    for d in dirs:
        base = os.path.join(root, d)
        for dirpath, _, files in os.walk(base):
            read.append(dirpath)
            for f in files:
                if not f.endswith((".cc", ".h", ".S", ".inc")):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                if HOST_ONLY_TESTS.match(rel):
                    continue
                read.append(path)
                if cache.fresh(path):
                    continue
                found = check_file(root, path, rel)
                if found:
                    cache.failed(path)
                    errors += found
                else:
                    cache.ok(path)
    return errors


def elf_sections(path):
    """The section names of an ELF object, read from its section headers;
    None when the file is no ELF object this reader knows."""
    with open(path, "rb") as fh:
        data = fh.read()
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide = data[4] == 2
    end = "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(end + "Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from(end + "HHH", data, 0x3A)
        ent = struct.Struct(end + "IIQQQQIIQQ")    # name, type, flags, addr, offset, size, link, ...
    else:
        shoff, = struct.unpack_from(end + "I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from(end + "HHH", data, 0x2E)
        ent = struct.Struct(end + "IIIIIIIIII")
    if shoff == 0 or shentsize < ent.size or shoff + shentsize > len(data):
        return None

    def header(i):
        at = shoff + i * shentsize
        if at + ent.size > len(data):
            raise ValueError
        h = ent.unpack_from(data, at)
        return h[0], h[4], h[5], h[6]      # name, offset, size, link

    try:
        _, _, size0, link0 = header(0)
        # Counts that do not fit the file header sit in section 0.
        if shnum == 0:
            shnum = size0
        if shstrndx == 0xFFFF:
            shstrndx = link0
        _, stroff, strsize, _ = header(shstrndx)
        strtab = data[stroff:stroff + strsize]
        names = []
        for i in range(shnum):
            name = header(i)[0]
            names.append(strtab[name:strtab.index(b"\0", name)].decode("latin-1"))
        return names
    except (ValueError, IndexError, struct.error):
        return None


def object_sections(obj):
    names = elf_sections(obj)
    if names is None:
        # Not an object this reader knows: the binary tools say.
        out = subprocess.run(["objdump", "-h", obj], capture_output=True, text=True).stdout
        names = [w for line in out.splitlines() for w in line.split()[1:2]]
    return names


def check_objects(objects, cache):
    errors = []
    for obj in objects:
        if not obj or not os.path.exists(obj) or cache.fresh(obj):
            continue
        names = object_sections(obj)
        found = [f"{obj}: has {sect}: a global constructor in the kernel world"
                 for sect in (".init_array", ".ctors")
                 if any(n == sect or n.startswith(sect + ".") for n in names)]
        if found:
            cache.failed(obj)
            errors += found
        else:
            cache.ok(obj)
    return errors


def write_depfile(path, target, deps):
    def esc(p):
        return p.replace("\\", "\\\\").replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")
    tmp = path + ".tmp"
    with open(tmp, "w") as fh:
        fh.write(esc(target) + ":")
        for d in deps:
            fh.write(" \\\n  " + esc(os.path.abspath(d)))
        fh.write("\n")
    os.replace(tmp, path)


def main(argv=None):
    global MACHINE
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--objects-file", default="")
    ap.add_argument("--cache", default="", help="stamps of what passed, kept between runs")
    ap.add_argument("--machine", default="arm", help="the architecture \"machine/\" names")
    ap.add_argument("--depfile", default="", help="where a pass lists what it read")
    ap.add_argument("--depfile-target", default="", help="the target the depfile names")
    ap.add_argument("dirs", nargs="*")
    a = ap.parse_args(argv)
    MACHINE = a.machine
    objects = []
    if a.objects_file:
        with open(a.objects_file) as fh:
            objects = [l.strip() for l in fh if l.strip()]
    # A changed checker or root re-checks everything.
    me = os.path.abspath(__file__)
    key = f"{Cache.stamp(me)}:{os.path.abspath(a.root)}:{MACHINE}"
    cache = Cache(a.cache, key)
    read = [me] + ([a.objects_file] if a.objects_file else [])
    errors = check_sources(a.root, a.dirs, cache, read) + check_objects(objects, cache)
    cache.save()
    if a.depfile and not errors:
        write_depfile(a.depfile, a.depfile_target, read + [o for o in objects if os.path.exists(o)])
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
