// The messages a coordinator and its worker processes exchange over the
// worker's standard input and output, their byte-exact encoding and the
// framing. Every message travels as one frame: a little-endian u64 body
// length, then the body. A body is a u32 variant index followed by the
// variant's fields: fixed-width little-endian integers, 1-byte booleans,
// u64-length-prefixed UTF-8 strings, u64-count-prefixed sequences and maps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "train/stats.hpp"
#include "train/vocab.hpp"
#include "util/status.hpp"

namespace tarvex {

// Keys with a count each, laid out flat (key i is ids[ends[i - 1]] up to
// ids[ends[i]]): a count's replies and requests carry hundreds of
// thousands of short keys, and a vector per key would cost three times
// the keys themselves. It travels exactly as a list of SeqEntry does.
struct KeyList {
  std::vector<TokenId> ids;
  std::vector<uint64_t> ends;
  std::vector<uint32_t> freqs;

  size_t size() const { return freqs.size(); }
  bool empty() const { return freqs.empty(); }
  std::span<const TokenId> key(size_t i) const {
    const uint64_t from = i ? ends[i - 1] : 0;
    return std::span<const TokenId>(ids.data() + from, static_cast<size_t>(ends[i] - from));
  }
  void push_back(std::span<const TokenId> key, uint32_t freq) {
    ids.insert(ids.end(), key.begin(), key.end());
    ends.push_back(ids.size());
    freqs.push_back(freq);
  }
  void clear() {
    std::vector<TokenId>().swap(ids);
    std::vector<uint64_t>().swap(ends);
    std::vector<uint32_t>().swap(freqs);
  }
  std::vector<SeqEntry> entries() const {
    std::vector<SeqEntry> out;
    for (size_t i = 0; i < size(); ++i) out.push_back(SeqEntry{std::vector<TokenId>(key(i).begin(), key(i).end()), freqs[i]});
    return out;
  }
  bool operator==(const KeyList&) const = default;
};

struct WorkerRequest {
  enum class Kind : uint32_t {
    Init = 0,
    Preprocess = 1,
    Stats = 2,
    ApplyMerge = 3,
    Dump = 4,
    Shutdown = 5,
    Merge = 6,       // a merge whose changes come back in the reply
    CountFloor = 7,  // the shard's keys at or above a share of a floor
    CountKeys = 8,   // the shard's exact counts of the given keys
    Totals = 9,      // the shard's tokens
    Load = 10,       // the worker reads its part of the corpus file
    Alphabet = 11,   // the corpus's symbols: the worker builds its shard
    Texts = 12,      // texts streamed to the worker: it counts them
    Symbols = 13,    // the streamed texts' symbols (a Loaded reply)
    Rows = 14,       // the worker reads rows of a parquet file and counts them
  };
  static constexpr uint32_t kKinds = 15;
  Kind kind = Kind::Shutdown;
  // Init
  std::vector<SeqEntry> entries;
  std::vector<uint64_t> n_values;
  // Preprocess
  std::vector<std::string> lines;
  // ApplyMerge
  std::vector<TokenId> key;
  TokenId new_id = 0;
  bool recompute_each_step = false;
  bool use_diff = false;
  uint64_t buckets = 0;
  std::string part_dir;
  // Merge (key and new_id as above). `reused`: the token was in the
  // vocabulary before this merge. `prune`: removed windows are reported
  // only for watched keys (the coordinator's stored keys), and what cannot
  // reach its floor is left out. `watch` holds the hashes (hash_ids) of the
  // keys to watch from now on, after the watched set is emptied when
  // `watch_reset`.
  bool reused = false;
  bool prune = false;
  bool watch_reset = false;
  std::vector<uint64_t> watch;
  KeyList key_list;  // CountKeys: the keys to count (freqs not used)
  // Load: the corpus file, its size, the part to read and the part's
  // digest (see plan_file_parts), with n_values as for Init. Alphabet:
  // `lines` holds the corpus's symbols, in token id order. Texts: `lines`
  // holds texts to count. Symbols: n_values as for Init.
  std::string path;
  uint64_t size = 0, begin = 0, end = 0, digest = 0;
  // Rows: `lines` holds where the worker opens each file (a local path, or
  // a URI that pyarrow resolves on the worker's machine), and `spans` five
  // numbers per file: its bytes, the digest of its footer and its rows, as
  // the coordinator saw them, then the first row to read and the row after
  // the last. The worker reads `column`, `batch` rows at a time, and counts
  // `chunk` texts at a time.
  std::vector<uint64_t> spans;
  std::string column;
  uint64_t batch = 0, chunk = 0;
  // CountFloor: the floor (0: only the shard's best score is wanted); the
  // shard reports keys of at least a `parts`-th of it.
  uint64_t floor = 0;
  uint64_t parts = 1;

  static WorkerRequest of(Kind k) {
    WorkerRequest r;
    r.kind = k;
    return r;
  }
};

// One file of a Rows request: where the worker opens it, its bytes, its
// footer's digest and its rows as the coordinator saw them, and the rows
// to read (`begin` to `end`).
struct RowPiece {
  std::string location;
  uint64_t size = 0, digest = 0, rows = 0, begin = 0, end = 0;
  bool operator==(const RowPiece&) const = default;
};
// The layout of a Rows request's files, written and read in this one place.
void add_row_piece(WorkerRequest& req, RowPiece piece);
Result<std::vector<RowPiece>> row_pieces(const WorkerRequest& req);

// One symbol list and how many lines had it.
using PreStat = std::pair<std::vector<std::string>, uint32_t>;

struct WorkerResponse {
  enum class Kind : uint32_t {
    Ack = 0,
    PreStats = 1,
    Stats = 2,
    ApplyResult = 3,
    Entries = 4,
    Error = 5,
    MergeDelta = 6,
    Counted = 7,
    Counts = 8,
    Totals = 9,
    Loaded = 10,
  };
  static constexpr uint32_t kKinds = 11;
  Kind kind = Kind::Ack;
  std::vector<PreStat> pre_stats;  // PreStats
  StatsMap stats;                  // Stats
  uint64_t entry_count = 0;        // ApplyResult, MergeDelta, Totals
  std::vector<SeqEntry> entries;   // Entries
  std::string message;             // Error
  // MergeDelta: the step's windows of this shard, summed by key and sorted
  // by key (freq only: a key's score is (length - 1) x freq), and the
  // microseconds the worker took for the step (for the step-cost figures).
  std::vector<SeqEntry> removed, added;
  uint64_t micros = 0;
  // Counted: the shard's best score (asked for with floor 0), the floor
  // and the keys at or above `keep`, sorted, with their exact counts.
  uint64_t best = 0;
  uint64_t floor = 0;
  uint64_t keep = 0;
  KeyList counted;
  std::vector<uint64_t> freqs;  // Counts: one per key asked for, in order
  uint64_t tokens = 0;          // Totals
  // Loaded: the part's lines (blank ones too), kept lines and their
  // characters, the first line that is not valid UTF-8 (1-based within the
  // part, 0: none; nothing else is then reported), and the symbols of the
  // kept lines, sorted.
  uint64_t line_count = 0, kept = 0, chars = 0, bad_line = 0;
  std::vector<std::string> symbols;

  static WorkerResponse of(Kind k) {
    WorkerResponse r;
    r.kind = k;
    return r;
  }
  static WorkerResponse error(std::string m) {
    WorkerResponse r = of(Kind::Error);
    r.message = std::move(m);
    return r;
  }
};

// Text of an I/O failure as the protocol's error messages carry it: the
// end of a stream is "failed to fill whole buffer", anything else the
// system's text with its number.
std::string io_error_text(int err);

// A file descriptor behind an 8 KiB buffer. Does not own the descriptor.
class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  // Reads exactly n bytes into out; on failure returns the I/O error text
  // (end of stream included) and how many bytes arrived.
  Status read_exact(char* out, size_t n, size_t* got = nullptr);
  int fd() const { return fd_; }
  // Bytes already read from the descriptor and not yet taken.
  bool buffered() const { return pos_ < end_; }

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, end_ = 0;
};

class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(const char* data, size_t n);
  Status flush();
  int fd() const { return fd_; }

 private:
  Status write_direct(const char* data, size_t n);
  int fd_;
  char buf_[8192];
  size_t len_ = 0;
};

// The body of a message, built in one allocation of exactly its size.
std::string encode_body(const WorkerRequest& m);
std::string encode_body(const WorkerResponse& m);
// The body's exact size, computed without encoding it.
size_t encoded_size(const WorkerRequest& m);
size_t encoded_size(const WorkerResponse& m);

// Decodes one body; the error text is the decoder's own (without the
// "[ipc:...] deserialize failed: " prefix). Bytes after the last field are
// ignored.
Result<WorkerRequest> decode_request(std::string_view body);
Result<WorkerResponse> decode_response(std::string_view body);

// Writes one frame and flushes it. I/O errors are passed on unchanged.
Status ipc_send(FdWriter& w, const WorkerRequest& m);
Status ipc_send(FdWriter& w, const WorkerResponse& m);

// Reads one frame and decodes it; errors name `label`.
Result<WorkerRequest> ipc_recv_request(FdReader& r, const std::string& label);
Result<WorkerResponse> ipc_recv_response(FdReader& r, const std::string& label);

// Reads one frame's body: the length, then that many bytes. The buffer
// grows as bytes arrive, so a corrupt length costs no more memory than the
// bytes actually sent.
Result<std::string> read_frame(FdReader& r, const std::string& label);

// The response in the derived debug notation, e.g.
// `ApplyResult { entry_count: 12 }` or `Error("worker not initialized")`.
std::string debug_render(const WorkerResponse& m);
// Token ids in the same notation: "[5, 9]".
std::string format_ids(std::span<const TokenId> ids);
// A string in the same notation: double-quoted with escapes.
std::string debug_quote(std::string_view s);

}  // namespace tarvex
