// Bridge-domain requests on the routing socket (type 89), the message that
// answers them and notifies subscribers, and ifstate type 46. A request
// either sets a bridge domain whole or, with flag 0x1, applies only its
// information items.
#include "sys/netrtsock/bridge/rtsock_bd.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/bd.h"
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/if/rtsock_pktinject.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Connects the bridge-domain table to the routing socket in both directions. rts_bdmproc checks a
// request, passes it to the table and, for the ops that want an answer, replies through
// rts_bdmput. Changes leave by two paths: rts_bd_report calls the registered listeners, and the
// ifstate record hung on bd_ifstate lets clients be sent a message later through rts_bd_asyncmsg.
// Attach makes that record, change marks it, and detach gives it a bd_copy to stand in for the
// bridge domain until rts_bd_ifstate_free releases the index. The two init functions at the end
// hook these paths up.
static_assert(sizeof(bd_msg_rec) == RTS_BD_RECSIZE && sizeof(bridge_vtag_rec) == sizeof(struct bridge_vtag));
// These offsets are the message layout that both ends of the socket rely on, so adding or resizing
// a member in front of one stops the build instead of shifting the later fields. The vtag sizes
// must agree because params_from and rts_bdmput copy one struct over the other with memcpy.
static_assert(offsetof(bd_msg_rec, bdm_index) == 40 && offsetof(bd_msg_rec, bdm_vtag) == 60 &&
    offsetof(bd_msg_rec, bdm_vxlan_mc_group_ip) == 132 && offsetof(bd_msg_rec, bdm_irb_ifl) == 72 && offsetof(bd_msg_rec, bdm_mc_token) == 180);

namespace {

// What a delete message needs once the bridge domain is gone.
struct bd_copy {
	uint16_t index;
	uint16_t rtb_id;
	uint32_t generation;
	char name[BD_NAME_LEN];
	char config_name[BD_CONFIG_NAME_LEN];
	uint32_t re_token, mlp_token, vlan_token, vxlan_token, ifbd_vxlan_token, mc_token;
	// Moved here from bd_hw_tokens by detach, which zeroes the source, so that the tokens have one
	// owner at a time.
	uint32_t hw_tokens;   // BD_HWT_*: the hardware tokens to give back
};

struct rts_bd_ifstate {
	// Must stay the first member: rec_of casts a pointer to it straight to the whole record, and
	// the record is also freed through that cast.
	struct rts_ifstate ifs;
	union rts_client_mask ackmask;
	// Null while the bridge domain lives. Detach sets it, and from then on the record owns the
	// copy and frees it in rts_bd_ifstate_free.
	struct bd_copy *del;
};

rts_listener<rts_bd_listener_fn> bd_listeners[RTS_MAX_LISTENERS];
// Count of the entries in use in bd_listeners. rts_bd_report walks exactly this many from index 0.
int rts_bd_listeners;

// The do/while makes the macro one statement, so it can stand in an unbraced if with an else. The
// arguments are evaluated only when bd_kern_log is set, so they must not have side effects the
// code depends on.
#define BD_LOG(...)                                                                                                    \
	do {                                                                                                           \
		if (bd_kern_log)                                                                                       \
			log(LOG_DEBUG, __VA_ARGS__);                                                                   \
	} while (0)

rts_bd_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_bd_ifstate *>(ifs); }

// Steps back from the address of the bd_ifstate member to the bridge domain around it. The
// argument must be the address of that very member, not of the record it points to. A null field
// gives null, which callers take to mean that the bridge domain is gone.
struct bridge_domain *bd_of_field(struct rts_ifstate **field)
{
	return field ? reinterpret_cast<struct bridge_domain *>(
			   reinterpret_cast<char *>(field) - offsetof(struct bridge_domain, bd_ifstate))
		     : nullptr;
}

// Marks a record with the process and socket behind the current change, so it has to run while
// that sender is still the current one. The socket id is cut to its low 8 bits.
void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// A NUL-terminated string of at most max - 1 characters, padded to words;
// a count of 0 when there is no room.
void put_text(idl_bytes *b, const char *text, uint32_t max, struct mbuf **chain)
{
	// The count includes the NUL and the room is rounded up to 4 bytes: "abc" gives n = 4 in 4
	// bytes, "abcd" gives n = 5 in 8 bytes. A text with no NUL in its first max - 1 characters is
	// cut there.
	uint32_t n = (uint32_t)strnlen(text, max - 1) + 1;
	auto *p = static_cast<uint8_t *>(rts_idl_alloc((n + 3) & ~3u, chain));
	if (p == nullptr || !b->ptr.set(p)) {
		b->len = 0;
		return;
	}
	// Clearing first supplies both the NUL and the padding, which is why the copy below takes n -
	// 1 characters and no leftover memory reaches the reader.
	memset(p, 0, (n + 3) & ~3u);
	memcpy(p, text, n - 1);
	b->len = n;
}

void put_addr(prefix_rec *a, const uint8_t *bytes, uint32_t len, struct mbuf **chain)
{
	// plen holds the real length in bits, while addr.len further down holds the padded one. An
	// address of 6 bytes goes out as plen 48 with 8 bytes, and addr_take gets the 6 back from 48 /
	// 8.
	a->plen = (uint16_t)(8 * len);
	if (len == 0)
		return;
	uint32_t padded = (len + 3) & ~3u;
	auto *p = static_cast<uint8_t *>(rts_idl_alloc(padded, chain));
	if (p == nullptr || !a->addr.ptr.set(p))
		return;
	memset(p, 0, padded);
	memcpy(p, bytes, len);
	a->addr.len = padded;
}

bd_msg_rec *new_msg(int op, uint32_t seq, struct mbuf **chain)
{
	auto *m = static_cast<bd_msg_rec *>(
	    rts_msg_new_hdr(chain, RTS_TYPE_BD, RTS_BD_VERSION, RTS_BD_RECSIZE, (uint8_t)op, seq));
	if (m == nullptr)
		return nullptr;
	m->bdm_hdr.sender = 0;
	// Covers the fixed record alone; names, addresses and items are allocated separately on the
	// chain and are not counted here.
	m->bdm_hdr.msglen = RTS_BD_RECSIZE;
	return m;
}

rts_msg_info_rec *new_item(bd_msg_rec *m, uint32_t sel, struct mbuf **chain)
{
	auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), chain));
	if (it == nullptr)
		return nullptr;
	memset(it, 0, sizeof(*it));
	it->sel = sel;
	// Null stands for two failures, no room for the item or no room to link it, and callers treat
	// both alike. The item belongs to the chain, so nothing is freed here.
	return rtsm_info_add(&m->bdm_hdr, it, chain) == 0 ? it : nullptr;
}

// The five items every built message carries.
bool put_items(bd_msg_rec *m, const struct bridge_domain *bd, struct mbuf **chain)
{
	// All five are allocated before one check, so a failure leaves a partly filled chain. The
	// caller must then drop the whole chain rather than send it.
	rts_msg_info_rec *f = new_item(m, 0x08000001, chain);
	rts_msg_info_rec *v = new_item(m, 0x0800000b, chain);
	rts_msg_info_rec *l = new_item(m, 0x0800000c, chain);
	rts_msg_info_rec *p = new_item(m, 0x0800000d, chain);
	rts_msg_info_rec *g = new_item(m, 0x0800000e, chain);
	if (f == nullptr || v == nullptr || l == nullptr || p == nullptr || g == nullptr)
		return false;
	// The table's element order is not the message's order: element 0 goes to bdf_filter_1,
	// element 1 to bdf_filter_4, element 2 to bdf_filter_2, and elements 3 to 6 to bdf_filters[0]
	// to [3]. A new filter element needs its own place in this mapping.
	bdtlv_filter_index_rec &fi = f->u.bdtlv_filter_index;
	fi.bdf_filter_1 = bd->bd_filter_index[0];
	fi.bdf_filter_2 = bd->bd_filter_index[2];
	for (int i = 0; i < 4; i++)
		fi.bdf_filters[i] = bd->bd_filter_index[i + 3];
	fi.bdf_filter_4 = bd->bd_filter_index[1];
	v->u.bdtlv_shared_vlan_id.vlan_id = (uint16_t)bd->bd_shared_vlan_id;
	l->u.bdtlv_shared_l2_domain_id.l2_domain_id = bd->bd_shared_l2_domain_id;
	p->u.bdtlv_pvlan_primary_bd_id.pvlan_primary_bd_id = bd->bd_pvlan_primary_bd_id;
	g->u.bdtlv_pvlan_group_id.pvlan_group_id = bd->bd_pvlan_group_id;
	return true;
}

int rts_bddelmput(const struct bd_copy *c, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	// Sequence 0, because a delete built from the copy answers no request.
	bd_msg_rec *m = new_msg(RTM_DELETE, 0, &chain);
	if (m == nullptr)
		return ENOBUFS;
	m->bdm_index = c->index;
	m->bdm_rtb_id = c->rtb_id;
	m->bdm_gbl_generation = c->generation;
	put_text(&m->bdm_name, c->name, BD_NAME_LEN, &chain);
	put_text(&m->bdm_config_name, c->config_name, BD_CONFIG_NAME_LEN, &chain);
	BD_LOG("%s: Bridge Domain index %u\n", "rts_bddelmput", (unsigned)c->index);
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_bd_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **)
{
	// Without a socket behind the client there is nobody to send to, and the change is reported as
	// nothing to do rather than as an error.
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	struct mbuf *chain = nullptr;
	int error = rts_bd_ifstate_mput(ifs, op, 0, &chain);
	// ENOENT from the builder, meaning the bridge domain is gone and the op is not a delete, is
	// passed on as EINVAL. Success with an empty chain is possible too, for a delete without a
	// copy, and ends as IFS_ASYNC_NOTHING below.
	if (error != 0)
		return error == ENOENT ? EINVAL : error;
	return chain != nullptr ? rts_inputifstate_idl(chain, ifs, rtcb) : IFS_ASYNC_NOTHING;
}

void rts_bd_ifstate_free(struct rts_ifstate *ifs)
{
	rts_bd_ifstate *r = rec_of(ifs);
	// Only a detached record has a copy. The tokens and the index are held until this point, so a
	// new bridge domain cannot take the index while the old one's record still exists. Releasing
	// them earlier, in detach, would break that.
	if (struct bd_copy *c = r->del) {
		BD_LOG("%s: Deleting Bridge Domain index %u\n", "rts_bd_ifstate_free", (unsigned)c->index);
		if (c->re_token != 0)
			(void)vpls_token_free(c->re_token);
		bd_free_hw_tokens(c->hw_tokens, c->vlan_token, c->vxlan_token, c->ifbd_vxlan_token, c->mc_token);
		bd_remove_index(c->index);
		free(c, M_IFSTATE);
	}
	ifs_mask_release(IFS_TYPE_BD, &r->ackmask);
	free(r, M_IFSTATE);
}

// The name, the index and the table id.
constexpr uint32_t BD_INFO_LEN = 132;

int rts_bd_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	// A null buffer asks for the size, so a caller can allocate first and call again. The size is
	// the same whether or not the bridge domain still exists.
	if (buffer == nullptr)
		return BD_INFO_LEN;
	auto *out = static_cast<uint8_t *>(buffer);
	memset(out, 0, BD_INFO_LEN);
	const struct bridge_domain *bd = bd_of_field(field);
	const struct bd_copy *c = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident))->del;
	if (bd != nullptr) {
		memcpy(out, bd->bd_name, BD_NAME_LEN);
		memcpy(out + 128, &bd->bd_index, 2);
		memcpy(out + 130, &bd->bd_rtb_id, 2);
	} else if (c != nullptr) {
		// After a delete just the index is filled in; the name and the table id stay zero.
		memcpy(out + 128, &c->index, 2);
	}
	return BD_INFO_LEN;
}

void *rts_bd_get_handle(struct rts_ifstate *ifs, int which)
{
	if (ifs->rts_ifs_ident.ifs_type != IFS_TYPE_BD)
		panic("%s: Unknown bridge domain ifs type %d\n", "rts_bd_get_client_ack_mask", ifs->rts_ifs_ident.ifs_type);
	if (which != IFS_HANDLE_ACKMASK)
		return nullptr;
	// The positions in this list matter: the ack mask is the third part, and the null entries are
	// parts this record type does not have.
	return rts_ifstate_part({ nullptr, nullptr, &rec_of(ifs)->ackmask, nullptr }, ifs, which);
}

void rts_bd_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	const struct bridge_domain *bd = bd_of_field(ifs->rts_ifs_ptr);
	const struct bd_copy *c = rec_of(ifs)->del;
	if (bd != nullptr)
		snprintf(buf, (size_t)len, "%s BD: idx %d name %s rtb id %d flags %d\n", tag, bd->bd_index, bd->bd_name,
		    bd->bd_rtb_id, (int)bd->bd_cfg_flags);
	else
		snprintf(buf, (size_t)len, "%s: Bridge Domain index %u\n", tag, c ? (unsigned)c->index : 0x8000u);
}

// A bridge domain comes after its instance's table, its filters and its
// underlay table.
struct rts_ifstate *rts_bd_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	const struct bridge_domain *bd = bd_of_field(field);
	if (bd == nullptr)
		return nullptr;
	// The prerequisites are tried in a fixed order and the first one that
	// rts_ifstate_chk_if_interesting returns is the answer. Null at the end means that the bridge
	// domain need not wait for anything.
	struct rtb *rtb = rt_table_get(AF_VPLS, bd->bd_rtb_id);
	if (rtb != nullptr && rtb->rtb_ifstate != nullptr)
		if (struct rts_ifstate *p =
			rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(rtb->rtb_ifstate), 1))
			return p;
	// its filters, in element order
	if (rts_services.dfw_filter_get_ifstate != nullptr)
		for (int i = 0; i < BD_FILTERS; i++) {
			// Index 0 marks an element without a filter.
			if (bd->bd_filter_index[i] == 0)
				continue;
			if (struct rts_ifstate *f = rts_services.dfw_filter_get_ifstate(bd->bd_filter_index[i]))
				if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, f, 1))
					return p;
		}
	// 0xFFFF means no underlay table, the value params_from stores when VXLAN is off. The second
	// test guards the cast to 16 bits, which would turn 0x10005 into table 5.
	if (bd->bd_vxlan_underlay_rtb_id != 0xFFFF && bd->bd_vxlan_underlay_rtb_id <= 0xFFFF) {
		struct rtb *u = rt_table_get(AF_INET, (uint16_t)bd->bd_vxlan_underlay_rtb_id);
		if (u != nullptr && u->rtb_ifstate != nullptr)
			return rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(u->rtb_ifstate), 1);
	}
	return nullptr;
}

const struct rts_ifstate_methods rts_bd_methods = { rts_bd_asyncmsg, rts_bd_get_parent, nullptr, rts_bd_ifstate_free,
	rts_bd_ifstate_info, nullptr, rts_bd_get_handle, rts_bd_log, nullptr };

int topic_bd_register(int unregister, struct rts_topic_list *list)
{
	// The topic's list travels as the listener argument and comes back as the first argument of
	// rts_bd_reporter.
	return rts_bd_register(unregister, rts_bd_reporter, list);
}

const struct rts_idl_head *head_of(routecb_t *rtcb)
{
	if (rtcb == nullptr || rtcb->rtcb_idl_msg == nullptr)
		return nullptr;
	// rtcb_idl_msg points at the msg member inside the decoded head, so the head is found by
	// stepping back from it. This holds for messages the IDL decoder has placed there.
	return __containerof(static_cast<rts_msg_rec *>(rtcb->rtcb_idl_msg), struct rts_idl_head, msg);
}

// A name and a configuration name the table can keep, NUL-terminated
// where their counts say.
bool text_ok(const idl_bytes &b, uint32_t max)
{
	if (b.len == 0)
		return true;
	const uint8_t *p = b.ptr.get();
	// The count must include the NUL, and that NUL must be the first one. "bd1" passes with count
	// 4, since p[3] is 0 and strnlen gives 3; a count of 5 over "bd1" fails because the text ends
	// early. The order of the tests keeps p from being read when it is null or the count is too
	// large.
	return p != nullptr && b.len <= max && p[b.len - 1] == 0 && strnlen((const char *)p, b.len) == b.len - 1;
}

bool addr_take(const prefix_rec &a, uint8_t out[BD_VXLAN_ADDR_LEN], uint32_t *len)
{
	memset(out, 0, BD_VXLAN_ADDR_LEN);
	*len = 0;
	if (a.addr.len == 0)
		return true;
	// Checked before the copy, because out has room for BD_VXLAN_ADDR_LEN bytes and the count
	// comes from the message.
	if (a.addr.len > BD_VXLAN_ADDR_LEN || a.addr.ptr.get() == nullptr)
		return false;
	// The length comes from plen when it is set and fits inside the bytes sent, which drops the
	// padding put_addr adds. Otherwise, as with plen 0 or plen 64 over 4 bytes, the byte count is
	// used.
	memcpy(out, a.addr.ptr.get(), a.addr.len);
	*len = a.plen != 0 && a.plen / 8u <= a.addr.len ? a.plen / 8u : a.addr.len;
	return true;
}

bool params_from(const bd_msg_rec *m, struct bd_params *p)
{
	memset(p, 0, sizeof(*p));
	memcpy(&p->bd_vtag, &m->bdm_vtag, sizeof(p->bd_vtag));
	p->bd_seq = m->bdm_seqno;
	p->bd_max_l2addr = m->bdm_max_l2addr;
	p->bd_route_hold_time = m->bdm_l2addr_aux;
	p->bd_cfg_flags = m->bdm_config_flags;
	p->bd_state = m->bdm_state;
	p->bd_pbn_isid = m->bdm_pbn_isid;
	p->bd_ownership = m->bdm_ownership_flags;
	p->bd_rgid = m->bdm_rgid;
	p->bd_service_id = m->bdm_serviceid;
	p->bd_vxlan_vni = m->bdm_vxlan_vnid;
	if (!addr_take(m->bdm_vxlan_mc_group_ip, p->bd_vxlan_addr1, &p->bd_vxlan_addr1_len) ||
	    !addr_take(m->bdm_vxlan_svtep_ip, p->bd_vxlan_addr2, &p->bd_vxlan_addr2_len))
		return false;
	p->bd_vxlan_underlay_rtb_id = m->bdm_vxlan_l3_rtt;
	p->bd_vxlan_vlan_insertion = m->bdm_vxlan_encap_vlan;
	p->bd_vxlan_option = m->bdm_vxlan_decap_accept_vlan;
	p->bd_vxlan_param = m->bdm_vxlan_aging_timer;
	p->bd_vxlan_udp_port = m->bdm_vxlan_dest_udp_port;
	p->bd_generation = m->bdm_gbl_generation;
	p->bd_re_token = m->bdm_re_token;
	p->bd_mlp_token = m->bdm_mlp_token;
	p->bd_vlan_token = m->bdm_vlan_token;
	p->bd_vxlan_token = m->bdm_vxlan_token;
	p->bd_ifbd_vxlan_token = m->bdm_vxlan_ifbd_token;
	p->bd_mc_token = m->bdm_mc_token;
	// Without the VXLAN flag, whatever the message said about the VNI and the underlay table is
	// replaced by the "none" values. rts_bd_get_parent relies on that 0xFFFF to skip the underlay
	// lookup.
	if (!(p->bd_cfg_flags & BD_CFG_VXLAN)) {
		p->bd_vxlan_vni = 0x00FFFFFF;
		p->bd_vxlan_underlay_rtb_id = 0xFFFF;
	}
	return true;
}

struct rtb *live_instance(uint16_t rtb_id)
{
	struct rtb *rtb = rt_table_get(AF_VPLS, rtb_id);
	// A table already marked deleted, or one without its VPLS part, counts as missing, so no
	// bridge domain is added to an instance that is going away.
	if (rtb == nullptr || (rtb->rtb_flags & RTBF_DELETED) || vpls_rtb_aux_of(rtb) == nullptr)
		return nullptr;
	return rtb;
}

// Call it only after text_ok: that check is what rules out a non-zero count with a null pointer or
// without a NUL.
const char *text_of(const idl_bytes &b) { return b.len != 0 ? (const char *)b.ptr.get() : ""; }

} // namespace

const struct bridge_domain *rts_bd_of(struct rts_ifstate *ifs) { return bd_of_field(ifs->rts_ifs_ptr); }

bool rts_bd_deleted_index(struct rts_ifstate *ifs, uint16_t *index)
{
	const struct bd_copy *c = rec_of(ifs)->del;
	if (c == nullptr)
		return false;
	*index = c->index;
	return true;
}

int rts_bd_ifstate_mput(struct rts_ifstate *ifs, int op, int, struct mbuf **list)
{
	// A delete is built from the copy and the other ops from the live bridge domain. A delete
	// before detach has made the copy returns 0 and leaves the list empty, so callers must look at
	// the list as well as the result.
	if (op == RTM_DELETE)
		return rec_of(ifs)->del != nullptr ? rts_bddelmput(rec_of(ifs)->del, list) : 0;
	const struct bridge_domain *bd = bd_of_field(ifs->rts_ifs_ptr);
	return bd != nullptr ? rts_bdmput(op, 0, bd, list) : ENOENT;
}

int rts_bdmput(int op, uint32_t seq, const struct bridge_domain *bd, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	bd_msg_rec *m = new_msg(op, seq, &chain);
	if (m == nullptr)
		return ENOBUFS;
	// Header flag 1 tells the receiver that the bridge domain is private.
	m->bdm_hdr.flags = (bd->bd_cfg_flags & BD_CFG_PRIVATE) ? 1 : 0;
	m->bdm_index = bd->bd_index;
	m->bdm_rtb_id = bd->bd_rtb_id;
	put_text(&m->bdm_name, bd->bd_name, BD_NAME_LEN, &chain);
	put_text(&m->bdm_config_name, bd_get_config_name(bd->bd_name, bd->bd_rtb_id), BD_CONFIG_NAME_LEN, &chain);
	memcpy(&m->bdm_vtag, &bd->bd_vtag, sizeof(m->bdm_vtag));
	m->bdm_seqno = bd->bd_seq;
	m->bdm_irb_ifl.value = bd->bd_irb_ifl_index;
	m->bdm_msg_flags = bd->bd_deleted ? RTS_BD_F_DELETED : 0;
	m->bdm_config_flags = bd->bd_cfg_flags;
	m->bdm_state = bd->bd_state;
	m->bdm_max_l2addr = bd->bd_max_l2addr;
	m->bdm_l2addr_aux = bd->bd_route_hold_time;
	m->bdm_re_token = bd->bd_re_token;
	m->bdm_mlp_token = bd->bd_mlp_token;
	m->bdm_gbl_generation = bd->bd_generation;
	m->bdm_pbn_isid = bd->bd_pbn_isid;
	m->bdm_ownership_flags = bd->bd_ownership;
	m->bdm_rgid = bd->bd_rgid;
	m->bdm_serviceid = bd->bd_service_id;
	m->bdm_vlan_token = bd->bd_vlan_token;
	m->bdm_vxlan_vnid = bd->bd_vxlan_vni;
	put_addr(&m->bdm_vxlan_mc_group_ip, bd->bd_vxlan_addr1, bd->bd_vxlan_addr1_len, &chain);
	m->bdm_vxlan_l3_rtt = bd->bd_vxlan_underlay_rtb_id;
	put_addr(&m->bdm_vxlan_svtep_ip, bd->bd_vxlan_addr2, bd->bd_vxlan_addr2_len, &chain);
	m->bdm_vxlan_encap_vlan = bd->bd_vxlan_vlan_insertion;
	m->bdm_vxlan_decap_accept_vlan = bd->bd_vxlan_option;
	m->bdm_vxlan_aging_timer = bd->bd_vxlan_param;
	m->bdm_vxlan_dest_udp_port = bd->bd_vxlan_udp_port;
	m->bdm_vxlan_token = bd->bd_vxlan_token;
	m->bdm_vxlan_ifbd_token = bd->bd_ifbd_vxlan_token;
	m->bdm_mc_token = bd->bd_mc_token;
	// The chain is still owned here because it has not been pushed to the list, so it must be
	// freed on failure. After the push it belongs to the list.
	if (!put_items(m, bd, &chain)) {
		m_freem(chain);
		return ENOMEM;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_bdmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<bd_msg_rec *>(member);
	const int op = m->bdm_hdr.op;
	// Decides two things below: whether an add also takes its items into the new bridge domain,
	// and whether a full change is accepted at all.
	const bool rep = if_platform()->is_rep != 0;
	const struct rts_idl_head *head = head_of(rtcb);
	const bool tlv = head != nullptr && head->has_map;
	// Null unless the request came with a presence map. The defaults in the add case apply only
	// with a map, since without one a field left out cannot be told from a field sent as zero.
	const auto *map = tlv ? static_cast<const bd_msg_map *>(head->map.member_map.get()) : nullptr;
	// the items as plain pointers, in their order
	const struct rts_msg_info_rec *items[RTSM_INFO_MAX];
	uint32_t nitems = 0;
	if (const idl_ptr<rts_msg_info_rec> *list = m->bdm_hdr.info.ptr.get()) {
		// items is a fixed array on the stack, so the count from the message is limited before the
		// loop fills it.
		if (m->bdm_hdr.info.count > RTSM_INFO_MAX)
			return EINVAL;
		for (uint32_t i = 0; i < m->bdm_hdr.info.count; i++)
			items[nitems++] = list[i].get();
	}
	if (!text_ok(m->bdm_name, BD_NAME_LEN) || !text_ok(m->bdm_config_name, BD_CONFIG_NAME_LEN))
		return EINVAL;
	const char *name = text_of(m->bdm_name);
	struct bridge_domain *bd = nullptr;
	int error = 0;
	switch (op) {
	case RTM_ADD:
	case RTM_ADDGET: {
		// The count includes the NUL, so 2 is the shortest name with a character in it; a count of
		// 1 is the empty string.
		if (m->bdm_name.len < 2 || m->bdm_config_name.len == 0)
			return EINVAL;
		if (live_instance(m->bdm_rtb_id) == nullptr)
			return ENOENT;
		// The configuration name must be the one the table itself derives from the name and the
		// table id, so a sender cannot store a pair that disagrees.
		if (strcmp(text_of(m->bdm_config_name), bd_get_config_name(name, m->bdm_rtb_id)) != 0)
			return EINVAL;
		if (map != nullptr && !idl_map_isset(map, bd_msg_map::has_bdm_pbn_isid))
			m->bdm_pbn_isid = 0x00FFFFFF;
		if (map != nullptr && !idl_map_isset(map, bd_msg_map::has_bdm_ownership_flags))
			m->bdm_ownership_flags = 1;
		// The flag turns the add into an update of the bridge domain already at bdm_index. It
		// returns before anything is allocated, and before a reply, even for RTM_ADDGET.
		if (m->bdm_msg_flags & RTS_BD_F_ITEMS_ONLY) {
			error = bd_tlv_pointchange(m->bdm_index, items, nitems);
			if (error != 0)
				log(LOG_ERR, "%s: Error in TLV handling for RTM_ADD bdm_index %d err %d\n", "rts_bdmproc",
				    m->bdm_index, error);
			return error;
		}
		struct bd_params p;
		if (!params_from(m, &p))
			return EINVAL;
		error = bd_alloc_index(m->bdm_index, name, m->bdm_rtb_id, &p, &bd);
		if (error != 0)
			return error;
		// The index is written back into the request, so that the caller sees the one that was
		// given.
		m->bdm_index = bd->bd_index;
		if (rep)
			bd_get_tlv_on_backup(bd, items, nitems);
		break;
	}
	case RTM_CHANGE:
	case RTM_CHANGEGET: {
		if (m->bdm_msg_flags & RTS_BD_F_ITEMS_ONLY) {
			error = bd_tlv_pointchange(m->bdm_index, items, nitems);
			// ENOENT is returned without a log line here, unlike in the add case.
			if (error != 0 && error != ENOENT)
				log(LOG_ERR, "%s: Error in TLV handling for RTM_CHANGE bdm_index %d err %d\n", "rts_bdmproc",
				    m->bdm_index, error);
			return error;
		}
		// the master makes its bridge domains whole; only the backup
		// follows a full change
		if (!rep)
			return EOPNOTSUPP;
		struct bd_params p;
		if (!params_from(m, &p))
			return EINVAL;
		error = bd_change_index(m->bdm_index, &p, items, nitems, &bd);
		if (error != 0)
			return error;
		break;
	}
	case RTM_DELETE:
		return bd_delete_index(m->bdm_index);
	case RTM_GET:
		// The index wins over the table id and name when both are given. With neither, bd stays
		// null and the answer is ENOENT.
		if (m->bdm_index != BD_INDEX_NONE) {
			bd = bd_lookup_index(m->bdm_index);
		} else if (m->bdm_rtb_id != 0xFFFF) {
			if (live_instance(m->bdm_rtb_id) == nullptr)
				return ENOENT;
			bd = bd_get_by_key(m->bdm_rtb_id, name);
		}
		// A private bridge domain gets the same answer as a missing one.
		if (bd == nullptr || bd->bd_private)
			return ENOENT;
		break;
	case RTM_GETNEXT:
		if (m->bdm_index != BD_INDEX_NONE) {
			bd = bd_getnext(m->bdm_index);
		} else if (m->bdm_rtb_id != 0xFFFF) {
			if (live_instance(m->bdm_rtb_id) == nullptr)
				return ENOENT;
			bd = bd_getnext_by_key(m->bdm_rtb_id, name);
			// The next entry by key may belong to another instance; dropping it ends the walk at
			// the last bridge domain of the requested one.
			if (bd != nullptr && bd->bd_rtb_id != m->bdm_rtb_id)
				bd = nullptr;
		}
		if (bd == nullptr)
			return ENOENT;
		break;
	default:
		return EOPNOTSUPP;
	}
	// Plain add and change send no message back. The ADDGET, CHANGEGET, GET and GETNEXT forms go
	// on to the reply, with the request's op and sequence number.
	if (op == RTM_ADD || op == RTM_CHANGE)
		return 0;
	return rts_bdmput(op, m->bdm_hdr.seq, bd, replies);
}

int rts_bd_register(int unregister, rts_bd_listener_fn *cb, void *arg)
{
	return rts_listener_register(bd_listeners, &rts_bd_listeners, unregister, cb, arg);
}

void rts_bd_report(int op, struct bridge_domain *bd)
{
	// Listeners are told of the plain ops from RTM_ADD to RTM_DELETE; any other op is dropped
	// here.
	if (op < RTM_ADD || op > RTM_DELETE)
		return;
	for (int i = 0; i < rts_bd_listeners; i++)
		bd_listeners[i].cb(bd_listeners[i].arg, op, bd);
}

void rts_bd_reporter(void *arg, int op, struct bridge_domain *bd)
{
	rts_topic_report(arg, RTS_TYPE_BD, RTS_TOPIC_NONE, op, bd, rts_bdmput, "rts_bd_reporter");
}

void rts_bd_ifstate_attach(struct bridge_domain *bd)
{
	// Without registered methods for the type no record is made. bd_ifstate then stays as it was,
	// and change and detach return early when it is null.
	if (rts_ifstate_type_methods(IFS_TYPE_BD) == nullptr)
		return;
	auto *r = static_cast<rts_bd_ifstate *>(malloc(sizeof(rts_bd_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	// The failure paths undo what was done so far: here the record alone, and after
	// rts_ifstate_new fails the mask first and then the record. A failure is logged and not
	// returned, so the bridge domain goes on without a record.
	if (ifs_mask_init(IFS_TYPE_BD, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_bd_ifstate_attach");
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	auto **field = reinterpret_cast<struct rts_ifstate **>(&bd->bd_ifstate);
	// A private bridge domain's record is marked as local to the chassis.
	uint16_t scope = (bd->bd_cfg_flags & BD_CFG_PRIVATE) ? IFS_F_CHASSIS_LOCAL : 0;
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_BD, field, &ident, scope, 0) != 0) {
		ifs_mask_release(IFS_TYPE_BD, &r->ackmask);
		free(r, M_IFSTATE);
		bd->bd_ifstate = nullptr;
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_bd_ifstate_attach");
		return;
	}
	// Comes after rts_ifstate_new because that call is what supplies ident.
	stamp_sender(ident);
}

void rts_bd_ifstate_change(struct bridge_domain *bd)
{
	auto *ifs = static_cast<struct rts_ifstate *>(bd->bd_ifstate);
	if (ifs == nullptr)
		return;
	stamp_sender(&ifs->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, 0);
}

int rts_bd_ifstate_selective_change(struct bridge_domain *bd, uint32_t typemask)
{
	auto *ifs = static_cast<struct rts_ifstate *>(bd->bd_ifstate);
	if (ifs == nullptr)
		return ENOENT;
	stamp_sender(&ifs->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	return rts_ifstate_selective_chg_int(ifs, &ident, typemask, 0, IFS_TYPE_BD, 0);
}

void rts_bd_ifstate_detach(struct bridge_domain *bd)
{
	auto *ifs = static_cast<struct rts_ifstate *>(bd->bd_ifstate);
	if (ifs == nullptr)
		return;
	// Everything needed later is copied before the delete is issued, since bd may be gone by the
	// time a client is sent it. M_WAITOK means the allocation can sleep and does not return null.
	auto *c = static_cast<struct bd_copy *>(malloc(sizeof(struct bd_copy), M_IFSTATE, M_WAITOK | M_ZERO));
	c->index = bd->bd_index;
	c->rtb_id = bd->bd_rtb_id;
	c->generation = bd->bd_generation;
	memcpy(c->name, bd->bd_name, sizeof(c->name));
	strlcpy(c->config_name, bd_get_config_name(bd->bd_name, bd->bd_rtb_id), sizeof(c->config_name));
	c->re_token = bd->bd_re_token;
	c->mlp_token = bd->bd_mlp_token;
	c->vlan_token = bd->bd_vlan_token;
	c->vxlan_token = bd->bd_vxlan_token;
	c->ifbd_vxlan_token = bd->bd_ifbd_vxlan_token;
	c->mc_token = bd->bd_mc_token;
	c->hw_tokens = bd->bd_hw_tokens;
	// Ownership of the hardware tokens moves to the copy. Leaving the bits set would let them be
	// given back twice.
	bd->bd_hw_tokens = 0;
	rec_of(ifs)->del = c;
	stamp_sender(&ifs->rts_ifs_ident);
	BD_LOG("%s: Deleting Bridge Domain index %u\n", "rts_bd_ifstate_detach", (unsigned)c->index);
	// The copy and the sender's stamp must be in place before this call, because the messages it
	// leads to are built from rec_of(ifs)->del. The field is cleared afterwards, so a second
	// detach does nothing.
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	bd->bd_ifstate = nullptr;
}

namespace {

void rts_bd_ifstate_init(void *)
{
	// Without an ifstate registry the type is not registered, and attach then makes no records.
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_BD, &rts_bd_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netbridge/rtsock_bd_ifstate", __LINE__);
}

void rts_bd_msg_init(void *)
{
	// Requests, topic subscriptions and the table's hooks are all connected here. Until this runs,
	// the table's changes do not reach the functions above through bd_rts_hooks.
	rts_msgproc_idl_register(RTS_TYPE_BD, rts_bdmproc);
	rts_topic_register[RTS_TOPIC_BD] = topic_bd_register;
	bd_rts_hooks.report = rts_bd_report;
	bd_rts_hooks.ifstate_attach = rts_bd_ifstate_attach;
	bd_rts_hooks.ifstate_change = rts_bd_ifstate_change;
	bd_rts_hooks.ifstate_detach = rts_bd_ifstate_detach;
	// An injected IGMP packet naming only a bridge domain is received on
	// the domain's routing interface.
	pktinject_bd_routing_ifl = [](uint16_t index) -> uint32_t {
		// An unknown index gives 0, the same result as a bridge domain whose routing interface
		// index is 0.
		struct bridge_domain *bd = bd_lookup_index(index);
		return bd != nullptr ? bd->bd_irb_ifl_index : 0;
	};
}

} // namespace

SYSINIT(rts_bd_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_bd_ifstate_init, nullptr);
SYSINIT(rts_bd_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_bd_msg_init, nullptr);
