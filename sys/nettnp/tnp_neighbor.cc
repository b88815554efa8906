// The TNP neighbour tables: lookup, creation, refresh and deletion of
// entries, the per-version counts that choose the version of local
// entries, and the local entries a configured TNP address brings.
#include "sys/nettnp/tnp_neighbor.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_arp.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

struct tnp_neighbor tnp_neighbor_table[tnp_neighbor_max];
struct tnp_neighbor tnp_backup_neighbor_table[tnp_neighbor_max];
uint64_t tnp_neighbor_count[4];
int tnp_disable_hello;
int tnp_debug_mode;
int tnp_detect_collisions;
int tnp_skip_local_addr_delete;

// Local entries outlive their unit's delete where a loaded component keeps
// them: switch-card, switch-fabric and line-card chassis and sub-domain
// routing engines.
static bool keep_local_entries(void)
{
	return tnp_skip_local_addr_delete != 0 &&
	    (nmchassis_is_scc() || nmchassis_is_sfc() || nmchassis_is_lcc() ||
	        (qzv_sd_qvx_id >= 1 && qzv_sd_qvx_id <= 30));
}
const uint8_t tnp_broad_macaddr[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

typedef void (*tnp_nbr_tbl_change_fn)(void *, int, const uint8_t *, uint32_t, uint16_t);
EVENTHANDLER_DECLARE(tnp_nbr_tbl_change, tnp_nbr_tbl_change_fn);

static struct tnp_neighbor *table_of(int active)
{
	return active ? tnp_neighbor_table : tnp_backup_neighbor_table;
}

struct tnp_neighbor *tnp_neighbor_lookup_selective(uint32_t addr, struct ifl_t *ifl, int active)
{
	if (addr == 0)
		return nullptr;
	struct tnp_neighbor *t = table_of(active);
	for (int i = 0; i < tnp_neighbor_max; i++)
		if (t[i].address == addr && (ifl == nullptr || t[i].ifl == ifl))
			return &t[i];
	return nullptr;
}

struct tnp_neighbor *tnp_neighbor_lookup(uint32_t addr, struct ifl_t *ifl)
{
	return tnp_neighbor_lookup_selective(addr, ifl, 1);
}

struct tnp_neighbor *tnp_neighbor_lookup_next(uint32_t addr, struct ifl_t *ifl)
{
	struct tnp_neighbor *start = tnp_neighbor_lookup(addr, ifl);
	if (start == nullptr)
		return nullptr;
	for (struct tnp_neighbor *n = start + 1; n < tnp_neighbor_table + tnp_neighbor_max; n++)
		if (n->address == addr && n->ifl != ifl)
			return n;
	return nullptr;
}

struct tnp_neighbor *tnp_neighbor_lookup_alternate(uint32_t addr, struct ifl_t *ifl)
{
	if (addr == 0)
		return nullptr;
	for (int i = 0; i < tnp_neighbor_max; i++)
		if (tnp_neighbor_table[i].address == addr && tnp_neighbor_table[i].ifl != ifl)
			return &tnp_neighbor_table[i];
	return nullptr;
}

struct tnp_neighbor *tnp_neighbor_lookup_free(int active)
{
	struct tnp_neighbor *t = table_of(active);
	for (int i = 0; i < tnp_neighbor_max; i++)
		if (t[i].address == 0)
			return &t[i];
	return nullptr;
}

int tnp_neighbor_table_walk(int (*fn)(void *, struct tnp_neighbor *), void *arg)
{
	for (int i = 0; i < tnp_neighbor_max; i++) {
		if (tnp_neighbor_table[i].address == 0)
			continue;
		int r = fn(arg, &tnp_neighbor_table[i]);
		if (r != 0)
			return r;
	}
	return 0;
}

int tnp_neighbor_lowest_version(void)
{
	for (int v = 1; v <= 3; v++)
		if (tnp_neighbor_count[v] != 0)
			return v;
	return 0;
}

// The lowest version in use becomes that of every local entry.
static void apply_lowest_version(void)
{
	int v = tnp_neighbor_lowest_version();
	if (v == 0)
		return;
	int prev = -1;
	for (int i = 0; i < tnp_neighbor_max; i++) {
		struct tnp_neighbor *n = &tnp_neighbor_table[i];
		if (n->address == 0 || !n->local)
			continue;
		prev = n->version;
		n->version = (uint8_t)v;
	}
	if (prev >= 0 && prev != v)
		log(LOG_INFO, "TNP: version is changed from %d to %d\n", prev, v);
}

static const char *dev_name(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : nullptr;
}

static uint16_t family_mtu(struct ifl_t *ifl)
{
	struct iff_t *f = ifl != nullptr ? iff_find(ifl, AF_TNP) : nullptr;
	return f != nullptr ? (uint16_t)f->iff_mtu : 0;
}

static void fill_path(struct tnp_neighbor *n, const struct tnp_nbr_key *key, const uint8_t *mac,
    int32_t expire, struct ifl_t *ifl)
{
	n->ifl = ifl;
	n->output = tnp_ether_output;
	n->address = key->address;
	n->hopcount = key->hopcount;
	uint16_t fm = family_mtu(ifl);
	n->mtu = fm != 0 && fm < key->mtu ? fm : key->mtu;
	n->expire = expire;
	if (mac != nullptr)
		memcpy(n->ether_hdr, mac, 6);
	else
		memset(n->ether_hdr, 0, 6);
	struct ether_dev *ed = ifl != nullptr ? ether_dev_of(ifl->ifl_dev) : nullptr;
	if (ed != nullptr)
		memcpy(n->ether_hdr + 6, ed->ed_mac, 6);
	else
		memset(n->ether_hdr + 6, 0, 6);
	be16enc(n->ether_hdr + 12, ETHERTYPE_TNP);
}

// Takes the first free slot; a full table gives null (the caller drops
// what it would have added and logs it).
static struct tnp_neighbor *create_entry(int active, const struct tnp_nbr_key *key, int version,
    const uint8_t *mac, int32_t expire, struct ifl_t *ifl, int local)
{
	struct tnp_neighbor *n = tnp_neighbor_lookup_free(active);
	if (n == nullptr) {
		log(LOG_ERR, "TNP: neighbor table full, 0x%08X not added\n", key->address);
		return nullptr;
	}
	if (version == 0) {
		version = tnp_neighbor_lowest_version();
		if (version == 0)
			version = 3;
	}
	if (!n->fraq_ready) {
		mtx_init(&n->fraq.ifq_mtx, "nbr_fraq", nullptr, MTX_DEF);
		n->fraq_ready = 1;
	}
	fill_path(n, key, mac, expire, ifl);
	n->version = (uint8_t)version;
	n->fraq.ifq_maxlen = TNP_FRAQ_BYTES;
	n->fraq.ifq_maxpkts = TNP_FRAQ_PKTS;
	n->local = (uint8_t)(local != 0);
	n->refresh = 5;
	n->duplicate = 0;
	n->swap_hopcount = 0;
	if (active && !n->local && version <= 3) {
		if (++tnp_neighbor_count[version] == 1)
			apply_lowest_version();
	}
	if (active && !n->local && ifl != nullptr)
		tnp_arp_rt_update(n->address, n->ether_hdr, ifl, nullptr);
	return n;
}

struct tnp_neighbor *tnp_neighbor_add(const struct tnp_nbr_key *key, int version, const uint8_t *mac,
    int32_t expire, struct ifl_t *ifl, int local)
{
	if (key == nullptr || mac == nullptr || ifl == nullptr || key->address == 0)
		return nullptr;
	// A sub-domain routing engine keeps only its own sub-domain's entries.
	uint32_t c = tnp_chassis(key->address), sd = (key->address >> 8) & 0x1f;
	if ((c == 31 || c == 62) && sd >= 1 && sd <= 30 && qzv_sd_qvx_id >= 1 && qzv_sd_qvx_id <= 30 &&
	    sd != qzv_sd_qvx_id)
		return nullptr;
	struct tnp_neighbor *n = create_entry(1, key, version, mac, expire, ifl, local);
	if (n == nullptr)
		return nullptr;
	const char *name = dev_name(ifl);
	const char *kind = local ? "local" : "remote";
	if (name == nullptr) {
		log(LOG_INFO, "TNP: adding %s neighbor entry 0x%08X to interface XXX\n", kind, n->address);
		return n;
	}
	log(LOG_INFO, "TNPv%d: adding %s neighbor entry 0x%08X to interface %s.\n", n->version, kind,
	    n->address, name);
	EVENTHANDLER_INVOKE(tnp_nbr_tbl_change, 1, (const uint8_t *)n->ether_hdr, n->address,
	    ifl->ifl_dev->ifd_index);
	return n;
}

static void delete_entry(struct tnp_neighbor *n, int active)
{
	if (n->address == 0)
		return;
	const char *name = dev_name(n->ifl);
	if (n->local && keep_local_entries()) {
		log(LOG_INFO, "TNP: not deleting %s neighbor entry %#x from interface %s.\n", "local", n->address,
		    name != nullptr ? name : "XXX");
		return;
	}
	const char *which = active ? "active" : "backup";
	const char *kind = n->local ? "local" : "remote";
	if (name != nullptr)
		log(LOG_INFO, "TNPv%d: deleting %s %s neighbor entry %#x from interface %s.\n", n->version, which,
		    kind, n->address, name);
	else
		log(LOG_INFO, "TNP: deleting %s %s neighbor entry %#x from interface XXX.\n", which, kind,
		    n->address);
	if (active && !n->local && n->ifl != nullptr)
		tnp_arp_rt_delete(n->address, n->ifl);
	if (active && tnp_platform_flag(TNP_PROP_RE_BITMAPS))
		tnp_set_re_presence(0, n->address, n->ether_hdr);
	n->address = 0;
	if (active && !n->local && n->version <= 3) {
		if (tnp_neighbor_count[n->version] > 0 && --tnp_neighbor_count[n->version] == 0)
			apply_lowest_version();
	}
	n->version = 0;
	n->local = 0;
	n->refresh = 0;
	n->expire = 0;
	if (active && n->fraq_ready)
		tnp_dropQ(&n->fraq);
}

void tnp_neighbor_delete(struct tnp_neighbor *n)
{
	if (n == nullptr)
		return;
	uint32_t a = n->address;
	bool active = n >= tnp_neighbor_table && n < tnp_neighbor_table + tnp_neighbor_max;
	delete_entry(n, active ? 1 : 0);
	if (!active)
		return;
	struct tnp_neighbor *b = tnp_neighbor_lookup_selective(a, nullptr, 0);
	if (b != nullptr)
		delete_entry(b, 0);
}

static void refresh_entry(struct tnp_neighbor *n, const struct tnp_nbr_key *key, int version,
    const uint8_t *mac, int32_t expire, struct ifl_t *ifl, int active)
{
	struct ifl_t *old_ifl = n->ifl;
	uint32_t old_addr = n->address;
	bool mac_move = tnp_platform_flag(TNP_PROP_MAC_MOVE);
	bool moved = old_ifl != ifl && old_ifl != nullptr && !n->local;
	if (mac_move && active && old_ifl == ifl && memcmp(n->ether_hdr, mac, 6) != 0)
		moved = true;
	fill_path(n, key, mac, expire, ifl);
	if (version != 0 && version != n->version) {
		if (active && !n->local && n->version <= 3 && version <= 3) {
			tnp_neighbor_count[n->version]--;
			bool recompute = ++tnp_neighbor_count[version] == 1 || tnp_neighbor_count[n->version] == 0;
			n->version = (uint8_t)version;
			if (recompute)
				apply_lowest_version();
		}
		n->version = (uint8_t)version;
	}
	if (active && tnp_platform_flag(TNP_PROP_RE_BITMAPS))
		tnp_set_re_presence(1, n->address, mac);
	if (moved) {
		if (active) {
			if (mac_move) {
				tnp_arp_rt_delete(old_addr, old_ifl);
				old_ifl = nullptr;
			}
			tnp_arp_rt_update(n->address, n->ether_hdr, ifl, old_ifl);
		}
		n->refresh = 5;
	} else if (!n->local && (n->refresh == 0 || --n->refresh == 0)) {
		// Every fifth hello reinstalls the internal routes.
		n->refresh = 5;
		if (active)
			tnp_arp_rt_update(n->address, n->ether_hdr, ifl, nullptr);
	}
}

int tnp_neighbor_update(struct tnp_neighbor *n, const struct tnp_nbr_key *key, int version,
    const uint8_t *mac, int32_t expire, struct ifl_t *ifl)
{
	if (n == nullptr || key == nullptr || mac == nullptr || ifl == nullptr)
		return EINVAL;
	if (key->hopcount > n->hopcount) {
		// A worse path over another unit is kept as the backup.
		if (ifl == n->ifl || !tnp_platform_flag(TNP_PROP_BACKUP_TABLE))
			return 0;
		struct tnp_neighbor *b = tnp_neighbor_lookup_selective(key->address, ifl, 0);
		if (b != nullptr) {
			refresh_entry(b, key, version, mac, expire, ifl, 0);
			return 0;
		}
		b = create_entry(0, key, version, mac, expire, ifl, n->local);
		if (b == nullptr)
			return 0;
		const char *name = dev_name(ifl);
		const char *kind = b->local ? "local" : "remote";
		if (name != nullptr)
			log(LOG_INFO, "TNPv%d: adding backup %s neighbor entry 0x%08X to interface %s.\n", b->version,
			    kind, b->address, name);
		else
			log(LOG_INFO, "TNP: adding backup %s neighbor entry 0x%08X to interface XXX.\n", kind, b->address);
		return 0;
	}
	if (n->expire == 0)
		return 0;
	if (ifl != n->ifl) {
		struct tnp_neighbor *b = tnp_neighbor_lookup_selective(key->address, ifl, 0);
		if (b != nullptr)
			delete_entry(b, 0);
	}
	refresh_entry(n, key, version, mac, expire, ifl, 1);
	return 0;
}

void tnp_neighbor_expire(struct tnp_neighbor *n, int active)
{
	if (!active) {
		delete_entry(n, 0);
		return;
	}
	uint32_t a = n->address;
	struct ifl_t *ifl = n->ifl;
	delete_entry(n, 1);
	struct tnp_neighbor *b = tnp_neighbor_lookup_selective(a, nullptr, 0);
	if (b == nullptr)
		return;
	if (b->ifl == ifl)
		panic("Active and backup table neighbor entry for thesame TNP destination should not point tosame ifl");
	// The backup takes over quietly: no log, no event.
	struct tnp_nbr_key key = { b->mtu, b->hopcount, a };
	create_entry(1, &key, b->version, b->ether_hdr, b->expire, b->ifl, b->local);
	delete_entry(b, 0);
}

// Local entries of a unit that got a TNP address.
static void add_local(struct ifl_t *ifl, uint32_t addr, uint16_t mtu, uint8_t hop, const uint8_t *mac)
{
	if (addr == 0 || tnp_neighbor_lookup(addr, ifl) != nullptr)
		return;
	struct tnp_nbr_key key = { mtu, hop, addr };
	tnp_neighbor_add(&key, 0, mac, 0, ifl, 1);
}

// Product types that send no synchronous hellos.
bool tnp_no_hello_product(void)
{
	uint32_t t = qzv_product_type;
	return (t >= 36 && t <= 44) || (t >= 75 && t <= 78) || (t >= 80 && t <= 84) || t == 87 || t == 91 ||
	    t == 94 || t == 100 || t == 101 || t == 107 || t == 109 || (t >= 112 && t <= 117) || t == 119 ||
	    t == 125 || t == 126 || t == 134 || t == 135 || (t >= 162 && t <= 164) || t == 176;
}

// Product types whose members come from device routes, not hellos.
static bool stacking_product(void)
{
	return tnp_no_hello_product() && qzv_product_type != 82 && qzv_product_type != 91;
}

void tnp_neighbor_ifrequest(struct ifl_t *ifl, struct iff_t *iff, int op, int chassis)
{
	if (iff == nullptr || iff->iff_af != AF_TNP)
		panic("%s : Address Family on iff is not AF_TNP", "tnp_neighbor_ifrequest");
	if (op == 1) {
		uint8_t hop = (iff->iff_flags & 1) ? 0 : 1;
		uint16_t mtu = (uint16_t)iff->iff_mtu;
		struct ether_dev *ed = ether_dev_of(ifl->ifl_dev);
		static const uint8_t zero[6] = {};
		const uint8_t *own = ed != nullptr ? ed->ed_mac : zero;
		// A sub-domain routing engine advertises by unit.
		bool sd = qzv_sd_qvx_id >= 1 && qzv_sd_qvx_id <= 30;
		uint8_t sd_hop = sd ? get_hopcount_for_qvx(ifl, iff) : hop;
		bool vcg = tnp_is_vc_global_ifl(ifl);
		// The platform's chassis hook, when installed, has the last word.
		uint8_t chassis_hop = 0;
		bool hooked = tnp_chassis_hopcount(ifl, &chassis_hop);
		uint8_t local_hop = hooked ? chassis_hop : sd ? sd_hop : vcg ? 0 : hop;
		add_local(ifl, vcg ? tnp_vc_local_addr : tnp_local_addr, mtu, local_hop, own);
		add_local(ifl, fpc_local_addr, mtu, hooked ? chassis_hop : hop, own);
		add_local(ifl, TNP_BROADCAST, mtu, hooked ? chassis_hop : sd_hop, tnp_broad_macaddr);
		if (tnp_addr_chassis_server != 0 && tnp_neighbor_lookup(tnp_addr_chassis_server, ifl) == nullptr) {
			log(LOG_INFO, "TNP: %s adding server entry 0x%08X to interface %s\n",
			    "tnp_add_chassis_server_address", tnp_addr_chassis_server, ifl->ifl_dev->ifd_name);
			add_local(ifl, tnp_addr_chassis_server, mtu, sd ? sd_hop : hooked ? chassis_hop : hop, own);
		}
		if (stacking_product()) {
			if (strncmp(ifl->ifl_dev->ifd_name, "bme", 3) == 0)
				tnp_process_devrt_table();
			else
				log(LOG_ERR, "tnp_ifreq: unexpected add for 0x%08X on %s.%d\n", tnp_local_addr,
				    ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit);
		}
		if (!tnp_is_vc_global_ifl(ifl))
			tnp_timers_start(ifl);
		return;
	}
	if (op != 3)
		return;
	if (!keep_local_entries())
		tnp_timers_stop(ifl);
	for (int i = 0; i < tnp_neighbor_max; i++) {
		struct tnp_neighbor *n = &tnp_neighbor_table[i];
		if (n->address == 0 || n->ifl != ifl)
			continue;
		if (chassis != 63 && (int)tnp_chassis(n->address) != chassis)
			continue;
		tnp_neighbor_delete(n);
	}
	// Backups through the unit go with it, or a later promotion would
	// route through a unit that is gone.
	for (int i = 0; i < tnp_neighbor_max; i++) {
		struct tnp_neighbor *b = &tnp_backup_neighbor_table[i];
		if (b->address != 0 && b->ifl == ifl &&
		    (chassis == 63 || (int)tnp_chassis(b->address) == chassis))
			delete_entry(b, 0);
	}
}

// net.tnp.neighbors: the distinct active addresses in ascending order.
static int sysctl_tnp_neighbors(SYSCTL_HANDLER_ARGS)
{
	uint32_t out[tnp_neighbor_max] = {};
	int n = 0;
	for (int i = 0; i < tnp_neighbor_max; i++) {
		uint32_t a = tnp_neighbor_table[i].address;
		if (a == 0)
			continue;
		int k = 0;
		while (k < n && out[k] < a)
			k++;
		if (k < n && out[k] == a)
			continue;
		for (int j = n; j > k; j--)
			out[j] = out[j - 1];
		out[k] = a;
		n++;
	}
	return SYSCTL_OUT(req, out, sizeof(out));
}

// Records of 8 bytes per used entry: address, device index, hop count, saved hop count.
static int sysctl_tnp_table(SYSCTL_HANDLER_ARGS)
{
	const struct tnp_neighbor *t = arg2 ? tnp_neighbor_table : tnp_backup_neighbor_table;
	uint8_t out[tnp_neighbor_max * 8] = {};
	int n = 0;
	for (int i = 0; i < tnp_neighbor_max; i++) {
		if (t[i].address == 0)
			continue;
		uint8_t *r = out + 8 * n++;
		uint16_t dev = t[i].ifl != nullptr && t[i].ifl->ifl_dev != nullptr ? t[i].ifl->ifl_dev->ifd_index : 0;
		memcpy(r, &t[i].address, 4);
		memcpy(r + 4, &dev, 2);
		r[6] = t[i].hopcount;
		r[7] = t[i].swap_hopcount;
	}
	return SYSCTL_OUT(req, out, sizeof(out));
}

SYSCTL_DECL(_net_tnp);
SYSCTL_PROC(_net_tnp, OID_AUTO, neighbors, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_tnp_neighbors, "IU",
    "TNP neighbors");
SYSCTL_PROC(_net_tnp, OID_AUTO, active_neighbor_table, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 1, sysctl_tnp_table,
    "S,tnp_nbr", "Active TNP neighbor table");
SYSCTL_PROC(_net_tnp, OID_AUTO, backup_neighbor_table, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_tnp_table,
    "S,tnp_nbr", "Backup TNP neighbor table");
SYSCTL_INT(_net_tnp, OID_AUTO, tnp_disable_hello, CTLFLAG_RW, &tnp_disable_hello, 0, "");
SYSCTL_INT(_net_tnp, OID_AUTO, debug_mode, CTLFLAG_RW, &tnp_debug_mode, 0, "");
