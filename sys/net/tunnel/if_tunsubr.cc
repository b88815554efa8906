// The device and unit steps the point-to-point tunnel kinds share.
#include "sys/net/tunnel/if_tunsubr.h"

#include "schema/info.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/sys/endian.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_DEVBUF);

namespace {

constexpr uint32_t IFL_FLAGS_MASK = 0xf99fad86, IFL_FLAGS_MASK_REP = 0xf9ffbd8f;
constexpr struct tun_flag_masks TUN_FLAG_MASKS = { 0xe688ac06, 0xe68bac0f, 0xe688af06, 0xe68baf0f };
constexpr uint64_t TUN_DEFAULT_SPEED = 800000000ull;

} // namespace

bool tun_is_replica(void) { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

uint32_t tun_ifl_flags_mask(void) { return tun_is_replica() ? IFL_FLAGS_MASK_REP : IFL_FLAGS_MASK; }

int tun_ifd_add(uint32_t namelen, const char *name, struct ifd_req *req, size_t size, size_t pfe_off,
    int (*attach)(struct ifd_t *, uint32_t, const char *, uint32_t, uint64_t), bool keep_refused, struct ifd_t **out,
    const struct tun_flag_masks *masks)
{
	const struct tun_flag_masks &fm = masks != nullptr ? *masks : TUN_FLAG_MASKS;
	const struct ifd_attrs *a = req->attrs;
	if (a == nullptr || a->media.ifm_porttype == 0)
		return EINVAL;
	const uint64_t speed = a->media.ifm_speed != 0 ? a->media.ifm_speed : TUN_DEFAULT_SPEED;
	const struct tun_pfe_loc loc = tun_pfe_loc_of(&a->media, a->pic_slot);
	if (int e = tun_pfe_hooks.ifd_start(IFR_ADD, &loc); e != 0 && !keep_refused)
		return e;
	auto *rec = static_cast<uint8_t *>(malloc(size, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (rec == nullptr)
		return ENOMEM;
	auto *ifd = reinterpret_cast<struct ifd_t *>(rec);
	auto *pfe_index = reinterpret_cast<uint16_t *>(rec + pfe_off);
	const bool rep = tun_is_replica();
	if (!rep)
		ifd->ifd_devflags |= 8;
	ifd->ifd_index = req->index;
	ifd->ifd_snmp_id = req->snmp_id;
	ifd->ifd_media = a->media;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	const uint32_t flags = rep ? (req->dev_flags & fm.req_rep) : ((req->dev_flags & fm.req) | 1);
	int err = if_tunnel_cookie_init(ifd, pfe_index);
	if (err == 0)
		err = attach(ifd, namelen, name, flags, speed);
	if (err != 0) {
		if (*pfe_index != 0)
			if_tunnel_cookie_release(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot, *pfe_index);
		free(rec, M_DEVBUF);
		return err;
	}
	tun_pfe_hooks.ifd_hooks(ifd);
	tun_pfe_hooks.ifd_done(IFR_ADD, ifd, TUN_PFE_CHANGE_ADD);
	*out = ifd;
	return 0;
}

bool tun_req_snmp(uint32_t *snmp, uint32_t want)
{
	const uint32_t sender = if_req_current() != nullptr ? if_req_current()->sender : 0;
	if ((sender == 7 || sender == 12) && want != *snmp && (want != 0 || sender == 7)) {
		*snmp = want;
		return true;
	}
	return false;
}

uint32_t tun_ifd_change_bits(struct ifd_t *ifd, const struct ifd_req *req, const struct tun_flag_masks *masks)
{
	uint32_t bits = 0;
	const bool r = tun_is_replica();
	const struct tun_flag_masks &fm = masks != nullptr ? *masks : TUN_FLAG_MASKS;
	const uint32_t m = r ? fm.chg_rep : fm.chg, take = r ? fm.req_rep : fm.req;
	const uint32_t want = req->dev_flags & take;
	if (want != (ifd->ifd_flags & m)) {
		ifd->ifd_flags = (ifd->ifd_flags & ~m) | want;
		bits |= 0x2;
	}
	if (tun_req_snmp(&ifd->ifd_snmp_id, req->snmp_id))
		bits |= 0x20;
	return bits;
}

int tun_ifd_change(struct ifd_t *ifd, const struct ifd_req *req, bool *moved_down, const struct tun_flag_masks *masks)
{
	*moved_down = false;
	const bool port = ifd->ifd_media.ifm_porttype != 0;
	if (port) {
		const struct tun_pfe_loc loc = tun_pfe_loc_of(&ifd->ifd_media, ifd->ifd_media.ifm_pic_slot);
		if (int e = tun_pfe_hooks.ifd_start(IFR_CHANGE, &loc); e != 0)
			return e;
	}
	const uint32_t old = ifd->ifd_flags;
	const uint32_t bits = tun_ifd_change_bits(ifd, req, masks);
	if (bits != 0 && port)
		tun_pfe_hooks.ifd_done(IFR_CHANGE, ifd, bits);
	if (bits != 0)
		ifd_change(ifd, bits);
	*moved_down = !tun_is_replica() && ((old ^ ifd->ifd_flags) & IFD_F_DOWN);
	return 0;
}

int tun_ifd_delete(struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_media.ifm_porttype == 0)
		return EOPNOTSUPP;
	const struct tun_pfe_loc loc = tun_pfe_loc_of(&ifd->ifd_media, ifd->ifd_media.ifm_pic_slot);
	if (int e = tun_pfe_hooks.ifd_start(IFR_DELETE, &loc); e != 0)
		return e;
	tun_pfe_hooks.ifd_done(IFR_DELETE, ifd, 0);
	return 0;
}

void tun_ifd_free(struct ifd_t *ifd, uint16_t slot)
{
	if (ifd->ifd_index != 0)
		ifd_detach(ifd);
	// the ifstate keeps its own copy of what its delete message needs
	if (slot != 0)
		if_tunnel_cookie_release(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot, slot);
	free(ifd, M_DEVBUF);
}

int tun_ifd_remove(struct ifd_t *ifd, size_t pfe_off)
{
	if (int e = tun_ifd_delete(ifd); e != 0)
		return e;
	tun_ifd_free(ifd, *reinterpret_cast<const uint16_t *>(reinterpret_cast<const uint8_t *>(ifd) + pfe_off));
	return 0;
}

struct tun_tag_hooks_t gre_tag_hooks, ipip_tag_hooks, vt_tag_hooks;

int tun_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out,
    size_t size, size_t pfe_off, int (*attach)(struct ifd_t *, uint32_t, const char *, uint32_t, uint64_t),
    bool *moved)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	bool scratch = false;
	switch (op) {
	case IFR_ADD:
		if (req == nullptr || out == nullptr)
			return EINVAL;
		*out = nullptr;
		return tun_ifd_add(namelen, name, req, size, pfe_off, attach, false, out);
	case IFR_CHANGE:
		if (ifd == nullptr || req == nullptr)
			return EINVAL;
		return tun_ifd_change(ifd, req, moved != nullptr ? moved : &scratch);
	case IFR_DELETE:
		return tun_ifd_remove(ifd, pfe_off);
	default:
		return EOPNOTSUPP;
	}
}

void tun_ifd_name_flags(struct ifd_t *ifd, uint32_t namelen, const char *name, uint32_t flags, uint64_t speed)
{
	const uint32_t n = namelen < IFD_NAMELEN - 1 ? namelen : IFD_NAMELEN - 1;
	memcpy(ifd->ifd_name, name, n);
	ifd->ifd_name[n] = '\0';
	ifd->ifd_devflags = 3;
	ifd->ifd_flags = flags;
	ifd->ifd_media.ifm_speed = speed;
}

int tun_tag_iffconfig(const struct tun_tag_hooks_t *h, struct ifl_t *ifl, struct iff_t *iff, int op,
    struct iff_config_arg *arg)
{
	if (h->iffconfig == nullptr)
		return EPROTONOSUPPORT;
	const struct iff_req *fr = arg != nullptr ? arg->freq : nullptr;
	struct iff_t *out = nullptr;
	const int e = h->iffconfig(ifl, iff, op, fr != nullptr ? fr->mtu : 0, fr != nullptr ? fr->iff_flags : 0,
	    fr != nullptr ? fr->rtbid : 0, fr != nullptr ? fr->items : nullptr, fr != nullptr ? fr->nitems : 0, &out);
	if (arg != nullptr)
		arg->result = out;
	return e;
}

void tun_ifd_add_register(struct ifd_add_entry *e, const char *prefix, int (*add)(const char *, uint32_t, void *))
{
	strlcpy(e->name, prefix, sizeof(e->name));
	e->add = add;
	ifd_add_register(e);
}

void tun_table_ref(struct rtb *rtb, int delta)
{
	if (rtb == nullptr || if_req_svcs.rtb_ref == nullptr)
		return;
	const int n = if_req_svcs.rtb_ref(rtb, delta);
	if (delta < 0 && n == 0 && if_req_svcs.rtb_flags != nullptr && (if_req_svcs.rtb_flags(rtb) & 0x2) &&
	    if_req_svcs.rtb_unref != nullptr)
		if_req_svcs.rtb_unref(rtb);
}

const struct if_info_item *tun_find_item(const struct ifd_req *req, uint32_t type)
{
	for (uint32_t i = 0; req != nullptr && req->items != nullptr && i < req->nitems; i++)
		if ((req->items[i].type & 0xffffff) == type)
			return &req->items[i];
	return nullptr;
}

void tun_cookies_back(struct ifl_t *ifl, struct if_tunnel_data *rec)
{
	struct tifl_ident id;
	(void)if_tunnel_cookies(ifl, &id);
	if (id.decap_cookie == IFTUN_PFE_NO_COOKIE)
		return;
	if_tunnel_cookie_free(rec);
	if_tunnel_cookie_remove(&id);
}

void tun_ifl_identity(struct ifl_t *ifl, struct ifd_t *ifd, const struct ifl_req *lr)
{
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_index = lr->index;
	ifl->ifl_dev = ifd;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_aux_id = lr->aux_id;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_bandwidth = ifd->ifd_media.ifm_speed;
}

uint32_t tun_req_mtu(const struct ifl_req *lr)
{
	uint32_t mtu = 0;
	if (lr->linkparams != nullptr && lr->linkparams_len >= 4)
		memcpy(&mtu, lr->linkparams, 4);
	return mtu;
}

void tun_keep_lladdr(struct ifl_t *ifl, uint8_t *room, uint32_t cap, const uint8_t *sa)
{
	if (sa == nullptr || sa[0] == 0 || sa[0] > cap) {
		ifl->ifl_vtag = nullptr;
		return;
	}
	memcpy(room, sa, sa[0]);
	ifl->ifl_vtag = room;
}

namespace {

constexpr uint32_t IFL_F_TUN_DOWN = 0x1, IFL_F_COOKIES_HERE = 0x4000;

struct tun_monitor_walk {
	struct tun_monitor *m;
	struct rtb *rtb;
};

void monitor_unit(void *arg, struct ifl_t *ifl)
{
	auto *w = static_cast<struct tun_monitor_walk *>(arg);
	if (w->m->dst_rtb(ifl) != w->rtb || w->rtb == nullptr)
		return;
	ifl->ifl_flags |= IFL_F_TUN_DOWN;
	ifl_change(ifl, w->m->bits);
	log(LOG_WARNING, "%s ifl index %d going down destination table deleted\n", w->m->name, (int)ifl->ifl_index);
}

void monitor_dev(void *arg, struct ifd_t *ifd)
{
	if (ifd->ifd_iflconfig == static_cast<struct tun_monitor_walk *>(arg)->m->iflconfig)
		ifl_walk(ifd, monitor_unit, arg);
}

void monitor(void *arg, int op, struct rtb *rtb)
{
	struct tun_monitor_walk w = { static_cast<struct tun_monitor *>(arg), rtb };
	if (op == IF_OP_DELETE && rtb != nullptr)
		ifd_walk(monitor_dev, &w);
}

} // namespace

int tun_monitor_on(struct tun_monitor *m)
{
	if (!m->on && tun_rts_hooks.rtb_register(0, monitor, m) != 1)
		return ENOSPC;
	m->on = true;
	return 0;
}

int tun_unit_join(struct ifl_t *ifl, struct if_tunnel_data *rec, uint16_t pfe_index, struct rtb *dst_rtb,
    const uint8_t *key, uint16_t keybits, uint32_t *path_mtu, uint8_t *down)
{
	if (tun_is_replica())
		if_tunnel_set_cookies_from_info(ifl);
	else
		ifl->ifl_flags |= IFL_F_COOKIES_HERE;
	int err = if_tunnel_cookie_get(rec, pfe_index);
	if (err == 0)
		err = if_tunnel_add(dst_rtb, rec, key, keybits, path_mtu, down);
	if (err == 0 && *down)
		ifl->ifl_flags |= IFL_F_TUN_DOWN;
	return err;
}

void tun_unit_attached(struct if_tunnel_data *rec, struct rtb *dst_rtb)
{
	if_tunnel_set_encap_ifl(rec, IF_OP_ADD, if_tunnel_clone_nh(rec));
	tun_table_ref(dst_rtb, 1);
}

void tun_unit_undo(struct ifl_t *ifl, struct if_tunnel_data *rec, struct rtb *dst_rtb, bool attached, bool joined)
{
	if (attached) {
		tun_table_ref(dst_rtb, -1);
		if_tunnel_set_encap_ifl(rec, IF_OP_DELETE, if_tunnel_clone_nh(rec));
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	}
	if (joined)
		if_tunnel_delete(rec);
	tun_cookies_back(ifl, rec);
}

void tun_nh_count(struct rnh_t *nh, uint32_t bytes)
{
	struct rtentry *rt = nh != nullptr ? nh->rnh_rt : nullptr;
	if (rt == nullptr || !(rt->rt_flags & RTF_STATS))
		return;
	uint32_t *s = rt_stats(rt);
	uint64_t b = ((uint64_t)s[1] << 32 | s[0]) + bytes, p = ((uint64_t)s[3] << 32 | s[2]) + 1;
	s[0] = (uint32_t)b;
	s[1] = (uint32_t)(b >> 32);
	s[2] = (uint32_t)p;
	s[3] = (uint32_t)(p >> 32);
}

namespace {

void drop_chain(struct mbuf *m, uint64_t *oerrors)
{
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		(*oerrors)++;
		m = next;
	}
}

} // namespace

int tun_output(struct ifl_t *ifl, struct if_tunnel_data *rec, uint8_t *reentry, const char *name, const char *loopfmt,
    struct mbuf *m, int (*complete)(void *ctx, struct mbuf **mp), void *ctx, const struct tun_out_counters *c)
{
	if (++*reentry > 1) {
		log(LOG_ERR, loopfmt, name, ifl->ifl_dev->ifd_name, ifl->ifl_subunit, ifl->ifl_index);
		rec->iftun_notify(rec, IFTUN_NO_MTU, IFTUN_LOOPED);
		*reentry = 0;
		drop_chain(m, c->dev_oerrors);
		return ELOOP;
	}
	int result = 0;
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		if ((result = complete(ctx, &m)) != 0) {
			(*c->dev_oerrors)++;
			drop_chain(next, c->dev_oerrors);
			break;
		}
		const uint32_t len = (uint32_t)m->m_pkthdr.len;
		*c->unit_bytes += len;
		(*c->unit_pkts)++;
		*c->dev_bytes += len;
		(*c->dev_pkts)++;
		struct rnh_t *nh = if_tunnel_clone_nh(rec);
		if (nh == nullptr || nh->rnh_output == nullptr) {
			m_freem(m);
			(*c->dev_oerrors)++;
			drop_chain(next, c->dev_oerrors);
			result = EHOSTUNREACH;
			break;
		}
		m->m_pkthdr.fwdidx = ifl->ifl_index;
		tun_nh_count(nh, len);
		if ((result = nh->rnh_output(nh, m, RNH_OUT_LOCAL)) != 0) {
			(*c->dev_oerrors)++;
			drop_chain(next, c->dev_oerrors);
			break;
		}
		m = next;
	}
	*reentry = 0;
	return result;
}

int tun_nh_class(const struct ifl_t *ifl) { return (ifl->ifl_priv_flags & 0x1) ? 1 : (ifl->ifl_priv_flags & 0x200) ? 2 : 0; }

int tun_nh_alloc(uint32_t size, uint32_t index, int scope, const struct ifl_t *ifl, const char *who,
    struct rnh_t **out)
{
	*out = nullptr;
	if (int e = rnh_replica_index_check(index, scope, who, ifl->ifl_index))
		return e;
	*out = rnh_alloc2(size, index, scope);
	return *out != nullptr ? 0 : ENOMEM;
}

void tun_nh_release(struct rnh_t *nh)
{
	if (nh == nullptr)
		return;
	rnh_ref_take(nh);
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

int tun_repoint(struct rtb *rtb, struct rtentry **slot, struct rnh_t *nh)
{
	struct rtentry *old = *slot;
	struct rnh_t *old_nh = old->rt_nh;
	struct rtentry *n = rt_change(rtb, old, nh);
	if (n == nullptr) {
		tun_nh_release(nh);
		return ENOMEM;
	}
	nh->rnh_rt = n;
	*slot = n;
	tun_nh_release(old_nh);
	return 0;
}

int tun_l2_check(struct mbuf **mp, int *hlenp)
{
	struct mbuf *m = *mp;
	struct ifl_t *rcv = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct iff_t *rcv_inet = rcv != nullptr ? iff_find(rcv, AF_INET_FAMILY) : nullptr;
	if (rcv_inet == nullptr) {
		ipstat.c[IPS_NOFAMILY]++;
		m_freem(m);
		*mp = nullptr;
		return 0;
	}
	struct ip_pkt_key key;
	if (ip_check_packet(rt_table_get(AF_INET_FAMILY, rcv_inet->iff_rtbid), rcv_inet, mp, &key, hlenp) != 0) {
		*mp = nullptr;
		return EINVAL;
	}
	m = *mp;
	if (be16dec(&mtod(m, struct ip *)->ip_off) & (IP_MF | IP_OFFMASK)) {
		if ((m = *mp = ip_reass(m, *hlenp)) == nullptr)
			return 0;
		*hlenp = (mtod(m, struct ip *)->ip_vhl & 0xf) * 4;
	}
	return 0;
}

int tun_iflitems(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	// no forwarding-class statistics options are kept for tunnel units:
	// the item says all zeros
	constexpr uint32_t IFLITEM_FC_STATS = 0x173;
	if (op == IFR_DELETE || ifl == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, IFLITEM_FC_STATS);
	if (it == nullptr)
		return ENOMEM;
	static_assert(sizeof(it->u.if_pfe_fc_stats_options) == 5);
	memset(&it->u.if_pfe_fc_stats_options, 0, sizeof(it->u.if_pfe_fc_stats_options));
	return 0;
}

int tun_obj_index_item(struct iff_info_builder *b, const struct if_obj_entry *e, uint32_t n)
{
	return if_obj_index_item(b, e, n);
}

int tun_addi_nh_index(uint32_t obj_type, uint32_t item_type, uint32_t item_id, const char *who, const char *what,
    uint32_t *index)
{
	*index = 0;
	struct if_req_ctx *c = if_req_current();
	if (!tun_is_replica() || c == nullptr || c->addi == nullptr)
		return 0;
	// the master sends it: a record of the wrong kind is refused, not a
	// reason to stop
	if (!c->addi_valid || c->addi_type != obj_type) {
		log(LOG_ERR, "%s: %s\n", who, what);
		return EINVAL;
	}
	for (uint32_t i = 0; i < c->addi_count; i++)
		if (c->addi[i].type == item_type && c->addi[i].id == item_id)
			*index = c->addi[i].value;
	return 0;
}

bool tun_req_has_cookies(void)
{
	const struct if_req_ctx *c = if_req_current();
	if (c == nullptr || c->addi == nullptr || !c->addi_valid)
		return false;
	for (uint32_t i = 0; i < c->addi_count; i++)
		if (c->addi[i].type == 4 && c->addi[i].id <= 1)
			return true;
	return false;
}

bool tun_unit_frame_input(struct ifl_t *ifl, struct mbuf *m, int *result)
{
	*result = 0;
	if (ifl != nullptr) {
		int oam = 0;
		if ((m = if_vpls_oam_packet(m, ifl, &oam)) == nullptr)
			return true;
		if (oam) {
			vpls_recv_input(m);
			return true;
		}
	}
	// the unit's bridging path takes the frame as Ethernet input
	if (!ether_vt_lsi_absorb_packet(ifl, m))
		return false;
	*result = ether_input_internal(ifl, m);
	return true;
}

int tun_ifd_update(struct ifd_t *ifd, void *peer, int)
{
	if (peer == nullptr || ifd == nullptr)
		panic("peer != NULL && ifd != NULL");
	return tun_pfe_hooks.ifd_update_cos != nullptr ? tun_pfe_hooks.ifd_update_cos(ifd, peer) : 0;
}
