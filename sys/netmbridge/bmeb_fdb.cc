// Where a frame goes: the forwarding database (MAC to next hop, one tree
// for untagged and one for tagged frames), the next-hop table (direct,
// indirect per remote slot, flood, dead), the remote-member table fed by
// device routes, and the switching rules of the lookup.
#include "sys/netmbridge/bmeb_platform.h"
#include "sys/netdevrt/devrt.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/sys/libkern.h"
#include <initializer_list>

PATNODE_TO_STRUCT(fdb_entry_of, struct bmeb_fdb_entry, node)

namespace {

constexpr const char *root_name(bool tagged) { return tagged ? "TAGGED" : "UNTAGGED"; }

struct patroot *root_for(struct bmeb_fdb *fdb, uint16_t vlan)
{
	return vlan == BMEB_VLAN_NONE ? &fdb->untagged : &fdb->tagged;
}

void debug_store(struct bmeb_fdb *fdb, struct bmeb_fdb_entry *e, bool add)
{
	if (!add) {
		for (auto *&d : fdb->debug)
			if (d == e) {
				d = nullptr;
				fdb->debug_count--;
			}
		return;
	}
	if (fdb->debug_count >= (uint32_t)BMEB_FDB_DEBUG) {
		bmeb_error("Could not store FDB debug data");
		return;
	}
	for (auto *d : fdb->debug)
		if (d == e) {
			bmeb_error("FDB debug information already exists");
			return;
		}
	for (auto *&d : fdb->debug)
		if (d == nullptr) {
			d = e;
			fdb->debug_count++;
			return;
		}
}

struct bmeb_fdb_entry *fdb_get(struct patroot *root, const uint8_t *mac)
{
	return fdb_entry_of(patricia_get(root, BMEB_ETHER_ADDR_LEN, mac));
}

struct bmeb_fdb_entry *fdb_new(const uint8_t *mac, uint16_t vlan, struct bmeb_client *c, int32_t nh, bool is_static)
{
	auto *e = static_cast<struct bmeb_fdb_entry *>(bmeb_malloc(sizeof(struct bmeb_fdb_entry)));
	if (e == nullptr)
		return nullptr;
	patricia_node_init_length(&e->node, BMEB_ETHER_ADDR_LEN);
	memcpy(e->mac, mac, BMEB_ETHER_ADDR_LEN);
	e->vlan = vlan;
	e->client = c;
	e->nh_idx = nh;
	e->is_static = is_static ? 1 : 0;
	bmeb_env_ts(&e->sec, &e->usec);
	return e;
}

bool fdb_insert(struct patroot *root, struct bmeb_fdb_entry *e)
{
	if (patricia_add(root, &e->node))
		return true;
	bmeb_free(e);
	return false;
}

void fdb_free_tree(struct patroot *root)
{
	struct patnode *n;
	while ((n = patricia_find_next(root, nullptr)) != nullptr) {
		patricia_delete(root, n);
		bmeb_free(fdb_entry_of(n));
	}
}

} // namespace

struct bmeb_fdb_entry *bmeb_fdb_find(struct bmeb_handle *h, uint16_t vlan, const uint8_t *mac)
{
	if (h->fdb == nullptr)
		return nullptr;
	return fdb_get(root_for(h->fdb, vlan), mac);
}

int bmeb_fdb_init(struct bmeb_handle *h)
{
	auto *fdb = static_cast<struct bmeb_fdb *>(bmeb_malloc(sizeof(struct bmeb_fdb)));
	if (fdb == nullptr)
		return -1;
	patricia_root_init(&fdb->untagged, false, BMEB_ETHER_ADDR_LEN, 0);
	patricia_root_init(&fdb->tagged, false, BMEB_ETHER_ADDR_LEN, 0);
	uint32_t n = bmeb_platform_member_per_vc_num();
	fdb->remote_member = static_cast<int32_t *>(bmeb_malloc(n * sizeof(int32_t)));
	if (fdb->remote_member == nullptr) {
		bmeb_free(fdb);
		return -1;
	}
	for (uint32_t i = 0; i < n; i++)
		fdb->remote_member[i] = -1;
	h->fdb = fdb;
	return 0;
}

void bmeb_fdb_fini(struct bmeb_handle *h)
{
	struct bmeb_fdb *fdb = h->fdb;
	if (fdb == nullptr)
		return;
	fdb_free_tree(&fdb->untagged);
	fdb_free_tree(&fdb->tagged);
	bmeb_free(fdb->remote_member);
	bmeb_free(fdb);
	h->fdb = nullptr;
}

// Next hops.

namespace {

// The first free next hop at or after `first`, taken.
struct bmeb_nh *take_nh(struct bmeb_nht *nht, int first)
{
	if (nht->allocated < (uint32_t)BMEB_MAX_NH)
		for (int i = first; i < BMEB_MAX_NH; i++) {
			struct bmeb_nh *nh = &nht->nh[i];
			if (nh->in_use)
				continue;
			memset(nh, 0, sizeof(*nh));
			nh->in_use = 1;
			nh->index = (uint8_t)i;
			nht->allocated++;
			return nh;
		}
	bmeb_error("We are running out of nh space");
	return nullptr;
}

} // namespace

struct bmeb_nh *bmeb_get_new_nh(struct bmeb_nht *nht) { return take_nh(nht, 0); }

struct bmeb_nh *bmeb_get_nh(struct bmeb_nht *nht, int32_t index)
{
	if (index < 0 || index >= BMEB_MAX_NH) {
		bmeb_error("Wrong index %d asked!!\n", (int)index);
		return nullptr;
	}
	struct bmeb_nh *nh = &nht->nh[index];
	return nh->in_use ? nh : nullptr;
}

int32_t bmeb_get_nhidx_by_cid(struct bmeb_nht *nht, uint32_t cid, uint8_t type)
{
	if (type != BMEB_NH_DIRECT || nht->allocated == 0)
		return -1;
	for (auto &nh : nht->nh)
		if (nh.in_use && nh.type == BMEB_NH_DIRECT && nh.valid && nh.words[1] == (int32_t)cid)
			return nh.index;
	return -1;
}

int32_t bmeb_dir_nh_index_client(struct bmeb_handle *h, struct bmeb_client *c)
{
	return bmeb_get_nhidx_by_cid(h->nht, c->cid, BMEB_NH_DIRECT);
}

int32_t bmeb_set_dir_nh(struct bmeb_handle *h, struct bmeb_client *c)
{
	// Direct next hops take the positions after the indirect ones.
	struct bmeb_nh *nh = take_nh(h->nht, BMEB_NH_FIRST_DIRECT);
	if (nh == nullptr)
		return -1;
	nh->type = BMEB_NH_DIRECT;
	nh->words[1] = (int32_t)c->cid;
	nh->valid = 1;
	h->nht->direct_count++;
	return nh->index;
}

struct bmeb_client *bmeb_dir_nh_get_client(struct bmeb_handle *h, int32_t index)
{
	struct bmeb_nh *nh = bmeb_get_nh(h->nht, index);
	if (nh == nullptr || nh->type != BMEB_NH_DIRECT || !nh->valid)
		return nullptr;
	int32_t cid = nh->words[1];
	return cid >= 0 && cid < BMEB_MAX_CLIENTS ? h->clients[cid] : nullptr;
}

int bmeb_has_src_mac_not_expired(struct bmeb_handle *h, const uint8_t *mac, uint32_t cid)
{
	struct bmeb_fdb_entry *e = bmeb_fdb_find(h, BMEB_VLAN_NONE, mac);
	return e != nullptr && e->client != nullptr && e->client->cid == cid ? 0 : -1;
}

struct bmeb_client *bmeb_indir_nh_get_client(struct bmeb_handle *h, int32_t index, uint8_t *mac)
{
	struct bmeb_nh *nh = bmeb_get_nh(h->nht, index);
	if (nh == nullptr || nh->type != BMEB_NH_INDIRECT || !nh->valid)
		return nullptr;
	int32_t slot = nh->words[1];
	if (slot < 0 || slot >= BMEB_INDIR_SLOTS)
		return nullptr;
	struct bmeb_indir_rec *r = &h->nht->indir[slot];
	const struct bmeb_indir_member *win = nullptr;
	for (auto &mb : r->members) {
		if (mb.cid < 0 || bmeb_has_src_mac_not_expired(h, mb.mac, (uint32_t)mb.cid) != 0)
			continue;
		if (mb.cid == h->nht->active_bmn) {
			win = &mb;
			break;
		}
		win = &mb;
	}
	if (win == nullptr)
		return nullptr;
	memcpy(mac, win->mac, BMEB_ETHER_ADDR_LEN);
	struct bmeb_client *c = h->clients[win->cid];
	return c != nullptr && c->info.type == BMEB_CLIENT_IFD && c->info.u.ifd.kind == BMEB_IFD_PHYS_BME ? c : nullptr;
}

int bmeb_nh_init(struct bmeb_handle *h)
{
	if (bmeb_platform_ep_per_member_num() > (uint32_t)BMEB_INDIR_SLOTS ||
	    bmeb_platform_bmn_max_num() > (uint32_t)BMEB_INDIR_MEMBERS) {
		bmeb_error("BMN expectation is more in this platform");
		return -1;
	}
	if (h->nht != nullptr) {
		bmeb_error("NHT is already initialized. \n");
		return -1;
	}
	auto *nht = static_cast<struct bmeb_nht *>(bmeb_malloc(sizeof(struct bmeb_nht)));
	if (nht == nullptr) {
		bmeb_error("bmeb_malloc failed for bp_nh\n");
		return -1;
	}
	nht->active_bmn = -1;
	struct bmeb_nh *dead = bmeb_get_new_nh(nht);
	dead->type = BMEB_NH_DEAD;
	dead->valid = 1;
	nht->slots[NHT_SLOT_DEAD] = dead->index;
	struct bmeb_nh *flood = bmeb_get_new_nh(nht);
	flood->type = BMEB_NH_FLOOD;
	for (int i = 1; i <= BMEB_FLOOD_MEMBERS; i++)
		flood->words[i] = -1;
	nht->slots[NHT_SLOT_FLOOD] = flood->index;
	for (int s = 0; s < BMEB_INDIR_SLOTS; s++) {
		struct bmeb_nh *nh = bmeb_get_new_nh(nht);
		nh->type = BMEB_NH_INDIRECT;
		nh->valid = 1;
		nh->words[1] = s;
		nht->indir_nh[s] = nh->index;
		for (auto &mb : nht->indir[s].members)
			mb.cid = -1;
	}
	nht->active_indir = 0;
	h->fpc_per_member = (uint16_t)bmeb_platform_fpc_per_member_num();
	h->member_per_vc = (uint16_t)bmeb_platform_member_per_vc_num();
	h->nht = nht;
	return 0;
}

void bmeb_nh_fini(struct bmeb_handle *h)
{
	bmeb_free(h->nht);
	h->nht = nullptr;
}

void bmeb_nh_flood_update(struct bmeb_handle *h, struct bmeb_client *c, int add)
{
	struct bmeb_nh *flood = &h->nht->nh[h->nht->slots[NHT_SLOT_FLOOD]];
	int32_t cid = (int32_t)c->cid;
	if (add) {
		for (int i = 1; i <= BMEB_FLOOD_MEMBERS; i++)
			if (flood->words[i] == cid)
				return;
		for (int i = 1; i <= BMEB_FLOOD_MEMBERS; i++)
			if (flood->words[i] == -1) {
				flood->words[i] = cid;
				flood->valid++;
				return;
			}
		return;
	}
	for (int i = 1; i <= BMEB_FLOOD_MEMBERS; i++)
		if (flood->words[i] == cid) {
			flood->words[i] = -1;
			flood->valid--;
		}
}

namespace {

bool is_phys_bme(const struct bmeb_client *c)
{
	return c->info.type == BMEB_CLIENT_IFD && c->info.u.ifd.kind == BMEB_IFD_PHYS_BME;
}

bool is_virtual_bme(const struct bmeb_client *c)
{
	return c->info.type == BMEB_CLIENT_IFD && c->info.u.ifd.kind == BMEB_IFD_VIRTUAL_BME;
}

} // namespace

int bmeb_spl_nh_update(struct bmeb_handle *h, struct bmeb_client *c)
{
	struct bmeb_nht *nht = h->nht;
	if (is_phys_bme(c))
		bmeb_nh_flood_update(h, c, 1);
	int32_t idx = bmeb_dir_nh_index_client(h, c);
	if (idx < 0)
		idx = bmeb_set_dir_nh(h, c);
	if (idx < 0) {
		bmeb_error("bmeb_set_dir_nh failed for cid %u\n", c->cid);
		return -1;
	}
	static const struct {
		uint32_t role;
		enum bmeb_nht_slot slot;
	} roles[] = { { BMEB_CF_LOCAL, NHT_SLOT_LOCAL }, { BMEB_CF_TTP_DIR2, NHT_SLOT_TTP2 },
		{ BMEB_CF_TTP_DIR3, NHT_SLOT_TTP3 }, { BMEB_CF_MVLAN_B, NHT_SLOT_MVLAN_FROM_A },
		{ BMEB_CF_MVLAN_A, NHT_SLOT_MVLAN_FROM_B }, { BMEB_CF_RSVD_A, NHT_SLOT_RSVD_FROM_B },
		{ BMEB_CF_RSVD_B, NHT_SLOT_RSVD_OTHER } };
	for (const auto &r : roles)
		if (c->info.roles & r.role)
			nht->slots[r.slot] = idx;
	return 0;
}

void bmeb_nh_client_deinit(struct bmeb_handle *h, struct bmeb_client *c)
{
	struct bmeb_nht *nht = h->nht;
	int32_t idx = bmeb_dir_nh_index_client(h, c);
	if (idx > 0) {
		nht->nh[idx].in_use = 0;
		nht->nh[idx].valid = 0;
		nht->allocated--;
		// Remote members reached through this client lose their way out.
		if (h->fdb != nullptr)
			for (uint32_t m = 0; m < h->member_per_vc; m++)
				if (h->fdb->remote_member[m] == idx)
					h->fdb->remote_member[m] = -1;
	}
	if (is_phys_bme(c))
		bmeb_nh_flood_update(h, c, 0);
	if (idx > 0) {
		// The four pairing slots would otherwise keep a freed index that a
		// later client's direct next hop may take.
		for (int s : { NHT_SLOT_LOCAL, NHT_SLOT_TTP2, NHT_SLOT_TTP3, NHT_SLOT_MVLAN_FROM_A, NHT_SLOT_MVLAN_FROM_B,
			 NHT_SLOT_RSVD_FROM_B, NHT_SLOT_RSVD_OTHER })
			if (nht->slots[s] == idx)
				nht->slots[s] = 0;
	}
}

// Registration entries.

namespace {

int virtual_ifd_fdb_entry_update(struct bmeb_handle *h, struct bmeb_client *c, int32_t nh, int code)
{
	uint16_t vlan = bmeb_platform_devrt_vlan();
	struct patroot *root = root_for(h->fdb, vlan);
	const uint8_t *mac = c->info.u.ifd.key.mac;
	if (code == BMEB_UPDATE_DELETE) {
		struct bmeb_fdb_entry *e = fdb_get(root, mac);
		if (e != nullptr && e->client == c && e->vlan == vlan) {
			patricia_delete(root, &e->node);
			debug_store(h->fdb, e, false);
			bmeb_free(e);
		}
		return 0;
	}
	if (code != BMEB_UPDATE_ADD) {
		bmeb_error("FDB update for VIFD, change op not supported.");
		return -1;
	}
	// Where the management VLAN is untagged the registration entry is
	// already this one.
	struct bmeb_fdb_entry *have = fdb_get(root, mac);
	if (have != nullptr && have->client == c)
		return 0;
	struct bmeb_fdb_entry *e = fdb_new(mac, vlan, c, nh, true);
	if (e == nullptr) {
		bmeb_error("BMEB FDB VIRTUAL IFD UPDATE MALLOC FAILED\n");
		return -1;
	}
	if (!fdb_insert(root, e)) {
		bmeb_error("BMEB FDB %s VIRTUAL IFD UPDATE FAILED - %x:%x:%x:%x:%x:%x NH IDX %d\n",
		    root_name(vlan != BMEB_VLAN_NONE), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], (int)nh);
		return -1;
	}
	return 0;
}

} // namespace

int bmeb_registration_fdb_update(struct bmeb_handle *h, struct bmeb_client *c, int mode)
{
	uint8_t key[BMEB_ETHER_ADDR_LEN];
	uint16_t l2 = 0;
	uint32_t l3 = 0;
	bool is_static;
	if (c->info.type == BMEB_CLIENT_IFD) {
		if (c->info.roles & BMEB_CF_NO_FDB)
			return 0;
		memcpy(key, c->info.u.ifd.key.mac, sizeof(key));
		is_static = !(c->info.roles & BMEB_CF_FDB_FORWARD);
	} else if (c->info.type == BMEB_CLIENT_PROTO) {
		l2 = c->info.u.proto.key.l2_type;
		l3 = c->info.u.proto.key.l3_addr;
		if (mode == 0 || mode == 1)
			bmeb_env_usr_space_vcp_mac_fill(key);
		else
			memcpy(key, c->info.u.proto.key.mac, sizeof(key));
		is_static = !(c->info.roles & BMEB_CF_FDB_FORWARD);
	} else {
		bmeb_error("Key formation failed due to wrong type.");
		return -1;
	}
	int32_t nh = bmeb_dir_nh_index_client(h, c);
	if (nh < 0)
		nh = bmeb_set_dir_nh(h, c);
	if (nh < 0)
		return -1;
	struct patroot *root = &h->fdb->untagged;
	struct bmeb_fdb_entry *have = fdb_get(root, key);
	if (have != nullptr) {
		bmeb_error("BMEB FDB UNTAGGED : ");
		bmeb_error("VLAN TAG %u, L2 PROTO %u, L3 ADDR 0x%x", have->vlan, have->l2_type, have->l3_addr);
		bmeb_error("MAC %02x:%02x:%02x:%02x:%02x:%02x CID %d", key[0], key[1], key[2], key[3], key[4], key[5],
		    have->client != nullptr ? (int)have->client->cid : -1);
		bmeb_error(" EEXISTS\n");
		return -1;
	}
	struct bmeb_fdb_entry *e = fdb_new(key, BMEB_VLAN_NONE, c, nh, is_static);
	if (e == nullptr) {
		bmeb_error("bmeb_malloc failed for fdb entry");
		return -1;
	}
	e->l2_type = l2;
	e->l3_addr = l3;
	if (!fdb_insert(root, e))
		return -1;
	debug_store(h->fdb, e, true);
	if (is_virtual_bme(c))
		virtual_ifd_fdb_entry_update(h, c, nh, BMEB_UPDATE_ADD);
	return 0;
}

int bmeb_fdb_delete(struct bmeb_fdb *fdb, struct patroot *root, const uint8_t *mac, struct bmeb_client *c)
{
	struct bmeb_fdb_entry *e = fdb_get(root, mac);
	if (e == nullptr || e->client != c)
		return -1;
	if (!patricia_delete(root, &e->node)) {
		bmeb_error("BMEB FDB %s DELETE FAILED %x:%x:%x:%x:%x:%x\n", root_name(root == &fdb->tagged), mac[0],
		    mac[1], mac[2], mac[3], mac[4], mac[5]);
		return -1;
	}
	debug_store(fdb, e, false);
	bmeb_free(e);
	return 0;
}

void bmeb_fdb_client_deinit(struct bmeb_handle *h, struct bmeb_client *c)
{
	struct bmeb_fdb *fdb = h->fdb;
	if (fdb == nullptr)
		return;
	bmeb_fdb_delete(fdb, &fdb->untagged, bmeb_client_mac(c), c);
	if (c->info.type == BMEB_CLIENT_PROTO) {
		uint8_t usr[BMEB_ETHER_ADDR_LEN];
		bmeb_env_usr_space_vcp_mac_fill(usr);
		bmeb_fdb_delete(fdb, &fdb->untagged, usr, c);
	}
	if (is_virtual_bme(c))
		virtual_ifd_fdb_entry_update(h, c, -1, BMEB_UPDATE_DELETE);
	// Whatever else the client owns (learned and added addresses) goes with
	// it: an entry must never point at a released client.
	for (struct patroot *root : { &fdb->untagged, &fdb->tagged }) {
		struct patnode *n = patricia_find_next(root, nullptr);
		while (n != nullptr) {
			struct patnode *next = patricia_find_next(root, n);
			struct bmeb_fdb_entry *e = fdb_entry_of(n);
			if (e->client == c) {
				patricia_delete(root, n);
				debug_store(fdb, e, false);
				bmeb_free(e);
			}
			n = next;
		}
	}
	for (auto &r : h->nht->indir)
		for (auto &mb : r.members)
			if (mb.cid == (int16_t)c->cid)
				bmeb_indir_nh_list_update(h->nht, (uint32_t)(&r - h->nht->indir), mb.cid, 0, mb.mac);
}

// Addresses of the switch.

int bmeb_fdb_mac_op(int op, const void *addr, int len, struct bmeb_handle *h)
{
	if (h == nullptr || addr == nullptr || len < 4)
		return -1;
	const uint8_t *a = static_cast<const uint8_t *>(addr);
	if ((a[0] & 0x3f) == 0)
		return 0;
	struct bmeb_client *c = bmeb_get_virtual_bme_client(h);
	if (c == nullptr) {
		bmeb_error("Client not found for bme0\n");
		return -1;
	}
	uint8_t mac[BMEB_ETHER_ADDR_LEN] = { 0x02, 0x44, a[0], a[1], a[2], a[3] };
	if (memcmp(mac, virtual_bme_mac_addr, BMEB_ETHER_ADDR_LEN) == 0)
		return 0;
	uint16_t vlan = bmeb_platform_devrt_vlan();
	struct patroot *root = root_for(h->fdb, vlan);
	if (op == 1) {
		if (fdb_get(root, mac) != nullptr)
			return 0;
		struct bmeb_fdb_entry *e = fdb_new(mac, vlan, c, bmeb_dir_nh_index_client(h, c), true);
		if (e == nullptr) {
			bmeb_error("bmeb_malloc failed for fdb entry");
			return -1;
		}
		if (!fdb_insert(root, e)) {
			bmeb_error("Patricia add failed for additional MAC : %x:%x:%x:%x:%x", mac[0], mac[1], mac[2], mac[3],
			    mac[4]);
			return -1;
		}
		bmeb_error("MAC - %x:%x:%x:%x:%x:%x added to FDB for client %s\n", mac[0], mac[1], mac[2], mac[3], mac[4],
		    mac[5], c->info.name);
	} else if (op == 3) {
		if (bmeb_fdb_delete(h->fdb, root, mac, c) == 0)
			bmeb_error("MAC - %x:%x:%x:%x:%x:%x deleted from for client %s\n", mac[0], mac[1], mac[2], mac[3],
			    mac[4], mac[5], c->info.name);
	}
	return 0;
}

// Indirect records.

int bmeb_indir_nh_list_update(struct bmeb_nht *nht, uint32_t slot, int32_t cid, int add, const uint8_t *mac)
{
	if (slot >= (uint32_t)BMEB_INDIR_SLOTS)
		return -1;
	struct bmeb_indir_rec *r = &nht->indir[slot];
	if (add) {
		for (auto &mb : r->members)
			if (mb.cid == cid) {
				if (memcmp(mb.mac, mac, BMEB_ETHER_ADDR_LEN) != 0) {
					bmeb_error("BMEB INDIR NH UPDATE : Slot %d : Client ID %d : MAC %x:%x:%x:%x:%x:%x -> "
						   "%x:%x:%x:%x:%x:%x\n",
					    (int)slot, (int)cid, mb.mac[0], mb.mac[1], mb.mac[2], mb.mac[3], mb.mac[4], mb.mac[5],
					    mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
					memcpy(mb.mac, mac, BMEB_ETHER_ADDR_LEN);
				}
				return 0;
			}
		for (auto &mb : r->members)
			if (mb.cid == -1) {
				mb.cid = (int16_t)cid;
				memcpy(mb.mac, mac, BMEB_ETHER_ADDR_LEN);
				if (r->count++ == 0) {
					r->active = 1;
					nht->active_indir++;
				}
				return 0;
			}
		return 0;
	}
	for (auto &mb : r->members)
		if (mb.cid != -1 && mb.cid == cid) {
			mb.cid = -1;
			memset(mb.mac, 0, sizeof(mb.mac));
			if (r->count > 0 && --r->count == 0) {
				r->active = 0;
				nht->active_indir--;
			}
		}
	return 0;
}

int bmeb_nh_indir_update(struct bmeb_handle *h, const uint8_t *mac, uint32_t slot, int add, uint16_t ifd_index)
{
	int32_t cid = -1;
	struct bmeb_fdb_entry *e = bmeb_fdb_find(h, BMEB_VLAN_NONE, mac);
	if (e != nullptr && e->client != nullptr)
		cid = (int32_t)e->client->cid;
	else {
		struct bmeb_client *c = bmeb_client_lookup_by_ifd_idx(h, ifd_index);
		if (c != nullptr && is_phys_bme(c))
			cid = (int32_t)c->cid;
	}
	if (cid < 0)
		return -1;
	return bmeb_indir_nh_list_update(h->nht, slot, cid, add, mac);
}

int bmeb_fdb_self_entry_update(struct bmeb_handle *h, uint32_t slot, uint32_t l3_addr)
{
	if (slot >= (uint32_t)BMEB_INDIR_SLOTS)
		return -1;
	uint8_t mac[BMEB_ETHER_ADDR_LEN];
	bmeb_platform_fill_slot_mac(mac, l3_addr);
	uint16_t vlan = bmeb_platform_devrt_vlan();
	struct patroot *root = root_for(h->fdb, vlan);
	if (fdb_get(root, mac) != nullptr)
		return 0;
	struct bmeb_fdb_entry *e = fdb_new(mac, vlan, nullptr, h->nht->indir_nh[slot], false);
	if (e == nullptr || !fdb_insert(root, e)) {
		bmeb_error("BMEB FDB SELF ENTRY UPDATE FAILED - SLOT %d L3 ADDR 0x%x\n", (int)slot, l3_addr);
		return -1;
	}
	e->l3_addr = l3_addr;
	return 0;
}

int bmeb_l3_nbr_table_update(struct bmeb_handle *h, const uint8_t *mac, uint32_t l3_addr, int add,
    uint16_t ifd_index)
{
	if (h == nullptr || mac == nullptr)
		return -1;
	if (mac[0] == 0x02 && mac[1] == 0 && mac[2] == 0 && mac[4] != 0)
		return 0;
	if (bmeb_platform_is_global_mac(mac)) {
		int32_t member = -1;
		int rc = bmeb_platform_get_membid(mac, &member);
		if (rc != 0) {
			bmeb_error("bmeb_platform_get_membid %x:%x:%x:%x:%x:%x FAILED %d\n", mac[0], mac[1], mac[2], mac[3],
			    mac[4], mac[5], rc);
			return -1;
		}
		if ((uint32_t)member != h->self_member_id)
			return 0;
	}
	int32_t slot = bmeb_platform_get_slotid_from_l3addr(l3_addr);
	if (slot < 0) {
		bmeb_error("l3addr->slot_id FAILED for l3addr %#x\n", l3_addr);
		return -1;
	}
	if (slot == bmeb_platform_get_my_slot_id())
		return 0;
	if (bmeb_nh_indir_update(h, mac, (uint32_t)slot, add, ifd_index) != 0) {
		bmeb_error("bmeb_nh_indir_update Failed\n");
		return -1;
	}
	if (h->nht->active_bmn == -1)
		bmeb_set_active_bmn(h);
	return bmeb_fdb_self_entry_update(h, (uint32_t)slot, l3_addr);
}

// The switching rules.

namespace {

// Source learning of a broadcast from a management or stack port.
void bmeb_src_mac_fdb_update(struct bmeb_handle *h, struct bmeb_client *in)
{
	struct bmeb_pkt_ctx *ctx = &h->ctx;
	struct patroot *root = root_for(h->fdb, ctx->vlan);
	struct bmeb_fdb_entry *e = fdb_get(root, ctx->smac);
	const uint8_t *s = ctx->smac;
	if (e == nullptr) {
		int32_t nh = bmeb_dir_nh_index_client(h, in);
		if (nh < 0) {
			bmeb_error("Dir nexthop not available.");
			return;
		}
		e = fdb_new(s, ctx->vlan, in, nh, false);
		if (e == nullptr) {
			bmeb_error("bmeb_malloc failed for bfdb_p\n");
			return;
		}
		if (!fdb_insert(root, e)) {
			bmeb_error("Patricia add failed. ");
			return;
		}
		int32_t slot = bmeb_platform_get_slot_id_local_mac(s);
		if (slot < 0 || slot >= BMEB_INDIR_SLOTS)
			bmeb_error("mac->slot_id FAILED for mac %02x:%02x:%02x:%02x:%02x:%02x\n", s[0], s[1], s[2], s[3], s[4],
			    s[5]);
		else
			bmeb_indir_nh_list_update(h->nht, (uint32_t)slot, (int32_t)in->cid, 1, s);
		debug_store(h->fdb, e, true);
		return;
	}
	if (e->client == in) {
		bmeb_env_ts(&e->sec, &e->usec);
		return;
	}
	// Only the active management port claims a MAC from another client.
	int32_t active = h->nht->active_bmn;
	if ((int32_t)in->cid != active)
		return;
	if (e->client == nullptr || e->is_static) {
		bmeb_error("%s: Failed to update MAC src %02x:%02x:%02x:%02x:%02x:%02x from client %d to %d active=%d "
			   "replace=%d\n",
		    "bmeb_src_mac_fdb_update", s[0], s[1], s[2], s[3], s[4], s[5],
		    e->client != nullptr ? (int)e->client->cid : -1, (int)in->cid, (int)active, 1);
		return;
	}
	int32_t nh = bmeb_dir_nh_index_client(h, in);
	if (nh < 0)
		return;
	uint32_t old = e->client->cid;
	for (uint32_t slot = 0; slot < (uint32_t)BMEB_INDIR_SLOTS; slot++) {
		struct bmeb_indir_rec *r = &h->nht->indir[slot];
		if (!r->active)
			continue;
		for (auto &mb : r->members)
			if (mb.cid == (int16_t)old && memcmp(mb.mac, s, BMEB_ETHER_ADDR_LEN) == 0) {
				bmeb_error("%s: Updating client for indr slot %d mac %02x:%02x:%02x:%02x:%02x:%02x client %d to %d",
				    "bmeb_indr_nh_replace_client", (int)slot, s[0], s[1], s[2], s[3], s[4], s[5], (int)old,
				    (int)in->cid);
				mb.cid = (int16_t)in->cid;
			}
	}
	uint32_t old_sec = e->sec;
	e->client = in;
	e->nh_idx = nh;
	bmeb_env_ts(&e->sec, &e->usec);
	bmeb_error("%s: Updated MAC src %02x:%02x:%02x:%02x:%02x:%02x client %d active=%d Reason %d.. Secs=%d old "
		   "Secs=%d\n",
	    "bmeb_src_mac_fdb_update", s[0], s[1], s[2], s[3], s[4], s[5], (int)in->cid, (int)active, 1, (int)e->sec,
	    (int)old_sec);
	debug_store(h->fdb, e, true);
}

} // namespace

int32_t bmeb_fdb_lookup(struct bmeb_handle *h, struct bmeb_client *in, int *local)
{
	*local = 0;
	if (h->fdb == nullptr || h->nht == nullptr) {
		bmeb_error("FDB or NH is not yet inited\n");
		return -1;
	}
	struct bmeb_pkt_ctx *ctx = &h->ctx;
	struct bmeb_nht *nht = h->nht;
	if (ctx->ad) {
		if (in->info.roles & BMEB_CF_MVLAN_B)
			return nht->slots[NHT_SLOT_MVLAN_FROM_B];
		if (in->info.roles & BMEB_CF_MVLAN_A)
			return nht->slots[NHT_SLOT_MVLAN_FROM_A];
		bmeb_error("Dropping mvlan packet : INVALID Input client %d\n", (int)in->cid);
		return -1;
	}
	if (ctx->rsvd_vlan)
		return (in->info.roles & BMEB_CF_RSVD_B) ? nht->slots[NHT_SLOT_RSVD_FROM_B] : nht->slots[NHT_SLOT_RSVD_OTHER];
	if (ctx->bcast && in->info.type == BMEB_CLIENT_IFD) {
		uint32_t kind = in->info.u.ifd.kind;
		if ((kind == BMEB_IFD_PHYS_BME || kind == BMEB_IFD_VCP) && bmeb_platform_valid_src_mac_learning(ctx->smac)) {
			bmeb_src_mac_fdb_update(h, in);
			*local = 1;
			return -1;
		}
		if (kind == BMEB_IFD_VIRTUAL_BME && h->virtual_bme_bcast)
			return nht->slots[NHT_SLOT_DEAD];
	}
	int32_t member = -1;
	if (bmeb_platform_is_global_vlan(ctx->vlan) && bmeb_platform_get_membid(ctx->dmac, &member) == 0) {
		if (member < 0 || member >= (int32_t)h->member_per_vc) {
			bmeb_error("bmeb_platform_get_membid returned INVALID member id %d\n", (int)member);
			return -1;
		}
		ctx->remote_member = 1;
		if ((uint32_t)member != h->self_member_id)
			return h->fdb->remote_member[member];
		int32_t slot = bmeb_platform_get_slot_id_global_mac(ctx->dmac, h->my_slot_id);
		if (slot != h->my_slot_id && slot != h->my_alt_slot_id) {
			if (slot < 0 || slot >= (int32_t)h->fpc_per_member || slot >= BMEB_INDIR_SLOTS)
				return -1;
			return nht->indir_nh[slot];
		}
	}
	struct bmeb_fdb_entry *e = fdb_get(root_for(h->fdb, ctx->vlan), ctx->dmac);
	if (e == nullptr)
		return -1;
	e->hits++;
	if (e->is_static) {
		*local = 1;
		return -1;
	}
	return e->nh_idx;
}

int32_t bmeb_rcv_nh_proc(struct bmeb_handle *h)
{
	const struct bmeb_pkt_ctx *ctx = &h->ctx;
	if (!ctx->ttp)
		return h->nht->slots[NHT_SLOT_LOCAL];
	if (ctx->ttp_dir == 2)
		return h->nht->slots[NHT_SLOT_TTP2];
	if (ctx->ttp_dir == 3)
		return h->nht->slots[NHT_SLOT_TTP3];
	return -1;
}

// Device routes.

namespace {

int bmeb_devrt_entry_change_proc(uint32_t op, struct devrt_entry *entry, void *arg)
{
	static const char *const fn = "bmeb_devrt_entry_change_proc";
	auto *h = static_cast<struct bmeb_handle *>(arg);
	uint8_t lid = 0, rid = 0;
	uint16_t gid = 0;
	uint32_t member = 0;
	devrt_entry_local_id(entry, &lid);
	devrt_entry_remote_id(entry, &rid);
	devrt_entry_global_id(entry, &gid);
	devrt_entry_member_id(entry, &member);
	if (member >= h->member_per_vc) {
		bmeb_error("%s Member id %d INVALID <%d, %d>\n", fn, (int)member, lid, rid);
		return 0;
	}
	struct vc_port *port = nullptr;
	int err = devrt_entry_vc_port(entry, 0, 0, &port);
	if (err != 0 || port == nullptr) {
		bmeb_error("%s devrt_entry_vc_port <%d, %d> %d FAILED %d\n", fn, lid, rid, 0, err);
		return 0;
	}
	uint32_t slot = bmeb_platform_get_vcp_slot_id(port->dev_num, port->port_num, h->my_slot_id, port->ifd_index);
	if (slot > h->fpc_per_member) {
		bmeb_error("%s VCP slot id %d INVALID <%d, %d> %d\n", fn, (int)slot, lid, rid, port->ifd_index);
		return 0;
	}
	bmeb_error("DEVRT OP:%s for L:%u, R:%u, G:%u, M:%u for M:%u IFD %#x", devrt_op2str(op), lid, rid, gid, member,
	    h->self_member_id, port->ifd_index);
	if (member == h->self_member_id) {
		bmeb_error("DEVRT: Ignoring self route");
		return 0;
	}
	static const int codes[] = { 0, BMEB_UPDATE_ADD, BMEB_UPDATE_DELETE, BMEB_UPDATE_CHANGE };
	if (op < 1 || op > 3) {
		bmeb_error("Unsupported DEVRT op %d.", (int)op);
		return 0;
	}
	bmeb_platform_fdb_devrt_update(h, rid, slot, port->ifd_index, codes[op]);
	return 0;
}

int bmeb_devrt_self_member_change_proc(uint32_t nmember, uint32_t omember, void *arg)
{
	auto *h = static_cast<struct bmeb_handle *>(arg);
	bmeb_error("DEVRT - Member Id change old %d, new %d", (int)omember, (int)nmember);
	h->self_member_id = nmember;
	bmeb_platform_self_member_change(h, nmember);
	return 0;
}

} // namespace

int bmeb_devrt_init(struct bmeb_handle *h)
{
	if (!devrt_lib_started())
		return -1;
	uint32_t cid = 0;
	int err = devrt_client_id_alloc(&cid);
	if (err != 0) {
		bmeb_error("Devrt_client_id_alloc FAILED[%d]\n", err);
		return -1;
	}
	h->devrt_cid = cid;
	h->devrt_registered = 1;
	uint32_t self = 0;
	err = devrt_self_member_id(&self);
	if (err != 0)
		bmeb_error("devrt_self_member_id failed with err %d", err);
	else
		h->self_member_id = self;
	err = devrt_table_change_register(cid, bmeb_devrt_entry_change_proc, h);
	if (err == 0)
		err = devrt_self_member_change_register(cid, bmeb_devrt_self_member_change_proc, h);
	if (err != 0) {
		bmeb_error("devrt entry info register FAILED[%d]\n", err);
		return -1;
	}
	return 0;
}

void bmeb_devrt_fini(struct bmeb_handle *h)
{
	if (!h->devrt_registered)
		return;
	devrt_table_change_unregister(h->devrt_cid);
	devrt_self_member_change_unregister(h->devrt_cid);
	devrt_client_id_free(&h->devrt_cid);
	h->devrt_registered = 0;
}

int bmeb_fdb_devrt_update(struct bmeb_handle *h, uint32_t member, uint32_t slot, uint16_t ifd_index, int code)
{
	static const char *const fn = "bmeb_fdb_devrt_update";
	if (member >= h->member_per_vc)
		return -1;
	int32_t *entry = &h->fdb->remote_member[member];
	if (code == BMEB_UPDATE_DELETE) {
		if (*entry == -1)
			bmeb_error("DEVRT FDB del when add was not done");
		*entry = -1;
		return 0;
	}
	if (code != BMEB_UPDATE_ADD && code != BMEB_UPDATE_CHANGE)
		return -1;
	if (code == BMEB_UPDATE_ADD && *entry != -1)
		bmeb_error("for DEVRT FDB add, delete was not done");
	if (bmeb_platform_dp_ipc_valid((uint32_t)h->my_slot_id, slot) || (int32_t)slot == h->my_slot_id) {
		struct bmeb_client *c = bmeb_platform_get_self_vcp_client(h, ifd_index);
		if (c == nullptr) {
			bmeb_error("%s bmeb_platform_get_self_vcp_client %d failed\n", fn, ifd_index);
			return -1;
		}
		int32_t nh = bmeb_dir_nh_index_client(h, c);
		if (nh < 0) {
			bmeb_error("%s DIR NH for client %s missing", fn, c->info.name);
			return -1;
		}
		*entry = nh;
		return 0;
	}
	if (slot >= (uint32_t)BMEB_INDIR_SLOTS)
		return -1;
	*entry = h->nht->indir_nh[slot];
	return 0;
}

int bmeb_vcp_mim_update(struct bmeb_handle *h, uint32_t cid, int code, const uint8_t *mac)
{
	struct bmeb_client *c = cid < (uint32_t)BMEB_MAX_CLIENTS ? h->clients[cid] : nullptr;
	if (c == nullptr) {
		bmeb_error("Invalid clientid passed.\n");
		return -1;
	}
	if (c->info.type != BMEB_CLIENT_IFD || c->info.u.ifd.kind != BMEB_IFD_VCP) {
		bmeb_error("Non-VCP client for bmeb_vcp_mim_update_fptr");
		return -1;
	}
	if (code == BMEB_UPDATE_ADD || code == BMEB_UPDATE_CHANGE) {
		memcpy(c->info.u.ifd.mim_dmac, mac, BMEB_ETHER_ADDR_LEN);
		c->info.u.ifd.mim = 1;
	} else if (code == BMEB_UPDATE_DELETE)
		c->info.u.ifd.mim = 0;
	return 0;
}
