#!/usr/bin/env python3
"""The kernel-world check remembers only what passed: a bad include is
reported on every run, a fixed file passes, a clean tree passes from the
cache, and a file edited back to bad is caught again. A pass lists in its
depfile every file and directory it read, so a build re-runs it when one
changes or a file is added; a failure leaves the last list. Its layer rules
(machine headers, platform hooks, the host boundary, the network layers)
each name the fix."""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile

CHECKER = sys.argv[1]
sys.path.insert(0, os.path.dirname(os.path.abspath(CHECKER)))
import check_kernel_world  # noqa: E402


def check(args, process=False):
    """The checker's exit code and error output for args: run as the build
    runs it, or in this interpreter (the same main, without starting one
    per case, which a loaded machine makes slow)."""
    if process:
        r = subprocess.run([sys.executable, CHECKER] + args, capture_output=True, text=True)
        return subprocess.CompletedProcess(args, r.returncode, "", r.stderr)
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        try:
            rc = check_kernel_world.main(args)
        except SystemExit as e:
            rc = e.code
    return subprocess.CompletedProcess(args, rc, "", err.getvalue())


def run(root, cache, process=False):
    r = check(["--root", root, "--cache", cache, "sys"], process)
    return r.returncode, r.stderr


def write(path, text):
    with open(path, "w") as fh:
        fh.write(text)
    # Same-second rewrites must still change the stamp.
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))


def main():
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "sys/kern"))
        cache = os.path.join(root, "check.cache")
        good = os.path.join(root, "sys/kern/good.cc")
        bad = os.path.join(root, "sys/kern/bad.cc")
        write(good, '#include <cstdint>\n#include "sys/kern/good.h"\n')
        write(bad, "#include <stdio.h>\n")
        for attempt in range(2):
            rc, err = run(root, cache, process=attempt == 0)
            expect(rc == 1 and "bad.cc:1: host header <stdio.h>" in err, f"bad file, run {attempt}: {rc} {err!r}")
            expect("good.cc" not in err, f"good file reported: {err!r}")
        write(bad, "#include <cstddef>\n")
        rc, err = run(root, cache)
        expect(rc == 0 and err == "", f"fixed file: {rc} {err!r}")
        rc, err = run(root, cache)
        expect(rc == 0 and err == "", f"clean tree from the cache: {rc} {err!r}")
        write(good, '#include "host/hostif.h"\n')
        rc, err = run(root, cache)
        expect(rc == 1 and "good.cc:1:" in err, f"edited file: {rc} {err!r}")
        # A damaged cache is ignored, not trusted.
        write(cache, "{not json")
        rc, err = run(root, cache)
        expect(rc == 1 and "good.cc:1:" in err, f"damaged cache: {rc} {err!r}")

    # The depfile: the target, then every file and directory read.
    def deps_of(path):
        with open(path) as fh:
            text = fh.read().replace("\\\n", " ")
        target, _, rest = text.partition(":")
        return target.strip(), set(rest.split())

    with tempfile.TemporaryDirectory() as root:
        for d in ("sys/kern", "sys/net/sub", "tests/e2e"):
            os.makedirs(os.path.join(root, d))
        files = ["sys/kern/a.cc", "sys/kern/a.h", "sys/net/sub/b.inc", "tests/t.cc"]
        for rel in files:
            write(os.path.join(root, rel), "#include <cstdint>\n")
        write(os.path.join(root, "tests/e2e/host.cc"), "#include <vector>\n")
        write(os.path.join(root, "sys/kern/notes.txt"), "#include <vector>\n")
        dep = os.path.join(root, "check.d")

        def run_dep():
            return check(["--root", root, "--depfile", dep, "--depfile-target", "stamp", "sys", "tests"], True)

        r = run_dep()
        expect(r.returncode == 0, f"depfile run: {r.returncode} {r.stderr!r}")
        target, deps = deps_of(dep)
        expect(target == "stamp", f"depfile target {target!r}")
        want = {os.path.join(root, f) for f in files} | {os.path.abspath(CHECKER)}
        want |= {os.path.join(root, d) for d in ("sys", "sys/kern", "sys/net", "sys/net/sub", "tests")}
        expect(want <= deps, f"depfile lacks {sorted(want - deps)}")
        unread = {os.path.join(root, f) for f in ("tests/e2e/host.cc", "sys/kern/notes.txt")}
        expect(not (unread & deps), f"depfile names files not checked: {sorted(unread & deps)}")
        before = open(dep).read()
        write(os.path.join(root, "sys/kern/bad.h"), "#include <map>\n")
        r = run_dep()
        expect(r.returncode == 1 and "bad.h:1:" in r.stderr, f"bad file with a depfile: {r.returncode} {r.stderr!r}")
        expect(open(dep).read() == before, "a failed run rewrote the depfile")

    # The layer rules: each case is a file, its include and a piece of the
    # error that says what to write instead (None: the include is fine).
    layer_cases = [
        ("sys/kern/a.cc", "sys/arm/include/cpufunc.h", '#include "machine/cpufunc.h"'),
        ("sys/net/b.cc", "arm/include/cpufunc.h", '#include "machine/cpufunc.h"'),
        ("sys/arm/arm/c.cc", "sys/arm/include/cpufunc.h", '#include "machine/cpufunc.h"'),
        ("sys/kern/d.cc", "machine/cpufunc.h", None),
        ("sys/kern/e.cc", "machine/nosuch.h", "no machine header sys/arm/include/nosuch.h"),
        ("sys/kern/f.cc", "platform/ztseries/sys/platform.h", '#include "sys/platform_hooks.h"'),
        ("lib/libx/g.cc", "platform/ztseries/sys/platform.h", '#include "sys/platform_hooks.h"'),
        ("sys/kern/h.cc", "platform/ztseries/sys/platform_props.h", None),
        ("sys/net/h2.cc", "platform/ztseries/sys/qzv_re.h", None),
        ("sys/net/h2.cc", "platform/ztseries/sys/whost_caps.h", None),
        ("sys/net/h3.cc", "platform/ztseries/sys/ztseries_eeprom.h", '#include "sys/platform_hooks.h"'),
        ("platform/ztseries/sys/i.cc", "platform/ztseries/sys/platform.h", None),
        ("sys/arm/mv/timer.cc", "host/hostif.h", "cpu_uptime_ns, cpu_busy_until"),
        ("sys/arm/mv/mv_common.cc", "host/hostif.h", None),
        ("sys/arm/arm/j.cc", "host/hostif.h", None),
        ("sys/kern/k.cc", "host/hostif.h", "outside the machine layer"),
        # The network layers include only downwards.
        ("lib/libx/m.cc", "sys/netrtsock/rtsock.h", "the libraries (lib/) sit below"),
        ("lib/libx/m.cc", "sys/net/if.h", "the libraries (lib/) sit below"),
        ("lib/libx/m.cc", "netpfe/pfe_peer.h", "the libraries (lib/) sit below"),
        ("lib/libx/m.cc", "sys/sys/systm.h", None),
        ("lib/libx/m.cc", "sys/mutex.h", None),
        ("sys/netrtsock/n.cc", "lib/libx/x.h", None),
        ("sys/net/p.cc", "sys/netrtsock/rtsock.h", "the interface model and route tables (sys/net/) sit below"),
        ("sys/net/p.cc", "netpfe/pfe_peer.h", "the interface model and route tables (sys/net/) sit below"),
        ("sys/net/p.cc", "sys/nettnp/tnp.h", "the interface model and route tables (sys/net/) sit below"),
        ("sys/net/p.h", "lib/libifstate/rtsock_ifstate.h", "the interface model and route tables (sys/net/) sit below"),
        ("sys/net/p.cc", "sys/netinet/in_var.h", None),
        ("sys/net/p.cc", "lib/libx/x.h", None),
        ("sys/net/p.cc", "net/route.h", None),
        ("sys/netrtsock/q.cc", "sys/netpfe/pfe_peer.h", "the routing socket (sys/netrtsock/) sit below the engine peers"),
        ("sys/netrtsock/q.cc", "lib/libifstate/rtsock_ifstate.h", None),
        ("sys/netrtsock/q.cc", "sys/net/route.h", None),
        ("sys/netpfe/r.cc", "sys/netrtsock/rtsock.h", None),
        ("sys/nettnp/s.cc", "sys/net/if.h", None),
        ("tests/sys/net/t.cc", "sys/netpfe/pfe_peer.h", None),
        # One order for every kernel folder: a climb names both layers and
        # the way down, a folder of the same layer is no nearer, the base
        # headers include each other, and a listed climb passes while an
        # unlisted one of the same folders fails.
        ("sys/vm/u.cc", "sys/kern/kern_x.h", "virtual memory (sys/vm/) sit below the kernel proper (sys/kern/)"),
        ("sys/kern/u.cc", "sys/vm/vm_map.h", None),
        ("sys/kern/u.cc", "sys/fs/ffs/inode.h", "hook table sys/kern/ declares and sys/fs/ fills"),
        ("sys/fs/ffs/u.cc", "sys/geom/g.h", "are one layer and include nothing of each other"),
        ("sys/fs/ffs/u.cc", "sys/fs/nfs/n.h", None),
        ("sys/dev/simeth/u.cc", "sys/netpfe/peer/pfe_peer.h", None),
        ("sys/nettag/u.cc", "sys/netbridge/vlan.h", "are one layer and include nothing of each other"),
        ("sys/netinet/u.cc", "sys/netinet6/in6_var.h", None),
        ("sys/netinet/u.cc", "sys/netinet6/nd6.h", "IPv4 (sys/netinet/) sit below IPv6 (sys/netinet6/)"),
        ("sys/sys/u.h", "schema/rtsmsg.h", None),
        ("sys/libkern/u.cc", "sys/sys/systm.h", None),
        ("sys/sys/u.h", "sys/kern/kern_x.h", "the kernel-wide headers (sys/sys/) sit below"),
        ("sys/net/if/u.cc", "sys/netpfe/ifdl/if_pfe.h", "the interface model and route tables (sys/net/) sit below"),
        ("sys/net/if/u.cc", "sys/net/route/route.h", None),
        ("lib/libifstate/u.cc", "lib/libidl/idl.h", None),
        ("sys/net/u.cc", "lib/libifstate/rtsock_ifstate.h", "sit below the ifstate chain (lib/libifstate/)"),
        ("sys/netfoo/u.cc", "sys/sys/systm.h", "sys/netfoo/ has no place in the layer order"),
        # No file is let off: the ones mended last fail like any other.
        ("sys/netrtsock/rtsock_ifsm.h", "sys/netpfe/pfestat.h", "the routing socket (sys/netrtsock/) sit below the engine peers"),
        ("sys/netrtsock/rtsock_commit_ifstate.h", "sys/netpfe/pfe_peer.h",
         "the routing socket (sys/netrtsock/) sit below the engine peers"),
        ("sys/netrtsock/rtsock_ifsm.h", "sys/netpfe/pfe_peer.h", "the routing socket (sys/netrtsock/) sit below the engine peers"),
    ]
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "sys/arm/include"))
        write(os.path.join(root, "sys/arm/include/cpufunc.h"), "\n")
        for rel, name, want in layer_cases:
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write(path, f'#include "{name}"\n')
            r = check(["--root", root, "--machine", "arm", rel.split("/")[0]])
            mine = [l for l in r.stderr.splitlines() if l.startswith(rel + ":")]
            if want is None:
                expect(not mine, f"{rel} with {name}: {mine!r}")
            else:
                expect(len(mine) == 1 and want in mine[0], f"{rel} with {name}: {mine!r}")
            os.remove(path)

    # The object check reads the section headers itself: a table of small
    # objects, each with the constructor sections it must be reported for,
    # and the names it reads must be the binary tools' names.
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    object_cases = [
        ("plain.c", "int f(void) { return 1; }\n", []),
        ("ctor.c", "static void g(void) {}\n__attribute__((constructor)) static void h(void) { g(); }\n",
         [".init_array"]),
        ("prio.c", "__attribute__((constructor(101))) static void h(void) {}\n", [".init_array"]),
        ("many.c", "".join(f"__attribute__((section(\"s{i}\"))) int v{i} = {i};\n" for i in range(300)), []),
    ]
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "sys"))
        objs = []
        for name, text, _ in object_cases:
            src = os.path.join(root, name)
            write(src, text)
            obj = src[:-2] + ".o"
            if cc:
                subprocess.run([cc, "-c", "-o", obj, src], check=True)
            objs.append(obj)
        junk = os.path.join(root, "junk.o")
        write(junk, "\x7fELF but no more\n")
        listing = os.path.join(root, "objects.txt")
        write(listing, "\n".join(objs + [junk]) + "\n")
        if cc:
            r = check(["--root", root, "--objects-file", listing, "sys"], True)
            for (name, _, want), obj in zip(object_cases, objs):
                got = sorted(l.split(": has ")[1].split(":")[0] for l in r.stderr.splitlines()
                             if l.startswith(obj + ":"))
                expect(got == want, f"{name}: reported {got}, want {want}")
            expect(r.returncode == (1 if any(w for _, _, w in object_cases) else 0), f"objects: rc {r.returncode}")
            expect(junk not in r.stderr, f"a file that is no object reported: {r.stderr!r}")
            objdump = shutil.which("objdump")
            if objdump:
                for obj in objs:
                    out = subprocess.run([objdump, "-h", obj], capture_output=True, text=True).stdout
                    tools = {l.split()[1] for l in out.splitlines() if l.split()[:1] and l.split()[0].isdigit()}
                    mine = set(check_kernel_world.elf_sections(obj) or [])
                    expect(tools <= mine, f"{obj}: sections read {sorted(mine)[:8]}..., tools list {sorted(tools - mine)}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
