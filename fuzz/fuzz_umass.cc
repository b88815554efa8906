// The mass-storage transport against a device's answers: a umass interface
// on a bus of the target's own (tests/sys/dev/usb/umass_fake.h) runs a few
// commands (no data, data in, data out), and every transfer it starts past
// enumeration takes the input's next answer: the status wrappers, data,
// stall clears and resets are all the device's to choose. Each command
// must complete exactly once, with a known result, a residue within what
// was asked, and the transport idle again; detach then takes it apart.
//
// Input: [device kind][answers...], each answer [status][length lo][length
// hi][bytes]; an answer past the input stalls.
#include "sys/dev/usb/umass.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "tests/sys/dev/usb/umass_fake.h"

namespace {

const uint8_t *fz_in;
size_t fz_left;

void fz_check(bool ok, const char *what)
{
	if (!ok)
		panic("fuzz_umass: %s", what);
}

const uint32_t fz_statuses[] = {USBD_NORMAL_COMPLETION, USBD_STALLED, USBD_IOERROR, USBD_TIMEOUT,
	USBD_SHORT_XFER, USBD_CANCELLED};

bool fz_source(void *, const umass_fake::xfer_seen &x, uint32_t *status, uint8_t *in, uint32_t *actlen)
{
	if (fz_left < 3)
		return false;
	uint8_t st = fz_in[0];
	uint32_t len = (uint32_t)fz_in[1] | (uint32_t)fz_in[2] << 8;
	fz_in += 3;
	fz_left -= 3;
	uint32_t have = MIN(len, (uint32_t)fz_left);
	*status = fz_statuses[st % (sizeof(fz_statuses) / sizeof(fz_statuses[0]))];
	// A count the controller reports may claim more than arrived.
	*actlen = (st & 0x80) ? len : have;
	if (in != nullptr)
		memcpy(in, fz_in, MIN(have, x.buflen));
	fz_in += have;
	fz_left -= have;
	return true;
}

struct fz_result {
	int calls, residue, status;
	int datalen;
};

void fz_done(struct umass_softc *, void *priv, int residue, int status)
{
	auto *r = static_cast<fz_result *>(priv);
	r->calls++;
	r->residue = residue;
	r->status = status;
}

// Interfaces the target plugs: Bulk-Only SCSI, the same with the status
// signature quirk, CBI UFI, CBI ATAPI.
const struct {
	uint16_t vendor, product;
	int sub, proto;
} fz_kinds[] = {{0x1234, 0x5679, 6, 0x50}, {0x05e3, 0x0760, 6, 0x50}, {0x1234, 0x5679, 4, 1}, {0x1234, 0x5679, 2, 1}};

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 16384)
		return 0;
	const auto &kind = fz_kinds[data[0] % (sizeof(fz_kinds) / sizeof(fz_kinds[0]))];
	fz_in = data + 1;
	fz_left = size - 1;
	umass_fake::state st = {};
	st.source = fz_source;
	st.sub = kind.sub;
	st.proto = kind.proto;
	st.vendor = kind.vendor;
	st.product = kind.product;
	struct umass_softc *sc = umass_fake::plug(&st);
	if (sc != nullptr) {
		fz_check(sc->maxlun >= 0 && sc->maxlun <= UMASS_MAX_LUN, "unit count past the class's");
		auto *buf = static_cast<uint8_t *>(malloc(4096, M_TEMP, M_WAITOK | M_ZERO));
		const struct {
			uint8_t cmd[12];
			int len, datalen, dir;
		} cmds[] = {
			{{0x00}, 6, 0, DIR_NONE},
			{{0x12, 0, 0, 0, 36}, 6, 36, DIR_IN},
			{{0x28, 0, 0, 0, 0, 0, 0, 0, 8}, 10, 4096, DIR_IN},
			{{0x2a, 0, 0, 0, 0, 0, 0, 0, 1}, 10, 512, DIR_OUT},
			{{0x03, 0, 0, 0, 18}, 6, 18, DIR_IN},
		};
		for (const auto &c : cmds) {
			uint8_t out[UMASS_CMD_BUF];
			uint8_t *r = out;
			int rlen = 0;
			if (sc->transform(sc, c.cmd, c.len, &r, &rlen) != 1)
				continue;
			fz_check(rlen > 0 && rlen <= UMASS_CMD_BUF, "transformed command length");
			fz_result res = {0, -1, -1, c.datalen};
			sc->transfer(sc, 0, r, rlen, buf, c.datalen, c.dir, 1000, fz_done, &res);
			fz_check(res.calls == 1, "a command completed other than once");
			fz_check(res.status >= CMD_OK && res.status <= WIRE_FAILED, "unknown result");
			fz_check(res.residue >= 0 && res.residue <= c.datalen, "residue outside the request");
			fz_check(sc->transfer_state == TS_IDLE, "transport not idle after completion");
		}
		free(buf, M_TEMP);
	}
	umass_fake::unplug(&st);
	fz_check(st.hub == nullptr, "port not released");
	return 0;
}
