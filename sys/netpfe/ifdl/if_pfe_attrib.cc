// The attribute store of interface cards and ports (reference-counted
// opaque values keyed by {object id, kind, third word}) and the registry
// through which media modules publish their driver interfaces.
//
// Locks: Giant guards the store and the registry.
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "platform/ztseries/sys/platform_props.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int attrib_store_dbg;

namespace {

struct attrib_node {
	struct patnode node;
	uint8_t key[ATTRIB_KEY_LEN];       // big-endian words, so the tree orders by object
	uint32_t len;
	uint8_t *value;                    // M_DEVBUF
	uint16_t refs;
};

PATNODE_TO_STRUCT(attrib_of, struct attrib_node, node)

struct patroot attrib_datastore;       // Giant
bool attrib_ready;

void key_bytes(const struct attrib_key *k, uint8_t *out)
{
	be32enc(out, k->space);
	be32enc(out + 4, k->object);
	be32enc(out + 8, k->kind);
}

struct attrib_node *attrib_find(const struct attrib_key *k)
{
	if (!attrib_ready)
		return nullptr;
	uint8_t kb[ATTRIB_KEY_LEN];
	key_bytes(k, kb);
	struct patnode *n = patricia_get(&attrib_datastore, ATTRIB_KEY_LEN, kb);
	return n != nullptr ? attrib_of(n) : nullptr;
}

} // namespace

void attrib_store_init(void)
{
	if (attrib_ready)
		return;
	patricia_root_init(&attrib_datastore, false, ATTRIB_KEY_LEN, 0);
	attrib_ready = true;
}

const char *attrib_get_key_str(const struct attrib_key *k)
{
	static char buf[64];
	snprintf(buf, sizeof(buf), "%d|0x%x|%d", (int)k->space, k->object, (int)k->kind);
	return buf;
}

int attrib_store(const struct attrib_key *k, const struct attrib_value *v)
{
	if (k == nullptr || v == nullptr || (v->len != 0 && v->bytes == nullptr))
		return EINVAL;
	attrib_store_init();
	if (struct attrib_node *n = attrib_find(k)) {
		if (attrib_store_dbg)
			log(LOG_DEBUG, "%s: attrib (%s) found, incrementing ref\n", __func__, attrib_get_key_str(k));
		if (n->refs == UINT16_MAX)
			return EINVAL;
		n->refs++;
		return 0;
	}
	auto *n = static_cast<struct attrib_node *>(malloc(sizeof(struct attrib_node), M_DEVBUF, M_NOWAIT | M_ZERO));
	uint8_t *copy = v->len != 0 ? static_cast<uint8_t *>(malloc(v->len, M_DEVBUF, M_NOWAIT)) : nullptr;
	if (n == nullptr || (v->len != 0 && copy == nullptr)) {
		log(LOG_WARNING, "%s: unable to alloc memory for attrib (%s)\n", __func__, attrib_get_key_str(k));
		free(n, M_DEVBUF);
		free(copy, M_DEVBUF);
		return ENOMEM;
	}
	key_bytes(k, n->key);
	patricia_node_init_length(&n->node, ATTRIB_KEY_LEN);
	if (copy != nullptr)
		bcopy(v->bytes, copy, v->len);
	n->len = v->len;
	n->value = copy;
	n->refs = 1;
	if (!patricia_add(&attrib_datastore, &n->node)) {
		free(copy, M_DEVBUF);
		free(n, M_DEVBUF);
		return EINVAL;
	}
	return 0;
}

int attrib_get(const struct attrib_key *k, struct attrib_value *out)
{
	struct attrib_node *n = k != nullptr ? attrib_find(k) : nullptr;
	if (n == nullptr)
		return ENOENT;
	if (out != nullptr) {
		out->len = (uint16_t)n->len;
		out->bytes = n->value;
	}
	return 0;
}

int attrib_delete(const struct attrib_key *k)
{
	struct attrib_node *n = k != nullptr ? attrib_find(k) : nullptr;
	if (n == nullptr)
		return ENOENT;
	if (--n->refs != 0) {
		if (attrib_store_dbg)
			log(LOG_DEBUG, "%s: attrib (%s) non-zero ref, keeping node\n", __func__, attrib_get_key_str(k));
		return 0;
	}
	if (attrib_store_dbg)
		log(LOG_DEBUG, "%s: attrib (%s) ref is 0, freeing node\n", __func__, attrib_get_key_str(k));
	patricia_delete(&attrib_datastore, &n->node);
	free(n->value, M_DEVBUF);
	free(n, M_DEVBUF);
	return 0;
}

// ---- PIC-type and port-type attributes

namespace {

struct attrib_key pic_key(uint32_t pic_type, uint32_t kind) { return { ATTRIB_SPACE_PIC, pic_type, kind & 0xffff }; }

struct attrib_key port_key(uint32_t pic_type, uint16_t port_type, uint32_t kind)
{
	return { ATTRIB_SPACE_PORT, pic_type << 16 | port_type, kind & 0xffff };
}

int attrib_put(const struct attrib_key &k, uint16_t len, const void *data)
{
	struct attrib_value v = { len, static_cast<const uint8_t *>(data) };
	return attrib_store(&k, &v);
}

// Word n of a stored value; 0 when the value is missing or shorter.
uint32_t word_of(const struct attrib_key &k, uint32_t n)
{
	struct attrib_value v = {};
	if (attrib_get(&k, &v) != 0 || v.bytes == nullptr || v.len < (n + 1) * 4)
		return 0;
	uint32_t w;
	memcpy(&w, v.bytes + n * 4, sizeof(w));
	return w;
}

uint32_t slot_type(uint16_t fpc, uint16_t pic_slot) { return pic_pfe_get_id(fpc, pic_slot); }

} // namespace

int attrib_pic_store(uint32_t pic_type, uint32_t kind, uint16_t len, const void *data)
{
	return attrib_put(pic_key(pic_type, kind), len, data);
}

int attrib_pic_delete(uint32_t pic_type, uint32_t kind)
{
	struct attrib_key k = pic_key(pic_type, kind);
	return attrib_delete(&k);
}

int attrib_port_store(uint32_t pic_type, uint16_t port_type, uint32_t kind, uint16_t len, const void *data)
{
	return attrib_put(port_key(pic_type, port_type, kind), len, data);
}

int attrib_port_delete(uint32_t pic_type, uint16_t port_type, uint32_t kind)
{
	struct attrib_key k = port_key(pic_type, port_type, kind);
	return attrib_delete(&k);
}

int attrib_pic_get(uint32_t pic_type, uint32_t kind, struct attrib_value *out)
{
	struct attrib_key k = pic_key(pic_type, kind);
	return attrib_get(&k, out);
}

int attrib_port_get(uint32_t pic_type, uint16_t port_type, uint32_t kind, struct attrib_value *out)
{
	struct attrib_key k = port_key(pic_type, port_type, kind);
	return attrib_get(&k, out);
}

uint32_t attrib_pic_get_generic_flags(uint16_t fpc, uint16_t pic_slot)
{
	return word_of(pic_key(slot_type(fpc, pic_slot), ATTRIB_PIC_GENERIC), 0);
}

int attrib_pic_present(uint32_t pic_type) { return attrib_pic_get(pic_type, ATTRIB_PIC_GENERIC, nullptr) == 0; }

int attrib_pic_is_pfe_based(const struct pic *p)
{
	struct attrib_value v = {};
	// Only the 4-byte form of the generic flags carries this bit.
	if (attrib_pic_get(p != nullptr ? p->pic_type_id : 0, ATTRIB_PIC_GENERIC, &v) != 0 || v.len != 4 ||
	    v.bytes == nullptr)
		return 0;
	uint32_t w;
	memcpy(&w, v.bytes, sizeof(w));
	return (w & ATTRIB_PIC_GENERIC_PFE_BASED) != 0;
}

uint32_t attrib_pic_get_fr_flags(uint16_t fpc, uint16_t pic_slot)
{
	return word_of(pic_key(slot_type(fpc, pic_slot), ATTRIB_PIC_FR), 0);
}

int is_pic_inserts_src_mac(const struct ifd_t *ifd)
{
	return (word_of(pic_key(ifd_pic_type(ifd), ATTRIB_PIC_ETHER_GENERIC), 0) &
	           ATTRIB_PIC_ETHER_INSERTS_SRC_MAC) != 0;
}

int attrib_pic_get_pppoe_flags(uint16_t fpc, uint16_t pic_slot, uint32_t *flags)
{
	uint32_t type = slot_type(fpc, pic_slot);
	struct attrib_value v = {};
	if (attrib_pic_get(type, ATTRIB_PIC_PPPOE, &v) != 0 || v.bytes == nullptr || v.len < 4) {
		log(LOG_ERR, "%s: Attribute not found for pic_type %d attr %p\n", "attrib_pic_get_pppoe_flags", (int)type,
		    (const void *)v.bytes);
		return 0;
	}
	if (flags != nullptr)
		memcpy(flags, v.bytes, sizeof(*flags));
	return 1;
}

int attrib_pic_needs_ppp_info(uint32_t pic_type) { return word_of(pic_key(pic_type, ATTRIB_PIC_PPP), 0) & 1; }

uint32_t attrib_pic_get_ppp_flags(uint16_t fpc, uint16_t pic_slot)
{
	return word_of(pic_key(slot_type(fpc, pic_slot), ATTRIB_PIC_PPP), 0);
}

int attrib_pic_get_otn_flags(uint16_t fpc, uint16_t pic_slot, uint32_t *flags)
{
	struct attrib_value v = {};
	if (attrib_pic_get(slot_type(fpc, pic_slot), ATTRIB_PIC_OTN, &v) != 0 || v.bytes == nullptr || v.len < 4)
		return 0;
	if (flags != nullptr)
		memcpy(flags, v.bytes, sizeof(*flags));
	return 1;
}

uint32_t attrib_port_get_generic_flags(uint32_t pic_type, uint16_t port_type)
{
	return word_of(port_key(pic_type, port_type, ATTRIB_PORT_GENERIC), 0);
}

uint32_t attrib_port_get_medias(uint32_t pic_type, uint16_t port_type)
{
	return word_of(port_key(pic_type, port_type, ATTRIB_PORT_GENERIC), 1);
}

int is_otn_supported(const struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return 0;
	uint32_t type = ifd_pic_type(ifd);
	struct attrib_value v = {};
	if (attrib_port_get(type, ifd->ifd_media.ifm_porttype, ATTRIB_PORT_ETHER_GENERIC, &v) == 0 &&
	    v.bytes != nullptr && v.len >= 1 && (v.bytes[0] & ATTRIB_PORT_ETHER_OTN))
		return 1;
	return (word_of(pic_key(type, ATTRIB_PIC_OTN), 0) & 1) != 0;
}

// ---- driver interface registry

namespace {
// Giant: set at module load, read ever after.
const void *ml_drv_apis;
const struct if_pfe_drv_apis *ether_drv_apis;
const void *dl_drv_apis;
const void *atm_drv_apis;
const struct if_pfe_sul_drv_apis *sul_drv_apis;
const void *sonet_apsg_drv_apis;
const void *controller_drv_apis;
const void *rlsq_drv_apis;
const void *rms_drv_apis;
const struct if_pfe_ams_drv_apis *ams_drv_apis;
const struct if_pfe_svcs_drv_apis *svcs_drv_apis;
const void *svcs_ml_drv_apis;
const struct pic_vector *chmic_8coc3_4coc12_pic_vectors;
const struct pic_vector *chmic_4coc3_2coc12_pic_vectors;
const struct pic_vector *chmic_1coc48_pic_vectors;
const struct pic_vector *chmic_ds3_pic_vectors;
const void *ps_drv_apis;
void *inline_lsq_pic_context;

inline constexpr uint8_t WPF_F_ML = 0x1;
inline constexpr uint8_t WPF_F_SVCS = 0x2;

bool wpf_feature(uint8_t f) { return wpf != nullptr && wpf->funcs != nullptr && (wpf->funcs->flags & f) != 0; }

template <typename T> T *keep(T *&slot, T *v, bool allowed = true)
{
	slot = allowed ? v : nullptr;
	return v;
}
} // namespace

bool if_pfe_platform_is_ml(void) { return wpf_feature(WPF_F_ML); }
bool if_pfe_platform_is_svcs(void) { return wpf_feature(WPF_F_SVCS); }

#define DRV_APIS(name, type, allowed)                                                              \
	type *if_pfe_drv_##name##_set_apis(type *apis) { return keep(name##_drv_apis, apis, allowed); } \
	type *if_pfe_drv_##name##_get_apis(void) { return name##_drv_apis; }
DRV_APIS(ml, const void, if_pfe_platform_is_ml())
DRV_APIS(ether, const struct if_pfe_drv_apis, true)
DRV_APIS(dl, const void, true)
DRV_APIS(atm, const void, true)
DRV_APIS(sul, const struct if_pfe_sul_drv_apis, true)
DRV_APIS(sonet_apsg, const void, true)
DRV_APIS(controller, const void, true)
DRV_APIS(rlsq, const void, true)
DRV_APIS(rms, const void, true)
DRV_APIS(ams, const struct if_pfe_ams_drv_apis, true)
DRV_APIS(svcs, const struct if_pfe_svcs_drv_apis, if_pfe_platform_is_svcs())
DRV_APIS(svcs_ml, const void, if_pfe_platform_is_svcs())
DRV_APIS(ps, const void, true)
#undef DRV_APIS

#define CHMIC_VECTORS(name)                                                                          \
	const struct pic_vector *if_pfe_drv_##name##_set_pic_vectors(const struct pic_vector *v)     \
	{                                                                                            \
		return keep(name##_pic_vectors, v);                                                  \
	}                                                                                            \
	const struct pic_vector *if_pfe_drv_##name##_get_pic_vectors(void) { return name##_pic_vectors; }
CHMIC_VECTORS(chmic_8coc3_4coc12)
CHMIC_VECTORS(chmic_4coc3_2coc12)
CHMIC_VECTORS(chmic_1coc48)
CHMIC_VECTORS(chmic_ds3)
#undef CHMIC_VECTORS

void *if_pfe_inline_lsq_set_pic_context(void *context)
{
	return keep(inline_lsq_pic_context, context, if_pfe_platform_is_ml());
}

void *if_pfe_inline_lsq_get_pic_context(void) { return inline_lsq_pic_context; }

void *if_pfe_get_pic_context(const struct if_pfe_pic_ctx *list, uint16_t id)
{
	for (const struct if_pfe_pic_ctx *e = list; e != nullptr && e->context != nullptr; e++)
		if (e->id == id)
			return e->context;
	return nullptr;
}

const struct if_pfe_pic_context *if_pfe_ifd_pic_context(const struct ifd_t *ifd, uint16_t pic_slot)
{
	if (ifd == nullptr)
		return nullptr;
	const struct pic *p = ifd->ifd_pic;
	if (p == nullptr)
		p = pic_find(ifd->ifd_media.ifm_fpc_slot, pic_slot);
	if (p == nullptr)
		return nullptr;
	return static_cast<const struct if_pfe_pic_context *>(
	    if_pfe_get_pic_context(static_cast<const struct if_pfe_pic_ctx *>(p->pic_ctx_list), ifd->ifd_media.ifm_porttype));
}
