#include "formats/dump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>
#include <condition_variable>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "check.h"
#include "fatal.h"
#include "grid/events.h"
#include "grid/tree-transaction.h"
#include "grid/tree.h"
#include "grid/tree-common.h"
#include "threads.h"

namespace oc {

namespace {

// A scalar list freed at scope end.
struct OwnedList {
  scalar* list = nullptr;
  ~OwnedList() { free(list); }
};

// A stream closed at scope end when this code opened it.
struct OwnedStream {
  FILE* fp = nullptr;
  ~OwnedStream() {
    if (fp) fclose(fp);
  }
  // Closes now; false when the close reported an error.
  bool close() {
    FILE* f = fp;
    fp = nullptr;
    return fclose(f) == 0;
  }
};

// Stdio buffer of the files that dump and restore open themselves.
inline constexpr size_t stream_buffer = 1 << 20;

[[noreturn]] void write_error(const char* what) {
  int e = errno;
  fatal(1, "%s: %s\n", what, strerror(e));
}

inline bool write_all(FILE* fp, const void* data, size_t n) {
  return fwrite_unlocked(data, 1, n, fp) == n;
}

// Subtree sizes (the cells of each subtree, itself included) of the cells
// that a dump writes with children, in the order the writer meets them
// (pre-order), from one walk with a stack of partial sums: no field is made
// for them, so no cell moves. A leaf, or a cell of the deepest level, is a
// subtree of one cell and has no entry: the writer knows its size.
std::vector<double> subtree_sizes() {
  std::vector<double> sizes;
  struct Frame {
    Cell* first;  // the block of its children
    size_t entry; // its place in sizes
    int next;
    double sum;
  };
  Frame stack[64];
  Point at[64];  // the Points of the frames
  Point root = root_point();
  Cell* c = cell_at(root);
  if (!c || is_leaf(c) || grid->depth == 0) return sizes;
  int sp = 0;
  auto push = [&](const Point& p) {
    OC_CHECK(sp < 64);
    at[sp] = p;
    stack[sp++] = {cell_at(child(p, 0)), sizes.size(), 0, 1.};
    sizes.push_back(0.);
  };
  push(root);
  while (sp > 0) {
    Frame& top = stack[sp - 1];
    if (top.first && top.next == 0 && at[sp - 1].level + 1 == grid->depth) {
      // Children of the deepest level: one cell each, not looked at.
      top.sum += nchildren;
      top.next = nchildren;
    }
    if (top.next == nchildren || !top.first) {
      double sum = top.sum;
      sizes[top.entry] = sum;
      sp--;
      if (sp > 0) stack[sp - 1].sum += sum;
      continue;
    }
    int n = top.next++;
    Cell* k = sibling(top.first, n);
    if (is_leaf(k))
      top.sum += 1.;
    else
      push(child(at[sp - 1], n));
  }
  return sizes;
}

// The cell records of a dump, gathered into large writes. Records never
// straddle a write, so the bytes that a failed write got out say whether it
// stopped in a flags word or in the values. With worker threads, a thread
// of its own writes one buffer while the next is filled: the same writes in
// the same order, and none after a failed one.
class RecordWriter {
 public:
  RecordWriter(FILE* fp, size_t record_size)
      : fp_(fp), record_size_(record_size) {
    size_t size = std::max<size_t>(1, chunk / record_size) * record_size;
    buffers_[0].resize(size);
    if (worker_threads() > 1) {
      buffers_[1].resize(size);
      writer_ = std::thread([this] { write_in_background(); });
    }
  }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter() {
    if (!writer_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }

  // Room for the next record.
  char* next() {
    if (end_ + record_size_ > buffers_[current_].size()) flush();
    char* record = buffers_[current_].data() + end_;
    end_ += record_size_;
    return record;
  }

  // Writes out what is gathered, and waits for it; fatal on failure.
  void finish() {
    flush();
    if (!writer_.joinable()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return pending_ < 0; });
    check(written_, size_, errno_);
  }

 private:
  static constexpr size_t chunk = 1 << 20;

  // Hands the gathered records to the writer (or writes them here).
  void flush() {
    if (!writer_.joinable()) {
      size_t written = fwrite_unlocked(buffers_[0].data(), 1, end_, fp_);
      check(written, end_, errno);
      end_ = 0;
      return;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return pending_ < 0; });
      check(written_, size_, errno_);
      pending_ = current_;
      size_ = end_;
    }
    wake_.notify_all();
    current_ ^= 1;
    end_ = 0;
  }

  void check(size_t written, size_t size, int error) {
    if (written >= size) return;
    errno = error;
    if (written % record_size_ < sizeof(uint32_t)) write_error("dump(): error while writing flags");
    write_error("dump(): error while writing scalars");
  }

  void write_in_background() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || pending_ >= 0; });
      if (pending_ < 0) return;  // stopped with nothing to write
      const char* data = buffers_[pending_].data();
      size_t size = size_;
      lock.unlock();
      errno = 0;
      size_t written = fwrite_unlocked(data, 1, size, fp_);
      int error = errno;
      lock.lock();
      written_ = written;
      errno_ = error;
      pending_ = -1;
      wake_.notify_all();
    }
  }

  FILE* fp_;
  size_t record_size_;
  std::vector<char> buffers_[2];
  int current_ = 0;
  size_t end_ = 0;
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int pending_ = -1;   // buffer being written, -1 when the writer is idle
  size_t size_ = 0;    // its size; once written, the size asked for
  size_t written_ = 0; // what the last write got out
  int errno_ = 0;
  bool stop_ = false;
};

}  // namespace

scalar* dump_list(const scalar* list) {
  ListBuilder stored;
  if (is_slot(cm)) stored.append(cm);
  for (scalar s : each(const_cast<scalar*>(list))) {
    if (!is_slot(s) || s.i >= nvar()) continue;
    const Attributes& a = attr(s);
    if (a.freed || a.face || a.no_dump || s == cm) continue;
    stored.add(s);
  }
  return stored.release();
}

void dump(const char* file, const scalar* list, FILE* fp, bool unbuffered) {
  if (!fp && !file) return;  // nowhere to write
  OC_CHECK(grid != nullptr);
  // Before anything allocates a field: that can move `all`, which may be
  // the list itself.
  OwnedList stored{dump_list(list)};

  OwnedStream owned;
  std::string target;
  if (!fp) {
    target = file;
    if (!unbuffered) target += '~';
    owned.fp = fopen(target.c_str(), "w");
    if (!owned.fp) write_error(target.c_str());
    setvbuf(owned.fp, nullptr, _IOFBF, stream_buffer);
    fp = owned.fp;
  }

  // Slot -1 stands for the subtree size, stored first under the name "size".
  std::vector<int> slots;
  slots.push_back(-1);
  for (scalar s : each(stored.list)) slots.push_back(s.i);
  const size_t len = slots.size();

  DumpFileHeader header = {t, static_cast<int64_t>(len), iter, grid->depth, 1, dump_version,
                           {0., 0., 0.}};
  if (!write_all(fp, &header, sizeof header)) write_error("dump(): error while writing header");
  for (int slot : slots) {
    const char* name = slot < 0 ? "size" : _attribute[slot].name;
    uint32_t n = static_cast<uint32_t>(strlen(name));
    if (!write_all(fp, &n, sizeof n)) write_error("dump(): error while writing len");
    if (!write_all(fp, name, n)) write_error("dump(): error while writing s.name");
  }
  const double origin[4] = {X0, Y0, Z0, L0};
  if (!write_all(fp, origin, sizeof origin)) write_error("dump(): error while writing coordinates");

  const std::vector<double> sizes = subtree_sizes();
  size_t next_size = 0;
  // One record per cell, the flags word then the values, gathered into
  // large writes; where a failed write stopped tells which part failed.
  const size_t record_size = sizeof(uint32_t) + len * sizeof(double);
  RecordWriter out(fp, record_size);
  const int depth = grid->depth;
  tree_walk([&](const Point& p, Cell* c) {
    char* record = out.next();
    const uint32_t flags = is_leaf(c) ? leaf : 0;
    memcpy(record, &flags, sizeof flags);
    const double* v = cell_values(c);
    char* values = record + sizeof flags;
    double cells = 1.;
    if (!is_leaf(c) && p.level < depth) {
      OC_CHECK(next_size < sizes.size());
      cells = sizes[next_size++];
    }
    memcpy(values, &cells, sizeof cells);
    for (size_t k = 1; k < len; k++)
      memcpy(values + k * sizeof(double), &v[slots[k]], sizeof(double));
    return !is_leaf(c);
  });
  out.finish();

  // Buffered bytes fail only here: a snapshot is complete when flushed.
  if (fflush(fp) != 0) write_error("dump(): error while writing scalars");
  if (owned.fp) {
    if (!owned.close()) write_error("dump(): error while writing scalars");
    if (!unbuffered && rename(target.c_str(), file) != 0) write_error(file);
  }
}

// ---------------------------------------------------------------------------
// restore

namespace {

inline bool read_all(FILE* fp, void* data, size_t n) {
  return n > 0 && fread_unlocked(data, 1, n, fp) == n;
}

[[noreturn]] void malformed(const char* what) { fatal(1, "restore(): error: %s\n", what); }

[[noreturn]] void too_deep() {
  fatal(1, "restore(): error: the tree is deeper than %d levels, the most the grid can hold\n",
        dump_max_depth);
}

// Reads the stored names into the read list (slot, or -1 to skip).
void read_names(FILE* fp, int64_t len, const scalar* known, bool into_all,
                TreeTransaction& transaction, std::vector<int>& read) {
  // The first known field of each name.
  std::unordered_map<std::string, int> slots;
  for (scalar s : each(const_cast<scalar*>(known)))
    if (attr(s).name) slots.emplace(attr(s).name, s.i);
  // Names that no field has, when they become fields: their place in the
  // read list, and the name. The fields are made together at the end.
  std::vector<std::pair<size_t, std::string>> missing;
  std::vector<char> name;
  for (int64_t n = 0; n < len; n++) {
    uint32_t size;
    if (!read_all(fp, &size, sizeof size)) malformed("expecting len");
    if (size == 0 || size > dump_max_name) malformed("expecting s.name");
    name.resize(size + 1);
    if (!read_all(fp, name.data(), size)) malformed("expecting s.name");
    name[size] = '\0';
    if (n == 0) continue;  // "size"
    auto found = slots.find(name.data());
    int slot = found != slots.end() ? found->second : -1;
    if (slot < 0 && into_all) missing.emplace_back(read.size(), name.data());
    read.push_back(slot);
  }
  if (missing.empty()) return;
  int room = _NVARMAX - nvar();
  for (int s = 0; s < nvar(); s++) room += attr({s}).freed;
  if (static_cast<int64_t>(missing.size()) > room)
    fatal(1, "restore(): error: the list lengths don't match: %ld (file) != %d (code)\n",
          static_cast<long>(len - 1), list_len(known));
  std::vector<scalar> made(missing.size());
  alloc_scalars("s", static_cast<int>(made.size()), made.data());
  for (size_t k = 0; k < made.size(); k++) {
    scalar s = made[k];
    transaction.created(s);
    init_scalar(s, nullptr);
    free(attr(s).name);
    attr(s).name = strdup(missing[k].second.c_str());
    OC_CHECK(attr(s).name != nullptr);
    read[missing[k].first] = s.i;
  }
}

// The cell records of a snapshot, one at a time. From a file that restore
// opened itself the records are taken out of large reads; a caller's stream
// is read record by record, so that it is left just after the snapshot.
class RecordReader {
 public:
  RecordReader(FILE* fp, size_t record_size, bool owned)
      : fp_(fp), record_size_(record_size), owned_(owned),
        buffer_(owned ? std::max(chunk, 2 * record_size) : record_size) {}

  // Points `record` at the next record; the number of its bytes that the
  // file still held (less than the record size only at its end).
  size_t next(const char*& record) {
    if (!owned_) {
      record = buffer_.data();
      return fread_unlocked(buffer_.data(), 1, record_size_, fp_);
    }
    if (end_ - pos_ < record_size_ && !eof_) refill();
    record = buffer_.data() + pos_;
    size_t got = std::min(record_size_, end_ - pos_);
    pos_ += got;
    return got;
  }

  // Bytes of the file after the records read so far (a file of our own).
  long long remaining() const {
    struct stat st;
    long at = ftell(fp_);
    if (fstat(fileno(fp_), &st) != 0 || at < 0) return 0;
    return static_cast<long long>(end_ - pos_) + (static_cast<long long>(st.st_size) - at);
  }

 private:
  static constexpr size_t chunk = 1 << 20;

  void refill() {
    size_t left = end_ - pos_;
    memmove(buffer_.data(), buffer_.data() + pos_, left);
    pos_ = 0;
    end_ = left;
    while (end_ < record_size_ && !eof_) {
      size_t got = fread_unlocked(buffer_.data() + end_, 1, buffer_.size() - end_, fp_);
      end_ += got;
      if (got == 0) eof_ = true;
    }
  }

  FILE* fp_;
  size_t record_size_;
  bool owned_;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// Reads the cells in depth-first pre-order, refining the tree as the flags
// say.
// A record: the flags word, the stored subtree size (read, not skipped, so
// that a truncated record is noticed), then the values.
inline size_t record_size_of(int64_t len) {
  return sizeof(uint32_t) + static_cast<size_t>(len) * sizeof(double);
}

void read_cells(RecordReader& in, int64_t len, const std::vector<int>& read,
                scalar* refine_list) {
  const size_t record_size = record_size_of(len);
  // Fills the cell c at p; true when its children follow.
  auto read_cell = [&](const Point& p, Cell* c) {
    const char* record;
    size_t got = in.next(record);
    if (got < sizeof(uint32_t)) malformed("expecting 'flags'");
    if (got < record_size) malformed("expecting a scalar");
    uint32_t flags;
    memcpy(&flags, record, sizeof flags);
    const char* values = record + sizeof flags + sizeof(double);
    double* v = cell_values(c);
    for (size_t k = 0; k < read.size(); k++)
      if (read[k] >= 0) memcpy(&v[read[k]], values + k * sizeof(double), sizeof(double));
    if (!(flags & leaf) && is_leaf(c)) {
      if (p.level >= dump_max_depth) too_deep();
      refine_cell(p, refine_list, 0);
      c = cell_at(p);
    }
    return !is_leaf(c);
  };
  // The first child of a cell whose children follow.
  auto first_child = [](const Point& p) {
    Cell* first = cell_at(child(p, 0));
    OC_CHECK(first != nullptr);
    return first;
  };

  struct Frame {
    Point p;
    Cell* first;  // its children's block
    int next;
  };
  Frame stack[dump_max_depth + 1];
  int sp = 0;
  Point root = root_point();
  if (read_cell(root, cell_at(root))) stack[sp++] = {root, first_child(root), 0};
  while (sp > 0) {
    Frame& top = stack[sp - 1];
    if (top.next == nchildren) {
      sp--;
      continue;
    }
    int n = top.next++;
    Point q = child(top.p, n);
    if (read_cell(q, sibling(top.first, n))) {
      OC_CHECK(sp <= dump_max_depth);
      stack[sp++] = {q, first_child(q), 0};
    }
  }
}

// The stored values of a record into a cell: one copy when the slots read
// are consecutive, as they are when the fields were made in file order.
class ValueCopy {
 public:
  explicit ValueCopy(const std::vector<int>& read) : read_(read) {
    run_ = !read.empty() && read[0] >= 0;
    for (size_t k = 0; k < read.size(); k++) run_ = run_ && read[k] == read[0] + int(k);
  }
  void operator()(double* v, const char* values) const {
    if (run_) {
      memcpy(v + read_[0], values, read_.size() * sizeof(double));
      return;
    }
    for (size_t k = 0; k < read_.size(); k++)
      if (read_[k] >= 0) memcpy(&v[read_[k]], values + k * sizeof(double), sizeof(double));
  }

 private:
  const std::vector<int>& read_;
  bool run_;
};

// A run of records of a file of our own, taken out of large reads at
// their place in the file; the file is read by several of them at once.
class RecordRun {
 public:
  RecordRun(int fd, off_t data, size_t record_size)
      : fd_(fd), data_(data), record_size_(record_size) {}

  // Starts the run of `count` records from record `first`; the buffer is
  // kept from one run to the next, so a thread reading many runs makes it
  // (and faults its pages in) once.
  void start(int64_t first, int64_t count) {
    size_t want = record_size_ * static_cast<size_t>(std::min<int64_t>(
                                     count, std::max<int64_t>(1, chunk / record_size_)));
    if (want > size_) {
      buffer_.reset(new char[want]);
      size_ = want;
    }
    at_ = data_ + static_cast<off_t>(first) * static_cast<off_t>(record_size_);
    left_ = count;
    pos_ = end_ = 0;
  }

  // The next record of the run, NULL past its end or the file's.
  const char* next() {
    if (pos_ == end_) {
      if (left_ == 0) return nullptr;
      size_t want = std::min<size_t>(size_, static_cast<size_t>(left_) * record_size_);
      size_t got = 0;
      while (got < want) {
        ssize_t n = pread(fd_, buffer_.get() + got, want - got, at_ + static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      at_ += static_cast<off_t>(got);
      pos_ = 0;
      end_ = got / record_size_ * record_size_;
      left_ = got < want ? 0 : left_ - static_cast<int64_t>(got / record_size_);
      if (end_ == 0) return nullptr;
    }
    const char* record = buffer_.get() + pos_;
    pos_ += record_size_;
    return record;
  }

 private:
  static constexpr size_t chunk = 1 << 20;
  int fd_;
  off_t data_;
  size_t record_size_;
  std::unique_ptr<char[]> buffer_;
  size_t size_ = 0;
  off_t at_ = 0;
  int64_t left_ = 0;
  size_t pos_ = 0, end_ = 0;
};

// Reads the cells as read_cells does (no fields to refine) from the file
// descriptor of a file of our own whose records start at `data`, building
// the tree in bulk: the records fill the cells, a cell whose children
// follow gets a block of the next level's pool at once, and the index, the
// neighbour counts and the blocks of the cells that only border refined
// ones follow level by level once every record is in. The subtrees of a
// level near the root are read in parallel, each from the place its stored
// size gives, and must end just where that size says: the tree is then the
// one that reading in order gives. The number of records read; -1, with
// nothing reported, when the file needs read_cells: a record short, a
// stored size that does not fit, a tree deeper than the grid holds (or, in
// a subtree, than the stored depth), or a refinement that the 2:1 balance
// of refine_cell would have extended; read_cells then gives exactly its own
// result or message.
int64_t read_cells_bulk(int fd, off_t data, int stored_depth, int64_t len,
                        const std::vector<int>& read) {
  const size_t record_size = record_size_of(len);
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < data) return -1;
  const int64_t file_records = (st.st_size - data) / static_cast<off_t>(record_size);
  const ValueCopy copy(read);
  // The levels that the subtrees may fill are made first: they add none.
  while (grid->depth < std::min(stored_depth, dump_max_depth)) update_depth(+1);
  // By level, the blocks of its refined cells' children.
  std::vector<std::vector<Cell*>> blocks(grid->depth + 1);

  // Fills the cell c of the level from its record: 1 when its children
  // follow (their block from take(level, first, number) in `first`), 0 when
  // not, -1 when the bulk reader cannot go on.
  auto fill = [&](const char* record, int level, Cell* c, Cell*& first, auto&& take) {
    uint32_t flags;
    memcpy(&flags, record, sizeof flags);
    copy(cell_values(c), record + sizeof flags + sizeof(double));
    if (flags & leaf) return 0;
    int32_t number;
    if (level >= dump_max_depth || !take(level, first, number)) return -1;
    const uint16_t child_flags = leaf | (c->flags & active);
    for (int n = 0; n < nchildren; n++) sibling(first, n)->flags = child_flags;
    c->flags = (c->flags & ~leaf) | counts_pending;
    c->pid = number;
    return 1;
  };
  auto take_block = [&](int level, Cell*& first, int32_t& number) {
    TreeLevel* L = grid->levels[level + 1];
    first = static_cast<Cell*>(mempool_alloc0(L->pool));
    L->groups++;
    OC_CHECK(blocks[level].size() < INT32_MAX);
    number = static_cast<int32_t>(blocks[level].size());
    blocks[level].push_back(first);
  };

  // The levels above `split` in order, one record at a time; the refined
  // cells of level `split` are left to tasks.
  const int split = dimension == 3 ? 3 : 4;
  struct Task {
    Cell* root;
    int64_t first, count;
  };
  std::vector<Task> tasks;
  int64_t at = 0;
  {
    std::vector<char> record(record_size);
    auto take_top = [&](int level, Cell*& first, int32_t& number) {
      if (level == grid->depth) {
        update_depth(+1);
        blocks.emplace_back();
      }
      take_block(level, first, number);
      return true;
    };
    // Reads the cell c of the level: 1 when its children follow here.
    auto top_cell = [&](int level, Cell* c, Cell*& first) {
      if (at >= file_records) return -1;
      const off_t place = data + static_cast<off_t>(at) * static_cast<off_t>(record_size);
      if (pread(fd, record.data(), record_size, place) != static_cast<ssize_t>(record_size))
        return -1;
      uint32_t flags;
      memcpy(&flags, record.data(), sizeof flags);
      if (level == split && !(flags & leaf)) {
        double size;
        memcpy(&size, record.data() + sizeof flags, sizeof size);
        if (!(size >= 1 && size <= double(file_records - at)) || size != std::floor(size)) return -1;
        tasks.push_back({c, at, static_cast<int64_t>(size)});
        at += static_cast<int64_t>(size);
        return 0;
      }
      at++;
      return fill(record.data(), level, c, first, take_top);
    };
    struct Frame {
      Cell* first;
      int next;
    };
    Frame stack[dump_max_depth + 1];
    int sp = 0;
    Cell* first = nullptr;
    int r = top_cell(0, cell_at(root_point()), first);
    if (r < 0) return -1;
    if (r > 0) stack[sp++] = {first, 0};
    while (sp > 0) {
      Frame& top = stack[sp - 1];
      if (top.next == nchildren) {
        sp--;
        continue;
      }
      r = top_cell(sp, sibling(top.first, top.next++), first);
      if (r < 0) return -1;
      if (r > 0) stack[sp++] = {first, 0};
    }
  }

  // The subtrees, in parallel, each thread taking the next task until none
  // is left, in two passes. The first looks at the flags alone and counts the
  // refined cells of each level in each subtree, checking that the subtree
  // ends where its size says; a level's blocks then come from one region of
  // the exact size, each subtree's in file order from the place the counts
  // before it give. The second pass fills the cells, each thread the pages
  // of its own subtrees: the layout is the same for any number of threads
  // and no block is left unused.
  const int depth = grid->depth;
  const size_t block_size = nchildren * cell_size();
  const size_t ntasks = tasks.size();
  const int lanes = std::min<int>(worker_threads(), static_cast<int>(ntasks));
  // By task then level, the refined cells, then the first block.
  std::vector<int64_t> task_blocks(ntasks * static_cast<size_t>(depth), 0);
  std::vector<char> failed(ntasks, 0);
  struct Frame {
    Cell* first;
    int next;
  };
  // A thread's buffer serves both passes.
  std::vector<RecordRun> runs;
  runs.reserve(static_cast<size_t>(lanes));
  for (int lane = 0; lane < lanes; lane++) runs.emplace_back(fd, data, record_size);
  std::atomic<size_t> next_task{0};
  parallel_for(lanes, [&](int lane) {
    RecordRun& run = runs[static_cast<size_t>(lane)];
    for (size_t t; (t = next_task.fetch_add(1)) < ntasks;) {
      const Task& task = tasks[t];
      int64_t* refined = task_blocks.data() + t * static_cast<size_t>(depth);
      run.start(task.first, task.count);
      // The children still to come, by level below the task's root.
      int left[dump_max_depth + 1];
      int sp = 0;
      int64_t count = 0;
      bool ok = true;
      for (int level = split;;) {
        const char* record = run.next();
        if (!record) {
          ok = false;
          break;
        }
        count++;
        uint32_t flags;
        memcpy(&flags, record, sizeof flags);
        if (!(flags & leaf)) {
          if (level >= dump_max_depth || level >= depth) {
            ok = false;
            break;
          }
          refined[level]++;
          left[sp++] = nchildren;
        }
        while (sp > 0 && left[sp - 1] == 0) sp--;
        if (sp == 0) break;
        left[sp - 1]--;
        level = split + sp;
      }
      failed[t] = !ok || count != task.count;
    }
  });
  for (char f : failed)
    if (f) return -1;
  std::vector<int64_t> level_blocks(depth, 0);
  for (size_t t = 0; t < ntasks; t++)
    for (int l = split; l < depth; l++) {
      int64_t& n = task_blocks[t * static_cast<size_t>(depth) + static_cast<size_t>(l)];
      int64_t first = level_blocks[l];
      level_blocks[l] += n;
      n = first;
    }
  std::vector<char*> region(depth, nullptr);
  for (int l = split; l < depth; l++) {
    if (!level_blocks[l]) continue;
    if (level_blocks[l] >= INT32_MAX) return -1;  // block numbers are pids
    region[l] = mempool_reserve(grid->levels[l + 1]->pool, static_cast<size_t>(level_blocks[l]));
    grid->levels[l + 1]->groups += level_blocks[l];
    blocks[l].resize(static_cast<size_t>(level_blocks[l]));
  }
  next_task = 0;
  parallel_for(lanes, [&](int lane) {
    RecordRun& run = runs[static_cast<size_t>(lane)];
    std::vector<int64_t> next(static_cast<size_t>(depth));
    for (size_t t; (t = next_task.fetch_add(1)) < ntasks;) {
      const Task& task = tasks[t];
      const int64_t* own = task_blocks.data() + t * static_cast<size_t>(depth);
      const int64_t* end = t + 1 < ntasks ? own + depth : level_blocks.data();
      next.assign(own, own + depth);
      // The next block of the task's own; none past them, should the file
      // have changed since it was counted.
      auto take_own = [&](int level, Cell*& first, int32_t& number) {
        if (level >= depth || next[level] >= end[level]) return false;
        number = static_cast<int32_t>(next[level]++);
        first = reinterpret_cast<Cell*>(region[level] + static_cast<size_t>(number) * block_size);
        blocks[level][static_cast<size_t>(number)] = first;
        return true;
      };
      run.start(task.first, task.count);
      Frame stack[dump_max_depth + 1];
      int sp = 0;
      Cell* first = nullptr;
      const char* record = run.next();
      int r = record ? fill(record, split, task.root, first, take_own) : -1;
      int64_t count = 1;
      if (r > 0) stack[sp++] = {first, 0};
      while (sp > 0 && r >= 0) {
        Frame& top = stack[sp - 1];
        if (top.next == nchildren) {
          sp--;
          continue;
        }
        Cell* c = sibling(top.first, top.next++);
        record = run.next();
        count++;
        r = record ? fill(record, split + sp, c, first, take_own) : -1;
        if (r > 0) stack[sp++] = {first, 0};
      }
      failed[t] = r < 0 || count != task.count;
    }
  });
  for (char f : failed)
    if (f) return -1;
  drop_empty_levels();

  // A level's counts give the blocks of the next level.
  for (int l = 0; l < grid->depth; l++) {
    if (!bulk_build_level(l, blocks[l])) return -1;
  }
  return at;
}

// A file of our own ends with its last cell; bytes after it are most likely
// the rest of a tree of the other dimension, whose cells have twice (or
// half) the children.
void check_nothing_remains(long long left) {
  if (left > 0)
    fatal(1,
          "restore(): error: %lld bytes remain after the last cell: the file may come from the "
          "other build (%s)\n",
          left, dimension == 3 ? "oculen2D" : "oculen3D");
}

// An event that is due at every iteration and only steps its iteration by
// one: where it stands after any number of steps is known without them.
bool steps_by_one(Event* ev, int at) {
  if (ev->expression_count || ev->expressions[0] || ev->expressions[1] || !ev->expressions[2] ||
      ev->iterations || ev->times || ev->t != event_no_time || ev->i != at)
    return false;
  for (int k : {at, at + 1}) {
    int i = k;
    double time = event_no_time;
    ev->expressions[2](&i, &time, ev);
    if (i != k + 1 || time != event_no_time) return false;
  }
  return true;
}

// The iteration the scheduler can be moved to from `next` without any step
// between doing more than advance the events that step by one (which are
// then moved along); `next` itself when there is no such shortcut.
int skip_quiet_iterations(int next, int target) {
  if (!Events) return next;
  int until = target;
  for (Event* ev = Events; !ev->last; ev++) {
    if (ev->expressions[1]) return next;  // conditions are asked at every step
    if (steps_by_one(ev, next)) continue;
    if (std::fabs(t - ev->t) <= t * 1e-9) return next;  // due by time at every step
    if (ev->i >= next && ev->i < until) until = ev->i;
  }
  if (until <= next) return next;
  for (Event* ev = Events; !ev->last; ev++)
    if (steps_by_one(ev, next)) ev->i = until;
  return until;
}

// Brings the event schedules to the stored iteration and time, as repeated
// scheduler steps with the actions off would. A step at iteration i moves
// schedules to i + 1, so the steps stop one below the largest int: a file
// that stores that iteration is caught up to the one before it.
void catch_up_events(int stored_iter, double stored_t) {
  stored_iter = std::min(stored_iter, INT_MAX - 1);
  while (iter < stored_iter) {
    if (!events(false)) break;
    iter = skip_quiet_iterations(inext, stored_iter);
  }
  events(false);
  // Without a time schedule the next time is "never": a file that stores a
  // later time (a huge or infinite one) has nothing left to catch up to.
  while (t < stored_t) {
    if (!events(false) || tnext >= event_never) break;
    t = tnext;
  }
  t = stored_t;
  events(false);
}

}  // namespace

bool restore(const char* file, const scalar* list, FILE* fp) {
  OwnedStream owned;
  if (!fp) {
    if (!file) return false;
    owned.fp = fopen(file, "r");
    if (!owned.fp) return false;
    // The cells are taken out of large reads of their own: this buffer
    // serves the header and the names.
    setvbuf(owned.fp, nullptr, _IOFBF, 1 << 16);
    fp = owned.fp;
  }
  // `all` moves when fields are created: remember whether it is the list.
  const bool into_all = list && list == all;

  DumpFileHeader header;
  if (!read_all(fp, &header, sizeof header)) malformed("expecting header");
  OwnedList known{dump_list(list ? list : all)};
  const int nknown = list_len(known.list);

  std::vector<int> read;
  if (header.version == dump_version_161020) {
    if (header.len - 1 != nknown)
      fatal(1, "restore(): error: the list lengths don't match: %ld (file) != %d (code)\n",
            static_cast<long>(header.len - 1), nknown);
    for (scalar s : each(known.list)) read.push_back(s.i);
  } else if (header.version != dump_version) {
    fatal(1, "restore(): error: file version mismatch: %d (file) != %d (code)\n", header.version,
          dump_version);
  } else if (header.len < 1 || header.len - 1 > _NVARMAX) {
    fatal(1, "restore(): error: the list lengths don't match: %ld (file) != %d (code)\n",
          static_cast<long>(header.len - 1), nknown);
  }

  TreeTransaction transaction;
  if (header.version == dump_version) {
    read_names(fp, header.len, known.list, into_all, transaction, read);
    double origin[4];
    if (!read_all(fp, origin, sizeof origin)) malformed("expecting coordinates");
    X0 = origin[0];
    Y0 = origin[1];
    Z0 = origin[2];
    L0 = origin[3];
  }

  init_grid(1);
  mark_all_changed();
  OwnedList refine_list;
  if (is_slot(cm))
    for (int a = 0; a < dimension; a++)
      if (is_slot(fm[a])) refine_list.list = list_append(refine_list.list, fm[a]);
  const size_t record_size = record_size_of(header.len);
  bool done = false;
  long start = -1;
  if (owned.fp && !refine_list.list && (start = ftell(fp)) >= 0) {
    // A file of our own is read in bulk; when the bulk reader gives up, the
    // cells are read again, one refinement at a time, into a fresh tree.
    int64_t records = read_cells_bulk(fileno(fp), start, header.depth, header.len, read);
    done = records >= 0;
    struct stat st;
    if (done) {
      if (fstat(fileno(fp), &st) == 0)
        check_nothing_remains(static_cast<long long>(st.st_size) - start -
                              records * static_cast<long long>(record_size));
    } else if (fseek(fp, start, SEEK_SET) == 0) {
      free_grid();
      init_grid(1);
    } else {
      malformed("expecting 'flags'");
    }
  }
  if (!done) {
    RecordReader in(fp, record_size, owned.fp != nullptr);
    read_cells(in, header.len, read, refine_list.list);
    if (owned.fp) check_nothing_remains(in.remaining());
  }
  trim_levels();
  transaction.commit();

  // Every level is filled by the next restriction; fields the file does
  // not hold start from 0.
  std::vector<bool> stored(nvar());
  for (int slot : read)
    if (slot >= 0) stored[slot] = true;
  for (scalar s : each(refine_list.list)) stored[s.i] = true;
  ListBuilder zeroed;
  for (scalar s : each(all)) {
    attr(s).dirty = 1;
    if (!stored[s.i]) zeroed.append(s);
  }
  OwnedList zeroed_list{zeroed.release()};
  reset(zeroed_list.list, 0.);
  if (owned.fp) owned.close();

  catch_up_events(header.i, header.t);
  return true;
}

}  // namespace oc
