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
- every kernel folder has its place in one layer order (LAYERS, lowest
  first) and includes only its own folder and lower layers: an include
  that climbs, or that crosses to another folder of the same layer, fails
  unless CLIMBS lists it with its reason; a kernel folder not in the order
  fails until it is given its place.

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
# The kernel's folders in layers, lowest first: a file includes its own
# folder and the folders of lower layers, never a higher layer's or another
# folder of its own layer (the first layer's folders excepted: the
# kernel-wide headers, machine headers, generated codecs and the platform's
# narrow headers are one base). What a lower layer needs from a higher one
# it reaches through a hook table it declares and the higher layer fills,
# or the shared record moves down. A kernel folder missing here fails the
# check: a new subsystem states its place first. docs/architecture.md
# ("Layers") says the same in prose.
LAYERS = [
    ("the kernel-wide headers", ("sys/sys/", "sys/libkern/", "sys/crypto/", "sys/arm/include/", "schema/",
                                 "gen/", "platform/narrow/")),
    ("the libraries", ("lib/",)),
    ("virtual memory", ("sys/vm/",)),
    ("the machine layer", ("sys/arm/",)),
    ("the kernel proper", ("sys/kern/",)),
    ("the file systems and storage", ("sys/fs/", "sys/geom/")),
    # Its disks publish themselves through the storage graph's disk class.
    ("the SCSI transport", ("sys/cam/",)),
    ("UFS", ("sys/ufs/",)),
    # Above the storage it reads, as UFS is.
    ("the CD file system", ("sys/fs/cd9660/",)),
    ("FAT", ("sys/fs/msdosfs/",)),
    ("the interface model and route tables", ("sys/net/",)),
    # Labels devfs entries and capture descriptors; called through sys/mac.h.
    ("the MAC framework", ("sys/security/",)),
    ("IPv4", ("sys/netinet/",)),
    ("IPv6", ("sys/netinet6/",)),
    # A kernel RPC client over the sockets, under the NFS client it serves.
    ("the RPC client", ("sys/rpc/",)),
    # A file system over the IPv4 sockets it sends its calls through.
    ("the NFS client", ("sys/nfsclient/",)),
    ("IPsec", ("sys/netipsec/",)),
    ("the key engine", ("sys/netkey/",)),
    ("packet tags and bridging", ("sys/nettag/", "sys/netbridge/")),
    # Above the label next hops its next hops may ride on.
    ("the ISO family", ("sys/netiso/",)),
    # Its next hops may carry labels; the media reach it through hooks.
    ("the cross-connect families", ("sys/netccc/",)),
    ("the management bridge", ("sys/netmbridge/",)),
    ("the eio family", ("sys/neteio/",)),
    ("the chassis transport", ("sys/nettnp/",)),
    ("the ifstate chain", ("lib/libifstate/",)),
    ("the routing socket", ("sys/netrtsock/",)),
    ("class of service", ("sys/netcos/",)),
    ("the engine peers", ("sys/netpfe/",)),
    ("DDoS protection", ("sys/netddos/",)),
    ("device routing", ("sys/netdevrt/",)),
    ("the device drivers", ("sys/dev/",)),
    # Shows every subsystem's state: its show commands come from them all.
    ("the kernel debugger", ("sys/ddb/",)),
    ("the remote debugger stub", ("sys/gdb/",)),
    ("the platforms", ("platform/",)),
    # Loadable kernel files: linked on their own, against any of the kernel.
    ("the loadable kernel files", ("sys/modules/",)),
]
# Includes that still climb, by the folder that includes, the headers it
# reaches and why each is still there. Nothing else may climb; an entry goes
# when its includes are mended.
CLIMBS = [
    ("sys/net/", ("sys/netinet/arp/if_arp.h", "sys/netinet/arp/if_arp_input.h", "sys/netinet/in.h",
                  "sys/netinet/in_ether.h", "sys/netinet/in_ether_output.h", "sys/netinet/in_loop.h",
                  "sys/netinet/in_tunnel.h", "sys/netinet/in_var.h", "sys/netinet/ip_var.h",
                  "sys/netinet/raw_ip.h"),
     "the Ethernet, loop and tunnel media call the IPv4 family's input, output and ARP code directly; "
     "their family procedure tables are still to come"),
    ("sys/net/", ("sys/netinet6/in6.h", "sys/netinet6/in6_ether.h", "sys/netinet6/in6_loop.h",
                  "sys/netinet6/in6_var.h", "sys/netinet6/ip6_var.h", "sys/netinet6/nd6_snd.h"),
     "the same for IPv6: the media call its input, output and neighbour code directly"),
    ("sys/net/", ("sys/netbridge/bridge_domain.h", "sys/netbridge/bridge_ether.h", "sys/netbridge/bridge_input.h",
                  "sys/netbridge/irb.h", "sys/netbridge/vlan.h", "sys/netbridge/vpls.h", "sys/netbridge/vpls_ifbd.h",
                  "sys/netbridge/vpls_iff_tlv.h", "sys/netbridge/vpls_input.h"),
     "the Ethernet and VLAN media and the next hops hand frames and layer-2 next hops to the bridge "
     "directly"),
    ("sys/net/slcompress.cc", ("sys/netinet/ip.h", "sys/netinet/tcp/tcp.h"),
     "header compression rewrites the IPv4 and TCP headers it carries"),
    ("sys/netinet/", ("sys/netinet6/in6.h", "sys/netinet6/in6_ether.h", "sys/netinet6/in6_pcb.h",
                      "sys/netinet6/in6_var.h", "sys/netinet6/ip6_pktopts.h", "sys/netinet6/ip6_var.h",
                      "sys/netinet6/tcp6_var.h"),
     "kept by design: TCP, UDP and the protocol control blocks serve both families over one table of "
     "blocks, so the IPv4 side reads the IPv6 addresses, options and input of a dual-stack socket"),
    ("sys/netbridge/", ("sys/netpfe/dev/pfe_device.h", "sys/netpfe/ifmedia/if_pfe_agg.h",
                        "sys/netpfe/ifmedia/if_pfe_ge.h", "sys/netpfe/peer/pfe_peer.h", "sys/netpfe/pic/pic.h",
                        "sys/netpfe/rtdl/rt_pfe.h", "sys/netpfe/stats/if_pfe_stats.h"),
     "the bridge's learning, statistics and spanning-tree indexes ask the engine peers directly"),
    ("sys/netbridge/", ("sys/netrtsock/bridge/rtsock_stp.h", "sys/netrtsock/cfg/rtsock_gencfg.h",
                        "sys/netrtsock/cfg/rtsock_relayg.h", "sys/netrtsock/if/rtsock_if_msg.h",
                        "sys/netrtsock/rt/rtsock_rt.h", "sys/netrtsock/rt/rtsock_rtb.h", "sys/netrtsock/rtsock.h",
                        "sys/netrtsock/rtsock_services.h"),
     "the spanning-tree indexes, the VPLS records and the generic-configuration objects of the bridge "
     "build and read routing-socket records themselves"),
    ("sys/netmbridge/", ("sys/netdevrt/devrt.h", "sys/nettnp/tnp_var.h"),
     "the management bridge's table follows device routing, and its environment reads the transport's "
     "master address"),
]
# The (folder, header) pairs of CLIMBS some include used in this run.
CLIMBS_USED = set()
# The platform's narrow headers sit in the base layer under this name.
PLATFORM_NARROW_FOLDER = "platform/narrow/"


def layer_of(path):
    """The layer index and folder of a tree path, (None, None) outside the
    layered tree (tests, the host side)."""
    if PLATFORM_NARROW.match(path):
        path = PLATFORM_NARROW_FOLDER + path
    best = (None, None)
    for i, (_, folders) in enumerate(LAYERS):
        for f in folders:
            if path.startswith(f) and (best[1] is None or len(f) > len(best[1])):
                best = (i, f)
    return best


def climb_error(rel, name, target):
    """What is wrong with rel including target (a tree path), None if the
    include keeps the order."""
    here, mine = layer_of(rel)
    if here is None:
        return None
    there, theirs = layer_of(target)
    if there is None or theirs == mine or there < here or (there == here == 0):
        return None
    for folder, headers, _ in CLIMBS:
        if rel.startswith(folder) and target in headers:
            CLIMBS_USED.add((folder, target))
            return None
    if there == here:
        return (f"{LAYERS[here][0]} ({mine}) and {theirs} are one layer and include nothing of each other: "
                f"move the shared declaration down a layer, or put it in a hook table one of them declares")
    return (f"{LAYERS[here][0]} ({mine}) sit below {LAYERS[there][0]} ({theirs}): move the declaration "
            f"down into {mine} or lower (the upper layer includes it from there) or call upwards through a "
            f"hook table {mine} declares and {theirs} fills")


def unplaced_folder(rel):
    """The kernel folder of rel if the layer order does not name it."""
    parts = rel.split("/")
    if parts[0] == "sys" and len(parts) > 2 and layer_of(rel)[0] is None:
        return "/".join(parts[:2]) + "/"
    return None


def included_path(name):
    """The tree path of a project include: "sys/x.h" and "net/x.h" name
    sys/sys/x.h and sys/net/x.h through the kernel's include path."""
    if name.startswith(("lib/", "schema/", "platform/", "tests/")) or re.match(r"^sys/(sys|net\w*|kern|vm|dev|arm|libkern|crypto)/", name):
        return name
    first = name.split("/")[:2]
    if len(first) == 2 and first[0] == "sys" and any(f.startswith(f"sys/{first[1]}/") for _, fs in LAYERS for f in fs):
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
    unplaced = unplaced_folder(rel)
    if unplaced:
        errors.append(f"{rel}: {unplaced} has no place in the layer order: add it to LAYERS in "
                      f"tools/check_kernel_world.py and to docs/architecture.md")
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
            climb = climb_error(rel, name, included_path(name))
            if climb:
                errors.append(f"{rel}:{lineno}: \"{name}\": {climb}")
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
    ap.add_argument("--unused-climbs", action="store_true",
                    help="also fail on a CLIMBS header no include needs (reads every file: no cache)")
    ap.add_argument("dirs", nargs="*")
    a = ap.parse_args(argv)
    CLIMBS_USED.clear()
    if a.unused_climbs:
        a.cache = ""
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
    if a.unused_climbs:
        for folder, headers, _ in CLIMBS:
            for h in headers:
                if (folder, h) not in CLIMBS_USED:
                    errors.append(f"CLIMBS: no file of {folder} includes \"{h}\" any more: take it off the list")
    cache.save()
    if a.depfile and not errors:
        write_depfile(a.depfile, a.depfile_target, read + [o for o in objects if os.path.exists(o)])
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
