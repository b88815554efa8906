// The device tree: units, driver bids, attach failures, busy nodes,
// no-match reports, resource lists and the generic bus methods.
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/platform_hooks.h"
#include "sys/rman.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_bus.h"
#include "tests/sys/kern/kt_console.h"

namespace {

// What the test drivers saw, in order: one letter an event.
char trace[64];
int ntrace;
void note(char c)
{
	// The last byte is kept for the terminator, so at most 63 events are stored and later ones are
	// dropped. The trace is thus a valid string after each event.
	if (ntrace < (int)sizeof(trace) - 1)
		trace[ntrace++] = c;
	trace[ntrace] = '\0';
}

// The test bus: reserves memory from its own manager, records the last
// request, and counts unclaimed children.
struct rman kt_mem;
// Set by ktbus_alloc on each request, before the type check, so a refused request is recorded as
// well.
uint32_t last_start, last_end, last_count;
int nomatch_count;

// Only memory is served. The null for other types is what makes the IRQ entry fail in
// AllocResourcesAllOrNothing. The child is recorded as the owner of the reservation, and the rid
// is stored on it so that rman_get_rid can return it later.
struct resource *ktbus_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end,
    uint32_t count, uint32_t flags)
{
	last_start = start;
	last_end = end;
	last_count = count;
	if (type != SYS_RES_MEMORY)
		return nullptr;
	struct resource *r = rman_reserve_resource(&kt_mem, start, end, count, flags, child);
	if (r != nullptr)
		rman_set_rid(r, *rid);
	return r;
}

int ktbus_release(device_t, device_t, int, int, struct resource *r) { return rman_release_resource(r); }
// The comma operator counts the call and then returns 0.
int ktbus_nomatch(device_t, device_t) { return ++nomatch_count, 0; }
int ktbus_probe(device_t) { return 0; }
int ktbus_child_detached(device_t, device_t) { return 0; }

// Attach, suspend and resume are the generic methods, which work through the children of the bus.
// Allocation and release end in kt_mem, and there are no card methods, which the card test at the
// end relies on.
kobj_method_entry ktbus_methods[] = {
	KOBJMETHOD(device_probe, ktbus_probe),
	KOBJMETHOD(device_attach, bus_generic_attach),
	KOBJMETHOD(device_suspend, bus_generic_suspend),
	KOBJMETHOD(device_resume, bus_generic_resume),
	KOBJMETHOD(bus_alloc_resource, ktbus_alloc),
	KOBJMETHOD(bus_release_resource, ktbus_release),
	KOBJMETHOD(bus_probe_nomatch, ktbus_nomatch),
	KOBJMETHOD(bus_child_detached, ktbus_child_detached),
	KOBJMETHOD_END,
};
driver_t ktbus_driver = {"ktbus", ktbus_methods, 0, nullptr, 0, nullptr};

// A bus node of its own class under root, driven by the test bus.
device_t kt_bus(const char *classname)
{
	// The first call sets up the memory manager with the range 0 to 0xffff, both ends included.
	// Later calls find the type already set and share the same manager, so a reservation that is
	// not released stays visible to other buses.
	if (kt_mem.rm_type == RMAN_UNINIT) {
		kt_mem.rm_type = RMAN_ARRAY;
		kt_mem.rm_descr = "kt memory";
		KT_EXPECT_EQ(rman_init(&kt_mem), 0);
		KT_EXPECT_EQ(rman_manage_region(&kt_mem, 0, 0xffff), 0);
	}
	// Drivers are registered with the class of the bus, not with the node. Each case therefore
	// passes its own class name, or the drivers of one case would also bid for the children of the
	// next.
	device_t bus = device_add_child(root_bus, classname, -1);
	if (bus != nullptr) {
		KT_EXPECT_EQ(device_set_driver(bus, &ktbus_driver), 0);
		// The state is set by hand, with no probe or attach of the bus itself, so a test can add
		// children at once and decide when they are probed.
		bus->state = DS_ATTACHED;
	}
	return bus;
}

// Drivers that bid a fixed value and note their probes.
template <int Bid, char Letter> int bid_probe(device_t) { return note(Letter), Bid; }
int attach_ok(device_t) { return 0; }
int attach_fail(device_t) { return ENXIO; }
int detach_ok(device_t) { return 0; }

// The extra parentheses around bid_probe<bid, letter> keep its comma from splitting the KOBJMETHOD
// argument in two. The 16 is the softc size, which lets HighestBidWinsAndProbesAgain expect a
// non-null softc.
#define BID_DRIVER(var, name, bid, letter)                                     \
	kobj_method_entry var##_methods[] = {                                  \
		KOBJMETHOD(device_probe, (bid_probe<bid, letter>)),            \
		KOBJMETHOD(device_attach, attach_ok),                          \
		KOBJMETHOD(device_detach, detach_ok), KOBJMETHOD_END};         \
	driver_t var = {name, var##_methods, 16, nullptr, 0, nullptr}

BID_DRIVER(drv_low, "ktlow", -100, 'l');
BID_DRIVER(drv_high, "kthigh", -10, 'h');
BID_DRIVER(drv_high2, "kthigh2", -10, 'i');
BID_DRIVER(drv_zero, "ktzero", 0, 'z');
BID_DRIVER(drv_one, "ktone", -1, 'o');
BID_DRIVER(drv_parent, "ktparent", 0, 'p');
BID_DRIVER(drv_named, "ktnamed", -5, 'n');
BID_DRIVER(drv_reject, "ktreject", ENXIO, 'r');

// The probe bids 0, so this driver wins its device and the failure comes from attach, after a
// class and unit have been given out.
kobj_method_entry drv_fail_methods[] = {
	KOBJMETHOD(device_probe, (bid_probe<0, 'f'>)), KOBJMETHOD(device_attach, attach_fail), KOBJMETHOD_END};
driver_t drv_fail = {"ktfail", drv_fail_methods, 0, nullptr, 0, nullptr};

// Call this just before the step under test, since earlier probes leave their letters in the same
// buffer.
void reset_trace(void)
{
	ntrace = 0;
	trace[0] = '\0';
}

} // namespace

KTEST(Bus, UnitNumbersAndTheirArrays)
{
	device_t bus = kt_bus("ktunits");
	KT_ASSERT_TRUE(bus != nullptr);
	device_t a = device_add_child(bus, "ktu", -1);
	device_t b = device_add_child(bus, "ktu", -1);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_EXPECT_EQ(device_get_unit(a), 0);
	KT_EXPECT_EQ(device_get_unit(b), 1);
	KT_EXPECT_STREQ(device_get_nameunit(b), "ktu1");
	// Deleting unit 0 frees its number, and the next child with unit -1 takes it, not 2. Unit 1 is
	// still in use, so asking for it by number gives null.
	KT_EXPECT_EQ(device_delete_child(bus, a), 0);
	device_t c = device_add_child(bus, "ktu", -1);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_EQ(device_get_unit(c), 0);
	KT_EXPECT_TRUE(device_add_child(bus, "ktu", 1) == nullptr);

	struct ucase {
		int unit, maxunit;
	};
	// The maximum is the size of the unit array, not the highest unit in use. It grows in
	// multiples of 4: unit 5 needs 6 slots and gets 8, unit 7 still fits, unit 8 needs 9 and gets
	// 12, and unit 0 changes nothing.
	static const ucase cases[] = {{5, 8}, {7, 8}, {8, 12}, {0, 12}};
	devclass_t dc = nullptr;
	for (const ucase &uc : cases) {
		device_t d = device_add_child(bus, "ktv", uc.unit);
		KT_ASSERT_TRUE(d != nullptr);
		dc = device_get_devclass(d);
		KT_EXPECT_EQ(devclass_get_maxunit(dc), uc.maxunit);
	}
	KT_EXPECT_EQ(devclass_get_count(dc), 4);
	// The search starts at the given unit: 5 is taken, so 6 is returned. Unit 20 lies past the
	// array and is free as it stands.
	KT_EXPECT_EQ(devclass_find_free_unit(dc, 5), 6);
	KT_EXPECT_EQ(devclass_find_free_unit(dc, 20), 20);
	device_t *list;
	int count;
	// The list is in unit order, 0, 5, 7, 8, not in the order of creation, which is why unit 7 is
	// at index 2 below. The caller owns the array and frees it with M_TEMP.
	KT_ASSERT_EQ(devclass_get_devices(dc, &list, &count), 0);
	KT_ASSERT_EQ(count, 4);
	KT_EXPECT_EQ(device_get_unit(list[0]), 0);
	KT_EXPECT_EQ(device_get_unit(list[3]), 8);
	KT_EXPECT_TRUE(device_find_child(bus, "ktv", 7) == list[2]);
	// Unit -1 asks for the first child of that class, here the one with the lowest unit.
	KT_EXPECT_TRUE(device_find_child(bus, "ktv", -1) == list[0]);
	free(list, M_TEMP);
	KT_EXPECT_TRUE(device_find_child(bus, "ktv", 6) == nullptr);
}

// Each driver is probed once for its bid. When the best bid is below 0 the winner is probed a
// second time, because another driver's probe may have run after its own. In the first case l bids
// -100 and h bids -10, then h is probed again, which gives "lhh". A bid of 0 is taken at once,
// with no second probe.
KTEST(Bus, HighestBidWinsAndProbesAgain)
{
	struct bcase {
		const char *busclass;
		driver_t *first, *second;
		const char *want_class;
		const char *want_trace;
	};
	static const bcase cases[] = {
		{"ktbid1", &drv_low, &drv_high, "kthigh", "lhh"},       // -10 beats -100, probed again
		{"ktbid2", &drv_high, &drv_high2, "kthigh", "hih"},     // a tie keeps the first
		{"ktbid3", &drv_zero, &drv_high, "ktzero", "z"},        // 0 ends the search
		{"ktbid4", &drv_reject, &drv_low, "ktlow", "rll"},      // an error is no bid
	};
	for (const bcase &bc : cases) {
		device_t bus = kt_bus(bc.busclass);
		KT_ASSERT_TRUE(bus != nullptr);
		devclass_t dc = device_get_devclass(bus);
		KT_ASSERT_EQ(devclass_add_driver(dc, bc.first), 0);
		KT_ASSERT_EQ(devclass_add_driver(dc, bc.second), 0);
		// With a null name the child belongs to no class yet, so every driver of the bus class may
		// bid, and the winner decides the name.
		device_t child = device_add_child(bus, nullptr, -1);
		KT_ASSERT_TRUE(child != nullptr);
		reset_trace();
		KT_EXPECT_EQ(device_probe_and_attach(child), 0);
		KT_EXPECT_STREQ(trace, bc.want_trace);
		KT_EXPECT_STREQ(device_get_name(child), bc.want_class);
		KT_EXPECT_EQ(device_get_state(child), DS_ATTACHED);
		KT_EXPECT_TRUE(device_get_softc(child) != nullptr);
	}
}

// The search goes on to the parent class only while no bid of 0 has been made. In the second case
// o bids -1, then p from the parent class bids 0 and wins without a second probe, so the trace is
// "op".
KTEST(Bus, ParentClassDriversAfterOwnBids)
{
	devclass_t parent = devclass_create("ktparentbus");
	KT_ASSERT_EQ(devclass_add_driver(parent, &drv_parent), 0);

	struct pcase {
		const char *busclass;
		driver_t *own;
		const char *want_class, *want_trace;
	};
	static const pcase cases[] = {
		{"ktown0", &drv_zero, "ktzero", "z"},       // a 0 in the own class never asks the parent
		{"ktown1", &drv_one, "ktparent", "op"},     // a bid of -1 does
	};
	for (const pcase &pc : cases) {
		device_t bus = kt_bus(pc.busclass);
		KT_ASSERT_TRUE(bus != nullptr);
		devclass_set_parent(device_get_devclass(bus), parent);
		KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus), pc.own), 0);
		device_t child = device_add_child(bus, nullptr, -1);
		reset_trace();
		KT_EXPECT_EQ(device_probe_and_attach(child), 0);
		KT_EXPECT_STREQ(trace, pc.want_trace);
		KT_EXPECT_STREQ(device_get_name(child), pc.want_class);
	}
}

// The child carries a class name from the start, so drv_zero is passed over although it is first
// in the list and would bid 0. The two letters are one probe for the bid of -5 and the repeat for
// the winner.
KTEST(Bus, NamedChildOnlyProbedByItsDriver)
{
	device_t bus = kt_bus("ktnamebus");
	devclass_t dc = device_get_devclass(bus);
	KT_ASSERT_EQ(devclass_add_driver(dc, &drv_zero), 0);
	KT_ASSERT_EQ(devclass_add_driver(dc, &drv_named), 0);
	device_t child = device_add_child(bus, "ktnamed", -1);
	reset_trace();
	KT_EXPECT_EQ(device_probe_and_attach(child), 0);
	KT_EXPECT_STREQ(trace, "nn");
	KT_EXPECT_TRUE(device_get_driver(child) == &drv_named);
}

KTEST(Bus, AttachFailureReleasesAProbedUnit)
{
	device_t bus = kt_bus("ktfailbus");
	KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus), &drv_fail), 0);

	// The message buffer position is taken before the step, so console_since returns only what was
	// printed after it.
	u_int seq = msgbufp->write_seq;
	device_t probed = device_add_child(bus, nullptr, -1);
	KT_EXPECT_EQ(device_probe_and_attach(probed), ENXIO);
	char out[512];
	console_since(seq, out, sizeof out);
	KT_EXPECT_TRUE(strstr(out, "device_attach: ktfail0 attach returned 6\n") != nullptr);
	KT_EXPECT_EQ(device_get_state(probed), DS_NOTPRESENT);
	// The class, driver and unit came from the probe, so a failed attach takes them back and slot
	// 0 of the class is empty again. The class itself remains and can still be found.
	KT_EXPECT_TRUE(device_get_devclass(probed) == nullptr);
	KT_EXPECT_TRUE(device_get_driver(probed) == nullptr);
	KT_EXPECT_EQ(device_get_unit(probed), -1);
	devclass_t fc = devclass_find("ktfail");
	KT_ASSERT_TRUE(fc != nullptr);
	KT_EXPECT_TRUE(devclass_get_device(fc, 0) == nullptr);

	// This child got its class and unit 3 when it was added, not from a probe. The failed attach
	// therefore leaves both in place, and only the state returns to DS_NOTPRESENT.
	device_t fixed = device_add_child(bus, "ktfail", 3);
	KT_EXPECT_EQ(device_probe_and_attach(fixed), ENXIO);
	KT_EXPECT_TRUE(devclass_get_device(fc, 3) == fixed);
	KT_EXPECT_EQ(device_get_state(fixed), DS_NOTPRESENT);
}

KTEST(Bus, DisabledNodeStaysNotPresent)
{
	device_t bus = kt_bus("ktdisbus");
	KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus), &drv_zero), 0);
	device_t child = device_add_child(bus, nullptr, -1);
	// A disabled node is not an error: the probe call returns 0 without asking any driver, so the
	// trace stays empty.
	device_disable(child);
	reset_trace();
	KT_EXPECT_EQ(device_probe_and_attach(child), 0);
	KT_EXPECT_EQ(device_get_state(child), DS_NOTPRESENT);
	KT_EXPECT_STREQ(trace, "");
}

// All three tries fail with ENXIO, but the bus hears of the unclaimed child on the first one only.
KTEST(Bus, NoMatchReportedOnce)
{
	device_t bus = kt_bus("ktnomatch");
	KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus), &drv_reject), 0);
	device_t child = device_add_child(bus, nullptr, -1);
	// The counter is shared by every bus that uses the test driver, so it is cleared before
	// counting.
	nomatch_count = 0;
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(device_probe_and_attach(child), ENXIO);
	KT_EXPECT_EQ(nomatch_count, 1);
	KT_EXPECT_EQ(device_get_state(child), DS_NOTPRESENT);
}

// Marking a child busy marks its parent busy too, and a busy child refuses to detach and keeps its
// state. Releasing the one hold returns both nodes to DS_ATTACHED, after which the detach succeeds
// and drops the class the probe had given.
KTEST(Bus, BusyNodesAndDetach)
{
	device_t bus = kt_bus("ktbusybus");
	KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus), &drv_zero), 0);
	device_t child = device_add_child(bus, nullptr, -1);
	KT_ASSERT_EQ(device_probe_and_attach(child), 0);
	device_busy(child);
	KT_EXPECT_EQ(device_get_state(child), DS_BUSY);
	KT_EXPECT_EQ(device_get_state(bus), DS_BUSY);
	KT_EXPECT_EQ(device_detach(child), EBUSY);
	KT_EXPECT_EQ(device_get_state(child), DS_BUSY);
	device_unbusy(child);
	KT_EXPECT_EQ(device_get_state(child), DS_ATTACHED);
	KT_EXPECT_EQ(device_get_state(bus), DS_ATTACHED);

	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(device_detach(child), 0);
	char out[512];
	console_since(seq, out, sizeof out);
	KT_EXPECT_TRUE(strstr(out, "ktzero0: detached\n") != nullptr);
	KT_EXPECT_EQ(device_get_state(child), DS_NOTPRESENT);
	KT_EXPECT_TRUE(device_get_devclass(child) == nullptr);
	// Removing the driver detaches what it serves.
	KT_ASSERT_EQ(device_probe_and_attach(child), 0);
	KT_EXPECT_EQ(devclass_delete_driver(device_get_devclass(bus), &drv_zero), 0);
	KT_EXPECT_EQ(device_get_state(child), DS_NOTPRESENT);
	// The driver is already gone from the class, so a second removal finds nothing.
	KT_EXPECT_EQ(devclass_delete_driver(device_get_devclass(bus), &drv_zero), ENOENT);
}

KTEST(Bus, AllocResourcesAllOrNothing)
{
	device_t bus = kt_bus("ktresbus");
	device_t child = device_add_child(bus, "ktres", -1);
	// There is one slot for each real entry; the closing entry of type -1 has none. The array
	// starts uninitialised, so the nulls checked after the failure must have been written by the
	// call.
	struct resource *res[3];
	struct resource_spec spec[] = {
		{SYS_RES_MEMORY, 0, 0}, {SYS_RES_IRQ, 0, 0}, {SYS_RES_MEMORY, 1, 0}, {-1, 0, 0}};
	// The first memory entry succeeds, then ktbus_alloc refuses the IRQ. The whole call fails and
	// has to give back the memory it already holds.
	KT_EXPECT_EQ(bus_alloc_resources(child, spec, res), ENXIO);
	for (struct resource *r : res)
		KT_EXPECT_TRUE(r == nullptr);
	// Released again: the whole space is one free region.
	KT_EXPECT_EQ(TAILQ_FIRST(&kt_mem.rm_list)->r_flags & RF_ALLOCATED, 0u);
	// A second region in the list would mean that the released piece was not merged back into the
	// free space around it.
	KT_EXPECT_TRUE(TAILQ_NEXT(TAILQ_FIRST(&kt_mem.rm_list), r_link) == nullptr);

	// With the IRQ marked optional its failure only leaves a null slot, and the entry after it is
	// still allocated.
	spec[1].flags = (int)RF_OPTIONAL;
	KT_ASSERT_EQ(bus_alloc_resources(child, spec, res), 0);
	KT_EXPECT_TRUE(res[0] != nullptr);
	KT_EXPECT_TRUE(res[1] == nullptr);
	KT_EXPECT_TRUE(res[2] != nullptr);
	KT_EXPECT_EQ(rman_get_rid(res[2]), 1);
	bus_release_resources(child, spec, res);
	KT_EXPECT_TRUE(res[0] == nullptr && res[2] == nullptr);
}

namespace {

// A bus that serves its children from resource lists.
struct resource_list *ktrl_get_list(device_t, device_t child)
{
	// The list is whatever the test stored with device_set_ivars, so that call has to come before
	// any resource call on the child.
	return static_cast<struct resource_list *>(device_get_ivars(child));
}

// The bus keeps no resources itself. The generic methods look up the child's list through
// bus_get_resource_list and pass the actual reservation on to the parent of the bus.
kobj_method_entry ktrl_methods[] = {
	KOBJMETHOD(bus_get_resource_list, ktrl_get_list),
	KOBJMETHOD(bus_alloc_resource, bus_generic_rl_alloc_resource),
	KOBJMETHOD(bus_release_resource, bus_generic_rl_release_resource),
	KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
	KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
	KOBJMETHOD(bus_delete_resource, bus_generic_rl_delete_resource),
	KOBJMETHOD_END,
};
driver_t ktrl_driver = {"ktrl", ktrl_methods, 0, nullptr, 0, nullptr};

} // namespace

// The tree is owner, rlbus, child. A request from the child is given its range by the list at
// rlbus and then reaches ktbus_alloc at the owner, which records what it was asked for.
KTEST(Bus, ResourceListTakesTheEntrysRange)
{
	device_t owner = kt_bus("ktrlowner");
	device_t rlbus = device_add_child(owner, "ktrlbus", -1);
	KT_ASSERT_EQ(device_set_driver(rlbus, &ktrl_driver), 0);
	device_t child = device_add_child(rlbus, "ktleaf", -1);
	// The child is not deleted at the end and still points to the list, so the list has to outlive
	// this function.
	static struct resource_list rl;
	resource_list_init(&rl);
	device_set_ivars(child, &rl);
	KT_ASSERT_EQ(bus_set_resource(child, SYS_RES_MEMORY, 0, 0x1000, 0x100), 0);
	KT_EXPECT_EQ(bus_get_resource_start(child, SYS_RES_MEMORY, 0), 0x1000u);
	KT_EXPECT_EQ(bus_get_resource_count(child, SYS_RES_MEMORY, 0), 0x100u);
	KT_EXPECT_EQ(bus_get_resource_count(child, SYS_RES_MEMORY, 5), 0u);

	int rid = 0;
	// The caller gives no range; the list entry supplies it. Start 0x1000 and count 0x100 give the
	// inclusive end 0x1000 + 0x100 - 1 = 0x10ff.
	struct resource *r = bus_alloc_resource_any(child, SYS_RES_MEMORY, &rid, 0);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(last_start, 0x1000u);
	KT_EXPECT_EQ(last_end, 0x10ffu);
	KT_EXPECT_EQ(last_count, 0x100u);
	KT_EXPECT_EQ(rman_get_start(r), 0x1000u);
	KT_EXPECT_EQ(rman_get_end(r), 0x10ffu);
	KT_EXPECT_TRUE(resource_list_find(&rl, SYS_RES_MEMORY, 0)->res == r);
	// Release clears the resource pointer but keeps the entry, so the range could be allocated
	// again. Only the delete further down removes the entry itself.
	KT_EXPECT_EQ(bus_release_resource(child, SYS_RES_MEMORY, 0, r), 0);
	KT_EXPECT_TRUE(resource_list_find(&rl, SYS_RES_MEMORY, 0)->res == nullptr);
	// Nothing recorded for that rid: nothing reserved.
	rid = 3;
	KT_EXPECT_TRUE(bus_alloc_resource_any(child, SYS_RES_MEMORY, &rid, 0) == nullptr);
	bus_delete_resource(child, SYS_RES_MEMORY, 0);
	KT_EXPECT_TRUE(resource_list_find(&rl, SYS_RES_MEMORY, 0) == nullptr);
}

KTEST(Bus, ResourceListNextRidAndPrint)
{
	struct resource_list rl;
	resource_list_init(&rl);
	resource_list_add(&rl, SYS_RES_IRQ, 0, 0x10, 0x10, 1);
	resource_list_add(&rl, SYS_RES_IRQ, 2, 0x20, 0x23, 4);
	resource_list_add(&rl, SYS_RES_MEMORY, 1, 0x5000, 0x5fff, 0x1000);
	// The lowest unused rid of that type is chosen: 0 and 2 are taken, so the new entry becomes 1.
	// The memory entry with rid 1 does not count, being of another type. The entry is deleted
	// again and so is missing from the output below.
	KT_EXPECT_EQ(resource_list_add_next(&rl, SYS_RES_IRQ, 0x30, 0x30, 1), 1);
	resource_list_delete(&rl, SYS_RES_IRQ, 1);
	KT_EXPECT_TRUE(resource_list_find(&rl, SYS_RES_IRQ, 1) == nullptr);

	u_int seq = msgbufp->write_seq;
	// Only entries of the given type are printed, a single value alone and a longer range as
	// start-end. The return value is the number of characters printed, and the bar printed next
	// shows exactly where the output stopped.
	int n = resource_list_print_type(&rl, "irq", SYS_RES_IRQ, "%#lx");
	printf("|\n");
	char out[256];
	console_since(seq, out, sizeof out);
	KT_EXPECT_STREQ(out, " irq 0x10,0x20-0x23|\n");
	KT_EXPECT_EQ(n, (int)strlen(" irq 0x10,0x20-0x23"));
	resource_list_free(&rl);
	KT_EXPECT_TRUE(STAILQ_EMPTY(&rl));
}

namespace {

template <char Letter, int Error> int suspend_note(device_t) { return note(Letter), Error; }
template <char Letter> int resume_note(device_t) { return note(Letter), 0; }
// The lower-case letter marks a suspend and the upper-case one a resume, so a single trace shows
// both directions. The error given as err is returned by suspend after its letter is noted.
#define SUSPEND_DRIVER(var, name, sl, rl, err)                                 \
	kobj_method_entry var##_methods[] = {                                  \
		KOBJMETHOD(device_probe, (bid_probe<0, '.'>)),                 \
		KOBJMETHOD(device_attach, attach_ok),                          \
		KOBJMETHOD(device_suspend, (suspend_note<sl, err>)),           \
		KOBJMETHOD(device_resume, resume_note<rl>), KOBJMETHOD_END};   \
	driver_t var = {name, var##_methods, 0, nullptr, 0, nullptr}
SUSPEND_DRIVER(drv_s1, "kts1", 'a', 'A', 0);
SUSPEND_DRIVER(drv_s2, "kts2", 'b', 'B', 0);
SUSPEND_DRIVER(drv_s3, "kts3", 'c', 'C', EIO);
SUSPEND_DRIVER(drv_s4, "kts4", 'd', 'D', 0);

int dogreset_calls;
// Only an argument of -1 leaves a letter, while every call is counted. Three letters and a count
// of 3 together show that no call came with another value.
void kt_dogreset(int t)
{
	if (t == -1)
		note('w');
	dogreset_calls++;
}

} // namespace

KTEST(Bus, GenericSuspendResumesThoseBeforeAFailure)
{
	device_t bus = kt_bus("ktsusbus");
	driver_t *drivers[] = {&drv_s1, &drv_s2, &drv_s3, &drv_s4};
	for (driver_t *d : drivers) {
		// The child is added before its driver and nothing here probes it, so adding the driver
		// has to attach the waiting child for its suspend method to be reached.
		device_t c = device_add_child(bus, d->name, -1);
		KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus), d), 0);
		KT_ASSERT_TRUE(c != nullptr);
	}
	reset_trace();
	KT_EXPECT_EQ(bus_generic_suspend(bus), EIO);
	// The third child notes c and then fails with EIO, so the two suspended before it are resumed,
	// in the order A, B. The failing child is not resumed, and the fourth is not touched.
	KT_EXPECT_STREQ(trace, "abcAB");
}

KTEST(Bus, GenericAttachRestartsTheWatchdogBeforeEachChild)
{
	device_t bus = kt_bus("ktdogbus");
	KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus), &drv_zero), 0);
	for (int i = 0; i < 3; i++)
		KT_ASSERT_TRUE(device_add_child(bus, nullptr, -1) != nullptr);
	// The hook is global, so it is put back right after the attach and before the checks.
	void (*saved)(int) = dogreset;
	dogreset = kt_dogreset;
	reset_trace();
	dogreset_calls = 0;
	bus_generic_attach(bus);
	dogreset = saved;
	// Each child gives one w and one z, as a bid of 0 is not probed twice.
	KT_EXPECT_STREQ(trace, "wzwzwz");
	KT_EXPECT_EQ(dogreset_calls, 3);
}

KTEST(Bus, DevicesExportChecksGenerationAndIndex)
{
	int mib[24];
	// The name is followed by two more numbers, the generation and the index. The limit of 20
	// leaves room for both in the array of 24.
	int n = kt_name2oid("hw.bus.devices", mib, 20);
	KT_ASSERT_TRUE(n > 0 && n <= 20);
	int gen = kt_bus_generation();
	KT_ASSERT_TRUE(gen > 1);
	struct u_device ud;
	size_t len = sizeof ud;
	mib[n] = gen;
	mib[n + 1] = 0;
	KT_ASSERT_EQ(kernel_sysctl(&thread0, mib, (u_int)n + 2, &ud, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(len, sizeof ud);
	// Index 0 is the root, which has no parent and so reports 0 as its parent.
	KT_EXPECT_STREQ(ud.dv_name, "root0");
	KT_EXPECT_STREQ(ud.dv_desc, "System root bus");
	KT_EXPECT_STREQ(ud.dv_drivername, "root");
	KT_EXPECT_EQ(ud.dv_parent, 0u);
	KT_EXPECT_EQ(ud.dv_state, DS_ATTACHED);

	int last = 0;
	// The walk stops at the first index that fails, and the limit of 1000 ends it in any case. The
	// same index is then asked for again to check that the error is ENOENT and not some other one.
	while (last < 1000) {
		mib[n + 1] = last + 1;
		// The length is both input and output, so it is set to the full size before each call.
		len = sizeof ud;
		if (kernel_sysctl(&thread0, mib, (u_int)n + 2, &ud, &len, nullptr, 0, nullptr, 0) != 0)
			break;
		last++;
	}
	mib[n + 1] = last + 1;
	KT_EXPECT_EQ(kernel_sysctl(&thread0, mib, (u_int)n + 2, &ud, &len, nullptr, 0, nullptr, 0), ENOENT);
	// Any change of the tree makes the generation stale.
	KT_ASSERT_TRUE(kt_bus("ktgenbus") != nullptr);
	// Index 0 was answered earlier, so the error can only come from the old generation still held
	// in mib[n]. The call after it leaves out the index and is refused for its short name.
	mib[n + 1] = 0;
	KT_EXPECT_EQ(kernel_sysctl(&thread0, mib, (u_int)n + 2, &ud, &len, nullptr, 0, nullptr, 0), EINVAL);
	KT_EXPECT_EQ(kernel_sysctl(&thread0, mib, (u_int)n + 1, &ud, &len, nullptr, 0, nullptr, 0), EINVAL);
	KT_EXPECT_EQ(kt_bus_generation() > gen, true);
}

namespace {

// A string node's value, or "errno N".
const char *sysctl_text(const char *name)
{
	// The buffer is shared by all calls, so a returned string is valid only until the next call. A
	// failed lookup comes back as text, which lets a test compare a missing node like any value:
	// ENOENT reads "errno 2".
	static char buf[128];
	size_t len = sizeof buf;
	int error = kernel_sysctlbyname(&thread0, name, buf, &len, nullptr, 0, nullptr, 0);
	if (error != 0)
		snprintf(buf, sizeof buf, "errno %d", error);
	return buf;
}

} // namespace

KTEST(Bus, DevSysctlNodesFollowAttachAndDetach)
{
	KT_EXPECT_STREQ(sysctl_text("dev.timer.0.%desc"), "Marvell CPU Timer");
	KT_EXPECT_STREQ(sysctl_text("dev.timer.0.%parent"), "mbus0");
	KT_EXPECT_STREQ(sysctl_text("dev.mbus.0.%driver"), "mbus");

	device_t bus = kt_bus("ktsysbus");
	devclass_t parent = devclass_create("ktsysparent");
	KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus), &drv_zero), 0);
	// The unit is fixed at 4 so that the node names below are known in advance.
	device_t child = device_add_child(bus, nullptr, 4);
	KT_ASSERT_EQ(device_probe_and_attach(child), 0);
	KT_EXPECT_STREQ(sysctl_text("dev.ktzero.4.%driver"), "ktzero");
	KT_EXPECT_STREQ(sysctl_text("dev.ktzero.4.%parent"), "ktsysbus0");
	// A device without a description or location still has the nodes; they read as empty strings,
	// not as errors.
	KT_EXPECT_STREQ(sysctl_text("dev.ktzero.4.%desc"), "");
	KT_EXPECT_STREQ(sysctl_text("dev.ktzero.4.%location"), "");
	KT_EXPECT_STREQ(sysctl_text("dev.ktzero.%parent"), "");
	// The class node already exists when the parent is set, so the new value shows that it is
	// looked up at each read and not stored at creation.
	devclass_set_parent(devclass_find("ktzero"), parent);
	KT_EXPECT_STREQ(sysctl_text("dev.ktzero.%parent"), "ktsysparent");
	KT_EXPECT_EQ(device_detach(child), 0);
	KT_EXPECT_STREQ(sysctl_text("dev.ktzero.4.%driver"), "errno 2");
	// The class's node stays.
	KT_EXPECT_STREQ(sysctl_text("dev.ktzero.%parent"), "ktsysparent");

	// A failed attach leaves no node either.
	device_t bus2 = kt_bus("ktsysfail");
	KT_ASSERT_EQ(devclass_add_driver(device_get_devclass(bus2), &drv_fail), 0);
	// The probe succeeds and gives the device its driver before attach fails, so anything set up
	// for unit 2 has to be gone again.
	KT_EXPECT_EQ(device_probe_and_attach(device_add_child(bus2, "ktfail", 2)), ENXIO);
	KT_EXPECT_STREQ(sysctl_text("dev.ktfail.2.%driver"), "errno 2");
}

namespace {

device_t card_seen;
// It stores the device it was handed and answers 7, a value that is neither success nor the ENXIO
// of the defaults, so the test can tell that this method replied.
int kt_card_do_probe(device_t, device_t dev) { return card_seen = dev, 7; }
kobj_method_entry ktcardbus_methods[] = {
	KOBJMETHOD(device_probe, ktbus_probe),
	KOBJMETHOD(card_compat_do_probe, kt_card_do_probe),
	KOBJMETHOD_END,
};
driver_t ktcardbus_driver = {"ktcardbus", ktcardbus_methods, 0, nullptr, 0, nullptr};

} // namespace

// The card interface's defaults: a bus without the compatibility steps
// hands them to its parent with the same device; the other methods answer
// ENXIO, and the root's parent is nobody.
KTEST(Bus, CardDefaultsForwardTheCompatibilityStepsUp)
{
	device_t top = device_add_child(root_bus, "ktcardtop", -1);
	KT_ASSERT_TRUE(top != nullptr);
	KT_ASSERT_EQ(device_set_driver(top, &ktcardbus_driver), 0);
	device_t mid = device_add_child(top, "ktcardmid", -1);
	KT_ASSERT_TRUE(mid != nullptr);
	KT_ASSERT_EQ(device_set_driver(mid, &ktbus_driver), 0);
	device_t leaf = device_add_child(mid, "ktcardleaf", -1);
	card_seen = nullptr;
	// The bus in the middle has no such method, so the default passes the call to the top node.
	// Finding leaf in card_seen shows that the device was passed on unchanged and not replaced by
	// mid.
	KT_EXPECT_EQ(CARD_COMPAT_DO_PROBE(mid, leaf), 7);
	KT_EXPECT_TRUE(card_seen == leaf);
	uint8_t v = 0;
	KT_EXPECT_EQ(CARD_ATTR_READ(mid, leaf, 0, &v), ENXIO);
	// The default would forward to the parent, but the root has none, so it answers ENXIO.
	KT_EXPECT_EQ(CARD_COMPAT_DO_ATTACH(root_bus, leaf), ENXIO);
	KT_EXPECT_EQ(device_delete_child(root_bus, top), 0);
}
