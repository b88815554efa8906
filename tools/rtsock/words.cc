// The words of build/tools/rtsock: numbers, names, addresses and keys as
// the command lines give them, the option table's reading of a keyword's
// value, and the command table a request's first word is looked up in.
#include "tools/rtsock/rtsock_cmd.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The order is the tool's: a type's first entry names it.
static const rts_command *const COMMANDS[] = { &rts_cmd_message, &rts_cmd_route, &rts_cmd_route_match, &rts_cmd_device, &rts_cmd_unit,
	&rts_cmd_family, &rts_cmd_address, &rts_cmd_destination, &rts_cmd_path, &rts_cmd_circuit, &rts_cmd_nexthop,
	&rts_cmd_composite, &rts_cmd_stp, &rts_cmd_vlan, &rts_cmd_table, &rts_cmd_mesh_group, &rts_cmd_bd,
	&rts_cmd_binding, &rts_cmd_fabric_group, &rts_cmd_card, &rts_cmd_analyzer, &rts_cmd_notify, &rts_cmd_nametable,
	&rts_cmd_gencfg, &rts_cmd_system_stats, &rts_cmd_devrt, &rts_cmd_ddos, &rts_cmd_filter, &rts_cmd_cos_fqstats, &rts_cmd_cos_voqstats,
	&rts_cmd_ksync, &rts_cmd_sample };

// The envelope read or written whole: a type, not a command.
const rts_command rts_cmd_message = { "message", RTS_T_BASE, 0, nullptr, nullptr, nullptr };

// The RTS_T_BASE entry is skipped, so the word "message" finds nothing here and rts_parse_request
// reports it as an unknown command.
const rts_command *rts_command_by_word(const std::string &w)
{
	for (const rts_command *c : COMMANDS)
		if (c->type != RTS_T_BASE && w == c->word)
			return c;
	return nullptr;
}

// RTS_T_BASE is matched here, unlike in the lookup by word, and gives rts_cmd_message. A type that
// is not in COMMANDS gives null, which the caller has to handle.
const rts_command *rts_command_by_type(uint32_t n)
{
	for (const rts_command *c : COMMANDS)
		if (c->type == n)
			return c;
	return nullptr;
}

bool rts_parse_request(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	// The reset comes before the checks because rts_parse_head takes an op still at 0 as an
	// unknown operation word; an op left from an earlier request would hide that.
	r = rts_request();
	// The command parsers get at least two words, which lets rts_parse_head read w[1] without a
	// size check of its own.
	if (w.size() < 2) {
		err = w.empty() ? "no command" : "'" + w[0] + "' needs an operation";
		return false;
	}
	const rts_command *c = rts_command_by_word(w[0]);
	if (c == nullptr || c->parse == nullptr) {
		err = "unknown command '" + w[0] + "'";
		return false;
	}
	return c->parse(w, r, err);
}

// Indexed by operation number, so the order is fixed: entry 3 has to stay "delete", the number
// rts_parse_head gives that word.
static const char *const OP_NAMES[] = { "op0", "add", "change", "delete", "get", "get-next", "clear", "delete-all",
	"add-and-get", "change-and-get" };

// Numbers past the table still print: 3 gives "delete", 12 gives "op12".
std::string rts_op_name(uint8_t op)
{
	if (op < sizeof(OP_NAMES) / sizeof(OP_NAMES[0]))
		return OP_NAMES[op];
	return "op" + std::to_string(op);
}

const named RTS_FAMILIES[15] = { { "inet", SYS_AF_INET }, { "inet6", SYS_AF_INET6 }, { "tnp", SYS_AF_TNP },
	{ "iso", SYS_AF_ISO }, { "mpls", SYS_AF_MPLS }, { "vpls", SYS_AF_VPLS }, { "bridge", SYS_AF_BRIDGING },
	{ "vlan-members", SYS_AF_VLAN_MEMBERS }, { "devrt", SYS_AF_DEVRT }, { "msti", SYS_AF_MSTI },
	{ "dhcp-snooping", SYS_AF_DHCP_SNOOP }, { "dhcpv6-snooping", SYS_AF_DHCP6_SNOOP },
	{ "pppoe", SYS_AF_PPPOE_UIFL }, { "mlfr", SYS_AF_MLFR_LINK },
	{ "mfr", SYS_AF_MFR_LINK } };
// Next-hop kinds by the names daemons give them. Kind 1 is what a reject
// route takes, 8 an address's local next hop, 11 an IPv4 subnet's
// broadcast.
const named RTS_NH_TYPES[25] = { { "discard", RNH_DISCARD }, { "reject", RNH_LOCAL }, { "unicast", RNH_UNICAST },
	{ "unilist", RNH_UNILIST }, { "indexed", RNH_INDEXED }, { "indirect", RNH_INDR }, { "hold", RNH_HOLD },
	{ "resolve", RNH_RESOLVE }, { "local", RNH_CONTAINER }, { "receive", RNH_RECEIVE }, { "multicast", RNH_MULTIRT },
	{ "broadcast", RNH_PLATFORM }, { "mcast-receive", RNH_MRECEIVE }, { "mgroup", RNH_MGROUP },
	{ "mdiscard", RNH_MDISCARD }, { "table", RNH_TABLE }, { "prohibit", RNH_PROHIBIT }, { "iflist", RNH_IFLIST },
	{ "sample", RNH_SAMPLE }, { "service", RNH_SERVICE }, { "composite", RNH_COMPOSITE }, { "linh", RNH_LI_FIRST },
	{ "limd", RNH_LI_FIRST + 1 }, { "linh2", RNH_LI_LAST }, { "le", RNH_LE } };
// Every operation a request can name, by its word.
const named RTS_ALL_OPS[7] = { { "add", RTM_ADD }, { "change", RTM_CHANGE }, { "delete", RTM_DELETE },
	{ "get", RTM_GET }, { "get-next", RTM_GETNEXT }, { "add-and-get", RTM_ADDGET },
	{ "change-and-get", RTM_CHANGEGET } };

// v is written on a match and left as it was otherwise.
bool rts_lookup(const named *tab, size_t n, const std::string &w, uint8_t &v)
{
	for (size_t i = 0; i < n; i++)
		if (w == tab[i].name) {
			v = tab[i].value;
			return true;
		}
	return false;
}

// Words are tried before numbers. A number may be at most 255 so that it fits the byte, and may be
// hex: "0x10" gives 16.
bool rts_lookup_or_number(const named *tab, size_t n, const std::string &w, uint8_t &v)
{
	uint32_t x = 0;
	if (rts_lookup(tab, n, w, v))
		return true;
	if (!parse_u32(w, 0xFF, x))
		return false;
	v = (uint8_t)x;
	return true;
}

bool rts_numeric;
bool rts_idr;

std::string rts_name_of(const named *tab, size_t n, uint8_t v)
{
	// With rts_numeric set the loop does not run at all, so even a value that has a name comes out
	// as its number.
	for (size_t i = 0; i < n && !rts_numeric; i++)
		if (tab[i].value == v)
			return tab[i].name;
	return std::to_string(v);
}

// "xx:xx:xx:xx:xx:xx".
bool parse_mac(const std::string &s, uint8_t out[6])
{
	unsigned b[6];
	// Catches whatever follows the sixth number: "0:1:2:3:4:5x" makes sscanf return 7 instead of 6
	// and is refused.
	char tail;
	if (sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
		return false;
	for (int i = 0; i < 6; i++) {
		// %x reads more than two digits, so "100" arrives as 256 and has to be refused here. The
		// bytes before it are already in out by then.
		if (b[i] > 0xff)
			return false;
		out[i] = (uint8_t)b[i];
	}
	return true;
}

bool parse_u64(const std::string &s, uint64_t max, uint64_t &v)
{
	// strtoull accepts a sign and would turn "-1" into the largest value, which would then pass
	// when max is that large.
	if (s.empty() || s[0] == '-' || s[0] == '+')
		return false;
	// strtoull sets errno on overflow but does not clear it on success, so an old error would make
	// a good number fail.
	errno = 0;
	char *end;
	// Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16. The check of *end below
	// refuses text left over, as in "12ab".
	unsigned long long x = strtoull(s.c_str(), &end, 0);
	if (*end != '\0' || errno != 0 || x > max)
		return false;
	v = (uint64_t)x;
	return true;
}

bool parse_u32(const std::string &s, uint32_t max, uint32_t &v)
{
	uint64_t x;
	if (!parse_u64(s, max, x))
		return false;
	v = (uint32_t)x;
	return true;
}

// The text must hold exactly one number per field. With two fields "3,7" gives 3 and 7; "3" fails
// for want of a comma, and "3,7,9" fails because the last field takes all the rest, "7,9". Fields
// read before a failure keep their new values.
bool parse_u32_fields(const std::string &s, std::initializer_list<u32_field> fields)
{
	size_t at = 0, left = fields.size();
	for (const u32_field &f : fields) {
		size_t end = --left == 0 ? std::string::npos : s.find(',', at);
		if ((left != 0 && end == std::string::npos) || at > s.size())
			return false;
		if (!parse_u32(s.substr(at, end == std::string::npos ? end : end - at), f.max, *f.out))
			return false;
		// After the last field end is npos and this wraps to 0, which does no harm as the loop is
		// over.
		at = end + 1;
	}
	return true;
}

// Family 0 is refused as a number, since rts_check_gateway reads an af of 0 as no family chosen
// yet.
bool parse_family(const std::string &w, uint8_t &af)
{
	if (lookup(RTS_FAMILIES, w, af))
		return true;
	uint32_t v;
	// Any family number the messages can carry.
	if (parse_u32(w, RTS_MAX_FAMILY, v) && v >= 1) {
		af = (uint8_t)v;
		return true;
	}
	return false;
}

rts_addr network_of(const rts_addr &a)
{
	rts_addr n = a;
	for (uint32_t b = 0; b < RTS_KEY_MAX; b++) {
		uint32_t lo = b * 8;
		if (lo >= a.plen)
			n.bytes[b] = 0;
		else if (a.plen - lo < 8)
			n.bytes[b] &= (uint8_t)(0xFF00u >> (a.plen - lo));
	}
	return n;
}

uint32_t addr_size(uint8_t af) { return af == SYS_AF_INET6 ? 16 : 4; }

// The limit is checked after the pieces are read, so on failure out may still hold numbers; a
// piece that does not parse leaves its 0 there.
bool parse_list(const std::string &s, size_t max, std::vector<uint32_t> &out)
{
	out.clear();
	return rts_each_piece(s, [&](const std::string &one) {
		uint32_t v = 0;
		out.push_back(v);
		return parse_u32(one, 0xFFFFFFFFu, out.back());
	}) && out.size() <= max;
}

// Empty parts are kept: "a,,b" gives three parts, and an empty text gives one empty part, so the
// result has at least one element.
std::vector<std::string> comma_parts(const std::string &spec)
{
	std::vector<std::string> parts;
	for (size_t at = 0;;) {
		size_t c = spec.find(',', at);
		parts.push_back(spec.substr(at, c == std::string::npos ? std::string::npos : c - at));
		if (c == std::string::npos)
			break;
		at = c + 1;
	}
	return parts;
}

// A bridge domain's multicast tables key by bytes that are no address.
bool parse_key(const std::string &text, rts_addr &out)
{
	// The form is family:hex/length, as in "bridge:0a0b0c/20". The fields that make the key usable
	// are set at the end, after each digit has been checked.
	out = rts_addr();
	size_t colon = text.find(':'), slash = text.rfind('/');
	if (colon == std::string::npos || slash == std::string::npos || slash < colon)
		return false;
	uint8_t af;
	uint32_t len;
	std::string hex = text.substr(colon + 1, slash - colon - 1);
	// The digits must cover the length: "0a0b0c" is 24 bits, enough for /20 but not for /25. The
	// cap on the byte count keeps the loop below inside out.bytes.
	if (!parse_family(text.substr(0, colon), af) || !parse_u32(text.substr(slash + 1), RTS_KEY_MAX * 8, len) ||
	    hex.size() % 2 != 0 || hex.size() / 2 > RTS_KEY_MAX || hex.size() * 4 < len)
		return false;
	for (size_t i = 0; i < hex.size(); i += 2) {
		unsigned b;
		// sscanf alone would take a pair such as " 5" or "+5", so both characters are checked as
		// hex digits first.
		if (!isxdigit((unsigned char)hex[i]) || !isxdigit((unsigned char)hex[i + 1]) ||
		    sscanf(hex.substr(i, 2).c_str(), "%x", &b) != 1)
			return false;
		out.bytes[i / 2] = (uint8_t)b;
	}
	out.af = af;
	out.plen = (uint16_t)len;
	out.set = true;
	return true;
}

// Bytes are appended to what out already holds, and those before a bad pair stay there. The "0x"
// put before each pair keeps "08" from being read as octal.
bool parse_hex(const std::string &h, std::vector<uint8_t> &out)
{
	if (h.size() % 2 != 0)
		return false;
	for (size_t b = 0; b < h.size(); b += 2) {
		uint32_t v;
		if (!parse_u32("0x" + h.substr(b, 2), 255, v))
			return false;
		out.push_back((uint8_t)v);
	}
	return true;
}

bool rts_device_name(const std::string &name, size_t max, std::string &err)
{
	if (name.empty() || name.size() > max || name.find('\0') != std::string::npos) {
		err = "bad device name '" + name + "'";
		return false;
	}
	return true;
}

// On entry i is at the keyword; on success it is at the next unread word, one to three words on
// depending on the kind.
bool rts_read_arg(const std::vector<std::string> &w, size_t &i, rts_arg_kind k, uint32_t max, rts_arg &a,
    std::string &err)
{
	if (k == RTS_ARG_NONE) {
		i++;
		return true;
	}
	// Checks that the last value exists: with five words and the keyword at 3, one value fits but
	// RTS_ARG_TWO does not. A missing value is an error except for RTS_ARG_WORD, where given turns
	// false.
	if (i + (k == RTS_ARG_TWO ? 2 : 1) >= w.size()) {
		if (k != RTS_ARG_WORD) {
			err = "'" + a.key + "' needs a value";
			return false;
		}
		a.given = false;
		i++;
		return true;
	}
	a.text = w[i + 1];
	i += 2;
	bool ok = true;
	if (k == RTS_ARG_NUMBER) {
		ok = parse_u32(a.text, max, a.n);
	} else if (k == RTS_ARG_TWO) {
		// i has already moved past the first value, so w[i] is the second, which the check above
		// has shown to exist.
		ok = parse_u32(a.text, max, a.n) && parse_u32(w[i], max, a.n2);
		i++;
	} else if (k == RTS_ARG_ADDRESS || k == RTS_ARG_PREFIX) {
		ok = rts_parse_addr(a.text, k == RTS_ARG_PREFIX, a.addr);
	} else if (k == RTS_ARG_PAIR) {
		// "5,7" gives 5 and 7 with a count of 2; "5" gives 5 and 0 with a count of 1, so count
		// tells a missing second number from a zero.
		size_t comma = a.text.find(',');
		uint32_t x = 0, y = 0;
		ok = parse_u32(a.text.substr(0, comma), max, x) &&
		    (comma == std::string::npos || parse_u32(a.text.substr(comma + 1), max, y));
		a.pair[0] = (uint16_t)x;
		a.pair[1] = (uint16_t)y;
		a.count = comma == std::string::npos ? 1 : 2;
	}
	if (!ok)
		err = "bad " + a.key + " '" + a.text + "'";
	return ok;
}

bool rts_parse_addr(const std::string &text, bool with_len, rts_addr &out)
{
	out = rts_addr();
	std::string a = text;
	long len = -1;
	size_t slash = text.find('/');
	if (slash != std::string::npos) {
		if (!with_len)
			return false;
		a = text.substr(0, slash);
		std::string l = text.substr(slash + 1);
		uint32_t v;
		if (!parse_u32(l, 128, v))
			return false;
		len = v;
	}
	if (inet_pton(AF_INET, a.c_str(), out.bytes) == 1)
		out.af = SYS_AF_INET;
	else if (inet_pton(AF_INET6, a.c_str(), out.bytes) == 1)
		out.af = SYS_AF_INET6;
	else
		return false;
	uint32_t max = addr_size(out.af) * 8;
	if (len > (long)max)
		return false;
	out.plen = (uint16_t)(len < 0 ? max : len);
	out.set = true;
	return true;
}

bool rts_parse_head(const std::vector<std::string> &w, rts_request &r, const rts_command &c, size_t npos, bool and_get,
    std::string &err)
{
	r.type = c.type;
	static const char *const ops[] = { "add", "change", "delete", "get" };
	// The position plus one is the operation number, so this list has to keep the order of
	// OP_NAMES from "add" on.
	for (uint8_t i = 0; i < 4; i++)
		if (w[1] == ops[i])
			r.op = (uint8_t)(i + 1);
	// A next-hop add or change that answers with the next hop it made.
	if (and_get && (w[1] == "add-and-get" || w[1] == "change-and-get"))
		r.op = w[1] == "add-and-get" ? RTM_ADDGET : RTM_CHANGEGET;
	if (r.op == 0) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	// npos counts the operands after the command and the operation, so three operands need five
	// words.
	if (w.size() < 2 + npos) {
		err = std::string(c.word) + " " + w[1] + " needs " + std::to_string(npos) + " operand" + (npos > 1 ? "s" : "");
		return false;
	}
	return true;
}

// Reads w[2], w[3] and w[4] by position without checking the size, so rts_parse_head has to have
// succeeded first with at least this npos.
bool rts_parse_ifname(const std::vector<std::string> &w, size_t npos, rts_request &r, std::string &device,
    uint32_t &unit, std::string &err)
{
	// What the kernel takes: at most 59 characters and the zero (60 are
	// let through for a name sent without its zero).
	device = w[2];
	if (!rts_device_name(device, 60, err))
		return false;
	if (npos >= 2 && !parse_u32(w[3], 0xFFFFFFFFu, unit)) {
		err = "bad unit '" + w[3] + "'";
		return false;
	}
	if (npos >= 3 && !parse_family(w[4], r.af)) {
		err = "bad family '" + w[4] + "'";
		return false;
	}
	return true;
}

// Stricter than rts_parse_ifname: a name of 60 characters passes there and fails here.
bool rts_check_device_name(const std::string &device, std::string &err)
{
	if (device.size() > 59) {
		err = "bad device name '" + device + "'";
		return false;
	}
	return true;
}

// Besides checking, this fills in r.af from the gateway when no family was given, so a family
// named in the request has to be parsed before the call.
bool rts_check_gateway(rts_request &r, const rts_addr &gateway, std::string &err)
{
	if (!gateway.set)
		return true;
	if (r.af == 0)
		r.af = gateway.af;
	// an MPLS route's next hop is an address of the family it leaves by
	const bool mpls_gw = r.af == 37 && (gateway.af == SYS_AF_INET || gateway.af == SYS_AF_INET6);
	if (gateway.af != r.af && !mpls_gw) {
		err = "gateway of another family than " + name_of(RTS_FAMILIES, r.af);
		return false;
	}
	return true;
}

// Each piece is unit:next-hop, so "70:512" adds { 70, 512 }. Pairs are appended to out, and those
// before a bad piece stay in it.
bool rts_parse_unit_pairs(const std::string &s, const char *what, std::vector<rts_unit_nh> &out,
    std::string &err)
{
	return rts_each_piece(s, [&](const std::string &one) {
		size_t colon = one.find(':');
		uint32_t ifl = 0, nh = 0;
		if (colon == std::string::npos || !parse_u32(one.substr(0, colon), 0xFFFFFFFFu, ifl) ||
		    !parse_u32(one.substr(colon + 1), 0xFFFFFFFFu, nh)) {
			err = std::string("bad ") + what + " '" + one + "'";
			return false;
		}
		out.push_back({ ifl, nh });
		return true;
	});
}
