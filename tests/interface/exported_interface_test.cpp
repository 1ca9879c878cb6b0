// The library's exported interface, read from the built libtxaudio.so: the
// exact set of names a host may bind to, what kind each is, how big each data
// symbol is, and that PortAudio stays a run-time load.  The expected list is
// written out here on purpose, apart from the linker's version script, so
// that an edit to one without the other fails.
#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "elf_image.h"
#include "txaudio.h"

namespace txaudio::test {
namespace {

#if defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
constexpr uint32_t kCopyRelocation = R_AARCH64_COPY;
#elif defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
constexpr uint32_t kCopyRelocation = R_X86_64_COPY;
#else
#error "txaudio is built for aarch64 and x86-64 only"
#endif

constexpr uint64_t kFunctionPointer = sizeof(void (*)(void));

struct Export {
  const char *name;
  bool isData;
  uint64_t size; // data symbols only
};

Export function(const char *name) { return {name, false, 0}; }
Export data(const char *name, uint64_t size) { return {name, true, size}; }

const Export kExports[] = {
    // Backend binding.
    function("LoadLibrary"),
    function("test"),
    function("FunSoPath"),
    data("TX_Pa_GetDeviceCount", kFunctionPointer),
    data("TX_Pa_GetDeviceInfo", kFunctionPointer),
    data("TX_Pa_GetHostApiInfo", kFunctionPointer),
    data("TX_Pa_GetVersion", kFunctionPointer),
    data("TX_Pa_GetVersionInfo", kFunctionPointer),
    data("TX_Pa_Initialize", kFunctionPointer),
    data("TX_Pa_IsFormatSupported", kFunctionPointer),
    data("TX_Pa_OpenStream", kFunctionPointer),
    data("TX_Pa_StartStream", kFunctionPointer),
    data("TX_Pa_Terminate", kFunctionPointer),
    // Sample rate.
    function("SetSampleRate"),
    function("GetCurrentSampleRate"),
    function("GetCurrentSampleRateInt"),
    data("sampleRate", sizeof(double)),
    // Set-up and tear-down.
    function("Prepare"),
    function("Finish"),
    function("Initialize"),
    function("IsTxcardInsert"),
    function("GetInputChannelCount"),
    function("GetOutputChannelCount"),
    data("maxInputChannels", sizeof(int32_t)),
    data("maxOutputChannels", sizeof(int32_t)),
    data("numDevices", sizeof(int32_t)),
    data("idTavrixCard", sizeof(int32_t)),
    data("deviceInfo", sizeof(const PaDeviceInfo *)),
    data("inputParameters", sizeof(PaStreamParameters)),
    data("outputParameters", sizeof(PaStreamParameters)),
    data("streamRecord", sizeof(PaStream *)),
    data("streamPlay", sizeof(PaStream *)),
    // Ports.
    function("SetCaptureBuffer"),
    function("SetPlayBuffer"),
    function("StartCapture"),
    function("StartPlayback"),
    function("StopCapture"),
    function("StopPlayback"),
    function("IsCaptureRunning"),
    function("IsPlaybackRunning"),
    function("IsPortCaptureRunning"),
    function("IsPortPlaybackRunning"),
    function("InnerIsCaptureRunning"),
    function("InnerIsPlaybackRunning"),
    data("inputPortTotal", sizeof(PortTotal)),
    data("outputPortTotal", sizeof(PortTotal)),
    data("isCaptureRunning", sizeof(bool)),
    data("isPlaybackRunning", sizeof(bool)),
    // Library-owned capture buffers.
    function("SetCaptureBufferInDll"),
    function("ReleaseCaptureBufferInDll"),
    data("pBufferInDll", sizeof(int32_t *) * 32),
    // Extensions: stream health and frame clocks.
    function("GetStreamHealth"),
    function("GetPortClock"),
    function("IsStreamStalled"),
    // Extensions: load errors.
    function("GetLastLoadError"),
};

// What a host can bind to: defined, global or weak, visible from outside.
bool isExported(const DynamicSymbol &symbol) {
  return symbol.defined && (symbol.binding == STB_GLOBAL || symbol.binding == STB_WEAK) &&
         (symbol.visibility == STV_DEFAULT || symbol.visibility == STV_PROTECTED);
}

class ExportedInterface : public ::testing::Test {
protected:
  static void SetUpTestSuite() { library = new ElfImage(TXAUDIO_LIBRARY_FILE); }
  static void TearDownTestSuite() {
    delete library;
    library = nullptr;
  }

  static std::map<std::string, DynamicSymbol> exportedSymbols() {
    std::map<std::string, DynamicSymbol> exported;
    for (const DynamicSymbol &symbol : library->dynamicSymbols())
      if (isExported(symbol)) exported.emplace(symbol.name, symbol);
    return exported;
  }

  static ElfImage *library;
};

ElfImage *ExportedInterface::library = nullptr;

TEST_F(ExportedInterface, IsBuiltForTheMachineTheTestsRunOn) {
  EXPECT_EQ(library->machine(), kMachine);
  EXPECT_EQ(library->fileType(), ET_DYN);
}

TEST_F(ExportedInterface, ExportsExactlyTheListedNames) {
  std::set<std::string> expected;
  for (const Export &entry : kExports)
    expected.insert(entry.name);
  ASSERT_EQ(expected.size(), std::size(kExports)) << "a name is listed twice";

  std::set<std::string> actual;
  for (const auto &[name, symbol] : exportedSymbols())
    actual.insert(name);

  std::set<std::string> missing, extra;
  std::ranges::set_difference(expected, actual, std::inserter(missing, missing.end()));
  std::ranges::set_difference(actual, expected, std::inserter(extra, extra.end()));
  EXPECT_TRUE(missing.empty()) << "not exported: " << ::testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "exported but not part of the interface: "
                             << ::testing::PrintToString(extra);
}

TEST_F(ExportedInterface, DefinesNoCxxMangledName) {
  for (const DynamicSymbol &symbol : library->dynamicSymbols())
    EXPECT_FALSE(symbol.defined && symbol.name.starts_with("_Z")) << symbol.name;
}

TEST_F(ExportedInterface, EachNameHasItsKindAndDataItsDeclaredSize) {
  const auto exported = exportedSymbols();
  for (const Export &entry : kExports) {
    SCOPED_TRACE(entry.name);
    const auto found = exported.find(entry.name);
    if (found == exported.end()) continue; // reported by ExportsExactlyTheListedNames
    const DynamicSymbol &symbol = found->second;
    if (entry.isData) {
      EXPECT_EQ(symbol.type, STT_OBJECT);
      EXPECT_EQ(symbol.size, entry.size);
    } else {
      EXPECT_EQ(symbol.type, STT_FUNC);
    }
  }
}

TEST_F(ExportedInterface, LeavesPortAudioToTheRunTimeLoad) {
  const auto needed = library->neededLibraries();
  ASSERT_FALSE(needed.empty()) << "no DT_NEEDED at all: the C library at least is expected";
  for (const std::string &name : needed)
    EXPECT_EQ(name.find("portaudio"), std::string::npos) << name;
}

// The copy-relocation host only proves something if its data reads really go
// through copies made by the loader: a position-independent build of it would
// read the library's own variables through the GOT and pass regardless.
TEST(CopyRelocationHost, ReadsTheExportedDataThroughCopyRelocations) {
  const ElfImage host(TXAUDIO_COPY_RELOCATION_HOST_FILE);
  EXPECT_EQ(host.fileType(), ET_EXEC) << "the host must be linked as a non-PIE executable";

  std::set<std::string> copied;
  for (const DynamicRelocation &relocation : host.dynamicRelocations())
    if (relocation.type == kCopyRelocation) copied.insert(relocation.symbol);
  for (const char *name :
       {"sampleRate", "inputPortTotal", "isCaptureRunning", "pBufferInDll", "maxInputChannels"})
    EXPECT_TRUE(copied.contains(name)) << name << " is not copy-relocated into the host";
}

} // namespace
} // namespace txaudio::test
