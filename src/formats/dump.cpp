#include "formats/dump.h"

#include <fcntl.h>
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
#include <atomic>
#include <memory>
#include <system_error>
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

// The child blocks of the children of the cell at p, whose children block
// is `first` (NULL where a child is a leaf or has none): the look-ups are
// independent of one another, so that they wait for memory together.
inline void grandchild_blocks(const Point& p, Cell* first, Cell* blocks[]) {
  for (int n = 0; n < nchildren; n++)
    blocks[n] = is_leaf(sibling(first, n)) ? nullptr : cell_at(child(child(p, n), 0));
}

// Subtree sizes (the cells of each subtree, itself included) of the cells
// of the subtree of c at p that a dump writes with children, in the order
// the writer meets them (pre-order), appended to sizes, from one walk with a
// stack of partial sums: no field is made for them, so no cell moves. A
// leaf, or a cell of the deepest level, is a subtree of one cell and has no
// entry: the writer knows its size. Nor has a cell with children of the
// level above the deepest, other than c itself: its child block goes to
// `blocks` instead, in the same order (NULL where there is none, the size
// then being one), so that the writer need not look it up again.
void subtree_sizes_below(const Point& p, Cell* c, std::vector<double>& sizes,
                         std::vector<Cell*>& blocks) {
  struct Frame {
    Cell* first;  // the block of its children
    size_t entry; // its place in sizes
    int next;
    double sum;
  };
  Frame stack[64];
  Point at[64];  // the Points of the frames
  const int depth = grid->depth;
  if (is_leaf(c) || p.level >= depth) return;
  int sp = 0;
  auto push = [&](const Point& q) {
    OC_CHECK(sp < 64);
    at[sp] = q;
    stack[sp++] = {cell_at(child(q, 0)), sizes.size(), 0, 1.};
    sizes.push_back(0.);
  };
  push(p);
  while (sp > 0) {
    Frame& top = stack[sp - 1];
    if (top.first && top.next == 0 && at[sp - 1].level + 1 >= depth - 1) {
      if (at[sp - 1].level + 1 == depth) {
        // Children of the deepest level: one cell each, not looked at.
        top.sum += nchildren;
      } else {
        // Children of the level above it: each with children is one cell
        // and its block, if it has one.
        Cell* below[nchildren];
        grandchild_blocks(at[sp - 1], top.first, below);
        for (int n = 0; n < nchildren; n++) {
          double cells = 1.;
          if (!is_leaf(sibling(top.first, n))) {
            if (below[n]) cells += nchildren;
            blocks.push_back(below[n]);
          }
          top.sum += cells;
        }
      }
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
}

// The records of a dump in file order, as pieces: each cell above the cut
// level is one record of its own, and each cell of the cut level stands for
// the records of its whole subtree, split again where that is more than
// one write holds. Pieces are filled independently of one another, each at
// the place its position in the file gives, so that any number of threads
// writes the same bytes.
struct Piece {
  Point p;
  Cell* c;
  double cells;               // the cells of its subtree
  // Of a whole piece: see subtree_sizes_below.
  std::vector<double> sizes;
  std::vector<Cell*> blocks;
  bool whole;                 // the piece is its whole subtree
  // Its records in the file.
  size_t records() const { return whole ? static_cast<size_t>(cells) : 1; }
};

// The cut level: deep enough for several thousand pieces in a full tree.
inline int cut_level() { return std::min(grid->depth, dimension == 3 ? 4 : 6); }

// The subtree sizes and the cells of a whole piece.
void measure(Piece& piece) {
  subtree_sizes_below(piece.p, piece.c, piece.sizes, piece.blocks);
  piece.cells = piece.sizes.empty() ? 1. : piece.sizes[0];
}

// Appends a measured piece to `out`; one of more than `most` records (its
// cell has children) becomes its cell's record and the pieces of the
// children, split in turn.
void add_piece(Piece&& piece, size_t most, std::vector<Piece>& out, int nesting = 0) {
  if (!piece.whole || piece.records() <= most) {
    out.push_back(std::move(piece));
    return;
  }
  OC_CHECK(nesting < 64);
  Cell* first = cell_at(child(piece.p, 0));
  OC_CHECK(first != nullptr);
  out.push_back({piece.p, piece.c, piece.cells, {}, {}, false});
  for (int n = 0; n < nchildren; n++) {
    Piece part{child(piece.p, n), sibling(first, n), 1., {}, {}, true};
    measure(part);
    add_piece(std::move(part), most, out, nesting + 1);
  }
}

// The pieces of the tree in file order with their cell counts, none of a
// whole piece above `most` records: the subtrees of the cut level are
// measured in parallel, the cells above sum those of their children.
std::vector<Piece> dump_pieces(size_t most) {
  std::vector<Piece> pieces;
  const int cut = cut_level();
  tree_walk([&](const Point& p, Cell* c) {
    bool whole = p.level == cut || is_leaf(c);
    pieces.push_back({p, c, 1., {}, {}, whole});
    return !whole;
  });
  parallel_take(static_cast<int>(pieces.size()), [&](int, int n) {
    if (pieces[n].whole) measure(pieces[n]);
  });
  // The cells above the cut, in file order: each adds its subtree to the
  // open cell of the level above it.
  std::vector<size_t> open;  // cells above the cut whose subtree is not summed yet
  auto close = [&] {
    size_t done = open.back();
    open.pop_back();
    if (!open.empty()) pieces[open.back()].cells += pieces[done].cells;
  };
  bool fits = true;
  for (size_t n = 0; n < pieces.size(); n++) {
    while (!open.empty() && pieces[open.back()].p.level >= pieces[n].p.level) close();
    if (!pieces[n].whole)
      open.push_back(n);
    else if (!open.empty())
      pieces[open.back()].cells += pieces[n].cells;
    if (pieces[n].records() > most) fits = false;
  }
  while (!open.empty()) close();
  if (fits) return pieces;
  std::vector<Piece> split;
  for (Piece& piece : pieces) add_piece(std::move(piece), most, split);
  return split;
}

// What a record holds besides the flags word and the subtree size: the
// slots of the stored fields, and whether they follow one another in the
// cell (then one copy moves them all).
struct RecordLayout {
  std::vector<int> slots;  // the stored fields, the size not included
  bool contiguous;
  size_t bytes;  // of a whole record

  explicit RecordLayout(const std::vector<int>& with_size)
      : slots(with_size.begin() + 1, with_size.end()), contiguous(true),
        bytes(sizeof(uint32_t) + with_size.size() * sizeof(double)) {
    for (size_t k = 1; k < slots.size(); k++)
      if (slots[k] != slots[0] + static_cast<int>(k)) contiguous = false;
  }

  // Fills the record of c at `record`.
  void fill(char* record, const Cell* c, double cells) const {
    const uint32_t flags = is_leaf(c) ? leaf : 0;
    memcpy(record, &flags, sizeof flags);
    char* values = record + sizeof flags;
    memcpy(values, &cells, sizeof cells);
    values += sizeof cells;
    const double* v = cell_values(c);
    const size_t n = slots.size();
    if (contiguous) {
      if (n > 0) memcpy(values, v + slots[0], n * sizeof(double));
      return;
    }
    const int* slot = slots.data();
    for (size_t k = 0; k < n; k++) memcpy(values + k * sizeof(double), &v[slot[k]], sizeof(double));
  }
};

// Brings the child block of a cell towards the cache ahead of its walk.
inline void prefetch_block(const Cell* first) {
  if (!first) return;
  const char* at = reinterpret_cast<const char*>(first);
  const size_t bytes = nchildren * cell_size();
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(at + off);
}

// Writes the records of one piece in file order, each at next(). The walk
// is the pre-order of the tree: children in sibling order, only allocated
// cells, no child of the deepest level; the blocks of the deepest level
// come from the measure, in the order they are written, and are fetched
// ahead of their turn.
template <class Next>
void write_piece(const Piece& piece, const RecordLayout& layout, Next&& next) {
  layout.fill(next(), piece.c, piece.cells);
  const int depth = grid->depth;
  if (!piece.whole || is_leaf(piece.c) || piece.p.level >= depth) return;
  struct Frame {
    Point p;
    Cell* first;  // the block of p's children, NULL when there is none
    int next;
  };
  Frame stack[64];
  size_t next_size = 1;  // the first size is the piece's own
  const std::vector<double>& sizes = piece.sizes;
  const std::vector<Cell*>& blocks = piece.blocks;
  size_t next_block = 0;
  constexpr size_t ahead = 4;  // blocks fetched ahead of the one written
  for (size_t k = 0; k < ahead && k < blocks.size(); k++) prefetch_block(blocks[k]);
  // A cell of the level above the deepest with children, then its block.
  auto write_last_levels = [&](const Cell* c) {
    OC_CHECK(next_block < blocks.size());
    if (next_block + ahead < blocks.size()) prefetch_block(blocks[next_block + ahead]);
    Cell* block = blocks[next_block++];
    layout.fill(next(), c, block ? 1. + nchildren : 1.);
    if (!block) return;
    for (int n = 0; n < nchildren; n++) layout.fill(next(), sibling(block, n), 1.);
  };
  int sp = 0;
  stack[sp++] = {piece.p, cell_at(child(piece.p, 0)), 0};
  while (sp > 0) {
    Frame& top = stack[sp - 1];
    if (top.next == nchildren || !top.first) {
      sp--;
      continue;
    }
    const int n = top.next++;
    Cell* c = sibling(top.first, n);
    const int level = top.p.level + 1;
    if (is_leaf(c) || level >= depth) {
      layout.fill(next(), c, 1.);
    } else if (level + 1 == depth) {
      write_last_levels(c);
    } else {
      OC_CHECK(next_size < sizes.size());
      layout.fill(next(), c, sizes[next_size++]);
      OC_CHECK(sp < 64);
      const Point q = child(top.p, n);
      stack[sp++] = {q, cell_at(child(q, 0)), 0};
    }
  }
  OC_CHECK(next_size == sizes.size() && next_block == blocks.size());
}

// The cell records of a dump, gathered into writes of a fixed size (whole
// records; the last one shorter). Records never straddle a write, so the
// bytes that a failed write got out say whether it stopped in a flags word
// or in the values. With worker threads, the workers fill the next writes,
// each taking the next piece and filling it at its place (a piece may end
// in the write after the one where it starts), while a thread of its own
// writes them out in order: the same writes in the same order as with one
// thread, and none after a failed one.
class RecordWriter {
 public:
  // With `fd` (the descriptor of fp, its buffer flushed), the records go
  // out straight to it; else through fp.
  RecordWriter(FILE* fp, int fd, const RecordLayout& layout, std::vector<Piece>&& pieces)
      : fp_(fp), fd_(fd), layout_(layout), pieces_(std::move(pieces)) {
    offsets_.resize(pieces_.size() + 1);
    size_t bytes = 0;
    for (size_t n = 0; n < pieces_.size(); n++) {
      offsets_[n] = bytes;
      bytes += pieces_[n].records() * layout_.bytes;
    }
    offsets_[pieces_.size()] = bytes;
  }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // The bytes of a write: whole records.
  static size_t capacity(size_t record) { return std::max<size_t>(1, chunk / record) * record; }

  // Fills and writes every record; fatal on failure.
  void write() {
    const size_t writes = (offsets_.back() + capacity() - 1) / capacity();
    if (worker_threads() > 1 && writes > 1)
      write_in_parallel(writes);
    else
      write_here();
    if (failed_) check(written_, size_, errno_);
  }

 private:
  static constexpr size_t chunk = 1 << 20;
  static constexpr size_t buffers = 4;  // writes filled or going out at once

  size_t capacity() const { return capacity(layout_.bytes); }

  // Writes out `size` bytes; false (the failure kept) when they did not all
  // go out.
  bool put(const char* data, size_t size) {
    errno = 0;
    size_t written = 0;
    if (fd_ < 0) {
      written = fwrite_unlocked(data, 1, size, fp_);
    } else {
      while (written < size) {
        ssize_t n = ::write(fd_, data + written, size - written);
        if (n > 0)
          written += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
          break;
      }
    }
    if (written >= size) return true;
    failed_ = true;
    written_ = written;
    size_ = size;
    errno_ = errno;
    return false;
  }

  void write_here() {
    const size_t size = capacity(), record = layout_.bytes;
    std::unique_ptr<char[]> buffer(new char[size]);  // each byte is filled before it goes out
    size_t end = 0;
    for (const Piece& piece : pieces_) {
      write_piece(piece, layout_, [&] {
        if (end == size) {
          if (!failed_) put(buffer.get(), end);  // after a failure, the rest of the piece is lost
          end = 0;
        }
        char* record_at = buffer.get() + end;
        end += record;
        return record_at;
      });
      if (failed_) return;
    }
    put(buffer.get(), end);
  }

  void write_in_parallel(size_t writes) {
    const size_t size = capacity(), record = layout_.bytes, total = offsets_.back();
    std::unique_ptr<char[]> buffer[buffers];
    for (size_t b = 0; b < std::min(buffers, writes); b++) buffer[b].reset(new char[size]);
    // The pieces that each write holds (some of) not filled yet.
    std::unique_ptr<std::atomic<uint32_t>[]> unfilled(new std::atomic<uint32_t>[writes]);
    for (size_t w = 0; w < writes; w++) unfilled[w].store(0, std::memory_order_relaxed);
    for (size_t n = 0; n < pieces_.size(); n++)
      for (size_t w = offsets_[n] / size; w <= (offsets_[n + 1] - 1) / size; w++)
        unfilled[w].fetch_add(1, std::memory_order_relaxed);
    // The writes out; it grows once more after a failed one, which sets stop.
    std::atomic<uint32_t> out{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (size_t w = 0; w < writes; w++) {
        // The writes are what the dump waits for: the writer keeps its
        // core a while rather than sleep, as a woken thread may wait for
        // one.
        uint32_t left = unfilled[w].load(std::memory_order_acquire);
        for (int spins = 0; left != 0 && spins < 100000; spins++) {
          cpu_pause();
          left = unfilled[w].load(std::memory_order_acquire);
        }
        for (; left != 0; left = unfilled[w].load(std::memory_order_acquire))
          unfilled[w].wait(left, std::memory_order_acquire);
        const bool ok = put(buffer[w % buffers].get(), std::min(size, total - w * size));
        if (!ok) stop.store(true);
        out.fetch_add(1, std::memory_order_release);
        if (!ok) break;
        // One write's room: one sleeping worker more is enough.
        out.notify_one();
      }
      out.notify_all();  // the rest are done with
    });
    std::atomic<size_t> next{0};
    parallel_for(std::max(1, worker_threads() - 1), [&](int) {
      for (;;) {
        size_t n = next.load(std::memory_order_relaxed);
        if (n >= pieces_.size() || stop.load()) return;
        const size_t first = offsets_[n] / size, last = (offsets_[n + 1] - 1) / size;
        // The buffer of write w holds write w - buffers until that is out:
        // a piece is taken only when its buffers are free, so that a
        // sleeping worker holds up no write.
        const uint32_t o = out.load(std::memory_order_acquire);
        if (last >= o + buffers) {
          out.wait(o, std::memory_order_acquire);
          continue;
        }
        if (!next.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) continue;
        char* at = buffer[first % buffers].get() + (offsets_[n] - first * size);
        char* end = buffer[first % buffers].get() + size;
        write_piece(pieces_[n], layout_, [&] {
          if (at == end) at = buffer[last % buffers].get();  // into the next write
          char* record_at = at;
          at += record;
          return record_at;
        });
        for (size_t w = first; w <= last; w++)
          if (unfilled[w].fetch_sub(1, std::memory_order_acq_rel) == 1) unfilled[w].notify_one();
      }
    });
    writer.join();
  }

  void check(size_t written, size_t size, int error) {
    if (written >= size) return;
    errno = error;
    if (written % layout_.bytes < sizeof(uint32_t)) write_error("dump(): error while writing flags");
    write_error("dump(): error while writing scalars");
  }

  FILE* fp_;
  int fd_;
  const RecordLayout& layout_;
  std::vector<Piece> pieces_;
  std::vector<size_t> offsets_;  // of each piece in the records, then their end
  bool failed_ = false;          // the failed write: what it got out of what
  size_t written_ = 0;
  size_t size_ = 0;
  int errno_ = 0;
};

}  // namespace

namespace {

// Renames the finished snapshot over `file`. The file it replaces is held
// open across the rename, so that letting its pages and blocks go (as long
// as writing them) is left to the last close, made by a thread of its own
// when there are worker threads: the snapshot is in place without waiting
// for it.
void replace(const char* finished, const char* file) {
  // A reference alone (nothing is read, a FIFO or a device is not opened),
  // -1 when there is no file.
  const int replaced = open(file, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (rename(finished, file) != 0) {
    const int e = errno;
    if (replaced >= 0) close(replaced);
    errno = e;
    write_error(file);
  }
  if (replaced < 0) return;
  if (worker_threads() > 1) {
    try {
      std::thread([replaced] { close(replaced); }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to spare: closed here.
    }
  }
  close(replaced);
}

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

  // One record per cell, the flags word then the values, gathered into
  // large writes; where a failed write stopped tells which part failed. To
  // a file of its own, the header goes out first (nothing of the records
  // with it) and the records skip the stream's buffer.
  int fd = -1;
  if (owned.fp) {
    if (fflush(fp) != 0) write_error("dump(): error while writing flags");
    fd = fileno(fp);
  }
  const RecordLayout layout(slots);
  RecordWriter out(fp, fd, layout,
                   dump_pieces(RecordWriter::capacity(layout.bytes) / layout.bytes));
  out.write();

  // Buffered bytes fail only here: a snapshot is complete when flushed.
  if (fflush(fp) != 0) write_error("dump(): error while writing scalars");
  if (owned.fp) {
    if (!owned.close()) write_error("dump(): error while writing scalars");
    if (!unbuffered) replace(target.c_str(), file);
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
  const int lanes = parallel_lanes(static_cast<int>(ntasks));
  OC_CHECK(depth <= dump_max_depth);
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
  parallel_take(static_cast<int>(ntasks), [&](int lane, int t) {
    RecordRun& run = runs[static_cast<size_t>(lane)];
    const Task& task = tasks[t];
    int64_t* refined = task_blocks.data() + static_cast<size_t>(t) * static_cast<size_t>(depth);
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
  parallel_take(static_cast<int>(ntasks), [&](int lane, int t) {
    RecordRun& run = runs[static_cast<size_t>(lane)];
    const Task& task = tasks[t];
    const int64_t* own = task_blocks.data() + static_cast<size_t>(t) * static_cast<size_t>(depth);
    const int64_t* end = static_cast<size_t>(t) + 1 < ntasks ? own + depth : level_blocks.data();
    int64_t next[dump_max_depth + 1];
    std::copy(own, own + depth, next);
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

  // The fields the file stores ("size" left out), wrapping as the stored
  // word does: any 64-bit length, however broken, gives a number.
  const long stored_fields = static_cast<long>(static_cast<uint64_t>(header.len) - 1);
  std::vector<int> read;
  if (header.version == dump_version_161020) {
    if (stored_fields != nknown)
      fatal(1, "restore(): error: the list lengths don't match: %ld (file) != %d (code)\n", stored_fields,
            nknown);
    for (scalar s : each(known.list)) read.push_back(s.i);
  } else if (header.version != dump_version) {
    fatal(1, "restore(): error: file version mismatch: %d (file) != %d (code)\n", header.version,
          dump_version);
  } else if (header.len < 1 || header.len - 1 > _NVARMAX) {
    fatal(1, "restore(): error: the list lengths don't match: %ld (file) != %d (code)\n", stored_fields,
          nknown);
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
