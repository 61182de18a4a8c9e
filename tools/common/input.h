// What the tools read from the user and write for them: files (bounded
// reads, atomic writes), numbers, GUIDs and hex bytes, and hex text. Every
// problem is one InputError whose message names the file (or "command
// line"), the place and the problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/base/text.h"
#include "foundation/efi_types.h"

namespace tools {

// Bad input; what() is the whole one-line message.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws "FILE: PLACE: PROBLEM" (the place left out when empty).
[[noreturn]] void Fail(const std::string& file, const std::string& place,
                       const std::string& problem);

// The largest input a tool reads: twice the largest flash image (32 MiB). A
// bound keeps a huge file from a buffer whose 32-bit size was cut short.
constexpr size_t kMaxInput = 64u << 20;

// The whole file; refused when it is a directory, cannot be read, or is
// larger than kMaxInput.
std::vector<uint8_t> ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Refuses, before any work, an output with no folder to go to or that is a
// folder.
void CheckWritable(const std::string& path);
// Writes the whole file through a temporary file beside it, renamed over it
// at the end: a failure leaves the old file (or none), never half a file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// "31" or "0x1F"; nullopt for anything else (signs, spaces, overflow).
std::optional<uint64_t> ParseNumber(const std::string& text);
// The registry form of a GUID, with or without braces.
std::optional<EFI_GUID> ParseGuid(const std::string& text);
// Hex bytes, spaces allowed between them: "FA F9 FB" or "faf9fb".
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text);
// The same, for the command line: refused naming the option and the text.
uint64_t NumberArgument(const std::string& text, const std::string& what);
EFI_GUID GuidArgument(const std::string& text, const std::string& what);

// "0x1A2B" (formats::Hex); "0x1A" (at least 2 digits); "0x0000001A" (at
// least 8 digits); "FA F9 FB".
using formats::Hex;
std::string Hex8(uint32_t v);
std::string Hex32(uint32_t v);
std::string Hex64(uint64_t v);
std::string HexBytes(const uint8_t* bytes, size_t size, const char* separator = " ");

} // namespace tools
