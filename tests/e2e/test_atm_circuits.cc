// ATM ports on the board's kernel through build/tools/rtsock: a daemon
// makes a demux device an ATM port; its units take their circuits from
// their addresses (VPI.VCI and the circuit's information), read back with
// the circuit message; its virtual paths with the path message, each with
// its F4 circuit on the internal unit; the monitor follows them all; a
// point-to-point unit takes inet, inet6 and an address, MPLS and labelled
// routes through it.
#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/rtsock_tool_test.h"

namespace {

using rtsock_tool::tool_run;

class AtmPorts : public rtsock_tool_test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(tool({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", "8" }).status, 0);
	}
	tool_run unit(const std::string &op, unsigned u, std::vector<std::string> more = {})
	{
		std::vector<std::string> a = { "unit", op, "demux0", std::to_string(u) };
		a.insert(a.end(), more.begin(), more.end());
		return tool(a);
	}
};

// A unit's address gives it its circuit, read back by VPI.VCI with the
// flags the information sets; addresses the Parts refuse answer their
// errno and leave no unit; a shaped circuit keeps its shaping type.
TEST_F(AtmPorts, UnitsTakeTheirCircuitsFromTheirAddresses)
{
	// Information: flags 0x0001 (Inverse ARP on), EPD threshold 300,
	// shaping type 2 with sustained rate 1000.
	std::string info(160 * 2, '0');
	auto put = [&](size_t off, const std::string &hex) { info.replace(off * 2, hex.size(), hex); };
	put(0, "01000000");            // flags (the record in host order: little-endian)
	put(6, "04");                  // attr3 0x4: attr9 holds the EPD threshold
	put(16, "2c010000");           // EPD threshold 300 (attr9)
	put(24 + 4, "e8030000");       // sustained rate 1000
	put(24 + 17, "02");            // shaping type 2
	ASSERT_EQ(unit("add", 1, { "flags", "0x10", "vpci", "5.32" }).status, 0);
	ASSERT_EQ(unit("add", 2, { "flags", "0x10", "vpci", "5.33", "vc-info", info }).status, 0);
	tool_run r = tool({ "circuit", "get", "demux0", "1", "5.32" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("unit 1 "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("vpi 5 vci 32 flags 0x2 "), std::string::npos) << r.out;
	r = tool({ "circuit", "get", "demux0", "2", "5.33" });
	ASSERT_EQ(r.status, 0) << r.err;
	// Up, Inverse ARP and booked bandwidth; the shaping and threshold.
	EXPECT_NE(r.out.find("vpi 5 vci 33 flags 0x26 "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("sustain 1000 epd 300"), std::string::npos) << r.out;
	// The walk of a unit's circuits and a circuit another unit owns.
	r = tool({ "circuit", "get-next", "demux0", "2" });
	EXPECT_NE(r.out.find("vci 33"), std::string::npos) << r.out;
	EXPECT_NE(tool({ "circuit", "get", "demux0", "2", "5.32" }).status, 0);

	struct {
		std::vector<std::string> words;
		const char *err;
	} refused[] = {
		{ { "flags", "0x10", "vpci", "5.32" }, "Address already in use" },          // unit 1's circuit
		{ { "flags", "0x50", "vpci", "5.40" }, "Invalid argument" },                // p2p and no circuit
		{ { "flags", "0x10" }, "Destination address required" },                    // p2p without address
		{ { "flags", "0x0" }, "Destination address required" },                     // multipoint without address
		{ { "flags", "0x10", "atm-addr", "000528" }, "Invalid argument" },          // 3 bytes
		{ { "flags", "0x10", "atm-addr", "00050028" + std::string(161 * 2, '0') }, "Invalid argument" },   // 165
		// A trunk circuit (information flag 0x0400) on a port that is not a trunk.
		{ { "flags", "0x10", "vpci", "5.42", "encaps", "32", "vc-info", "00040000" }, "Protocol not supported" },
		// Shaping type 1 with peak and sustained rates apart.
		{ { "flags", "0x10", "vpci", "5.43", "vc-info", std::string(48, '0') + "0a000000" + "0b000000" + std::string(18, '0') + "01" },
		    "Invalid argument" },
	};
	for (const auto &c : refused) {
		r = unit("add", 9, c.words);
		EXPECT_EQ(r.status, 1) << c.words.back();
		EXPECT_NE(r.err.find(c.err), std::string::npos) << c.words.back() << ": " << r.err;
		EXPECT_NE(tool({ "unit", "get", "demux0", "9" }).status, 0) << c.words.back();
	}
	// An address of 4 bytes and one of 164 are both taken.
	ASSERT_EQ(unit("add", 9, { "flags", "0x10", "atm-addr", "00050029" + std::string(160 * 2, '0') }).status, 0);
	EXPECT_EQ(tool({ "circuit", "get", "demux0", "9", "5.41" }).status, 0);

	// A change may not change the shaping type; one that keeps it changes
	// the rate and the booking.
	std::string other = info;
	other.replace((24 + 17) * 2, 2, "03");
	r = unit("change", 2, { "flags", "0x10", "vpci", "5.33", "vc-info", other });
	EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
	other = info;
	other.replace((24 + 4) * 2, 8, "d0070000");
	ASSERT_EQ(unit("change", 2, { "flags", "0x10", "vpci", "5.33", "vc-info", other }).status, 0);
	r = tool({ "circuit", "get", "demux0", "2", "5.33" });
	EXPECT_NE(r.out.find("sustain 2000"), std::string::npos) << r.out;

	// Deleting a unit takes its circuit; its VPCI is free again.
	ASSERT_EQ(unit("delete", 1).status, 0);
	EXPECT_NE(tool({ "circuit", "get", "demux0", "1", "5.32" }).status, 0);
	ASSERT_EQ(unit("add", 3, { "flags", "0x10", "vpci", "5.32" }).status, 0);
	EXPECT_EQ(tool({ "circuit", "get", "demux0", "3", "5.32" }).status, 0);
}

// A device leaves ATM only without paths (their F4 circuits sit on the
// internal unit, which another encapsulation's unit of that number would
// be taken for); off ATM it takes no path, and back on ATM it does again.
TEST_F(AtmPorts, AnotherEncapsulationOnlyWithoutPathsAndThenNone)
{
	ASSERT_EQ(tool({ "path", "add", "demux0", "6" }).status, 0);
	tool_run r = tool({ "device", "change", "demux0", "encaps", "5" });
	EXPECT_NE(r.err.find("Socket is already connected"), std::string::npos) << r.err;
	ASSERT_EQ(tool({ "path", "delete", "demux0", "6" }).status, 0);
	r = tool({ "device", "change", "demux0", "encaps", "5" });
	ASSERT_EQ(r.status, 0) << r.err;
	r = tool({ "path", "add", "demux0", "6" });
	EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
	r = unit("add", 32767, { "flags", "0x40", "vpci", "0.16" });
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(unit("delete", 32767).status, 0);
	r = tool({ "device", "change", "demux0", "encaps", "8" });
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(tool({ "path", "add", "demux0", "6" }).status, 0);
	ASSERT_EQ(unit("add", 32767, { "flags", "0x40", "vpci", "0.16" }).status, 0);
	EXPECT_EQ(tool({ "circuit", "get", "demux0", "32767", "6.4" }).status, 0);
	ASSERT_EQ(unit("delete", 32767).status, 0);
	ASSERT_EQ(tool({ "path", "delete", "demux0", "6" }).status, 0);
}

// The monitor sees every circuit and path come and go, after its unit or
// device; a path the device has is refused again, a missing one is not
// found; the internal unit carries each path's F4 circuit (VCI 4).
TEST_F(AtmPorts, PathsAndCircuitsInTheMonitor)
{
	rtsock_tool::background mon({ "--socket", k.sock, "monitor" });
	ASSERT_TRUE(mon.saw("", 100));
	ASSERT_EQ(tool({ "path", "add", "demux0", "5", "flags", "4", "shaping", "1000" }).status, 0);
	tool_run r = tool({ "path", "add", "demux0", "5", "flags", "4", "shaping", "1000" });
	EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
	r = tool({ "path", "get", "demux0", "5" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("vpi 5 flags 0x5 sustain 1000"), std::string::npos) << r.out;
	r = tool({ "path", "change", "demux0", "7", "flags", "4", "shaping", "5" });
	EXPECT_NE(r.err.find("Operation not supported by device"), std::string::npos) << r.err;
	r = tool({ "path", "delete", "demux0", "7" });
	EXPECT_NE(r.err.find("Operation not supported by device"), std::string::npos) << r.err;

	// The internal unit takes the ILMI circuit's address; the path's F4
	// circuit is its.
	ASSERT_EQ(unit("add", 32767, { "flags", "0x40", "vpci", "0.16" }).status, 0);
	r = tool({ "circuit", "get", "demux0", "32767", "5.4" });
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(tool({ "path", "add", "demux0", "6" }).status, 0);
	EXPECT_EQ(tool({ "circuit", "get", "demux0", "32767", "6.4" }).status, 0);
	ASSERT_EQ(unit("add", 1, { "flags", "0x10", "vpci", "5.32" }).status, 0);
	// A device with paths is not deleted.
	EXPECT_NE(tool({ "device", "delete", "demux0" }).status, 0);
	// Caught up before the deletes: a reader lagging behind the state
	// stream sees an add and its delete cancel out.
	ASSERT_TRUE(mon.saw("add circuit demux0 unit 1 ", 15000)) << rtsock_tool::slurp(mon.out);

	ASSERT_EQ(tool({ "path", "delete", "demux0", "5" }).status, 0);
	EXPECT_NE(tool({ "circuit", "get", "demux0", "32767", "5.4" }).status, 0);
	EXPECT_NE(tool({ "path", "get", "demux0", "5" }).status, 0);
	// The unit's circuit stays without its path.
	EXPECT_EQ(tool({ "circuit", "get", "demux0", "1", "5.32" }).status, 0);
	ASSERT_EQ(unit("delete", 1).status, 0);
	ASSERT_EQ(unit("delete", 32767).status, 0);
	ASSERT_EQ(tool({ "path", "delete", "demux0", "6" }).status, 0);
	EXPECT_TRUE(mon.saw(" vpi 6 flags 0x0 ", 15000));
	EXPECT_EQ(tool({ "device", "delete", "demux0" }).status, 0);
	EXPECT_TRUE(mon.saw("delete device demux0", 15000));
	kill(mon.pid, SIGTERM);
	tool_run m = mon.finish(10000);
	// In order: the path, the unit circuit after its unit, the deletes.
	const std::string &o = m.out;
	size_t path5 = o.find("add path demux0 device"), unit1 = o.find("add unit demux0.1 ");
	size_t vc1 = o.find("add circuit demux0 unit 1 ");
	size_t f4 = o.find("add circuit demux0 unit 32767 ");
	ASSERT_NE(path5, std::string::npos) << o;
	ASSERT_NE(unit1, std::string::npos) << o;
	ASSERT_NE(vc1, std::string::npos) << o;
	ASSERT_NE(f4, std::string::npos) << o;
	EXPECT_LT(unit1, vc1) << o;
	EXPECT_LT(path5, f4) << o;
	// Deletes name the circuit's unit and key, the path's device and VPI.
	EXPECT_NE(o.find("delete circuit unit 0 ifl 66 device 0 vpi 5 vci 32 "), std::string::npos) << o;
	EXPECT_NE(o.find("delete path device 65 vpi 5 "), std::string::npos) << o;
}

} // namespace

namespace {

// inet and inet6 on ATM units: a point-to-point unit takes both and an
// address, read back.
TEST_F(AtmPorts, PointToPointUnitsTakeInetAndItsAddresses)
{
	ASSERT_EQ(unit("add", 1, { "flags", "0x10", "vpci", "5.32" }).status, 0);
	tool_run r = tool({ "family", "add", "demux0", "1", "inet" });
	ASSERT_EQ(r.status, 0) << r.err;
	r = tool({ "address", "add", "demux0", "1", "inet", "192.0.2.1/24" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(tool({ "family", "get", "demux0", "1", "inet" }).status, 0);
	r = tool({ "address", "get", "demux0", "1", "inet", "192.0.2.1/24" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("192.0.2.1"), std::string::npos) << r.out;
	r = tool({ "family", "add", "demux0", "1", "inet6" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(tool({ "address", "delete", "demux0", "1", "inet", "192.0.2.1/24" }).status, 0);
	EXPECT_EQ(tool({ "family", "delete", "demux0", "1", "inet" }).status, 0);
	EXPECT_NE(tool({ "family", "get", "demux0", "1", "inet" }).status, 0);

}

// A PPP over AAL5 unit takes its circuit and the daemon's PPP records;
// its delete takes the circuit.
TEST_F(AtmPorts, PppOverAal5UnitsTakeTheirPppRecords)
{
	for (const char *encaps : { "6", "7" }) {
		tool_run r = unit("add", 4, { "flags", "0x10", "vpci", "5.50", "encaps", encaps, "ppp", "lcp,5,1500" });
		ASSERT_EQ(r.status, 0) << encaps << ": " << r.err;
		EXPECT_EQ(tool({ "circuit", "get", "demux0", "4", "5.50" }).status, 0) << encaps;
		r = unit("change", 4, { "flags", "0x10", "vpci", "5.50", "encaps", encaps, "ppp", "lcp,3,1500" });
		EXPECT_EQ(r.status, 0) << encaps << ": " << r.err;
		r = unit("delete", 4);
		ASSERT_EQ(r.status, 0) << encaps << ": " << r.err << slurp(k.dir + "/console");
		EXPECT_NE(tool({ "circuit", "get", "demux0", "4", "5.50" }).status, 0) << encaps;
	}
}

// A multipoint unit reaches each host over a circuit of its own: the
// host's /32 route, added with a link-level address naming the circuit,
// opens it on the port; a change to another circuit moves the host, a
// delete closes it; the subnet's own route rejects. Malformed requests
// answer their errno and open nothing; the last address of the subnet
// and the family take their hosts' circuits with them.
TEST_F(AtmPorts, MultipointUnitsOpenAHostsCircuitWithItsRoute)
{
	ASSERT_EQ(unit("add", 1, { "flags", "0x10", "vpci", "5.32" }).status, 0);
	ASSERT_EQ(unit("add", 2, { "flags", "0x0", "vpci", "5.33" }).status, 0);
	for (unsigned u : { 1u, 2u })
		ASSERT_EQ(tool({ "family", "add", "demux0", std::to_string(u), "inet" }).status, 0) << u;
	ASSERT_EQ(tool({ "address", "add", "demux0", "1", "inet", "198.51.100.1/24" }).status, 0);
	ASSERT_EQ(tool({ "address", "add", "demux0", "2", "inet", "192.0.2.1/24" }).status, 0);
	auto index_of = [&](unsigned u) {
		tool_run r = tool({ "unit", "get", "demux0", std::to_string(u) });
		return rtsock_tool::word_after(r.out, "index");
	};
	const std::string p2p = index_of(1), mp = index_of(2);
	tool_run r = tool({ "route", "get", "192.0.2.9" });
	EXPECT_NE(r.out.find("192.0.2.0/24 table 0 rt-type 7 nexthop "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" nh-type reject "), std::string::npos) << r.out;
	auto host = [&](const char *op, const std::string &pfx, const std::string &ifl, std::vector<std::string> more) {
		std::vector<std::string> a = { "route", op, pfx, "ifl", ifl };
		a.insert(a.end(), more.begin(), more.end());
		return a;
	};
	auto circuit = [&](const char *vpci) { return tool({ "circuit", "get", "demux0", "2", vpci }); };
	// VPI 5, VCI 64: the circuit key, most significant byte first.
	run_steps({
		{ host("add", "192.0.2.7/32", mp, { "rt-type", "9", "dlci", "00050040" }), 0, "" },
		{ { "route", "get", "192.0.2.7" }, 0, "192.0.2.7/32 table 0 rt-type 9 nexthop " },
		{ { "circuit", "get", "demux0", "2", "5.64" }, 0, "vpi 5 vci 64 flags 0x2 dest 192.0.2.7 " },
		{ host("add", "192.0.2.8/31", mp, { "rt-type", "9", "dlci", "00050041" }), 1, "Invalid argument" },
		{ host("add", "198.51.100.8/32", p2p, { "rt-type", "9", "dlci", "00050041" }), 1, "Operation not supported" },
		{ host("add", "192.0.2.8/32", mp, { "rt-type", "12", "dlci", "00050041" }), 1, "Invalid argument" },
		{ host("add", "192.0.2.8/32", mp, { "rt-type", "9", "nh-type", "discard", "dlci", "00050041" }), 1,
		    "Invalid argument" },
		{ host("add", "192.0.2.8/32", mp, { "rt-type", "9", "dlci", "05" }), 1, "Destination address required" },
		{ host("add", "192.0.2.8/32", mp, { "rt-type", "9", "dlci", "000541" }), 1, "Invalid argument" },
		{ host("add", "192.0.2.7/32", mp, { "rt-type", "9", "dlci", "00050041" }), 1, "File exists" },
		{ host("add", "192.0.2.1/32", mp, { "rt-type", "9", "dlci", "00050041" }), 1, "File exists" },
		{ host("add", "203.0.113.8/32", mp, { "rt-type", "9", "dlci", "00050041" }), 1, "No such file" },
		// another unit's circuit, and the unit's own
		{ host("add", "192.0.2.8/32", mp, { "rt-type", "9", "dlci", "00050020" }), 1, "Address already in use" },
		{ host("add", "192.0.2.8/32", mp, { "rt-type", "9", "dlci", "00050021" }), 1, "File exists" },
	});
	EXPECT_NE(circuit("5.65").status, 0);
	EXPECT_NE(tool({ "route", "get", "192.0.2.8" }).out.find("192.0.2.0/24"), std::string::npos);

	// A change to another circuit moves the host; the delete closes it.
	run_steps({
		{ host("change", "192.0.2.7/32", mp, { "rt-type", "9", "dlci", "00050042" }), 0, "" },
		{ { "circuit", "get", "demux0", "2", "5.66" }, 0, "dest 192.0.2.7 " },
		{ { "circuit", "get", "demux0", "2", "5.64" }, 1, "" },
		{ host("delete", "192.0.2.7/32", mp, { "rt-type", "9" }), 0, "" },
		{ { "circuit", "get", "demux0", "2", "5.66" }, 1, "" },
		{ host("delete", "192.0.2.7/32", mp, { "rt-type", "9" }), 1, "No such file" },
	});
	EXPECT_NE(tool({ "route", "get", "192.0.2.7" }).out.find("192.0.2.0/24"), std::string::npos);

	// The subnet's last address takes its hosts and only those.
	ASSERT_EQ(tool({ "address", "add", "demux0", "2", "inet", "203.0.113.1/24" }).status, 0);
	for (const auto &[pfx, key] : { std::pair{ "192.0.2.7/32", "00050040" }, { "192.0.2.8/32", "00050041" },
		 { "203.0.113.9/32", "00050050" } })
		ASSERT_EQ(tool(host("add", pfx, mp, { "rt-type", "9", "dlci", key })).status, 0) << pfx;
	ASSERT_EQ(tool({ "address", "delete", "demux0", "2", "inet", "192.0.2.1/24" }).status, 0);
	for (const char *vpci : { "5.64", "5.65" })
		EXPECT_NE(circuit(vpci).status, 0) << vpci;
	r = tool({ "route", "get", "192.0.2.7" });
	EXPECT_EQ(r.out.find("192.0.2."), std::string::npos) << r.out;
	EXPECT_EQ(circuit("5.80").status, 0);
	ASSERT_EQ(tool({ "address", "delete", "demux0", "2", "inet", "203.0.113.1/24" }).status, 0);
	EXPECT_NE(circuit("5.80").status, 0);
	r = tool({ "route", "get", "203.0.113.9" });
	EXPECT_EQ(r.out.find("203.0.113."), std::string::npos) << r.out;
	ASSERT_EQ(tool({ "family", "delete", "demux0", "2", "inet" }).status, 0);
	// the unit's own circuit stays
	EXPECT_EQ(circuit("5.33").status, 0);

	// A broadcast address adds the broadcast and network routes; on a unit
	// that sends no multicast the broadcast one only receives.
	ASSERT_EQ(unit("add", 4, { "flags", "0x0", "vpci", "5.34" }).status, 0);
	ASSERT_EQ(unit("add", 5, { "flags", "0x40", "vpci", "5.35" }).status, 0);
	for (const char *u : { "4", "5" })
		ASSERT_EQ(tool({ "family", "add", "demux0", u, "inet" }).status, 0) << u;
	ASSERT_EQ(tool({ "address", "add", "demux0", "4", "inet", "192.0.2.1/24", "broadcast", "192.0.2.255" }).status, 0);
	ASSERT_EQ(tool({ "address", "add", "demux0", "5", "inet", "198.51.100.1/24", "broadcast", "198.51.100.255" }).status,
	    0);
	run_steps({
		{ { "route", "get", "192.0.2.255" }, 0, "192.0.2.255/32 table 0 rt-type 9 nexthop " },
		{ { "route", "get", "192.0.2.255" }, 0, " nh-type broadcast " },
		{ { "route", "get", "192.0.2.0" }, 0, "192.0.2.0/32 table 0 rt-type 9 nexthop " },
		{ { "route", "get", "192.0.2.0" }, 0, " nh-type receive " },
		{ { "route", "get", "198.51.100.255" }, 0, " nh-type receive " },
		{ { "address", "delete", "demux0", "4", "inet", "192.0.2.1/24" }, 0, "" },
		{ { "address", "delete", "demux0", "5", "inet", "198.51.100.1/24" }, 0, "" },
	});
	r = tool({ "route", "get", "192.0.2.255" });
	EXPECT_EQ(r.out.find("192.0.2."), std::string::npos) << r.out;

	// inet6 alike: the subnet rejects, a /128 host opens its circuit, the
	// subnet's last address closes it.
	run_steps({
		{ { "family", "add", "demux0", "2", "inet6" }, 0, "" },
		{ { "address", "add", "demux0", "2", "inet6", "2001:db8::1/64" }, 0, "" },
		{ { "route", "get", "2001:db8::9" }, 0, " nh-type reject " },
		{ host("add", "2001:db8::7/128", mp, { "rt-type", "9", "dlci", "00050060" }), 0, "" },
		{ { "route", "get", "2001:db8::7" }, 0, "2001:db8::7/128 table 0 rt-type 9 nexthop " },
		{ { "circuit", "get", "demux0", "2", "5.96" }, 0, "vpi 5 vci 96 " },
		{ host("add", "2001:db8::8/127", mp, { "rt-type", "9", "dlci", "00050061" }), 1, "Invalid argument" },
		{ host("add", "2001:db8::7/128", mp, { "rt-type", "9", "dlci", "00050061" }), 1, "File exists" },
		{ host("add", "2001:db8::1/128", mp, { "rt-type", "9", "dlci", "00050061" }), 1, "File exists" },
		{ { "address", "delete", "demux0", "2", "inet6", "2001:db8::1/64" }, 0, "" },
		{ { "circuit", "get", "demux0", "2", "5.96" }, 1, "" },
		{ { "family", "delete", "demux0", "2", "inet6" }, 0, "" },
	});
}

// The families of a point-to-point unit keep its circuit's header and
// their encapsulation's (LLC with NLPID here: FE FE 03 and CC or 8E) as
// the next hop's rewrite; a 4482-byte port gives
// them 4470 unless an MTU is configured, and one that does not fit is
// refused; inet6 serves no address change.
TEST_F(AtmPorts, PointToPointFamiliesTakeTheirRewriteAndMtuFromTheUnit)
{
	run_steps({
		{ { "device", "change", "demux0", "mtu", "4482" }, 0, "" },
		{ { "unit", "add", "demux0", "1", "flags", "0x10", "encaps", "3", "vpci", "5.32" }, 0, "" },
		{ { "family", "add", "demux0", "1", "inet6" }, 0, "" },
		{ { "family", "get", "demux0", "1", "inet6" }, 0, " mtu 4470 " },
		{ { "family", "change", "demux0", "1", "inet6", "mtu", "4475", "flags", "0x800" }, 1,
		    "Argument list too long" },
		{ { "family", "get", "demux0", "1", "inet6" }, 0, " mtu 4470 " },
		{ { "family", "change", "demux0", "1", "inet6", "mtu", "4000", "flags", "0x800" }, 0, "" },
		{ { "family", "get", "demux0", "1", "inet6" }, 0, " mtu 4000 " },
		{ { "family", "add", "demux0", "1", "inet", "mtu", "4475", "flags", "0x800" }, 1, "Argument list too long" },
		{ { "family", "add", "demux0", "1", "inet", "mtu", "4474", "flags", "0x800" }, 0, "" },
		{ { "family", "get", "demux0", "1", "inet" }, 0, " mtu 4474 " },
		{ { "address", "add", "demux0", "1", "inet6", "2001:db8::1/64" }, 0, "" },
		{ { "address", "change", "demux0", "1", "inet6", "2001:db8::1/64" }, 1, "Operation not supported" },
	});
	tool_run r = tool({ "unit", "get", "demux0", "1" });
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string ifl = rtsock_tool::word_after(r.out, "index");
	const std::string cookie = "00010020";   // circuit index 1, VCI 32
	for (const auto &[fam, proto] : { std::pair{ "inet", "cc" }, { "inet6", "8e" } }) {
		r = tool({ "nexthop", "add-and-get", "type", "unicast", "family", fam, "ifl", ifl });
		ASSERT_EQ(r.status, 0) << fam << ": " << r.err;
		EXPECT_NE(r.out.find(" rewrite " + cookie + "fefe03" + proto + " "), std::string::npos) << fam << ": "
													      << r.out;
	}
	EXPECT_EQ(tool({ "address", "delete", "demux0", "1", "inet6", "2001:db8::1/64" }).status, 0);
	EXPECT_EQ(tool({ "family", "delete", "demux0", "1", "inet6" }).status, 0);
	EXPECT_EQ(tool({ "family", "delete", "demux0", "1", "inet" }).status, 0);
}

// MPLS on a point-to-point unit: the device's MTU less 8 and three
// labels' room; a labelled route through the unit's address takes a label
// next hop of the family, one per labels, the gateway kept; a multipoint
// unit refuses the family.
TEST_F(AtmPorts, PointToPointUnitsTakeMplsAndLabelledRoutes)
{
	ASSERT_EQ(unit("add", 1, { "flags", "0x10", "vpci", "5.32" }).status, 0);
	ASSERT_EQ(unit("add", 2, { "flags", "0x0", "vpci", "5.33" }).status, 0);
	for (const std::vector<std::string> &c : std::vector<std::vector<std::string>>{
		 { "family", "add", "demux0", "1", "inet" }, { "address", "add", "demux0", "1", "inet", "192.0.2.1/24" } }) {
		tool_run r = tool(c);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	tool_run r = tool({ "unit", "get", "demux0", "1" });
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string ifl = rtsock_tool::word_after(r.out, "index");
	ASSERT_NE(ifl, "") << r.out;
	const std::vector<std::string> labelled = { "route", "add", "203.0.113.0/24", "gateway", "192.0.2.2", "ifl", ifl,
		"labels", "2:700" };
	EXPECT_NE(tool(labelled).status, 0);
	r = tool({ "family", "add", "demux0", "1", "mpls" });
	ASSERT_EQ(r.status, 0) << r.err;
	r = tool({ "device", "get", "demux0" });
	const long dmtu = std::stol(rtsock_tool::word_after(r.out, "mtu"));
	r = tool({ "family", "get", "demux0", "1", "mpls" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(std::stol(rtsock_tool::word_after(r.out, "mtu")), dmtu - 8 - 12) << r.out;
	r = tool(labelled);
	ASSERT_EQ(r.status, 0) << r.err;
	r = tool({ "route", "add", "203.0.114.0/24", "gateway", "192.0.2.2", "ifl", ifl, "labels", "2:701" });
	ASSERT_EQ(r.status, 0) << r.err;
	std::string nh[2];
	const char *nets[2] = { "203.0.113.0/24", "203.0.114.0/24" };
	for (int n = 0; n < 2; n++) {
		r = tool({ "route", "get", nets[n] });
		ASSERT_EQ(r.status, 0) << r.err;
		nh[n] = rtsock_tool::word_after(r.out, "nexthop");
		ASSERT_NE(nh[n], "") << r.out;
		r = tool({ "nexthop", "get", "index", nh[n] });
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(rtsock_tool::word_after(r.out, "family"), "mpls") << r.out;
		EXPECT_EQ(rtsock_tool::word_after(r.out, "ifl"), ifl) << r.out;
		EXPECT_EQ(rtsock_tool::word_after(r.out, "gateway"), "192.0.2.2") << r.out;
	}
	EXPECT_NE(nh[0], nh[1]);
	r = tool({ "family", "add", "demux0", "2", "mpls" });
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("Operation not supported"), std::string::npos) << r.err;
}

} // namespace

namespace {

// Ethernet over ATM: a unit of encapsulation 41 takes inet (MTU 1500 on a
// 4482-byte port) and its address; a neighbour's next hop, resolved by a
// static ARP entry, carries the circuit's cookie, the bridged LLC header
// (LLC AA AA 03, OUI 00 80 C2, PID 00 07, two pad bytes) and the Ethernet
// header from the neighbour's MAC to the port's, type 08 00. inet6 takes
// the unit too, its neighbour's header made the same way with type 86 DD.
TEST_F(AtmPorts, EthernetOverAtmUnitsTakeInetAndResolveWithArp)
{
	run_steps({
		{ { "device", "change", "demux0", "lladdr", "02:00:5e:10:00:01", "mtu", "4482" }, 0, "" },
		{ { "unit", "add", "demux0", "1", "flags", "0x10", "encaps", "41", "vpci", "5.32" }, 0, "" },
		{ { "family", "add", "demux0", "1", "inet" }, 0, "" },
		{ { "family", "get", "demux0", "1", "inet" }, 0, " mtu 1500 " },
		{ { "address", "add", "demux0", "1", "inet", "192.0.2.1/24" }, 0, "" },
		{ { "family", "add", "demux0", "1", "inet6" }, 0, "" },
		{ { "family", "get", "demux0", "1", "inet6" }, 0, " mtu 1500 " },
		{ { "address", "add", "demux0", "1", "inet6", "2001:db8::1/64" }, 0, "" },
	});
	tool_run r = tool({ "unit", "get", "demux0", "1" });
	ASSERT_EQ(r.status, 0) << r.err;
	const size_t at = r.out.find(" index ");
	ASSERT_NE(at, std::string::npos) << r.out;
	const std::string ifl = std::to_string(std::stol(r.out.substr(at + 7)));
	r = tool({ "nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", ifl, "gateway", "192.0.2.7" });
	ASSERT_EQ(r.status, 0) << r.err;
	const size_t ix = r.out.find("index ");
	ASSERT_NE(ix, std::string::npos) << r.out;
	const std::string nh = std::to_string(std::stol(r.out.substr(ix + 6)));
	EXPECT_EQ(r.out.find("rewrite "), std::string::npos) << "unresolved: " << r.out;

	ASSERT_EQ(tool({ "route", "add", "192.0.2.7/32", "ifl", ifl, "lladdr", "02:11:22:33:44:55", "rt-type", "9" }).status,
	    0);
	r = tool({ "nexthop", "get", "index", nh });
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string cookie = "00010020";   // circuit index 1, VCI 32
	const std::string llc = "aaaa030080c200070000";
	EXPECT_NE(r.out.find(" rewrite " + cookie + llc + "021122334455" + "02005e100001" + "0800 "), std::string::npos)
	    << r.out;

	EXPECT_EQ(tool({ "route", "delete", "192.0.2.7/32", "ifl", ifl, "rt-type", "9" }).status, 0);

	r = tool({ "nexthop", "add-and-get", "type", "unicast", "family", "inet6", "ifl", ifl, "gateway", "2001:db8::7" });
	ASSERT_EQ(r.status, 0) << r.err;
	const size_t ix6 = r.out.find("index ");
	ASSERT_NE(ix6, std::string::npos) << r.out;
	const std::string nh6 = std::to_string(std::stol(r.out.substr(ix6 + 6)));
	ASSERT_EQ(tool({ "route", "add", "2001:db8::7/128", "ifl", ifl, "lladdr", "02:11:22:33:44:55", "rt-type", "9" })
	              .status,
	    0);
	r = tool({ "nexthop", "get", "index", nh6 });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(" rewrite " + cookie + llc + "021122334455" + "02005e100001" + "86dd "), std::string::npos)
	    << r.out;
	EXPECT_EQ(tool({ "route", "delete", "2001:db8::7/128", "ifl", ifl, "rt-type", "9" }).status, 0);
	EXPECT_EQ(tool({ "address", "delete", "demux0", "1", "inet6", "2001:db8::1/64" }).status, 0);
	EXPECT_EQ(tool({ "family", "delete", "demux0", "1", "inet6" }).status, 0);
	EXPECT_EQ(tool({ "address", "delete", "demux0", "1", "inet", "192.0.2.1/24" }).status, 0);
	EXPECT_EQ(tool({ "family", "delete", "demux0", "1", "inet" }).status, 0);
	EXPECT_NE(tool({ "family", "get", "demux0", "1", "inet" }).status, 0);
}

} // namespace
