// Device-matching requests as programs send them to "xpt0": each input is
// one request (position, patterns, result-buffer size) run against a tree of
// a test adapter's bus with two disks. Cookies come raw or as real nodes
// picked by index; a position must never be followed into memory that is
// not a node of the tree, results must stay within the buffer, and the
// status must be one of the five.
//
// Input: [1 byte: mode][1 byte: result slots][4: position type]
//        [16: generations][5 bytes: cookie picks][20: raw cookies][patterns...]
#include "sys/cam/cam_ccb.h"
#include "sys/cam/cam_periph.h"
#include "sys/cam/cam_xpt.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "tests/sys/cam/kt_scsi_sim.cc"

namespace {

bool fz_ready;
kt_sim *fz_sim;

void fz_setup()
{
	fz_sim = kt_sim_create("fzsim");
	kt_target_disk(&fz_sim->t[0], "FUZZ", "DISK0", 512, 64, false);
	kt_target_disk(&fz_sim->t[2], "FUZZ", "DISK2", 512, 64, true);
	if ((kt_sim_scan(fz_sim) & CAM_STATUS_MASK) != CAM_REQ_CMP)
		panic("fuzz_cam_match: scan");
	fz_ready = true;
}

// The n-th node of a kind, for cookies that name real nodes.
void *pick(int kind, uint8_t n)
{
	int i = 0;
	for (struct xpt_bus *b = xpt_busses; b != nullptr; b = b->next) {
		if (kind == 0 && i++ == n)
			return b;
		for (struct xpt_target *t = b->et_entries; t != nullptr; t = t->next) {
			if (kind == 1 && i++ == n)
				return t;
			for (struct xpt_device *d = t->ed_entries; d != nullptr; d = d->next) {
				if (kind == 2 && i++ == n)
					return d;
				for (struct cam_periph *p = d->periphs; p != nullptr; p = p->dev_next)
					if (kind == 3 && i++ == n)
						return p;
			}
		}
	}
	if (kind == 4)
		for (struct periph_driver *d = periph_drivers; d != nullptr; d = d->next)
			if (i++ == n)
				return d;
	return nullptr;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	if (size < 47)
		return 0;
	uint8_t mode = data[0];
	uint32_t slots = data[1] % 16;
	static dev_match_result results[16 + 1];
	static uint8_t pats[64 * sizeof(dev_match_pattern)];
	size_t npat_bytes = size - 47 < sizeof(pats) ? size - 47 : sizeof(pats);
	memcpy(pats, data + 47, npat_bytes);
	union ccb ccb;
	memset(&ccb, 0, sizeof(ccb));
	mtx_lock(&Giant);
	xpt_setup_ccb(&ccb.ccb_h, xpt_periph->path, 1);
	ccb.ccb_h.func_code = FC_DEVICE_MATCH;
	ccb.cdm.pos.position_type = le32dec(data + 2);
	for (int i = 0; i < 4; i++)
		ccb.cdm.pos.generations[i] = le32dec(data + 6 + 4 * i);
	kptr32<void> *ck[5] = {&ccb.cdm.pos.cookie.bus, &ccb.cdm.pos.cookie.target, &ccb.cdm.pos.cookie.device,
	    &ccb.cdm.pos.cookie.periph, &ccb.cdm.pos.cookie.pdrv};
	for (int i = 0; i < 5; i++)
		if (mode & (1 << i))
			*ck[i] = pick(i, data[22 + i]);
		else
			ck[i]->addr = le32dec(data + 27 + 4 * i);
	ccb.cdm.patterns = (dev_match_pattern *)pats;
	ccb.cdm.pattern_buf_len = (mode & 0x80) ? (uint32_t)npat_bytes : (uint32_t)sizeof(pats);
	ccb.cdm.num_patterns = (uint32_t)(npat_bytes / sizeof(dev_match_pattern)) + ((mode & 0x40) ? 1 : 0);
	ccb.cdm.matches = results;
	ccb.cdm.match_buf_len = slots * (uint32_t)sizeof(dev_match_result) + (mode & 0x20 ? 100 : 0);
	memset(&results[slots], 0xa5, sizeof(results[slots]));
	xpt_action(&ccb);
	mtx_unlock(&Giant);
	if (ccb.cdm.status > CAM_DEV_MATCH_ERROR)
		panic("fuzz_cam_match: status %u", ccb.cdm.status);
	if (ccb.cdm.num_matches > slots)
		panic("fuzz_cam_match: %u results in %u slots", ccb.cdm.num_matches, slots);
	const uint8_t *guard = (const uint8_t *)&results[slots];
	for (size_t i = 0; i < sizeof(results[slots]); i++)
		if (guard[i] != 0xa5)
			panic("fuzz_cam_match: wrote past the results");
	return 0;
}
