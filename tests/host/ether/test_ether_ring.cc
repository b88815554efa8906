// The wires' shared receive rings: what a writer puts comes out whole and
// in order, a full ring refuses until read, a ring holding nonsense is
// emptied without handing any of it over, and only one live kernel writes
// a ring whose reader is alive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/ether_ring.h"

namespace {

using namespace ether_ring;

struct ring_dir {
	std::string path;
	ring_dir()
	{
		char t[] = "/tmp/ether-ring-XXXXXX";
		path = mkdtemp(t);
	}
	~ring_dir() { std::filesystem::remove_all(path); }
	std::string wire() const { return path + "/w"; }
};

struct frames {
	std::vector<std::vector<uint8_t>> got;
	static void take(void *ctx, const uint8_t *f, uint32_t len)
	{
		static_cast<frames *>(ctx)->got.emplace_back(f, f + len);
	}
};

std::vector<uint8_t> frame_of(uint32_t len, uint32_t seed)
{
	std::vector<uint8_t> f(len);
	for (uint32_t i = 0; i < len; i++)
		f[i] = (uint8_t)(seed * 31 + i);
	return f;
}

// A ring made in a directory of its own, read by this process.
struct made_ring {
	ring_dir dir;
	head *h = nullptr;
	int fd = -1;
	uint64_t taken = 0;
	made_ring()
	{
		std::string err;
		h = create(dir.wire(), &fd, err);
		EXPECT_NE(h, nullptr) << err;
	}
	~made_ring()
	{
		unmap(h);
		close(fd);
	}
	size_t drain_into(frames &out, bool *broken) { return drain(h, &taken, frames::take, &out, broken); }
};

// A pid that no process has: a child that has been reaped.
pid_t gone_pid()
{
	pid_t p = fork();
	if (p == 0)
		_exit(0);
	waitpid(p, nullptr, 0);
	return p;
}

TEST(EtherRing, FramesComeOutWholeAndInOrderAcrossTheEnd)
{
	made_ring r;
	ASSERT_NE(r.h, nullptr);
	// Sizes that leave every remainder of 8 and make records meet the
	// ring's end at every offset, many times round.
	const uint32_t sizes[] = {14, 60, 61, 1514, 1518, 9000, 65536, 1, 7};
	uint32_t seed = 0, next = 0;
	for (int round = 0; round < 400; round++) {
		uint32_t put_now = 0;
		for (uint32_t len : sizes)
			if (put(r.h, frame_of(len, seed++).data(), len) == put_status::ok)
				put_now++;
			else
				break;
		frames out;
		bool broken = true;
		ASSERT_EQ(r.drain_into(out, &broken), put_now);
		ASSERT_FALSE(broken);
		for (auto &f : out.got) {
			uint32_t len = sizes[next % (sizeof(sizes) / sizeof(sizes[0]))];
			ASSERT_EQ(f, frame_of(len, next)) << "frame " << next;
			next++;
		}
		ASSERT_EQ(next, seed);
	}
	EXPECT_GT(r.h->tail.load(), 4ull * DATA_SIZE) << "went round the ring";
}

TEST(EtherRing, AFullRingRefusesUntilItIsRead)
{
	made_ring r;
	ASSERT_NE(r.h, nullptr);
	std::vector<uint8_t> f = frame_of(1500, 1);
	size_t n = 0;
	while (put(r.h, f.data(), (uint32_t)f.size()) == put_status::ok)
		n++;
	EXPECT_EQ(n, DATA_SIZE / (8 + 1504));
	EXPECT_EQ(put(r.h, f.data(), (uint32_t)f.size()), put_status::full);
	frames out;
	bool broken;
	EXPECT_EQ(r.drain_into(out, &broken), n);
	EXPECT_EQ(put(r.h, f.data(), (uint32_t)f.size()), put_status::ok);
	// Frames no record may hold are refused, never written.
	EXPECT_EQ(put(r.h, f.data(), 0), put_status::broken);
	std::vector<uint8_t> big(FRAME_LIMIT + 1);
	EXPECT_EQ(put(r.h, big.data(), (uint32_t)big.size()), put_status::broken);
}

// A frame handed over in pieces (a packet's header and data buffers) comes
// out as the one frame they make, at every cut, empty pieces included; a
// length that is not the pieces' sum is refused and nothing is written.
TEST(EtherRing, AFrameInPiecesComesOutAsOne)
{
	made_ring r;
	ASSERT_NE(r.h, nullptr);
	struct cut {
		const char *what;
		std::vector<uint32_t> lens;
	};
	const cut cuts[] = {
	    {"one piece", {1514}},
	    {"headers then data", {14, 20, 20, 1460}},
	    {"empty pieces between", {14, 0, 40, 0, 1460, 0}},
	    {"odd lengths", {1, 7, 13, 61, 1432}},
	    {"eight pieces", {10, 10, 10, 10, 10, 10, 10, 1444}},
	};
	uint32_t seed = 0;
	for (const cut &c : cuts) {
		SCOPED_TRACE(c.what);
		uint32_t len = 0;
		for (uint32_t l : c.lens)
			len += l;
		std::vector<uint8_t> whole = frame_of(len, seed++);
		std::vector<piece> pieces;
		uint32_t at = 0;
		for (uint32_t l : c.lens) {
			pieces.push_back({whole.data() + at, l});
			at += l;
		}
		ASSERT_EQ(putv(r.h, pieces.data(), (int)pieces.size(), len), put_status::ok);
		uint64_t tail = r.h->tail.load();
		EXPECT_EQ(putv(r.h, pieces.data(), (int)pieces.size(), len + 1), put_status::broken);
		EXPECT_EQ(putv(r.h, pieces.data(), (int)pieces.size(), len - 1), put_status::broken);
		EXPECT_EQ(r.h->tail.load(), tail) << "a refused frame wrote nothing";
		frames out;
		bool broken = true;
		ASSERT_EQ(r.drain_into(out, &broken), 1u);
		ASSERT_FALSE(broken);
		EXPECT_EQ(out.got[0], whole);
	}
}

// What a writer may have scribbled: the reader hands over nothing of it,
// empties the ring and says so; frames before the nonsense still come.
TEST(EtherRing, NonsenseIsEmptiedNotHandedOver)
{
	struct scribble {
		const char *what;
		uint64_t tail;              // added to the good records' end
		uint32_t len;               // the bad record's length word
	};
	const scribble cases[] = {
	    {"a tail not on a record boundary", 3, 0},
	    {"a tail further ahead than the ring holds", DATA_SIZE + 8, 0},
	    {"a record of no bytes", 64, 0},
	    {"a record longer than a frame may be", 64, FRAME_LIMIT + 8},
	    {"a record past the written tail", 64, 200},
	    {"a length word of nearly all ones", 64, 0xfffffffe},
	};
	for (const scribble &c : cases) {
		SCOPED_TRACE(c.what);
		made_ring r;
		ASSERT_NE(r.h, nullptr);
		std::vector<uint8_t> good = frame_of(100, 9);
		ASSERT_EQ(put(r.h, good.data(), 100), put_status::ok);
		uint64_t end = r.h->tail.load();
		record bad = {c.len, 0};
		memcpy(data_of(r.h) + end, &bad, sizeof(bad));
		r.h->tail.store(end + c.tail);
		frames out;
		bool broken = false;
		size_t n = r.drain_into(out, &broken);
		EXPECT_TRUE(broken);
		EXPECT_LE(n, 1u);
		for (auto &f : out.got)
			EXPECT_EQ(f, good);
		EXPECT_EQ(r.h->taken.load(), r.h->tail.load()) << "emptied";
	}
	// A record running past the ring's end (a writer skips to the start
	// instead).
	made_ring r;
	ASSERT_NE(r.h, nullptr);
	uint64_t at = DATA_SIZE - 16;
	r.taken = at;
	r.h->taken.store(at);
	record across = {100, 0};
	memcpy(data_of(r.h) + at, &across, sizeof(across));
	r.h->tail.store(at + 112);
	frames out;
	bool broken = false;
	EXPECT_EQ(r.drain_into(out, &broken), 0u);
	EXPECT_TRUE(broken);
}

TEST(EtherRing, OneLiveWriterAndALiveReader)
{
	made_ring r;
	ASSERT_NE(r.h, nullptr);
	head *w = open_peer(r.dir.wire());
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(w->writer_pid.load(), getpid());
	unmap(w);
	// Another live kernel's claim is kept: a child finds the ring taken.
	pid_t child = fork();
	if (child == 0)
		_exit(open_peer(r.dir.wire()) == nullptr ? 0 : 1);
	int st = 0;
	waitpid(child, &st, 0);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a second writer while the first lives";
	// A writer that has gone leaves the ring to the next.
	r.h->writer_pid.store(gone_pid());
	w = open_peer(r.dir.wire());
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(w->writer_pid.load(), getpid());
	EXPECT_TRUE(reader_alive(w));
	// A reader that has gone: no ring to write to.
	r.h->reader_pid.store(gone_pid());
	EXPECT_FALSE(reader_alive(w));
	unmap(w);
	EXPECT_EQ(open_peer(r.dir.wire()), nullptr);
	r.h->reader_pid.store(0);
	EXPECT_EQ(open_peer(r.dir.wire()), nullptr);
}

// A whole ring, sealed at its size: no side can shrink it under the
// other's mapping (a fault past the end would end the kernel).
TEST(EtherRing, OnlyAWholeSealedRingIsWritten)
{
	made_ring r;
	ASSERT_NE(r.h, nullptr);
	std::string name = r.dir.wire() + ".ring";
	int fd = open(name.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_NE(ftruncate(fd, 4096), 0) << "a writer shrank the reader's ring";
	close(fd);
	r.h->magic.store(0);
	EXPECT_EQ(open_peer(r.dir.wire()), nullptr) << "not made whole";
	r.h->magic.store(MAGIC);
	// A plain file of the ring's size and bytes, not sealed.
	std::vector<uint8_t> bytes(MAP_SIZE);
	memcpy(bytes.data(), r.h, sizeof(head));
	ASSERT_EQ(unlink(name.c_str()), 0);
	fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
	close(fd);
	EXPECT_EQ(open_peer(r.dir.wire()), nullptr) << "a file that may shrink";
	ASSERT_EQ(unlink(name.c_str()), 0);
	EXPECT_EQ(open_peer(r.dir.wire()), nullptr) << "no ring: the socket serves";
}

} // namespace
