/*
 * Loads a whole file into memory once and reads it as a 64-bit little-endian ELF image by copying
 * fixed-size header structs out of that byte buffer. Each query rereads the ELF header, finds
 * section headers by index, and walks the entries of every section of one type: dynamic symbol
 * tables, dynamic sections or RELA tables. Names are resolved through the string table that each
 * section's sh_link points to. The path and buffer never change after construction, so queries can
 * be called in any order.
 */
#include "elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace txaudio::test {

ElfImage::ElfImage(const std::string &path) : path_(path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // Having at least EI_NIDENT bytes is what makes the EI_CLASS and EI_DATA indexes below in range.
  if (bytes_.size() < EI_NIDENT || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
    throw std::runtime_error(path + " is not an ELF file");
  if (bytes_[EI_CLASS] != ELFCLASS64) throw std::runtime_error(path + " is not a 64-bit ELF file");
  // Fields are read in the host's byte order: both targets are little-endian.
  if (bytes_[EI_DATA] != ELFDATA2LSB) throw std::runtime_error(path + " is not little-endian");
}

template <typename T> T ElfImage::read(uint64_t offset) const {
  // Testing offset first keeps the subtraction from wrapping. For example, a 100-byte file with
  // offset 98 and a 4-byte T gives 2 < 4 and throws; offset 100 passes the first test, then fails
  // on 0 < sizeof(T).
  if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
    throw std::runtime_error(path_ + ": read past the end of the file");
  T value;
  // memcpy is used because file offsets need not be aligned for T, so a cast would not do.
  std::memcpy(&value, bytes_.data() + offset, sizeof(T));
  return value;
}

uint16_t ElfImage::machine() const { return read<Elf64_Ehdr>(0).e_machine; }
uint16_t ElfImage::fileType() const { return read<Elf64_Ehdr>(0).e_type; }

uint64_t ElfImage::sectionHeaderOffset(uint64_t index) const {
  const auto header = read<Elf64_Ehdr>(0);
  if (index >= header.e_shnum)
    throw std::runtime_error(path_ + ": no section " + std::to_string(index));
  // The stride is the file's own e_shentsize, not sizeof(Elf64_Shdr). For example, e_shoff 0x1000,
  // index 3 and e_shentsize 64 give 0x10C0.
  return header.e_shoff + index * header.e_shentsize;
}

std::vector<uint64_t> ElfImage::sectionsOfType(uint32_t type) const {
  std::vector<uint64_t> found;
  const auto header = read<Elf64_Ehdr>(0);
  // Indices come out in header order; a file with e_shnum 0 yields an empty list.
  for (uint64_t index = 0; index < header.e_shnum; ++index)
    if (read<Elf64_Shdr>(sectionHeaderOffset(index)).sh_type == type) found.push_back(index);
  return found;
}

std::string ElfImage::stringAt(uint64_t tableSection, uint64_t offset) const {
  const auto table = read<Elf64_Shdr>(sectionHeaderOffset(tableSection));
  // Only the start offset is checked against the table; the loop then stops at the first NUL.
  if (offset >= table.sh_size) throw std::runtime_error(path_ + ": string outside its table");
  std::string text;
  for (uint64_t at = table.sh_offset + offset;; ++at) {
    const auto c = read<char>(at);
    if (c == '\0') return text;
    text.push_back(c);
  }
}

std::vector<DynamicSymbol> ElfImage::dynamicSymbols() const {
  std::vector<DynamicSymbol> symbols;
  for (uint64_t index : sectionsOfType(SHT_DYNSYM)) {
    const auto section = read<Elf64_Shdr>(sectionHeaderOffset(index));
    // Entry 0 is the reserved null symbol.
    for (uint64_t entry = 1; entry < section.sh_size / sizeof(Elf64_Sym); ++entry) {
      const auto symbol = read<Elf64_Sym>(section.sh_offset + entry * sizeof(Elf64_Sym));
      symbols.push_back({stringAt(section.sh_link, symbol.st_name), ELF64_ST_TYPE(symbol.st_info),
                         ELF64_ST_BIND(symbol.st_info), ELF64_ST_VISIBILITY(symbol.st_other),
                         symbol.st_shndx != SHN_UNDEF, symbol.st_size});
    }
  }
  return symbols;
}

std::vector<std::string> ElfImage::neededLibraries() const {
  std::vector<std::string> needed;
  for (uint64_t index : sectionsOfType(SHT_DYNAMIC)) {
    const auto section = read<Elf64_Shdr>(sectionHeaderOffset(index));
    for (uint64_t entry = 0; entry < section.sh_size / sizeof(Elf64_Dyn); ++entry) {
      const auto dynamic = read<Elf64_Dyn>(section.sh_offset + entry * sizeof(Elf64_Dyn));
      // DT_NULL ends the array; any entries after it are not read.
      if (dynamic.d_tag == DT_NULL) break;
      if (dynamic.d_tag == DT_NEEDED)
        needed.push_back(stringAt(section.sh_link, dynamic.d_un.d_val));
    }
  }
  return needed;
}

std::vector<DynamicRelocation> ElfImage::dynamicRelocations() const {
  std::vector<DynamicRelocation> relocations;
  for (uint64_t index : sectionsOfType(SHT_RELA)) {
    const auto section = read<Elf64_Shdr>(sectionHeaderOffset(index));
    const auto symbols = read<Elf64_Shdr>(sectionHeaderOffset(section.sh_link));
    // A RELA section's sh_link names its symbol table, so only tables tied to the dynamic symbols
    // are reported.
    if (symbols.sh_type != SHT_DYNSYM) continue; // relocations of a static link, not the loader's
    for (uint64_t entry = 0; entry < section.sh_size / sizeof(Elf64_Rela); ++entry) {
      const auto rela = read<Elf64_Rela>(section.sh_offset + entry * sizeof(Elf64_Rela));
      const uint64_t symbolIndex = ELF64_R_SYM(rela.r_info);
      std::string name;
      // Symbol index 0 means the relocation refers to no symbol, so the name stays empty.
      if (symbolIndex != 0) {
        const auto symbol = read<Elf64_Sym>(symbols.sh_offset + symbolIndex * sizeof(Elf64_Sym));
        name = stringAt(symbols.sh_link, symbol.st_name);
      }
      relocations.push_back({name, static_cast<uint32_t>(ELF64_R_TYPE(rela.r_info))});
    }
  }
  return relocations;
}

} // namespace txaudio::test
