#ifndef _TESTS_E2E_L2_ROAD_H_
#define _TESTS_E2E_L2_ROAD_H_

// The switching daemon's part on a kernel's routing socket, through
// build/tools/rtsock: VLANs, memberships (family 56 routes with their
// data), bridge next hops, flood composites and routes, MAC routes,
// spanning-tree states (family 60) and a VLAN's layer-3 unit.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <stdint.h>

namespace bridge_lab_ns {

inline std::string hex_of(const uint8_t *p, size_t n)
{
	std::string h;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", p[i]);
		h += b;
	}
	return h;
}

// The number after " name " in a line rtsock printed, -1 without one.
inline long rts_field(const std::string &out, const std::string &name)
{
	size_t at = (" " + out).find(" " + name + " ");
	if (at == std::string::npos)
		return -1;
	return strtol(out.c_str() + at + name.size() + 1, nullptr, 0);
}

// The switching daemon's requests on the routing socket. Route data goes
// as one TLV of a type every reader is shown.
struct l2_road {
	static constexpr const char *DATA_TYPE = "0x1001";
	static constexpr uint16_t STP_BLOCKING = 1, STP_FORWARDING = 4;
	std::string sock;
	std::mutex mu;
	std::map<uint16_t, std::vector<long>> flood_nhs;   // VLAN index -> members
	std::map<uint16_t, long> flood_comp;               // VLAN index -> composite

	explicit l2_road(const std::string &socket) : sock(socket) {}
	template <typename Lab> explicit l2_road(const Lab &l) : sock(l.sock) {}
	int rtsock(const std::string &args) const
	{
		return std::system((std::string(BUILD_DIR) + "/tools/rtsock --socket " + sock + " " + args + " >/dev/null 2>&1")
			.c_str());
	}
	std::string rtsock_out(const std::string &args) const
	{
		std::string out;
		FILE *p = popen((std::string(BUILD_DIR) + "/tools/rtsock --socket " + sock + " " + args + " 2>/dev/null").c_str(),
		    "r");
		if (p == nullptr)
			return out;
		char buf[512];
		while (fgets(buf, sizeof(buf), p) != nullptr)
			out += buf;
		pclose(p);
		return out;
	}
	static std::string port(int i) { return "ge-0/0/" + std::to_string(i); }
	long unit(const std::string &dev, int u = 0) const
	{
		return rts_field(rtsock_out("unit get " + dev + " " + std::to_string(u)), "index");
	}
	std::string unit_key(long ifl) const
	{
		uint8_t k[4] = { (uint8_t)(ifl >> 24), (uint8_t)(ifl >> 16), (uint8_t)(ifl >> 8), (uint8_t)ifl };
		return hex_of(k, 4);
	}
	static std::string be16(uint16_t v)
	{
		uint8_t k[2] = { (uint8_t)(v >> 8), (uint8_t)v };
		return hex_of(k, 2);
	}
	// A VLAN's index, -1 when the add fails.
	long vlan_add(const std::string &name, uint16_t tag, uint32_t flags = 0) const
	{
		return rts_field(rtsock_out("vlan add-and-get " + name + " tag " + std::to_string(tag) + " flags " +
				     std::to_string(flags)),
		    "index");
	}
	// Port i's membership: frames with vlan_id (0: untagged) belong to vidx.
	bool member(int i, uint16_t vlan_id, uint16_t vidx) const
	{
		long ifl = unit(port(i));
		std::string key = unit_key(ifl) + "00010006" + be16(vlan_id == 0 ? 0xffff : vlan_id);
		std::string value = "0000" + be16(vidx) + "0000000000000000";
		return ifl > 0 &&
		    rtsock("route add 56:" + key + "/80 nh-type discard data " + DATA_TYPE + ":" + value) == 0;
	}
	// A bridge next hop to port i (tagged: frames leave it tagged).
	long bridge_nh(const std::string &dev, bool tagged) const
	{
		long ifl = unit(dev);
		if (ifl <= 0)
			return -1;
		return rts_field(rtsock_out("nexthop add-and-get type unicast family 55 ifl " + std::to_string(ifl) +
				     (tagged ? " req-flags 0x40" : "")),
		    "index");
	}
	// Port i joins vidx's flooding: a new composite of all members, the
	// flood route moved to it, the old composite given back.
	bool flood(int i, uint16_t vidx, bool tagged)
	{
		std::lock_guard<std::mutex> g(mu);
		long nh = bridge_nh(port(i), tagged);
		if (nh <= 0)
			return false;
		std::vector<long> &m = flood_nhs[vidx];
		m.push_back(nh);
		std::string list;
		for (long x : m)
			list += (list.empty() ? "" : ",") + std::to_string(x);
		long comp = rts_field(rtsock_out("composite add-and-get family 55 func 1 members " + list), "index");
		if (comp <= 0)
			return false;
		std::string route = "55:" + be16(vidx) + "/16 nexthop " + std::to_string(comp);
		auto old = flood_comp.find(vidx);
		if (rtsock((old == flood_comp.end() ? "route add " : "route change ") + route) != 0)
			return false;
		if (old != flood_comp.end())
			rtsock("composite delete index " + std::to_string(old->second) + " family 55");
		flood_comp[vidx] = comp;
		return true;
	}
	// The MAC route of vidx to dev's unit 0; it replaces the hold route a
	// learn request left.
	bool mac(const std::string &dev, uint16_t vidx, const uint8_t *mac, bool tagged) const
	{
		long nh = bridge_nh(dev, tagged);
		if (nh <= 0)
			return false;
		std::string route = "55:" + be16(vidx) + hex_of(mac, 6) + "/64 nexthop " + std::to_string(nh);
		return rtsock("route add " + route) == 0 || rtsock("route change " + route) == 0;
	}
	// A MAC of vidx that is the routing engine's own: the table's receive next hop.
	bool recv_mac(uint16_t vidx, const uint8_t *mac) const
	{
		return rtsock("route add 55:" + be16(vidx) + hex_of(mac, 6) + "/64 nh-type 9") == 0;
	}
	// Port i's state in spanning-tree instance 0.
	bool stp(int i, uint16_t state) const
	{
		long ifl = unit(port(i));
		std::string route = "60:" + unit_key(ifl) + "0000/48 nh-type discard";
		rtsock("route delete " + route + " data " + DATA_TYPE + ":");
		return ifl > 0 && rtsock("route add " + route + " data " + DATA_TYPE + ":" + std::string(32, '0') +
				      be16(state) + "0000") == 0;
	}
	// dev.unit routes vidx (tag: the VLAN's, which a change restates).
	bool l3_unit(const std::string &dev, int u, uint16_t vidx, uint16_t tag) const
	{
		long ifl = unit(dev, u);
		return ifl > 0 && rtsock("vlan change index " + std::to_string(vidx) + " tag " + std::to_string(tag) +
				      " l3-ifl " + std::to_string(ifl)) == 0;
	}
	bool vlan_delete(uint16_t vidx) const { return rtsock("vlan delete index " + std::to_string(vidx)) == 0; }
};

} // namespace bridge_lab_ns

#endif
