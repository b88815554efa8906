#ifndef _TOOLS_RTSOCK_RTSOCK_CMD_H_
#define _TOOLS_RTSOCK_RTSOCK_CMD_H_

// Inside the tool: the command table, whose entries each object's file
// defines (its words, parser, builder and formatter), the option table
// a parser reads its keywords with, and the pieces the objects share.
#include <cstdint>
#include <string>
#include <vector>

#include "schema/dfw.h"
#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/iffnh.h"
#include "schema/ifl.h"
#include "schema/ifvc.h"
#include "schema/ifvp.h"
#include "schema/ksync.h"
#include "schema/pfe_opts.h"
#include "schema/primitives.h"
#include "schema/tagp.h"
#include "schema/rnhinfo.h"
#include "schema/rnhld.h"
#include "schema/rnhmember.h"
#include "schema/rnhmsg.h"
#include "schema/rtmsg.h"
#include "schema/rtsmsg.h"
#include "schema/sysstats.h"
#include "schema/rnhcmsg.h"
#include "schema/nhcomp.h"
#include "schema/notify.h"
#include "schema/gencfg.h"
#include "schema/ntbl.h"
#include "schema/ddos.h"
#include "schema/stp.h"
#include "schema/vlan.h"
#include "schema/mesh_group.h"
#include "schema/ifbd.h"
#include "schema/bd.h"
#include "schema/dfw.h"
#include "schema/fmgrp.h"
#include "schema/pic.h"
#include "schema/analyzer.h"
#include "schema/rtbmsg.h"
#include "schema/ifinfo.h"
#include "schema/ifopts.h"
#include "schema/info.h"
#include "schema/ether_info.h"
#include "schema/sul.h"
#include "lib/libidl/sockaddr_idl.h"
#include "sys/net/nexthop/rnh_service_info.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/netrtsock/rt/rtsock_rtsm_wire.h"
#include "sys/netrtsock/nh/rtsock_nhidx_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfeinfo_wire.h"
#include "sys/netrtsock/cfg/rtsock_dwnmap_wire.h"
#include "sys/netrtsock/rt/rtsock_rtcs_wire.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfesm_wire.h"
#include "sys/netcos/cos_wire.h"
#include "sys/sys/endian.h"
#include "tools/rtsock/rtsock_msg.h"

using namespace sysabi;

class fields;

// A plain message's fields, zero where the message is too short.
inline uint32_t get8(const uint8_t *p, size_t n, uint32_t off) { return off < n ? p[off] : 0; }
inline uint32_t get16(const uint8_t *p, size_t n, uint32_t off) { return off + 2 <= n ? le16dec(p + off) : 0; }
inline uint32_t get32(const uint8_t *p, size_t n, uint32_t off) { return off + 4 <= n ? le32dec(p + off) : 0; }
inline uint64_t get64(const uint8_t *p, size_t n, uint32_t off) { return off + 8 <= n ? le64dec(p + off) : 0; }

// The class-of-service messages shown (cos.cc).
void rts_show_cos_info(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
// The flow-aggregation messages shown (aggr.cc).
void rts_show_aggr_hist(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_aggr_inst(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_aggr_flt(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_aggr_flft(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_aggr_cfg(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_aggr_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_cos_fabric(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_cos_classifier(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_cos_global(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_cos_fragmap(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_cos_red(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_cos_rewrite(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_cos_rate(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);   // policer, shaper
void rts_show_cos_policy(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);

// One object: its command word (the name in output too), its message
// type and version, and how its request is read, built and shown. A
// type without a parser is only shown; one without a builder cannot be
// sent.
struct rts_command {
	const char *word;
	uint8_t type;
	uint8_t version;
	bool (*parse)(const std::vector<std::string> &w, rts_request &r, std::string &err);
	// The member record in the arena, its header filled in; false when
	// the arena is full.
	bool (*build)(const rts_request &r, rts_arena &a, void **member);
	// The member's own fields, between its operation and type words and
	// the header's sequence number.
	void (*format)(const void *member, const rts_hdr_rec *h, fields &f);
};

extern const rts_command rts_cmd_message, rts_cmd_route, rts_cmd_route_match, rts_cmd_device, rts_cmd_unit, rts_cmd_family,
    rts_cmd_address, rts_cmd_destination, rts_cmd_path, rts_cmd_circuit, rts_cmd_nexthop, rts_cmd_composite,
    rts_cmd_stp, rts_cmd_vlan, rts_cmd_table, rts_cmd_mesh_group, rts_cmd_bd, rts_cmd_binding, rts_cmd_fabric_group,
    rts_cmd_card, rts_cmd_analyzer, rts_cmd_notify, rts_cmd_nametable, rts_cmd_gencfg, rts_cmd_system_stats, rts_cmd_devrt, rts_cmd_ddos,
    rts_cmd_filter, rts_cmd_cos_fqstats, rts_cmd_cos_voqstats, rts_cmd_ksync, rts_cmd_sample;

const rts_command *rts_command_by_word(const std::string &w);
const rts_command *rts_command_by_type(uint32_t type);

// The object's part of a request, made afresh.
template <typename T> T &rts_object(rts_request &r, const rts_command &c)
{
	r.type = c.type;
	return r.obj.emplace<T>();
}

// Names and numbers.
struct named {
	const char *name;
	uint8_t value;
};
bool rts_lookup(const named *tab, size_t n, const std::string &w, uint8_t &v);
std::string rts_name_of(const named *tab, size_t n, uint8_t v);
template <size_t N> bool lookup(const named (&tab)[N], const std::string &w, uint8_t &v)
{
	return rts_lookup(tab, N, w, v);
}
template <size_t N> std::string name_of(const named (&tab)[N], uint8_t v) { return rts_name_of(tab, N, v); }
// A value by its name in tab, or as a number of at most 255.
bool rts_lookup_or_number(const named *tab, size_t n, const std::string &w, uint8_t &v);
template <size_t N> bool lookup_or_number(const named (&tab)[N], const std::string &w, uint8_t &v)
{
	return rts_lookup_or_number(tab, N, w, v);
}

extern const named RTS_FAMILIES[15];
extern const named RTS_NH_TYPES[25];
extern const named RTS_ALL_OPS[7];
std::string rts_op_name(uint8_t op);

bool parse_u32(const std::string &s, uint32_t max, uint32_t &v);
bool parse_u64(const std::string &s, uint64_t max, uint64_t &v);
bool parse_hex(const std::string &h, std::vector<uint8_t> &out);
bool parse_mac(const std::string &s, uint8_t out[6]);
bool parse_family(const std::string &w, uint8_t &af);
// "a,b,c" as numbers; false on a bad one or more than max of them.
bool parse_list(const std::string &s, size_t max, std::vector<uint32_t> &out);
// Exactly as many comma-separated numbers as fields, each within its
// field's maximum.
struct u32_field {
	uint32_t max;
	uint32_t *out;
};
bool parse_u32_fields(const std::string &s, std::initializer_list<u32_field> fields);
std::vector<std::string> comma_parts(const std::string &spec);
// UNIT:INDEX,... into out; false with err naming what was bad.
bool rts_parse_unit_pairs(const std::string &s, const char *what, std::vector<rts_unit_nh> &out, std::string &err);
// The network of a prefix: the bits past its length cleared.
rts_addr network_of(const rts_addr &a);
uint32_t addr_size(uint8_t af);
// A device name as the kernel takes it: at most max characters, no zero.
bool rts_device_name(const std::string &name, size_t max, std::string &err);

// The head of an interface, next-hop or route request: "WORD OP" and
// npos positional words; add-and-get and change-and-get where and_get.
bool rts_parse_head(const std::vector<std::string> &w, rts_request &r, const rts_command &c, size_t npos, bool and_get,
    std::string &err);
// The device (and unit and family, as npos says) an interface request
// names after its operation.
bool rts_parse_ifname(const std::vector<std::string> &w, size_t npos, rts_request &r, std::string &device,
    uint32_t &unit, std::string &err);
// A device name of at most 59 characters, once the options are read.
bool rts_check_device_name(const std::string &device, std::string &err);
// A gateway of the request's family (which it gives, when none is named).
bool rts_check_gateway(rts_request &r, const rts_addr &gateway, std::string &err);

// The keywords after a request's positional words. Each option names its
// argument's kind, which the table reads before the setter sees it:
//   RTS_ARG_NONE    no value;
//   RTS_ARG_NUMBER  a number of at most max;
//   RTS_ARG_TEXT    a word;
//   RTS_ARG_WORD    a word, whose absence is a bad value (given false);
//   RTS_ARG_ADDRESS an address; RTS_ARG_PREFIX an address or prefix;
//   RTS_ARG_PAIR    "N" or "N,M", each of at most max (count: how many);
//   RTS_ARG_TWO     two numbers of at most max, two words (n, n2).
// A setter false without a text says "bad KEY 'VALUE'", with the help
// (the value's form) after it when there is one.
enum rts_arg_kind : uint8_t {
	RTS_ARG_NONE,
	RTS_ARG_NUMBER,
	RTS_ARG_TEXT,
	RTS_ARG_WORD,
	RTS_ARG_ADDRESS,
	RTS_ARG_PREFIX,
	RTS_ARG_PAIR,
	RTS_ARG_TWO,
};
struct rts_arg {
	explicit rts_arg(const std::string &k) : key(k) {}
	const std::string &key;
	std::string text;
	bool given = true;
	uint32_t n = 0, n2 = 0;
	rts_addr addr;
	uint16_t pair[2] = {};
	int count = 0;
};
// An option's setter, as a table entry writes it.
#define RTS_SET(T) [](rts_request & q, T & r, const rts_arg & a, std::string & err) -> bool
template <typename T> struct rts_option {
	const char *name;
	rts_arg_kind kind;
	uint32_t max;
	bool (*set)(rts_request &q, T &r, const rts_arg &a, std::string &err);
	const char *help;
};

// Reads the value of an option of kind k into a; false with err.
bool rts_read_arg(const std::vector<std::string> &w, size_t &i, rts_arg_kind k, uint32_t max, rts_arg &a,
    std::string &err);
// The words from i on as the table's options; "unknown word 'K' for
// WHAT" for a word it does not hold, and, where strict, for one whose
// value is missing or bad (unless its setter told why).
template <typename T, size_t N>
bool rts_parse_options(const rts_option<T> (&tab)[N], const std::vector<std::string> &w, size_t i, rts_request &q,
    T &r, const std::string &what, std::string &err, bool strict = false)
{
	while (i < w.size()) {
		const std::string &k = w[i];
		const rts_option<T> *o = nullptr;
		for (const rts_option<T> &x : tab)
			if (k == x.name)
				o = &x;
		auto unknown = [&] { return "unknown word '" + k + "' for " + what; };
		if (o == nullptr) {
			err = unknown();
			return false;
		}
		rts_arg a(k);
		std::string why;
		if (!rts_read_arg(w, i, o->kind, o->max, a, why)) {
			err = strict ? unknown() : why;
			return false;
		}
		if (!o->set(q, r, a, err)) {
			if (err.empty())
				err = strict ? unknown()
					     : "bad " + k + " '" + a.text + "'" + (o->help ? std::string(" (") + o->help + ")" : "");
			return false;
		}
	}
	return true;
}

// True when w is one of the table's keywords (a name that is not one
// goes before them).
template <typename T, size_t N> bool rts_is_option(const rts_option<T> (&tab)[N], const std::string &w)
{
	for (const rts_option<T> &x : tab)
		if (w == x.name)
			return true;
	return false;
}

// A request's name, when its first word after the operation is no option
// (of at most max characters, "bad LABEL name 'NAME'" else), then its
// options.
template <typename T, size_t N>
bool rts_parse_named(const rts_option<T> (&tab)[N], const std::vector<std::string> &w, rts_request &q, T &r,
    std::string &name, size_t max, const char *label, const std::string &what, std::string &err)
{
	size_t i = 2;
	if (i < w.size() && !rts_is_option(tab, w[i])) {
		name = w[i++];
		if (name.size() > max) {
			err = std::string("bad ") + label + " name '" + name + "'";
			return false;
		}
	}
	return rts_parse_options(tab, w, i, q, r, what, err);
}

// Each comma-separated piece of s (one for an empty s) to fn, until fn
// says false.
template <typename F> bool rts_each_piece(const std::string &s, F fn)
{
	for (size_t at = 0; at <= s.size();) {
		size_t comma = s.find(',', at);
		if (!fn(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at)))
			return false;
		at = comma == std::string::npos ? s.size() + 1 : comma + 1;
	}
	return true;
}

// The operation word of a command among ops; "unknown operation" else.
template <size_t N> bool rts_parse_op(const named (&ops)[N], const std::string &w, rts_request &r, std::string &err)
{
	if (lookup(ops, w, r.op))
		return true;
	err = "unknown operation '" + w + "'";
	return false;
}

// A tunnel unit's link-level address from its outer header's words: GRE
// (or IP-IP, with "ipip"), UDP and AMT, PIM Register.
bool parse_gre_tunnel(const std::string &spec, std::vector<uint8_t> &out);
bool parse_udp_tunnel(const std::string &spec, std::vector<uint8_t> &out);
bool parse_pim_tunnel(const std::string &spec, std::vector<uint8_t> &out);

// Building: the records in the arena (false: the arena is full).
void fill_hdr(const rts_request &r, rts_hdr_rec &h, uint16_t recsize);
template <typename T> T *new_member(const rts_request &r, rts_arena &a, uint32_t recsize, void **member)
{
	T *m = a.make<T>();
	if (m != nullptr) {
		// every message record opens with its header, whatever its name
		fill_hdr(r, *reinterpret_cast<rts_hdr_rec *>(m), (uint16_t)recsize);
		*member = m;
	}
	return m;
}
bool fill_prefix(const rts_addr &a, prefix_rec &p, rts_arena &ar);
// A prefix read back as the tool's address (a prefix of length 0 with no
// bytes is not set); false when it is longer than an address the tool holds.
bool rts_addr_of(uint8_t af, const prefix_rec &p, rts_addr &a);
bool rts_addr_same(const rts_addr &a, const rts_addr &b);
// The kernel's socket address of a and a one-entry list holding it.
bool fill_sockaddr(const rts_addr &a, idl_list<sockaddr_idl_rec> &l, rts_arena &ar);
// The socket address's bytes as they are (the first its length).
bool fill_sockaddr_bytes(const uint8_t *bytes, uint32_t len, idl_list<sockaddr_idl_rec> &l, rts_arena &ar);
// A kernel link-level address of len bytes with no name and no unit, of
// interface type t and address length alen, as a one-entry list; the
// bytes after the header are the caller's. Null when the arena is full.
uint8_t *new_lladdr(uint32_t len, uint8_t t, uint8_t alen, idl_list<sockaddr_idl_rec> &l, rts_arena &ar);
bool fill_lladdr(const uint8_t mac[6], idl_list<sockaddr_idl_rec> &l, rts_arena &ar);
bool fill_snpa(const uint8_t mac[6], idl_list<sockaddr_idl_rec> &l, rts_arena &ar);
bool fill_dlci(const std::vector<uint8_t> &dlci, idl_list<sockaddr_idl_rec> &l, rts_arena &ar);
bool fill_u32_list(const std::vector<uint32_t> &v, idl_list<uint32_t> &l, rts_arena &ar);
bool fill_name(const std::string &name, idl_bytes &b, rts_arena &ar);
bool fill_bytes(const std::vector<uint8_t> &v, idl_bytes &b, rts_arena &ar);
// The header's info list: the items in order (none: the list stays empty).
bool attach_items(const std::vector<rts_msg_info_rec *> &items, rts_hdr_rec &h, rts_arena &a);
// A new info item of type sel at the end of items; null when full.
rts_msg_info_rec *add_item(std::vector<rts_msg_info_rec *> &items, uint32_t sel, rts_arena &a);
// The interface-address item (type sel) appended to what the header
// carries: the address bytes without a socket-address header.
bool add_ifaddr_item(const rts_addr &ifaddr, uint32_t sel, rts_hdr_rec &h, rts_arena &a);
// The filter apply item of a device or unit request.
bool add_filter_apply(bool set, const std::vector<std::pair<uint32_t, uint32_t>> &filters,
    std::vector<rts_msg_info_rec *> &items, rts_arena &a);
// "TYPE:HEX" (the value's bytes, maybe none) appended to out as one raw
// TLV; false on a bad one.
bool parse_raw_tlv(const std::string &s, std::vector<uint8_t> &out);
// The raw TLVs as the request's raw-block item (none: no item).
bool add_raw_tlvs(const std::vector<uint8_t> &tlvs, std::vector<rts_msg_info_rec *> &items, rts_arena &a);
// "KIND:INDEX,..." or none into filters; false on a bad one.
bool parse_filter_apply(const std::string &s, std::vector<std::pair<uint32_t, uint32_t>> &filters);

// Showing: a field list, written as "key value" words or as JSON members.
class fields {
public:
	explicit fields(bool json) : json_(json) {}
	void str(const char *k, const std::string &v);
	void num(const char *k, uint64_t v);
	void inum(const char *k, int64_t v);   // signed
	void hex(const char *k, uint64_t v);
	// A positional word of the text form (a JSON member named k).
	void pos(const char *k, const std::string &v);
	// A value the table names: its name, else the number (a JSON number);
	// positional as pos.
	template <size_t N> void named_value(const char *k, const named (&tab)[N], uint8_t v, bool positional = false)
	{
		std::string s = name_of(tab, v);
		if (s != std::to_string(v))
			positional ? pos(k, s) : str(k, s);
		else if (json_ || !positional)
			num(k, v);
		else
			pos(k, s);
	}
	// A list: its items' texts joined by commas ("-" for none), or a JSON
	// array of the items' objects.
	void list(const char *k, const std::vector<fields> &items);
	std::string done() const { return json_ ? "{" + out_ + "}" : out_; }

private:
	bool json_;
	std::string out_;
	void sep();
	void word(const std::string &w);
	void number(const char *k, const std::string &v);
};

// A decoded route of family af as show reads it: its table, key and the
// value of its data (a TLV's value, or a raw block whole; none: null).
struct rts_route_view {
	uint16_t table = 0, plen = 0;
	const uint8_t *key = nullptr, *value = nullptr;
	uint32_t key_len = 0, value_len = 0;
};
bool rts_route_view_of(const rts_decoded &d, uint8_t af, rts_route_view &v);

// Text of a kernel socket address (list element of a decoded message).
std::string sockaddr_text(const sockaddr_idl_rec &e);
std::string prefix_text(uint8_t af, const prefix_rec &p);
std::string name_text(const idl_bytes &b);
std::string bytes_hex(const idl_bytes &b);
std::string unit_name(const idl_bytes &dev, uint32_t unit);
// A filter apply list as KIND:INDEX,... ("none" when empty).
std::string filters_text(const dfw_apply_info_rec &info);
// An object-index item's entries as TYPE:ID:VALUE,... ("" when none).
std::string obj_index_text(const iftlv_type_id_idx_seq_rec &seq);
// The message's info items of type sel, in order, each to fn.
template <typename F> void each_item(const rts_hdr_rec *h, F fn)
{
	for (uint32_t i = 0; h != nullptr && h->info.ptr && i < h->info.count; i++)
		if (const rts_msg_info_rec *it = h->info.ptr.get()[i].get())
			fn(*it);
}

// A device route's data (the kind and length words, then its info) as
// its fields; false for data of another kind.
bool rts_devrt_fields(const uint8_t *data, uint32_t n, fields &f);

// Statistics requests and replies: plain messages.
bool rts_stats_engine_word(const std::string &w);
bool rts_parse_stats_engine(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err);
bool rts_parse_stats_system(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err);
// "aggr OBJECT OP ...": a plain flow-aggregation message (aggr.cc).
bool rts_parse_aggr(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err);
// "cos OBJECT OP ...": a plain class-of-service message (cos.cc).
bool rts_parse_cos(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err);
// "sa OP NAME ..." and "sa stats IFL,...": the SA database's plain messages (sa.cc).
bool rts_parse_sa(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err);
// filter stats|log ...: the firewall's plain requests (filter.cc).
bool rts_parse_dfw_plain(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err);
void rts_show_dfw_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_sa(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_sa_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
// "collector OBJECT OP ...": the flow-collector messages (collector.cc).
bool rts_parse_collector(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err);
void rts_show_collector(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
// "monitoring OP DEVICE UNIT ..." and "monitoring state ...": traffic monitoring's plain messages (monitor.cc).
bool rts_parse_monitor(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err);
void rts_show_monitor(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void rts_show_monitor_state(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
// "gencfg stats OP MAJOR MINOR ...": a blob's statistics (gencfg_stats.cc).
bool rts_parse_gencfg_stats(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err);
void rts_show_gencfg_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen);
void put_hdr(std::vector<uint8_t> &m, uint8_t type, uint8_t version, uint8_t op, uint32_t hdrlen);
void put_name(std::vector<uint8_t> &m, uint32_t hdrlen, const std::string &name);
extern const named RTS_STAT_KINDS[4];

#endif
