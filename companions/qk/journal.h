#pragma once
// The write-ahead journal that makes each write of a store atomic and durable.
//
// A write is first appended to the journal as one record {magic, sequence number, offset,
// length, CRC-32 of all that and the data, data}, written in one call without a flush. A
// commit flushes the journal once for every record appended since the last one; only then
// are those records applied to the store in place, without a flush of their own. A write
// made on its own is an append and a commit; a batch is several appends and one commit, so
// that one flush serves it all. The records since the store's last flush form a chain from
// the journal's start with consecutive sequence numbers. When the next record does not fit
// the journal, the records before it are committed and applied, the store is flushed and the
// chain starts again at the journal's start, its numbers going on (in the middle of a batch
// too: a batch larger than the journal costs a flush per journal's worth); the records of
// older chains that remain behind it carry lower numbers and so never continue it.
//
// Records follow one another without padding: a 4 KiB block costs two pages of the journal
// whether or not its data starts a page (aligning gained nothing measurable), and small
// writes share pages. The layout is what every journal on disk holds; the parts test pins it.
//
// Opening replays the chain (a torn or stale record ends it), flushes the store, and starts
// an empty journal. Replaying a record that had already reached the store changes nothing,
// and the chain on the medium is always a prefix of the records appended, so a crash at any
// moment leaves the store as it was after some prefix of the writes: every block either old
// or new, and every write acknowledged after a commit either in the store on the medium or in
// the chain.
#include <cstdint>
#include <memory>
#include <string>

#include "companions/qk/file_layer.h"

namespace qk {

class Journal {
 public:
  explicit Journal(StoreFile& store) : store_(store) {}

  // Opens or makes the journal at path and brings the store (size bytes) up to date with it.
  // A code of the result table.
  int32_t Open(FileLayer& files, const std::string& path, uint64_t store_size);
  // Whether a record of length bytes fits behind those in the chain; when it does not, the
  // caller commits, applies and flushes the store, and calls Restart.
  bool Fits(uint32_t length) const;
  // Writes the record behind the others, not flushed.
  bool Append(uint32_t offset, const void* data, uint32_t length);
  // Every record appended is on the medium when this answers true (no call when none is new).
  bool Commit();
  // Forgets the records appended since the last commit: they were never acknowledged, and the
  // next record takes their place and number.
  void Rewind();
  // Forgets the records appended since the last commit for good, so that no later opening
  // replays them; false when that could not be made sure.
  bool Drop();
  // Once the store holds every record on the medium: the chain starts again at the beginning.
  void Restart();
  bool StillThere() { return file_->StillAt(path_); }

 private:
  int32_t Replay(uint64_t store_size);
  // Reads length bytes at position in pieces and hands each to step(piece, size, done).
  template <class Step>
  bool ForEachPiece(uint64_t position, uint32_t length, Step step);
  bool StartAfresh();

  StoreFile& store_;
  std::unique_ptr<StoreFile> file_;
  std::string path_;
  uint64_t position_ = 0;
  uint64_t next_sequence_ = 1;
  // Where the last commit left the chain.
  uint64_t committed_position_ = 0;
  uint64_t committed_sequence_ = 1;
};

}  // namespace qk
