// Device-route messages against the booted kernel's library: every record
// is one route, ifd, ifl or stacking-blob message as the routing socket
// hands them to the library's handlers, with the producer's bytes as its
// fields and its opaque data (bare or as the opaque-info union). Whatever a
// producer writes must come back as 0 or an errno and leave the tables
// consistent (the member table's own checks run after every message); a
// crash, a panic or a sanitizer report is a finding.
//
// Input: [mode] then records, each [kind][fields...][data...]
//   kind % 6: 0 route, bare data; 1 route, union data (dtype: 2 bytes);
//             2 ifd; 3 ifl; 4 stacking blob; 5 the commit marker, added or
//             deleted
//   route fields: op, prefix bits, local id, remote id
//   ifd fields: op, index (2), flags (4), local device, global id (4),
//               port mask (8), then the name
//   mode bit 0: a live marker first, so every route commits on its own
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "fuzz/kfuzz_state.h"
#include "sys/errno.h"
#include "sys/netdevrt/devrt.h"
#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

namespace {

uint8_t fz_info_buf[sizeof(struct devrt_info)] __attribute__((aligned(8)));

void fz_marker(uint8_t op)
{
	auto *info = reinterpret_cast<struct devrt_info *>(fz_info_buf);
	memset(info, 0, sizeof(*info));
	info->is_marker = 1;
	info->remote_sysid = marker_sysid;
	static uint8_t data[8192];
	uint32_t n = tlv_encode_devrt_info_0(info, data + 4, sizeof(data) - 4);
	struct devrt_opaque_bare_hdr h = { DEVRT_OPAQUE_SUBTYPE, (uint16_t)n };
	memcpy(data, &h, sizeof(h));
	static const uint8_t prefix[2] = { 0, 255 };
	struct devrt_rt_msg m = {};
	m.hdr = { 0, DEVRT_RT_VERSION, 2, op, 0, 0 };
	m.family = DEVRT_AF;
	m.prefix_bits = 16;
	m.prefix = prefix;
	m.opaque = data;
	m.opaque_len = n + 4;
	devrt_entry_rtsock_msg(&m);
}

int fz_route(const uint8_t *p, size_t len, bool as_union)
{
	if (len < 4 + (as_union ? 2 : 0))
		return 0;
	struct devrt_rt_msg m = {};
	m.hdr = { 0, DEVRT_RT_VERSION, 2, (uint8_t)(p[0] % 4), 0, 0 };
	m.family = DEVRT_AF;
	m.prefix_bits = p[1];
	uint8_t prefix[2] = { p[2], p[3] };
	m.prefix = prefix;
	p += 4;
	len -= 4;
	if (as_union) {
		m.dtype = (uint16_t)(p[0] << 8 | p[1]);
		p += 2;
		len -= 2;
	}
	m.opaque = p;
	m.opaque_len = (uint32_t)len;
	return devrt_entry_rtsock_msg(&m);
}

int fz_ifd(const uint8_t *p, size_t len)
{
	if (len < 20)
		return 0;
	struct devrt_ifmedia md = {};
	md.local_dev = p[7];
	md.global_id = le32dec(p + 8);
	md.port_mask = le64dec(p + 12);
	struct devrt_ifd_msg m = {};
	m.hdr = { 0, (uint8_t)(p[0] & 0x80 ? 105 : DEVRT_IFD_VERSION), 5, (uint8_t)(p[0] % 4), 0, 0 };
	m.ifd_index = le16dec(p + 1);
	m.flags = le32dec(p + 3);
	m.media = p[0] & 0x40 ? nullptr : &md;
	m.name = reinterpret_cast<const char *>(p + 20);
	m.namelen = (uint32_t)(len - 20);
	return devrt_ifd_rtsock_msg(&m);
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 1, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!devrt_lib_started() || size < 1 || size > 65536)
		return 0;
	uint8_t mode = data[0];
	data++;
	size--;
	if (mode & 1)
		fz_marker(1);
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		if (len < 1)
			continue;
		int err = 0;
		const uint8_t *p = rec + 1;
		size_t n = len - 1;
		switch (rec[0] % 6) {
		case 0:
		case 1:
			err = fz_route(p, n, rec[0] % 6 == 1);
			break;
		case 2:
			err = fz_ifd(p, n);
			break;
		case 3:
			if (n >= 7) {
				struct devrt_ifl_msg m = { { 0, 0, 6, (uint8_t)(p[0] % 4), 0, 0 }, le16dec(p + 1), le32dec(p + 3) };
				err = devrt_ifl_rtsock_msg(&m);
			}
			break;
		case 4:
			if (n >= 4) {
				struct devrt_gencfg_msg m = { { 0, 0, 72, (uint8_t)(p[0] % 4), 0, 0 }, (uint16_t)(p[1] % 2 ? 35 : p[1]),
					p[2], p + 3, (uint32_t)(n - 3) };
				err = devrt_gencfg_rtsock_msg(&m);
			}
			break;
		case 5:
			fz_marker(n > 0 && (p[0] & 1) ? 3 : 1);
			break;
		}
		if (err != 0 && err != EINVAL && err != ESRCH)
			panic("fuzz_devrt: handler gave %d", err);
		kfuzz_changed = 1;
		// The member table must agree with itself after every message.
		uint32_t ids[32], count = 0;
		devrt_members(ids, &count);
	}
	return 0;
}
