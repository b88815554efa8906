// Messages with control data and integer socket options through the
// system-call bridge: the msghdr, its iovec, data and control laid out in
// the call's first segment as the kernel reads them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tools/libsyscall/libsyscall.h"

namespace bridge_msg {

using libsyscall::arg;

// A call's first segment starts the session's segment area.
constexpr uint32_t SEG0 = 0x10000000;
// [msghdr 28][pad][iovec at 32][data at 64][control after it, word-aligned]
constexpr uint32_t IOV_OFF = 32, DATA_OFF = 64;

inline uint32_t control_off(uint32_t data_len) { return DATA_OFF + ((data_len + 3) & ~3u); }

inline int sendmsg(libsyscall::conn &c, uint32_t s, const std::string &data, const std::vector<uint8_t> &control = {},
    int flags = 0)
{
	uint32_t coff = control_off((uint32_t)data.size());
	std::vector<uint8_t> b(coff + control.size(), 0);
	le32enc(b.data() + 8, SEG0 + IOV_OFF);
	le32enc(b.data() + 12, 1);
	if (!control.empty()) {
		le32enc(b.data() + 16, SEG0 + coff);
		le32enc(b.data() + 20, (uint32_t)control.size());
	}
	le32enc(b.data() + IOV_OFF, SEG0 + DATA_OFF);
	le32enc(b.data() + IOV_OFF + 4, (uint32_t)data.size());
	memcpy(b.data() + DATA_OFF, data.data(), data.size());
	if (!control.empty())
		memcpy(b.data() + coff, control.data(), control.size());
	return c.call(sysabi::CALL_sendmsg, {arg::value_of(s), arg::in(b.data(), (uint32_t)b.size()), arg::value_of(flags)})
	    .error;
}

// Up to data_room bytes of data and control_room of control.
inline int recvmsg(libsyscall::conn &c, uint32_t s, std::string *data, std::vector<uint8_t> *control, int flags = 0,
    uint32_t data_room = 192, uint32_t control_room = 256)
{
	uint32_t coff = control_off(data_room);
	std::vector<uint8_t> b(coff + control_room, 0);
	le32enc(b.data() + 8, SEG0 + IOV_OFF);
	le32enc(b.data() + 12, 1);
	le32enc(b.data() + 16, SEG0 + coff);
	le32enc(b.data() + 20, control_room);
	le32enc(b.data() + IOV_OFF, SEG0 + DATA_OFF);
	le32enc(b.data() + IOV_OFF + 4, data_room);
	libsyscall::result r = c.call(sysabi::CALL_recvmsg,
	    {arg::value_of(s), arg::inout(b.data(), (uint32_t)b.size()), arg::value_of(flags)});
	if (r.error == 0) {
		data->assign((const char *)b.data() + DATA_OFF, r.rv0);
		control->assign(b.data() + coff, b.data() + coff + le32dec(b.data() + 20));
	}
	return r.error;
}

// Control data a sender builds: little-endian words, records laid end to end.
inline std::vector<uint8_t> le_u32(uint32_t v) { return { (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24) }; }
inline std::vector<uint8_t> le_u16(uint16_t v) { return { (uint8_t)v, (uint8_t)(v >> 8) }; }
inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
// One control record: length (len, else the header and body's), level,
// type, then the body padded to words.
inline std::vector<uint8_t> control_rec(uint32_t type, const std::vector<uint8_t> &body, uint32_t len = 0,
    uint32_t level = 0)
{
	std::vector<uint8_t> m(12 + ((body.size() + 3) & ~3u), 0);
	le32enc(m.data(), len ? len : (uint32_t)(12 + body.size()));
	le32enc(m.data() + 4, level);
	le32enc(m.data() + 8, type);
	memcpy(m.data() + 12, body.data(), body.size());
	return m;
}

// The control messages of a received datagram: (level, type, data) in order.
struct cmsg {
	uint32_t level, type;
	std::vector<uint8_t> data;
};
inline std::vector<cmsg> parse_cmsgs(const std::vector<uint8_t> &b)
{
	std::vector<cmsg> out;
	for (size_t off = 0; off + 12 <= b.size();) {
		uint32_t len = le32dec(b.data() + off);
		if (len < 12 || off + len > b.size())
			break;
		out.push_back({ le32dec(b.data() + off + 4), le32dec(b.data() + off + 8),
		    std::vector<uint8_t>(b.begin() + (long)off + 12, b.begin() + (long)(off + len)) });
		off += (len + 3) & ~3u;
	}
	return out;
}

inline int setsockopt_int(libsyscall::conn &c, uint32_t s, int level, uint32_t name, uint32_t v)
{
	uint8_t b[4];
	le32enc(b, v);
	return c.call(sysabi::CALL_setsockopt,
	    {arg::value_of(s), arg::value_of(level), arg::value_of(name), arg::in(b, 4), arg::value_of(4)})
	    .error;
}

inline int getsockopt(libsyscall::conn &c, uint32_t s, int level, uint32_t name, std::vector<uint8_t> *out)
{
	std::vector<uint8_t> b(128, 0);
	uint8_t len[4];
	le32enc(len, 128);
	libsyscall::result r = c.call(sysabi::CALL_getsockopt,
	    {arg::value_of(s), arg::value_of(level), arg::value_of(name), arg::out(b.data(), 128), arg::inout(len, 4)});
	if (r.error == 0)
		out->assign(b.begin(), b.begin() + le32dec(len));
	return r.error;
}

} // namespace bridge_msg
