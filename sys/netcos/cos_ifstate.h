#ifndef _NETCOS_COS_IFSTATE_H_
#define _NETCOS_COS_IFSTATE_H_

// The ifstate records of the class-of-service objects.
#include <cstdint>

struct cos_red_profile_t;
struct cos_policer_t;
struct cos_shaper_t;
struct rts_ifstate;
struct rts_ifstate_ident;

inline constexpr uint32_t IFS_TYPE_COS_FABRIC = 9, IFS_TYPE_COS_POLICY = 10, IFS_TYPE_COS_RED = 11, IFS_TYPE_COS_POLICER = 16, IFS_TYPE_COS_SHAPER = 17;
inline constexpr uint32_t IFS_TYPE_COS_REWRT_TABLE = 12, IFS_TYPE_COS_REWRT_IFLMAP = 13,
			  IFS_TYPE_COS_CLASS_TABLE = 14, IFS_TYPE_COS_CLASS_IFLMAP = 15,
			  IFS_TYPE_COS_GLOBAL = 29, IFS_TYPE_COS_FRAGMAP_TABLE = 37, IFS_TYPE_COS_FRAGMAP_IFLMAP = 38;
struct cos_class_table_t;
struct cos_rewrt_table_t;
struct cos_fragmap_table_t;
struct cos_fab_table_t;
struct cos_policy_t;
struct cos_global_cont;
struct ifl_t;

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
// What a policer's or shaper's record saved at its delete: its values and
// its unit's device; zeros before.
struct rts_cos_rate_del_ident {
	uint32_t ifl_index, bandwidth, burst;
	uint16_t ifd_index;
	uint8_t fpc, pic;
};
struct rts_cos_rate_del_ident rts_cos_rate_ifstate_saved(struct rts_ifstate *ifs);
// Their deletes, carrying the values the record held when detached.
uint32_t rts_cos_policerdelmlen(void);
uint32_t rts_cos_shaperdelmlen(void);
uint32_t rts_cos_policerdelmput(struct rts_ifstate_ident *ident, uint8_t *msg);
uint32_t rts_cos_shaperdelmput(struct rts_ifstate_ident *ident, uint8_t *msg);


// Scheduler policies; the delete carries the policy's keys and flags.
void rts_cos_policy_ifstate_attach(struct cos_policy_t *p);
void rts_cos_policy_ifstate_change(struct cos_policy_t *p);
void rts_cos_policy_ifstate_detach(struct cos_policy_t *p);
const struct cos_policy_t *rts_cos_policy_ifstate_object(struct rts_ifstate *ifs);
uint32_t rts_cos_policydelmlen(void);
uint32_t rts_cos_policydelmput(struct rts_ifstate_ident *ident, uint8_t *msg);

// The fabric table and the global parameters; the global ones reach no
// daemon reading the stream, only the engines and the backup.
void rts_cos_fabric_ifstate_attach(struct cos_fab_table_t *t);
void rts_cos_fabric_ifstate_change(struct cos_fab_table_t *t);
void rts_cos_fabric_ifstate_detach(struct cos_fab_table_t *t);
void rts_cos_global_ifstate_attach(struct cos_global_cont *c);
void rts_cos_global_ifstate_change(struct cos_global_cont *c);
void rts_cos_global_ifstate_detach(struct cos_global_cont *c);
uint32_t rts_cos_fabricdelmlen(void);
uint32_t rts_cos_fabricdelmput(uint8_t *msg);
uint32_t rts_cos_globaldelmlen(void);
uint32_t rts_cos_globaldelmput(uint8_t *msg);

// Classifier, rewrite and fragmentation-map tables, and their bindings to
// units (found by the unit's index and the binding's type and protocol).
void rts_cos_class_table_ifstate_attach(struct cos_class_table_t *t);
void rts_cos_class_table_ifstate_change(struct cos_class_table_t *t);
void rts_cos_class_table_ifstate_detach(struct cos_class_table_t *t);
void rts_cos_rewrt_table_ifstate_attach(struct cos_rewrt_table_t *t);
void rts_cos_rewrt_table_ifstate_change(struct cos_rewrt_table_t *t);
void rts_cos_rewrt_table_ifstate_detach(struct cos_rewrt_table_t *t);
void rts_cos_fragmap_table_ifstate_attach(struct cos_fragmap_table_t *t);
void rts_cos_fragmap_table_ifstate_change(struct cos_fragmap_table_t *t);
void rts_cos_fragmap_table_ifstate_detach(struct cos_fragmap_table_t *t);
void rts_cos_class_iflmap_ifstate_attach(const struct ifl_t *ifl, uint16_t id, uint16_t class_type);
void rts_cos_class_iflmap_ifstate_change(const struct ifl_t *ifl, uint16_t id, uint16_t class_type);
void rts_cos_class_iflmap_ifstate_detach(const struct ifl_t *ifl, uint16_t class_type);
void rts_cos_rewrt_iflmap_ifstate_attach(const struct ifl_t *ifl, uint16_t id, uint16_t rewrite_type, uint16_t proto);
void rts_cos_rewrt_iflmap_ifstate_change(const struct ifl_t *ifl, uint16_t id, uint16_t rewrite_type, uint16_t proto);
void rts_cos_rewrt_iflmap_ifstate_detach(const struct ifl_t *ifl, uint16_t rewrite_type, uint16_t proto);
void rts_cos_fragmap_iflmap_ifstate_attach(const struct ifl_t *ifl, uint16_t id);
void rts_cos_fragmap_iflmap_ifstate_change(const struct ifl_t *ifl, uint16_t id);
void rts_cos_fragmap_iflmap_ifstate_detach(const struct ifl_t *ifl);

// Their deletes, made from the record alone.
uint32_t rts_cos_class_tabledelmlen(void);
uint32_t rts_cos_class_tabledelmput(struct rts_ifstate_ident *ident, uint8_t *msg);
uint32_t rts_cos_class_iflmapdelmlen(struct rts_ifstate_ident *ident);
uint32_t rts_cos_class_iflmapdelmput(struct rts_ifstate_ident *ident, uint8_t *msg);
uint32_t rts_cos_rewrt_tabledelmlen(void);
uint32_t rts_cos_rewrt_tabledelmput(struct rts_ifstate_ident *ident, uint8_t *msg);
uint32_t rts_cos_rewrt_iflmapdelmlen(void);
uint32_t rts_cos_rewrt_iflmapdelmput(struct rts_ifstate_ident *ident, uint8_t *msg);
uint32_t rts_cos_fragmap_tabledelmlen(void);
uint32_t rts_cos_fragmap_tabledelmput(struct rts_ifstate_ident *ident, uint8_t *msg);
uint32_t rts_cos_fragmap_iflmapdelmlen(void);
uint32_t rts_cos_fragmap_iflmapdelmput(struct rts_ifstate_ident *ident, uint8_t *msg);

// The plain message a table or binding record stands for under op (3: its
// delete): its length, 0 when an add or change finds the table gone; the
// builder writes that many bytes.
uint32_t rts_cos_map_ifstate_mlen(struct rts_ifstate_ident *ident, int op);
uint32_t rts_cos_map_ifstate_mput(struct rts_ifstate_ident *ident, int op, uint8_t *msg);
// What the engines' relay reads of a record: a binding's unit, table id,
// type and protocol and, once deleted, its saved device; a table's or a
// drop profile's id, type and live entry count; the fabric's count.
struct rts_cos_ifstate_fields {
	uint32_t ifl_index;
	uint16_t id, type, proto, count;
	uint16_t ifd_index;
	uint8_t fpc, pic;
};
struct rts_cos_ifstate_fields rts_cos_ifstate_fields(struct rts_ifstate_ident *ident);
// A binding record's unit; 0 for a table's.
uint32_t rts_cos_map_ifstate_ifl(struct rts_ifstate_ident *ident);

#endif
