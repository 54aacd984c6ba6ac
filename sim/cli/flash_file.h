// The flash memory's contents kept in a file between runs (--flash-file FILE), as a board keeps
// its flash across power: the file holds the flash's bytes and nothing else (1 MiB, offset 0 at
// 0x08000000). Read before the run, a missing file being an erased flash; the image is
// programmed over it (its segments' bytes, as a probe's load writes them, the rest as the file
// had it); written back when the run ends, to a new file in the same directory that then takes
// the old one's name, so that a run cut short at any moment leaves the old file or the new one
// whole, never a half-written one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"

namespace sim::cli {

class FlashFile {
 public:
  // Reads `path` (if it exists) and checks that its directory takes a new file. Throws
  // std::runtime_error naming the file and what is wrong (not a regular file, another size
  // than the flash's, unreadable, a directory that cannot take the file); nothing is changed.
  explicit FlashFile(std::string path);

  // The flash of the loaded board: the file's bytes where the image has none.
  void restore(Board& board) const;
  // Writes the board's flash to the file. Throws std::runtime_error naming the file and the
  // reason; the old file is then as it was.
  void save(Board& board) const;

 private:
  std::string path_;                // as the file system resolves it: a link is followed, the file it names replaced
  std::vector<std::uint8_t> kept_;  // the flash as the file had it (erased when there was none)
};

}  // namespace sim::cli
