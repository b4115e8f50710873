#pragma once
// The write-ahead journal that makes each write of a store atomic and durable.
//
// A write is first appended to the journal as one record {magic, sequence number, offset,
// length, CRC-32 of all that and the data, data}, written in one call and flushed; only then
// is it applied to the store in place, without a flush of its own. The records since the
// store's last flush form a chain from the journal's start with consecutive sequence numbers.
// When the next record does not fit the journal, the store is flushed and the chain starts
// again at the journal's start, its numbers going on; the records of older chains that
// remain behind it carry lower numbers and so never continue it.
//
// Records follow one another without padding: a 4 KiB block costs two pages of the journal
// whether or not its data starts a page (aligning gained nothing measurable), and small
// writes share pages. The layout is what every journal on disk holds; the parts test pins it.
//
// Opening replays the chain (a torn or stale record ends it), flushes the store, and starts
// an empty journal. Replaying a record that had already reached the store changes nothing,
// so a crash at any moment leaves every block either old or new, and every acknowledged
// write is either in the store on the medium or in the chain.
#include <cstdint>
#include <string>

#include "companions/qk/os.h"

namespace qk {

class Journal {
 public:
  explicit Journal(os::File& store) : store_(store) {}

  // Opens or makes the journal at path and brings the store (size bytes) up to date with it.
  // A code of the result table.
  int32_t Open(const std::string& path, uint64_t store_size);
  // The record is on the medium when this answers true; the caller then applies it.
  bool Append(uint32_t offset, const void* data, uint32_t length);
  bool StillThere() { return file_.StillAt(path_); }

 private:
  int32_t Replay(uint64_t store_size);
  // Reads length bytes at position in pieces and hands each to step(piece, size, done).
  template <class Step>
  bool ForEachPiece(uint64_t position, uint32_t length, Step step);
  bool StartAfresh();

  os::File& store_;
  os::File file_;
  std::string path_;
  uint64_t position_ = 0;
  uint64_t next_sequence_ = 1;
};

}  // namespace qk
