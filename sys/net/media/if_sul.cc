// Shared uplinks: the device and unit records, the ownership queries, a
// non-owner's local output counts, an owner's per-QVX tables of Ethernet
// destination filters, each unit's receive tunnel token, and the debugging
// sysctls.
#include "sys/net/media/if_sul.h"

#include "schema/sul.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Keeps the state that marks a device as shared between two systems and answers from it which side
// owns the port. A device record made by sul_ifd_info_setup must exist before sul_ifl_init can
// give a unit its own record, peer and receive token. The role bit then steers the rest: a
// non-owner counts what it sends, while an Ethernet owner holds a root array with one filter table
// per QVX id. Failures come back as errno values or null, and allocations do not sleep.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFSTAT);

int shared_uplink_trace_level;

namespace {

constexpr uint8_t SUL_ETHER_MEDIA = 3;
constexpr uint32_t SUL_DAF_NAMELEN = 61;

// Returns the first item whose low 24 type bits match and that has data, so a match without data
// is passed over for a later one. The top byte is masked off: 0x010000ed is found when 237 (0xed)
// is asked for. A null list or no match gives null.
const struct if_info_item *find_item(const struct if_info_item *items, uint32_t n, uint32_t type)
{
	for (uint32_t i = 0; items != nullptr && i < n; i++)
		if ((items[i].type & 0xffffff) == type && items[i].data != nullptr)
			return &items[i];
	return nullptr;
}

bool drv_traced(const struct ifd_t *ifd)
{
	const struct sul_ifd_info *s = ifd != nullptr ? ifd->ifd_shared : nullptr;
	return s != nullptr && s->drv_trace != nullptr && (*s->drv_trace & 0x1);
}

// Guards the id - 1 indexing in the table functions: id 0 would reach before the array and id 33
// past its 32 entries. The log line carries one fixed name whichever function called.
bool qvx_id_ok(struct itable16 **root, int id)
{
	if (root != nullptr && id >= 1 && id <= SUL_QVX_MAX)
		return true;
	log(LOG_ERR, "%s: root(%p) or qvx id (%d) invalid\n", "sul_qvx_ea_ftable", (void *)root, id);
	return false;
}

// The forwarding engine serving a device: its card's slot.
uint16_t ifd_pfe_id(const struct ifd_t *ifd)
{
	// The slot goes in the high byte, so slot 3 gives 768 (0x300). The card's own slot is
	// preferred; the media record's slot serves a device with no card attached.
	return (uint16_t)((ifd->ifd_pic != nullptr ? ifd->ifd_pic->fpc : ifd->ifd_media.ifm_fpc_slot) * 256);
}

} // namespace

int sul_is_ifd_owner(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_shared != nullptr && (ifd->ifd_shared->owner_flags & SUL_IFD_OWNER) ? 1 : 0;
}

int sul_is_ifl_owner(const struct ifl_t *ifl)
{
	// The units of a shared uplink belong to the system not owning the port.
	return ifl != nullptr && !sul_is_ifd_owner(ifl->ifl_dev) ? 1 : 0;
}

int sul_non_ifd_owner_msg_bcast(int type, int subtype) { return type == 3 && subtype == 5 ? 1 : 0; }

// Adds one send to the running totals and to a two-second window keyed by cur_second. The window
// moves only when this is called, so on an idle device the cur counts still describe cur_second,
// and a reader must compare that with the uptime first.
void sul_incr_local_output_stats(struct ifd_t *ifd, int32_t bytes, int32_t packets)
{
	const int32_t now = (int32_t)time_uptime;
	struct sul_ifd_info *s = ifd != nullptr ? ifd->ifd_shared : nullptr;
	if (s == nullptr || s->stats == nullptr)
		return;
	struct sul_local_stats *st = s->stats;
	// The signed count is widened before the unsigned add, so a negative count lowers the total:
	// -1 becomes all ones and the sum wraps back by one.
	st->opackets += (uint64_t)(int64_t)packets;
	st->obytes += (uint64_t)(int64_t)bytes;
	if (s->cur_second == now) {
		st->cur_packets += packets;
		st->cur_bytes += bytes;
		return;
	}
	// Only the directly preceding second can become prev. With 3 packets counted in second 100, a
	// send in second 101 moves the 3 to prev_packets, whereas a send in second 103 sets
	// prev_packets to 0 because second 102 was silent.
	if (now == s->cur_second + 1) {
		st->prev_packets = st->cur_packets;
		st->prev_bytes = st->cur_bytes;
	} else {
		st->prev_packets = 0;
		st->prev_bytes = 0;
	}
	s->cur_second = now;
	st->cur_packets = packets;
	st->cur_bytes = bytes;
}

void sul_output_done(struct ifd_t *ifd, uint64_t bytes, uint64_t packets)
{
	if (ifd != nullptr && ifd->ifd_shared != nullptr && !sul_is_ifd_owner(ifd))
		sul_incr_local_output_stats(ifd, (int32_t)bytes, (int32_t)packets);
}

// Creates or refreshes the device record from the request's IFTLV_SUL_INFO item. Without that item
// it returns 0 and leaves the device as it is. Running it again keeps the existing record,
// counters and tables and adds what the new role lacks.
int sul_ifd_info_setup(struct ifd_t *ifd, const struct if_info_item *items, uint32_t nitems)
{
	const struct if_info_item *it = find_item(items, nitems, IFTLV_SUL_INFO);
	if (ifd == nullptr || it == nullptr)
		return 0;
	const auto *v = static_cast<const if_pfe_sul_info_rec *>(it->data);
	if (ifd->ifd_shared == nullptr) {
		ifd->ifd_shared = static_cast<struct sul_ifd_info *>(
		    malloc(sizeof(struct sul_ifd_info), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (ifd->ifd_shared == nullptr)
			return ENOMEM;
	}
	struct sul_ifd_info *s = ifd->ifd_shared;
	if (v->owner != 0) {
		s->owner_flags |= SUL_IFD_OWNER;
		if (ifd->ifd_media.ifm_type == SUL_ETHER_MEDIA && s->qvx_root == nullptr) {
			s->qvx_root = static_cast<struct itable16 **>(
			    malloc(sizeof(struct itable16 *) * SUL_QVX_MAX, M_DEVBUF, M_NOWAIT | M_ZERO));
			if (s->qvx_root == nullptr) {
				log(LOG_ERR, "%s: %s can't create Ethernet Address table root\n", "sul_ifd_info_setup",
				    ifd->ifd_name);
				// The whole record goes, even one that existed before this call, so after ENOMEM
				// the device no longer counts as a shared uplink.
				sul_ifd_free(ifd);
				return ENOMEM;
			}
		}
	} else {
		s->owner_flags &= (uint16_t)~SUL_IFD_OWNER;
		if (s->stats == nullptr) {
			s->stats = static_cast<struct sul_local_stats *>(
			    malloc(sizeof(struct sul_local_stats), M_IFSTAT, M_NOWAIT | M_ZERO));
			if (s->stats == nullptr) {
				sul_ifd_free(ifd);
				return ENOMEM;
			}
		}
	}
	s->uplink_value = v->attr2;
	return 0;
}

// Changes the role bit and the value without allocating or freeing. A device that turns non-owner
// here may have no stats, and one that turns owner may have no qvx_root; the users of both fields
// test for null.
void sul_ifd_info_update(struct ifd_t *ifd, const struct if_info_item *item)
{
	if (ifd == nullptr || ifd->ifd_shared == nullptr || item == nullptr || item->data == nullptr)
		return;
	const auto *v = static_cast<const if_pfe_sul_info_rec *>(item->data);
	struct sul_ifd_info *s = ifd->ifd_shared;
	s->owner_flags = (uint16_t)((s->owner_flags & ~SUL_IFD_OWNER) | (v->owner != 0 ? SUL_IFD_OWNER : 0));
	s->uplink_value = v->attr2;
}

// Also undoes a half-finished sul_ifd_info_setup, so stats and qvx_root may each be null. The
// tables go before the array that points to them, and clearing ifd_shared makes a second call
// return at once.
void sul_ifd_free(struct ifd_t *ifd)
{
	struct sul_ifd_info *s = ifd != nullptr ? ifd->ifd_shared : nullptr;
	if (s == nullptr)
		return;
	free(s->stats, M_IFSTAT);
	if (s->qvx_root != nullptr) {
		for (int id = 1; id <= SUL_QVX_MAX; id++)
			sul_qvx_ea_ftable_del(s->qvx_root, id);
		free(s->qvx_root, M_DEVBUF);
	}
	free(s, M_DEVBUF);
	ifd->ifd_shared = nullptr;
}

// Reserves the next hop whose index marks the unit's tunnel traffic and notes the engine to go
// with it. A replica copies index, engine and validity from the request; a master derives the
// engine from a device: its own if it owns the port, the peer unit's if not.
int sul_rx_tunnel_token_alloc(struct ifl_t *ifl, const struct if_info_item *items, uint32_t nitems)
{
	struct sul_ifl_info *u = ifl != nullptr ? ifl->ifl_shared : nullptr;
	if (u == nullptr)
		return EINVAL;
	uint32_t index = 0;
	uint16_t pfe_id;
	uint8_t valid;
	if (if_platform()->is_rep) {
		// A replica takes the token the master chose.
		const struct if_info_item *it = find_item(items, nitems, IFTLV_SUL_TUNNEL_TOKEN);
		if (it == nullptr)
			return ENOENT;
		const auto *t = static_cast<const if_pfe_sul_tunnel_token_rec *>(it->data);
		index = t->rx_token.value;
		pfe_id = t->attr6;
		valid = t->attr4;
	} else {
		struct ifd_t *ifd = ifl->ifl_dev;
		if (!sul_is_ifd_owner(ifd)) {
			// The peer is reached by its index: it may have gone since.
			struct ifl_t *peer = u->peer_ifl != nullptr ? ifl_get_by_index(ifl->ifl_under) : nullptr;
			if (peer == nullptr) {
				log(LOG_WARNING, "%s.%d can't allocate rx tunnel token (peer interface not found)\n",
				    ifd != nullptr ? ifd->ifd_name : "", (int)ifl->ifl_subunit);
				return ENODEV;
			}
			ifd = peer->ifl_dev;
		}
		if (ifd == nullptr)
			return ENODEV;
		pfe_id = ifd_pfe_id(ifd);
		valid = 1;
	}
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), index, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return ENOMEM;
	u->rx_nh = nh;
	u->rx_pfe_id = pfe_id;
	u->rx_valid = valid;
	return 0;
}

void sul_rx_tunnel_token_free(struct ifl_t *ifl)
{
	struct sul_ifl_info *u = ifl != nullptr ? ifl->ifl_shared : nullptr;
	if (u == nullptr || !u->rx_valid)
		return;
	if (u->rx_nh != nullptr)
		rnh_free(u->rx_nh);
	u->rx_nh = nullptr;
	u->rx_pfe_id = 0;
	u->rx_valid = 0;
}

// Builds the unit record in steps: the record, an owner's receive token, the peer, the owner's
// name. The device record must already exist. Missing parameters or a failed first token are
// errors, but a peer that is not named or not found is accepted and leaves peer_ifl null.
int sul_ifl_init(struct ifl_t *ifl, const struct if_info_item *items, uint32_t nitems)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr) {
		log(LOG_ERR, "%s ifl %p or ifd is NULL\n", "sul_ifl_init", (void *)ifl);
		return EINVAL;
	}
	if (ifd->ifd_shared == nullptr) {
		log(LOG_ERR, "%s %s.%d is not shared uplink\n", "sul_ifl_init", ifd->ifd_name, (int)ifl->ifl_subunit);
		return EINVAL;
	}
	const struct if_info_item *it = find_item(items, nitems, IFTLV_SUL_PARAMS);
	if (it == nullptr) {
		log(LOG_ERR, "%s %s.%d failed to find shared uplink TLV\n", "sul_ifl_init", ifd->ifd_name,
		    (int)ifl->ifl_subunit);
		return ENOENT;
	}
	const auto *p = static_cast<const if_pfe_sul_params_rec *>(it->data);
	auto *u = static_cast<struct sul_ifl_info *>(malloc(sizeof(struct sul_ifl_info), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	// Attached before it is filled, because sul_rx_tunnel_token_alloc finds the record through
	// ifl_shared.
	ifl->ifl_shared = u;
	const bool owner = sul_is_ifd_owner(ifd);
	if (owner) {
		if (int e = sul_rx_tunnel_token_alloc(ifl, items, nitems)) {
			log(LOG_ERR, "%s %s.%d failed to alloc tunnel tunnel\n", "sul_ifl_init", ifd->ifd_name,
			    (int)ifl->ifl_subunit);
			// The allocation failed before storing a next hop, so freeing the record is enough to
			// undo the set-up.
			sul_ifl_free(ifl);
			return e;
		}
	}
	const bool traced = drv_traced(ifd);
	// The peer's name is NUL-terminated with the NUL counted; a name that
	// is not is taken up to its given length.
	const char *peer = p->peer_intf_name.ptr ? reinterpret_cast<const char *>(p->peer_intf_name.ptr.get()) : nullptr;
	uint32_t peer_len = peer != nullptr ? (uint32_t)strnlen(peer, p->peer_intf_name.len) : 0;
	if (p->peer_intf_name.len != 0) {
		if (peer == nullptr || peer_len == 0) {
			log(LOG_ERR, "%s.%d interface name NULL\n", ifd->ifd_name, (int)p->peer_unit);
		} else {
			struct ifd_t *pd = ifd_find(peer, peer_len);
			struct ifl_t *pl = pd != nullptr ? ifl_find(pd, p->peer_unit) : nullptr;
			if (traced)
				log(LOG_DEBUG, "%s: %s.%d param peer intf %.*s.%d, peer ifl %p\n", "sul_ifl_init", ifd->ifd_name,
				    (int)ifl->ifl_subunit, (int)peer_len, peer, (int)p->peer_unit, (void *)pl);
			if (pl != nullptr) {
				u->peer_ifl = pl;
				// The index is kept beside the pointer because sul_rx_tunnel_token_alloc looks the
				// peer up by it and does not follow the pointer.
				ifl->ifl_under = pl->ifl_index;
				// The token comes with the peer; its failure is not the set-up's.
				if (owner && !u->rx_valid)
					(void)sul_rx_tunnel_token_alloc(ifl, items, nitems);
			}
		}
	}
	const char *on = p->owner_name.ptr ? reinterpret_cast<const char *>(p->owner_name.ptr.get()) : nullptr;
	uint32_t olen = on != nullptr ? p->owner_name.len : 0;
	if (olen > SUL_OWNER_NAMELEN)
		olen = SUL_OWNER_NAMELEN;
	if (olen != 0)
		memcpy(u->owner_name, on, olen);
	// A name of the full 60 bytes has no NUL after it, so readers must go by owner_namelen, as the
	// log line below does. A name sent with its NUL is counted without it.
	u->owner_namelen = (uint8_t)strnlen(u->owner_name, SUL_OWNER_NAMELEN);
	if (traced)
		log(LOG_DEBUG, "%s: %s.%d, peer intf=%.*s.%d, owner=%.*s\n", "sul_ifl_init", ifd->ifd_name,
		    (int)ifl->ifl_subunit, (int)peer_len, peer != nullptr ? peer : "", (int)p->peer_unit,
		    (int)u->owner_namelen, u->owner_name);
	return 0;
}

// Frees the record alone. The pointer to the receive next hop is lost with it, so a unit holding a
// token needs sul_rx_tunnel_token_free first.
void sul_ifl_free(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_shared == nullptr)
		return;
	free(ifl->ifl_shared, M_IFLOGICAL);
	ifl->ifl_shared = nullptr;
}

struct itable16 **sul_qvx_ea_ftable_root_get(struct ifd_t *ifd)
{
	struct sul_ifd_info *s = ifd != nullptr ? ifd->ifd_shared : nullptr;
	if (s == nullptr || s->qvx_root == nullptr) {
		log(LOG_ERR, "%s: ifd (%p) NULL or not shared uplink (%d)\n", "sul_qvx_ea_ftable_root_get", (void *)ifd,
		    s != nullptr ? 1 : 0);
		return nullptr;
	}
	return s->qvx_root;
}

struct itable16 *sul_qvx_ea_ftable_get(struct itable16 **root, int id)
{
	return qvx_id_ok(root, id) ? root[id - 1] : nullptr;
}

// An existing table is not replaced: the caller gets null and must use sul_qvx_ea_ftable_get to
// reach it, so null does not prove that the id has no table.
struct itable16 *sul_qvx_ea_ftable_add(struct itable16 **root, int id)
{
	if (!qvx_id_ok(root, id))
		return nullptr;
	if (root[id - 1] != nullptr) {
		log(LOG_WARNING, "%s: EA filter table for qvx (%d) not NULL\n", "sul_qvx_ea_ftable_add", id);
		return nullptr;
	}
	struct itable_params params = {};
	root[id - 1] = itable16_create(&params);
	if (root[id - 1] == nullptr)
		log(LOG_WARNING, "%s: Failed to create EA filter table for qvx (%d)\n", "sul_qvx_ea_ftable_add", id);
	return root[id - 1];
}

// Clearing the entry lets sul_qvx_ea_ftable_add make a new table later. A valid id without a table
// is a quiet no-op, which sul_ifd_free relies on when it walks ids 1 to 32.
void sul_qvx_ea_ftable_del(struct itable16 **root, int id)
{
	if (!qvx_id_ok(root, id) || root[id - 1] == nullptr)
		return;
	itable16_destroy(root[id - 1]);
	root[id - 1] = nullptr;
}

struct i802_filter_entry *sul_qvx_ea_filter_get(struct itable16 *table, uint16_t index)
{
	if (table == nullptr) {
		log(LOG_ERR, "%s: filter table NULL\n", "sul_qvx_ea_filter_get");
		return nullptr;
	}
	return static_cast<struct i802_filter_entry *>(itable16_lookup(table, &index));
}

// The table holds the pointer it is given, which is how sul_qvx_ea_filter_update_all_qvx can
// recognise a filter by address. The entry must outlive its place in the table.
int sul_qvx_ea_filter_add(struct itable16 *table, uint16_t index, struct i802_filter_entry *filter)
{
	if (table == nullptr || filter == nullptr) {
		log(LOG_ERR, "%s: filter table(%p) or filter(%p) NULL\n", "sul_qvx_ea_filter_add", (void *)table,
		    (void *)filter);
		return EINVAL;
	}
	return itable16_insert(table, filter, &index);
}

int sul_qvx_ea_filter_replace(struct itable16 *table, uint16_t index, struct i802_filter_entry *filter)
{
	if (table == nullptr || filter == nullptr) {
		log(LOG_ERR, "%s: filter table(%p) or filter(%p) NULL\n", "sul_qvx_ea_filter_replace", (void *)table,
		    (void *)filter);
		return EINVAL;
	}
	itable16_replace(table, &index, filter);
	return 0;
}

void sul_qvx_ea_filter_del(struct itable16 *table, uint16_t index)
{
	if (table == nullptr) {
		log(LOG_ERR, "%s: filter table NULL\n", "sul_qvx_ea_filter_del");
		return;
	}
	itable16_remove(table, &index);
}

struct i802_filter_entry *sul_qvx_ea_filter_getnext(struct itable16 *table, const uint16_t *prev, uint16_t *out)
{
	if (table == nullptr || out == nullptr) {
		log(LOG_ERR, "%s: filter table(%p) or ret index(%p) NULL\n", "sul_qvx_ea_filter_getnext", (void *)table,
		    (void *)out);
		return nullptr;
	}
	return static_cast<struct i802_filter_entry *>(itable16_getnext(table, prev, out, ITABLE_MASK_ALL));
}

// Carries a filter change into the QVX tables. Say old is at index 5 and new goes to 9: a table
// holding old at 5 loses that entry and gets new at 9, pushing out whatever was there. A table
// without old gets nothing new, but drops its entry at 9 if removal from the device list freed it.
// Ids without a table are skipped.
int sul_qvx_ea_filter_update_all_qvx(struct ifd_t *ifd, uint8_t kind, struct i802_filter_entry *old_filter,
    uint16_t old_index, struct i802_filter_entry *new_filter, uint16_t new_index)
{
	static const char fn[] = "sul_qvx_ea_filter_update_all_qvx";
	struct itable16 **root = ifd != nullptr && ifd->ifd_shared != nullptr ? ifd->ifd_shared->qvx_root : nullptr;
	const char *name = ifd != nullptr ? ifd->ifd_name : "";
	if (root == nullptr) {
		log(LOG_ERR, "%s: %s QVX Ethernet Address table root NULL\n", fn, name);
		return ENOENT;
	}
	const bool traced = drv_traced(ifd);
	static const uint8_t zero[I802_ADDR_LEN] = {};
	const uint8_t *oa = old_filter != nullptr ? old_filter->addr : zero, *na = new_filter != nullptr ? new_filter->addr : zero;
	const int op = old_filter != nullptr ? old_filter->plen : 0, np = new_filter != nullptr ? new_filter->plen : 0;
	if (shared_uplink_trace_level > 1 && traced)
		log(LOG_DEBUG, "%s: %s going to replace old filter: %6D/%d idx=%d with new filter %6D/%d idx=%d\n", fn, name,
		    oa, ":", op, (int)old_index, na, ":", np, (int)new_index);
	int result = 0;
	for (int id = 1; id <= SUL_QVX_MAX; id++) {
		struct itable16 *t = root[id - 1];
		if (t == nullptr)
			continue;
		bool used = false;
		if (old_filter != nullptr && itable16_lookup(t, &old_index) == old_filter) {
			// The old entry goes first. If old_index equals new_index, the lookup below then finds
			// the place empty and the new filter is simply added.
			itable16_remove(t, &old_index);
			used = true;
		}
		if (auto *there = static_cast<struct i802_filter_entry *>(itable16_lookup(t, &new_index))) {
			if (ifd->ifd_filter.root == nullptr) {
				log(LOG_ERR, "%s: %s failed to get filter list\n", fn, name);
				return ENOENT;
			}
			// Copied first: the removal may free the entry.
			const uint8_t plen = there->plen;
			uint8_t addr[I802_ADDR_LEN];
			memcpy(addr, there->addr, sizeof(addr));
			int r = i802_filter_remove(&ifd->ifd_filter, plen, addr, kind, nullptr, nullptr, nullptr);
			if (shared_uplink_trace_level > 2 && traced)
				log(LOG_DEBUG, "%s: %s removing filter %6D/%d idx=%d, originally in qvx %d\n", fn, name, addr, ":",
				    (int)plen, (int)new_index, id);
			// With the old filter present, a failed removal is logged and the replacement still
			// goes ahead; without it, the error becomes the result and ends the walk.
			if (r != 0)
				log(LOG_ERR, "%s: %s failed to remove filter %6D/%d index %dfrom filter table for QVX %d for new filter %6D/%d (%d)\n",
				    fn, name, addr, ":", (int)plen, (int)new_index, id, na, ":", np, r);
			// An entry the removal freed leaves no pointer to it behind.
			if (r == 0 && !used && i802_filter_find(&ifd->ifd_filter, plen, addr) != there)
				itable16_remove(t, &new_index);
			if (used)
				result = sul_qvx_ea_filter_replace(t, new_index, new_filter);
			else if (r != 0)
				result = r;
		} else if (used) {
			result = sul_qvx_ea_filter_add(t, new_index, new_filter);
		}
		// The walk stops at the first failure and does not undo earlier tables: an error for id 7
		// leaves ids 1 to 6 updated and 8 to 32 untouched.
		if (result != 0) {
			log(LOG_ERR, "%s: %s failed to update filter %6D/%d from idx %d to %d for QVX %d (%d)\n", fn, name, na,
			    ":", np, (int)old_index, (int)new_index, id, result);
			return result;
		}
		if (shared_uplink_trace_level > 1 && traced) {
			log(LOG_DEBUG, "%s: %s filters AFTER process qvx %d:\n\n", fn, name, id);
			sul_all_qvx_filter_show(ifd);
		}
	}
	return result;
}

void sul_ifd_i802_filter_show(struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_filter.root == nullptr)
		return;
	log(LOG_DEBUG, "%s: %s i802 filters:\n", "sul_ifd_i802_filter_show", ifd->ifd_name);
	int n = 1;
	for (const struct i802_filter_entry *e = ifd->ifd_filter.root; e != nullptr; e = e->next, n++) {
		if (e->flags & I802FF_SA)
			log(LOG_ERR, "%d - SA: %6D/ %d idx=%d ref_cnt=%d\n", n, e->addr, ":", (int)e->plen, (int)e->index,
			    (int)e->refcnt);
		else
			log(LOG_ERR, "%d - DA: %6D/%d idx=%d ref_cnt=%d\n", n, e->addr, ":", (int)e->plen, (int)e->index,
			    (int)e->refcnt);
	}
	log(LOG_DEBUG, "\n");
}

void sul_all_qvx_filter_show(struct ifd_t *ifd)
{
	static const char fn[] = "sul_qvx_filter_show";
	struct itable16 **root = ifd != nullptr && ifd->ifd_shared != nullptr ? ifd->ifd_shared->qvx_root : nullptr;
	const char *name = ifd != nullptr ? ifd->ifd_name : "";
	for (int id = 1; id <= SUL_QVX_MAX; id++) {
		if (root == nullptr) {
			log(LOG_ERR, "%s: %s QVX Ethernet Address table root NULL\n", fn, name);
			return;
		}
		struct itable16 *t = root[id - 1];
		if (t == nullptr)
			continue;
		log(LOG_DEBUG, "%s: %s qvx %d filters:\n", fn, name, id);
		int n = 1;
		uint16_t at = 0;
		// The first call passes null to begin the walk. After that the same variable is both the
		// index to resume from and the place the next index comes back in.
		for (auto *e = sul_qvx_ea_filter_getnext(t, nullptr, &at); e != nullptr;
		     e = sul_qvx_ea_filter_getnext(t, &at, &at), n++)
			log(LOG_ERR, "%d - %6D/%d idx=%d\n", n, e->addr, ":", (int)e->plen, (int)at);
		log(LOG_DEBUG, "\n");
	}
}

namespace {

// Takes an interface name written to the node and, if the trace level is above 1, logs that
// device's filters. A read, which has no newptr, returns 0 without data. At lower levels a write
// just checks the name: ENOENT for an unknown device, EPERM for one that is not Ethernet.
int sysctl_shared_uplink_daf_handler(SYSCTL_HANDLER_ARGS)
{
	static const char fn[] = "sysctl_shared_uplink_daf_handler";
	if (req->newptr == nullptr)
		return 0;
	// The extra byte stays zero, so a name that fills all 61 bytes is still terminated.
	char name[SUL_DAF_NAMELEN + 1] = {};
	size_t len = req->newlen < SUL_DAF_NAMELEN ? req->newlen : SUL_DAF_NAMELEN;
	if (SYSCTL_IN(req, name, len) != 0) {
		log(LOG_ERR, "%s: failed to get interface name\n", fn);
		return EINVAL;
	}
	log(LOG_ERR, "%s: ifname=%s, arg1=%p, arg2=%d\n", fn, name, arg1, (int)arg2);
	struct ifd_t *ifd = ifd_find(name, (uint32_t)strnlen(name, SUL_DAF_NAMELEN));
	if (ifd == nullptr) {
		log(LOG_ERR, "%s: %s does not exist\n", fn, name);
		return ENOENT;
	}
	if (ifd->ifd_media.ifm_type != SUL_ETHER_MEDIA) {
		log(LOG_ERR, "%s: %s not Ethernet interface (%d)\n", fn, name, (int)ifd->ifd_media.ifm_type);
		return EPERM;
	}
	if (shared_uplink_trace_level > 1) {
		sul_ifd_i802_filter_show(ifd);
		if (ifd->ifd_shared != nullptr && sul_is_ifd_owner(ifd))
			sul_all_qvx_filter_show(ifd);
	}
	return 0;
}

} // namespace

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, shared_uplink, CTLFLAG_RW, nullptr, "Shared interface");
SYSCTL_PROC(_net_link_shared_uplink, OID_AUTO, daf, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
    sysctl_shared_uplink_daf_handler, "A", "shared uplink DA filter");
SYSCTL_INT(_net_link_shared_uplink, OID_AUTO, trace_level, CTLFLAG_RW, &shared_uplink_trace_level, 0,
    "shared interface trace level");
