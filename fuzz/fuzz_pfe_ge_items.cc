// An Ethernet port's configuration items and point changes against the
// booted kernel: every input is a run of items handed to a real port
// (xe-0/0/4, made through the device request path), as one configuration
// change, then as one point change whose raw TLV block is cut from the
// same records. Each item's value sits in a buffer of exactly its length,
// so a driver reading past it is a sanitizer report; option lists also come
// as the routing socket decodes them. A crash or a panic is a finding, and
// so is a port the walk leaves unfindable by its name.
//
// Input: records, each [type high][type low][form][length][value bytes ...];
//   form bit 0 the item is the option list (32) as the routing socket
//   decodes it, the value read as u16 attribute, u16 value pairs; bit 1
//   the record is also a raw TLV of the point change; bit 2 the item is a
//   VLAN autoconfiguration record (215) held by reference as the routing
//   socket holds it: value byte 0 its single-VLAN profile count, byte 1
//   its stacked one, the rest laid over each profile of both kinds in turn.
//   An object-index item (104) is the whole 12-byte entries of its value.
#include "fuzz/kfuzz_ifreq.h"
#include "schema/autoconf.h"
#include "schema/primitives.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t FZ_ITEMS = 8;
constexpr char FZ_PORT[] = "xe-0/0/4";
struct ifd_t *fz_ge;

struct ifd_t *fz_port(void)
{
	uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x14 };
	struct ifd_attrs a = {};
	a.lladdr = sdl;
	struct ifd_req r = {};
	strlcpy(r.name, FZ_PORT, sizeof(r.name));
	r.namelen = (uint32_t)strlen(FZ_PORT);
	r.attrs = &a;
	struct ifd_t *d = nullptr;
	return ifd_request(IFR_ADD, &r, &d) == 0 ? d : nullptr;
}

struct fz_input {
	struct if_info_item items[FZ_ITEMS];
	uint8_t *values[FZ_ITEMS];
	iftlv_opcode_rec *entries[FZ_ITEMS];
	if_opcode_rec lists[FZ_ITEMS];
	if_pfe_autoconf_ifd_options_rec *autoconf[FZ_ITEMS];
	idl_ptr<if_pfe_autoconf_ifd_options_rec> refs[FZ_ITEMS];
	uint32_t n;
	uint8_t *block;   // the raw TLVs, 4-byte aligned as a daemon packs them
	uint32_t block_len;
};

// A whole record, exactly its size, from the item's value.
if_pfe_autoconf_ifd_options_rec *fz_autoconf(const uint8_t *v, uint32_t len)
{
	auto *r = static_cast<if_pfe_autoconf_ifd_options_rec *>(
	    malloc(sizeof(if_pfe_autoconf_ifd_options_rec), M_TEMP, M_WAITOK | M_ZERO));
	if (len < 2)
		return r;
	r->vlan_profile_count = v[0];
	r->svlan_profile_count = v[1];
	auto lay = [&](void *to, size_t n) {
		for (size_t k = 0; k < n && len > 2; k++)
			static_cast<uint8_t *>(to)[k] = v[2 + k % (len - 2)];
	};
	for (auto &p : r->vlan_profiles)
		lay(&p, sizeof(p));
	for (auto &p : r->svlan_profiles)
		lay(&p, sizeof(p));
	return r;
}

void fz_parse(const uint8_t *data, size_t size, struct fz_input *in)
{
	in->block = static_cast<uint8_t *>(malloc(size * 2 + 4, M_TEMP, M_WAITOK | M_ZERO));
	while (size >= 4 && in->n < FZ_ITEMS) {
		const uint32_t type = (uint32_t)data[0] << 8 | data[1];
		const uint8_t form = data[2];
		uint32_t len = data[3];
		data += 4;
		size -= 4;
		if (len > size)
			len = (uint32_t)size;
		const uint32_t i = in->n++;
		in->values[i] = static_cast<uint8_t *>(malloc(len ? len : 1, M_TEMP, M_WAITOK));
		memcpy(in->values[i], data, len);
		// An object-index item counts entries, as the routing socket hands
		// it: whole ones of its value.
		in->items[i] = { type, in->values[i], type == IF_INFO_OBJ_INDEX ? len / IF_OBJ_ENTRY_SIZE : len, 0 };
		if (form & 0x1) {
			const uint32_t count = len / 4;
			in->entries[i] = static_cast<iftlv_opcode_rec *>(
			    malloc(count ? count * sizeof(iftlv_opcode_rec) : 1, M_TEMP, M_WAITOK));
			memcpy(in->entries[i], data, count * sizeof(iftlv_opcode_rec));
			in->lists[i] = {};
			in->lists[i].entries.ptr.set(in->entries[i]);
			in->lists[i].entries.count = count;
			in->items[i] = { GE_ITEM_OPTION_LIST, &in->lists[i], 4, (uint32_t)sizeof(if_opcode_rec) };
		} else if (form & 0x4) {
			in->autoconf[i] = fz_autoconf(data, len);
			in->refs[i].set(in->autoconf[i]);
			in->items[i] = { GE_ITEM_AUTOCONF, &in->refs[i], 4, 0, true };
		}
		if (form & 0x2) {
			uint8_t *t = in->block + in->block_len;
			const uint16_t whole = (uint16_t)(len + 4);
			memcpy(t, &type, 2);
			memcpy(t + 2, &whole, 2);
			memcpy(t + 4, data, len);
			in->block_len += (whole + 3) & ~3u;
		}
		data += len;
		size -= len;
	}
}

void fz_free(struct fz_input *in)
{
	for (uint32_t i = 0; i < in->n; i++) {
		free(in->values[i], M_TEMP);
		if (in->entries[i] != nullptr)
			free(in->entries[i], M_TEMP);
		if (in->autoconf[i] != nullptr)
			free(in->autoconf[i], M_TEMP);
	}
	free(in->block, M_TEMP);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	struct if_req_ctx ctx;
	kfuzz_ifreq_enter(&ctx);
	if (fz_ge == nullptr && (fz_ge = fz_port()) == nullptr)
		panic("fuzz_pfe_ge_items: no Ethernet port");
	static struct fz_input in;
	in = {};
	fz_parse(data, size, &in);
	struct ifd_req r = {};
	strlcpy(r.name, FZ_PORT, sizeof(r.name));
	r.namelen = (uint32_t)strlen(FZ_PORT);
	r.items = in.items;
	r.nitems = in.n;
	(void)ifd_request(IFR_CHANGE, &r, nullptr);
	struct ifd_req pc = {};
	strlcpy(pc.name, FZ_PORT, sizeof(pc.name));
	pc.namelen = (uint32_t)strlen(FZ_PORT);
	pc.flags = IFDR_F_POINTCHANGE;
	pc.pc.items = in.items;
	pc.pc.nitems = in.n;
	pc.pc.tlv = in.block_len != 0 ? in.block : nullptr;
	pc.pc.tlv_len = in.block_len;
	(void)ifd_request(IFR_CHANGE, &pc, nullptr);
	if (ifd_find(FZ_PORT, (uint32_t)strlen(FZ_PORT)) != fz_ge)
		panic("fuzz_pfe_ge_items: the port is gone");
	fz_free(&in);
	kfuzz_ifreq_leave();
	return 0;
}
