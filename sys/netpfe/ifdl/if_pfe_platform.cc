// Forwarding-engine addresses of devices for the unit messages.
#include "sys/netpfe/ifdl/if_pfe_platform.h"

#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_var.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"


struct platform_attributes_t platform_attributes;   // Giant
struct platform_vectors_t platform_vectors;         // Giant

namespace {

constexpr uint8_t SLOT_ON_RE = 255;
constexpr uint8_t LINK_NO_ENGINE = 70;
constexpr uint8_t PROP_PFE_ADDR_INET = 0x80;   // flag byte 0
constexpr uint8_t AF_PFE_INET = 2;
constexpr uint8_t AF_PFE_TNP = 38;
constexpr uint8_t IF_PFE_AF_BRIDGE = 55;

// Port types of devices that are not on a line card but still served by
// an engine.
constexpr uint16_t virtual_port_types[] = { 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132,
	141, 142, 153, 160, 162, 163, 164, 184, 187, 190, 192, 204 };
// Port types the engines never serve themselves.
constexpr uint16_t engineless_port_types[] = { 79, 107, 129, 132, 153, 184 };

template <size_t N> bool in(const uint16_t (&set)[N], uint16_t v)
{
	for (uint16_t t : set)
		if (t == v)
			return true;
	return false;
}

uint8_t pfe_addr_family()
{
	const bool inet = wpf != nullptr && wpf->props != nullptr && (wpf->props->flags[0] & PROP_PFE_ADDR_INET);
	return inet ? AF_PFE_INET : AF_PFE_TNP;
}

// One address for the device and unit through the plane selection.
bool select_plane(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t *out)
{
	uint32_t addr = 0;
	int flag = 0;
	if (if_pfe_ttp_select_plane(ifd, ifl, &addr, &flag) != 0)
		return false;
	memcpy(out, &addr, sizeof(addr));
	return true;
}

uint32_t rts_pfe_addrlen(const struct ifd_t *ifd) { return if_pfe_get_ifd_pfe_addrlen(ifd); }

void if_pfe_platform_init(void *)
{
	rts_services.ifd_pfe_addrlen = rts_pfe_addrlen;
	rts_services.ifd_pfe_addr = if_pfe_get_ifd_pfe_addr;
	rts_services.ifl_st_ctl = if_pfe_ifl_st_ctl_get;
}

struct product_span {
	uint16_t lo, hi;
};
template <size_t N> bool product_in(const product_span (&set)[N], uint32_t product)
{
	for (const product_span &r : set)
		if (product >= r.lo && product <= r.hi)
			return true;
	return false;
}

// Products whose limits are fixed rather than read from the property block.
constexpr product_span fixed_limit_products[] = { { 16, 18 }, { 22, 32 }, { 52, 62 }, { 64, 70 }, { 72, 74 },
	{ 79, 79 }, { 92, 92 }, { 102, 106 }, { 110, 110 }, { 118, 118 }, { 124, 124 }, { 127, 127 }, { 139, 139 } };
constexpr product_span morlek_products[] = { { 34, 34 }, { 47, 47 }, { 50, 51 }, { 86, 86 } };
constexpr product_span zt1700_products[] = { { 142, 148 }, { 159, 159 } };
constexpr product_span zqwxx00_products[] = { { 96, 96 }, { 136, 136 }, { 156, 158 }, { 160, 161 }, { 168, 169 } };

constexpr uint32_t STD_IFL_LIMIT = 16382, STD_NH_LIMIT = 262142;
constexpr uint32_t ENH_IFL_LIMIT = 32766, BIG_NH_LIMIT = 1048574;
constexpr uint32_t BOARD_STANDARD = 1, BOARD_ENHANCED = 3;
// The engines a next hop is homed on, and those whose slots a line-card
// chassis stands for.
constexpr uint32_t HOME_PEER_TYPE = 6, RESOLVED_PEER_TYPE = 10;

struct platform_props *props() { return wpf != nullptr ? wpf->props : nullptr; }

void run_reinit_hook()
{
	if (struct platform_props *p = props(); p != nullptr && p->reinit_hook != nullptr)
		p->reinit_hook();
}

// The unit index space is the platform's: the tables, the unnumbered
// donors' tables, and where the extended ranges go at its top.
void set_ifl_limit(uint32_t limit)
{
	if_platform()->ifl_max_index = limit;
	for (uint32_t af = 0; af <= IF_AF_MAX; af++)
		itable32_set_maxindex(iftable[af], limit);
	iff_unnum_platform_init(limit);
}

} // namespace

uint32_t (*sys_platform_max_pfe_per_lcc)(void);                                        // set at start-up
int (*pfe_get_platform_resolve)(uint16_t vks, uint32_t *type, uint32_t *slot);         // set at start-up
uint32_t nstats_peers, stats_peer_bitset;                                              // set at start-up

// A chassis id of 0 (a stand-alone chassis) numbers like chassis 1.
uint32_t list_idx_to_unique_idx_mt(uint32_t index)
{
	uint32_t chassis = tnp_chassis_id != 0 ? tnp_chassis_id : 1;
	return index + (chassis - 1) * max_peer_listeners;
}

uint32_t list_idx_to_unique_idx_morlek(uint32_t index)
{
	uint32_t a = tnp_local_addr;
	uint32_t m = ((a >> 24) & 0x3F) << 9 | (a & 0xF) << 5 | ((a >> 8) & 0x1F);
	return index + m * max_peer_listeners;
}

uint32_t sys_platform_max_pfe_per_lcc_morlek(void) { return 1; }
uint32_t sys_platform_max_pfe_per_lc_zt1700(void) { return 10; }
uint32_t sys_platform_max_pfe_per_lc_zqwxx00(void) { return 10; }

int pfe_get_platform_resolve_morlek(uint16_t vks, uint32_t *type, uint32_t *slot)
{
	if (type == nullptr || slot == nullptr || *type != RESOLVED_PEER_TYPE ||
	    product_in((const product_span[]){ { 50, 51 }, { 86, 86 } }, qzv_product_type))
		return 0;
	if (pfe_peer_lookup_vks(vks, *type, *slot) != nullptr)
		return 0;
	uint32_t per_lc = 1;
	if (sys_platform_max_pfe_per_lcc != nullptr) {
		per_lc = sys_platform_max_pfe_per_lcc();
	} else {
		int lcc_slots = 0;
		size_t len = sizeof(lcc_slots);
		if (kernel_sysctlbyname(curthread, "hw.product.router_max_lcc_slots", &lcc_slots, &len, nullptr, 0,
		        nullptr, 0) == 0 &&
		    lcc_slots > 0)
			per_lc = (uint32_t)qzv_router_max_fpc_slots / (uint32_t)lcc_slots;
	}
	*slot /= per_lc != 0 ? per_lc : 1;
	*type = PFE_PEER_TYPE_LCC_RE;
	if (qzv_kernel_caps[QZV_CAP_ISREP0] == 0 && qzv_router_max_pfe_per_fpc > 0)
		*slot /= (uint32_t)qzv_router_max_pfe_per_fpc;
	return 0;
}

struct pfe_peer_t *rt_pfe_nh_home_peer_ferrix(uint32_t type, uint32_t slot, uint16_t vksid)
{
	return type == HOME_PEER_TYPE ? peer_type_slot_to_peer(HOME_PEER_TYPE, slot, vksid) : nullptr;
}

struct pfe_peer_t *rt_pfe_nh_home_peer_lcc_morlek(uint32_t, uint32_t, uint16_t) { return nullptr; }

bool if_pfe_platform_supports_eth_lfm(void)
{
	const struct platform_props *p = props();
	return p != nullptr && (p->flags[2] & 0x08) != 0;
}

// A bridge family's unit never takes aggregate next hops.
int if_pfe_nh_agg_nh_supported(const struct ifl_t *ifl)
{
	if (ifl != nullptr && ifl->ifl_family != nullptr && ifl->ifl_family->iff_af == IF_PFE_AF_BRIDGE)
		return 0;
	const struct platform_props *p = props();
	return p != nullptr && (p->flags[2] & 0x10) != 0;
}

MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DEFINE(M_IFL_ST_CTL, "ifl_st_ctl", "unit statistics control");
MALLOC_DEFINE(M_IFL_ETH_LFM, "ifl_eth_lfm", "unit link-fault-management flags");

namespace {
constexpr size_t IFL_ST_CTL_SIZE = 12;
} // namespace

int ifl_eth_lfm_allocate_mem(struct ifl_t *ifl)
{
	ifl->ifl_eth_lfm = nullptr;
	if (!if_pfe_platform_supports_eth_lfm())
		return 0;
	ifl->ifl_eth_lfm = static_cast<uint32_t *>(malloc(sizeof(uint32_t), M_IFL_ETH_LFM, M_NOWAIT | M_ZERO));
	return ifl->ifl_eth_lfm != nullptr ? 0 : ENOMEM;
}

void ifl_eth_lfm_free_mem(struct ifl_t *ifl)
{
	if (ifl->ifl_eth_lfm != nullptr)
		free(ifl->ifl_eth_lfm, M_IFL_ETH_LFM);
	ifl->ifl_eth_lfm = nullptr;
}

int platform_ifl_alloc(struct ifl_t **out)
{
	auto *ifl = static_cast<struct ifl_t *>(malloc(IFL_RECORD_SIZE, M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (ifl == nullptr)
		return ENOMEM;
	ifl->ifl_st_ctl = malloc(IFL_ST_CTL_SIZE, M_IFL_ST_CTL, M_NOWAIT | M_ZERO);
	if (ifl->ifl_st_ctl == nullptr) {
		free(ifl, M_IFLOGICAL);
		return ENOMEM;
	}
	if (ifl_eth_lfm_allocate_mem(ifl) != 0) {
		free(ifl->ifl_st_ctl, M_IFL_ST_CTL);
		free(ifl, M_IFLOGICAL);
		return ENOMEM;
	}
	*out = ifl;
	return 0;
}

void platform_ifl_free(struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return;
	if (ifl->ifl_st_ctl != nullptr)
		free(ifl->ifl_st_ctl, M_IFL_ST_CTL);
	ifl_eth_lfm_free_mem(ifl);
	free(ifl, M_IFLOGICAL);
}

void ifinit_platform(void)
{
	struct platform_props *p = props();
	const uint32_t product = qzv_product_type;
	list_idx_to_unique_idx = list_idx_to_unique_idx_mt;
	uint32_t ifl_limit = p != nullptr ? p->ifl_index_limit : 0, nh_limit = p != nullptr ? p->nh_index_limit : 0;
	if (product == 0 || product == 11 || product == 63) {
		rt_pfe_transit_host = 0;
	} else if (product == 1 || product == 84 || product == 94) {
		rt_pfe_transit_host = 1;
	} else if (product_in(fixed_limit_products, product)) {
		rt_pfe_transit_host = 1;
		tnp_detect_collisions = 1;
		ifl_limit = STD_IFL_LIMIT;
		nh_limit = STD_NH_LIMIT;
	} else if (product_in(morlek_products, product)) {
		rt_pfe_transit_host = 0;
		if (p != nullptr) {
			p->ifl_index_limit = ifl_limit = STD_IFL_LIMIT;
			p->nh_index_limit = nh_limit = BIG_NH_LIMIT;
			p->ext_index_limit = BIG_NH_LIMIT;
		}
		ae_max_links = agg_max_links = 16;
		rt_pfe_nh_home_peer = rt_pfe_nh_home_peer_ferrix;
		platform_has_mcast_ext = 0;
		list_idx_to_unique_idx = list_idx_to_unique_idx_morlek;
		sys_platform_max_pfe_per_lcc = sys_platform_max_pfe_per_lcc_morlek;
		pfe_get_platform_resolve = pfe_get_platform_resolve_morlek;
		rt_pfe_nh_home_peer_lcc = rt_pfe_nh_home_peer_lcc_morlek;
	} else if (product == 45 || product == 46 || product == 91) {
		ae_max_links = agg_max_links = 12;
	}
	nstats_peers = p != nullptr ? p->nstats_peers : 0;
	stats_peer_bitset = p != nullptr ? p->stats_peer_bitset : 0;
	if (ifl_limit != 0)
		set_ifl_limit(ifl_limit);
	if (nh_limit != 0)
		nhid_set_maxidx(nh_limit);
	if (qzv_kernel_caps[QZV_CAP_MC_VC] != 0)
		run_reinit_hook();
	if (product_in(zt1700_products, product)) {
		sys_platform_max_pfe_per_lcc = sys_platform_max_pfe_per_lc_zt1700;
		run_reinit_hook();
	} else if (product_in(zqwxx00_products, product)) {
		sys_platform_max_pfe_per_lcc = sys_platform_max_pfe_per_lc_zqwxx00;
		run_reinit_hook();
	}
	if (p != nullptr && p->ext_reserved_table_ids != 0)
		if_platform_set_ext_ranges();
	attrib_store_init();
	const struct platform_attributes_t attrs = { (uint32_t)qzv_router_max_fpc_slots, 4, 0 };
	platform_info_register(&attrs, nullptr);
}

static void ifinit_platform_sysinit(void *) { ifinit_platform(); }
SYSINIT(ifinit_platform, SI_SUB_CONFIGURE, SI_ORDER_ANY, ifinit_platform_sysinit, nullptr);

void platform_reinit_netif(uint32_t type)
{
	struct platform_props *p = props();
	if (p == nullptr || p->board_switch_allowed == 0 || type == qzv_cnh_pfe_type)
		return;
	uint32_t ifl_limit, nh_limit;
	if (type == BOARD_ENHANCED) {
		platform_has_mcast_ext = 1;
		qzv_cnh_pfe_type = BOARD_ENHANCED;
		log(LOG_INFO, "%s: System is  re-tuned for Enhanced TVBD\n", "platform_reinit_netif");
		ifl_limit = ENH_IFL_LIMIT;
		nh_limit = BIG_NH_LIMIT;
	} else if (type == BOARD_STANDARD) {
		platform_has_mcast_ext = 0;
		qzv_cnh_pfe_type = BOARD_STANDARD;
		log(LOG_INFO, "%s: System is  re-tuned for Standard TVBD\n", "platform_reinit_netif");
		ifl_limit = STD_IFL_LIMIT;
		nh_limit = STD_NH_LIMIT;
	} else {
		log(LOG_ERR, "%s Unknow TVBD type found\n", "platform_reinit_netif");
		return;
	}
	// The backup resynchronises against the new limits.
	pfe_slave_peer_close_all(PFE_CLOSE_UNKNOWN);
	set_ifl_limit(ifl_limit);
	nhid_set_maxidx(nh_limit);
	p->nh_index_limit = nh_limit;
	platf_prop_init(p);
}

// Anyone may read the type; only the products with switchable boards may
// change it.
static int sysctl_product_asic_type(SYSCTL_HANDLER_ARGS)
{
	int v = (int)qzv_cnh_pfe_type;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (qzv_product_type != 14 && qzv_product_type != 15)
		return EINVAL;
	if ((uint32_t)v != qzv_cnh_pfe_type)
		platform_reinit_netif((uint32_t)v);
	return 0;
}
SYSCTL_DECL(_hw_product);
SYSCTL_PROC(_hw_product, OID_AUTO, asic_type, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_product_asic_type, "I",
    "forwarding-board type: 1 standard, 3 enhanced");

bool if_pfe_ifd_has_pfe_addr(const struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return false;
	const uint16_t type = ifd->ifd_media.ifm_porttype;
	if (type == 0 || type == 37)
		return false;
	if (ifd->ifd_media.ifm_fpc_slot == SLOT_ON_RE && !in(virtual_port_types, type))
		return false;
	if (ifd->ifd_pfe == nullptr || in(engineless_port_types, type))
		return false;
	return ifd->ifd_media.ifm_link != LINK_NO_ENGINE;
}

uint32_t if_pfe_get_ifd_pfe_addrlen(const struct ifd_t *ifd)
{
	return if_pfe_ifd_has_pfe_addr(ifd) ? 4 : 0;
}

uint32_t if_pfe_get_ifd_pfe_addr(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t *buf, uint32_t max, uint8_t *family)
{
	if (family != nullptr)
		*family = 0;
	if (buf == nullptr || ifd == nullptr || family == nullptr || max == 0 || !if_pfe_ifd_has_pfe_addr(ifd))
		return 0;
	uint32_t n = 0;
	if (ifl != nullptr && is_aggregate_ifl(ifl)) {
		// Each member's own engine; a member without one is left out.
		const struct agg_bundle *b = if_pfe_agg_get_bundle(ifl);
		const uint32_t links = agg_max_links < AGG_MAX_LINKS ? agg_max_links : AGG_MAX_LINKS;
		for (uint32_t i = 0; b != nullptr && i < links && n < max; i++) {
			struct ifl_t *m = agg_get_member(b, i);
			if (m != nullptr && m->ifl_dev != nullptr && select_plane(m->ifl_dev, m, buf + 4 * n))
				n++;
		}
	} else if (select_plane(ifd, ifl, buf)) {
		n = 1;
	}
	if (n != 0)
		*family = pfe_addr_family();
	return n;
}


void platform_info_register(const struct platform_attributes_t *attributes, const struct platform_vectors_t *vectors)
{
	if (attributes != nullptr)
		platform_attributes = *attributes;
	platform_vectors = vectors != nullptr ? *vectors : platform_vectors_t{};
}

SYSINIT(if_pfe_platform, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_platform_init, nullptr);
