// Sub-interface devices (a modem under a dialer): one unit 0 per device,
// and the dialer above told when that unit comes and goes.
#include "sys/net/media/if_subifd.h"
#include <cstddef>
#include "sys/net/if/if.h"
#include "sys/net/if/if_ioctl.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);

namespace {

// The unit, its stack area, then what this media keeps of the link words.
struct subifd_ifl {
	struct ifl_t ifl;
	uint8_t stack[IFL_STACK_AREA];
	uint32_t linkmtu;
	uint8_t link[4];
};
static_assert(offsetof(struct subifd_ifl, ifl) == 0);

// The link words of a request: a 32-bit MTU (host order) and up to four
// bytes, the second the encapsulation.
constexpr uint32_t LINKWORDS_MIN = 6;

constexpr uint32_t FLAGS_NEVER = (1u << 5) | (1u << 9) | (1u << 14) | (1u << 25) | (1u << 26);
constexpr uint32_t FLAGS_MASTER_ONLY = (1u << 0) | (1u << 3) | (1u << 12) | (1u << 21) | (1u << 22);

constexpr uint32_t CHG_FLAGS = 0x01, CHG_AUX32 = 0x20, CHG_INHERIT = 0x40;

struct subifd_ifl *rec_of(struct ifl_t *ifl) { return reinterpret_cast<struct subifd_ifl *>(ifl); }

uint32_t req_flags(const struct ifl_req *lr)
{
	uint32_t f = lr->ifl_flags & ~FLAGS_NEVER;
	if (!if_platform()->is_rep)
		f &= ~FLAGS_MASTER_ONLY;
	return f;
}

uint64_t req_inherit(const struct ifd_t *ifd, const struct ifl_req *lr)
{
	return lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (ifl_findnext(ifd, nullptr) != nullptr)
		return EEXIST;
	if (lr->unit != 0)
		return EINVAL;
	auto *u = static_cast<struct subifd_ifl *>(malloc(sizeof(struct subifd_ifl), M_IFLOGICAL, M_WAITOK | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	ifl->ifl_dev = ifd;
	ifl->ifl_subunit = 0;
	ifl->ifl_flags = req_flags(lr);
	ifl->ifl_index = lr->index;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_lrid = (uint8_t)lr->lrid;
	// Words too short to reach the encapsulation count as none.
	if (lr->linkparams == nullptr || lr->linkparams_len < LINKWORDS_MIN) {
		u->linkmtu = ifd->ifd_media.ifm_mtu;
		u->link[0] = SUBIFD_LINKTYPE;
		u->link[1] = SUBIFD_ENCAPS;
	} else {
		memcpy(&u->linkmtu, lr->linkparams, sizeof(u->linkmtu));
		const uint32_t n = lr->linkparams_len - (uint32_t)sizeof(u->linkmtu);
		memcpy(u->link, lr->linkparams + sizeof(u->linkmtu), n < sizeof(u->link) ? n : sizeof(u->link));
		if (u->linkmtu == 0)
			u->linkmtu = ifd->ifd_media.ifm_mtu;
		if (u->link[1] == SUBIFD_ENCAPS_65) {
			u->link[0] = SUBIFD_LINKTYPE_65;
		} else {
			u->link[0] = SUBIFD_LINKTYPE;
			u->link[1] = SUBIFD_ENCAPS;
		}
	}
	ifl->ifl_linktype = u->link[0];
	ifl->ifl_encaps = u->link[1];
	ifl->ifl_bandwidth = req_inherit(ifd, lr);
	if (int e = ifl_attach(ifd, ifl, 0xffff, 0)) {
		free(u, M_IFLOGICAL);
		return e;
	}
	(void)if_check_config_dialer_state(ifd, 1);
	arg->result = ifl;
	return 0;
}

int unit_change(struct ifd_t *ifd, struct ifl_t *ifl, const struct ifl_req *lr)
{
	uint32_t chg = 0;
	const uint32_t sender = if_req_sender();
	if (sender == 7 || sender == 12) {
		if (lr->snmp_id != ifl->ifl_snmp_id || (sender == 7 && lr->snmp_id == 0)) {
			ifl->ifl_snmp_id = lr->snmp_id;
			chg |= CHG_AUX32;
		}
	}
	const uint64_t bw = req_inherit(ifd, lr);
	if (bw != ifl->ifl_bandwidth) {
		ifl->ifl_bandwidth = bw;
		chg |= CHG_INHERIT;
	}
	const uint32_t f = req_flags(lr);
	if (f != ifl->ifl_flags) {
		ifl->ifl_flags = f;
		chg |= CHG_FLAGS;
	}
	if (chg != 0)
		ifl_change(ifl, chg);
	return 0;
}

int unit_delete(struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (ifl->ifl_family != nullptr)
		return EISCONN;
	(void)if_check_config_dialer_state(ifd, 3);
	ifl_detach(ifl, 0xffff, 0);
	free(rec_of(ifl), M_IFLOGICAL);
	return 0;
}

} // namespace

struct ifd_t *if_sub_ifd_get_dialer(const struct ifd_dialer_name *rec, struct ifl_t **ifl)
{
	if (rec == nullptr || ifl == nullptr)
		return nullptr;
	*ifl = nullptr;
	// A length the record cannot hold names nothing.
	if (rec->len == 0 || rec->len > sizeof(rec->name))
		return nullptr;
	uint32_t devlen = 0, unit = 0;
	if (if_fullname(rec->name, rec->len, &devlen, &unit) != 0)
		return nullptr;
	struct ifd_t *d = ifd_find(rec->name, devlen);
	if (d != nullptr)
		*ifl = ifl_find(d, unit);
	return d;
}

struct ifd_t *if_check_config_dialer_state(struct ifd_t *ifd, int op)
{
	if (ifd == nullptr || ifd->ifd_dialer == nullptr)
		return nullptr;
	struct ifl_t *ifl = nullptr;
	return if_sub_ifd_get_dialer(ifd->ifd_dialer(ifd, op, ifd), &ifl);
}

int subifd_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *argp)
{
	auto *arg = static_cast<struct ifl_config_arg *>(argp);
	switch (op) {
	case IFR_ADD:
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return unit_add(ifd, arg);
	case IFR_CHANGE:
		if (ifd == nullptr || ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return unit_change(ifd, ifl, arg->lreq);
	case IFR_DELETE:
		if (ifd == nullptr || ifl == nullptr)
			return EINVAL;
		return unit_delete(ifd, ifl);
	default:
		return EOPNOTSUPP;
	}
}

uint32_t subifd_linkmtu(const struct ifl_t *ifl)
{
	return reinterpret_cast<const struct subifd_ifl *>(ifl)->linkmtu;
}

const uint8_t *subifd_linkbytes(const struct ifl_t *ifl)
{
	return reinterpret_cast<const struct subifd_ifl *>(ifl)->link;
}
