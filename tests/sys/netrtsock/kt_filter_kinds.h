#ifndef _TESTS_SYS_NETRTSOCK_KT_FILTER_KINDS_H_
#define _TESTS_SYS_NETRTSOCK_KT_FILTER_KINDS_H_

// The object kinds a reporter names to the sockets' object filters: while
// a recorder lives, the filter check records each kind it is asked (and
// filters nothing); the kernel's check comes back after.
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_services.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

struct kt_filter_kinds {
	static inline int kinds[8], asked;
	int (*saved)(routecb_t *, void *, int);
	kt_filter_kinds() : saved(rts_implicit_filter_check)
	{
		asked = 0;
		rts_implicit_filter_check = record;
	}
	~kt_filter_kinds() { rts_implicit_filter_check = saved; }
	static int record(routecb_t *, void *, int kind)
	{
		if (asked < 8)
			kinds[asked] = kind;
		asked++;
		return 0;
	}
};

// A routing socket made while the board says it supports object filters.
inline struct socket *kt_ifilter_socket(void)
{
	uint8_t saved = rts_services.ifilter_supported;
	rts_services.ifilter_supported = 1;
	struct socket *so = kt_rts_socket();
	rts_services.ifilter_supported = saved;
	return so;
}

#endif
