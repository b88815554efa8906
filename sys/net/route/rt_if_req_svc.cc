// The route-table services the interface requests call: a family names
// its table by (family, id), holds a reference on it while it lives, and
// is refused a table on its way out.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/sys/kernel.h"

namespace {

void *find(uint8_t af, uint16_t id) { return rt_table_get(af, id); }

uint16_t flags(void *t) { return static_cast<struct rtb *>(t)->rtb_flags & (RTBF_DELETED | RTBF_HELD); }

int ref(void *t, int delta)
{
	auto *rtb = static_cast<struct rtb *>(t);
	if (delta < 0 && rtb->rtb_refcnt < (uint32_t)-delta)
		rtb->rtb_refcnt = 0;
	else
		rtb->rtb_refcnt += delta;
	return (int)rtb->rtb_refcnt;
}

void unref(void *t) { (void)rt_table_unref(static_cast<struct rtb *>(t)); }

void rt_if_req_svc_init(void *)
{
	struct if_req_svc s = if_req_svcs;
	s.rtb_find = find;
	s.rtb_flags = flags;
	s.rtb_ref = ref;
	s.rtb_unref = unref;
	if_req_svc_register(&s);
}

} // namespace

SYSINIT(rt_if_req_svc, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rt_if_req_svc_init, nullptr);
