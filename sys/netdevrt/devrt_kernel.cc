// The device-route library in the kernel: its client type from the
// routing-engine type, its start-up, the kernel's own clients (the master
// id for the chassis transport, and the transport's stack-member
// neighbours), and device routes written on the routing socket.
#include "sys/sys/platform_hooks.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/gencfg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "schema/ifd.h"
#include "schema/ifl.h"
#include "schema/rtmsg.h"
#include "sys/net/if/if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/netdevrt/devrt_kernel.h"
#include "sys/netdevrt/devrt_kernel_thread.h"
#include "sys/netdevrt/devrt_rtsock.h"
#include "sys/netdevrt/devrt_var.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/nettnp/tnp_devrt.h"
#include "sys/nettnp/tnp_neighbor.h"

namespace {

// Ties the device-route library to the kernel. At module load the routing-engine type selects a
// client type and the library starts; a later start-up step registers the kernel's clients and
// installs the interface-message hook, but only if the library is running. From then on library
// events update the stack state, the transport's neighbours and its peers. In the other direction,
// routing-socket records are copied field by field into the library's message structs and given to
// its handlers; names, keys and payloads are borrowed from the record, not copied.
bool in(uint32_t t, uint32_t lo, uint32_t hi) { return t >= lo && t <= hi; }

// The stack members as the chassis transport reads them.
int src_max_members(void) { return (int)devrt_get_max_member_per_vc(); }
// An index outside the member range reads as absent, so the transport can probe without checking
// bounds itself.
bool src_member_present(int idx)
{
	return idx >= 0 && (uint32_t)idx < devrt_get_max_member_per_vc() && devrt_member_is_present((uint32_t)idx);
}
int src_member_mode(int idx, int *mode)
{
	if (idx < 0 || (uint32_t)idx >= devrt_get_max_member_per_vc())
		return EINVAL;
	// The library call's result is not looked at; a mode it does not fill in reads as 0.
	int32_t m = 0;
	devrt_member_mode((uint32_t)idx, &m);
	*mode = m;
	return 0;
}
int src_member_devices(int idx, uint16_t *ids, int max)
{
	if (idx < 0 || (uint32_t)idx >= devrt_get_max_member_per_vc())
		return 0;
	// The library call takes no limit, so it fills a buffer of the full size first and the copy
	// below cuts the list to max. Five devices with max 2 return 2.
	uint16_t dev[DEVRT_MAX_MEMBER_DEVICES];
	uint32_t n = 0;
	devrt_member_devices((uint32_t)idx, dev, &n);
	int k = 0;
	for (; k < (int)n && k < max; k++)
		ids[k] = dev[k];
	return k;
}
const struct tnp_devrt_source devrt_tnp_source = { src_max_members, src_member_present, src_member_mode,
	src_member_devices };

int devrt_kernel_master_change_process(uint8_t, void *)
{
	uint32_t id;
	devrt_master_member_id(&id);
	// The callback's own argument is ignored; the transport gets the id the library reports now.
	tnp_devrt_master = (int)id;
	return 0;
}

constexpr int CLOSE_INVALID_MEMBER = 19;
constexpr int CLOSE_GENERIC_SLAVE = 21;

bool primary_master(void) { return qzv_kernel_caps[QZV_CAP_PMASTER] != 0; }

// A stacked primary engine whose stack has lost its backup member drops
// the backup engine's peer, which no longer stands for a member.
int devrt_kernel_backup_change_process(uint8_t, void *)
{
	uint32_t backup_member_id = 0;
	if (devrt_backup_member_id(&backup_member_id) != 0)
		panic("Assertion %s (file %s, line %d) failed!", "!devrt_backup_member_id(&backup_member_id)", __FILE__,
		    __LINE__);
	// 0xffffffff stands for no backup member. The peer is dropped only in that case, with stacking
	// enabled, and on a primary master or primary backup engine.
	if (!qzv_vc_enabled || !(primary_master() || qzv_kernel_caps[QZV_CAP_PBACKUP] != 0) || backup_member_id != 0xffffffffu)
		return 0;
	struct pfe_peer_t *slave = pfe_peer_lookup_vks(0, PFE_PEER_TYPE_SLAVE_RE, 0);
	if (slave == nullptr)
		return 0;
	log(LOG_ERR, "%s: Invalid backup member ID", "devrt_kernel_backup_change_process");
	// The reason is stored before the peer is marked, so it is in place once closing begins.
	slave->pfe_close_reason = CLOSE_GENERIC_SLAVE;
	pfe_peer_mark_close(slave);
	return 0;
}

// The stack state and the transport's routing-engine presence follow the
// members the producer's routes describe.
int devrt_kernel_member_info_change_process(uint32_t op, uint32_t member, int32_t mode, void *)
{
	constexpr int32_t MODE_NOT_IN_STACK = 4;
	constexpr uint32_t RE_FRU[2] = { 4, 5 };   // RT_IRS_RE0_FRU_ID, RT_IRS_RE1_FRU_ID
	constexpr uint32_t FPC_FRU_BASE = 16;
	switch (op) {
	case DEVRT_OP_ADD:
		qzv_vc_set_member_presence(1, member);
		// A member in mode 4 is recorded as present but not valid.
		qzv_vc_set_member_valid(mode != MODE_NOT_IN_STACK, member);
		qzv_vc_set_member_mode(member, (uint32_t)mode);
		break;
	case DEVRT_OP_CHANGE:
		qzv_vc_set_member_valid(mode != MODE_NOT_IN_STACK, member);
		qzv_vc_set_member_mode(member, (uint32_t)mode);
		break;
	case DEVRT_OP_DELETE:
		qzv_vc_set_member_presence(0, member);
		qzv_vc_set_member_valid(0, member);
		// Peers of a removed member are closed only where the platform properties ask for it and
		// only on the primary master. The null tests must stay in front, as the properties may not
		// be set.
		if (wpf != nullptr && wpf->props != nullptr && wpf->props->vc_close_removed_member_peers &&
		    primary_master())
			pfe_peer_close_index_vks(member, 0, CLOSE_INVALID_MEMBER);
		qzv_vc_set_member_mode(member, 0);
		break;
	default:
		panic("Assertion %s (file %s, line %d) failed!", "0", __FILE__, __LINE__);
	}
	for (uint32_t fru : RE_FRU) {
		// The member goes in the bits from 24 up and the FRU id in the low six: member 2 with FRU
		// 4 gives 0x02000004, and with FRU 5 gives 0x02000005.
		uint32_t addr = (member & 0x3f) << 24 | (fru & 0x3f);
		// A delete counts the engines as absent without asking the library, whatever address
		// records it may still hold.
		bool present = op != DEVRT_OP_DELETE && devrt_member_iri_addr_is_present(member, 0, fru) != 0;
		tnp_set_re_presence(present ? 1 : 0, addr, nullptr);
	}
	if (devrt_member_is_present(member)) {
		uint32_t slots = qzv_vc_enabled_large ? 32 : 16;
		// Every slot is written whether set or not, so a line card that has gone is cleared as
		// well as a new one added. Slot 3 is looked up as FRU 19.
		for (uint32_t i = 0; i < slots; i++) {
			int set = devrt_member_iri_addr_is_present(member, 0, FPC_FRU_BASE + i) != 0;
			if (qzv_vc_enabled_large)
				qzv_vc_set_global_fpc_presence_large(set, member, i);
			else
				qzv_vc_set_global_fpc_presence(set, member, i);
		}
	}
	return 0;
}

int tnp_devrt_member_info_change_process(uint32_t op, uint32_t member, int32_t mode, void *)
{
	// The neighbour table has its own codes for the operations: 1 for add, 2 for change, 3 for
	// delete.
	int top;
	switch (op) {
	case DEVRT_OP_ADD:
		top = 1;
		break;
	case DEVRT_OP_DELETE:
		top = 3;
		break;
	case DEVRT_OP_CHANGE:
		top = 2;
		break;
	default:
		panic("Assertion %s (file %s, line %d) failed!", "0", __FILE__, __LINE__);
	}
	tnp_devrt_update_neighbor_table(top, (int)member, mode);
	return 0;
}

// Products not matched here run without the transport's device-route client.
bool tnp_client_product(uint32_t pm)
{
	return in(pm, 36, 44) || in(pm, 75, 78) || pm == 80 || pm == 81 || pm == 83 || pm == 84 || pm == 87 ||
	    pm == 94 || pm == 100 || pm == 101 || pm == 107 || pm == 109 || in(pm, 112, 117) || pm == 119 ||
	    pm == 125 || pm == 126 || pm == 134 || pm == 135 || in(pm, 162, 164) || pm == 176;
}

} // namespace

// A route message of the device-route family, as the library's handler
// reads it.
int devrt_kernel_route_msg(const rt_msg_rec *m)
{
	// This struct borrows the prefix and attribute bytes from the record, so it must not outlive
	// the call.
	struct devrt_rt_msg r = {};
	r.hdr.version = m->hdr.version;
	r.hdr.type = m->hdr.type;
	r.hdr.op = m->hdr.op;
	r.hdr.msglen = m->hdr.msglen;
	r.family = m->af;
	// Only the prefix bytes the message carries count.
	uint32_t bits = m->dest.plen;
	// A prefix length of 64 with only 4 address bytes becomes 32, which keeps the handler from
	// reading past the address. The cut comes before the value is narrowed to 16 bits.
	if (bits > 8 * m->dest.addr.len)
		bits = 8 * m->dest.addr.len;
	r.prefix_bits = (uint16_t)bits;
	r.prefix = m->dest.addr.ptr.get();
	static const uint8_t none[1] = {};
	// The handler gets a readable pointer even without an address, and the zero length makes it an
	// empty prefix.
	if (r.prefix == nullptr)
		r.prefix = none, r.prefix_bits = 0;
	r.opaque = m->attr_data.ptr.get();
	r.opaque_len = r.opaque != nullptr ? m->attr_data.len : 0;
	r.dtype = m->attr_flags;
	return devrt_entry_rtsock_msg(&r);
}

namespace {

// The operation is passed separately because the interface handler receives it as its own argument
// rather than taking it from the header.
void copy_hdr(const rts_hdr_rec &h, uint8_t op, struct devrt_rtsock_hdr *out)
{
	out->version = h.version;
	out->type = h.type;
	out->op = op;
	out->msglen = h.msglen;
}

// Carries the search key into the ifd walk and the result back out. The name need not be
// terminated, hence the length.
struct ifd_by_name {
	const char *name;
	uint32_t len;
	struct devrt_ifd *found;
};

int match_name(struct devrt_ifd *ifd, void *a, void *)
{
	auto *f = static_cast<struct ifd_by_name *>(a);
	const char *n = devrt_ifd_name(ifd);
	// Comparing lengths first keeps a name that is only the beginning of another from matching.
	// Returning 1 goes on to the next ifd; 0 ends the search once found is set.
	if (strlen(n) != f->len || memcmp(n, f->name, f->len) != 0)
		return 1;
	f->found = ifd;
	return 0;
}

// The library's ifd of a message's device name (its terminators aside).
struct devrt_ifd *devrt_ifd_by_name(const char *name, uint32_t len)
{
	// match_name compares against strlen, which leaves out terminators, so a 6-byte name ending in
	// two zero bytes has to be searched as 4.
	while (len > 0 && name[len - 1] == '\0')
		len--;
	struct ifd_by_name f = { name, len, nullptr };
	devrt_ifd_table_walk(match_name, &f, nullptr);
	return f.found;
}

} // namespace

// The stack's own ports and their units, as the library's handlers read
// them. The media record carries the device the port sits on as its
// forwarding-engine number (field 14), the stack-wide device as its
// line-card slot, and the ports as its 64-bit value of field 12. Only
// writes reach the library: a read must not make an ifd.
int devrt_kernel_if_msg(uint8_t type, uint8_t op, const void *member)
{
	if (type == RTS_TYPE_IFD) {
		auto *m = static_cast<const ifdev_msg_rec *>(member);
		struct devrt_ifd_msg r = {};
		r.name = reinterpret_cast<const char *>(m->name.ptr.get());
		r.namelen = r.name != nullptr ? m->name.len : 0;
		// The -1 means the message is not the library's, as opposed to EOPNOTSUPP, which refuses
		// one that is. Ownership is therefore settled before the operation is checked.
		if (!devrt_ifd_interesting(r.name, r.namelen))
			return -1;
		if (op != RTM_ADD && op != RTM_CHANGE && op != RTM_DELETE)
			return EOPNOTSUPP;
		copy_hdr(m->hdr, op, &r.hdr);
		r.ifd_index = m->devidx;
		r.flags = m->flags;
		// Declared outside the block below because the message keeps a pointer to it until the
		// handler returns.
		struct devrt_ifmedia md = {};
		// Only the first media record is read; without one, the media pointer stays null.
		if (const ifmedia_rec *mr = m->media.count != 0 ? m->media.ptr.get() : nullptr) {
			md.local_dev = mr->m14;
			md.global_id = mr->fpc_slot;
			md.port_mask = mr->m12;
			r.media = &md;
		}
		return devrt_ifd_rtsock_msg(&r);
	}
	if (type == RTS_TYPE_IFL) {
		auto *m = static_cast<const ifl_msg_rec *>(member);
		const char *dev = reinterpret_cast<const char *>(m->devname.ptr.get());
		uint32_t devlen = dev != nullptr ? m->devname.len : 0;
		// A unit named by index alone is the library's when only the
		// library knows that device.
		bool ours = devlen != 0 ? devrt_ifd_interesting(dev, devlen) != 0 :
		    devrt_ifd_lookup(m->devidx) != nullptr && ifd_get_by_index(m->devidx) == nullptr;
		if (!ours)
			return -1;
		if (op != RTM_ADD && op != RTM_CHANGE && op != RTM_DELETE)
			return EOPNOTSUPP;
		struct devrt_ifl_msg r = {};
		copy_hdr(m->hdr, op, &r.hdr);
		// A unit may name its device instead of giving its index.
		r.ifd_index = m->devidx;
		// The name is consulted only when the index is 0. If no ifd has that name, the index stays
		// 0 and goes to the handler that way.
		if (r.ifd_index == 0 && devlen != 0)
			if (struct devrt_ifd *ifd = devrt_ifd_by_name(dev, devlen))
				r.ifd_index = devrt_ifd_index(ifd);
		r.ifl_index = m->ifl_index.index;
		return devrt_ifl_rtsock_msg(&r);
	}
	return -1;
}

// Generic-configuration blobs: the library reads the stacking ones.
int devrt_kernel_gencfg_msg(const gencfg_msg_rec *m)
{
	uint8_t op = m->hdr.op;
	if (op < RTM_ADD || op > RTM_DELETE)
		return EOPNOTSUPP;
	struct devrt_gencfg_msg r = {};
	copy_hdr(m->hdr, op, &r.hdr);
	r.major_type = m->gm_major;
	r.minor_type = m->gm_minor;
	r.key = m->gm_key.ptr.get();
	r.key_len = r.key != nullptr ? m->gm_key.len : 0;
	return devrt_gencfg_rtsock_msg(&r);
}

namespace {

// A failed start-up is logged; the module loads either way.
int devrt_kernel_modevent(struct module *, int event, void *)
{
	// Unloading is accepted, but nothing is stopped or unregistered.
	if (event == MOD_UNLOAD)
		return 0;
	if (event != MOD_LOAD)
		return EOPNOTSUPP;
	uint32_t type = 0;
	int err = devrt_kernel_get_client_type(&type);
	// A routing engine without a client type still loads the module, but the library is never
	// started.
	if (err != 0) {
		log(LOG_ERR, "%s devrt_kernel_get_client_type FAILED[%d]\n", "devrt_kernel_client_init", err);
		return 0;
	}
	err = devrt_lib_init(type);
	if (err != 0)
		log(LOG_ERR, "%s devrt_lib_init FAILED[%d]\n", "devrt_kernel_client_init", err);
	return 0;
}

static moduledata_t devrt_kernel_mod = {"devrt kernel", devrt_kernel_modevent, nullptr};

void devrt_kernel_clients_init(void *)
{
	// Without a running library no client is registered, and interface messages are not diverted
	// to it.
	if (!devrt_lib_started())
		return;
	// The results of both calls are dropped, since each logs its own failures, and the hook below
	// is installed regardless.
	devrt_kernel_client_init();
	tnp_devrt_client_init();
	// The interface model has no driver for the stack's own ports: their
	// messages are the library's where they are written.
	rts_devrt_if_msg = devrt_kernel_if_msg;
}

} // namespace

// Maps the routing-engine type to client type 4 or 5. The two lists do not overlap, so their order
// does not matter: 83 gives 4 and 84 gives 5. Any other type gives 0 and EINVAL.
int devrt_kernel_get_client_type(uint32_t *type)
{
	uint32_t t = qzv_re_type;
	if (in(t, 32, 40) || in(t, 67, 70) || in(t, 72, 77) || t == 82 || t == 83 || t == 87 || in(t, 113, 123) ||
	    in(t, 129, 133) || in(t, 151, 157) || in(t, 162, 173)) {
		*type = 4;
		return 0;
	}
	if (in(t, 41, 45) || t == 80 || t == 84 || t == 85 || in(t, 90, 100) || t == 106 || t == 107 || t == 111 ||
	    t == 112 || t == 159) {
		*type = 5;
		return 0;
	}
	*type = 0;
	return EINVAL;
}

// Valid means equal to the type this machine's engine maps to, so 4 is refused on a machine that
// maps to 5.
int devrt_is_kernel_client_valid(uint32_t type)
{
	uint32_t t = 0;
	return devrt_kernel_get_client_type(&t) == 0 && t == type;
}

// Starts the common part, then the routing-socket part, and stops at the first failure. Failures
// come back as 1, not as an errno value.
int devrt_lib_init(uint32_t ctype)
{
	DEVRT_ASSERT(devrt_is_kernel_client_valid(ctype));
	if (devrt_common_init(ctype) != 0) {
		log(LOG_ERR, "devrt_lib[%d] common init FAILED\n", (int)ctype);
		return 1;
	}
	if (devrt_rtsock_init() != 0) {
		log(LOG_ERR, "devrt_lib[%d] rtsock init FAILED\n", (int)ctype);
		return 1;
	}
	return 0;
}

int devrt_lib_process(uint32_t ctype)
{
	DEVRT_ASSERT(devrt_is_kernel_client_valid(ctype));
	if (devrt_common_process() != 0) {
		log(LOG_ERR, "devrt_lib[%d] common process FAILED\n", (int)ctype);
		return 1;
	}
	return 0;
}

int devrt_kernel_client_process(void)
{
	uint32_t type = 0;
	// The type is worked out again on each call rather than remembered, so this does not depend on
	// what the module load stored.
	int err = devrt_kernel_get_client_type(&type);
	if (err != 0) {
		log(LOG_ERR, "%s devrt_kernel_get_client_type FAILED[%d]\n", "devrt_kernel_client_process", err);
		return err;
	}
	err = devrt_lib_process(type);
	if (err != 0)
		log(LOG_ERR, "%s devrt_lib_process FAILED[%d]\n", "devrt_kernel_client_process", err);
	return err;
}

// Registers three callbacks under one client id. Failing to get the id or to register for member
// changes ends it at once, without undoing what was already done.
int devrt_kernel_client_init(void)
{
	uint32_t cid;
	int err = devrt_client_id_alloc(&cid);
	if (err != 0) {
		log(LOG_ERR, "%s devrt_client_id_alloc FAILED[%d]\n", "devrt_client_init", err);
		return err;
	}
	err = devrt_member_change_register(cid, devrt_kernel_member_info_change_process, nullptr);
	if (err != 0) {
		log(LOG_ERR, "%s devrt member info register FAILED[%d]\n", "devrt_client_init", err);
		return err;
	}
	// A failure here is only logged. The master registration still follows, and the return value
	// then reports that one alone.
	if (int e = devrt_backup_change_register(cid, devrt_kernel_backup_change_process, nullptr); e != 0)
		log(LOG_ERR, "%s devrt backup change register  FAILED[%d]\n", "devrt_client_init", e);
	err = devrt_master_change_register(cid, devrt_kernel_master_change_process, nullptr);
	if (err != 0)
		log(LOG_ERR, "%s devrt master change register  FAILED[%d]\n", "devrt_client_init", err);
	return err;
}

int tnp_devrt_client_init(void)
{
	// A product without this client returns 0, the same as a successful registration.
	if (!tnp_client_product(qzv_product_type))
		return 0;
	uint32_t cid;
	int err = devrt_client_id_alloc(&cid);
	if (err != 0) {
		log(LOG_ERR, "%s devrt_client_id_alloc FAILED[%d]\n", "tnp_devrt_client_init", err);
		return err;
	}
	err = devrt_member_change_register(cid, tnp_devrt_member_info_change_process, nullptr);
	if (err != 0) {
		log(LOG_ERR, "%s devrt member info register FAILED[%d]\n", "tnp_devrt_client_init", err);
		return err;
	}
	// The transport gets its member source only after the change callback is registered, so a
	// failure above leaves it without one.
	tnp_devrt_register(&devrt_tnp_source);
	return 0;
}

// A null name is passed on with length 0.
int devrt_ifd_interesting(const char *name) { return devrt_ifd_interesting(name, name != nullptr ? strlen(name) : 0); }

DECLARE_MODULE(devrt_kernel, devrt_kernel_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
// This stage runs after SI_SUB_DRIVERS, when the module event above has already had its chance to
// start the library.
SYSINIT(devrt_kernel_clients, SI_SUB_KTHREAD_IDLE, SI_ORDER_MIDDLE, devrt_kernel_clients_init, nullptr);
