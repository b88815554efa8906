// The device tree: classes, nodes and drivers, probe/attach/detach, the
// generic bus methods, resource lists and the hw.bus export.
#include "sys/bus.h"
#include "sys/abi/bus.h"
#include "sys/bus_hints.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/stdarg.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps the tree of devices, the classes that number them and the drivers listed per bus class,
// and brings them together. A bus adds children, each child is probed with the drivers of its
// parent's class and that class's ancestors, and the best bidder is attached. Requests for
// resources and interrupts climb from parent to parent until a bus handles them. Detaching undoes
// attaching in a set order, because names, softc and method table hang on class and driver.
// Changes to the tree raise a generation number that readers of hw.bus must quote.
MALLOC_DEFINE(M_BUS, "bus", "Bus data structures");
MALLOC_DEFINE(M_BUS_SC, "bus-sc", "Bus data structures, softc");

// Nonzero silences device_printf and the line printed at attach, unless bootverbose is set.
int device_status_print_disabled = 0;
// Raised when nodes, classes or drivers change. A program reading the tree node by node uses it to
// notice that its indexes are out of date.
int bus_data_generation = 1;

static TAILQ_HEAD(devclass_list, devclass) devclasses = TAILQ_HEAD_INITIALIZER(devclasses);
// Every node in the order it was made, whatever its place in the tree. The hw.bus.devices index
// counts along this list.
static struct device_list bus_data_devices = TAILQ_HEAD_INITIALIZER(bus_data_devices);

void devaddq(const char *type, const char *what, device_t dev);
void devnomatch(device_t dev);
void devadded(device_t dev);
void devremoved(device_t dev);

// The device interface.
static int null_shutdown(device_t) { return 0; }
static int null_suspend(device_t) { return 0; }
static int null_resume(device_t) { return 0; }
// A driver without a quiesce method refuses, and this makes quiescing the whole driver fail while
// it has an attached device.
static int null_quiesce(device_t) { return EOPNOTSUPP; }
KOBJ_DEFINE_ERROR_METHOD(device_probe);
KOBJ_DEFINE_ERROR_METHOD(device_identify);
KOBJ_DEFINE_ERROR_METHOD(device_attach);
KOBJ_DEFINE_ERROR_METHOD(device_detach);
KOBJ_DEFINE_METHOD(device_shutdown, null_shutdown);
KOBJ_DEFINE_METHOD(device_suspend, null_suspend);
KOBJ_DEFINE_METHOD(device_resume, null_resume);
KOBJ_DEFINE_METHOD(device_quiesce, null_quiesce);

// The bus interface.
static struct resource *null_alloc_resource(device_t, device_t, int, int *, uint32_t, uint32_t, uint32_t, uint32_t)
{
	return nullptr;
}
static int null_remap_intr(device_t bus, device_t child, unsigned int irq)
{
	(void)bus;
	if (child == nullptr)
		return ENXIO;
	// Passes null as the child's own child, so a child that also has the default returns ENXIO and
	// the call goes no deeper.
	return BUS_REMAP_INTR(child, nullptr, irq);
}
KOBJ_DEFINE_METHOD(bus_print_child, bus_generic_print_child);
KOBJ_DEFINE_ERROR_METHOD(bus_probe_nomatch);
KOBJ_DEFINE_ERROR_METHOD(bus_read_ivar);
KOBJ_DEFINE_ERROR_METHOD(bus_write_ivar);
KOBJ_DEFINE_ERROR_METHOD(bus_child_detached);
KOBJ_DEFINE_METHOD(bus_driver_added, bus_generic_driver_added);
KOBJ_DEFINE_ERROR_METHOD(bus_add_child);
KOBJ_DEFINE_METHOD(bus_alloc_resource, null_alloc_resource);
KOBJ_DEFINE_ERROR_METHOD(bus_activate_resource);
KOBJ_DEFINE_ERROR_METHOD(bus_deactivate_resource);
KOBJ_DEFINE_ERROR_METHOD(bus_adjust_resource);
KOBJ_DEFINE_ERROR_METHOD(bus_release_resource);
KOBJ_DEFINE_ERROR_METHOD(bus_setup_intr);
KOBJ_DEFINE_ERROR_METHOD(bus_teardown_intr);
KOBJ_DEFINE_ERROR_METHOD(bus_set_resource);
KOBJ_DEFINE_ERROR_METHOD(bus_get_resource);
KOBJ_DEFINE_ERROR_METHOD(bus_delete_resource);
KOBJ_DEFINE_METHOD(bus_get_resource_list, bus_generic_get_resource_list);
KOBJ_DEFINE_METHOD(bus_child_present, bus_generic_child_present);
KOBJ_DEFINE_ERROR_METHOD(bus_child_pnpinfo_str);
KOBJ_DEFINE_ERROR_METHOD(bus_child_location_str);
KOBJ_DEFINE_METHOD(bus_bind_intr, bus_generic_bind_intr);
KOBJ_DEFINE_METHOD(bus_config_intr, bus_generic_config_intr);
KOBJ_DEFINE_METHOD(bus_describe_intr, bus_generic_describe_intr);
KOBJ_DEFINE_ERROR_METHOD(bus_hinted_child);
KOBJ_DEFINE_METHOD(bus_get_dma_tag, bus_generic_get_dma_tag);
KOBJ_DEFINE_ERROR_METHOD(bus_hint_device_unit);
KOBJ_DEFINE_METHOD(bus_remap_intr, null_remap_intr);

// The card interface: errors, but for the two compatibility steps, which
// a bus without them hands to its own parent.
static int null_do_probe(device_t bus, device_t dev)
{
	// Climbs one bus at a time until one implements the step. At the top of the tree the answer is
	// ENXIO.
	device_t parent = device_get_parent(bus);
	return parent != nullptr ? CARD_COMPAT_DO_PROBE(parent, dev) : ENXIO;
}
static int null_do_attach(device_t bus, device_t dev)
{
	device_t parent = device_get_parent(bus);
	return parent != nullptr ? CARD_COMPAT_DO_ATTACH(parent, dev) : ENXIO;
}
KOBJ_DEFINE_ERROR_METHOD(card_set_res_flags);
KOBJ_DEFINE_ERROR_METHOD(card_get_res_flags);
KOBJ_DEFINE_ERROR_METHOD(card_set_memory_offset);
KOBJ_DEFINE_ERROR_METHOD(card_get_memory_offset);
KOBJ_DEFINE_ERROR_METHOD(card_attach_card);
KOBJ_DEFINE_ERROR_METHOD(card_detach_card);
KOBJ_DEFINE_ERROR_METHOD(card_compat_probe);
KOBJ_DEFINE_ERROR_METHOD(card_compat_attach);
KOBJ_DEFINE_METHOD(card_compat_do_probe, null_do_probe);
KOBJ_DEFINE_METHOD(card_compat_do_attach, null_do_attach);
KOBJ_DEFINE_ERROR_METHOD(card_do_product_lookup);
KOBJ_DEFINE_ERROR_METHOD(card_compat_match);
KOBJ_DEFINE_ERROR_METHOD(card_cis_scan);
KOBJ_DEFINE_ERROR_METHOD(card_attr_read);
KOBJ_DEFINE_ERROR_METHOD(card_attr_write);
KOBJ_DEFINE_ERROR_METHOD(card_ccr_read);
KOBJ_DEFINE_ERROR_METHOD(card_ccr_write);

// Generation.
void bus_data_generation_update(void) { bus_data_generation++; }
int bus_data_generation_check(int generation) { return generation != bus_data_generation; }

// Accessors.
device_t device_get_parent(device_t dev) { return dev->parent; }
driver_t *device_get_driver(device_t dev) { return dev->driver; }
devclass_t device_get_devclass(device_t dev) { return dev->devclass; }
// Unlike its neighbours it accepts a null device, and it returns null for a device that has no
// class yet.
const char *device_get_name(device_t dev) { return dev != nullptr && dev->devclass != nullptr ? dev->devclass->name : nullptr; }
const char *device_get_nameunit(device_t dev) { return dev->nameunit; }
int device_get_unit(device_t dev) { return dev->unit; }
const char *device_get_desc(device_t dev) { return dev->desc; }
uint32_t device_get_flags(device_t dev) { return dev->devflags; }
void device_set_flags(device_t dev, uint32_t flags) { dev->devflags = flags; }
void *device_get_softc(device_t dev) { return dev->softc; }
void *device_get_ivars(device_t dev) { return dev->ivars; }
void device_set_ivars(device_t dev, void *ivars) { dev->ivars = ivars; }
int device_get_state(device_t dev) { return dev->state; }
struct sysctl_ctx_list *device_get_sysctl_ctx(device_t dev) { return &dev->sysctl_ctx; }
struct sysctl_oid *device_get_sysctl_tree(device_t dev) { return dev->sysctl_tree; }
void device_enable(device_t dev) { dev->flags |= DEVF_ENABLED; }
void device_disable(device_t dev) { dev->flags &= ~DEVF_ENABLED; }
void device_quiet(device_t dev) { dev->flags |= DEVF_QUIET; }
void device_verbose(device_t dev) { dev->flags &= ~DEVF_QUIET; }
int device_is_quiet(device_t dev) { return (dev->flags & DEVF_QUIET) != 0; }
int device_is_enabled(device_t dev) { return (dev->flags & DEVF_ENABLED) != 0; }
// The states are ordered, so a comparison is enough: an attached or busy device is also alive, and
// a busy one also counts as attached.
int device_is_alive(device_t dev) { return dev->state >= DS_ALIVE; }
int device_is_attached(device_t dev) { return dev->state >= DS_ATTACHED; }
const char *devclass_get_name(devclass_t dc) { return dc->name; }
devclass_t devclass_get_parent(devclass_t dc) { return dc->parent; }
void devclass_set_parent(devclass_t dc, devclass_t pdc) { dc->parent = pdc; }
int devclass_get_maxunit(devclass_t dc) { return dc->maxunit; }
// Allows a device that already has a driver to be probed again. A probe won with a result of 0
// clears the flag.
void set_dev_rebid_flag(device_t dev) { dev->flags |= DEVF_REBID; }

device_t devclass_get_device(devclass_t dc, int unit)
{
	if (dc == nullptr || unit < 0 || unit >= dc->maxunit)
		return nullptr;
	return dc->devices[unit];
}

void *devclass_get_softc(devclass_t dc, int unit)
{
	device_t dev = devclass_get_device(dc, unit);
	return dev != nullptr ? device_get_softc(dev) : nullptr;
}

// maxunit is the number of slots, which may have gaps, so the devices have to be counted.
int devclass_get_count(devclass_t dc)
{
	int count = 0;
	for (int i = 0; i < dc->maxunit; i++)
		if (dc->devices[i] != nullptr)
			count++;
	return count;
}

// The result may lie past the last slot. With units 0, 1 and 3 taken in four slots, a search from
// 0 gives 2 and one from 3 gives 4.
int devclass_find_free_unit(devclass_t dc, int unit)
{
	if (dc == nullptr || unit >= dc->maxunit)
		return unit;
	while (unit < dc->maxunit && dc->devices[unit] != nullptr)
		unit++;
	return unit;
}

// Arrays handed to callers, freed by them with M_TEMP.
template <typename T> static T *temp_array(int count)
{
	// Asks for at least one element, so an empty list still gives an array to free and null can
	// only mean that memory ran out.
	return static_cast<T *>(malloc(sizeof(T) * (size_t)(count > 0 ? count : 1), M_TEMP, M_NOWAIT | M_ZERO));
}

int device_get_children(device_t dev, device_t **devlistp, int *devcountp)
{
	int count = 0;
	device_t child;
	// One pass counts and a second fills the array, so the list must not change in between.
	TAILQ_FOREACH(child, &dev->children, link)
		count++;
	device_t *list = temp_array<device_t>(count);
	if (list == nullptr)
		return ENOMEM;
	count = 0;
	TAILQ_FOREACH(child, &dev->children, link)
		list[count++] = child;
	*devlistp = list;
	*devcountp = count;
	return 0;
}

int devclass_get_devices(devclass_t dc, device_t **devlistp, int *devcountp)
{
	int count = devclass_get_count(dc);
	device_t *list = temp_array<device_t>(count);
	if (list == nullptr)
		return ENOMEM;
	count = 0;
	// Gaps are left out, so a position in the result is not a unit number.
	for (int i = 0; i < dc->maxunit; i++)
		if (dc->devices[i] != nullptr)
			list[count++] = dc->devices[i];
	*devlistp = list;
	*devcountp = count;
	return 0;
}

int devclass_get_drivers(devclass_t dc, driver_t ***listp, int *countp)
{
	int count = 0;
	struct driverlink *dl;
	TAILQ_FOREACH(dl, &dc->drivers, link)
		count++;
	driver_t **list = temp_array<driver_t *>(count);
	if (list == nullptr)
		return ENOMEM;
	count = 0;
	TAILQ_FOREACH(dl, &dc->drivers, link)
		list[count++] = dl->driver;
	*listp = list;
	*countp = count;
	return 0;
}

// Classes.
static devclass_t devclass_find_internal(const char *classname, const char *parentname, int create)
{
	if (classname == nullptr)
		return nullptr;
	devclass_t dc;
	TAILQ_FOREACH(dc, &devclasses, link)
		if (strcmp(dc->name, classname) == 0)
			break;
	if (dc == nullptr && create) {
		size_t len = strlen(classname) + 1;
		// The name is stored right behind the structure in the same allocation and has no free of
		// its own.
		dc = static_cast<devclass_t>(malloc(sizeof(struct devclass) + len, M_BUS, M_NOWAIT | M_ZERO));
		if (dc == nullptr)
			return nullptr;
		dc->name = reinterpret_cast<char *>(dc + 1);
		memcpy(dc->name, classname, len);
		TAILQ_INIT(&dc->drivers);
		TAILQ_INSERT_TAIL(&devclasses, dc, link);
		bus_data_generation_update();
	}
	// A parent is set only once and never to the class itself. It is looked up without creating
	// it, so an unknown parent leaves the field null and a later call can still fill it.
	if (dc != nullptr && parentname != nullptr && dc->parent == nullptr && strcmp(classname, parentname) != 0)
		dc->parent = devclass_find_internal(parentname, nullptr, 0);
	return dc;
}

devclass_t devclass_create(const char *classname) { return devclass_find_internal(classname, nullptr, 1); }
devclass_t devclass_find(const char *classname) { return devclass_find_internal(classname, nullptr, 0); }

// Enters the device under its unit, or under the first free one if the unit is -1, and builds its
// name. A unit already taken gives EEXIST.
static int devclass_add_device(devclass_t dc, device_t dev)
{
	int unit = dev->unit;
	if (unit == -1) {
		for (unit = 0; unit < dc->maxunit; unit++)
			if (dc->devices[unit] == nullptr)
				break;
	} else if (unit < dc->maxunit && dc->devices[unit] != nullptr) {
		if (bootverbose)
			printf("%s: %s%d already exists; skipping it\n", dc->name, dc->name, unit);
		free(dev->nameunit, M_BUS);
		dev->nameunit = nullptr;
		return EEXIST;
	}
	if (unit >= dc->maxunit) {
		// Rounds up to the next multiple of four above the unit: unit 3 needs 4 slots, and units 4
		// to 7 need 8.
		int newsize = (unit + 4) & ~3;
		device_t *newlist = static_cast<device_t *>(malloc(sizeof(device_t) * (size_t)newsize, M_BUS, M_NOWAIT | M_ZERO));
		if (newlist == nullptr)
			return ENOMEM;
		if (dc->devices != nullptr) {
			// The new array was zeroed, so the slots beyond the copied ones read as free.
			memcpy(newlist, dc->devices, sizeof(device_t) * (size_t)dc->maxunit);
			free(dc->devices, M_BUS);
		}
		dc->devices = newlist;
		dc->maxunit = newsize;
	}
	char digits[12];
	int dlen = snprintf(digits, sizeof digits, "%d", unit);
	size_t len = strlen(dc->name) + (size_t)dlen + 1;
	char *nameunit = static_cast<char *>(malloc(len, M_BUS, M_NOWAIT));
	// Nothing has been entered so far. A failure leaves the device out of the class, though the
	// array may have grown.
	if (nameunit == nullptr)
		return ENOMEM;
	snprintf(nameunit, len, "%s%d", dc->name, unit);
	free(dev->nameunit, M_BUS);
	dev->nameunit = nameunit;
	dev->unit = unit;
	dc->devices[unit] = dev;
	dev->devclass = dc;
	return 0;
}

static int devclass_delete_device(devclass_t dc, device_t dev)
{
	if (dc == nullptr || dev == nullptr)
		return 0;
	// The class slot and the device must point at each other. If they do not, clearing the slot
	// would remove some other device.
	if (dev->devclass != dc || dev->unit < 0 || dev->unit >= dc->maxunit || dc->devices[dev->unit] != dev)
		panic("devclass_delete_device: inconsistent device class");
	dc->devices[dev->unit] = nullptr;
	// A device made without a fixed unit gets -1 back, so the next class it joins picks a free
	// unit for it again.
	if (dev->flags & DEVF_WILDCARD)
		dev->unit = -1;
	dev->devclass = nullptr;
	free(dev->nameunit, M_BUS);
	dev->nameunit = nullptr;
	return 0;
}

// Nodes.
static device_t make_device(device_t parent, const char *name, int unit)
{
	devclass_t dc = nullptr;
	if (name != nullptr) {
		// Naming a child of a class that does not exist yet creates the class.
		dc = devclass_find_internal(name, nullptr, 1);
		if (dc == nullptr) {
			printf("make_device: can't find device class %s\n", name);
			return nullptr;
		}
	}
	device_t dev = static_cast<device_t>(malloc(sizeof(struct device), M_BUS, M_NOWAIT | M_ZERO));
	if (dev == nullptr)
		return nullptr;
	dev->parent = parent;
	TAILQ_INIT(&dev->children);
	// With null_class in place, methods can be called on the node before any driver is set.
	kobj_init(reinterpret_cast<kobj_t>(dev), &null_class);
	dev->unit = unit;
	dev->flags = DEVF_ENABLED;
	if (unit == -1)
		dev->flags |= DEVF_WILDCARD;
	if (name != nullptr) {
		// The caller named the class, so detaching or a failed attach keeps it, and probing tries
		// just the drivers of that name.
		dev->flags |= DEVF_FIXEDCLASS;
		if (devclass_add_device(dc, dev) != 0) {
			// Given a malloc type, kobj_delete frees the node itself. With nullptr, as used in
			// device_set_driver, it drops only the method table.
			kobj_delete(reinterpret_cast<kobj_t>(dev), M_BUS);
			return nullptr;
		}
	}
	dev->state = DS_NOTPRESENT;
	TAILQ_INSERT_TAIL(&bus_data_devices, dev, devlink);
	bus_data_generation_update();
	return dev;
}

device_t device_add_child(device_t parent, const char *name, int unit)
{
	return device_add_child_ordered(parent, 0, name, unit);
}

device_t device_add_child_ordered(device_t parent, int order, const char *name, int unit)
{
	device_t child = make_device(parent, name, unit);
	if (child == nullptr)
		return nullptr;
	child->order = (uint8_t)order;
	device_t place;
	// Stops at the first child with a higher order, so equal orders stay in the order they were
	// added: a new 10 among 0, 10, 20 goes just before 20.
	TAILQ_FOREACH(place, &parent->children, link)
		if (place->order > order)
			break;
	if (place != nullptr)
		TAILQ_INSERT_BEFORE(place, child, link);
	else
		TAILQ_INSERT_TAIL(&parent->children, child, link);
	bus_data_generation_update();
	return child;
}

int device_delete_child(device_t dev, device_t child)
{
	int error;
	device_t grandchild;
	// Deletes from the bottom up, taking the first child each time because a successful call
	// unlinks it. If one refuses to detach, the work stops and those already deleted stay gone.
	while ((grandchild = TAILQ_FIRST(&child->children)) != nullptr)
		if ((error = device_delete_child(child, grandchild)) != 0)
			return error;
	if ((error = device_detach(child)) != 0)
		return error;
	if (child->devclass != nullptr)
		devclass_delete_device(child->devclass, child);
	TAILQ_REMOVE(&dev->children, child, link);
	TAILQ_REMOVE(&bus_data_devices, child, devlink);
	// Frees the softc and resets the method table. This is possible only because the child has
	// been detached, as attached devices are refused.
	device_set_driver(child, nullptr);
	if (child->flags & DEVF_DESCMALLOCED)
		free(child->desc, M_BUS);
	kobj_delete(reinterpret_cast<kobj_t>(child), M_BUS);
	bus_data_generation_update();
	return 0;
}

device_t device_find_child(device_t dev, const char *classname, int unit)
{
	devclass_t dc = devclass_find(classname);
	if (dc == nullptr)
		return nullptr;
	if (unit != -1) {
		device_t child = devclass_get_device(dc, unit);
		return child != nullptr && child->parent == dev ? child : nullptr;
	}
	// With unit -1 the lowest unit of the class that sits directly under dev is returned.
	for (unit = 0; unit < dc->maxunit; unit++) {
		device_t child = dc->devices[unit];
		if (child != nullptr && child->parent == dev)
			return child;
	}
	return nullptr;
}

int device_set_devclass(device_t dev, const char *classname)
{
	// A null name takes the device out of its class. Moving to another class needs this step
	// first, since a class already set gives EINVAL.
	if (classname == nullptr) {
		if (dev->devclass != nullptr)
			devclass_delete_device(dev->devclass, dev);
		return 0;
	}
	if (dev->devclass != nullptr) {
		printf("device_set_devclass: device class already set\n");
		return EINVAL;
	}
	devclass_t dc = devclass_find_internal(classname, nullptr, 1);
	if (dc == nullptr)
		return ENOMEM;
	int error = devclass_add_device(dc, dev);
	bus_data_generation_update();
	return error;
}

int device_set_driver(device_t dev, driver_t *driver)
{
	// The softc and the methods of an attached device are in use, so its driver cannot be
	// exchanged. Detaching has to lower the state first.
	if (dev->state >= DS_ATTACHED)
		return EBUSY;
	if (dev->driver == driver)
		return 0;
	// The softc was sized for the old driver and goes with it. One supplied by the caller is kept
	// and never freed here.
	if (dev->softc != nullptr && !(dev->flags & DEVF_EXTERNALSOFTC)) {
		free(dev->softc, M_BUS_SC);
		dev->softc = nullptr;
	}
	kobj_delete(reinterpret_cast<kobj_t>(dev), nullptr);
	dev->driver = driver;
	if (driver != nullptr) {
		kobj_init(reinterpret_cast<kobj_t>(dev), driver);
		if (!(dev->flags & DEVF_EXTERNALSOFTC) && driver->instance_size > 0) {
			dev->softc = malloc(driver->instance_size, M_BUS_SC, M_NOWAIT | M_ZERO);
			// Without a softc the driver cannot work, so the node goes back to having no driver,
			// with its methods still callable.
			if (dev->softc == nullptr) {
				kobj_delete(reinterpret_cast<kobj_t>(dev), nullptr);
				kobj_init(reinterpret_cast<kobj_t>(dev), &null_class);
				dev->driver = nullptr;
				return ENOMEM;
			}
		}
	} else {
		kobj_init(reinterpret_cast<kobj_t>(dev), &null_class);
	}
	bus_data_generation_update();
	return 0;
}

// The caller keeps ownership of what it passes. Passing null clears the external mark, and the
// next driver set gets an allocated softc again.
void device_set_softc(device_t dev, void *softc)
{
	if (dev->softc != nullptr && !(dev->flags & DEVF_EXTERNALSOFTC))
		free(dev->softc, M_BUS_SC);
	dev->softc = softc;
	if (softc != nullptr)
		dev->flags |= DEVF_EXTERNALSOFTC;
	else
		dev->flags &= ~DEVF_EXTERNALSOFTC;
}

int device_set_unit(device_t dev, int unit)
{
	devclass_t dc = dev->devclass;
	// The slot may be held by the device itself, so asking for the unit it already has also gives
	// EBUSY.
	if (unit < dc->maxunit && dc->devices[unit] != nullptr)
		return EBUSY;
	int error = devclass_delete_device(dc, dev);
	if (error != 0)
		return error;
	// Must come after the removal, which resets the unit of a wildcard device to -1.
	dev->unit = unit;
	error = devclass_add_device(dc, dev);
	if (error != 0)
		return error;
	bus_data_generation_update();
	return 0;
}

// With copy set the device owns the string and marks it so. Otherwise it keeps the caller's
// pointer, and that string must last as long as it is in use.
static void device_set_desc_internal(device_t dev, const char *desc, int copy)
{
	if (dev->desc != nullptr && (dev->flags & DEVF_DESCMALLOCED)) {
		free(dev->desc, M_BUS);
		dev->flags &= ~DEVF_DESCMALLOCED;
		dev->desc = nullptr;
	}
	if (copy && desc != nullptr) {
		size_t len = strlen(desc) + 1;
		dev->desc = static_cast<char *>(malloc(len, M_BUS, M_NOWAIT));
		if (dev->desc != nullptr) {
			memcpy(dev->desc, desc, len);
			dev->flags |= DEVF_DESCMALLOCED;
		}
	} else {
		dev->desc = const_cast<char *>(desc);
	}
	bus_data_generation_update();
}

void device_set_desc(device_t dev, const char *desc) { device_set_desc_internal(dev, desc, 0); }
void device_set_desc_copy(device_t dev, const char *desc) { device_set_desc_internal(dev, desc, 1); }

static int device_print_silent(void) { return device_status_print_disabled && !bootverbose; }

int device_print_prettyname(device_t dev)
{
	const char *name = device_get_name(dev);
	if (name == nullptr)
		return printf("unknown: ");
	return printf("%s%d: ", name, device_get_unit(dev));
}

// Returns the number of characters printed including the name, or 0 when silenced, so callers can
// add up the length of a line.
int device_printf(device_t dev, const char *fmt, ...)
{
	if (device_print_silent())
		return 0;
	va_list ap;
	int retval = device_print_prettyname(dev);
	va_start(ap, fmt);
	retval += vprintf(fmt, ap);
	va_end(ap);
	return retval;
}

// The dev sysctl subtree: dev.<class>.%parent, and per attached device
// dev.<class>.<unit> with its description, driver, location, identity and
// parent.
enum { DEVCLASS_SYSCTL_PARENT };
enum { DEVICE_SYSCTL_DESC, DEVICE_SYSCTL_DRIVER, DEVICE_SYSCTL_LOCATION, DEVICE_SYSCTL_PNPINFO, DEVICE_SYSCTL_PARENT };

static int devclass_sysctl_handler(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	auto dc = static_cast<devclass_t>(arg1);
	if (arg2 != DEVCLASS_SYSCTL_PARENT)
		return EINVAL;
	const char *value = dc->parent != nullptr ? dc->parent->name : "";
	return SYSCTL_OUT(req, value, strlen(value) + 1);
}

static void devclass_sysctl_init(devclass_t dc)
{
	// Made with the first device of the class and kept afterwards: removing a device frees only
	// that device's own context.
	if (dc->sysctl_tree != nullptr)
		return;
	sysctl_ctx_init(&dc->sysctl_ctx);
	dc->sysctl_tree = SYSCTL_ADD_NODE(&dc->sysctl_ctx, SYSCTL_STATIC_CHILDREN(_dev), OID_AUTO, dc->name, CTLFLAG_RD,
	    nullptr, "");
	SYSCTL_ADD_PROC(&dc->sysctl_ctx, SYSCTL_CHILDREN(dc->sysctl_tree), OID_AUTO, "%parent",
	    CTLTYPE_STRING | CTLFLAG_RD, dc, DEVCLASS_SYSCTL_PARENT, devclass_sysctl_handler, "A", "parent class");
}

static int device_sysctl_handler(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	auto dev = static_cast<device_t>(arg1);
	const char *value = "";
	char *buf = nullptr;
	switch (arg2) {
	case DEVICE_SYSCTL_DESC:
		value = dev->desc != nullptr ? dev->desc : "";
		break;
	case DEVICE_SYSCTL_DRIVER:
		value = dev->driver != nullptr && dev->driver->name != nullptr ? dev->driver->name : "";
		break;
	case DEVICE_SYSCTL_LOCATION:
	case DEVICE_SYSCTL_PNPINFO:
		// Only these two values are composed on demand. If the bus returns an error, the text is
		// emptied rather than sent half filled. For the other values buf stays null.
		buf = static_cast<char *>(malloc(1024, M_BUS, M_WAITOK | M_ZERO));
		if ((arg2 == DEVICE_SYSCTL_LOCATION ? bus_child_location_str(dev, buf, 1024)
		                                    : bus_child_pnpinfo_str(dev, buf, 1024)) != 0)
			buf[0] = '\0';
		value = buf;
		break;
	case DEVICE_SYSCTL_PARENT:
		value = dev->parent != nullptr && dev->parent->nameunit != nullptr ? dev->parent->nameunit : "";
		break;
	default:
		return EINVAL;
	}
	// The extra byte sends the terminator too, so a missing value arrives as an empty string.
	int error = SYSCTL_OUT(req, value, strlen(value) + 1);
	free(buf, M_BUS);
	return error;
}

static void device_sysctl_init(device_t dev)
{
	devclass_t dc = dev->devclass;
	if (dc == nullptr || dev->sysctl_tree != nullptr)
		return;
	devclass_sysctl_init(dc);
	sysctl_ctx_init(&dev->sysctl_ctx);
	// The node is named by the unit digits alone: for "foo12" in class "foo" the pointer skips
	// three characters and leaves "12".
	dev->sysctl_tree = SYSCTL_ADD_NODE(&dev->sysctl_ctx, SYSCTL_CHILDREN(dc->sysctl_tree), OID_AUTO,
	    dev->nameunit + strlen(dc->name), CTLFLAG_RD, nullptr, "");
	static const struct {
		const char *name;
		int which;
		const char *descr;
	} leaves[] = {
		{"%desc", DEVICE_SYSCTL_DESC, "device description"},
		{"%driver", DEVICE_SYSCTL_DRIVER, "device driver name"},
		{"%location", DEVICE_SYSCTL_LOCATION, "device location relative to parent"},
		{"%pnpinfo", DEVICE_SYSCTL_PNPINFO, "device identification"},
		{"%parent", DEVICE_SYSCTL_PARENT, "parent device"},
	};
	for (const auto &l : leaves)
		SYSCTL_ADD_PROC(&dev->sysctl_ctx, SYSCTL_CHILDREN(dev->sysctl_tree), OID_AUTO, l.name,
		    CTLTYPE_STRING | CTLFLAG_RD, dev, l.which, device_sysctl_handler, "A", l.descr);
}

// Both callers run this before the device leaves its class, since that frees nameunit, from which
// the node's name was taken.
static void device_sysctl_fini(device_t dev)
{
	if (dev->sysctl_tree == nullptr)
		return;
	sysctl_ctx_free(&dev->sysctl_ctx);
	dev->sysctl_tree = nullptr;
}

// Probe, attach and detach.
int device_probe_child(device_t dev, device_t child)
{
	// Tries the drivers of the parent's class, then those of its ancestor classes. A probe result
	// of 0 wins at once, a negative one is a bid where the nearest to 0 wins, so -20 beats -100,
	// and a positive one is an error.
	devclass_t dc = dev->devclass;
	struct driverlink *best = nullptr;
	int result, pri = 0;
	int hasclass = child->devclass != nullptr;

	if (dc == nullptr)
		panic("device_probe_child: parent device has no devclass");
	if (child->state == DS_ALIVE && !(child->flags & DEVF_REBID))
		return 0;

	for (; dc != nullptr; dc = dc->parent) {
		struct driverlink *dl;
		TAILQ_FOREACH(dl, &dc->drivers, link) {
			// A child that already has a class accepts just the driver of the same name.
			if (hasclass && strcmp(dl->driver->name, child->devclass->name) != 0)
				continue;
			// The driver is set so that DEVICE_PROBE reaches its method. The class is lent for the
			// duration of the probe, to give the child a name and a unit.
			device_set_driver(child, dl->driver);
			if (!hasclass && device_set_devclass(child, dl->driver->name) != 0) {
				device_set_driver(child, nullptr);
				continue;
			}
			int flags;
			if (resource_int_value(dl->driver->name, child->unit, "flags", &flags) == 0)
				child->devflags = (uint32_t)flags;
			result = DEVICE_PROBE(child);
			// The flags come from this driver's hints and must not be seen by the next driver
			// tried.
			child->devflags = 0;
			if (!hasclass)
				device_set_devclass(child, nullptr);
			if (result == 0) {
				best = dl;
				pri = 0;
				break;
			}
			if (result > 0) {
				device_set_driver(child, nullptr);
				continue;
			}
			if (best == nullptr || result > pri) {
				best = dl;
				pri = result;
			}
		}
		// After a mere bid the search goes on, so a driver listed for an ancestor class can still
		// offer more.
		if (best != nullptr && pri == 0)
			break;
	}
	if (best == nullptr)
		return ENXIO;

	// A device probed again may have found a better driver while the old one is attached. The old
	// one must agree to detach, and its error ends the attempt.
	if (child->state >= DS_ATTACHED && child->driver != best->driver) {
		if ((result = device_detach(child)) != 0)
			return result;
	}
	// The class lent during the probe was taken back, so the winner's class is set for good here.
	if (child->devclass == nullptr)
		device_set_devclass(child, best->driver->name);
	device_set_driver(child, best->driver);
	int flags;
	if (resource_int_value(best->driver->name, child->unit, "flags", &flags) == 0)
		child->devflags = (uint32_t)flags;
	// After a bid, other drivers may have been tried, and changing drivers frees the softc and can
	// replace the description. Probing the winner again restores what it had set up.
	if (pri < 0)
		DEVICE_PROBE(child);
	else
		child->flags &= ~DEVF_REBID;
	child->state = DS_ALIVE;
	bus_data_generation_update();
	return 0;
}

static int device_probe_internal(device_t dev, int attach)
{
	// A device that already has a driver counts as success and is not attached again, unless it is
	// marked for another bid.
	if (dev->state >= DS_ALIVE && !(dev->flags & DEVF_REBID))
		return 0;
	if (!(dev->flags & DEVF_ENABLED)) {
		if (bootverbose && device_get_name(dev) != nullptr) {
			device_print_prettyname(dev);
			printf("not probed (disabled)\n");
		}
		// A disabled device is not an error: the caller gets 0 although nothing was probed.
		return 0;
	}
	int error = device_probe_child(dev->parent, dev);
	if (error == 0)
		return attach ? device_attach(dev) : 0;
	// An unclaimed device is reported once, however often it is probed. A successful attach clears
	// the flag, so a later loss of its driver can be reported again.
	if (!(dev->flags & DEVF_DONENOMATCH)) {
		BUS_PROBE_NOMATCH(dev->parent, dev);
		devnomatch(dev);
		dev->flags |= DEVF_DONENOMATCH;
	}
	return error;
}

int device_probe_and_attach(device_t dev) { return device_probe_internal(dev, 1); }
int device_probe(device_t dev) { return device_probe_internal(dev, 0); }

int device_attach(device_t dev)
{
	// The sysctl tree exists before the driver's attach runs, so the driver can add its own nodes
	// to it.
	device_sysctl_init(dev);
	if (!device_is_quiet(dev) && !device_print_silent()) {
		if (dev->state >= DS_ALIVE)
			BUS_PRINT_CHILD(dev->parent, dev);
		else
			device_printf(dev, " not found\n");
	}
	int error = DEVICE_ATTACH(dev);
	if (error != 0) {
		printf("device_attach: %s%d attach returned %d\n", dev->driver->name, dev->unit, error);
		device_sysctl_fini(dev);
		// A borrowed class is given up, so a later probe can match the device with any driver. It
		// follows the message and the sysctl removal, which use the class data.
		if (!(dev->flags & DEVF_FIXEDCLASS))
			devclass_delete_device(dev->devclass, dev);
		device_set_driver(dev, nullptr);
		dev->state = DS_NOTPRESENT;
		return error;
	}
	dev->state = DS_ATTACHED;
	dev->flags &= ~DEVF_DONENOMATCH;
	devadded(dev);
	return 0;
}

int device_detach(device_t dev)
{
	if (dev->state == DS_BUSY)
		return EBUSY;
	// A device that is not attached has nothing to undo, and this counts as success.
	if (dev->state != DS_ATTACHED)
		return 0;
	// The driver may refuse. Nothing has been changed by then, and the device stays attached.
	int error = DEVICE_DETACH(dev);
	if (error != 0)
		return error;
	devremoved(dev);
	// Printed while the device still has its class, from which the printed name is made.
	device_printf(dev, "detached\n");
	if (dev->parent != nullptr)
		BUS_CHILD_DETACHED(dev->parent, dev);
	device_sysctl_fini(dev);
	if (!(dev->flags & DEVF_FIXEDCLASS))
		devclass_delete_device(dev->devclass, dev);
	// The state has to drop first, because device_set_driver returns EBUSY for an attached device
	// and the driver would stay.
	dev->state = DS_NOTPRESENT;
	device_set_driver(dev, nullptr);
	device_set_desc(dev, nullptr);
	return 0;
}

// Asks the driver to prepare for detaching without detaching it. A busy device refuses by itself,
// and one that is not attached has nothing to do.
int device_quiesce(device_t dev)
{
	if (dev->state == DS_BUSY)
		return EBUSY;
	if (dev->state != DS_ATTACHED)
		return 0;
	return DEVICE_QUIESCE(dev);
}

int device_shutdown(device_t dev)
{
	// Busy devices are above this state, so they are shut down too.
	if (dev->state < DS_ATTACHED)
		return 0;
	return DEVICE_SHUTDOWN(dev);
}

void device_busy(device_t dev)
{
	if (dev->state < DS_ATTACHED)
		panic("device_busy: called for unattached device");
	// Only the first hold is passed up. Two holds on a device count once at its parent, and the
	// whole chain of ancestors is kept from detaching.
	if (dev->busy == 0 && dev->parent != nullptr)
		device_busy(dev->parent);
	dev->busy++;
	dev->state = DS_BUSY;
}

void device_unbusy(device_t dev)
{
	if (dev->state != DS_BUSY)
		panic("device_unbusy: called for non-busy device %s", device_get_nameunit(dev));
	dev->busy--;
	// The last release is passed up just as the first hold was, which keeps the parent's count at
	// one per busy child.
	if (dev->busy == 0) {
		if (dev->parent != nullptr)
			device_unbusy(dev->parent);
		dev->state = DS_ATTACHED;
	}
}

// Drivers.
int devclass_add_driver(devclass_t dc, driver_t *driver)
{
	auto dl = static_cast<struct driverlink *>(malloc(sizeof(struct driverlink), M_BUS, M_NOWAIT | M_ZERO));
	if (dl == nullptr)
		return ENOMEM;
	// The method table has to be ready before any device is given this driver.
	kobj_class_compile(driver);
	devclass_find_internal(driver->name, nullptr, 1);
	dl->driver = driver;
	TAILQ_INSERT_TAIL(&dc->drivers, dl, link);
	// The same driver may be listed under several bus classes. The count tells when its method
	// table can be freed.
	driver->ref_count++;
	// The buses already present are told after the driver is in the list, because their new probes
	// search that list.
	for (int i = 0; i < dc->maxunit; i++)
		if (dc->devices[i] != nullptr)
			BUS_DRIVER_ADDED(dc->devices[i], driver);
	bus_data_generation_update();
	return 0;
}

static struct driverlink *devclass_find_driver_internal(devclass_t dc, const char *classname)
{
	struct driverlink *dl;
	TAILQ_FOREACH(dl, &dc->drivers, link)
		if (strcmp(dl->driver->name, classname) == 0)
			return dl;
	return nullptr;
}

driver_t *devclass_find_driver(devclass_t dc, const char *classname)
{
	struct driverlink *dl = devclass_find_driver_internal(dc, classname);
	return dl != nullptr ? dl->driver : nullptr;
}

// Every device of the driver's class bound to it under a bus of busclass.
static int devclass_walk_driver(devclass_t busclass, driver_t *driver, int quiesce, struct driverlink **dlp)
{
	devclass_t dc = devclass_find(driver->name);
	*dlp = nullptr;
	// No class of that name means no devices. The result is 0 with *dlp null, which the deleting
	// caller takes as nothing to remove.
	if (dc == nullptr)
		return 0;
	struct driverlink *dl;
	TAILQ_FOREACH(dl, &busclass->drivers, link)
		if (dl->driver == driver)
			break;
	if (dl == nullptr)
		return ENOENT;
	for (int i = 0; i < dc->maxunit; i++) {
		device_t dev = dc->devices[i];
		// The driver may also serve devices under other bus classes, and those are left alone.
		if (dev == nullptr || dev->driver != driver || dev->parent == nullptr || dev->parent->devclass != busclass)
			continue;
		// The first refusal ends the walk. Devices detached before it are not attached again.
		int error = quiesce ? device_quiesce(dev) : device_detach(dev);
		if (error != 0)
			return error;
		// A device that was probed but never attached passes device_detach unchanged, so the
		// driver must be taken off it here before its link is freed.
		if (!quiesce)
			device_set_driver(dev, nullptr);
	}
	*dlp = dl;
	return 0;
}

int devclass_delete_driver(devclass_t busclass, driver_t *driver)
{
	struct driverlink *dl;
	int error = devclass_walk_driver(busclass, driver, 0, &dl);
	if (error != 0 || dl == nullptr)
		return error;
	// Reached only when no device under this bus class uses the driver any more.
	TAILQ_REMOVE(&busclass->drivers, dl, link);
	free(dl, M_BUS);
	driver->ref_count--;
	if (driver->ref_count == 0)
		kobj_class_free(driver);
	bus_data_generation_update();
	return 0;
}

int devclass_quiesce_driver(devclass_t busclass, driver_t *driver)
{
	struct driverlink *dl;
	return devclass_walk_driver(busclass, driver, 1, &dl);
}

int driver_module_handler(struct module *mod, int what, void *arg)
{
	// dmd names the bus class, the driver and an optional further handler of the module. The bus
	// class is created if needed, so a driver may be loaded before its bus.
	auto dmd = static_cast<struct driver_module_data *>(arg);
	devclass_t bus_devclass = devclass_find_internal(dmd->dmd_busname, nullptr, 1);
	kobj_class_t driver = dmd->dmd_driver;
	int error = 0;
	switch (what) {
	case MOD_LOAD:
		// On loading, the chained handler runs before the driver is added, and its result is
		// ignored.
		if (dmd->dmd_chainevh != nullptr)
			(void)dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
		error = devclass_add_driver(bus_devclass, driver);
		if (error != 0)
			break;
		{
			const char *parentname = nullptr;
			// The driver's first base class becomes the parent of its device class. Probing
			// follows that link, so drivers listed for the parent class are tried for children of
			// such a bus too.
			if (driver->base_classes != nullptr && driver->base_classes[0] != nullptr)
				parentname = driver->base_classes[0]->name;
			devclass_t dc = devclass_find_internal(driver->name, parentname, 1);
			if (dmd->dmd_devclass != nullptr)
				*dmd->dmd_devclass = dc;
		}
		break;
	case MOD_UNLOAD:
		// On unloading the order is reversed: the chained handler runs only once all devices have
		// let go of the driver, and its error is returned.
		error = devclass_delete_driver(bus_devclass, driver);
		if (error == 0 && dmd->dmd_chainevh != nullptr)
			error = dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
		break;
	case MOD_QUIESCE:
		error = devclass_quiesce_driver(bus_devclass, driver);
		if (error == 0 && dmd->dmd_chainevh != nullptr)
			error = dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
		break;
	default:
		error = EOPNOTSUPP;
		break;
	}
	return error;
}

void switch_devices(devclass_t dc, int unit_a, int unit_b)
{
	device_t a = devclass_get_device(dc, unit_a);
	device_t b = devclass_get_device(dc, unit_b);
	if (a == nullptr)
		printf("switch_devices: cannot find sio%d\n", unit_a);
	if (b == nullptr)
		printf("switch_devices: cannot find sio%d\n", unit_b);
	if (a == nullptr || b == nullptr)
		return;
	// Both slots are emptied before either device is entered again, as each wants the slot the
	// other holds. The new units are set after the removal, which may reset them to -1.
	devclass_delete_device(dc, a);
	devclass_delete_device(dc, b);
	a->unit = unit_b;
	b->unit = unit_a;
	if (devclass_add_device(dc, a) != 0)
		printf("switch_devices: cannot add sio%d\n", unit_b);
	if (devclass_add_device(dc, b) != 0)
		printf("switch_devices: cannot add sio%d\n", unit_a);
}

// What drivers call for themselves: the parent's method with the device as
// the child.
struct resource *bus_alloc_resource(device_t dev, int type, int *rid, uint32_t start, uint32_t end, uint32_t count,
    uint32_t flags)
{
	if (dev->parent == nullptr)
		return nullptr;
	// The parent is asked and dev is named as the child, so the bus knows for whom it allocates.
	return BUS_ALLOC_RESOURCE(dev->parent, dev, type, rid, start, end, count, flags);
}

int bus_release_resource(device_t dev, int type, int rid, struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_RELEASE_RESOURCE(dev->parent, dev, type, rid, r);
}

int bus_free_resource(device_t dev, int type, struct resource *r)
{
	// Null is accepted, so clean-up code need not test each resource. The rid is read from the
	// resource itself.
	if (r == nullptr)
		return 0;
	return bus_release_resource(dev, type, rman_get_rid(r), r);
}

int bus_activate_resource(device_t dev, int type, int rid, struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_ACTIVATE_RESOURCE(dev->parent, dev, type, rid, r);
}

int bus_deactivate_resource(device_t dev, int type, int rid, struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_DEACTIVATE_RESOURCE(dev->parent, dev, type, rid, r);
}

int bus_setup_intr(device_t dev, struct resource *r, int flags, driver_intr_t *handler, void *arg, void **cookiep)
{
	if (dev->parent == nullptr)
		return EINVAL;
	// A network handler that asks to run without Giant gets it anyway while debug_mpsafenet is
	// off. INTR_ENTROPY does not matter for the test, but a request with any other extra flag is
	// left as it is.
	if ((flags & ~INTR_ENTROPY) == (INTR_TYPE_NET | INTR_MPSAFE) && !debug_mpsafenet)
		flags &= ~INTR_MPSAFE;
	int error = BUS_SETUP_INTR(dev->parent, dev, r, flags, handler, arg, cookiep);
	if (error == 0 && bootverbose) {
		if (flags & INTR_FAST)
			device_printf(dev, "[FAST]\n");
		else if (flags & INTR_MPSAFE)
			device_printf(dev, "[MPSAFE]\n");
		else
			device_printf(dev, "[GIANT-LOCKED]\n");
	}
	return error;
}

int bus_teardown_intr(device_t dev, struct resource *r, void *cookie)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_TEARDOWN_INTR(dev->parent, dev, r, cookie);
}

// This and the functions below that use dev->parent directly need a device with a parent. The root
// has none.
int bus_set_resource(device_t dev, int type, int rid, uint32_t start, uint32_t count)
{
	return BUS_SET_RESOURCE(dev->parent, dev, type, rid, start, count);
}

int bus_get_resource(device_t dev, int type, int rid, uint32_t *startp, uint32_t *countp)
{
	return BUS_GET_RESOURCE(dev->parent, dev, type, rid, startp, countp);
}

uint32_t bus_get_resource_start(device_t dev, int type, int rid)
{
	uint32_t start, count;
	// An error also gives 0, so a caller that has to tell it from a range starting at 0 should use
	// bus_get_resource.
	if (BUS_GET_RESOURCE(dev->parent, dev, type, rid, &start, &count) != 0)
		return 0;
	return start;
}

uint32_t bus_get_resource_count(device_t dev, int type, int rid)
{
	uint32_t start, count;
	if (BUS_GET_RESOURCE(dev->parent, dev, type, rid, &start, &count) != 0)
		return 0;
	return count;
}

void bus_delete_resource(device_t dev, int type, int rid) { BUS_DELETE_RESOURCE(dev->parent, dev, type, rid); }

int bus_child_present(device_t child) { return BUS_CHILD_PRESENT(child->parent, child); }

int bus_child_pnpinfo_str(device_t child, char *buf, size_t buflen)
{
	// The root has no parent to describe it and gets an empty string. buf must hold at least one
	// byte.
	device_t parent = child->parent;
	if (parent == nullptr) {
		*buf = '\0';
		return 0;
	}
	return BUS_CHILD_PNPINFO_STR(parent, child, buf, buflen);
}

int bus_child_location_str(device_t child, char *buf, size_t buflen)
{
	device_t parent = child->parent;
	if (parent == nullptr) {
		*buf = '\0';
		return 0;
	}
	return BUS_CHILD_LOCATION_STR(parent, child, buf, buflen);
}

int bus_alloc_resources(device_t dev, struct resource_spec *rs, struct resource **res)
{
	int i;
	// All slots are cleared first, so that after a failure the release below finds null for the
	// entries not reached. The list ends at type -1.
	for (i = 0; rs[i].type != -1; i++)
		res[i] = nullptr;
	for (i = 0; rs[i].type != -1; i++) {
		res[i] = bus_alloc_resource_any(dev, rs[i].type, &rs[i].rid, (uint32_t)rs[i].flags);
		// An optional resource that is missing stays null without an error, and the caller has to
		// test for it.
		if (res[i] == nullptr && !((uint32_t)rs[i].flags & RF_OPTIONAL)) {
			bus_release_resources(dev, rs, res);
			return ENXIO;
		}
	}
	return 0;
}

void bus_release_resources(device_t dev, const struct resource_spec *rs, struct resource **res)
{
	for (int i = 0; rs[i].type != -1; i++)
		if (res[i] != nullptr) {
			bus_release_resource(dev, rs[i].type, rs[i].rid, res[i]);
			res[i] = nullptr;
		}
}

void bus_enumerate_hinted_children(device_t bus)
{
	// line is the search position, started again for the second pass. Hints that name this very
	// bus, such as "foo0", come first, then those that name just its class, "foo".
	int line = 0, unit;
	const char *dname;
	while (resource_find_match(&line, &dname, &unit, "at", device_get_nameunit(bus)) == 0)
		BUS_HINTED_CHILD(bus, dname, unit);
	line = 0;
	while (resource_find_match(&line, &dname, &unit, "at", device_get_name(bus)) == 0)
		BUS_HINTED_CHILD(bus, dname, unit);
}

// Generic bus methods.
int bus_generic_probe(device_t dev)
{
	devclass_t dc = dev->devclass;
	struct driverlink *dl;
	// Lets each driver of this bus class add devices that the bus cannot find by itself. Drivers
	// of the parent class are not asked.
	TAILQ_FOREACH(dl, &dc->drivers, link)
		DEVICE_IDENTIFY(dl->driver, dev);
	return 0;
}

int bus_generic_attach(device_t dev)
{
	device_t child;
	TAILQ_FOREACH(child, &dev->children, link) {
		if (dogreset != nullptr)
			dogreset(-1);
		// The result is ignored, so a child without a driver does not stop its siblings or fail
		// the bus.
		device_probe_and_attach(child);
	}
	return 0;
}

int bus_generic_detach(device_t dev)
{
	// A busy bus is refused as well, since it has a child in use.
	if (dev->state != DS_ATTACHED)
		return EBUSY;
	device_t child;
	TAILQ_FOREACH(child, &dev->children, link) {
		// Stops at the first child that refuses. The children before it stay detached.
		int error = device_detach(child);
		if (error != 0)
			return error;
	}
	return 0;
}

int bus_generic_shutdown(device_t dev)
{
	device_t child;
	TAILQ_FOREACH(child, &dev->children, link)
		device_shutdown(child);
	return 0;
}

int bus_generic_suspend(device_t dev)
{
	device_t child, child2;
	TAILQ_FOREACH(child, &dev->children, link) {
		int error = DEVICE_SUSPEND(child);
		if (error != 0) {
			// Wakes the children already suspended, but not the one that failed: if C of A, B, C
			// fails, A and B are resumed.
			for (child2 = TAILQ_FIRST(&dev->children); child2 != nullptr && child2 != child;
			     child2 = TAILQ_NEXT(child2, link))
				DEVICE_RESUME(child2);
			return error;
		}
	}
	return 0;
}

int bus_generic_resume(device_t dev)
{
	device_t child;
	TAILQ_FOREACH(child, &dev->children, link)
		DEVICE_RESUME(child);
	return 0;
}

int bus_print_child_header(device_t dev, device_t child)
{
	(void)dev;
	// With a description the line starts like "foo0: <text>", otherwise with the bare name. The
	// footer adds the bus and ends the line.
	if (device_get_desc(child) != nullptr)
		return device_printf(child, "<%s>", device_get_desc(child));
	return printf("%s", device_get_nameunit(child));
}

int bus_print_child_footer(device_t dev, device_t child)
{
	(void)child;
	return printf(" on %s\n", device_get_nameunit(dev));
}

int bus_generic_print_child(device_t dev, device_t child)
{
	int retval = bus_print_child_header(dev, child);
	retval += bus_print_child_footer(dev, child);
	return retval;
}

int bus_generic_read_ivar(device_t, device_t, int, uintptr_t *) { return ENOENT; }
int bus_generic_write_ivar(device_t, device_t, int, uintptr_t) { return ENOENT; }
struct resource_list *bus_generic_get_resource_list(device_t, device_t) { return nullptr; }

int bus_generic_driver_added(device_t dev, driver_t *driver)
{
	// Comes before the loop, so devices the new driver adds itself are probed in the same pass.
	DEVICE_IDENTIFY(driver, dev);
	device_t child;
	// Children that already have a driver are passed over, unless they are marked for another bid.
	TAILQ_FOREACH(child, &dev->children, link)
		if (child->state == DS_NOTPRESENT || (child->flags & DEVF_REBID))
			device_probe_and_attach(child);
	return 0;
}

device_t bus_generic_add_child(device_t dev, int order, const char *name, int unit)
{
	return device_add_child_ordered(dev, order, name, unit);
}

// Asks the parent about this bus, not about the child: the child is taken to be present if its bus
// is. The root ends the climb with a nonzero answer.
int bus_generic_child_present(device_t dev, device_t) { return BUS_CHILD_PRESENT(device_get_parent(dev), dev); }

struct resource *bus_generic_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags)
{
	if (dev->parent == nullptr)
		return nullptr;
	// dev steps out of the way, but child stays the original requester all the way up. The other
	// forwarding methods for resources and interrupts do the same.
	return BUS_ALLOC_RESOURCE(dev->parent, child, type, rid, start, end, count, flags);
}

int bus_generic_release_resource(device_t dev, device_t child, int type, int rid, struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_RELEASE_RESOURCE(dev->parent, child, type, rid, r);
}

int bus_generic_activate_resource(device_t dev, device_t child, int type, int rid, struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_ACTIVATE_RESOURCE(dev->parent, child, type, rid, r);
}

int bus_generic_deactivate_resource(device_t dev, device_t child, int type, int rid, struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_DEACTIVATE_RESOURCE(dev->parent, child, type, rid, r);
}

int bus_generic_setup_intr(device_t dev, device_t child, struct resource *irq, int flags, driver_intr_t *handler,
    void *arg, void **cookiep)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_SETUP_INTR(dev->parent, child, irq, flags, handler, arg, cookiep);
}

int bus_generic_teardown_intr(device_t dev, device_t child, struct resource *irq, void *cookie)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_TEARDOWN_INTR(dev->parent, child, irq, cookie);
}

int bus_generic_bind_intr(device_t dev, device_t child, struct resource *irq, int cpu)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_BIND_INTR(dev->parent, child, irq, cpu);
}

int bus_generic_config_intr(device_t dev, int irq, int trigger, int polarity)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_CONFIG_INTR(dev->parent, irq, trigger, polarity);
}

int bus_generic_describe_intr(device_t dev, device_t child, struct resource *irq, void *cookie, const char *descr)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_DESCRIBE_INTR(dev->parent, child, irq, cookie, descr);
}

void *bus_generic_get_dma_tag(device_t dev, device_t child)
{
	if (dev->parent == nullptr)
		return nullptr;
	return BUS_GET_DMA_TAG(dev->parent, child);
}

int bus_generic_rl_get_resource(device_t dev, device_t child, int type, int rid, uint32_t *startp, uint32_t *countp)
{
	// The list comes from the bus's own method, whose default returns null. A bus that wants these
	// generic methods has to provide it.
	struct resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
	if (rl == nullptr)
		return EINVAL;
	struct resource_list_entry *rle = resource_list_find(rl, type, rid);
	if (rle == nullptr)
		return ENOENT;
	// Either pointer may be null if the caller needs just one of the values.
	if (startp != nullptr)
		*startp = rle->start;
	if (countp != nullptr)
		*countp = rle->count;
	return 0;
}

int bus_generic_rl_set_resource(device_t dev, device_t child, int type, int rid, uint32_t start, uint32_t count)
{
	struct resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
	if (rl == nullptr)
		return EINVAL;
	// The end is inclusive: start 0x300 with count 8 ends at 0x307. An existing entry is
	// overwritten, but one that holds an allocated resource panics.
	resource_list_add(rl, type, rid, start, start + count - 1, count);
	return 0;
}

int bus_generic_rl_delete_resource(device_t dev, device_t child, int type, int rid)
{
	struct resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
	// Removing an entry that does not exist is not an error.
	if (rl != nullptr)
		resource_list_delete(rl, type, rid);
	return 0;
}

struct resource *bus_generic_rl_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags)
{
	struct resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
	if (rl == nullptr)
		return nullptr;
	return resource_list_alloc(rl, dev, child, type, rid, start, end, count, flags);
}

int bus_generic_rl_release_resource(device_t dev, device_t child, int type, int rid, struct resource *r)
{
	struct resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
	if (rl == nullptr)
		return EINVAL;
	return resource_list_release(rl, dev, child, type, rid, r);
}

// Resource lists.
void resource_list_init(struct resource_list *rl) { STAILQ_INIT(rl); }

// For lists whose resources have all been released. resource_list_purge is the variant that
// releases them itself.
void resource_list_free(struct resource_list *rl)
{
	struct resource_list_entry *rle;
	while ((rle = STAILQ_FIRST(rl)) != nullptr) {
		if (rle->res != nullptr)
			panic("resource_list_free: resource entry is busy");
		STAILQ_REMOVE_HEAD(rl, link);
		free(rle, M_BUS);
	}
}

struct resource_list_entry *resource_list_find(struct resource_list *rl, int type, int rid)
{
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, rl, link)
		if (rle->type == type && rle->rid == rid)
			return rle;
	return nullptr;
}

// Type and rid identify an entry, so there is at most one for each pair, and adding it again
// updates its range.
struct resource_list_entry *resource_list_add(struct resource_list *rl, int type, int rid, uint32_t start,
    uint32_t end, uint32_t count)
{
	struct resource_list_entry *rle = resource_list_find(rl, type, rid);
	if (rle == nullptr) {
		rle = static_cast<struct resource_list_entry *>(
		    malloc(sizeof(struct resource_list_entry), M_BUS, M_NOWAIT | M_ZERO));
		// Callers get no error to test: running out of memory here stops the system.
		if (rle == nullptr)
			panic("resource_list_add: can't record entry");
		STAILQ_INSERT_TAIL(rl, rle, link);
		rle->type = type;
		rle->rid = rid;
	}
	// The range of an allocated entry must go on describing the resource held, so it may not be
	// changed.
	if (rle->res != nullptr)
		panic("resource_list_add: resource entry is busy");
	rle->start = start;
	rle->end = end;
	rle->count = count;
	return rle;
}

// Takes the lowest rid not used for this type and returns it: with 0, 1 and 3 present it is 2.
int resource_list_add_next(struct resource_list *rl, int type, uint32_t start, uint32_t end, uint32_t count)
{
	int rid = 0;
	while (resource_list_find(rl, type, rid) != nullptr)
		rid++;
	resource_list_add(rl, type, rid, start, end, count);
	return rid;
}

void resource_list_delete(struct resource_list *rl, int type, int rid)
{
	struct resource_list_entry *rle = resource_list_find(rl, type, rid);
	if (rle == nullptr)
		return;
	// Deleting the entry would lose the only pointer the list has to a resource still held.
	if (rle->res != nullptr)
		panic("resource_list_delete: resource has not been released");
	STAILQ_REMOVE(rl, rle, resource_list_entry, link);
	free(rle, M_BUS);
}

void resource_list_purge(struct resource_list *rl)
{
	struct resource_list_entry *rle;
	while ((rle = STAILQ_FIRST(rl)) != nullptr) {
		// The resource knows the device it was allocated for, and the release goes through that
		// device's parent.
		if (rle->res != nullptr)
			bus_release_resource(rman_get_device(rle->res), rle->type, rle->rid, rle->res);
		STAILQ_REMOVE_HEAD(rl, link);
		free(rle, M_BUS);
	}
}

struct resource *resource_list_alloc(struct resource_list *rl, device_t bus, device_t child, int type, int *rid,
    uint32_t start, uint32_t end, uint32_t count, uint32_t flags)
{
	// A request from further down the tree is not described by this list, so it is handed up
	// unchanged.
	if (child->parent != bus)
		return BUS_ALLOC_RESOURCE(bus->parent, child, type, rid, start, end, count, flags);
	struct resource_list_entry *rle = resource_list_find(rl, type, *rid);
	if (rle == nullptr)
		return nullptr;
	if (rle->res != nullptr)
		panic("resource_list_alloc: resource entry is busy");
	// The range 0 to ~0 means "wherever it belongs", and the entry supplies the place. For an
	// entry 0x300-0x307 of count 8 and a request for 16, count becomes 16 and the end 0x30f.
	if (start == 0 && end == ~0u) {
		start = rle->start;
		count = count > rle->count ? count : rle->count;
		end = start + count - 1 > rle->end ? start + count - 1 : rle->end;
	}
	rle->res = BUS_ALLOC_RESOURCE(bus->parent, child, type, rid, start, end, count, flags);
	if (rle->res != nullptr) {
		// The entry now shows the range actually granted, which may differ from the one requested.
		rle->start = rman_get_start(rle->res);
		rle->end = rman_get_end(rle->res);
		rle->count = count;
	}
	return rle->res;
}

int resource_list_release(struct resource_list *rl, device_t bus, device_t child, int type, int rid,
    struct resource *res)
{
	if (child->parent != bus)
		return BUS_RELEASE_RESOURCE(bus->parent, child, type, rid, res);
	struct resource_list_entry *rle = resource_list_find(rl, type, rid);
	if (rle == nullptr)
		panic("resource_list_release: can't find resource");
	if (rle->res == nullptr)
		panic("resource_list_release: resource entry is not busy");
	int error = BUS_RELEASE_RESOURCE(bus->parent, child, type, rid, res);
	// If the parent refuses, the entry keeps its resource and still counts as allocated.
	if (error == 0)
		rle->res = nullptr;
	return error;
}

int resource_list_print_type(struct resource_list *rl, const char *name, int type, const char *format)
{
	int printed = 0, retval = 0;
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, rl, link) {
		if (rle->type != type)
			continue;
		// The name is printed with the first match only, and no match prints nothing. With a
		// format of "%#lx" the output looks like " port 0x300-0x307,0x400". The format must take
		// an unsigned long.
		if (printed == 0)
			retval += printf(" %s ", name);
		else
			retval += printf(",");
		printed++;
		retval += printf(format, (unsigned long)rle->start);
		if (rle->count > 1) {
			retval += printf("-");
			retval += printf(format, (unsigned long)(rle->start + rle->count - 1));
		}
	}
	return retval;
}

// The root bus.
static int root_print_child(device_t dev, device_t child)
{
	int retval = bus_print_child_header(dev, child);
	// There is no bus above to name, so the usual " on ..." part is left out.
	retval += printf("\n");
	return retval;
}

static int root_setup_intr(device_t, device_t, struct resource *, int, driver_intr_t *, void *, void **)
{
	// A request that climbs this far was handled by no bus on the way.
	panic("root_setup_intr");
}

// Nonzero means present, and it ends the climb of bus_generic_child_present.
static int root_child_present(device_t, device_t) { return -1; }

// Methods not listed here fall back to the defaults near the top, so a resource request that
// reaches the root gets null.
static struct kobj_method_entry root_methods[] = {
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD(device_suspend, bus_generic_suspend),
	KOBJMETHOD(device_resume, bus_generic_resume),
	KOBJMETHOD(bus_print_child, root_print_child),
	KOBJMETHOD(bus_read_ivar, bus_generic_read_ivar),
	KOBJMETHOD(bus_write_ivar, bus_generic_write_ivar),
	KOBJMETHOD(bus_setup_intr, root_setup_intr),
	KOBJMETHOD(bus_child_present, root_child_present),
	KOBJMETHOD_END,
};

static driver_t root_driver = {"root", root_methods, 0, nullptr, 0, nullptr};

device_t root_bus;
devclass_t root_devclass;

void devctl_init(void);

static int root_bus_module_handler(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		// The list must be ready before the root is made, since make_device enters the new node in
		// it.
		TAILQ_INIT(&bus_data_devices);
		kobj_class_compile(&root_driver);
		root_bus = make_device(nullptr, "root", 0);
		root_bus->desc = const_cast<char *>("System root bus");
		// The root is never probed, so its method table, driver and state are set by hand. Being
		// marked attached, it can be held busy by its children.
		kobj_delete(reinterpret_cast<kobj_t>(root_bus), nullptr);
		kobj_init(reinterpret_cast<kobj_t>(root_bus), &root_driver);
		root_bus->driver = &root_driver;
		root_bus->state = DS_ATTACHED;
		// Looked up without creating it: make_device has already made the class.
		root_devclass = devclass_find_internal("root", nullptr, 0);
		devctl_init();
		return 0;
	case MOD_SHUTDOWN:
		// Starts at the top, and each bus passes the call on to its children through its shutdown
		// method.
		device_shutdown(root_bus);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t root_bus_mod = {"rootbus", root_bus_module_handler, nullptr};
DECLARE_MODULE(rootbus, root_bus_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST);

void root_bus_configure(void)
{
	device_t dev;
	// Only the direct children are handled here. Deeper levels follow when each bus probes its own
	// children in its attach.
	TAILQ_FOREACH(dev, &root_bus->children, link)
		device_probe_and_attach(dev);
}

// hw.bus: the tree's generation and its nodes.
SYSCTL_NODE(_hw, OID_AUTO, bus, CTLFLAG_RW, nullptr, nullptr);

static int sysctl_bus(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg1;
	(void)arg2;
	// The generation sent here is the number a reader has to quote when it asks for nodes.
	struct u_businfo ubus = {BUS_USER_VERSION, bus_data_generation};
	return SYSCTL_OUT(req, &ubus, sizeof ubus);
}
SYSCTL_NODE(_hw_bus, OID_AUTO, info, CTLFLAG_RW, sysctl_bus, "bus-related data");

static int sysctl_devices(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	// The two name parts are the generation and an index into the flat device list. An outdated
	// generation gives EINVAL, which tells the reader to start again, and an index past the end
	// gives ENOENT, which marks the end of the walk.
	int *name = static_cast<int *>(arg1);
	u_int namelen = (u_int)arg2;
	if (namelen != 2)
		return EINVAL;
	if (bus_data_generation_check(name[0]))
		return EINVAL;
	int index = name[1];
	device_t dev;
	TAILQ_FOREACH(dev, &bus_data_devices, devlink)
		if (index-- == 0)
			break;
	if (dev == nullptr)
		return ENOENT;

	// Zeroed because the whole structure is copied out: fields and string ends not set below must
	// not carry old kernel memory.
	auto udev = static_cast<struct u_device *>(malloc(sizeof(struct u_device), M_BUS, M_WAITOK | M_ZERO));
	// The addresses are cut to 32 bits and serve as identifiers, with which a reader links each
	// node to its parent.
	udev->dv_handle = (uint32_t)(uintptr_t)dev;
	udev->dv_parent = (uint32_t)(uintptr_t)dev->parent;
	if (dev->nameunit != nullptr)
		strlcpy(udev->dv_name, dev->nameunit, sizeof udev->dv_name);
	if (dev->desc != nullptr)
		strlcpy(udev->dv_desc, dev->desc, sizeof udev->dv_desc);
	if (dev->driver != nullptr && dev->driver->name != nullptr)
		strlcpy(udev->dv_drivername, dev->driver->name, sizeof udev->dv_drivername);
	bus_child_pnpinfo_str(dev, udev->dv_pnpinfo, sizeof udev->dv_pnpinfo);
	bus_child_location_str(dev, udev->dv_location, sizeof udev->dv_location);
	udev->dv_devflags = dev->devflags;
	udev->dv_flags = dev->flags;
	udev->dv_state = dev->state;
	int error = SYSCTL_OUT(req, udev, sizeof *udev);
	free(udev, M_BUS);
	return error;
}
SYSCTL_NODE(_hw_bus, OID_AUTO, devices, CTLFLAG_RD, sysctl_devices, "system device tree");
