/*
 * Runs the release tool's command line by looking up args[0] in a fixed table of Command records
 * (publish, verify, keygen, serve, chunks), parsing the remaining words against that command's
 * options, and then printing its help or calling its run function. Each run function checks its
 * positional words and options, turns them into options for the publish, verify, signing, serve or
 * chunking code, and prints a summary to io.out, with errors going to io.err. Every path ends in
 * one of three exit codes. Each Command record is a function-local static built on its first call,
 * and a run function fetches its own record to word its usage messages.
 */
#include "release/commands.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/signature.hpp"
#include "base/text.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"
#include "release/options.hpp"
#include "release/publish.hpp"
#include "release/serve.hpp"
#include "release/signing.hpp"
#include "release/verify.hpp"

namespace mk::release {

namespace fs = std::filesystem;

namespace {

// runCommand and every run function return only these three codes, matching the ones the header
// lists.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// One subcommand: the texts its help and usage messages are built from, the options parseArgs
// accepts for it, and the function runCommand calls once parsing succeeds.
struct Command {
  const char* name;
  const char* synopsis;  // after "morvane-release <name> "
  const char* brief;     // for the command list
  const char* summary;
  const char* details;
  std::vector<OptionDef> options;
  // Gets the parsed words and the console, and returns the exit code runCommand passes on.
  int (*run)(const ParsedArgs&, Console&);
};

// The full --help page: the usage line, then summary and details, then the option list that
// optionsHelp builds from the same definitions parseArgs uses.
std::string helpText(const Command& c) {
  return fmt::format("usage: {} {} {}\n\n{}\n{}\noptions:\n{}", kProgram, c.name, c.synopsis,
                     c.summary, c.details, optionsHelp(c.options));
}

// For mistakes in the command line: the message, the short synopsis and a pointer to --help go to
// err, and kUsage comes back so callers can return the call directly.
int usageError(Console& io, const Command& c, std::string_view message) {
  io.err << fmt::format("{} {}: {}\nusage: {} {} {}\nRun \"{} {} --help\" for details.\n", kProgram,
                        c.name, message, kProgram, c.name, c.synopsis, kProgram, c.name);
  return kUsage;
}

// For failures once the words are valid (files, keys, the server), only the error's text is
// printed, and the exit code is 1 rather than 2.
int failure(Console& io, const Command& c, const Error& err) {
  io.err << fmt::format("{} {}: {}\n", kProgram, c.name, err.text());
  return kFailed;
}

// Declared ahead because runPublish, defined first, needs the record for its messages.
const Command& publishCommand();

// A public key given as its hexadecimal text or as the path of its .pub file.
Result<std::string> publicKeyText(const std::string& given) {
  // Text that already parses as a key is taken as is, without touching the file system; anything
  // else is read as a path.
  if (parsePublicKey(given)) return given;
  auto text = readFile(pathFromUtf8(given), 4096);
  // The read error is wrapped with "--key" so the message names the option it came from.
  if (!text) return fail(text.error().wrap("--key"));
  // Trimmed so the newline at the end of a .pub file does not spoil the parse.
  std::string key(trimSpace(*text));
  if (!parsePublicKey(key)) {
    // The message quotes what the user gave, not the file's contents.
    return fail(Error::make(fmt::format("--key {}: {}", quote(given), kSigningKeyInvalid)));
  }
  return key;
}

int runPublish(const ParsedArgs& a, Console& io) {
  const Command& c = publishCommand();
  // publish takes only options, so any positional word is a usage error.
  if (!a.positional.empty()) {
    return usageError(io, c, fmt::format("unexpected argument {}", quote(a.positional[0])));
  }
  // Checked in this order, so only the first missing option is reported; with both --game and
  // --out missing, only --game is named.
  for (const char* required : {"game", "out", "version", "exe"}) {
    if (!a.has(required)) return usageError(io, c, fmt::format("--{} is required", required));
  }
  PublishOptions o;
  o.game = pathFromUtf8(a.get("game"));
  o.out = pathFromUtf8(a.get("out"));
  o.version = a.get("version");
  o.exe = a.get("exe");
  o.args = a.all("arg");
  o.date = a.get("date");
  // Presence alone passes the check above, so an empty value is refused here.
  if (o.version.empty()) return usageError(io, c, "--version must not be empty");
  // The executable path must pass manifest::safePath before anything is published.
  if (!manifest::safePath(o.exe)) {
    return usageError(io, c,
                      fmt::format("--exe {} must be a path inside the game folder, "
                                  "relative, with \"/\" between folders",
                                  quote(o.exe)));
  }
  if (a.has("chunk-threshold")) {
    auto size = parseSize(a.get("chunk-threshold"));
    // The size must parse and be positive, so "0" is refused as well as text that is not a size.
    if (!size || *size <= 0) {
      return usageError(io, c,
                        fmt::format("--chunk-threshold {} is not a size such as 16MiB",
                                    quote(a.get("chunk-threshold"))));
    }
    o.chunkThreshold = *size;
  }
  if (a.has("launcher")) o.launcher = pathFromUtf8(a.get("launcher"));
  if (a.has("sign")) o.signingKey = pathFromUtf8(a.get("sign"));
  // --compress opts in and --no-deltas opts out, so deltas are written unless they are turned off.
  o.compress = a.has("compress");
  o.deltas = !a.has("no-deltas");
  if (a.has("notes")) {
    auto notes = readNotes(pathFromUtf8(a.get("notes")));
    // Notes are read before publishing starts, so a bad notes file fails with nothing written.
    if (!notes) return failure(io, c, notes.error());
    o.notes = std::move(*notes);
  }
  // Progress is given the error stream only when it is a terminal; with redirected output it gets
  // none.
  Progress progress(io.errIsTerminal ? &io.err : nullptr, io.clock);
  auto sum = publish(o, &progress);
  if (!sum) return failure(io, c, sum.error());
  // Warnings are printed but leave the exit code at 0.
  for (const std::string& w : sum->warnings) io.err << "warning: " << w << "\n";
  io.out << fmt::format("published {} into {}: {} files, {}", quote(o.version), pathText(o.out),
                        sum->files, human(sum->bytes));
  // The chunk remark is added only when some file was cut.
  if (sum->chunkedFiles > 0) {
    io.out << fmt::format(" ({} cut into {} chunks)", sum->chunkedFiles, sum->chunks);
  }
  io.out << fmt::format("\nnew on the server: {} objects, {}\n", sum->newObjects,
                        human(sum->newBytes));
  io.out << fmt::format("reused from earlier releases: {} objects, {}\n", sum->reusedObjects,
                        human(sum->reusedBytes));
  // A sequence of 0 means the release was not signed, and then no line is printed.
  if (sum->sequence > 0) io.out << fmt::format("signed as release {}\n", sum->sequence);
  // The delta line appears when new deltas were written or earlier ones were kept, and the kept
  // count is added only in the second case.
  if (sum->deltas > 0 || sum->carriedDeltas > 0) {
    io.out << fmt::format("deltas written: {}, {} for chunks of {}", sum->deltas,
                          human(sum->deltaBytes), human(sum->deltaChunkBytes));
    if (sum->carriedDeltas > 0) {
      io.out << fmt::format(" (and {} of earlier releases kept)", sum->carriedDeltas);
    }
    io.out << "\n";
  }
  // The gzip figures exist only with --compress.
  if (o.compress) {
    io.out << fmt::format("gzip copies written: {} objects, {} for {}\n", sum->compressedObjects,
                          human(sum->compressedBytes), human(sum->compressedPlainBytes));
    io.out << fmt::format("manifest.json.gz: {} for {}\n", human(sum->compressedManifestBytes),
                          human(sum->manifestBytes));
  }
  return kOk;
}

const Command& publishCommand() {
  // In each option definition, the third field is set only for "arg", the one option runPublish
  // reads with all(), so the others give a single value.
  static const Command kC{
      "publish",
      "--game DIR --out DIR --version TEXT --exe PATH [options]",
      "write the next release of a download folder from a game folder",
      "Writes the next release of a download folder from a built game folder.",
      "Every file of the game folder is listed in manifest.json; files at or above the chunk\n"
      "threshold are cut into content-defined chunks, smaller ones are stored whole. Each object\n"
      "is written once under objects/<sha256>; objects already there are reused. The previous\n"
      "release's version, date and notes move into \"history\". With --sign, manifest.sig is\n"
      "written with the next release sequence; manifest.sig and manifest.json come last.\n"
      "When the download folder holds a previous release, each new chunk of a cut file also\n"
      "gets a delta against the chunk it replaces (objects/<sha256>.from-<old sha256>, zstd),\n"
      "kept when it is at most half the chunk; launchers holding the old chunk fetch that.\n",
      {
          {"game", "DIR", false, "the built game folder"},
          {"out", "DIR", false, "the download folder (created if missing)"},
          {"version", "TEXT", false, "the release's version, as players see it"},
          {"exe", "PATH", false, "the game's executable inside the game folder, e.g. bin/game.exe"},
          {"arg", "ARG", true, "an argument for the game"},
          {"notes", "FILE", false, "release notes, one note a line (UTF-8)"},
          {"date", "TEXT", false, "the release date, shown beside the version"},
          {"launcher", "FILE", false, "the launcher executable of this release"},
          {"chunk-threshold", "SIZE", false, "cut files of this size or more (default 16MiB)"},
          {"sign", "KEY", false, "sign the release with this private key (from keygen)"},
          {"compress", "", false,
           "also write manifest.json.gz, and objects/<sha256>.gz for objects gzip makes a tenth "
           "smaller or more"},
          {"no-deltas", "", false, "write no deltas against the previous release's chunks"},
      },
      runPublish};
  return kC;
}

// Declared ahead because the record below names it.
int runVerify(const ParsedArgs& a, Console& io);
const Command& verifyCommand() {
  static const Command kC{
      "verify",
      "DIR [--key PUBLIC]",
      "check that a download folder holds everything its manifest names",
      "Checks a download folder.",
      "manifest.json must parse and pass the launcher's checks; every object it\n"
      "names must exist, have its size and hash to its name, and each cut file's\n"
      "chunks must join to the file's digest; a gzip copy (objects/<sha256>.gz) must\n"
      "unpack to exactly its object, and every delta applied to its base must give\n"
      "exactly its chunk. With --key, manifest.sig must be that key's\n"
      "signature over manifest.json. Each fault is printed on a line\n"
      "of its own; the exit code is 0 only when there is none.\n",
      {{"key", "PUBLIC", false, "the publisher's public key: its .pub file or its hex text"}},
      runVerify};
  return kC;
}

int runVerify(const ParsedArgs& a, Console& io) {
  const Command& c = verifyCommand();
  if (a.positional.size() != 1) return usageError(io, c, "give exactly one download folder");
  std::optional<std::string> key;
  if (a.has("key")) {
    auto text = publicKeyText(a.get("key"));
    // A bad --key is reported as a usage error, exit 2, before the folder is looked at.
    if (!text) return usageError(io, c, text.error().text());
    key = std::move(*text);
  }
  VerifyReport r = verifyFolder(pathFromUtf8(a.positional[0]), key);
  // Faults go to out, one per line, while their count goes to err; with three faults err reads
  // "morvane-release verify: 3 faults" and the exit code is 1.
  for (const std::string& f : r.faults) io.out << f << "\n";
  if (!r.faults.empty()) {
    io.err << fmt::format("{} verify: {} {}\n", kProgram, r.faults.size(),
                          r.faults.size() == 1 ? "fault" : "faults");
    return kFailed;
  }
  io.out << fmt::format("ok: {} objects, {}", r.objects, human(r.bytes));
  // The signed, gzip and delta parts are added only when their counts are positive.
  if (r.sequence > 0) io.out << fmt::format(", signed release {}", r.sequence);
  if (r.compressed > 0) io.out << fmt::format(" (and {} gzip copies)", r.compressed);
  if (r.deltas > 0) io.out << fmt::format(" (and {} deltas)", r.deltas);
  io.out << "\n";
  return kOk;
}

int runKeygen(const ParsedArgs& a, Console& io);
const Command& keygenCommand() {
  static const Command kC{
      "keygen",
      "FILE",
      "make the publisher's signing key pair",
      "Makes a new P-256 key pair for signing releases.",
      "The private key goes to FILE (PEM, readable by its owner only), the public key to\n"
      "FILE.pub as the hexadecimal text a launcher is built with (MK_PUBLISHER_KEY). An\n"
      "existing key is never replaced: launchers in the field accept only their own key.\n",
      {},
      runKeygen};
  return kC;
}

int runKeygen(const ParsedArgs& a, Console& io) {
  const Command& c = keygenCommand();
  if (a.positional.size() != 1) return usageError(io, c, "give exactly one key file");
  fs::path path = pathFromUtf8(a.positional[0]);
  // Returns the public key text, which is printed after the two file names.
  auto publicKey = generateSigningKey(path);
  if (!publicKey) return failure(io, c, publicKey.error());
  // The path appears twice: once for the private key and once with ".pub" added for the public
  // one.
  io.out << fmt::format("private key: {} (keep it secret and backed up)\npublic key: {}.pub\n{}\n",
                        pathText(path), pathText(path), *publicKey);
  return kOk;
}

int runServe(const ParsedArgs& a, Console& io);
const Command& serveCommand() {
  static const Command kC{
      "serve",
      "DIR [--port N] [--password TEXT]",
      "serve a download folder on 127.0.0.1 for local testing",
      "Serves a download folder on 127.0.0.1 for trying releases locally (not for production).",
      "Range requests are honoured. With a password every request needs basic authentication\n"
      "as user \"tester\"; the password may instead come from the environment variable\n"
      "MORVANE_RELEASE_PASSWORD, which other users of the machine cannot read. One line per\n"
      "request goes to standard error. Ctrl-C stops it.\n",
      {
          {"port", "N", false, "the port (default 0: any free port, printed)"},
          {"password", "TEXT", false, "require basic authentication with this password"},
      },
      runServe};
  return kC;
}

int runServe(const ParsedArgs& a, Console& io) {
  const Command& c = serveCommand();
  if (a.positional.size() != 1) return usageError(io, c, "give exactly one download folder");
  ServeOptions o;
  o.dir = pathFromUtf8(a.positional[0]);
  if (a.has("port")) {
    auto port = parseSize(a.get("port"));
    // parseSize alone would also take text that is not plain digits, so the digit check keeps the
    // port to digits only; 0 passes and means any free port.
    if (!port || *port > 65535 ||
        a.get("port").find_first_not_of("0123456789") != std::string::npos) {
      return usageError(io, c, fmt::format("--port {} is not a port number", quote(a.get("port"))));
    }
    o.port = static_cast<int>(*port);
  }
  // A password on the command line wins, and the environment is read only when none was given and
  // io.env is set.
  o.password = a.get("password");
  if (o.password.empty() && io.env) o.password = io.env(kPasswordEnv).value_or("");
  // Captures io by reference, which holds because the server runs and ends inside this call; each
  // line is flushed as it is written.
  o.log = [&io](const std::string& line) { io.err << line + "\n" << std::flush; };
  auto server = openServer(o);
  if (!server) return failure(io, c, server.error());
  // Prints the port the server reports, which is the one to use when 0 was asked for, and flushes
  // so the address shows before run() blocks.
  io.out << fmt::format("serving {} at http://127.0.0.1:{}{}\n", pathText(o.dir), (*server)->port(),
                        o.password.empty() ? "" : " (basic authentication, user \"tester\")")
         << std::flush;
  // run() blocks while serving, and an error it returns becomes exit code 1.
  if (Error err = (*server)->run()) return failure(io, c, err);
  return kOk;
}

int runChunks(const ParsedArgs& a, Console& io);
const Command& chunksCommand() {
  static const Command kC{"chunks",
                          "FILE",
                          "print the chunk list of a file",
                          "Prints the chunk list of a file: size and SHA-256 per line.",
                          "The cut points are the launcher's own, as publish makes them.\n",
                          {},
                          runChunks};
  return kC;
}

int runChunks(const ParsedArgs& a, Console& io) {
  const Command& c = chunksCommand();
  if (a.positional.size() != 1) return usageError(io, c, "give exactly one file");
  auto chunks = manifest::chunkFile(pathFromUtf8(a.positional[0]));
  if (!chunks) return failure(io, c, chunks.error());
  std::string text;
  // The whole list is built first and written in one go, one "size sha256" line per chunk.
  for (const manifest::Chunk& ch : *chunks) text += fmt::format("{} {}\n", ch.size, ch.sha256);
  io.out << text;
  return kOk;
}

const std::vector<const Command*>& commands() {
  // This order is both the order of toolHelp's list and the order runCommand searches.
  static const std::vector<const Command*> kAll{
      &publishCommand(), &verifyCommand(), &keygenCommand(), &serveCommand(), &chunksCommand()};
  return kAll;
}

std::string toolHelp() {
  std::string out = fmt::format(
      "usage: {} <command> [options]\n\n"
      "Turns a game build into a download folder for the Morvane: Kelbrin launcher.\n\n"
      "commands:\n",
      kProgram);
  for (const Command* c : commands()) {
    // Names are padded to 8 columns so the briefs line up.
    out += fmt::format("  {:<8}  {}\n", c->name, c->brief);
  }
  out += fmt::format("\nRun \"{} <command> --help\" for a command's options.\n", kProgram);
  return out;
}

}  // namespace

int runCommand(std::span<const std::string> args, Console& io) {
  // With no words at all, the help goes to err as a usage error; asked for explicitly, it goes to
  // out with exit code 0.
  if (args.empty()) {
    io.err << toolHelp();
    return kUsage;
  }
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    io.out << toolHelp();
    return kOk;
  }
  for (const Command* c : commands()) {
    // Only an exact name matches, with no prefixes or case folding.
    if (args[0] != c->name) continue;
    auto parsed = parseArgs(args.subspan(1), c->options);
    if (!parsed) return usageError(io, *c, parsed.error().text());
    // --help wins once parsing succeeds, so it works without the options the run functions
    // require.
    if (parsed->help) {
      io.out << helpText(*c);
      return kOk;
    }
    return c->run(*parsed, io);
  }
  // An unknown command prints the error followed by the full command list.
  io.err << fmt::format("{}: unknown command {}\n\n{}", kProgram, quote(args[0]), toolHelp());
  return kUsage;
}

}  // namespace mk::release
