// Unnumbered IPv4 families on the board's kernel, driven with
// build/tools/rtsock: a family naming a donor unit borrows the donor's
// address, its replies carry the donor items, and the borrowed address
// follows the donor's changes; an IPv6 donor's address reaches a reader
// after the borrower it lends to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_tool_test.h"

namespace {

using namespace rtsock_tool;

class UnnumTool : public kernel_tool_test {
protected:
	std::string unit_index(const char *dev, const char *unit)
	{
		return word_after(tool({ "unit", "get", dev, unit }).out, "index");
	}
	// Two ports: the donor ge-0/0/0.0 with 192.0.2.1/24, and ge-0/0/1.0
	// with no family yet; the donor unit's index.
	std::string two_ports()
	{
		ok({ "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" });
		ok({ "device", "add", "ge-0/0/1", "lladdr", "00:00:5e:00:53:02", "link", "up" });
		for (const char *dev : { "ge-0/0/0", "ge-0/0/1" })
			ok({ "unit", "add", dev, "0" });
		ok({ "family", "add", "ge-0/0/0", "0", "inet" });
		ok({ "address", "add", "ge-0/0/0", "0", "inet", "192.0.2.1/24" });
		return unit_index("ge-0/0/0", "0");
	}
};

TEST_F(UnnumTool, BorrowerRepliesNameTheDonorAndFollowItsAddresses)
{
	std::string donor = two_ports();
	ASSERT_FALSE(donor.empty());
	tool_run r = tool({ "family", "add", "ge-0/0/1", "0", "inet", "donor", donor, "donor-addr", "192.0.2.1/32",
	    "arp-any", "1" });
	ASSERT_EQ(r.status, 0) << r.err;
	r = tool({ "family", "get", "ge-0/0/1", "0", "inet" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(word_after(r.out, "donor"), donor) << r.out;
	EXPECT_EQ(word_after(r.out, "donor-name"), "ge-0/0/0.0") << r.out;
	EXPECT_EQ(word_after(r.out, "donor-addr"), "192.0.2.1/32") << r.out;
	EXPECT_EQ(word_after(r.out, "arp-any"), "1") << r.out;
	// The donor itself is numbered: no donor items.
	r = tool({ "family", "get", "ge-0/0/0", "0", "inet" });
	EXPECT_EQ(word_after(r.out, "donor"), "") << r.out;
	// Without an address named, the borrower names none.
	ok({ "unit", "add", "ge-0/0/0", "5", "vlan", "5" });
	ok({ "family", "add", "ge-0/0/0", "5", "inet", "donor", donor });
	r = tool({ "family", "get", "ge-0/0/0", "5", "inet" });
	EXPECT_EQ(word_after(r.out, "donor-name"), "ge-0/0/0.0") << r.out;
	EXPECT_EQ(word_after(r.out, "donor-addr"), "") << r.out;
	EXPECT_EQ(word_after(r.out, "arp-any"), "0") << r.out;

	// The donor loses the borrowed address: the borrower names none any
	// more.
	ok({ "address", "add", "ge-0/0/0", "0", "inet", "198.51.100.1/24" });
	ok({ "address", "delete", "ge-0/0/0", "0", "inet", "192.0.2.1/24" });
	r = tool({ "family", "get", "ge-0/0/1", "0", "inet" });
	EXPECT_EQ(word_after(r.out, "donor-name"), "ge-0/0/0.0") << r.out;
	EXPECT_EQ(word_after(r.out, "donor-addr"), "") << r.out;

	// A change keeps the unnumbered bit (0x20000000) or is refused.
	EXPECT_EQ(tool({ "family", "change", "ge-0/0/1", "0", "inet", "mtu", "1400" }).err,
	    "rtsock: family change: EOPNOTSUPP (Operation not supported)\n");
	ok({ "family", "change", "ge-0/0/1", "0", "inet", "flags", "0x20000000", "arp-any", "0" });
	r = tool({ "family", "get", "ge-0/0/1", "0", "inet" });
	EXPECT_EQ(word_after(r.out, "arp-any"), "0") << r.out;

	// The borrowers go, then the donor, and nothing is left behind.
	ok({ "family", "delete", "ge-0/0/1", "0", "inet" });
	ok({ "family", "delete", "ge-0/0/0", "5", "inet" });
	ok({ "address", "delete", "ge-0/0/0", "0", "inet", "198.51.100.1/24" });
	ok({ "family", "delete", "ge-0/0/0", "0", "inet" });
	EXPECT_EQ(k.stop(), 0);
}

TEST_F(UnnumTool, MissingDonorsAreRefusedBeforeAnythingIsMade)
{
	std::string donor = two_ports();
	ASSERT_FALSE(donor.empty());
	struct {
		std::vector<std::string> words;
		const char *err;
	} cases[] = {
		// No unit of that index, a unit without an IPv4 family, an address
		// the donor does not have, one of another length.
		{ { "donor", "4000" }, "rtsock: family add: ENXIO (Device not configured)\n" },
		{ { "donor", unit_index("ge-0/0/1", "0") }, "rtsock: family add: ENXIO (Device not configured)\n" },
		{ { "donor", donor, "donor-addr", "192.0.2.9/32" }, "rtsock: family add: ENXIO (Device not configured)\n" },
		{ { "donor", donor, "donor-addr", "192.0.2.1/24" }, "rtsock: family add: ENXIO (Device not configured)\n" },
	};
	for (const auto &c : cases) {
		std::vector<std::string> w = { "family", "add", "ge-0/0/1", "0", "inet" };
		w.insert(w.end(), c.words.begin(), c.words.end());
		tool_run r = tool(w);
		EXPECT_EQ(r.status, 1) << c.words[1];
		EXPECT_EQ(r.err, c.err) << c.words[1];
		EXPECT_EQ(tool({ "family", "get", "ge-0/0/1", "0", "inet" }).err,
		    "rtsock: family get: ENOENT (No such file or directory)\n");
	}
	EXPECT_EQ(k.stop(), 0);
}

// The donor's family may go before its borrowers: a borrower deleted
// afterwards leaves the donor's record, so a new donor family on the unit
// starts afresh.
TEST_F(UnnumTool, DonorFamilyGoingFirstLeavesNoStaleBorrower)
{
	std::string donor = two_ports();
	ASSERT_FALSE(donor.empty());
	ok({ "family", "add", "ge-0/0/1", "0", "inet", "donor", donor });
	ok({ "address", "delete", "ge-0/0/0", "0", "inet", "192.0.2.1/24" });
	ok({ "family", "delete", "ge-0/0/0", "0", "inet" });
	ok({ "family", "delete", "ge-0/0/1", "0", "inet" });
	ok({ "family", "add", "ge-0/0/0", "0", "inet" });
	ok({ "address", "add", "ge-0/0/0", "0", "inet", "192.0.2.1/24" });
	ok({ "family", "add", "ge-0/0/1", "0", "inet", "donor", donor, "donor-addr", "192.0.2.1/32" });
	tool_run r = tool({ "family", "get", "ge-0/0/1", "0", "inet" });
	EXPECT_EQ(word_after(r.out, "donor-addr"), "192.0.2.1/32") << r.out;
	// The new donor tells its borrower of its changes (a stale record
	// would leave the borrower naming a freed address).
	ok({ "address", "delete", "ge-0/0/0", "0", "inet", "192.0.2.1/24" });
	r = tool({ "family", "get", "ge-0/0/1", "0", "inet" });
	EXPECT_EQ(word_after(r.out, "donor-name"), "ge-0/0/0.0") << r.out;
	EXPECT_EQ(word_after(r.out, "donor-addr"), "") << r.out;
	ok({ "family", "delete", "ge-0/0/1", "0", "inet" });
	ok({ "family", "delete", "ge-0/0/0", "0", "inet" });
	EXPECT_EQ(k.stop(), 0);
}

} // namespace

// An IPv6 donor lending to a port of another device: a reader catching up
// gets the borrower's device (whose destination-MAC filters the borrower
// counts under) before the donor's address, though the address was made
// first.
TEST_F(UnnumTool, AnIpv6DonorsAddressFollowsItsBorrowersDevice)
{
	ok({ "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" });
	ok({ "unit", "add", "ge-0/0/0", "0" });
	ok({ "family", "add", "ge-0/0/0", "0", "inet6" });
	ok({ "address", "add", "ge-0/0/0", "0", "inet6", "2001:db8::1/64" });
	std::string donor = unit_index("ge-0/0/0", "0");
	ASSERT_FALSE(donor.empty());
	ok({ "device", "add", "ge-0/0/1", "lladdr", "00:00:5e:00:53:02", "link", "up" });
	ok({ "unit", "add", "ge-0/0/1", "0" });
	ok({ "family", "add", "ge-0/0/1", "0", "inet6", "donor", donor });
	background mon({ "--socket", k.sock, "monitor" });
	ASSERT_TRUE(mon.saw("add family ge-0/0/1.0 inet6 ", 30000)) << slurp(mon.out);
	std::string s = slurp(mon.out);
	size_t dev = s.find("add device ge-0/0/1 "), addr = s.find("add address ge-0/0/0.0 inet6 local 2001:db8::1/128 ");
	ASSERT_NE(dev, std::string::npos) << s;
	ASSERT_NE(addr, std::string::npos) << s;
	EXPECT_LT(dev, addr) << s;
	EXPECT_LT(s.find("add family ge-0/0/0.0 inet6 "), addr) << s;
}
