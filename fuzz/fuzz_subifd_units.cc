// The unit requests of a device under a dialer, as the routing socket
// hands them over: adds, changes and deletes with any fields, link words of
// any length and any sender, and any dialer name the device's hook answers.
// The device keeps at most its one unit 0 with link bytes of its own kinds;
// a crash, a panic or a sanitizer report is a finding.
//
// Input: records of [op][length][bytes...]; op % 4: 0 add, 1 change,
// 2 delete, 3 the dialer's name (first byte its length, the rest the
// name, the length free to exceed it). The request's fields are taken
// from the record's first 21 bytes (unit, flags, SNMP index, rate, sender),
// the rest are its link words, in a buffer of exactly their size.
#include "fuzz/kfuzz_op_records.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_subifd.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

constexpr size_t FIELDS = 21;

struct ifd_t *fz_ifd, *fz_dl;
struct ifl_t *fz_dunit;
struct ifd_dialer_name fz_name;

const struct ifd_dialer_name *fz_hook(struct ifd_t *, int, struct ifd_t *) { return &fz_name; }

struct ifd_t *new_dev(const char *name)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	if (ifd_attach(d) != 0)
		panic("fuzz_subifd_units: no device %s", name);
	return d;
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	fz_ifd = new_dev("umd9");
	fz_ifd->ifd_media.ifm_mtu = 1500;
	fz_ifd->ifd_media.ifm_speed = 115200;
	fz_ifd->ifd_iflconfig = subifd_iflconfig;
	fz_ifd->ifd_dialer = fz_hook;
	fz_dl = new_dev("dl5");
	fz_dunit = static_cast<struct ifl_t *>(malloc(IFL_RECORD_SIZE, M_TEMP, M_WAITOK | M_ZERO));
	fz_dunit->ifl_subunit = 1;
	fz_dunit->ifl_dev = fz_dl;
	if (ifl_attach(fz_dl, fz_dunit, 0xffff, 0) != 0)
		panic("fuzz_subifd_units: no dialer unit");
	fz_name.len = (uint32_t)strlcpy(fz_name.name, "dl5.1", sizeof(fz_name.name));
	mtx_unlock(&Giant);
}

uint32_t word(const uint8_t *b) { return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24; }

void request(int op, const uint8_t *b, size_t n)
{
	uint8_t f[FIELDS] = {};
	memcpy(f, b, n < FIELDS ? n : FIELDS);
	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.unit = word(f) & 3;   // mostly 0, the only number a unit may have
	lr.ifl_flags = word(f + 4);
	lr.snmp_id = word(f + 8);
	lr.rate = (uint64_t)word(f + 12) << 32 | word(f + 16);
	uint8_t *lp = nullptr;
	if (n > FIELDS) {
		lp = static_cast<uint8_t *>(malloc(n - FIELDS, M_TEMP, M_WAITOK));
		memcpy(lp, b + FIELDS, n - FIELDS);
		lr.linkparams = lp;
		lr.linkparams_len = (uint32_t)(n - FIELDS);
	}
	struct if_req_ctx ctx = {};
	ctx.sender = f[20] & 15;
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	struct ifl_t *u = ifl_findnext(fz_ifd, nullptr);
	if_req_enter(&ctx);
	int e = subifd_iflconfig(fz_ifd, op == IFR_ADD ? nullptr : u, op, &arg);
	if_req_leave();
	free(lp, M_TEMP);
	if (op == IFR_ADD && e == 0 && (u != nullptr || arg.result == nullptr))
		panic("fuzz_subifd_units: a second unit");
}

void check(void)
{
	struct ifl_t *u = ifl_findnext(fz_ifd, nullptr);
	if (u == nullptr)
		return;
	if (ifl_findnext(fz_ifd, u) != nullptr || u->ifl_subunit != 0)
		panic("fuzz_subifd_units: units beyond unit 0");
	const uint8_t *lb = subifd_linkbytes(u);
	const bool e65 = lb[0] == SUBIFD_LINKTYPE_65 && lb[1] == SUBIFD_ENCAPS_65;
	const bool plain = lb[0] == SUBIFD_LINKTYPE && lb[1] == SUBIFD_ENCAPS;
	if ((!e65 && !plain) || u->ifl_encaps != lb[1] || subifd_linkmtu(u) == 0)
		panic("fuzz_subifd_units: link bytes %u %u mtu %u", lb[0], lb[1], subifd_linkmtu(u));
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_ifd == nullptr)
		fz_setup();
	mtx_lock(&Giant);
	(void)kfuzz_op_records(data, size, 8192, [](uint8_t op, const uint8_t *b, size_t n) {
		switch (op % 4) {
		case 0:
			request(IFR_ADD, b, n);
			break;
		case 1:
			request(IFR_CHANGE, b, n);
			break;
		case 2:
			request(op & 4 ? IFR_DELETE : 7, b, n);
			break;
		default:
			memset(&fz_name, 0, sizeof(fz_name));
			if (n > 0) {
				fz_name.len = b[0];
				memcpy(fz_name.name, b + 1, n - 1 < sizeof(fz_name.name) ? n - 1 : sizeof(fz_name.name));
			}
			struct ifd_t *d = if_check_config_dialer_state(fz_ifd, 1);
			if (d != nullptr && d != fz_dl)
				panic("fuzz_subifd_units: a dialer that is not there");
			break;
		}
		check();
	});
	// the next input starts without the unit
	if (struct ifl_t *u = ifl_findnext(fz_ifd, nullptr))
		(void)subifd_iflconfig(fz_ifd, u, IFR_DELETE, nullptr);
	fz_name.len = (uint32_t)strlcpy(fz_name.name, "dl5.1", sizeof(fz_name.name));
	mtx_unlock(&Giant);
	return 0;
}
