// The system configuration (message type 48): a daemon's set reaches the
// owners' variables and marks only the items it changed (the TTP map and
// the protected list always); an owner's sysctl marks its own item; the
// message of the whole set carries what the owners hold.
#include "schema/sysconf.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/net/sysconf.h"
#include "sys/netinet/ip_var.h"
#include "sys/netrtsock/cfg/rtsock_sysconf.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"

using namespace ifmsgtest;

namespace {

uint32_t marked;
void (*real_changed)(uint32_t);
void record(uint32_t items)
{
	marked |= items;
	if (real_changed != nullptr)
		real_changed(items);
}

// Records what is marked for the test's life.
struct watch {
	watch()
	{
		marked = 0;
		real_changed = sysconf_changed;
		sysconf_changed = record;
	}
	~watch() { sysconf_changed = real_changed; }
};

rts_sysconf_msg_rec *current(uint8_t op)
{
	auto *m = new_rec<rts_sysconf_msg_rec>(RTS_TYPE_SYSCONF, op, RTS_SYSCONF_VERSION);
	m->icmp_redirect = (uint32_t)ipsendredirects;
	m->v7 = (uint32_t)rt_pfe_transit_host;
	m->v8 = (uint32_t)route_on_private_nh_get();
	memcpy(m->ttp_map.v1, current_ttp_map, TTP_MAP_LEN);
	m->v10 = ttp_output_mask;
	return m;
}

int sysctl_set_int(const char *name, int v)
{
	size_t out = 0;
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), &out, 0);
}

} // namespace

KTEST(SysconfMsg, SetsMarkWhatTheyChange)
{
	struct socket *so = kt_rts_socket();
	watch w;
	KT_EXPECT_EQ(ktidl::send(so, RTS_TYPE_SYSCONF, current(RTM_GET)), EOPNOTSUPP);
	KT_EXPECT_EQ(ktidl::send(so, RTS_TYPE_SYSCONF, current(RTM_DELETE)), EOPNOTSUPP);
	KT_EXPECT_EQ(marked, 0u);
	KT_ASSERT_EQ(ktidl::send(so, RTS_TYPE_SYSCONF, current(RTM_ADD)), 0);
	KT_EXPECT_EQ(marked, SYSCONF_TTP_MAP | SYSCONF_PROTECTED_PFE);

	marked = 0;
	rts_sysconf_msg_rec *m = current(RTM_CHANGE);
	m->icmp_redirect = ipsendredirects ? 0 : 1;
	m->v8 = route_on_private_nh_get() ? 0 : 1;
	m->ttp_map.v1[2] = 7;
	m->v10 = ttp_output_mask ^ 0x5;
	static uint32_t ids[2] = { 3, 4 };
	m->v11.ptr.set(ids);
	m->v11.count = 2;
	static uint32_t three[3] = { 1, 2, 3 };
	m->fib_tokens.ptr.set(three);
	m->fib_tokens.count = 3;
	int redirect = (int)m->icmp_redirect;
	KT_ASSERT_EQ(ktidl::send(so, RTS_TYPE_SYSCONF, m), 0);
	// Three tokens are refused by their owner: not marked.
	KT_EXPECT_EQ(marked, SYSCONF_ICMP_REDIRECT | SYSCONF_PRIVATE_NH | SYSCONF_TTP_MAP | SYSCONF_TTP_OUTPUTMASK |
		SYSCONF_PROTECTED_PFE);
	KT_EXPECT_EQ(ipsendredirects, redirect);
	KT_EXPECT_EQ(current_ttp_map[2], 7);
	KT_ASSERT_EQ(protected_pfe_list.count, 2u);
	KT_EXPECT_EQ(protected_pfe_list.ids[1], 4u);

	// The message of the whole set holds what the owners now hold.
	struct mbuf *list = nullptr;
	KT_ASSERT_EQ(rts_sysconf_mput(RTM_CHANGE, 9, &list), 0);
	auto *b = static_cast<rts_sysconf_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_EXPECT_EQ(b->hdr.version, RTS_SYSCONF_VERSION);
	KT_EXPECT_EQ(b->hdr.type, RTS_TYPE_SYSCONF);
	KT_EXPECT_EQ(b->hdr.msglen, RTS_SYSCONF_RECSIZE);
	KT_EXPECT_EQ(b->hdr.seq, 9u);
	KT_EXPECT_EQ(b->icmp_redirect, (uint32_t)redirect);
	KT_EXPECT_EQ(b->ttp_map.v1[2], 7);
	KT_ASSERT_EQ(b->v11.count, 2u);
	KT_EXPECT_EQ(b->v11.ptr.get()[0], 3u);
	KT_EXPECT_EQ(b->fib_tokens.count, 0u);
	rts_free_mbuf_pktlist(list);

	// An owner's sysctl marks its own item only, and only for a change.
	marked = 0;
	KT_EXPECT_EQ(sysctl_set_int("net.inet.ip.redirect", redirect), 0);
	KT_EXPECT_EQ(marked, 0u);
	KT_EXPECT_EQ(sysctl_set_int("net.inet.ip.redirect", !redirect), 0);
	KT_EXPECT_EQ(marked, SYSCONF_ICMP_REDIRECT);
	marked = 0;
	KT_EXPECT_EQ(sysctl_set_int("net.route_private_rnh", !route_on_private_nh_get()), 0);
	KT_EXPECT_EQ(marked, SYSCONF_PRIVATE_NH);

	// The record tells nothing of itself but its one log line.
	const rts_ifstate_methods *mt = rts_ifstate_type_methods(IFS_TYPE_SYSCONF);
	KT_ASSERT_TRUE(mt != nullptr && sysconfig.sc_ifstate != nullptr);
	struct rts_ifstate *rec = sysconfig.sc_ifstate;
	KT_EXPECT_TRUE(mt->asyncmsg == nullptr && mt->filter_object == nullptr);
	KT_EXPECT_EQ(mt->ifstate_info(rec->rts_ifs_ptr, &rec->rts_ifs_ident, nullptr), 0);
	char line[40];
	mt->log(rec, "s", line, sizeof line, 0);
	KT_EXPECT_STREQ(line, "s  SYSCONF:\n");
	KT_EXPECT_TRUE(mt->get_handle(rec, IFS_HANDLE_FLAGS) != nullptr);
	KT_EXPECT_TRUE(mt->get_handle(rec, IFS_HANDLE_ACKMASK) == nullptr);
	soclose(so);
}
