// The SCSI disk driver (module `scsi`) over a transport of the test's own
// whose targets answer the block commands from memory: names, probing,
// reads and writes with 512- and 2048-byte blocks, 16-byte commands past
// 32-bit block numbers, and the units it refuses.
#include <string.h>
#include <vesk/disk.h>
#include <vesk/scsi.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"

namespace {

// A simulated unit. Blocks never written take no storage, because their bytes are computed on
// demand, which is what lets a unit of several TiB exist in the test.
struct target {
  uint8_t devtype = VESK_SCSI_DEVTYPE_DIRECT;
  uint32_t block_size = 512;
  uint64_t blocks = 2048;
  int not_ready = 0;  // TEST UNIT READY fails this many times
  std::map<uint64_t, std::vector<uint8_t>> written;

  // A written block answers from its stored copy, any other from a pattern cut to eight bits: byte
  // 14 of block 10 is 30 + 2 + 1 = 33. Neighbouring blocks differ by 3 at each offset, so data
  // taken from the block next door shows up in a comparison.
  uint8_t byte(uint64_t block, uint32_t i) const {
    auto it = written.find(block);
    return it != written.end() ? it->second[i] : static_cast<uint8_t>(block * 3 + i / 7 + 1);
  }
};

// One command as the transport received it. Capacity commands are logged with block and count 0;
// INQUIRY and TEST UNIT READY are not logged, so tests comparing the whole log need not list them.
struct logged {
  uint8_t op;
  uint64_t block;
  uint32_t count;
  bool operator==(const logged &o) const {
    return op == o.op && block == o.block && count == o.count;
  }
};

// Keyed by bus number, with the vector index as the unit number. An open device holds a pointer to
// its bus's vector, so entries must stay in place until it is closed.
std::map<int, std::vector<target>> buses;
std::vector<logged> log_;
int opens, closes;

// SCSI command and reply fields are big-endian: the bytes 01 02 give 258.
uint64_t be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}
// Fills from the last byte backwards and drops bits that do not fit in N bytes; 2047 in four bytes
// becomes 00 00 07 ff.
void put_be(uint8_t *p, int n, uint64_t v) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The hook gets the number of units on the bus, not the highest unit number: bus 0 passes 2, for
// fk0 and fk0l1. A nonzero return from the hook ends the walk.
int fk_iterate(vesk_scsi_dev_iterate_hook_t hook) {
  for (auto &[bus, luns] : buses)
    if (hook(bus, static_cast<unsigned>(luns.size()))) return 1;
  return 0;
}
// Only the bus is checked here. The read and write functions index the vector by s->lun without a
// bounds check, so the driver has to refuse a unit such as fk0l2 itself. Failed opens are not
// counted and must not be followed by a close.
vesk_err_t fk_open(int bus, vesk_scsi *s) {
  if (!buses.count(bus)) return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "no bus");
  s->data = &buses[bus];
  opens++;
  return VESK_ERR_NONE;
}
void fk_close(vesk_scsi *) { closes++; }

// Decodes a read or write CDB; false when it is neither.
bool rw(const uint8_t *cdb, vesk_size_t n, uint64_t *block, uint32_t *count) {
  // The length has to match the opcode's form. The 10-byte form has a 4-byte block number at
  // offset 2 and a 2-byte count at 7; the 16-byte form has 8 bytes at 2 and 4 bytes at 10.
  if (n == 10 && (cdb[0] == VESK_SCSI_CMD_READ10 || cdb[0] == VESK_SCSI_CMD_WRITE10)) {
    *block = be(cdb + 2, 4);
    *count = static_cast<uint32_t>(be(cdb + 7, 2));
    return true;
  }
  if (n == 16 && (cdb[0] == VESK_SCSI_CMD_READ16 || cdb[0] == VESK_SCSI_CMD_WRITE16)) {
    *block = be(cdb + 2, 8);
    *count = static_cast<uint32_t>(be(cdb + 10, 4));
    return true;
  }
  return false;
}

vesk_err_t fk_read(vesk_scsi *s, vesk_size_t n, const uint8_t *cdb, vesk_size_t size, void *buf) {
  target &t = (*static_cast<std::vector<target> *>(s->data))[s->lun];
  auto *out = static_cast<uint8_t *>(buf);
  uint64_t block;
  uint32_t count;
  switch (cdb[0]) {
    case VESK_SCSI_CMD_INQUIRY:
      EXPECT_EQ(n, 6u);
      memset(out, 0, size);
      out[0] = t.devtype;
      // The top bit of this INQUIRY byte marks removable media.
      out[1] = t.devtype == VESK_SCSI_DEVTYPE_CDROM ? 0x80 : 0;
      return VESK_ERR_NONE;
    case VESK_SCSI_CMD_TEST_UNIT_READY:
      // Each failure uses up one count, so a value of 2 fails twice and succeeds on the third try.
      if (t.not_ready > 0) {
        t.not_ready--;
        return vesk_error(VESK_ERR_READ_ERROR, "not ready");
      }
      return VESK_ERR_NONE;
    case VESK_SCSI_CMD_READ_CAPACITY10:
      EXPECT_EQ(size, 8u);
      // The reply holds the last block's number, not the block count: 2048 blocks answer 2047. A
      // number too large for 32 bits is answered as 0xffffffff, which tells the driver to ask
      // again with the 16-byte command.
      put_be(out, 4, t.blocks - 1 > 0xffffffffu ? 0xffffffffu : t.blocks - 1);
      put_be(out + 4, 4, t.block_size);
      log_.push_back({cdb[0], 0, 0});
      return VESK_ERR_NONE;
    case VESK_SCSI_CMD_SERVICE_ACTION_IN16:
      EXPECT_EQ(cdb[1], VESK_SCSI_READ_CAPACITY16_ACTION);
      // The allocation length inside the command must agree with the size of the buffer passed
      // beside it.
      EXPECT_EQ(be(cdb + 10, 4), size);
      memset(out, 0, size);
      put_be(out, 8, t.blocks - 1);
      put_be(out + 8, 4, t.block_size);
      log_.push_back({cdb[0], 0, 0});
      return VESK_ERR_NONE;
  }
  if (!rw(cdb, n, &block, &count)) return vesk_error(VESK_ERR_BAD_ARGUMENT, "bad command");
  log_.push_back({cdb[0], block, count});
  EXPECT_EQ(size, count * t.block_size);
  // The command is already logged at this point, so a test can see a request that was refused
  // here.
  if (block + count > t.blocks) return vesk_error(VESK_ERR_READ_ERROR, "past the end");
  for (uint32_t b = 0; b < count; b++)
    for (uint32_t i = 0; i < t.block_size; i++) out[b * t.block_size + i] = t.byte(block + b, i);
  return VESK_ERR_NONE;
}

vesk_err_t fk_write(vesk_scsi *s, vesk_size_t n, const uint8_t *cdb, vesk_size_t size,
                    const void *buf) {
  target &t = (*static_cast<std::vector<target> *>(s->data))[s->lun];
  uint64_t block;
  uint32_t count;
  if (!rw(cdb, n, &block, &count)) return vesk_error(VESK_ERR_BAD_ARGUMENT, "bad command");
  log_.push_back({cdb[0], block, count});
  EXPECT_EQ(size, count * t.block_size);
  auto *in = static_cast<const uint8_t *>(buf);
  // Whole blocks are replaced, so to change one 512-byte sector of a 2048-byte block the driver
  // must send the block's other three sectors as well.
  for (uint32_t b = 0; b < count; b++)
    t.written[block + b].assign(in + b * t.block_size, in + (b + 1) * t.block_size);
  return VESK_ERR_NONE;
}

vesk_scsi_dev fake = {"fk", fk_iterate, fk_open, fk_close, fk_read, fk_write, nullptr};

// Each test starts with fresh buses and a newly registered transport, and ends by checking that
// opens match closes and that the heap is back at its starting count.
class ScsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memdisk::load_module("scsi"));
    harness::clear_errors();
    buses.clear();
    buses[0] = {target(), target()};
    buses[0][1].devtype = VESK_SCSI_DEVTYPE_CDROM;
    buses[0][1].block_size = 2048;
    buses[0][1].blocks = 300;
    buses[3] = {target()};
    buses[3][0].blocks = (1ull << 33) + 5;  // 4 TiB of 512-byte blocks
    buses[4] = {target()};
    buses[4][0].devtype = 0x01;  // a tape
    buses[5] = {target()};
    // More failures than the three tries of one open, so the unit is refused.
    buses[5][0].not_ready = 5;
    log_.clear();
    opens = closes = 0;
    harness::module_fn<decltype(vesk_scsi_dev_register)>("vesk_scsi_dev_register")(&fake);
    // Taken after registration, so only what the test itself leaves behind counts.
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    harness::module_fn<decltype(vesk_scsi_dev_unregister)>("vesk_scsi_dev_unregister")(&fake);
    // Has to precede the heap check, so that cached sectors are not counted as left behind.
    vesk_disk_cache_invalidate_all();
    EXPECT_EQ(opens, closes);
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    harness::clear_errors();
  }
  // The bytes the target holds for sectors [SECTOR, SECTOR + COUNT).
  static std::vector<uint8_t> expected(const target &t, uint64_t sector, unsigned count) {
    std::vector<uint8_t> v;
    for (uint64_t s = sector; s < sector + count; s++)
      for (unsigned i = 0; i < 512; i++) {
        // Goes through the byte offset to cover both block sizes: sector 9 starts at byte 4608,
        // which is offset 512 of block 2 when blocks are 2048 bytes. Since it calls byte(),
        // earlier writes are included.
        uint64_t off = s * 512 + i;
        v.push_back(t.byte(off / t.block_size, static_cast<uint32_t>(off % t.block_size)));
      }
    return v;
  }
  size_t m_blocks = 0;
};

TEST_F(ScsiTest, NamesAndRefusedUnits) {
  std::vector<std::string> names;
  // Returning 0 keeps the iteration going. The tape and the unready unit are expected among the
  // names too; they are refused only on opening.
  vesk_disk_dev_iterate([&](const char *n) {
    names.push_back(n);
    return 0;
  });
  for (const char *n : {"fk0", "fk0l1", "fk3", "fk4", "fk5"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;

  struct {
    const char *name;
    vesk_err_t err;
    const char *message;
  } cases[] = {
      {"fk9", VESK_ERR_UNKNOWN_DEVICE, "no such disk"},
      {"fk0l2", VESK_ERR_UNKNOWN_DEVICE, "no such disk"},
      {"fkx", VESK_ERR_UNKNOWN_DEVICE, "no such disk"},
      {"fk0l", VESK_ERR_UNKNOWN_DEVICE, "no such disk"},
      {"fk4", VESK_ERR_BAD_DEVICE, "fk4 is not a disk (SCSI device type 0x1)"},
      {"fk5", VESK_ERR_BAD_DEVICE, "fk5 is not ready"},
  };
  for (auto &c : cases) {
    // Cleared for each case, so an error left by the previous name cannot satisfy the checks.
    harness::clear_errors();
    EXPECT_EQ(vesk_disk_open(c.name), nullptr) << c.name;
    EXPECT_EQ(vesk_errno, c.err) << c.name;
    EXPECT_STREQ(vesk_errmsg, c.message) << c.name;
  }
  // Three tries: a unit that becomes ready at the third is taken.
  harness::clear_errors();
  buses[5][0].not_ready = 2;
  vesk_disk *d = vesk_disk_open("fk5");
  ASSERT_NE(d, nullptr) << vesk_errmsg;
  vesk_disk_close(d);
}

TEST_F(ScsiTest, ReadsAndWritesOfSectorBlocks) {
  vesk_disk *d = vesk_disk_open("fk0");
  ASSERT_NE(d, nullptr) << vesk_errmsg;
  EXPECT_EQ(d->total_sectors, 2048u);
  EXPECT_TRUE(d->has_partitions);
  std::vector<uint8_t> buf(300 * 512);
  log_.clear();
  ASSERT_EQ(vesk_disk_read(d, 10, 5, 200 * 512, buf.data()), VESK_ERR_NONE);
  // Starting 5 bytes into sector 10, the 200 * 512 bytes run into a 201st sector, hence one more
  // than the length suggests.
  std::vector<uint8_t> want = expected(buses[0][0], 10, 201);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 200 * 512),
            std::vector<uint8_t>(want.begin() + 5, want.begin() + 5 + 200 * 512));
  for (const logged &l : log_) {
    EXPECT_EQ(l.op, VESK_SCSI_CMD_READ10);
    EXPECT_LE(l.count, 128u);  // at most 64 KiB a command
  }

  std::vector<uint8_t> data(3 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i ^ 0x5a);
  ASSERT_EQ(vesk_disk_write(d, 100, 0, data.size(), data.data()), VESK_ERR_NONE);
  EXPECT_EQ(buses[0][0].written.size(), 3u);
  EXPECT_EQ(buses[0][0].written[101],
            std::vector<uint8_t>(data.begin() + 512, data.begin() + 1024));
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(vesk_disk_read(d, 100, 0, back.size(), back.data()), VESK_ERR_NONE);
  EXPECT_EQ(back, data);
  // Past the end: the disk layer refuses before the driver is asked.
  log_.clear();
  EXPECT_NE(vesk_disk_read(d, 2048, 0, 512, buf.data()), VESK_ERR_NONE);
  EXPECT_TRUE(log_.empty());
  vesk_disk_close(d);
}

TEST_F(ScsiTest, LargeBlocksAreCutToSectors) {
  vesk_disk *d = vesk_disk_open("fk0l1");
  ASSERT_NE(d, nullptr) << vesk_errmsg;
  // Sizes are counted in 512-byte sectors whatever the unit's block size: 300 blocks of four
  // sectors make 1200.
  EXPECT_EQ(d->total_sectors, 300u * 4);
  const target &cd = buses[0][1];
  // The ranges lie inside one block; from the end of block 0 across block 1 into block 2; over ten
  // whole blocks; and at the end of the last block, up to sector 1200.
  for (auto [sector, count] :
       std::vector<std::pair<uint64_t, unsigned>>{{1, 2}, {3, 6}, {0, 40}, {1197, 3}}) {
    std::vector<uint8_t> buf(count * 512);
    // Without this, sectors cached by an earlier range could answer and the driver's cutting would
    // go untested.
    vesk_disk_cache_invalidate_all();
    ASSERT_EQ(vesk_disk_read(d, sector, 0, buf.size(), buf.data()), VESK_ERR_NONE) << sector;
    EXPECT_EQ(buf, expected(cd, sector, count)) << sector;
  }
  // A write of one sector inside a block keeps the block's other sectors.
  std::vector<uint8_t> before = expected(cd, 8, 4), one(512, 0xab);
  ASSERT_EQ(vesk_disk_write(d, 9, 0, 512, one.data()), VESK_ERR_NONE);
  std::vector<uint8_t> after = expected(buses[0][1], 8, 4);
  // Sectors 8 to 11 form block 2, so sector 9 begins 512 bytes into the copy taken before the
  // write.
  std::copy(one.begin(), one.end(), before.begin() + 512);
  EXPECT_EQ(after, before);
  vesk_disk_close(d);
}

TEST_F(ScsiTest, SixteenByteCommandsPast32BitBlocks) {
  log_.clear();
  vesk_disk *d = vesk_disk_open("fk3");
  ASSERT_NE(d, nullptr) << vesk_errmsg;
  EXPECT_EQ(d->total_sectors, (1ull << 33) + 5);
  // The short capacity command comes first; its 0xffffffff answer is what leads to the long one.
  EXPECT_EQ(log_, (std::vector<logged>{{VESK_SCSI_CMD_READ_CAPACITY10, 0, 0},
                                       {VESK_SCSI_CMD_SERVICE_ACTION_IN16, 0, 0}}));
  std::vector<uint8_t> buf(2 * 512);
  log_.clear();
  ASSERT_EQ(vesk_disk_read(d, (1ull << 33) + 2, 0, buf.size(), buf.data()), VESK_ERR_NONE);
  EXPECT_EQ(buf, expected(buses[3][0], (1ull << 33) + 2, 2));
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back().op, VESK_SCSI_CMD_READ16);
  log_.clear();
  // The first block number still fits in 32 bits, but the end of the range, 0x100000000, does not,
  // and the 16-byte form is expected.
  ASSERT_EQ(vesk_disk_write(d, 0xfffffffe, 0, buf.size(), buf.data()), VESK_ERR_NONE);
  EXPECT_EQ(log_, (std::vector<logged>{{VESK_SCSI_CMD_WRITE16, 0xfffffffe, 2}}));
  log_.clear();
  // The form is chosen for each command, not for the disk: a low block on this same large unit
  // still uses the 10-byte read.
  ASSERT_EQ(vesk_disk_read(d, 8, 0, 512, buf.data()), VESK_ERR_NONE);
  EXPECT_EQ(log_.back().op, VESK_SCSI_CMD_READ10);
  vesk_disk_close(d);
}

}  // namespace
