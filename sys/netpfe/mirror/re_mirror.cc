// The backup routing engine's side of replication. While this engine is
// backup and mirroring is on, a kernel thread (standing in for the
// replication daemon) connects to the master's peer listener as the backup
// routing engine (class RE, type 7), asks for the whole state, and writes
// every object message it is sent into this kernel's routing socket as a
// daemon would: the messages carry the master's indexes, so every device,
// unit, family, address, table, route and next hop exists here under the
// same numbers. Its own commit proposals are acknowledged once everything
// sent before them has been applied. A lost connection is made again and
// the state asked for anew.
#include "sys/netpfe/mirror/re_mirror.h"

#include "schema/analyzer.h"
#include "schema/bd.h"
#include "schema/ddos.h"
#include "schema/dfw.h"
#include "schema/fmgrp.h"
#include "schema/pic.h"
#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifbd.h"
#include "schema/ifl.h"
#include "schema/ifvc.h"
#include "schema/ifvp.h"
#include "schema/mesh_group.h"
#include "schema/ntbl.h"
#include "schema/rtbmsg.h"
#include "schema/pfe_peer_net.h"
#include "schema/rnhmsg.h"
#include "schema/rtmsg.h"
#include "schema/rts_commit.h"
#include "schema/rtsmsg.h"
#include "schema/sample.h"
#include "schema/stp.h"
#include "schema/vlan.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netcos/cos_wire.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/feat/sample_pfe_wire.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/rtdl/rt_pfe_fmgrp.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/sample/rtsock_monitor.h"
#include "sys/netrtsock/sample/rtsock_sample.h"
#include "sys/netrtsock/rtsock_ipsec.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/priority.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"

SYSCTL_DECL(_net_pfe);

int re_mirror_enable;                  // net.pfe.re_mirror
uint32_t re_mirror_index = 1;          // the index this engine connects with
uint32_t re_mirror_master_addr = 1;    // the master routing engine's server address
struct re_mirror_stats re_mirror_stats;

namespace {

constexpr uint8_t CM_COMMIT = 0x08;    // the proposal is the resource one
constexpr int MIRROR_PRI = PSOCK;
constexpr uint32_t MIRROR_SLAVE_PERMS = 15;   // reads and writes on a replica

// Object messages written into the routing socket, by major type.
bool is_object_message(uint16_t type, uint16_t subtype)
{
	switch (type) {
	case 3: return subtype == 109 || subtype == 110 || subtype == 111 || subtype == 112 || subtype == 123 ||
		    subtype == 124 || subtype == 142;
	case 6: return subtype == 32;
	case 9: return subtype == 14 || subtype == 15 || subtype == 16 || subtype == 17 || subtype == 18 ||
		    subtype == 19 || subtype == 20 || subtype == RE_MSG_MESH_GROUP;
	case 20: return subtype == 1 || subtype == 8;
	case RE_MSG_TYPE_STP: return subtype == RE_MSG_STP;
	case RE_MSG_TYPE_ANALYZER:
		return subtype == RE_MSG_ANALYZER_ADD || subtype == RE_MSG_ANALYZER_CHANGE || subtype == RE_MSG_ANALYZER_DELETE;
	case RE_MSG_TYPE_BD: return subtype == RE_MSG_BD || subtype == RE_MSG_IFBD;
	case RE_MSG_TYPE_PIC: return subtype == RE_MSG_PIC_STATE;
	case RE_MSG_TYPE_DDOS:
		return subtype == RE_MSG_DDOS_GLBCTRL || subtype == RE_MSG_DDOS_GSTATES || subtype == RE_MSG_DDOS_POLICER ||
		    subtype == RE_MSG_DDOS_PSTATES;
	case RE_MSG_TYPE_COS:
		return subtype == RE_MSG_COS_FABRIC || subtype == RE_MSG_COS_GLOBAL || subtype == RE_MSG_COS_CLASS ||
		    subtype == RE_MSG_COS_POLICY ||
		    subtype == RE_MSG_COS_RED || subtype == RE_MSG_COS_REWRT ||
		    subtype == RE_MSG_COS_POLICER || subtype == RE_MSG_COS_SHAPER || subtype == RE_MSG_COS_FRAGMAP_TABLE ||
		    subtype == RE_MSG_COS_FRAGMAP_IFLMAP || subtype == RE_MSG_SADB;
	case PFE_MSG_TYPE_FMGRP:
		return subtype == FMGRP_MSG_ADD || subtype == FMGRP_MSG_CHANGE || subtype == FMGRP_MSG_DELETE;
	case RE_MSG_TYPE_DFW: return subtype == RE_MSG_DFW;
	case RE_MSG_TYPE_MONITOR: return subtype == RE_MSG_MONITOR;
	case SAMPLE_PFE_MSG_TYPE: return subtype == SAMPLE_RE_MSG;
	default: return false;
	}
}

void drop_fragment(struct re_mirror_state *st)
{
	if (st->frag != nullptr)
		explicit_bzero(st->frag, st->frag_total);
	free(st->frag, M_PFEIPC);
	st->frag = nullptr;
	st->frag_total = st->frag_have = 0;
}

int malformed(struct re_mirror_state *st, const char *why)
{
	re_mirror_stats.malformed++;
	log(LOG_WARNING, "%s: %s; connection to the master dropped\n", "re_mirror_input", why);
	drop_fragment(st);
	return EINVAL;
}

// Writes one encoded routing-socket message into this kernel's routing
// socket and throws away what it answers.
int apply(struct re_mirror_state *st, const uint8_t *body, uint32_t len)
{
	if (st->apply != nullptr)
		return st->apply(st->arg, body, len);
	return 0;
}

int acknowledge(struct re_mirror_state *st, uint32_t cookie, uint32_t seq, bool resource)
{
	re_msg_slave_ack_rec r = {};
	r.cookie = cookie;
	r.flags = 1u | (resource ? 2u : 0u);
	r.seq = seq;
	r.cookie64 = cookie;
	uint8_t b[PFE_IPC_FRAME_HDR_LEN + PFE_IPC_HDR_LEN + 32] = {};
	uint32_t n = idr_encode_re_msg_slave_ack_0(&r, b + 16, sizeof(b) - 16);
	if (n == 0)
		return EINVAL;
	uint32_t padded = (n + 3) & ~3u;
	be16enc(b, IPC_MSG_TYPE_HEADER);
	be16enc(b + 4, (uint16_t)(PFE_IPC_HDR_LEN + padded));
	be16enc(b + 8, 20);
	be16enc(b + 10, RE_MSG_SLAVE_ACK);
	be16enc(b + 12, (uint16_t)padded);
	b[14] = IPC_FLAGS_ACK;
	re_mirror_stats.acks++;
	return st->send != nullptr ? st->send(st->arg, b, 16 + padded) : 0;
}

// A proposal: the backup's own ones are acknowledged; an engine's go to
// the routing socket, which moves that engine's mirrored commit point.
int proposal(struct re_mirror_state *st, const uint8_t *body, uint32_t len)
{
	struct mbuf *chain = nullptr;
	rts_msg_rec r = {};
	if (len < 4 || idr_decode_rts_msg_0(&r, body, len, rts_idl_alloc, &chain) <= 0 || r.member.get() == nullptr ||
	    r.rts_msg_type != RTS_TYPE_COMMIT) {
		m_freem(chain);
		re_mirror_stats.malformed++;
		log(LOG_WARNING, "%s: undecodable commit proposal of %u bytes ignored\n", "re_mirror_input", len);
		return 0;
	}
	auto *c = static_cast<rts_commit_msg_rec *>(r.member.get());
	bool own = c->peer_type == PFE_PEER_TYPE_SLAVE_RE && c->peer_index == st->index && c->hdr.op != RTM_DELETE;
	uint64_t ref = c->cm_value64;
	uint32_t seq = c->cm_seq;
	bool resource = (c->cm_flags & CM_COMMIT) != 0;
	m_freem(chain);
	if (own)
		return acknowledge(st, (uint32_t)ref, seq, resource);
	(void)apply(st, body, len);
	return 0;
}

// ---- what the mirror made, so that a new connection starts clean.

// Delete order, what refers to an object before the object (DDoS
// settings refer to nothing and go first; a monitoring instance before
// its output unit): a binding
// before its bridge domain and family, a bridge domain before its
// instance's mesh groups, an analyzer before the units and next hops it
// names, layer-2 objects before the units they name, a route before its
// next hop, a next hop before the unit it leaves by, a circuit before its
// unit, an address before its family, a family before its unit, a unit
// before its device, a name-table entry after the routes and tables that
// name it, a path before its device, a device before the card it sits on.
enum mirrored_kind : uint8_t { MK_SADB, MK_COS, MK_DDOS, MK_SAMPLE, MK_MONITOR, MK_BINDING, MK_BD, MK_MESH_GROUP, MK_ANALYZER, MK_VLAN, MK_STP, MK_FMGRP,
	MK_ROUTE, MK_NEXTHOP, MK_CIRCUIT, MK_ADDRESS, MK_FAMILY, MK_FILTER, MK_UNIT, MK_TABLE, MK_NAME, MK_PATH, MK_DEVICE,
	MK_CARD, MK_KINDS };

// How long an add waits for its index to be let go here before it is
// tried anyway (and refused, logged).
constexpr int HELD_WAIT_SECONDS = 30;

// A deleted device's or unit's index this kernel still holds for a reader
// of its own that has not read the delete.
bool index_held(uint8_t kind, uint32_t index)
{
	return kind == MK_DEVICE ? index <= 0xffff && ifd_index_held((uint16_t)index) : kind == MK_UNIT && ifl_index_held(index);
}

// An add under an index this kernel still holds for a reader of its own
// (the delete of a re-take, or of the master's before it gave the index
// again) waits for that reader to read the delete, for a while.
void wait_released(uint8_t kind, uint32_t index)
{
	if (!index_held(kind, index))
		return;
	re_mirror_stats.held_waits++;
	int step = hz / 10 > 0 ? hz / 10 : 1;
	for (int waited = 0; waited < HELD_WAIT_SECONDS * hz && index_held(kind, index); waited += step)
		tsleep(&re_mirror_stats.held_waits, MIRROR_PRI, "mirheld", step);
	if (index_held(kind, index))
		log(LOG_WARNING, "%s: %s index %u still held by a reader here after %d seconds\n", "re_mirror_input",
		    kind == MK_DEVICE ? "device" : "unit", index, HELD_WAIT_SECONDS);
}

// What the mirror keeps of an object is its key. Routes, the many, keep
// what names them in a delete; the other kinds, a handful per port, keep
// the message they were made with, since their deletes need more of it.
struct mirrored {
	struct mirrored *next;   // in its hash chain
	uint8_t *body;           // the add or change message as applied; none for a route
	uint32_t a, b;
	uint32_t len;
	uint32_t rt_subkey, rt_nh_index, rt_flags;
	uint8_t kind, alen, rt_type, rt_nh_type, rt_aux_c;
	uint8_t addr[];
};

constexpr uint32_t MIRRORED_BUCKETS = 4096;
struct mirrored **mirrored_table;   // Giant
uint32_t mirrored_count;

struct object_key {
	uint8_t kind, op;
	uint32_t a, b;
	uint8_t addr[24];
	uint32_t alen;
	uint32_t rt_subkey, rt_nh_index, rt_flags;
	uint8_t rt_type, rt_nh_type, rt_aux_c;
};
// A plain message: its type and its object's id (a profile's id, a
// policer's or shaper's unit; a table's id, or a unit and the binding's
// type and protocol; a policy's port, unit, circuit and type; none for the
// fabric table and the global parameters; an SA's index).
bool plain_key_of(const uint8_t *body, uint32_t len, struct object_key *k)
{
	if (len < RTS_HDR_OP + 1 || le32dec(body) != 0)
		return false;
	uint8_t type = body[RTS_HDR_TYPE];
	k->kind = MK_COS;
	auto binding = [k](uint32_t ifl, uint16_t id, uint16_t kind, uint16_t proto) {
		k->b = ifl;
		uint16_t key[2] = { ifl != 0 ? kind : id, proto };
		memcpy(k->addr, key, sizeof(key));
		k->alen = sizeof(key);
	};
	if (type == RTS_TYPE_SADB && len >= RTS_SADB_HDRLEN) {
		k->kind = MK_SADB;
		k->b = le16dec(body + offsetof(struct rts_sadb_msg, index));
	} else if (type == RTS_TYPE_COS_RED && len >= COS_RED_LEN)
		k->b = le16dec(body + COS_RED_ID);
	else if ((type == RTS_TYPE_COS_POLICER || type == RTS_TYPE_COS_SHAPER) && len >= COS_RATE_LEN)
		k->b = le32dec(body + COS_RATE_IFL);
	else if (type == RTS_TYPE_COS_CLASS && len >= COS_CLASS_LEN)
		binding(le32dec(body + COS_CLASS_IFL), le16dec(body + COS_CLASS_ID), le16dec(body + COS_CLASS_TYPE), 0);
	else if (type == RTS_TYPE_COS_REWRT && len >= COS_RWR_LEN)
		binding(le32dec(body + COS_RWR_IFL), le16dec(body + COS_RWR_ID), le16dec(body + COS_RWR_TYPE),
		    le16dec(body + COS_RWR_PROTO));
	else if (type == RTS_TYPE_COS_FRAGMAP && len >= COS_FRAG_LEN)
		binding(le32dec(body + COS_FRAG_IFL), (uint16_t)le32dec(body + COS_FRAG_ID), 0, 0);
	else if (type == RTS_TYPE_COS_POLICY && len >= COS_POL_LEN) {
		// A port's, a unit's, a circuit's or the fabric's, by type.
		k->b = le32dec(body + COS_POL_IFL);
		uint32_t key[3] = { le32dec(body + COS_POL_IFD), le32dec(body + COS_POL_VC), le32dec(body + COS_POL_TYPE) };
		memcpy(k->addr, key, sizeof(key));
		k->alen = sizeof(key);
	} else if (type == RTS_TYPE_MONITOR && len >= RTS_MON_HDRLEN) {
		// An instance: its output unit's name, its unit and its two key
		// words (the name hashed: the key has no room for it).
		const auto *m = reinterpret_cast<const struct rts_mon_msg *>(body);
		uint16_t hdrlen = le16dec(body + offsetof(rts_mon_hdr, hdrlen));
		uint16_t nlen = le16dec(body + offsetof(rts_mon_msg, name_len));
		if (hdrlen < RTS_MON_HDRLEN || hdrlen > len || nlen > len - hdrlen)
			return false;
		uint32_t h = 2166136261u;
		for (uint16_t i = 0; i < nlen && body[hdrlen + i] != 0; i++)
			h = (h ^ body[hdrlen + i]) * 16777619u;
		k->kind = MK_MONITOR;
		k->b = h;
		uint32_t key[3] = { le32dec(body + offsetof(rts_mon_msg, unit)), m->key8, le32dec(body + offsetof(rts_mon_msg, key32)) };
		memcpy(k->addr, key, sizeof(key));
		k->alen = sizeof(key);
	} else if (type == RTS_TYPE_COS_FABRIC || type == RTS_TYPE_COS_GLOBAL)
		k->b = 0;   // one of each
	else
		return false;
	k->op = body[RTS_HDR_OP];
	k->a = type;
	return true;
}

bool key_of(const uint8_t *body, uint32_t len, struct object_key *k)
{
	struct mbuf *chain = nullptr;
	rts_msg_rec r = {};
	bzero(k, sizeof(*k));
	if (plain_key_of(body, len, k))
		return true;
	bool ok = len >= 4 && le32dec(body) == rts_msg_magic_idr &&
	    idr_decode_rts_msg_0(&r, body, len, rts_idl_alloc, &chain) > 0 && r.member.get() != nullptr;
	if (ok) {
		void *mem = r.member.get();
		k->op = static_cast<rts_hdr_rec *>(mem)->op;
		switch (r.rts_msg_type) {
		case RTS_TYPE_IFD: k->kind = MK_DEVICE; k->a = static_cast<ifdev_msg_rec *>(mem)->devidx; break;
		case RTS_TYPE_IFL: k->kind = MK_UNIT; k->a = static_cast<ifl_msg_rec *>(mem)->ifl_index.index; break;
		case RTS_TYPE_IFF:
			k->kind = MK_FAMILY;
			k->a = static_cast<iff_msg_rec *>(mem)->ifl_index.index;
			k->b = static_cast<iff_msg_rec *>(mem)->af;
			break;
		case RTS_TYPE_IFA: {
			auto *m = static_cast<ifa_msg_rec *>(mem);
			k->kind = MK_ADDRESS;
			k->a = m->ifl_index.index;
			k->b = (uint32_t)m->af << 16 | m->local.plen;
			k->alen = m->local.addr.len < sizeof(k->addr) ? m->local.addr.len : (uint32_t)sizeof(k->addr);
			if (k->alen != 0 && m->local.addr.ptr.get() != nullptr)
				memcpy(k->addr, m->local.addr.ptr.get(), k->alen);
			break;
		}
		case RTS_TYPE_RNH: k->kind = MK_NEXTHOP; k->a = static_cast<rnh_msg_rec *>(mem)->nh_index.index; break;
		case RTS_TYPE_RTB:
			k->kind = MK_TABLE;
			k->a = static_cast<rtb_msg_rec *>(mem)->rtbm_id;
			k->b = static_cast<rtb_msg_rec *>(mem)->rtbm_af;
			break;
		case RTS_TYPE_RT: {
			auto *m = static_cast<rt_msg_rec *>(mem);
			k->kind = MK_ROUTE;
			k->a = m->table_id;
			k->b = (uint32_t)m->af << 16 | m->dest.plen;
			k->alen = m->dest.addr.len < sizeof(k->addr) ? m->dest.addr.len : (uint32_t)sizeof(k->addr);
			if (k->alen != 0 && m->dest.addr.ptr.get() != nullptr)
				memcpy(k->addr, m->dest.addr.ptr.get(), k->alen);
			k->rt_subkey = m->rt_subkey.index;
			k->rt_nh_index = m->nh_index.index;
			k->rt_flags = m->rt_flags;
			k->rt_type = m->rt_type;
			k->rt_nh_type = m->nh_type;
			k->rt_aux_c = m->rt_aux_c;
			break;
		}
		case RTS_TYPE_STP: k->kind = MK_STP; k->a = static_cast<stp_msg_rec *>(mem)->stp_index; break;
		case RTS_TYPE_VLAN: k->kind = MK_VLAN; k->a = static_cast<vlan_msg_rec *>(mem)->vlanm_index; break;
		case RTS_TYPE_MESH_GROUP:
			k->kind = MK_MESH_GROUP;
			k->a = static_cast<mesh_group_msg_rec *>(mem)->mgm_rtb_id;
			k->b = static_cast<mesh_group_msg_rec *>(mem)->mgm_index.index;
			break;
		case RTS_TYPE_ANALYZER: k->kind = MK_ANALYZER; k->a = static_cast<analyzer_msg_rec *>(mem)->anm_index; break;
		case RTS_TYPE_BD: k->kind = MK_BD; k->a = static_cast<bd_msg_rec *>(mem)->bdm_index; break;
		case RTS_TYPE_IFBD: {
			const ifbd_key_rec &key = static_cast<ifbd_msg_rec *>(mem)->ifbdm_key;
			k->kind = MK_BINDING;
			k->a = key.ifl_nh_index.value;
			k->b = (uint32_t)key.type << 16 | key.bd_index;
			k->alen = 8;
			memcpy(k->addr, &key.attr1.value, 4);
			memcpy(k->addr + 4, &key.isid, 4);
			break;
		}
		case RTS_TYPE_NTBL:
			k->kind = MK_NAME;
			k->a = static_cast<ntbl_msg_rec *>(mem)->kind;
			k->b = static_cast<ntbl_msg_rec *>(mem)->id;
			break;
		case RTS_TYPE_IFVP:
			k->kind = MK_PATH;
			k->a = static_cast<ifvp_msg_rec *>(mem)->ifd_index;
			k->b = static_cast<ifvp_msg_rec *>(mem)->vpi;
			break;
		case RTS_TYPE_IFVC: {
			auto *m = static_cast<ifvc_msg_rec *>(mem);
			k->kind = MK_CIRCUIT;
			k->a = m->ifl_index.value;
			k->b = m->vpci;
			k->alen = sizeof(m->ip_dst);
			memcpy(k->addr, &m->ip_dst, sizeof(m->ip_dst));
			break;
		}
		case RTS_TYPE_FMGRP: k->kind = MK_FMGRP; k->a = static_cast<fmgrp_msg_rec *>(mem)->fm_index; break;
		case RTS_TYPE_PIC: k->kind = MK_CARD; k->a = static_cast<pic_msg_rec *>(mem)->addr; break;
		case RTS_TYPE_DFW:
			k->kind = MK_FILTER;
			k->a = static_cast<dfw_msg_rec *>(mem)->dm_index;
			k->b = static_cast<dfw_msg_rec *>(mem)->dm_af;
			break;
		case RTS_TYPE_DDOS: {
			// The settings a daemon deletes: one protocol's policer, the
			// global control. States are the download's to set again.
			auto *m = static_cast<ddos_msg_rec *>(mem);
			const ddos_protocol_params_rec *pp = m->params.ptr.get();
			k->kind = MK_DDOS;
			k->a = m->req_type;
			if (m->req_type == DDOS_REQ_PARAMS && pp != nullptr && m->params.count == 1)
				k->b = pp->proto_id;
			else if (m->req_type != DDOS_REQ_GLBCTRL)
				ok = false;
			break;
		}
		case RTS_TYPE_SAMPLE: {
			auto *m = static_cast<sample_msg_rec *>(mem);
			k->kind = MK_SAMPLE;
			k->a = m->inst_id;
			k->b = (uint32_t)m->sample_class << 8 | m->proto;
			break;
		}
		default: ok = false; break;
		}
	}
	m_freem(chain);
	return ok;
}

bool same_key(const struct mirrored *m, const struct object_key *k)
{
	return m->kind == k->kind && m->a == k->a && m->b == k->b && m->alen == k->alen &&
	    memcmp(m->addr, k->addr, k->alen) == 0;
}

struct mirrored **bucket_of(const struct object_key *k)
{
	uint32_t h = 2166136261u;
	auto mix = [&h](uint32_t v) {
		h ^= v;
		h *= 16777619u;
	};
	mix(k->kind);
	mix(k->a);
	mix(k->b);
	for (uint32_t i = 0; i < k->alen; i++)
		mix(k->addr[i]);
	return &mirrored_table[h % MIRRORED_BUCKETS];
}

void free_mirrored(struct mirrored *m)
{
	// An SA's message holds its keys.
	if (m->body != nullptr)
		explicit_bzero(m->body, m->len);
	free(m->body, M_PFEIPC);
	free(m, M_PFEIPC);
	mirrored_count--;
}

struct mirrored *find(const struct object_key *k)
{
	if (mirrored_table == nullptr)
		return nullptr;
	for (struct mirrored *m = *bucket_of(k); m != nullptr; m = m->next)
		if (same_key(m, k))
			return m;
	return nullptr;
}

void forget(const struct object_key *k)
{
	if (mirrored_table == nullptr)
		return;
	for (struct mirrored **pp = bucket_of(k); *pp != nullptr; pp = &(*pp)->next)
		if (same_key(*pp, k)) {
			struct mirrored *m = *pp;
			*pp = m->next;
			free_mirrored(m);
			// Nothing mirrored any more: no table left behind either.
			if (mirrored_count == 0) {
				free(mirrored_table, M_PFEIPC);
				mirrored_table = nullptr;
			}
			return;
		}
}

// A family's neighbour routes go with it here too (its purge), and the
// master sends no deletes of them: their keys go with the family's (af 0:
// every family of the unit).
void forget_neighbours(uint32_t ifl, uint32_t af)
{
	for (uint32_t i = 0; mirrored_table != nullptr && i < MIRRORED_BUCKETS; i++)
		for (struct mirrored **pp = &mirrored_table[i]; *pp != nullptr;) {
			struct mirrored *m = *pp;
			if (m->kind != MK_ROUTE || (m->rt_type != RTT_IFDEST && m->rt_type != RTT_IFDEST_DOWN) ||
			    m->rt_subkey != ifl || (af != 0 && m->b >> 16 != af)) {
				pp = &m->next;
				continue;
			}
			*pp = m->next;
			free_mirrored(m);
		}
	if (mirrored_table != nullptr && mirrored_count == 0) {
		free(mirrored_table, M_PFEIPC);
		mirrored_table = nullptr;
	}
}

bool is_mirrored(const struct object_key *k)
{
	return find(k) != nullptr;
}

void remember(const struct object_key *k, const uint8_t *body, uint32_t len)
{
	forget(k);
	if (mirrored_table == nullptr) {
		mirrored_table = static_cast<struct mirrored **>(
		    malloc(MIRRORED_BUCKETS * sizeof(*mirrored_table), M_PFEIPC, M_NOWAIT | M_ZERO));
		if (mirrored_table == nullptr)
			return;
	}
	auto *m = static_cast<struct mirrored *>(malloc(sizeof(struct mirrored) + k->alen, M_PFEIPC, M_NOWAIT | M_ZERO));
	if (m == nullptr)
		return;
	if (k->kind != MK_ROUTE) {
		m->body = static_cast<uint8_t *>(malloc(len, M_PFEIPC, M_NOWAIT));
		if (m->body == nullptr) {
			free(m, M_PFEIPC);
			return;
		}
		memcpy(m->body, body, len);
		m->len = len;
	}
	m->kind = k->kind;
	m->a = k->a;
	m->b = k->b;
	m->alen = (uint8_t)k->alen;
	memcpy(m->addr, k->addr, k->alen);
	m->rt_subkey = k->rt_subkey;
	m->rt_nh_index = k->rt_nh_index;
	m->rt_flags = k->rt_flags;
	m->rt_type = k->rt_type;
	m->rt_nh_type = k->rt_nh_type;
	m->rt_aux_c = k->rt_aux_c;
	struct mirrored **head = bucket_of(k);
	m->next = *head;
	*head = m;
	mirrored_count++;
}

// A message applied again with another operation.
int apply_record(struct re_mirror_state *st, rts_msg_rec *r)
{
	int error = EINVAL;
	uint32_t n = idr_encode_rts_msg_0(r, nullptr, 0);
	uint8_t *buf = n != 0 ? static_cast<uint8_t *>(malloc(n, M_PFEIPC, M_NOWAIT)) : nullptr;
	if (buf != nullptr && idr_encode_rts_msg_0(r, buf, n) == n)
		error = apply(st, buf, n);
	free(buf, M_PFEIPC);
	return error;
}

int apply_as(struct re_mirror_state *st, const uint8_t *body, uint32_t len, uint8_t op)
{
	struct object_key k = {};
	if (plain_key_of(body, len, &k)) {
		uint8_t *b = static_cast<uint8_t *>(malloc(len, M_PFEIPC, M_NOWAIT));
		if (b == nullptr)
			return ENOBUFS;
		memcpy(b, body, len);
		b[RTS_HDR_OP] = op;
		int error = apply(st, b, len);
		free(b, M_PFEIPC);
		return error;
	}
	struct mbuf *chain = nullptr;
	rts_msg_rec r = {};
	int error = EINVAL;
	if (idr_decode_rts_msg_0(&r, body, len, rts_idl_alloc, &chain) > 0 && r.member.get() != nullptr) {
		static_cast<rts_hdr_rec *>(r.member.get())->op = op;
		error = apply_record(st, &r);
	}
	m_freem(chain);
	return error;
}

// The delete of a mirrored object: a route's is made from its key, as
// the master names a route it deletes.
int delete_mirrored(struct re_mirror_state *st, const struct mirrored *m)
{
	if (m->body != nullptr)
		return apply_as(st, m->body, m->len, RTM_DELETE);
	alignas(struct rts_rt_del_ident) uint8_t buf[sizeof(struct rts_rt_del_ident) + sizeof(object_key::addr)] = {};
	auto &d = *reinterpret_cast<struct rts_rt_del_ident *>(buf);
	d.rt_type = m->rt_type;
	d.nh_kind = m->rt_nh_type;
	d.lr_id = m->rt_aux_c;
	d.value = m->rt_subkey;
	d.nh_index = m->rt_nh_index;
	d.flags = m->rt_flags;
	d.tid = (uint16_t)m->a;
	d.plen = (uint16_t)(m->b & 0xffff);
	if ((d.plen + 7u) / 8u > m->alen)
		return EINVAL;
	memcpy(d.prefix, m->addr, m->alen);
	struct mbuf *chain = nullptr;
	if (rts_rtdelmput(&d, (uint8_t)(m->b >> 16), 0, 0, &chain) != 0 || chain == nullptr)
		return ENOBUFS;
	int error = apply_record(st, &rts_idl_head(chain)->msg);
	m_freem(chain);
	return error;
}

// Deletes the objects of one kind in a hash chain; an object still in use
// stays for the next pass.
bool flush_chain(struct re_mirror_state *st, struct mirrored **pp, uint8_t kind)
{
	bool progress = false;
	while (*pp != nullptr) {
		struct mirrored *m = *pp;
		int error = m->kind == kind ? delete_mirrored(st, m) : EBUSY;
		if (error == EBUSY) {
			pp = &m->next;
			continue;
		}
		if (error == 0)
			re_mirror_stats.flushed++;
		else
			log(LOG_INFO, "%s: delete of mirrored object (kind %u, %u/%u) refused: %d\n", "re_mirror_flush",
			    (unsigned)m->kind, m->a, m->b, error);
		*pp = m->next;
		free_mirrored(m);
		progress = true;
	}
	return progress;
}

} // namespace

// Before a state download on a new connection: what the master deleted
// while the connection was down, and objects it made again under other
// indexes, must not stay; everything mirrored is deleted and the download
// makes it again with the master's indexes. An object still in use (a
// unit with a family this engine made itself) is tried again once what
// uses it is gone; what still cannot go is logged and forgotten.
void re_mirror_flush(struct re_mirror_state *st)
{
	// The engines the master reports are reported anew on the new connection.
	rts_pseudo_pfe_peer_detach_all(0);
	for (bool progress = true; progress && mirrored_count != 0;) {
		progress = false;
		for (uint8_t kind = 0; kind < MK_KINDS; kind++)
			for (uint32_t i = 0; i < MIRRORED_BUCKETS; i++)
				progress |= flush_chain(st, &mirrored_table[i], kind);
	}
	for (uint32_t i = 0; mirrored_table != nullptr && i < MIRRORED_BUCKETS; i++)
		for (struct mirrored *m = mirrored_table[i]; m != nullptr; m = m->next)
			log(LOG_WARNING, "%s: mirrored object (kind %u, %u/%u) still in use, left in place\n",
			    "re_mirror_flush", (unsigned)m->kind, m->a, m->b);
	re_mirror_forget_all();
}

namespace {

// The master's add of a spanning-tree record that this engine has under
// the same key at the same index: a record of its own start-up. (The key
// under another index here is another record: the add stays refused.)
bool own_stp_record(const uint8_t *body, uint32_t len)
{
	struct mbuf *chain = nullptr;
	rts_msg_rec r = {};
	bool same = false;
	if (idr_decode_rts_msg_0(&r, body, len, rts_idl_alloc, &chain) > 0 && r.member.get() != nullptr &&
	    r.rts_msg_type == RTS_TYPE_STP) {
		auto *m = static_cast<stp_msg_rec *>(r.member.get());
		const struct stp_forw_state *s = stp_lookup_idx(m->stp_index);
		same = s != nullptr && s->instance == m->if_inst.instance &&
		    strncmp(s->name, reinterpret_cast<const char *>(m->if_inst.if_name), STP_NAME_LEN - 1) == 0;
	}
	m_freem(chain);
	return same;
}

// A filter comes in chunks whose last one may be shorter than a program's
// head, which a delete refuses: what is kept is the filter's delete.
void remember_filter(const struct object_key *k)
{
	struct mbuf *chain = nullptr;
	if (rts_dfwdelmput((uint8_t)k->b, k->a, nullptr, &chain) != 0 || chain == nullptr) {
		m_freem(chain);
		return;
	}
	rts_msg_rec *r = &rts_idl_head(chain)->msg;
	uint32_t n = idr_encode_rts_msg_0(r, nullptr, 0);
	uint8_t *buf = n != 0 ? static_cast<uint8_t *>(malloc(n, M_PFEIPC, M_NOWAIT)) : nullptr;
	if (buf != nullptr && idr_encode_rts_msg_0(r, buf, n) == n)
		remember(k, buf, n);
	free(buf, M_PFEIPC);
	m_freem(chain);
}

// Applies an object message and keeps what it made. A state download
// after a lost connection adds what exists already: such an add is a
// change here. So is the add of a spanning-tree record this engine made
// itself at start-up (the global ones, at the same indexes on both): the
// kernel refuses its key as a duplicate, and the change takes the
// master's state.
int apply_object(struct re_mirror_state *st, const uint8_t *body, uint32_t len)
{
	struct object_key k;
	if (!key_of(body, len, &k))
		return apply(st, body, len);
	if (k.op == RTM_ADD)
		wait_released(k.kind, k.a);
	int error = apply(st, body, len);
	bool duplicate = k.kind == MK_STP && error == EINVAL && k.op == RTM_ADD && own_stp_record(body, len);
	// An SA has no change to take the master's state with.
	bool existed = (error == EEXIST || duplicate) && k.op == RTM_ADD && k.kind != MK_SADB;
	if (existed)
		error = apply_as(st, body, len, RTM_CHANGE);
	if (k.op == RTM_DELETE) {
		// A short delete this kernel cannot place: the full message it
		// was made with names the object.
		if (error != 0)
			if (const struct mirrored *m = find(&k); m != nullptr)
				error = delete_mirrored(st, m);
		if (error == 0 || error == ENOENT) {
			forget(&k);
			if (k.kind == MK_FAMILY || k.kind == MK_UNIT)
				forget_neighbours(k.a, k.kind == MK_FAMILY ? k.b : 0);
		}
	} else if (error == 0 && (!existed || is_mirrored(&k))) {
		// What this engine had of its own before (its own devices) is
		// not the mirror's to delete at the next connection.
		if (k.kind == MK_FILTER)
			remember_filter(&k);
		else
			remember(&k, body, len);
	}
	// An SA's add that meets one of its name and SPI, or its index still
	// held here, did not make the master's SA: a refusal.
	return error == EEXIST && k.kind != MK_SADB ? 0 : error;
}

int deliver(struct re_mirror_state *st, uint16_t type, uint16_t subtype, const uint8_t *body, uint32_t len)
{
	if (type == IPC_MSG_TYPE_PEER_CTL && subtype == PFE_MSG_RESYNC_ACK) {
		st->resynced = 1;
		re_mirror_stats.resyncs++;
		return 0;
	}
	if (type == 20 && subtype == RE_MSG_COMMIT_PROPOSAL)
		return proposal(st, body, len);
	if (!is_object_message(type, subtype)) {
		re_mirror_stats.ignored++;
		return 0;
	}
	if (int error = apply_object(st, body, len); error == 0) {
		re_mirror_stats.applied++;
	} else {
		re_mirror_stats.refused++;
		struct object_key k;
		if (!key_of(body, len, &k))
			bzero(&k, sizeof(k));
		log(LOG_INFO, "%s: message %u/%u (op %u, %u/%#x) refused by the routing socket: %d\n", "re_mirror_input",
		    (unsigned)type, (unsigned)subtype, (unsigned)k.op, k.a, k.b, error);
	}
	return 0;
}

} // namespace

void re_mirror_reset(struct re_mirror_state *st)
{
	drop_fragment(st);
	st->resynced = 0;
}

void re_mirror_forget_all(void)
{
	if (mirrored_table == nullptr)
		return;
	for (uint32_t i = 0; i < MIRRORED_BUCKETS; i++)
		while (struct mirrored *m = mirrored_table[i]) {
			mirrored_table[i] = m->next;
			free_mirrored(m);
		}
	free(mirrored_table, M_PFEIPC);
	mirrored_table = nullptr;
}

int re_mirror_input(struct re_mirror_state *st, const uint8_t *rec, uint32_t len)
{
	if (len < PFE_IPC_FRAME_HDR_LEN || be16dec(rec) != IPC_MSG_TYPE_HEADER)
		return malformed(st, "not a peer record");
	uint32_t outer = be16dec(rec + 4);
	if (outer > len - PFE_IPC_FRAME_HDR_LEN)
		return malformed(st, "record shorter than its header says");
	const uint8_t *p = rec + PFE_IPC_FRAME_HDR_LEN, *end = p + outer;
	while (p < end) {
		if ((uint32_t)(end - p) < RE_IPC_HDR_LEN)
			return malformed(st, "truncated message header");
		const uint8_t *h = p;
		uint16_t type = be16dec(h + offsetof(re_wire_hdr, type)), subtype = be16dec(h + offsetof(re_wire_hdr, subtype));
		uint16_t length = be16dec(h + offsetof(re_wire_hdr, length)), more = be16dec(h + offsetof(re_wire_hdr, more));
		uint32_t total = be32dec(h + offsetof(re_wire_hdr, total)), frag_len = be32dec(h + offsetof(re_wire_hdr, frag_len));
		uint32_t offset = be32dec(h + offsetof(re_wire_hdr, offset));
		if (length < RE_IPC_HDR_LEN - PFE_IPC_HDR_LEN)
			return malformed(st, "message longer than its record");
		const uint8_t *payload = p + RE_IPC_HDR_LEN;
		uint32_t have = length - (RE_IPC_HDR_LEN - PFE_IPC_HDR_LEN);
		const bool sent_whole = more == 0 && offset == 0;
		if (sent_whole && total > have)
			return malformed(st, "body shorter than its total");
		const uint64_t span = re_wire_msg_len(length, more, offset, total);
		if (span > (uint64_t)(end - p))
			return malformed(st, "message longer than its record");
		p += span;
		if (st->frag == nullptr && sent_whole) {
			if (int e = deliver(st, type, subtype, payload, total); e != 0)
				return e;
			continue;
		}
		// A fragment: the pieces of one message, in order, none past its total.
		if (st->frag == nullptr) {
			if (offset != 0 || total == 0 || total > RE_IPC_MAX_MSG)
				return malformed(st, "fragment out of order");
			st->frag = static_cast<uint8_t *>(malloc(total, M_PFEIPC, M_NOWAIT));
			if (st->frag == nullptr)
				return malformed(st, "no memory for a fragmented message");
			st->frag_total = total;
			st->frag_type = type;
			st->frag_subtype = subtype;
		}
		if (type != st->frag_type || subtype != st->frag_subtype || total != st->frag_total ||
		    offset != st->frag_have || frag_len > have || frag_len > total - offset)
			return malformed(st, "fragment out of order");
		memcpy(st->frag + offset, payload, frag_len);
		st->frag_have += frag_len;
		if (more != 0)
			continue;
		if (st->frag_have != st->frag_total)
			return malformed(st, "fragmented message ends short");
		uint8_t *whole = st->frag;
		st->frag = nullptr;
		int e = deliver(st, st->frag_type, st->frag_subtype, whole, st->frag_total);
		explicit_bzero(whole, st->frag_total);
		free(whole, M_PFEIPC);
		st->frag_total = st->frag_have = 0;
		if (e != 0)
			return e;
	}
	return 0;
}

// ---- the thread

namespace {

struct socket *mirror_rts;
struct socket *mirror_so;
struct proc *mirror_proc;

struct mbuf *mbuf_of(const uint8_t *b, uint32_t len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	if (!m_append(m, (int)len, b)) {
		m_freem(m);
		return nullptr;
	}
	return m;
}

void drain(struct socket *so)
{
	struct sockbuf *sb = &so->so_rcv;
	SOCKBUF_LOCK(sb);
	while (sb->sb_mb != nullptr)
		sbdroprecord_locked(sb);
	SOCKBUF_UNLOCK(sb);
}

int rts_apply(void *, const uint8_t *body, uint32_t len)
{
	if (mirror_rts == nullptr)
		return ENOTCONN;
	struct mbuf *m = mbuf_of(body, len);
	if (m == nullptr)
		return ENOBUFS;
	int error = sosend(mirror_rts, nullptr, nullptr, m, nullptr, 0, curthread);
	drain(mirror_rts);
	return error;
}

int peer_send_raw(void *, const uint8_t *b, uint32_t len)
{
	if (mirror_so == nullptr)
		return ENOTCONN;
	struct mbuf *m = mbuf_of(b, len);
	if (m == nullptr)
		return ENOBUFS;
	return sosend(mirror_so, nullptr, nullptr, m, nullptr, 0, curthread);
}

// One inner message of type 10 with a body, in a record of its own.
int send_ctl(uint16_t subtype, const uint8_t *body, uint32_t len)
{
	static uint8_t b[PFE_IPC_FRAME_HDR_LEN + PFE_IPC_HDR_LEN + PFE_PEER_INFO_LEN];
	uint32_t padded = (len + 3) & ~3u;
	if (PFE_IPC_FRAME_HDR_LEN + PFE_IPC_HDR_LEN + padded > sizeof(b))
		return EINVAL;
	bzero(b, sizeof(b));
	be16enc(b, IPC_MSG_TYPE_HEADER);
	be16enc(b + 4, (uint16_t)(PFE_IPC_HDR_LEN + padded));
	be16enc(b + 8, IPC_MSG_TYPE_PEER_CTL);
	be16enc(b + 10, subtype);
	be16enc(b + 12, (uint16_t)padded);
	b[14] = IPC_FLAGS_ACK;
	memcpy(b + 16, body, len);
	return peer_send_raw(nullptr, b, 16 + padded);
}

// Identification as the backup routing engine: every ifstate type and
// every message wanted; acknowledgements by proposal.
int identify(uint32_t index)
{
	static uint8_t info[PFE_PEER_INFO_LEN];
	bzero(info, sizeof(info));
	be64enc(info, (uint64_t)ticks * 1000 / (hz > 0 ? hz : 100));
	be32enc(info + 16, PFE_PEER_TYPE_SLAVE_RE);
	be32enc(info + 20, index);
	be32enc(info + 24, index);
	be32enc(info + 28, PFE_PEER_CLASS_RE);
	info[44] = 1;
	uint8_t *rcv = info + 56;
	be64enc(rcv, ~0ull);
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		rcv[12 + 10 * PFE_RCV_NSUBTYPES + s] = 4;
	for (uint32_t s = 0; s < PFE_RCV_IFM_NSUBTYPES; s++)
		rcv[12 + PFE_IPC_NTYPES * PFE_RCV_NSUBTYPES + s] = 4;
	int error = send_ctl(PFE_MSG_PEER_INFO, info, PFE_PEER_INFO_LEN);
	if (error != 0)
		return error;
	uint8_t resync[8];
	be32enc(resync, PFE_PEER_TYPE_SLAVE_RE);
	be32enc(resync + 4, index);
	return send_ctl(PFE_MSG_RESYNC_CMD, resync, sizeof(resync));
}

bool wanted(void) { return re_mirror_enable != 0 && tnp_master_re == 0; }

// The routing socket the mirror writes through. On a replica a socket
// reads only; the replication daemon's socket also writes (the slave
// rights 15), as the mirror does.
int open_rts(void)
{
	int error = socreate(PF_ROUTE, &mirror_rts, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread);
	if (error == 0) {
		uint8_t perms[4];
		le32enc(perms, MIRROR_SLAVE_PERMS);
		error = so_setsockopt(mirror_rts, AF_ROUTE, ROUTE_SLAVE_PERMS, perms, sizeof(perms));
		if (error != 0)
			soclose(mirror_rts);
	}
	if (error != 0)
		mirror_rts = nullptr;
	return error;
}

int connect_master(void)
{
	struct socket *so = nullptr;
	int error = socreate(AF_TNP, &so, SOCK_SEQPACKET, 3, curthread->td_ucred, curthread);
	if (error != 0)
		return error;
	struct sockaddr_tnp sa = {};
	sa.stnp_len = SOCKADDR_TNP_LEN;
	sa.stnp_family = AF_TNP;
	uint8_t port[2];
	be16enc(port, pfe_listen_port());
	memcpy(&sa.stnp_port, port, 2);
	sa.stnp_addr = re_mirror_master_addr;
	// As an engine's: a master that dies without a word is noticed only
	// by keep-alives, before any mastership change.
	int on = 1;
	error = so_setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
	if (error == 0)
		error = soconnect(so, reinterpret_cast<struct sockaddr *>(&sa), curthread);
	for (int i = 0; error == 0 && (so->so_state & SS_ISCONNECTING) != 0 && so->so_error == 0 && i < 10 * hz; i++)
		tsleep(&so->so_timeo, MIRROR_PRI, "remconn", 1);
	if (error == 0 && so->so_error != 0)
		error = so->so_error;
	if (error == 0 && (so->so_state & SS_ISCONNECTED) == 0)
		error = ETIMEDOUT;
	if (error != 0) {
		soclose(so);
		return error;
	}
	so->so_rcv.sb_timeo = hz;
	mirror_so = so;
	return 0;
}

// Reads records until the connection fails or mirroring is no longer
// wanted; every record goes through the checked input.
void serve(struct re_mirror_state *st)
{
	static uint8_t rec[PFE_MAX_IPC_SEND + PFE_IPC_FRAME_HDR_LEN];
	while (wanted()) {
		struct uio uio;
		bzero(&uio, sizeof(uio));
		uio.uio_resid = 1 << 20;
		uio.uio_td = curthread;
		uio.uio_segflg = UIO_SYSSPACE;
		uio.uio_rw = UIO_READ;
		struct mbuf *m = nullptr;
		int flags = 0;
		int error = soreceive(mirror_so, nullptr, &uio, &m, nullptr, &flags);
		if (error == EWOULDBLOCK || error == EAGAIN)
			continue;
		if (error != 0 || m == nullptr)
			return;
		int len = m_length(m, nullptr);
		if (len > (int)sizeof(rec)) {
			m_freem(m);
			malformed(st, "record larger than any peer record");
			return;
		}
		m_copydata(m, 0, len, rec);
		m_freem(m);
		if (re_mirror_input(st, rec, (uint32_t)len) != 0)
			return;
	}
}

void re_mirror_thread(void *)
{
	mtx_lock(&Giant);
	struct re_mirror_state st = {};
	st.apply = rts_apply;
	st.send = peer_send_raw;
	for (;;) {
		if (!wanted()) {
			tsleep(&re_mirror_enable, MIRROR_PRI, "remirror", hz);
			continue;
		}
		if (mirror_rts == nullptr && open_rts() != 0) {
			tsleep(&re_mirror_enable, MIRROR_PRI, "remirror", hz);
			continue;
		}
		st.index = re_mirror_index;
		if (connect_master() != 0) {
			re_mirror_stats.connect_failures++;
			tsleep(&re_mirror_enable, MIRROR_PRI, "remirror", hz);
			continue;
		}
		re_mirror_stats.connects++;
		re_mirror_flush(&st);
		// A replica parks the next hops nothing refers to any more until
		// the master deletes them. What the master deleted while the
		// connection was down is never deleted again, and the next hops
		// of the addresses just flushed would hold indexes the download
		// gives anew: the download brings all the master has, so nothing
		// parked stays.
		rnh_noref_cleanup();
		if (identify(st.index) == 0)
			serve(&st);
		re_mirror_reset(&st);
		soclose(mirror_so);
		mirror_so = nullptr;
		tsleep(&re_mirror_enable, MIRROR_PRI, "remirror", hz);
	}
}

// The thread starts with the first switch-on: a kernel that never mirrors
// keeps no process for it.
int re_mirror_start(void)
{
	if (mirror_proc != nullptr)
		return 0;
	return kthread_create(re_mirror_thread, nullptr, &mirror_proc, RFHIGHPID, 0, "re_mirror");
}

// One routing-engine message to the master, in a record of its own.
int send_re(uint16_t subtype, uint8_t flags, const uint8_t *body, uint32_t len)
{
	uint8_t b[PFE_IPC_FRAME_HDR_LEN + PFE_IPC_HDR_LEN + 32] = {};
	uint32_t padded = (len + 3) & ~3u;
	if (PFE_IPC_FRAME_HDR_LEN + PFE_IPC_HDR_LEN + padded > sizeof(b))
		return EINVAL;
	be16enc(b, IPC_MSG_TYPE_HEADER);
	be16enc(b + 4, (uint16_t)(PFE_IPC_HDR_LEN + padded));
	be16enc(b + 8, 20);
	be16enc(b + 10, subtype);
	be16enc(b + 12, (uint16_t)padded);
	b[14] = flags;
	memcpy(b + 16, body, len);
	return peer_send_raw(nullptr, b, 16 + padded);
}

int message_send_attempted;   // one replication report per boot
constexpr int PRIV_FORCE_REPLICATION_PANIC = 598;

int sysctl_force_replication_panic(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return 0;
	if ((error = priv_check(curthread, PRIV_FORCE_REPLICATION_PANIC)) != 0)
		return error;
	if (v == 0 || mirror_so == nullptr)
		return EIO;
	log(LOG_ERR, "%s:Simulating replication error panic thru sysctl..\n", "re_force_replication_error_panic");
	re_msg_replication_info(1);
	panic("%s: Simulating replication error panic thru sysctl..\n", "re_force_replication_error_panic");
}

int sysctl_re_mirror_drop(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr || v == 0)
		return error;
	// Drops the connection as a lost one: the thread makes it again.
	if (mirror_so != nullptr)
		soshutdown(mirror_so, SHUT_RDWR);
	return 0;
}

int sysctl_re_mirror_enable(SYSCTL_HANDLER_ARGS)
{
	int v = re_mirror_enable;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v != 0 && (error = re_mirror_start()) != 0)
		return error;
	re_mirror_enable = v != 0;
	wakeup(&re_mirror_enable);
	return 0;
}

} // namespace

int re_msg_replication_info(int reason)
{
	if (message_send_attempted)
		return 0;
	// Carrying on after an error is worth a report only from a request.
	struct thread *td = curthread;
	if (reason == 2 && current_rtcb == nullptr &&
	    (td == nullptr || td->td_proc == nullptr || strncmp(td->td_proc->p_comm, "peer proxy", 10) != 0))
		return 0;
	message_send_attempted = 1;
	re_msg_replication_info_rec r = {};
	re_msg_replication_info_map map = {};
	r.reason = (uint32_t)reason;
	idl_map_set(&map, re_msg_replication_info_map::has_reason);
	uint8_t body[24] = {};
	uint32_t n = tlv_encode_re_msg_replication_info_0(&r, &map, body, sizeof(body) - 4);
	if (n == 0)
		return ENOMEM;
	return send_re(RE_MSG_REPLICATION_INFO, IPC_FLAGS_TLV, body, n + 4);
}

SYSCTL_PROC(_net_pfe, OID_AUTO, force_replication_panic, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_force_replication_panic, "I", "report a replication panic to the master and panic");
SYSCTL_PROC(_net_pfe, OID_AUTO, re_mirror, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_re_mirror_enable, "I",
    "mirror the master routing engine's state while backup");
SYSCTL_UINT(_net_pfe, OID_AUTO, re_mirror_index, CTLFLAG_RW, &re_mirror_index, 0,
    "index this engine connects to the master with");
SYSCTL_UINT(_net_pfe, OID_AUTO, re_mirror_master_addr, CTLFLAG_RW, &re_mirror_master_addr, 0,
    "TNP address of the master routing engine");
SYSCTL_PROC(_net_pfe, OID_AUTO, re_mirror_drop, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_re_mirror_drop, "I",
    "drop the connection to the master as a lost one");
SYSCTL_OPAQUE(_net_pfe, OID_AUTO, re_mirror_stats, CTLFLAG_RD, &re_mirror_stats, sizeof(re_mirror_stats), "S",
    "backup mirror counters: connects, connect failures, applied, refused, ignored, malformed, acks, resyncs");
