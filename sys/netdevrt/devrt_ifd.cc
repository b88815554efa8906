// The ifds and ifls that carry stack ports, their events, and the link state
// of a (device, port) pair.
#include "sys/netdevrt/devrt_var.h"

namespace {

// Keeps ifds and ifls in two patricia tables and tells registered clients about changes to them.
// The init calls must run before any lookup or locate. An ifl refers to its ifd by index rather
// than by pointer, and the ifd holds the index of the ifl last set on it, with 0 for none. Link
// state is not stored per port: a query scans the ifds for one whose port mask covers the device
// and port, then reads that ifd's flags.
bool ifd_init_done, ifl_init_done;
struct patroot ifd_table, ifl_table;

PATNODE_TO_STRUCT(node2ifd, struct devrt_ifd, di_node)
PATNODE_TO_STRUCT(node2ifl, struct devrt_ifl, di_node)

constexpr uint32_t LINK_DOWN_FLAGS = 0x1 | 0x2 | 0x4 | 0x8;
// This bit is also part of LINK_DOWN_FLAGS, so an administratively down ifd never counts as link
// up.
constexpr uint32_t ADMIN_DOWN_FLAG = 0x4;

// Ports first, then the ifd itself.
void ifd_events(uint32_t op, struct devrt_ifd *ifd)
{
	// A local device of 0xff means the ifd sits on no local device; its ports raise no events, but
	// the ifd event below still goes out.
	if (ifd->local_dev_num != 0xff) {
		// The single form carries one port number in the low byte; otherwise each set bit is a
		// port, so a mask of 0x5 raises events for ports 0 and 2.
		if (ifd->port_mask & DEVRT_PORTMASK_SINGLE)
			devrt_ifd_port_change_notify_clients(op, ifd->local_dev_num, ifd->global_dev_num,
			    (uint8_t)(ifd->port_mask & 0xff));
		else
			for (uint32_t b = 0; b < 64; b++)
				if (ifd->port_mask & (1ull << b))
					devrt_ifd_port_change_notify_clients(op, ifd->local_dev_num, ifd->global_dev_num,
					    (uint8_t)b);
	}
	devrt_ifd_change_notify_clients(op, ifd);
}

} // namespace

int devrt_ifd_table_init(void)
{
	// The flag makes repeated calls harmless; a second root init would lose the entries already
	// linked.
	if (!ifd_init_done) {
		ifd_init_done = true;
		patricia_root_init(&ifd_table, false, 2, 0);
	}
	return 0;
}

int devrt_ifl_table_init(void)
{
	if (!ifl_init_done) {
		ifl_init_done = true;
		patricia_root_init(&ifl_table, false, 4, 0);
	}
	return 0;
}

struct devrt_ifd *devrt_ifd_table_iterate(struct devrt_ifd *ifd)
{
	// A null argument starts from the first ifd. The ifd passed in must still be in the table, so
	// a caller that deletes while iterating has to fetch the next one first.
	return node2ifd(patricia_find_next(&ifd_table, ifd != nullptr ? &ifd->di_node : nullptr));
}

int devrt_ifd_table_walk(int (*fn)(struct devrt_ifd *, void *, void *), void *a, void *b)
{
	return devrt_table_walk(devrt_ifd_table_iterate, fn, a, b);
}

// The key is the index as it lies in memory, two bytes long to match the length given to the root.
struct devrt_ifd *devrt_ifd_lookup(uint16_t index) { return node2ifd(patricia_get(&ifd_table, 2, &index)); }

// Finds or creates. An ifd that already exists comes back untouched: the other arguments are
// ignored and no event is raised.
struct devrt_ifd *devrt_ifd_locate(uint16_t index, const char *name, uint32_t namelen, uint8_t local_dev,
    uint16_t global_id, uint64_t port_mask, uint32_t flags)
{
	struct devrt_ifd *ifd = devrt_ifd_lookup(index);
	if (ifd != nullptr)
		return ifd;
	ifd = static_cast<struct devrt_ifd *>(devrt_malloc(sizeof(*ifd), "(ifd)"));
	// Names of up to 58 bytes pass. The source need not be terminated, since the terminator is
	// written here.
	DEVRT_ASSERT(namelen < 60 - 1);
	memcpy(ifd->name, name, namelen);
	ifd->name[namelen] = '\0';
	ifd->index = index;
	ifd->local_dev_num = local_dev;
	ifd->port_mask = port_mask;
	ifd->flags = flags;
	ifd->ifl_index = 0;
	ifd->global_dev_num = global_id;
	// With device-id numbering, the local device's own global id replaces the one passed in. An
	// answer of 0xff means it is not known yet, so the caller's value stays until
	// devrt_ifd_table_update_global_id corrects it.
	if (devrt_is_device_id_based() && local_dev != 0xff) {
		uint16_t global_dev_num = 0xff;
		if (local_dev >= 8 || devrt_self_global_id(local_dev, &global_dev_num) != 0)
			panic("Assertion %s (file %s, line %d) failed!", "(!devrt_self_global_id(device_num, &global_dev_num))",
			    __FILE__, __LINE__);
		if (global_dev_num != 0xff)
			ifd->global_dev_num = global_dev_num;
	}
	patricia_node_init_length(&ifd->di_node, 2);
	// Insertion comes before the events, so a client that looks the ifd up from its callback finds
	// it.
	DEVRT_ASSERT(patricia_add((&ifd_table), (&ifd->di_node)));
	ifd_events(DEVRT_OP_ADD, ifd);
	return ifd;
}

void devrt_ifd_delete(struct devrt_ifd *ifd)
{
	// Removal comes first, so lookups during the DELETE events miss the ifd, while the pointer
	// handed to clients stays valid until the free.
	DEVRT_ASSERT(patricia_delete((&ifd_table), (&ifd->di_node)));
	ifd_events(DEVRT_OP_DELETE, ifd);
	free(ifd, M_DEVRT);
}

// These four only raise events. The link queries read the flags, which the caller has to update
// through devrt_ifd_set_flags.
void devrt_ifd_up(struct devrt_ifd *ifd) { ifd_events(DEVRT_OP_UP, ifd); }
void devrt_ifd_down(struct devrt_ifd *ifd) { ifd_events(DEVRT_OP_DOWN, ifd); }
void devrt_ifd_admin_up(struct devrt_ifd *ifd) { ifd_events(DEVRT_OP_ADMIN_UP, ifd); }
void devrt_ifd_admin_down(struct devrt_ifd *ifd) { ifd_events(DEVRT_OP_ADMIN_DOWN, ifd); }

uint16_t devrt_ifd_index(const struct devrt_ifd *ifd) { return ifd->index; }
const char *devrt_ifd_name(const struct devrt_ifd *ifd) { return ifd->name; }
uint8_t devrt_ifd_local_device_number(const struct devrt_ifd *ifd) { return ifd->local_dev_num; }
uint16_t devrt_ifd_global_device_id(const struct devrt_ifd *ifd) { return ifd->global_dev_num; }
void devrt_ifd_set_global_device_id(struct devrt_ifd *ifd, uint16_t id) { ifd->global_dev_num = id; }
uint32_t devrt_ifd_flags(const struct devrt_ifd *ifd) { return ifd->flags; }
void devrt_ifd_set_flags(struct devrt_ifd *ifd, uint32_t flags) { ifd->flags = flags; }

void devrt_ifd_set_ifl_index(struct devrt_ifd *ifd, uint32_t ifl_index)
{
	ifd->ifl_index = ifl_index;
	devrt_ifl_change_notify_clients(ifd, ifl_index);
}

// Lists the ports in ascending order and returns 0, or 1 when they exceed max. A mask of 0x13
// gives 0, 1, 4 and a count of 3; with max 2 it returns 1 after writing 0 and 1, and count is not
// set.
int devrt_ifd_portmask_to_ports(uint64_t mask, uint8_t *ports, uint32_t *count, uint32_t max)
{
	if (mask & DEVRT_PORTMASK_SINGLE) {
		ports[0] = (uint8_t)(mask & 0xffff);
		*count = 1;
		return 0;
	}
	uint32_t n = 0;
	for (uint32_t b = 0; b < 64; b++) {
		if (!(mask & (1ull << b)))
			continue;
		if (n >= max)
			return 1;
		ports[n++] = (uint8_t)b;
	}
	*count = n;
	return 0;
}

int devrt_ifd_ports(const struct devrt_ifd *ifd, uint8_t *ports, uint32_t *count, uint32_t max)
{
	return devrt_ifd_portmask_to_ports(ifd->port_mask, ports, count, max);
}

struct devrt_ifd *devrt_ifd_table_get_ifd_handle(uint8_t dev, uint8_t port)
{
	uint8_t ports[24];
	for (struct devrt_ifd *ifd = devrt_ifd_table_iterate(nullptr); ifd != nullptr; ifd = devrt_ifd_table_iterate(ifd)) {
		if (ifd->local_dev_num != dev)
			continue;
		uint32_t n = 0;
		// An ifd with more than 24 ports in its mask fails the conversion and is passed over.
		if (devrt_ifd_ports(ifd, ports, &n, 24) != 0)
			continue;
		for (uint32_t i = 0; i < n; i++)
			if (ports[i] == port)
				return ifd;
	}
	return nullptr;
}

static struct devrt_ifd *linkstate_ifd(uint8_t dev, uint8_t port)
{
	struct devrt_ifd *ifd = devrt_ifd_table_get_ifd_handle(dev, port);
	if (ifd == nullptr)
		log(LOG_ERR, "devrt_ifd getting linkstate failed for dev %d port %d\n", dev, port);
	return ifd;
}

int devrt_ifd_is_link_adminup(uint8_t dev, uint8_t port)
{
	struct devrt_ifd *ifd = linkstate_ifd(dev, port);
	// A pair that no ifd covers reads as down, here and in devrt_ifd_is_linkup.
	return ifd != nullptr && !(ifd->flags & ADMIN_DOWN_FLAG);
}

int devrt_ifd_is_linkup(uint8_t dev, uint8_t port)
{
	struct devrt_ifd *ifd = linkstate_ifd(dev, port);
	return ifd != nullptr && !(ifd->flags & LINK_DOWN_FLAGS);
}

void devrt_ifd_print(const struct devrt_ifd *ifd, devrt_printer_fn *printer)
{
	printer("%6s%6d%8d%5d  %#016llx%6d\n", ifd->name, ifd->index, ifd->global_dev_num, ifd->local_dev_num,
	    (unsigned long long)ifd->port_mask, (int)ifd->ifl_index);
}

void devrt_ifd_table_print(devrt_printer_fn *printer)
{
	printer("%6s%6s%8s%8s%16s%6s\n", "Name", " IFD ", "Global", "Local", "Portmask", " IFL ");
	printer("%6s%6s%8s%8s%16s%6s\n", "    ", "Index", "Dev Num", "Dev Num", "        ", "Index");
	static const char *const dashes[] = { "-------------", "--------", "----------", "----------",
		"------------------", "--------" };
	printer("%13s%8s%10s%10s%18s%8s\n", dashes[0], dashes[1], dashes[2], dashes[3], dashes[4], dashes[5]);
	for (struct devrt_ifd *ifd = devrt_ifd_table_iterate(nullptr); ifd != nullptr; ifd = devrt_ifd_table_iterate(ifd))
		devrt_ifd_print(ifd, printer);
	printer("%13s%8s%10s%10s%18s%8s\n", dashes[0], dashes[1], dashes[2], dashes[3], dashes[4], dashes[5]);
}

struct devrt_ifl *devrt_ifl_lookup(uint32_t ifl_index) { return node2ifl(patricia_get(&ifl_table, 4, &ifl_index)); }

// The ifd must already exist when a new ifl is made; devrt_ifl_msg_filter lets a caller test for
// that beforehand.
struct devrt_ifl *devrt_ifl_locate(uint32_t ifl_index, uint16_t ifd_index)
{
	struct devrt_ifl *ifl = devrt_ifl_lookup(ifl_index);
	if (ifl != nullptr)
		return ifl;
	struct devrt_ifd *ifd_handle = devrt_ifd_lookup(ifd_index);
	DEVRT_ASSERT(ifd_handle);
	ifl = static_cast<struct devrt_ifl *>(devrt_malloc(sizeof(*ifl), "(ifl)"));
	ifl->ifl_index = ifl_index;
	ifl->ifd_index = ifd_index;
	patricia_node_init_length(&ifl->di_node, 4);
	DEVRT_ASSERT(patricia_add((&ifl_table), (&ifl->di_node)));
	// Done after the insert, so clients notified of the new index can already look the ifl up.
	devrt_ifd_set_ifl_index(ifd_handle, ifl_index);
	return ifl;
}

// An ifl whose ifd has already gone is removed without touching an ifd.
void devrt_ifl_delete(struct devrt_ifl *ifl)
{
	DEVRT_ASSERT(patricia_delete((&ifl_table), (&ifl->di_node)));
	struct devrt_ifd *ifd_handle = devrt_ifd_lookup(ifl->ifd_index);
	if (ifd_handle != nullptr)
		devrt_ifd_set_ifl_index(ifd_handle, 0);
	free(ifl, M_DEVRT);
}

// Returns 1 when the ifd is unknown, the case in which creating an ifl would fail its assertion.
int devrt_ifl_msg_filter(uint16_t ifd_index) { return devrt_ifd_lookup(ifd_index) == nullptr; }
