#!/bin/sh
# A compiler launcher for the test files a tree checks but does not run:
# the compiler's diagnostics without its code (its dependency file still
# written), and an empty object, so the build sees the step done.
out=
prev=
for arg in "$@"; do
	[ "$prev" = -o ] && out=$arg
	prev=$arg
done
"$@" -fsyntax-only || exit
[ -z "$out" ] || : >"$out"
