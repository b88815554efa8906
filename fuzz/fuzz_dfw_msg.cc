// Firewall filter messages against the booted kernel, written to one
// routing socket as a daemon writes them, so that a program's chunks may
// span inputs: type-14 adds, changes, deletes, gets and get-nexts with any
// size, offset and data (or an assembled program with the input XORed
// over it, most of which the sanitizer takes and installs), and the plain
// statistics and log requests (types 22 and 23) with any header and body.
// Every write must come back as 0 or an errno with the request state
// cleared and no buffer leaked; a crash, a panic or a sanitizer report is
// a finding.
//
// Input: [kind][op][index][control][size: 4][offset: 4][data...]
//   kind % 3: 0 type 14, 1 type 22, 2 type 23 (then everything after kind
//   is the message, its type, length and header length put right)
//   control bit 0: size is the data's length; bit 1: the offset as given
//   (else 0); bit 2: the whole program in replies; bit 3: the data XORed
//   over an assembled program
#include "fuzz/kfuzz_rtsock.h"
#include "schema/dfw.h"
#include "schema/rtsmsg.h"
#include "sys/mbuf.h"
#include "sys/net/dfw/dfw.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/netrtsock/rt/rtsock_dfw_wire.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "tools/dfwasm/dfw_asm.h"

namespace {

struct socket *fz_so;
struct dfwasm::program P;
uint8_t img[32768];

uint32_t base_image(void)
{
	using namespace dfwasm;
	init(&P, DPH_PROTO_INET, 0, "fuzz");
	uint32_t c = counter(&P, "c");
	struct action_spec s = act(DPA_DISCARD, 0, DPA_COUNT | DPA_POLICE, c);
	s.policer = policer(&P, "shared", 1000, 1500, 0x08);
	term_begin(&P);
	eq8(&P, V4_PROTO, 1);
	term_end(&P, (int)action(&P, s));
	term_begin(&P);
	term_end(&P, (int)action(&P, act(DPA_ACCEPT)));
	return build(&P, img, sizeof(img));
}

uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

uint32_t filter_msg(const uint8_t *d, uint32_t n, uint8_t *out, uint32_t room)
{
	if (n < 11)
		return 0;
	uint8_t ctl = d[2];
	const uint8_t *data = d + 11;
	uint32_t len = n - 11;
	static uint8_t buf[32768];
	if (ctl & 8) {
		uint32_t size = base_image();
		for (uint32_t i = 0; i < len && i < size; i++)
			img[i] ^= data[i];
		memcpy(buf, img, size);
		len = size;
	} else {
		if (len > sizeof(buf))
			len = sizeof(buf);
		memcpy(buf, data, len);
	}
	dfw_msg_rec rec = {};
	rec.dm_hdr.version = RTS_DFW_VERSION;
	rec.dm_hdr.type = RTS_TYPE_DFW;
	rec.dm_hdr.op = (uint8_t)(d[0] % 7 + 1);
	rec.dm_af = 2;
	rec.dm_index = d[1] % 8;
	rec.dm_size = (ctl & 1) ? len : le32(d + 3);
	rec.dm_offset = (ctl & 2) ? le32(d + 7) : 0;
	rec.dm_whole = (ctl >> 2) & 1;
	if (len != 0) {
		rec.dm_data.ptr.set(buf);
		rec.dm_data.len = len;
	}
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_DFW;
	msg.member.set(&rec);
	uint32_t m = idr_encode_rts_msg_0(&msg, out, room);
	return m <= room ? m : 0;
}

uint32_t plain_msg(uint8_t type, const uint8_t *d, uint32_t n, uint8_t *out, uint32_t room)
{
	uint32_t fixed = type == RTS_TYPE_DFWSTATS ? sizeof(struct rts_dfws_msg) : sizeof(struct rts_dfwl_msg);
	if (n > room)
		n = room;
	uint32_t m = n < fixed ? fixed : n;
	memset(out, 0, m);
	memcpy(out, d, n);
	auto *h = reinterpret_cast<struct rts_dfw_plain_hdr *>(out);
	h->type = type;
	h->msglen = m;
	h->op = (uint8_t)(h->op % 7 + 1);
	return m;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_so = kfuzz_rts_socket("fuzz_dfw_msg");
	if (size < 2 || size > 16384)
		return 0;
	static uint8_t buf[65536];
	uint32_t n = 0;
	switch (data[0] % 3) {
	case 0: n = filter_msg(data + 1, (uint32_t)(size - 1), buf, sizeof(buf)); break;
	case 1: n = plain_msg(RTS_TYPE_DFWSTATS, data + 1, (uint32_t)(size - 1), buf, sizeof(buf)); break;
	default: n = plain_msg(RTS_TYPE_DFWLOG, data + 1, (uint32_t)(size - 1), buf, sizeof(buf)); break;
	}
	if (n == 0)
		return 0;
	kfuzz_rts_request(fz_so, buf, n, "fuzz_dfw_msg");
	return 0;
}
