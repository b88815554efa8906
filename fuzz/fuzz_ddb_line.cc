// The debugger's command lines as typed on the console: each input is a
// run of lines, each run by the command loop's own step inside the
// debugger (so an error returns to the loop as it would there). Memory
// reads go to any typed address; the console is secure, so nothing is
// written, and lines that would panic or reset the board are passed over.
// A crash, a sanitizer report or a panic is a finding.
#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern int securelevel;

namespace {

bool prefix_of(const char *word, size_t n, const char *name, size_t least)
{
	return n >= least && n <= strlen(name) && strncmp(word, name, n) == 0;
}

// The first word's commands that end the kernel or write memory.
bool passed_over(const char *line)
{
	while (*line == ' ' || *line == '\t')
		line++;
	size_t n = 0;
	while (line[n] != '\0' && line[n] != ' ' && line[n] != '/' && line[n] != '\t')
		n++;
	return prefix_of(line, n, "panic", 2) || prefix_of(line, n, "reset", 2) || prefix_of(line, n, "write", 2) ||
	    (n == 1 && line[0] == 'w');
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
	while (at < size) {
		size_t n = 0;
		while (at < size && data[at] != '\n' && n < DB_MAXLINE - 2)
			line[n++] = (char)data[at++];
		if (at < size && data[at] == '\n')
			at++;
		line[n] = '\0';
		if (!passed_over(line))
			(void)db_exec_line(line);
	}
	kdb_active--;
	securelevel = -1;
	secureconsole = 1;
	return 0;
}
