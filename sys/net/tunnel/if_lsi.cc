// The label-switched interface: the "lsi" device, its units keyed by
// (logical router, label) in the device's tree, and the input that pops
// the label and hands the payload to the unit's family.
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);

struct ifd_t lsi_device;
namespace {
// Nothing to wait for without the routing socket's readers.
int lsi_no_wait(struct ifl_t *, void (*)(void *), void *) { return 1; }
} // namespace
struct lsi_ifstate_ops lsi_ifstate_hooks = {lsi_no_wait};
uint64_t lsi_ipackets, lsi_ibytes, lsi_idrops;

namespace {

constexpr uint16_t LSI_DEV_INDEX = 4;
constexpr uint8_t LSI_MEDIA = 20;
constexpr uint16_t LSI_PORTTYPE = 37;
constexpr uint32_t LSI_FLAGS = 0xF99FAD86, LSI_FLAGS_REP = 0xF9FFBD8F;
constexpr uint32_t LSI_IFL_UP_FLAGS = 0x10;
constexpr uint8_t AF_INET_FAM = 2, AF_INET6_FAM = 28;

struct lsi_unit {
	struct ifl_t ifl;
	struct lsi_ifl l;
};

struct patroot lsi_root;
PATNODE_TO_STRUCT(lsi_of_node, struct lsi_ifl, node)

// A deleted unit's key, kept in the tree (with no unit) until every
// ifstate client has read the deletion.
struct lsi_delay {
	struct lsi_ifl l;
};

void lsi_delay_unref_op_done(void *arg)
{
	auto *d = static_cast<struct lsi_delay *>(arg);
	patricia_delete(&lsi_root, &d->l.node);
	free(d, M_DEVBUF);
}

void lsi_delay_unref(struct lsi_ifl *l)
{
	patricia_delete(&lsi_root, &l->node);
	auto *d = static_cast<struct lsi_delay *>(malloc(sizeof(struct lsi_delay), M_DEVBUF, M_WAITOK | M_ZERO));
	memcpy(d->l.key, l->key, LSI_KEY_LEN);
	d->l.lrid = l->lrid;
	d->l.label = l->label;
	patricia_node_init_length(&d->l.node, LSI_KEY_LEN);
	if (!patricia_add(&lsi_root, &d->l.node)) {
		log(LOG_ERR, "%s: patricia_add failed.\n", "lsi_delay_unref");
		free(d, M_DEVBUF);
		return;
	}
	ifl_change(l->ifl, 128);
	// without an ifstate layer nobody is to wait for
	if (lsi_ifstate_hooks.wait_delete_read(l->ifl, lsi_delay_unref_op_done, d) != 0)
		lsi_delay_unref_op_done(d);
}

uint32_t flag_mask() { return if_platform()->is_rep ? LSI_FLAGS_REP : LSI_FLAGS; }

int lsi_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	uint8_t af = iff != nullptr ? iff->iff_af : arg->freq != nullptr ? arg->freq->af : 0;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg->ifl;
	if (af == AF_VPLS)
		return vpls_lsi_iffconfig(ifl, iff, op, arg->freq, &arg->result);
	if (af == AF_MPLS_FAMILY && lsi_tag_iffconfig != nullptr) {
		const struct iff_req *fr = arg->freq;
		return lsi_tag_iffconfig(ifl, iff, op, fr != nullptr ? fr->mtu : 0, fr != nullptr ? fr->iff_flags : 0,
		    fr != nullptr ? fr->rtbid : 0, fr != nullptr ? fr->items : nullptr, fr != nullptr ? fr->nitems : 0,
		    &arg->result);
	}
	if (af == AF_ISO && lsi_iso_iffconfig != nullptr)
		return lsi_iso_iffconfig(ifl, iff, op, arg);
	if (af != AF_INET_FAM && af != AF_INET6_FAM)
		return EPFNOSUPPORT;
	// label next hops made over the family go before it
	if (op == IFR_DELETE && iff != nullptr && lsi_tag_nhdelete != nullptr)
		lsi_tag_nhdelete(iff);
	return af == AF_INET_FAM ? in_lsi_iffconfig(ifl, iff, op, arg->freq, arg->arg, &arg->result)
				 : in6_lsi_iffconfig(ifl, iff, op, arg->freq, arg->arg, &arg->result);
}

void lsi_sysinit(void *) { lsi_initialize(); }

constexpr uint32_t LSI_IFD_FLAGS = 0xE688AF06, LSI_IFD_FLAGS_REP = 0xE68BAF0F;
constexpr uint32_t LSI_OBJ_FAMILY = 5, LSI_OBJ_NH = 2;

} // namespace

int lsi_ifdconfig(struct ifd_t *ifd, int op, void *varg)
{
	auto *req = static_cast<const struct ifd_req *>(varg);
	if (ifd == nullptr || req == nullptr)
		return EINVAL;
	// the device lives for the whole run
	if (op == IFR_DELETE)
		return EOPNOTSUPP;
	uint32_t bits = 0x4;
	const uint32_t mask = if_platform()->is_rep ? LSI_IFD_FLAGS_REP : LSI_IFD_FLAGS;
	const uint32_t flags = (ifd->ifd_flags & ~mask) | (req->dev_flags & mask);
	if (flags != ifd->ifd_flags) {
		ifd->ifd_flags = flags;
		bits |= 0x2;
	}
	ifd->ifd_media.ifm_mtu = req->attrs != nullptr && req->attrs->mtu != 0 ? req->attrs->mtu : 0xffffffffu;
	ifd_change(ifd, bits);
	return 0;
}

int lsi_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IFR_DELETE || iff == nullptr || b == nullptr)
		return 0;
	switch (iff->iff_af) {
	case AF_INET_FAM:
	case AF_INET6_FAM: {
		if (b->kind != IFF_INFO_ITEMS || iff->iff_nh == nullptr)
			return 0;
		const struct if_obj_entry e = { LSI_OBJ_FAMILY, LSI_OBJ_NH, iff->iff_nh->rnh_index };
		return tun_obj_index_item(b, &e, 1);
	}
	case AF_MPLS_FAMILY:
		return ether_tag_iffinfo != nullptr ? ether_tag_iffinfo(op, iff, b) : 0;
	case AF_VPLS:
		return vpls_iff_get_tlvs(op, iff, b);
	default:
		return 0;
	}
}

int lsi_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, int op, void *varg)
{
	auto *pc = static_cast<const struct if_pc_req *>(varg);
	if (iff == nullptr || pc == nullptr)
		return EINVAL;
	if (int e = if_generic_iffpointchange(ifd, iff, op, varg))
		return e;
	if (iff->iff_af != AF_VPLS || pc->items == nullptr)
		return 0;
	int changed = 0;
	for (uint32_t i = 0; i < pc->nitems; i++)
		if (int e = vpls_iff_pointchange_tlv_idl(iff, pc->items, pc->nitems, i, &changed))
			return e;
	if (changed)
		iff_change(iff);
	return 0;
}

namespace {

int dump_label;

void dump_entry(int n, const struct lsi_ifl *l)
{
	printf("Entry %d:\n", n);
	printf("\n Key:label =%d ,lrid=%d \n", (int)l->label, (int)l->lrid);
	printf("lrid=%d; label=%d\n", (int)l->lrid, (int)l->label);
	if (l->ifl == nullptr) {
		// a deleted unit's key, still held
		printf("IFL idx: %d", 0);
		printf(" (deleted)\n");
	} else {
		printf("IFL idx: %d", (int)l->ifl->ifl_index);
		printf(" (%s.%u)\n", l->ifl->ifl_dev->ifd_name, l->ifl->ifl_subunit);
	}
	printf("\n");
}

int sysctl_dump_lsi(SYSCTL_HANDLER_ARGS)
{
	int e = sysctl_handle_int(oidp, &dump_label, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	printf("In %s: input label=%d\n", "if_dump_lsi", dump_label);
	if (lsi_device.ifd_index == 0) {
		printf("lsi_ifd absent\n");
		return 0;
	}
	if (patricia_isempty(&lsi_root)) {
		printf("Empty pattree\n");
		return 0;
	}
	int n = 0;
	for (struct patnode *p = patricia_find_next(&lsi_root, nullptr); p != nullptr; p = patricia_find_next(&lsi_root, p)) {
		const struct lsi_ifl *l = lsi_of_node(p);
		if (dump_label == 0 || (int)l->label == dump_label)
			dump_entry(n++, l);
	}
	return 0;
}

} // namespace

void lsi_key(uint8_t *key, uint8_t lrid, uint32_t label)
{
	key[0] = lrid;
	key[1] = (uint8_t)label;
	key[2] = (uint8_t)(label >> 8);
	key[3] = (uint8_t)(label >> 16);
	key[4] = (uint8_t)(label >> 24);
}

struct lsi_ifl *lsi_lookup(uint8_t lrid, uint32_t label)
{
	uint8_t k[LSI_KEY_LEN];
	lsi_key(k, lrid, label);
	return lsi_of_node(patricia_get(&lsi_root, LSI_KEY_LEN, k));
}

struct lsi_ifl *lsi_of(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev == &lsi_device ? &reinterpret_cast<struct lsi_unit *>(ifl)->l : nullptr;
}

struct ifd_t *get_lsi_ifd(void) { return &lsi_device; }

int lsi_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD: {
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		const struct ifl_req *lr = arg->lreq;
		auto *u = static_cast<struct lsi_unit *>(malloc(sizeof(struct lsi_unit), M_IFLOGICAL, M_NOWAIT | M_ZERO));
		if (u == nullptr)
			return ENOMEM;
		u->ifl.ifl_subunit = lr->unit;
		u->ifl.ifl_flags = (lr->ifl_flags & flag_mask()) | LSI_IFL_UP_FLAGS;
		u->ifl.ifl_linktype = 17;
		u->ifl.ifl_encaps = 30;
		u->ifl.ifl_lrid = (uint8_t)lr->lrid;
		u->l.ifl = &u->ifl;
		u->l.lrid = (uint8_t)lr->lrid;
		u->l.label = lr->label;
		lsi_key(u->l.key, u->l.lrid, u->l.label);
		mnh_init(&u->l.mnh);
		patricia_node_init_length(&u->l.node, LSI_KEY_LEN);
		if (!patricia_add(&lsi_root, &u->l.node)) {
			log(LOG_DEBUG, "%s: LSI key is still in use: lrid %d label 0x%x\n", "lsi_iflconfig", (int)u->l.lrid,
			    u->l.label);
			if (struct lsi_ifl *held = lsi_lookup(u->l.lrid, u->l.label))
				dump_entry(0, held);
			else
				log(LOG_ERR, "Node not found for label=%d, lr=%d", (int)u->l.label, (int)u->l.lrid);
			free(u, M_IFLOGICAL);
			return EBUSY;
		}
		if (int e = ifl_attach(ifd, &u->ifl, IFL_PFE_ID_UNKNOWN, 0)) {
			patricia_delete(&lsi_root, &u->l.node);
			free(u, M_IFLOGICAL);
			return e;
		}
		arg->result = &u->ifl;
		return 0;
	}
	case IFR_CHANGE: {
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		uint32_t flags = (ifl->ifl_flags & ~flag_mask()) | (arg->lreq->ifl_flags & flag_mask());
		if (flags != ifl->ifl_flags) {
			ifl->ifl_flags = flags;
			ifl_change(ifl, 0x2);
		}
		return 0;
	}
	case IFR_DELETE: {
		if (lsi_of(ifl) == nullptr)
			return EINVAL;
		if (ifl->ifl_family != nullptr)
			return EISCONN;
		lsi_ifl_delete(ifl);
		return 0;
	}
	case IFR_DELETE_ALL: {
		if (ifd == nullptr)
			return EINVAL;
		// units that still carry families stay, as a single delete would
		ifl_walk(ifd, [](void *, struct ifl_t *u) {
			if (u->ifl_family == nullptr)
				lsi_ifl_delete(u);
		}, nullptr);
		return 0;
	}
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

void lsi_ifl_delete(struct ifl_t *ifl)
{
	struct lsi_ifl *l = lsi_of(ifl);
	if (l == nullptr)
		return;
	mnh_ifl_cleanup(&l->mnh);
	// the key stays taken until every client has seen the delete
	lsi_delay_unref(l);
	ifl->ifl_vtag = nullptr;
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(reinterpret_cast<struct lsi_unit *>(ifl), M_IFLOGICAL);
}

int lsi_mnh_attach(struct ifl_t *ifl, void *, struct rnh_t *new_nh, struct rnh_t *old_nh)
{
	struct lsi_ifl *l = ifl != nullptr ? lsi_of(ifl) : nullptr;
	return l != nullptr ? mnh_attach(&l->mnh, ifl, new_nh, old_nh) : 0;
}

int lsi_report_membership_change(struct ifl_t *ifl, int op)
{
	struct lsi_ifl *l = ifl != nullptr ? lsi_of(ifl) : nullptr;
	return l != nullptr ? mnh_report_membership_change(ifl, &l->mnh, op, 0) : 0;
}

void lsi_initialize(void)
{
	if (lsi_device.ifd_index != 0)
		return;
	struct ifd_t *d = &lsi_device;
	strlcpy(d->ifd_name, "lsi", sizeof(d->ifd_name));
	d->ifd_media.ifm_kind = 2;
	d->ifd_media.ifm_type = LSI_MEDIA;
	d->ifd_media.ifm_porttype = LSI_PORTTYPE;
	d->ifd_media.ifm_fpc_slot = 255;
	d->ifd_media.ifm_mtu = 0xffffffffu;
	d->ifd_ifdconfig = lsi_ifdconfig;
	d->ifd_iflconfig = lsi_iflconfig;
	d->ifd_iffinfo = lsi_iffinfo;
	d->ifd_iffpointchange = lsi_iffpointchange;
	d->ifd_iffconfig = lsi_iffconfig;
	d->ifd_mnh_attach = lsi_mnh_attach;
	patricia_root_init(&lsi_root, false, LSI_KEY_LEN, 0);
	// the device's own index when it is free
	d->ifd_index = LSI_DEV_INDEX;
	if (ifd_attach(d) != 0) {
		d->ifd_index = 0;
		if (ifd_attach(d) != 0)
			panic("lsi_initialize can't attach");
	}
	ifd_change(d, 2);
}

void (*lsi_mpls_input)(struct mbuf *m);
void (*lsi_tag_nhdelete)(struct iff_t *iff);
int (*lsi_iso_iffconfig)(struct ifl_t *, struct iff_t *, int, void *);
int (*lsi_iso_input)(struct mbuf *m);
int (*lsi_tag_iffconfig)(struct ifl_t *, struct iff_t *, int, uint32_t, uint64_t, uint16_t, const void *, uint32_t,
    struct iff_t **);

struct mbuf *lsi_input_pop(struct mbuf *m, int *error)
{
	*error = 0;
	if (m->m_pkthdr.len < 4 || (m->m_len < 4 && (m = m_pullup(m, 4)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		lsi_idrops++;
		*error = EINVAL;
		return nullptr;
	}
	const uint8_t *p = mtod(m, const uint8_t *);
	uint32_t label = ((uint32_t)p[0] << 12) | ((uint32_t)p[1] << 4) | (p[2] >> 4);
	bool bos = (p[2] & 0x1) != 0;
	m_adj(m, 4);
	lsi_ipackets++;
	lsi_ibytes += (uint64_t)m->m_pkthdr.len;
	struct ifl_t *rcv = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct lsi_ifl *l = rcv != nullptr ? lsi_lookup(rcv->ifl_lrid, label) : nullptr;
	if (l == nullptr || l->ifl == nullptr || (l->ifl->ifl_flags & (0x1 | 0x2 | 0x8))) {
		lsi_idrops++;
		m_freem(m);
		*error = ENOENT;
		return nullptr;
	}
	m->m_pkthdr.rcvidx = l->ifl->ifl_index;
	// a label below this one is MPLS input's
	if (!bos && lsi_mpls_input != nullptr) {
		l->ipackets++;
		l->ibytes += (uint64_t)m->m_pkthdr.len;
		return m;
	}
	uint8_t v = m->m_len > 0 ? mtod(m, const uint8_t *)[0] : 0;
	if (bos && (v >> 4) == 4 && iff_find(l->ifl, AF_INET_FAM) != nullptr) {
		l->ipackets++;
		l->ibytes += (uint64_t)m->m_pkthdr.len;
		ip_recv_input(m);
		return nullptr;
	}
	if (bos && (v >> 4) == 6 && iff_find(l->ifl, AF_INET6_FAM) != nullptr) {
		l->ipackets++;
		l->ibytes += (uint64_t)m->m_pkthdr.len;
		ip6_recv_input(m);
		return nullptr;
	}
	if (bos && v >= 0x80 && v <= 0x8f && lsi_iso_input != nullptr && iff_find(l->ifl, AF_ISO) != nullptr) {
		const uint64_t len = (uint64_t)m->m_pkthdr.len;
		// a full queue counts its own drop
		if (lsi_iso_input(m) == 0) {
			l->ipackets++;
			l->ibytes += len;
		}
		return nullptr;
	}
	l->idrops++;
	m_freem(m);
	*error = EPROTONOSUPPORT;
	return nullptr;
}

int lsi_input(struct mbuf *m)
{
	int error;
	if ((m = lsi_input_pop(m, &error)) != nullptr)
		lsi_mpls_input(m);
	return error;
}

int lsi_iflinput(struct ifd_t *, struct mbuf *m)
{
	struct ifl_t *ifl = m->m_pkthdr.rcvidx != 0 ? ifl_get_by_index(m->m_pkthdr.rcvidx) : nullptr;
	int result;
	if (tun_unit_frame_input(ifl, m, &result))
		return result;
	lsi_idrops++;
	m_freem(m);
	return 0;
}

SYSCTL_DECL(_debug);
SYSCTL_PROC(_debug, OID_AUTO, dump_lsi, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_dump_lsi, "I",
    "Dump the label-switched units of a label (0: all)");
SYSINIT(if_lsi, SI_SUB_DRIVERS, SI_ORDER_ANY, lsi_sysinit, nullptr);
