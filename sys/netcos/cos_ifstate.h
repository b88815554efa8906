#ifndef _NETCOS_COS_IFSTATE_H_
#define _NETCOS_COS_IFSTATE_H_

// The ifstate records of the class-of-service objects.
#include <cstdint>

struct cos_red_profile_t;
struct rts_ifstate;
struct rts_ifstate_ident;

inline constexpr uint32_t IFS_TYPE_COS_RED = 11;

void rts_cos_red_ifstate_attach(struct cos_red_profile_t *p);
void rts_cos_red_ifstate_change(struct cos_red_profile_t *p);
void rts_cos_red_ifstate_detach(struct cos_red_profile_t *p);
// The profile of a record, none once deleted.
const struct cos_red_profile_t *rts_cos_red_ifstate_profile(const struct rts_ifstate *ifs);

// A deleted profile's message, made from its record alone.
uint32_t rts_cos_reddelmlen(void);
uint32_t rts_cos_reddelmput(struct rts_ifstate_ident *ident, uint8_t *msg);

#endif
