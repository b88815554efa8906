#ifndef _TESTS_E2E_DEVRT_PRODUCER_H_
#define _TESTS_E2E_DEVRT_PRODUCER_H_

// Device routes as a producer daemon writes them on its routing socket: a
// user route of family 57 to local.remote/plen whose data is the routing
// socket's route-data record (the device routes' kind, marked shown to
// every reader, and the length, both in network order, then the device
// route's TLV), so that the kernel's device-route thread reads it back.
#include <cstring>

#include "schema/rtmsg.h"
#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_records.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "tests/host/codec/low_arena.h"

inline rt_msg_rec *devrt_route_msg(low_arena &arena, uint8_t op, uint8_t local, uint8_t remote, const devrt_info *info,
    uint16_t prefix_bits = 16)
{
	auto *m = (rt_msg_rec *)arena.alloc(sizeof(rt_msg_rec));
	memset(m, 0, sizeof(*m));
	m->hdr.version = 104;
	m->hdr.type = sysabi::RTS_TYPE_RT;
	m->hdr.op = op;
	m->hdr.seq = 900 + op;
	m->hdr.msglen = m->hdr.recsize = 228;
	m->af = 57;
	m->rt_type = sysabi::RTS_RT_TYPE_USER;
	auto *p = (uint8_t *)arena.alloc(4);
	p[0] = local;
	p[1] = remote;
	p[2] = p[3] = 0;
	m->dest.plen = prefix_bits;
	m->dest.addr.ptr.set(p);
	m->dest.addr.len = 4;
	if (info != nullptr) {
		uint32_t n = tlv_encode_devrt_info_0(info, nullptr, 0);
		auto *d = (uint8_t *)arena.alloc(n + 4);
		be16enc(d, sysabi::RTS_RT_DATA_SHOWN | sysabi::RTS_DEVRT_DATA_KIND);
		be16enc(d + 2, (uint16_t)n);
		tlv_encode_devrt_info_0(info, d + 4, n);
		m->attr_type = (uint8_t)sysabi::RTS_RT_DATA_OPAQUE;
		m->attr_data.ptr.set(d);
		m->attr_data.len = n + 4;
	}
	return m;
}

#endif
