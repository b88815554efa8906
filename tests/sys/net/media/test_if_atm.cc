// ATM ports: the VPCI tree (every node a leaf and an inner node), the
// circuits' sharing and refusals, the queue of unanswered opens with its
// timer rules, and the release of circuit indexes.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/if_fixture.h"

MALLOC_DECLARE(M_RNODE);

namespace {

// The stand-in driver: cookie and key are the VPCI; the index is the low
// bytes of VPI and VCI.
struct drv_log {
	int actions[32];
	uint32_t caps;
	int add_result;
	bool requeue;            // a retried open is queued again, as a driver would
	int cleared;
	uint16_t last_cleared;
};
drv_log drv;

int key_from(struct ifd_t *, struct ifl_t *, struct vpci_node *, const void *in, int sel, void *out)
{
	uint32_t v;
	memcpy(&v, in, 4);
	if (sel == ATM_KEY_FROM_COOKIE || sel == ATM_KEY_TO_COOKIE) {
		v = __builtin_bswap32(v);
		memcpy(out, &v, 4);
	}
	return 0;
}
int vpci_action(struct ifl_t *, struct ifd_t *, uint32_t nvpci, uint32_t *cookie, const vpci_info *,
    struct vpci_node *vc, int action)
{
	drv.actions[action & 31]++;
	switch (action) {
	case VPCI_ADD:
		*cookie = nvpci;
		return drv.add_result;
	case VPCI_INDEX: {
		const uint32_t v = __builtin_bswap32(nvpci);
		*cookie = (v >> 16 & 0xff) << 8 | (v & 0xff);
		return 0;
	}
	case VPCI_RETRY_VC:
		if (drv.requeue)
			(void)atm_add_to_pending_op_queue(vc);
		return 0;
	default:
		return 0;
	}
}
int has_cap(struct ifd_t *, uint32_t cap) { return (drv.caps & cap) != 0; }
int hdr_len(struct ifd_t *) { return 4; }
int clear_vcindex(struct ifd_t *, uint16_t index)
{
	drv.cleared++;
	drv.last_cleared = index;
	return 0;
}
int zero() { return 0; }

const struct atm_drv_ops ops = {
	nullptr, nullptr, nullptr, key_from,
	[](struct ifd_t *, struct ifl_t *, int, int, int, void *) { return EOPNOTSUPP; },
	[](struct ifd_t *, int, struct vpci_node *) { return 1; },
	[](struct ifl_t *) { return zero(); }, has_cap, hdr_len, vpci_action,
	[](struct ifd_t *, struct ifl_t *, int) { return zero(); }, clear_vcindex,
	[](struct ifl_t *, uint32_t, struct vpci_node *, uint32_t) { return zero(); },
};

// An ATM port with its units, taken down at the end.
struct atmdev {
	struct ifd_t *ifd;
	u_int seq;
	int fd;
	explicit atmdev(const char *name = "demux9")
	{
		memset(&drv, 0, sizeof(drv));
		ifd = iftest::new_ifd(name, 107, 255);
		ifd->ifd_media.ifm_link = 8;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		KT_EXPECT_EQ(atm_alloc_ifd_state(ifd, &ops), 0);
		ifd->ifd_atm->aifd_features = ATM_FEAT_PATHS;
		ifd->ifd_atm->aifd_availbw = 1500;
		ifd->ifd_iflconfig = atm_iflconfig;
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
	}
	~atmdev()
	{
		for (struct ifl_t *l; (l = ifl_findnext(ifd, nullptr)) != nullptr;)
			KT_EXPECT_EQ(atm_iflconfig(ifd, l, IFR_DELETE, nullptr), 0);
		KT_EXPECT_TRUE(ifd->ifd_atm->aifd_tree == nullptr);
		atm_free_ifd_state(ifd);
		ifd_detach(ifd);
		if (fd >= 0)
			kt_klog_close(fd);
	}
	// A unit of flags with the address bytes given (none: n 0).
	// nlen: a name part of that many bytes ahead of the address.
	int unit(uint32_t u, uint32_t flags, const uint8_t *addr, uint32_t n, struct ifl_t **out = nullptr,
	    uint32_t nlen = 0, uint32_t pad = 0)
	{
		uint8_t sa[255] = {};
		sa[0] = (uint8_t)(12 + nlen + n + pad);
		sa[1] = 18;
		sa[8] = 37;
		sa[9] = (uint8_t)nlen;
		sa[10] = (uint8_t)n;
		memset(sa + 12, 'a', nlen);
		memcpy(sa + 12 + nlen, addr, n);
		struct ifl_req lr = {};
		lr.unit = u;
		lr.ifl_flags = flags;
		lr.lladdr = n != 0 ? sa : nullptr;
		struct ifl_config_arg arg = { nullptr, &lr, nullptr };
		int e = atm_iflconfig(ifd, nullptr, IFR_ADD, &arg);
		if (out != nullptr)
			*out = arg.result;
		return e;
	}
	int vc_unit(uint32_t u, uint32_t vpci, struct ifl_t **out = nullptr)
	{
		uint8_t a[4] = { (uint8_t)(vpci >> 24), (uint8_t)(vpci >> 16), (uint8_t)(vpci >> 8), (uint8_t)vpci };
		return unit(u, ATM_IFL_P2P, a, 4, out);
	}
	bool logged(const char *text)
	{
		static char buf[32768];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
};

struct vpci_node *node()
{
	return static_cast<struct vpci_node *>(malloc(sizeof(struct vpci_node), M_RNODE, M_WAITOK | M_ZERO));
}

uint32_t be(uint32_t v) { return __builtin_bswap32(v); }

bool found(struct ifd_t *ifd, uint32_t key, struct ifl_t *owner)
{
	struct vpci_node *n = nullptr;
	uint32_t c = 0;
	return atm_vpci_find(ifd, be(key), &c, &n, 1) == owner && n != nullptr && n->dn_key == key && c == be(key);
}

} // namespace

// Keys that differ in their lowest and their highest bit, removals in
// every order (the first node, of bit 255, among them), and a tree that
// empties again.
KTEST(AtmVpciTree, InsertAndRemoveKeepEveryOtherKeyReachable)
{
	atmdev d;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.unit(1, 0x40, nullptr, 0, &u), 0);
	KT_EXPECT_TRUE(atm_vpci_find(d.ifd, be(1), nullptr, nullptr, 0) == nullptr);
	static const uint32_t sets[][4] = {
		{ 0x10, 0x11, 0x80000010u, 0x7fffffffu },
		{ 0x80000000u, 0x0, 0x1, 0xffffffffu },
		{ 0x5, 0x4, 0x6, 0x7 },
	};
	// Removal orders: as inserted, reversed, the first node in the middle.
	static const int orders[][4] = { { 0, 1, 2, 3 }, { 3, 2, 1, 0 }, { 1, 0, 3, 2 }, { 2, 0, 3, 1 } };
	for (const auto &keys : sets) {
		for (const auto &order : orders) {
			for (uint32_t k : keys) {
				uint32_t c = be(k);
				KT_ASSERT_EQ(atm_add_vci_to_ifd(node(), u, k, &c), 0);
			}
			KT_EXPECT_EQ((int)d.ifd->ifd_atm->aifd_tree->dn_bit == 255, false);
			for (uint32_t k : keys)
				KT_EXPECT_TRUE(found(d.ifd, k, u));
			for (int i = 0; i < 4; i++) {
				struct vpci_node *n = atm_delete_vci_from_ifd(u, be(keys[order[i]]));
				KT_ASSERT_TRUE(n != nullptr);
				KT_EXPECT_EQ(n->dn_key, keys[order[i]]);
				if_free_vpci_node(n);
				KT_EXPECT_FALSE(found(d.ifd, keys[order[i]], u));
				for (int j = i + 1; j < 4; j++)
					KT_EXPECT_TRUE(found(d.ifd, keys[order[j]], u));
			}
			KT_EXPECT_TRUE(d.ifd->ifd_atm->aifd_tree == nullptr);
		}
	}
	// One node: the root of bit 255.
	uint32_t c = be(9);
	KT_ASSERT_EQ(atm_add_vci_to_ifd(node(), u, 9, &c), 0);
	KT_EXPECT_EQ((int)d.ifd->ifd_atm->aifd_tree->dn_bit, 255);
	KT_EXPECT_TRUE(atm_delete_vci_from_ifd(u, be(10)) == nullptr);
	if_free_vpci_node(atm_delete_vci_from_ifd(u, be(9)));
	KT_EXPECT_TRUE(d.ifd->ifd_atm->aifd_tree == nullptr);
}

// The same unit shares a key up to 255 times; another unit's key is in use.
KTEST(AtmVpciTree, SharingAndKeysInUse)
{
	atmdev d;
	struct ifl_t *u1 = nullptr, *u2 = nullptr;
	KT_ASSERT_EQ(d.unit(1, 0x40, nullptr, 0, &u1), 0);
	KT_ASSERT_EQ(d.unit(2, 0x40, nullptr, 0, &u2), 0);
	uint32_t c = be(0x50020);
	KT_ASSERT_EQ(atm_add_vci_to_ifd(node(), u1, 0x50020, &c), 0);
	for (int i = 2; i <= 255; i++) {
		struct vpci_node *n = node();
		KT_ASSERT_EQ(atm_add_vci_to_ifd(n, u1, 0x50020, &c), EEXIST);
		if_free_vpci_node(n);
	}
	struct vpci_node *n = node();
	KT_EXPECT_EQ(atm_add_vci_to_ifd(n, u1, 0x50020, &c), ERANGE);
	if_free_vpci_node(n);
	KT_EXPECT_TRUE(d.logged("atm_add_vci_to_ifd: ERANGE: refcnt=255"));
	// The prepared node is released on this refusal.
	KT_EXPECT_EQ(atm_add_vci_to_ifd(node(), u2, 0x50020, &c), EADDRINUSE);
	KT_EXPECT_TRUE(d.logged("demux9.2 request vpci 327712 key 327712 in use by demux9.1"));
	KT_EXPECT_TRUE(atm_delete_vci_from_ifd(u2, c) == nullptr);
	if_free_vpci_node(atm_delete_vci_from_ifd(u1, c));
}

// Circuits of units: a second add of the same VPCI by its unit answers the
// count it had; deletes drop one use each; bandwidth booked and given back;
// the ILMI and F4 channel marks.
KTEST(AtmCircuits, SharedCircuitsBookingAndChannelMarks)
{
	atmdev d;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.vc_unit(1, 0x00050020, &u), 0);
	uint32_t cookie = 0;
	struct vpci_node *vc = nullptr;
	KT_EXPECT_EQ(atm_vpci_add(u, &vc, be(0x00050020), &cookie, nullptr), 1);
	KT_EXPECT_TRUE(vc == nullptr);
	struct vpci_node *n = nullptr;
	KT_ASSERT_TRUE(atm_vpci_find(d.ifd, be(0x00050020), nullptr, &n, 1) == u);
	KT_EXPECT_EQ(n->dn_refcnt, 2);
	atm_vpci_delete(u, be(0x00050020));
	KT_EXPECT_TRUE(atm_vpci_find(d.ifd, be(0x00050020), nullptr, nullptr, 0) == u);
	KT_EXPECT_EQ(n->dn_refcnt, 1);
	KT_EXPECT_TRUE(ifvc_find(u, 0x520) == &n->dn_vc);

	// A shaped circuit over the port's bandwidth: booked, with a warning.
	vpci_info vi = {};
	vi.shape.tos = 2;
	vi.shape.sustain = 2000;
	KT_ASSERT_EQ(atm_vpci_add(u, &vc, be(0x00050021), &cookie, &vi), 0);
	KT_EXPECT_EQ(d.ifd->ifd_atm->aifd_subscrbw, 2000u);
	KT_EXPECT_EQ(vc->dn_vc.ifvc_flags & (VC_UP | VC_SUBSCRIBED), VC_UP | VC_SUBSCRIBED);
	KT_EXPECT_TRUE(d.logged("(demux9.1) Bandwidth oversubscribed:  availbw=1500 subscribedbw=0 sustain=2000"));
	// Its shaping type may not change.
	vpci_info other = vi;
	other.shape.tos = 3;
	KT_EXPECT_EQ(atm_vpci_info_change(u, cookie, be(0x00050021), &other), EINVAL);
	other = vi;
	other.shape.sustain = 500;
	KT_EXPECT_EQ(atm_vpci_info_change(u, cookie, be(0x00050021), &other), 0);
	KT_EXPECT_EQ(d.ifd->ifd_atm->aifd_subscrbw, 500u);
	atm_vpci_delete(u, cookie);
	KT_EXPECT_EQ(d.ifd->ifd_atm->aifd_subscrbw, 0u);

	// The EPD threshold is attr9, present while attr3 has 0x4: a change
	// that gives it as 0 keeps the stored one and the bit, the words
	// around it (the shaping word attr8, attr10) are the change's.
	vpci_info epd = {};
	epd.attr3 = VI_EPD_PRESENT;
	epd.attr9 = 300;
	epd.attr8 = 7;
	KT_ASSERT_EQ(atm_vpci_add(u, &vc, be(0x00050022), &cookie, &epd), 0);
	vpci_info later = {};
	later.attr8 = 8;
	later.attr10 = 9;
	KT_EXPECT_EQ(atm_vpci_info_change(u, cookie, be(0x00050022), &later), 0);
	KT_ASSERT_TRUE(vc->dn_info != nullptr);
	KT_EXPECT_EQ(vc->dn_info->attr9, 300u);
	KT_EXPECT_EQ(vc->dn_info->attr3 & VI_EPD_PRESENT, VI_EPD_PRESENT);
	KT_EXPECT_EQ(vc->dn_info->attr8, 8u);
	KT_EXPECT_EQ(vc->dn_info->attr10, 9u);
	// A threshold of its own replaces the stored one.
	later.attr9 = 40;
	KT_EXPECT_EQ(atm_vpci_info_change(u, cookie, be(0x00050022), &later), 0);
	KT_EXPECT_EQ(vc->dn_info->attr9, 40u);
	atm_vpci_delete(u, cookie);

	// VCI 3 is an F4 channel, not with trunk information; VPI 0/VCI 16 of
	// the internal unit is its ILMI circuit.
	KT_ASSERT_EQ(atm_vpci_add(u, &vc, be(0x00060003), &cookie, nullptr), 0);
	KT_EXPECT_EQ(vc->vn_chan_flag, ATM_F4_CHAN);
	vpci_info trunk = {};
	trunk.vc_flags = VI_TRUNK_A;
	KT_ASSERT_EQ(atm_vpci_add(u, &vc, be(0x00070003), &cookie, &trunk), 0);
	KT_EXPECT_EQ(vc->vn_chan_flag, 0);
	KT_EXPECT_EQ(vc->dn_vc.ifvc_flags & VC_TRUNK, VC_TRUNK);
	struct ifl_t *internal = nullptr;
	KT_ASSERT_EQ(d.unit(ATM_F4ILMI_UNIT, 0x40, nullptr, 0, &internal), 0);
	KT_ASSERT_EQ(atm_vpci_add(internal, &vc, be(0x00000010), &cookie, nullptr), 0);
	KT_EXPECT_EQ(vc->dn_vc.ifvc_flags & VC_ILMI, VC_ILMI);
	atm_vpci_delete(internal, cookie);
	atm_vpci_delete(u, be(0x00060003));
	atm_vpci_delete(u, be(0x00070003));
}

// The unit's address and flags: the refusals of an add leave no unit and
// no circuit.
KTEST(AtmCircuits, UnitAddRefusals)
{
	atmdev d;
	const uint8_t vpci[4] = { 0, 5, 0, 0x20 };
	uint8_t big[165] = { 0, 5, 0, 0x21 };
	KT_EXPECT_EQ(d.unit(1, ATM_IFL_P2P | ATM_IFL_NOVC, vpci, 4), EINVAL);
	KT_EXPECT_EQ(d.unit(1, ATM_IFL_P2P, nullptr, 0), EDESTADDRREQ);
	KT_EXPECT_EQ(d.unit(1, 0, nullptr, 0), EDESTADDRREQ);
	KT_EXPECT_EQ(d.unit(1, ATM_IFL_P2P, vpci, 3), EINVAL);
	KT_EXPECT_EQ(d.unit(1, ATM_IFL_P2P, big, 165), EINVAL);
	KT_EXPECT_TRUE(ifl_findnext(d.ifd, nullptr) == nullptr);
	KT_EXPECT_TRUE(d.ifd->ifd_atm->aifd_tree == nullptr);
	KT_EXPECT_TRUE(d.logged("demux9: flags p2p+nomulti"));
	KT_EXPECT_TRUE(d.logged("demux9: sdl address length 3 no less than 4"));
	// The unit keeps its address in 176 bytes: a name part ahead of a
	// 164-byte address would not fit.
	KT_EXPECT_EQ(d.unit(1, ATM_IFL_P2P, big, 164, nullptr, 1), EINVAL);
	KT_EXPECT_EQ(d.unit(1, ATM_IFL_P2P, big, 164), 0);
	// A record longer than its address: the unit keeps what fits.
	const uint8_t other[4] = { 0, 5, 0, 0x23 };
	KT_EXPECT_EQ(d.unit(5, ATM_IFL_P2P, other, 4, nullptr, 0, 230), 0);
	struct ifl_t *u2 = nullptr;
	KT_EXPECT_EQ(d.unit(2, ATM_IFL_P2P, vpci, 4, &u2), 0);
	// Another unit's VPCI: refused, the unit gone again.
	KT_EXPECT_EQ(d.unit(3, ATM_IFL_P2P, vpci, 4), EADDRINUSE);
	KT_EXPECT_TRUE(ifl_find(d.ifd, 3) == nullptr);
	// A multipoint unit marks its circuit.
	const uint8_t mp[4] = { 0, 5, 0, 0x22 };
	struct ifl_t *u4 = nullptr;
	KT_ASSERT_EQ(d.unit(4, 0, mp, 4, &u4), 0);
	KT_EXPECT_EQ(ifvc_find(u4, 0x522)->ifvc_flags & VC_MULTIPOINT, VC_MULTIPOINT);
	KT_EXPECT_EQ(ifvc_find(u2, 0x520)->ifvc_flags & VC_MULTIPOINT, 0);
}

// The queue of unanswered opens: the first circuit arms the timer for five
// seconds, later ones do not re-arm it; a run retries at most 25 and comes
// back two seconds later; 72 retries, then the give-up; removing the last
// circuit stops the timer; nothing is queued in an upgrade's window.
KTEST(AtmPendingOps, TimerRulesRetriesAndGiveUp)
{
	atmdev d;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.vc_unit(1, 0x00050020, &u), 0);
	struct vpci_node *vcs[30];
	uint32_t cookie;
	for (int i = 0; i < 30; i++)
		KT_ASSERT_EQ(atm_vpci_add(u, &vcs[i], be(0x00060000 | (uint32_t)(i + 40)), &cookie, nullptr), 0);
	const struct atm_pending_stats s0 = atm_pending_op_stats();
	const uint32_t t0 = atm_timestamp();
	KT_ASSERT_EQ(atm_add_to_pending_op_queue(vcs[0]), 0);
	const uint32_t t1 = atm_timestamp();
	struct atm_pending_stats s = atm_pending_op_stats();
	KT_EXPECT_GE(s.timer_expiry, t0 + 50);
	KT_EXPECT_LE(s.timer_expiry, t1 + 50);
	const uint32_t armed = s.timer_expiry;
	for (int i = 1; i < 30; i++)
		KT_ASSERT_EQ(atm_add_to_pending_op_queue(vcs[i]), 0);
	// A circuit queued twice is in the queue once.
	KT_ASSERT_EQ(atm_add_to_pending_op_queue(vcs[3]), 0);
	s = atm_pending_op_stats();
	KT_EXPECT_EQ(s.timer_expiry, armed);
	KT_EXPECT_EQ(s.size, s0.size + 30);
	KT_EXPECT_GE(s.high_water, s.size);

	// All due: 25 retried, 5 left, back in two seconds.
	for (struct vpci_node *vc : vcs)
		vc->dn_pending->expiry = atm_timestamp() - 1;
	const uint32_t r0 = atm_timestamp();
	atm_pending_ops_timer(nullptr);
	s = atm_pending_op_stats();
	KT_EXPECT_EQ(drv.actions[VPCI_RETRY_VC], 25);
	KT_EXPECT_EQ(s.size, s0.size + 5);
	KT_EXPECT_EQ(s.retries, s0.retries + 25);
	KT_EXPECT_GE(s.timer_expiry, r0 + 20);
	KT_EXPECT_LE(s.timer_expiry, atm_timestamp() + 20);
	for (struct vpci_node *vc : vcs)
		atm_rem_from_pending_op_queue(vc);
	s = atm_pending_op_stats();
	KT_EXPECT_EQ(s.size, s0.size);
	KT_EXPECT_EQ(s.timer_expiry, 0u);
	// Without a record, a removal only logs.
	atm_rem_from_pending_op_queue(vcs[0]);

	// Never answered: the driver queues it again after every retry.
	drv.requeue = true;
	drv.actions[VPCI_RETRY_VC] = 0;
	KT_ASSERT_EQ(atm_add_to_pending_op_queue(vcs[0]), 0);
	for (int i = 0; i < 73 && vcs[0]->dn_pending != nullptr; i++) {
		vcs[0]->dn_pending->expiry = atm_timestamp() - 1;
		atm_pending_ops_timer(nullptr);
	}
	KT_EXPECT_EQ(drv.actions[VPCI_RETRY_VC], 72);
	KT_EXPECT_TRUE(vcs[0]->dn_pending == nullptr);
	s = atm_pending_op_stats();
	KT_EXPECT_EQ(s.giveups, s0.giveups + 1);
	KT_EXPECT_TRUE(d.logged("atm_pending_open_retry: demux9.1, vci 6.40, VC open no reply rcvd., max retrys "
				       "exhausted, giving up..."));
	drv.requeue = false;

	// An upgrade's critical window queues nothing; its edges do.
	static const int issus[] = { 49, 191, 48, 192 };
	for (int issu : issus) {
		atm_issu_state = issu;
		KT_EXPECT_EQ(atm_add_to_pending_op_queue(vcs[1]), 0);
		KT_EXPECT_EQ(vcs[1]->dn_pending != nullptr, issu == 48 || issu == 192);
		atm_rem_from_pending_op_queue(vcs[1]);
	}
	atm_issu_state = 0;
	// A queued circuit leaves the queue with the circuit.
	KT_ASSERT_EQ(atm_add_to_pending_op_queue(vcs[2]), 0);
	for (int i = 0; i < 30; i++)
		atm_vpci_delete(u, be(0x00060000 | (uint32_t)(i + 40)));
	s = atm_pending_op_stats();
	KT_EXPECT_EQ(s.size, s0.size);
	KT_EXPECT_EQ(s.timer_expiry, 0u);
}

// A circuit index comes back at once for a unit no client was told of; a
// queued release gives it back only while its port exists.
KTEST(AtmPendingOps, CircuitIndexRelease)
{
	atmdev d;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.vc_unit(1, 0x00050020, &u), 0);
	void *ifs = u->ifl_ifstate;
	u->ifl_ifstate = nullptr;
	KT_EXPECT_EQ(atm_delayed_clear_vcindex(u, 7), 0);
	u->ifl_ifstate = ifs;
	KT_EXPECT_EQ(drv.cleared, 1);
	KT_EXPECT_EQ(drv.last_cleared, 7);
	if_msg_ifl_atm_ioctl_alldone(d.ifd->ifd_index, 1, 9);
	KT_EXPECT_EQ(drv.cleared, 2);
	KT_EXPECT_EQ(drv.last_cleared, 9);
	// Another action, or a port that is gone: nothing.
	if_msg_ifl_atm_ioctl_alldone(d.ifd->ifd_index, 0, 10);
	if_msg_ifl_atm_ioctl_alldone(0xfff0, 1, 11);
	KT_EXPECT_EQ(drv.cleared, 2);
}

// A backup takes the master's circuit flags: open pending on and off
// alone, the word stored; the master keeps its own.
KTEST(AtmCircuits, ReplicatedCircuitFlags)
{
	atmdev d;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.vc_unit(1, 0x00050020, &u), 0);
	auto *vc = reinterpret_cast<struct vpci_node *>(ifvc_find(u, 0x520));
	KT_ASSERT_TRUE(vc != nullptr);
	const uint16_t pending = VC_UP | VC_OPEN_PENDING, up = VC_UP;
	KT_EXPECT_EQ(atm_vcconfig(u, vc, 2, &pending), 0);
	KT_EXPECT_EQ(vc->dn_vc.ifvc_flags, VC_UP);
	const uint32_t was = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(atm_vcconfig(u, vc, 2, &pending), 0);
	KT_EXPECT_EQ(vc->dn_vc.ifvc_flags, pending);
	KT_EXPECT_EQ(atm_vcconfig(u, vc, 2, &up), 0);
	KT_EXPECT_EQ(vc->dn_vc.ifvc_flags, up);
	// Through the device's circuit hook: the VPCI names the circuit.
	int32_t sel = 0x00050020;
	KT_EXPECT_EQ(atm_vcmap(u, pending, &sel, 2, nullptr), 0);
	KT_EXPECT_EQ(vc->dn_vc.ifvc_flags, pending);
	sel = 0x00050021;
	KT_EXPECT_EQ(atm_vcmap(u, up, &sel, 2, nullptr), ENOENT);
	qzv_kernel_caps[QZV_CAP_ISREP0] = was;
	KT_EXPECT_TRUE(d.logged("atm_vcinfo(demux9): vcn NULL for vci 0x50021"));
	// A read's VPCI becomes the circuit index.
	sel = 0x00050020;
	KT_EXPECT_EQ(atm_vcmap(u, 0, &sel, IFR_GET, nullptr), 0);
	KT_EXPECT_EQ(sel, 0x520);
}
