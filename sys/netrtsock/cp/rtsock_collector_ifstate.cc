// Ifstate type 33: every flow-collector configuration record in the chain,
// one type for five kinds (see rtsock_collector.h).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/netrtsock/cp/rtsock_collector.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct rts_ifstate *(*rts_cp_marker_parent_hook)(struct rts_ifstate_client *client);

namespace {

struct rts_cp_cfg_ifstate {
	struct rts_ifstate ifs;
	uint32_t kind;
	struct cp_cfg_del_info *del;
};

rts_cp_cfg_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_cp_cfg_ifstate *>(ifs); }
rts_cp_cfg_ifstate *rec_of_ident(struct rts_ifstate_ident *ident)
{
	return rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

void put_name(char *dst, const char *src, size_t size)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	memset(dst + n, 0, size - n);
}

// The live object of a record: the owner's ifstate field sits in it.
template <typename T> T *owner(struct rts_ifstate **field)
{
	return field != nullptr && *field != nullptr
	    ? reinterpret_cast<T *>(reinterpret_cast<char *>(field) - offsetof(T, ifstate))
	    : nullptr;
}

void *object_of(uint32_t kind, struct rts_ifstate **field)
{
	switch (kind) {
	case CP_KIND_PARAMS: return owner<struct cp_params>(field);
	case CP_KIND_MARKER: return owner<struct cmt_marker>(field);
	case CP_KIND_FSPEC: return owner<struct fspec_params>(field);
	case CP_KIND_IFSMAP: return owner<struct ifsmap_table>(field);
	case CP_KIND_ICPMAP: return owner<struct icpmap_table>(field);
	default: return nullptr;
	}
}

void *live(struct rts_ifstate *ifs)
{
	rts_cp_cfg_ifstate *r = rec_of(ifs);
	if (r->del != nullptr)
		return nullptr;
	return object_of(r->kind, ifs->rts_ifs_ptr.get());
}

void attach(struct rts_ifstate **field, uint32_t kind)
{
	if (rts_ifstate_type_methods(IFS_TYPE_CP_CFG) == nullptr)
		return;
	auto *r = static_cast<rts_cp_cfg_ifstate *>(malloc(sizeof(rts_cp_cfg_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (r == nullptr)
		return;
	r->kind = kind;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_CP_CFG, field, &ident, 0, 0) != 0) {
		free(r, M_IFSTATE);
		*field = nullptr;
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_cp_cfg_ifstate_attach");
		return;
	}
	stamp_sender(ident);
}

void change(struct rts_ifstate *ifs)
{
	if (ifs == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, 0);
	stamp_sender(ident != nullptr ? ident : &ifs->rts_ifs_ident);
}

// The delete record filled by fill, then the deletion for every client.
template <typename Fill> void detach(struct rts_ifstate **field, Fill fill)
{
	if (*field == nullptr)
		return;
	rts_cp_cfg_ifstate *r = rec_of(*field);
	auto *d = static_cast<struct cp_cfg_del_info *>(malloc(sizeof(struct cp_cfg_del_info), M_IFSTATE, M_WAITOK | M_ZERO));
	if (d == nullptr)
		return;
	stamp_sender(&r->ifs.rts_ifs_ident);
	fill(d);
	r->del = d;
	rts_ifstate_selective_del(&r->ifs, ifstate_all_clients_mask, 1);
	*field = nullptr;
}

int deliver(uint8_t *b, uint32_t len, struct rts_ifstate *ifs, routecb_t *rtcb)
{
	struct mbuf *m = rts_getbuf((int)len, nullptr, 0);
	if (m == nullptr) {
		free(b, M_COLLECTOR);
		return ENOBUFS;
	}
	m_copyback(m, 0, (int)len, b);
	free(b, M_COLLECTOR);
	int error = rts_inputifstate(m, ifs, rtcb);
	if (error != 0)
		m_freem(m);
	return error;
}

void del_header(uint8_t *b, uint8_t version, uint8_t type, uint32_t len)
{
	rts_plain::sm_header(b, 0, version, type, RTM_DELETE, 0, len, 0, RTS_HDRLEN);
	le16enc(b + RTS_SM_HDRLEN_OFF, (uint16_t)len);
}

// The deletion message from the delete record: 0 with it, 22 for a marker.
int delete_msg(const rts_cp_cfg_ifstate *r, uint8_t **out, uint32_t *len_out)
{
	const struct cp_cfg_del_info *d = r->del;
	uint32_t len;
	switch (r->kind) {
	case CP_KIND_PARAMS: len = RTS_CP_PARAMS_LEN; break;
	case CP_KIND_FSPEC: len = RTS_CP_FSPEC_LEN; break;
	case CP_KIND_IFSMAP: len = RTS_CP_IFSMAP_LEN; break;
	case CP_KIND_ICPMAP: len = RTS_CP_ICPMAP_LEN; break;
	default: return EINVAL;
	}
	auto *b = static_cast<uint8_t *>(malloc(len, M_COLLECTOR, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return ENOBUFS;
	switch (r->kind) {
	case CP_KIND_PARAMS:
		del_header(b, RTS_CP_PARAMS_VERSION, RTS_TYPE_CP_PARAMS, len);
		break;
	case CP_KIND_FSPEC:
		del_header(b, RTS_CP_VERSION, RTS_TYPE_CP_FSPEC, len);
		break;
	case CP_KIND_IFSMAP: {
		cp_ifsmap_msg msg = {};
		del_header(msg.hdr, RTS_CP_VERSION, RTS_TYPE_CP_IFSMAP, len);
		put_name(msg.cp_name, d->cp_name, CP_NAME_LEN);
		put_name(msg.iif_name, d->iif_name, CP_NAME_LEN);
		put_name(msg.fspec_name, d->fspec_name, CP_TEXT_LEN);
		memcpy(b, &msg, sizeof(msg));
		break;
	}
	case CP_KIND_ICPMAP: {
		cp_icpmap_msg msg = {};
		del_header(msg.hdr, RTS_CP_VERSION, RTS_TYPE_CP_ICPMAP, len);
		put_name(msg.mo_name, d->name0, CP_NAME_LEN);
		memcpy(b, &msg, sizeof(msg));
		break;
	}
	}
	*out = b;
	*len_out = len;
	return 0;
}

int rts_cp_cfg_ifstate_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner_p,
    struct rts_ifstate **field)
{
	if (owner_p == nullptr || *owner_p == nullptr || (*owner_p)->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON)
		return IFS_ASYNC_NOTHING;
	routecb_t *rtcb = rts_client_rtcb(owner_p);
	rts_cp_cfg_ifstate *r = rec_of_ident(ident);
	uint8_t *b = nullptr;
	uint32_t len = 0, put = 0;
	if (op == RTM_DELETE) {
		if (r->del == nullptr)
			return EINVAL;
		// A marker's delete has no message; an error here would hold the
		// reader on this record for good.
		if (r->kind == CP_KIND_MARKER)
			return IFS_ASYNC_NOTHING;
		if (int error = delete_msg(r, &b, &len))
			return error;
		return deliver(b, len, &r->ifs, rtcb);
	}
	void *obj = r->del == nullptr ? object_of(r->kind, field) : nullptr;
	if (obj == nullptr)
		return EINVAL;
	switch (r->kind) {
	case CP_KIND_PARAMS:
	case CP_KIND_MARKER: len = rts_cp_paramsmlen(); break;
	case CP_KIND_FSPEC: len = rts_cp_fspecmlen(static_cast<struct fspec_params *>(obj)); break;
	case CP_KIND_IFSMAP: len = rts_iif_fspec_mapmlen(); break;
	case CP_KIND_ICPMAP: len = rts_iif_cp_mapmlen(static_cast<struct icpmap_table *>(obj)->num_entries); break;
	default: return EINVAL;
	}
	// A reader takes plain messages only: a longer record is passed over.
	if (len > RTS_MAX_PLAIN_LEN && !rts_msg_supports_input_noncontig(RTS_TYPE_CP_FSPEC)) {
		log(LOG_ERR, "%s: record of %u bytes is longer than a message\n", "rts_cp_cfg_ifstate_asyncmsg",
		    (unsigned)len);
		return 0;
	}
	if ((b = static_cast<uint8_t *>(malloc(len, M_COLLECTOR, M_NOWAIT | M_ZERO))) == nullptr)
		return ENOBUFS;
	switch (r->kind) {
	case CP_KIND_PARAMS: put = rts_cp_paramsmput(op, 0, obj, CP_PUT_PARAMS, b); break;
	case CP_KIND_MARKER: put = rts_cp_paramsmput(op, 0, obj, CP_PUT_MARKER, b); break;
	case CP_KIND_FSPEC: put = rts_cp_fspecmput(op, 0, static_cast<struct fspec_params *>(obj), b); break;
	case CP_KIND_IFSMAP: put = rts_iif_fspec_mapmput(op, 0, static_cast<struct ifsmap_table *>(obj), b); break;
	case CP_KIND_ICPMAP: put = rts_iif_cp_mapmput(op, 0, static_cast<struct icpmap_table *>(obj), b); break;
	}
	if (put != len)
		panic("%s: length mismatch len=%d:put=%d", "rts_cp_cfg_ifstate_asyncmsg", (int)len, (int)put);
	return deliver(b, len, &r->ifs, rtcb);
}

struct rts_ifstate *rts_cp_cfg_ifstate_depend(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	if (field == nullptr || *field == nullptr || rec_of(*field)->kind != CP_KIND_MARKER)
		return nullptr;
	return rts_cp_marker_parent_hook != nullptr ? rts_cp_marker_parent_hook(client) : nullptr;
}

void rts_cp_cfg_ifstate_free(struct rts_ifstate *ifs)
{
	rts_cp_cfg_ifstate *r = rec_of(ifs);
	free(r->del, M_IFSTATE);
	free(r, M_IFSTATE);
}

int rts_cp_cfg_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return (int)sizeof(cp_cfg_info);
	cp_cfg_info o = {};
	rts_cp_cfg_ifstate *r = rec_of_ident(ident);
	const struct cp_cfg_del_info *d = r->del;
	void *obj = d == nullptr ? object_of(r->kind, field) : nullptr;
	if (r->kind == CP_KIND_ICPMAP) {
		if (d != nullptr)
			put_name(o.mo_name, d->name0, CP_NAME_LEN);
		else if (obj != nullptr)
			put_name(o.mo_name, static_cast<struct icpmap_table *>(obj)->mo_name, CP_NAME_LEN);
	} else if (r->kind == CP_KIND_IFSMAP) {
		const auto *t = static_cast<struct ifsmap_table *>(obj);
		const char *cp = d != nullptr ? d->cp_name : t != nullptr ? t->cp_name : "";
		const char *iif = d != nullptr ? d->iif_name : t != nullptr ? t->iif_name : "";
		const char *fs = d != nullptr ? d->fspec_name : t != nullptr ? t->fspec_name : "";
		put_name(o.cp_name, cp, CP_NAME_LEN);
		put_name(o.iif_name, iif, CP_NAME_LEN);
		put_name(o.fspec_name, fs, CP_TEXT_LEN);
	}
	memcpy(buffer, &o, sizeof(o));
	return (int)sizeof(o);
}

void rts_cp_cfg_ifstate_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	rts_cp_cfg_ifstate *r = rec_of(ifs);
	void *obj = live(ifs);
	const struct cp_cfg_del_info *d = r->del;
	switch (r->kind) {
	case CP_KIND_PARAMS:
		snprintf(buf, (size_t)len, "%s CP_CFG(params): iftype (%s) ", tag, "params");
		break;
	case CP_KIND_FSPEC: {
		const auto *f = static_cast<struct fspec_params *>(obj);
		snprintf(buf, (size_t)len, "%s CP_CFG(fspec): iftype (%s) num_entries (%d)\n", tag, "fspec",
		    f != nullptr ? (int)f->num_entries : 0);
		break;
	}
	case CP_KIND_IFSMAP: {
		const auto *t = static_cast<struct ifsmap_table *>(obj);
		const char *cp = t != nullptr ? t->cp_name : d != nullptr ? d->cp_name : "";
		const char *iif = t != nullptr ? t->iif_name : d != nullptr ? d->iif_name : "";
		const char *fs = t != nullptr ? t->fspec_name : d != nullptr ? d->fspec_name : "";
		snprintf(buf, (size_t)len, "%s CP_CFG(params): iftype (%s) cp_name (%s) iif_name (%s) fspec_name(%s)\n",
		    tag, "iif_fspec_map", cp, iif, fs);
		break;
	}
	case CP_KIND_ICPMAP: {
		const auto *t = static_cast<struct icpmap_table *>(obj);
		const char *mo = t != nullptr ? t->mo_name : d != nullptr ? d->name0 : "";
		snprintf(buf, (size_t)len, "%s CP_CFG(params): iftype (%s) mo_name (%s) num_entries(%d)\n", tag,
		    "iif_cp_map", mo, t != nullptr ? (int)t->num_entries : 0);
		break;
	}
	default:
		if (len > 0)
			buf[0] = '\0';
		break;
	}
}

const struct rts_ifstate_methods rts_cp_config_methods = { rts_cp_cfg_ifstate_asyncmsg, rts_cp_cfg_ifstate_depend,
	nullptr, rts_cp_cfg_ifstate_free, rts_cp_cfg_ifstate_info, nullptr, nullptr, rts_cp_cfg_ifstate_log, nullptr };

void rts_cp_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_CP_CFG, &rts_cp_config_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_collector_ifstate",
		    __LINE__);
}

} // namespace

SYSINIT(rts_cp_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_cp_ifstate_init, nullptr);

void rts_cp_params_ifstate_attach(void *record, int kind)
{
	if (kind == CP_PUT_MARKER)
		attach(&static_cast<struct cmt_marker *>(record)->ifstate, CP_KIND_MARKER);
	else
		attach(&static_cast<struct cp_params *>(record)->ifstate, CP_KIND_PARAMS);
}

void rts_cp_params_ifstate_change(void *record, int kind)
{
	if (kind == CP_PUT_PARAMS)
		change(static_cast<struct cp_params *>(record)->ifstate);
}

void rts_cp_params_ifstate_detach(void *record, int kind)
{
	if (kind == CP_PUT_MARKER) {
		auto *mk = static_cast<struct cmt_marker *>(record);
		detach(&mk->ifstate, [&](struct cp_cfg_del_info *d) {
			d->slot = mk->marker;
			d->marker_flag = 1;
		});
	} else {
		auto *p = static_cast<struct cp_params *>(record);
		detach(&p->ifstate, [&](struct cp_cfg_del_info *d) { d->slot = p->slot; });
	}
}

void rts_cp_fspec_ifstate_attach(struct fspec_params *slot) { attach(&slot->ifstate, CP_KIND_FSPEC); }
void rts_cp_fspec_ifstate_change(struct fspec_params *slot) { change(slot->ifstate); }
void rts_cp_fspec_ifstate_detach(struct fspec_params *slot)
{
	detach(&slot->ifstate, [&](struct cp_cfg_del_info *d) { d->slot = slot->slot; });
}

void rts_iif_fspec_map_ifstate_attach(struct ifsmap_table *t) { attach(&t->ifstate, CP_KIND_IFSMAP); }
void rts_iif_fspec_map_ifstate_change(struct ifsmap_table *t) { change(t->ifstate); }
void rts_iif_fspec_map_ifstate_detach(struct ifsmap_table *t)
{
	detach(&t->ifstate, [&](struct cp_cfg_del_info *d) {
		d->pic = t->pic;
		d->fpc = t->fpc;
		d->value = t->value;
		put_name(d->name0, t->cp_name, CP_NAME_LEN);
		put_name(d->cp_name, t->cp_name, CP_NAME_LEN);
		put_name(d->iif_name, t->iif_name, CP_NAME_LEN);
		put_name(d->fspec_name, t->fspec_name, CP_TEXT_LEN);
	});
}

void rts_iif_cp_map_ifstate_attach(struct icpmap_table *t) { attach(&t->ifstate, CP_KIND_ICPMAP); }
void rts_iif_cp_map_ifstate_change(struct icpmap_table *t) { change(t->ifstate); }
void rts_iif_cp_map_ifstate_detach(struct icpmap_table *t)
{
	detach(&t->ifstate, [&](struct cp_cfg_del_info *d) {
		d->pic = t->pic;
		d->fpc = t->fpc;
		put_name(d->name0, t->mo_name, CP_NAME_LEN);
		char dev[CP_NAME_LEN];
		put_name(dev, t->mo_name, sizeof(dev));
		if (char *dot = strchr(dev, '.'))
			*dot = '\0';
		if (struct ifd_t *ifd = ifd_find(dev, (uint32_t)strlen(dev)))
			d->ifd_index = ifd->ifd_index & 0xffff;
	});
}

uint32_t rts_cp_cfg_ifstate_kind(struct rts_ifstate *ifs) { return rec_of(ifs)->kind; }
void *rts_cp_cfg_ifstate_object(struct rts_ifstate *ifs) { return live(ifs); }
const struct cp_cfg_del_info *rts_cp_cfg_ifstate_del_info(struct rts_ifstate *ifs) { return rec_of(ifs)->del; }
