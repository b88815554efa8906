#ifndef _TESTS_SYS_NETBRIDGE_KT_BD_TOKENS_H_
#define _TESTS_SYS_NETBRIDGE_KT_BD_TOKENS_H_

// A platform token table for bridge-domain tests: the VLAN, VXLAN,
// binding-VXLAN and flood methods hand out 100+, 200+, 300+ and 400+ (on
// a replica the token they are given), record every free, and the flood
// method can be told to fail.
#include "sys/net/if/hw_token.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/sys/errno.h"

namespace kt_bd_tokens {

struct freed {
	int slot;   // 5, 7, 9 or 26
	uint32_t token;
};

inline uint32_t next[4];
struct free_log {
	freed f[16];
	uint32_t n;
	uint32_t size() const { return n; }
	void clear() { n = 0; }
	void push_back(freed x)
	{
		if (n < 16)
			f[n++] = x;
	}
};
inline constinit free_log frees {};
inline bool mc_fails;
inline uint16_t mc_req_flags;
inline bool mc_nh_flood;

inline int take(int i, uint32_t *token)
{
	if (!pfe_is_replica())
		*token = 100 * (i + 1) + next[i]++;
	return 0;
}

inline constexpr struct hw_token_procs_t procs = [] {
	struct hw_token_procs_t p {};
	p.bd_vlan_alloc_hw_token = [](uint32_t *, uint32_t *t) { return take(0, t); };
	p.bd_vlan_free_hw_token = [](uint32_t t) { frees.push_back({ 5, t }); return 0; };
	p.vxlan_alloc_hw_token = [](uint32_t *t) { return take(1, t); };
	p.vxlan_free_hw_token = [](uint32_t t) { frees.push_back({ 7, t }); return 0; };
	p.ifbd_vxlan_alloc_hw_token = [](uint32_t *t) { return take(2, t); };
	p.ifbd_vxlan_free_hw_token = [](uint32_t t) { frees.push_back({ 9, t }); return 0; };
	p.mc_alloc_hw_token = [](void *req, struct rnh_t *nh) {
		mc_req_flags = static_cast<const struct hw_mc_req *>(req)->flags;
		mc_nh_flood = pfe_rnh_is_flood(nh);
		if (mc_fails)
			return ENOMEM;
		return take(3, &nh->rnh_hw_id);
	};
	p.mc_free_hw_token = [](uint32_t, uint16_t, uint32_t t) { frees.push_back({ 26, t }); return 0; };
	return p;
}();

// Installed for one test; the table it replaced comes back.
struct installed {
	const struct hw_token_procs_t *was = hw_token_procs;
	installed()
	{
		for (uint32_t &n : next)
			n = 0;
		frees.clear();
		mc_fails = false;
		hw_token_procs = &procs;
	}
	~installed() { hw_token_procs = was; }
	static bool freed_all(std::initializer_list<freed> want)
	{
		for (const freed &w : want) {
			bool found = false;
			for (uint32_t i = 0; i < frees.n; i++)
				found = found || (frees.f[i].slot == w.slot && frees.f[i].token == w.token);
			if (!found)
				return false;
		}
		return true;
	}
};

} // namespace kt_bd_tokens

#endif
