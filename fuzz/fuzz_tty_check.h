// Checks the terminal fuzz targets make after every step: each queue
// within its limits, raw plus canonical input within TTYHOG, and, once the
// lines are closed, every block back in the pool.
#pragma once

#include "sys/systm.h"
#include "sys/tty.h"

static inline void fz_tty_check_queue(const char *who, const struct clist *cl, const char *name)
{
	if (cl->c_cc < 0 || cl->c_cbcount < 0 || cl->c_cbcount > cl->c_cbmax)
		panic("%s: %s: %d characters in %d blocks of %d", who, name, cl->c_cc, cl->c_cbcount, cl->c_cbmax);
	if (cl->c_cc > cl->c_cbcount * CBSIZE)
		panic("%s: %s: %d characters in %d blocks", who, name, cl->c_cc, cl->c_cbcount);
	if ((cl->c_cc == 0) != (cl->c_cf == nullptr))
		panic("%s: %s: %d characters, first at %p", who, name, cl->c_cc, (void *)cl->c_cf.get());
}

static inline void fz_tty_check(const char *who, struct tty *tp)
{
	fz_tty_check_queue(who, &tp->t_rawq, "raw queue");
	fz_tty_check_queue(who, &tp->t_canq, "canonical queue");
	fz_tty_check_queue(who, &tp->t_outq, "output queue");
	if (tp->t_rawq.c_cc + tp->t_canq.c_cc > TTYHOG)
		panic("%s: %d characters of input", who, tp->t_rawq.c_cc + tp->t_canq.c_cc);
}

static inline void fz_tty_check_pool(const char *who)
{
	struct cblock_pool_stats st;
	cblock_pool_stats(&st);
	if (st.free_chars != st.total * CBSIZE)
		panic("%s: %d characters of %d blocks left out of the pool", who, st.total * CBSIZE - st.free_chars,
		    st.total);
}
