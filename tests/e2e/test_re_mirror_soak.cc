// The backup routing engine under churn, on the board's kernel (its ports
// real Ethernet ports): devices, VLAN units, IPv4 and IPv6 families,
// addresses, the gateway next hops ARP and neighbour discovery resolve, and
// routes over them added, changed and deleted at random (seeded) on the
// master, with the daemon's own neighbour entries (a link-level address
// given), while the backup's connection is dropped at random and the backup
// is killed and replaced by a new one. At the end every object reads the
// same on both kernels, indexes and flags included, so do the two kernels'
// monitor dumps, what the master deleted is gone from the backup, and once
// everything is deleted no memory type of either kernel is above its start
// and each runs the processes it began with (the process and thread caches
// may keep what they grew).
//
// MIRROR_CHANGES (default 500) is how many changes the churn makes at the
// least, MIRROR_SOAK_SECONDS (default 0) how long it runs at the least,
// MIRROR_SEED (default 1) seeds it, MIRROR_DROP_ONE_IN (default 12) sets how
// often a change of the dropping form is followed by a drop. The suite runs
// both forms at 500 changes; the acceptance's size is the soak's
// (`make soak-mirror`: 2,000 changes at the least, for SOAK_SECONDS):
//   MIRROR_CHANGES=2000 MIRROR_SOAK_SECONDS=600 MIRROR_SEED=7
//       build/htest --gtest_also_run_disabled_tests --gtest_filter='MirrorSoak.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_soak {

using namespace mirrore2e;

constexpr int DEVICES = 4, UNITS = 2, FAMILIES = 2, GATEWAYS = 3, ROUTES = 12, ROUTES6 = 8;
constexpr uint32_t LOG_INFO_LEVEL = 6;

std::string device_name(int d) { return "ge-0/1/" + std::to_string(d); }
std::string family_name(int f) { return f == 0 ? "inet" : "inet6"; }
// Each unit has a /28 of its own in 192.0.2.0/24 (address 0) and in
// 198.51.100.0/24 (address 1), and a /64 in 2001:db8:1::/48 and
// 2001:db8:2::/48; its gateways are on them.
int unit_slot(int d, int u) { return d * UNITS + u; }
std::string subnet_of(int k) { return k == 0 ? "192.0.2." : "198.51.100."; }
std::string subnet6_of(int d, int u, int k)
{
	return "2001:db8:" + std::to_string(k + 1) + ":" + std::to_string(unit_slot(d, u) + 1) + "::";
}
std::string address_of(int d, int u, int f, int k)
{
	return f == 0 ? subnet_of(k) + std::to_string(16 * unit_slot(d, u) + 1) + "/28" : subnet6_of(d, u, k) + "1/64";
}
std::string gateway_of(int d, int u, int f, int k, int n)
{
	return f == 0 ? subnet_of(k) + std::to_string(16 * unit_slot(d, u) + 9 + n) : subnet6_of(d, u, k) + std::to_string(10 + n);
}
// Routes 0..ROUTES-1 are IPv4, over the IPv4 next hops; the rest IPv6.
int route_family(int r) { return r < ROUTES ? 0 : 1; }
std::string prefix_of(int r)
{
	return r < ROUTES ? "203.0.113." + std::to_string(8 * r) + "/29" : "2001:db8:ff:" + std::to_string(r - ROUTES + 1) + "::/64";
}
std::string mac_of(int d) { return "02:00:00:00:0b:0" + std::to_string(d); }
// A daemon's neighbour on the unit's subnet, none of its gateways.
std::string neighbour_of(int d, int u, int f, int k)
{
	return f == 0 ? subnet_of(k) + std::to_string(16 * unit_slot(d, u) + 13) + "/32" : subnet6_of(d, u, k) + "20/128";
}

// What the master holds of the objects the churn works on.
struct model {
	struct unit {
		std::map<int, std::set<int>> families;   // family -> its address (0 or 1)
	};
	struct device {
		std::map<int, unit> units;
	};
	std::map<int, device> devices;
	struct nexthop {
		int d, u, f;
		std::string gateway;
		std::string made;   // what its add answered
	};
	std::map<std::string, nexthop> nexthops;   // index -> its unit
	std::map<int, std::string> routes;         // route -> next-hop index
	struct neighbour {
		std::string host, ifl;
	};
	std::map<std::tuple<int, int, int>, neighbour> neighbours;   // (device, unit, family) -> its one
	std::set<std::string> gone_nexthops;       // indexes deleted
	// Gateways the daemon deleted whose neighbour entry may still be held
	// (ARP's or neighbour discovery's, until its retry frees it): gateway
	// -> the index it had.
	std::map<std::string, std::string> held;
	bool has_family(int d, int u, int f)
	{
		return devices.count(d) != 0 && devices[d].units.count(u) != 0 && devices[d].units[u].families.count(f) != 0;
	}
};

struct MirrorSoak : MirrorBoardPair {
	model m;
	std::mt19937 rng;
	long ops = 0, drops = 0, replaced = 0;

	std::vector<std::string> history;   // the last requests, for a failure's report
	program_run tool(const std::vector<std::string> &words)
	{
		// Generous: on a crowded host one request, with what it makes the
		// master send its backup, took over half a minute.
		program_run r = mirror_rtsock(p.n[0], words, 120000);
		std::string line;
		for (auto &w : words)
			line += (line.empty() ? "" : " ") + w;
		// What an add-and-get answered: the index the model takes.
		std::string got = words.size() > 2 && words[2] == "add-and-get" ? " " + r.out.substr(0, r.out.find('\n')) : "";
		history.push_back(line + " -> " + std::to_string(r.status) + got);
		if (history.size() > 40)
			history.erase(history.begin());
		return r;
	}
	int pick(int n) { return (int)(rng() % (uint32_t)n); }
	static std::string joined(const std::vector<std::string> &lines)
	{
		std::string s;
		for (auto &l : lines)
			s += "  " + l + "\n";
		return s;
	}
	std::string why(const std::vector<std::string> &words, const program_run &r)
	{
		std::string s = "after " + std::to_string(ops) + " changes:";
		for (auto &w : words)
			s += " " + w;
		s += "\nthe last requests:\n" + joined(history);
		s += " -> " + std::to_string(r.status) + ": " + r.out + r.err;
		// A refused next-hop delete: what each kernel holds at that index now.
		if (words.size() > 1 && words[0] == "nexthop" && words[1] == "delete") {
			auto it = m.nexthops.find(words.back());
			if (it != m.nexthops.end())
				s += "\nits add on " + device_name(it->second.d) + " unit " + std::to_string(it->second.u) +
				    " answered: " + it->second.made;
			for (int i = 0; i < 2; i++)
				s += std::string(i == 0 ? "\nmaster" : "\nbackup") + " holds: " +
				    read_object(p.n[i], {"nexthop", "get", "index", words.back()});
		}
		return s + "\nmaster log, last lines:\n" + log_tail(0, 30);
	}
	// The last lines a kernel logged, without the line every tool run adds.
	std::string log_tail(int i, int lines)
	{
		std::string text = slurp(p.n[i].console), kept;
		for (size_t at = 0; at < text.size();) {
			size_t end = text.find('\n', at);
			end = end == std::string::npos ? text.size() : end + 1;
			if (text.compare(at, 23, "rts_ddos_glbctrl_depend") != 0)
				kept.append(text, at, end - at);
			at = end;
		}
		return tail_of(kept, lines);
	}
	// One request to the master that must succeed.
	bool must(const std::vector<std::string> &words, program_run *out = nullptr)
	{
		program_run r = tool(words);
		EXPECT_EQ(r.status, 0) << why(words, r);
		if (out != nullptr)
			*out = r;
		return r.status == 0;
	}

	// Deletes, children first, as a daemon would.
	void delete_route(int r)
	{
		if (must({"route", "delete", prefix_of(r)}))
			m.routes.erase(r);
	}
	void delete_nexthop(const std::string &index)
	{
		for (auto it = m.routes.begin(); it != m.routes.end();) {
			int r = it->first;
			++it;
			if (m.routes[r] == index)
				delete_route(r);
		}
		if (must({"nexthop", "delete", "index", index})) {
			m.held[m.nexthops[index].gateway] = index;
			m.nexthops.erase(index);
			m.gone_nexthops.insert(index);
		}
	}
	// Next hops of a unit's family (their gateways are on its subnet).
	std::vector<std::string> nexthops_of(int d, int u, int f)
	{
		std::vector<std::string> v;
		for (auto &kv : m.nexthops)
			if (kv.second.d == d && kv.second.u == u && kv.second.f == f)
				v.push_back(kv.first);
		return v;
	}
	std::vector<std::string> unit_words(int d, int u, std::vector<std::string> then)
	{
		then.insert(then.begin() + 2, {device_name(d), std::to_string(u)});
		return then;
	}
	// A neighbour's route is named by its unit.
	std::vector<std::string> neighbour_words(const std::string &op, const model::neighbour &n)
	{
		return {"route", op, n.host, "rt-type", "9", "ifl", n.ifl};
	}
	void delete_neighbour(int d, int u, int f)
	{
		auto it = m.neighbours.find({d, u, f});
		if (it != m.neighbours.end() && must(neighbour_words("delete", it->second)))
			m.neighbours.erase(it);
	}
	void delete_address(int d, int u, int f, int k)
	{
		delete_neighbour(d, u, f);
		for (auto &index : nexthops_of(d, u, f))
			delete_nexthop(index);
		if (must(unit_words(d, u, {"address", "delete", family_name(f), address_of(d, u, f, k)})))
			m.devices[d].units[u].families[f].erase(k);
	}
	void delete_family(int d, int u, int f)
	{
		delete_neighbour(d, u, f);
		for (auto &index : nexthops_of(d, u, f))
			delete_nexthop(index);
		for (int k : std::set<int>(m.devices[d].units[u].families[f]))
			delete_address(d, u, f, k);
		if (must(unit_words(d, u, {"family", "delete", family_name(f)})))
			m.devices[d].units[u].families.erase(f);
	}
	void delete_unit(int d, int u)
	{
		for (int f = 0; f < FAMILIES; f++)
			if (m.has_family(d, u, f))
				delete_family(d, u, f);
		if (must({"unit", "delete", device_name(d), std::to_string(u)}))
			m.devices[d].units.erase(u);
	}
	void delete_device(int d)
	{
		for (auto &kv : std::map<int, model::unit>(m.devices[d].units))
			delete_unit(d, kv.first);
		if (must({"device", "delete", device_name(d)}))
			m.devices.erase(d);
	}

	// One random change of one object; its parents are made first.
	void churn_device(int d)
	{
		if (m.devices.count(d) == 0) {
			if (must({"device", "add", device_name(d), "lladdr", mac_of(d)}))
				m.devices[d];
		} else if (pick(3) == 0) {
			delete_device(d);
		} else {
			must({"device", "change", device_name(d), "mtu", std::to_string(1400 + pick(200))});
		}
	}
	// A port's units are tagged, each with a VLAN id of its own range.
	std::string vlan_of(int u) { return std::to_string(100 + 50 * u + pick(50)); }
	void churn_unit(int d, int u)
	{
		if (m.devices.count(d) == 0)
			return churn_device(d);
		auto &units = m.devices[d].units;
		if (units.count(u) == 0) {
			if (must({"unit", "add", device_name(d), std::to_string(u), "vlan", vlan_of(u)}))
				units[u];
		} else if (pick(3) == 0) {
			delete_unit(d, u);
		} else if (units[u].families.empty()) {
			must({"unit", "change", device_name(d), std::to_string(u), "vlan", vlan_of(u)});
		} else {
			// A unit with families keeps its VLAN.
			churn_family(d, u, pick(FAMILIES));
		}
	}
	void churn_family(int d, int u, int f)
	{
		if (m.devices.count(d) == 0 || m.devices[d].units.count(u) == 0)
			return churn_unit(d, u);
		if (!m.has_family(d, u, f)) {
			if (must(unit_words(d, u, {"family", "add", family_name(f)})))
				m.devices[d].units[u].families[f];
		} else if (pick(3) == 0) {
			delete_family(d, u, f);
		} else {
			must(unit_words(d, u, {"family", "change", family_name(f), "mtu", std::to_string(1300 + pick(100))}));
		}
	}
	void churn_address(int d, int u, int f)
	{
		if (!m.has_family(d, u, f))
			return churn_family(d, u, f);
		auto &addresses = m.devices[d].units[u].families[f];
		// One address a family: another subnet is taken after a delete.
		if (addresses.empty()) {
			int k = pick(2);
			if (must(unit_words(d, u, {"address", "add", family_name(f), address_of(d, u, f, k)})))
				addresses.insert(k);
		} else {
			delete_address(d, u, f, *addresses.begin());
		}
	}
	std::string unit_index(int d, int u)
	{
		return field(read_object(p.n[0], {"unit", "get", device_name(d), std::to_string(u)}), "index");
	}
	// Whether the master still holds the neighbour entry a deleted gateway
	// next hop left (its index naming that gateway still).
	bool still_held(const std::string &gateway)
	{
		auto it = m.held.find(gateway);
		if (it == m.held.end())
			return false;
		std::string now = read_object(p.n[0], {"nexthop", "get", "index", it->second});
		if (!now.empty() && now.find("\"" + gateway + "\"") != std::string::npos)
			return true;
		m.held.erase(it);
		return false;
	}
	// A gateway on the unit's subnet that no next hop of the model has and
	// whose neighbour entry is gone: a daemon's add of one still held would
	// be answered with the neighbour's entry, not a next hop of its own.
	// When every free one is still held, the churn waits for the first to
	// go (ARP's or neighbour discovery's retry).
	std::string free_gateway(int d, int u, int f, int k)
	{
		std::vector<std::string> free;
		for (int n = 0; n < GATEWAYS; n++) {
			std::string g = gateway_of(d, u, f, k, n);
			bool used = false;
			for (auto &kv : m.nexthops)
				used |= kv.second.gateway == g;
			if (!used)
				free.push_back(g);
		}
		for (auto &g : free)
			if (!still_held(g))
				return g;
		if (free.empty())
			return "";
		EXPECT_TRUE(wait_until(120000, [&] { return !still_held(free[0]); }))
		    << free[0] << " is still held: " << read_object(p.n[0], {"nexthop", "get", "index", m.held[free[0]]});
		return free[0];
	}
	void churn_nexthop(int d, int u, int f)
	{
		if (!m.has_family(d, u, f) || m.devices[d].units[u].families[f].empty())
			return churn_address(d, u, f);
		std::vector<std::string> here = nexthops_of(d, u, f);
		if (here.size() < 2 && (here.empty() || pick(2) == 0)) {
			std::string ifl = unit_index(d, u);
			ASSERT_NE(ifl, "");
			std::string gateway = free_gateway(d, u, f, *m.devices[d].units[u].families[f].begin());
			ASSERT_NE(gateway, "");
			program_run r;
			if (!must({"-j", "nexthop", "add-and-get", "type", "unicast", "family", family_name(f), "ifl", ifl,
				    "gateway", gateway},
				    &r))
				return;
			std::string index = field(r.out, "index");
			ASSERT_NE(index, "") << r.out;
			// The gateway's next hop: unicast, or held while its neighbour
			// is resolved.
			ASSERT_TRUE(r.out.find("\"nh-type\":\"unicast\"") != std::string::npos ||
			    r.out.find("\"nh-type\":\"hold\"") != std::string::npos)
			    << why({"nexthop", "add-and-get", "gateway", gateway}, r) << "\nmaster next hops:\n"
			    << mirror_rtsock(p.n[0], {"show", "nexthop"}).out;
			m.nexthops[index] = {d, u, f, gateway, r.out.substr(0, r.out.find('\n'))};
			m.gone_nexthops.erase(index);
			m.held.erase(gateway);
		} else {
			delete_nexthop(here[(size_t)pick((int)here.size())]);
		}
	}
	// The daemon's permanent neighbour entry of a unit's family: made, its
	// link-level address changed, or deleted.
	void churn_neighbour(int d, int u, int f)
	{
		if (!m.has_family(d, u, f) || m.devices[d].units[u].families[f].empty())
			return churn_address(d, u, f);
		auto it = m.neighbours.find({d, u, f});
		char mac[24];
		snprintf(mac, sizeof(mac), "00:00:5e:00:53:%02x", pick(256));
		if (it == m.neighbours.end()) {
			model::neighbour n = {neighbour_of(d, u, f, *m.devices[d].units[u].families[f].begin()), unit_index(d, u)};
			ASSERT_NE(n.ifl, "");
			std::vector<std::string> w = neighbour_words("add", n);
			w.insert(w.end(), {"lladdr", mac, "nh-flags", "0x40"});
			if (must(w))
				m.neighbours[{d, u, f}] = n;
		} else if (pick(2) == 0) {
			std::vector<std::string> w = neighbour_words("change", it->second);
			w.insert(w.end(), {"lladdr", mac, "nh-flags", "0x40"});
			must(w);
		} else {
			delete_neighbour(d, u, f);
		}
	}
	void churn_route(int r)
	{
		int f = route_family(r);
		std::vector<std::string> over;
		for (auto &kv : m.nexthops)
			if (kv.second.f == f)
				over.push_back(kv.first);
		if (over.empty())
			return churn_nexthop(pick(DEVICES), pick(UNITS), f);
		std::string nh = over[(size_t)pick((int)over.size())];
		if (m.routes.count(r) == 0) {
			if (must({"route", "add", prefix_of(r), "nexthop", nh}))
				m.routes[r] = nh;
		} else if (pick(2) == 0) {
			if (must({"route", "change", prefix_of(r), "nexthop", nh}))
				m.routes[r] = nh;
		} else {
			delete_route(r);
		}
	}
	void churn_once()
	{
		int d = pick(DEVICES), u = pick(UNITS), f = pick(FAMILIES);
		switch (pick(11)) {
		case 0: churn_device(d); break;
		case 1: churn_unit(d, u); break;
		case 2: churn_family(d, u, f); break;
		case 3: case 4: churn_address(d, u, f); break;
		case 5: case 6: churn_nexthop(d, u, f); break;
		case 7: churn_neighbour(d, u, f); break;
		default: churn_route(pick(ROUTES + ROUTES6)); break;
		}
		ops++;
	}

	// Every object of the pool: what a get prints on the master and on
	// the backup, and what the model says of it.
	struct reading {
		std::string what, master, backup;
		int exists;   // 1 made, 0 deleted, -1 either (an index the kernel may give again)
	};
	std::vector<reading> read_all()
	{
		std::vector<reading> v;
		std::vector<std::vector<std::string>> whats;
		auto add = [&](std::vector<std::string> what, int exists) {
			std::string name;
			for (auto &w : what)
				name += (name.empty() ? "" : " ") + w;
			v.push_back({name, "", "", exists});
			whats.push_back(what);
		};
		for (int d = 0; d < DEVICES; d++) {
			bool dev = m.devices.count(d) != 0;
			add({"device", "get", device_name(d)}, dev);
			for (int u = 0; u < UNITS; u++) {
				add({"unit", "get", device_name(d), std::to_string(u)}, dev && m.devices[d].units.count(u) != 0);
				for (int f = 0; f < FAMILIES; f++) {
					bool family = m.has_family(d, u, f);
					add(unit_words(d, u, {"family", "get", family_name(f)}), family);
					for (int k = 0; k < 2; k++)
						add(unit_words(d, u, {"address", "get", family_name(f), address_of(d, u, f, k)}),
						    family && m.devices[d].units[u].families[f].count(k) != 0);
				}
			}
		}
		for (auto &kv : m.nexthops)
			add({"nexthop", "get", "index", kv.first}, true);
		// A neighbour's route and its next hop (the master's index).
		for (auto &kv : m.neighbours) {
			std::vector<std::string> route = {"route", "get", kv.second.host, "rt-type", "9", "owner", kv.second.ifl};
			add(route, true);
			std::string nh = field(read_object(p.n[0], route), "nexthop");
			if (!nh.empty())
				add({"nexthop", "get", "index", nh}, true);
		}
		for (auto &index : m.gone_nexthops)
			add({"nexthop", "get", "index", index}, -1);
		for (int r = 0; r < ROUTES + ROUTES6; r++)
			add({"route", "get", prefix_of(r)}, m.routes.count(r) != 0);
		std::vector<std::string> master = read_objects(p.n[0], whats, p.dir),
					 backup = read_objects(p.n[1], whats, p.dir);
		for (size_t i = 0; i < v.size(); i++) {
			v[i].master = master[i];
			v[i].backup = backup[i];
			// An address get answers with the family's address when the
			// one asked for is not there.
			if (whats[i][0] == "address") {
				std::string local = "\"local\":\"" + whats[i].back().substr(0, whats[i].back().find('/')) + "/";
				if (v[i].master.find(local) == std::string::npos)
					v[i].master.clear();
				if (v[i].backup.find(local) == std::string::npos)
					v[i].backup.clear();
			}
		}
		return v;
	}
	static bool equal(const std::vector<reading> &v)
	{
		for (auto &r : v)
			if (r.master != r.backup || (r.exists >= 0 && r.master.empty() == (r.exists == 1)))
				return false;
		return true;
	}
	static std::string differences(const std::vector<reading> &v)
	{
		std::string s;
		for (auto &r : v)
			if (r.master != r.backup || (r.exists >= 0 && r.master.empty() == (r.exists == 1)))
				s += r.what + (r.exists == 1 ? " (made)" : r.exists == 0 ? " (deleted)" : " (index deleted)") + "\n  master: " + r.master + "\n  backup: " +
				    r.backup + "\n";
		return s;
	}
	// A kernel's monitor dump: every object it tells a daemon of, a line
	// each, sorted, without the message sequence numbers (each kernel's
	// own count of what it sent) and without what each engine has of its
	// own on the internal wire (its TNP port and address).
	std::vector<std::string> dump(int i)
	{
		std::vector<std::string> v;
		std::string text = mirror_rtsock(p.n[i], {"monitor", "--dump"}, 90000).out;
		for (size_t at = 0, end; at < text.size(); at = end + 1) {
			end = std::min(text.find('\n', at), text.size());
			std::string line = text.substr(at, end - at);
			if (line.empty() || line.find("bme0") != std::string::npos || line.find(" family tnp ") != std::string::npos)
				continue;
			for (size_t s; (s = line.find(" seq ")) != std::string::npos;)
				line.erase(s, line.find_first_not_of("0123456789", s + 5) - s);
			v.push_back(line);
		}
		std::sort(v.begin(), v.end());
		return v;
	}
	static std::string dump_differences(const std::vector<std::string> &a, const std::vector<std::string> &b)
	{
		std::vector<std::string> only_a, only_b;
		std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
		std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
		std::string s;
		for (auto &l : only_a)
			s += "  master only: " + l + "\n";
		for (auto &l : only_b)
			s += "  backup only: " + l + "\n";
		return s;
	}
	void expect_equal_dumps()
	{
		std::vector<std::string> a, b;
		EXPECT_TRUE(wait_until(120000, [&] { return (a = dump(0)) == (b = dump(1)) && !a.empty(); }))
		    << dump_differences(a, b);
	}
	std::map<std::string, long> memory(int i) { return process_memory_counts(p.n[i].c); }
	std::string logs()
	{
		mirror_counts c = stats();
		return "mirror: connects " + std::to_string(c.connects) + ", connect failures " +
		    std::to_string(c.connect_failures) + ", applied " + std::to_string(c.applied) + ", refused " +
		    std::to_string(c.refused) + ", malformed " + std::to_string(c.malformed) + ", resyncs " +
		    std::to_string(c.resyncs) + ", flushed " + std::to_string(c.flushed) + "\nmaster log, last lines:\n" + log_tail(0, 30) + "backup log, last lines:\n" +
		    log_tail(1, 400) + "backup messages, last lines:\n" + messages(1, 40);
	}
	void warm_up()
	{
		for (int f = 0; f < FAMILIES; f++) {
			churn_device(0);
			churn_unit(0, 0);
			churn_family(0, 0, f);
			churn_address(0, 0, f);
			churn_nexthop(0, 0, f);
			churn_route(f == 0 ? 0 : ROUTES);
		}
		for (int f = 0; f < FAMILIES; f++)
			churn_neighbour(0, 0, f);
		ASSERT_EQ(m.neighbours.size(), 2u);
		ASSERT_EQ(m.routes.size(), 2u);
		delete_device(0);
		std::vector<reading> v;
		ASSERT_TRUE(wait_until(120000, [&] { return equal(v = read_all()); })) << differences(v) << logs();
	}
	// The backup killed and a new one booted on the same wire, elected
	// backup and mirroring: it takes the whole state from the master.
	void replace_backup()
	{
		ASSERT_TRUE(p.restart(1));
		configure(1);
		ASSERT_EQ(set_u32(p.n[1].c, "kern.configured_log_level", LOG_INFO_LEVEL), 0);
		ASSERT_TRUE(wait_until(60000, [&] { return state(0) == 1 && state(1) == 0; }));
		ASSERT_TRUE(start_mirror());
		replaced++;
	}
	// The churn for the given number of changes and time with a drop after
	// one change in drop_one_in (0: none) and, with `replace`, the backup
	// replaced half-way; then the comparison and the clean-up.
	void soak(long drop_one_in, bool replace)
	{
		const long changes = env_or("MIRROR_CHANGES", 500);
		const long seconds = env_or("MIRROR_SOAK_SECONDS", 0);
		const long seed = env_or("MIRROR_SEED", 1);
		SCOPED_TRACE("seed " + std::to_string(seed));
		// The mirror's refusals and the chain's complaints are in the logs.
		for (int i = 0; i < 2; i++)
			ASSERT_EQ(set_u32(p.n[i].c, "kern.configured_log_level", LOG_INFO_LEVEL), 0);
		// One object of every kind made and deleted first: a peer counts
		// its messages in a row per message type, made with the type's
		// first message and kept as long as the peer.
		warm_up();
		if (HasFatalFailure() || HasFailure())
			return;
		rng.seed((uint32_t)seed);
		std::map<std::string, long> start[2];
		for (int i = 0; i < 2; i++)
			ASSERT_FALSE((start[i] = memory(i)).empty());

		int refused = refusals("");
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (ops < changes || std::chrono::steady_clock::now() < end || (drops == 0 && drop_one_in > 0)) {
			churn_once();
			if (HasFatalFailure() || HasFailure())
				return;
			// A refusal fails at once, with the requests that led to it.
			if (int n = refusals(""); n > refused) {
				ADD_FAILURE() << "the backup refused a message of the master's after " << ops << " changes:\n"
					      << refused_lines() << "the last requests:\n" << joined(history) << logs();
				return;
			}
			// Now and then the backup loses its connection and takes the
			// whole state again.
			if (drop_one_in > 0 && pick((int)drop_one_in) == 0) {
				ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
				drops++;
			}
			if (replace && replaced == 0 && ops >= changes / 2)
				replace_backup();
		}
		SCOPED_TRACE(std::to_string(ops) + " changes, " + std::to_string(drops) + " drops, " +
		    std::to_string(replaced) + " backups replaced");

		std::vector<reading> v;
		EXPECT_TRUE(wait_until(120000, [&] { return equal(v = read_all()); })) << differences(v) << logs();
		expect_equal_dumps();
		EXPECT_EQ(stats().malformed, 0u);
		// A table the backup has already (made at its start, or by its own
		// family) takes the master's add as a change.
		EXPECT_EQ(refusals("9/14"), 0) << refused_lines();
		// Nothing the master sent was refused, after a drop or not.
		EXPECT_EQ(refusals(""), 0) << refused_lines();

		// Everything deleted: gone from both, and no memory left behind
		// (a replacing backup's start is its predecessor's: the same boot).
		for (int d = 0; d < DEVICES; d++)
			if (m.devices.count(d) != 0)
				delete_device(d);
		EXPECT_TRUE(wait_until(120000, [&] { return equal(v = read_all()); })) << differences(v) << logs();
		expect_equal_dumps();
		// Generous: the kernels' own timers release what the drops and the
		// replaced backup left, and fall behind on a loaded machine.
		for (int i = 0; i < 2; i++) {
			std::string s;
			EXPECT_TRUE(wait_until(180000, [&] {
				std::map<std::string, long> now = memory(i);
				return !now.empty() && (s = memory_above(start[i], now)).empty();
			})) << (i == 0 ? "master" : "backup") << ":\n" << s << refused_lines();
		}
	}
};

// Without drops: every change reaches the backup in order.
TEST_F(MirrorSoak, ChurnEndsEqualAndReleasesEverything)
{
	soak(0, false);
}

// With the backup's connection dropped at random and the backup killed and
// replaced half-way: what the master deleted while it was down goes, and
// the next hops its addresses make take the master's indexes again.
TEST_F(MirrorSoak, ChurnWithDroppedConnectionsAndAReplacedBackupEndsEqualAndReleasesEverything)
{
	soak(env_or("MIRROR_DROP_ONE_IN", 12), true);
}

} // namespace mirror_soak
