// Interface objects: linking, numbering, lookup, walks, attach and detach
// of devices, units, families, addresses and circuits, and the change calls
// by which every subsystem announces an interface change.
#include "sys/net/if/if.h"
#include "sys/net/dfw_apply.h"
#include "sys/net/if/if_startup.h"

#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/sys/avlt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// M_IFSTAT is defined beside the AVL trees (sys/sys/avlt.h).
MALLOC_DEFINE(M_IFFAMILY, "iffamily", "interface family extensions");

// Devices are found by a 16-bit index. iftable[0] finds units by their 32-bit index, and
// iftable[af] finds a unit's family of that number, keyed by the same unit index.
struct itable16 *ifdevtable;
struct itable32 *iftable[IF_AF_MAX + 1];
struct itable32 *ifd_snmp_table;
struct itable32 *ifl_snmp_table;

int ifd_count, ifl_count;
// Counting starts at 1 because 0 means "not numbered yet" in gen_assign. Private objects count
// separately, so they leave no gaps in the public numbers.
uint32_t ifd_generation = 1, ifl_generation = 1, iff_generation = 1, ifa_generation = 1;
uint32_t ifd_priv_generation = 1, ifl_priv_generation = 1, iff_priv_generation = 1,
    ifa_priv_generation = 1;

namespace {

// ifd_root holds each attached device, children included, by name. The other two hold registered
// device-type names and prefixes of interfaces that may go unconsumed.
struct patroot ifd_root;
struct patroot ifd_addroot;
struct patroot unconsumed_if_prefix_addroot;
bool roots_ready;

// A device sits in two trees through two different nodes: use ifd_of_node for ifd_root and
// ifd_of_child for a parent's child tree. Callers count on a null node giving a null object.
PATNODE_TO_STRUCT(ifd_of_node, struct ifd_t, ifd_node)
PATNODE_TO_STRUCT(ifd_of_child, struct ifd_t, ifd_child_node)
PATNODE_TO_STRUCT(ifl_of_node, struct ifl_t, ifl_node)
PATNODE_TO_STRUCT(ifvc_of_node, struct ifvc_t, ifvc_node)
PATNODE_TO_STRUCT(addent_of_node, struct ifd_add_entry, node)

void roots_init()
{
	// Several entry points call this, as any may be the first; a second initialization would drop
	// all that is registered.
	if (roots_ready)
		return;
	patricia_root_init(&ifd_root, true, IFD_NAMELEN, 0);
	patricia_root_init(&ifd_addroot, false, IFD_NAMELEN, 0);
	patricia_root_init(&unconsumed_if_prefix_addroot, false, IFD_NAMELEN, 0);
	roots_ready = true;
}

uint16_t name_keylen(const char *name)
{
	// The NUL belongs to the key, so that no name is a prefix of another: "ge0" has a key of 4
	// bytes and differs from "ge01" within them. A name filling all IFD_NAMELEN bytes has no NUL.
	uint32_t n = strnlen(name, IFD_NAMELEN);
	return (uint16_t)(n < IFD_NAMELEN ? n + 1 : IFD_NAMELEN);
}

// A search key for a name of len characters: NUL-terminated below 60.
uint16_t name_key(const char *name, uint32_t len, uint8_t *key)
{
	// len must not exceed IFD_NAMELEN. A buffer of just that size is enough, since no NUL is
	// written at full length.
	memcpy(key, name, len);
	if (len < IFD_NAMELEN) {
		key[len] = 0;
		return (uint16_t)(len + 1);
	}
	return (uint16_t)IFD_NAMELEN;
}

bool is_rep() { return if_platform()->is_rep != 0; }

bool gen_debug() { return (if_platform()->kernel_debug & 0x4) != 0; }

// The generation the master sent for this object, or the fallback.
int repl_gen(uint8_t type, uint32_t *gen)
{
	int r = if_rts_hooks.repl_gen(type, gen);
	// A carried 0 counts as bad, since 0 stands for an unnumbered object.
	if (r == IF_REPL_OK && *gen == 0)
		r = IF_REPL_BAD;
	return r;
}

// The generation the master sent for an object of message type 5 device,
// 6 unit or 7 family; 128 when there is none (logged under debug flag 0x4).
uint32_t check_gen_num(uint8_t type, const char *fn, const char *missing, const char *bad, int a,
    int b)
{
	uint32_t gen = 0;
	int r = repl_gen(type, &gen);
	if (r == IF_REPL_OK)
		return gen;
	// The missing or bad number is reported only under the debug flag; either way the caller goes
	// on with the fallback. Both formats get a and b, and one with a single number ignores b.
	if (gen_debug())
		log(LOG_ERR, r == IF_REPL_NONE ? missing : bad, fn, a, b);
	return IF_GEN_FALLBACK;
}

// Public objects on a mirroring engine take the master's number; a
// private one its own private counter; a master numbers a new object once.
void gen_assign(uint32_t *gen, bool priv, uint32_t carried, uint32_t *pub, uint32_t *privc)
{
	// Private wins over the replica rule, so private objects are numbered locally on either side.
	// On a replica the public counter moves past what was carried: with the counter at 5 and a
	// carried 7, the object gets 7 and the counter becomes 8. On a master a nonzero number is
	// kept.
	if (priv) {
		*gen = (*privc)++;
	} else if (is_rep()) {
		*gen = carried;
		if (*pub <= carried)
			*pub = carried + 1;
	} else if (*gen == 0) {
		*gen = (*pub)++;
	}
}

void if_uptime_now(struct if_time *t) { if_uptime(t); }

int platform_ifd_hook(struct ifd_t *ifd, int op)
{
	// The hooks here are optional, and a missing one counts as success. Callers pass op 1 when
	// attaching and 3 when detaching or undoing an attach.
	auto h = if_platform()->ifd_hook;
	return h ? h(ifd, op) : 0;
}

int platform_ifd_vector_hook(struct ifd_t *ifd, int op)
{
	auto h = if_platform()->ifd_vector_hook;
	return h ? h(ifd, op) : 0;
}

int platform_ifl_hook(struct ifd_t *ifd, struct ifl_t *ifl, int op)
{
	auto h = if_platform()->ifl_hook;
	return h ? h(ifd, ifl, op) : 0;
}

bool name_begins(const char *name, const char *prefix)
{
	return strncmp(name, prefix, strlen(prefix)) == 0;
}

bool in_list(uint32_t v, const uint32_t *list, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		if (list[i] == v)
			return true;
	return false;
}

void record_unconsumed(int kind, const char *name, const uint32_t *unit, const uint8_t *af,
    void *ifstate)
{
	// Recorded on a master only, and only where the platform tracks it. The callers use kind 0 for
	// a device, 1 for a unit and 2 for a family; unit and af are null where they do not apply.
	if (!is_rep() && if_platform()->track_unconsumed)
		if_rts_hooks.unconsumed_obj_add(kind, name, unit, af, ifstate);
}

} // namespace

void if_uptime(struct if_time *t)
{
	struct timeval tv;
	// Time since boot, not the time of day, so setting the clock does not shift the change times
	// kept with it.
	getmicrouptime(&tv);
	t->sec = (int32_t)tv.tv_sec;
	t->usec = (int32_t)tv.tv_usec;
}

// ---- Device scope ----

int ifd_check_if_private(struct ifd_t *ifd)
{
	// The tests run in order and the first match decides, so moving one can change a device's
	// scope. The result steers the index range, the generation counter and what is asked of the
	// master.
	const struct if_platform_t *pf = if_platform();
	const char *name = ifd->ifd_name;
	uint32_t p = pf->product_type;
	static const uint32_t to_rule4[] = { 96, 136, 159, 142, 143, 144, 145, 146, 147, 148 };
	static const uint32_t to_rule5[] = { 156, 157, 158, 160, 161, 168, 169 };
	static const uint32_t public_ports[] = { 29, 79, 37, 67, 68, 80, 97, 104, 106, 116, 126,
		141, 142, 160, 162, 163, 164, 184, 187, 192, 204 };
	static const char *const public_names[] = { "lo0", "dsc", "gre", "pime", "pimd", "ipip",
		"dcfabric", "tap" };
	static const char *const public_prefixes[] = { "ppe", "ppd", "lt", "ip", "gr" };

	// These names come first: they are private on every product and whatever their slot or port
	// type.
	if (name_begins(name, "bme") || name_begins(name, "vme"))
		return IF_SCOPE_PRIVATE;
	// Products in this list skip the "vcp" and "em" tests and go straight on to the general ones.
	bool rule5_only = in_list(p, to_rule5, sizeof(to_rule5) / sizeof(to_rule5[0]));
	if (!rule5_only) {
		// A "vcp" device is private or public depending on the platform's answer; without that
		// method the answer is taken as 0, hence private.
		if (!in_list(p, to_rule4, sizeof(to_rule4) / sizeof(to_rule4[0])) &&
		    name_begins(name, "vcp") &&
		    (ifd->ifd_media.ifm_fpc_slot != 255 || pf->re_type != 0)) {
			int lcc = pf->re_protocol_lcc ? pf->re_protocol_lcc() : 0;
			return lcc == 0 ? IF_SCOPE_PRIVATE : IF_SCOPE_PUBLIC;
		}
		if (p == 170 && name_begins(name, "em"))
			return IF_SCOPE_PUBLIC;
	}
	// "net.is_all_intf_public" is not served on this platform: read as 0.
	if (pf->re_type == 0 && pf->chassis_id == 0)
		return IF_SCOPE_PUBLIC;
	// Reached only when re_type or chassis_id is nonzero; with both 0 even a chassis-local device
	// has already been called public.
	if (ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL)
		return IF_SCOPE_CHASSIS_LOCAL;
	// Any slot other than 255 settles the matter as public. Only devices with 255 go on to the
	// port type and name tests.
	if (ifd->ifd_media.ifm_fpc_slot != 255)
		return IF_SCOPE_PUBLIC;
	if (in_list(ifd->ifd_media.ifm_porttype, public_ports,
		sizeof(public_ports) / sizeof(public_ports[0])) ||
	    (ifd->ifd_kflags & IFD_KF_AGGREGATE) || ifd_is_demux(ifd))
		return IF_SCOPE_PUBLIC;
	// Whole names are compared here and prefixes below: "lo0" matches but "lo1" does not, while
	// "lt" covers any name starting with it.
	for (const char *n : public_names)
		if (strncmp(name, n, IFD_NAMELEN) == 0)
			return IF_SCOPE_PUBLIC;
	for (const char *n : public_prefixes)
		if (name_begins(name, n))
			return IF_SCOPE_PUBLIC;
	// What no rule has claimed is private.
	return IF_SCOPE_PRIVATE;
}

static bool ifl_scope_private(struct ifd_t *ifd, struct ifl_t *ifl)
{
	// Without a device, on the device with index 0 or on port type 37 a unit is not private, and
	// the platform is not asked. Otherwise the platform may make it private, and failing that it
	// follows its device.
	if (ifd == nullptr || ifd->ifd_index == 0 || ifd->ifd_media.ifm_porttype == 37)
		return false;
	auto h = if_platform()->ifl_scope_private;
	if (h && h(ifl))
		return true;
	return (ifd->ifd_kflags & IFD_KF_PRIVATE) != 0;
}

bool ifl_check_if_private(struct ifl_t *ifl)
{
	return ifl_scope_private(ifl->ifl_dev, ifl);
}

// ---- Devices ----


int if_tables_init(void)
{
	roots_init();
	const struct if_platform_t *pf = if_platform();
	// Each table is made only if it is not there yet, so repeated calls are cheap, and a call
	// after a failure makes just what is still lacking.
	if (ifdevtable == nullptr && ift_init(&ifdevtable, pf->ifd_sizes) != 0)
		return ENOMEM;
	if (iftable[0] == nullptr) {
		itable_params p = { pf->ifl_sizes[0], pf->ifl_sizes[1], pf->ifl_sizes[2], 1, 0 };
		iftable[0] = itable32_create(&p);
		if (iftable[0] == nullptr)
			return ENOMEM;
	}
	return 0;
}

// The pseudo devices that attach at fixed numbers (gre 10, ipip 11, pime
// 25, pimd 26) may start after others of the same start-up order, whose
// order among themselves the start-up sort leaves open: a device numbered
// from the table never takes one of those numbers before its owner has it.
static const uint16_t ifd_fixed_index[] = { 10, 11, 25, 26 };

static int ifd_alloc_index(struct ifd_t *ifd, int kind)
{
	// Reserved numbers that the table hands out stay taken while the search goes on, or the table
	// could offer the same one again. If it gives 10, 11 and then 12, the device keeps 12, and 10
	// and 11 are released afterwards.
	uint16_t held[sizeof(ifd_fixed_index) / sizeof(ifd_fixed_index[0])];
	size_t nheld = 0;
	int err;
	for (;;) {
		err = ift_alloc(&ifdevtable, ifd, nullptr, &ifd->ifd_index, kind);
		if (err != 0)
			break;
		bool fixed = false;
		for (uint16_t f : ifd_fixed_index)
			fixed = fixed || ifd->ifd_index == f;
		// The second test keeps held[] within bounds. With all the fixed numbers held, the next
		// one cannot be fixed anyway.
		if (!fixed || nheld == sizeof(held) / sizeof(held[0]))
			break;
		held[nheld++] = ifd->ifd_index;
	}
	// Held numbers go back after a failure too, so that their owners can still attach.
	for (size_t i = 0; i < nheld; i++)
		ift_remove(ifdevtable, held[i]);
	// Clears a number left from an earlier round, which has just been released.
	if (err != 0)
		ifd->ifd_index = 0;
	return err;
}

int ifd_attach(struct ifd_t *ifd)
{
	// Attaching marks scope and state, gets the master's generation, asks the platform, takes an
	// index, links the device and only then announces it. Each failure after the first platform
	// hook undoes the hooks that had succeeded, and no failure leaves the device in a tree.
	int err = if_tables_init();
	if (err)
		return err;
	// Has to come before the generation and the index, which both depend on this flag.
	if (ifd_check_if_private(ifd) == IF_SCOPE_PRIVATE)
		ifd->ifd_kflags |= IFD_KF_PRIVATE;
	if ((ifd->ifd_flags & IF_DOWN_REASONS) || (ifd->ifd_devflags & IFD_DEVFLAGS_DOWN))
		ifd->ifd_kflags |= IFD_KF_DOWN;
	uint32_t carried = 0;
	// Only public devices have a number from the master; private and chassis-local ones do not ask
	// for it.
	bool priv = (ifd->ifd_kflags & (IFD_KF_PRIVATE | IFD_KF_CHASSIS_LOCAL)) != 0;
	if (!priv && is_rep())
		carried = check_gen_num(5, "ifd_check_gen_num",
		    "%s: No replicated generation number for ifd index %d\n",
		    "%s: Invalid replicated generation number for ifd index %d\n", ifd->ifd_index, 0);

	err = platform_ifd_hook(ifd, 1);
	if (err)
		return err;
	err = platform_ifd_vector_hook(ifd, 1);
	// The first hook has already accepted the device and must be told that it is going.
	if (err) {
		platform_ifd_hook(ifd, 3);
		return err;
	}

	if (ifd->ifd_index != 0) {
		// A preset index is refused even if its entry is merely invalid, that is, still held for a
		// client that has not consumed the delete of the former owner.
		if (ift_lookup(&ifdevtable, ifd->ifd_index) != nullptr ||
		    (ifdevtable && itable16_lookup_including_invalid(ifdevtable, &ifd->ifd_index)))
			err = EEXIST;
		else
			err = ift_insert(&ifdevtable, ifd, ifd->ifd_index);
	} else {
		int kind = (ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL) ? IF_SCOPE_CHASSIS_LOCAL
		    : (ifd->ifd_kflags & IFD_KF_PRIVATE)             ? IF_SCOPE_PRIVATE
								     : IF_SCOPE_PUBLIC;
		err = ifd_alloc_index(ifd, kind);
	}
	if (err) {
		platform_ifd_hook(ifd, 3);
		platform_ifd_vector_hook(ifd, 3);
		return err;
	}

	// Drivers may bring their own handlers; empty ones are filled in before the device can be
	// found by name.
	if (ifd->ifd_ifdpointchange == nullptr)
		ifd->ifd_ifdpointchange = if_generic_ifdpointchange;
	if (ifd->ifd_iflpointchange == nullptr)
		ifd->ifd_iflpointchange = if_generic_iflpointchange;
	if (ifd->ifd_iffpointchange == nullptr)
		ifd->ifd_iffpointchange = if_generic_iffpointchange;

	ifd_add(ifd);
	ifd_count++;
	gen_assign(&ifd->ifd_gen, (ifd->ifd_kflags & IFD_KF_PRIVATE) != 0, carried, &ifd_generation,
	    &ifd_priv_generation);

	if (rts_ifdlisteners)
		if_rts_hooks.ifdreport(IF_OP_ADD, ifd, IFD_REPORT_MASK);
	if_rts_hooks.ifd_ifstate_attach(ifd);
	ifd->ifd_pending = nullptr;
	return 0;
}

void ifd_add(struct ifd_t *ifd)
{
	roots_init();
	// The key points into the device itself, so ifd_name must not change while the device is in a
	// tree.
	ifd->ifd_node.key = reinterpret_cast<const uint8_t *>(ifd->ifd_name);
	patricia_node_init_length(&ifd->ifd_node.node, name_keylen(ifd->ifd_name));
	patricia_root_init(&ifd->ifd_ifl_root, false, 4, 0);
	if (!patricia_add(&ifd_root, &ifd->ifd_node.node))
		panic("ifd_add already added");
	// A child is in ifd_root as well as in its parent's tree, so ifd_parent must be set before the
	// device is added, and the parent has to be added first.
	if (ifd->ifd_parent) {
		ifd->ifd_child_node.key = reinterpret_cast<const uint8_t *>(ifd->ifd_name);
		patricia_node_init_length(&ifd->ifd_child_node.node, name_keylen(ifd->ifd_name));
		if (!patricia_add(&ifd->ifd_parent->ifd_child_root, &ifd->ifd_child_node.node))
			panic("%s: ifd already added", "ifd_add");
	}
	patricia_root_init(&ifd->ifd_child_root, true, IFD_NAMELEN, 0);
}

void ifd_remove(struct ifd_t *ifd)
{
	if (!patricia_delete(&ifd_root, &ifd->ifd_node.node))
		panic("ifd_remove not in tree");
	if (ifd->ifd_parent &&
	    !patricia_delete(&ifd->ifd_parent->ifd_child_root, &ifd->ifd_child_node.node))
		panic("%s: ifd not in controller uptree", "ifd_remove");
}

void ifd_detach(struct ifd_t *ifd)
{
	if_svc_hooks.bpfifddetach(ifd);
	// Units and child devices must be gone by now: they point to this device, and their trees are
	// rooted in it.
	if (!patricia_isempty(&ifd->ifd_ifl_root))
		panic("ifd_detach still configured");
	if (!patricia_isempty(&ifd->ifd_child_root))
		panic("ifd_detach controller downtree still configured");
	if (rts_ifdlisteners)
		if_rts_hooks.ifdreport(IF_OP_DELETE, ifd, IFD_REPORT_MASK);
	// Needs the index, which is cleared further down.
	if_svc_hooks.cos_ifd_clean(ifd->ifd_index);
	platform_ifd_hook(ifd, 3);
	platform_ifd_vector_hook(ifd, 3);
	dfw_free_apply_info(&ifd->ifd_dfw_info);
	if (is_unconsumed_if(ifd->ifd_name, strnlen(ifd->ifd_name, IFD_NAMELEN)))
		record_unconsumed(0, ifd->ifd_name, nullptr, nullptr, ifd->ifd_ifstate);
	// The index stays taken (invalid) until the ifstate chain lets it go;
	// with no ifstate layer registered nothing holds it, so it goes now.
	// Invalidated before the hook: a record no client holds is freed inside
	// it, and its free removes the entry.
	if (ifd->ifd_index != 0) {
		if (if_rts_hooks.ifd_held)
			ift_invalidate(ifdevtable, ifd->ifd_index);
		else
			ift_remove(ifdevtable, ifd->ifd_index);
	}
	if_rts_hooks.ifd_ifstate_detach(ifd);
	ifd->ifd_index = 0;
	ifd_remove(ifd);
	ifd_count--;
}

// A deleted device's or unit's index that the ifstate chain still holds
// for a client that has not consumed the delete: taken, with no object.
bool ifd_index_held(uint16_t index)
{
	// The plain lookup passes over invalid entries and the other one finds them, so the two
	// together single out an index that is taken but has no object.
	return index != 0 && ifdevtable != nullptr && itable16_lookup(ifdevtable, &index) == nullptr &&
	    itable16_lookup_including_invalid(ifdevtable, &index) != nullptr;
}

bool ifl_index_held(uint32_t index)
{
	if (index == null_ifl_idx || ifl_idx_mgr == nullptr)
		return false;
	return itable32_lookup(ifl_idx_mgr->ifl_store, &index) == nullptr &&
	    itable32_lookup_including_invalid(ifl_idx_mgr->ifl_store, &index) != nullptr;
}

void ifd_change(struct ifd_t *ifd, uint32_t what)
{
	if (what & 0x2) {
		// Down means that any down reason is set in either the interface flags or the driver's
		// flags, the same test as in ifd_attach.
		bool down = (ifd->ifd_flags & IF_DOWN_REASONS) || (ifd->ifd_devflags & IFD_DEVFLAGS_DOWN);
		if (down != ((ifd->ifd_kflags & IFD_KF_DOWN) != 0)) {
			// Counts both directions: going down and coming back up adds 2. A change that leaves
			// the state as it was adds nothing.
			ifd->ifd_flap_count++;
			if (down)
				ifd->ifd_kflags |= IFD_KF_DOWN;
			else
				ifd->ifd_kflags &= (uint8_t)~IFD_KF_DOWN;
			for (struct ifl_t *l = ifl_findnext(ifd, nullptr); l; l = ifl_findnext(ifd, l))
				ifl_account_change(what, l);
		}
	}
	// The time is renewed even for an empty mask, which ends the call without an announcement.
	if_uptime_now(&ifd->ifd_change_time);
	if (what == 0)
		return;
	if (rts_ifdlisteners)
		if_rts_hooks.ifdreport(IF_OP_CHANGE, ifd, what);
	if_rts_hooks.ifd_ifstate_change(ifd, what, nullptr);
}

struct ifd_t *ifd_find(const char *name, uint32_t len)
{
	// len excludes the NUL. The match is exact, unlike the prefix search in ifd_match.
	if (name == nullptr || len == 0 || len > IFD_NAMELEN || !roots_ready)
		return nullptr;
	uint8_t key[IFD_NAMELEN + 1];
	uint16_t klen = name_key(name, len, key);
	return ifd_of_node(patricia_get(&ifd_root, klen, key));
}

struct ifd_t *ifd_get_by_index(uint16_t index)
{
	return static_cast<struct ifd_t *>(ift_lookup(&ifdevtable, index));
}

struct ifd_t *ifd_findnext(struct ifd_t *ifd)
{
	if (!roots_ready)
		return nullptr;
	// Walks the devices as a forest, each parent before its children. With A holding A1 and A2,
	// and B beside it, the order is A, A1, A2, B. Null asks for the first device.
	if (ifd == nullptr) {
		// ifd_root also holds the children, which must be skipped here; they are reached through
		// their parents.
		for (struct ifd_t *d = ifd_of_node(patricia_find_next(&ifd_root, nullptr)); d;
		     d = ifd_of_node(patricia_find_next(&ifd_root, &d->ifd_node.node)))
			if (d->ifd_parent == nullptr)
				return d;
		return nullptr;
	}
	if (!patricia_isempty(&ifd->ifd_child_root)) {
		struct ifd_t *nifd = ifd_of_child(patricia_find_next(&ifd->ifd_child_root, nullptr));
		VASSERT(nifd != NULL);
		return nifd;
	}
	// The next sibling, climbing while a level is done.
	for (struct ifd_t *d = ifd; d->ifd_parent; d = d->ifd_parent) {
		struct ifd_t *s = ifd_of_child(
		    patricia_find_next(&d->ifd_parent->ifd_child_root, &d->ifd_child_node.node));
		if (s)
			return s;
		// After the last sibling the search moves up a level. When the loop ends, ifd is the
		// top-level ancestor, from which the next tree is looked for.
		ifd = d->ifd_parent;
	}
	for (struct ifd_t *d = ifd_of_node(patricia_find_next(&ifd_root, &ifd->ifd_node.node)); d;
	     d = ifd_of_node(patricia_find_next(&ifd_root, &d->ifd_node.node)))
		if (d->ifd_parent == nullptr)
			return d;
	return nullptr;
}

struct ifd_t *ifd_getnext(const char *name, uint32_t len)
{
	// An empty name starts a walk, and this test comes before the null test, so a null name with
	// length 0 is accepted.
	if (len == 0)
		return ifd_findnext(nullptr);
	if (len > IFD_NAMELEN || name == nullptr || !roots_ready)
		return nullptr;
	struct ifd_t *ifd = ifd_find(name, len);
	if (ifd)
		return ifd_findnext(ifd);
	// A name no longer there: the next top-level device after it.
	uint8_t key[IFD_NAMELEN + 1];
	uint16_t klen = name_key(name, len, key);
	for (struct ifd_t *d = ifd_of_node(patricia_getnext(&ifd_root, klen, key, false)); d;
	     d = ifd_of_node(patricia_find_next(&ifd_root, &d->ifd_node.node)))
		if (d->ifd_parent == nullptr)
			return d;
	return nullptr;
}

void ifd_walk(void (*fn)(void *, struct ifd_t *), void *arg)
{
	struct ifd_t *next;
	for (struct ifd_t *d = ifd_findnext(nullptr); d; d = next) {
		// The successor is taken before the call, so fn may remove the device it is given. It must
		// not remove the next one.
		next = ifd_findnext(d);
		fn(arg, d);
	}
}

void ifd_ifh_walk(struct ifd_t *ifd, void (*fn)(void *, struct ifd_t *), void *arg)
{
	struct ifd_t *next;
	// Descendants follow their parent directly in the walk and have a higher level, so the first
	// device at the same level or above ends it. The given device itself is not visited.
	for (struct ifd_t *d = ifd_findnext(ifd); d && d->ifd_level > ifd->ifd_level; d = next) {
		next = ifd_findnext(d);
		fn(arg, d);
	}
}

struct ifd_t *ifd_match(const char *name, uint32_t len)
{
	if (name == nullptr || len == 0 || len > IFD_NAMELEN || !roots_ready)
		return nullptr;
	// Compares only the first len * 8 bits: "ge" uses 16 bits and finds a device whose name starts
	// with it. To go on, give ifd_match_next the device found and the same len.
	return ifd_of_node(patricia_subtree_match(&ifd_root, (uint16_t)(len * 8), name));
}

struct ifd_t *ifd_match_next(struct ifd_t *ifd, uint32_t len)
{
	if (ifd == nullptr || len == 0 || len > IFD_NAMELEN)
		return nullptr;
	return ifd_of_node(patricia_subtree_next(&ifd_root, &ifd->ifd_node.node, (uint16_t)(len * 8)));
}

// ---- Device types and unconsumed prefixes ----

void ifd_add_register(struct ifd_add_entry *entry)
{
	roots_init();
	// The last byte must be 0 so that strlen below stays inside the name. The entry itself becomes
	// part of the tree and has to live until it is unregistered.
	if (entry == nullptr || entry->name[0] == 0 || entry->name[IFD_NAMELEN - 1] != 0 ||
	    entry->add == nullptr)
		panic("ifd_add_register bad register");
	patricia_node_init_length(&entry->node, (uint16_t)(strlen(entry->name) + 1));
	if (!patricia_add(&ifd_addroot, &entry->node))
		panic("ifd_add_register already registered");
}

void ifd_add_unregister(struct ifd_add_entry *entry)
{
	roots_init();
	if (!patricia_delete(&ifd_addroot, &entry->node))
		panic("ifd_add_unregister not registered");
}

struct ifd_add_entry *ifd_add_find(uint32_t len, const char *name)
{
	if (!roots_ready || name == nullptr || len == 0 || len > IFD_NAMELEN)
		return nullptr;
	return addent_of_node(patricia_name_match(&ifd_addroot, (uint16_t)len, name));
}

// The registered type after the name (taken as 60 bytes when that long,
// else with its NUL).
struct ifd_add_entry *ifd_add_getnext(uint32_t len, const char *name)
{
	if (!roots_ready || name == nullptr)
		return nullptr;
	// Room for exactly IFD_NAMELEN bytes is enough, because the length is capped to that and no
	// NUL is added then.
	uint8_t key[IFD_NAMELEN];
	uint16_t klen = name_key(name, len < IFD_NAMELEN ? len : IFD_NAMELEN, key);
	return addent_of_node(patricia_getnext(&ifd_addroot, klen, key, false));
}

void if_unconsumed_if_add_register(struct if_unconsumed_prefix *entry)
{
	roots_init();
	if (entry == nullptr || entry->name[0] == 0 || entry->name[IFD_NAMELEN - 1] != 0)
		panic("if_unconsumed_if_prefix  bad registration");
	patricia_node_init_length(&entry->node, (uint16_t)(strlen(entry->name) + 1));
	// Registering a prefix twice is only logged, while doing so with a device type panics.
	if (!patricia_add(&unconsumed_if_prefix_addroot, &entry->node))
		log(LOG_ERR, " %s unconsumed prefix already registered\n ", entry->name);
}

bool is_unconsumed_if(const char *name, uint32_t len)
{
	if (!roots_ready || name == nullptr || len == 0)
		return false;
	if (len > IFD_NAMELEN)
		len = IFD_NAMELEN;
	return patricia_name_match(&unconsumed_if_prefix_addroot, (uint16_t)len, name) != nullptr;
}

// ---- Units ----


static void ifl_drop_local_channel(struct ifd_t *ifd, struct ifl_t *ifl)
{
	// Local channels belong to the local-unit code; a unit of the local
	// device carries none until that code is here.
	(void)ifd;
	ifl->ifl_channel = 0;
}

int ifl_attach(struct ifd_t *ifd, struct ifl_t *ifl, uint16_t pfe, uint8_t local)
{
	// A unit already tied to a device is judged by that one, otherwise by the device it is being
	// attached to. The flag must be set before the generation is looked up.
	if (ifl_scope_private(ifl->ifl_dev ? ifl->ifl_dev : ifd, ifl))
		ifl->ifl_kflags |= IFL_KF_PRIVATE;
	if (ifl->ifl_flags & IF_DOWN_REASONS)
		ifl->ifl_kflags |= IFL_KF_DOWN;
	uint32_t carried = 0;
	if (!(ifl->ifl_kflags & (IFL_KF_PRIVATE | IFL_KF_CHASSIS_LOCAL)) && is_rep())
		carried = check_gen_num(6, "ifl_check_gen_num",
		    "%s: No replicated generation number for ifl index %d\n",
		    "%s: invalid generation number for ifl index %d\n", (int)ifl->ifl_index, 0);

	int err = platform_ifl_hook(ifd, ifl, 1);
	if (err)
		return err;
	if (ifl->ifl_dev == nullptr)
		ifl->ifl_dev = ifd;

	struct ifl_idx_mgr_t *mgr = ifl_idx_mgr_get();
	if (mgr == nullptr)
		err = ENOMEM;
	else if (ifl->ifl_index != null_ifl_idx)
		err = ifl_index_insert(mgr, ifl, pfe, ifl->ifl_index, local);
	else
		err = ifl_index_alloc(mgr, ifl, pfe, &ifl->ifl_index, local);
	if (err) {
		// Only the platform hook needs undoing here, as the unit is not yet linked or counted.
		platform_ifl_hook(ifd, ifl, 3);
		return err;
	}

	ifl_add(ifd, ifl);
	ifl_count++;
	gen_assign(&ifl->ifl_gen, (ifl->ifl_kflags & IFL_KF_PRIVATE) != 0, carried, &ifl_generation,
	    &ifl_priv_generation);
	ifl->ifl_pending = nullptr;

	// The last step that can fail, with the unit already linked. The undoing below frees the index
	// while the unit still has it, then resets it and unlinks the unit.
	err = if_rts_hooks.ifl_ifstate_attach(ifd, ifl);
	if (err) {
		platform_ifl_hook(ifd, ifl, 3);
		if (ifd->ifd_index == 0)
			ifl_drop_local_channel(ifd, ifl);
		dfw_free_apply_info(&ifl->ifl_dfw_info);
		ifl_index_free(mgr, pfe, ifl->ifl_index, local);
		ifl->ifl_index = null_ifl_idx;
		ifl_remove(ifl);
		ifl_count--;
		return err;
	}
	// Listeners hear of the unit only after nothing can fail any more, so an abandoned attach is
	// not reported to them.
	if (rts_ifllisteners)
		if_rts_hooks.iflreport(IF_OP_ADD, ifl, IFL_REPORT_MASK);
	return 0;
}

void ifl_add(struct ifd_t *ifd, struct ifl_t *ifl)
{
	ifl->ifl_dev = ifd;
	// Big-endian bytes make the tree's order the numeric one: unit 1 is 00 00 00 01 and unit 256
	// is 00 00 01 00, so walks go upward by unit number.
	be32enc(ifl->ifl_node.key, ifl->ifl_subunit);
	patricia_node_init_length(&ifl->ifl_node.node, 4);
	patricia_root_init(&ifl->ifl_vc_root, false, 4, 0);
	if (!patricia_add(&ifd->ifd_ifl_root, &ifl->ifl_node.node))
		panic("ifl_add already added");
	// The reference taken here is given back in ifl_remove, so the two calls have to stay paired.
	if_svc_hooks.lr_ifl_ref(ifl, 1);
	ifl_account_add(ifl);
}

void ifl_remove(struct ifl_t *ifl)
{
	if (ifl->ifl_dev == nullptr || !patricia_delete(&ifl->ifl_dev->ifd_ifl_root, &ifl->ifl_node.node))
		panic("ifl_remove already removed");
	if_svc_hooks.lr_ifl_ref(ifl, -1);
	ifl_account_remove(ifl);
	// The null device marks the unit as unlinked, and a second removal panics on it.
	ifl->ifl_dev = nullptr;
}

void ifl_detach(struct ifl_t *ifl, uint16_t pfe, uint8_t local)
{
	if_svc_hooks.bpfifldetach(ifl);
	// All families must have been unlinked with iff_remove before this; iff_detach alone leaves
	// them in the unit's list.
	if (ifl->ifl_family)
		panic("%s() still configured", "ifl_detach");
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr)
		panic("%s(): no ifd", "ifl_detach");
	if_svc_hooks.ifl_assoc_detach(ifl);
	// Before the index is let go: a later unit may be given it.
	if_svc_hooks.cos_ifl_clean(ifl->ifl_index);
	platform_ifl_hook(ifd, ifl, 3);
	if (ifd->ifd_index == 0)
		ifl_drop_local_channel(ifd, ifl);
	if (rts_ifllisteners)
		if_rts_hooks.iflreport(IF_OP_DELETE, ifl, IFL_REPORT_MASK);
	if (is_unconsumed_if(ifd->ifd_name, strnlen(ifd->ifd_name, IFD_NAMELEN)))
		record_unconsumed(1, ifd->ifd_name, &ifl->ifl_subunit, nullptr, ifl->ifl_ifstate);
	// Read once, so that the step before the ifstate hook and the one after it agree on who gives
	// the index back.
	bool held = if_rts_hooks.ifl_held;
	// Must come before the hook below: if the record goes at once, its free returns the index, and
	// marking it invalid afterwards could hit an entry that is already gone.
	if (held && ifl->ifl_index != null_ifl_idx && ifl_idx_mgr)
		itable32_invalidate(ifl_idx_mgr->ifl_store, &ifl->ifl_index);
	if_rts_hooks.ifl_ifstate_detach(ifl, pfe, local);
	dfw_free_apply_info(&ifl->ifl_dfw_info);
	ifl_free_redundancy_state(ifl);
	if (ifl->ifl_stats_req || ifl->ifl_pfe_stats) {
		if_svc_hooks.ifl_pfestat_req_free(ifl->ifl_stats_req, ifl);
		ifl->ifl_stats_req = nullptr;
	}
	// The index stays taken (invalid) until the unit's ifstate record is
	// freed, which gives it back with ifl_index_free; with no ifstate layer
	// registered nothing holds it, so it goes now.
	if (!held && ifl->ifl_index != null_ifl_idx && ifl_idx_mgr)
		ifl_index_free(ifl_idx_mgr, pfe, ifl->ifl_index, local);
	ifl->ifl_index = null_ifl_idx;
	ifl_remove(ifl);
	ifl_count--;
}

// Units and circuits are keyed by their number as 4 big-endian bytes.
static struct patnode *num_get(struct patroot *root, uint32_t num, bool next)
{
	uint8_t key[4];
	be32enc(key, num);
	return next ? patricia_getnext(root, 4, key, false) : patricia_get(root, 4, key);
}

struct ifl_t *ifl_find(struct ifd_t *ifd, uint32_t unit)
{
	return ifd ? ifl_of_node(num_get(&ifd->ifd_ifl_root, unit, false)) : nullptr;
}

struct ifl_t *ifl_getnext(struct ifd_t *ifd, uint32_t unit)
{
	return ifd ? ifl_of_node(num_get(&ifd->ifd_ifl_root, unit, true)) : nullptr;
}

struct ifl_t *ifl_findnext(struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (ifd == nullptr)
		return nullptr;
	// A null unit asks for the lowest-numbered one.
	return ifl_of_node(patricia_find_next(&ifd->ifd_ifl_root, ifl ? &ifl->ifl_node.node : nullptr));
}

void ifl_walk(struct ifd_t *ifd, void (*fn)(void *, struct ifl_t *), void *arg)
{
	struct ifl_t *next;
	for (struct ifl_t *l = ifl_findnext(ifd, nullptr); l; l = next) {
		// Fetched ahead of the call, so that fn may detach the unit it receives.
		next = ifl_findnext(ifd, l);
		fn(arg, l);
	}
}

struct ifl_t *ifl_get_by_index(uint32_t index)
{
	return iftable[0] ? static_cast<struct ifl_t *>(itable32_lookup(iftable[0], &index)) : nullptr;
}

void ifl_change(struct ifl_t *ifl, uint32_t what)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	bool ether_called = false;
	if (what & 0x1) {
		bool down = (ifl->ifl_flags & IF_DOWN_REASONS) != 0;
		bool was = (ifl->ifl_kflags & IFL_KF_DOWN) != 0;
		// A replica leaves the down state of public units alone here, since that belongs to the
		// master; private units are handled on either side.
		if (down != was && ((ifl->ifl_kflags & IFL_KF_PRIVATE) || !is_rep())) {
			ifl->ifl_flap_count++;
			if (down)
				ifl->ifl_kflags |= IFL_KF_DOWN;
			else
				ifl->ifl_kflags &= (uint16_t)~IFL_KF_DOWN;
			struct timeval tv;
			getmicrouptime(&tv);
			// Adding boottime turns the uptime into a time of day, unlike ifl_change_time, which
			// counts from boot.
			ifl->ifl_flap_time.sec = (int32_t)(tv.tv_sec + boottime.tv_sec);
			ifl->ifl_flap_time.usec = (int32_t)tv.tv_usec;
			if (ifd && (ifd->ifd_media.ifm_type == 39 || ifd->ifd_media.ifm_type == 3)) {
				ether_iflchange(ifl, what);
				// Remembered so that a change with both bit 0 and bit 17 set does not call
				// ether_iflchange twice.
				ether_called = true;
			}
		}
	}
	if (ifd && ifd->ifd_media.ifm_porttype == 80 && (what & (1u << 17)) && !ether_called)
		ether_iflchange(ifl, what);
	if_uptime_now(&ifl->ifl_change_time);
	ifl_account_change(what, ifl);
	// Holds back one announcement: with a suppress bit on the unit or its device and either of the
	// two low flag bits set, those bits are cleared and nothing is reported. State, time and
	// accounting are already up to date, and the next change goes out unless the low bits are set
	// again.
	if (((ifl->ifl_flags & IF_SUPPRESS_BITS) || (ifd && (ifd->ifd_flags & IF_SUPPRESS_BITS))) &&
	    (ifl->ifl_flags & 0x0003)) {
		ifl->ifl_flags &= ~0x0003u;
		return;
	}
	if (what != 0) {
		if (rts_ifllisteners)
			if_rts_hooks.iflreport(IF_OP_CHANGE, ifl, what);
		if_rts_hooks.ifl_ifstate_change(ifl, what);
	}
	// A replica's unit carries the bit as the master's flags word has it.
	if ((what & 0x10) && !is_rep())
		ifl->ifl_flags |= IFL_F_CONFIG_CHANGED;
}

void ifl_kern_change(struct ifl_t *ifl, uint32_t what)
{
	// Skips the flap handling, the accounting and the suppression of ifl_change; only the time,
	// the listeners and the ifstate record are served.
	if_uptime_now(&ifl->ifl_change_time);
	if (what == 0)
		return;
	if (rts_ifllisteners)
		if_rts_hooks.ifl_kern_report(IF_OP_CHANGE, ifl, what);
	if_rts_hooks.ifl_ifstate_change(ifl, what);
}

// ---- Families ----

bool iff_ignore(uint8_t af)
{
	// For these families attach, change and detach leave out the primary check.
	switch (af) {
	case 43: case 44: case 45: case 46: case 49: case 52: case 59: case 62: case 72:
		return true;
	default:
		return false;
	}
}


int iff_attach(struct ifl_t *ifl, struct iff_t *iff)
{
	// The multicast checks can refuse the family, so they run before anything is changed.
	int err = if_svc_hooks.in_mcast_check_iff(iff, ifl);
	if (err == 0)
		err = if_svc_hooks.in6_mcast_check_iff(iff, ifl);
	if (err)
		return err;
	// The number is used as an index into iftable below. Entry 0 belongs to the units, so 0 is no
	// valid family.
	if (iff->iff_af == 0 || iff->iff_af > IF_AF_MAX)
		return EAFNOSUPPORT;
	uint32_t carried = 0;
	if (!(ifl->ifl_kflags & (IFL_KF_PRIVATE | IFL_KF_CHASSIS_LOCAL)) && is_rep())
		carried = check_gen_num(7, "iff_check_gen_num",
		    "%s: No replication generation for iff family %d ifl index %d\n",
		    "%s: invalid generation for iff family %d ifl index %d\n", iff->iff_af,
		    (int)ifl->ifl_index);
	// The key is the unit's index, so the unit must have been attached before its families.
	err = ift32_insert(&iftable[iff->iff_af], iff, ifl->ifl_index);
	if (err)
		return err;
	iff_add(ifl, iff);
	gen_assign(&iff->iff_gen, (iff->iff_kflags & IFF_KF_PRIVATE) != 0, carried, &iff_generation,
	    &iff_priv_generation);
	// Leaves exactly one of the three scope bits set, taken from the unit; private comes before
	// chassis-local.
	iff->iff_kflags &= (uint8_t)~(IFF_KF_PUBLIC | IFF_KF_PRIVATE | IFF_KF_CHASSIS_LOCAL);
	if (ifl->ifl_kflags & IFL_KF_PRIVATE)
		iff->iff_kflags |= IFF_KF_PRIVATE;
	else if (ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL)
		iff->iff_kflags |= IFF_KF_CHASSIS_LOCAL;
	else
		iff->iff_kflags |= IFF_KF_PUBLIC;
	if (!iff_ignore(iff->iff_af))
		if_svc_hooks.iff_primarycheck(iff, 1);
	if (rts_ifflisteners)
		if_rts_hooks.iffreport(IF_OP_ADD, iff);
	if_rts_hooks.iff_ifstate_attach(ifl, iff);
	return 0;
}

void iff_add(struct ifl_t *ifl, struct iff_t *iff)
{
	// The list is kept in ascending family order, which iff_find relies on to stop early. Working
	// on the link rather than the element makes insertion at the head no special case.
	struct iff_t **pp = &ifl->ifl_family;
	while (*pp && (*pp)->iff_af < iff->iff_af)
		pp = &(*pp)->iff_next;
	if (*pp && (*pp)->iff_af == iff->iff_af)
		panic("iff_add already added af");
	iff->iff_next = *pp;
	*pp = iff;
	iff->iff_ifl = ifl;
}

void iff_remove(struct iff_t *iff)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct iff_t **pp = ifl ? &ifl->ifl_family : nullptr;
	while (pp && *pp && *pp != iff)
		pp = &(*pp)->iff_next;
	if (pp == nullptr || *pp == nullptr)
		panic("iff_remove not present");
	*pp = iff->iff_next;
	// iff_ifl is left in place, so the family still knows its former unit.
	iff->iff_next = nullptr;
}

void iff_detach(struct iff_t *iff)
{
	if_svc_hooks.rnh_iff_delete_notify(iff);
	// The addresses belong to the family and must be gone first; the delete notice above goes out
	// before this test.
	if (iff->iff_addrs)
		panic("iff_detach still configured");
	if (rts_ifflisteners)
		if_rts_hooks.iffreport(IF_OP_DELETE, iff);
	if (!iff_ignore(iff->iff_af))
		if_svc_hooks.iff_primarycheck(iff, 3);
	if (iff->iff_ext) {
		free(iff->iff_ext, M_IFFAMILY);
		iff->iff_ext = nullptr;
	}
	struct ifl_t *ifl = iff->iff_ifl;
	// The entry is keyed by the unit's index, so a family has to be detached before ifl_detach
	// resets that index.
	if (ifl && iff->iff_af <= IF_AF_MAX && iftable[iff->iff_af])
		itable32_remove(iftable[iff->iff_af], &ifl->ifl_index);
	if (ifl && ifl->ifl_dev)
		record_unconsumed(2, ifl->ifl_dev->ifd_name, &ifl->ifl_subunit, &iff->iff_af,
		    iff->iff_ifstate);
	if_rts_hooks.iff_ifstate_detach(iff);
	if (iff->iff_lladdr) {
		free(iff->iff_lladdr, M_IFFAMILY);
		iff->iff_lladdr = nullptr;
	}
}

struct iff_t *iff_find(struct ifl_t *ifl, uint8_t af)
{
	// Ends at the first family with a higher number, because the list is in ascending order.
	for (struct iff_t *f = ifl ? ifl->ifl_family : nullptr; f && f->iff_af <= af; f = f->iff_next)
		if (f->iff_af == af)
			return f;
	return nullptr;
}

struct iff_t *iff_getnext(struct ifl_t *ifl, uint8_t af)
{
	// In an ascending list the first larger number is also the next one; af 0 therefore gives the
	// first family.
	for (struct iff_t *f = ifl ? ifl->ifl_family : nullptr; f; f = f->iff_next)
		if (f->iff_af > af)
			return f;
	return nullptr;
}

struct iff_t *iff_get_by_index(uint8_t af, uint32_t ifl_index)
{
	if (af == 0 || af > IF_AF_MAX || iftable[af] == nullptr)
		return nullptr;
	return static_cast<struct iff_t *>(itable32_lookup(iftable[af], &ifl_index));
}

void iff_change(struct iff_t *iff)
{
	if (!iff_ignore(iff->iff_af))
		if_svc_hooks.iff_primarycheck(iff, 2);
	if (rts_ifflisteners)
		if_rts_hooks.iffreport(IF_OP_CHANGE, iff);
	if_rts_hooks.iff_ifstate_change(iff);
}

void iff_kern_change(struct iff_t *iff)
{
	if (rts_ifflisteners)
		if_rts_hooks.iff_kern_report(IF_OP_CHANGE, iff);
	if_rts_hooks.iff_ifstate_change(iff);
}

// ---- Addresses ----

int ifa_check_gen_num(struct ifa_t *ifa, uint32_t *gen)
{
	struct iff_t *iff = ifa->ifa_iff;
	// Where no carried number applies, *gen is left untouched, so the caller must have set it
	// beforehand.
	if ((iff && (iff->iff_kflags & (IFF_KF_PRIVATE | IFF_KF_CHASSIS_LOCAL))) || !is_rep())
		return 0;
	uint8_t af = iff ? iff->iff_af : 0;
	uint32_t idx = (iff && iff->iff_ifl) ? iff->iff_ifl->ifl_index : 0;
	uint32_t v = 0;
	int r = repl_gen(8, &v);
	if (r == IF_REPL_OK) {
		*gen = v;
		return 0;
	}
	*gen = IF_GEN_FALLBACK;
	if (r == IF_REPL_NONE) {
		if (gen_debug())
			log(LOG_ERR, "%s: No generation number for family %d ifl index %d\n",
			    "ifa_check_gen_num", af, idx);
		return 2;
	}
	// Both failures set the fallback number and differ in the return value: 2 when the master sent
	// none, EINVAL when it sent a bad one.
	if (gen_debug())
		log(LOG_ERR, "%s: invalid generation for family %d ifl index %d\n", "ifa_check_gen_num",
		    af, idx);
	return EINVAL;
}

void ifa_assign_gen_num(struct ifa_t *ifa, uint32_t gen)
{
	bool priv = ifa->ifa_iff && (ifa->ifa_iff->iff_kflags & IFF_KF_PRIVATE);
	gen_assign(&ifa->ifa_gen, priv, gen, &ifa_generation, &ifa_priv_generation);
}

static bool ifa_local_unit(const struct ifa_t *ifa)
{
	return ifa->ifa_iff && ifa->ifa_iff->iff_ifl && ifa->ifa_iff->iff_ifl->ifl_index == 0;
}

void ifa_attached(struct ifa_t *ifa)
{
	// Starts at 0 because the check may leave it alone. Its result can be ignored, since a failure
	// has put the fallback number here.
	uint32_t gen = 0;
	ifa_check_gen_num(ifa, &gen);
	ifa_assign_gen_num(ifa, gen);
	if (rts_ifalisteners && !(ifa->ifa_flags & IFA_F_NOREPORT))
		if_rts_hooks.ifareport(IF_OP_ADD, ifa);
	if_rts_hooks.ifa_ifstate_attach(ifa);
}

void ifa_detaching(struct ifa_t *ifa)
{
	if (rts_ifalisteners && !(ifa->ifa_flags & IFA_F_NOREPORT))
		if_rts_hooks.ifareport(IF_OP_DELETE, ifa);
	if_rts_hooks.ifa_ifstate_detach(ifa);
}

static void ifa_report_change(struct ifa_t *ifa, uint32_t mask)
{
	// Addresses on the unit with index 0 have listeners of their own, so their changes go out
	// through ifal_change instead.
	if (ifa_local_unit(ifa)) {
		ifal_change(ifa);
		return;
	}
	if (rts_ifalisteners && !(ifa->ifa_flags & IFA_F_NOREPORT))
		if_rts_hooks.ifareport(IF_OP_CHANGE, ifa);
	if_rts_hooks.ifa_ifstate_change(ifa, mask);
}

void ifa_changed(struct ifa_t *ifa) { ifa_report_change(ifa, 2); }
// Mask 6 is the 2 of an ordinary change plus the bit 4.
void ifa_changed_secondary(struct ifa_t *ifa) { ifa_report_change(ifa, 6); }

void ifal_attached(struct ifa_t *ifa)
{
	if (rts_ifallisteners)
		if_rts_hooks.ifalreport(IF_OP_ADD, ifa);
}

void ifal_detaching(struct ifa_t *ifa)
{
	if (rts_ifallisteners)
		if_rts_hooks.ifalreport(IF_OP_DELETE, ifa);
}

void ifal_change(struct ifa_t *ifa)
{
	if (rts_ifallisteners)
		if_rts_hooks.ifalreport(IF_OP_CHANGE, ifa);
	if_rts_hooks.ifa_ifstate_change(ifa, 2);
}

// ---- Circuits ----

void ifvc_add(struct ifl_t *ifl, struct ifvc_t *ifvc, uint32_t num)
{
	ifvc->ifvc_ifl = ifl;
	ifvc->ifvc_num = num;
	// The same big-endian form that num_get builds for lookups, so circuits too are walked in
	// numeric order.
	be32enc(ifvc->ifvc_node.key, num);
	patricia_node_init_length(&ifvc->ifvc_node.node, 4);
	struct ifd_t *ifd = ifl->ifl_dev;
	if (!(ifl->ifl_flags & 0x10) && ifd && (ifd->ifd_media_opts & IFD_MEDIA_OPT_VC_STATS)) {
		// The two blocks come together or not at all. M_NOWAIT may fail, and the circuit is then
		// added without statistics, so users of ifvc_stats must expect null.
		ifvc->ifvc_stats[0] = malloc(IFVC_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO);
		ifvc->ifvc_stats[1] =
		    ifvc->ifvc_stats[0] ? malloc(IFVC_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO) : nullptr;
		if (ifvc->ifvc_stats[1] == nullptr && ifvc->ifvc_stats[0]) {
			free(ifvc->ifvc_stats[0], M_IFSTAT);
			ifvc->ifvc_stats[0] = nullptr;
		}
	}
	// The number must be new within the unit; a repeated one is fatal.
	if (!patricia_add(&ifl->ifl_vc_root, &ifvc->ifvc_node.node))
		panic("ifvc_add already added");
}

void ifvc_remove(struct ifvc_t *ifvc)
{
	struct ifl_t *ifl = ifvc->ifvc_ifl;
	if (ifl == nullptr || !patricia_delete(&ifl->ifl_vc_root, &ifvc->ifvc_node.node))
		panic("ifvc_remove already removed");
	log(LOG_DEBUG, "%s: removing ifvc=%p num=%d vcdlci=%x\n", __func__, (void *)ifvc,
	    ifvc->ifvc_num, ifvc->ifvc_vcdlci);
	// Makes a second removal panic. The statistics blocks stay with the circuit until
	// ifvc_free_stats.
	ifvc->ifvc_ifl = nullptr;
}

struct ifvc_t *ifvc_find(struct ifl_t *ifl, uint32_t num)
{
	return ifl ? ifvc_of_node(num_get(&ifl->ifl_vc_root, num, false)) : nullptr;
}

struct ifvc_t *ifvc_get(struct ifl_t *ifl, uint32_t num)
{
	return ifvc_find(ifl, num);
}

struct ifvc_t *ifvc_getnext(struct ifl_t *ifl, uint32_t num)
{
	return ifl ? ifvc_of_node(num_get(&ifl->ifl_vc_root, num, true)) : nullptr;
}

struct ifvc_t *ifvc_findnext(struct ifl_t *ifl, struct ifvc_t *ifvc)
{
	if (ifl == nullptr)
		return nullptr;
	return ifvc_of_node(
	    patricia_find_next(&ifl->ifl_vc_root, ifvc ? &ifvc->ifvc_node.node : nullptr));
}

void ifvc_walk(struct ifl_t *ifl, void (*fn)(void *, struct ifvc_t *), void *arg)
{
	struct ifvc_t *next;
	for (struct ifvc_t *c = ifvc_findnext(ifl, nullptr); c; c = next) {
		// Read first, as fn may remove the circuit.
		next = ifvc_findnext(ifl, c);
		fn(arg, c);
	}
}

void ifvc_free_stats(struct ifvc_t *ifvc)
{
	// The loop variable refers to the array element itself, so each pointer really becomes null
	// and a repeated call frees nothing twice.
	for (void *&s : ifvc->ifvc_stats) {
		if (s)
			free(s, M_IFSTAT);
		s = nullptr;
	}
}

void ifvc_attached(struct ifvc_t *ifvc)
{
	if (rts_ifvclisteners)
		if_rts_hooks.ifvcreport(IF_OP_ADD, ifvc, 1);
}

void ifvc_detaching(struct ifvc_t *ifvc)
{
	if (rts_ifvclisteners)
		if_rts_hooks.ifvcreport(IF_OP_DELETE, ifvc, 1);
	auto h = if_platform()->ifvc_hook;
	if (h)
		h(ifvc, 3);
	if_rts_hooks.ifvc_ifstate_detach(ifvc);
}

void ifvc_changed(struct ifvc_t *ifvc)
{
	VASSERT(ifvc != NULL);
	// The flag bit 0x0002 means down, while the kept bit 0x01 means up, the opposite sense to the
	// down bits of devices and units. With the flag newly set, up becomes 0, differs from a kept 1
	// and counts as one flap.
	uint8_t up = (ifvc->ifvc_flags & 0x0002) ? 0 : 1;
	if (up != (ifvc->ifvc_kflags & 0x01)) {
		ifvc->ifvc_flap_count++;
		ifvc->ifvc_kflags = (uint8_t)((ifvc->ifvc_kflags & ~0x01) | up);
	}
	if (rts_ifvclisteners)
		if_rts_hooks.ifvcreport(IF_OP_CHANGE, ifvc, 1);
	if_rts_hooks.ifvc_ifstate_change(ifvc);
}

// ---- ATM paths ----

void ifvp_attached(struct ifvp_t *ifvp)
{
	if (rts_ifvplisteners)
		if_rts_hooks.ifvpreport(IF_OP_ADD, ifvp, 1);
}

void ifvp_detaching(struct ifvp_t *ifvp)
{
	if (rts_ifvplisteners)
		if_rts_hooks.ifvpreport(IF_OP_DELETE, ifvp, 1);
}

void ifvp_changed(struct ifvp_t *ifvp)
{
	// Accepts null and does nothing, whereas ifvc_changed asserts a circuit.
	if (ifvp == nullptr)
		return;
	if (rts_ifvplisteners)
		if_rts_hooks.ifvpreport(IF_OP_CHANGE, ifvp, 1);
	if_rts_hooks.ifvp_ifstate_change(ifvp);
}

// ---- SNMP indexes ----

int snmp_ifd_node_add(struct ifd_t *ifd)
{
	// An id of 0 means that none was given: nothing is entered and the call succeeds.
	return ifd->ifd_snmp_id ? ift32_insert(&ifd_snmp_table, ifd, ifd->ifd_snmp_id) : 0;
}

int snmp_ifl_node_add(struct ifl_t *ifl)
{
	return ifl->ifl_snmp_id ? ift32_insert(&ifl_snmp_table, ifl, ifl->ifl_snmp_id) : 0;
}

void snmp_ifd_node_delete(uint32_t id)
{
	// The mirror of adding: an id of 0 was not entered, and the table may not exist if nothing was
	// ever added.
	if (id != 0 && ifd_snmp_table)
		itable32_remove(ifd_snmp_table, &id);
}

void snmp_ifl_node_delete(uint32_t id)
{
	if (id != 0 && ifl_snmp_table)
		itable32_remove(ifl_snmp_table, &id);
}

void snmp_ifl_delete(struct ifl_t *ifl)
{
	// Removes the table entry only; the unit keeps its ifl_snmp_id.
	snmp_ifl_node_delete(ifl->ifl_snmp_id);
}

struct ifl_t *if_fabric_ifl(void)
{
	static const char name[] = "torlix";
	// ifd_find wants the length without the NUL, which sizeof counts: 7 - 1 = 6.
	struct ifd_t *ifd = ifd_find(name, sizeof(name) - 1);
	return ifd != nullptr ? ifl_find(ifd, 0) : nullptr;
}

const struct iff_procs_t *if_fabric_iffprocs(uint8_t af)
{
	struct ifl_t *ifl = if_fabric_ifl();
	// Device, unit 0 and family may each be absent, and any gap in the chain ends in a null result
	// that callers have to expect.
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	return iff != nullptr ? iff->iff_procs : nullptr;
}
