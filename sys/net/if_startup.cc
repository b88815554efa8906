// Interface start-up as far as route tables need it: the local device and
// the local units of the reserved tables, the route-table index lists, the
// one-second interface timer, and the sysctl nodes that export the route
// tables' index ranges.
#include "sys/net/route.h"
#include "sys/sys/callout.h"
#include "sys/sys/kernel.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace {

struct iftimer *iftimer_list;
struct callout iftimer_callout;

int sysctl_rt_table_indexes(SYSCTL_HANDLER_ARGS)
{
	// Each family takes two words, its public-entry limit and then its maximum index, so family 2
	// fills out[4] and out[5].
	uint32_t out[2 * (RT_AF_MAX + 1)];
	for (uint32_t af = 0; af <= RT_AF_MAX; af++) {
		out[2 * af] = ift_get_max_public_entry(rt_table_list[af]);
		out[2 * af + 1] = ift_get_maxindex(rt_table_list[af]);
	}
	return SYSCTL_OUT(req, out, sizeof(out));
}

int sysctl_rt_table_id_resvd_n(SYSCTL_HANDLER_ARGS)
{
	int n = rt_table_id_resvd_n();
	return SYSCTL_OUT(req, &n, sizeof(n));
}

void ifinit_sysinit(void *)
{
	ifinit_route_tables();
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, rt_table_indexes, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
    sysctl_rt_table_indexes, "S", "Return route tables max indexes");
SYSCTL_PROC(_net, OID_AUTO, rt_table_id_resvd_n, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_rt_table_id_resvd_n, "I", "Return the current reserved max tables");

// The list links the caller's own record, which must stay valid until iftimer_remove and must not
// be added twice, or the list would loop. A countdown of 0 leaves it idle.
void iftimer_add(struct iftimer *t)
{
	t->next = iftimer_list;
	iftimer_list = t;
}

void iftimer_remove(struct iftimer *t)
{
	// pp points at the link that leads to t, so the head is unlinked like any other entry.
	struct iftimer **pp = &iftimer_list;
	while (*pp && *pp != t)
		pp = &(*pp)->next;
	if (*pp == nullptr)
		panic("iftimer_remove not on list");
	*pp = t->next;
	t->next = nullptr;
	t->countdown = 0;
}

void if_slowtimo(void *)
{
	for (struct iftimer *t = iftimer_list; t; t = t->next) {
		// A countdown of 3 fires on the third pass and then rests at 0, so it must be set again
		// for another run.
		if (t->countdown == 0 || --t->countdown != 0)
			continue;
		// The index is looked up at expiry, so a timer whose device is no longer found does
		// nothing.
		struct ifd_t *ifd = ifd_get_by_index(t->ifd_index);
		if (ifd && t->callback)
			t->callback(ifd);
	}
	callout_reset(&iftimer_callout, hz, if_slowtimo, nullptr);
}

void ifinit_route_tables(void)
{
	if (local_ifd_init() != 0)
		panic("ifinit ifdevtable");
	rt_tables_init();
	for (int i = 0; i < 3; i++)
		ifll_for_rtb_create((int32_t)reserved_rtb_ifll_index[i], reserved_route_table_indices[i],
		    reserved_ifl_gen_num[i]);
	callout_init(&iftimer_callout, 0);
	callout_reset(&iftimer_callout, hz, if_slowtimo, nullptr);
}

SYSINIT(interfaces, SI_SUB_CONFIGURE, SI_ORDER_FIRST, ifinit_sysinit, nullptr);
