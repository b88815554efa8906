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
# MAINROAD_CALLGRIND_TOP=N also lists the N functions with the largest own
# counts a route and the own counts a route by source directory (with no
# FUNCTION named, only those).
#
# A function's own count sums its entries (its pieces inlined from headers are
# listed under the header's name); its inclusive count is its largest entry.
# Counts are instructions as valgrind counts them: a string instruction
# (rep movsb, rep stosb) counts once a byte.
set -eu
command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null ||
	{ echo "mainroad_callgrind: valgrind not found" >&2; exit 1; }
build=${1:?usage: mainroad_callgrind.sh BUILD_DIR [KERNEL] FUNCTION...}
shift
kernel=$build/kernel
case ${1:-} in */* | kernel*) kernel=$1; shift ;; esac
[ $# -gt 0 ] || [ -n "${MAINROAD_CALLGRIND_TOP:-}" ] || { echo "mainroad_callgrind: name a function" >&2; exit 1; }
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
top = int(os.environ.get('MAINROAD_CALLGRIND_TOP') or 0)
def entries(f, inclusive):
    # The function summary only: the annotated source would list each call
    # site with its callee's inclusive count.
    out = subprocess.run(['callgrind_annotate', '--inclusive=' + ('yes' if inclusive else 'no'), '--auto=no',
                          '--threshold=100', f], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r'\s*([\d,]+)\s+\([^)]*\)\s+(\S.*)$', line)
        if m and ':' in m.group(2):
            yield int(m.group(1).replace(',', '')), re.sub(r' \[[^\]]*\]$', '', m.group(2))
def counts(f, inclusive):
    res = {}
    for v, name in entries(f, inclusive):
        for fn in funcs:
            if re.search(r':(\(anonymous namespace\)::)?' + re.escape(fn) + r'\(', name):
                res[fn] = max(res.get(fn, 0), v) if inclusive else res.get(fn, 0) + v
    return res
def own_counts(f):
    fns, dirs = {}, {}
    for v, name in entries(f, False):
        path, fn = name.split(':', 1) if re.match(r'[^(]*:', name) else ('?', name)
        fn = re.sub(r"'\d+$", '', fn)
        fns[fn] = fns.get(fn, 0) + v
        p = re.sub(r'^.*?/(build/\.\./)?(?=(sys|lib|host|platform|bench|build)/)', '', path)
        parts = p.split('/')
        key = '/'.join(parts[:2]) if parts[0] in ('sys', 'lib', 'platform') else parts[0] if p != path else 'outside the tree'
        dirs[key] = dirs.get(key, 0) + v
    return fns, dirs
def per_route(a, b, key):
    v = sorted(round((y.get(key, 0) - x.get(key, 0)) / 9000) for x, y in zip(a, b))
    return v, v[len(v) // 2] if v else 0
runs = {n: sorted(glob.glob('%s/r%d/cg.out.*' % (d, n)), key=os.path.getmtime) for n in (1000, 10000)}
for inclusive in (True, False):
    a = [counts(f, inclusive) for f in runs[1000]]
    b = [counts(f, inclusive) for f in runs[10000]]
    for fn in funcs:
        v, med = per_route(a, b, fn)
        print('%-28s %s a route: %s, median %s' % (fn, 'inclusive' if inclusive else 'exclusive',
              ', '.join(map(str, v)), med))
if top:
    a = [own_counts(f) for f in runs[1000]]
    b = [own_counts(f) for f in runs[10000]]
    for i, what in ((0, 'function'), (1, 'source directory')):
        keys = set().union(*[y[i] for y in b])
        rows = sorted(((per_route([x[i] for x in a], [y[i] for y in b], k)[1], k) for k in keys), reverse=True)
        print('own instructions a route by %s (medians; all: %d)' % (what, sum(r[0] for r in rows)))
        for v, k in [r for r in rows if r[0] != 0][:top]:
            print('%9d  %s' % (v, k[:140]))
EOF
