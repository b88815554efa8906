// The product line's kernel module "platform": on load it fills the
// platform table with this product line's values and host hooks.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/errno.h"
#include "sys/socket.h"
#include "sys/sys/endian.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_startup.h"
#include "sys/netinet/ip_ttp.h"
#include "sys/netmbridge/if_bme.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/nettnp/ttp.h"
#include "sys/mbuf.h"
#include "sys/malloc.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

static int platform_is_in_bootmask(int) { return 0; }
static int platform_cookie_read(int, int, uint8_t *, size_t) { return 0; }
static int vkb_restart(void) { return 0; }
static int tvbd_nmi(void) { return 0; }

// Mastership: the engine starts as neither master nor backup until the
// chassis daemon decides; becoming master or backup tells the
// forwarding-token table; the other hooks have nothing to do here.
static void platform_mastership_init(int) { tnp_set_master_re(2); }
static int platform_become_master(int)
{
	if (hw_token_procs != nullptr && hw_token_procs->switch2master_proc != nullptr)
		hw_token_procs->switch2master_proc();
	return 0;
}
static int platform_become_backup(int, int)
{
	if (hw_token_procs != nullptr && hw_token_procs->switch2backup_proc != nullptr)
		hw_token_procs->switch2backup_proc();
	return 0;
}
static int platform_sysctl_mastership(int) { return 0; }
static int platform_master_alive_interval(int, int) { return 0; }
static void platform_relinquish_master(int) {}
static void platform_boot_mastership_relinquish(int) {}
static void platform_mastership_refresh_work(int) {}

// Where a device's host packets go over IP: the engine's own internal
// address for a device of the routing engine, else the active peer that
// serves the device's slot.
int platform_get_ttp_ip_output_addr(struct ifd_t *ifd, struct ifl_t *, uint32_t *out)
{
	constexpr uint8_t SLOT_RE = 255;
	constexpr uint32_t PEER_ALWAYS_UP = 30, PEER_CLUSTER = 25, PEER_PFE = 17;
	uint8_t slot = ifd != nullptr ? ifd->ifd_media.ifm_fpc_slot : SLOT_RE;
	if (slot == SLOT_RE) {
		*out = get_iri_ipv4_local_addr(1);
		return 0;
	}
	uint32_t type = 0;
	if (ifd->ifd_media.ifm_kind == TTP_KIND_ALWAYS_UP && peer_type_exists_vks_any(PEER_ALWAYS_UP))
		type = PEER_ALWAYS_UP;
	else if (peer_type_exists_vks_any(PEER_CLUSTER))
		type = PEER_CLUSTER;
	else if (peer_type_exists_vks_any(PEER_PFE))
		type = PEER_PFE;
	uint32_t tnp = 0;
	if (type == 0 || pfe_peer_active_get_addr_vks(0, type, slot, &tnp, nullptr) != 0)
		return ENOENT;
	// The engine's peer address is a TNP address; over IP it is reached at
	// its internal (128/2) form.
	uint8_t iri[8];
	iri_ipaddr_from_tnp(tnp, AF_INET, iri);
	*out = be32dec(iri + 4);
	return 0;
}

// Locally built IPv4 TTP packets leave through the management bridge.
int platform_localttp_ip_output(struct mbuf *m)
{
	if (qzv_product_type == 45 || qzv_product_type == 46) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	return bme_localttp_ip_output(m);
}

static int zt_ttp_ip_output_addr(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t *out, int *, struct mbuf *)
{
	return platform_get_ttp_ip_output_addr(ifd, ifl, out);
}

static uint32_t iri_ipv4_of(uint32_t tnp)
{
	uint32_t v;
	be32enc(&v, 0x80000000u | tnp);
	return v;
}

uint32_t platform_get_iri_ipv4_local_addr(void) { return iri_ipv4_of(tnp_local_addr); }
uint32_t platform_get_iri_ipv4_chassis_server(void) { return iri_ipv4_of(tnp_addr_chassis_server); }

// The chassis server's internal address is this engine's only while it is
// master or backup.
bool platform_iri_ipv4_addr_is_local(uint32_t addr)
{
	if (addr == get_iri_ipv4_local_addr(1))
		return true;
	return addr == get_iri_ipv4_chassis_server(1) && (tnp_master_re == 1 || tnp_master_re == 0);
}

// May a lost engine peer reconnect: not during the upgrade steps that
// forbid it, except peers of the types that always may.
bool zt_pfepeer_reconn_allowed(struct pfe_peer_t *peer)
{
	bool second_family = qzv_re_type >= 115 && qzv_re_type <= 120;
	bool allowed = second_family ? !(qzv_issu_state >= 49 && qzv_issu_state <= 143)
				     : !(tnp_master_re == 1 && qzv_issu_state == 128);
	if (allowed)
		return true;
	switch (peer != nullptr ? peer->pfe_type : 0) {
	case 17: case 23: case 24: case 25: case 28: case 29: case 30:
		return false;
	default:
		return true;
	}
}

// A level-0 control message of type 122 gives the packet tag 61 with its
// first 4 data bytes; a message too short for them gives none.
void zt_parse_cmsg_to_packet_tag(const void *cmsg, const void *, struct mbuf *m)
{
	constexpr int32_t CMSG_TYPE_TAG61 = 122;
	constexpr int MTAG_61 = 61;
	if (cmsg == nullptr || m == nullptr)
		return;
	struct cmsghdr h;
	memcpy(&h, cmsg, sizeof(h));
	if (h.cmsg_level != 0 || h.cmsg_type != CMSG_TYPE_TAG61 || h.cmsg_len < (int32_t)sizeof(h) + 4)
		return;
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, MTAG_61, 4, M_NOWAIT);
	if (t == nullptr)
		return;
	memcpy(m_tag_data(t), static_cast<const uint8_t *>(cmsg) + sizeof(h), 4);
	m_tag_prepend(m, t);
}

int zt_virtual_bme_extract_mac_addr(uint8_t *mac)
{
	static const uint8_t base[5] = { 0x00, 0x0b, 0xca, 0xfe, 0x00 };
	memcpy(mac, base, sizeof(base));
	mac[5] = (uint8_t)qzv_get_re_slotid();
	return 0;
}

int zt_virtual_bme_extract_mtu(uint32_t *mtu)
{
	*mtu = 10240;
	return 0;
}

// Frames through the bridge carry a TNP header when TNP runs over it.
int zt_bme_extract_mtu(uint32_t *mtu)
{
	const struct platform_props *p = wpf != nullptr ? wpf->props : nullptr;
	*mtu = p != nullptr && (p->flags[2] & 0x80) != 0 ? 1576 : 1572;
	return 0;
}

uint32_t zt_tnp_src_addr(void) { return tnp_local_addr; }

int zt_platform_is_tnp_ratelimit(const uint8_t *tnp_hdr)
{
	constexpr uint8_t TNP_PROTO_HELLO = 1, TNP_PROTO_RDP = 3;
	uint8_t proto = tnp_hdr != nullptr ? (uint8_t)(tnp_hdr[0] & 0x0f) : 0;
	return proto == TNP_PROTO_HELLO || proto == TNP_PROTO_RDP ? 0 : 1;
}

int zt_platform_is_ipv4_ratelimit(const struct mbuf *) { return 1; }
int zt_platform_is_arp_ratelimit(const struct mbuf *) { return 1; }
int zt_platform_is_bridge_ratelimit(const struct mbuf *) { return 1; }

uint8_t *zt_trunk_id_bitmap;

bool zt_trunk_id_in_use(uint32_t id)
{
	return zt_trunk_id_bitmap != nullptr && id < ZT_TRUNK_IDS && (zt_trunk_id_bitmap[id / 8] & (1u << (id % 8))) != 0;
}

static void platform_set_re_misc_properties(void)
{
	if (this_re->set_etherinfo != nullptr)
		this_re->set_etherinfo(8, 6, 2, 0);
}

// Board properties, run by whoever re-initialises the property block.
static struct platform_props *zt_product_prop_init(struct platform_props *p)
{
	struct platform_funcs *f = wpf->funcs;
	printf("Initializing product: %d ..\n", (int)qzv_product_type);
	p->flags[4] &= (uint8_t)~0x20;
	if (zt_trunk_id_bitmap == nullptr) {
		zt_trunk_id_bitmap = static_cast<uint8_t *>(malloc(ZT_TRUNK_IDS / 8, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (zt_trunk_id_bitmap == nullptr)
			panic("Could not create trunk id bitmap\n");
		for (uint32_t id = 0; id < 16; id++)
			zt_trunk_id_bitmap[id / 8] |= (uint8_t)(1u << (id % 8));
	}
	p->flags[5] = (uint8_t)((p->flags[5] & ~0x02) | 0x01);
	p->route_byte |= 0x20;
	p->ifmsg_byte = 1;
	pfe_platform_reconnect_ok = zt_pfepeer_reconn_allowed;
	p->family_scope[0] = 1;
	f->flags = (uint8_t)((f->flags & ~0x03) | 0x10);
	p->tnp_src_addr_hook = zt_tnp_src_addr;
	p->cmsg_tag_hook = zt_parse_cmsg_to_packet_tag;
	p->flags[2] |= 0x08;
	p->flags[1] = (uint8_t)((p->flags[1] | 0x03) & ~0x18);
	p->flags[0] = (uint8_t)((p->flags[0] & ~0x3f) | 0x80);
	p->flags[2] &= (uint8_t)~0x30;
	rt_pfe_transit_host = 1;
	p->vc_tnp_mode &= (uint8_t)~0x05;
	p->af_proc_hook = nullptr;
	p->rtsock_byte |= 0x01;
	p->bridge_byte |= 0x04;
	f->vkb_restart_fn = vkb_restart;
	f->tvbd_nmi_fn = tvbd_nmi;
	p->route_byte |= 0x40;
	p->tnp_ratelimit_hook = zt_platform_is_tnp_ratelimit;
	p->ipv4_ratelimit_hook = zt_platform_is_ipv4_ratelimit;
	p->arp_ratelimit_hook = zt_platform_is_arp_ratelimit;
	p->bridge_ratelimit_hook = zt_platform_is_bridge_ratelimit;
	p->flags[7] |= 0x08;
	return p;
}

static void zt_platform_prop_init(void)
{
	struct platform_funcs *f = wpf->funcs;
	struct platform_props *p = wpf->props;
	printf("Initializing ZTSERIES properties ...\n");
	wpf->prop_init = zt_product_prop_init;
	p->reserved_nh_area = 960;
	p->flags[2] |= 0x80;                  // bme_tnp
	ttp_ip_output_addr_hook = zt_ttp_ip_output_addr;
	p->iri_local_addr_hook = platform_get_iri_ipv4_local_addr;
	p->iri_chassis_server_hook = platform_get_iri_ipv4_chassis_server;
	ip_ttp_iri_is_local_hook = platform_iri_ipv4_addr_is_local;
	p->ifl_alloc_hook = platform_ifl_alloc;
	p->ifl_free_hook = platform_ifl_free;
	ip_ttp_local_output_hook = platform_localttp_ip_output;
	p->bme_mac_hook = zt_virtual_bme_extract_mac_addr;
	p->bme_virtual_mtu_hook = zt_virtual_bme_extract_mtu;
	p->bme_mtu_hook = zt_bme_extract_mtu;
	f->set_prodinfo = platform_set_prodinfo;
	f->is_in_bootmask = platform_is_in_bootmask;
	f->cookie_read = platform_cookie_read;
	f->set_re_misc_properties = platform_set_re_misc_properties;
	f->mastership_init_fn = platform_mastership_init;
	f->become_master = platform_become_master;
	f->become_backup = platform_become_backup;
	f->sysctl_mastership_fn = platform_sysctl_mastership;
	f->master_alive_interval = platform_master_alive_interval;
	f->relinquish_master = platform_relinquish_master;
	f->boot_mastership_relinquish_fn = platform_boot_mastership_relinquish;
	f->mastership_refresh_work_fn = platform_mastership_refresh_work;
	p->flags[4] |= 0x80;
	p->flags[7] &= (uint8_t)~0x02;
	p->arp_request_value = 112;
	p->rtsock_byte |= 0x02;
	p->flags[1] |= 0x80;
	p->route_byte |= 0x84;
	p->route_byte2 = 1;
}

int platform_modevent(struct module *, int event, void *)
{
	switch (event) {
	case 0:
		zt_platform_prop_init();
		return 0;
	case 1:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t platform_mod = {"platform", platform_modevent, nullptr};
DECLARE_MODULE(platform, platform_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
