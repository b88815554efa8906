// The layer-2 handlers of le next hops (see vpls_lenh.h).
#include "sys/net/nexthop/vpls_lenh.h"

#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct itable16 *lenhtable;

namespace {

// The word of an index given out whose next hop is not (or no longer) added.
char reserved_mark;

const struct rnh_le_handlers vpls_le_procs = {
	vpls_lenh_op_handler,
	vpls_lenh_index_alloc,
	vpls_lenh_index_free,
};

} // namespace

// The table holds the next hop of each platform index it gave.
void vpls_lenh_op_handler(struct rnh_t *nh, int op)
{
	if (nh == nullptr)
		return;
	// the bridge-domain bindings of the next hop live with it
	if (op == 1 || op == 3)
		(void)vpls_nh_aux_op(nh, op);
	if (lenhtable == nullptr)
		return;
	uint32_t p = rnh_le_platform_index(nh->rnh_index);
	if (p == 0 || p >= VPLS_LENH_MAX_INDEX)
		return;
	uint16_t i = (uint16_t)p;
	// Only indexes given out are filled in.
	if (itable16_lookup(lenhtable, &i) == nullptr)
		return;
	if (op == 1)
		itable16_replace(lenhtable, &i, nh);
	else if (op == 3)
		itable16_replace(lenhtable, &i, &reserved_mark);
}

int vpls_lenh_index_alloc(uint32_t *platform_index)
{
	if (lenhtable == nullptr)
		return ENOMEM;
	// Held by the mark until the next hop is told added.
	void *mark = &reserved_mark;
	if (*platform_index != 0) {
		if (*platform_index >= VPLS_LENH_MAX_INDEX)
			return EINVAL;
		uint16_t i = (uint16_t)*platform_index;
		if (itable16_lookup(lenhtable, &i) != nullptr)
			return EEXIST;
		return itable16_insert(lenhtable, mark, &i) == 0 ? 0 : ENOMEM;
	}
	uint16_t got = 0;
	if (itable16_alloc(lenhtable, mark, &got, ITABLE_PUBLIC) != 0 || got == 0)
		return ENOMEM;
	*platform_index = got;
	return 0;
}

void vpls_lenh_index_free(uint32_t *platform_index)
{
	if (lenhtable == nullptr || *platform_index == 0 || *platform_index >= VPLS_LENH_MAX_INDEX)
		return;
	uint16_t i = (uint16_t)*platform_index;
	itable16_remove(lenhtable, &i);
}

void vpls_lenh_aux_init(void)
{
	if (lenhtable == nullptr) {
		struct itable_params p = { 1, 0, 0, 1, 0 };
		lenhtable = itable16_create(&p);
		if (lenhtable == nullptr)
			panic("vpls_lenh_aux_init: no memory for the le index table");
		itable16_set_maxindex(lenhtable, VPLS_LENH_MAX_INDEX);
	}
	if (rnh_le_register_callback(&vpls_le_procs) != 0)
		log(LOG_ERR, "%s: le handlers already registered\n", "vpls_lenh_aux_init");
}

namespace {

void vpls_lenh_sysinit(void *)
{
	vpls_lenh_aux_init();
}

} // namespace

SYSINIT(vpls_lenh, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, vpls_lenh_sysinit, nullptr);
