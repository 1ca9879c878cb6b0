// A read-only view of a 64-bit ELF file: its dynamic symbols, DT_NEEDED
// entries and dynamic relocations.  Reads the file itself instead of asking
// binutils, so that it works on any target the tests run on, under qemu too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace txaudio::test {

struct DynamicSymbol {
  std::string name;
  unsigned type;       // STT_*
  unsigned binding;    // STB_*
  unsigned visibility; // STV_*
  bool defined;        // not SHN_UNDEF
  uint64_t size;       // st_size
};

struct DynamicRelocation {
  std::string symbol; // empty when the relocation names no symbol
  uint32_t type;      // R_<machine>_*
};

class ElfImage {
public:
  // Throws std::runtime_error when the file cannot be read or is not a
  // well-formed 64-bit ELF file.
  explicit ElfImage(const std::string &path);

  uint16_t machine() const;  // EM_*
  uint16_t fileType() const; // ET_*
  std::vector<DynamicSymbol> dynamicSymbols() const;
  std::vector<std::string> neededLibraries() const;
  std::vector<DynamicRelocation> dynamicRelocations() const;

private:
  template <typename T> T read(uint64_t offset) const;
  std::string stringAt(uint64_t tableSection, uint64_t offset) const;
  std::vector<uint64_t> sectionsOfType(uint32_t type) const;
  uint64_t sectionHeaderOffset(uint64_t index) const;

  std::string path_;
  std::vector<unsigned char> bytes_;
};

} // namespace txaudio::test
