// The debugger's command lines as typed on the console: each input is a
// run of lines, each run by the command loop's own step inside the
// debugger (so an error returns to the loop as it would there). Memory
// reads go to any typed address; the console is secure, so nothing is
// written. Lines that would panic, reset, dump, signal, walk memory
// without a bound (search, examine with a count) or make pages read-only
// (watch: the coverage counters share the data pages) are passed over; at most
// 32 lines an input, and a run of empty lines (each repeats the last
// command) counts once.
// A crash, a sanitizer report or a panic is a finding.
#include "ddb/ddb.h"
#include "machine/setjmp.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern int securelevel;

namespace {

bool prefix_of(const char *word, const char *name)
{
	return word[0] != '\0' && strlen(word) <= strlen(name) && strncmp(name, word, strlen(word)) == 0;
}

// Whether the line's first word, as the tokenizer reads it, names a
// command that ends the kernel or writes memory ("p" alone is print).
bool passed_over(const char *line)
{
	db_set_line(line);
	jmp_buf jb;
	jmp_buf *prev = kdb_jmpbuf(&jb);
	bool skip = false;
	if (setjmp(jb) == 0) {
		if (db_read_token() == tIDENT) {
			const char *w = db_tok_string;
			skip = (prefix_of(w, "panic") && strcmp(w, "p") != 0) || prefix_of(w, "reset") ||
			    prefix_of(w, "write") || prefix_of(w, "ddbdumpsys") || prefix_of(w, "dumpsys") ||
			    prefix_of(w, "kill") || (prefix_of(w, "search") && strlen(w) >= 3) ||
			    (prefix_of(w, "watch") && strlen(w) >= 3) ||
			    ((prefix_of(w, "examine") || strcmp(w, "x") == 0) && strchr(line, ',') != nullptr);
		}
	} else
		skip = true;
	(void)kdb_jmpbuf(prev);
	return skip;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	securelevel = 1;
	secureconsole = 0;
	db_radix = 16;
	db_lines_per_page = 20;
	db_tab_stop_width = 8;
	kdb_active++;
	kdb_thr_select(curthread);
	char line[DB_MAXLINE + 1];
	size_t at = 0;
	int lines = 0;
	bool was_empty = false;
	while (at < size && lines < 32) {
		size_t n = 0;
		while (at < size && data[at] != '\n' && n < DB_MAXLINE - 2)
			line[n++] = (char)data[at++];
		if (at < size && data[at] == '\n')
			at++;
		line[n] = '\0';
		if (n == 0 && was_empty)
			continue;
		was_empty = n == 0;
		lines++;
		if (!passed_over(line))
			(void)db_exec_line(line);
	}
	kdb_active--;
	securelevel = -1;
	secureconsole = 1;
	return 0;
}
