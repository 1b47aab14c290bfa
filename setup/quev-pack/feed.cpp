// quev-pack feed: writes, signs, shows and checks the release feeds of a release
// folder (docs/feed.md).
//
// A change (add, rollout, pause, resume, pull, minimum, signers, refresh) holds
// the folder for its run, reads the channel's feed and checks its signature
// with the signing key (or --previous-key), changes it, and writes the next
// feed with a higher sequence number and a fresh expiry, signed. The order on
// the disk is what keeps every moment readable: an installer is copied beside
// its name, flushed and renamed into place before any feed names it; then the
// new feed and its signature are written beside their names and flushed, the
// signature renamed over CHANNEL.json.sig and the feed over CHANNEL.json, last.
// A run stopped anywhere before that leaves the old feed and signature as they
// were (and partial files that the next run removes). Stopped between the two
// renames it leaves the new signature beside the old feed: a reader refuses
// that pair (the signature covers the exact bytes, so neither half of two
// feeds goes with the other), and the next change finds the new feed beside
// it, checks it against that signature and renames it into place first.
// Nothing is ever written through a link, and an output that is one of the
// inputs (the installer, the key) is refused.
#include "feed.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "feed_crypto.h"
#include "feed_edit.h"
#include "feed_folder.h"
#include "feed_keys.h"
#include "options.h"
#include "payload/format.h"
#include "payload/sha256.h"
#include "quev_feed.h"

namespace quev::pack {

namespace {

namespace feed = quev::client::feed;
using feedfolder::Folder;
using feedfolder::Input;
using feedfolder::Kind;
using feedfolder::Output;

// The text starts with a newline. feedCommand prints it from the second character for feed --help,
// while feedUsage hands out the whole text, blank line first.
constexpr const char* kFeedUsage =
    "\n"
    "Release feeds: a release folder holds the installers and, for each channel,\n"
    "CHANNEL.json, the feed that lists them, with its signature CHANNEL.json.sig.\n"
    "usage: quev-pack feed keygen KEY.pem\n"
    "       quev-pack feed add FOLDER INSTALLER --channel C --key KEY.pem [--rollout STAGES]\n"
    "                          [--mirrors URL,...]\n"
    "       quev-pack feed rollout FOLDER VERSION --channel C --key KEY.pem --rollout STAGES\n"
    "       quev-pack feed pause FOLDER --channel C --key KEY.pem\n"
    "       quev-pack feed resume FOLDER --channel C --key KEY.pem\n"
    "       quev-pack feed pull FOLDER VERSION --channel C --key KEY.pem\n"
    "       quev-pack feed minimum FOLDER VERSION|none --channel C --key KEY.pem\n"
    "       quev-pack feed signers FOLDER SHA256[,SHA256...]|none --channel C --key KEY.pem\n"
    "       quev-pack feed refresh FOLDER --channel C --key KEY.pem\n"
    "       quev-pack feed list FOLDER [--channel C]\n"
    "       quev-pack feed verify FOLDER --public-key KEY.pub.pem [--channel C]\n"
    "\n"
    "keygen   makes a P-256 key pair: KEY.pem, the private key (a file only you can\n"
    "         read: keep it out of the release folder), KEY.pub.pem, the public key,\n"
    "         and KEY.pub.hex, the pin a client is built with (128 hex digits, also\n"
    "         printed). Existing files are never written over.\n"
    "add      copies INSTALLER into FOLDER as quev-setup-VERSION.exe, VERSION being the\n"
    "         stamp in its payload header (which must be a version: dotted decimal\n"
    "         numbers, such as 1.2.3), and adds it to the channel's feed (a new feed\n"
    "         when the channel has none).\n"
    "         --rollout: who is offered it from when. \"1%,5%@+1d,25%@+3d,100%@+7d\"\n"
    "         offers it to 1% of the installs now, 5% a day later, 25% after three\n"
    "         days and to all after a week; a stage may start at a time\n"
    "         (\"25%@2026-12-21T02:00:00Z\"), after +Nd, +Nh or +Nm. \"100%\" (the\n"
    "         default) is everyone at once, \"0%\" no one yet.\n"
    "         --mirrors: further places of the file, base URLs the name is added to.\n"
    "rollout  gives a release another rollout (from now).\n"
    "pause    no release of the channel is offered until resume.\n"
    "pull     the release is never offered again; installs that run it and allow a\n"
    "         downgrade go back to the newest release that is not pulled.\n"
    "minimum  installs below VERSION are offered the newest release whatever its\n"
    "         rollout (none: no minimum).\n"
    "signers  the SHA-256 thumbprints of the certificates that sign the installers.\n"
    "refresh  signs the feed again as it is, with a new expiry.\n"
    "         Every change writes the next feed, signed with KEY: a higher sequence\n"
    "         number, valid for --valid-days N days (default 30; refresh it before\n"
    "         then). The feed in FOLDER must verify with KEY, or with --previous-key\n"
    "         PUB when the key is being changed. Installers go into place first, then\n"
    "         CHANNEL.json.sig, then CHANNEL.json: upload them in that order.\n"
    "list     what each feed of FOLDER says (its signature is not checked).\n"
    "verify   checks each feed's signature with the public key (KEY.pub.pem or the\n"
    "         pin), its expiry, and that every installer it names is in FOLDER with\n"
    "         the size, SHA-256 and stamp the feed gives.\n";

// Seconds in a day: expiries, --valid-days and the warning window are all counted in seconds of
// std::time.
constexpr std::int64_t kDay = 86400;
constexpr int kDefaultValidDays = 30;
// verify adds "refresh it soon" when an unexpired feed has fewer than this many days left.
constexpr std::int64_t kWarnDays = 7;
// Suffix of each file a change writes beside its final name before renaming it there. A run
// stopped midway leaves only such files, and later runs remove them, or currentFeed finishes a
// stopped change from them.
constexpr const char* kPartial = ".quev-pack-partial";
// Caps on files read whole into memory; readSmall refuses a larger file before allocating
// anything.
constexpr std::size_t kMaxKeyFile = 64 * 1024;
constexpr std::size_t kMaxSignature = 4096;
// One MiB, the buffer readHashed reads, hashes and copies through, so an installer of any size
// needs only this much memory.
constexpr std::size_t kChunk = 1u << 20;
// Bound on a payload header's stamp size, checked before stampOf allocates a string of that size.
constexpr std::size_t kMaxStamp = 64 * 1024;

// Exit status 1, for failures once the command line was accepted. stdout is flushed first so
// earlier progress lines appear before the message when both streams share a terminal or file.
int fail(const std::string& message) {
    std::fflush(stdout);  // what was shown so far comes first
    std::fprintf(stderr, "quev-pack: %s\n", message.c_str());
    return 1;
}

// Exit status 2, for a wrong command line.
int usageError(const std::string& what) {
    std::fprintf(stderr, "quev-pack: %s (quev-pack --help shows the usage)\n", what.c_str());
    return 2;
}

// Text for one line: every byte outside printable ASCII as \xNN, so a crafted
// stamp cannot move the terminal's cursor.
std::string shownText(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const unsigned char b = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a stamp holding the literal text \x41 shows as \x5cx41
        // and cannot pass for an escaped byte. An ESC byte shows as \x1b.
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(b));
            out += buf;
        }
    }
    return out;
}

std::int64_t now() { return std::int64_t(std::time(nullptr)); }

// "in 30 days", "in 5 hours", "2 days ago".
std::string fromNow(std::int64_t t, std::int64_t at) {
    // The result is rounded to the nearest unit: days from 2 days up, hours from 2 hours up,
    // minutes below that. Example: 172740 s is under 2 days, so (172740 + 1800) / 3600 gives 48
    // hours, and 90 s gives (90 + 30) / 60 = 2 minutes. A negative difference reads as "ago".
    const std::int64_t d = t - at, a = d < 0 ? -d : d;
    // (to the nearest day, hour or minute)
    const std::string n = a >= 2 * kDay ? std::to_string((a + kDay / 2) / kDay) + " days"
                          : a >= 7200   ? std::to_string((a + 1800) / 3600) + " hours"
                                        : std::to_string((a + 30) / 60) + " minutes";
    return d < 0 ? n + " ago" : "in " + n;
}

std::vector<std::string> splitCommas(std::string_view text) {
    std::vector<std::string> out;
    // The loop runs while at <= size, so an empty text gives one empty piece and a trailing comma
    // a final empty one. "a,,b" gives a, an empty piece and b; "a," gives a and an empty piece.
    // Empty pieces are passed on, not dropped.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        out.emplace_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// ---- reading and hashing ---------------------------------------------------

struct Hashed {
    // size is the number of bytes hashed; sha256 is the hex digest toHex makes of them.
    std::uint64_t size = 0;
    std::string sha256;
};

// Up to `count` bytes, fewer only at the end of the file; below 0 when a read fails.
long long readFull(Input& in, char* out, std::size_t count) {
    std::size_t got = 0;
    // Input::read may return fewer bytes than asked. The loop reads until the buffer is full or a
    // read returns 0, so only the last piece of a file comes back short.
    while (got < count) {
        const long long n = in.read(out + got, count - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += std::size_t(n);
    }
    return (long long)got;
}

// Reads `in` once, whole, hashing it, and writes each byte to `out` when there
// is one: each piece is hashed and written while it is in the processor's
// cache, straight after it is read. A file that grows or shrinks while it is
// read is refused.
std::optional<Hashed> readHashed(Input& in, const std::string& inShown, Output* out, const std::string& outShown,
                                 std::string& error) {
    const std::unique_ptr<char[]> buffer(new char[kChunk]);
    Sha256 hash;
    std::uint64_t total = 0;
    // total counts what was read. After the loop it is compared with the size Input reported, so a
    // file that shrank (fewer bytes) or grew (more bytes) is refused rather than hashed as
    // something else.
    for (long long n; (n = readFull(in, buffer.get(), kChunk)) != 0; total += std::uint64_t(n)) {
        if (n < 0) {
            error = inShown + ": a read failed";
            return std::nullopt;
        }
        hash.update(buffer.get(), std::size_t(n));
        // Each chunk is written right after it is hashed, so the digest describes exactly the
        // bytes that reached out.
        if (out && !out->write(buffer.get(), std::size_t(n))) {
            error = outShown + ": the write failed (is the disk full?)";
            return std::nullopt;
        }
    }
    if (total != in.size()) {
        error = inShown + ": changed while it was read";
        return std::nullopt;
    }
    return Hashed{total, toHex(hash.finish())};
}

// Up to `maxSize` bytes of a small file (a key, a feed, a signature).
std::optional<std::string> readSmall(Input& in, const std::string& shown, std::size_t maxSize, std::string& error) {
    // The limit is checked before the string is allocated. An empty file gives an empty string
    // without any read.
    if (in.size() > maxSize) {
        error = shown + ": " + std::to_string(in.size()) + " bytes, more than the " + std::to_string(maxSize) +
                " such a file may have";
        return std::nullopt;
    }
    std::string bytes(std::size_t(in.size()), '\0');
    if (!bytes.empty() && !in.readAt(0, bytes.data(), bytes.size())) {
        error = shown + ": a read failed";
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxSize, std::string& error) {
    std::optional<Input> in = Input::open(path, error);
    if (!in) return std::nullopt;
    return readSmall(*in, path, maxSize, error);
}

// The version stamp in an installer's payload header; nothing (with `error`)
// when the file is no whole installer.
std::optional<std::string> stampOf(const Input& in, const std::string& shown, std::string& error) {
    // The PE head (up to kPeHeadSize bytes, fewer for a smaller file) gives the end of the
    // sections. The payload header follows there, then stampSize bytes of stamp, then imageSize
    // bytes of image. A failed head read, a header past the end or an unparsable header all end in
    // the same "no payload header" refusal.
    std::string head(std::size_t(std::min<std::uint64_t>(in.size(), package::kPeHeadSize)), '\0');
    std::optional<std::uint64_t> end;
    if (in.readAt(0, head.data(), head.size())) end = package::endOfSections(head);
    std::string header(package::kHeaderSize, '\0');
    std::optional<package::Header> h;
    if (end && *end + package::kHeaderSize <= in.size() && in.readAt(*end, header.data(), header.size()))
        h = package::parseHeader(header);
    if (!h) {
        error = "installer " + shown + ": no payload header (not an installer packed by quev-pack pack)";
        return std::nullopt;
    }
    const std::uint64_t stampAt = *end + package::kHeaderSize;
    // The stamp and the image must both lie within the file. A file cut short after its header is
    // called incomplete rather than misread.
    if (h->stampSize > kMaxStamp || stampAt + h->stampSize + h->imageSize > in.size()) {
        error = "installer " + shown + ": incomplete (its header promises more than the file holds)";
        return std::nullopt;
    }
    std::string stamp(std::size_t(h->stampSize), '\0');
    if (!stamp.empty() && !in.readAt(stampAt, stamp.data(), stamp.size())) {
        error = "installer " + shown + ": a read failed";
        return std::nullopt;
    }
    return stamp;
}

// ---- the command line ------------------------------------------------------

struct Args {
    std::vector<std::string> positional;
    // Each option is nothing when not given; parseArgs fills only those the command allows.
    std::optional<std::string> channel, key, rollout, mirrors, validDays, previousKey, publicKey;
};

// At most three digits keeps std::stoi far from overflow. "007" is taken as 7, while "0", "367",
// "-1" and "+5" are refused.
std::optional<std::string> daysRefusal(const std::string& value) {
    const bool digits = !value.empty() && value.size() <= 3 &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && std::stoi(value) >= 1 && std::stoi(value) <= 366) return std::nullopt;
    return "--valid-days takes a number of days from 1 to 366, not \"" + value + "\"";
}

std::optional<Args> parseArgs(const std::string& command, const std::vector<std::string>& args,
                              std::initializer_list<std::string_view> allowed, int& status) {
    Args a;
    // These are all the options the feed commands know. Only those named in `allowed` reach
    // readOptions, so an option another command takes is refused here as a usage error with status
    // 2.
    const OptionSlot all[] = {{"--channel", &a.channel},
                              {"--key", &a.key},
                              {"--rollout", &a.rollout},
                              {"--mirrors", &a.mirrors},
                              {"--valid-days", &a.validDays, daysRefusal},
                              {"--previous-key", &a.previousKey},
                              {"--public-key", &a.publicKey}};
    std::vector<OptionSlot> slots;
    for (const OptionSlot& slot : all)
        if (std::find(allowed.begin(), allowed.end(), slot.name) != allowed.end()) slots.push_back(slot);
    if (const std::optional<std::string> wrong = readOptions(args, slots, &a.positional)) {
        status = usageError("feed " + command + ": " + *wrong);
        return std::nullopt;
    }
    return a;
}

// What is wrong with a channel's name, as the client's reader of the feed sees it.
std::optional<std::string> channelRefusal(const std::string& channel) {
    // The name is judged by writing a feed with that channel and parsing it with the client's own
    // reader, so the command line and the reader apply one rule to channel names. The reader's
    // error is reported under --channel.
    feed::Feed probe = feededit::newFeed(channel);
    probe.expires = 1;
    std::string error;
    if (feed::parse(feed::write(probe), error)) return std::nullopt;
    return "--channel: " + error;
}

// ---- a change of a feed ----------------------------------------------------

struct Names {
    // For channel "beta" the names are beta.json and beta.json.sig, plus the same two with
    // .quev-pack-partial appended.
    std::string feed, signature, feedPartial, signaturePartial;
    explicit Names(const std::string& channel)
        : feed(channel + ".json"),
          signature(channel + ".json.sig"),
          feedPartial(feed + kPartial),
          signaturePartial(signature + kPartial) {}
};

// What a change sees and keeps while it runs.
struct Session {
    // Opened and locked by startChange; every later read and write of the release folder goes
    // through it.
    std::optional<Folder> folder;
    std::string channel;
    std::optional<feedcrypto::SigningKey> key;
    std::vector<feedkeys::PublicKey> accepted;  // the keys the folder's feed may be signed with
    std::optional<feedfolder::FileId> keyId;
    // The files a change reads that are no part of the folder (the key, an
    // installer): never written to, whatever name or link they have there.
    std::vector<std::pair<feedfolder::FileId, std::string>> inputs;
    std::vector<std::string> notes;  // said after the change
    // Taken once in change, so relative rollout times and the new feed's signing time and expiry
    // all count from the same moment.
    std::int64_t at = 0;             // the time of the change
};

// A name in the folder that is one of the inputs, by the file's identity.
std::optional<std::string> inputRefusal(const Session& s, const std::string& name) {
    // Names are compared by file identity, so a hard link in the folder to the key or the
    // installer is caught as well. An absent name has no identity, and an empty optional equals no
    // FileId.
    const std::optional<feedfolder::FileId> id = s.folder->idOf(name);
    for (const auto& [input, what] : s.inputs)
        if (id == input) return s.folder->shown(name) + ": is " + what + " itself";
    return std::nullopt;
}

bool verifiesWithAny(const Session& s, std::string_view bytes, std::string_view signature) {
    for (const feedkeys::PublicKey& k : s.accepted) {
        std::string error;
        // verify gives nothing when it cannot judge; that counts as not verified. Its error is
        // dropped, since another accepted key may still verify.
        if (feedcrypto::verify(k, bytes, signature, error).value_or(false)) return true;
    }
    return false;
}

// An output name in the folder must be a plain file or nothing: never a link
// (it would not be written through, but the folder is not as its owner
// thinks), a folder or a device.
std::optional<std::string> outputRefusal(const Folder& f, const std::string& name) {
    // An absent name or a plain file is accepted. Kind::other leaves the switch and gets the
    // generic refusal.
    switch (f.kindOf(name)) {
        case Kind::absent:
        case Kind::file:
            return std::nullopt;
        case Kind::link:
            return f.shown(name) +
                   ": is a link; the feed commands write only files of their own there (remove the "
                   "link, or give the folder it leads to)";
        case Kind::folder:
            return f.shown(name) + ": is a folder";
        case Kind::other:
            break;
    }
    return f.shown(name) + ": not a regular file";
}

// Opens the folder, takes its hold, loads the key and refuses a key that the
// folder holds (through any name or link).
std::optional<std::string> startChange(Session& s, const std::string& folderPath, const Args& a) {
    std::string error;
    s.folder = Folder::open(folderPath, error);
    if (!s.folder) return error;
    // The hold is taken before the key or any feed file is read, so everything after runs under
    // it.
    if (const feedfolder::Failure f = s.folder->lock()) return f;
    const std::string& keyPath = *a.key;
    // The key's identity, when its path resolves, becomes an input, so no output in the folder may
    // be it. The key is then looked for by path and by identity among all names in the folder,
    // which catches a hard link too.
    s.keyId = feedfolder::idOfPath(keyPath);
    if (s.keyId) s.inputs.emplace_back(*s.keyId, "the signing key");
    bool inside = s.folder->holds(keyPath);
    for (const std::string& name : s.folder->names())
        if (s.keyId && s.folder->idOf(name) == s.keyId) inside = true;
    if (inside)
        return keyPath + ": the private key is in the release folder " + folderPath +
               ", where it would be served with the feed; keep it elsewhere (and make a new key: this one may have "
               "been seen)";
    // Its access is checked before its bytes are read; the bytes then go straight to
    // SigningKey::load.
    if (const feedfolder::Failure f = feedfolder::privateFileAccess(keyPath)) return f;
    const std::optional<std::string> text = readSmallFile(keyPath, kMaxKeyFile, error);
    if (!text) return error;
    s.key = feedcrypto::SigningKey::load(*text, error);
    if (!s.key) return "signing key " + keyPath + ": " + error;
    // The signing key's own public key is accepted first. --previous-key adds a second, so a feed
    // signed with a key being replaced can be re-signed.
    s.accepted.push_back(s.key->publicKey());
    if (a.previousKey) {
        const std::optional<std::string> pub = readSmallFile(*a.previousKey, kMaxKeyFile, error);
        if (!pub) return error;
        const std::optional<feedkeys::PublicKey> k = feedkeys::readPublicKeyFile(*pub, error);
        if (!k) return "previous key " + *a.previousKey + ": " + error;
        s.accepted.push_back(*k);
    }
    return std::nullopt;
}

// The channel's feed as the folder holds it, checked: its signature by one of
// the accepted keys, its text by the client's reader. A new feed when the
// channel has none. First a change a stopped run left half done is finished
// (its new feed beside its new signature) or its partial files removed.
std::optional<feed::Feed> currentFeed(Session& s, std::string& error) {
    const Folder& f = *s.folder;
    const Names n(s.channel);
    // All four names must be plain files or absent, and none may be an input, before anything is
    // read, renamed or removed.
    for (const std::string* name : {&n.feed, &n.signature, &n.feedPartial, &n.signaturePartial}) {
        if (const std::optional<std::string> why = outputRefusal(f, *name)) {
            error = *why;
            return std::nullopt;
        }
        if (const std::optional<std::string> why = inputRefusal(s, *name)) {
            error = *why;
            return std::nullopt;
        }
    }
    const auto readIn = [&](const std::string& name, std::size_t max) -> std::optional<std::string> {
        std::optional<Input> in = f.openInput(name, error);
        return in ? readSmall(*in, f.shown(name), max, error) : std::nullopt;
    };
    std::optional<std::string> bytes, signature;
    // An absent name leaves its optional empty, so the states below are told apart by which
    // optionals hold bytes.
    if (f.kindOf(n.feed) == Kind::file && !(bytes = readIn(n.feed, feed::kMaxFeedSize))) return std::nullopt;
    if (f.kindOf(n.signature) == Kind::file && !(signature = readIn(n.signature, kMaxSignature)))
        return std::nullopt;
    if (f.kindOf(n.feedPartial) == Kind::file) {
        std::optional<std::string> pending = readIn(n.feedPartial, feed::kMaxFeedSize);
        if (!pending) return std::nullopt;
        // The partial feed is taken only when the signature in place verifies it and does not
        // verify the feed in place. That is the state publish leaves when stopped between its two
        // renames. A partial from a run stopped earlier fails this test and is removed below.
        if (signature && verifiesWithAny(s, *pending, *signature) &&
            !(bytes && verifiesWithAny(s, *bytes, *signature))) {
            if (const feedfolder::Failure e = f.replace(n.feedPartial, n.feed)) {
                error = *e;
                return std::nullopt;
            }
            if (const feedfolder::Failure e = f.sync()) {
                error = *e;
                return std::nullopt;
            }
            std::printf("finished: %s, which a stopped run had signed but not yet put in place\n",
                        f.shown(n.feed).c_str());
            // The finished feed becomes the current one and is verified and parsed again below
            // like any other.
            bytes = std::move(pending);
        }
    }
    // Both partials are removed whether or not one was finished. A signature partial is never
    // taken up, because publish renames the signature before the feed.
    for (const std::string* name : {&n.feedPartial, &n.signaturePartial})
        if (const feedfolder::Failure e = f.remove(*name)) {
            error = *e;
            return std::nullopt;
        }
    // A channel with neither file is new, and the first add makes its feed.
    if (!bytes && !signature) return feededit::newFeed(s.channel);
    if (!bytes || !signature) {
        error = f.shown(bytes ? n.signature : n.feed) + ": missing beside " +
                f.shown(bytes ? n.feed : n.signature) + "; the feed commands change only a feed with its signature";
        return std::nullopt;
    }
    // Only a feed signed by an accepted key is changed; any other is left as it is.
    if (!verifiesWithAny(s, *bytes, *signature)) {
        error = f.shown(n.feed) + ": its signature does not verify with the signing key" +
                std::string(s.accepted.size() > 1 ? " or the previous key" : "") +
                ", so it is not a feed signed with it; it is left as it is (--previous-key PUB for a feed "
                "signed with the key being replaced)";
        return std::nullopt;
    }
    std::string why;
    std::optional<feed::Feed> current = feed::parse(*bytes, why);
    if (!current) {
        error = f.shown(n.feed) + ": " + why;
        return std::nullopt;
    }
    // A feed may verify and parse yet name another channel, for example after its files were
    // renamed; such a feed is refused.
    if (current->channel != s.channel) {
        error = f.shown(n.feed) + ": the feed of channel \"" + current->channel + "\", not \"" + s.channel + "\"";
        return std::nullopt;
    }
    return current;
}

// Writes the signed feed: both new files beside their names and flushed, then
// the signature renamed into place, then the feed.
std::optional<std::string> publish(const Session& s, const std::string& bytes, const std::string& signature) {
    const Folder& f = *s.folder;
    const Names n(s.channel);
    for (const auto& [name, contents] :
         {std::pair{&n.signaturePartial, &signature}, std::pair{&n.feedPartial, &bytes}}) {
        std::string error;
        std::optional<Output> out = f.create(*name, error);
        if (!out) return error;
        if (!out->write(contents->data(), contents->size())) return f.shown(*name) + ": the write failed";
        if (const feedfolder::Failure e = out->finish()) return e;
    }
    // Signature before feed: a run stopped between these two leaves the new signature beside the
    // old feed, which the next currentFeed recognises and completes.
    if (const feedfolder::Failure e = f.replace(n.signaturePartial, n.signature)) return e;
    if (const feedfolder::Failure e = f.replace(n.feedPartial, n.feed)) return e;
    return f.sync();
}

using Edit = std::function<std::optional<std::string>(Session&, feed::Feed&)>;

// A change of a channel's feed: `edit` changes it (or says why it cannot);
// when it changes nothing, nothing is written unless `always`.
// `installer` is the file add copies in (an input, never written to).
int change(const std::string& command, const Args& a, const std::string& folderPath, const Edit& edit,
           bool always = false, const std::string* installer = nullptr) {
    // Usage errors (status 2) are raised before anything is opened, and the channel name is
    // checked before the folder is touched.
    if (!a.channel) return usageError("feed " + command + ": --channel is missing");
    if (!a.key) return usageError("feed " + command + ": --key is missing (the private key to sign with)");
    if (const std::optional<std::string> why = channelRefusal(*a.channel)) return fail(*why);
    Session s;
    s.channel = *a.channel;
    s.at = now();
    // The installer's identity is recorded before startChange, so the feed's own names are checked
    // against it as well.
    if (installer)
        if (const std::optional<feedfolder::FileId> id = feedfolder::idOfPath(*installer))
            s.inputs.emplace_back(*id, "the installer");
    if (const std::optional<std::string> why = startChange(s, folderPath, a)) return fail(*why);
    std::string error;
    std::optional<feed::Feed> current = currentFeed(s, error);
    if (!current) return fail(error);
    // The feed is written out before and after the edit, and equal bytes mean nothing changed.
    // Example: pause on a paused feed sets paused to its old value, so nothing is written and the
    // status is 0.
    const std::string before = feed::write(*current);
    feed::Feed next = *current;
    if (const std::optional<std::string> why = edit(s, next)) return fail(*why);
    const Names n(s.channel);
    if (!always && feed::write(next) == before) {
        for (const std::string& note : s.notes) std::printf("%s\n", note.c_str());
        std::printf("%s: nothing to change; the feed stays as it is\n", s.folder->shown(n.feed).c_str());
        return 0;
    }
    // validDays already passed daysRefusal, so stoi sees 1 to 366 here. The default 30 days is
    // 2592000 seconds after s.at.
    const int days = a.validDays ? std::stoi(*a.validDays) : kDefaultValidDays;
    feededit::stamp(next, s.at, days * kDay);
    const std::string bytes = feed::write(next);
    // What the client will read: the feed read back by its own reader, and the
    // signature checked with the public key before either is written.
    std::string why;
    // Before any file is written, the new bytes are parsed by the client's reader and the fresh
    // signature is verified with the key's own public key. A failure leaves the folder as it was.
    if (!feed::parse(bytes, why)) return fail(s.folder->shown(n.feed) + ": the new feed would not read: " + why);
    const std::optional<std::string> signature = s.key->sign(bytes, error);
    if (!signature) return fail(error);
    if (!feedcrypto::verify(s.key->publicKey(), bytes, *signature, error).value_or(false))
        return fail("the new signature does not verify with the key's own public key" +
                    (error.empty() ? std::string() : ": " + error));
    // Notes are printed only after publish succeeds, or when nothing changed, so a failed change
    // shows only its error.
    if (const std::optional<std::string> e = publish(s, bytes, *signature)) return fail(*e);
    for (const std::string& note : s.notes) std::printf("%s\n", note.c_str());
    std::printf("%s: sequence %llu, signed %s, expires %s; signature %s\n", s.folder->shown(n.feed).c_str(),
                (unsigned long long)next.sequence, feed::formatTime(next.signedAt).c_str(),
                feed::formatTime(next.expires).c_str(), s.folder->shown(n.signature).c_str());
    return 0;
}

// The release of `version`, or nothing.
const feed::Entry* findRelease(const feed::Feed& f, std::string_view version) {
    // Versions match by compareVersions, not by text, so whatever it takes as equal counts as the
    // same release.
    for (const feed::Entry& e : f.releases)
        if (feed::compareVersions(e.version, version) == 0) return &e;
    return nullptr;
}

// add: the installer into the folder under its version's name, then into the feed.
Edit addEdit(const std::string& installerPath, const Args& a) {
    // Everything is captured by value. The edit runs inside change, after the folder is held and
    // the current feed read and verified, so the installer is copied only once the feed is known
    // good.
    return [installerPath, a](Session& s, feed::Feed& next) -> std::optional<std::string> {
        const Folder& f = *s.folder;
        std::string error;
        std::optional<Input> in = Input::open(installerPath, error);
        // The installer is opened once; the same Input supplies its stamp and, below, the bytes
        // that are hashed and copied.
        if (!in) return "installer " + error;
        const std::optional<std::string> stamp = stampOf(*in, installerPath, error);
        if (!stamp) return error;
        // The stamp must be a version, since the feed orders its releases by it and the file name
        // is derived from it.
        if (!feed::isVersion(*stamp))
            return "installer " + installerPath + ": its stamp \"" + shownText(*stamp) +
                   "\" is not a version (dotted decimal numbers, such as 0.8.156): a feed orders its releases by "
                   "version";
        if (const feed::Entry* there = findRelease(next, *stamp))
            return "the " + s.channel + " feed holds version " + there->version + " already (" + there->file +
                   "); a released version is never replaced: pack the fix as a new version";
        feed::Entry entry;
        entry.version = *stamp;
        entry.file = feededit::installerName(*stamp);
        if (a.rollout) {
            const std::optional<std::vector<feed::Stage>> stages = feededit::parseRollout(*a.rollout, s.at, error);
            if (!stages) return error;
            entry.rollout = *stages;
        }
        if (a.mirrors)
            for (std::string base : splitCommas(*a.mirrors)) {
                // Each base gets one slash before the file name, so base "m/rel" and "m/rel/" both
                // become "m/rel/" plus the name. An empty piece, as from a trailing comma, gets no
                // slash and yields the bare file name.
                if (!base.empty() && base.back() != '/') base += '/';
                entry.urls.push_back(base + entry.file);
            }
        {
            // The mirrors as the client's reader takes them, before anything is copied.
            feed::Feed probe = feededit::newFeed(s.channel);
            // The entry goes into a throwaway feed that the client's reader must parse before
            // anything is copied. A mirror the reader refuses therefore stops add with the folder
            // untouched.
            probe.expires = 1;
            probe.releases.push_back(entry);
            probe.releases.back().sha256 = std::string(64, '0');
            if (!feed::parse(feed::write(probe), error)) return "--mirrors: " + error;
        }
        // The outputs: never the installer itself but where it already is the
        // released file, nor the key, nor anything but a plain file.
        const std::string partial = entry.file + kPartial;
        const std::string& file = entry.file;
        // The released name and its partial must be plain files or absent. The released name may
        // be the installer itself (handled below) but not the key; the partial may be neither.
        for (const std::string* name : {&file, &partial})
            if (const std::optional<std::string> why = outputRefusal(f, *name)) return why;
        if (const std::optional<std::string> why = inputRefusal(s, partial)) return why;
        if (s.keyId && f.idOf(entry.file) == s.keyId) return f.shown(entry.file) + ": is the signing key itself";
        // (A partial copy of this installer that a stopped run left goes first.)
        if (const feedfolder::Failure e = f.remove(partial)) return e;
        std::optional<Hashed> hashed;
        // When the released name exists, the installer is hashed without copying. If it is the
        // very same file, nothing more is needed. Otherwise the file there must match in size and
        // SHA-256, as when another channel released the same installer, and it is never
        // overwritten.
        if (f.kindOf(entry.file) == Kind::file) {
            // Already in the folder: the same file, or one of the same bytes
            // (the release another channel has), never replaced by others.
            hashed = readHashed(*in, installerPath, nullptr, "", error);
            if (!hashed) return error;
            if (f.idOf(entry.file) != in->id()) {
                std::optional<Input> there = f.openInput(entry.file, error);
                if (!there) return error;
                const std::optional<Hashed> released = readHashed(*there, f.shown(entry.file), nullptr, "", error);
                if (!released) return error;
                if (released->sha256 != hashed->sha256 || released->size != hashed->size)
                    return f.shown(entry.file) + ": holds other bytes than " + installerPath +
                           "; an installer once released is never replaced (its name holds its version)";
                s.notes.push_back(f.shown(entry.file) + ": in the folder already, with the same bytes");
            }
        } else {
            // Each step runs only if the one before succeeded: copy while hashing into the
            // partial, finish it, move it to its final name, sync the folder. On any failure the
            // output is closed, the partial removed, and the first failure reported; the removal's
            // own result is ignored.
            std::optional<Output> out = f.create(partial, error);
            if (!out) return error;
            hashed = readHashed(*in, installerPath, &*out, f.shown(entry.file), error);
            feedfolder::Failure failed;
            if (!hashed) failed = error;
            if (!failed) failed = out->finish();
            if (!failed) failed = f.moveNew(partial, entry.file);
            if (!failed) failed = f.sync();
            if (failed) {
                out.reset();
                (void)f.remove(partial);
                return failed;
            }
            s.notes.push_back(f.shown(entry.file) + ": copied from " + installerPath);
        }
        // The feed records the size and digest of the bytes actually read (and copied), not those
        // of a second reading.
        entry.size = hashed->size;
        entry.sha256 = hashed->sha256;
        s.notes.push_back(entry.version + ": " + entry.file + ", " + std::to_string(entry.size) +
                          " bytes, sha256 " + entry.sha256 +
                          "; rollout: " + feededit::describeRollout(entry.rollout));
        // addRelease places the entry in the feed or refuses it, and its refusal becomes the
        // edit's.
        return feededit::addRelease(next, std::move(entry));
    };
}

// ---- showing and checking ----------------------------------------------------

// The channels whose feed or signature the folder holds, or the one asked for.
std::vector<std::string> channelsOf(const Folder& f, const Args& a) {
    // With --channel, only that channel is used, even if the folder holds none of its files.
    // Otherwise each name ending in .json or .json.sig and longer than that suffix gives a channel
    // the reader would accept; duplicates merge and the list is sorted. Example: beta.json,
    // beta.json.sig and alpha.json.sig give alpha and beta.
    if (a.channel) return {*a.channel};
    std::vector<std::string> out;
    for (const std::string& name : f.names()) {
        for (const std::string_view suffix : {std::string_view(".json"), std::string_view(".json.sig")}) {
            if (name.size() <= suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string channel = name.substr(0, name.size() - suffix.size());
            if (!channelRefusal(channel) && std::find(out.begin(), out.end(), channel) == out.end())
                out.push_back(channel);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

void showFeed(const feed::Feed& f, std::int64_t at) {
    std::printf("sequence  %llu\n", (unsigned long long)f.sequence);
    std::printf("signed    %s\n", feed::formatTime(f.signedAt).c_str());
    // An expiry at or before now is marked expired.
    std::printf("expires   %s (%s%s)\n", feed::formatTime(f.expires).c_str(), f.expires <= at ? "expired " : "",
                fromNow(f.expires, at).c_str());
    std::printf("paused    %s\n", f.paused ? "yes: no release is offered" : "no");
    std::printf("minimum   %s\n", f.minimum.empty() ? "none" : f.minimum.c_str());
    std::string signers;
    for (const std::string& t : f.signers) signers += (signers.empty() ? "" : ", ") + t;
    std::printf("signers   %s\n", signers.empty() ? "none" : signers.c_str());
    if (f.releases.empty()) std::printf("releases  none\n");
    for (const feed::Entry& e : f.releases) {
        std::printf("release   %s  %s  %llu bytes  sha256 %s%s\n", e.version.c_str(), e.file.c_str(),
                    (unsigned long long)e.size, e.sha256.c_str(), e.pulled ? "  PULLED" : "");
        // Pulled releases show no rollout. shareAt gives the share offered at the moment of
        // listing.
        if (!e.pulled)
            std::printf("          rollout %s (now %d%%)\n", feededit::describeRollout(e.rollout).c_str(),
                        feededit::shareAt(e.rollout, at));
        for (const std::string& url : e.urls) std::printf("          mirror %s\n", url.c_str());
    }
}

int list(const std::string& folderPath, const Args& a) {
    std::string error;
    std::optional<Folder> f = Folder::open(folderPath, error);
    if (!f) return fail(error);
    const std::vector<std::string> channels = channelsOf(*f, a);
    if (channels.empty()) {
        std::printf("%s: no feed (quev-pack feed add makes one)\n", folderPath.c_str());
        return 0;
    }
    int problems = 0;
    const std::int64_t at = now();
    for (const std::string& channel : channels) {
        const Names n(channel);
        // A blank line separates channels; the address comparison picks out the first element.
        std::printf("%sfeed      %s\n", &channel == &channels.front() ? "" : "\n", f->shown(n.feed).c_str());
        std::optional<Input> in = f->openInput(n.feed, error);
        // A missing, unreadable or unparsable feed is counted as a problem and listing continues.
        // list fails with status 1 only after all channels are shown.
        std::optional<std::string> bytes =
            in ? readSmall(*in, f->shown(n.feed), feed::kMaxFeedSize, error) : std::nullopt;
        std::optional<feed::Feed> parsed;
        if (bytes && !(parsed = feed::parse(*bytes, error))) error = f->shown(n.feed) + ": " + error;
        if (!parsed) {
            std::printf("problem   %s\n", error.c_str());
            ++problems;
            continue;
        }
        showFeed(*parsed, at);
        std::printf(
            "signature %s%s\n", f->shown(n.signature).c_str(),
            f->kindOf(n.signature) == Kind::file ? " (not checked: quev-pack feed verify checks it)" : ": MISSING");
    }
    if (problems) return fail(folderPath + ": " + std::to_string(problems) + " feed(s) could not be read");
    return 0;
}

int verify(const std::string& folderPath, const Args& a) {
    // The public key is read and parsed before the folder is opened. Its pin is printed so it can
    // be compared with the pin a client was built with.
    if (!a.publicKey) return usageError("feed verify: --public-key is missing (KEY.pub.pem, or the pin)");
    std::string error;
    const std::optional<std::string> keyText = readSmallFile(*a.publicKey, kMaxKeyFile, error);
    if (!keyText) return fail(error);
    const std::optional<feedkeys::PublicKey> key = feedkeys::readPublicKeyFile(*keyText, error);
    if (!key) return fail("public key " + *a.publicKey + ": " + error);
    std::optional<Folder> f = Folder::open(folderPath, error);
    if (!f) return fail(error);
    const std::vector<std::string> channels = channelsOf(*f, a);
    if (channels.empty()) return fail(folderPath + ": no feed to verify");
    int problems = 0;
    // Each problem is printed and counted. verify reports all it finds and fails once at the end.
    const auto problem = [&](const std::string& what) {
        std::printf("problem   %s\n", what.c_str());
        ++problems;
    };
    const std::int64_t at = now();
    std::printf("key       %s\n", feedkeys::pinOf(*key).c_str());
    // A partial installer copy is a stopped add's (the feeds' own are told of below).
    const std::string copyLeft = std::string(".exe") + kPartial;
    for (const std::string& name : f->names())
        if (name.size() > copyLeft.size() &&
            name.compare(name.size() - copyLeft.size(), copyLeft.size(), copyLeft) == 0)
            std::printf("note      %s: left by a stopped add (the next add of it removes it); never upload it\n",
                        f->shown(name).c_str());
    for (const std::string& channel : channels) {
        const Names n(channel);
        std::printf("feed      %s\n", f->shown(n.feed).c_str());
        std::optional<std::string> bytes, signature;
        for (const auto& [name, out, max] : {std::tuple{&n.feed, &bytes, feed::kMaxFeedSize},
                                             std::tuple{&n.signature, &signature, kMaxSignature}}) {
            // Links are refused for the feed and the signature. A missing or unreadable one is a
            // problem, and the channel's signature check is then skipped.
            if (f->kindOf(*name) == Kind::link) {
                problem(f->shown(*name) + ": is a link");
                continue;
            }
            std::optional<Input> in = f->openInput(*name, error);
            *out = in ? readSmall(*in, f->shown(*name), max, error) : std::nullopt;
            if (!*out) problem(error);
        }
        if (f->kindOf(n.feedPartial) != Kind::absent)
            std::printf(
                "note      %s: a change that a stopped run left; the next feed command finishes or "
                "removes it\n",
                f->shown(n.feedPartial).c_str());
        if (!bytes || !signature) continue;
        // verify gives nothing when it cannot judge, and its error is the problem; it gives false
        // when the signature does not match. Either way the rest of the channel is skipped.
        const std::optional<bool> good = feedcrypto::verify(*key, *bytes, *signature, error);
        if (!good) {
            problem(error);
            continue;
        }
        if (!*good) {
            problem(f->shown(n.signature) + ": does not verify " + f->shown(n.feed) + " with the key of " +
                    *a.publicKey);
            continue;
        }
        std::printf("signature good\n");
        std::optional<feed::Feed> parsed = feed::parse(*bytes, error);
        if (!parsed) {
            problem(f->shown(n.feed) + ": " + error);
            continue;
        }
        // A channel mismatch is a problem, but the expiry and the releases are still checked.
        if (parsed->channel != channel)
            problem(f->shown(n.feed) + ": the feed of channel \"" + parsed->channel + "\", not \"" + channel +
                    "\"");
        std::printf("sequence  %llu, signed %s\n", (unsigned long long)parsed->sequence,
                    feed::formatTime(parsed->signedAt).c_str());
        // An expiry at or before now is a problem; fewer than kWarnDays days left only adds a
        // warning to the expiry line.
        if (parsed->expires <= at)
            problem(f->shown(n.feed) + ": expired " + feed::formatTime(parsed->expires) +
                    ": clients refuse it (quev-pack feed refresh signs it again)");
        else
            std::printf("expires   %s (%s)%s\n", feed::formatTime(parsed->expires).c_str(),
                        fromNow(parsed->expires, at).c_str(),
                        parsed->expires - at < kWarnDays * kDay ? ": refresh it soon" : "");
        for (const feed::Entry& e : parsed->releases) {
            // before holds the problem count at the start of this release, so the "as the feed
            // says" line appears only when the release added none. Every release, pulled or not,
            // must be a non-link file whose stamp equals its version and whose size and SHA-256
            // match the entry.
            const int before = problems;
            std::optional<Input> in;
            if (f->kindOf(e.file) == Kind::link) problem(f->shown(e.file) + ": is a link");
            else if (!(in = f->openInput(e.file, error))) problem(error);
            if (!in) continue;
            const std::optional<std::string> stamp = stampOf(*in, f->shown(e.file), error);
            if (!stamp) problem(error);
            else if (*stamp != e.version)
                problem(f->shown(e.file) + ": its stamp is \"" + shownText(*stamp) + "\", the feed says " +
                        e.version);
            const std::optional<Hashed> hashed = readHashed(*in, f->shown(e.file), nullptr, "", error);
            if (!hashed) problem(error);
            else if (hashed->size != e.size || hashed->sha256 != e.sha256)
                problem(f->shown(e.file) + ": " + std::to_string(hashed->size) + " bytes with SHA-256 " +
                        hashed->sha256 + ", the feed says " + std::to_string(e.size) + " bytes with " + e.sha256);
            if (problems == before)
                std::printf("release   %s  %s  as the feed says%s\n", e.version.c_str(), e.file.c_str(),
                            e.pulled ? " (pulled)" : "");
        }
    }
    if (problems) return fail(folderPath + ": " + std::to_string(problems) + " problem(s)");
    std::printf("%s: verified\n", folderPath.c_str());
    return 0;
}

// ---- keygen ------------------------------------------------------------------

int keygen(const std::string& keyPath) {
    // A trailing .pem is dropped for the other two names: k.pem gives k.pub.pem and k.pub.hex, and
    // key gives key.pub.pem and key.pub.hex. A name of just ".pem" is kept whole, as the test
    // needs more than four characters.
    const std::string base = keyPath.size() > 4 && keyPath.compare(keyPath.size() - 4, 4, ".pem") == 0
                                 ? keyPath.substr(0, keyPath.size() - 4)
                                 : keyPath;
    const std::string publicPath = base + ".pub.pem", pinPath = base + ".pub.hex";
    // All three names must be absent before a key is made.
    for (const std::string* path : {&keyPath, &publicPath, &pinPath})
        if (feedfolder::kindOfPath(*path) != Kind::absent)
            return fail(*path + ": exists already; a key is never written over (keep it, or give another name)");
    // Not beside the feeds (a folder that is served).
    std::string error;
    const std::string folderPath = feedfolder::folderOf(keyPath);
    // A folder that can be opened and holds any name ending in .json.sig is taken as a release
    // folder, and the key is refused there. A folder that cannot be opened is not refused at this
    // step.
    if (std::optional<Folder> folder = Folder::open(folderPath, error))
        for (const std::string& name : folder->names())
            if (name.size() > 9 && name.compare(name.size() - 9, 9, ".json.sig") == 0)
                return fail(keyPath + ": " + folderPath + " holds a feed (" + name +
                            "): a release folder is served, so the private key never goes there");
    std::optional<feedcrypto::NewKey> key = feedcrypto::generate(error);
    if (!key) return fail(error);
    const std::string pin = feedkeys::pinOf(key->publicKey), pinLine = pin + "\n";
    std::vector<std::string> written;
    const struct {
        const std::string* path;
        std::string_view text;
        bool onlyOwner;
    } files[] = {
        {&keyPath, key->privatePem, true}, {&publicPath, key->publicPem, false}, {&pinPath, pinLine, false}};
    // Files are written in order, the private key first and readable by its owner only. If one
    // write fails, the files already written are removed, so no partial set is left.
    for (const auto& [path, text, onlyOwner] : files) {
        if (const feedfolder::Failure e = feedfolder::writeNewFile(*path, text, onlyOwner)) {
            for (const std::string& done : written) feedfolder::removeFile(done);
            return fail(*e);
        }
        written.push_back(*path);
    }
    // The private key's PEM text is overwritten with NULs once it has been written.
    std::fill(key->privatePem.begin(), key->privatePem.end(), '\0');
    std::printf("private key  %s (only you can read it; never in the release folder or the kit)\n",
                keyPath.c_str());
    std::printf("public key   %s\n", publicPath.c_str());
    std::printf("pin          %s: %s\n", pinPath.c_str(), pin.c_str());
    return 0;
}

}  // namespace

const char* feedUsage() { return kFeedUsage; }

int feedCommand(const std::vector<std::string>& args) {
    // The first argument picks the command. Each branch parses only the options that command takes
    // and checks the count of positional arguments, returning 2 on a usage error and the command's
    // own status otherwise.
    if (args.empty()) return usageError("feed: no command");
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "help") {
        std::fputs(kFeedUsage + 1, stdout);
        return 0;
    }
    // Carries the usage error's status back from parseArgs or the positional check, whichever
    // refused.
    int status = 2;
    const std::initializer_list<std::string_view> signing = {"--channel", "--key", "--valid-days",
                                                             "--previous-key"};
    // The command's positional arguments: the folder first, then `more`.
    const auto positional = [&](const Args& a, std::size_t count, const char* what) -> bool {
        if (a.positional.size() == count) return true;
        status = usageError("feed " + command + ": " + what);
        return false;
    };
    if (command == "keygen") {
        const std::optional<Args> a = parseArgs(command, rest, {}, status);
        if (!a || !positional(*a, 1, "one key file expected (KEY.pem)")) return status;
        return keygen(a->positional[0]);
    }
    if (command == "add") {
        const std::optional<Args> a =
            parseArgs(command, rest,
                      {"--channel", "--key", "--valid-days", "--previous-key", "--rollout", "--mirrors"}, status);
        if (!a || !positional(*a, 2, "a release folder and an installer expected")) return status;
        return change(command, *a, a->positional[0], addEdit(a->positional[1], *a), false, &a->positional[1]);
    }
    if (command == "rollout") {
        const std::optional<Args> a =
            parseArgs(command, rest, {"--channel", "--key", "--valid-days", "--previous-key", "--rollout"}, status);
        if (!a || !positional(*a, 2, "a release folder and a version expected")) return status;
        if (!a->rollout) return usageError("feed rollout: --rollout is missing");
        const std::string version = a->positional[1], stages = *a->rollout;
        // The stages are parsed inside the edit against s.at, so relative times such as +1d count
        // from the change's own time.
        return change(command, *a, a->positional[0], [version, stages](Session& s, feed::Feed& f) {
            std::string error;
            const std::optional<std::vector<feed::Stage>> parsed = feededit::parseRollout(stages, s.at, error);
            if (!parsed) return std::optional<std::string>(error);
            if (const std::optional<std::string> why = feededit::setRollout(f, version, *parsed)) return why;
            s.notes.push_back(version + ": rollout " + feededit::describeRollout(*parsed));
            return std::optional<std::string>();
        });
    }
    if (command == "pause" || command == "resume" || command == "refresh") {
        const std::optional<Args> a = parseArgs(command, rest, signing, status);
        if (!a || !positional(*a, 1, "one release folder expected")) return status;
        const bool paused = command == "pause";
        const bool refresh = command == "refresh";
        // refresh passes always as true and changes nothing, so it re-signs the same content with
        // a new sequence and expiry. pause or resume on a feed already in that state changes
        // nothing, and nothing is written.
        return change(
            command, *a, a->positional[0],
            [paused, refresh](Session& s, feed::Feed& f) {
                if (refresh) return std::optional<std::string>();
                if (f.paused == paused)
                    s.notes.push_back(s.channel + (paused ? ": paused already" : ": not paused"));
                else
                    s.notes.push_back(paused ? "paused: no release of " + s.channel + " is offered until resume"
                                             : "resumed: the releases of " + s.channel + " are offered again");
                f.paused = paused;
                return std::optional<std::string>();
            },
            refresh);
    }
    if (command == "pull" || command == "minimum" || command == "signers") {
        const std::optional<Args> a = parseArgs(command, rest, signing, status);
        const char* what = command == "signers" ? "a release folder and the thumbprints (or none) expected"
                           : command == "pull"  ? "a release folder and a version expected"
                                                : "a release folder and a version (or none) expected";
        if (!a || !positional(*a, 2, what)) return status;
        const std::string value = a->positional[1];
        return change(command, *a, a->positional[0], [command, value](Session& s, feed::Feed& f) {
            if (command == "pull") {
                const feed::Entry* e = findRelease(f, value);
                // Whether the release was pulled is read before pull changes it, so the note can
                // tell a repeated pull from a first one.
                const bool already = e && e->pulled;
                if (const std::optional<std::string> why = feededit::pull(f, value)) return why;
                s.notes.push_back(value + (already ? ": pulled already" : ": pulled; never offered again"));
                return std::optional<std::string>();
            }
            if (command == "minimum") {
                // "none" clears the minimum by passing an empty version to setMinimum.
                const std::string v = value == "none" ? "" : value;
                if (const std::optional<std::string> why = feededit::setMinimum(f, v)) return why;
                s.notes.push_back("minimum: " + (v.empty() ? std::string("none") : v));
                return std::optional<std::string>();
            }
            // "none" gives an empty list. Otherwise the value is split at commas, empty pieces
            // included, and setSigners judges the list.
            const std::vector<std::string> list = value == "none" ? std::vector<std::string>() : splitCommas(value);
            if (const std::optional<std::string> why = feededit::setSigners(f, list)) return why;
            s.notes.push_back("signers: " + (list.empty() ? std::string("none") : value));
            return std::optional<std::string>();
        });
    }
    if (command == "list") {
        const std::optional<Args> a = parseArgs(command, rest, {"--channel"}, status);
        if (!a || !positional(*a, 1, "one release folder expected")) return status;
        return list(a->positional[0], *a);
    }
    if (command == "verify") {
        const std::optional<Args> a = parseArgs(command, rest, {"--channel", "--public-key"}, status);
        if (!a || !positional(*a, 1, "one release folder expected")) return status;
        return verify(a->positional[0], *a);
    }
    return usageError("feed: unknown command " + command);
}

}  // namespace quev::pack
