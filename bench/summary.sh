#!/bin/sh
# Prints the goal lines the benchmark programs wrote to $1 (tab-separated:
# program, what, ratio, goal, verdict) as one table, and the count of each
# verdict.
f=${1:?usage: summary.sh summary.tsv}
[ -s "$f" ] || { echo "no goal lines in $f"; exit 0; }
echo
echo "== summary: every ratio with its goal ($f)"
awk -F '\t' '
{ p[NR] = $1; w[NR] = $2; r[NR] = $3; g[NR] = $4; v[NR] = $5; n[$5]++
  if (length($1) > lp) lp = length($1); if (length($2) > lw) lw = length($2) }
END {
	fmt = "%-" lp "s  %-" lw "s  %8s  %-16s  %s\n"
	printf fmt, "benchmark", "ratio of", "ratio", "goal", "verdict"
	for (i = 1; i <= NR; i++)
		printf fmt, p[i], w[i], r[i], g[i], v[i]
	printf "%d met, %d missed, %d without figures, %d without a goal\n", n["met"], n["missed"], n["no figures"], n["-"]
}' "$f"
