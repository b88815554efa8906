// The bridge handle and its client registry: registration with the sanity
// and duplicate checks, removal, information updates, the active management
// port, and creation and release of a handle.
#include "sys/netmbridge/bmeb_platform.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"

uint8_t virtual_bme_mac_addr[BMEB_ETHER_ADDR_LEN];

int bmeb_client_info_check(const struct bmeb_client_info *info)
{
	static const char *const fn = "CINFO CHECK";
	if (info->type != BMEB_CLIENT_IFD && info->type != BMEB_CLIENT_PROTO) {
		bmeb_error("%s: Client Type (%d) INVALID\n", fn, (int)info->type);
		return -1;
	}
	if (info->type == BMEB_CLIENT_IFD && !bmeb_is_ifd(info->u.ifd.ifd_index)) {
		bmeb_error("%s (%s): IFD (%d) Not PRESENT\n", fn, info->name, info->u.ifd.ifd_index);
		return -1;
	}
	if (info->output == nullptr) {
		bmeb_error("%s (%s): Callback NULL\n", fn, info->name);
		return -1;
	}
	if (info->mtu == 0) {
		bmeb_error("%s (%s): Zero MTU\n", fn, info->name);
		return -1;
	}
	if (info->ctx == nullptr)
		bmeb_trace("%s (%s): Client Context NULL\n", fn, info->name);
	return 0;
}

const uint8_t *bmeb_client_mac(const struct bmeb_client *c)
{
	return c->info.type == BMEB_CLIENT_IFD ? c->info.u.ifd.key.mac : c->info.u.proto.key.mac;
}

struct bmeb_client *bmeb_get_client(struct bmeb_handle *h, uint32_t cid)
{
	if (cid >= (uint32_t)BMEB_MAX_CLIENTS) {
		bmeb_error("BMEB CLIENT: Client Id (%d) INVALID\n", (int)cid);
		return nullptr;
	}
	return h->clients[cid];
}

namespace {

template <typename P> struct bmeb_client *first_client(struct bmeb_handle *h, P pred)
{
	for (auto *c : h->clients)
		if (c != nullptr && pred(c))
			return c;
	return nullptr;
}

bool is_ifd_kind(const struct bmeb_client *c, uint32_t kind)
{
	return c->info.type == BMEB_CLIENT_IFD && c->info.u.ifd.kind == kind;
}

// The name of a client, terminated whatever the caller handed in.
void terminate_name(struct bmeb_client_info *info) { info->name[BMEB_NAME_LEN - 1] = '\0'; }

} // namespace

struct bmeb_client *bmeb_client_lookup_by_ifd_idx(struct bmeb_handle *h, uint16_t ifd_index)
{
	return first_client(h, [&](struct bmeb_client *c) {
		return c->info.type == BMEB_CLIENT_IFD && c->info.u.ifd.ifd_index == ifd_index;
	});
}

struct bmeb_client *bmeb_proto_client_lookup(struct bmeb_handle *h, uint32_t proto_id)
{
	return first_client(h, [&](struct bmeb_client *c) {
		return c->info.type == BMEB_CLIENT_PROTO && c->info.u.proto.proto_id == proto_id;
	});
}

struct bmeb_client *bmeb_get_virtual_bme_client(struct bmeb_handle *h)
{
	return first_client(h, [](struct bmeb_client *c) { return is_ifd_kind(c, BMEB_IFD_VIRTUAL_BME); });
}

struct bmeb_client *bmeb_get_phys_bme_client(struct bmeb_handle *h)
{
	return first_client(h, [](struct bmeb_client *c) { return is_ifd_kind(c, BMEB_IFD_PHYS_BME); });
}

void bmeb_delete_client(struct bmeb_handle *h, struct bmeb_client **client)
{
	struct bmeb_client *c = *client;
	if (c == nullptr)
		return;
	if (c->cid >= (uint32_t)BMEB_MAX_CLIENTS) {
		bmeb_error("%s: CID %d INVALID\n", "DELETE", (int)c->cid);
		return;
	}
	if (h->clients[c->cid] != c) {
		bmeb_error("%s: CID %d Client Mismatch (%p vs %p)\n", "DELETE", (int)c->cid, (void *)h->clients[c->cid],
		    (void *)c);
		return;
	}
	h->clients[c->cid] = nullptr;
	bmeb_free(c);
	*client = nullptr;
}

namespace {

bool is_duplicate(struct bmeb_handle *h, const struct bmeb_client_info *info, const char *fn)
{
	for (auto *c : h->clients) {
		if (c == nullptr || c->info.type != info->type)
			continue;
		if (info->type == BMEB_CLIENT_IFD && c->info.u.ifd.ifd_index == info->u.ifd.ifd_index) {
			bmeb_error("%s: Client IFD %s EXISTS\n", fn, c->info.name);
			return true;
		}
		if (info->type == BMEB_CLIENT_PROTO && c->info.u.proto.proto_num == info->u.proto.proto_num) {
			bmeb_error("%s: Client PROTO (%d) EXISTS\n", fn, (int)info->u.proto.proto_num);
			return true;
		}
	}
	return false;
}

// The virtual bme's MAC names this switch's member number.
void virtual_bme_registered(struct bmeb_handle *h, struct bmeb_client *c, const char *fn)
{
	if (!is_ifd_kind(c, BMEB_IFD_VIRTUAL_BME))
		return;
	int32_t member = -1;
	const uint8_t *mac = c->info.u.ifd.key.mac;
	if (bmeb_platform_get_membid(mac, &member) == 0 && member >= 0 && (uint32_t)member != h->self_member_id) {
		bmeb_error("%s: Client %s Member ID %d->%d\n", fn, c->info.name, (int)h->self_member_id, (int)member);
		h->self_member_id = (uint32_t)member;
		bmeb_platform_self_member_change(h, (uint32_t)member);
	}
	memcpy(virtual_bme_mac_addr, mac, BMEB_ETHER_ADDR_LEN);
}

} // namespace

int bmeb_register(struct bmeb_handle *h, const struct bmeb_client_info *info)
{
	static const char *const fn = "REGISTER";
	if (h == nullptr) {
		bmeb_error("%s: Handle NULL\n", fn);
		return -1;
	}
	if (info == nullptr) {
		bmeb_error("%s: Client info NULL\n", fn);
		return -1;
	}
	if (bmeb_client_info_check(info) != 0) {
		bmeb_error("%s: Client Info Sanity FAILED\n", fn);
		return -1;
	}
	if (is_duplicate(h, info, "DUP CHECK")) {
		bmeb_error("%s: Client %s EEXISTS\n", fn, info->name);
		return -1;
	}
	int cid = -1;
	for (int i = 0; i < BMEB_MAX_CLIENTS; i++)
		if (h->clients[i] == nullptr) {
			cid = i;
			break;
		}
	if (cid < 0) {
		bmeb_error("%s: Client %s Create FAILED\n", fn, info->name);
		return -1;
	}
	auto *c = static_cast<struct bmeb_client *>(bmeb_malloc(sizeof(struct bmeb_client)));
	if (c == nullptr) {
		bmeb_error("%s: Client %s Alloc FAILED\n", "CREATE", info->name);
		bmeb_error("%s: Client %s Create FAILED\n", fn, info->name);
		return -1;
	}
	h->clients[cid] = c;
	c->cid = (uint32_t)cid;
	c->info = *info;
	terminate_name(&c->info);
	bmeb_lock(h);
	if (bmeb_registration_fdb_update(h, c, 0) != 0 && bmeb_platform_client_mac_duplicate_action() < 0) {
		bmeb_error("%s: Client %s CID %d FDB Regular Update FAILED\n", fn, c->info.name, cid);
		bmeb_fdb_client_deinit(h, c);
		bmeb_nh_client_deinit(h, c);
		bmeb_delete_client(h, &c);
		bmeb_unlock(h);
		return -1;
	}
	virtual_bme_registered(h, c, fn);
	bmeb_spl_nh_update(h, c);
	bmeb_unlock(h);
	h->client_count++;
	bmeb_error("%s: Client %s [CID %d] SUCCESS\n", fn, c->info.name, cid);
	return cid;
}

int bmeb_deregister(struct bmeb_handle *h, uint32_t cid)
{
	static const char *const fn = "DEREGISTER";
	if (h == nullptr) {
		bmeb_error("%s: Handle NULL\n", fn);
		return -1;
	}
	struct bmeb_client *c = cid < (uint32_t)BMEB_MAX_CLIENTS ? h->clients[cid] : nullptr;
	if (c == nullptr) {
		bmeb_error("%s: CID %d INVALID\n", fn, (int)cid);
		return -1;
	}
	char name[BMEB_NAME_LEN];
	strlcpy(name, c->info.name, sizeof(name));
	bmeb_lock(h);
	bmeb_fdb_client_deinit(h, c);
	bmeb_nh_client_deinit(h, c);
	bmeb_delete_client(h, &c);
	bmeb_unlock(h);
	h->client_count--;
	if (h->nht != nullptr && h->nht->active_bmn == (int32_t)cid) {
		bmeb_error("%s: CID %d : Resetting the active BMN to %d\n", fn, (int)cid, -1);
		h->nht->active_bmn = -1;
	}
	bmeb_error("%s: Client %s [CID %d] SUCCESS\n", fn, name, (int)cid);
	return 0;
}

int bmeb_cinfo_update(struct bmeb_handle *h, uint32_t cid, const struct bmeb_client_info *info)
{
	static const char *const fn = "CINFO UPDATE";
	if (h == nullptr) {
		bmeb_error("%s: Handle NULL\n", fn);
		return -1;
	}
	if (info == nullptr || bmeb_client_info_check(info) != 0) {
		bmeb_error("%s: Client Info Sanity FAILED\n", fn);
		return -1;
	}
	struct bmeb_client *c = cid < (uint32_t)BMEB_MAX_CLIENTS ? h->clients[cid] : nullptr;
	if (c == nullptr) {
		bmeb_error("%s: CID %d INVALID\n", fn, (int)cid);
		return -1;
	}
	bmeb_lock(h);
	bmeb_fdb_client_deinit(h, c);
	bmeb_nh_client_deinit(h, c);
	c->info = *info;
	terminate_name(&c->info);
	if (bmeb_registration_fdb_update(h, c, 1) != 0) {
		bmeb_error("%s: Client %s CID %d FDB Regular Update FAILED\n", fn, c->info.name, (int)cid);
		bmeb_fdb_client_deinit(h, c);
		bmeb_nh_client_deinit(h, c);
		bmeb_delete_client(h, &c);
		bmeb_unlock(h);
		h->client_count--;
		return -1;
	}
	virtual_bme_registered(h, c, fn);
	bmeb_spl_nh_update(h, c);
	bmeb_unlock(h);
	bmeb_error("%s: Client %s SUCCESS\n", fn, c->info.name);
	return (int)cid;
}

int bmeb_active_bmn_change(struct bmeb_handle *h, uint16_t ifd_index)
{
	if (h == nullptr) {
		bmeb_error("NULL bmeb handle passed.\n");
		return -1;
	}
	struct bmeb_client *c = bmeb_client_lookup_by_ifd_idx(h, ifd_index);
	if (c == nullptr || h->nht == nullptr) {
		bmeb_error("Active BMN change failed, no IFD %u", ifd_index);
		return -1;
	}
	h->nht->active_bmn = (int32_t)c->cid;
	return 0;
}

int bmeb_set_active_bmn(struct bmeb_handle *h) { return bmeb_platform_check_active_bmn(h); }

int bmeb_set_update_handle(int type, struct bmeb_handle *h, const uint32_t *ids)
{
	if (h == nullptr) {
		bmeb_error("NULL bmeb handle passed.\n");
		return -1;
	}
	if (type != 0) {
		bmeb_error("bmeb_update type not handled.");
		return 0;
	}
	bmeb_lock(h);
	h->devrt_cid = ids[0];
	h->self_member_id = ids[1];
	bmeb_unlock(h);
	return 0;
}

void *bmeb_get_update_vector(struct bmeb_handle *h)
{
	if (h == nullptr) {
		bmeb_error("NULL bmeb handle passed.\n");
		return nullptr;
	}
	return h->update_vector;
}

struct mtx *bmeb_get_lock_data(struct bmeb_handle *h)
{
	if (h == nullptr) {
		bmeb_error("NULL bmeb handle passed.\n");
		return nullptr;
	}
	return h->lock;
}

int bmeb_set_lock_data(struct bmeb_handle *h, struct mtx *lock)
{
	if (h == nullptr) {
		bmeb_error("NULL bmeb handle passed.\n");
		return -1;
	}
	h->lock = lock;
	return 0;
}

struct bmeb_handle *bmeb_lib_init(void)
{
	auto *h = static_cast<struct bmeb_handle *>(bmeb_malloc(sizeof(struct bmeb_handle)));
	if (h == nullptr) {
		_bmeb_error("bmeb_init failed for bmeb_malloc");
		return nullptr;
	}
	if (bmeb_debug_mod_init(h) != 0)
		_bmeb_error("bmeb_debug_mod_init failed.\n");
	const char *fail = nullptr;
	if (bmeb_lock_init(h) != 0)
		fail = "bmeb_lock_init failed";
	else if (bmeb_fdb_init(h) != 0)
		fail = "bmeb_fdb_init failed";
	else if (bmeb_nh_init(h) != 0)
		fail = "bmeb_nh_init failed";
	if (fail != nullptr) {
		bmeb_error("%s", fail);
		bmeb_lib_fini(h);
		return nullptr;
	}
	h->my_slot_id = bmeb_platform_get_my_slot_id();
	h->my_alt_slot_id = bmeb_platform_get_my_alt_slot_id();
	h->virtual_bme_bcast = 1;
	bmeb_devrt_init(h);
	if (bmeb_platform_register(h) != 0) {
		bmeb_error("bmeb_platform_register failed");
		bmeb_lib_fini(h);
		return nullptr;
	}
	return h;
}

void bmeb_lib_fini(struct bmeb_handle *h)
{
	if (h == nullptr)
		return;
	bmeb_platform_unregister(h);
	for (auto *&c : h->clients) {
		if (c == nullptr)
			continue;
		bmeb_fdb_client_deinit(h, c);
		bmeb_delete_client(h, &c);
	}
	bmeb_devrt_fini(h);
	bmeb_fdb_fini(h);
	bmeb_nh_fini(h);
	if (h->lock != nullptr) {
		mtx_destroy(h->lock);
		bmeb_free(h->lock);
	}
	bmeb_free(h);
}
