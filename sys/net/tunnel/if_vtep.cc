// VXLAN tunnel-endpoint devices ("vtep") and Ethernet-segment devices
// ("esi"): one unit per remote endpoint, keyed by (logical router, layer-2
// table, remote address) in the endpoint device's tree so that no two
// units share a key; a deleted unit's key stays taken until every
// routing-socket client has read the delete.
#include "schema/fc_fabric.h"
#include "schema/ifl.h"
#include "schema/info.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/tree/patricia.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/sys/socket.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/module.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Serves two device kinds, registered under the names vtep and esi, through one device
// configuration, and keeps the units on them. The endpoint device is remembered in vtep_device and
// owns the key tree, so it has to exist before a unit can be added. unit_add attaches a unit and
// then claims its key; lookup, walk and the sysctl dump go through that tree, and deletion swaps
// the unit's node for a placeholder without a unit. Output and the engines' share of the work go
// through two hook tables.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_IFSTATE);

namespace {

constexpr uint16_t VTEP_PORTTYPE = IF_PORTTYPE_VTEP, VTEP_PORTTYPE_LITE = 204;
constexpr uint32_t VTEP_NAME_MAX = 60;
// The replica's mask holds every bit of the other one and adds 0x00601009, so a replica takes over
// bits that a master ignores in a request.
constexpr uint32_t VTEP_FLAGS = 0xf99fadd6, VTEP_FLAGS_REP = 0xf9ffbddf;
constexpr uint8_t IFL_LT_VTEP = 64, VTEP_ENCAPS = 14;
constexpr uint32_t INFO_VTEP_OPTIONS = 0x180;
// A unit's Ethernet segment and its designated-forwarder role.
constexpr uint32_t ITEM_ESI = 389, ITEM_ESI_DF = 390;

struct vtep_ifd {
	struct ifd_t ifd;
	struct patroot keys;   // the units of every endpoint device, by key
};

struct vtep_unit {
	struct ifl_t ifl;
	struct vtep_key_node k;
	struct if_vtep_options_rec opts;
	struct mnh_head mnh;
	uint8_t lladdr[76];
};

// A deleted unit's key, held with no unit until its delete is read.
struct vtep_delay {
	struct vtep_key_node k;
	// Index and generation together tell whether the device is still the same when the wait ends;
	// the index alone could by then belong to a new one.
	uint16_t ifd_index;
	uint32_t ifd_gen;
};

// Set only after ifd_attach has succeeded and cleared before the device's memory is freed. Null
// means there is no endpoint device: adding a unit then gives ENXIO, lookups find nothing and
// vtep_ifl_walk returns 0.
struct vtep_ifd *vtep_device;
struct ifd_add_entry vtep_ifd_add, esi_ifd_add;
int vtep_kern_log;
int dump_vtep;

} // namespace

bool vtep_log_enabled(void) { return vtep_kern_log != 0; }

namespace {
// The output function until an engine installs its own. It must consume the mbuf, since
// vtep_output does not touch it again, and its presence spares vtep_output a null test.
int vtep_no_engine(struct ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return ENETDOWN;
}
} // namespace

struct vtep_out_ops vtep_out_hooks = { vtep_no_engine, vtep_no_engine };
// Starts with its members null, so each call through it tests the hook first. devinfo and stat are
// copied into a device when it is made; setting them later does not reach that device.
struct vtep_pfe_ops vtep_pfe_hooks;

int vtep_iflinput(struct ifl_t *ifl, struct mbuf *m) { return ether_input_internal(ifl, m); }

namespace {
int vtep_output(struct ifd_t *ifd, struct mbuf *m) { return vtep_out_hooks.output(ifd, m); }
} // namespace

namespace {

PATNODE_TO_STRUCT(vtep_of_node, struct vtep_key_node, node)

uint32_t flag_mask() { return tun_is_replica() ? VTEP_FLAGS_REP : VTEP_FLAGS; }

struct vtep_unit *unit_of(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_VTEP ? reinterpret_cast<struct vtep_unit *>(ifl) : nullptr;
}

// Packs 7 bytes without padding: the logical router at 0, the table index at 1 and the address at
// 3, the last two in host order and copied with memcpy since those offsets are unaligned. Only the
// low 16 bits of l2_rtt enter the key, so 0x10005 would match 5. dump_vtep_key_data and
// device_delete read the same offsets and must change with it.
void vtep_key(uint8_t *key, uint8_t lrid, uint32_t l2_rtt, uint32_t ip)
{
	const uint16_t l2 = (uint16_t)l2_rtt;
	key[0] = lrid;
	memcpy(key + 1, &l2, 2);
	memcpy(key + 3, &ip, 4);
}

void dump_vtep_key_data(struct ifl_t *ifl, int level)
{
	struct vtep_unit *u = unit_of(ifl);
	if (u == nullptr)
		return;
	uint16_t l2;
	uint32_t ip;
	memcpy(&l2, u->k.key + 1, 2);
	memcpy(&ip, u->k.key + 3, 4);
	log(level, "\n Key:VTEP IP =%#x ,lrid=%d l2 RTT index=%d\n", ip, (int)u->k.key[0], (int)l2);
	log(level, "lrid=%d VTEP IP =%#x,l2 RTT index=%d\n", (int)ifl->ifl_lrid, u->opts.vtep_ip, (int)u->opts.vtep_l2_rtt);
	log(level, "IFL idx: %d", (int)ifl->ifl_index);
	log(level, " (%s.%u)\n", ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
	log(level, "\n");
}

// Frees the placeholder in every case, but takes it out of the tree only if the device found by
// index has the recorded generation, is still the endpoint device, and the node is still linked.
void vtep_delay_unref_op_done(void *arg)
{
	auto *d = static_cast<struct vtep_delay *>(arg);
	// a device deleted meanwhile took its tree's placeholders with it
	struct ifd_t *ifd = ifd_get_by_index(d->ifd_index);
	if (ifd != nullptr && ifd->ifd_gen == d->ifd_gen && vtep_device != nullptr && &vtep_device->ifd == ifd &&
	    patricia_node_in_tree(&d->k.node))
		patricia_delete(&vtep_device->keys, &d->k.node);
	free(d, M_IFSTATE);
}

void vtep_delay_unref(struct vtep_unit *u)
{
	if (vtep_device == nullptr)
		return;
	// The tree holds one node per key, so the unit's node has to leave before the placeholder with
	// the same 7 bytes can enter. M_ZERO leaves the placeholder's ifl null, which makes lookups
	// and walks pass over it while patricia_add still refuses the key. M_WAITOK may sleep but does
	// not return null, hence no test.
	patricia_delete(&vtep_device->keys, &u->k.node);
	auto *d = static_cast<struct vtep_delay *>(malloc(sizeof(struct vtep_delay), M_IFSTATE, M_WAITOK | M_ZERO));
	memcpy(d->k.key, u->k.key, VTEP_KEY_LEN);
	d->ifd_index = u->ifl.ifl_dev->ifd_index;
	d->ifd_gen = u->ifl.ifl_dev->ifd_gen;
	patricia_node_init_length(&d->k.node, VTEP_KEY_LEN);
	if (!patricia_add(&vtep_device->keys, &d->k.node)) {
		log(LOG_ERR, "%s: patricia_add failed.\n", "vtep_delay_unref");
		free(d, M_IFSTATE);
		return;
	}
	ifl_change(&u->ifl, 128);
	// the same wait as a label-switched unit's key: none without readers
	if (lsi_ifstate_hooks.wait_delete_read(&u->ifl, vtep_delay_unref_op_done, d) != 0)
		vtep_delay_unref_op_done(d);
}

// Returns the first record whose low 24 type bits match and whose length covers the whole
// structure; a shorter one is passed over, a longer one is accepted and its tail ignored. The
// pointer leads into the request, so unit_add copies the record.
const struct if_vtep_options_rec *options_item(const struct ifd_req *req)
{
	for (uint32_t i = 0; req != nullptr && req->items != nullptr && i < req->nitems; i++) {
		const struct if_info_item &it = req->items[i];
		if ((it.type & 0xffffff) == INFO_VTEP_OPTIONS && it.data != nullptr &&
		    it.rec_len >= sizeof(struct if_vtep_options_rec))
			return static_cast<const struct if_vtep_options_rec *>(it.data);
	}
	return nullptr;
}

// Null keeps the present address. Otherwise the old bytes are cleared first, so that a shorter
// address leaves no tail: a length byte of 8 gives 8 bytes and 68 zeros.
void copy_lladdr(struct vtep_unit *u, const uint8_t *sa)
{
	if (sa == nullptr)
		return;
	const uint32_t n = sa[0] < sizeof(u->lladdr) ? sa[0] : sizeof(u->lladdr);
	memset(u->lladdr, 0, sizeof(u->lladdr));
	memcpy(u->lladdr, sa, n);
}

bool has_item(const struct ifd_req *req, uint32_t type)
{
	for (uint32_t i = 0; i < req->nitems; i++)
		if ((req->items[i].type & 0xffffff) == type)
			return true;
	return false;
}

// What the interface download stored for the unit goes with it.
void esi_release(struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (if_req_svcs.pfe_ifl_tlv_items != nullptr)
		(void)if_req_svcs.pfe_ifl_tlv_items(ifd, ifl, nullptr, 0, ITEM_ESI, IFR_DELETE);
}

void token_release(struct ifl_t *ifl)
{
	if (hw_token_procs != nullptr && hw_token_procs->ifl_free_hw_token != nullptr)
		(void)hw_token_procs->ifl_free_hw_token(ifl, ifl->ifl_channel);
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	// the key tree is the endpoint device's: no units without it
	if (vtep_device == nullptr)
		return ENXIO;
	const struct ifl_req *lr = arg->lreq;
	auto *u = static_cast<struct vtep_unit *>(malloc(sizeof(struct vtep_unit), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr) {
		if (vtep_kern_log)
			log(LOG_ERR, "%s:%d !vtep_ifl - no mem\n", "vtep_iflconfig", 1453);
		return ENOMEM;
	}
	struct ifl_t *ifl = &u->ifl;
	ifl->ifl_subunit = lr->unit;
	ifl->ifl_index = lr->index;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_flags = lr->ifl_flags & flag_mask();
	ifl->ifl_linktype = IFL_LT_VTEP;
	ifl->ifl_encaps = VTEP_ENCAPS;
	// Byte 5 overrides the default of 14 only if the parameters reach that far and it is not zero;
	// with 5 bytes of parameters the default stands.
	if (lr->linkparams != nullptr && lr->linkparams_len >= 6 && lr->linkparams[5] != 0)
		ifl->ifl_encaps = lr->linkparams[5];
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	ifl->ifl_dev = ifd;
	if (const struct if_vtep_options_rec *o = options_item(arg->req)) {
		u->opts = *o;
		if (vtep_kern_log)
			log(LOG_DEBUG, "%s: Add %s.%u VTEP IP %#x l2 RTT %d l3 RTT %d src (%d) flags 0x%x ifl_idx (%d)\n",
			    "vtep_ifl_options_update", ifd->ifd_name, lr->unit, o->vtep_ip, (int)o->vtep_l2_rtt,
			    (int)o->vtep_l3_rtt, (int)o->vtep_src, o->vtep_flags, (int)o->vtep_ifl_idx);
	}
	// The key is built from the copied options, so this must follow them. Without an options
	// record the table and address are 0, and a second such unit in the same logical router is
	// refused with EBUSY.
	vtep_key(u->k.key, ifl->ifl_lrid, u->opts.vtep_l2_rtt, u->opts.vtep_ip);
	u->k.ifl = ifl;
	patricia_node_init_length(&u->k.node, VTEP_KEY_LEN);
	copy_lladdr(u, lr->lladdr);
	mnh_init(&u->mnh);
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		free(u, M_IFLOGICAL);
		return e > 0 ? e : ENOMEM;
	}
	// Refuses a key held by a live unit or by a placeholder alike. For a placeholder the dump
	// below prints nothing, as there is no unit behind it. The new unit is attached by now, so the
	// refusal has to detach it again.
	if (!patricia_add(&vtep_device->keys, &u->k.node)) {
		log(LOG_DEBUG, "VTEP key is still in use: lrid %d VTEP IP 0x%x L2 RTT index %d\n", (int)ifl->ifl_lrid,
		    u->opts.vtep_ip, (int)u->opts.vtep_l2_rtt);
		if (struct vtep_key_node *held = vtep_of_node(patricia_get(&vtep_device->keys, VTEP_KEY_LEN, u->k.key)))
			dump_vtep_key_data(held->ifl, LOG_DEBUG);
		else
			log(LOG_ERR, "Node not found for vtep_ip=0x%x, l2_rtt_index=%d, lr=%d", u->opts.vtep_ip,
			    (int)u->opts.vtep_l2_rtt, (int)ifl->ifl_lrid);
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(u, M_IFLOGICAL);
		return EBUSY;
	}
	// stored once the unit holds its key, so a refused add leaves nothing
	// behind; a refused segment item is logged and the unit made without it
	uint32_t bits = 0;
	(void)vtep_ifl_esi_update(ifd, ifl, IFR_ADD, arg->req, &bits);
	arg->result = ifl;
	if (hw_token_procs != nullptr && hw_token_procs->ifl_alloc_hw_token != nullptr) {
		uint32_t token = ifl->ifl_channel;
		(void)hw_token_procs->ifl_alloc_hw_token(ifl, &token);
		ifl->ifl_channel = token;
	}
	if (vtep_pfe_hooks.trace != nullptr && (vtep_pfe_hooks.trace(ifd) & 0x2) != 0)
		log(LOG_DEBUG, "Added VTEP IFL subunit %d\n", (int)ifl->ifl_subunit);
	return 0;
}

int unit_change(struct ifd_t *, struct vtep_unit *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	uint32_t bits = 0;
	const uint32_t m = flag_mask();
	if ((u->ifl.ifl_flags & m) != (lr->ifl_flags & m)) {
		// Replaces only the bits inside the mask. With VTEP_FLAGS a request for 0x3 on a unit with
		// 0 yields 0x2, since bit 0x1 is outside; with the replica's mask it yields 0x3.
		u->ifl.ifl_flags = (u->ifl.ifl_flags & ~m) | (lr->ifl_flags & m);
		bits |= 0x1;
	}
	if (lr->snmp_id != 0 && lr->snmp_id != u->ifl.ifl_snmp_id) {
		u->ifl.ifl_snmp_id = lr->snmp_id;
		bits |= 0x20;
	}
	// the options (and so the key) stay as added
	copy_lladdr(u, lr->lladdr);
	(void)vtep_ifl_esi_update(u->ifl.ifl_dev, &u->ifl, IFR_CHANGE, arg->req, &bits);
	if (bits != 0)
		ifl_change(&u->ifl, bits);
	arg->result = &u->ifl;
	return 0;
}

// A family still present stops the delete before anything is released. The key goes while the unit
// is still attached, because vtep_delay_unref reads the unit's device and calls ifl_change on the
// unit.
int unit_delete(struct vtep_unit *u)
{
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	token_release(&u->ifl);
	mnh_ifl_cleanup(&u->mnh);
	vtep_delay_unref(u);
	esi_release(u->ifl.ifl_dev, &u->ifl);
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(u, M_IFLOGICAL);
	return 0;
}

// Every unit of the endpoint device goes as its own delete takes it; a
// unit that still has families stays (its detach would leave them behind)
// and the walk answers EISCONN.
void vtep_ifl_delete(void *varg, struct ifl_t *ifl)
{
	auto *result = static_cast<int *>(varg);
	struct vtep_unit *u = unit_of(ifl);
	if (u == nullptr)
		return;
	// Keeps the first error and goes on, so one unit with families does not stop the others from
	// being deleted.
	if (int e = unit_delete(u); e != 0 && *result == 0)
		*result = e;
}

// Works on the endpoint device's units whichever device the request named, as vtep_iflconfig
// passes none on.
int unit_delete_all(void)
{
	if (vtep_device == nullptr)
		return ENXIO;
	int result = 0;
	ifl_walk(&vtep_device->ifd, vtep_ifl_delete, &result);
	return result;
}

int vtep_ifdconfig(struct ifd_t *ifd, int op, void *req) { return vtep_ifdconf(ifd, op, 0, nullptr, req, nullptr); }

int vtep_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	return vtep_ifdconf(nullptr, IFR_ADD, len, name, const_cast<struct ifd_req *>(arg->req), &arg->ifd);
}

int device_add(uint32_t namelen, const char *name, struct ifd_req *req, struct ifd_t **out)
{
	const struct ifd_attrs *a = req->attrs;
	if (a == nullptr || a->media.ifm_porttype == 0)
		return EINVAL;
	if (name == nullptr || namelen == 0) {
		log(LOG_WARNING, "%s: name not specified for VTEP interface\n", "vtep_ifdconf");
		return EINVAL;
	}
	if (namelen >= VTEP_NAME_MAX || namelen >= IFD_NAMELEN) {
		log(LOG_WARNING, "%s: interface name too long\n", "vtep_ifdconf");
		return EINVAL;
	}
	if (a->media.ifm_fpc_slot != 255) {
		log(LOG_CRIT, "%s: VTEP Add attempted with bad nic %d\n", "vtep_ifdconf", (int)a->media.ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot >= 4) {
		log(LOG_CRIT, "%s: VTEP Add attempted with bad pic %d\n", "vtep_ifdconf", (int)a->pic_slot);
		return EINVAL;
	}
	const bool endpoint = a->media.ifm_porttype == VTEP_PORTTYPE;
	// one endpoint device holds the key tree
	if (endpoint && vtep_device != nullptr)
		return EEXIST;
	auto *d = static_cast<struct vtep_ifd *>(malloc(sizeof(struct vtep_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	struct ifd_t *ifd = &d->ifd;
	ifd->ifd_media = a->media;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	memcpy(ifd->ifd_name, name, namelen);
	ifd->ifd_name[namelen] = '\0';
	ifd->ifd_index = req->index;
	ifd->ifd_snmp_id = req->snmp_id;
	ifd->ifd_flags = req->dev_flags;
	ifd->ifd_devflags = 3;
	ifd->ifd_media.ifm_speed = a->media.ifm_speed != 0 ? a->media.ifm_speed : ~0ull;
	ifd->ifd_media.ifm_mtu = 0xffffffffu;
	ifd->ifd_media.ifm_kind = 0;
	ifd->ifd_media.ifm_link = 2;
	ifd->ifd_media.ifm_mode = 91;
	ifd->ifd_ifdconfig = vtep_ifdconfig;
	ifd->ifd_devinfo = vtep_pfe_hooks.devinfo;
	ifd->ifd_statsop = vtep_pfe_hooks.stat;
	// Devices of the lite port type get no unit, family, input or output functions here.
	if (a->media.ifm_porttype != VTEP_PORTTYPE_LITE) {
		ifd->ifd_input = vtep_iflinput;
		ifd->ifd_iflconfig = vtep_iflconfig;
		ifd->ifd_iffconfig = vtep_iffconfig;
		ifd->ifd_iffpointchange = if_generic_iffpointchange;
		ifd->ifd_output = vtep_output;
		ifd->ifd_iflitems = vtep_iflinfo;
		ifd->ifd_iffinfo = vtep_iffinfo;
	}
	// Needed on each device, as device_delete walks this tree even where no unit ever used it.
	patricia_root_init(&d->keys, false, VTEP_KEY_LEN, 0);
	// The engines' half comes before ifd_attach, so a failed ifd_attach has to release it, while a
	// failed attach hook leaves only the memory to free.
	if (vtep_pfe_hooks.attach != nullptr)
		if (int e = vtep_pfe_hooks.attach(ifd)) {
			free(d, M_DEVBUF);
			return e;
		}
	if (int e = ifd_attach(ifd)) {
		if (vtep_pfe_hooks.release != nullptr)
			vtep_pfe_hooks.release(ifd);
		free(d, M_DEVBUF);
		return e;
	}
	if (endpoint)
		vtep_device = d;
	*out = ifd;
	return 0;
}

int device_change(struct ifd_t *ifd, struct ifd_req *req)
{
	if (req == nullptr)
		return EINVAL;
	// the request's bits within the mask replace the device's
	static constexpr struct tun_flag_masks masks = { 0xe688af06, 0xe68baf0f, 0xe688af06, 0xe68baf0f };
	uint32_t bits = tun_ifd_change_bits(ifd, req, &masks);
	bits |= 0x4;
	// A change without an MTU, or with 0, puts it back to the value given at creation: 9000
	// becomes 0xffffffff.
	ifd->ifd_media.ifm_mtu = req->attrs != nullptr && req->attrs->mtu != 0 ? req->attrs->mtu : 0xffffffffu;
	int e = 0;
	if (req->items != nullptr && req->nitems != 0 && vtep_pfe_hooks.ifdconfig_tlv != nullptr) {
		// An error from the items is returned only after ifd_change, so the flags and MTU already
		// applied still get announced.
		e = vtep_pfe_hooks.ifdconfig_tlv(ifd, req->items, req->nitems);
		bits |= 0x2000;
	}
	ifd_change(ifd, bits);
	return e;
}

int device_delete(struct ifd_t *ifd)
{
	auto *d = reinterpret_cast<struct vtep_ifd *>(ifd);
	// the engines' half first: a refusal leaves the device as it was
	if (vtep_pfe_hooks.ifd_delete != nullptr && ifd->ifd_pfe != nullptr) {
		// With the hook and engine state present, ifd_delete takes the place of ifd_detach; only
		// one of the two branches runs.
		if (int e = vtep_pfe_hooks.ifd_delete(ifd))
			return e;
	} else {
		ifd_detach(ifd);
	}
	// the placeholders of deleted units go with the tree; their waits
	// find the device gone
	for (struct patnode *p = patricia_find_next(&d->keys, nullptr); p != nullptr;
	     p = patricia_find_next(&d->keys, nullptr)) {
		if (vtep_kern_log) {
			const struct vtep_key_node *k = vtep_of_node(p);
			uint16_t l2;
			uint32_t ip;
			memcpy(&l2, k->key + 1, 2);
			memcpy(&ip, k->key + 3, 4);
			log(LOG_INFO, "%s: Deleting VTEP %#x lrid %d l2_rtt_index %d Lifl %p\n", "vtep_ifdconfig_delete", ip,
			    (int)k->key[0], (int)l2, (void *)k->ifl);
		}
		// Unlinks the node without freeing it: a placeholder's memory belongs to its pending wait,
		// which frees it. The walk restarts from the beginning each time because the current node
		// has just left the tree.
		patricia_delete(&d->keys, p);
	}
	if (vtep_device == d)
		vtep_device = nullptr;
	free(d, M_DEVBUF);
	return 0;
}

int vtep_initialize(void)
{
	tun_ifd_add_register(&vtep_ifd_add, "vtep", vtep_ifd_add_req);
	return 0;
}

int if_vtep_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_vtep", event, arg); }
moduledata_t if_vtep_mod = { "if_vtep", if_vtep_modevent, reinterpret_cast<void *>(vtep_initialize) };

// Ethernet segment devices are a kind of their own, served by the same
// device configuration.
int esi_initialize(void)
{
	// Both names lead to the same add function; it is the port type in the request, not the name,
	// that makes a device the endpoint device.
	tun_ifd_add_register(&esi_ifd_add, "esi", vtep_ifd_add_req);
	return 0;
}

int if_esi_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_esi", event, arg); }
moduledata_t if_esi_mod = { "if_esi", if_esi_modevent, reinterpret_cast<void *>(esi_initialize) };

// Reading returns before the dump; writing a value starts it, with 0 for all units and any other
// value for the units at that address. The value is signed, so a vtep_ip of 0xc0a80001 is selected
// by writing -1062731775. Placeholders count as entries for the empty test but print nothing.
int sysctl_dump_vtep(SYSCTL_HANDLER_ARGS)
{
	int e = sysctl_handle_int(oidp, &dump_vtep, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	printf("In %s: input vtep_ip=%d\n", "if_dump_vtep", dump_vtep);
	if (vtep_device == nullptr) {
		printf("vtep_ifd absent\n");
		return 0;
	}
	if (patricia_isempty(&vtep_device->keys)) {
		printf("Empty pattree\n");
		return 0;
	}
	int n = 1;
	for (struct patnode *p = patricia_find_next(&vtep_device->keys, nullptr); p != nullptr;
	     p = patricia_find_next(&vtep_device->keys, p)) {
		struct vtep_unit *u = unit_of(vtep_of_node(p)->ifl);
		if (u != nullptr && (dump_vtep == 0 || u->opts.vtep_ip == (uint32_t)dump_vtep)) {
			printf("Entry %d:\n", n++);
			dump_vtep_key_data(&u->ifl, LOG_DEBUG);
		}
	}
	return 0;
}

} // namespace

DECLARE_MODULE(if_vtep, if_vtep_mod, 0x7000000, 0xfffffff);
DECLARE_MODULE(if_esi, if_esi_mod, 0x7000000, 0xfffffff);

SYSCTL_DECL(_debug);
SYSCTL_INT(_debug, OID_AUTO, vtep_log, CTLFLAG_RW, &vtep_kern_log, 0, "Flag to control debugging for VTEP");
SYSCTL_PROC(_debug, OID_AUTO, dump_vtep, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_dump_vtep, "I", "");

struct ifd_t *get_vtep_ifd(void) { return vtep_device != nullptr ? &vtep_device->ifd : nullptr; }

const struct if_vtep_options_rec *vtep_ifl_options(struct ifl_t *ifl)
{
	struct vtep_unit *u = unit_of(ifl);
	return u != nullptr ? &u->opts : nullptr;
}

// Stops at the first nonzero result and returns it. The next step starts from the current node, so
// fn must not delete the unit it is given.
int vtep_ifl_walk(int (*fn)(struct ifl_t *, void *), void *arg)
{
	if (vtep_device == nullptr)
		return 0;
	for (struct patnode *p = patricia_find_next(&vtep_device->keys, nullptr); p != nullptr;
	     p = patricia_find_next(&vtep_device->keys, p))
		if (struct ifl_t *ifl = vtep_of_node(p)->ifl)
			if (int r = fn(ifl, arg))
				return r;
	return 0;
}

// Null can also mean that the key is held by a placeholder, so it does not promise that an add
// with the same key will succeed.
struct ifl_t *vtep_ifl_lookup(uint8_t lrid, uint32_t l2_rtt, uint32_t ip)
{
	if (vtep_device == nullptr)
		return nullptr;
	uint8_t key[VTEP_KEY_LEN];
	vtep_key(key, lrid, l2_rtt, ip);
	struct vtep_key_node *n = vtep_of_node(patricia_get(&vtep_device->keys, VTEP_KEY_LEN, key));
	return n != nullptr ? n->ifl : nullptr;
}

int vtep_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	switch (op) {
	// The caller's pointer is cleared before device_add starts, so an add that fails there leaves
	// it null.
	case IFR_ADD:
		// an add names no device yet
		return ifd == nullptr && req != nullptr && out != nullptr ? (*out = nullptr, device_add(namelen, name, req, out))
									    : EINVAL;
	case IFR_CHANGE:
		return ifd != nullptr ? device_change(ifd, req) : EINVAL;
	case IFR_DELETE:
		return ifd != nullptr ? device_delete(ifd) : EINVAL;
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int vtep_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	switch (op) {
	case IFR_ADD:
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return unit_add(ifd, arg);
	case IFR_CHANGE:
		if (unit_of(ifl) == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return unit_change(ifd, unit_of(ifl), arg);
	case IFR_DELETE:
		return unit_of(ifl) != nullptr ? unit_delete(unit_of(ifl)) : EINVAL;
	case IFR_DELETE_ALL:
		return unit_delete_all();
	default:
		return EOPNOTSUPP;
	}
}

int vtep_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	// endpoint units bridge only
	if (af != AF_VPLS)
		return EPFNOSUPPORT;
	return ether_iffconfig(ifd, iff, op, varg);
}

// Passes the segment items to the service that stores them. Without either item it returns 0 and
// leaves bits alone. Otherwise 0x10 is set before the work starts and stays set on failure, so
// unit_change still calls ifl_change; unit_add ignores both bits and result.
int vtep_ifl_esi_update(struct ifd_t *ifd, struct ifl_t *ifl, int op, const struct ifd_req *req, uint32_t *bits)
{
	if (ifd == nullptr || ifl == nullptr || req == nullptr) {
		log(LOG_ERR, "%s: Invalid Params: either ifd/ifl/reqinfo is invalid for (rtm op = %d)\n",
		    "vtep_ifl_esi_update", op);
		return EINVAL;
	}
	// The routing socket always hangs a list on its requests (empty when
	// the message carries no items).
	if (req->items == nullptr) {
		log(LOG_ERR, "%s: IFL %s.%u message is empty (rtm op = %d)\n", "vtep_ifl_esi_update", ifd->ifd_name,
		    (unsigned)ifl->ifl_subunit, op);
		return EINVAL;
	}
	const bool esi = has_item(req, ITEM_ESI), df = has_item(req, ITEM_ESI_DF);
	if (!esi && !df)
		return 0;
	*bits |= 0x10;
	if ((op != IFR_ADD && op != IFR_CHANGE) || if_req_svcs.pfe_ifl_tlv_items == nullptr)
		return 0;
	// the segment first, then its designated-forwarder record
	static const struct {
		uint32_t type;
		const char *what;
	} kinds[] = { { ITEM_ESI, "ESI info" }, { ITEM_ESI_DF, "ESI DF info" } };
	for (const auto &k : kinds) {
		if (!(k.type == ITEM_ESI ? esi : df))
			continue;
		int e = if_req_svcs.pfe_ifl_tlv_items(ifd, ifl, req->items, req->nitems, k.type, op);
		if (e != 0) {
			log(LOG_ERR, "%s: IFL %s.%u %s TLV (rtm op = %d) err:%d\n", "vtep_ifl_esi_update", ifd->ifd_name,
			    (unsigned)ifl->ifl_subunit, k.what, op, e);
			return e;
		}
	}
	return 0;
}

int vtep_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	struct vtep_unit *u = unit_of(ifl);
	if (op == IFR_DELETE || u == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, INFO_VTEP_OPTIONS);
	if (it == nullptr)
		return ENOMEM;
	it->u.if_vtep_options = u->opts;
	if (if_req_svcs.pfe_ifl_tlv_find == nullptr)
		return 0;
	// the designated-forwarder record only beside the segment's own
	const uint8_t *t = if_req_svcs.pfe_ifl_tlv_find(ifl, ITEM_ESI);
	// The 16-bit little-endian length at offset 2 includes the 4 bytes in front of the payload, so
	// a record of n bytes needs at least n + 4. A shorter or absent one ends the reply here with
	// success.
	if (t == nullptr || le16dec(t + 2) < 4 + sizeof(struct if_ifl_esi_info_rec))
		return 0;
	if ((it = b->add(b->ctx, ITEM_ESI)) == nullptr)
		return ENOMEM;
	memcpy(&it->u.if_ifl_esi_info, t + 4, sizeof(struct if_ifl_esi_info_rec));
	t = if_req_svcs.pfe_ifl_tlv_find(ifl, ITEM_ESI_DF);
	if (t == nullptr || le16dec(t + 2) < 4 + sizeof(struct if_ifl_esi_df_info_rec))
		return 0;
	if ((it = b->add(b->ctx, ITEM_ESI_DF)) == nullptr)
		return ENOMEM;
	memcpy(&it->u.if_ifl_esi_df_info, t + 4, sizeof(struct if_ifl_esi_df_info_rec));
	return 0;
}

int vtep_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IFR_DELETE || iff == nullptr || iff->iff_af != AF_VPLS)
		return 0;
	return ether_iffinfo(op, iff, b);
}
