#ifndef _TESTS_SYS_NETDEVRT_DEVRT_FIXTURE_H_
#define _TESTS_SYS_NETDEVRT_DEVRT_FIXTURE_H_

// Device-route test helpers: the library started for a routing-engine type,
// a client that records every event in the order it hears them, and device
// routes built field by field.
#include "sys/malloc.h"
#include "sys/sys/kernel.h"
#include "sys/sys/priority.h"
#include "sys/sys/proc.h"
#include "sys/netdevrt/devrt.h"
#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_kernel.h"
#include "sys/netdevrt/devrt_rtsock.h"
#include "sys/sys/libkern.h"
#include "sys/sys/platform_hooks.h"
#include "tests/ktest.h"
#include <initializer_list>

namespace devrttest {

// Starts the library as the kernel would on routing-engine type re_type
// (91: member-id based, 36: device-id based) when it has not started yet.
inline bool start(uint32_t re_type)
{
	qzv_re_type = re_type;
	if (!devrt_lib_started()) {
		uint32_t t = 0;
		if (devrt_kernel_get_client_type(&t) != 0 || devrt_lib_init(t) != 0)
			return false;
	}
	return true;
}

// One heard event: its kind letter and up to three values.
struct event {
	char kind;
	uint32_t a, b, c;
};

struct recorder {
	static constexpr int MAX = 512;
	event ev[MAX];
	int n;
	uint32_t cid;
	void add(char k, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0)
	{
		if (n < MAX)
			ev[n++] = { k, a, b, c };
	}
	int count(char k) const
	{
		int c = 0;
		for (int i = 0; i < n; i++)
			c += ev[i].kind == k;
		return c;
	}
	// The kinds heard, in order, as a string.
	void kinds(char *out, int len) const
	{
		int i = 0;
		for (; i < n && i < len - 1; i++)
			out[i] = ev[i].kind;
		out[i] = '\0';
	}
};

inline recorder *rec(void *ctx) { return static_cast<recorder *>(ctx); }

inline int on_entry(uint32_t op, struct devrt_entry *e, void *ctx)
{
	rec(ctx)->add('E', op, e->de_key.local_id, e->de_key.remote_id);
	return 1;
}
inline int on_pre(uint32_t op, struct devrt_entry *e, void *ctx)
{
	rec(ctx)->add('P', op, e->de_key.local_id, e->de_key.remote_id);
	return 1;
}
inline int on_msg(uint32_t op, const struct devrt_key *k, const struct devrt_info *, void *ctx)
{
	rec(ctx)->add('G', op, k->local_id, k->remote_id);
	return 1;
}
inline int on_cinfo(const struct devrt_change_info *, void *ctx)
{
	rec(ctx)->add('C');
	return 1;
}
inline int on_master(uint8_t d, void *ctx)
{
	rec(ctx)->add('M', d);
	return 1;
}
inline int on_backup(uint8_t d, void *ctx)
{
	rec(ctx)->add('B', d);
	return 1;
}
inline int on_member(uint32_t op, uint32_t id, int32_t mode, void *ctx)
{
	rec(ctx)->add('m', op, id, (uint32_t)mode);
	return 1;
}
inline int on_self(uint32_t n, uint32_t o, void *ctx)
{
	rec(ctx)->add('S', n, o);
	return 1;
}
inline int on_self_mode(int32_t n, int32_t o, void *ctx)
{
	rec(ctx)->add('O', (uint32_t)n, (uint32_t)o);
	return 1;
}
inline int on_active(uint8_t a, void *ctx)
{
	rec(ctx)->add('A', a);
	return 1;
}
inline int on_ldev(uint8_t l, uint16_t g, void *ctx)
{
	rec(ctx)->add('L', l, g);
	return 1;
}
inline int on_ifd(uint32_t op, struct devrt_ifd *ifd, void *ctx)
{
	rec(ctx)->add('I', op, ifd->index);
	return 1;
}
inline int on_ifl(struct devrt_ifd *ifd, uint32_t ifl, void *ctx)
{
	rec(ctx)->add('l', ifd->index, ifl);
	return 1;
}
inline int on_port(uint32_t op, uint8_t dev, uint16_t g, uint8_t port, void *ctx)
{
	rec(ctx)->add('p', op, dev, port);
	(void)g;
	return 1;
}
inline int on_trunk(uint32_t op, uint32_t trunk, uint8_t dev, uint8_t port, void *ctx)
{
	rec(ctx)->add('T', op, trunk, (uint32_t)dev << 8 | port);
	return 1;
}
inline int on_gencfg(uint32_t op, const struct devrt_gencfg_vc_msg *m, void *ctx)
{
	rec(ctx)->add('g', op, m->minor_type, m->key_len);
	return 1;
}

// A recorder registered for every event kind.
inline recorder *listen(void)
{
	auto *r = static_cast<recorder *>(malloc(sizeof(recorder), M_TEMP, M_WAITOK | M_ZERO));
	devrt_client_id_alloc(&r->cid);
	devrt_table_change_register(r->cid, on_entry, r);
	devrt_table_change_pre_sanity_register(r->cid, on_pre, r);
	devrt_entry_msg_register(r->cid, on_msg, r);
	devrt_table_change_info_register(r->cid, on_cinfo, r);
	devrt_master_change_register(r->cid, on_master, r);
	devrt_backup_change_register(r->cid, on_backup, r);
	devrt_member_change_register(r->cid, on_member, r);
	devrt_self_member_change_register(r->cid, on_self, r);
	devrt_self_member_mode_change_register(r->cid, on_self_mode, r);
	devrt_self_mode_active_change_register(r->cid, on_active, r);
	local_device_change_register(r->cid, on_ldev, r);
	devrt_ifd_change_register(r->cid, on_ifd, r);
	devrt_ifl_change_register(r->cid, on_ifl, r);
	devrt_ifd_port_change_register(r->cid, on_port, r);
	vcp_trunk_table_change_register(r->cid, on_trunk, r);
	devrt_gencfg_vc_change_register(r->cid, on_gencfg, r);
	return r;
}

// A device route's data: member, mode, and the global id of its local device.
struct route {
	struct devrt_key key;
	struct devrt_info *info;
	route(uint8_t local, uint8_t remote, uint32_t member, int32_t mode, uint8_t global)
	{
		info = static_cast<struct devrt_info *>(malloc(sizeof(struct devrt_info), M_TEMP, M_WAITOK | M_ZERO));
		key = { local, remote };
		info->member_id = member;
		info->member_mode = mode;
		info->global_id = global;
		info->remote_sysid.id[0] = 0x02;
		info->remote_sysid.id[5] = (uint8_t)member;
	}
	~route() { free(info, M_TEMP); }
	route(const route &) = delete;
	route &operator=(const route &) = delete;
	// A trunk route (or a plain one with trunk false) over ports dev/port.
	route &via(bool trunk, uint32_t trunk_id, std::initializer_list<uint8_t> ports, uint8_t dev = 0)
	{
		struct vc_route *r = &info->vc_routes[info->vc_route_count++];
		r->is_trunk = trunk;
		r->trunk_id = trunk_id;
		for (uint8_t p : ports) {
			r->ports[r->port_count].dev_num = dev;
			r->ports[r->port_count].port_num = p;
			r->port_count++;
		}
		return *this;
	}
	struct devrt_entry *locate() { return devrt_entry_locate(&key, info); }
	struct devrt_entry *entry() { return devrt_entry_lookup(&key); }
};

// The commit marker.
struct marker : route {
	marker() : route(0, 255, 0, 0, 0)
	{
		info->is_marker = 1;
		info->remote_sysid = marker_sysid;
	}
};

// A route message of the device-route family as the routing socket hands it
// to the library (the routing socket's operations: 1 add, 3 delete); the data
// encoded bare.
struct rt_message {
	struct devrt_rt_msg m = {};
	uint8_t prefix[4] = {};
	uint8_t opaque[6144] = {};
	rt_message(uint8_t op, uint8_t local, uint8_t remote, const struct devrt_info *info, uint16_t subtype = 5)
	{
		m.hdr.version = DEVRT_RT_VERSION;
		m.hdr.type = 2;
		m.hdr.op = op;
		m.family = DEVRT_AF;
		m.prefix_bits = 16;
		prefix[0] = local;
		prefix[1] = remote;
		m.prefix = prefix;
		if (info != nullptr) {
			uint32_t n = tlv_encode_devrt_info_0(info, opaque + 4, sizeof(opaque) - 4);
			struct devrt_opaque_bare_hdr h = { subtype, (uint16_t)n };
			memcpy(opaque, &h, sizeof(h));
			m.opaque = opaque;
			m.opaque_len = n + 4;
		}
	}
	// The data as the opaque-info union instead.
	void as_union(const struct devrt_info *info, uint16_t dtype)
	{
		struct rt_opaque_info u = { RT_OPAQUE_DEVRT, {} };
		u.member.set(const_cast<struct devrt_info *>(info));
		m.opaque_len = tlv_encode_rt_opaque_info_0(&u, opaque, sizeof(opaque));
		m.dtype = dtype;
	}
	int send() { return devrt_entry_rtsock_msg(&m); }
};

// The boot of a case that runs the device-route thread.
#define DEVRT_THREAD_BOOT { nullptr, { "hw.devrt.withhold_kernel_thread=0" } }

// Lets the device-route thread read its socket until done() holds (false
// after twenty seconds of kernel time).
template <typename F>
bool settle(F done)
{
	static int chan;
	for (int i = 0; i < 20 * hz; i++) {
		if (done())
			return true;
		tsleep(&chan, PZERO, "ktdevrt", 1);
	}
	return done();
}

} // namespace devrttest

#endif
