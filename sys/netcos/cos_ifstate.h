#ifndef _NETCOS_COS_IFSTATE_H_
#define _NETCOS_COS_IFSTATE_H_

// The ifstate records of the class-of-service objects.
#include <cstdint>

struct cos_red_profile_t;
struct cos_policer_t;
struct cos_shaper_t;
struct rts_ifstate;
struct rts_ifstate_ident;

inline constexpr uint32_t IFS_TYPE_COS_RED = 11, IFS_TYPE_COS_POLICER = 16, IFS_TYPE_COS_SHAPER = 17;

void rts_cos_red_ifstate_attach(struct cos_red_profile_t *p);
void rts_cos_red_ifstate_change(struct cos_red_profile_t *p);
void rts_cos_red_ifstate_detach(struct cos_red_profile_t *p);
// The profile of a record, none once deleted.
const struct cos_red_profile_t *rts_cos_red_ifstate_profile(const struct rts_ifstate *ifs);

// A deleted profile's message, made from its record alone.
uint32_t rts_cos_reddelmlen(void);
uint32_t rts_cos_reddelmput(struct rts_ifstate_ident *ident, uint8_t *msg);

void rts_cos_policer_ifstate_attach(struct cos_policer_t *p);
void rts_cos_policer_ifstate_change(struct cos_policer_t *p);
void rts_cos_policer_ifstate_detach(struct cos_policer_t *p);
void rts_cos_shaper_ifstate_attach(struct cos_shaper_t *s);
void rts_cos_shaper_ifstate_change(struct cos_shaper_t *s);
void rts_cos_shaper_ifstate_detach(struct cos_shaper_t *s);
// A record's policer or shaper, none once deleted.
const struct cos_policer_t *rts_cos_policer_ifstate_object(const struct rts_ifstate *ifs);
const struct cos_shaper_t *rts_cos_shaper_ifstate_object(const struct rts_ifstate *ifs);
// Their deletes, carrying the values the record held when detached.
uint32_t rts_cos_policerdelmlen(void);
uint32_t rts_cos_shaperdelmlen(void);
uint32_t rts_cos_policerdelmput(struct rts_ifstate_ident *ident, uint8_t *msg);
uint32_t rts_cos_shaperdelmput(struct rts_ifstate_ident *ident, uint8_t *msg);

#endif
