// A daemon's device configuration TLVs against the booted kernel: every
// input is one TLV block applied to a forwarding-engine device, first as a
// raw block, then as the raw-block item of a decoded list whose other items
// are cut from the same bytes, and then as the raw TLVs of an APS point
// change of the same device, an APS controller. The block sits in a buffer of exactly its
// length and the driver reads every byte of the TLVs it is handed, so a
// TLV reaching past its block is a sanitizer report; a crash or a panic is
// a finding.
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
	free(block, M_TEMP);
	mtx_unlock(&Giant);
	return 0;
}
