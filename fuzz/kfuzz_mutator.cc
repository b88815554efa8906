// Structure-aware mutation for the kernel-booted targets whose inputs are
// runs of records (kfuzz_records.h) after a few head bytes: besides
// libFuzzer's byte mutations, records are dropped, repeated, swapped and
// taken over from other inputs, so that sequences (add, change, delete, a
// request after a reconnect) are explored; and where the records are
// routing-socket messages in TLV form, one is decoded into its tree of
// items, one field or item is changed, and the tree is encoded again with
// every length made right, so the message still gets past decoding.
//
// A target tells its layout with a kfuzz_target_layout record; without
// one, libFuzzer mutates the bytes alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz/kfuzz_layout.h"

extern "C" {
size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max);
extern const kfuzz_layout kfuzz_target_layout __attribute__((weak));
}

namespace {

using bytes = std::vector<uint8_t>;
using rng = std::minstd_rand;

// --- records ---

struct input {
	bytes head;
	std::vector<bytes> recs;
};

bool split(const uint8_t *d, size_t n, size_t head, input &in)
{
	if (n < head)
		return false;
	in.head.assign(d, d + head);
	for (size_t p = head; p + 2 <= n;) {
		size_t len = (size_t)d[p] << 8 | d[p + 1];
		p += 2;
		if (len > n - p)
			len = n - p;
		in.recs.emplace_back(d + p, d + p + len);
		p += len;
	}
	return true;
}

bytes join(const input &in)
{
	bytes out = in.head;
	for (const bytes &r : in.recs) {
		size_t n = r.size() > 0xffff ? 0xffff : r.size();
		out.push_back((uint8_t)(n >> 8));
		out.push_back((uint8_t)n);
		out.insert(out.end(), r.begin(), r.begin() + (long)n);
	}
	return out;
}

// Records seen in inputs so far, to splice into others (bounded).
std::vector<bytes> &pool()
{
	static std::vector<bytes> p;
	return p;
}

void remember(const bytes &r)
{
	std::vector<bytes> &p = pool();
	if (r.empty() || r.size() > 4096)
		return;
	for (const bytes &q : p)
		if (q == r)
			return;
	if (p.size() < 1024)
		p.push_back(r);
}

// --- TLV trees: [u32 id][u32 length][value][pad to 4]; a union is
// [u32 magic][u32 payload length][u32 selector][items] ---

struct node {
	uint32_t id = 0;
	enum { LEAF, ITEMS, UNION } kind = LEAF;
	uint32_t magic = 0, sel = 0;
	bytes val;                 // a leaf's value
	std::vector<node> kids;    // items and a union's payload
};

uint32_t ld(const uint8_t *p, bool be)
{
	return be ? (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3] : (uint32_t)p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

void st(bytes &b, uint32_t v, bool be)
{
	for (int i = 0; i < 4; i++)
		b.push_back((uint8_t)(be ? v >> (24 - 8 * i) : v >> (8 * i)));
}

bool parse_items(const uint8_t *p, size_t n, bool be, std::vector<node> &out, int depth);

// A value that is itself items or a union becomes a subtree, else a leaf.
node parse_value(uint32_t id, const uint8_t *v, size_t n, bool be, int depth)
{
	node x;
	x.id = id;
	if (depth < 12 && n >= 12 && ld(v + 4, be) == n - 12) {
		std::vector<node> kids;
		if (parse_items(v + 12, n - 12, be, kids, depth + 1)) {
			x.kind = node::UNION;
			x.magic = ld(v, be);
			x.sel = ld(v + 8, be);
			x.kids = std::move(kids);
			return x;
		}
	}
	if (depth < 12 && n >= 8) {
		std::vector<node> kids;
		if (parse_items(v, n, be, kids, depth + 1)) {
			x.kind = node::ITEMS;
			x.kids = std::move(kids);
			return x;
		}
	}
	x.val.assign(v, v + n);
	return x;
}

bool parse_items(const uint8_t *p, size_t n, bool be, std::vector<node> &out, int depth)
{
	size_t q = 0;
	while (q < n) {
		if (n - q < 8)
			return false;
		uint32_t id = ld(p + q, be), len = ld(p + q + 4, be);
		if (len > n - q - 8 || id > 0xffff)
			return false;
		out.push_back(parse_value(id, p + q + 8, len, be, depth));
		q += 8 + len;
		q = (q + 3) & ~(size_t)3;
		if (q > n && q - n > 3)
			return false;
	}
	return true;
}

void encode_items(const std::vector<node> &items, bool be, bytes &out);

void encode_value(const node &x, bool be, bytes &out)
{
	if (x.kind == node::LEAF) {
		out.insert(out.end(), x.val.begin(), x.val.end());
		return;
	}
	bytes body;
	encode_items(x.kids, be, body);
	if (x.kind == node::UNION) {
		st(out, x.magic, be);
		st(out, (uint32_t)body.size(), be);
		st(out, x.sel, be);
	}
	out.insert(out.end(), body.begin(), body.end());
}

void encode_items(const std::vector<node> &items, bool be, bytes &out)
{
	for (const node &x : items) {
		bytes v;
		encode_value(x, be, v);
		st(out, x.id, be);
		st(out, (uint32_t)v.size(), be);
		out.insert(out.end(), v.begin(), v.end());
		while (out.size() % 4)
			out.push_back(0);
	}
}

struct spot {
	std::vector<node> *sibs;
	size_t at;
};

void collect(std::vector<node> &items, std::vector<spot> &all)
{
	for (size_t i = 0; i < items.size(); i++) {
		all.push_back({ &items, i });
		if (items[i].kind != node::LEAF)
			collect(items[i].kids, all);
	}
}

// Values a field is worth trying: edges, the families, small counts and
// indexes, and what the other leaves of that width hold.
uint64_t pick_value(rng &r, uint64_t old, size_t width, const std::vector<spot> &all, bool be)
{
	static const uint64_t edges[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 16, 24, 28, 30, 32, 63, 64, 65, 66, 67,
		127, 128, 255, 256, 1024, 1040, 1041, 1042, 1043, 1044, 1045, 1050, 4095, 65535, 0x7fffffff, 0x80000000,
		0xffffffff, ~0ull };
	switch (r() % 5) {
	case 0:
		return old + 1;
	case 1:
		return old - 1;
	case 2: {
		std::vector<uint64_t> same;
		for (const spot &s : all) {
			const node &x = (*s.sibs)[s.at];
			if (x.kind == node::LEAF && x.val.size() == width) {
				uint64_t v = 0;
				for (size_t i = 0; i < width; i++)
					v |= (uint64_t)x.val[be ? i : width - 1 - i] << (8 * (width - 1 - i));
				same.push_back(v);
			}
		}
		if (!same.empty())
			return same[r() % same.size()];
		return old ^ (1ull << (r() % (8 * width)));
	}
	case 3:
		return old ^ (1ull << (r() % (8 * width)));
	default:
		return edges[r() % (sizeof(edges) / sizeof(edges[0]))];
	}
}

void set_scalar(node &x, uint64_t v, bool be)
{
	size_t w = x.val.size();
	for (size_t i = 0; i < w; i++)
		x.val[be ? w - 1 - i : i] = (uint8_t)(v >> (8 * i));
}

uint64_t get_scalar(const node &x, bool be)
{
	uint64_t v = 0;
	size_t w = x.val.size();
	for (size_t i = 0; i < w; i++)
		v |= (uint64_t)x.val[be ? w - 1 - i : i] << (8 * i);
	return v;
}

// One change to one item of a TLV message; false when the message does not
// parse as one.
bool mutate_tlv(bytes &msg, rng &r)
{
	if (msg.size() < 12)
		return false;
	bool be = false;
	node top;
	size_t n = msg.size();
	for (int e = 0; e < 2; e++) {
		be = e == 1;
		if (ld(msg.data() + 4, be) != n - 12)
			continue;
		top = parse_value(0, msg.data(), n, be, 0);
		if (top.kind == node::UNION)
			break;
	}
	if (top.kind != node::UNION)
		return false;
	std::vector<spot> all;
	collect(top.kids, all);
	if (all.empty() || r() % 16 == 0) {
		top.sel = (uint32_t)pick_value(r, top.sel, 4, all, be);
	} else {
		spot s = all[r() % all.size()];
		node &x = (*s.sibs)[s.at];
		size_t w = x.val.size();
		switch (r() % 8) {
		case 0:
			s.sibs->erase(s.sibs->begin() + (long)s.at);
			break;
		case 1:
			s.sibs->insert(s.sibs->begin() + (long)s.at, x);
			break;
		case 2:
			x.id = (uint32_t)pick_value(r, x.id, 4, {}, be) & 0xffff;
			break;
		case 3:
			if (x.kind == node::UNION) {
				x.sel = (uint32_t)pick_value(r, x.sel, 4, all, be);
				break;
			}
			[[fallthrough]];
		default:
			if (x.kind != node::LEAF) {
				// the subtree as bytes from here on
				bytes v;
				encode_value(x, be, v);
				x.kind = node::LEAF;
				x.kids.clear();
				x.val = v;
				w = v.size();
			}
			if (w == 1 || w == 2 || w == 4 || w == 8) {
				set_scalar(x, pick_value(r, get_scalar(x, be), w, all, be), be);
			} else {
				size_t room = w + 16;
				x.val.resize(room);
				x.val.resize(LLVMFuzzerMutate(x.val.data(), w, room));
			}
		}
	}
	msg.clear();
	encode_value(top, be, msg);
	return true;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max, unsigned seed)
{
	const kfuzz_layout *l = &kfuzz_target_layout;
	rng r(seed);
	input in;
	if (l == nullptr || r() % 4 == 0 || !split(data, size, l->head, in))
		return LLVMFuzzerMutate(data, size, max);
	for (const bytes &x : in.recs)
		remember(x);
	size_t k = in.recs.empty() ? 0 : r() % in.recs.size();
	switch (in.recs.empty() ? 3 : r() % 8) {
	case 0:
		if (in.recs.size() > 1)
			in.recs.erase(in.recs.begin() + (long)k);
		break;
	case 1:
		in.recs.insert(in.recs.begin() + (long)(r() % (in.recs.size() + 1)), in.recs[k]);
		break;
	case 2:
		if (in.recs.size() > 1)
			std::swap(in.recs[k], in.recs[r() % in.recs.size()]);
		break;
	case 3:
		if (!pool().empty())
			in.recs.insert(in.recs.begin() + (long)(in.recs.empty() ? 0 : r() % (in.recs.size() + 1)),
			    pool()[r() % pool().size()]);
		break;
	case 4:
		if (!in.head.empty())
			in.head[r() % in.head.size()] ^= (uint8_t)(1u << (r() % 8));
		break;
	default:
		if (l->tlv && mutate_tlv(in.recs[k], r))
			break;
		bytes &x = in.recs[k];
		size_t w = x.size();
		x.resize(w + 64);
		x.resize(LLVMFuzzerMutate(x.data(), w, w + 64));
	}
	bytes out = join(in);
	if (out.size() > max)
		return LLVMFuzzerMutate(data, size, max);
	// An empty input (the first one of an empty corpus) joins to nothing.
	if (!out.empty())
		memcpy(data, out.data(), out.size());
	return out.size();
}
