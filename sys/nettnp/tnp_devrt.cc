// Static TNP neighbours for the members of a stack, on the units of the
// internal bridge device "bme0": 16 + member id for every present member,
// and the server aliases (node 1 on the master, node 6 on the backup).
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_devrt.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Turns the set of present stack members into permanent neighbour entries with computed MAC
// addresses. A full sync first adds or refreshes entries for the present members, unit by unit on
// bme0, and then prunes entries that no present member accounts for. Member facts come through the
// callbacks in tnp_devrt_src, so a source must be registered first, and the MAC base selects one
// of two address schemes.
uint32_t tnp_devrt_dev_id_mac_addr_base;
int tnp_devrt_master;
const struct tnp_devrt_source *tnp_devrt_src;

uint32_t tnp_set_dev_id_mac_addr_base(uint32_t base)
{
	tnp_devrt_dev_id_mac_addr_base = base;
	return base;
}

void tnp_devrt_register(const struct tnp_devrt_source *src) { tnp_devrt_src = src; }

static int member_count(void)
{
	int n = tnp_devrt_src != nullptr && tnp_devrt_src->max_members != nullptr ? tnp_devrt_src->max_members() : 0;
	return n != 0 ? n : 10;
}

static bool member_present(int idx)
{
	return tnp_devrt_src != nullptr && tnp_devrt_src->member_present != nullptr &&
	    tnp_devrt_src->member_present(idx);
}

// With a base set, the MAC is the base followed by the device id, both big-endian: base 0x02000000
// and id 0x4001 give 02:00:00:00:40:01. Without one, the member number fills the last two bytes,
// so member 3 gets 00:0b:ca:fe:00:03.
static void member_mac(int member, uint16_t devid, uint8_t mac[6])
{
	if (tnp_devrt_dev_id_mac_addr_base != 0) {
		be32enc(mac, tnp_devrt_dev_id_mac_addr_base);
		be16enc(mac + 4, devid);
	} else {
		mac[0] = 0x00;
		mac[1] = 0x0b;
		mac[2] = 0xca;
		mac[3] = 0xfe;
		be16enc(mac + 4, (uint16_t)member);
	}
}

// Returns 1 when the table was changed and 0 when there was nothing to do. Adding an entry that
// already has this MAC does nothing; a different MAC replaces the entry by delete and add.
int tnp_devrt_update_neighbor_entry(int op, struct iff_t *iff, struct ifl_t *ifl, uint32_t addr,
    const uint8_t *mac)
{
	struct tnp_neighbor *n = tnp_neighbor_lookup(addr, ifl);
	bool same = n != nullptr && memcmp(n->ether_hdr, mac, 6) == 0;
	if (op == 1 || op == 2) {
		if (same)
			return 0;
		if (n != nullptr)
			tnp_neighbor_delete(n);
		struct tnp_nbr_key key = { (uint16_t)iff->iff_mtu, 0, addr };
		// An expiry time of 0 makes the entry permanent, because the expiry scan skips it.
		tnp_neighbor_add(&key, 0, mac, 0, ifl, 1);
		return 1;
	}
	if (op == 3) {
		// A delete must name the MAC held in the table, so a departing member cannot remove an
		// alias that another member has already taken over.
		if (!same)
			return 0;
		tnp_neighbor_delete(n);
		return 1;
	}
	panic("Assertion %s (file %s, line %d) failed!", "0", __FILE__, __LINE__);
}

struct member_event {
	int op, member, mode;
	uint8_t mac[6];
};

static void ifltnp(void *arg, struct ifl_t *ifl)
{
	auto *ev = static_cast<struct member_event *>(arg);
	struct iff_t *iff = iff_find(ifl, AF_TNP);
	if (iff == nullptr || iff->iff_addrs == nullptr)
		return;
	uint32_t maddr = 16 + (uint32_t)ev->member;
	uint32_t alias = ev->mode == 1 ? 1 : ev->mode == 2 ? 6 : 0;
	switch (ev->op) {
	case 1:
	case 2:
		tnp_devrt_update_neighbor_entry(ev->op, iff, ifl, maddr, ev->mac);
		if (alias != 0)
			tnp_devrt_update_neighbor_entry(ev->op, iff, ifl, alias, ev->mac);
		return;
	case 3: {
		struct tnp_neighbor *n = tnp_neighbor_lookup(maddr, ifl);
		if (n == nullptr)
			return;
		// The local address keeps its entry even when its member goes, since sending a hello
		// depends on finding it.
		if (maddr != tnp_local_addr)
			tnp_neighbor_delete(n);
		if (alias != 0)
			tnp_devrt_update_neighbor_entry(3, iff, ifl, alias, ev->mac);
		return;
	}
	}
	panic("Assertion %s (file %s, line %d) failed!", "0", __FILE__, __LINE__);
}

void tnp_devrt_update_neighbor_table(int op, int member, int mode)
{
	struct ifd_t *bme = ifd_find("bme0", 4);
	if (bme == nullptr) {
		log(LOG_ERR, "failed to find bme0 interface\n");
		return;
	}
	struct member_event ev = { op, member, mode, {} };
	uint16_t devid = 0;
	if (tnp_devrt_dev_id_mac_addr_base != 0) {
		uint16_t ids[8];
		int n = tnp_devrt_src != nullptr && tnp_devrt_src->member_devices != nullptr
		    ? tnp_devrt_src->member_devices(member, ids, 8)
		    : 0;
		// The first device id with bit 0x4000 set supplies the MAC; if there is none, no unit is
		// touched.
		int k = 0;
		while (k < n && !(ids[k] & 0x4000))
			k++;
		if (k >= n) {
			log(LOG_ERR, "tnp_devrt: member %d has no device\n", member);
			return;
		}
		devid = ids[k];
	}
	member_mac(member, devid, ev.mac);
	ifl_walk(bme, ifltnp, &ev);
}

struct sync_arg {
	int count;
};

// With member 2 present as master, addresses 18 and 1 survive the walk, as do broadcast and the
// local address. Entries learned from hellos get no exemption.
static int sync_one(void *arg, struct tnp_neighbor *n)
{
	auto *sa = static_cast<struct sync_arg *>(arg);
	if (tnp_is_broadcast(n->address) || n->address == tnp_local_addr)
		return 0;
	for (int i = 0; i < sa->count; i++) {
		if (!member_present(i))
			continue;
		int mode = 0;
		tnp_devrt_src->member_mode(i, &mode);
		if (n->address == 16 + (uint32_t)i || (n->address == 1 && mode == 1) || (n->address == 6 && mode == 2))
			return 0;
	}
	tnp_neighbor_delete(n);
	return 0;
}

void tnp_process_devrt_table(void)
{
	if (tnp_devrt_src == nullptr)
		return;
	struct sync_arg sa = { member_count() };
	for (int i = 0; i < sa.count; i++) {
		if (!member_present(i))
			continue;
		int mode = 0;
		if (tnp_devrt_src->member_mode == nullptr || tnp_devrt_src->member_mode(i, &mode) != 0)
			panic("Assertion %s (file %s, line %d) failed!", "!devrt_member_mode(idx, &member_mode)",
			    __FILE__, __LINE__);
		tnp_devrt_update_neighbor_table(1, i, mode);
	}
	tnp_neighbor_table_walk(sync_one, &sa);
}
