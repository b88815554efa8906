// Requests and messages of build/tools/rtsock: the records every object's
// request is built of, the envelope a request goes out in and a message
// comes back in, and the line a message prints as. What each object puts
// in its record, and shows of it, is the object's own file's.
#include "tools/rtsock/rtsock_cmd.h"

#include <arpa/inet.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "schema/dfw.h"
#include "schema/rnhmsg.h"
#include "schema/ifinfo.h"
#include "schema/info.h"
#include "lib/libidl/sockaddr_idl.h"
#include "sys/net/nexthop/rnh_service_info.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"
#include "sys/netrtsock/cfg/rtsock_dwnmap_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfeinfo_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfesm_wire.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/netrtsock/nh/rtsock_nhidx_wire.h"
#include "sys/netrtsock/rt/rtsock_rtcs_wire.h"
#include "sys/netrtsock/rt/rtsock_rtsm_wire.h"
#include "sys/sys/endian.h"

bool fill_prefix(const rts_addr &a, prefix_rec &p, rts_arena &ar)
{
	p.plen = a.set ? a.plen : 0;
	// The first whole bytes of the length, then zeros to a whole word.
	uint32_t n = a.set ? (a.plen + 7) / 8 : 0;
	if (n == 0)
		return true;
	uint32_t padded = (n + 3) & ~3u;
	uint8_t *b = static_cast<uint8_t *>(ar.alloc(padded));
	if (b == nullptr)
		return false;
	memcpy(b, a.bytes, n);
	p.addr.ptr.set(b);
	p.addr.len = padded;
	return true;
}

bool rts_addr_of(uint8_t af, const prefix_rec &p, rts_addr &a)
{
	const uint8_t *b = p.addr.ptr.get();
	a = rts_addr();
	if (p.addr.len > RTS_KEY_MAX || (b == nullptr && p.addr.len != 0))
		return false;
	a.af = af;
	a.plen = p.plen;
	a.set = p.plen != 0 || p.addr.len != 0;
	if (p.addr.len != 0)
		memcpy(a.bytes, b, p.addr.len);
	return true;
}

bool rts_addr_same(const rts_addr &a, const rts_addr &b)
{
	return a.set == b.set && a.af == b.af && a.plen == b.plen && memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

bool rts_ifkey_of(const rts_decoded &d, rts_ifkey &k)
{
	k = rts_ifkey();
	if (d.member == nullptr)
		return false;
	switch (d.type) {
	case RTS_TYPE_IFD:
		k.device = name_text(static_cast<const ifdev_msg_rec *>(d.member)->name);
		return true;
	case RTS_TYPE_IFL: {
		auto *m = static_cast<const ifl_msg_rec *>(d.member);
		k.device = name_text(m->devname);
		k.unit = m->subunit;
		return true;
	}
	case RTS_TYPE_IFF: {
		auto *m = static_cast<const iff_msg_rec *>(d.member);
		k.device = name_text(m->devname);
		k.unit = m->subunit;
		k.af = m->af;
		return true;
	}
	case RTS_TYPE_IFA: {
		auto *m = static_cast<const ifa_msg_rec *>(d.member);
		k.device = name_text(m->devname);
		k.unit = m->subunit;
		k.af = m->af;
		return true;
	}
	default:
		return false;
	}
}

// The kernel's socket address of a and a one-entry list holding it.
// A one-entry list of a socket address of len bytes, zeroed; null when
// the arena is full.
uint8_t *new_sockaddr(uint32_t len, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = static_cast<uint8_t *>(ar.alloc(len));
	auto *e = ar.make<sockaddr_idl_rec>();
	if (sa == nullptr || e == nullptr)
		return nullptr;
	memset(sa, 0, len);
	e->su.sel = IDL_NO_MEMBER;
	e->sa.set(sa);
	l.ptr.set(e);
	l.count = 1;
	return sa;
}

bool fill_sockaddr(const rts_addr &a, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	if (!a.set)
		return true;
	uint32_t len = a.af == SYS_AF_INET6 ? 28 : 16;
	uint8_t *sa = new_sockaddr(len, l, ar);
	if (sa == nullptr)
		return false;
	sa[0] = (uint8_t)len;
	sa[1] = a.af;
	memcpy(sa + (a.af == SYS_AF_INET6 ? 8 : 4), a.bytes, addr_size(a.af));
	return true;
}

bool fill_sockaddr_bytes(const uint8_t *bytes, uint32_t len, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = new_sockaddr(len, l, ar);
	if (sa != nullptr)
		memcpy(sa, bytes, len);
	return sa != nullptr;
}

// A kernel link-level address of len bytes with no name and no unit, of
// interface type t and address length alen, as a one-entry list; the
// bytes after the header are the caller's. Null when the arena is full.
uint8_t *new_lladdr(uint32_t len, uint8_t t, uint8_t alen, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = new_sockaddr(len, l, ar);
	if (sa == nullptr)
		return nullptr;
	sa[0] = (uint8_t)len;
	sa[1] = SDL_FAMILY;
	memset(sa + 4, 0xff, 4);   // no unit
	sa[8] = t;
	sa[10] = alen;
	return sa;
}

// An ISO neighbour's link-level address: 18 bytes of family 13 on the
// unit the route names.
bool fill_snpa(const uint8_t mac[6], idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = new_lladdr(SDL_HDRLEN + 6, 6 /* Ethernet */, 6, l, ar);
	if (sa != nullptr) {
		sa[1] = SYS_ISO_SDL_AF_SNPA;
		memcpy(sa + SDL_HDRLEN, mac, 6);
	}
	return sa != nullptr;
}

// A device's station address (18 bytes).
bool fill_lladdr(const uint8_t mac[6], idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = new_lladdr(SDL_HDRLEN + 6, 6 /* Ethernet */, 6, l, ar);
	if (sa != nullptr)
		memcpy(sa + SDL_HDRLEN, mac, 6);
	return sa != nullptr;
}

// A Frame Relay unit's DLCI: an address of type 0x20 carrying the
// address bytes as they stand in a frame.
bool fill_dlci(const std::vector<uint8_t> &dlci, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = new_lladdr(SDL_HDRLEN + (uint32_t)dlci.size(), 0x20, (uint8_t)dlci.size(), l, ar);
	if (sa != nullptr)
		memcpy(sa + SDL_HDRLEN, dlci.data(), dlci.size());
	return sa != nullptr;
}

bool fill_u32_list(const std::vector<uint32_t> &v, idl_list<uint32_t> &l, rts_arena &ar)
{
	auto *f = static_cast<uint32_t *>(ar.alloc((uint32_t)(4 * v.size())));
	if (f == nullptr || !l.ptr.set(f))
		return false;
	memcpy(f, v.data(), 4 * v.size());
	l.count = (uint32_t)v.size();
	return true;
}

bool fill_name(const std::string &name, idl_bytes &b, rts_arena &ar)
{
	if (name.empty())
		return true;
	uint8_t *p = ar.copy(name.c_str(), (uint32_t)name.size() + 1);
	if (p == nullptr)
		return false;
	b.ptr.set(p);
	b.len = (uint32_t)name.size() + 1;
	return true;
}

bool fill_bytes(const std::vector<uint8_t> &v, idl_bytes &b, rts_arena &ar)
{
	if (v.empty())
		return true;
	uint8_t *p = ar.copy(v.data(), (uint32_t)v.size());
	if (p == nullptr)
		return false;
	b.ptr.set(p);
	b.len = (uint32_t)v.size();
	return true;
}

void fill_hdr(const rts_request &r, rts_hdr_rec &h, uint16_t recsize)
{
	const rts_command *t = rts_command_by_type(r.type);
	h.version = t != nullptr ? t->version : 0;
	h.type = r.type;
	h.op = r.op;
	h.seq = r.seq;
	h.recsize = recsize;
}

// The header's info list: the items in order (none: the list stays empty).
bool attach_items(const std::vector<rts_msg_info_rec *> &items, rts_hdr_rec &h, rts_arena &a)
{
	if (items.empty())
		return true;
	auto *arr = static_cast<idl_ptr<rts_msg_info_rec> *>(
	    a.alloc((uint32_t)(items.size() * sizeof(idl_ptr<rts_msg_info_rec>))));
	if (arr == nullptr)
		return false;
	for (size_t i = 0; i < items.size(); i++)
		arr[i].set(items[i]);
	h.info.ptr.set(arr);
	h.info.count = (uint32_t)items.size();
	return true;
}

// The interface-address item (type sel) appended to what the header
// carries: the address bytes without a socket-address header.
bool add_ifaddr_item(const rts_addr &ifaddr, uint32_t sel, rts_hdr_rec &h, rts_arena &a)
{
	if (!ifaddr.set)
		return true;
	auto *it = a.make<rts_msg_info_rec>();
	uint8_t *bytes = a.copy(ifaddr.bytes, addr_size(ifaddr.af));
	if (it == nullptr || bytes == nullptr)
		return false;
	it->sel = sel;
	it->u.rt_tlv_ifaddr.addr.ptr.set(bytes);
	it->u.rt_tlv_ifaddr.addr.len = addr_size(ifaddr.af);
	std::vector<rts_msg_info_rec *> items;
	for (uint32_t i = 0; i < h.info.count && h.info.ptr.get() != nullptr; i++)
		items.push_back(h.info.ptr.get()[i].get());
	items.push_back(it);
	return attach_items(items, h, a);
}

rts_msg_info_rec *add_item(std::vector<rts_msg_info_rec *> &items, uint32_t sel, rts_arena &a)
{
	auto *it = a.make<rts_msg_info_rec>();
	if (it != nullptr) {
		it->sel = sel;
		items.push_back(it);
	}
	return it;
}

bool add_filter_apply(bool set, const std::vector<std::pair<uint32_t, uint32_t>> &filters,
    std::vector<rts_msg_info_rec *> &items, rts_arena &a)
{
	if (!set)
		return true;
	auto *it = a.make<rts_msg_info_rec>();
	auto *b = static_cast<dfw_bind_rec *>(a.alloc((uint32_t)(filters.size() * sizeof(dfw_bind_rec) + 1)));
	if (it == nullptr || b == nullptr)
		return false;
	for (size_t i = 0; i < filters.size(); i++) {
		b[i] = {};
		b[i].bind_kind = (uint8_t)filters[i].first;
		b[i].bind_index = filters[i].second;
	}
	it->sel = 0x0f5;
	if (!filters.empty())
		it->u.dfw_apply_info.binds.ptr.set(b);
	it->u.dfw_apply_info.binds.count = (uint32_t)filters.size();
	items.push_back(it);
	return true;
}

// "TYPE:HEX" (the value's bytes, maybe none) appended as one raw TLV.
bool parse_raw_tlv(const std::string &s, std::vector<uint8_t> &out)
{
	size_t colon = s.find(':');
	if (colon == 0 || colon == std::string::npos)
		return false;
	uint32_t type = 0;
	std::string hex = s.substr(colon + 1);
	if (!parse_u32(s.substr(0, colon), 0xffff, type) || hex.size() % 2 != 0 || hex.size() / 2 > 0xffff - 4 - out.size())
		return false;
	std::vector<uint8_t> v;
	for (size_t i = 0; i < hex.size(); i += 2) {
		unsigned b;
		if (!isxdigit((unsigned char)hex[i]) || !isxdigit((unsigned char)hex[i + 1]) ||
		    sscanf(hex.substr(i, 2).c_str(), "%x", &b) != 1)
			return false;
		v.push_back((uint8_t)b);
	}
	uint16_t len = (uint16_t)(4 + v.size());
	out.push_back((uint8_t)type);
	out.push_back((uint8_t)(type >> 8));
	out.push_back((uint8_t)len);
	out.push_back((uint8_t)(len >> 8));
	out.insert(out.end(), v.begin(), v.end());
	while (out.size() % 4 != 0)
		out.push_back(0);
	return true;
}

bool add_raw_tlvs(const std::vector<uint8_t> &tlvs, std::vector<rts_msg_info_rec *> &items, rts_arena &a)
{
	if (tlvs.empty())
		return true;
	auto *it = a.make<rts_msg_info_rec>();
	uint8_t *block = a.copy(tlvs.data(), (uint32_t)tlvs.size());
	if (it == nullptr || block == nullptr)
		return false;
	it->sel = 0x070000ff;
	it->u.iftlv_generic.block.ptr.set(block);
	it->u.iftlv_generic.block.len = (uint32_t)tlvs.size();
	items.push_back(it);
	return true;
}

bool parse_filter_apply(const std::string &s, std::vector<std::pair<uint32_t, uint32_t>> &filters)
{
	bool ok = true;
	for (size_t pos = 0; ok && s != "none" && pos <= s.size();) {
		size_t end = s.find(',', pos);
		if (end == std::string::npos)
			end = s.size();
		std::string part = s.substr(pos, end - pos);
		size_t c = part.find(':');
		uint32_t kind = 0, index = 0;
		ok = c != std::string::npos && parse_u32(part.substr(0, c), 0xFF, kind) &&
		    parse_u32(part.substr(c + 1), 0xFFFFFFFFu, index);
		if (ok)
			filters.emplace_back(kind, index);
		pos = end + 1;
	}
	return ok;
}

// The encoded item of type `from` gets type `to`: the one selector word
// that opens a TLV record's value ([id][length][selector][member]).
static bool retype_item(std::vector<uint8_t> &m, uint32_t from, uint32_t to)
{
	size_t found = 0, at = 0;
	for (size_t i = 8; i + 4 <= m.size(); i += 4) {
		uint32_t sel, len;
		memcpy(&sel, &m[i], 4);
		memcpy(&len, &m[i - 4], 4);
		if (sel == from && len >= 4 && i + len <= m.size()) {
			found++;
			at = i;
		}
	}
	if (found != 1)
		return false;
	memcpy(&m[at], &to, 4);
	return true;
}

bool rts_build(const rts_request &r, rts_arena &a, std::vector<uint8_t> &out)
{
	const rts_command *c = rts_command_by_type(r.type);
	void *member = nullptr;
	if (c == nullptr || c->build == nullptr || !c->build(r, a, &member))
		return false;
	rts_msg_rec env = {};
	env.rts_msg_type = r.type;
	if (!env.member.set(member))
		return false;
	// The header's length is the whole message as the sender counts it:
	// measure, then encode with it filled in.
	auto encode = [&](void *buf, uint32_t len) {
		return rts_idr ? idr_encode_rts_msg_0(&env, buf, len) : tlv_encode_rts_msg_0(&env, nullptr, buf, len);
	};
	uint32_t n = encode(nullptr, 0);
	static_cast<rts_hdr_rec *>(member)->msglen = n;
	out.assign(n, 0);
	if (encode(out.data(), n) != n)
		return false;
	// A device's filter item sent under another type, for tests of the
	// kernel's answers.
	const rts_device_req *d = std::get_if<rts_device_req>(&r.obj);
	if (d != nullptr && d->item_type != 0 && (rts_idr || !retype_item(out, 0x25, d->item_type)))
		return false;
	return true;
}

const char *rts_decode(const uint8_t *p, size_t n, rts_arena &a, rts_decoded &d)
{
	d = rts_decoded();
	if (n < 12)
		return "a message too short for an envelope";
	if (n > 0xFFFFFFFFu)
		return "a message too large to decode";
	uint32_t magic = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
	rts_msg_rec env = {};
	int32_t res;
	if (magic == rts_msg_magic_tlv) {
		d.tlv = true;
		res = tlv_decode_rts_msg_0(&env, nullptr, p, (uint32_t)n, rts_arena::alloc_cb, &a);
	} else if (magic == rts_msg_magic_idr) {
		res = idr_decode_rts_msg_0(&env, p, (uint32_t)n, rts_arena::alloc_cb, &a);
	} else {
		return "a plain message";
	}
	if (res == IDL_ENOMEM)
		return "a message too large to decode";
	if (res <= 0)
		return "a malformed message";
	d.type = env.rts_msg_type;
	d.member = env.member.get();
	return nullptr;
}

const rts_hdr_rec *rts_member_hdr(const rts_decoded &d)
{
	// Every member record starts with its common header; a type without a
	// member has none.
	return static_cast<const rts_hdr_rec *>(d.member);
}

bool rts_nexthop_kind(const rts_decoded &d, uint8_t &type, uint8_t &af)
{
	if (d.type != RTS_TYPE_RNH || d.member == nullptr)
		return false;
	auto *m = static_cast<const rnh_msg_rec *>(d.member);
	type = m->nh_type;
	af = m->af;
	return true;
}

static std::string format(const rts_decoded &d, bool json)
{
	fields f(json);
	const rts_hdr_rec *h = rts_member_hdr(d);
	const rts_command *c = rts_command_by_type(d.type);
	f.pos("op", h != nullptr ? rts_op_name(h->op) : "none");
	f.pos("type", c != nullptr ? c->word : "type" + std::to_string(d.type));
	if (c != nullptr && c->format != nullptr)
		c->format(d.member, h, f);
	if (h != nullptr) {
		f.num("seq", h->seq);
		if (h->flags)
			f.hex("hdr-flags", h->flags);
	}
	return f.done();
}

std::string rts_format_text(const rts_decoded &d) { return format(d, false); }

std::string rts_format_json(const rts_decoded &d) { return format(d, true); }

std::string rts_refusal_reason(const rts_request &rq, int error)
{
	if (const auto *u = std::get_if<rts_unit_req>(&rq.obj); u != nullptr && u->vlan_set) {
		// The outer id past the last is the tag record's "no VLAN": the
		// kernel takes the unit as untagged and refuses it as such.
		const std::string none = "VLAN id " + std::to_string(RTS_VLAN_ID_MAX + 1) + " is no VLAN: it makes an untagged unit";
		if (u->vids[0] == RTS_VLAN_ID_MAX + 1 && rq.op == RTM_ADD && error == SYS_EEXIST)
			return none + ", and the port has a unit already";
		if (u->vids[0] == RTS_VLAN_ID_MAX + 1 && rq.op == RTM_ADD && error == SYS_EINVAL)
			return none + ", which is unit 0";
		for (uint16_t vid : { u->vids[0], u->vids[1], u->native_vid })
			if (vid > RTS_VLAN_ID_MAX && error == SYS_EINVAL)
				return "VLAN id " + std::to_string(vid) + " is over " + std::to_string(RTS_VLAN_ID_MAX);
	}
	if (const auto *d = std::get_if<rts_device_req>(&rq.obj); d != nullptr && rq.op == RTM_ADD && !d->lladdr_set &&
	    error == SYS_EINVAL) {
		for (const char *p : { "ge-", "xe-", "et-", "fe-" })
			if (d->device.rfind(p, 0) == 0)
				return "an Ethernet port is added with its station address (lladdr)";
	}
	return "";
}
