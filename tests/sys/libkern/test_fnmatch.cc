// Shell patterns: stars, question marks, bracket expressions with ranges,
// negation and a leading ']', escapes, and a '[' with no ']' taken as
// itself; no flag makes '/' or a leading '.' special. A pattern that
// backtracks at every character still ends.
#include "sys/sys/libkern.h"
#include "tests/ktest.h"

KTEST(Fnmatch, PatternsMatchAsTheShellDoes)
{
	struct {
		const char *pattern, *string;
		bool match;
	} cases[] = {
		{"", "", true},
		{"", "a", false},
		{"a", "", false},
		{"*", "", true},
		{"*", "ttyv0/dev", true},
		{"tty*", "ttyv0", true},
		{"tty*", "cuau0", false},
		{"*0", "ttyv0", true},
		{"*0", "ttyv01", false},
		{"a*b*c", "axxbyyc", true},
		{"a*b*c", "axxbyy", false},
		{"**a", "ba", true},
		{"?", "", false},
		{"???", "abc", true},
		{"md?s1", "md0s1", true},
		{"*", ".hidden", true},
		{"usb/*", "usb/0.1.0", true},
		{"usb*0", "usb/1/0", true},
		{"[abc]d", "bd", true},
		{"[abc]d", "dd", false},
		{"[a-c]", "b", true},
		{"[a-c]", "-", false},
		{"[!a-c]", "d", true},
		{"[!a-c]", "a", false},
		{"[]a]", "]", true},
		{"[a-]", "-", true},
		{"[", "[", true},
		{"[ab", "[ab", true},
		{"[ab", "a", false},
		{"\\*", "*", true},
		{"\\*", "a", false},
		{"a\\", "a\\", true},
		{"[\\]]", "]", true},
		{"*[0-9]", "ttyv9", true},
		{"*[0-9]", "ttyv", false},
	};
	for (auto &c : cases)
		if ((fnmatch(c.pattern, c.string, 0) == 0) != c.match)
			ktest_fail(__FILE__, __LINE__, "pattern \"%s\" on \"%s\": expected %s", c.pattern, c.string,
			    c.match ? "a match" : "none");
	KT_EXPECT_EQ(fnmatch("x", "y", 0), FNM_NOMATCH);
}

KTEST(Fnmatch, BacktrackingPatternsEnd)
{
	char subject[201];
	for (int i = 0; i < 200; i++)
		subject[i] = 'a';
	subject[200] = '\0';
	KT_EXPECT_EQ(fnmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", subject, 0), FNM_NOMATCH);
	KT_EXPECT_EQ(fnmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", subject, 0), 0);
}
