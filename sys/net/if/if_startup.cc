// Interface start-up as far as route tables need it: the local device and
// the local units of the reserved tables, the route-table index lists, the
// one-second interface timer, and the sysctl nodes of the index ranges,
// the purge process and device resets.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/sysconf.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/nexthop/rnh_rusage.h"
#include "sys/net/route/route.h"
#include "sys/net/dfw/dfw.h"
#include "sys/sys/callout.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Boots the interface layer, then reports on it and takes requests through the net sysctl tree.
// The SYSINIT at the end runs ifinit_sysinit, which builds the route-table side first, then the
// dfw tables, then the rnh_rusage part. On the way ifinit_route_tables arms the callout for
// if_slowtimo, which re-arms itself one second at a time and walks the list kept by iftimer_add
// and iftimer_remove. Most sysctl handlers report table limits; three act on writes: a purge
// request, the transit setting held in this variable, and a device reset.
int rt_pfe_transit_host;

namespace {

struct iftimer *iftimer_list;
struct callout iftimer_callout;

int sysctl_rt_table_indexes(SYSCTL_HANDLER_ARGS)
{
	// One pair per address family, public maximum first and table maximum second, so family 2
	// occupies words 4 and 5. A reader must know this layout, as no family number is written out.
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

int sysctl_ifdev_table_indexes(SYSCTL_HANDLER_ARGS)
{
	uint32_t out[2] = { ift_get_max_public_entry(ifdevtable), ift_get_maxindex(ifdevtable) };
	return SYSCTL_OUT(req, out, sizeof(out));
}

int sysctl_ifl_table_indexes(SYSCTL_HANDLER_ARGS)
{
	uint32_t out[2 * (IF_AF_MAX + 1)];
	for (uint32_t af = 0; af <= IF_AF_MAX; af++) {
		const struct itable32 *t = iftable[af];
		// A family without a unit table still fills its pair, with zeros, so later families keep
		// their positions.
		uint32_t high = t ? t->maxentry : 0, max = t ? t->maxindex : 0;
		// near the top the reserved range would show: stop below it
		if (max > 129 && high >= max - 128)
			high = max - 129;
		// With max 1000 and high 900, 900 is at or above 872, so 871 is reported. The test for max
		// above 129 keeps both subtractions from wrapping on a small table.
		out[2 * af] = high;
		out[2 * af + 1] = max;
	}
	return SYSCTL_OUT(req, out, sizeof(out));
}

int sysctl_ext_resv_priv_range(SYSCTL_HANDLER_ARGS)
{
	int v = wpf && wpf->props && wpf->props->ext_reserved_table_ids ? 1 : 0;
	return SYSCTL_OUT(req, &v, sizeof(v));
}

int sysctl_purge_initiation_request(SYSCTL_HANDLER_ARGS)
{
	uint32_t v = purge_initiation_request;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	// A plain read and a write of 0 both end here, so neither wakes the purge process.
	if (e || req->newptr == nullptr || v == 0)
		return e;
	// The bits are merged in, not assigned, so a request that is still waiting survives a second
	// write. The wakeup uses the address of the word, the same channel kern_pir_main sleeps on.
	purge_initiation_request |= v;
	wakeup((const void *)&purge_initiation_request);
	return 0;
}

// Any value a daemon sets means "transit"; a value other than 1 is
// normalised and announced as a system-configuration change.
int sysctl_transit_re(SYSCTL_HANDLER_ARGS)
{
	int v = rt_pfe_transit_host;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e)
		return e;
	rt_pfe_transit_host = v;
	// Writing 5 stores 1 and marks the change; writing 1 stores 1 silently; writing 0 turns the
	// setting off. A read also passes here and puts back the value it found.
	if (v != 0) {
		rt_pfe_transit_host = 1;
		if (v != 1)
			sysconf_mark(SYSCONF_TRANSIT_KNOB);
	}
	return 0;
}

int sysctl_ifd_reset_harddown(SYSCTL_HANDLER_ARGS)
{
	char name[64];
	memset(name, 0, sizeof(name));
	if (req->newptr == nullptr)
		return 0;
	// At most 63 bytes are copied into the zeroed 64-byte buffer, so the name stays terminated
	// even if the writer sends no zero byte.
	size_t len = req->newlen < sizeof(name) - 1 ? req->newlen : sizeof(name) - 1;
	int e = SYSCTL_IN(req, name, len);
	if (e)
		return e;
	size_t n = strnlen(name, sizeof(name));
	if (n == 0)
		return 0;
	if (n > IFD_NAMELEN)
		return EINVAL;
	struct ifd_t *ifd = ifd_find(name, (uint32_t)n);
	if (ifd == nullptr)
		return EINVAL;
	// Both flag bits are cleared before ifd_change is called, so the change is raised with the
	// device already in its new state.
	ifd->ifd_flags &= ~0x0001u;
	ifd->ifd_devflags &= (uint16_t)~0x0008u;
	ifd_change(ifd, 2);
	return 0;
}

void ifinit_sysinit(void *)
{
	ifinit_route_tables();
	if (dfw_tables_init() != 0)
		panic("Could not create dfw_tables");
	rnh_rusage_init();
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, rt_table_indexes, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
    sysctl_rt_table_indexes, "S", "Return route tables max indexes");
SYSCTL_PROC(_net, OID_AUTO, rt_table_id_resvd_n, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_rt_table_id_resvd_n, "I", "Return the current reserved max tables");
SYSCTL_PROC(_net, OID_AUTO, ifdev_table_indexes, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
    sysctl_ifdev_table_indexes, "S", "Return ifdev max indexes");
SYSCTL_PROC(_net, OID_AUTO, ifl_table_indexes, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
    sysctl_ifl_table_indexes, "S", "Return ifl max indexes");
SYSCTL_PROC(_net, OID_AUTO, ext_resv_priv_range, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_ext_resv_priv_range, "I", "Return whether the platform has the extende resv/priv range");
SYSCTL_PROC(_net, OID_AUTO, purge_initiation_request, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
    sysctl_purge_initiation_request, "IU", "Request a purge of pending container next hops");
SYSCTL_UINT(_net, OID_AUTO, kern_pir_max_ticks_to_run, CTLFLAG_RW, &kern_pir_max_ticks_to_run, 0,
    "Ticks the purge process runs before it sleeps");
SYSCTL_UINT(_net, OID_AUTO, kern_pir_seconds_to_sleep, CTLFLAG_RW, &kern_pir_seconds_to_sleep, 0,
    "Seconds the purge process then sleeps");
SYSCTL_UINT(_net, OID_AUTO, total_kern_pir_enforced_sleeps, CTLFLAG_RD,
    &total_kern_pir_enforced_sleeps, 0, "Enforced sleeps of the purge process");
SYSCTL_UINT(_net, OID_AUTO, total_kern_pir_purges_processed, CTLFLAG_RD,
    &total_kern_pir_purges_processed, 0, "Purges completed");
SYSCTL_UINT(_net, OID_AUTO, total_kern_pir_purged_rnh_cont_pend_table_entries, CTLFLAG_RD,
    &total_kern_pir_purged_rnh_cont_pend_table_entries, 0, "Pending container entries purged");
SYSCTL_PROC(_net, OID_AUTO, transit_re, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_transit_re, "I",
    "Routing engine is a transit host");
SYSCTL_PROC(_net, OID_AUTO, ifd_reset_harddown, CTLTYPE_STRING | CTLFLAG_WR, nullptr, 0,
    sysctl_ifd_reset_harddown, "A", "Clear the hard-down state of a device");

// Links the caller's own node at the head; nothing is allocated, so the node must stay valid until
// iftimer_remove. It must not be on the list yet: adding the head again would make it point to
// itself and the timer walk would never end.
void iftimer_add(struct iftimer *t)
{
	t->next = iftimer_list;
	iftimer_list = t;
}

void iftimer_remove(struct iftimer *t)
{
	// pp points at the link that leads to a node, not at the node, so removing the head needs no
	// separate case.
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
		// A countdown of 0 means idle. A countdown of 3 fires on the third tick and then stays at
		// 0, so a timer fires once until someone sets it again.
		if (t->countdown == 0 || --t->countdown != 0)
			continue;
		// The timer holds an index, not a pointer, so a device that is no longer in the table is
		// skipped.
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
	rnh_cont_pend_table_init();
	iflocal_ch_tbl_init();
	iff_unnum_init(if_platform()->ifl_max_index);
	// Only the first three reserved tables get their local unit here; if_platform_set_ext_ranges
	// continues at entry 3, with indexes computed from the platform's maximum.
	for (int i = 0; i < 3; i++)
		ifll_for_rtb_create((int32_t)reserved_rtb_ifll_index[i], reserved_route_table_indices[i],
		    reserved_ifl_gen_num[i]);
	callout_init(&iftimer_callout, 0);
	callout_reset(&iftimer_callout, hz, if_slowtimo, nullptr);
}

// Platforms with extended ranges: a reserved and a private block at the
// top of every unit table and of the next-hop ids, and the local units of
// the reserved tables beyond the first three (their indexes in that block).
void if_platform_set_ext_ranges(void)
{
	log(LOG_DEBUG, "%s: initializing extended reserved, private range\n", "if_platform_set_ext_ranges");
	const uint32_t umax = if_platform()->ifl_max_index;
	// The block covers the 64 + 64 indexes from here up: with a maximum of 1000 it starts at 872.
	// A table that refuses the range is logged and the loop goes on to the next family.
	const uint32_t base = umax - 128;
	struct itable_params p = { 64, 64, 0, 0, 0 };
	for (uint32_t af = 0; af <= IF_AF_MAX; af++)
		if (iftable[af] && itable32_add_range(iftable[af], base, &p) != 0)
			log(LOG_ERR, "%s Error adding new reserved range to iftable starting from %d\n",
			    "if_platform_set_ext_ranges", (int)base);
	// 1536 is 1024 + 512, the two sizes passed on below. The start index is recorded only if the
	// range was really added.
	const uint32_t nh_start = nhid_get_rnhtable_maxindex() - 1536;
	if (nhid_add_range(nh_start, 1024, 512, 0) == 0)
		set_resv_nh_range_start_idx(1, nh_start);
	const int n = rt_table_id_resvd_n();
	for (int i = 3; i < n; i++) {
		const uint16_t tid = reserved_route_table_indices[i];
		// Maps table id 0x8fff to umax and lower ids to lower indexes: 0x8f80 gives umax - 127. An
		// id must lie between 0x8f7f and 0x8fff for its unit to fall inside the block.
		ifll_for_rtb_create((int32_t)(umax + tid - 0x8fff), tid, reserved_ifl_gen_num[i]);
	}
}

SYSINIT(interfaces, SI_SUB_CONFIGURE, SI_ORDER_FIRST, ifinit_sysinit, nullptr);
