// The console: the best console driver found at start-up.
#include "sys/cons.h"
#include "sys/systm.h"

static struct consdev *cn_tab;

void cninit(void)
{
	struct consdev **list, *best = nullptr;
	SET_FOREACH(list, cons_set) {
		struct consdev *cn = *list;
		if (cn->cn_probe == nullptr)
			continue;
		cn->cn_probe(cn);
		if (cn->cn_pri > CN_DEAD && (best == nullptr || cn->cn_pri > best->cn_pri))
			best = cn;
	}
	if (best != nullptr) {
		best->cn_init(best);
		cn_tab = best;
	}
}

void cninit_finish(void) {}

void cnputc(int c)
{
	if (cn_tab == nullptr || c == '\0')
		return;
	if (c == '\n')
		cn_tab->cn_putc(cn_tab, '\r');
	cn_tab->cn_putc(cn_tab, c);
}

void cnputs(const char *s)
{
	while (*s)
		cnputc(*s++);
}

int cngetc(void)
{
	if (cn_tab == nullptr)
		return -1;
	return cn_tab->cn_getc(cn_tab);
}

int cncheckc(void)
{
	if (cn_tab == nullptr)
		return -1;
	return cn_tab->cn_checkc(cn_tab);
}
