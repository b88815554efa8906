// Sub-interface devices: a modem or the like carries one unit, and a
// dialer elsewhere names it. The unit hook such devices get from the
// interface download, the lookup of the dialer a device names, and the
// notice to the device's dialer that its unit came or went.
#pragma once
#include <cstdint>

struct ifd_t;
struct ifl_t;

inline constexpr uint32_t IFD_DIALER_NAMELEN = 64;

// The dialer a sub-interface device serves: "device.unit" as if_fullname
// splits it; len 0: none.
struct ifd_dialer_name {
	char name[IFD_DIALER_NAMELEN];
	uint32_t len;
};

// The link bytes a unit gets without link words of its own, and the pair
// for encapsulation 65.
inline constexpr uint8_t SUBIFD_LINKTYPE = 42;
inline constexpr uint8_t SUBIFD_ENCAPS = 64;
inline constexpr uint8_t SUBIFD_LINKTYPE_65 = 43;
inline constexpr uint8_t SUBIFD_ENCAPS_65 = 65;

// The dialer device named by the record and, through *ifl, its unit; null
// (and *ifl null) when none is named or found. Null rec or ifl: null, *ifl
// untouched.
struct ifd_t *if_sub_ifd_get_dialer(const struct ifd_dialer_name *rec, struct ifl_t **ifl);

// Tells the device's dialer hook the operation (1 call or unit up, 3 gone)
// and answers the dialer it names; null without a device or a hook.
struct ifd_t *if_check_config_dialer_state(struct ifd_t *ifd, int op);

// The unit hook of devices of encapsulation 57 and 58 (IFR_ADD, IFR_CHANGE,
// IFR_DELETE; argument struct ifl_config_arg).
int subifd_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);

// The link MTU and the four link bytes (type, encapsulation, two more) of
// a unit subifd_iflconfig made.
uint32_t subifd_linkmtu(const struct ifl_t *ifl);
const uint8_t *subifd_linkbytes(const struct ifl_t *ifl);   // four bytes
