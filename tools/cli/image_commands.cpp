/*
 * Reads an image or hex file, summarises what it holds and, for the two conversions, writes it out
 * in the other form. Each command applies the key first, because reading or converting an image
 * depends on it, and then puts the summary in the report before judging it, so that a refused file
 * is still described. Every path ends in the report's fail() or succeed(), whose result is the
 * exit status.
 */
#include "image_commands.h"

#include <cstdio>
#include <string>

#include "command_support.h"
#include "console.h"
#include "files.h"
#include "toolkit/f28tool.h"
#include "image_tools.h"
#include "platform.h"
#include "report.h"

namespace cli {

int runImageInfo(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o) {
  Report report(g, relay, "image info");
  report.outputMatters();
  Explanation failure;
  if (!applyKey(g, failure)) return report.fail(failure);
  ImageSummary summary;
  std::string content, reason;
  if (!loadImage(o.input, content, summary, reason)) {
    return report.fail(toolFailure(kExitImage, "image", "the image cannot be read: " + reason));
  }
  report.json().add("image", o.input);
  std::string sha;
  // If the hash cannot be made, its field is left out and the command goes on.
  if (sha256Hex(content, sha)) report.json().add("image_sha256", sha);
  report.json().addRaw("summary", describeJson(summary));
  // With --json, standard output must hold the report alone.
  if (!g.json) emit(Stream::Out, describe(summary, o.input));
  if (!summary.usable()) return report.fail(imageRefusal(summary, o.input));
  return report.succeed("the image is usable");
}

int runImageDecode(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o) {
  Report report(g, relay, "image decode");
  Explanation failure;
  if (!applyKey(g, failure)) return report.fail(failure);
  FileRead read;
  std::string reason;
  if (!readRegularFile(o.input, f28tool::kImageBufferSize, read, reason)) {
    return report.fail(toolFailure(kExitImage, "image", "the image cannot be read: " + reason));
  }
  // Of a longer file (written with --force only) the part the library would read.
  std::string plain = applyImageKey(std::string_view(read.content).substr(0, f28tool::kImageBufferSize));
  // The plaintext holds the password record: this user's alone, and wiped after use.
  WipeOnExit wipePlain(plain);
  // The size given is the whole file's, not that of the part deciphered: for a file one byte over
  // the buffer, plain stops at kImageBufferSize while fileBytes is one more, so the summary can
  // tell the two apart.
  ImageSummary summary = summarizeText(imageTextOf(plain), static_cast<std::size_t>(read.fileBytes));
  report.json().addRaw("summary", describeJson(summary));
  if (!summary.usable() && !o.force) return report.fail(imageRefusal(summary, o.input));
  const bool written = writeOutputFile(o.output, plain, true, reason);
  const std::size_t bytes = plain.size();
  if (!written) return report.fail(toolFailure(kExitFile, "file", reason));
  report.json().add("output", o.output).add("bytes", static_cast<long long>(bytes));
  return report.succeed("decoded",
                        "image decode: " + std::to_string(bytes) + " bytes of Intel HEX written to " + o.output);
}

int runImageEncode(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o) {
  Report report(g, relay, "image encode");
  Explanation failure;
  if (!applyKey(g, failure)) return report.fail(failure);
  FileRead read;
  std::string reason, text;
  if (!readRegularFile(o.input, f28tool::kImageBufferSize, read, reason)) {
    return report.fail(toolFailure(kExitFile, "file", "the hex file cannot be read: " + reason));
  }
  // Refused even with force, unlike in decode: the text read stops one byte past the limit, and an
  // image made from it would lack the records after that.
  if (read.longer()) {
    return report.fail(toolFailure(kExitImage, "image",
                                   "the hex file has " + std::to_string(read.fileBytes) + " bytes: an image holds at most " +
                                       std::to_string(f28tool::kImageBufferSize)));
  }
  std::string& content = read.content;
  // Both guards stand before the conversion, so a failed conversion, a refusal or a failed write
  // wipes the two texts as well.
  WipeOnExit wipeContent(content);  // plain Intel HEX: the password record
  WipeOnExit wipeText(text);
  if (!normaliseHexText(content, text, reason)) {
    return report.fail(toolFailure(kExitImage, "image", "the hex text cannot be an image: " + reason));
  }
  // The normalised text is judged, not the input file, because it is what goes into the image and
  // its length may differ from the file's.
  ImageSummary summary = summarizeText(text, text.size());
  report.json().addRaw("summary", describeJson(summary));
  if (!summary.usable() && !o.force) return report.fail(imageRefusal(summary, o.input));
  // The same call deciphers in decode: applied to the text it gives the image, applied to the
  // image it gives the text back, provided the key is the same.
  std::string image = applyImageKey(text);
  // Not marked secret, unlike decode's plaintext: what is written here has been through the image
  // key.
  if (!writeOutputFile(o.output, image, false, reason)) return report.fail(toolFailure(kExitFile, "file", reason));
  report.json().add("output", o.output).add("bytes", static_cast<long long>(image.size()));
  return report.succeed("encoded",
                        "image encode: " + std::to_string(image.size()) + " bytes of image written to " + o.output);
}

}  // namespace cli
