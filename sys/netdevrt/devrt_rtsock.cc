// Dispatch of the device-route messages by routing-socket type, and the
// handlers that turn device routes, ifds, ifls and stacking blobs into
// calls of the library. Nothing a message says reaches the library before
// it has been checked against the library's limits.
#include "sys/errno.h"
#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_rtsock.h"
#include "sys/netdevrt/devrt_var.h"
#include "sys/sys/endian.h"

namespace {

bool rtsock_init_done;
// Indexed by the message type; a null slot means that no handler is registered for that type.
devrt_rtsock_handler_fn *devrt_rtsock_dispatch[DEVRT_RTSOCK_TYPES];

const char entry_fn[] = "devrt_entry_rtsock_msg_handler";

// The link counts as down when any of the low four bits is set. The admin bit 0x4 is one of them,
// so an administratively disabled ifd is also link down.
constexpr uint32_t LINK_DOWN_FLAGS = 0x1 | 0x2 | 0x4 | 0x8;
constexpr uint32_t ADMIN_DOWN_FLAG = 0x4;

// Counts the library indexes its arrays by.
bool counts_fit(const struct devrt_info *in)
{
	if (in->vc_route_count < 0 || in->vc_route_count > (int32_t)DEVRT_MAX_ROUTES)
		return false;
	if (in->vc_efilter_count < 0 || in->vc_efilter_count > (int32_t)DEVRT_MAX_EFILTERS)
		return false;
	// The outer counts are checked first because these loops index by them. Entries beyond a count
	// are not examined, so only those below it may be relied on.
	for (int32_t i = 0; i < in->vc_route_count; i++)
		if (in->vc_routes[i].port_count < 0 || in->vc_routes[i].port_count > (int32_t)DEVRT_MAX_ROUTE_PORTS)
			return false;
	for (int32_t i = 0; i < in->vc_efilter_count; i++)
		if (in->vc_efilters[i].port_count < 0 ||
		    in->vc_efilters[i].port_count > (int32_t)DEVRT_MAX_EFILTER_PORTS)
			return false;
	return true;
}

// The route's data from its opaque part; 0 or the reason it is refused.
int fill_info(const struct devrt_rt_msg *m, const uint8_t *opaque, struct devrt_info *info)
{
	// A nonzero dtype marks data encoded as a tagged union; zero marks the bare form, a small
	// header followed by the encoded devrt_info.
	if (m->dtype != 0) {
		if ((m->dtype & 0xfff) != DEVRT_OPAQUE_DTYPE_UNION) {
			log(LOG_ERR, "%s:Invalid rtsock msg: dtype %d before decoding\n", entry_fn, m->dtype);
			return EINVAL;
		}
		struct rt_opaque_info u = {};
		int32_t r = tlv_decode_rt_opaque_info_0(&u, opaque, opaque != nullptr ? m->opaque_len : 0, devrt_idl_alloc,
		    nullptr);
		int err = 0;
		if (r < 0) {
			log(LOG_ERR, "%s:Failed to decode the idl message (%d)\n", entry_fn, (int)r);
			err = EINVAL;
		} else if (u.selector != RT_OPAQUE_DEVRT || !u.member) {
			// An incomplete union (result 0) names no member either.
			log(LOG_ERR, "%s:Invalid rtsock msg: dtype %d after decoding\n", entry_fn, (int)u.selector);
			err = EINVAL;
		} else
			memcpy(info, u.member.get(), sizeof(*info));
		// The member belongs to the decoded union, so it is copied into info before this release.
		// The failure branches come through here too, which frees whatever a partial decode had
		// allocated.
		tlv_release_rt_opaque_info_0(&u, devrt_idl_free, nullptr);
		return err;
	}
	// Without data there is no sub-type to read.
	if (opaque == nullptr || m->opaque_len < sizeof(struct devrt_opaque_bare_hdr)) {
		log(LOG_ERR, "%s:Invalid tlv sub-type %d\n", entry_fn, -1);
		return EINVAL;
	}
	// Copied out because a byte pointer promises no alignment. The size check above also keeps the
	// subtraction in the length test below from wrapping.
	struct devrt_opaque_bare_hdr h;
	memcpy(&h, opaque, sizeof(h));
	if ((h.subtype & 0xfff) != DEVRT_OPAQUE_SUBTYPE) {
		log(LOG_ERR, "%s:Invalid tlv sub-type %d\n", entry_fn, h.subtype);
		return EINVAL;
	}
	// The length is the sender's word: it may not reach past the data.
	if (h.length > m->opaque_len - sizeof(h)) {
		log(LOG_ERR, "%s:Failed to decode the message (%d)\n", entry_fn, -1);
		return EINVAL;
	}
	int32_t r = tlv_decode_devrt_info_0(info, opaque + sizeof(h), h.length, devrt_idl_alloc, nullptr);
	if (r < 0) {
		log(LOG_ERR, "%s:Failed to decode the message (%d)\n", entry_fn, (int)r);
		return EINVAL;
	}
	return 0;
}

// What the library takes as a broken invariant must not come from a message.
int info_acceptable(const struct devrt_key *key, const struct devrt_info *info)
{
	// This comes first because the trunk check below walks the routes and ports by these counts.
	if (!counts_fit(info)) {
		log(LOG_ERR, "%s: route counts out of range\n", entry_fn);
		return EINVAL;
	}
	// A commit marker is accepted only with local id 0 and the marker system id as its remote one.
	if (info->is_marker && (key->local_id != 0 || devrt_sysid_cmp(&info->remote_sysid, &marker_sysid) != 0)) {
		log(LOG_ERR, "%s: malformed commit marker %d %d\n", entry_fn, key->local_id, key->remote_id);
		return EINVAL;
	}
	// A trunk of a device-id based stack is the local device's own ports:
	// the trunk tables hold no other, and their change events assert it.
	if (devrt_is_device_id_based()) {
		// With local_id 2, a trunk route listing ports on devices 2 and 3 is refused at the second
		// port, and the whole message with it. Routes that are not trunks may name other devices.
		for (int32_t r = 0; r < info->vc_route_count; r++) {
			const struct vc_route *rt = &info->vc_routes[r];
			for (int32_t p = 0; rt->is_trunk && p < rt->port_count; p++)
				if (rt->ports[p].dev_num != key->local_id) {
					log(LOG_ERR, "%s: trunk %u port on device %d, not local device %d\n", entry_fn,
					    rt->trunk_id, rt->ports[p].dev_num, key->local_id);
					return EINVAL;
				}
		}
	}
	return 0;
}

} // namespace

int devrt_rtsock_init(void)
{
	// Repeated calls succeed without registering again, so a handler replaced after the first call
	// stays in place.
	if (rtsock_init_done)
		return 0;
	rtsock_init_done = true;
	devrt_rtsock_register_func(5, devrt_ifd_rtsock_msg_handler);
	devrt_rtsock_register_func(6, devrt_ifl_rtsock_msg_handler);
	devrt_rtsock_register_func(2, devrt_entry_rtsock_msg_handler);
	devrt_rtsock_register_func(72, devrt_gencfg_rtsock_msg_handler);
	return 0;
}

void devrt_rtsock_register_func(uint32_t type, devrt_rtsock_handler_fn *handler)
{
	DEVRT_ASSERT(type < 104);
	devrt_rtsock_dispatch[type] = handler;
}

void devrt_rtsock_msg_handler(const void *record)
{
	// The type is read through the common header, and the handler then casts the same record to
	// its own message struct. The caller must therefore pass the struct that belongs to the type
	// it sets.
	uint8_t type = static_cast<const struct devrt_rtsock_hdr *>(record)->type;
	if (type > 103 || devrt_rtsock_dispatch[type] == nullptr) {
		log(LOG_ERR, "devrt_rtsock Don't know how to handle message type %u", type);
		return;
	}
	devrt_rtsock_dispatch[type](record);
}

int devrt_rtsock_msg_is_idl(const void *buf, uint32_t len)
{
	if (len < 4)
		return 0;
	uint32_t w = le32dec(buf);
	return w == 0x5011 || w == 0x5022;
}

int devrt_rtsock_msg_sanity(const void *hdr, uint32_t len)
{
	uint32_t hlen = le32dec(static_cast<const uint8_t *>(hdr) + 8);
	// Returns 1 for a good message, unlike the handlers, where 0 is success. Both lengths must be
	// at least 24 and equal: 40 against 40 passes, 40 against 48 is logged as a mismatch.
	if (len > 23 && hlen > 23) {
		if (hlen == len)
			return 1;
		log(LOG_ERR, "devrt_rtsock Length mismatch: %u vs %lu", hlen, (unsigned long)len);
		return 0;
	}
	log(LOG_ERR, "devrt_rtsock Message too small: %lu vs %u", (unsigned long)len, hlen);
	return 0;
}

int devrt_ifd_interesting(const char *name, uint32_t namelen)
{
	// The length test comes before the comparison because the name may lack a terminator.
	return name != nullptr && namelen >= 4 && strncmp(name, "vcp-", 4) == 0;
}

int devrt_entry_rtsock_msg(const struct devrt_rt_msg *m)
{
	if (m->hdr.version != DEVRT_RT_VERSION || m->hdr.type != 2) {
		log(LOG_ERR, "%s Message sanity failed\n", entry_fn);
		return EINVAL;
	}
	if (m->family != DEVRT_AF)
		return 0;
	// Only whole bytes count: 16 bits give 2, while 7 bits give 0 and the message is ignored with
	// success, as one of another family is.
	uint32_t plen = m->prefix_bits / 8;
	if (plen == 0)
		return 0;
	// The prefix is either given by pointer or found at an offset from the start of the message
	// itself.
	const uint8_t *prefix = m->prefix != nullptr ? m->prefix : reinterpret_cast<const uint8_t *>(m) + m->prefix_offset;
	const uint8_t *opaque = m->opaque_len != 0 ? m->opaque : nullptr;
	struct devrt_key key;
	if (!devrt_entry_decode_prefix(prefix, plen, &key)) {
		log(LOG_ERR, "%s Prefix decode failed\n", entry_fn);
		return EINVAL;
	}
	if (key.local_id >= DEVRT_MAX_LOCAL_DEVICES) {
		log(LOG_ERR, "%s local device %d out of range\n", entry_fn, key.local_id);
		return EINVAL;
	}
	// At 5544 bytes the record is kept off the kernel stack, so each return below has to free it.
	auto *info = static_cast<struct devrt_info *>(devrt_malloc(sizeof(struct devrt_info), "(info)"));
	struct devrt_entry *entry = devrt_entry_lookup(&key);
	int err = 0;
	// Operation 3 is a delete. It needs only the key, so it is settled before the route's data is
	// looked at.
	if (m->hdr.op == 3) {
		if (entry == nullptr) {
			log(LOG_DEBUG, "devrt %d %d NOT found\n", key.local_id, key.remote_id);
			err = ESRCH;
		} else {
			devrt_entry_msg_delete_notify_clients(entry);
			devrt_entry_delete(entry);
		}
		free(info, M_DEVRT);
		return err;
	}
	// Decoding and checking finish before clients or the stored entry are touched, so a refused
	// replacement leaves the old entry in force.
	err = fill_info(m, opaque, info);
	if (err == 0)
		err = info_acceptable(&key, info);
	if (err != 0) {
		free(info, M_DEVRT);
		return err;
	}
	if (entry != nullptr) {
		// A replacement reaches clients as a delete followed by an add. The delete must go out
		// while the entry still holds the old data, so the update comes last.
		devrt_entry_msg_delete_notify_clients(entry);
		devrt_entry_msg_notify_clients(DEVRT_OP_ADD, &key, info);
		devrt_entry_update(entry, info);
	} else {
		devrt_entry_msg_notify_clients(DEVRT_OP_ADD, &key, info);
		struct devrt_entry *entry_handle = devrt_entry_locate(&key, info);
		DEVRT_ASSERT(entry_handle);
	}
	free(info, M_DEVRT);
	return 0;
}

int devrt_ifd_rtsock_msg(const struct devrt_ifd_msg *m)
{
	if (m->hdr.version != DEVRT_IFD_VERSION) {
		log(LOG_ERR, "%s %d msg: version mismatch\n", "devrt_rtsock_if_msg_sanity", 5);
		log(LOG_ERR, "%s Message sanity failed\n", "devrt_ifd_rtsock_msg_handler");
		return EINVAL;
	}
	if (!devrt_ifd_interesting(m->name, m->namelen))
		return 0;
	// The name is the message's: bounded, not necessarily terminated.
	char name[60];
	// Trailing NULs are not part of the name: "vcp-0" sent with two of them has length 7 and is
	// cut to 5. At most 58 characters are then accepted.
	uint32_t namelen = m->namelen;
	while (namelen > 0 && m->name[namelen - 1] == '\0')
		namelen--;
	if (namelen >= sizeof(name) - 1) {
		log(LOG_ERR, "%s name too long (%u)\n", "devrt_ifd_rtsock_msg_handler", namelen);
		return EINVAL;
	}
	memcpy(name, m->name, namelen);
	name[namelen] = '\0';
	struct devrt_ifd *ifd = devrt_ifd_lookup(m->ifd_index);
	if (m->hdr.op == 3) {
		if (ifd == nullptr) {
			log(LOG_DEBUG, "devrt_ifd %s NOT found\n", name);
			return ESRCH;
		}
		devrt_ifd_delete(ifd);
		return 0;
	}
	if (m->hdr.op == 2) {
		if (ifd == nullptr) {
			log(LOG_DEBUG, "devrt_ifd %s NOT found\n", name);
			return ESRCH;
		}
		uint32_t old = devrt_ifd_flags(ifd), nf = m->flags;
		// The new flags are stored before the callbacks, which run only on a change. Going from
		// 0x4 to 0 calls admin up and then up; going from 0x1 to 0x5 calls admin down alone, since
		// the link was already down.
		devrt_ifd_set_flags(ifd, nf);
		if ((old & ADMIN_DOWN_FLAG) && !(nf & ADMIN_DOWN_FLAG))
			devrt_ifd_admin_up(ifd);
		else if (!(old & ADMIN_DOWN_FLAG) && (nf & ADMIN_DOWN_FLAG))
			devrt_ifd_admin_down(ifd);
		if ((old & LINK_DOWN_FLAGS) && !(nf & LINK_DOWN_FLAGS))
			devrt_ifd_up(ifd);
		else if (!(old & LINK_DOWN_FLAGS) && (nf & LINK_DOWN_FLAGS))
			devrt_ifd_down(ifd);
		return 0;
	}
	if (m->media == nullptr) {
		log(LOG_ERR, "%s %s without media\n", "devrt_ifd_rtsock_msg_handler", name);
		return EINVAL;
	}
	if (ifd == nullptr) {
		const struct devrt_ifmedia *md = m->media;
		// The device indexes the internal client's per-device arrays.
		uint32_t dev = devrt_is_device_id_based() ? md->local_dev : (uint16_t)md->global_id;
		// A local_dev of 0xff skips the range check. Otherwise both the chosen device number and
		// local_dev must be in range, even when the number comes from global_id.
		if (md->local_dev != 0xff &&
		    (dev >= devrt_max_pfe_devices_per_member() || md->local_dev >= DEVRT_MAX_LOCAL_DEVICES)) {
			log(LOG_ERR, "%s %s device %d out of range\n", "devrt_ifd_rtsock_msg_handler", name, (int)dev);
			return EINVAL;
		}
		ifd = devrt_ifd_locate(m->ifd_index, name, namelen, md->local_dev, (uint16_t)md->global_id, md->port_mask,
		    m->flags);
	}
	// Other operations may create the ifd above but stop here; only operation 1 goes on to apply
	// its state.
	if (m->hdr.op != 1)
		return 0;
	if (ifd == nullptr) {
		log(LOG_DEBUG, "devrt_ifd %s NOT found\n", name);
		return ESRCH;
	}
	// Unlike operation 2, this reports both states whatever the old flags were, so flags of 0x4
	// call admin down and then down.
	devrt_ifd_set_flags(ifd, m->flags);
	if (m->flags & ADMIN_DOWN_FLAG)
		devrt_ifd_admin_down(ifd);
	else
		devrt_ifd_admin_up(ifd);
	if (m->flags & LINK_DOWN_FLAGS)
		devrt_ifd_down(ifd);
	else
		devrt_ifd_up(ifd);
	return 0;
}

int devrt_ifl_rtsock_msg(const struct devrt_ifl_msg *m)
{
	if (devrt_ifl_msg_filter(m->ifd_index))
		return 0;
	struct devrt_ifd *ifd_handle = devrt_ifd_lookup(m->ifd_index);
	// A message that gets past the filter must name an ifd already known here, so the ifd's
	// message has to be handled before its ifl's.
	DEVRT_ASSERT(ifd_handle);
	// A delete resets the stored index to 0.
	devrt_ifd_set_ifl_index(ifd_handle, m->hdr.op == 3 ? 0 : m->ifl_index);
	return 0;
}

int devrt_gencfg_rtsock_msg(const struct devrt_gencfg_msg *m)
{
	if (m->major_type != DEVRT_GENCFG_VC_BLOB)
		return 0;
	auto *client_gencfg_msg_p =
	    static_cast<struct devrt_gencfg_vc_msg *>(devrt_malloc(sizeof(struct devrt_gencfg_vc_msg), "(client_gencfg_msg_p)"));
	client_gencfg_msg_p->major_type = m->major_type;
	client_gencfg_msg_p->minor_type = m->minor_type;
	client_gencfg_msg_p->key = m->key;
	client_gencfg_msg_p->key_len = m->key_len;
	// The record lives only for this call, so a client that needs its contents later must copy
	// them.
	devrt_gencfg_vc_change_notify_clients(m->hdr.op, client_gencfg_msg_p);
	free(client_gencfg_msg_p, M_DEVRT);
	return 0;
}

void devrt_entry_rtsock_msg_handler(const void *record)
{
	// The dispatch table's handlers return nothing, so the error code is dropped here; a caller
	// that needs it calls the inner function directly.
	devrt_entry_rtsock_msg(static_cast<const struct devrt_rt_msg *>(record));
}

void devrt_ifd_rtsock_msg_handler(const void *record)
{
	devrt_ifd_rtsock_msg(static_cast<const struct devrt_ifd_msg *>(record));
}

void devrt_ifl_rtsock_msg_handler(const void *record)
{
	devrt_ifl_rtsock_msg(static_cast<const struct devrt_ifl_msg *>(record));
}

void devrt_gencfg_rtsock_msg_handler(const void *record)
{
	devrt_gencfg_rtsock_msg(static_cast<const struct devrt_gencfg_msg *>(record));
}
