#ifndef _NETPFE_IF_PFE_MEDIA_H_
#define _NETPFE_IF_PFE_MEDIA_H_

// Media plug-ins of a forwarding-engine device: separately loaded modules
// (framing, optics, alarm or protection handlers) that register a table
// of operations by media id and keep a context per device. A device's
// media list hangs on its forwarding-engine record; the operations below
// walk it in the order the media were added. The kernel registers none.
//
// Locks: none of its own; registration runs at module load, list use in
// the callers' serialised interface paths.
#include "sys/sys/types.h"

struct ifd_t;
struct pfe_peer_t;

inline constexpr uint32_t IF_PFE_MEDIA_MAX = 13;   // media ids 0 to 12

// A media's operations; any slot may be empty.
struct if_pfe_media_ops {
	void *(*alloc)(void *arg);
	void (*free_ctx)(void *ctx);                 // empty: the layer frees the context
	int (*opt_supported)(void *ctx, uint16_t opt);
	int (*config_tlv)(uint32_t type, const void *tlv, void *ctx, void *arg1, void *arg2);
	int (*get_opt_value)(void *ctx, uint16_t opt, void *arg, uint32_t *out);
	int (*set_opt_value)(void *ctx, uint16_t opt, void *arg1, void *arg2);
	int (*send_tlv)(void *arg, void *ctx, void *arg2, uint32_t value, uint32_t flags);
	int (*pass_thru)(void *ctx, void *node, struct pfe_peer_t *peer, uint32_t value, uint32_t flags);
	int (*request_info)(struct ifd_t *ifd, void *ctx, void *request, void *entry);
	int (*alarm)(struct ifd_t *ifd, void *ctx, const uint8_t *body, int asserted, int32_t value);
	int (*accepts)(void *ctx, uint16_t code);
	int (*handle_ipc)(struct ifd_t *ifd, void *ctx, const uint8_t *msg, void *arg);
	uint32_t (*tlv_len)(void *ctx, uint32_t arg1, uint32_t arg2, void *entry);
	void (*put_tlv)(void *ctx, void *arg, uint8_t *out, uint32_t *written);
	void (*clear_stats)(void *ctx);
	int (*force_down)(void *arg1, void *ctx, void *arg2, void *arg3);
	int (*get_opt_ptr)(void *ctx, uint16_t opt, void *arg, void **out);
};

struct if_pfe_media_entry {
	uint32_t media;
	void *ctx;
};
struct if_pfe_media_list {
	struct if_pfe_media_entry entry[IF_PFE_MEDIA_MAX];
	uint8_t count;
	// A port a network processor bundles: the media that bundles it
	// writes its two words (none of this board's media does).
	uint32_t np_bundle[2];
};

// A media's value (alarms), or value and flags (TLV sends, pass-through).
struct if_pfe_media_param {
	uint32_t media;
	uint32_t value;
	uint32_t flags;
};

// 0, EEXIST for a taken id (the first table stays), EINVAL past the ids.
int if_pfe_media_register(uint32_t media, const struct if_pfe_media_ops *ops);
// A list of one entry per id, in order; null when a media is missing or
// cannot make its context (nothing is left behind).
struct if_pfe_media_list *if_pfe_media_alloc(const uint32_t *ids, uint32_t count, void *arg);
// The same from a mask: bit i is media i, ascending; bits 13 and up ignored.
struct if_pfe_media_list *if_pfe_media_alloc_from_mstr(uint32_t mask, void *arg);
// Appends entries: 0, or ENOMEM with the list as it was.
int if_pfe_media_add(struct if_pfe_media_list *list, const uint32_t *ids, uint32_t count, void *arg);
int if_pfe_media_add_from_mstr(struct if_pfe_media_list *list, uint32_t mask, void *arg);
void if_pfe_media_free(struct if_pfe_media_list *list);
int if_pfe_media_svcs_avail(const struct if_pfe_media_list *list, uint32_t media);

uint32_t if_pfe_media_get_tlv_len(const struct if_pfe_media_list *list, uint32_t arg1, uint32_t arg2);
uint32_t if_pfe_media_get_stat_tlv_buf_len(const struct if_pfe_media_list *list);
uint32_t if_pfe_media_put_tlv(const struct if_pfe_media_list *list, void *arg, uint8_t *out);
// The first media that answers for the TLV type takes it; ENOENT else.
int if_pfe_media_config_tlv(uint32_t type, const void *tlv, const struct if_pfe_media_list *list, void *arg1,
    void *arg2);
// 0 without a list, ENOENT when no media answers.
int if_pfe_media_get_config_opt_value(const struct if_pfe_media_list *list, uint16_t opt, void *arg, uint32_t *out);
int if_pfe_media_get_config_opt_ptr(const struct if_pfe_media_list *list, uint16_t opt, void *arg, void **out);
int if_pfe_media_set_config_opt_value(const struct if_pfe_media_list *list, uint16_t opt, void *arg1, void *arg2);
int if_pfe_media_request_media_info(struct ifd_t *ifd, const struct if_pfe_media_list *list, void *request);
int if_pfe_media_request_specific_media_info(struct ifd_t *ifd, const struct if_pfe_media_list *list,
    uint32_t media, void *request);
int if_pfe_media_send_tlv_all_media(void *arg, const struct if_pfe_media_list *list, void *arg2,
    const struct if_pfe_media_param *params, uint32_t count);
int if_pfe_media_send_tlv_one_media(void *arg, const struct if_pfe_media_list *list, void *arg2, uint32_t media,
    uint32_t value, uint32_t flags);
void if_pfe_media_clear_stats(const struct if_pfe_media_list *list);
int if_pfe_media_force_media_down(void *arg1, const struct if_pfe_media_list *list, uint32_t media, void *arg2,
    void *arg3);
// An IF-management message (its 8-byte header in host order): alarms
// (16, 17) to every media, anything else to the first that accepts it;
// ENOENT when none does.
int if_pfe_media_handle_ifd_ipcs(struct ifd_t *ifd, const struct if_pfe_media_list *list, const uint8_t *msg,
    void *arg, const struct if_pfe_media_param *params, uint32_t count);

// Brings a peer up to date on the device's queued ioctls (input-interface
// sub-records): the first send error, else 0.
int if_pfe_media_send_input_if_ifss(struct ifd_t *ifd, struct pfe_peer_t *peer);
// What a walk of the device's media pass-through records hands each one.
struct if_pfe_media_pass_thru_args {
	const struct if_pfe_media_list *list;
	struct pfe_peer_t *peer;
	const struct if_pfe_media_param *params;
	uint32_t count;
};
struct if_pfe_pass_thru;
// One media pass-through record: the first media that accepts its subtype
// and has a pass-through slot sends it (with its media's value and flags);
// its result, or ENOENT when no media takes the record.
int if_msg_send_media_pass_thru(const struct if_pfe_media_pass_thru_args *args, const struct if_pfe_pass_thru *node);
// Every media pass-through record the device keeps, in the order they were
// raised, to the peer: the first non-zero result, else 0.
int if_pfe_media_send_ifss_pass_thru(struct ifd_t *ifd, const struct if_pfe_media_list *list,
    struct pfe_peer_t *peer, const struct if_pfe_media_param *params, uint32_t count);

// A counters record's LSI statistics block (zeroed, of the given type):
// 0 also when the record has one or there is no record, or ENOMEM. The
// free clears the record's pointer.
struct if_pfe_peer_counters;
struct malloc_type;
int if_pfe_counters_lsi_stats_alloc(struct if_pfe_peer_counters *rec, struct malloc_type *type);
void if_pfe_counters_lsi_stats_free(struct if_pfe_peer_counters *rec, struct malloc_type *type);

#endif
