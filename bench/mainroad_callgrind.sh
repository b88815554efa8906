#!/bin/sh
# Instructions a route on the main road, by function: bench_mainroad's
# route adds of 10^3 and of 10^4 routes (three runs each, every run its own
# kernel) with the kernel under valgrind's callgrind, and for each named
# function the count of a 10^4-route run less that of its 10^3-route
# partner (the runs paired in order), over the 9,000 routes between them:
# the three pairs and their median, inclusive and exclusive. What a route
# costs without the boot, the engines' start and the host's timing.
#
#   bench/mainroad_callgrind.sh BUILD_DIR [KERNEL] FUNCTION...
#
# KERNEL: another kernel binary (as MAINROAD_KERNEL takes it), run beside a
# copy of BUILD_DIR's root.img; a FUNCTION is a plain name (kern_writev,
# rts_filter). MAINROAD_CALLGRIND_KEEP=1 leaves the profiles (and says where).
set -eu
command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null ||
	{ echo "mainroad_callgrind: valgrind not found" >&2; exit 1; }
build=${1:?usage: mainroad_callgrind.sh BUILD_DIR [KERNEL] FUNCTION...}
shift
kernel=$build/kernel
case ${1:-} in */* | kernel*) kernel=$1; shift ;; esac
[ $# -gt 0 ] || { echo "mainroad_callgrind: name a function" >&2; exit 1; }
case $kernel in /*) ;; *) kernel=$(pwd)/$kernel ;; esac
out=$(mktemp -d /tmp/mainroad_callgrind.XXXXXX)
[ -n "${MAINROAD_CALLGRIND_KEEP:-}" ] && echo "profiles in $out" || trap 'rm -rf "$out"' EXIT
cp "$kernel" "$out/kernel"
cp "$build/root.img" "$out/root.img"
cat >"$out/run.sh" <<EOF
#!/bin/sh
exec setarch -R valgrind --tool=callgrind --callgrind-out-file="$out/cg.out.%p" "$out/kernel" "\$@"
EOF
chmod +x "$out/run.sh"
for n in 1000 10000; do
	mkdir -p "$out/r$n"
	MAINROAD_KERNEL=$out/run.sh "$build/bench_mainroad" --benchmark_filter="mainroad/route_add/4_engines/$n/" \
		>"$out/r$n/bench.out" 2>&1 || { cat "$out/r$n/bench.out"; exit 1; }
	mv "$out"/cg.out.* "$out/r$n/"
done
python3 - "$out" "$@" <<'EOF'
import glob, os, re, subprocess, sys
d, funcs = sys.argv[1], sys.argv[2:]
def counts(f, inclusive):
    out = subprocess.run(['callgrind_annotate', '--inclusive=' + ('yes' if inclusive else 'no'), '--threshold=100', f],
                         capture_output=True, text=True).stdout
    res = {}
    for line in out.splitlines():
        m = re.match(r'\s*([\d,]+)\s+\([^)]*\)\s+(\S.*)$', line)
        if not m:
            continue
        for fn in funcs:
            # the function's own line (its inlined pieces elsewhere are listed apart)
            if re.search(r':(\(anonymous namespace\)::)?' + re.escape(fn) + r'\(', m.group(2)):
                res[fn] = max(res.get(fn, 0), int(m.group(1).replace(',', '')))
    return res
runs = {n: sorted(glob.glob('%s/r%d/cg.out.*' % (d, n)), key=os.path.getmtime) for n in (1000, 10000)}
for inclusive in (True, False):
    a = [counts(f, inclusive) for f in runs[1000]]
    b = [counts(f, inclusive) for f in runs[10000]]
    for fn in funcs:
        v = sorted(round((y.get(fn, 0) - x.get(fn, 0)) / 9000) for x, y in zip(a, b))
        print('%-28s %s a route: %s, median %s' % (fn, 'inclusive' if inclusive else 'exclusive',
              ', '.join(map(str, v)), v[len(v) // 2] if v else '-'))
EOF
