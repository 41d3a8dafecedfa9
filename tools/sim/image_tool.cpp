// f28sim-image: small helper for making test and demo images.
//   f28sim-image encipher IN OUT   RC4 with the library's image key (also deciphers)
//   f28sim-image words IN OUT      byte-addressed Intel HEX or S-records (as srec_cat writes
//                                  them) to the loader's word-addressed form, the same
//                                  conversion as 'f28upgrade image encode --addressing byte'
//   f28sim-image check IMAGE       decipher and list the image's records (no data shown)
#include <cstdio>
#include <fstream>
#include <string>

#include "file_io.h"
#include "firmware_text.h"
#include "f28tool.h"
#include "model/image.h"
#include "sim_cli.h"

namespace {

// A failed open needs no test of its own: the stream stays failed through the write, and the
// result is false.
bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "f28sim-image: %s\n", text.c_str());
  return 1;
}

}  // namespace

// The three subcommands share one read of the input. The first two write their output and return,
// and whatever falls through is check, because exactly one subcommand is required.
int main(int argc, char** argv) {
  CLI::App app{"f28sim-image: make images for the simulator and the library"};
  app.require_subcommand(1);
  std::string in, out;

  auto* enc = app.add_subcommand("encipher", "RC4 with the library's image key (the same call deciphers)");
  enc->add_option("IN", in, "input file")->required();
  enc->add_option("OUT", out, "output file")->required();

  auto* words = app.add_subcommand(
      "words", "Byte-addressed Intel HEX or S-records (byte address = 2 x word address, high byte first) to "
               "the loader's word-addressed form: 32-byte records, the password words in a record of their "
               "own, CR LF");
  words->add_option("IN", in, "input Intel HEX or S-records")->required();
  words->add_option("OUT", out, "output Intel HEX")->required();

  auto* check = app.add_subcommand("check", "Decipher an image and count its records");
  check->add_option("IMAGE", in, "enciphered image")->required();
  bool plain = false;
  check->add_flag("--plain", plain, "the image is not enciphered");

  int status = 0;
  if (!parseCommandLine(app, argc, argv, status)) return status;

  std::string data, reason;
  if (!tools::readFile(in, data, reason)) return fail("cannot read " + in);

  if (*enc) {
    // RC4 only combines the bytes with a key stream, so data is changed in place and keeps its
    // length. For an empty file &data[0] is still a valid pointer, to the string's terminator.
    f28tool::imageCrypt(reinterpret_cast<std::uint8_t*>(&data[0]), static_cast<int>(data.size()));
    return writeFile(out, data) ? 0 : fail("cannot write " + out);
  }
  if (*words) {
    fwtext::Records records = fwtext::readRecords(data);
    if (!records.ok()) return fail(in + ": " + records.error);
    // Byte addresses are halved and byte pairs joined high byte first: 12 34 at byte address
    // 0x7EC000 becomes the word 0x1234 at 0x3F6000.
    fwtext::Words converted = fwtext::toWords(records, fwtext::Addressing::Byte, false);
    // The records can hold the password words, so they are wiped before the error test, which
    // covers the failing path too.
    fwtext::wipeRecords(records);
    if (!converted.ok()) return fail(in + ": " + converted.error);
    const std::string text = fwtext::writeLoaderHex(converted.words);
    // The text is complete by now, so the words are no longer needed whether or not the write
    // succeeds.
    fwtext::wipeWords(converted.words);
    return writeFile(out, text) ? 0 : fail("cannot write " + out);
  }
  if (!plain) f28tool::imageCrypt(reinterpret_cast<std::uint8_t*>(&data[0]), static_cast<int>(data.size()));
  const sim::Image hex = sim::readImage(data);
  for (const std::string& n : hex.notes) std::printf("note: %s\n", n.c_str());
  if (!hex.ok()) std::printf("problem: %s\n", hex.problem.c_str());
  // The totals are printed for a malformed image as well. Notes leave the exit status at 0; a
  // problem makes it 1.
  long bytes = 0;
  for (const fwtext::DataRecord& r : hex.data()) bytes += static_cast<long>(r.data.size());
  std::printf("%s: %d lines, %zu data records, %ld data bytes%s\n", in.c_str(), hex.lines, hex.data().size(), bytes,
              hex.ok() ? "" : " (not well formed)");
  return hex.ok() ? 0 : 1;
}
