# Sourced by the host's benchmark scripts: a network namespace $ns and a
# scratch directory $tmp of their own, both removed at exit (a script sets
# $mon to a background listener's pid to have it stopped first). Exits 77
# when namespaces cannot be made here (the benchmark is skipped).
ns=talvo-$1-$$
tmp=$(mktemp -d "/tmp/$1-XXXXXX") || exit 1
mon=
cleanup() {
	[ -n "$mon" ] && kill "$mon" 2>/dev/null && wait "$mon" 2>/dev/null
	ip netns del "$ns" 2>/dev/null
	rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

if ! ip netns add "$ns" 2>/dev/null; then
	echo "skip: network namespaces are not permitted here"
	exit 77
fi
