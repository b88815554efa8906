#ifndef _TESTS_SYS_NETBRIDGE_VPLS_TABLE_FIXTURE_H_
#define _TESTS_SYS_NETBRIDGE_VPLS_TABLE_FIXTURE_H_

// A VPLS instance without a default bridge domain (table flag 0x1): its
// families are trunk families, which the daemons bind explicitly.
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/libkern.h"

inline int vpls_trunk_table_add(uint16_t id, const char *name)
{
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = id;
	r.type = 12;
	r.name = name;
	r.namelen = (uint32_t)strlen(name) + 1;
	r.options = RTB_OPT_NO_DEFAULT_BD | RTB_OPT_EXPLICIT_BDS;
	r.options_present = 1;
	struct rtb *t = nullptr;
	int e = rt_table_request(IF_OP_ADD, &r, &t, nullptr);
	return e ? e : t == nullptr ? ENOMEM : 0;
}

#endif
