// build/tools/sysctl: reads and writes the sysctl nodes of a running kernel
// through the system-call bridge, with __sysctl and the tree's own lookup
// nodes: name to OID {0,3}, type and format {0,4}, OID to name {0,1} and
// the next-OID walk {0,2}.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tools/libsyscall/libsyscall.h"
#include "sys/sys/endian.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

libsyscall::conn kernel;
bool dflag, nflag, oflag, xflag;

// __sysctl through the bridge; a broken connection ends the program.
int sysctl_call(const std::vector<int> &oid, void *old, size_t *oldlen, const void *newp, size_t newlen)
{
	int error = libsyscall::sysctl(kernel, oid, old, oldlen, newp, newlen);
	if (error == libsyscall::ETRANSPORT) {
		fprintf(stderr, "sysctl: %s\n", kernel.transport_error().c_str());
		exit(1);
	}
	return error;
}

// Reads a whole value, growing the buffer while the kernel says ENOMEM.
int sysctl_read(const std::vector<int> &oid, std::vector<uint8_t> &val)
{
	size_t len = 0;
	int error = sysctl_call(oid, nullptr, &len, nullptr, 0);
	if (error != 0)
		return error;
	for (int tries = 0; tries < 8; tries++) {
		size_t cap = len + len / 2 + 16;
		if (cap > (1u << 20))
			cap = 1u << 20;
		val.assign(cap, 0);
		len = cap;
		error = sysctl_call(oid, val.data(), &len, nullptr, 0);
		if (error == 0) {
			val.resize(len < cap ? len : cap);
			return 0;
		}
		if (error != libsyscall::SYS_ENOMEM || cap == (1u << 20))
			return error;
	}
	return libsyscall::SYS_ENOMEM;
}

int name_to_oid(const std::string &name, std::vector<int> &oid)
{
	int error = libsyscall::sysctl_name2oid(kernel, name, oid);
	if (error == libsyscall::ETRANSPORT) {
		fprintf(stderr, "sysctl: %s\n", kernel.transport_error().c_str());
		exit(1);
	}
	return error;
}

// A name whose last components are numbers below a node that answers
// them itself (vfs.generic.2.1): the node's oid and the numbers; *extra is
// how many were appended.
int name_to_oid_numeric(const std::string &name, std::vector<int> &oid, size_t *extra)
{
	*extra = 0;
	int error = name_to_oid(name, oid);
	if (error != libsyscall::SYS_ENOENT)
		return error;
	std::vector<int> tail;
	std::string prefix = name;
	for (;;) {
		size_t dot = prefix.rfind('.');
		if (dot == std::string::npos)
			return libsyscall::SYS_ENOENT;
		std::string comp = prefix.substr(dot + 1);
		char *end;
		long v = strtol(comp.c_str(), &end, 10);
		if (comp.empty() || *end != '\0')
			return libsyscall::SYS_ENOENT;
		tail.insert(tail.begin(), (int)v);
		prefix = prefix.substr(0, dot);
		if (name_to_oid(prefix, oid) == 0)
			break;
	}
	oid.insert(oid.end(), tail.begin(), tail.end());
	*extra = tail.size();
	return 0;
}

int oid_format(const std::vector<int> &oid, uint32_t &kind, std::string &fmt)
{
	std::vector<int> q = {0, 4};
	q.insert(q.end(), oid.begin(), oid.end());
	uint8_t buf[256];
	size_t len = sizeof(buf);
	int error = sysctl_call(q, buf, &len, nullptr, 0);
	if (error != 0)
		return error;
	if (len < 4)
		return libsyscall::SYS_EINVAL;
	kind = le32dec(buf);
	size_t n = len > sizeof(buf) ? sizeof(buf) : len;
	fmt.assign((const char *)buf + 4, strnlen((const char *)buf + 4, n - 4));
	return 0;
}

int oid_name(const std::vector<int> &oid, std::string &name)
{
	std::vector<int> q = {0, 1};
	q.insert(q.end(), oid.begin(), oid.end());
	std::vector<uint8_t> val;
	int error = sysctl_read(q, val);
	if (error != 0)
		return error;
	name.assign((const char *)val.data(), strnlen((const char *)val.data(), val.size()));
	return 0;
}

// The next leaf after oid in tree order; false at the end.
bool next_oid(const std::vector<int> &oid, std::vector<int> &next)
{
	std::vector<int> q = {0, 2};
	q.insert(q.end(), oid.begin(), oid.end());
	uint8_t buf[CTL_MAXNAME * 4];
	size_t len = sizeof(buf);
	if (sysctl_call(q, buf, &len, nullptr, 0) != 0)
		return false;
	next.clear();
	for (size_t i = 0; i + 4 <= len; i += 4)
		next.push_back((int)le32dec(buf + i));
	return !next.empty();
}

std::string hexdump(const std::vector<uint8_t> &v, size_t max)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < v.size() && i < max; i++) {
		snprintf(b, sizeof(b), "%02x", v[i]);
		s += b;
	}
	if (v.size() > max)
		s += "...";
	return s;
}

// The value as the system's tool prints it; false for a value it leaves
// out (opaque without -o or -x, when skip_opaque).
bool format_value(uint32_t kind, const std::string &fmt, const std::vector<uint8_t> &v, bool skip_opaque,
    std::string &out)
{
	char b[64];
	out.clear();
	switch (kind & CTLTYPE) {
	case CTLTYPE_STRING:
		// The whole value: a ring buffer that has not wrapped yet starts
		// with NUL bytes, and its text follows them.
		for (uint8_t c : v)
			if (c != '\0')
				out += (char)c;
		return true;
	case CTLTYPE_INT:
	case CTLTYPE_UINT:
	case CTLTYPE_LONG:
	case CTLTYPE_ULONG: {
		bool is_unsigned = (kind & CTLTYPE) == CTLTYPE_UINT || (kind & CTLTYPE) == CTLTYPE_ULONG ||
		    fmt.find('U') != std::string::npos;
		for (size_t i = 0; i + 4 <= v.size(); i += 4) {
			uint32_t w = le32dec(&v[i]);
			if (is_unsigned)
				snprintf(b, sizeof(b), "%s%" PRIu32, i ? " " : "", w);
			else
				snprintf(b, sizeof(b), "%s%" PRId32, i ? " " : "", (int32_t)w);
			out += b;
		}
		return true;
	}
	case CTLTYPE_QUAD:
		for (size_t i = 0; i + 8 <= v.size(); i += 8) {
			uint64_t q = le32dec(&v[i]) | (uint64_t)le32dec(&v[i + 4]) << 32;
			if (fmt.find('U') != std::string::npos)
				snprintf(b, sizeof(b), "%s%" PRIu64, i ? " " : "", q);
			else
				snprintf(b, sizeof(b), "%s%" PRId64, i ? " " : "", (int64_t)q);
			out += b;
		}
		return true;
	default:
		// A 32-bit timeval (seconds, microseconds) reads as the system's
		// tool shows it, with the date.
		if (fmt == "S,timeval" && v.size() == 8 && !oflag && !xflag) {
			int32_t sec = (int32_t)le32dec(&v[0]);
			snprintf(b, sizeof(b), "{ sec = %" PRId32 ", usec = %" PRId32 " } ", sec, (int32_t)le32dec(&v[4]));
			out = b;
			time_t t = sec;
			struct tm tm;
			if (gmtime_r(&t, &tm) != nullptr && strftime(b, sizeof(b), "%a %b %e %H:%M:%S %Y", &tm) != 0)
				out += b;
			return true;
		}
		if (skip_opaque && !oflag && !xflag)
			return false;
		out = "Format:" + fmt + " Length:" + std::to_string(v.size()) + " Dump:0x" +
		    hexdump(v, xflag ? v.size() : 16);
		return true;
	}
}

// A node's line: "name: text", or the text alone with -n.
void print_line(const std::string &name, const std::string &text)
{
	if (nflag)
		printf("%s\n", text.c_str());
	else
		printf("%s: %s\n", name.c_str(), text.c_str());
}

// Opaque values of whole numbers (a format of I, L or Q, U unsigned), the
// system's words in host order; false for another format.
bool format_numbers(const std::string &fmt, const std::vector<uint8_t> &v, std::string &out)
{
	std::string base = fmt.size() == 2 && fmt[1] == 'U' ? fmt.substr(0, 1) : fmt;
	if (base != "I" && base != "L" && base != "Q")
		return false;
	// The board's long is 32 bits.
	uint32_t kind = base == "Q" ? CTLTYPE_QUAD : fmt.size() == 2 ? CTLTYPE_UINT : CTLTYPE_INT;
	return format_value(kind, fmt, v, false, out);
}

// The structured nodes the tool knows, named: the controllers' counters,
// the TNP neighbours' addresses. False for another node.
bool format_known(const std::string &name, const std::vector<uint8_t> &v, std::string &out)
{
	out.clear();
	if (name == "hw.simeth.stats") {
		// Per controller: frames in, dropped in, bad in, out, dropped out.
		static const char *const words[] = { "in", "dropped-in", "bad-in", "out", "dropped-out" };
		constexpr size_t n = sizeof(words) / sizeof(words[0]);
		for (size_t at = 0, c = 0; at + 8 * n <= v.size(); at += 8 * n, c++) {
			out += (c ? "; simeth" : "simeth") + std::to_string(c) + ":";
			for (size_t i = 0; i < n; i++) {
				const uint8_t *q = &v[at + 8 * i];
				out += std::string(" ") + words[i] + " " + std::to_string(le32dec(q) | (uint64_t)le32dec(q + 4) << 32);
			}
		}
		return true;
	}
	if (name == "net.tnp.neighbors") {
		// The active addresses in ascending order; 0 fills the rest.
		for (size_t at = 0; at + 4 <= v.size(); at += 4)
			if (uint32_t a = le32dec(&v[at]))
				out += (out.empty() ? "" : " ") + std::to_string(a);
		return true;
	}
	return false;
}

// The node's description; empty for none.
std::string description(const std::vector<int> &oid)
{
	std::vector<int> q = {0, 5};
	q.insert(q.end(), oid.begin(), oid.end());
	std::vector<uint8_t> val;
	if (sysctl_read(q, val) != 0)
		return "";
	return std::string((const char *)val.data(), strnlen((const char *)val.data(), val.size()));
}

// Prints one leaf; 0 or a system error number (1 when it was left out).
int show(const std::vector<int> &oid, const std::string &name, bool skip_opaque)
{
	uint32_t kind;
	std::string fmt;
	int error = oid_format(oid, kind, fmt);
	if (error != 0)
		return error;
	if ((kind & CTLTYPE) == CTLTYPE_NODE)
		return -1;
	if (dflag) {
		std::string d = description(oid);
		print_line(name, d);
		return 0;
	}
	// Opaque values the tool can read are shown when named.
	if ((kind & CTLTYPE) == CTLTYPE_OPAQUE && !skip_opaque && !oflag && !xflag) {
		std::vector<uint8_t> val;
		std::string text;
		if ((error = sysctl_read(oid, val)) != 0)
			return error;
		if (format_known(name, val, text) || format_numbers(fmt, val, text)) {
			print_line(name, text);
			return 0;
		}
	}
	// An opaque value that would not be printed is not read either: some
	// are exchanges that answer only a request record.
	if ((kind & CTLTYPE) == CTLTYPE_OPAQUE && fmt != "S,timeval" && skip_opaque && !oflag && !xflag)
		return -1;
	std::vector<uint8_t> val;
	if ((error = sysctl_read(oid, val)) != 0)
		return error;
	std::string text;
	if (!format_value(kind, fmt, val, skip_opaque, text))
		return -1;
	print_line(name, text);
	return 0;
}

// Every leaf below prefix (the whole tree for an empty prefix).
int show_all(const std::vector<int> &prefix)
{
	std::vector<int> cur = prefix, next;
	// The first leaf after a node's own name is its first child; the
	// whole tree starts after the internal nodes below 0.
	if (cur.empty())
		cur = {1};
	while (next_oid(cur, next)) {
		if (next.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), next.begin()))
			break;
		// A node that cannot be named or read is reported, not dropped.
		std::string name;
		int error = oid_name(next, name);
		if (error != 0) {
			name.clear();
			for (size_t i = 0; i < next.size(); i++)
				name += (i ? "." : "") + std::to_string(next[i]);
		} else {
			error = show(next, name, true);
		}
		// A handler with nothing to show (ENOENT), or whose feature is off
		// (EOPNOTSUPP), is not a failed read; named alone it is reported.
		if (error > 0 && error != libsyscall::SYS_ENOENT && error != libsyscall::SYS_EOPNOTSUPP)
			fprintf(stderr, "sysctl: %s: %s\n", name.c_str(), libsyscall::strerror(error));
		cur = next;
	}
	return 0;
}

// Whether a node has a leaf below it.
bool has_children(const std::vector<int> &prefix)
{
	std::vector<int> next;
	return next_oid(prefix, next) && next.size() > prefix.size() &&
	    std::equal(prefix.begin(), prefix.end(), next.begin());
}

// Encodes text as the node's type wants it.
bool parse_new(uint32_t kind, const std::string &fmt, const std::string &text, std::vector<uint8_t> &out)
{
	out.clear();
	const char *s = text.c_str();
	char *end;
	errno = 0;
	switch (kind & CTLTYPE) {
	case CTLTYPE_STRING:
		out.assign(text.begin(), text.end());
		return true;
	case CTLTYPE_INT:
	case CTLTYPE_LONG: {
		bool is_unsigned = fmt.find('U') != std::string::npos;
		if (is_unsigned)
			return parse_new(CTLTYPE_UINT, fmt, text, out);
		long long v = strtoll(s, &end, 0);
		if (*s == '\0' || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
			return false;
		out.resize(4);
		le32enc(out.data(), (uint32_t)(int32_t)v);
		return true;
	}
	case CTLTYPE_UINT:
	case CTLTYPE_ULONG: {
		if (*s == '-')
			return false;
		unsigned long long v = strtoull(s, &end, 0);
		if (*s == '\0' || *end != '\0' || errno != 0 || v > UINT32_MAX)
			return false;
		out.resize(4);
		le32enc(out.data(), (uint32_t)v);
		return true;
	}
	case CTLTYPE_QUAD: {
		uint64_t q;
		if (fmt.find('U') != std::string::npos) {
			if (*s == '-')
				return false;
			q = strtoull(s, &end, 0);
		} else {
			q = (uint64_t)strtoll(s, &end, 0);
		}
		if (*s == '\0' || *end != '\0' || errno != 0)
			return false;
		out.resize(8);
		le32enc(out.data(), (uint32_t)q);
		le32enc(out.data() + 4, (uint32_t)(q >> 32));
		return true;
	}
	}
	return false;
}

// One command-line operand: name or name=value.
int operand(const std::string &arg_text)
{
	size_t eq = arg_text.find('=');
	std::string name = arg_text.substr(0, eq);
	std::vector<int> oid;
	size_t extra;
	int error = name_to_oid_numeric(name, oid, &extra);
	if (error == libsyscall::SYS_ENOENT) {
		fprintf(stderr, "sysctl: unknown oid '%s'\n", name.c_str());
		return 1;
	}
	if (error != 0) {
		fprintf(stderr, "sysctl: %s: %s\n", name.c_str(), libsyscall::strerror(error));
		return 1;
	}
	uint32_t kind;
	std::string fmt;
	error = oid_format(std::vector<int>(oid.begin(), oid.end() - (long)extra), kind, fmt);
	if (error != 0) {
		fprintf(stderr, "sysctl: %s: %s\n", name.c_str(), libsyscall::strerror(error));
		return 1;
	}
	if (eq == std::string::npos) {
		// A node with a handler of its own answers for itself and the
		// numbers named below it.
		if ((kind & CTLTYPE) == CTLTYPE_NODE && (extra != 0 || !has_children(oid))) {
			std::vector<uint8_t> val;
			error = sysctl_read(oid, val);
			if (error != 0) {
				fprintf(stderr, "sysctl: %s: %s\n", name.c_str(), libsyscall::strerror(error));
				return 1;
			}
			std::string text;
			if (val.size() == 4)
				format_value(CTLTYPE_INT, "I", val, false, text);
			else
				format_value(CTLTYPE_OPAQUE, fmt, val, false, text);
			print_line(name, text);
			return 0;
		}
		if ((kind & CTLTYPE) == CTLTYPE_NODE) {
			show_all(oid);
			return 0;
		}
		error = show(oid, name, false);
		if (error > 0) {
			fprintf(stderr, "sysctl: %s: %s\n", name.c_str(), libsyscall::strerror(error));
			return 1;
		}
		return 0;
	}

	std::string text = arg_text.substr(eq + 1);
	if ((kind & CTLTYPE) == CTLTYPE_NODE) {
		fprintf(stderr, "sysctl: oid '%s' isn't a leaf node\n", name.c_str());
		return 1;
	}
	if (!(kind & CTLFLAG_WR)) {
		fprintf(stderr, "sysctl: oid '%s' is read only\n", name.c_str());
		return 1;
	}
	std::vector<uint8_t> newval;
	if ((kind & CTLTYPE) == CTLTYPE_OPAQUE || !parse_new(kind, fmt, text, newval)) {
		if ((kind & CTLTYPE) == CTLTYPE_OPAQUE)
			fprintf(stderr, "sysctl: oid '%s' is type %u, cannot set that\n", name.c_str(), kind & CTLTYPE);
		else
			fprintf(stderr, "sysctl: invalid value '%s' for '%s'\n", text.c_str(), name.c_str());
		return 1;
	}
	std::vector<uint8_t> before;
	std::string old_text, new_text;
	if (sysctl_read(oid, before) == 0)
		format_value(kind, fmt, before, false, old_text);
	error = sysctl_call(oid, nullptr, nullptr, newval.data(), newval.size());
	if (error != 0) {
		fprintf(stderr, "sysctl: %s: %s\n", name.c_str(), libsyscall::strerror(error));
		return 1;
	}
	std::vector<uint8_t> after;
	if (sysctl_read(oid, after) == 0)
		format_value(kind, fmt, after, false, new_text);
	if (nflag)
		printf("%s\n", new_text.c_str());
	else
		printf("%s: %s -> %s\n", name.c_str(), old_text.c_str(), new_text.c_str());
	return 0;
}

void usage(FILE *f)
{
	fprintf(f,
	    "usage: sysctl [--socket PATH] [-dnox] name[=value] ...\n"
	    "       sysctl [--socket PATH] [-dnox] -a\n"
	    "  --socket PATH  the kernel's system-call socket (default: ../run/syscall.sock\n"
	    "                 next to this program)\n"
	    "  -a  every node with its value    -n  values only\n"
	    "  -d  the nodes' descriptions, not their values\n"
	    "  -o  opaque values too (16 bytes)  -x  opaque values in full hex\n");
}

} // namespace

int main(int argc, char **argv)
{
	std::string path = libsyscall::default_socket_path();
	bool aflag = false;
	std::vector<std::string> operands;
	bool *const flags[] = {&aflag, &dflag, &nflag, &oflag, &xflag};
	int parsed = libsyscall::tool_options(argc, argv, path, "sysctl", "adnox", flags, &operands, usage);
	if (parsed >= 0)
		return parsed;
	if (!aflag && operands.empty()) {
		usage(stderr);
		return 2;
	}
	std::string err;
	if (!kernel.connect(path, err)) {
		fprintf(stderr, "sysctl: cannot reach the kernel: %s\n", err.c_str());
		return 1;
	}
	int status = 0;
	if (aflag)
		status |= show_all({});
	for (const std::string &o : operands)
		status |= operand(o);
	return status;
}
