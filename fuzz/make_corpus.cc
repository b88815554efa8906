// Writes the golden vectors as seed corpora of the fuzz targets:
// make_corpus DIR creates DIR/tlv, DIR/idr and DIR/envelope, and a directory
// of seeds per schema for the one-schema targets.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "sys/sys/diskmbr.h"
#include "sys/sys/disklabel.h"
#include "schema/rnhmember.h"
#include "schema/rnhmsg.h"
#include "schema/rtbmsg.h"
#include "schema/rtsmsg.h"
#include "tests/host/codec/golden_vectors.h"

static int index_of(const idl_schema *s)
{
	for (uint32_t i = 0; i < idl_registry_count; i++)
		if (idl_registry[i].schema == s)
			return (int)i;
	return -1;
}

static bool put(const std::string &path, const uint8_t *pre, size_t npre, const uint8_t *b,
    size_t n)
{
	FILE *fp = fopen(path.c_str(), "wb");
	if (fp == nullptr)
		return false;
	bool ok = fwrite(pre, 1, npre, fp) == npre && fwrite(b, 1, n, fp) == n;
	return fclose(fp) == 0 && ok;
}

// Both encodings of one record into DIR/<schema>/<name>-tlv and -idr.
// Seeds of the compact target with every field set: each blob of fixed size
// (the device-route records among them) filled with a byte pattern, read
// back so that the record holds what its encoding carries.
static bool ctlv_pattern_seeds(const std::string &dir)
{
	static uint64_t rec[8192 / 8], back[8192 / 8];
	static uint8_t out[16384];
	for (uint32_t i = 0; i < idl_compact_registry_count; i++) {
		const idl_schema *s = idl_compact_registry[i].schema;
		if (s->owns || s->rec_size > sizeof(rec))
			continue;
		auto *r = reinterpret_cast<uint8_t *>(rec);
		for (uint32_t k = 0; k < s->rec_size; k++)
			r[k] = (uint8_t)(k * 37 + 11);
		uint32_t n = idl_ctlv_encode(s, rec, nullptr, out, sizeof(out));
		if (n > sizeof(out) || idl_ctlv_decode(s, back, nullptr, out, n, nullptr, nullptr) != (int32_t)n)
			continue;
		n = idl_ctlv_encode(s, back, nullptr, out, sizeof(out));
		const uint8_t pre[3] = { (uint8_t)i, (uint8_t)(i >> 8), 1 };
		if (!put(dir + "/ctlv/" + idl_compact_registry[i].name + "-full", pre, 3, out, n))
			return false;
	}
	return true;
}

static bool put_record(const std::string &sub, const char *name, const idl_schema *s, const void *rec)
{
	static uint8_t out[1 + 8192];
	for (uint8_t form = 0; form < 2; form++) {
		uint32_t n = form == 0 ? idl_tlv_encode(s, rec, nullptr, out + 1, sizeof(out) - 1) :
		    idl_idr_encode(s, rec, out + 1, sizeof(out) - 1);
		if (n > sizeof(out) - 1)
			return false;
		out[0] = form;
		if (!put(sub + "/" + name + (form == 0 ? "-tlv" : "-idr"), out, n + 1, nullptr, 0))
			return false;
	}
	return true;
}

// Seeds of the next-hop message with the kind-specific parts the zero
// record lacks: a sample next hop of two members with a name, a service
// next hop with its 376-byte description. Static storage: decoded records
// keep pointers in 32-bit words.
static bool nh_kind_seeds(const std::string &dir)
{
	std::string sub = dir + "/rnh_msg";
	mkdir(sub.c_str(), 0755);
	static rnh_msg_rec m;
	static rnh_sample_list_info_rec members[2];
	static uint8_t name[8] = { 'm', 'i', 'r', 'r', 'o', 'r' };
	for (uint32_t i = 0; i < 2; i++) {
		members[i].rsli_len = sizeof(members[i]);
		members[i].rsli_nh_index.index = 1000 + i;
	}
	m.hdr.op = 1;
	m.af = 2;
	m.nh_type = 20;
	m.nh_info.sel = 11;
	m.nh_info.u.rnh_info_sample.members.count = 2;
	m.nh_info_len = 2 * sizeof(members[0]);
	m.sample_data.len = sizeof(name);
	if (!m.nh_info.u.rnh_info_sample.members.ptr.set(members) || !m.sample_data.ptr.set(name) ||
	    !put_record(sub, "sample", &idl_schema_rnh_msg, &m))
		return false;
	static rnh_msg_rec sv;
	static uint8_t block[376];
	block[136] = 1;          // one member
	block[137] = 3;          // a service type with type data
	memcpy(block + 140, "svc", 3);
	sv.hdr.op = 1;
	sv.af = 2;
	sv.nh_type = 22;
	sv.nh_info.sel = 5;
	sv.nh_info_len = sizeof(block);
	sv.nh_info.u.rnh_info_generic.data.len = sizeof(block);
	return sv.nh_info.u.rnh_info_generic.data.ptr.set(block) &&
	    put_record(sub, "service", &idl_schema_rnh_msg, &sv);
}

// Runs of the routing-socket target for requests the tools do not send:
// [mode][cut], then each request as [length][envelope]. Static storage:
// records keep pointers in 32-bit words.
struct rts_run {
	uint8_t b[32768];
	uint32_t at = 2;
};

static bool run_append(rts_run &r, uint32_t type, void *member, rts_hdr_rec &hdr)
{
	static rts_msg_rec env;
	env = {};
	env.rts_msg_type = type;
	if (!env.member.set(member))
		return false;
	uint32_t n = tlv_encode_rts_msg_0(&env, nullptr, nullptr, 0);
	hdr.msglen = n;
	if (n > 0xffff || r.at + 2 + n > sizeof(r.b) || tlv_encode_rts_msg_0(&env, nullptr, r.b + r.at + 2, n) != n)
		return false;
	r.b[r.at] = (uint8_t)(n >> 8);
	r.b[r.at + 1] = (uint8_t)n;
	r.at += 2 + n;
	return true;
}

// Route tables: a table's add, get, next, change and delete, the get of
// one that is gone, and an add without a name. Next-hop statistics of the
// start-up state's unicast, indexed and unilist next hops, kernel counters
// and engine counters, and of one that does not exist.
static bool rts_seeds(const std::string &dir)
{
	std::string sub = dir + "/rts_output";
	mkdir(sub.c_str(), 0755);
	static rts_run tables, stats;
	static rtb_msg_rec t;
	static uint8_t name[] = "fuzz.inet.0";
	static const struct {
		uint8_t op;
		bool named;
	} steps[] = { { 1, true }, { 4, true }, { 5, true }, { 2, true }, { 3, true }, { 4, true }, { 1, false } };
	for (const auto &st : steps) {
		t = {};
		t.rtbm_hdr = { 0, 98, 1, st.op, 0, 0, 0, 0, sizeof(t), 0, {} };
		t.rtbm_id = 40;
		t.rtbm_af = 2;
		if (st.named) {
			t.rtbm_name.len = sizeof(name);
			if (!t.rtbm_name.ptr.set(name))
				return false;
		}
		if (!run_append(tables, 1, &t, t.rtbm_hdr))
			return false;
	}
	static rnhs_msg_rec h;
	static const struct {
		uint32_t index;
		uint8_t type, flags;
	} gets[] = { { 1054, 2, 1 }, { 1056, 4, 1 }, { 131070, 3, 1 }, { 1054, 2, 2 }, { 1055, 2, 3 }, { 999999, 2, 1 } };
	for (const auto &g : gets) {
		h = {};
		h.hdr = { 0, 101, 21, 4, 0, 0, 0, 0, sizeof(h), 0, {} };
		h.nh_index.index = g.index;
		h.af = 2;
		h.nh_type = g.type;
		h.stat_flags = g.flags;
		h.nh_info.sel = IDL_NO_MEMBER;
		if (!run_append(stats, 21, &h, h.hdr))
			return false;
	}
	// The members the tools never send (route metrics, interface
	// destinations, commit proposals, markers): the zero record under
	// each operation, the header naming its type.
	static uint64_t zero[4096 / 8];
	for (uint32_t type : { 12u, 18u, 49u, 102u }) {
		static rts_run zeros;
		zeros.at = 2;
		for (uint8_t op = 1; op <= 5; op++) {
			memset(zero, 0, sizeof(zero));
			auto *hdr = reinterpret_cast<rts_hdr_rec *>(zero);
			hdr->type = (uint8_t)type;
			hdr->op = op;
			if (!run_append(zeros, type, zero, *hdr))
				return false;
		}
		if (!put(sub + "/zero-" + std::to_string(type), zeros.b, zeros.at, nullptr, 0))
			return false;
	}
	return put(sub + "/table_life", tables.b, tables.at, nullptr, 0) &&
	    put(sub + "/nh_stats", stats.b, stats.at, nullptr, 0);
}

static void mbr_entry(uint8_t *sec, int i, uint8_t type, uint32_t start, uint32_t size)
{
	dos_partition dp = {};
	dp.dp_typ = type;
	dp.dp_start = start;
	dp.dp_size = size;
	memcpy(sec + DOSPARTOFF + 16 * i, &dp, 16);
	sec[DOSMAGICOFFSET] = 0x55;
	sec[DOSMAGICOFFSET + 1] = 0xaa;
}

static void bsd_label(uint8_t *at, uint32_t slice, uint32_t sectors)
{
	disklabel dl = {};
	dl.d_magic = dl.d_magic2 = DISKMAGIC;
	dl.d_secsize = 512;
	dl.d_secperunit = sectors;
	dl.d_npartitions = 3;
	dl.d_partitions[0] = { sectors / 2, slice + 2, 0, 7, 8, 16 };
	dl.d_partitions[1] = { sectors / 4, slice + sectors / 2 + 2, 0, 1, 0, 0 };
	dl.d_partitions[2] = { sectors, slice, 0, 0, 0, 0 };
	memcpy(at, &dl, sizeof(dl));
	uint16_t sum = 0;
	for (int i = 0; i < disklabel_sum_bytes(dl.d_npartitions); i += 2)
		sum ^= (uint16_t)(at[i] | at[i + 1] << 8);
	at[136] = (uint8_t)sum;
	at[137] = (uint8_t)(sum >> 8);
}

// First sectors of the partitioning classes (DIR/geom_taste): primaries, a
// BSD label in a 0xA5 slice and an extended chain, then the data of the
// write verbs (a new sector 0 and a new label).
static bool geom_seeds(const std::string &dir)
{
	static uint8_t disk[100 * 512 + 512 + 276];
	uint8_t *tail = disk + 100 * 512;
	mbr_entry(disk, 0, DOSPTYP_386BSD, 8, 64);
	mbr_entry(disk, 1, DOSPTYP_EXT, 80, 16);
	bsd_label(disk + 9 * 512, 8, 64);
	mbr_entry(disk + 80 * 512, 0, 0x83, 1, 4);
	mbr_entry(disk + 80 * 512, 1, DOSPTYP_EXT, 8, 8);
	mbr_entry(disk + 88 * 512, 0, 0x83, 1, 4);
	mbr_entry(tail, 0, DOSPTYP_386BSD, 8, 72);
	mbr_entry(tail, 2, 0x83, 90, 8);
	bsd_label(tail + 512, 8, 72);
	mkdir((dir + "/geom_taste").c_str(), 0755);
	return put(dir + "/geom_taste/mbr-bsd-ext", disk, sizeof(disk), nullptr, 0) &&
	    put(dir + "/geom_taste/mbr-bsd-ext-noverbs", disk, 100 * 512, nullptr, 0);
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: make_corpus DIR\n");
		return 2;
	}
	std::string dir = argv[1];
	for (const char *sub : { "tlv", "idr", "ctlv", "envelope" })
		mkdir((dir + "/" + sub).c_str(), 0755);
	int n = 0;
	for (const golden_vector &gv : golden_vectors) {
		int idx = index_of(gv.schema);
		if (idx < 0) {
			fprintf(stderr, "make_corpus: %s not in the registry\n", gv.schema->name);
			return 1;
		}
		std::string name = std::to_string(n++);
		bool ok;
		if (gv.form == GV_TLV) {
			uint8_t pre0[3] = { (uint8_t)idx, (uint8_t)(idx >> 8), 0 };
			uint8_t pre1[3] = { (uint8_t)idx, (uint8_t)(idx >> 8), 1 };
			ok = put(dir + "/tlv/" + name, pre0, 3, gv.bytes, gv.len) &&
			    put(dir + "/tlv/" + name + "m", pre1, 3, gv.bytes, gv.len);
		} else {
			uint8_t pre[3] = { (uint8_t)idx, (uint8_t)(idx >> 8), 0 };
			ok = put(dir + "/idr/" + name, pre, 3, gv.bytes, gv.len);
		}
		if (ok && gv.schema == &idl_schema_rts_msg) {
			ok = put(dir + "/envelope/" + name, nullptr, 0, gv.bytes, gv.len);
			// each envelope also as a request of the routing-socket target
			uint8_t head[4] = { 0, 0, (uint8_t)(gv.len >> 8), (uint8_t)gv.len };
			mkdir((dir + "/rts_output").c_str(), 0755);
			ok = ok && gv.len <= 0xffff && put(dir + "/rts_output/golden-" + name, head, 4, gv.bytes, gv.len);
		}
		if (!ok) {
			perror("make_corpus");
			return 1;
		}
	}
	// Seeds of the one-schema targets (DIR/<schema>): the all-zero record
	// in both encodings.
	static uint64_t zero_rec[4096 / 8];
	static uint8_t out[1 + 8192];
	for (uint32_t i = 0; i < idl_registry_count; i++) {
		const idl_schema *s = idl_registry[i].schema;
		if (s->rec_size > sizeof(zero_rec))
			continue;
		std::string sub = dir + "/" + idl_registry[i].name;
		mkdir(sub.c_str(), 0755);
		for (uint8_t form = 0; form < 2; form++) {
			uint32_t n = form == 0 ? idl_tlv_encode(s, zero_rec, nullptr, out + 1, sizeof(out) - 1) :
			    idl_idr_encode(s, zero_rec, out + 1, sizeof(out) - 1);
			if (n > sizeof(out) - 1)
				continue;
			out[0] = form;
			if (!put(sub + (form == 0 ? "/zero-tlv" : "/zero-idr"), out, n + 1, nullptr, 0)) {
				perror("make_corpus");
				return 1;
			}
		}
	}
	// Seeds of the compact target: every blob's all-zero record, with and
	// without a map.
	for (uint32_t i = 0; i < idl_compact_registry_count; i++) {
		const idl_schema *s = idl_compact_registry[i].schema;
		if (s->rec_size > sizeof(zero_rec))
			continue;
		uint32_t n = idl_ctlv_encode(s, zero_rec, nullptr, out, sizeof(out));
		if (n > sizeof(out))
			continue;
		for (uint8_t m = 0; m < 2; m++) {
			const uint8_t pre[3] = { (uint8_t)i, (uint8_t)(i >> 8), m };
			if (!put(dir + "/ctlv/" + idl_compact_registry[i].name + (m ? "m" : ""), pre, 3, out, n)) {
				perror("make_corpus");
				return 1;
			}
		}
	}
	if (!ctlv_pattern_seeds(dir)) {
		fprintf(stderr, "make_corpus: compact seeds not written\n");
		return 1;
	}
	if (!nh_kind_seeds(dir) || !rts_seeds(dir) || !geom_seeds(dir)) {
		fprintf(stderr, "make_corpus: next-hop or routing-socket seeds not written\n");
		return 1;
	}
	return 0;
}
