// Route classes on build/kernel-ktestdom with two simulated engines: the
// name-table entries of kinds 1 and 2 that a daemon adds with
// build/tools/rtsock reach every engine as a class add (the name cut to 64
// bytes) and, once deleted, as a class delete with the id the entry had;
// entries of other kinds reach no engine.
#include "tests/e2e/nh_fesim.h"

#include <string>

namespace {

using namespace nhfesim;

struct RtDlClassFesim : nhfesim::NhFesim {
	static std::string class_add(uint8_t kind, const std::string &name, uint16_t id)
	{
		body b(68);
		b.u8(0, kind);
		for (size_t i = 0; i < name.size() && i < 64; i++)
			b.u8(1 + i, (uint8_t)name[i]);
		b.u16(66, id);
		return b.hex();
	}
	static std::string class_delete(uint8_t kind, uint16_t id)
	{
		body b(4);
		b.u8(0, kind);
		b.u16(2, id);
		return b.hex();
	}
	// The id the kernel gave an entry, or -1.
	long id_of(uint8_t kind, const std::string &name)
	{
		std::string out;
		if (rtsock({"nametable", "get", std::to_string(kind), name}, &out) != 0)
			return -1;
		size_t at = out.find(" id ");
		return at == std::string::npos ? -1 : strtol(out.c_str() + at + 4, nullptr, 10);
	}
	std::vector<std::string> at_engine(int e, const char *name)
	{
		return lines_with(engine_part(fe.state(), e), {std::string("\"") + name + "\""});
	}
};

TEST_F(RtDlClassFesim, EnginesGetClassesOfKindsOneAndTwoAndTheirDeletes)
{
	const std::string longname(70, 'q');
	struct {
		uint8_t kind;
		std::string name;
		long id;
	} cls[] = {
		{1, "gold", -1},
		{2, longname, -1},   // beyond 64 bytes: cut, not terminated
	};
	std::string out;
	for (auto &c : cls) {
		ASSERT_EQ(rtsock({"nametable", "add", std::to_string(c.kind), c.name}, &out), 0) << out;
		c.id = id_of(c.kind, c.name);
		ASSERT_GT(c.id, 0);
	}
	// Kind 3 is no route class.
	ASSERT_EQ(rtsock({"nametable", "add", "3", "other"}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> adds;
		EXPECT_TRUE(until_ms(10000, [&] { return (adds = at_engine(e, "class add")).size() == 2; }))
		    << engine_part(fe.state(), e);
		ASSERT_EQ(adds.size(), 2u);
		for (size_t i = 0; i < 2; i++)
			EXPECT_EQ(hex_field(adds[i]), class_add(cls[i].kind, cls[i].name, (uint16_t)cls[i].id)) << adds[i];
	}
	ASSERT_EQ(rtsock({"nametable", "delete", "1", "gold"}, &out), 0) << out;
	ASSERT_EQ(rtsock({"nametable", "delete", "3", "other"}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> dels;
		EXPECT_TRUE(until_ms(10000, [&] { return !(dels = at_engine(e, "class delete")).empty(); }))
		    << engine_part(fe.state(), e);
		ASSERT_EQ(dels.size(), 1u) << engine_part(fe.state(), e);
		EXPECT_EQ(hex_field(dels[0]), class_delete(1, (uint16_t)cls[0].id)) << dels[0];
		EXPECT_EQ(at_engine(e, "class add").size(), 2u) << engine_part(fe.state(), e);
	}
	// The engines acknowledged the delete: the id may be taken again.
	const std::string again = std::to_string(cls[0].id);
	EXPECT_TRUE(until_ms(10000, [&] { return rtsock({"nametable", "add", "1", "silver", "id", again}, &out) == 0; }))
	    << out;
}

} // namespace
