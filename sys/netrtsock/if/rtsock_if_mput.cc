// Message builders of devices, units, families and addresses: each turns a
// live interface object into the decoded record of its routing-socket
// message, with the variable parts carved from the record's own chain. The
// same record answers gets, reports to subscribers and feeds the ifstate
// stream; the core encodes it per socket.
#include "platform/ztseries/sys/platform_props.h"
#include "schema/dfw.h"
#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifl.h"
#include "schema/iffnh.h"
#include "schema/ifinfo.h"
#include "schema/info.h"
#include "schema/ifopts.h"
#include "schema/primitives.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/dfw_apply.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/rnh_table.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"

extern int vexa_nh_optimizations_enabled;

namespace {

constexpr uint32_t IFD_F_VEXA = 0x200;   // next-hop optimisation announced
constexpr uint16_t IFAF_SND_COLLISION = 0x0800;   // the address's collision count is reported

uint8_t scope_flags(bool priv, bool local)
{
	return priv ? RTS_FLAG_PRIVATE : local ? RTS_FLAG_CHASSIS_LOCAL : 0;
}

uint8_t ifd_hdr_flags(const struct ifd_t *ifd)
{
	return scope_flags(ifd->ifd_kflags & IFD_KF_PRIVATE, ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL);
}

uint8_t ifl_hdr_flags(const struct ifl_t *ifl)
{
	return scope_flags(ifl->ifl_kflags & IFL_KF_PRIVATE, ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL);
}

// A generic item of n zeroed data bytes added to the message, its bytes
// in *data; null when there is no memory.
rts_msg_info_rec *generic_item(rts_hdr_rec *hdr, struct mbuf **chain, uint32_t n, uint8_t **data)
{
	rts_msg_info_rec *it = rts_rnh_info_add(hdr, chain, RTS_INFO_GENERIC);
	auto *p = it ? static_cast<uint8_t *>(rts_idl_alloc(n, chain)) : nullptr;
	if (p == nullptr || !it->u.iftlv_generic.block.ptr.set(p))
		return nullptr;
	bzero(p, n);
	it->u.iftlv_generic.block.len = n;
	*data = p;
	return it;
}

// Devices whose information object goes with every message but a delete.
bool devinfo_by_name(const struct ifd_t *ifd)
{
	static const char *const prefixes[] = { "ae", "ge", "et", "reth", "fab", "xle", "xe" };
	for (const char *p : prefixes)
		if (strncmp(ifd->ifd_name, p, strlen(p)) == 0)
			return true;
	return false;
}

// The media's information object of a device: its plain TLV area in a
// generic item, with the format the media chose, then the media's own
// items. Only a lack of memory fails the message.
int ifd_put_devinfo(int op, struct ifd_t *ifd, uint32_t mask, ifdev_msg_rec *m, struct mbuf **chain)
{
	if (ifd->ifd_devinfo == nullptr ||
	    (!(mask & 0x1) && (op == RTM_DELETE || (!devinfo_by_name(ifd) && !ifd_is_ps(ifd)))))
		return 0;
	int size = ifd->ifd_devinfo(ifd, nullptr);
	uint32_t n = size > 0 ? (uint32_t)size & 0xffff : 0;
	if (n != 0) {
		uint8_t *area;
		if (generic_item(&m->hdr, chain, n, &area) == nullptr)
			return ENOMEM;
		struct ifd_devinfo_req fill = { 0, area, n, &m->hdr, chain };
		if (ifd->ifd_devinfo(ifd, &fill) == ENOMEM)
			return ENOMEM;
		m->info_fmt = fill.format;
	}
	struct ifd_devinfo_req items = { IFD_DEVINFO_ITEMS, nullptr, 0, &m->hdr, chain,
		(uint8_t)((mask & RTS_IFD_MASK_SECRETS) != 0) };
	return ifd->ifd_devinfo(ifd, &items) == ENOMEM ? ENOMEM : 0;
}

// The uplink media's part of a device message (not with content bit 0),
// then the device's spanning-tree information in a generic item. A device
// without it keeps the format of an information object added before.
int ifd_put_uplink_stp(struct ifd_t *ifd, uint32_t mask, ifdev_msg_rec *m, struct mbuf **chain)
{
	if (!(mask & 0x1) && ifd->ifd_shared != nullptr && rts_services.ifd_uplink_msg != nullptr)
		if (int err = rts_services.ifd_uplink_msg(ifd, m, &m->hdr, chain); err != 0)
			return err;
	uint32_t n = rts_services.ifd_stp_info != nullptr ? rts_services.ifd_stp_info(ifd, nullptr) & 0xffff : 0;
	if (n == 0)
		return 0;
	uint8_t *area;
	if (generic_item(&m->hdr, chain, n, &area) == nullptr)
		return ENOMEM;
	struct ifd_devinfo_req fill = { 0, area, n, &m->hdr, chain };
	rts_services.ifd_stp_info(ifd, &fill);
	m->info_fmt = fill.format;
	return 0;
}

// The unit's information object in one generic item: the media's TLVs of
// the unit, then its object-index entries (its local channel, the services
// driver's channel, none here, and its service channel).
int ifl_put_raw_info(int op, struct ifl_t *ifl, ifl_msg_rec *m, struct mbuf **chain)
{
	const struct if_obj_entry e[3] = { { IF_OBJ_IFL, 26, ifl->ifl_channel }, { IF_OBJ_IFL, 27, 0 },
		{ IF_OBJ_IFL, 28, ifl->ifl_svc_channel } };
	auto media = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_iflinfo : nullptr;
	uint32_t n = if_info_obj_index(nullptr, 3, e, 0);
	uint32_t mn = media != nullptr ? media(op, ifl, nullptr, 0) : 0;
	uint8_t *p;
	rts_msg_info_rec *it = generic_item(&m->hdr, chain, n + mn, &p);
	if (it == nullptr)
		return ENOMEM;
	uint32_t used = media != nullptr && mn != 0 ? media(op, ifl, p, mn) : 0;
	if (used > mn)
		used = mn;
	struct ifinfo info = { IFINFO_TLVS, 0, (uint16_t)n, p + used };
	used += if_info_obj_index(&info, 3, e, 0);
	it->u.iftlv_generic.block.len = used;
	m->info_fmt = 1;
	return 0;
}

// The family-information producers' view of a message being built.
struct iff_info_ctx {
	rts_hdr_rec *hdr;
	struct mbuf **chain;
};

rts_msg_info_rec *iff_info_add(void *ctx, uint32_t type)
{
	auto *c = static_cast<struct iff_info_ctx *>(ctx);
	return rts_rnh_info_add(c->hdr, c->chain, type);
}

void *iff_info_alloc(void *ctx, uint32_t bytes)
{
	return rts_idl_alloc(bytes, static_cast<struct iff_info_ctx *>(ctx)->chain);
}

// The filter apply item of a device or unit: its bindings in order.
int dfw_apply_item(rts_hdr_rec *hdr, struct mbuf **chain, const void *slot)
{
	const auto *rec = static_cast<const struct dfw_apply *>(slot);
	if (rec == nullptr || rec->count == 0)
		return 0;
	rts_msg_info_rec *it = rts_rnh_info_add(hdr, chain, IF_INFO_DFW_APPLY);
	auto *b = static_cast<dfw_bind_rec *>(rts_idl_alloc(rec->count * (uint32_t)sizeof(dfw_bind_rec), chain));
	if (it == nullptr || b == nullptr || !it->u.dfw_apply_info.binds.ptr.set(b))
		return ENOMEM;
	for (uint32_t i = 0; i < rec->count; i++) {
		b[i] = {};
		b[i].bind_kind = rec->binds[i].kind;
		b[i].bind_index = rec->binds[i].index;
	}
	it->u.dfw_apply_info.binds.count = rec->count;
	return 0;
}

// A unit's own items of content bit 4 beyond its media's: its ARP options
// on a device without unit items of its own (Ethernet ports and VLAN
// devices add them in theirs), the layer-3 multicast mark and multichassis
// status of a routed VLAN unit, then its filter apply list.
int ifl_put_own_items(int op, struct ifl_t *ifl, ifl_msg_rec *m, struct mbuf **chain)
{
	const struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || ifd->ifd_iflitems == nullptr) {
		struct iff_info_ctx c = { &m->hdr, chain };
		struct iff_info_builder b = { IFF_INFO_ITEMS, &c, iff_info_add, iff_info_alloc };
		if (int err = arp_iflinfo(op, ifl, &b); err != 0)
			return err;
	}
	if (ifd != nullptr && ifd->ifd_media.ifm_porttype == IFDP_VLAN) {
		if (wpf != nullptr && wpf->props != nullptr && wpf->props->l3mcast_ifl_status) {
			rts_msg_info_rec *it = rts_rnh_info_add(&m->hdr, chain, IF_INFO_L3MCAST_STATUS);
			if (it == nullptr)
				return ENOMEM;
			it->u.if_ifl_l3mcast_conf_status.status = (ifl->ifl_kflags & IFL_KF_L3MCAST) ? 1 : 0;
		}
		// No unit of these devices keeps a multichassis value here.
		rts_msg_info_rec *it = rts_rnh_info_add(&m->hdr, chain, IF_INFO_IRB_MCAE_STATUS);
		if (it == nullptr)
			return ENOMEM;
		it->u.if_irb_mcae_status.mcae_status = 0;
	}
	return dfw_apply_item(&m->hdr, chain, ifl->ifl_dfw_info);
}

// The storm-control item of content bit 12: a bridged Ethernet unit of a
// public Ethernet device that supports it, with the record the engines'
// unit configuration keeps.
int ifl_put_st_ctl(struct ifl_t *ifl, ifl_msg_rec *m, struct mbuf **chain)
{
	const struct ifd_t *ifd = ifl->ifl_dev;
	const uint8_t e = ifl->ifl_encaps;
	if (ifd == nullptr || !(e == 14 || e == 15 || e == 16 || e == 49 || e == 51) ||
	    (ifd->ifd_kflags & (IFD_KF_PRIVATE | IFD_KF_CHASSIS_LOCAL)) != 0 || ifd->ifd_media.ifm_type != 3 ||
	    rts_services.ifl_st_ctl == nullptr || !ifl_supports_storm_control(ifl))
		return 0;
	uint32_t br = 0, unk = 0;
	uint8_t flags = 0;
	if (!rts_services.ifl_st_ctl(ifl, &br, &unk, &flags))
		return 0;
	rts_msg_info_rec *it = rts_rnh_info_add(&m->hdr, chain, IF_INFO_ST_CTL);
	if (it == nullptr)
		return ENOMEM;
	it->u.ifl_st_ctl_struct.word0 = br;
	it->u.ifl_st_ctl_struct.word1 = unk;
	it->u.ifl_st_ctl_struct.flags = flags;
	return 0;
}

// The object-index item of an address: its next hops' indexes, and the
// reverse-path list of a family that checks it with one.
int ifa_nhs_item(struct mbuf **chain, rts_hdr_rec *hdr, const struct ifa_t *ifa)
{
	struct if_obj_entry nhs[IFA_ADDI_N] = {};
	ifa_get_iff_nhs(ifa, nhs, IFA_ADDI_N);
	const struct iff_t *iff = ifa->ifa_iff;
	uint32_t list = 0, nh = 0;
	if (iff != nullptr && (iff->iff_flags & IFF_F_RPF) && iff->iff_ifl != nullptr &&
	    iflt_rpf_ifindex_get(iff->iff_ifl->ifl_index, &list, &nh) == 0) {
		nhs[4] = { IF_OBJ_NH, 4, list };
		nhs[5] = { IF_OBJ_NH, 5, nh };
	}
	rts_msg_info_rec *it = rts_rnh_info_add(hdr, chain, RTS_TLV_OBJ_ARRAY);
	auto *e = static_cast<iftlv_type_id_idx_idl_rec *>(
	    rts_idl_alloc(IFA_ADDI_N * (uint32_t)sizeof(iftlv_type_id_idx_idl_rec), chain));
	if (it == nullptr || e == nullptr)
		return ENOBUFS;
	for (uint32_t i = 0; i < IFA_ADDI_N; i++) {
		e[i] = {};
		e[i].type = nhs[i].type;
		e[i].id = nhs[i].id;
		e[i].index = nhs[i].value;
	}
	if (!it->u.iftlv_type_id_idx_seq.entries.ptr.set(e))
		return ENOBUFS;
	it->u.iftlv_type_id_idx_seq.entries.count = IFA_ADDI_N;
	return 0;
}

// The address's state items: an IPv6 address's flags, and the collision
// count of a link-local one (not on deletes) that asks for it; an IPv4
// address's VRRP state while it is master or backup, marked in its flags.
int ifa_state_items(int op, struct ifa_t *ifa, ifa_msg_rec *m, struct mbuf **chain)
{
	const uint8_t af = ifa->ifa_iff != nullptr ? ifa->ifa_iff->iff_af : 0;
	if (af == AF_INET6_FAMILY) {
		const struct in6_ifa *ia = ifatoia6(ifa);
		rts_msg_info_rec *it = rts_rnh_info_add(&m->hdr, chain, IF_INFO_IN6_ADDR_FLAGS);
		if (it == nullptr)
			return ENOBUFS;
		it->u.in6_addr_flags.flags = ia->ia6_state;
		const uint8_t *a = ia->ia6_addr.s6_addr;
		if (op != RTM_DELETE && (ifa->ifa_flags & IFAF_SND_COLLISION) && a[0] == 0xfe && (a[1] & 0xc0) == 0x80) {
			if ((it = rts_rnh_info_add(&m->hdr, chain, IN6_TLV_SND_COLLISION)) == nullptr)
				return ENOBUFS;
			it->u.ifatlv_col.count = ia->collision_cnt & 0x0f;
		}
	} else if (af == AF_INET_FAMILY) {
		const struct in_ifaddr *ia = ifatoia(ifa);
		if (ia->ia_vrrp_state == IN_VRRP_MASTER || ia->ia_vrrp_state == IN_VRRP_BACKUP) {
			rts_msg_info_rec *it = rts_rnh_info_add(&m->hdr, chain, IF_INFO_VRRP_STATE);
			if (it == nullptr)
				return ENOBUFS;
			it->u.ifvrrptlv_vrrp_state.state = ia->ia_vrrp_state;
			it->u.ifvrrptlv_vrrp_state.group = ia->ia_vrrp_group;
			m->flags |= IFAF_VRRP;
		}
	}
	return 0;
}

constexpr uint32_t PFE_ADDR_MAX = 64;   // a bundle's links at most
constexpr uint8_t PFE_KIND_INET = 2, PFE_KIND_TNP = 1;

bool no_engine_port(uint16_t porttype) { return porttype == 80 || porttype == 97 || porttype == 160; }

} // namespace

uint32_t rts_ifl_pfe_addrlen(const struct ifl_t *ifl)
{
	const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || ifd->ifd_index == 0 || no_engine_port(ifd->ifd_media.ifm_porttype) ||
	    rts_services.ifd_pfe_addrlen == nullptr)
		return 0;
	return rts_services.ifd_pfe_addrlen(ifd) & 0xff;
}

void rts_ifl_put_pfe_addr(struct ifl_t *ifl, ifl_msg_rec *m, struct mbuf **chain)
{
	const uint32_t len = rts_ifl_pfe_addrlen(ifl);
	m->pfe_kind = 0;
	if (len == 0 || rts_services.ifd_pfe_addr == nullptr)
		return;
	uint8_t scratch[PFE_ADDR_MAX * 4] = {};
	uint8_t family = 0;
	uint32_t n = rts_services.ifd_pfe_addr(ifl->ifl_dev, ifl, scratch, PFE_ADDR_MAX, &family);
	if (n > PFE_ADDR_MAX)
		n = PFE_ADDR_MAX;
	m->pfe_kind = family == 2 ? PFE_KIND_INET : family == 38 ? PFE_KIND_TNP : 0;
	// A copy that finds no room leaves its field empty; the message goes on.
	auto *first = static_cast<uint8_t *>(rts_idl_alloc(len, chain));
	if (first != nullptr && m->pfe_addr.ptr.set(first)) {
		memcpy(first, scratch, len);
		m->pfe_addr.len = len;
	}
	static_assert(sizeof(ifl_msg_pfe_addr_rec) == 4);
	if (n == 0 || len != sizeof(ifl_msg_pfe_addr_rec))
		return;
	auto *all = static_cast<ifl_msg_pfe_addr_rec *>(rts_idl_alloc(n * len, chain));
	if (all != nullptr && m->pfe_addrs.ptr.set(all)) {
		memcpy(all, scratch, n * len);
		m->pfe_addrs.count = n;
	}
}

void *rts_if_msg_new(struct mbuf **chain, uint8_t type, uint32_t size)
{
	*chain = rts_idl_chain_new();
	if (*chain == nullptr)
		return nullptr;
	void *rec = rts_idl_alloc(size, chain);
	struct rts_idl_head *head = rts_idl_head(*chain);
	if (rec == nullptr || !head->msg.member.set(rec)) {
		m_freem(*chain);
		*chain = nullptr;
		return nullptr;
	}
	head->msg.rts_msg_type = type;
	return rec;
}

void rts_if_msg_hdr(rts_hdr_rec *hdr, uint8_t version, uint8_t type, int op, uint32_t seq, uint8_t flags,
    uint16_t recsize)
{
	hdr->version = version;
	hdr->type = type;
	hdr->op = (uint8_t)op;
	hdr->flags = flags;
	hdr->seq = seq;
	hdr->msglen = recsize;
	hdr->recsize = recsize;
}

int rts_if_msg_name(struct mbuf **chain, idl_bytes *out, const char *name, uint32_t size)
{
	uint32_t n = (uint32_t)strnlen(name, size);
	if (n > IFD_NAMELEN - 1)
		n = IFD_NAMELEN - 1;
	uint8_t *p = (uint8_t *)rts_idl_alloc(n + 1, chain);
	if (p == nullptr || !out->ptr.set(p))
		return ENOMEM;
	memcpy(p, name, n);
	p[n] = 0;
	out->len = n + 1;
	return 0;
}

int rts_msg_prefix(struct mbuf **chain, prefix_rec *out, uint16_t plen, const uint8_t *addr)
{
	out->plen = plen;
	uint32_t bytes = (plen + 31u) / 32u * 4u;
	if (bytes == 0)
		return 0;
	auto *p = static_cast<uint8_t *>(rts_idl_alloc(bytes, chain));
	if (p == nullptr || !out->addr.ptr.set(p))
		return ENOBUFS;
	memset(p, 0, bytes);
	memcpy(p, addr, (plen + 7u) / 8u);
	out->addr.len = bytes;
	return 0;
}

void rts_if_msg_push(struct mbuf **list, struct mbuf *chain)
{
	if (*list == nullptr) {
		*list = chain;
		return;
	}
	struct mbuf *p = *list;
	while (p->m_nextpkt != nullptr)
		p = p->m_nextpkt;
	p->m_nextpkt = chain;
}

void rts_ifd_media_put(const struct ifd_t *ifd, ifmedia_rec *media)
{
	media->type = ifd->ifd_media.ifm_type;
	media->link = ifd->ifd_media.ifm_link;
	media->fpc_slot = ifd->ifd_media.ifm_fpc_slot;
	media->porttype = ifd->ifd_media.ifm_porttype;
	media->pic_i2c_id = ifd->ifd_media.ifm_card_id;
	media->pic_slot = ifd->ifd_media.ifm_pic_slot;
	media->speed = ifd->ifd_media.ifm_speed;
	media->mtu = ifd->ifd_media.ifm_mtu;
	media->cos.v1 = ifd->ifd_media.ifm_nqueues;
	media->cos.v2 = ifd->ifd_media.ifm_qflags;
	media->m20 = ifd->ifd_media.ifm_hold[0];
	media->m21 = ifd->ifd_media.ifm_hold[1];
	struct ifd_media_blk k = {};
	if (rts_services.ifd_media_kept != nullptr && rts_services.ifd_media_kept(ifd, &k)) {
		media->flags = k.linkflags;
		media->m11 = k.min_links;
		media->m12 = k.min_bandwidth;
		media->m30 = k.card_assoc;
		media->m27 = k.w64;
		media->m28 = k.b68;
		media->m46 = k.w100;
	}
}

int rts_ifdmput(int op, uint32_t seq, struct ifd_t *ifd, uint32_t mask, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = (ifdev_msg_rec *)rts_if_msg_new(&chain, RTS_TYPE_IFD, sizeof(ifdev_msg_rec));
	if (m == nullptr)
		return ENOMEM;
	rts_if_msg_hdr(&m->hdr, RTS_IFD_VERSION, RTS_TYPE_IFD, op, seq, ifd_hdr_flags(ifd), RTS_IFD_RECSIZE);
	m->devidx = ifd->ifd_index;
	m->v4 = ifd->ifd_devflags;
	m->flags = ifd->ifd_flags;
	// the mode rides in the attribute word, where a backup's device
	// request looks for it, not in the device's flags
	m->attr = ifd->ifd_attr;
	if (!if_platform()->is_rep && vexa_nh_optimizations_enabled)
		m->attr |= IFD_F_VEXA;
	m->snmp_id.index = ifd->ifd_snmp_id;
	m->change_time = { (uint32_t)ifd->ifd_change_time.sec, (uint32_t)ifd->ifd_change_time.usec };
	m->time2 = { (uint32_t)ifd->ifd_repl_time.sec, (uint32_t)ifd->ifd_repl_time.usec };
	m->generation = ifd->ifd_gen;
	m->rel_devidx = ifd->ifd_parent ? ifd->ifd_parent->ifd_index : 0;
	m->v21 = ifd->ifd_flap_count;
	int err = rts_if_msg_name(&chain, &m->name, ifd->ifd_name, sizeof(ifd->ifd_name));
	// The device parameter block: one element.
	ifmedia_rec *media = err ? nullptr : (ifmedia_rec *)rts_idl_alloc(sizeof(ifmedia_rec), &chain);
	if (media == nullptr || !m->media.ptr.set(media)) {
		m_freem(chain);
		return ENOMEM;
	}
	m->media.count = 1;
	rts_ifd_media_put(ifd, media);
	// The media's current and hardware link-level addresses, then its
	// alternate-address block.
	if (ifd->ifd_addr != nullptr)
		err = rts_rnh_put_addr(&chain, &m->lladdr1, ifd->ifd_addr);
	if (err == 0 && ifd->ifd_hwaddr != nullptr)
		err = rts_rnh_put_addr(&chain, &m->lladdr2, ifd->ifd_hwaddr);
	if (err == 0 && ifd->ifd_altaddr != nullptr)
		err = rts_rnh_put_addr(&chain, &m->lladdr3, ifd->ifd_altaddr);
	if (err == 0)
		err = ifd_put_devinfo(op, ifd, mask, m, &chain);
	if (err == 0 && !((mask & 0x1) && ifd->ifd_devinfo != nullptr && m->hdr.info.count != 0))
		err = ifd_put_uplink_stp(ifd, mask, m, &chain);
	if (err == 0 && (mask & 0x1))
		err = dfw_apply_item(&m->hdr, &chain, ifd->ifd_dfw_info);
	if (err) {
		m_freem(chain);
		return err == ENOBUFS ? ENOMEM : err;
	}
	rts_if_msg_push(list, chain);
	return 0;
}

int rts_iflmput(int op, uint32_t seq, struct ifl_t *ifl, uint32_t mask, struct mbuf **list, void *arg)
{
	(void)arg;
	struct mbuf *chain;
	auto *m = (ifl_msg_rec *)rts_if_msg_new(&chain, RTS_TYPE_IFL, sizeof(ifl_msg_rec));
	if (m == nullptr)
		return ENOMEM;
	struct ifd_t *ifd = ifl->ifl_dev;
	rts_if_msg_hdr(&m->hdr, RTS_IFL_VERSION, RTS_TYPE_IFL, op, seq, ifl_hdr_flags(ifl), RTS_IFL_RECSIZE);
	m->subunit = ifl->ifl_subunit;
	m->devidx = ifd ? ifd->ifd_index : 0;
	// The device at the bottom of the unit's stack, but for the unit kinds
	// that are their own physical unit.
	const struct ifd_t *phys = ifl->ifl_linktype == 41 || ifl->ifl_encaps == 63 ? ifd : ifl_get_phy_ifd(ifl);
	m->phys_devidx = phys ? phys->ifd_index : 0;
	m->ifl_index.index = ifl->ifl_index;
	m->flags = ifl->ifl_flags;
	m->snmp_id.index = ifl->ifl_snmp_id;
	m->change_time = { (uint32_t)ifl->ifl_change_time.sec, (uint32_t)ifl->ifl_change_time.usec };
	m->updown_time = { (uint32_t)ifl->ifl_flap_time.sec, (uint32_t)ifl->ifl_flap_time.usec };
	m->generation = ifl->ifl_gen;
	m->v22 = ifl->ifl_lrid;
	m->transitions = ifl->ifl_flap_count;
	m->v27 = (uint16_t)ifl->ifl_channel;
	int err = ifd ? rts_if_msg_name(&chain, &m->devname, ifd->ifd_name, sizeof(ifd->ifd_name)) : 0;
	// The unit's link-level address: its tag record, as a request gives it.
	if (err == 0 && ifl->ifl_vtag != nullptr && ifl->ifl_vtag[0] != 0)
		err = rts_rnh_put_addr(&chain, &m->lladdr, ifl->ifl_vtag);
	// Link parameters: link MTU (none kept here), link type, kind, two spare.
	uint8_t *lp = err ? nullptr : (uint8_t *)rts_idl_alloc(8, &chain);
	if (lp == nullptr || !m->linkparams.ptr.set(lp)) {
		m_freem(chain);
		return ENOMEM;
	}
	lp[4] = ifl->ifl_linktype;
	lp[5] = ifl->ifl_encaps;
	m->linkparams.len = 8;
	rts_ifl_put_pfe_addr(ifl, m, &chain);
	// The information object and the media's items go with content bit 4
	// only; an item that finds no room fails the message.
	if ((mask & 0x10) && (err = ifl_put_raw_info(op, ifl, m, &chain)) != 0) {
		m_freem(chain);
		return err;
	}
	if ((mask & 0x10) && ifd != nullptr && ifd->ifd_iflitems != nullptr) {
		struct iff_info_ctx c = { &m->hdr, &chain };
		struct iff_info_builder b = { IFF_INFO_ITEMS, &c, iff_info_add, iff_info_alloc };
		if ((err = ifd->ifd_iflitems(op, ifl, &b)) != 0) {
			m_freem(chain);
			return err;
		}
	}
	if ((mask & 0x10) && (err = ifl_put_own_items(op, ifl, m, &chain)) != 0) {
		m_freem(chain);
		return err;
	}
	if (mask & 0x1) {
		rts_msg_info_rec *it = rts_rnh_info_add(&m->hdr, &chain, IF_INFO_IFL_STATS_EN);
		if (it == nullptr) {
			m_freem(chain);
			return ENOMEM;
		}
		it->u.ifl_statistics_en.enabled = (ifl->ifl_kflags & IFL_KF_STATS_EN) ? 1 : 0;
	}
	if ((mask & 0x1000) && (err = ifl_put_st_ctl(ifl, m, &chain)) != 0) {
		m_freem(chain);
		return err;
	}
	rts_if_msg_push(list, chain);
	return 0;
}

int rts_iffmput(int op, uint32_t seq, struct iff_t *iff, uint32_t mask, uint32_t, struct mbuf **list, void *)
{
	if (iff == nullptr)
		return EINVAL;
	struct ifl_t *ifl = iff->iff_ifl;
	struct ifd_t *ifd = ifl ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return EINVAL;
	struct mbuf *chain;
	auto *m = (iff_msg_rec *)rts_if_msg_new(&chain, RTS_TYPE_IFF, sizeof(iff_msg_rec));
	if (m == nullptr)
		return ENOBUFS;
	rts_if_msg_hdr(&m->hdr, RTS_IFF_VERSION, RTS_TYPE_IFF, op, seq, ifl_hdr_flags(ifl), RTS_IFF_RECSIZE);
	m->subunit = ifl->ifl_subunit;
	m->devidx = ifd->ifd_index;
	m->phys_devidx = ifd->ifd_index;
	m->ifl_index.index = ifl->ifl_index;
	m->flags = iff->iff_flags;
	m->mtu = iff->iff_mtu;
	m->generation = iff->iff_gen;
	m->rtb_idx = iff->iff_rtbid;
	m->af = iff->iff_af;
	if (rts_if_msg_name(&chain, &m->devname, ifd->ifd_name, sizeof(ifd->ifd_name)) != 0) {
		m_freem(chain);
		return ENOBUFS;
	}
	// The link-level record the family keeps (a bundle member's names its
	// bundle); a zero length byte is no record.
	if (iff->iff_lladdr != nullptr && iff->iff_lladdr[0] != 0 &&
	    rts_rnh_put_addr(&chain, &m->lladdr, iff->iff_lladdr) != 0) {
		m_freem(chain);
		return ENOBUFS;
	}
	// The media's items of the family; one that finds no room is left out.
	if ((mask & 0x1) && ifd->ifd_iffinfo != nullptr) {
		struct iff_info_ctx c = { &m->hdr, &chain };
		struct iff_info_builder b = { IFF_INFO_ITEMS, &c, iff_info_add, iff_info_alloc };
		(void)ifd->ifd_iffinfo(op, iff, &b);
	}
	// The localized VPN table next hop that serves the family.
	uint32_t loc = 0;
	if (rnh_table_loc_vpn_find_nh_index_for_iff(iff, &loc) && loc != 0) {
		rts_msg_info_rec *it = rts_rnh_info_add(&m->hdr, &chain, IF_INFO_LOCALIZED_TABLE_NH);
		if (it == nullptr) {
			m_freem(chain);
			return ENOBUFS;
		}
		it->u.localized_table_nh_index.nh_index.index = loc;
	}
	rts_if_msg_push(list, chain);
	return 0;
}

int rts_ifamput(int op, uint32_t seq, struct ifa_t *ifa, uint32_t mask, struct mbuf **list, void *)
{
	struct iff_t *iff = ifa->ifa_iff;
	struct ifl_t *ifl = iff ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl ? ifl->ifl_dev : nullptr;
	struct mbuf *chain;
	auto *m = (ifa_msg_rec *)rts_if_msg_new(&chain, RTS_TYPE_IFA, sizeof(ifa_msg_rec));
	if (m == nullptr)
		return ENOBUFS;
	rts_if_msg_hdr(&m->hdr, RTS_IFA_VERSION, RTS_TYPE_IFA, op, seq, ifl ? ifl_hdr_flags(ifl) : 0,
	    RTS_IFA_RECSIZE);
	if (ifl != nullptr) {
		m->subunit = ifl->ifl_subunit;
		m->ifl_index.index = ifl->ifl_index;
	}
	m->devidx = ifd ? ifd->ifd_index : 0;
	m->af = iff ? iff->iff_af : 0;
	m->flags = ifa->ifa_flags;
	m->generation = ifa->ifa_gen;
	int err = 0;
	if (ifd != nullptr && rts_if_msg_name(&chain, &m->devname, ifd->ifd_name, sizeof(ifd->ifd_name)) != 0)
		err = ENOBUFS;
	// Destination, local and broadcast, then the subnet of the local address.
	prefix_rec *const parts[] = { &m->dst, &m->local, &m->bcast };
	const int slots[] = { IFA_NH_DEST, IFA_NH_LOCAL, IFA_NH_BCAST };
	struct ifa_prefix p;
	for (int i = 0; i < 3 && err == 0; i++)
		if (ifa_prefix_get(ifa, slots[i], &p))
			err = rts_msg_prefix(&chain, parts[i], p.plen, p.addr);
	if (err == 0 && ifa_subnet_get(ifa, &p))
		err = rts_msg_prefix(&chain, &m->extra, p.plen, p.addr);
	// a virtual router's MAC, as the address request takes it
	const uint8_t *vmac = (ifa->ifa_flags & IFAF_VIRTUAL) && in6_ether_family(iff) ? in6_ifa_vmac(ifatoia6(ifa)) : nullptr;
	if (err == 0 && vmac != nullptr) {
		auto *b = static_cast<uint8_t *>(rts_idl_alloc(6, &chain));
		if (b == nullptr || !m->ppp_data.ptr.set(b)) {
			err = ENOBUFS;
		} else {
			memcpy(b, vmac, 6);
			m->ppp_data.len = 6;
			m->v6 = IN6_VMAC_BITS;
		}
	}
	// An inet address of a PPP unit carries the unit's destination profile,
	// its peer block, as the address request gave it.
	const struct uppp_ifl *pu = iff != nullptr && iff->iff_af == 2 && ifl != nullptr ? uppp_ifl_of(ifl) : nullptr;
	if (err == 0 && vmac == nullptr && pu != nullptr && pu->dest_profile != nullptr) {
		auto *b = static_cast<uint8_t *>(rts_idl_alloc(UPPP_PROFILE_LEN + 1, &chain));
		if (b == nullptr || !m->ppp_data.ptr.set(b)) {
			err = ENOBUFS;
		} else {
			memcpy(b, pu->dest_profile, UPPP_PROFILE_LEN + 1);
			m->ppp_data.len = UPPP_PROFILE_LEN + 1;
		}
	}
	if (err == 0)
		err = ifa_state_items(op, ifa, m, &chain);
	// The address's next hops, for a mirroring engine to number its own alike.
	if (err == 0 && (mask & 0x1))
		err = ifa_nhs_item(&chain, &m->hdr, ifa);
	if (err != 0) {
		m_freem(chain);
		return ENOBUFS;
	}
	rts_if_msg_push(list, chain);
	return 0;
}

int rts_ifdstmput(int op, uint32_t seq, struct ifa_t *ifa, struct mbuf **list)
{
	struct iff_t *iff = ifa->ifa_iff;
	struct ifl_t *ifl = iff ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl ? ifl->ifl_dev : nullptr;
	struct mbuf *chain;
	auto *m = (ifdest_msg_rec *)rts_if_msg_new(&chain, RTS_TYPE_IFDEST, sizeof(ifdest_msg_rec));
	if (m == nullptr)
		return ENOMEM;
	rts_if_msg_hdr(&m->hdr, RTS_IFDEST_VERSION, RTS_TYPE_IFDEST, op, seq, ifl ? ifl_hdr_flags(ifl) : 0,
	    RTS_IFDEST_RECSIZE);
	if (ifl != nullptr) {
		m->subunit = (uint16_t)ifl->ifl_subunit;
		m->ifl_index.index = ifl->ifl_index;
	}
	m->devidx = ifd ? ifd->ifd_index : 0;
	m->state = (ifa->ifa_flags & IFA_F_DEST_DOWN) ? 1 : 0;
	m->af = iff ? iff->iff_af : 0;
	if (ifd != nullptr)
		(void)rts_if_msg_name(&chain, &m->devname, ifd->ifd_name, sizeof(ifd->ifd_name));
	struct ifa_prefix p;
	if (ifa_prefix_get(ifa, IFA_NH_DEST, &p))
		(void)rts_msg_prefix(&chain, &m->dst, p.plen, p.addr);
	rts_if_msg_push(list, chain);
	return 0;
}
