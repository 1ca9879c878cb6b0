/*
 * Explains why a library file could not be opened. openFailureRemark first checks the path without
 * following links. A link that cannot be followed gets linkRemark's target text. Any other
 * existing path goes to elfRemark, which reads the ELF header and reports a 32-bit class or
 * another machine.
 */
#include "open_failure.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace txaudio {
namespace {

#if defined(__aarch64__)
// The value elfRemark compares each file's e_machine against.
constexpr uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr uint16_t kOwnMachine = EM_X86_64;
#else
#error "txaudio is built for aarch64 and x86-64 only"
#endif

std::string machineName(uint16_t machine) {
  switch (machine) {
  case EM_X86_64:
    return "x86-64";
  case EM_AARCH64:
    return "aarch64";
  case EM_386:
    return "i386";
  case EM_ARM:
    return "32-bit arm";
  case EM_RISCV:
    return "risc-v";
  default:
    return "machine " + std::to_string(machine);
  }
}

std::string linkRemark(const std::string &path) {
  std::vector<char> target(4097);
  // readlink adds no terminating zero, so only `length` bytes are used.
  const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
  if (length < 0) return "";
  return " (a symbolic link to " + std::string(target.data(), static_cast<size_t>(length)) +
         ", which does not exist)";
}

// The ELF header's class and machine; "" for anything else.
std::string elfRemark(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  unsigned char header[sizeof(Elf64_Ehdr)];
  const ssize_t got = read(fd, header, sizeof header);
  close(fd);
  // EI_NIDENT + 4 bytes cover e_type and e_machine, which sit at the same offsets in 32- and
  // 64-bit headers.
  if (got < static_cast<ssize_t>(EI_NIDENT + 4) || std::memcmp(header, ELFMAG, SELFMAG) != 0)
    return "";
  if (header[EI_CLASS] != ELFCLASS64) return " (a 32-bit ELF file; this library is 64-bit)";
  uint16_t machine = 0;
  std::memcpy(&machine, header + EI_NIDENT + 2, sizeof machine); // e_machine, host order
  // e_machine was copied in host order, which is little-endian on both built machines, so
  // big-endian files are not judged.
  if (header[EI_DATA] != ELFDATA2LSB || machine == kOwnMachine) return "";
  return " (built for " + machineName(machine) + ", this library for " + machineName(kOwnMachine) +
         ")";
}

} // namespace

std::string openFailureRemark(const std::string &path) {
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0) return "";
  struct stat target {};
  // stat fails where lstat succeeded when the link's target cannot be reached.
  if (S_ISLNK(entry.st_mode) && stat(path.c_str(), &target) != 0) return linkRemark(path);
  return elfRemark(path);
}

} // namespace txaudio
