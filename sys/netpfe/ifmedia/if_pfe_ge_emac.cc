// Accepted-source MAC filters of Ethernet units: the unit's table, kept
// equal to the configured list (TLV 105), each change waiting on the
// unit's ifstate record until every client has read it, and a unit's
// whole table for a peer new to it.
//
// Locks: none of its own; the table changes in the unit's configuration
// and is read in the peers' updates, both under the interface model's
// serialisation.
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/ifmedia/if_pfe_vif.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// The accepted-source filter entries of Ethernet units.
MALLOC_DEFINE(M_EMAC_FILTER, "emac_filter", "Ethernet unit accepted-source filters");

namespace {

constexpr uint32_t UNIT_CHANGE_FILTER = 0x80;

struct emac_filter {
	struct emac_filter *next;           // key order
	uint8_t mac[6];
	struct emac_epol_table policy;
	struct emac_filter_subs *pending;   // its last change, until every client read it
};

bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & 0x1) != 0; }

struct emac_filter **table_of(struct ge_ifl_config *cfg)
{
	return reinterpret_cast<struct emac_filter **>(&cfg->emac_tree);
}

struct emac_filter *find(struct ge_ifl_config *cfg, const uint8_t *mac)
{
	for (struct emac_filter *f = *table_of(cfg); f != nullptr; f = f->next)
		if (memcmp(f->mac, mac, 6) == 0)
			return f;
	return nullptr;
}

void insert(struct ge_ifl_config *cfg, struct emac_filter *n)
{
	struct emac_filter **at = table_of(cfg);
	while (*at != nullptr && memcmp((*at)->mac, n->mac, 6) < 0)
		at = &(*at)->next;
	n->next = *at;
	*at = n;
}

void unlink_filter(struct ge_ifl_config *cfg, struct emac_filter *n)
{
	for (struct emac_filter **at = table_of(cfg); *at != nullptr; at = &(*at)->next)
		if (*at == n) {
			*at = n->next;
			return;
		}
}

} // namespace

// A change every client has read leaves its entry free to take a new
// record. A forced release (the third argument) frees the record too, so
// the entry lets go of it whatever the status; a delete's entry is gone.
void if_pfe_emac_filter_ifs_op_done(struct rts_substruct_node *node, int, int)
{
	auto *s = reinterpret_cast<struct emac_filter_subs *>(node);
	if (s->entry != nullptr) {
		auto *f = static_cast<struct emac_filter *>(s->entry);
		if (f->pending == s)
			f->pending = nullptr;
		s->entry = nullptr;
	}
}

namespace {

uint16_t wire_op(int op) { return EMAC_FILTER_CLASS | (op == 1 ? 1 : op == 2 ? 4 : 2); }

// The channel a unit's filters go out on: its VLAN's on the port for a
// tagged unit (EINVAL, logged, when the port has not mapped it), the
// unit's own for any other.
int emac_channel(struct ifl_t *ifl, const char *fn, uint16_t *chan)
{
	if (!ifl_is_ether_vlan(ifl)) {
		*chan = (uint16_t)ifl->ifl_channel;
		return 0;
	}
	struct ifd_t *phy = ifl_get_phy_ifd(ifl);
	if (ifl->ifl_vtag == nullptr || phy == nullptr)
		return EINVAL;
	const uint16_t c = ether_vid_find(phy, ifl->ifl_vtag);
	if (c == ETHER_VID_CHAN_NONE) {
		log(LOG_ERR, "%s: %s: The channel returned from ether_vid_find was -1 (not found)\n", fn, phy->ifd_name);
		return EINVAL;
	}
	*chan = c;
	return 0;
}

// One change of an entry (op 1 add, 2 change, 3 delete) for the peers.
int filter_mod(struct ifl_t *ifl, struct emac_filter *f, int op, const struct emac_epol_op *ops, int n)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	if (ifs == nullptr)
		return 0;     // nobody to tell
	uint16_t chan = 0;
	if (int e = emac_channel(ifl, "if_pfe_emac_filter_mod", &chan))
		return e;
	struct emac_filter_subs *s = f->pending;
	const bool reuse = s != nullptr;
	if (!reuse) {
		s = static_cast<struct emac_filter_subs *>(
		    malloc(sizeof(struct emac_filter_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
		if (s == nullptr)
			return ENOMEM;
		s->node.kind = EMAC_FILTER_SUBS_KIND;
		s->node.release_when_live = 1;
		s->node.engines_only = 1;
		s->node.rts_subs_op_done = if_pfe_emac_filter_ifs_op_done;
	}
	s->ifd_index = ifl->ifl_dev->ifd_index;
	s->ifl_index = ifl->ifl_index;
	s->channel = chan;
	memcpy(s->mac, f->mac, 6);
	// A change of a change not yet read by all says only that the filter
	// is as it now stands.
	s->op_code = reuse && op == 2 ? EMAC_FILTER_CLASS : wire_op(op);
	s->npol = (uint8_t)n;
	memcpy(s->pol, ops, sizeof(struct emac_epol_op) * (size_t)n);
	if (op == 3) {
		s->entry = nullptr;
		f->pending = nullptr;
	} else {
		s->entry = f;
		f->pending = s;
	}
	ifl_change(ifl, UNIT_CHANGE_FILTER);
	int err = rts_ifstate_substruct_request(ifs, &s->node, op == 3 ? 3 : reuse ? 2 : 1);
	if (err != 0 && !reuse) {
		f->pending = nullptr;
		free(s, M_IFSTATE);
		return err;
	}
	return err;
}

void filter_drop(struct ge_ifl_config *cfg, struct emac_filter *f)
{
	unlink_filter(cfg, f);
	if (f->pending != nullptr)
		f->pending->entry = nullptr;
	free(f, M_EMAC_FILTER);
}

} // namespace

int if_pfe_emac_filters_proc(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *list, uint32_t len)
{
	if (ifd == nullptr || ifl == nullptr || list == nullptr)
		return 0;
	// The count is checked against the bytes that came with it.
	if (len < 4)
		return EINVAL;
	const uint32_t count = le32dec(list);
	if (count > (len - 4) / sizeof(struct emac_list_entry))
		return EINVAL;
	// Only the units of Ethernet ports keep a table (their delete frees it).
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr)
		return 0;
	int err = 0;
	struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(ifl, count != 0, &err);
	if (cfg == nullptr) {
		if (err == ENOMEM)
			log(LOG_ERR, "%s: no memory for PPPoE UIFL\n", "if_pfe_get_emac_filters");
		return 0;
	}
	if (sc->pic_attr != nullptr && count > ge_sa_filter_limit(sc->pic_attr)) {
		if (traced(ifd))
			log(LOG_INFO, "%s: src-filters limit exceeded\n", ifd->ifd_name);
		return ENOSPC;
	}
	auto entry = [&](uint32_t i, struct emac_list_entry *e) {
		memcpy(e, list + 4 + i * sizeof(*e), sizeof(*e));
	};
	// A group address is refused before anything changes.
	for (uint32_t i = 0; i < count; i++) {
		struct emac_list_entry e;
		entry(i, &e);
		if (e.mac[0] & 0x01)
			return EINVAL;
	}
	struct emac_epol_op ops[EMAC_EPOL_SLOTS];
	for (struct emac_filter *f = *table_of(cfg), *next; f != nullptr; f = next) {
		next = f->next;
		bool listed = false;
		struct emac_list_entry e;
		for (uint32_t i = 0; i < count && !listed; i++) {
			entry(i, &e);
			listed = memcmp(e.mac, f->mac, 6) == 0;
		}
		if (listed) {
			if (memcmp(&e.policy, &f->policy, sizeof(f->policy)) == 0)
				continue;
			int n = if_pfe_emac_epol_mod(&f->policy, &e.policy, ops);
			f->policy = e.policy;
			if ((err = filter_mod(ifl, f, 2, ops, n)) != 0)
				return err;
			continue;
		}
		int n = if_pfe_emac_epol_mod(&f->policy, nullptr, ops);
		err = filter_mod(ifl, f, 3, ops, n);
		filter_drop(cfg, f);
		if (err != 0)
			return err;
	}
	for (uint32_t i = 0; i < count; i++) {
		struct emac_list_entry e;
		entry(i, &e);
		if (find(cfg, e.mac) != nullptr)
			continue;
		auto *f = static_cast<struct emac_filter *>(malloc(sizeof(struct emac_filter), M_EMAC_FILTER, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		memcpy(f->mac, e.mac, 6);
		f->policy = e.policy;
		insert(cfg, f);
		int n = if_pfe_emac_epol_mod(nullptr, &f->policy, ops);
		if ((err = filter_mod(ifl, f, 1, ops, n)) != 0) {
			filter_drop(cfg, f);
			return err;
		}
	}
	return 0;
}

uint32_t emac_filters_count(struct ifl_t *ifl)
{
	int err = 0;
	struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(ifl, 0, &err);
	uint32_t n = 0;
	for (struct emac_filter *f = cfg != nullptr ? *table_of(cfg) : nullptr; f != nullptr; f = f->next)
		n++;
	return n;
}

void if_pfe_emac_filters_free(struct ge_ifl_config *cfg)
{
	if (cfg == nullptr)
		return;
	while (struct emac_filter *f = *table_of(cfg))
		filter_drop(cfg, f);
}

namespace {

int emac_send(struct pfe_peer_t *peer, struct ifd_t *ifd, uint32_t ifl_index, uint16_t channel, uint16_t op_code,
    const uint8_t *mac, const struct emac_epol_op *ops, uint8_t n)
{
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_MAC_FILTER, get_peer_index_by_pic_type(ifd), 0,
		get_peer_class_mask(ifd, nullptr)))
		return 1;
	const uint32_t size = sizeof(struct if_msg_mac_filter_body) + n * sizeof(struct if_msg_mac_filter_pol);
	auto *b = static_cast<struct if_msg_mac_filter_body *>(peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_MAC_FILTER, size));
	if (b == nullptr)
		return ENOMEM;
	be32enc(b->ifd_index, ifd->ifd_index);
	be16enc(b->filter_index, MAC_FILTER_INDEX_EMAC);
	be16enc(b->op_code, op_code);
	be16enc(b->plen, 6);
	be16enc(b->channel, channel);
	memcpy(b->mac, mac, sizeof(b->mac));
	b->npol = n;
	be32enc(b->ifl_index, ifl_index);
	auto *p = reinterpret_cast<struct if_msg_mac_filter_pol *>(b + 1);
	for (uint8_t i = 0; i < n; i++) {
		p[i].op = ops[i].op;
		p[i].slot = ops[i].slot;
		p[i].kind = ops[i].param;
		p[i].pad = 0;
		be32enc(p[i].burst, ops[i].w1);
		be32enc(p[i].bandwidth, ops[i].w2);
	}
	return peer_send(peer, b);
}

} // namespace

int if_msg_emac_filter_send(struct ifl_t *ifl, struct pfe_peer_t *peer)
{
	int err = 0;
	struct ge_ifl_config *cfg = ifl != nullptr ? if_pfe_get_ge_ifl_config(ifl, 0, &err) : nullptr;
	if (cfg == nullptr || peer == nullptr)
		return 0;
	uint16_t chan = 0;
	if (*table_of(cfg) != nullptr)
		if (int e = emac_channel(ifl, "if_msg_emac_filter_send", &chan))
			return e;
	struct emac_epol_op ops[EMAC_EPOL_SLOTS];
	for (struct emac_filter *f = *table_of(cfg); f != nullptr; f = f->next) {
		// A peer new to the unit takes each filter as an add whose policers
		// come from its policy given alone (each present slot's code 2).
		int n = if_pfe_emac_epol_mod(&f->policy, nullptr, ops);
		int e = emac_send(peer, ifl->ifl_dev, ifl->ifl_index, chan, wire_op(1), f->mac, ops,
		    (uint8_t)n);
		if (e != 0) {
			log(LOG_ERR, "%s.%d: %d\n", "if_msg_emac_filter_send", e == 1 ? 1054 : 1076, e == 1 ? 0 : e);
			return e == 1 ? 0 : e;
		}
	}
	return 0;
}

int emac_filter_ifs_update(struct pfe_peer_t *peer, struct rts_substruct_node *node)
{
	if (peer == nullptr || node == nullptr || node->kind != EMAC_FILTER_SUBS_KIND)
		return 0;
	const auto *s = reinterpret_cast<const struct emac_filter_subs *>(node);
	struct ifd_t *ifd = ifd_get_by_index((uint16_t)s->ifd_index);
	if (ifd == nullptr)
		return 0;
	// The port's card context may keep this engine from the port.
	const struct if_pfe_pic_context *pc = if_pfe_ifd_pic_context(ifd, if_pfe_ifd_pic_slot(ifd));
	if (pc != nullptr && pc->peer_filter != nullptr && pc->peer_filter(peer) == 0)
		return 0;
	int e = emac_send(peer, ifd, s->ifl_index, s->channel, s->op_code, s->mac, s->pol, s->npol);
	return e == 1 ? 0 : e;
}

int if_pfe_ge_ifl_update(struct ifl_t *ifl, void *peerp, int op)
{
	auto *peer = static_cast<struct pfe_peer_t *>(peerp);
	if (ifl == nullptr || peer == nullptr || peer->pfe_ifclient == nullptr)
		return 0;
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	if (op == 1) {
		// The table as it stands holds every change queued so far.
		if (int e = if_msg_emac_filter_send(ifl, peer))
			return e;
		return ifs != nullptr ? rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, EMAC_FILTER_SUBS_KIND, nullptr)
				      : 0;
	}
	if (op != 2 || ifs == nullptr)
		return 0;
	return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, EMAC_FILTER_SUBS_KIND,
	    [](void *cookie, struct rts_substruct_node *node, int) {
		    return emac_filter_ifs_update(static_cast<struct pfe_peer_t *>(cookie), node);
	    });
}

uint32_t emac_filters_cntlen(struct ifl_t *ifl)
{
	if (ifl == nullptr) {
		log(LOG_ERR, "%s:Invalid ifl\n", __func__);
		return 0;
	}
	return EMAC_TLV_HEAD + (uint32_t)sizeof(struct emac_list_entry) * emac_filters_count(ifl);
}

uint32_t iftlv_emac_putblk(struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	const uint32_t len = emac_filters_cntlen(ifl);
	const uint32_t whole = (len + 3) & ~3u;
	if (len == 0 || len > 0xffff || buf == nullptr || whole > room)
		return 0;
	bzero(buf, whole);
	le16enc(buf, IFLTLV_ACCEPT_SRC_MAC);
	le16enc(buf + 2, (uint16_t)len);
	int err = 0;
	struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(ifl, 0, &err);
	uint32_t n = 0;
	for (struct emac_filter *f = cfg != nullptr ? *table_of(cfg) : nullptr; f != nullptr; f = f->next, n++) {
		struct emac_list_entry e = {};
		memcpy(e.mac, f->mac, 6);
		e.policy = f->policy;
		memcpy(buf + EMAC_TLV_HEAD + n * sizeof(e), &e, sizeof(e));
	}
	le32enc(buf + 4, n);
	return whole;
}

namespace {

int dump_emacf_ifl;

// Each filter of the written unit on the console: its MAC, then its
// policers, inputs before outputs, the plain one before the aggregate.
int if_pfe_emac_dump_filters(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, &dump_emacf_ifl, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	struct ifl_t *ifl = dump_emacf_ifl > 0 ? ifl_get_by_index((uint32_t)dump_emacf_ifl) : nullptr;
	if (ifl == nullptr) {
		printf("Invalid ifl index %d\n", dump_emacf_ifl);
		return ENOENT;
	}
	// Another media's unit record is not an Ethernet one.
	if (if_pfe_ge_softc_of(ifl->ifl_dev) == nullptr)
		return EINVAL;
	int err = 0;
	struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(ifl, 0, &err);
	static const struct {
		int slot;
		const char *fmt;
	} order[] = { { 1, "I-P[bs %d bw %d] " }, { 0, "I-A[bs %d bw %d] " }, { 3, "O-P[bs %d bw %d] " },
		{ 2, "O-A[bs %d bw %d] " } };
	for (struct emac_filter *f = cfg != nullptr ? *table_of(cfg) : nullptr; f != nullptr; f = f->next) {
		printf("\n");
		printf("mac %02x%02x%02x%02x%02x%02x ", f->mac[0], f->mac[1], f->mac[2], f->mac[3], f->mac[4], f->mac[5]);
		for (const auto &o : order) {
			const struct emac_epol_slot &s = f->policy.slot[o.slot];
			if (s.flags & 0x1)
				printf(o.fmt, (int)s.w1, (int)s.w2);
		}
	}
	return 0;
}

} // namespace

SYSCTL_PROC(_debug, OID_AUTO, dump_emacf, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, if_pfe_emac_dump_filters, "I", "");
