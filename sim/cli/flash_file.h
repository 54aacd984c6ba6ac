// The flash memory's contents kept in a file between runs (--flash-file FILE), as a board keeps
// its flash across power: the file holds the flash's bytes (1 MiB, offset 0 at 0x08000000) and,
// once the firmware has programmed option bytes other than the shipped ones, those option bytes
// after them (8 bytes: OPTCR's and OPTCR1's fields as programmed, little-endian words, OPTLOCK
// and OPTSTRT clear), so that a board whose option bytes are as shipped keeps a plain image of
// its flash. Read before the run, a missing file being an erased flash with the shipped option
// bytes; the image is programmed over it (its segments' bytes, as a probe's load writes them,
// the rest as the file had it), the option bytes in force from power-on; written back when the
// run ends, to a new file in the same directory that then takes the old one's name, so that a
// run cut short at any moment leaves the old file or the new one whole, never a half-written
// one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"

namespace sim::cli {

class FlashFile {
 public:
  // Reads `path` (if it exists) and checks that its directory takes a new file. Throws
  // std::runtime_error naming the file and what is wrong (not a regular file, another size
  // than the flash's or the flash's and its option bytes', unreadable, a directory that cannot
  // take the file); nothing is changed.
  explicit FlashFile(std::string path);

  // The flash of the loaded board: the file's bytes where the image has none, and its option
  // bytes in force. Throws std::runtime_error naming the file when its option bytes are not
  // ones the chip can hold; nothing is changed then.
  void restore(Board& board) const;
  // Writes the board's flash to the file. Throws std::runtime_error naming the file and the
  // reason; the old file is then as it was.
  void save(Board& board) const;

 private:
  std::string path_;                // as the file system resolves it: a link is followed, the file it names replaced
  std::vector<std::uint8_t> kept_;  // the flash as the file had it (erased when there was none)
  std::optional<std::pair<std::uint32_t, std::uint32_t>> options_;  // OPTCR, OPTCR1 (none: as shipped)
};

}  // namespace sim::cli
