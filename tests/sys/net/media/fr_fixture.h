#ifndef _TESTS_FR_FIXTURE_H_
#define _TESTS_FR_FIXTURE_H_
// A Frame Relay port for kernel tests: made with Giant held (kept until it is
// destroyed), units on DLCI addresses, torn down with their families.
#include <initializer_list>

#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace frtest {

inline const struct if_pfe_driver no_tlv_driver = { nullptr, nullptr, nullptr };

inline struct ifd_t *make(const char *name, int (*output)(struct ifd_t *, struct mbuf *), uint8_t link = 0)
{
	mtx_lock(&Giant);
	struct ifd_t *ifd = iftest::new_ifd(name, 107, 255);
	ifd->ifd_media.ifm_mtu = 1500;
	if (link != 0)
		ifd->ifd_media.ifm_link = link;
	KT_EXPECT_EQ(ifd_attach(ifd), 0);
	if_pfe_ifd_attach(ifd, &no_tlv_driver);
	KT_EXPECT_EQ(if_pfe_dlci_ifd_init(ifd), 0);
	ifd->ifd_iflconfig = fr_iflconfig;
	ifd->ifd_iffconfig = fr_iffconfig;
	if (output != nullptr)
		ifd->ifd_output = output;
	return ifd;
}

// A unit on the DLCI address bytes given (two for a 10-bit DLCI), its
// encapsulation in the link parameters.
inline struct ifl_t *unit(struct ifd_t *ifd, uint32_t n, uint32_t flags, std::initializer_list<uint8_t> addr,
    uint8_t encaps = 0)
{
	uint8_t sa[20] = {};
	sa[0] = (uint8_t)(12 + addr.size());
	sa[1] = 18;
	sa[8] = 0x20;
	sa[10] = (uint8_t)addr.size();
	uint32_t i = 12;
	for (uint8_t b : addr)
		sa[i++] = b;
	uint8_t lp[8] = { 0, 0, 0, 0, 0, encaps, 0, 0 };
	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.unit = n;
	lr.ifl_flags = flags;
	lr.lladdr = sa;
	lr.linkparams = lp;
	lr.linkparams_len = sizeof(lp);
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	KT_EXPECT_EQ(fr_iflconfig(ifd, nullptr, IFR_ADD, &arg), 0);
	return arg.result;
}

// Each unit's families (through del_family, else the port's family hook),
// the units, the port; Giant dropped.
inline void destroy(struct ifd_t *ifd, void (*del_family)(struct ifl_t *, struct iff_t *) = nullptr)
{
	for (struct ifl_t *l; (l = ifl_findnext(ifd, nullptr)) != nullptr;) {
		while (l->ifl_family != nullptr) {
			if (del_family != nullptr) {
				del_family(l, l->ifl_family);
				continue;
			}
			struct iff_config_arg a = { nullptr, l, nullptr, nullptr };
			KT_EXPECT_EQ(fr_iffconfig(ifd, l->ifl_family, IFR_DELETE, &a), 0);
		}
		KT_EXPECT_EQ(fr_iflconfig(ifd, l, IFR_DELETE, nullptr), 0);
	}
	(void)if_pfe_free_ifc(ifd);
	fr_free_ifd_state(ifd);
	ifd_detach(ifd);
	mtx_unlock(&Giant);
}

} // namespace frtest

#endif
