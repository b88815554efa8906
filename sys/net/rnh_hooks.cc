// Registration points of the next-hop code: the routing socket, the other
// next-hop kinds and route layer, the forwarding-engine download and the
// neighbouring subsystems. Until their owners register, every slot is
// empty: kind requests are refused, rights checks refuse, and notices are
// dropped.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/libkern.h"
#include "sys/net/rnh.h"

struct rnh_rts_ops rnh_rts_hooks;
struct rnh_kind_ops rnh_kind_hooks;
struct rnh_nbr_ops rnh_nbr_hooks;

// Next-hop listeners of the routing socket; reports are built only while
// it is non-zero.
int rts_nhlisteners;
// Duplicate ifstate records of deleted discard next hops.
int rts_ifstate_dup_nh;

void rnh_rts_ops_register(const struct rnh_rts_ops *ops)
{
	if (ops)
		rnh_rts_hooks = *ops;
	else
		memset(&rnh_rts_hooks, 0, sizeof(rnh_rts_hooks));
}

void rnh_kind_ops_register(const struct rnh_kind_ops *ops)
{
	if (ops)
		rnh_kind_hooks = *ops;
	else
		memset(&rnh_kind_hooks, 0, sizeof(rnh_kind_hooks));
}

void rnh_nbr_ops_register(const struct rnh_nbr_ops *ops)
{
	if (ops)
		rnh_nbr_hooks = *ops;
	else
		memset(&rnh_nbr_hooks, 0, sizeof(rnh_nbr_hooks));
}

bool rnh_is_replicated(void)
{
	return qzv_kernel_caps[QZV_CAP_ISREP0] != 0;
}

bool rnh_is_global_master(void)
{
	return qzv_kernel_caps[QZV_CAP_GLOB_MASTER] != 0;
}

struct rnh_rtcb *rnh_current_rtcb(void)
{
	return rnh_rts_hooks.current ? rnh_rts_hooks.current() : nullptr;
}

const struct rnh_msg_item *rnh_msg_find(const struct rnh_msg *msg, uint32_t id)
{
	if (msg == nullptr || msg->items == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < msg->nitems; i++)
		if (msg->items[i].id == id)
			return &msg->items[i];
	return nullptr;
}

namespace {

// STAND-IN: the platform's next-hop counts and token hook are not given
// by the platform code yet; these are the values of a stand-alone engine.
struct rnh_platform_t standin = {
	.nres = 16,
	.npriv = 1024,
	.maxidx = 0,
	.extended_base = 0,
	.ext_top_guard = 0,
	.token_init = nullptr,
};

} // namespace

struct rnh_platform_t *rnh_platform(void)
{
	return &standin;
}
