/*
 * Connects drivers to the nodes of the device tree by method dispatch. The upper-case macros find
 * an entry point through the kernel object or driver class given to them and call it, while the
 * lower-case functions are ordinary calls for drivers and bus code. A node hangs on its parent's
 * list of children and also belongs to a device class, where it is found by unit. Resources are
 * named throughout by a type and an rid, from the bus methods to the resource lists and spec
 * tables. A driver enters through DRIVER_MODULE, whose record reaches driver_module_handler as its
 * argument.
 */
#ifndef _SYS_BUS_H_
#define _SYS_BUS_H_

// The device tree: device classes, nodes and drivers, the device and bus
// interfaces, resource lists and the generic bus methods.
#include "sys/kobj.h"
#include "sys/queue.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/types.h"

// These handle types are declared ahead of sys/interrupt.h, so that header can already use them;
// keep the include below the typedefs.
struct device;
struct devclass;
typedef struct device *device_t;
typedef struct devclass *devclass_t;
// A driver is a kernel-object class and nothing more, so a driver_t pointer goes wherever a class
// is wanted, as in DEVICE_IDENTIFY.
typedef struct kobj_class driver_t;
#include "sys/interrupt.h"

// Resource types.
inline constexpr int SYS_RES_IRQ = 1;
inline constexpr int SYS_RES_DRQ = 2;
inline constexpr int SYS_RES_MEMORY = 3;
inline constexpr int SYS_RES_IOPORT = 4;
// The types count up from 1, so 0 is none of them.
inline constexpr int SYS_RES_GPIO = 5;

// Also declared by the machine's bus DMA header; whichever comes first.
#ifndef _BUS_SPACE_MAXADDR_DECLARED
#define _BUS_SPACE_MAXADDR_DECLARED
// A second definition in one translation unit would not compile, which is why both headers must
// test and set the same macro. Being an inline constant it must also have the same value in both:
// the top of the 32-bit range.
inline constexpr uint32_t BUS_SPACE_MAXADDR = 0xffffffff;
#endif


// Node flags.
inline constexpr uint16_t DEVF_ENABLED = 0x01;
// Each flag is one bit from 0x01 to 0x80, so they combine freely in the 16-bit flags field of
// struct device: DEVF_ENABLED with DEVF_QUIET is 0x11. A new flag needs an unused bit. They are
// not bits of devflags, which is a separate word.
inline constexpr uint16_t DEVF_FIXEDCLASS = 0x02;
inline constexpr uint16_t DEVF_WILDCARD = 0x04;
inline constexpr uint16_t DEVF_DESCMALLOCED = 0x08;
inline constexpr uint16_t DEVF_QUIET = 0x10;
inline constexpr uint16_t DEVF_DONENOMATCH = 0x20;
inline constexpr uint16_t DEVF_EXTERNALSOFTC = 0x40;
inline constexpr uint16_t DEVF_REBID = 0x80;

// The linkage sits in this record and not in the driver, so one driver can be on the lists of
// several classes at once, with a record for each.
struct driverlink {
	kobj_class_t driver;
	TAILQ_ENTRY(driverlink) link;
};
TAILQ_HEAD(driver_list, driverlink);
// One head type serves both lists a node can be on. The children list must be walked through link
// and bus_data_devices through devlink; the wrong field leads off into the other list.
TAILQ_HEAD(device_list, device);

struct devclass {
	TAILQ_ENTRY(devclass) link;
	devclass_t parent;
	// Drivers for the children of a bus of this class, whereas the devices array below holds the
	// nodes that belong to the class itself.
	struct driver_list drivers;
	char *name;
	device_t *devices;
	int maxunit;
	// The context is held by value, so its entries must be removed before the class record is
	// freed. The same holds for the one in struct device.
	struct sysctl_ctx_list sysctl_ctx;
	struct sysctl_oid *sysctl_tree;
};

struct device {
	// The dispatch macros hand a device_t straight to KOBJ_CALL, and this word leads from there to
	// the methods of the node's driver. Keep it the first member, where a kernel object has it.
	struct kobj_ops_table *ops;       // the kernel-object word
	TAILQ_ENTRY(device) link;         // the parent's children
	// With a linkage of its own for this list, a node can be on it and on its parent's list
	// together. Both links must be undone before the node's memory goes.
	TAILQ_ENTRY(device) devlink;      // bus_data_devices
	device_t parent;
	struct device_list children;
	driver_t *driver;
	devclass_t devclass;
	int32_t unit;
	// Text kept apart from unit, so whatever changes the unit has to renew this too.
	char *nameunit;
	// Either a string that somebody else keeps alive or a copy owned by the node.
	// DEVF_DESCMALLOCED marks the copy, and only that one may be freed.
	char *desc;
	// A count and not a yes or no: two calls of device_busy need two of device_unbusy before the
	// node is idle again.
	int busy;
	int state;
	uint32_t devflags;
	// DEVF_ bits, the framework's own notes on the node. device_get_flags and device_set_flags
	// deal in 32 bits, the width of devflags and not of this field.
	uint16_t flags;
	// The place among the parent's children. It holds 0 to 255, so an order given to
	// device_add_child_ordered has to lie in that range although the parameter is an int.
	uint8_t order;
	// Belongs to the parent bus, which keeps its data about this child here. The child's driver
	// should ask through BUS_READ_IVAR and not cast the pointer, as the layout is the bus's
	// affair.
	void *ivars;
	// Belongs to the node's driver. DEVF_EXTERNALSOFTC marks storage supplied through
	// device_set_softc, which is the supplier's to free.
	void *softc;
	struct sysctl_ctx_list sysctl_ctx;
	struct sysctl_oid *sysctl_tree;
};

// Resource lists.
struct resource_list_entry {
	STAILQ_ENTRY(resource_list_entry) link;
	// Type and rid together are the key that resource_list_find looks for; the same rid may occur
	// again under another type.
	int32_t type;
	int32_t rid;
	// The resource obtained for this entry, if there is one. The range below describes what the
	// child needs and is there before any allocation.
	struct resource *res;
	// Both ends belong to the range: 0x100 bytes from 0x1000 have start 0x1000, end 0x10ff and
	// count 0x100.
	uint32_t start;
	uint32_t end;
	uint32_t count;
};
// Singly linked with a tail pointer, so adding at the end is quick, but taking out an entry from
// the middle means walking from the head to find the one before it.
STAILQ_HEAD(resource_list, resource_list_entry);

// One line of a driver's table of wanted resources. Neither bus_alloc_resources nor
// bus_release_resources takes a length, so the table must mark its own end, and the array of
// results needs a slot for each entry.
struct resource_spec {
	int32_t type;
	int32_t rid;
	int32_t flags;
};

// Memory has to be freed under the same type it was allocated with, so the two must not be mixed.
MALLOC_DECLARE(M_BUS);
MALLOC_DECLARE(M_BUS_SC);

extern int device_status_print_disabled;
extern device_t root_bus;
extern devclass_t root_devclass;
extern int bus_data_generation;
extern void (*dogreset)(int);


// The device interface.
typedef int device_probe_t(device_t dev);
// Takes the driver and the parent because it runs before there is a node to pass; its work is to
// add nodes for hardware the bus cannot find by itself.
typedef void device_identify_t(driver_t *driver, device_t parent);
typedef int device_attach_t(device_t dev);
typedef int device_detach_t(device_t dev);
typedef int device_shutdown_t(device_t dev);
typedef int device_suspend_t(device_t dev);
typedef int device_resume_t(device_t dev);
typedef int device_quiesce_t(device_t dev);
// This names a method, typed by the typedef of the same name with _t, so both are needed when one
// is added. Several names also belong to plain functions further down, device_probe among them;
// the two are separate things.
KOBJ_DECLARE_METHOD(device_probe);
KOBJ_DECLARE_METHOD(device_identify);
KOBJ_DECLARE_METHOD(device_attach);
KOBJ_DECLARE_METHOD(device_detach);
KOBJ_DECLARE_METHOD(device_shutdown);
KOBJ_DECLARE_METHOD(device_suspend);
KOBJ_DECLARE_METHOD(device_resume);
KOBJ_DECLARE_METHOD(device_quiesce);

// The bus interface.
typedef int bus_print_child_t(device_t bus, device_t child);
typedef int bus_probe_nomatch_t(device_t bus, device_t child);
// The result is as wide as a pointer, so one method can return numbers and addresses alike. What
// an index means is settled by the bus, so the child must know which kind of bus it is on.
typedef int bus_read_ivar_t(device_t bus, device_t child, int index, uintptr_t *result);
typedef int bus_write_ivar_t(device_t bus, device_t child, int index, uintptr_t value);
typedef int bus_child_detached_t(device_t bus, device_t child);
typedef int bus_driver_added_t(device_t bus, driver_t *driver);
typedef device_t bus_add_child_t(device_t bus, int order, const char *name, int unit);
// The rid goes by address because the bus may change it to the one it really used; later calls for
// the resource must pass that value. The other resource methods take it by value.
typedef struct resource *bus_alloc_resource_t(device_t bus, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags);
typedef int bus_activate_resource_t(device_t bus, device_t child, int type, int rid, struct resource *r);
typedef int bus_deactivate_resource_t(device_t bus, device_t child, int type, int rid, struct resource *r);
typedef int bus_adjust_resource_t(device_t bus, device_t child, int type, struct resource *r, uint32_t start,
    uint32_t end);
typedef int bus_release_resource_t(device_t bus, device_t child, int type, int rid, struct resource *r);
// The value stored through cookiep identifies this handler afterwards: bus_teardown_intr and
// bus_describe_intr both want it back.
typedef int bus_setup_intr_t(device_t bus, device_t child, struct resource *irq, int flags,
    driver_intr_t *handler, void *arg, void **cookiep);
typedef int bus_teardown_intr_t(device_t bus, device_t child, struct resource *irq, void *cookie);
typedef int bus_set_resource_t(device_t bus, device_t child, int type, int rid, uint32_t start, uint32_t count);
typedef int bus_get_resource_t(device_t bus, device_t child, int type, int rid, uint32_t *startp,
    uint32_t *countp);
typedef int bus_delete_resource_t(device_t bus, device_t child, int type, int rid);
typedef struct resource_list *bus_get_resource_list_t(device_t bus, device_t child);
typedef int bus_child_present_t(device_t bus, device_t child);
typedef int bus_child_pnpinfo_str_t(device_t bus, device_t child, char *buf, size_t len);
typedef int bus_child_location_str_t(device_t bus, device_t child, char *buf, size_t len);
typedef int bus_bind_intr_t(device_t bus, device_t child, struct resource *irq, int cpu);
// Takes a bare interrupt number and no child or resource, since trigger and polarity are
// properties of the line and hold for every handler on it.
typedef int bus_config_intr_t(device_t bus, int irq, int trigger, int polarity);
typedef int bus_describe_intr_t(device_t bus, device_t child, struct resource *irq, void *cookie,
    const char *descr);
typedef int bus_hinted_child_t(device_t bus, const char *name, int unit);
typedef void *bus_get_dma_tag_t(device_t bus, device_t child);
// The unit goes by address so that the bus can propose one for the child.
typedef int bus_hint_device_unit_t(device_t bus, device_t child, const char *name, int *unitp);
typedef int bus_remap_intr_t(device_t bus, device_t child, unsigned int irq);
KOBJ_DECLARE_METHOD(bus_print_child);
KOBJ_DECLARE_METHOD(bus_probe_nomatch);
KOBJ_DECLARE_METHOD(bus_read_ivar);
KOBJ_DECLARE_METHOD(bus_write_ivar);
KOBJ_DECLARE_METHOD(bus_child_detached);
KOBJ_DECLARE_METHOD(bus_driver_added);
KOBJ_DECLARE_METHOD(bus_add_child);
KOBJ_DECLARE_METHOD(bus_alloc_resource);
KOBJ_DECLARE_METHOD(bus_activate_resource);
KOBJ_DECLARE_METHOD(bus_deactivate_resource);
KOBJ_DECLARE_METHOD(bus_adjust_resource);
KOBJ_DECLARE_METHOD(bus_release_resource);
KOBJ_DECLARE_METHOD(bus_setup_intr);
KOBJ_DECLARE_METHOD(bus_teardown_intr);
KOBJ_DECLARE_METHOD(bus_set_resource);
KOBJ_DECLARE_METHOD(bus_get_resource);
KOBJ_DECLARE_METHOD(bus_delete_resource);
KOBJ_DECLARE_METHOD(bus_get_resource_list);
KOBJ_DECLARE_METHOD(bus_child_present);
KOBJ_DECLARE_METHOD(bus_child_pnpinfo_str);
KOBJ_DECLARE_METHOD(bus_child_location_str);
KOBJ_DECLARE_METHOD(bus_bind_intr);
KOBJ_DECLARE_METHOD(bus_config_intr);
KOBJ_DECLARE_METHOD(bus_describe_intr);
KOBJ_DECLARE_METHOD(bus_hinted_child);
KOBJ_DECLARE_METHOD(bus_get_dma_tag);
KOBJ_DECLARE_METHOD(bus_hint_device_unit);
KOBJ_DECLARE_METHOD(bus_remap_intr);

// The card interface, for buses of removable cards: no driver of this
// system gives it, so each call answers its default.
typedef int card_set_res_flags_t(device_t dev, device_t child, int restype, int rid, uint32_t flags);
typedef int card_get_res_flags_t(device_t dev, device_t child, int restype, int rid, uint32_t *flags);
typedef int card_set_memory_offset_t(device_t dev, device_t child, int rid, uint32_t cardaddr, uint32_t *deltap);
typedef int card_get_memory_offset_t(device_t dev, device_t child, int rid, uint32_t *offset);
typedef int card_attach_card_t(device_t dev);
typedef int card_detach_card_t(device_t dev);
typedef int card_compat_probe_t(device_t dev);
typedef int card_compat_attach_t(device_t dev);
typedef int card_compat_do_probe_t(device_t bus, device_t dev);
typedef int card_compat_do_attach_t(device_t bus, device_t dev);
// The table is untyped and entry_size is the step between entries, so a driver may append fields
// of its own to each: with 24-byte entries the third lies at byte 48. No length is passed, so the
// table has to mark its end.
typedef const void *card_do_product_lookup_t(device_t bus, device_t dev, const void *table, size_t entry_size,
    int (*match)(device_t dev, const void *entry, int vpfmatch));
typedef int card_compat_match_t(device_t dev);
// The scan hands argp to fn untouched along with each tuple, which is how the callback reaches its
// caller's state.
typedef int card_cis_scan_t(device_t bus, int (*fn)(uint8_t *tuple, void *argp), void *argp);
typedef int card_attr_read_t(device_t bus, device_t child, uint32_t offset, uint8_t *val);
typedef int card_attr_write_t(device_t bus, device_t child, uint32_t offset, uint8_t val);
typedef int card_ccr_read_t(device_t bus, device_t child, uint32_t offset, uint8_t *val);
typedef int card_ccr_write_t(device_t bus, device_t child, uint32_t offset, uint8_t val);
KOBJ_DECLARE_METHOD(card_set_res_flags);
KOBJ_DECLARE_METHOD(card_get_res_flags);
KOBJ_DECLARE_METHOD(card_set_memory_offset);
KOBJ_DECLARE_METHOD(card_get_memory_offset);
KOBJ_DECLARE_METHOD(card_attach_card);
KOBJ_DECLARE_METHOD(card_detach_card);
KOBJ_DECLARE_METHOD(card_compat_probe);
KOBJ_DECLARE_METHOD(card_compat_attach);
KOBJ_DECLARE_METHOD(card_compat_do_probe);
KOBJ_DECLARE_METHOD(card_compat_do_attach);
KOBJ_DECLARE_METHOD(card_do_product_lookup);
KOBJ_DECLARE_METHOD(card_compat_match);
KOBJ_DECLARE_METHOD(card_cis_scan);
KOBJ_DECLARE_METHOD(card_attr_read);
KOBJ_DECLARE_METHOD(card_attr_write);
KOBJ_DECLARE_METHOD(card_ccr_read);
KOBJ_DECLARE_METHOD(card_ccr_write);
#define CARD_COMPAT_DO_PROBE(bus, dev) KOBJ_CALL(card_compat_do_probe, bus)(bus, dev)
#define CARD_COMPAT_DO_ATTACH(bus, dev) KOBJ_CALL(card_compat_do_attach, bus)(bus, dev)
#define CARD_ATTR_READ(bus, child, offset, val) KOBJ_CALL(card_attr_read, bus)(bus, child, offset, val)

// The argument is used twice, once to find the method and once to call it, so it must have no side
// effects: DEVICE_PROBE(list[i++]) would step i more than once.
#define DEVICE_PROBE(dev) KOBJ_CALL(device_probe, dev)(dev)
// Looks the method up in the driver class, as no node exists yet whose table could be asked.
#define DEVICE_IDENTIFY(driver, parent) KOBJ_CLASS_CALL(device_identify, driver)(driver, parent)
// Goes straight to the driver's method. The function device_attach is the framework's entry point,
// and other code should normally use that one so the node's state is kept up.
#define DEVICE_ATTACH(dev) KOBJ_CALL(device_attach, dev)(dev)
#define DEVICE_DETACH(dev) KOBJ_CALL(device_detach, dev)(dev)
#define DEVICE_SHUTDOWN(dev) KOBJ_CALL(device_shutdown, dev)(dev)
#define DEVICE_SUSPEND(dev) KOBJ_CALL(device_suspend, dev)(dev)
#define DEVICE_RESUME(dev) KOBJ_CALL(device_resume, dev)(dev)
#define DEVICE_QUIESCE(dev) KOBJ_CALL(device_quiesce, dev)(dev)
// Dispatch is on the bus, and the child follows as an ordinary argument: BUS_PRINT_CHILD(bus,
// child) becomes KOBJ_CALL(bus_print_child, bus)(bus, child). Passing the child first would pick
// the child's own method table. The bus expression is used twice here too.
#define BUS_PRINT_CHILD(bus, ...) KOBJ_CALL(bus_print_child, bus)(bus, __VA_ARGS__)
#define BUS_PROBE_NOMATCH(bus, ...) KOBJ_CALL(bus_probe_nomatch, bus)(bus, __VA_ARGS__)
#define BUS_READ_IVAR(bus, ...) KOBJ_CALL(bus_read_ivar, bus)(bus, __VA_ARGS__)
#define BUS_WRITE_IVAR(bus, ...) KOBJ_CALL(bus_write_ivar, bus)(bus, __VA_ARGS__)
#define BUS_CHILD_DETACHED(bus, ...) KOBJ_CALL(bus_child_detached, bus)(bus, __VA_ARGS__)
#define BUS_DRIVER_ADDED(bus, ...) KOBJ_CALL(bus_driver_added, bus)(bus, __VA_ARGS__)
#define BUS_ADD_CHILD(bus, ...) KOBJ_CALL(bus_add_child, bus)(bus, __VA_ARGS__)
#define BUS_ALLOC_RESOURCE(bus, ...) KOBJ_CALL(bus_alloc_resource, bus)(bus, __VA_ARGS__)
#define BUS_ACTIVATE_RESOURCE(bus, ...) KOBJ_CALL(bus_activate_resource, bus)(bus, __VA_ARGS__)
#define BUS_DEACTIVATE_RESOURCE(bus, ...) KOBJ_CALL(bus_deactivate_resource, bus)(bus, __VA_ARGS__)
#define BUS_RELEASE_RESOURCE(bus, ...) KOBJ_CALL(bus_release_resource, bus)(bus, __VA_ARGS__)
#define BUS_SETUP_INTR(bus, ...) KOBJ_CALL(bus_setup_intr, bus)(bus, __VA_ARGS__)
#define BUS_TEARDOWN_INTR(bus, ...) KOBJ_CALL(bus_teardown_intr, bus)(bus, __VA_ARGS__)
#define BUS_SET_RESOURCE(bus, ...) KOBJ_CALL(bus_set_resource, bus)(bus, __VA_ARGS__)
#define BUS_GET_RESOURCE(bus, ...) KOBJ_CALL(bus_get_resource, bus)(bus, __VA_ARGS__)
#define BUS_DELETE_RESOURCE(bus, ...) KOBJ_CALL(bus_delete_resource, bus)(bus, __VA_ARGS__)
#define BUS_GET_RESOURCE_LIST(bus, ...) KOBJ_CALL(bus_get_resource_list, bus)(bus, __VA_ARGS__)
#define BUS_CHILD_PRESENT(bus, ...) KOBJ_CALL(bus_child_present, bus)(bus, __VA_ARGS__)
#define BUS_CHILD_PNPINFO_STR(bus, ...) KOBJ_CALL(bus_child_pnpinfo_str, bus)(bus, __VA_ARGS__)
#define BUS_CHILD_LOCATION_STR(bus, ...) KOBJ_CALL(bus_child_location_str, bus)(bus, __VA_ARGS__)
#define BUS_BIND_INTR(bus, ...) KOBJ_CALL(bus_bind_intr, bus)(bus, __VA_ARGS__)
#define BUS_CONFIG_INTR(bus, ...) KOBJ_CALL(bus_config_intr, bus)(bus, __VA_ARGS__)
#define BUS_DESCRIBE_INTR(bus, ...) KOBJ_CALL(bus_describe_intr, bus)(bus, __VA_ARGS__)
#define BUS_HINTED_CHILD(bus, ...) KOBJ_CALL(bus_hinted_child, bus)(bus, __VA_ARGS__)
#define BUS_GET_DMA_TAG(bus, ...) KOBJ_CALL(bus_get_dma_tag, bus)(bus, __VA_ARGS__)
#define BUS_REMAP_INTR(bus, ...) KOBJ_CALL(bus_remap_intr, bus)(bus, __VA_ARGS__)

// Accessors.
device_t device_get_parent(device_t dev);
driver_t *device_get_driver(device_t dev);
devclass_t device_get_devclass(device_t dev);
const char *device_get_name(device_t dev);
const char *device_get_nameunit(device_t dev);
int device_get_unit(device_t dev);
const char *device_get_desc(device_t dev);
uint32_t device_get_flags(device_t dev);
void device_set_flags(device_t dev, uint32_t flags);
void *device_get_softc(device_t dev);
void *device_get_ivars(device_t dev);
void device_set_ivars(device_t dev, void *ivars);
int device_get_state(device_t dev);
struct sysctl_ctx_list *device_get_sysctl_ctx(device_t dev);
struct sysctl_oid *device_get_sysctl_tree(device_t dev);
void device_enable(device_t dev);
void device_disable(device_t dev);
void device_quiet(device_t dev);
void device_verbose(device_t dev);
int device_is_quiet(device_t dev);
int device_is_enabled(device_t dev);
int device_is_alive(device_t dev);
int device_is_attached(device_t dev);
const char *devclass_get_name(devclass_t dc);
devclass_t devclass_get_parent(devclass_t dc);
void devclass_set_parent(devclass_t dc, devclass_t pdc);
int devclass_get_maxunit(devclass_t dc);
device_t devclass_get_device(devclass_t dc, int unit);
void *devclass_get_softc(devclass_t dc, int unit);
// Units may have gaps, so this is no bound for a loop over them: nodes at units 0 and 3 make a
// count of 2. Use devclass_get_maxunit for the bound.
int devclass_get_count(devclass_t dc);
int devclass_find_free_unit(devclass_t dc, int unit);
void set_dev_rebid_flag(device_t dev);

int device_get_children(device_t dev, device_t **listp, int *countp);
int devclass_get_devices(devclass_t dc, device_t **listp, int *countp);
// Has the same depth as the two above, since device_t already hides one star: each takes the
// address of the caller's array pointer.
int devclass_get_drivers(devclass_t dc, driver_t ***listp, int *countp);

devclass_t devclass_find(const char *name);
devclass_t devclass_create(const char *name);

device_t device_add_child(device_t parent, const char *name, int unit);
device_t device_add_child_ordered(device_t parent, int order, const char *name, int unit);
int device_delete_child(device_t parent, device_t child);
device_t device_find_child(device_t parent, const char *classname, int unit);
int device_set_devclass(device_t dev, const char *classname);
int device_set_driver(device_t dev, driver_t *driver);
void device_set_softc(device_t dev, void *softc);
int device_set_unit(device_t dev, int unit);
// Keeps the pointer it is given, so the text must outlive its use by the node, as a literal does.
// Text built in a local buffer needs device_set_desc_copy.
void device_set_desc(device_t dev, const char *desc);
void device_set_desc_copy(device_t dev, const char *desc);
// The attribute makes the compiler check the arguments from the third on against fmt, the second.
int device_printf(device_t dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int device_print_prettyname(device_t dev);

int device_probe_and_attach(device_t dev);
int device_probe(device_t dev);
int device_probe_child(device_t parent, device_t child);
int device_attach(device_t dev);
int device_detach(device_t dev);
int device_quiesce(device_t dev);
int device_shutdown(device_t dev);
void device_busy(device_t dev);
void device_unbusy(device_t dev);
void root_bus_configure(void);

// Here dc is the class of the bus, not the driver's own: a driver foo for children of pci is added
// to the class of pci.
int devclass_add_driver(devclass_t dc, driver_t *driver);
int devclass_delete_driver(devclass_t busclass, driver_t *driver);
int devclass_quiesce_driver(devclass_t busclass, driver_t *driver);
driver_t *devclass_find_driver(devclass_t dc, const char *classname);

struct module;
struct driver_module_data {
	// The module's own event handler. As driver_module_handler gets this whole record, it can pass
	// events on here together with dmd_chainarg.
	int (*dmd_chainevh)(struct module *, int, void *);
	void *dmd_chainarg;
	// The bus is given by name and not by pointer, so the record can be built at compile time and
	// the class looked up when the module is loaded.
	const char *dmd_busname;
	kobj_class_t dmd_driver;
	// The address of the driver's class variable, so that the handler can store the class there
	// for the driver to use.
	devclass_t *dmd_devclass;
};
// The arg is the record built by DRIVER_MODULE. For instance DRIVER_MODULE(foo, pci, foo_drv,
// foo_dc, evh, arg) makes foo_pci_driver_mod with bus name "pci", &foo_drv and &foo_dc, and a
// module called "pci/foo".
int driver_module_handler(struct module *mod, int what, void *arg);

void bus_data_generation_update(void);
// For readers that walk the tree in several steps: note bus_data_generation at the start and pass
// it here later. A mismatch means the tree has changed in between and the walk must start again.
int bus_data_generation_check(int generation);
void switch_devices(devclass_t dc, int unit_a, int unit_b);

// What drivers call for themselves.
struct resource *bus_alloc_resource(device_t dev, int type, int *rid, uint32_t start, uint32_t end, uint32_t count,
    uint32_t flags);
// For drivers with no wish of their own about the place. The open range leaves it to the bus,
// which may know the real window from the child's resource list.
inline struct resource *bus_alloc_resource_any(device_t dev, int type, int *rid, uint32_t flags)
{
	// The range is 0 to 0xffffffff with a count of 1, a minimum that any resource meets.
	return bus_alloc_resource(dev, type, rid, 0, ~0u, 1, flags);
}
int bus_release_resource(device_t dev, int type, int rid, struct resource *r);
// Takes no rid, so it has to come from the resource itself.
int bus_free_resource(device_t dev, int type, struct resource *r);
int bus_activate_resource(device_t dev, int type, int rid, struct resource *r);
int bus_deactivate_resource(device_t dev, int type, int rid, struct resource *r);
// The handler may run as soon as this takes effect, perhaps before the call returns, so the state
// it uses must be ready first. On the way out the order is reversed: tear down the handler, then
// release the interrupt.
int bus_setup_intr(device_t dev, struct resource *r, int flags, driver_intr_t *handler, void *arg, void **cookiep);
int bus_teardown_intr(device_t dev, struct resource *r, void *cookie);
int bus_set_resource(device_t dev, int type, int rid, uint32_t start, uint32_t count);
int bus_get_resource(device_t dev, int type, int rid, uint32_t *startp, uint32_t *countp);
// This and the next return the bare value with no room for an error. Where a missing resource must
// be told from a value, use bus_get_resource.
uint32_t bus_get_resource_start(device_t dev, int type, int rid);
uint32_t bus_get_resource_count(device_t dev, int type, int rid);
void bus_delete_resource(device_t dev, int type, int rid);
int bus_child_present(device_t dev);
int bus_child_pnpinfo_str(device_t child, char *buf, size_t len);
int bus_child_location_str(device_t child, char *buf, size_t len);
// The table is not const here, unlike in bus_release_resources, because rids the bus picks can be
// written back into it. The release then needs that same table.
int bus_alloc_resources(device_t dev, struct resource_spec *rs, struct resource **res);
void bus_release_resources(device_t dev, const struct resource_spec *rs, struct resource **res);
void bus_enumerate_hinted_children(device_t bus);

// Generic methods for bus drivers' tables.
int bus_generic_probe(device_t dev);
// These have the signatures of the method typedefs, here device_attach_t, so they can stand
// directly in a method table. A change to a typedef has to be made here as well.
int bus_generic_attach(device_t dev);
int bus_generic_detach(device_t dev);
int bus_generic_shutdown(device_t dev);
int bus_generic_suspend(device_t dev);
int bus_generic_resume(device_t dev);
// A bus with details of its own to show calls this, prints them, and ends with
// bus_print_child_footer. The results are lengths of printed text that can be added up.
int bus_print_child_header(device_t dev, device_t child);
int bus_print_child_footer(device_t dev, device_t child);
int bus_generic_print_child(device_t dev, device_t child);
int bus_generic_read_ivar(device_t dev, device_t child, int index, uintptr_t *result);
int bus_generic_write_ivar(device_t dev, device_t child, int index, uintptr_t value);
struct resource_list *bus_generic_get_resource_list(device_t dev, device_t child);
int bus_generic_driver_added(device_t dev, driver_t *driver);
device_t bus_generic_add_child(device_t dev, int order, const char *name, int unit);
int bus_generic_child_present(device_t dev, device_t child);
struct resource *bus_generic_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags);
int bus_generic_release_resource(device_t dev, device_t child, int type, int rid, struct resource *r);
int bus_generic_activate_resource(device_t dev, device_t child, int type, int rid, struct resource *r);
int bus_generic_deactivate_resource(device_t dev, device_t child, int type, int rid, struct resource *r);
int bus_generic_setup_intr(device_t dev, device_t child, struct resource *irq, int flags, driver_intr_t *handler,
    void *arg, void **cookiep);
int bus_generic_teardown_intr(device_t dev, device_t child, struct resource *irq, void *cookie);
int bus_generic_bind_intr(device_t dev, device_t child, struct resource *irq, int cpu);
int bus_generic_config_intr(device_t dev, int irq, int trigger, int polarity);
int bus_generic_describe_intr(device_t dev, device_t child, struct resource *irq, void *cookie,
    const char *descr);
void *bus_generic_get_dma_tag(device_t dev, device_t child);
// The rl group works on the child's resource list, which it gets through bus_get_resource_list. A
// bus that puts these in its table must therefore provide that method too.
int bus_generic_rl_get_resource(device_t dev, device_t child, int type, int rid, uint32_t *startp,
    uint32_t *countp);
int bus_generic_rl_set_resource(device_t dev, device_t child, int type, int rid, uint32_t start, uint32_t count);
int bus_generic_rl_delete_resource(device_t dev, device_t child, int type, int rid);
struct resource *bus_generic_rl_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags);
int bus_generic_rl_release_resource(device_t dev, device_t child, int type, int rid, struct resource *r);

void resource_list_init(struct resource_list *rl);
void resource_list_free(struct resource_list *rl);
struct resource_list_entry *resource_list_add(struct resource_list *rl, int type, int rid, uint32_t start,
    uint32_t end, uint32_t count);
// Has no rid parameter because it picks the first one free for the type and returns it: with 0 and
// 1 taken the answer is 2.
int resource_list_add_next(struct resource_list *rl, int type, uint32_t start, uint32_t end, uint32_t count);
struct resource_list_entry *resource_list_find(struct resource_list *rl, int type, int rid);
void resource_list_delete(struct resource_list *rl, int type, int rid);
void resource_list_purge(struct resource_list *rl);
// The list records neither its bus nor its child, so both are passed in for the request that goes
// on from here.
struct resource *resource_list_alloc(struct resource_list *rl, device_t bus, device_t child, int type, int *rid,
    uint32_t start, uint32_t end, uint32_t count, uint32_t flags);
int resource_list_release(struct resource_list *rl, device_t bus, device_t child, int type, int rid,
    struct resource *res);
// The format is applied to 32-bit range values, so its conversion must suit that width. There is
// no format attribute as on device_printf, so the compiler does not check it.
int resource_list_print_type(struct resource_list *rl, const char *name, int type, const char *format);

// The device event channel.
void devctl_notify(const char *system, const char *subsystem, const char *type, const char *data);
void devctl_queue_data(char *data);

// Interrupt-driven configuration hooks: start-up waits until every hook
// has removed itself.
struct intr_config_hook {
	// The linkage is part of the caller's own record, so the hook must stay in memory from
	// config_intrhook_establish until it has been disestablished; a local variable will not do if
	// the function returns earlier.
	TAILQ_ENTRY(intr_config_hook) ich_links;
	void (*ich_func)(void *arg);
	void *ich_arg;
};
int config_intrhook_establish(struct intr_config_hook *hook);
void config_intrhook_disestablish(struct intr_config_hook *hook);

// Driver modules: the driver is registered in the bus's class at the
// drivers level.
#define DRIVER_MODULE(name, busname, driver, devclass, evh, arg)               \
	static struct driver_module_data name##_##busname##_driver_mod = {     \
		evh, arg, #busname, &driver, &devclass};                       \
	static moduledata_t name##_##busname##_mod = {                         \
		#busname "/" #name, driver_module_handler,                     \
		&name##_##busname##_driver_mod};                               \
	DECLARE_MODULE(name##_##busname, name##_##busname##_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE)

#endif
