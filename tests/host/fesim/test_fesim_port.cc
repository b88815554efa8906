// An engine's front-panel port as the kernel's device messages set it: the
// frames it takes in and sends out by their length and destination.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sys/netpfe/ifdl/if_pfe_ifd_wire.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac_wire.h"
#include "sys/sys/endian.h"
#include "tools/fesim/fesim_punt.h"

namespace {

using namespace fesim;

constexpr uint32_t DEV = 65;
const uint8_t MAC[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x23 };
const uint8_t OTHER[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x42 };
const uint8_t VRRP[6] = { 0x00, 0x00, 0x5e, 0x00, 0x01, 0x07 };
const uint8_t GROUP[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x05 };

template <typename T>
std::vector<uint8_t> bytes_of(const T &b)
{
	const auto *p = reinterpret_cast<const uint8_t *>(&b);
	return std::vector<uint8_t>(p, p + sizeof(b));
}

void learn(port_table &t, uint16_t subtype, const std::vector<uint8_t> &b)
{
	port_learn(t, subtype, b.data(), b.size());
}

void config(port_table &t, uint32_t mtu, const uint8_t *mac)
{
	if_msg_ifd_config_body c{};
	be32enc(c.index, DEV);
	be32enc(c.mtu, mtu);
	c.addr_copied = 6;
	c.addr_family = 18;
	memcpy(c.addr, mac, 6);
	learn(t, IF_MSG_IFD_CONFIG, bytes_of(c));
}

void mconfig(port_table &t, uint32_t mtu)
{
	if_msg_ifd_mconfig_body c{};
	be32enc(c.index, DEV);
	be32enc(c.mtu, mtu);
	learn(t, IF_MSG_IFD_MCONFIG, bytes_of(c));
}

void aconfig(port_table &t, const uint8_t *mac, uint8_t family = 18, uint8_t len = 6)
{
	if_msg_ifd_aconfig_body c{};
	be32enc(c.index, DEV);
	c.addr_len = len;
	c.addr_family = family;
	memcpy(c.addr, mac, 6);
	learn(t, IF_MSG_IFD_ACONFIG, bytes_of(c));
}

void da_filter(port_table &t, uint16_t index, uint16_t op, const uint8_t *mac, uint16_t plen)
{
	if_msg_mac_filter_body f{};
	be32enc(f.ifd_index, DEV);
	be16enc(f.filter_index, index);
	be16enc(f.op_code, op);
	be16enc(f.plen, plen);
	memcpy(f.mac, mac, 6);
	learn(t, IF_MSG_MAC_FILTER, bytes_of(f));
}

// A frame of n bytes to dst, with tags VLAN tags after the addresses.
std::vector<uint8_t> frame(const uint8_t *dst, size_t n, int tags = 0)
{
	std::vector<uint8_t> f(n, 0x5a);
	memcpy(f.data(), dst, 6);
	memcpy(f.data() + 6, OTHER, 6);
	size_t at = 12;
	for (int i = 0; i < tags; i++, at += 4)
		be16enc(&f[at], i == 0 ? 0x88a8 : 0x8100);
	be16enc(&f[at], 0x0800);
	return f;
}

port_verdict admit(const port_table &t, const std::vector<uint8_t> &f, bool in)
{
	return port_admit(t.at(DEV), f.data(), f.size(), in);
}

TEST(FesimPort, FramesUpToTheMtuPassBothWaysAndTagsAddTheirBytes)
{
	port_table t;
	config(t, 1514, MAC);
	struct {
		size_t len;
		int tags;
		port_verdict want;
	} cases[] = {
		{ 1514, 0, port_verdict::pass }, { 1515, 0, port_verdict::too_long }, { 1518, 1, port_verdict::pass },
		{ 1519, 1, port_verdict::too_long }, { 1522, 2, port_verdict::pass }, { 1523, 2, port_verdict::too_long },
		{ 60, 0, port_verdict::pass },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.len) + " bytes, " + std::to_string(c.tags) + " tags");
		EXPECT_EQ(admit(t, frame(MAC, c.len, c.tags), true), c.want);
		EXPECT_EQ(admit(t, frame(OTHER, c.len, c.tags), false), c.want);
	}
	// The media change alone moves the limit; the address stays.
	mconfig(t, 1414);
	EXPECT_EQ(admit(t, frame(MAC, 1414), true), port_verdict::pass);
	EXPECT_EQ(admit(t, frame(MAC, 1415), true), port_verdict::too_long);
	EXPECT_EQ(admit(t, frame(OTHER, 1415), false), port_verdict::too_long);
	EXPECT_EQ(admit(t, frame(OTHER, 100), true), port_verdict::not_ours);
}

TEST(FesimPort, UnicastComesInOnlyToTheStationAddressOrADestinationFilter)
{
	port_table t;
	config(t, 1514, MAC);
	const uint8_t bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	EXPECT_EQ(admit(t, frame(MAC, 100), true), port_verdict::pass);
	EXPECT_EQ(admit(t, frame(bcast, 100), true), port_verdict::pass);
	EXPECT_EQ(admit(t, frame(GROUP, 100), true), port_verdict::pass);
	EXPECT_EQ(admit(t, frame(OTHER, 100), true), port_verdict::not_ours);
	// Out, the destination is nobody's business but the wire's.
	EXPECT_EQ(admit(t, frame(OTHER, 100), false), port_verdict::pass);
	// A new address: the old one is another station's now.
	aconfig(t, OTHER);
	EXPECT_EQ(admit(t, frame(OTHER, 100), true), port_verdict::pass);
	EXPECT_EQ(admit(t, frame(MAC, 100), true), port_verdict::not_ours);
	// An address of another family or length is no station address.
	aconfig(t, MAC, 2, 6);
	aconfig(t, MAC, 18, 8);
	EXPECT_EQ(admit(t, frame(MAC, 100), true), port_verdict::not_ours);
	// A destination filter takes its prefix (0 means the whole address)
	// until it is deleted; source filters and a unit's filters take none.
	da_filter(t, 3, GE_FILTER_ADD_DA, VRRP, 40);
	da_filter(t, 4, GE_FILTER_ADD_SA, MAC, 48);
	da_filter(t, MAC_FILTER_INDEX_EMAC, GE_FILTER_ADD_DA, MAC, 48);
	uint8_t near[6];
	memcpy(near, VRRP, 6);
	near[5] = 0x99;
	EXPECT_EQ(admit(t, frame(near, 100), true), port_verdict::pass);
	EXPECT_EQ(admit(t, frame(MAC, 100), true), port_verdict::not_ours);
	uint8_t far[6];
	memcpy(far, VRRP, 6);
	far[4] = 0x02;
	EXPECT_EQ(admit(t, frame(far, 100), true), port_verdict::not_ours);
	da_filter(t, 5, GE_FILTER_ADD_DA, MAC, 0);
	EXPECT_EQ(admit(t, frame(MAC, 100), true), port_verdict::pass);
	da_filter(t, 3, GE_FILTER_DEL_DA, VRRP, 40);
	EXPECT_EQ(admit(t, frame(near, 100), true), port_verdict::not_ours);
}

TEST(FesimPort, ShortBodiesChangeNothingAndARemoveForgetsThePort)
{
	port_table t;
	config(t, 1514, MAC);
	if_msg_ifd_mconfig_body m{};
	be32enc(m.index, DEV);
	be32enc(m.mtu, 100);
	std::vector<uint8_t> cut = bytes_of(m);
	cut.pop_back();
	learn(t, IF_MSG_IFD_MCONFIG, cut);
	learn(t, IF_MSG_IFD_CONFIG, std::vector<uint8_t>(IF_MSG_IFD_CONFIG_LEN - 1, 0));
	learn(t, IF_MSG_IFD_ACONFIG, std::vector<uint8_t>(IF_MSG_IFD_ACONFIG_LEN - 1, 0));
	learn(t, IF_MSG_MAC_FILTER, std::vector<uint8_t>(sizeof(if_msg_mac_filter_body) - 1, 0));
	learn(t, IF_MSG_IFD_REMOVE, { 0, 0, 0 });
	ASSERT_EQ(t.size(), 1u);
	EXPECT_EQ(t.at(DEV).mtu, 1514u);
	EXPECT_EQ(admit(t, frame(MAC, 1514), true), port_verdict::pass);
	// A filter of a port the engine does not know makes no port.
	if_msg_mac_filter_body f{};
	be32enc(f.ifd_index, DEV + 1);
	be16enc(f.op_code, GE_FILTER_ADD_DA);
	learn(t, IF_MSG_MAC_FILTER, bytes_of(f));
	EXPECT_EQ(t.count(DEV + 1), 0u);
	std::vector<uint8_t> rm(4);
	be32enc(rm.data(), DEV);
	learn(t, IF_MSG_IFD_REMOVE, rm);
	EXPECT_TRUE(t.empty());
	// A port told nothing yet takes every frame.
	port_model fresh;
	std::vector<uint8_t> big = frame(OTHER, 9000);
	EXPECT_EQ(port_admit(fresh, big.data(), big.size(), true), port_verdict::pass);
}

} // namespace
