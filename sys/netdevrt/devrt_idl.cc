// Codecs of the device-route records: one table per record, walked by a
// TLV and an IDR encoder and decoder.
#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_records.h"
#include "sys/sys/endian.h"

namespace {

// Encodes and decodes records as plain bytes, guided by constant tables: a schema lists a record's
// fields, each with its id, kind and offsets. tlv_enc and idr_enc walk such a table to write,
// tlv_dec and idr_dec to read, and they recurse for nested records. Encoders return the full size
// even when the buffer is null or too short, so a caller can ask for the size first; decoders
// return the bytes used or a negative error. DEVRT_CODECS wraps the walkers in typed functions,
// and the rt_opaque_info functions choose a schema by selector.
enum kind : uint8_t {
	F_INT,        // 1, 2 or 4 bytes, big-endian
	F_RAW,        // bytes as stored; TLV takes at most count
	F_IFL,        // nested ifl index record, host order
	F_NESTED,     // TLV of the nested record
	F_PACKED,     // one element: count IDR images of the nested record
	F_SLOTS,      // count elements of the same id, one per slot
	F_SYSID_IDR,  // the IDR image of the nested record as the value
	F_ANY16,      // 1, 2, 4 or 8 bytes, low 16 bits kept
};

struct schema;
// kind decides which of the other members count, and sub is null for plain values. TLV output
// follows the order of the rows, while decoding looks them up by id, so ids need not ascend but
// moving a row changes the output.
struct field {
	uint16_t id;
	uint8_t kind;
	uint16_t width;      // F_INT, F_ANY16: record width; F_RAW: IDR width
	uint16_t count;      // F_RAW bytes, F_PACKED and F_SLOTS elements
	uint32_t off;        // in the record
	uint32_t idr_off;    // in the IDR image
	const schema *sub;
};
// rec_size is the size in memory, which decoding clears, so it must equal the size of the struct.
// It can differ from idr_size: a sysid takes 6 bytes in memory and 8 in the image.
struct schema {
	uint32_t rec_size;
	uint32_t idr_size;
	uint32_t nfields;
	const field *fields;
};

// Any width other than 1 or 2 is read as 4 bytes, so a table must not give an integer another
// width.
inline uint32_t rec_get(const uint8_t *rec, uint32_t off, uint32_t w)
{
	if (w == 1)
		return rec[off];
	if (w == 2)
		return he16dec(rec + off);
	return he32dec(rec + off);
}
inline void rec_put(uint8_t *rec, uint32_t off, uint32_t w, uint32_t v)
{
	if (w == 1)
		rec[off] = (uint8_t)v;
	else if (w == 2)
		he16enc(rec + off, (uint16_t)v);
	else
		he32enc(rec + off, v);
}
inline void zero(uint8_t *p, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		p[i] = 0;
}
inline void copy(uint8_t *d, const uint8_t *s, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		d[i] = s[i];
}
// 5 becomes 8 and 8 stays 8. Working in 64 bits keeps a position near the 32-bit limit from
// wrapping to a small one.
inline uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

constexpr uint32_t IFL_TLV_LEN = 12;   // id, length and index words

// ---- IDR ----

uint32_t idr_enc(const schema *s, const uint8_t *rec, uint8_t *buf, uint32_t len);

// A plain value is written only if it fits whole. Nested records get the room that is left and
// apply the same test to their own fields.
void idr_enc_field(const field *f, const uint8_t *rec, uint8_t *out, uint32_t len)
{
	uint32_t at = f->idr_off;
	switch (f->kind) {
	case F_INT:
	case F_ANY16:
		if (at + f->width <= len)
			be_enc(out + at, rec_get(rec, f->off, f->width), f->width);
		return;
	case F_RAW:
		if (at + f->width <= len) {
			// width can exceed count: for a sysid, 6 bytes are copied and the last 2 of 8 stay
			// zero.
			zero(out + at, f->width);
			copy(out + at, rec + f->off, f->count);
		}
		return;
	case F_IFL:
		// The ifl index is little-endian in the image, while F_INT fields are big-endian.
		if (at + 4 <= len)
			le32enc(out + at, rec_get(rec, f->off, 4));
		return;
	case F_NESTED:
	case F_SYSID_IDR:
		if (at < len)
			idr_enc(f->sub, rec + f->off, out + at, len - at);
		return;
	case F_PACKED:
	case F_SLOTS:
		for (uint32_t i = 0; i < f->count; i++) {
			// Elements sit at fixed steps. In a route the ports start at 12 and take 8 bytes each,
			// so port 2 begins at 28.
			uint32_t p = at + i * f->sub->idr_size;
			if (p < len)
				idr_enc(f->sub, rec + f->off + i * f->sub->rec_size, out + p, len - p);
		}
		return;
	}
}

uint32_t idr_enc(const schema *s, const uint8_t *rec, uint8_t *buf, uint32_t len)
{
	if (buf == nullptr)
		return s->idr_size;
	// Keeps clearing and writing within this record's own image, even when the buffer is longer.
	uint32_t room = len < s->idr_size ? len : s->idr_size;
	zero(buf, room);
	for (uint32_t i = 0; i < s->nfields; i++)
		idr_enc_field(&s->fields[i], rec, buf, room);
	return s->idr_size;
}

// The image must be whole; every array element is read.
int32_t idr_dec(const schema *s, uint8_t *rec, const uint8_t *in, uint32_t len)
{
	// Cleared before the length test, so a failed decode leaves zeros and not old contents.
	zero(rec, s->rec_size);
	if (len < s->idr_size)
		return IDL_EMALFORMED;
	for (uint32_t i = 0; i < s->nfields; i++) {
		const field *f = &s->fields[i];
		const uint8_t *v = in + f->idr_off;
		switch (f->kind) {
		case F_INT:
		case F_ANY16:
			rec_put(rec, f->off, f->width, be_dec(v, f->width));
			break;
		case F_RAW:
			// Takes count bytes only; padding up to width is ignored.
			copy(rec + f->off, v, f->count);
			break;
		case F_IFL:
			rec_put(rec, f->off, 4, le32dec(v));
			break;
		case F_NESTED:
		case F_SYSID_IDR:
			// The result needs no test: the nested image gets exactly the length it asks for, so
			// the length check cannot fail.
			idr_dec(f->sub, rec + f->off, v, f->sub->idr_size);
			break;
		case F_PACKED:
		case F_SLOTS:
			for (uint32_t k = 0; k < f->count; k++)
				idr_dec(f->sub, rec + f->off + k * f->sub->rec_size, v + k * f->sub->idr_size,
				    f->sub->idr_size);
			break;
		}
	}
	return (int32_t)s->idr_size;
}

// ---- TLV ----

uint64_t tlv_enc(const schema *s, const uint8_t *rec, uint8_t *buf, uint64_t len);

// n is the length of the value alone, without header or padding.
inline void hdr(uint8_t *buf, uint64_t p, uint64_t len, uint16_t id, uint64_t n)
{
	if (buf != nullptr && p + 4 <= len) {
		be_enc(buf + p, id, 2);
		be_enc(buf + p + 2, (uint32_t)(n & 0xffff), 2);
	}
}

// Zero bytes up to the next multiple of 4 when they fit.
inline uint64_t pad(uint8_t *buf, uint64_t p, uint64_t len)
{
	// A one-byte value after a header at 0 ends at 5, and the next element starts at 8. The
	// rounded position is returned even when the zeros do not fit, so the total stays right.
	uint64_t q = round4(p);
	if (buf != nullptr && q <= len)
		zero(buf + p, (uint32_t)(q - p));
	return q;
}

// One element holding a nested TLV encoding.
uint64_t enc_nested(const schema *sub, uint16_t id, const uint8_t *rec, uint8_t *buf, uint64_t p, uint64_t len)
{
	uint64_t r;
	if (buf != nullptr && p + 4 <= len) {
		// The value is encoded before its header, because its length is known only afterwards.
		r = tlv_enc(sub, rec, buf + p + 4, len - p - 4);
		hdr(buf, p, len, id, r);
	} else
		r = tlv_enc(sub, rec, nullptr, 0);
	return pad(buf, p + 4 + r, len);
}

// Returns the position of the next element and advances by the same amount whether or not anything
// was written. That is what makes a sizing pass agree with a real one.
uint64_t enc_field(const field *f, const uint8_t *rec, uint8_t *buf, uint64_t p, uint64_t len)
{
	bool fits;
	uint64_t n;
	switch (f->kind) {
	case F_INT:
	case F_ANY16:
		n = f->width;
		if (buf != nullptr && p + 4 + n <= len) {
			hdr(buf, p, len, f->id, n);
			be_enc(buf + p + 4, rec_get(rec, f->off, f->width), f->width);
		}
		return pad(buf, p + 4 + n, len);
	case F_RAW:
		n = f->count;
		if (buf != nullptr && p + 4 + n <= len) {
			hdr(buf, p, len, f->id, n);
			copy(buf + p + 4, rec + f->off, f->count);
		}
		return pad(buf, p + 4 + n, len);
	case F_IFL:
		if (buf != nullptr && p + 4 + IFL_TLV_LEN <= len) {
			hdr(buf, p, len, f->id, IFL_TLV_LEN);
			uint8_t *v = buf + p + 4;
			// The inner record is little-endian, although the header in front of it is big-endian:
			// id 1, length 4, then the index. Its 12 bytes need no padding.
			le32enc(v, 1);
			le32enc(v + 4, 4);
			le32enc(v + 8, rec_get(rec, f->off, 4));
		}
		return p + 4 + IFL_TLV_LEN;
	case F_NESTED:
		return enc_nested(f->sub, f->id, rec + f->off, buf, p, len);
	case F_SLOTS:
		// Every slot is written, used or not, so the reader depends on the record's separate count
		// field to know how many matter.
		for (uint32_t i = 0; i < f->count; i++)
			p = enc_nested(f->sub, f->id, rec + f->off + i * f->sub->rec_size, buf, p, len);
		return p;
	case F_PACKED:
		// A single header covers the whole array: 24 ports of 8 bytes make one value of 192 bytes.
		n = (uint64_t)f->count * f->sub->idr_size;
		fits = buf != nullptr && p + 4 + n <= len;
		if (fits) {
			hdr(buf, p, len, f->id, n);
			for (uint32_t i = 0; i < f->count; i++)
				idr_enc(f->sub, rec + f->off + i * f->sub->rec_size, buf + p + 4 + i * f->sub->idr_size,
				    f->sub->idr_size);
		}
		return pad(buf, p + 4 + n, len);
	case F_SYSID_IDR:
		n = f->sub->idr_size;
		if (buf != nullptr && p + 4 + n <= len) {
			hdr(buf, p, len, f->id, n);
			idr_enc(f->sub, rec + f->off, buf + p + 4, (uint32_t)n);
		}
		return pad(buf, p + 4 + n, len);
	}
	return p;
}

uint64_t tlv_enc(const schema *s, const uint8_t *rec, uint8_t *buf, uint64_t len)
{
	uint64_t p = 0;
	for (uint32_t i = 0; i < s->nfields; i++)
		p = enc_field(&s->fields[i], rec, buf, p, len);
	return p;
}

int32_t tlv_dec(const schema *s, uint8_t *rec, const uint8_t *in, uint32_t len, uint32_t depth);

// The host-order record of an ifl index; the whole value must be used.
int32_t dec_ifl(uint8_t *rec, uint32_t off, const uint8_t *v, uint32_t n)
{
	uint32_t p = 0, idx = 0;
	// p never passes n, so the subtraction cannot wrap. A tail shorter than 8 bytes ends the loop
	// and is rejected below.
	while (n - p >= 8) {
		uint32_t id = le32dec(v + p), l = le32dec(v + p + 4);
		if (l > n - p - 8)
			break;
		if (id == 1) {
			if (l < 4)
				return IDL_EMALFORMED;
			idx = le32dec(v + p + 8);
		}
		// The last item may lack its padding. With n 13 and an item of length 5 at 0, next would
		// be 16, so p becomes 13 and the value counts as used up.
		uint64_t next = round4((uint64_t)p + 8 + l);
		if (next > n) {
			p = p + 8 + l;
			break;
		}
		p = (uint32_t)next;
	}
	// An empty value passes and gives index 0.
	if (p != n)
		return IDL_EMALFORMED;
	rec_put(rec, off, 4, idx);
	return 0;
}

// Null means an unknown id, which tlv_dec steps over without an error.
const field *by_id(const schema *s, uint16_t id)
{
	for (uint32_t i = 0; i < s->nfields; i++)
		if (s->fields[i].id == id)
			return &s->fields[i];
	return nullptr;
}

// One element of a known id; *end may move on past further slots.
int32_t dec_field(const field *f, uint8_t *rec, const uint8_t *in, uint32_t len, uint32_t p, uint32_t n,
    uint32_t *end, uint32_t depth)
{
	const uint8_t *v = in + p + 4;
	switch (f->kind) {
	case F_INT:
		// A longer value is accepted, and only its first width bytes count.
		if (n < f->width)
			return IDL_EMALFORMED;
		rec_put(rec, f->off, f->width, be_dec(v, f->width));
		return 0;
	case F_ANY16: {
		// Lengths other than 1, 2, 4 and 8 give 0 without an error. Of 8 bytes the last four are
		// read, so 0x0000000000012345 yields 0x2345.
		uint32_t val = 0;
		if (n == 1 || n == 2 || n == 4)
			val = be_dec(v, n);
		else if (n == 8)
			val = be_dec(v + 4, 4);
		rec_put(rec, f->off, 2, val & 0xffff);
		return 0;
	}
	case F_RAW:
		// A short value leaves the rest of the field zero, as tlv_dec cleared it.
		copy(rec + f->off, v, n < f->count ? n : f->count);
		return 0;
	case F_IFL:
		return dec_ifl(rec, f->off, v, n);
	case F_NESTED: {
		int32_t r = tlv_dec(f->sub, rec + f->off, v, n, depth + 1);
		if (r < 0)
			return r;
		// The nested record must use up the value exactly, or the element is malformed.
		return (uint32_t)r == n ? 0 : IDL_EMALFORMED;
	}
	case F_SYSID_IDR: {
		if (n != f->sub->idr_size)
			return IDL_EMALFORMED;
		return idr_dec(f->sub, rec + f->off, v, n) < 0 ? IDL_EMALFORMED : 0;
	}
	case F_PACKED: {
		uint8_t *base = rec + f->off;
		zero(base, f->count * f->sub->rec_size);
		uint32_t off = 0;
		// Stops after count images and ignores what follows them, but a partial image before that
		// point is an error.
		for (uint32_t k = 0; off < n && k < f->count; k++) {
			if (n - off < f->sub->idr_size)
				return IDL_EMALFORMED;
			idr_dec(f->sub, base + k * f->sub->rec_size, v + off, f->sub->idr_size);
			off += f->sub->idr_size;
		}
		return 0;
	}
	case F_SLOTS: {
		// Takes a whole run of adjacent elements with this id, one per slot. A separate run later
		// in the input clears the array and starts at slot 0 again.
		uint8_t *base = rec + f->off;
		zero(base, f->count * f->sub->rec_size);
		uint32_t slot = 0, at = p, vlen = n;
		for (;;) {
			// Elements beyond the last slot are not decoded but still consumed through *end, so
			// tlv_dec does not meet them again and restart the array.
			if (slot < f->count) {
				int32_t r = tlv_dec(f->sub, base + slot * f->sub->rec_size, in + at + 4, vlen, depth + 1);
				if (r < 0)
					return r;
				if ((uint32_t)r != vlen)
					return IDL_EMALFORMED;
			}
			slot++;
			uint32_t next = at + 4 + vlen;
			*end = next;
			if (len - next < 4 || be_dec(in + next, 2) != f->id)
				return 0;
			uint32_t nl = be_dec(in + next + 2, 2);
			// An element that overruns the input is left to tlv_dec, which stops at it.
			if (nl > len - next - 4)
				return 0;
			at = next;
			vlen = nl;
		}
	}
	}
	return 0;
}

int32_t tlv_dec(const schema *s, uint8_t *rec, const uint8_t *in, uint32_t len, uint32_t depth)
{
	// Fields the input does not carry therefore read as zero.
	zero(rec, s->rec_size);
	if (depth > IDL_MAX_DEPTH)
		return IDL_EMALFORMED;
	uint32_t p = 0;
	while (len - p >= 4) {
		uint16_t id = (uint16_t)be_dec(in + p, 2);
		uint32_t n = be_dec(in + p + 2, 2);
		// The result is then the position where the overlong element starts. A caller decoding a
		// nested record sees that less than the value was used and rejects it.
		if (n > len - p - 4)
			break;
		uint32_t end = p + 4 + n;
		const field *f = by_id(s, id);
		if (f != nullptr) {
			int32_t r = dec_field(f, rec, in, len, p, n, &end, depth);
			if (r < 0)
				return r;
		}
		uint64_t next = round4(end);
		// The final element may lack its padding: a 1-byte value in a 5-byte input has next 8, and
		// the result is 5.
		if (next > len)
			return (int32_t)end;
		p = (uint32_t)next;
	}
	return (int32_t)p;
}

#define OFF(type, member) ((uint32_t) __builtin_offsetof(type, member))
// The width follows the member's declared type, so changing that type changes both encodings. The
// image offset is written by hand and must be kept in step.
#define INT(id, type, member, idr) { id, F_INT, sizeof(((type *)nullptr)->member), 0, OFF(type, member), idr, nullptr }

const field sysid_f[] = { { 1, F_RAW, 8, 6, 0, 0, nullptr } };
const schema sysid_s = { 6, 8, 1, sysid_f };

const field port_f[] = {
	INT(1, vc_port, dev_num, 0),
	INT(2, vc_port, port_num, 1),
	INT(3, vc_port, ifd_index, 2),
	{ 4, F_IFL, 4, 0, OFF(vc_port, ifl_index), 4, nullptr },
};
const schema port_s = { 8, 8, 4, port_f };

// The inner port is flattened: its four fields keep the ids and offsets they have in port_f, and
// weight follows at 8.
const field wport_f[] = {
	INT(1, weighted_vc_port, port.dev_num, 0),
	INT(2, weighted_vc_port, port.port_num, 1),
	INT(3, weighted_vc_port, port.ifd_index, 2),
	{ 4, F_IFL, 4, 0, OFF(weighted_vc_port, port.ifl_index), 4, nullptr },
	INT(5, weighted_vc_port, weight, 8),
};
const schema wport_s = { 12, 12, 5, wport_f };

const field iri_f[] = { { 1, F_RAW, 256, 256, 0, 0, nullptr } };
const schema iri_s = { 256, 256, 1, iri_f };

const field route_f[] = {
	INT(1, vc_route, is_trunk, 0),
	INT(2, vc_route, trunk_id, 4),
	INT(3, vc_route, port_count, 8),
	{ 4, F_PACKED, 0, 24, OFF(vc_route, ports), 12, &port_s },
};
// Three integers take 12 bytes and 24 ports of 8 bytes take 192, which gives the 204.
const schema route_s = { 204, 204, 4, route_f };

const field efilter_f[] = {
	INT(1, vc_egress_filter, port_count, 0),
	{ 2, F_PACKED, 0, 64, OFF(vc_egress_filter, ports), 4, &port_s },
};
const schema efilter_s = { 516, 516, 2, efilter_f };

const field ucast_f[] = {
	INT(1, unicast_trunk_mp, mp_flag, 0),
	INT(2, unicast_trunk_mp, mp_word, 4),
	{ 3, F_PACKED, 0, 64, OFF(unicast_trunk_mp, mp_ports), 8, &wport_s },
};
// 8 bytes in front of 64 weighted ports of 12 bytes make 776.
const schema ucast_s = { 776, 776, 3, ucast_f };

const field mcast_f[] = {
	INT(1, multicast_ports_mp, mp_count, 0),
	{ 2, F_PACKED, 0, 64, OFF(multicast_ports_mp, mp_ports), 4, &wport_s },
};
const schema mcast_s = { 772, 772, 2, mcast_f };

// Image offsets build on the nested sizes: 8 routes of 204 bytes from 8 end at 1640, 4 filters of
// 516 from 1644 end at 3708, and 256 address bytes end at 3964. Resizing a nested image moves all
// offsets after it. Id 12 has no row, so such an element is skipped.
const field info_f[] = {
	INT(1, devrt_info, vc_route_metric, 0),
	INT(2, devrt_info, vc_route_count, 4),
	{ 3, F_SLOTS, 0, 8, OFF(devrt_info, vc_routes), 8, &route_s },
	INT(4, devrt_info, vc_efilter_count, 1640),
	{ 5, F_SLOTS, 0, 4, OFF(devrt_info, vc_efilters), 1644, &efilter_s },
	{ 6, F_NESTED, 0, 0, OFF(devrt_info, iri_addrs), 3708, &iri_s },
	INT(7, devrt_info, global_id, 3964),
	INT(8, devrt_info, is_marker, 3965),
	INT(9, devrt_info, member_id, 3968),
	INT(10, devrt_info, member_mode, 3972),
	{ 11, F_SYSID_IDR, 0, 0, OFF(devrt_info, remote_sysid), 3976, &sysid_s },
	{ 13, F_NESTED, 0, 0, OFF(devrt_info, unicast_trunks), 3984, &ucast_s },
	{ 14, F_NESTED, 0, 0, OFF(devrt_info, multicast_ports), 4760, &mcast_s },
	INT(15, devrt_info, tail_word1, 5532),
	INT(16, devrt_info, tail_word2, 5536),
};
// The record is 4 bytes longer than its image, so neither can be copied straight over the other.
const schema info_s = { 5544, 5540, 15, info_f };

// rtinfo_f is written as 2 bytes like its neighbours, but as F_ANY16 it is also accepted in other
// widths.
const field l2_f[] = {
	INT(1, l2lrn_rtinfo, rtinfo_a, 0),
	INT(2, l2lrn_rtinfo, rtinfo_b, 4),
	INT(7, l2lrn_rtinfo, rtinfo_c, 8),
	INT(4, l2lrn_rtinfo, rtinfo_d, 12),
	INT(5, l2lrn_rtinfo, rtinfo_e, 14),
	{ 6, F_ANY16, 2, 0, OFF(l2lrn_rtinfo, rtinfo_f), 16, nullptr },
	INT(8, l2lrn_rtinfo, rtinfo_g, 18),
	INT(9, l2lrn_rtinfo, rtinfo_h, 20),
};
const schema l2_s = { 24, 24, 8, l2_f };

// The raw fields fill their gaps exactly: 20 bytes of enh_h run from 24 to 44, and 10 bytes of
// enh_l from 54 to 64.
const field l2e_f[] = {
	INT(1, l2lrn_rtinfo_enh, enh_a, 0),
	INT(2, l2lrn_rtinfo_enh, enh_b, 4),
	INT(6, l2lrn_rtinfo_enh, enh_c, 8),
	INT(4, l2lrn_rtinfo_enh, enh_d, 12),
	INT(5, l2lrn_rtinfo_enh, enh_e, 14),
	INT(7, l2lrn_rtinfo_enh, enh_f, 16),
	INT(8, l2lrn_rtinfo_enh, enh_g, 20),
	{ 9, F_RAW, 20, 20, OFF(l2lrn_rtinfo_enh, enh_h), 24, nullptr },
	INT(10, l2lrn_rtinfo_enh, enh_i, 44),
	INT(11, l2lrn_rtinfo_enh, enh_j, 48),
	INT(12, l2lrn_rtinfo_enh, enh_k, 52),
	{ 13, F_RAW, 10, 10, OFF(l2lrn_rtinfo_enh, enh_l), 54, nullptr },
	INT(14, l2lrn_rtinfo_enh, enh_m, 64),
};
const schema l2e_s = { 68, 68, 13, l2e_f };

const field base_f[] = { INT(1, rt_opaque_info_base, opaque_base_word, 0) };
const schema base_s = { 4, 4, 1, base_f };

#undef INT
#undef OFF

} // namespace

// Decoding these records allocates nothing, so the allocator arguments go unused and the release
// functions are empty. The casts hide the record type from the walkers, so each schema must be
// paired with its own struct.
#define DEVRT_CODECS(name, s, mapsize)                                                                      \
	uint32_t tlv_encode_##name##_0(const struct name *rec, void *buf, uint32_t len)                     \
	{                                                                                                   \
		return (uint32_t)tlv_enc(&s, reinterpret_cast<const uint8_t *>(rec), static_cast<uint8_t *>(buf), \
		    len);                                                                                   \
	}                                                                                                   \
	int32_t tlv_decode_##name##_0(struct name *rec, const void *in, uint32_t len, idl_alloc_fn, void *) \
	{                                                                                                   \
		return tlv_dec(&s, reinterpret_cast<uint8_t *>(rec), static_cast<const uint8_t *>(in), len, 0); \
	}                                                                                                   \
	void tlv_release_##name##_0(struct name *, idl_free_fn, void *) {}                                  \
	uint32_t idr_encode_##name##_0(const struct name *rec, void *buf, uint32_t len)                     \
	{                                                                                                   \
		return idr_enc(&s, reinterpret_cast<const uint8_t *>(rec), static_cast<uint8_t *>(buf), len); \
	}                                                                                                   \
	int32_t idr_decode_##name##_0(struct name *rec, const void *in, uint32_t len, idl_alloc_fn, void *) \
	{                                                                                                   \
		return idr_dec(&s, reinterpret_cast<uint8_t *>(rec), static_cast<const uint8_t *>(in), len);  \
	}                                                                                                   \
	void idr_release_##name##_0(struct name *, idl_free_fn, void *) {}                                  \
	const uint32_t tlv_rtti_sizeof_##name##_0 = sizeof(struct name);                                    \
	const uint32_t tlv_rtti_sizeof_map_##name##_0 = mapsize;                                            \
	const uint32_t idr_rtti_sizeof_##name##_0 = sizeof(struct name);
DEVRT_CODECS(devrt_sysid, sysid_s, 4)
DEVRT_CODECS(vc_port, port_s, 8)
DEVRT_CODECS(weighted_vc_port, wport_s, 12)
DEVRT_CODECS(iri_addr_map, iri_s, 4)
DEVRT_CODECS(vc_route, route_s, 196)
DEVRT_CODECS(vc_egress_filter, efilter_s, 516)
DEVRT_CODECS(unicast_trunk_mp, ucast_s, 772)
DEVRT_CODECS(multicast_ports_mp, mcast_s, 772)
DEVRT_CODECS(devrt_info, info_s, 5212)
DEVRT_CODECS(l2lrn_rtinfo, l2_s, 4)
DEVRT_CODECS(l2lrn_rtinfo_enh, l2e_s, 4)
#undef DEVRT_CODECS

uint32_t tlv_encode_rt_opaque_info_base_0(const struct rt_opaque_info_base *rec, void *buf, uint32_t len)
{
	return (uint32_t)tlv_enc(&base_s, reinterpret_cast<const uint8_t *>(rec), static_cast<uint8_t *>(buf), len);
}

int32_t tlv_decode_rt_opaque_info_base_0(struct rt_opaque_info_base *rec, const void *in, uint32_t len,
    idl_alloc_fn, void *)
{
	return tlv_dec(&base_s, reinterpret_cast<uint8_t *>(rec), static_cast<const uint8_t *>(in), len, 0);
}

void tlv_release_rt_opaque_info_base_0(struct rt_opaque_info_base *, idl_free_fn, void *) {}

namespace {

// For a selector without a schema this gives null: encoding then writes an empty member, decoding
// steps over the member, and release does nothing.
const schema *member_schema(int32_t sel)
{
	switch (sel) {
	case RT_OPAQUE_BASE:
		return &base_s;
	case RT_OPAQUE_L2LRN:
		return &l2_s;
	case RT_OPAQUE_DEVRT:
		return &info_s;
	case RT_OPAQUE_L2LRN_ENH:
		return &l2e_s;
	}
	return nullptr;
}

} // namespace

uint32_t tlv_encode_rt_opaque_info_0(const struct rt_opaque_info *rec, void *buf, uint32_t len)
{
	const schema *s = member_schema(rec->selector);
	const uint8_t *m = static_cast<const uint8_t *>(rec->member.get());
	auto *out = static_cast<uint8_t *>(buf);
	// Without room for the header nothing is written, and only the size needed is returned.
	if (out == nullptr || len < RT_OPAQUE_HDRLEN)
		return RT_OPAQUE_HDRLEN + (s != nullptr && m != nullptr ? (uint32_t)tlv_enc(s, m, nullptr, 0) : 0);
	// The member is encoded ahead of the header, which has to carry its length.
	uint32_t r = s != nullptr && m != nullptr ? (uint32_t)tlv_enc(s, m, out + RT_OPAQUE_HDRLEN, len - RT_OPAQUE_HDRLEN)
						  : 0;
	be_enc(out, 0, 4);
	be_enc(out + 4, r, 4);
	be_enc(out + 8, (uint32_t)rec->selector, 4);
	return RT_OPAQUE_HDRLEN + r;
}

int32_t tlv_decode_rt_opaque_info_0(struct rt_opaque_info *rec, const void *in, uint32_t len, idl_alloc_fn alloc,
    void *arg)
{
	const auto *b = static_cast<const uint8_t *>(in);
	rec->selector = -1;
	// Zero and not an error means the input is too short, here for the header and below for the
	// member.
	if (len < RT_OPAQUE_HDRLEN)
		return 0;
	uint32_t mlen = be_dec(b + 4, 4);
	int32_t sel = (int32_t)be_dec(b + 8, 4);
	// Added in 64 bits, because the 32-bit sum in the next test would wrap: a length of 0xffffffff
	// would come out one below the header size and pass.
	if ((uint64_t)RT_OPAQUE_HDRLEN + mlen > 0xffffffffull)
		return IDL_EMALFORMED;
	if (len < RT_OPAQUE_HDRLEN + mlen)
		return 0;
	rec->selector = sel;
	const schema *s = member_schema(sel);
	// An unknown selector is kept and the full length returned, so the caller can move past the
	// record.
	if (s == nullptr)
		return (int32_t)(RT_OPAQUE_HDRLEN + mlen);
	rec->member.addr = 0;
	if (alloc == nullptr)
		return IDL_ENOMEM;
	// Once set, the block belongs to rec, even if decoding fails below, and
	// tlv_release_rt_opaque_info_0 hands it back.
	auto *m = static_cast<uint8_t *>(alloc(s->rec_size, arg));
	if (m == nullptr || !rec->member.set(m))
		return IDL_ENOMEM;
	int32_t r = tlv_dec(s, m, b + RT_OPAQUE_HDRLEN, mlen, 0);
	if (r == -4)
		r = (int32_t)mlen;
	if (r < 0)
		return r;
	if ((uint32_t)r != mlen)
		return IDL_EMALFORMED;
	return (int32_t)(RT_OPAQUE_HDRLEN + mlen);
}

void tlv_release_rt_opaque_info_0(struct rt_opaque_info *rec, idl_free_fn fr, void *arg)
{
	if (member_schema(rec->selector) == nullptr || !rec->member)
		return;
	// Without a free function the pointer is only dropped, so the block must then be reclaimed by
	// whoever supplied it.
	if (fr != nullptr)
		fr(rec->member.get(), arg);
	// Makes a second release return at the test above instead of freeing the block twice.
	rec->member.addr = 0;
}
