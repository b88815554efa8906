// The device-route family's route tables (family 57): the routing layer
// takes device routes only into a table of their family, so the family has
// one, made at start-up on the local unit. A table holds nothing but its
// default route to a discard next hop: the routes themselves are the
// device-route library's, not forwarding's.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netdevrt/devrt_kernel.h"
#include "sys/netdevrt/devrt_rtsock.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

uint8_t devrt_kernel_debug;

namespace {

const char op_fn[] = "devrt_rttable_op";
constexpr int DISCARD_SLOT = 3;

const struct route_procs devrt_route_procs = {};

#define DEVRT_TABLE_LOG(...)                      \
	do {                                      \
		if (devrt_kernel_debug)           \
			log(LOG_ERR, __VA_ARGS__); \
	} while (0)

} // namespace

int devrt_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	return rt_table_perm_nhrequest(iff, varg, DEVRT_AF);
}

constinit const struct iff_procs_t devrt_null_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, devrt_nhrequest },
});

int devrt_rttable_op(struct rtb *rtb, int op, uint8_t, uint8_t)
{
	if (op != IF_OP_ADD)
		return 0;
	struct ifl_t *l = ifl_local_find(rtb->rtb_id);
	if (l == nullptr) {
		DEVRT_TABLE_LOG("%s(): adding route-table %u (%s) without a local ifl \n", op_fn, rtb->rtb_id,
		    rtb->rtb_name);
		return EINVAL;
	}
	struct iff_t *iff = iff_find(l, DEVRT_AF);
	if (iff == nullptr) {
		DEVRT_TABLE_LOG("%s(): adding route-table %u (%s) without a local family \n", op_fn, rtb->rtb_id,
		    rtb->rtb_name);
		return EINVAL;
	}
	iff->iff_procs = &devrt_null_procs;
	struct rnh_t **slot = rtb_perm_nh_slot(rtb, DISCARD_SLOT);
	if (*slot == nullptr) {
		*slot = rt_table_rnh_perm_alloc(iff, discard_output, rtb_perm_nh_types[DISCARD_SLOT],
		    rtb_perm_nh_index_to_use(rtb, DISCARD_SLOT));
		if (*slot == nullptr) {
			DEVRT_TABLE_LOG("%s(): adding permanent next hop failed \n", op_fn);
			rt_table_delete_all_perm_nh(rtb);
			return ENOMEM;
		}
		(*slot)->rnh_rtb_index = rtb->rtb_id;
	}
	struct rnh_t *nh = nullptr;
	if (rt_table_getnh(rtb, 0, &nh) != 0 || nh == nullptr) {
		DEVRT_TABLE_LOG("%s(): getting next hop failed \n", op_fn);
		rt_table_delete_all_perm_nh(rtb);
		return EINVAL;
	}
	rtb->rtb_procs = &devrt_route_procs;
	struct rtentry *def = rt_alloc(0, nullptr, RTT_PERM, 0, 0, nh, nullptr);
	if (def == nullptr) {
		DEVRT_TABLE_LOG("%s(): default route allocation failed \n", op_fn);
		rt_table_delete_all_perm_nh(rtb);
		return ENOMEM;
	}
	if (int e = rn_init(rtb, 1, def); e != 0) {
		DEVRT_TABLE_LOG("%s(): route init failed \n", op_fn);
		rt_free(def);
		rt_table_delete_all_perm_nh(rtb);
		return e;
	}
	return 0;
}

void devrt_init(void *)
{
	devrt_kernel_debug = 1;
	if (wpf == nullptr || wpf->props == nullptr || !wpf->props->vc_devrt_table_family)
		return;
	rt_table_register(DEVRT_AF, rt_table_alloc, devrt_rttable_op, nullptr, nullptr);
	// The device routes' data is what the library reads.
	rt_table_keeps_data(DEVRT_AF);
	if (rt_table_add_builtin(DEVRT_AF, 0, "default", 0) != 0)
		panic("%s() - table init failed for rtb %d \n", "devrt_init", 0);
}

// With bme0, once the interfaces and their local unit exist.
SYSINIT(devrt_init, SI_SUB_CONFIGURE_POST, SI_ORDER_FIRST, devrt_init, nullptr);
