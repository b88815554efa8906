// A daemon's device configuration TLVs against the booted kernel: every
// input is one TLV block applied to a forwarding-engine device, first as a
// raw block, then as the raw-block item of a decoded list whose other items
// are cut from the same bytes, and then as the raw TLVs of an APS point
// change of the same device, an APS controller. The block sits in a buffer of exactly its
// length and the driver reads every byte of the TLVs it is handed, so a
// TLV reaching past its block is a sanitizer report; a crash or a panic is
// a finding.
//
// The same block then configures a monitoring device of a services card
// (its driver the multiservice record's): as raw TLVs, then as the decoded
// elements 91 to 94 and 138 cut from the block (each record exactly its
// size, the opcode list exactly its entries), on a card at a slot the
// block names; every IFD ioctl command is then filled from the record,
// command 5 from a service-set record cut from the block too.
//
// Input: [item count][item type high][item type low] then the TLV block;
//   each decoded item takes 40 bytes of the block as its value.
#include "schema/ifinfo.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ms.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "schema/primitives.h"
#include "sys/net/if/if_pic.h"
#include "sys/systm.h"
#include "tests/sys/net/if_fixture.h"

namespace {

struct ifd_t *fz_ifd;
volatile uint32_t fz_sum;

// Reads the whole TLV (or item) it is given, as a driver would.
int fz_driver_tlv(uint32_t type, struct ifd_t *, const uint8_t *tlv, const struct if_info_item *item)
{
	uint32_t sum = type;
	if (tlv != nullptr) {
		uint32_t len = (uint32_t)tlv[2] | (uint32_t)tlv[3] << 8;
		for (uint32_t i = 0; i < len; i++)
			sum += tlv[i];
	} else if (item != nullptr && item->data != nullptr) {
		for (uint32_t i = 0; i < item->len; i++)
			sum += static_cast<const uint8_t *>(item->data)[i];
	}
	fz_sum = sum;
	return (type & 0xff) == 0xee ? 22 : 0;
}

const struct if_pfe_driver fz_driver = { fz_driver_tlv, nullptr, nullptr };

void fz_setup(void)
{
	fz_ifd = iftest::new_ifd("ge-0/0/0", 3, 0);
	fz_ifd->ifd_media.ifm_link = IFD_LINK_APS_CONTROLLER;
	if (ifd_attach(fz_ifd) != 0 || if_pfe_ifd_attach(fz_ifd, &fz_driver) != 0)
		panic("fuzz_pfe_ifdtlv: no device");
}

struct ifd_t *fz_ms;
struct pic fz_card;

void fz_ms_setup(void)
{
	if (qzv_router_max_fpc_slots < 1)
		qzv_router_max_fpc_slots = 1;
	struct ifd_attrs a = {};
	a.media.ifm_porttype = MO_PORTTYPE;
	a.media.ifm_card_id = 700;
	a.pic_slot = 1;
	struct ifd_req req = {};
	req.attrs = &a;
	struct ifd_add_arg arg = { &req, nullptr };
	if (if_pfe_monitor_ifd_add("mo-0/1/0", 8, &arg) != 0 || arg.ifd == nullptr)
		panic("fuzz_pfe_ifdtlv: no monitoring device");
	fz_ms = arg.ifd;
	fz_ms->ifd_pic = &fz_card;
}

// n bytes of the block from at (wrapping), zero past its end.
void take(const uint8_t *b, size_t size, size_t at, void *to, size_t n)
{
	memset(to, 0, n);
	for (size_t i = 0; size != 0 && i < n; i++)
		static_cast<uint8_t *>(to)[i] = b[(at + i) % size];
}

template <typename T> T *exact(const uint8_t *b, size_t size, size_t at)
{
	auto *r = static_cast<T *>(malloc(sizeof(T), M_TEMP, M_WAITOK));
	take(b, size, at, r, sizeof(T));
	return r;
}

void fz_ms_input(const uint8_t *block, size_t size)
{
	if (fz_ms == nullptr)
		fz_ms_setup();
	// The card the device sits on, and whether the addresses are worked
	// out again: the record starts over when the block's first bit says so.
	fz_card.fpc = size > 0 ? block[0] : 0;
	fz_card.pic_num = size > 1 ? block[1] & 7 : 0;
	fz_card.pic_type_id = size > 3 ? (uint16_t)(block[2] << 8 | block[3]) : 0;
	qzv_kernel_caps[QZV_CAP_GLOB_CHAS] = 1;
	if (size > 0 && (block[0] & 1) != 0)
		if (struct if_pfe_multiservice_rec *r = if_pfe_ms_rec_of(fz_ms))
			memset(r, 0, sizeof(*r));
	struct if_info_obj raw = { block, (uint16_t)size, IFI_TYPE_RAW };
	(void)if_pfe_ifdconfig_tlv(fz_ms, 0, &raw);

	auto *pw = exact<password_msg_rec>(block, size, 4);
	auto *opts = exact<if_pfe_multiservice_options_rec>(block, size, 8);
	opts->attr14 = {};   // the routing socket's decode points it at its own bytes
	auto *unit = exact<ifl_idx_rec>(block, size, 12);
	auto *red = exact<if_pfe_redundancy_options_rec>(block, size, 16);
	const uint32_t nops = size > 4 ? block[4] % 16 : 0;
	auto *ops = static_cast<iftlv_opcode_rec *>(malloc(nops ? nops * sizeof(iftlv_opcode_rec) : 1, M_TEMP, M_WAITOK));
	take(block, size, 20, ops, nops * sizeof(iftlv_opcode_rec));
	auto *list = static_cast<if_opcode_rec *>(malloc(sizeof(if_opcode_rec), M_TEMP, M_WAITOK | M_ZERO));
	list->entries.ptr.set(ops);
	list->entries.count = nops;
	struct if_info_item items[5] = {
		{ MS_INFO_OPCODES, list, 4, sizeof(*list) },
		{ MS_INFO_PASSWORD, pw, 4, sizeof(*pw) },
		{ MS_INFO_OPTIONS, opts, 4, sizeof(*opts) },
		{ MS_INFO_UNIT, unit, 4, sizeof(*unit) },
		{ MS_INFO_REDUNDANCY, red, 4, sizeof(*red) },
	};
	// Which elements come, in the block's order.
	struct if_info_item some[5];
	uint32_t n = 0;
	const uint8_t pick = size > 5 ? block[5] : 0x1f;
	for (uint32_t i = 0; i < 5; i++)
		if (pick & (1u << i))
			some[n++] = items[i];
	struct if_item_list il = { some, n };
	struct if_info_obj dec = { &il, 0, IFI_TYPE_IFD_ITEMS };
	(void)if_pfe_ifdconfig_tlv(fz_ms, 0, &dec);

	auto *sets = exact<struct if_pfe_ms_svcset>(block, size, 24);
	union if_msg_ms_ioctl body;
	for (uint8_t cmd = 1; cmd <= 5; cmd++)
		(void)if_pfe_multiservice_fill(fz_ms, if_pfe_ms_rec_of(fz_ms), cmd, sets, &body);
	uint8_t area[8];
	struct ifd_devinfo_req q = { 0, area, sizeof(area), nullptr, nullptr };
	(void)if_pfe_multiservice_devinfo(fz_ms, &q);
	free(sets, M_TEMP);
	free(list, M_TEMP);
	free(ops, M_TEMP);
	free(red, M_TEMP);
	free(unit, M_TEMP);
	free(opts, M_TEMP);
	free(pw, M_TEMP);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 65535 + 3)
		return 0;
	mtx_lock(&Giant);
	if (fz_ifd == nullptr)
		fz_setup();
	uint32_t nitems = data[0] % 8;
	uint32_t item_type = (uint32_t)data[1] << 8 | data[2];
	data += 3;
	size -= 3;
	auto *block = static_cast<uint8_t *>(malloc(size ? size : 1, M_TEMP, M_WAITOK));
	memcpy(block, data, size);
	struct if_info_obj raw = { block, (uint16_t)size, IFI_TYPE_RAW };
	(void)if_pfe_ifdconfig_tlv(fz_ifd, 0, &raw);

	struct if_info_item items[9];
	uint32_t n = 0;
	for (uint32_t i = 0; i < nitems && (i + 1) * PFE_OPT_LEN <= size; i++)
		items[n++] = { item_type + i, block + i * PFE_OPT_LEN, PFE_OPT_LEN };
	// The raw block in the routing socket's decoded form.
	iftlv_generic_rec g = {};
	g.block.ptr.set(block);
	g.block.len = (uint32_t)size;
	items[n++] = { IFTLV_GENERIC, &g, 4 };
	struct if_item_list list = { items, n };
	struct if_info_obj dec = { &list, 0, IFI_TYPE_IFD_ITEMS };
	(void)if_pfe_ifdconfig_tlv(fz_ifd, 0, &dec);
	struct if_pc_req pc = {};
	pc.tlv = block;
	pc.tlv_len = (uint32_t)size;
	(void)if_pfe_aps_ifdpointchange(fz_ifd, &pc);
	fz_ms_input(block, size);
	free(block, M_TEMP);
	mtx_unlock(&Giant);
	return 0;
}
