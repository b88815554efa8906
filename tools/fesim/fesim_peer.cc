// Peer message framing and the peer-control bodies.
#include "tools/fesim/fesim_peer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/libidl/idl_schema.h"
#include "schema/pfe_peer_net.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_stat_wire.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"
#include "sys/sys/endian.h"
#include "tools/rtsock/rtsock_arena.h"

namespace fesim {

namespace {

// Frames and parses peer messages, an outer header around inner messages that each have a header
// and a padded body, and builds the bodies they carry. ipc_frame() writes the layout that
// ipc_walk() reads, and both parse functions go through that walk. Peer info, acks and resync
// requests are encoded in a fixed layout or through an IDL schema. The reply builders make up
// their numbers from the engine number, an answer count or given counters, and a request too short
// for its builder yields an empty vector. Nothing is kept between calls except the arena in
// low_list().
size_t pad4(size_t n) { return (n + 3) & ~(size_t)3; }

void put_hdr(uint8_t *p, uint16_t type, uint16_t subtype, uint16_t len, uint8_t flags, uint8_t status)
{
	be16enc(p, type);
	be16enc(p + 2, subtype);
	be16enc(p + 4, len);
	p[6] = flags;
	p[7] = status;
}

} // namespace

// length holds the padded size while body keeps its own: a 5-byte body gives length 8. ipc_frame()
// works from the body and adds the padding itself.
ipc_msg ipc_make(uint16_t type, uint16_t subtype, std::vector<uint8_t> body)
{
	ipc_msg m;
	m.type = type;
	m.subtype = subtype;
	m.length = (uint16_t)pad4(body.size());
	m.body = std::move(body);
	return m;
}

// An empty result means that one message or the whole frame is over its limit, so callers must
// test for it. An empty list is no error: it gives a bare outer header with length 0.
std::vector<uint8_t> ipc_frame(const std::vector<ipc_msg> &msgs)
{
	size_t total = 0;
	for (const ipc_msg &m : msgs) {
		if (IPC_HDR + pad4(m.body.size()) > IPC_MSG_MAX_BYTES)
			return {};
		total += IPC_HDR + pad4(m.body.size());
	}
	if (total > IPC_FRAME_MAX)
		return {};
	// The zero fill supplies the pad bytes, since only the real body is copied in below.
	std::vector<uint8_t> f(IPC_HDR + total, 0);
	put_hdr(f.data(), IPC_MSG_TYPE_HEADER, 0, (uint16_t)total, 0, 0);
	uint8_t *p = f.data() + IPC_HDR;
	for (const ipc_msg &m : msgs) {
		size_t pl = pad4(m.body.size());
		put_hdr(p, m.type, m.subtype, (uint16_t)pl, m.flags, m.status);
		if (!m.body.empty())
			memcpy(p + IPC_HDR, m.body.data(), m.body.size());
		p += IPC_HDR + pl;
	}
	return f;
}

namespace {

// Walks one received write, handing each inner message to take(header,
// body, length); 0 or why the rest was refused, as ipc_parse says.
template <typename Take> int ipc_walk(const uint8_t *p, size_t n, std::string *why, Take take)
{
	auto fail = [&](int e, const char *r) {
		if (why != nullptr)
			*why = r;
		return e;
	};
	if (n < IPC_HDR)
		return fail(EINVAL, "frame shorter than its outer header");
	if (be16dec(p) != IPC_MSG_TYPE_HEADER)
		return fail(EINVAL, "outer header type is not 1");
	// The outer length leaves out the outer header. It may be less than what was received, and the
	// bytes beyond it are ignored.
	size_t remaining = be16dec(p + 4);
	if (remaining > n - IPC_HDR)
		return fail(EINVAL, "outer length beyond the frame");
	size_t off = IPC_HDR;
	while (remaining > 0) {
		if (remaining < IPC_HDR)
			return fail(EINVAL, "inner header cut short");
		const uint16_t length = be16dec(p + off + 4);
		// Tested before the fit, so an oversized message is reported as EMSGSIZE even when it also
		// runs past the outer length.
		if ((size_t)length > IPC_MSG_MAX_BYTES - IPC_HDR)
			return fail(EMSGSIZE, "inner message above the largest size");
		if ((size_t)length + IPC_HDR > remaining)
			return fail(EINVAL, "inner length beyond the outer length");
		// Messages are handed over as the walk goes, so those ahead of a bad one have already been
		// taken when an error is returned.
		take(p + off, p + off + IPC_HDR, length);
		off += IPC_HDR + length;
		// The checks above keep this from wrapping, and a message without a body still uses up its
		// header, so the loop ends.
		remaining -= IPC_HDR + length;
	}
	return 0;
}

void ipc_fill(ipc_msg &m, const uint8_t *h, const uint8_t *body, uint16_t length)
{
	m.type = be16dec(h);
	m.subtype = be16dec(h + 2);
	m.length = length;
	m.flags = h[6];
	m.status = h[7];
	m.body.assign(body, body + length);
}

} // namespace

// Appends to out without clearing it, and messages parsed ahead of an error stay there.
int ipc_parse(const uint8_t *p, size_t n, std::vector<ipc_msg> &out, std::string *why)
{
	return ipc_walk(p, n, why, [&](const uint8_t *h, const uint8_t *body, uint16_t length) {
		out.emplace_back();
		ipc_fill(out.back(), h, body, length);
	});
}

// Overwrites the messages already in out, which lets their body buffers be used again, and grows
// out only when it runs short. Only the first count entries belong to this write; those after them
// are left from earlier calls. After an error, count covers the messages taken before it.
int ipc_parse_into(const uint8_t *p, size_t n, std::vector<ipc_msg> &out, size_t &count, std::string *why)
{
	count = 0;
	return ipc_walk(p, n, why, [&](const uint8_t *h, const uint8_t *body, uint16_t length) {
		if (count == out.size())
			out.emplace_back();
		ipc_fill(out[count++], h, body, length);
	});
}

// Sets all 64 interest bits and each byte of both mode tables.
void peer_info::want_everything()
{
	interest = ~(uint64_t)0;
	memset(modes, RCV_MODE_ALWAYS, sizeof(modes));
	memset(modes_ifm, RCV_MODE_ALWAYS, sizeof(modes_ifm));
}

// The offsets must agree with peer_info_decode(). Bytes 40 to 43 are not written and stay zero,
// and the receive interests start at 56. The mode tables are copied as bytes, with no change of
// order.
std::vector<uint8_t> peer_info_encode(const peer_info &pi)
{
	std::vector<uint8_t> b(PEER_INFO_BODY, 0);
	uint8_t *p = b.data();
	be64enc(p, pi.uptime_ms);
	be32enc(p + 8, pi.data1);
	be32enc(p + 12, pi.data2);
	be32enc(p + 16, pi.type);
	be32enc(p + 20, pi.index);
	be32enc(p + 24, pi.slot);
	be32enc(p + 28, pi.pclass);
	be32enc(p + 32, pi.record_acks);
	be32enc(p + 36, pi.reconnect_seq);
	p[44] = pi.compressed_ack;
	p[45] = pi.pic;
	be16enc(p + 46, pi.vks);
	be32enc(p + 48, pi.netif);
	be32enc(p + 52, pi.flags);
	uint8_t *r = p + 56;
	be64enc(r, pi.interest);
	be32enc(r + 8, pi.slot_mask);
	memcpy(r + 12, pi.modes, sizeof(pi.modes));
	memcpy(r + 12 + sizeof(pi.modes), pi.modes_ifm, sizeof(pi.modes_ifm));
	return b;
}

// Input longer than PEER_INFO_BODY is accepted and its tail ignored. When it returns false, pi is
// untouched.
bool peer_info_decode(const uint8_t *p, size_t n, peer_info &pi)
{
	if (n < PEER_INFO_BODY)
		return false;
	pi.uptime_ms = be64dec(p);
	pi.data1 = be32dec(p + 8);
	pi.data2 = be32dec(p + 12);
	pi.type = be32dec(p + 16);
	pi.index = be32dec(p + 20);
	pi.slot = be32dec(p + 24);
	pi.pclass = be32dec(p + 28);
	pi.record_acks = be32dec(p + 32);
	pi.reconnect_seq = be32dec(p + 36);
	pi.compressed_ack = p[44];
	pi.pic = p[45];
	pi.vks = be16dec(p + 46);
	pi.netif = be32dec(p + 48);
	pi.flags = be32dec(p + 52);
	const uint8_t *r = p + 56;
	pi.interest = be64dec(r);
	pi.slot_mask = be32dec(r + 8);
	memcpy(pi.modes, r + 12, sizeof(pi.modes));
	memcpy(pi.modes_ifm, r + 12 + sizeof(pi.modes), sizeof(pi.modes_ifm));
	return true;
}

std::vector<uint8_t> resync_request(uint32_t type, uint32_t index)
{
	std::vector<uint8_t> b(8);
	be32enc(b.data(), type);
	be32enc(b.data() + 4, index);
	return b;
}

// Bytes 12 to 15 stay zero, which puts the 64-bit handle at 16; peer_ack_decode() skips the same
// gap.
std::vector<uint8_t> peer_ack_encode(const peer_ack &a)
{
	std::vector<uint8_t> b(24, 0);
	be32enc(b.data(), a.handle);
	be32enc(b.data() + 4, a.extra);
	be32enc(b.data() + 8, a.seq);
	be64enc(b.data() + 16, a.handle64);
	return b;
}

namespace {

template <typename R>
std::vector<uint8_t> encode_idl(const idl_schema *s, const R &r, bool tlv)
{
	// The encoder runs twice: first with no buffer, for the size alone, then into a buffer of just
	// that size.
	uint32_t n = tlv ? idl_tlv_encode(s, &r, nullptr, nullptr, 0) : idl_idr_encode(s, &r, nullptr, 0);
	std::vector<uint8_t> b(n);
	if (tlv)
		idl_tlv_encode(s, &r, nullptr, b.data(), n);
	else
		idl_idr_encode(s, &r, b.data(), n);
	return b;
}

} // namespace

// Carries the same values as peer_info_encode() under the schema's names: data1 becomes
// report_word1, and record_acks becomes switchover_capable.
std::vector<uint8_t> peer_info_encode_idl(const peer_info &pi, bool tlv)
{
	pfe_msg_peer_info_cmd_idl_rec r = {};
	r.uptime_ms = pi.uptime_ms;
	r.report_word1 = pi.data1;
	r.report_word2 = pi.data2;
	r.peer_type = pi.type;
	r.peer_index = pi.index;
	r.slot = pi.slot;
	r.peer_class = pi.pclass;
	r.switchover_capable = pi.record_acks;
	r.reconnect_seq = pi.reconnect_seq;
	r.compressed_ack = pi.compressed_ack;
	r.pic_op = pi.pic;
	r.peer_vksid = pi.vks;
	r.netif_id = pi.netif;
	r.flags = pi.flags;
	r.rcv_info.ifs_interests = pi.interest;
	r.rcv_info.member_mask = pi.slot_mask;
	// The copy below is sized by pi.modes, so a schema table of another size stops the build
	// instead of being partly filled or overrun.
	static_assert(sizeof(r.rcv_info.stype_rows) == sizeof(pi.modes));
	memcpy(r.rcv_info.stype_rows, pi.modes, sizeof(pi.modes));
	memcpy(r.rcv_info.ifm_stypes, pi.modes_ifm, sizeof(pi.modes_ifm));
	return encode_idl(&idl_schema_pfe_msg_peer_info_cmd_idl, r, tlv);
}

std::vector<uint8_t> resync_request_idl(uint32_t type, uint32_t index, bool tlv)
{
	pfe_msg_resync_cmd_idl_rec r = {};
	r.peer_type = type;
	r.peer_index = index;
	return encode_idl(&idl_schema_pfe_msg_resync_cmd_idl, r, tlv);
}

// The n entries of a record's list, in the arena: the list pointer is a
// 32-bit word, so they must lie below 4 GiB, where the host heap need not
// be. False when they do not fit.
template <typename E, typename L>
bool low_list(size_t n, L &list, E *&out)
{
	// Each entry type has its own arena, emptied at every call. The entries therefore last only
	// until the next call for that type, so a caller must encode its record before then, and calls
	// must not overlap.
	static rts_arena arena(1u << 20);
	arena.reset();
	out = static_cast<E *>(arena.alloc((uint32_t)(n * sizeof(E))));
	// With no entries the pointer is never set, and a count of 0 is enough.
	if (n != 0 && (out == nullptr || !list.ptr.set(out)))
		return false;
	list.count = (uint32_t)n;
	return true;
}

// The record only points at its entries, which are filled in the arena and read by encode_idl()
// before returning. An empty result means that they did not fit; an empty list still encodes as a
// record with count 0.
std::vector<uint8_t> bulk_link_report_idl(const std::vector<link_report> &entries)
{
	if_msg_ifd_bulk_mup_down_rec r = {};
	if_msg_ifd_mup_down_rec *e = nullptr;
	if (!low_list(entries.size(), r.entries, e))
		return {};
	for (size_t i = 0; i < entries.size(); i++) {
		e[i].ifd_index = entries[i].ifd;
		e[i].flags = entries[i].flags;
	}
	return encode_idl(&idl_schema_if_msg_ifd_bulk_mup_down, r, false);
}

std::vector<uint8_t> bulk_alarm_idl(const std::vector<alarm_report> &entries)
{
	if_msg_ifd_bulk_alarm_cmd_rec r = {};
	if_msg_ifd_alarm_cmd_rec *e = nullptr;
	if (!low_list(entries.size(), r.entries, e))
		return {};
	for (size_t i = 0; i < entries.size(); i++) {
		// Only element 0 of each array is written below, so the entry is zeroed first.
		e[i] = {};
		e[i].ifd_index = entries[i].ifd;
		e[i].alarm_class[0] = entries[i].cls;
		e[i].alarm_mask[0] = entries[i].value;
	}
	return encode_idl(&idl_schema_if_msg_ifd_bulk_alarm_cmd, r, false);
}

std::vector<uint8_t> peer_ack_encode_idl(const peer_ack &a, bool tlv)
{
	pfe_msg_peer_ack_idl_rec r = {};
	r.cookie = a.handle;
	r.flags = a.extra;
	r.seq = a.seq;
	r.cookie64 = a.handle64;
	return encode_idl(&idl_schema_pfe_msg_peer_ack_idl, r, tlv);
}

bool peer_ack_decode(const uint8_t *p, size_t n, peer_ack &a)
{
	if (n < 24)
		return false;
	a.handle = be32dec(p);
	a.extra = be32dec(p + 4);
	a.seq = be32dec(p + 8);
	a.handle64 = be64dec(p + 16);
	return true;
}

// The reply is a header, the first 4 bytes of each probed entry in the order asked, and a last
// word of engine + 1.
std::vector<uint8_t> nh_probe_reply(const uint8_t *req, size_t n, uint32_t engine)
{
	if (n < PFE_DWN_MAP_MIN)
		return {};
	pfe_dwn_map_probe p;
	memcpy(&p, req, sizeof(p));
	// The count comes from the request itself, so room for that many entries is checked before the
	// loop below reads them.
	if (PFE_DWN_MAP_MIN + (size_t)p.count * PFE_DWN_MAP_ENTRY > n)
		return {};
	constexpr uint16_t trailing = 4;
	std::vector<uint8_t> b(sizeof(pfe_dwn_map_reply) + 4 * (size_t)p.count + trailing, 0);
	pfe_dwn_map_reply r{};
	r.req_id = p.req_id;     // as it came, in network order
	be16enc(&r.count, p.count);
	// Announces the 4 bytes after the entries, which hold engine + 1.
	be16enc(&r.h6, trailing);
	r.words = 1;
	memcpy(b.data(), &r, sizeof(r));
	for (uint32_t k = 0; k < p.count; k++)
		memcpy(b.data() + sizeof(r) + 4 * k, req + PFE_DWN_MAP_MIN + PFE_DWN_MAP_ENTRY * k, 4);
	be32enc(b.data() + sizeof(r) + 4 * (size_t)p.count, engine + 1);
	return b;
}

std::vector<uint8_t> nh_bulk_stats_reply(const uint8_t *req, size_t n, uint32_t engine)
{
	if (n < 12)
		return {};
	uint32_t count = be16dec(req);
	uint16_t flags = be16dec(req + 2);
	if (12 + 4 * (size_t)count > n)
		return {};
	// With bit 0 of the flags set no entries are returned, but each index asked for still goes
	// into the totals.
	bool detail = (flags & 0x1) == 0;
	uint32_t entries = detail ? count : 0;
	std::vector<uint8_t> b(32 + 24 * (size_t)entries, 0);
	be16enc(b.data(), (uint16_t)entries);
	be32enc(b.data() + 4, be32dec(req + 4));     // the fragment
	be16enc(b.data() + 8, be16dec(req + 8));     // the request id
	uint64_t first = 0, second = 0;
	for (uint32_t k = 0; k < count; k++) {
		uint64_t i = be32dec(req + 12 + 4 * k);
		// Index 5 on engine 1 gives a = 5 * 16 + 2 = 82 and c = 5 + 2000 = 2005. i is 64 bits
		// wide, so the product cannot wrap.
		uint64_t a = i * 16 + engine + 1, c = i + 1000ull * (engine + 1);
		first += a;
		second += c;
		if (!detail)
			continue;
		uint8_t *e = b.data() + 32 + 24 * k;
		be32enc(e, (uint32_t)i);
		be16enc(e + 4, (uint16_t)(engine + 1));
		be64enc(e + 8, a);
		be64enc(e + 16, c);
	}
	// The totals go out with c's sum first and a's after it, while in an entry a comes before c.
	be64enc(b.data() + 16, second);
	be64enc(b.data() + 24, first);
	return b;
}

// Request bytes 0 to 3 come back in place and bytes 4 and 5 move to 8; the word between them tells
// the engines apart.
std::vector<uint8_t> tun_info_reply(const uint8_t *req, size_t n, uint32_t engine)
{
	if (n < 12)
		return {};
	std::vector<uint8_t> b(12, 0);
	memcpy(b.data(), req, 4);
	be32enc(b.data() + 4, 0x40 + engine);
	memcpy(b.data() + 8, req + 4, 2);
	return b;
}

// Echoes the same request bytes as tun_info_reply(), but bytes 4 and 5 land at 12, since this
// reply has one word more.
std::vector<uint8_t> es_crypto_reply(const uint8_t *req, size_t n, uint32_t engine)
{
	if (n < 12)
		return {};
	std::vector<uint8_t> b(16, 0);
	memcpy(b.data(), req, 4);
	be32enc(b.data() + 4, 40 + engine);
	be32enc(b.data() + 8, 3);
	memcpy(b.data() + 12, req + 4, 2);
	return b;
}

// The first 8 bytes come back in place. The next two request fields change places: bytes 10 to 13
// go to 20, and bytes 8 and 9 after them to 24.
std::vector<uint8_t> es_sa_info_reply(const uint8_t *req, size_t n, uint32_t engine)
{
	if (n < 16)
		return {};
	std::vector<uint8_t> b(28, 0);
	memcpy(b.data(), req, 8);
	be32enc(b.data() + 8, 5 + engine);
	be32enc(b.data() + 12, 600 + engine);
	be32enc(b.data() + 16, 700 + engine);
	memcpy(b.data() + 20, req + 10, 4);
	memcpy(b.data() + 24, req + 8, 2);
	return b;
}

std::vector<uint8_t> es_pkcs_reply(uint16_t subtype, const uint8_t *req, size_t n)
{
	// The request sizes of operations 99..104; the reply's lengths.
	static const size_t need[] = { 400, 396, 912, 1044, 572, 588 };
	static const size_t reply[] = { 272, 144, 272, 16, 52, 16 };
	// The range test has to come first, because the last test uses the subtype as an index into
	// need[]. Both tables must keep one entry per operation, in order.
	if (subtype < IFM_ES_PKCS_FIRST || subtype > IFM_ES_PKCS_LAST || n < need[subtype - IFM_ES_PKCS_FIRST])
		return {};
	std::vector<uint8_t> b(reply[subtype - IFM_ES_PKCS_FIRST], 0);
	memcpy(b.data(), req, 8);
	switch (subtype) {
	case 99:
		// The two 128-byte runs at 16 and 144 end at 272, the length of this reply.
		be16enc(&b[12], 1024);
		be16enc(&b[14], 1024);
		for (int k = 0; k < 128; k++)
			b[16 + k] = b[144 + k] = (uint8_t)k;
		break;
	case 100:
		be16enc(&b[12], 1024);
		for (int k = 0; k < 128; k++)
			b[16 + k] = (uint8_t)k;
		break;
	case 101:
		// The signature is the input the engine was given, as given.
		be32enc(&b[12], 2048);
		// The input ends at 656 + 256 = 912, just the size need[] asks for this operation, and its
		// copy ends at 272, the reply's length.
		memcpy(&b[16], req + 656, 256);
		break;
	case 103:
		for (int k = 0; k < 40; k++)
			b[12 + k] = (uint8_t)k;
		break;
	default:
		// Operations 102 and 104 end up here: their 16-byte replies carry the word 1 at the end.
		be32enc(&b[12], 1);
	}
	return b;
}

std::vector<uint8_t> ge_info_reply(const uint8_t *req, size_t n, uint32_t engine)
{
	if (n < sizeof(struct if_msg_ge_info_req))
		return {};
	struct if_msg_ge_info_reply r = {};
	memcpy(&r.ifd_index, req, 4);
	memcpy(&r.req_id, req + 4, 2);
	be64enc(&r.link64, 0x1111 + engine);
	be64enc(&r.mac64, 0x2222 + engine);
	uint8_t *at = reinterpret_cast<uint8_t *>(&r);
	// Writes count big-endian 64-bit values from offset off, each 1000 above the one before. With
	// base 1000000 on engine 1, the third is 1002001.
	auto run = [&](size_t off, uint32_t count, uint64_t base) {
		for (uint32_t i = 0; i < count; i++)
			be64enc(at + off + 8 * i, base + 1000ull * i + engine);
	};
	run(offsetof(struct if_msg_ge_info_reply, c), 61, 1000000);
	run(offsetof(struct if_msg_ge_info_reply, c4), 4, 2000000);
	run(offsetof(struct if_msg_ge_info_reply, c8a), 8, 4000000);
	run(offsetof(struct if_msg_ge_info_reply, c8b), 8, 5000000);
	for (uint32_t i = 0; i < 7; i++)
		be32enc(&r.w[i], 3000 + i);
	be32enc(&r.optics.lane_count, 12);
	for (uint32_t l = 0; l < GE_OPTICS_LANES; l++)
		be32enc(&r.optics.lane[l].w[0], 7000 + l);
	for (uint32_t i = 0; i < sizeof(r.lm); i++)
		r.lm[i] = (uint8_t)(0x30 + i);
	r.link2[0] = 0x41;
	r.link2[1] = 0x42;
	// Two zero bytes follow the struct in the reply.
	std::vector<uint8_t> b(sizeof(r) + 2, 0);
	memcpy(b.data(), &r, sizeof(r));
	return b;
}

std::vector<uint8_t> ge_optics_pm_reply(const uint8_t *req, size_t n, uint32_t engine)
{
	if (n < sizeof(struct if_msg_ge_info_req))
		return {};
	struct if_msg_ge_optics_pm_reply r = {};
	memcpy(&r.ifd_index, req, 4);
	memcpy(&r.req_id, req + 4, 2);
	// One block is announced, and block 0 is the one filled.
	be16enc(&r.count, 1);
	for (uint32_t i = 0; i < GE_OPTICS_PM_WORDS; i++)
		be32enc(&r.block[0][i], 9000 + i + engine);
	std::vector<uint8_t> b(sizeof(r));
	memcpy(b.data(), &r, sizeof(r));
	return b;
}

namespace {

// A reply in its request's own layout: the request copied, then filled.
template <typename R, typename F> std::vector<uint8_t> echo_reply(const uint8_t *req, size_t n, F fill)
{
	R r;
	// The request must be as long as the whole reply. Whatever fill() leaves alone goes back as it
	// came.
	if (n < sizeof(r))
		return {};
	memcpy(&r, req, sizeof(r));
	fill(r);
	std::vector<uint8_t> b(sizeof(r));
	memcpy(b.data(), &r, sizeof(r));
	return b;
}

} // namespace

// Only four values in the block are replaced; on engine 2 the second of them is 6001002.
std::vector<uint8_t> ge_mac_stats_reply(const uint8_t *req, size_t n, uint32_t engine)
{
	return echo_reply<struct if_msg_ge_macstats_reply>(req, n, [&](struct if_msg_ge_macstats_reply &r) {
		for (uint32_t i = 0; i < 4; i++)
			be64enc(r.block + 16 + 8 * i, 6000000ull + 1000ull * i + engine);
	});
}

std::vector<uint8_t> ge_mac_db_reply(const uint8_t *req, size_t n, uint32_t engine)
{
	return echo_reply<struct if_msg_ge_macdb_reply>(req, n, [&](struct if_msg_ge_macdb_reply &r) {
		// fill() runs only after echo_reply() has checked the length, so this read stays within
		// the request. The handle is repeated in each entry of both tables.
		const uint16_t handle = be16dec(req + 12);
		be16enc(&r.count, GE_DB_ENTRIES);
		be16enc(&r.word12, handle);
		for (uint32_t t = 0; t < 2; t++)
			for (uint32_t i = 0; i < GE_DB_ENTRIES; i++) {
				// Entries are 16 apart and the two tables 8 apart, so engines 0 to 7 never give
				// the same value twice.
				be64enc(&r.table[t][i].c[0], 0x020000000000ull + 16 * i + 8 * t + engine);
				be16enc(&r.table[t][i].handle, handle);
			}
	});
}

// Built from plain values, so there is no request to measure. The 64-bit words at 8 and 40 are
// both 1, and bytes not set here stay zero.
std::vector<uint8_t> ifvp_stats_reply(uint32_t ifd_index, uint8_t vpi, uint16_t id)
{
	std::vector<uint8_t> b(76, 0);
	be32enc(b.data(), ifd_index);
	b[6] = vpi;
	be64enc(b.data() + 8, 1);
	be64enc(b.data() + 40, 1);
	be16enc(b.data() + 72, id);
	return b;
}

// Returns 0 both for a short request and for index 0, and if_stats_reply() answers neither. The
// length needed is 8 for the unit and policer subtypes, 48 for IFM_IFVC_STATS and 12 for the rest.
uint32_t if_stats_index(uint16_t subtype, const uint8_t *req, size_t n)
{
	size_t need = subtype == IFM_IFL_STATS || subtype == IFM_IFL_L2_POLICER_STATS ? 8 : subtype == IFM_IFVC_STATS ? 48 : 12;
	return n >= need ? be32dec(req) : 0;
}

namespace {

// Where a device's and a unit's replies carry their request id.
constexpr size_t IFD_REPLY_ID = 304, IFD_REPLY_STATE = 308, IFL_REPLY_ID = 96;

// Every subtype but IFM_IFD_STATS is taken to have its id at 96. The two functions below therefore
// suit device and unit replies, not the VC, policer or VPLS ones, whose ids are written elsewhere.
size_t reply_id_at(uint16_t subtype) { return subtype == IFM_IFD_STATS ? IFD_REPLY_ID : IFL_REPLY_ID; }

} // namespace

// A reply too short to hold the id gives 0, the same as an id of 0.
uint16_t if_stats_reply_id(uint16_t subtype, const std::vector<uint8_t> &reply)
{
	size_t at = reply_id_at(subtype);
	return reply.size() >= at + 2 ? be16dec(reply.data() + at) : 0;
}

void if_stats_reply_set_id(uint16_t subtype, std::vector<uint8_t> &reply, uint16_t id)
{
	size_t at = reply_id_at(subtype);
	if (reply.size() >= at + 2)
		be16enc(reply.data() + at, id);
}

std::vector<uint8_t> if_stats_reply(uint16_t subtype, const uint8_t *req, size_t n, const if_counters &c, uint8_t state)
{
	// This one call settles both the length for the subtype and a nonzero index, so the fixed
	// request offsets read below are in range, such as 40 in the 48 bytes of a VC request.
	if (if_stats_index(subtype, req, n) == 0)
		return {};
	uint64_t ib = 64 * c.ipackets, ob = 64 * c.opackets;
	if (subtype == IFM_IFVC_STATS) {
		std::vector<uint8_t> b(44, 0);
		memcpy(b.data(), req, 8);
		be64enc(b.data() + 8, c.ipackets);
		be64enc(b.data() + 16, ib);
		be64enc(b.data() + 24, c.opackets);
		be64enc(b.data() + 32, ob);
		be16enc(b.data() + 40, be16dec(req + 40));
		return b;
	}
	if (subtype == IFM_IFL_L2_POLICER_STATS) {
		// {unit index, 4 bytes, thirty counters (input low, medium-low,
		// medium-high, high, drops at 0, output at 15), id at 248, peer}
		std::vector<uint8_t> b(252, 0);
		memcpy(b.data(), req, 4);
		be64enc(b.data() + 8, c.ipackets);
		// Slot 4 is a tenth of the packets, so 500 in give 50; slot 19 is its output counterpart.
		// Thirty slots from byte 8 end at 248, where the id goes.
		be64enc(b.data() + 8 + 8 * 4, c.ipackets / 10);
		be64enc(b.data() + 8 + 8 * 15, c.opackets);
		be64enc(b.data() + 8 + 8 * 19, c.opackets / 10);
		be16enc(b.data() + 248, be16dec(req + 4));
		return b;
	}
	if (subtype == IFM_IFF_VPLS_STATS) {
		// {unit index, family word, id at 8, 4 bytes, eight counters, flags: all valid}
		std::vector<uint8_t> b(84, 0);
		memcpy(b.data(), req, 8);
		be16enc(b.data() + 8, be16dec(req + 8));
		// Eight counters from 16 end at 80, where the flags word follows.
		const uint64_t f[8] = { ib, ob, c.ipackets, c.opackets, ib, ob, c.ipackets / 10, c.opackets / 10 };
		for (int k = 0; k < 8; k++)
			be64enc(b.data() + 16 + 8 * k, f[k]);
		be32enc(b.data() + 80, 0x2);
		return b;
	}
	if (subtype == IFM_IFD_STATS) {
		// {index, 4 bytes, 16 error counters, traffic ..., id at 304, TLV length}
		std::vector<uint8_t> b(312, 0);
		be32enc(b.data(), be32dec(req));
		be64enc(b.data() + 8, c.ipackets / 100);    // the first error counter
		be64enc(b.data() + 136, c.ipackets);
		be64enc(b.data() + 144, c.opackets);
		be64enc(b.data() + 152, ib);
		be64enc(b.data() + 160, ob);
		be64enc(b.data() + 256, c.ipackets / 10);
		be16enc(b.data() + IFD_REPLY_ID, be16dec(req + 4));
		// Only the device reply uses the state argument.
		b[IFD_REPLY_STATE] = state;
		return b;
	}
	// {unit index, 4 bytes, in packets, in bytes, out packets, out bytes, ..., id at 96, TLV length}
	std::vector<uint8_t> b(102, 0);
	// Reached by every subtype not handled above. The request's id is at 6 here, where a device
	// request has it at 4.
	be32enc(b.data(), be32dec(req));
	be64enc(b.data() + 8, c.ipackets);
	be64enc(b.data() + 16, ib);
	be64enc(b.data() + 24, c.opackets);
	be64enc(b.data() + 32, ob);
	be16enc(b.data() + IFL_REPLY_ID, be16dec(req + 6));
	return b;
}

std::vector<uint8_t> agg_info_reply(const uint8_t *req, size_t n,
    const std::vector<std::pair<uint32_t, if_counters>> &members)
{
	if (n < 8)
		return {};
	// 64 links of 64 bytes from 80 end at 4176, which is where the request id is written.
	constexpr size_t LEN = 4180, LINKS = 80, LINK = 64, MAX_LINKS = 64;
	std::vector<uint8_t> b(LEN, 0);
	be32enc(b.data(), be32dec(req));
	be32enc(b.data() + 4, 1);
	uint64_t sum[6] = {};
	uint32_t sum32[2] = {};
	// Members past the 64th are left out, and the totals cover only the links listed.
	for (size_t k = 0; k < members.size() && k < MAX_LINKS; k++) {
		const if_counters &c = members[k].second;
		const uint64_t v[6] = { c.ipackets, 64 * c.ipackets, c.ipackets / 10, c.opackets, 64 * c.opackets,
			c.opackets / 10 };
		const uint32_t w[2] = { (uint32_t)(c.ipackets / 100), (uint32_t)(c.opackets / 100) };
		uint8_t *e = b.data() + LINKS + k * LINK;
		be32enc(e, members[k].first);
		be32enc(e + 4, 1);
		for (int i = 0; i < 6; i++) {
			be64enc(e + 8 + 8 * i, v[i]);
			sum[i] += v[i];
		}
		for (int i = 0; i < 2; i++) {
			be32enc(e + 56 + 4 * i, w[i]);
			sum32[i] += w[i];
		}
	}
	// The totals use the same offsets as a link entry: six 64-bit sums from 8, then two 32-bit
	// sums from 56.
	for (int i = 0; i < 6; i++)
		be64enc(b.data() + 8 + 8 * i, sum[i]);
	for (int i = 0; i < 2; i++)
		be32enc(b.data() + 56 + 4 * i, sum32[i]);
	be16enc(b.data() + 4176, be16dec(req + 6));
	return b;
}

// Overwrites the last two link slots and leaves the totals as they were. Slot 63 gets the lowest
// member index with a valid word of 0, and slot 62 gets index 0xfffffff0 with a valid word of 1.
// An agg_info_reply() with 63 or 64 links loses the entries it had there.
void agg_info_spoil(std::vector<uint8_t> &reply, const std::set<uint32_t> &members)
{
	constexpr size_t LINKS = 80, LINK = 64, MAX_LINKS = 64;
	// An empty set has no first member to read, so the reply is left alone.
	if (reply.size() < LINKS + LINK * MAX_LINKS || members.empty())
		return;
	const uint32_t named[2] = { *members.begin(), 0xfffffff0u };
	const uint32_t valid[2] = { 0, 1 };
	for (int k = 0; k < 2; k++) {
		uint8_t *e = reply.data() + LINKS + (MAX_LINKS - 1 - k) * LINK;
		be32enc(e, named[k]);
		be32enc(e + 4, valid[k]);
		for (int i = 0; i < 6; i++)
			be64enc(e + 8 + 8 * i, 1000000);
	}
}

namespace {

// Output-queue counters, eight queues a reply: {index, word, id, peer,
// child (none), first, count, the engine's FPC}, then 200 bytes a queue
// whose first 64-bit word of array A is the queue's packets.
std::vector<std::vector<uint8_t>> voq_replies(const uint8_t *req, uint16_t nqueues, const if_counters &c)
{
	constexpr size_t HEAD = 24, REC = 200, PER_SLICE = 8, ARRAY_A = 64;
	std::vector<std::vector<uint8_t>> out;
	// 20 queues give three replies, starting at 0, 8 and 16 and holding 8, 8 and 4.
	for (uint16_t first = 0; first < nqueues; first = (uint16_t)(first + PER_SLICE)) {
		const uint16_t cnt = (uint16_t)std::min<size_t>(PER_SLICE, nqueues - first);
		std::vector<uint8_t> b(HEAD + cnt * REC, 0);
		be32enc(b.data(), be32dec(req));
		be16enc(b.data() + 8, be16dec(req + 4));
		be32enc(b.data() + 12, 0xffff);
		be16enc(b.data() + 16, first);
		be16enc(b.data() + 18, cnt);
		// Each queue counts opackets times its number plus one: with 100 packets out, queue 9
		// shows 1000.
		for (uint16_t k = 0; k < cnt; k++)
			be64enc(b.data() + HEAD + k * REC + ARRAY_A, c.opackets * (first + k + 1u));
		out.push_back(std::move(b));
	}
	return out;
}

} // namespace

std::vector<std::vector<uint8_t>> if_qstats_replies(uint16_t subtype, const uint8_t *req, size_t n,
    uint16_t nqueues, const if_counters &c)
{
	if (n < 12 || be32dec(req) == 0)
		return {};
	uint16_t id = be16dec(req + 4), flags = be16dec(req + 6);
	// One fixed reply whatever the number of queues, so it is made before nqueues is looked at.
	if (subtype == IFM_BCHIP_STATS) {
		// {index, counters at 4 .. 112, id at 116, peer}
		std::vector<uint8_t> b(120, 0);
		be32enc(b.data(), be32dec(req));
		be32enc(b.data() + 16, (uint32_t)c.ipackets);
		be32enc(b.data() + 12, (uint32_t)c.opackets);
		be64enc(b.data() + 72, 64 * c.ipackets);
		be16enc(b.data() + 116, id);
		return { b };
	}
	if (nqueues == 0)
		return {};
	if (subtype == IFM_IFD_VOQ_STATS)
		return voq_replies(req, nqueues, c);
	constexpr size_t HEAD = 256, REC = 224, PER_SLICE = 8;
	std::vector<std::vector<uint8_t>> out;
	uint64_t sum = 0;
	// The sum runs over all queues, not one slice, and goes out in the first reply only. Three
	// queues with 100 packets out give 100 + 200 + 300 = 600.
	for (uint16_t i = 0; i < nqueues; i++)
		sum += c.opackets * (i + 1u);
	for (uint16_t first = 0; first < nqueues; first = (uint16_t)(first + PER_SLICE)) {
		uint16_t cnt = (uint16_t)std::min<size_t>(PER_SLICE, nqueues - first);
		// {index, unit, flags, id, peer, member, first, count, two words, the aggregate entry}, then the entries
		std::vector<uint8_t> b(HEAD + cnt * REC, 0);
		be32enc(b.data(), be32dec(req));
		be32enc(b.data() + 8, (flags & 0x1) ? 0x100 : 0);
		be16enc(b.data() + 12, id);
		// The chassis subtype always gets 0xffff here; the others get the request's word at 8
		// back.
		be32enc(b.data() + 16, subtype == IFM_IFD_CHASSIS_QUEUE_STATS ? 0xffff : be32dec(req + 8));
		be16enc(b.data() + 20, first);
		be16enc(b.data() + 22, cnt);
		if (first == 0) {
			be64enc(b.data() + 32 + 96, sum);          // counter 1 of the aggregate entry
			be64enc(b.data() + 32 + 104, 64 * sum);    // counter 2
		}
		for (uint16_t k = 0; k < cnt; k++) {
			uint8_t *e = b.data() + HEAD + k * REC;
			uint64_t v = c.opackets * (first + k + 1u);
			be64enc(e + 96, v);
			be64enc(e + 104, 64 * v);
			// What the queue sent: counters 5 and 6 as 1 and 2, counter 7
			// a half and counter 8 a quarter of the packets.
			be64enc(e + 112, v);
			be64enc(e + 120, 64 * v);
			be32enc(e + 20, (uint32_t)(v / 2));
			be64enc(e + 8, v / 4);
			e[152] = 1;                                // the queue's state
			be64enc(e + 160, v);                       // array A, low loss priority
		}
		out.push_back(std::move(b));
	}
	return out;
}

// Slices the queues as if_qstats_replies() does, with differences: the request has two leading
// index words, both echoed, and its id and flags follow at 8 and 10. The aggregate entry stays
// zero, and a queue's entry has only counters 1 and 2 and its state.
std::vector<std::vector<uint8_t>> ifl_qstats_replies(const uint8_t *req, size_t n, uint16_t nqueues,
    const if_counters &c)
{
	if (n < 12 || nqueues == 0)
		return {};
	constexpr size_t HEAD = 256, REC = 224, PER_SLICE = 8;
	const uint16_t id = be16dec(req + 8), flags = be16dec(req + 10);
	std::vector<std::vector<uint8_t>> out;
	for (uint16_t first = 0; first < nqueues; first = (uint16_t)(first + PER_SLICE)) {
		uint16_t cnt = (uint16_t)std::min<size_t>(PER_SLICE, nqueues - first);
		// {device, unit, flags, id, peer, member, first, count, unit word, device word, aggregate}, entries
		std::vector<uint8_t> b(HEAD + cnt * REC, 0);
		be32enc(b.data(), be32dec(req));
		be32enc(b.data() + 4, be32dec(req + 4));
		// Only this one flag bit is passed back.
		be32enc(b.data() + 8, flags & 0x800u);
		be16enc(b.data() + 12, id);
		be32enc(b.data() + 16, 0xffff);
		be16enc(b.data() + 20, first);
		be16enc(b.data() + 22, cnt);
		for (uint16_t k = 0; k < cnt; k++) {
			uint8_t *e = b.data() + HEAD + k * REC;
			uint64_t v = c.opackets * (first + k + 1u);
			be64enc(e + 96, v);
			be64enc(e + 104, 64 * v);
			e[152] = 1;
		}
		out.push_back(std::move(b));
	}
	return out;
}

namespace {

// command, stored bytes, request id, peer index, peer type offsets
struct stats_kind {
	uint16_t cmd;
	uint16_t len, id_at, index_at, type_at;
};
// The first row reads: command 3 gets 512 bytes with the id at 504, the peer index at 506 and the
// type at 508. An id_at of 0 means that the leading 8 bytes are not free for counters.
constexpr stats_kind stats_kinds[] = {
	{ 3, 512, 504, 506, 508 }, { 5, 144, 0, 2, 136 }, { 7, 168, 0, 2, 4 }, { 15, 168, 0, 2, 4 },
	{ 37, 224, 212, 214, 216 }, { 39, 224, 212, 214, 216 }, { 41, 224, 212, 214, 216 }, { 43, 216, 200, 202, 204 },
	{ 45, 472, 456, 458, 460 }, { 47, 2056, 0, 2, 4 }, { 35, 64, 0, 2, 4 },
};

// Gives null for a command without a row, which pfe_stats_reply_subtype() turns into 0 and
// pfe_stats_reply() into an empty reply.
const stats_kind *stats_kind_of(uint16_t cmd)
{
	for (const stats_kind &k : stats_kinds)
		if (k.cmd == cmd)
			return &k;
	return nullptr;
}

} // namespace

// A reply's subtype is its command plus one, so command 37 is answered by 38.
uint16_t pfe_stats_reply_subtype(uint16_t cmd) { return stats_kind_of(cmd) != nullptr ? (uint16_t)(cmd + 1) : 0; }

std::vector<uint8_t> pfe_stats_reply(uint16_t cmd, const uint8_t *req, size_t n, uint32_t type, uint32_t engine,
    uint64_t answers)
{
	const stats_kind *k = stats_kind_of(cmd);
	// {u16 request id, u16 0, u32 data length, data}
	if (k == nullptr || n < 8 || 8 + (size_t)be32dec(req + 4) > n)
		return {};
	std::vector<uint8_t> b(k->len, 0);
	// Queue replies carry the queue asked for (data byte 4) at 208; their
	// counters are the 26 before it.
	bool queue = k->len == 224;
	uint32_t counters = queue ? 26 : k->len / 8;
	uint32_t first = queue || k->id_at >= 8 ? 0 : 1;   // past the id, index and type word
	// Counters end where the first of the id, index and type fields
	// past the leading word begins.
	uint32_t end = k->len;
	// Command 5 has 144 bytes, its id at 0 and its type at 136. Counters start at 8 and stop at
	// 136, so 16 of the 18 words are filled and the type is not written over.
	for (uint32_t at : { (uint32_t)k->id_at, (uint32_t)k->type_at })
		if (at >= 8 && at < end)
			end = at;
	for (uint32_t i = 0; i < counters && 8 * (first + i) + 8 <= end; i++)
		be64enc(b.data() + 8 * (first + i), answers * (engine + 1) * (i + 1));
	if (queue) {
		// The queue is read only when the stated data has more than 4 bytes; the check above has
		// shown that they were received. Otherwise queue 0 is reported.
		uint8_t q = be32dec(req + 4) > 4 ? req[8 + 4] : 0;
		be16enc(b.data() + 208, q);
	}
	be16enc(b.data() + k->id_at, be16dec(req));
	be16enc(b.data() + k->index_at, (uint16_t)engine);
	b[k->type_at] = (uint8_t)type;
	return b;
}

// The request must hold its prefix in full, with the bit length rounded up to bytes: a 20-bit
// prefix takes 3, so 19 bytes in all. The error word of the reply stays 0.
std::vector<uint8_t> prefix_stats_reply(const uint8_t *req, size_t n, uint32_t engine, uint64_t answers)
{
	// {u16 id, u16 0, u16 prefix length, u16 table, u8 protocol, 7 bytes, prefix}
	if (n < 16 || 16 + ((size_t)be16dec(req + 4) + 7) / 8 > n)
		return {};
	// {packets, 2 x packets, bytes, 2 x bytes, u16 id, 3 x u16, u16 error}
	std::vector<uint8_t> b(44, 0);
	// The counts grow with answers: with answers at 3, engine 0 reports 30 packets and 1920 bytes.
	uint64_t packets = answers * 10 * (engine + 1), bytes = 64 * packets;
	be64enc(b.data(), packets);
	be64enc(b.data() + 8, 2 * packets);
	be64enc(b.data() + 16, bytes);
	be64enc(b.data() + 24, 2 * bytes);
	be16enc(b.data() + 32, be16dec(req));
	return b;
}

// A frag of 0 is refused along with short requests and other subtypes, since the loop that cuts
// the data would never advance.
std::vector<std::vector<uint8_t>> rt_class_stats_reply(uint16_t subtype, const uint8_t *req, size_t n,
    uint32_t engine, uint64_t answers, size_t frag)
{
	// {8 bytes, u16 id, 2, u32 unit index, u16 class, u8 protocol, 5}
	if (n < 24 || subtype < 9 || subtype > 11 || frag == 0)
		return {};
	uint16_t id = be16dec(req + 8), cls = be16dec(req + 16);
	// Decides how many records go out. Subtype 11 gets one for class 0, and a request naming a
	// class gets that class alone. With class 0 the reply lists three: 129 to 131 for subtype 9, 1
	// to 3 for subtype 10.
	std::vector<uint16_t> classes;
	if (subtype == 11)
		classes = {0};
	else if (cls != 0)
		classes = {cls};
	else
		classes = subtype == 9 ? std::vector<uint16_t>{129, 130, 131} : std::vector<uint16_t>{1, 2, 3};
	std::vector<uint8_t> data(classes.size() * 172, 0);
	for (size_t i = 0; i < classes.size(); i++) {
		uint8_t *r = data.data() + i * 172;
		// With answers at 2, class 130 on engine 0 counts 2130 packets and 213000 bytes.
		uint64_t packets = answers * 1000 * (engine + 1) + classes[i];
		be32enc(r, engine + 1);
		be16enc(r + 4, classes[i]);
		be64enc(r + 142, packets);
		be64enc(r + 150, 100 * packets);
		be32enc(r + 158, engine + 1);
		be64enc(r + 162, classes[i]);
	}
	std::vector<std::vector<uint8_t>> out;
	uint32_t no = 0;
	// Records are cut wherever frag falls, so one can span two fragments: three records make 516
	// bytes, which a frag of 200 splits into 200, 200 and 116. Each fragment has its number and
	// the full size for joining them again.
	for (size_t off = 0; off < data.size() || out.empty(); off += frag, no++) {
		size_t len = std::min(frag, data.size() - off);
		std::vector<uint8_t> b(24 + len, 0);
		be16enc(b.data(), id);
		be16enc(b.data() + 2, (uint16_t)engine);
		be32enc(b.data() + 4, no);
		be32enc(b.data() + 8, (uint32_t)data.size());
		be16enc(b.data() + 16, (uint16_t)len);
		memcpy(b.data() + 24, data.data() + off, len);
		out.push_back(std::move(b));
	}
	return out;
}

std::vector<uint8_t> sysstats_reply(const uint8_t *req, size_t n, uint32_t engine, uint64_t answers)
{
	if (n < 2)
		return {};
	// {u16 id, 6 bytes, 27 counters}: counter i is answers (engine + 1) i.
	std::vector<uint8_t> b(224, 0);
	be16enc(b.data(), be16dec(req));
	// 27 counters from byte 8 fill the 224 bytes exactly. With answers at 1, engine 0 reports 1 in
	// the first and 27 in the last.
	for (uint32_t i = 0; i < 27; i++)
		be64enc(b.data() + 8 + 8 * i, answers * (engine + 1) * (i + 1));
	return b;
}

} // namespace fesim
