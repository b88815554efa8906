// Writes the golden vectors as seed corpora of the fuzz targets:
// make_corpus DIR creates DIR/tlv, DIR/idr and DIR/envelope, and a directory
// of seeds per schema for the one-schema targets.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "fuzz/fuzz_common.h"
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

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: make_corpus DIR\n");
		return 2;
	}
	std::string dir = argv[1];
	for (const char *sub : { "tlv", "idr", "envelope" })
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
		if (ok && gv.schema == &idl_schema_rts_msg)
			ok = put(dir + "/envelope/" + name, nullptr, 0, gv.bytes, gv.len);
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
	return 0;
}
