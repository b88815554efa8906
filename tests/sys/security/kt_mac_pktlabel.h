#ifndef _TESTS_SYS_SECURITY_KT_MAC_PKTLABEL_H_
#define _TESTS_SYS_SECURITY_KT_MAC_PKTLABEL_H_

// A small policy that labels packets, for kernel tests: the labels it makes
// for the test's own thread hold a mark and a serial number in its slot, and
// it counts those alive, so a test sees labels made, copied and released
// (other threads' packets are left unmarked and uncounted).
#include "security/mac/mac_internal.h"
#include "sys/mac.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "tests/ktest.h"

namespace ktpktlabel {

inline constexpr long MARK = 0x5a000000;
inline int slot = -1;
inline struct thread *owner;
inline int refuse_init;   // the error the test thread's next inits get
inline int alive, made, copied;

inline bool marked(const struct label *l) { return l != nullptr && (l->slots[slot].num & ~0xffffffL) == MARK; }
inline long serial(const struct label *l) { return l != nullptr ? l->slots[slot].num & 0xffffff : -1; }

inline int init_mbuf(struct label *l, int)
{
	if (curthread != owner)
		return 0;
	if (refuse_init != 0)
		return refuse_init;
	l->slots[slot].num = MARK | ++made;
	alive++;
	return 0;
}
inline void destroy_mbuf(struct label *l)
{
	if (marked(l))
		alive--;
	l->slots[slot].num = 0;
}
inline void copy_mbuf(struct label *src, struct label *dst)
{
	// The destination was made by init (marked, counted) or is a foreign one.
	if (marked(src) && marked(dst)) {
		dst->slots[slot].num = src->slots[slot].num;
		copied++;
	}
}

// The packet slots of a policy's table.
inline void fill(struct mac_policy_ops *o)
{
	o->init_mbuf_label = init_mbuf;
	o->destroy_mbuf_label = destroy_mbuf;
	o->copy_mbuf_label = copy_mbuf;
}

inline struct mac_policy_ops ops;
inline struct mac_policy_conf conf = {"pk", "packet labeller", &ops, MAC_POLICY_UNLOADOK | MAC_POLICY_LABELMBUFS,
    &slot, 0, {}};

// Loaded for the calling thread's packets; unloaded when it goes.
struct loaded {
	explicit loaded(struct mac_policy_ops *with = nullptr)
	{
		owner = curthread;
		refuse_init = 0;
		alive = made = copied = 0;
		fill(&ops);
		if (with != nullptr)
			conf.ops = with;
		KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &conf), 0);
	}
	~loaded()
	{
		KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &conf), 0);
		conf.ops = &ops;
		owner = nullptr;
	}
};

} // namespace ktpktlabel

#endif
