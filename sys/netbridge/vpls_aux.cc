// VPLS instances and families: the family-50 route tables with their
// instance record, the VPLS family of an Ethernet unit with its record
// found by unit index, and the family's learnt list.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/netbridge/vpls_media.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "schema/info.h"
#include "schema/rtbmsg.h"
#include "schema/vpls_iff.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps two kinds of record and ties them together: one per family-50 route table, hung on
// rtb_af_data and in a tree ordered by table id, and one per VPLS family, found by unit index. At
// start-up vpls_init registers vpls_rttable_op, through which a table gets its permanent next
// hops, its default route and then its record. Table attributes pass through vpls_tlv_info into
// that record, the table's option bits or the default bridge domain. Adding a family in
// vpls_ether_iffconfig reads the instance's record, so the instance has to come first for the port
// to get a token or a binding.
MALLOC_DEFINE(M_VPLS_AUX, "vpls_aux", "VPLS instance and family records");

namespace {

// Records go in and out by their own viff_ifl_index, so that field must not change while a record
// is in the table. Until vpls_iff_aux_init has run this is null, which lookups and walks treat as
// an empty table; aux_table() makes it on demand before an insert.
struct itable32 *vpls_iff_aux_table;

// MAC routes (48 bits), token routes (51) and backbone lookups (80).
int vpls_tlv_info(int op, struct rtb *rtb, uint8_t *attrs, int count);
void vpls_rtb_post_op(struct rtb *rtb, int op);

// An instance's next hops: its permanent discard and reject ones, and the
// table next hop of instance tid (made on first use, on that instance's
// local family).
int vpls_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out)
{
	*out = nullptr;
	// Discard and reject come from the table passed in, but the table kind ignores rtb and looks
	// up tid, which is how a next hop into another instance can be asked for. An unknown kind gets
	// EOPNOTSUPP with *out still null from the line above.
	switch (type) {
	case RNH_DISCARD:
	case RNH_LOCAL:   // the reject kind
		return rtb != nullptr ? rt_table_getnh(rtb, type, out) : ENOENT;
	case RNH_TABLE: {
		struct rtb *target = rt_table_get(AF_VPLS, tid);
		if (target == nullptr)
			return ENOENT;
		if (target->rtb_table_nh != nullptr) {
			*out = target->rtb_table_nh;
			return 0;
		}
		// The table next hop needs an interface family to sit on, and the target's local unit
		// supplies it. A request that comes before that unit has its VPLS family counts in
		// vs_no_iff and gets ENOENT.
		struct ifl_t *l = ifl_local_find(tid);
		struct iff_t *iff = l != nullptr ? iff_find(l, AF_VPLS) : nullptr;
		if (iff == nullptr) {
			vpls_stat.c[vs_no_iff]++;
			return ENOENT;
		}
		if ((*out = rnh_table_alloc(target, iff, index)) == nullptr) {
			log(LOG_ERR, "%s(): no memory to allocate table nexthop <%u> to routing instance <%s>\n", "vpls_getnh",
			    (unsigned)index, target->rtb_name);
			return ENOMEM;
		}
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

// This vector is what joins a family-50 table to the code here: next-hop requests go to
// vpls_getnh, attribute reads and writes to vpls_tlv_info, and the hook after an operation to
// vpls_rtb_post_op. vpls_rttable_op installs it before it builds the tree.
const struct route_procs vpls_route_procs = {
	nullptr, nullptr, nullptr, vpls_getnh, vpls_tlv_info, nullptr, nullptr, 0, 80, nullptr, vpls_rtb_post_op,
};

// The local family of an instance: next hops asked of it are the
// instance's (its table next hop among them).
int vpls_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	// A null family falls back to table 0. The same id picks both the table and the target of a
	// table next hop, so a local family always asks for the next hop into its own instance.
	const uint16_t tid = iff != nullptr ? iff->iff_rtbid : 0;
	return vpls_getnh(rt_table_get(AF_VPLS, tid), a->type, a->index, tid, a->out);
}

int vpls_nhfree(struct iff_t *, void *arg, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(arg);
	if (nh == nullptr)
		return EINVAL;
	// Each kind has its own way to be taken apart, so the type decides which free runs. A kind
	// that is not listed panics, because going on would leave a next hop half released; a new kind
	// on a local family needs a case here.
	switch (nh->rnh_type) {
	case RNH_UNILIST:
		rnhlist_free(nh);
		return 0;
	case RNH_INDR:
		rnhindr_free(nh);
		return 0;
	case RNH_TABLE:
		rnh_table_free(nh);
		return 0;
	default:
		panic("%s(): bad next hop type %u", "vpls_nhfree", (unsigned)nh->rnh_type);
	}
}

// table_tree_init puts these procedures on an instance's local family. Ports use vpls_ether_procs
// or vpls_lt_procs instead, whose request slot makes the port's own unicast next hop.
constinit const struct iff_procs_t vpls_null_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, vpls_nhrequest }, { IFFP_NHFREE, vpls_nhfree },
});

// The wait for every consumer to have read a new instance: a node on the
// table's record that completes when nothing of it is left to read. The
// record and table it was hung on stand for the record's sequence: a table
// made again under the same id is not the one that was added.
constexpr uint8_t SUBS_RTB_ADD_ACK = 29;
struct rtb_add_ack_node {
	struct rts_substruct_node node;   // first: the chain hands this back and frees it
	uint16_t tid;
	// Kept for comparison: the callback finds the table again by tid and matches these two
	// pointers against it without following them, since the table they named may have been freed
	// in the meantime.
	const struct rtb *rtb;
	const void *ifs;
};

void vpls_notify_rtb_add_ack(struct rts_substruct_node *n, int, int force)
{
	auto *w = reinterpret_cast<struct rtb_add_ack_node *>(n);
	struct rtb *rtb = rt_table_get(AF_VPLS, w->tid);
	// The acknowledgement counts only for the same live table. With id 7 deleted and added again
	// while consumers were still reading, the lookup finds a table 7, but its address or its state
	// record differs and the option stays clear on the new one. A forced call, made as the record
	// goes away, never acknowledges.
	if (force == 0 && rtb != nullptr && rtb == w->rtb && rtb->rtb_ifstate == w->ifs &&
	    !(rtb->rtb_flags & RTBF_DELETED)) {
		// The option is set before the table is reported again, so that the report carries it.
		rtb->rtb_options |= RTB_OPT_ADD_ACKED;
		(void)rts_rtb_ifstate_change_for_type(rtb, 0);
		return;
	}
	if (vpls_debug)
		log(LOG_DEBUG, "%s:RTB id %d not found or seq no mismatch when rtb is %s.\n", "vpls_notify_rtb_add_ack",
		    (int)w->tid, force == 0 ? "added" : "deleted");
}

// A PBB peer instance's reference, given back once every consumer has
// read the change of this instance that dropped it, so the peer (deleted
// meanwhile) is not freed under a consumer that still names it.
constexpr uint8_t SUBS_PBB_PEER_UNREF = 28;
struct pbb_unref_node {
	struct rts_substruct_node node;   // first: the chain hands this back and frees it
	int16_t peer;
};

void vpls_peer_rtt_unref_op_done(struct rts_substruct_node *n, int, int)
{
	// Peer ids are held as signed 16-bit with -1 for none, so the cast back matters: table 40000
	// is stored as -25536 and the cast gives 40000 again.
	rt_table_nh_unref((uint16_t)reinterpret_cast<struct pbb_unref_node *>(n)->peer, AF_VPLS);
}

int pbb_peer_release(struct rtb *rtb, int16_t peer)
{
	auto *ifs = static_cast<struct rts_ifstate *>(rtb->rtb_ifstate);
	// With no state record, or none with a chain to wait on, there is no consumer to wait for and
	// the reference goes back at once. Otherwise the node carries the peer's id until the chain
	// calls vpls_peer_rtt_unref_op_done. ENOMEM means the reference is still held, so the caller
	// must keep naming the peer.
	if (ifs == nullptr || rts_substruct_list(ifs) == nullptr) {
		rt_table_nh_unref((uint16_t)peer, AF_VPLS);
		return 0;
	}
	auto *w = static_cast<struct pbb_unref_node *>(malloc(sizeof(struct pbb_unref_node), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (w == nullptr)
		return ENOMEM;
	rts_subs_node_follow_owner(&w->node, SUBS_PBB_PEER_UNREF, vpls_peer_rtt_unref_op_done);
	w->peer = peer;
	(void)rts_ifstate_substruct_request(ifs, &w->node, 2);
	return 0;
}

bool set_pbb_peer(struct rtb *rtb, struct vpls_rtb_aux *a, int16_t peer)
{
	const int16_t old = a->rtb_vpls_pbb_peer;
	if (peer == old)
		return true;
	// Giving back the old peer comes first because it is the step that can fail; on failure the
	// record still names the old peer and still owns its reference. Setting the same peer twice
	// returns early, which keeps the count at one reference per instance.
	if (old != -1 && pbb_peer_release(rtb, old) != 0)
		return false;
	a->rtb_vpls_pbb_peer = peer;
	if (peer != -1)
		if (struct rtb *p = rt_table_get(AF_VPLS, (uint16_t)peer))
			p->rtb_refcnt++;
	return true;
}

void vpls_rtb_post_op(struct rtb *rtb, int op)
{
	// Only an add needs an acknowledgement, and only when the table has a record with a chain that
	// consumers read. Without one RTB_OPT_ADD_ACKED is not set from here.
	if (op != IF_OP_ADD || rtb->rtb_ifstate == nullptr)
		return;
	auto *ifs = static_cast<struct rts_ifstate *>(rtb->rtb_ifstate);
	if (rts_substruct_list(ifs) == nullptr)
		return;
	auto *w = static_cast<struct rtb_add_ack_node *>(malloc(sizeof(struct rtb_add_ack_node), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (w == nullptr) {
		log(LOG_ERR, "%s: no memory for the add acknowledgement of RTB %s\n", "vpls_rtb_post_op", rtb->rtb_name);
		return;
	}
	// The table is marked changed before the node is hung on its record, so there is something to
	// read when the wait starts. The node's fields are filled in before the request too, since the
	// callback reads them.
	rts_rtb_ifstate_change(rtb);
	rts_subs_node_follow_owner(&w->node, SUBS_RTB_ADD_ACK, vpls_notify_rtb_add_ack);
	w->tid = rtb->rtb_id;
	w->rtb = rtb;
	w->ifs = ifs;
	(void)rts_ifstate_substruct_request(ifs, &w->node, 1);
}

constexpr uint32_t TLV_DEFAULT_BD_INDEX = 11;

// Attribute 11 on a replica: the master's index of the default bridge
// domain, which is made with it.
bool set_default_bd_index(struct rtb *rtb, struct vpls_rtb_aux *a, uint16_t index)
{
	// Three cases count as taken without doing anything: a master, which picks its own index in
	// vpls_rtb_aux_op; an instance without a default domain; and a replica that already has one,
	// so replaying the attribute is harmless.
	if (!if_platform()->is_rep || (a->rtb_vpls_flags & RTB_VPLS_NO_DEFAULT_BD) ||
	    a->rtb_vpls_default_bd != VPLS_BD_NONE)
		return true;
	if (index == VPLS_BD_NONE) {
		log(LOG_ERR, "%s: Got 0xffff as default BD index for RTB %s\n", "vpls_set_tlv_info", rtb->rtb_name);
		return true;
	}
	// vpls_alloc_default_bd reads the wanted index from the record, so it has to be stored before
	// the call. If the allocation fails the index goes back to none, or later code would look up a
	// domain that was not made, and a repeat of the attribute would be ignored.
	a->rtb_vpls_default_bd = index;
	if (::vpls_alloc_default_bd(rtb) != 0) {
		a->rtb_vpls_default_bd = VPLS_BD_NONE;
		return false;
	}
	return true;
}

// Instance attributes kept in the instance's record, in the order a get
// reports them (17 is only set; 2, the bridge VLAN tags, has no member in
// the table message's union, so it is taken but not reported).
enum : uint32_t { TLV_L2ADDR_LEARNT = 1, TLV_BRIDGE_VTAG = 2, TLV_ROUTE_HOLD_TIME = 3, TLV_SEQ = 4, TLV_ML_REACHED = 5,
	TLV_CLEARN_DISABLE = 6, TLV_MAC_STATS = 7, TLV_MAC_LIMIT_DROP = 8, TLV_MAX_MESH_GROUP = 9, TLV_HAS_VPLS = 12,
	TLV_PBB_RTB_ID = 14, TLV_PBBN_ID = 15, TLV_SERVICE_ID = 16, TLV_L2_BACKHAUL = 17, TLV_L2_FLUSH_NOTIFY = 19, TLV_SHARED_VLAN_ID = 21,
	TLV_SHARED_L2_DOMAIN_ID = 22, TLV_IS_EVPN = 24, TLV_DEF_BD_VXLAN = 25 };
// A read reports these 14 in this order, and vpls_tlv_info takes its count from the array's size.
// An attribute added here also needs a case in get_instance_tlv, or its entry goes out with no
// value written by it.
constexpr uint32_t instance_tlvs[] = { TLV_L2ADDR_LEARNT, TLV_ROUTE_HOLD_TIME, TLV_SEQ, TLV_ML_REACHED,
	TLV_CLEARN_DISABLE, TLV_MAC_STATS, TLV_MAC_LIMIT_DROP, TLV_MAX_MESH_GROUP, TLV_HAS_VPLS, TLV_PBB_RTB_ID, TLV_PBBN_ID,
	TLV_SERVICE_ID, TLV_L2_FLUSH_NOTIFY, TLV_IS_EVPN };

void set_opt(struct rtb *rtb, uint32_t flag, bool on)
{
	if (on)
		rtb->rtb_options |= flag;
	else
		rtb->rtb_options &= ~flag;
}

bool set_pbb_peer(struct rtb *rtb, struct vpls_rtb_aux *a, int16_t peer);
int pbb_peer_release(struct rtb *rtb, int16_t peer);

// The default bridge domain of a virtual-node instance, which keeps the
// shared VLAN and layer-2 domain ids (attributes 21 and 22); null, logged,
// when it is missing.
struct bridge_domain *shared_ids_bd(const struct rtb *rtb, const struct vpls_rtb_aux *a, const char *fn)
{
	// The two-bit mask passes a virtual-node table that is not deleted and stops the rest: with
	// both bits set, or with neither, the comparison fails and the caller gets null without a log
	// line.
	if ((rtb->rtb_flags & (RTBF_VNODE | RTBF_DELETED)) != RTBF_VNODE)
		return nullptr;
	if (a->rtb_vpls_default_bd == VPLS_BD_NONE) {
		log(LOG_ERR, "%s: Default BD for RTB %s does not exist\n", fn, rtb->rtb_name);
		return nullptr;
	}
	struct bridge_domain *bd = bd_lookup_index(a->rtb_vpls_default_bd);
	if (bd == nullptr)
		log(LOG_ERR, "%s: Default BD lookup for RTB %s bd_index %d failed\n", fn, rtb->rtb_name,
		    (int)a->rtb_vpls_default_bd);
	return bd;
}

// Attributes 21 and 22 into the default bridge domain: true when applied.
bool set_shared_id(const struct rtb *rtb, const struct vpls_rtb_aux *a, const uint8_t *e)
{
	struct bridge_domain *bd = shared_ids_bd(rtb, a, "vpls_set_tlv_info");
	if (bd == nullptr)
		return false;
	// Callers send just the two shared-id selectors here, so whatever is not the VLAN id is the
	// layer-2 domain id. Both values are 16-bit little-endian, four bytes into the entry.
	const uint16_t v = le16dec(e + 4);
	if (le32dec(e) == TLV_SHARED_VLAN_ID) {
		bd->bd_shared_vlan_id = v;
		if (vpls_debug)
			log(LOG_DEBUG, "%s(): RTT %s Shared Vlan TLV copied, bd %d vlan_id %d\n", "vpls_set_tlv_info",
			    rtb->rtb_name, (int)bd->bd_index, (int)v);
	} else {
		bd->bd_shared_l2_domain_id = v;
		if (vpls_debug)
			log(LOG_DEBUG, "%s(): RTT %s L2 Domain TLV copied, bd %d l2_domain_id %d\n", "vpls_set_tlv_info",
			    rtb->rtb_name, (int)bd->bd_index, (int)v);
	}
	return true;
}

// The default bridge domain that attribute 25 reads or writes, or none
// (logged; an instance without one by its flags only when asked to).
struct bridge_domain *vxlan_bd(const struct rtb *rtb, const struct vpls_rtb_aux *a, const char *fn)
{
	// An instance that chose to have no default domain is a normal case and stays quiet; one that
	// should have a domain but does not is logged.
	if (a->rtb_vpls_default_bd == VPLS_BD_NONE) {
		if (!(a->rtb_vpls_flags & RTB_VPLS_NO_DEFAULT_BD))
			log(LOG_ERR, "%s: Default BD for RTB %s does not exist\n", fn, rtb->rtb_name);
		return nullptr;
	}
	struct bridge_domain *bd = bd_lookup_index(a->rtb_vpls_default_bd);
	if (bd == nullptr)
		log(LOG_ERR, "%s: Default BD lookup for RTB %s bd_index %d failed for vxlan\n", fn, rtb->rtb_name,
		    (int)a->rtb_vpls_default_bd);
	return bd;
}

// Attribute 25, the default bridge domain's VXLAN settings: the group and
// source addresses are the domain's first and second VXLAN address, the
// encapsulation and decapsulation bytes its VLAN-insertion and option
// bytes, the ageing timer its VXLAN value (the bridge-domain message's
// order of the same fields).
bool set_def_bd_vxlan(const struct rtb *rtb, const struct vpls_rtb_aux *a, const uint8_t *e)
{
	struct bridge_domain *bd = vxlan_bd(rtb, a, "vpls_set_tlv_info");
	if (bd == nullptr)
		return false;
	// The entry sits in a byte buffer with no promise of alignment, so it is copied into a typed
	// record before its fields are read.
	struct rttable_tlvs_rec t;
	memcpy(&t, e, sizeof(t));
	const rtb_def_bd_vxlan_cfg_rec &c = t.u.rtb_def_bd_vxlan_cfg;
	bd->bd_vxlan_vni = c.vnid;
	// The domain's address fields are cleared before the copy, so bytes left from a longer earlier
	// address cannot remain behind the new one. The addresses are copied byte for byte, in the
	// order they arrived; the length fields record how much is valid.
	memset(bd->bd_vxlan_addr1, 0, sizeof(bd->bd_vxlan_addr1));
	memcpy(bd->bd_vxlan_addr1, &c.mc_group_ip, sizeof(c.mc_group_ip));
	bd->bd_vxlan_addr1_len = sizeof(c.mc_group_ip);
	bd->bd_vxlan_underlay_rtb_id = c.l3_rtt;
	memset(bd->bd_vxlan_addr2, 0, sizeof(bd->bd_vxlan_addr2));
	memcpy(bd->bd_vxlan_addr2, &c.svtep_ip, sizeof(c.svtep_ip));
	bd->bd_vxlan_addr2_len = sizeof(c.svtep_ip);
	bd->bd_vxlan_vlan_insertion = c.encap_vlan;
	bd->bd_vxlan_option = c.decap_accept_vlan;
	bd->bd_vxlan_param = c.vxlan_aging_timer;
	bd->bd_vxlan_udp_port = c.dest_udp_port;
	if (vpls_debug)
		log(LOG_DEBUG,
		    "%s(): VNID: %d, MC-GROUP-IP: %#x, L3 RTT %d, SVTEP IP: %#x, encap_vlan: %d, decap_accept_vlan: %d, "
		    "vxlan_aging_timer: %d dest UDP port:%d\n",
		    "vpls_set_tlv_info", (int)c.vnid, (unsigned)be32dec(&c.mc_group_ip), (int)c.l3_rtt,
		    (unsigned)be32dec(&c.svtep_ip), (int)c.encap_vlan, (int)c.decap_accept_vlan, (int)c.vxlan_aging_timer,
		    (int)c.dest_udp_port);
	return true;
}

void get_def_bd_vxlan(const struct bridge_domain *bd, uint8_t *attrs, int n)
{
	// The inverse of set_def_bd_vxlan, field for field; a setting added to one belongs in the
	// other, or a replica fed from this read would lose it. The record is zeroed first so that
	// unused bytes of the union do not carry stack contents out.
	struct rttable_tlvs_rec t;
	memset(&t, 0, sizeof(t));
	t.sel = TLV_DEF_BD_VXLAN;
	rtb_def_bd_vxlan_cfg_rec &c = t.u.rtb_def_bd_vxlan_cfg;
	c.vnid = bd->bd_vxlan_vni;
	memcpy(&c.mc_group_ip, bd->bd_vxlan_addr1, sizeof(c.mc_group_ip));
	c.l3_rtt = bd->bd_vxlan_underlay_rtb_id;
	memcpy(&c.svtep_ip, bd->bd_vxlan_addr2, sizeof(c.svtep_ip));
	c.encap_vlan = bd->bd_vxlan_vlan_insertion;
	c.decap_accept_vlan = bd->bd_vxlan_option;
	c.vxlan_aging_timer = bd->bd_vxlan_param;
	c.dest_udp_port = bd->bd_vxlan_udp_port;
	memcpy(rtb_tlv_entry(attrs, n, TLV_DEF_BD_VXLAN), &t, sizeof(t));
}

// One instance attribute; false when it is not one of them.
bool set_instance_tlv(struct rtb *rtb, struct vpls_rtb_aux *a, const uint8_t *e)
{
	const bool rep = if_platform()->is_rep;
	const uint8_t v8 = e[4];
	// An entry is a little-endian 32-bit selector followed by its value at offset 4, which each
	// case reads in its own width; v8 is the one-byte reading. A false return hands the entry on
	// to the route-table layer in vpls_tlv_info.
	switch (le32dec(e)) {
	case TLV_L2ADDR_LEARNT: {
		a->vpls_rtb_aux_max_learnt = (int32_t)le32dec(e + 4);
		// A lowered limit is enforced at once on a master: with 120 addresses learnt and a new
		// limit of 100, the excess is 20 and that many are aged out at random. A replica only
		// records the limit and evicts nothing itself.
		const int excess = a->vpls_rtb_aux_num_learnt - a->vpls_rtb_aux_max_learnt;
		if (!rep && excess > 0) {
			if (vpls_debug)
				log(LOG_DEBUG, "%s(): max-learnt rts reduced to %d, (now-learnt %d); aging out %d learnt routes "
				    "from table %s\n", "vpls_set_tlv_info", (int)a->vpls_rtb_aux_max_learnt,
			    (int)a->vpls_rtb_aux_num_learnt, excess, rtb->rtb_name);
			(void)vpls_ageout_random_learnt_routes(a, excess);
		}
		return true;
	}
	case TLV_BRIDGE_VTAG:
		for (int w = 0; w < 4; w++)
			a->rtb_vpls_vtag[w] = le16dec(e + 4 + 2 * w);
		return true;
	case TLV_ROUTE_HOLD_TIME:
		a->vpls_rtb_aux_route_hold_time = le32dec(e + 4);
		return true;
	case TLV_SEQ:
		// On a master the value is an increment, on a replica it is the sequence itself, so both
		// end on the same number. The sum wraps at 16 bits: 65535 plus 2 gives 1.
		a->vpls_rtb_aux_seq = rep ? le16dec(e + 4) : (uint16_t)(a->vpls_rtb_aux_seq + le16dec(e + 4));
		return true;
	case TLV_ML_REACHED:
		set_opt(rtb, RTB_OPT_MAC_LIMIT_REACHED, v8 != 0);
		a->vpls_rtb_aux_ml_reached = v8;
		return true;
	case TLV_CLEARN_DISABLE:
		// The sequence moves only on the step from learning to disabled; repeating the setting or
		// enabling again leaves it alone. It has to be tested before the field below is
		// overwritten. A replica does not count, since it gets the master's sequence as its own
		// attribute.
		if (v8 != 0 && a->vpls_rtb_aux_clearn_disable == 0 && !rep)
			a->vpls_rtb_aux_seq++;
		set_opt(rtb, RTB_OPT_LEARN_DISABLED, v8 != 0);
		a->vpls_rtb_aux_clearn_disable = v8;
		return true;
	case TLV_MAC_STATS:
		// Here a change in either direction moves the sequence. The double negation makes both
		// sides plain booleans, so a value of 2 with the option already on is no change.
		if (((rtb->rtb_options & RTB_OPT_MAC_STATS) != 0) != (v8 != 0) && !rep)
			a->vpls_rtb_aux_seq++;
		set_opt(rtb, RTB_OPT_MAC_STATS, v8 != 0);
		return true;
	case TLV_MAC_LIMIT_DROP:
		set_opt(rtb, RTB_OPT_MAC_LIMIT_DROP, v8 != 0);
		return true;
	case TLV_MAX_MESH_GROUP:
		// The record keeps the highest index while the table is given one more than that: a value
		// of 15 sets 16. Before mesh_group_init has made the table, only the record is updated.
		a->rtb_vpls_max_mesh_group_index = le16dec(e + 4);
		if (a->mesh_group_table != nullptr)
			itable16_set_maxindex(a->mesh_group_table, (uint32_t)a->rtb_vpls_max_mesh_group_index + 1);
		return true;
	case TLV_HAS_VPLS:
		a->vpls_rtb_aux_has_vpls = v8;
		return true;
	case TLV_PBB_RTB_ID:
		return set_pbb_peer(rtb, a, (int16_t)le16dec(e + 4));
	case TLV_PBBN_ID:
		a->rtb_vpls_pbbn_id = v8;
		return true;
	case TLV_SERVICE_ID:
		a->rtb_vpls_service_id = le32dec(e + 4);
		return true;
	case TLV_L2_BACKHAUL:
		a->vpls_rtb_aux_is_l2_backhaul = v8;
		set_opt(rtb, RTB_OPT_L2_BACKHAUL, v8 != 0);
		return true;
	case TLV_L2_FLUSH_NOTIFY:
		a->rtb_vpls_l2_flush_notify = le32dec(e + 4);
		return true;
	case TLV_IS_EVPN:
		// The low three bits of the value land on bits 7 to 9 of the flags: 5 becomes 0x280, and
		// get_instance_tlv shifts it back to 5. The old bits are cleared first, and the other
		// instance flags are left as they were.
		a->rtb_vpls_flags = (a->rtb_vpls_flags & ~RTB_VPLS_EVPN_BITS) | ((uint32_t)(v8 & 7) << 7);
		return true;
	default:
		return false;
	}
}

void get_instance_tlv(const struct rtb *rtb, const struct vpls_rtb_aux *a, uint32_t num, uint8_t *attrs, int n)
{
	// rtb_tlv_entry gives entry n for this selector; the value goes in at offset 4, in the width
	// and byte order that set_instance_tlv reads. The two statistics and limit-drop switches have
	// no field of their own and are read from the table's options.
	uint8_t *e = rtb_tlv_entry(attrs, n, num);
	switch (num) {
	case TLV_L2ADDR_LEARNT: le32enc(e + 4, (uint32_t)a->vpls_rtb_aux_max_learnt); break;
	case TLV_BRIDGE_VTAG:
		for (int w = 0; w < 4; w++)
			le16enc(e + 4 + 2 * w, a->rtb_vpls_vtag[w]);
		break;
	case TLV_ROUTE_HOLD_TIME: le32enc(e + 4, a->vpls_rtb_aux_route_hold_time); break;
	case TLV_SEQ: le16enc(e + 4, a->vpls_rtb_aux_seq); break;
	case TLV_ML_REACHED: e[4] = a->vpls_rtb_aux_ml_reached; break;
	case TLV_CLEARN_DISABLE: e[4] = a->vpls_rtb_aux_clearn_disable; break;
	case TLV_MAC_STATS: e[4] = (rtb->rtb_options & RTB_OPT_MAC_STATS) ? 1 : 0; break;
	case TLV_MAC_LIMIT_DROP: e[4] = (rtb->rtb_options & RTB_OPT_MAC_LIMIT_DROP) ? 1 : 0; break;
	case TLV_MAX_MESH_GROUP: le16enc(e + 4, a->rtb_vpls_max_mesh_group_index); break;
	case TLV_HAS_VPLS: e[4] = a->vpls_rtb_aux_has_vpls; break;
	case TLV_PBB_RTB_ID: le16enc(e + 4, (uint16_t)a->rtb_vpls_pbb_peer); break;
	case TLV_PBBN_ID: e[4] = a->rtb_vpls_pbbn_id; break;
	case TLV_SERVICE_ID: le32enc(e + 4, a->rtb_vpls_service_id); break;
	case TLV_L2_FLUSH_NOTIFY: le32enc(e + 4, a->rtb_vpls_l2_flush_notify); break;
	case TLV_IS_EVPN: e[4] = (uint8_t)((a->rtb_vpls_flags & RTB_VPLS_EVPN_BITS) >> 7); break;
	default: break;
	}
}

// The table's attributes: the instance's own and the default bridge
// domain's index here, the others the route-table layer's.
int vpls_tlv_info(int op, struct rtb *rtb, uint8_t *attrs, int count)
{
	struct vpls_rtb_aux *a = static_cast<struct vpls_rtb_aux *>(rtb->rtb_af_data);
	// Op 1 writes attributes and returns how many were taken; op 255 reads them and returns how
	// many there are; op 0 answers 0 and others -1. Entries have a fixed size, so one that nobody
	// takes is simply passed over and the loop goes on.
	if (op == 1) {
		int taken = 0;
		for (int i = 0; attrs != nullptr && i < count; i++) {
			uint8_t *e = attrs + (size_t)i * RTB_TLV_SIZE;
			const uint32_t sel = le32dec(e);
			if (sel == TLV_DEFAULT_BD_INDEX) {
				// Attributes kept in the default bridge domain need the instance's record and are
				// dropped without it. Because entries apply in order, a replica must meet the
				// domain's index before the shared ids or VXLAN settings, which are stored in the
				// domain that the index creates.
				if (a != nullptr && set_default_bd_index(rtb, a, le16dec(e + 4)))
					taken++;
			} else if (sel == TLV_SHARED_VLAN_ID || sel == TLV_SHARED_L2_DOMAIN_ID) {
				if (a != nullptr && set_shared_id(rtb, a, e))
					taken++;
			} else if (sel == TLV_DEF_BD_VXLAN) {
				if (a != nullptr && set_def_bd_vxlan(rtb, a, e))
					taken++;
			} else if (a != nullptr && set_instance_tlv(rtb, a, e)) {
				taken++;
			} else {
				taken += rtb_tlv_info(1, rtb, e, 1);
			}
		}
		// Checked after the loop, since the index may be any of the entries: a replica that should
		// have a default domain and still has none was not told the master's index.
		if (a != nullptr && if_platform()->is_rep && !(a->rtb_vpls_flags & RTB_VPLS_NO_DEFAULT_BD) &&
		    a->rtb_vpls_default_bd == VPLS_BD_NONE)
			log(LOG_ERR, "%s: No default BD index for RTB %s\n", "vpls_set_tlv_info", rtb->rtb_name);
		// The default bridge domain follows what the items changed.
		if (a != nullptr && a->rtb_vpls_default_bd != VPLS_BD_NONE)
			bd_copy_parms_from_rtb(a->rtb_vpls_default_bd);
		return taken;
	}
	if (op != 255)
		return op == 0 ? 0 : -1;
	const bool has_bd = a != nullptr && a->rtb_vpls_default_bd != VPLS_BD_NONE &&
	    !(a->rtb_vpls_flags & RTB_VPLS_NO_DEFAULT_BD);
	const int own = a != nullptr ? (int)(sizeof(instance_tlvs) / sizeof(instance_tlvs[0])) : 0;
	const bool vnode = a != nullptr && (rtb->rtb_flags & (RTBF_VNODE | RTBF_DELETED)) == RTBF_VNODE;
	const bool vxlan = a != nullptr && !(rtb->rtb_flags & RTBF_DELETED);
	// A null buffer asks for the count so that the caller can size one. The conditions mirror
	// those of the filling pass below and must stay in step with it: a live virtual node with a
	// default domain counts 14 of its own, 2 shared ids, 1 VXLAN entry, the route-table layer's,
	// and 1 for the index.
	if (attrs == nullptr) {
		const bool shared = vnode && a->rtb_vpls_default_bd != VPLS_BD_NONE &&
		    bd_lookup_index(a->rtb_vpls_default_bd) != nullptr;
		const bool vx = vxlan && a->rtb_vpls_default_bd != VPLS_BD_NONE &&
		    bd_lookup_index(a->rtb_vpls_default_bd) != nullptr;
		return own + (shared ? 2 : 0) + (vx ? 1 : 0) + rtb_tlv_info(255, rtb, nullptr, 0) + (has_bd ? 1 : 0);
	}
	int n = 0;
	// From here n is both the next free entry and the result, and each step checks it against
	// count, so a short buffer cuts the list off instead of being overrun.
	for (int i = 0; i < own && n < count; i++)
		get_instance_tlv(rtb, a, instance_tlvs[i], attrs, n++);
	if (struct bridge_domain *bd = vnode ? shared_ids_bd(rtb, a, "vpls_get_tlv_info") : nullptr) {
		static constexpr uint32_t shared[] = { TLV_SHARED_VLAN_ID, TLV_SHARED_L2_DOMAIN_ID };
		for (uint32_t sel : shared) {
			if (n >= count)
				break;
			uint8_t *e = rtb_tlv_entry(attrs, n++, sel);
			le16enc(e + 4, sel == TLV_SHARED_VLAN_ID ? (uint16_t)bd->bd_shared_vlan_id : bd->bd_shared_l2_domain_id);
		}
		if (vpls_debug) {
			log(LOG_DEBUG, "%s(): RTT %s Shared Vlan TLV bd %d vlan_id %d\n", "vpls_get_tlv_info", rtb->rtb_name,
			    (int)bd->bd_index, (int)bd->bd_shared_vlan_id);
			log(LOG_DEBUG, "%s(): RTT %s Shared L2Domain TLV bd %d l2_domain_id %d\n", "vpls_get_tlv_info",
			    rtb->rtb_name, (int)bd->bd_index, (int)bd->bd_shared_l2_domain_id);
		}
	}
	// The route-table layer writes into what is left of the buffer after the entries so far. A
	// result of zero or less adds nothing, so an error there does not spoil the entries already
	// written.
	int g = rtb_tlv_info(255, rtb, attrs + (size_t)n * RTB_TLV_SIZE, count - n);
	if (g > 0)
		n += g;
	if (has_bd && n < count) {
		uint8_t *e = rtb_tlv_entry(attrs, n, TLV_DEFAULT_BD_INDEX);
		le16enc(e + 4, a->rtb_vpls_default_bd);
		n++;
	}
	// after the index, so that a backup has made the domain when it reads it
	if (struct bridge_domain *bd = vxlan && n < count ? vxlan_bd(rtb, a, "vpls_get_tlv_info") : nullptr)
		get_def_bd_vxlan(bd, attrs, n++);
	return n;
}

namespace {

int ether_slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	// Unpacks the generic slot arguments into the typed call; vpls_lt_procs has a twin that goes
	// to vpls_lt_nhrequest. The out-flags pointer is null, as neither request function writes
	// flags.
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	return vpls_ether_nhrequest(a->rtb, iff, a->type, a->nh_flags, a->index, a->ifl_index, a->selector, nullptr,
	    a->tag, a->out);
}

// A VPLS port's frames leave as they came: no rewrite of its own.
int vpls_ether_getrewrite(struct iff_t *, void *, uint32_t) { return 0; }

} // namespace

} // namespace

int vpls_iff_generic_stats(struct iff_t *iff, void *buf, uint32_t op)
{
	if (iff == nullptr)
		return ENOENT;
	if (iff->iff_af != AF_VPLS)
		return EINVAL;
	// a platform that counts VPLS ports itself answers; otherwise the
	// engines' counters, summed, stand for them
	if (vpls_hw_vectors.vhw_iff_stats != nullptr)
		return vpls_hw_vectors.vhw_iff_stats(iff, buf);
	return vpls_get_iff_pfe_stats(iff, (int)op, static_cast<struct iff_allstats *>(buf));
}

constinit const struct iff_procs_t vpls_ether_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, ether_slot_nhrequest }, { IFFP_GETREWRITE, vpls_ether_getrewrite },
	{ IFFP_STATS, vpls_iff_generic_stats },
});

namespace {

namespace {

int lt_slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	return vpls_lt_nhrequest(a->rtb, iff, a->type, a->nh_flags, a->index, a->ifl_index, a->selector, nullptr, a->tag,
	    a->out);
}

// A logical tunnel's rewrite is its unit header (the engines add the rest):
// kinds 0 and 2 give it, kind 3 (replication) none.
int vpls_lt_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (kind != 0 && kind != 2)
		return 0;
	// One static buffer serves all units, which works because callers are serialised and the bytes
	// are copied out before returning. It must not be handed out by address.
	static uint8_t hdr[sizeof(struct lt_unit_hdr)];
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr || lt_ifl_l2hdr_compute(ifl, a != nullptr ? a->nh : nullptr, nullptr, 0, hdr) == 0)
		return 0;
	// At most cap bytes are copied, yet the full header size is returned, so a caller without a
	// buffer learns the length it needs and one with a short buffer can tell that it was cut.
	if (a != nullptr && a->buf != nullptr)
		memcpy(a->buf, hdr, a->cap < sizeof(hdr) ? a->cap : sizeof(hdr));
	return (int)sizeof(hdr);
}

} // namespace

} // namespace

constinit const struct iff_procs_t vpls_lt_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, lt_slot_nhrequest }, { IFFP_GETREWRITE, vpls_lt_getrewrite },
	{ IFFP_STATS, vpls_iff_generic_stats },
});

namespace {



struct itable32 *aux_table()
{
	// Lets a family be added before vpls_init has run. The table is made once and panics if it
	// cannot be, so the result is not null.
	if (vpls_iff_aux_table == nullptr)
		vpls_iff_aux_init();
	return vpls_iff_aux_table;
}

// The permanent next hops of an instance: discard, reject and receive
// (the receive next hop hands control packets to the VPLS sockets), on
// the table's local family when there is one.
struct perm_nh {
	int slot;
	rnh_output_t output;
};
// Each entry pairs a slot in the table's set of permanent next hops with the output that runs for
// it: slot 3 discard, 5 reject, 6 receive. The slot number also selects the next hop's type and
// index in perm_nh_alloc.
constexpr perm_nh VPLS_PERM_NHS[] = { { 3, discard_output }, { 5, discard_output }, { 6, vpls_input } };
constexpr uint32_t VPLS_DEFAULT_RT_FLAGS = 0x20;

struct rnh_t *perm_nh_alloc(struct rtb *rtb, struct iff_t *iff, const perm_nh &p)
{
	return rt_table_rnh_perm_alloc(iff, p.output, rtb_perm_nh_types[p.slot], rtb_perm_nh_index_to_use(rtb, p.slot));
}

// The permanent next hops the table lacks, and the default route through
// the discard or reject one (the table's default-route type); a failure
// leaves the table with none.
int table_tree_init(struct rtb *rtb, uint8_t rt_flags, uint8_t nh_type)
{
	// A table that already has its tree is left alone, so an add that got this far and then failed
	// to make its record can be repeated.
	if (rtb->rtb_ops != nullptr)
		return 0;
	struct ifl_t *l = ifl_local_find(rtb->rtb_id);
	if (l == nullptr) {
		log(LOG_ERR, "%s(): adding route-table %u (%s) without a local ifl \n", "vpls_rttable_op",
		    (unsigned)rtb->rtb_id, rtb->rtb_name);
		return EINVAL;
	}
	struct iff_t *iff = iff_find(l, AF_VPLS);
	if (iff == nullptr) {
		log(LOG_ERR, "%s(): adding route-table %u (%s) without a local family \n", "vpls_rttable_op",
		    (unsigned)rtb->rtb_id, rtb->rtb_name);
		return EINVAL;
	}
	// From now on next hops asked of the local family are answered for the instance by
	// vpls_nhrequest. This replaces whatever procedures the family was created with.
	iff->iff_procs = &vpls_null_procs;
	for (const perm_nh &p : VPLS_PERM_NHS) {
		struct rnh_t **slot = rtb_perm_nh_slot(rtb, p.slot);
		if (*slot != nullptr)
			continue;
		if ((*slot = perm_nh_alloc(rtb, iff, p)) == nullptr) {
			rt_table_delete_all_perm_nh(rtb);
			return ENOMEM;
		}
		(*slot)->rnh_rtb_index = rtb->rtb_id;
		if (rtb->rtb_id == 1)
			(*slot)->rnh_flags |= 0x1;
	}
	// Only 0 and 1 are valid: 0 sends frames that match no route to the discard next hop in slot
	// 3, 1 to the reject one in slot 5. Slots filled earlier are released again on a bad value, so
	// a failed set-up leaves none behind.
	if (nh_type > 1) {
		rt_table_delete_all_perm_nh(rtb);
		return EINVAL;
	}
	struct rnh_t *nh = *rtb_perm_nh_slot(rtb, nh_type == 0 ? 3 : 5);
	// The default route has prefix length 0 and no key, so it matches what nothing longer does. It
	// must exist before rn_init, which builds the tree around it; if rn_init fails the route is
	// still ours to free.
	struct rtentry *def = rt_alloc(0, nullptr, RTT_PERM, 0, rt_flags | VPLS_DEFAULT_RT_FLAGS, nh, nullptr);
	if (def == nullptr || rn_init(rtb, rtb->rtb_id == 0 ? 1 : 0, def) != 0) {
		if (def != nullptr)
			rt_free(def);
		rt_table_delete_all_perm_nh(rtb);
		return ENOMEM;
	}
	return 0;
}

// The default bridge domain goes with its instance (once its bindings
// have gone).
void default_bd_delete(struct vpls_rtb_aux *a)
{
	if (a->rtb_vpls_default_bd == VPLS_BD_NONE)
		return;
	(void)bd_delete_index(a->rtb_vpls_default_bd);
	a->rtb_vpls_default_bd = VPLS_BD_NONE;
}

int vpls_rttable_op(struct rtb *rtb, int op, uint8_t rt_flags, uint8_t nh_type)
{
	// An add with the record already in place is a repeat and succeeds. The order matters: the
	// procedures and the tree, with the local family's set-up, come before the record, whose
	// creation makes the bridge domain and mesh groups.
	if (op == IF_OP_ADD) {
		if (rtb->rtb_af_data != nullptr)
			return 0;
		rtb->rtb_procs = &vpls_route_procs;
		if (int e = table_tree_init(rtb, rt_flags, nh_type))
			return e;
		return vpls_rtb_aux_op(rtb, VPLS_AUX_ADD);
	}
	if (op == IF_OP_DELETE) {
		// ENOENT is no failure here, because an earlier delete may have freed the record and then
		// returned EBUSY over remaining routes; the later call only has the route and reference
		// test left to pass.
		int e = vpls_rtb_aux_op(rtb, VPLS_AUX_DELETE);
		if (e != 0 && e != ENOENT)
			return e;
		// routes left besides the default one, or holders, keep the table
		// (marked deleted) until the last goes
		return rtb->rtb_routes != 1 || rtb->rtb_refcnt != 0 ? EBUSY : 0;
	}
	if (op == 7)
		return delete_learnt_routes(rtb, op);
	return op == IF_OP_CHANGE ? 0 : EOPNOTSUPP;
}

void vpls_init(void *)
{
	// Each registration tests whether it was done before: the family's table operations by their
	// slot, the record tree by its key length, which is 0 until it is initialised. The tree and
	// the family table are ready before the token, learning and media parts start.
	if (rt_table_ops[AF_VPLS].alloc == nullptr)
		rt_table_register(AF_VPLS, rt_table_alloc, vpls_rttable_op, nullptr, nullptr);
	(void)aux_table();
	if (vpls_rtb_aux_root.key_bytes == 0)
		patricia_root_init(&vpls_rtb_aux_root, false, 4, 0);
	vpls_token_init();
	vpls_learn_init();
	vpls_flood_init();
	vpls_media_init();
	if (rts_rtregister(0, vpls_route_watcher, nullptr) == 0)
		log(LOG_CRIT, "%s(): couldn't register route callback", "vpls_rtb_aux_init");
}

} // namespace

struct patroot vpls_rtb_aux_root;

void vpls_iff_aux_init(void)
{
	if (vpls_iff_aux_table != nullptr)
		return;
	struct itable_params p = { 1, 0, 0, 1, 0 };
	vpls_iff_aux_table = itable32_create(&p);
	if (vpls_iff_aux_table == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "vpls_iff_aux_table != NULL", __FILE__, __LINE__);
}

namespace {

// The record out of the root and its table, and freed.
void rtb_aux_unlink(struct rtb *rtb, struct vpls_rtb_aux *a)
{
	// A record that is not in the tree means the tree and the tables disagree, which is fatal. The
	// table's pointer is cleared before the memory goes, so that vpls_rtb_aux_of answers null
	// afterwards.
	if (!patricia_delete(&vpls_rtb_aux_root, &a->vpls_rtb_aux_patnode))
		panic("Assertion %s (file %s, line %d) failed!",
		    "patricia_delete(vpls_rtb_aux_root, &vpls_aux->vpls_rtb_aux_patnode)", __FILE__, __LINE__);
	rtb->rtb_af_data = nullptr;
	free(a, M_VPLS_AUX);
}

} // namespace

int vpls_rtb_aux_op(struct rtb *rtb, int op)
{
	if (rtb == nullptr || rtb->rtb_af != AF_VPLS)
		return EINVAL;
	if (op == VPLS_AUX_ADD) {
		if (rtb->rtb_af_data != nullptr)
			return EEXIST;
		auto *a = static_cast<struct vpls_rtb_aux *>(
		    malloc(sizeof(struct vpls_rtb_aux), M_VPLS_AUX, M_NOWAIT | M_ZERO));
		if (a == nullptr)
			return ENOMEM;
		a->vpls_rtb = rtb;
		// With the zeroed second byte this gives {50, 0, id high, id low}: table 258 has the key
		// 50, 0, 1, 2. Big-endian bytes make the tree's order the numeric order of ids, which
		// vpls_get_rtb_aux_least and vpls_get_rtb_aux_next depend on.
		a->vpls_rtb_aux_key[0] = AF_VPLS;
		be16enc(&a->vpls_rtb_aux_key[2], rtb->rtb_id);
		strlcpy(a->vpls_rtb_aux_name, rtb->rtb_name, sizeof(a->vpls_rtb_aux_name));
		// An empty list has its tail pointer on its own head, so the first append needs no special
		// case.
		a->rtb_vpls_ifl_lastp = &a->rtb_vpls_ifl_list;
		a->vpls_rtb_aux_max_learnt = vpls_max_l2addr_learnt_per_table;
		a->rtb_vpls_vtag[0] = a->rtb_vpls_vtag[1] = 4095;
		a->rtb_vpls_pbbn_id = 255;
		a->rtb_vpls_pbb_peer = -1;
		// Whether the platform has registered a bridge-domain vector by now decides hardware
		// learning for this instance. Later code asks the flag and not the vector, for instance
		// when a port needs a token.
		if (vpls_hw_vectors.vhw_bd_alloc != nullptr)
			a->rtb_vpls_flags |= RTB_VPLS_HW_LEARNING;
		// What the table's options say of the instance, fixed at its creation.
		static const struct {
			uint32_t option, flag;
		} from_options[] = { { RTB_OPT_NO_DEFAULT_BD, RTB_VPLS_NO_DEFAULT_BD },
			{ RTB_OPT_ALL_CES_FLAGGED, RTB_VPLS_ALL_CES_FLAGGED }, { RTB_OPT_0X800, RTB_VPLS_OPT_0X800 } };
		for (const auto &o : from_options)
			if (rtb->rtb_options & o.option)
				a->rtb_vpls_flags |= o.flag;
		vpls_rtb_learn_init(a);
		patricia_node_init_length(&a->vpls_rtb_aux_patnode, sizeof(a->vpls_rtb_aux_key));
		if (!patricia_add(&vpls_rtb_aux_root, &a->vpls_rtb_aux_patnode))
			panic("Assertion %s (file %s, line %d) failed!",
			    "patricia_add(vpls_rtb_aux_root, &vpls_aux->vpls_rtb_aux_patnode)", __FILE__, __LINE__);
		// The table must point to the record before the next steps, since vpls_alloc_default_bd
		// finds it through the table and returns ENOENT otherwise. The index is set to none first
		// for the same reason: the allocation takes it as the wanted index, and the zero from
		// malloc would be a request for index 0.
		rtb->rtb_af_data = a;
		a->rtb_vpls_default_bd = VPLS_BD_NONE;
		// A replica takes the master's index with the table's attributes.
		if (!(a->rtb_vpls_flags & RTB_VPLS_NO_DEFAULT_BD) && !if_platform()->is_rep) {
			if (int e = vpls_alloc_default_bd(rtb)) {
				rtb_aux_unlink(rtb, a);
				return e;
			}
		}
		// Mesh groups come last, so a failure here undoes the bridge domain and then the record.
		// On a replica there is no domain yet and default_bd_delete returns at once.
		if (int e = mesh_group_init(rtb)) {
			default_bd_delete(a);
			rtb_aux_unlink(rtb, a);
			return e;
		}
		return 0;
	}
	if (op != VPLS_AUX_DELETE)
		return EINVAL;
	auto *a = static_cast<struct vpls_rtb_aux *>(rtb->rtb_af_data);
	if (a == nullptr)
		return ENOENT;
	// Learnt MACs go first, while the mesh groups and the default domain still exist. EBUSY from
	// the mesh-group check leaves the record in place, and the delete is asked again later.
	vpls_rtb_learn_free(a);
	if (a->mesh_ready) {
		(void)mesh_group_delete_default(rtb);
		// groups with members keep the instance until the last leaves
		if (a->rtb_vpls_mesh_root.root != nullptr)
			return EBUSY;
		mesh_group_table_destroy(rtb);
	}
	if (a->rtb_vpls_pbb_peer != -1 && pbb_peer_release(rtb, a->rtb_vpls_pbb_peer) != 0)
		return ENOMEM;
	a->rtb_vpls_pbb_peer = -1;
	// The domain can go now that the mesh groups are gone. Families still on the list are then
	// unhooked below, because their back pointers lead into the record about to be freed.
	default_bd_delete(a);
	// families left behind keep no links into the record
	for (struct vpls_iff_aux *f = a->rtb_vpls_ifl_list, *next; f != nullptr; f = next) {
		next = f->viff_rtb_next;
		f->viff_rtb_next = nullptr;
		f->viff_rtb_prevp = nullptr;
	}
	rtb_aux_unlink(rtb, a);
	return 0;
}

int vpls_alloc_default_bd(struct rtb *rtb)
{
	struct vpls_rtb_aux *a = vpls_rtb_aux_of(rtb);
	if (a == nullptr)
		return ENOENT;
	char name[BD_NAME_LEN];
	// Table 7 gets "VPLS_DEFAULT_BRIDGE_DOMAIN+7"; the id keeps the names of different instances
	// apart.
	snprintf(name, sizeof(name), "%s+%d", "VPLS_DEFAULT_BRIDGE_DOMAIN", (int)rtb->rtb_id);
	struct bd_params p;
	memset(&p, 0, sizeof(p));
	p.bd_vtag.bv_outer = 0x8000;       // no VLAN
	p.bd_vxlan_vni = 0xffffff;         // no VNI
	p.bd_vxlan_underlay_rtb_id = 0xffff;
	p.bd_implicit = true;
	struct bridge_domain *bd = nullptr;
	// On a master the record names no index and any free one is taken; on a replica
	// set_default_bd_index has stored the master's, and that one is asked for. The index and the
	// token that came out are written back only on success.
	int e = bd_alloc_index(a->rtb_vpls_default_bd, name, rtb->rtb_id, &p, &bd);
	if (e != 0 || bd == nullptr) {
		log(LOG_ERR, "Allocation of default BD index failed with error %d for RTB %s\n", e, rtb->rtb_name);
		return e != 0 ? e : ENOMEM;
	}
	a->rtb_vpls_default_bd = bd->bd_index;
	a->rtb_vpls_mlp_token = bd->bd_mlp_token;
	return 0;
}

void vpls_rtb_msg_attr_add(struct rtb *rtb, uint32_t *max_learnt, uint16_t *seq, uint16_t *max_mesh_group,
    uint16_t *default_bd, uint16_t *pbb_peer, uint8_t *pbbn_id)
{
	*max_learnt = 0;
	*seq = 0;
	// For a table without a record only the first two values and this one are written. The
	// mesh-group limit, the PBB peer and the PBBN id keep what the caller had in them, so a caller
	// that sends them must set them beforehand.
	if (default_bd != nullptr)
		*default_bd = VPLS_BD_NONE;
	const struct vpls_rtb_aux *a = vpls_rtb_aux_of(rtb);
	if (a == nullptr)
		return;
	*max_learnt = (uint32_t)a->vpls_rtb_aux_max_learnt;
	*seq = a->vpls_rtb_aux_seq;
	if (max_mesh_group != nullptr)
		*max_mesh_group = a->rtb_vpls_max_mesh_group_index;
	if (default_bd != nullptr)
		*default_bd = a->rtb_vpls_default_bd;
	// No peer is -1 in the record and goes out as 0xffff.
	if (pbb_peer != nullptr)
		*pbb_peer = (uint16_t)a->rtb_vpls_pbb_peer;
	if (pbbn_id != nullptr)
		*pbbn_id = a->rtb_vpls_pbbn_id;
}

void vpls_rtb_msg_vxlan_attr_add(struct rtb *rtb, struct rt_msg_table_vxlan *m)
{
	const struct vpls_rtb_aux *a = vpls_rtb_aux_of(rtb);
	// Returning here, or at the two logged errors below, leaves the message as the caller prepared
	// it; no field is written until the domain has been found.
	if (a == nullptr || (a->rtb_vpls_flags & RTB_VPLS_NO_DEFAULT_BD))
		return;
	const char *fn = "vpls_rtb_msg_vxlan_attr_add";
	if (a->rtb_vpls_default_bd == VPLS_BD_NONE) {
		log(LOG_ERR, "%s: Default BD for RTB %s does not exist for vxlan\n", fn, rtb->rtb_name);
		return;
	}
	const struct bridge_domain *bd = bd_lookup_index(a->rtb_vpls_default_bd);
	if (bd == nullptr) {
		log(LOG_ERR, "%s: Default BD lookup for RTB %s bd_index %d failed for vxlan\n", fn, rtb->rtb_name,
		    (int)a->rtb_vpls_default_bd);
		return;
	}
	// Multi-byte numbers go out big-endian, while the two addresses are copied as bytes, four
	// each, matching the fixed lengths written after them.
	be32enc(m->vni, bd->bd_vxlan_vni);
	be32enc(m->l3_rtt, bd->bd_vxlan_underlay_rtb_id);
	m->encap_vlan = bd->bd_vxlan_vlan_insertion;
	m->decap_accept_vlan = bd->bd_vxlan_option;
	be32enc(m->aging_timer, bd->bd_vxlan_param);
	memcpy(m->mc_group, bd->bd_vxlan_addr1, 4);
	memcpy(m->svtep, bd->bd_vxlan_addr2, 4);
	be32enc(m->mc_group_len, 4);
	be32enc(m->svtep_len, 4);
	be16enc(m->udp_port, bd->bd_vxlan_udp_port);
}

SYSINIT(vpls_aux, SI_SUB_PROTO_DOMAIN, SI_ORDER_MIDDLE, vpls_init, nullptr);

struct vpls_rtb_aux *vpls_rtb_aux_of(struct rtb *rtb)
{
	if (rtb == nullptr || rtb->rtb_af != AF_VPLS)
		return nullptr;
	return static_cast<struct vpls_rtb_aux *>(rtb->rtb_af_data);
}

namespace {

struct vpls_rtb_aux *aux_of_node(struct patnode *n)
{
	// The tree hands back the node embedded in the record; subtracting the node's offset gives the
	// record. Null is kept as null, so the results of a failed search or the end of a walk pass
	// straight through.
	return n != nullptr ? reinterpret_cast<struct vpls_rtb_aux *>(reinterpret_cast<uint8_t *>(n) -
		   offsetof(struct vpls_rtb_aux, vpls_rtb_aux_patnode))
			    : nullptr;
}

} // namespace

struct vpls_rtb_aux *get_vpls_rtb_aux(uint16_t table_id)
{
	uint8_t key[4] = { AF_VPLS, 0, 0, 0 };
	be16enc(&key[2], table_id);
	// A key length of 0 means the tree has not been set up, and then there is nothing to find. The
	// same test guards the walk's start.
	return vpls_rtb_aux_root.key_bytes != 0 ? aux_of_node(patricia_get(&vpls_rtb_aux_root, sizeof(key), key)) : nullptr;
}

struct vpls_rtb_aux *vpls_get_rtb_aux_least(void)
{
	return vpls_rtb_aux_root.key_bytes != 0 ? aux_of_node(patricia_find_next(&vpls_rtb_aux_root, nullptr)) : nullptr;
}

struct vpls_rtb_aux *vpls_get_rtb_aux_next(struct vpls_rtb_aux *aux)
{
	// The search continues from the node of aux, so aux must still be in the tree: a walker that
	// deletes instances has to fetch the next one first.
	return aux != nullptr ? aux_of_node(patricia_find_next(&vpls_rtb_aux_root, &aux->vpls_rtb_aux_patnode)) : nullptr;
}

int vpls_is_ve_ifl_up(const struct ifl_t *ifl, int *up)
{
	*up = 0;
	struct vpls_iff_aux *aux = ifl != nullptr ? vpls_iff_aux_lookup(ifl->ifl_index) : nullptr;
	// A unit can have a record and still not qualify: its VPLS family must exist and face a
	// pseudowire. *up is already 0 at this point, so a caller that ignores the error reads the
	// unit as down.
	if (aux == nullptr || iff_find(const_cast<struct ifl_t *>(ifl), AF_VPLS) == nullptr || aux->viff_not_ve)
		return ENOENT;
	struct rnh_t *nh = nullptr;
	*up = vpls_iff_get_interface_nh(aux, &nh, nullptr) == 0 && nh != nullptr ? 1 : 0;
	return 0;
}

struct vpls_iff_aux *vpls_iff_aux_lookup(uint32_t ifl_index)
{
	// Index 0 is no unit, and vpls_iff_aux_op refuses it for the same reason, so it never reaches
	// the table.
	if (vpls_iff_aux_table == nullptr || ifl_index == 0)
		return nullptr;
	return static_cast<struct vpls_iff_aux *>(itable32_lookup(vpls_iff_aux_table, &ifl_index));
}

struct iff_t *vpls_iff_of_index(uint32_t ifl_index)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	return ifl ? iff_find(ifl, AF_VPLS) : nullptr;
}

int vpls_iff_aux_table_walk(int (*fn)(struct vpls_iff_aux *, void *), void *arg)
{
	if (vpls_iff_aux_table == nullptr)
		return 0;
	uint32_t prev = 0, at = 0;
	// the next record is fetched before fn runs: fn may free the one it gets
	void *e = itable32_getnext(vpls_iff_aux_table, &prev, &at, ITABLE_MASK_ALL);
	// Because the successor is already in hand when fn runs, fn may free its own record but must
	// not free another one, which could be that successor. The first non-zero result ends the walk
	// and is returned.
	while (e != nullptr) {
		uint32_t cur = at;
		void *next = itable32_getnext(vpls_iff_aux_table, &cur, &at, ITABLE_MASK_ALL);
		if (int r = fn(static_cast<struct vpls_iff_aux *>(e), arg))
			return r;
		e = next;
	}
	return 0;
}

namespace {

// The VLAN a unit's implicit binding carries: its outer tag, the inner one
// when the outer is 4095, 4095 for an untagged unit.
uint16_t unit_vlan(const struct ifl_t *ifl)
{
	const auto *vt = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
	if (vt == nullptr)
		return 4095;
	// The mask keeps the 12-bit VLAN id and drops the priority bits above it: an outer tag of
	// 0xe00a gives 10. With the outer id 4095 the inner one decides, and 4095 remains when both
	// say so.
	const uint16_t outer = be16dec(vt->outer_vid) & 0xfff;
	return outer != 4095 ? outer : (uint16_t)(be16dec(vt->inner_vid) & 0xfff);
}

// An access family's one binding: to its instance's default bridge domain,
// or, in an instance without one, to the bridge domain its item 224 names.
// A family of such an instance without the item is a trunk family, which
// the daemons bind.
int implicit_binding(struct ifl_t *ifl, struct vpls_iff_aux *a, const struct iff_req *req)
{
	a->viff_def_bd_index = VPLS_BD_NONE;
	struct rtb *rtb = rt_table_get(AF_VPLS, a->viff_iff->iff_rtbid);
	struct vpls_rtb_aux *ra = vpls_rtb_aux_of(rtb);
	// Without an instance record there is nothing to bind to, and the family is accepted unbound.
	// The index field was set to none above, so it does not read as domain 0.
	if (ra == nullptr)
		return 0;
	uint16_t index = VPLS_BD_NONE;
	if (!(ra->rtb_vpls_flags & RTB_VPLS_NO_DEFAULT_BD)) {
		index = ra->rtb_vpls_default_bd;
	} else {
		// The loop does not stop at a match, so with several such items the last one counts.
		// Without one the family is left for the daemons to bind, which is success here.
		for (uint32_t i = 0; req->items != nullptr && i < req->nitems; i++)
			if (req->items[i].type == 224 && req->items[i].data != nullptr &&
			    req->items[i].rec_len >= sizeof(uint16_t))
				memcpy(&index, req->items[i].data, sizeof(uint16_t));
		if (index == VPLS_BD_NONE)
			return 0;
	}
	struct bridge_domain *bd = bd_lookup_index(index);
	if (bd == nullptr)
		return ENOENT;
	// An access family has one binding; a second would overwrite the pointer and lose the first.
	if (a->viff_ifbd != nullptr)
		return EEXIST;
	// Set before ifbd_create_node, which is given this record, and taken back if it fails, so that
	// the record does not claim a binding it lacks.
	a->viff_has_default_bd = true;
	a->viff_def_bd_index = index;
	struct ifbdparms p;
	ifbdparms_set_default_values(&p, sizeof(p));
	ifbd_default_key_create(&p.ifbdp_key, ifl->ifl_index, index);
	// A replica asks for the master's token, which vpls_ether_iffconfig has copied from item 406
	// into the record by now. On a master the field is only written, after the node has been made.
	p.ifbdp_vlan_id = unit_vlan(ifl);
	if (if_platform()->is_rep)
		p.ifbdp_hw_token = a->viff_implicit_ifbd_token;
	ifbd_t *b = nullptr;
	int e = ifbd_create_node(a, &p, bd, &b, 0);
	if (e == 0 && b == nullptr)
		e = EEXIST;
	if (e != 0) {
		a->viff_has_default_bd = false;
		a->viff_def_bd_index = VPLS_BD_NONE;
		return e;
	}
	a->viff_implicit_ifbd_token = b->ifbd_hw_token;
	return 0;
}

} // namespace

void vpls_iff_aux_delete_common_data(struct iff_t *iff)
{
	struct vpls_iff_aux *a = iff != nullptr && iff->iff_ifl != nullptr ? vpls_iff_aux_lookup(iff->iff_ifl->ifl_index)
									   : nullptr;
	// Takes apart in an order that keeps each step's needs alive: the family leaves the instance's
	// list, then its token route goes, then the learnt MACs, and the bindings last. The MACs are
	// handled even when the record is missing, as they are found by family.
	if (a != nullptr) {
		vpls_iff_aux_rtb_list_update(a, VPLS_AUX_DELETE);
		(void)vpls_if_aux_token_ucast_rt_op(iff, 3);
	}
	if (iff != nullptr)
		(void)vpls_learn_iff_delete(iff);
	if (a != nullptr)
		ifbd_flush_tree(a);
}

int vpls_iff_aux_op(struct iff_t *iff, int op, uint32_t ifl_index, uint8_t not_ve)
{
	if (op != VPLS_AUX_ADD && op != VPLS_AUX_EXISTS && op != VPLS_AUX_DELETE)
		return EOPNOTSUPP;
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl_index == 0) {
		if (vpls_debug)
			log(LOG_DEBUG, "%s: Invalid ifl index 0 for %s.%d, op=%d\n", "vpls_iff_aux_op",
			    ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "---",
			    ifl != nullptr ? (int)ifl->ifl_subunit : 0, op);
		return EINVAL;
	}
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(ifl_index);
	if (op == VPLS_AUX_EXISTS)
		return a != nullptr ? 0 : ENOENT;
	if (op == VPLS_AUX_ADD) {
		if (a != nullptr)
			return EEXIST;
		a = static_cast<struct vpls_iff_aux *>(malloc(sizeof(struct vpls_iff_aux), M_VPLS_AUX, M_NOWAIT | M_ZERO));
		if (a == nullptr)
			return ENOMEM;
		// The record is zeroed, so the fields set here are those whose empty value is not 0: the
		// list's tail points to its head, and the mesh group is 0xffff because 0 would name a
		// group.
		a->viff_ifl_index = ifl_index;
		a->viff_iff = iff;
		a->viff_learnt_lastp = &a->viff_learnt_first;
		a->viff_mesh_group_index = VPLS_MESH_GROUP_NONE;
		a->viff_not_ve = not_ve;
		if (itable32_insert(aux_table(), a, &a->viff_ifl_index) != 0) {
			free(a, M_VPLS_AUX);
			return ENOMEM;
		}
		return 0;
	}
	if (a == nullptr) {
		log(LOG_ERR, "%s: Cannot find aux entry for %s.%d to delete\n", "vpls_iff_aux_op",
		    ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "---",
		    ifl != nullptr ? (int)ifl->ifl_subunit : 0);
		return ENOENT;
	}
	// An error from leaving the mesh group is remembered and returned, but the record is torn down
	// regardless. A caller that gets an error must therefore not assume that the record is still
	// there.
	int err = 0;
	if (a->viff_mesh_group_index != VPLS_MESH_GROUP_NONE)
		err = mesh_group_del_iff(a, iff, ifl_index);
	if (a->viff_flags & VIFF_HAS_TOKEN)
		vpls_token_free(a->viff_token);
	// entries a replica keeps (the master's deletes are to come) must not
	// point into the record
	for (struct vpls_learnt_addr *le = a->viff_learnt_first, *next; le != nullptr; le = next) {
		// A null le_prevp marks an entry as off the list, and vpls_iff_learnt_addr_free returns
		// early on it, so an entry that outlives the record can still be freed without touching
		// freed memory.
		next = le->le_next;
		le->le_next = nullptr;
		le->le_prevp = nullptr;
	}
	(void)vpls_iff_set_interface_nh(a, nullptr, 0);
	if (a->viff_vtep_venh != nullptr) {
		rnh_ref_drop(a->viff_vtep_venh);
		a->viff_vtep_venh = nullptr;
	}
	vpls_iff_aux_free_tlv_data(a);
	vpls_iff_aux_rtb_list_update(a, VPLS_AUX_DELETE);
	// The record leaves the table before it is freed, because the key is read from inside it. The
	// next hops held for the pseudowire and the tunnel endpoint have been let go by now.
	itable32_remove(vpls_iff_aux_table, &a->viff_ifl_index);
	free(a, M_VPLS_AUX);
	return err;
}

int vpls_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IF_OP_DELETE || iff == nullptr || b == nullptr)
		return 0;
	struct ifl_t *ifl = iff->iff_ifl;
	struct vpls_iff_aux *a = ifl != nullptr ? vpls_iff_aux_lookup(ifl->ifl_index) : nullptr;
	if (a == nullptr) {
		if (vpls_debug)
			log(LOG_DEBUG, "%s: No iff aux data for iff %s.%d\n", "vpls_ether_iffinfo",
			    ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "---",
			    ifl != nullptr ? (int)ifl->ifl_subunit : 0);
		return 0;
	}
	// the family's own next hop, so that a replica numbers it alike
	if ((a->viff_not_ve || (iff->iff_flags & VPLS_IFF_VE)) && iff->iff_nh != nullptr && b->kind == IFF_INFO_ITEMS) {
		struct if_obj_entry e = { IF_OBJ_NH, VPLS_IFF_NH_SLOT, iff->iff_nh->rnh_index };
		(void)if_obj_index_item(b, &e, 1);
	}
	if (int e = vpls_iff_get_tlvs(op, iff, b))
		return e;
	// the master's child map of a next hop over a bundle, for an instance
	// whose engines learn
	struct vpls_rtb_aux *ra = get_vpls_rtb_aux(iff->iff_rtbid);
	// Only a master adds the map, and only for a next hop that has children on an instance with
	// hardware learning. The receiving side takes it in vpls_slot_nhrequest, before it makes its
	// own next hop.
	if (!rnh_is_replicated() && iff->iff_nh != nullptr && (iff->iff_nh->rnh_flags & RNHF_CONT_CHILDREN) &&
	    b->kind == IFF_INFO_ITEMS && ra != nullptr && (ra->rtb_vpls_flags & RTB_VPLS_HW_LEARNING))
		return rnh_cont_append_cnh_tlv(iff->iff_nh, b);
	return 0;
}

int vpls_lt_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IF_OP_DELETE || iff == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	struct ifl_t *ifl = iff->iff_ifl;
	if (vpls_debug)
		log(LOG_DEBUG, "%s: iff %s.%u vp_lt_known_ucast_rnh->rnh_index %u", "vpls_lt_iffinfo",
		    ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "---",
		    ifl != nullptr ? (unsigned)ifl->ifl_subunit : 0u, iff->iff_nh != nullptr ? iff->iff_nh->rnh_index : 0u);
	// with learning in the kernel the daemon learns the peer unit's address
	// from the family
	const uint8_t *mac = vpls_user_learning_on && ifl != nullptr ? lt_vpls_get_peer_mac_addr(ifl) : nullptr;
	if (mac == nullptr)
		return 0;
	struct rts_msg_info_rec *it = b->add(b->ctx, VPLS_LT_INFO_PEER_MAC);
	if (it == nullptr)
		return ENOMEM;
	memcpy(it->u.ifftlv_mac_addr.mac_addr, mac, sizeof(it->u.ifftlv_mac_addr.mac_addr));
	return 0;
}

int vpls_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req,
    struct iff_t **out)
{
	switch (op) {
	case IF_OP_ADD: {
		if (ifl == nullptr || req == nullptr)
			return EINVAL;
		// Tested before anything is allocated: one unit index has one record, so a second VPLS
		// family on the unit is refused with nothing to undo.
		if (vpls_iff_aux_lookup(ifl->ifl_index) != nullptr)
			return EEXIST;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &vpls_ether_procs;
		f->iff_flags = req->iff_flags;
		f->iff_af = AF_VPLS;
		f->iff_mtu = req->mtu;
		f->iff_rtbid = req->rtbid;
		// The last argument becomes viff_not_ve and is the inverse of the request's flag:
		// vpls_lsi_iffconfig sets the flag and its families get 0, while vpls_family_add sends
		// zero flags and gets 1.
		if (int e = vpls_iff_aux_op(f, VPLS_AUX_ADD, ifl->ifl_index, !(req->iff_flags & VPLS_IFF_VE))) {
			free(f, M_IFFAMILY);
			return e;
		}
		struct vpls_iff_aux *a = vpls_iff_aux_lookup(ifl->ifl_index);
		// Up to this point a failure is undone by hand, record first and then the family. Once the
		// family is attached, later failures run the whole delete operation instead.
		if (int e = iff_attach(ifl, f)) {
			(void)vpls_iff_aux_op(f, VPLS_AUX_DELETE, ifl->ifl_index, 0);
			free(f, M_IFFAMILY);
			return e;
		}
		// an instance that learns in hardware numbers its ports
		struct vpls_rtb_aux *ra = get_vpls_rtb_aux(f->iff_rtbid);
		// A failed token allocation does not refuse the family; it stays without VIFF_HAS_TOKEN,
		// and the record's delete then has no token to give back.
		if (ra != nullptr && (ra->rtb_vpls_flags & RTB_VPLS_HW_LEARNING)) {
			uint32_t t = 0;
			if (vpls_token_alloc(&t, a, 0, VPLS_TOKEN_CLASS_UCAST) == 0) {
				a->viff_token = t;
				a->viff_flags |= VIFF_HAS_TOKEN;
			}
		}
		// Must run before implicit_binding, which uses the token on a replica.
		for (uint32_t i = 0; req->items != nullptr && i < req->nitems; i++)
			if (req->items[i].type == 406 && req->items[i].rec_len >= sizeof(uint32_t))
				memcpy(&a->viff_implicit_ifbd_token, req->items[i].data, sizeof(uint32_t));
		// the port's spanning-tree index first: the binding inherits it
		int e = vpls_iff_stp_attach(f, a, ifl->ifl_dev);
		if (e != 0 && vpls_debug)
			log(LOG_DEBUG, "%s:Cannot add aux iff entry for ifl=%s.%d idx %u err = %d\n",
			    "vpls_iff_aux_add_common_data", ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "",
			    (int)ifl->ifl_subunit, ifl->ifl_index, e);
		// an access family's one binding; a refused one refuses the family
		if (e == 0)
			e = implicit_binding(ifl, a, req);
		// the daemon's settings of the port; a refused one refuses the family
		int changed = 0;
		if (e == 0)
			e = vpls_set_iff_tlv_info(f, req->items, req->nitems, &changed);
		// an active port of an instance learning in hardware is reached by its token
		if (e == 0 && a->viff_status_down == 0) {
			// The family joins the active list first and then gets its token route. This follows
			// the settings above, because they may have marked the family down, in which case
			// neither happens.
			vpls_iff_aux_rtb_list_update(a, VPLS_AUX_ADD);
			e = vpls_if_aux_token_ucast_rt_op(f, 1);
		}
		if (e != 0) {
			// The delete writes its out pointer, so it gets a local one and the caller's stays
			// untouched on failure. By now f has been freed, and only the error is returned.
			struct iff_t *gone = nullptr;
			(void)vpls_ether_iffconfig(ifl, f, IF_OP_DELETE, nullptr, &gone);
			return e;
		}
		*out = f;
		return 0;
	}
	case IF_OP_CHANGE: {
		if (iff == nullptr || req == nullptr)
			return EINVAL;
		// a replica takes the master's whole pseudowire list with each change
		struct vpls_iff_aux *ta = iff->iff_ifl != nullptr ? vpls_iff_aux_lookup(iff->iff_ifl->ifl_index) : nullptr;
		if (ta != nullptr && if_platform()->is_rep)
			iff_topo_patricia_tree_delete(&ta->viff_topology);
		int changed = 0;
		int e = vpls_iff_aux_change_common_data(iff, req, &changed);
		// Reported before the error is looked at: some settings may have been applied before a
		// later one was refused, and those changes still have to reach the readers.
		if (changed)
			iff_change(iff);
		if (e != 0)
			return e;
		*out = iff;
		return 0;
	}
	case IF_OP_DELETE: {
		if (iff == nullptr || iff->iff_af != AF_VPLS || iff->iff_ifl == nullptr)
			return EINVAL;
		// The index is read while the family is still attached to its unit. Then the contents go
		// before the record, the record before the family's own next hop, and the family's memory
		// last.
		uint32_t idx = iff->iff_ifl->ifl_index;
		vpls_iff_aux_delete_common_data(iff);
		if (vpls_iff_aux_lookup(idx) != nullptr)
			(void)vpls_iff_aux_op(iff, VPLS_AUX_DELETE, idx, 0);
		rnh_iff_own_nh_release(iff);
		iff_remove(iff);
		iff_detach(iff);
		free(iff, M_IFFAMILY);
		*out = nullptr;
		return 0;
	}
	default:
		*out = iff;
		return 0;
	}
}

int vpls_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req,
    struct iff_t **out)
{
	if (op != IF_OP_ADD)
		return vpls_ether_iffconfig(ifl, iff, op, req, out);
	// Table 0 is refused and the instance must exist already; a missing one is counted in
	// vs_no_rtb_aux. An Ethernet family, by contrast, is accepted without its instance and simply
	// stays unbound.
	if (req == nullptr || req->rtbid == 0)
		return EINVAL;
	if (get_vpls_rtb_aux(req->rtbid) == nullptr) {
		vpls_stat.c[vs_no_rtb_aux]++;
		return ENOENT;
	}
	// The flag is set in a copy, since the request belongs to the caller and is const.
	struct iff_req r = *req;
	r.iff_flags |= VPLS_IFF_VE;
	return vpls_ether_iffconfig(ifl, iff, op, &r, out);
}

int vpls_family_add(struct ifl_t *ifl, uint16_t rtbid, struct iff_t **out)
{
	struct iff_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.rtbid = rtbid;
	return vpls_ether_iffconfig(ifl, nullptr, IF_OP_ADD, &r, out);
}

int vpls_iff_nhrequest(struct iff_t *iff, struct rnh_t **out, uint16_t *out_flags)
{
	*out = nullptr;
	if (out_flags)
		*out_flags = 0;
	if (iff == nullptr || iff->iff_af != AF_VPLS)
		return EINVAL;
	struct vpls_iff_aux *a = iff->iff_ifl != nullptr ? vpls_iff_aux_lookup(iff->iff_ifl->ifl_index) : nullptr;
	// The pseudowire's next hop wins over the family's own. The pointer returned is the one the
	// record holds and no reference is added, so a caller that keeps it must take its own.
	if (a != nullptr && a->viff_intf_nh != nullptr) {
		*out = a->viff_intf_nh;
		if (out_flags)
			*out_flags = (a->viff_intf_nh_flags & 0x10) ? 0x10 : 0;
		return 0;
	}
	// a label-switched unit sends only where its pseudowire goes
	if (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev == get_lsi_ifd() && !if_platform()->is_rep) {
		vpls_stat.c[vs_nh_noent]++;
		return ENOENT;
	}
	if (iff->iff_nh != nullptr) {
		*out = iff->iff_nh;
		return 0;
	}
	// A replica's public next hops carry the master's indexes: it makes
	// none of its own (the next hop arrives with the master's state).
	if (if_platform()->is_rep)
		return ENOENT;
	// Reached when the family has no next hop yet on a master. The procedure depends on the kind
	// of port; for a logical tunnel the unit index with zero flags selects the known-unicast next
	// hop.
	iff_proc_t p = iff->iff_procs != nullptr ? iff->iff_procs->slot[IFFP_NHREQUEST] : nullptr;
	if (p == nullptr)
		return EOPNOTSUPP;
	struct rt_iff_nhreq_args r = { rt_table_get(AF_VPLS, iff->iff_rtbid), RNH_UNICAST, 0, 0, nullptr, 0,
		iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0, 0, nullptr, nullptr, out };
	return p(iff, &r, 0);
}

int vpls_slot_nhrequest(struct iff_t *iff, struct rnh_t **slot, uint16_t nh_flags, uint32_t index,
    const uint8_t *tag, struct rnh_t **out, rnh_output_t plain, rnh_output_t tagged)
{
	// The output function doubles as the mark of tagged or plain. An existing next hop is reused
	// when that agrees and, for a tagged request, the tag is the same too.
	rnh_output_t output = tag != nullptr ? tagged : plain;
	if (struct rnh_t *old = *slot) {
		if (old->rnh_output == output && (tag == nullptr || rnh_compare_tag(old, tag) == 0)) {
			*out = old;
			return 0;
		}
		*slot = nullptr;
		// The slot is emptied before the old next hop is detached and dropped, so nothing finds it
		// there on its way out. If making the new one fails, the slot stays empty and the next
		// request starts afresh.
		rnh_detach(old);
		rnh_ref_drop(old);
	}
	// the master's index rides on the request being replayed
	if (index == 0) {
		// A master takes whatever index the current request carries. A replica does so only with
		// no request block of another type in force: the block must be there and have type 2.
		struct rnh_rtcb *cb = rnh_addi_current();
		if (!rnh_is_replicated() || (cb != nullptr && cb->rtcb_type == 2))
			rnh_addi_get_nhindex(nullptr, &index);
	}
	// A hardware-learning instance's next hop on a container unit takes
	// the master's child map before the next hop is made.
	struct ifl_t *ifl = iff->iff_ifl;
	struct vpls_rtb_aux *inst = get_vpls_rtb_aux(iff->iff_rtbid);
	if (rnh_is_replicated() && ifl != nullptr && ifl->ifl_dev != nullptr && is_container_ifl(ifl) &&
	    inst != nullptr && (inst->rtb_vpls_flags & RTB_VPLS_HW_LEARNING)) {
		struct rnh_rtcb *cb = rnh_current_rtcb();
		if (int e = rnh_cont_ifa_dest_req(cb != nullptr ? cb->rtcb_info : nullptr, ifl->ifl_index, index))
			return e;
	}
	uint32_t room = 0;
	if (tag != nullptr) {
		uint8_t c = tag[RNH_TAG_COUNTS];
		// The count byte sizes the space behind the fixed part: its low half counts 8-byte pieces,
		// its high half 7-byte ones. A byte of 0x21 gives 8 times 1 plus 7 times 2, so 22 bytes.
		// Without a tag the room is 0.
		room = 8u * (c & 0xf) + 7u * (c >> 4);
	}
	constexpr uint32_t base = sizeof(struct rnh_t) + RNH_TAG_SIZE;
	struct rnh_t *nh = rnh_alloc2_with_tag(base + room, index, rt_iff_scope(iff), 0);
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_output = output;
	nh->rnh_iff = iff;
	nh->rnh_af = AF_VPLS;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_ifl_index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_flags |= (uint16_t)(0x8 | nh_flags);
	if (tag != nullptr && rnh_set_tag(nh, tag, base) != 0) {
		rnh_free(nh);
		return EINVAL;
	}
	// This reference belongs to the slot. The caller gets the same pointer without one of its own,
	// just as when an existing next hop is reused.
	rnh_ref_take(nh);
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return ENOMEM;
	}
	*slot = nh;
	*out = nh;
	// The family's information carries its next hop's index, so a new next hop makes the family
	// changed. The flag lets a family suppress that report.
	if (!(iff->iff_flags & VPLS_IFF_NO_NH_REPORT))
		iff_change(iff);
	// the IRB units of the port's bridge domains count it as a member now
	(void)mnh_report_membership_change_on_parent_ifl(ifl);
	return 0;
}

bool vpls_nh_kind_ok(const struct iff_t *iff, uint8_t type, uint8_t addr_kind)
{
	// Shared by the Ethernet and tunnel requests so that both refuse the same things, before
	// either touches a slot.
	return iff != nullptr && type == RNH_UNICAST && (addr_kind == 0 || addr_kind == 7);
}

int vpls_ether_nhrequest(struct rtb *, struct iff_t *iff, uint8_t type, uint16_t, uint32_t index, uint32_t,
    uint8_t addr_kind, uint16_t *, const uint8_t *tag, struct rnh_t **out)
{
	*out = nullptr;
	if (!vpls_nh_kind_ok(iff, type, addr_kind))
		return EINVAL;
	return vpls_slot_nhrequest(iff, &iff->iff_nh, 0, index, tag, out, vpls_ether_output, vpls_ether_tag_output);
}

int vpls_lt_nhrequest(struct rtb *, struct iff_t *iff, uint8_t type, uint16_t reqflags, uint32_t index,
    uint32_t ifl_index, uint8_t addr_kind, uint16_t *, const uint8_t *tag, struct rnh_t **out)
{
	*out = nullptr;
	if (!vpls_nh_kind_ok(iff, type, addr_kind))
		return EINVAL;
	// the known-unicast next hop is the family's own; the one of requests
	// that name no unit or ask for flooding is the second
	if (ifl_index != 0 && !(reqflags & VPLS_LT_REQ_FLOOD))
		return vpls_slot_nhrequest(iff, &iff->iff_nh, 0, index, tag, out, vpls_ether_output, vpls_ether_tag_output);
	// The extension is made on the first request that needs the second slot, so a tunnel that
	// never floods has none and vpls_lt_release must allow for null.
	if (iff->iff_ext == nullptr &&
	    (iff->iff_ext = malloc(sizeof(struct vpls_lt_ext), M_IFFAMILY, M_NOWAIT | M_ZERO)) == nullptr)
		return ENOMEM;
	auto *x = static_cast<struct vpls_lt_ext *>(iff->iff_ext);
	// The marks apply when the next hop is made. If the slot is already filled, a later request
	// with a different flood flag gets the existing next hop with its first marks: 0x10 for an
	// unknown destination, 0x90 when flooding was asked for.
	const uint16_t marks = (uint16_t)(VPLS_LT_NHF_UNKNOWN | ((reqflags & VPLS_LT_REQ_FLOOD) ? VPLS_LT_NHF_FLOOD : 0));
	return vpls_slot_nhrequest(iff, &x->vp_lt_other_rnh, marks, index, tag, out, vpls_ether_output,
	    vpls_ether_tag_output);
}

void vpls_lt_release(struct iff_t *iff)
{
	rnh_iff_own_nh_release(iff);
	if (auto *x = static_cast<struct vpls_lt_ext *>(iff->iff_ext); x != nullptr && x->vp_lt_other_rnh != nullptr) {
		struct rnh_t *nh = x->vp_lt_other_rnh;
		// Cleared before the reference is dropped, so a repeated release finds nothing to do.
		x->vp_lt_other_rnh = nullptr;
		rnh_detach(nh);
		rnh_ref_drop(nh);
	}
}

bool vpls_iff_mac_learning_enabled(struct vpls_iff_aux *aux) { return aux != nullptr && aux->viff_status_down == 0; }

int vpls_iff_aux_stats_get(struct iff_t *iff, uint32_t out[3])
{
	if (iff == nullptr || iff->iff_af != AF_VPLS || iff->iff_ifl == nullptr)
		return 0;
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(iff->iff_ifl->ifl_index);
	if (aux == nullptr) {
		if (vpls_debug)
			log(LOG_DEBUG, "%s: No iff aux data for iff %s.%d\n", "vpls_iff_aux_stats_get",
			    iff->iff_ifl->ifl_dev != nullptr ? iff->iff_ifl->ifl_dev->ifd_name : "NONE",
			    (int)iff->iff_ifl->ifl_subunit);
		return ENOENT;
	}
	out[0] = aux->viff_max_learn;
	// With user-space learning on, the kernel's own count does not tell the number of addresses,
	// so the daemon's count is reported in its place.
	out[1] = vpls_user_learning_on ? (uint32_t)aux->viff_num_user_learnt : aux->viff_num_learnt;
	out[2] = aux->viff_seq_no;
	return 0;
}

bool vpls_iff_mac_limit_reached(struct vpls_iff_aux *aux)
{
	// The comparison is not just equality, because the limit can be lowered below the number
	// already learnt: 50 learnt under a new limit of 40 must still read as reached.
	return aux != nullptr && aux->viff_max_learn != 0 && aux->viff_num_learnt >= aux->viff_max_learn;
}

uint32_t vpls_iff_learn_l2addr(struct vpls_iff_aux *aux, struct vpls_learnt_addr *le)
{
	le->le_next = nullptr;
	// Appending takes constant time through the tail pointer. le_prevp holds the address of the
	// pointer that leads to this entry, the list head or the previous le_next, so an entry can be
	// unlinked without a search.
	le->le_prevp = aux->viff_learnt_lastp;
	*aux->viff_learnt_lastp = le;
	aux->viff_learnt_lastp = &le->le_next;
	aux->viff_num_learnt++;
	// Equality logs once as the count arrives at the limit, and again only after it has dropped
	// and climbed back.
	if (aux->viff_max_learn != 0 && aux->viff_num_learnt == aux->viff_max_learn) {
		struct ifl_t *ifl = aux->viff_iff ? aux->viff_iff->iff_ifl : nullptr;
		log(LOG_WARNING, "VPLS: Reached maximum configured learning limit on interface %s.%d\n",
		    ifl && ifl->ifl_dev ? ifl->ifl_dev->ifd_name : "?", ifl ? (int)ifl->ifl_subunit : -1);
	}
	return aux->viff_num_learnt;
}

void vpls_iff_learnt_addr_free(struct vpls_iff_aux *aux, struct vpls_learnt_addr *le)
{
	// An entry that is on no list, either never added or unhooked when its record went, is left
	// alone; aux is not touched in that case.
	if (le->le_prevp == nullptr)
		return;
	// When the last entry goes, the tail pointer must step back to the pointer that led to it, or
	// the next append would write into the removed entry.
	if (le->le_next != nullptr)
		le->le_next->le_prevp = le->le_prevp;
	else
		aux->viff_learnt_lastp = le->le_prevp;
	*le->le_prevp = le->le_next;
	le->le_next = nullptr;
	le->le_prevp = nullptr;
	if (aux->viff_num_learnt > 0)
		aux->viff_num_learnt--;
}

int vpls_delete_iff_learnt_routes(uint32_t ifl_index, uint32_t n, bool skip_static)
{
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(ifl_index);
	if (a == nullptr)
		return ENOENT;
	uint32_t done = 0;
	struct vpls_learnt_addr *le = a->viff_learnt_first;
	while (le != nullptr && done < n) {
		// Read before the entry is freed. A skipped entry does not count towards n, so the walk
		// goes on to find others.
		struct vpls_learnt_addr *next = le->le_next;
		if (!(skip_static && le->le_rt != nullptr && (le->le_rt->rt_flags & 0x1))) {
			free_learn_l2addr(le, 1);
			done++;
		}
		le = next;
	}
	// UINT32_MAX means all of them and succeeds however many there were. A definite number must be
	// met: asking for 5 with 3 on the list removes the 3 and returns ENOENT.
	return done < n && n != UINT32_MAX ? ENOENT : 0;
}

int vpls_iff_set_interface_nh(struct vpls_iff_aux *aux, struct rnh_t *nh, uint32_t rt_flags)
{
	if (aux == nullptr)
		return ENOENT;
	// The new reference is taken before the old one is dropped. Setting the same next hop again
	// therefore cannot let its count reach zero in between, and a failed take leaves the old next
	// hop in place.
	if (nh != nullptr && rnh_ref_take(nh) != 0)
		return ENOMEM;
	if (aux->viff_intf_nh != nullptr)
		rnh_ref_drop(aux->viff_intf_nh);
	aux->viff_intf_nh = nh;
	aux->viff_intf_nh_flags = nh != nullptr ? rt_flags : 0;
	// a token route through the pseudowire follows it
	struct iff_t *iff = aux->viff_iff;
	if (aux->viff_token_rt != nullptr && iff != nullptr && !aux->viff_not_ve && !(iff->iff_flags & VPLS_IFF_VE))
		(void)vpls_fix_token_rts_on_iff(rt_table_get(AF_VPLS, iff->iff_rtbid), iff, nh, nh != nullptr ? 2 : 3,
		    rt_flags);
	return 0;
}

namespace {

struct vpls_iff_aux *vtep_aux(uint32_t ifl_index)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	// Three things must hold: the unit exists, it has the tunnel endpoint's link type, and it has
	// a VPLS family. Callers turn null into ENOENT without telling which was missing.
	if (ifl == nullptr || ifl->ifl_linktype != VPLS_IFL_LT_VTEP || iff_find(ifl, AF_VPLS) == nullptr)
		return nullptr;
	return vpls_iff_aux_lookup(ifl_index);
}

} // namespace

int vpls_iff_set_vtep_venh(uint32_t ifl_index, struct rnh_t *nh)
{
	struct vpls_iff_aux *aux = vtep_aux(ifl_index);
	if (aux == nullptr)
		return ENOENT;
	// Setting the same next hop again is no change, so it takes no second reference and does not
	// report the family.
	if (aux->viff_vtep_venh == nh)
		return 0;
	if (nh != nullptr && rnh_ref_take(nh) != 0)
		return ENOMEM;
	if (aux->viff_vtep_venh != nullptr)
		rnh_ref_drop(aux->viff_vtep_venh);
	aux->viff_vtep_venh = nh;
	if (aux->viff_iff != nullptr)
		iff_change(aux->viff_iff);
	return 0;
}

// Only the daemon's VXLAN route gives an endpoint unit its next hop: the
// family's own next hop leads back into the endpoint.
int vpls_iff_get_vtep_venh(uint32_t ifl_index, struct rnh_t **out)
{
	*out = nullptr;
	const struct vpls_iff_aux *aux = vtep_aux(ifl_index);
	if (aux == nullptr || aux->viff_vtep_venh == nullptr)
		return ENOENT;
	*out = aux->viff_vtep_venh;
	return 0;
}

int vpls_iff_get_interface_nh(struct vpls_iff_aux *aux, struct rnh_t **out, uint32_t *flags)
{
	*out = nullptr;
	if (aux == nullptr || aux->viff_intf_nh == nullptr)
		return ENOENT;
	*out = aux->viff_intf_nh;
	if (flags)
		*flags = aux->viff_intf_nh_flags;
	return 0;
}

int vpls_ether_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct ifl_t *ifl = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	// The frame is consumed on this path as well, so the caller must not free it or touch it after
	// an error. A unit without a device counts as not ready.
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !bridge_ifl_ready_to_send(ifl)) {
		m_freem(m);
		return ENETDOWN;
	}
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	return ether_output_frame(ifl, m);
}

int vpls_ether_tag_output(struct rnh_t *nh, void *vm, int flags)
{
	// the label entry in front is the engines'
	m_adj(static_cast<struct mbuf *>(vm), 4);
	return vpls_ether_output(nh, vm, flags);
}

struct rnh_t *vpls_findnh(uint32_t ifl_index)
{
	struct iff_t *iff = vpls_iff_of_index(ifl_index);
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_VPLS, iff->iff_rtbid) : nullptr;
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return nullptr;
	uint8_t key[4];
	// Routes to units are keyed by the big-endian index over 32 bits: unit 260 is looked up as 0,
	// 0, 1, 4. The next hop returned is the route's own, with no reference added.
	be32enc(key, ifl_index);
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 32, key, 0, 0, 0, 0);
	return rt != nullptr ? rt->rt_nh : nullptr;
}

// Flooding needs nothing at start-up: the bridge's broadcast does it.
void vpls_flood_init(void) {}
