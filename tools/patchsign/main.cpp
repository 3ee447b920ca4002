// patchsign: head office's tool for signed patch releases. It makes key pairs,
// writes the signed manifest beside each release archive or into each release
// folder, and checks one.
// The secret key is never printed.

#include "core/common/appvalues.h"
#include "core/release/checktexts.h"
#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/fileops.h"
#include "platform/signing.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <optional>

namespace {

namespace RS = ReleaseSignature;

// Each command returns one of these and main hands it on as the process's exit status. kHelp lists
// the same numbers, so both have to change together.
enum Exit
{
    Done = 0,
    Usage = 1,
    FileFailed = 2,
    Refused = 3, // sign: an archive refused; verify: not signed
    BadSignature = 4,
    Older = 5,
};

// Printed as it stands. The highest sequence is written out in this text while signArgs checks
// against RS::kMaxSequence, so a new limit has to be entered here too.
const char kHelp[] = R"(Usage:
  patchsign --version | --help
  patchsign keygen SECRETFILE
      Makes a new key pair, writes the secret key to SECRETFILE (mode 0600; an
      existing file is never replaced) and prints the public key as one base64
      line. Hand that line to the stores as ReleaseKeys in PatchSetup.ini.
  patchsign pubkey SECRETFILE
      Prints the public key of a secret key file again.
  patchsign sign --key SECRETFILE --sequence N ARCHIVE...
      Writes ARCHIVE.sig, the signed manifest, beside each archive. N is the
      release sequence (a whole number from 0 to 9007199254740991); stores
      refuse a release whose sequence is lower than one they accepted before.
      An archive must hold exactly one top folder with every file inside it,
      no two paths equal without regard to case, and no link, encrypted entry
      or path leading outside its folder. A store takes the archive only under
      the name it was signed under. When one archive is refused none is signed.
  patchsign sign-release --key SECRETFILE --sequence N FOLDER...
      Writes FOLDER/release.sig, the signed manifest of every file below the
      folder (hidden ones too), for a release folder or the terminal files of
      a server path. The folder must hold no link or other special file and no
      two paths equal without regard to case; a store applies a release folder
      only under the name it was signed under. When one folder is refused none
      is signed.
  patchsign verify --pub KEY[,KEY...] [--installed T] ARCHIVE|FOLDER
      Checks ARCHIVE.sig (or FOLDER/release.sig) against the keys (as
      ReleaseKeys lists them), the archive's or the folder's files and name
      against the manifest, and prints what it found. With --installed, a
      sequence lower than T is refused as a store would.

The manifest lists the files below the release folder sorted by the bytes of
their UTF-8 paths; folder entries add nothing.

Exit codes:
  0  done; verify: the release and its signature are good
  1  wrong use: unknown command or option, missing or bad argument
  2  a file could not be read or written (keygen: SECRETFILE exists already)
  3  sign, sign-release: a release was refused and nothing was signed
     verify: not signed (no ARCHIVE.sig or FOLDER/release.sig)
  4  verify: signature check failed (damaged manifest, signed by none of the
     keys, the files differ from what was signed, or the archive or folder was
     signed under another name)
  5  verify: older release refused (sequence lower than --installed)
)";

void out(const QString& text)
{
    // fputs rather than printf, so a percent sign in a file name is printed and not read as a
    // format.
    std::fputs(qPrintable(text + u'\n'), stdout);
}

void err(const QString& text)
{
    std::fputs(qPrintable(QStringLiteral("patchsign: ") + text + u'\n'), stderr);
}

// Returns the exit status, so a command can print the reason and leave in one statement.
int usage(const QString& why)
{
    err(why);
    std::fputs("Run patchsign --help for the commands.\n", stderr);
    return Usage;
}

// Digits are checked first because toULongLong would also take a sign or blanks around the number.
// "12" gives 12; "+12", " 12" and the empty text give nothing, and so does 18446744073709551616,
// which overflows quint64 and clears ok.
std::optional<quint64> number(const QString& text)
{
    bool ok = !text.isEmpty();
    for (QChar c : text)
        ok = ok && c >= u'0' && c <= u'9';
    const quint64 n = ok ? text.toULongLong(&ok) : 0;
    return ok ? std::optional<quint64>(n) : std::nullopt;
}

// Options of the form "--name value" or "--name=value"; the rest in order.
struct Args
{
    // Keyed by the name without its dashes; an option given twice keeps the later value.
    QMap<QString, QString> options;
    QStringList rest;
    // When this is set, parsing stopped there and the other two fields hold only what came before.
    QString error;
};

// Only a leading "--" makes an option, so "-x" goes to rest. An option without "=" takes the next
// argument as its value even when that begins with "--". The name is checked after the value was
// taken, so an unknown option at the very end is reported as lacking a value.
Args parse(const QStringList& args, const QStringList& known)
{
    Args a;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (!arg.startsWith(QLatin1String("--"))) {
            a.rest << arg;
            continue;
        }
        QString name = arg.mid(2);
        QString value;
        // The first "=" divides, so the padding of a base64 key stays in the value: "--pub=abc="
        // gives the name "pub" and the value "abc=". "--key=" gives an empty value, which still
        // counts as given.
        const qsizetype eq = name.indexOf(u'=');
        if (eq >= 0) {
            value = name.mid(eq + 1);
            name.truncate(eq);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            a.error = QStringLiteral("%1 needs a value").arg(arg);
            return a;
        }
        if (!known.contains(name)) {
            a.error = QStringLiteral("unknown option --%1").arg(name);
            return a;
        }
        a.options.insert(name, value);
    }
    return a;
}

int keygen(const QStringList& args)
{
    if (args.size() != 1)
        return usage(QStringLiteral("keygen takes one SECRETFILE"));
    const QString path = args[0];
    QFile f(path);
    // This check gives the plain message; NewOnly below makes the open itself fail if the file
    // appears in between.
    if (f.exists()) {
        err(QStringLiteral("%1 exists already; a secret key file is never replaced").arg(path));
        return FileFailed;
    }
    Signing::KeyPair pair = Signing::generateKeyPair();
    QByteArray text = RS::secretKeyFileText(pair.secretKey);
    // The key is wiped as soon as its file text exists, and that text right after the write,
    // before the result is looked at, so the failure path leaves neither behind.
    Signing::wipe(pair.secretKey);
    // The mode goes in with the open, so the file is never there with wider permissions. QFile
    // buffers what is written, so the flush is needed for a full disk to show here and not after
    // the public key was printed.
    const bool written =
        f.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        f.write(text) == text.size() && f.flush();
    Signing::wipe(text);
    if (!written) {
        // Taken before close and remove, which can change the error text.
        const QString why = f.errorString();
        // An open file is one this call created, and half a key must not stay behind. When the
        // open failed, whatever lies at the path belongs to someone else and is left alone.
        if (f.isOpen()) {
            f.close();
            f.remove();
        }
        err(QStringLiteral("%1 cannot be written: %2").arg(path, why));
        return FileFailed;
    }
    f.close();
    out(Signing::toBase64(pair.publicKey));
    return Done;
}

int pubkey(const QStringList& args)
{
    if (args.size() != 1)
        return usage(QStringLiteral("pubkey takes one SECRETFILE"));
    QByteArray secret = RS::readSecretKeyFile(args[0]);
    const QByteArray pub = Signing::publicKeyOf(secret);
    // The public key is all that is needed from here on, so the secret one is wiped before
    // anything is printed.
    Signing::wipe(secret);
    out(Signing::toBase64(pub));
    return Done;
}

// The --key and --sequence of sign and sign-release, with the rest of the
// arguments; nullopt after the usage line was printed.
struct SignArgs
{
    // The path of the secret key file; signAll reads the key itself only when it is needed.
    QString key;
    quint64 sequence = 0;
    QStringList targets;
};
// command and target only fill in the messages. Each failure has already printed its usage lines,
// so a caller that gets nullopt just returns Usage.
std::optional<SignArgs> signArgs(const QStringList& args, const QString& command, const QString& target)
{
    const Args a = parse(args, {QStringLiteral("key"), QStringLiteral("sequence")});
    if (!a.error.isEmpty()) {
        usage(a.error);
        return std::nullopt;
    }
    // Checked apart from the number below, so a missing option and a malformed value get different
    // messages.
    if (!a.options.contains(QStringLiteral("key")) || !a.options.contains(QStringLiteral("sequence"))) {
        usage(QStringLiteral("%1 needs --key SECRETFILE and --sequence N").arg(command));
        return std::nullopt;
    }
    const std::optional<quint64> sequence = number(a.options.value(QStringLiteral("sequence")));
    // number accepts the whole quint64 range, so the limit for a sequence is applied here.
    if (!sequence || *sequence > RS::kMaxSequence) {
        usage(QStringLiteral("--sequence takes a whole number from 0 to %1").arg(RS::kMaxSequence));
        return std::nullopt;
    }
    if (a.rest.isEmpty()) {
        usage(QStringLiteral("%1 needs at least one %2").arg(command, target));
        return std::nullopt;
    }
    return SignArgs{a.options.value(QStringLiteral("key")), *sequence, a.rest};
}

// Builds every manifest before anything is signed, then signs each and writes
// it where sigPath says; one refused target signs none.
int signAll(const SignArgs& a, const std::function<RS::Manifest(const QString&, const QDateTime&)>& build,
            const std::function<QString(const QString&)>& sigPath)
{
    // Taken once, so all manifests of one run carry the same signing time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<RS::Manifest> manifests;
    int refused = 0;
    for (const QString& target : a.targets) {
        try {
            manifests << build(target, now);
        } catch (const AppError& e) {
            err(e.message());
            // BadInput means the target itself was refused: it is counted and the loop goes on, so
            // one run names every refused target. Another error ends the run at once with
            // FileFailed, still before the key is read.
            if (e.number() != AppError::BadInput)
                return FileFailed;
            ++refused;
        }
    }
    if (refused) {
        err(QStringLiteral("nothing was signed"));
        return Refused;
    }
    // Read only when every manifest is built, so a run with a refused target does not load the
    // secret key.
    QByteArray secret = RS::readSecretKeyFile(a.key);
    // All texts are signed before the first file is written, so the key can be wiped ahead of the
    // output.
    QList<QByteArray> texts;
    for (const RS::Manifest& m : manifests)
        texts << RS::sign(m, secret);
    Signing::wipe(secret);
    // targets, manifests and texts share one index. A refused target would leave a gap in
    // manifests, but then the function has returned above.
    for (qsizetype i = 0; i < a.targets.size(); ++i) {
        const RS::Manifest& m = manifests[i];
        const QString path = sigPath(a.targets[i]);
        FileOps::writeAtomic(path, texts[i], 0644);
        out(QStringLiteral("Signed %1: sequence %2, %3 %4, %5 file(s) -> %6")
                .arg(a.targets[i])
                .arg(m.sequence)
                .arg(m.form == RS::Manifest::Form::Folder ? QStringLiteral("folder")
                                                          : QStringLiteral("top folder"))
                .arg(m.top)
                .arg(m.files.size())
                .arg(path));
    }
    return Done;
}

int sign(const QStringList& args)
{
    const std::optional<SignArgs> a = signArgs(args, QStringLiteral("sign"), QStringLiteral("ARCHIVE"));
    if (!a)
        return Usage;
    // The signature path is the archive's path with the suffix added, so it lies in the archive's
    // own folder. The lambda may hold a by reference because signAll calls it before returning.
    return signAll(
        *a,
        [&a](const QString& archive, const QDateTime& now) {
            return RS::buildManifest(archive, a->sequence, now);
        },
        [](const QString& archive) { return archive + QLatin1String(RS::kSignatureSuffix); });
}

int signRelease(const QStringList& args)
{
    const std::optional<SignArgs> a =
        signArgs(args, QStringLiteral("sign-release"), QStringLiteral("FOLDER"));
    if (!a)
        return Usage;
    return signAll(
        *a,
        [&a](const QString& folder, const QDateTime& now) {
            return RS::buildFolderManifest(folder, a->sequence, now);
        },
        // An older release.sig is replaced whatever the case of its name.
        [](const QString& folder) {
            return FileOps::resolve(folder, QLatin1String(RS::kReleaseManifestName));
        });
}

// Made absolute and cleaned first, because the last part of "r5/" is empty and that of "." is no
// name. In /srv/r5 both "." and "../r5/" give "r5", which can be compared with the signed name.
QString folderName(const QString& path)
{
    return QFileInfo(QDir::cleanPath(QFileInfo(path).absoluteFilePath())).fileName();
}

// top is the release folder's name in both forms; an archive manifest also names the archive it
// was made for.
void printManifest(const RS::Manifest& m)
{
    const QString what = m.form == RS::Manifest::Form::Folder
                             ? QStringLiteral("folder %1").arg(m.top)
                             : QStringLiteral("archive %1, top folder %2").arg(m.archive, m.top);
    out(QStringLiteral("Manifest: %1, sequence %2, signed %3, %4 file(s)")
            .arg(what)
            .arg(m.sequence)
            .arg(m.signedAt.toString(Qt::ISODate))
            .arg(m.files.size()));
}

// The first difference between what a folder holds and the files its manifest lists.
QString firstDifference(const QList<RS::ManifestFile>& signedFiles, const QList<RS::ManifestFile>& held)
{
    // Holds pointers into held, so that list has to outlive the map. Keys are UTF-8 bytes, which
    // makes the comparison exact as to case.
    QMap<QByteArray, const RS::ManifestFile*> byPath;
    for (const RS::ManifestFile& f : held)
        byPath.insert(f.path.toUtf8(), &f);
    for (const RS::ManifestFile& f : signedFiles) {
        // take removes what it finds, so the entries left after the loop are the files nobody
        // signed. With a and b signed and b and c held, a is reported as missing; with only b
        // signed, c is reported as not part of the release.
        const RS::ManifestFile* h = byPath.take(f.path.toUtf8());
        if (!h)
            return QStringLiteral("%1 of the signed release is missing from the folder").arg(f.path);
        if (h->size != f.size || h->sha256 != f.sha256)
            return QStringLiteral("%1 differs from the signed release").arg(f.path);
    }
    if (!byPath.isEmpty())
        return QStringLiteral("%1 is not part of the signed release").arg(byPath.first()->path);
    return {};
}

// The sequence is compared last, so Older is returned only for a release whose signature, name and
// files all passed.
int verifyFolder(const QString& folder, const RS::TrustedKeys& keys, quint64 installed)
{
    const QString name = folderName(folder);
    const QString found = FileOps::findEntry(folder, QLatin1String(RS::kReleaseManifestName));
    // With no entry found, the standard name is used so that the message can say which file was
    // looked for.
    const QString sigPath =
        folder + u'/' + (found.isEmpty() ? QLatin1String(RS::kReleaseManifestName) : found);
    if (found.isEmpty() || !FileOps::isRegularFile(sigPath)) {
        out(RS::notSignedLine(name) + QStringLiteral(": no ") + sigPath);
        return Refused;
    }
    QFile sig(sigPath);
    if (!sig.open(QIODevice::ReadOnly)) {
        err(QStringLiteral("%1 cannot be read: %2").arg(sigPath, sig.errorString()));
        return FileFailed;
    }
    // One byte beyond the limit is read, so an oversized file yields more than kMaxManifestBytes
    // bytes without being loaded whole.
    const RS::Verified v = RS::verify(sig.read(RS::kMaxManifestBytes + 1), keys.keys);
    if (!v.ok) {
        out(RS::signatureFailedLine(name) + QStringLiteral(": ") + v.error);
        return BadSignature;
    }
    const RS::Manifest& m = v.manifest;
    printManifest(m);
    // A renamed folder is refused even when every file in it matches.
    if (m.top != name) {
        out(RS::nameDiffersLine(name, m.top));
        return BadSignature;
    }
    // Every file the folder holds, compared with the manifest both ways.
    try {
        // The rebuilt manifest is a temporary that lasts to the end of this statement, long enough
        // for the pointers firstDifference keeps into its files.
        const QString difference =
            firstDifference(m.files, RS::buildFolderManifest(folder, m.sequence, m.signedAt).files);
        if (!difference.isEmpty()) {
            out(RS::signatureFailedLine(name) + QStringLiteral(": ") + difference);
            return BadSignature;
        }
    } catch (const AppError& e) {
        // A folder that cannot be listed as a release counts as a failed check, not as FileFailed.
        out(RS::signatureFailedLine(name) + QStringLiteral(": ") + e.message());
        return BadSignature;
    }
    // Without --installed the value is 0, and no sequence is lower than that.
    if (const std::optional<RS::OlderRelease> older = RS::olderThanApplied(m.sequence, installed)) {
        out(RS::olderReleaseLine(name, older->sequence, older->applied));
        return Older;
    }
    out(QStringLiteral("Good signature, folder and files match"));
    return Done;
}

// Checks the arguments for both forms, hands a folder to verifyFolder and handles an archive
// itself. The results are tested in the order of how much they leave to trust: no signature, bad
// signature, other name, other files, older sequence.
int verify(const QStringList& args)
{
    const Args a = parse(args, {QStringLiteral("pub"), QStringLiteral("installed")});
    if (!a.error.isEmpty())
        return usage(a.error);
    if (!a.options.contains(QStringLiteral("pub")) || a.rest.size() != 1)
        return usage(QStringLiteral("verify needs --pub KEY and one ARCHIVE or FOLDER"));
    const RS::TrustedKeys keys = RS::parseTrustedKeys(a.options.value(QStringLiteral("pub")));
    // Bad keys are named but do not end the run as long as one valid key is left, so one mistyped
    // entry in a list does not block the others.
    for (const QString& bad : keys.invalid)
        err(QStringLiteral("not a public key: %1").arg(bad));
    if (keys.keys.isEmpty())
        return usage(QStringLiteral("--pub names no valid public key"));
    quint64 installed = 0;
    if (a.options.contains(QStringLiteral("installed"))) {
        const std::optional<quint64> n = number(a.options.value(QStringLiteral("installed")));
        if (!n)
            return usage(QStringLiteral("--installed takes a whole number, 0 or more"));
        installed = *n;
    }
    // A path that does not exist is no folder either, so it goes on as an archive.
    if (QFileInfo(a.rest[0]).isDir())
        return verifyFolder(a.rest[0], keys, installed);
    const QString archive = a.rest[0];
    const QString sigPath = archive + QLatin1String(RS::kSignatureSuffix);
    Digest::FileDigest digest;
    try {
        // Done before the signature file is opened, so an unreadable archive ends with FileFailed
        // whether it is signed or not.
        digest = Digest::digestFile(archive);
    } catch (const AppError& e) {
        err(e.message());
        return FileFailed;
    }
    // Stays empty only when there is no signature file; an empty file gives an empty array
    // instead. A file that exists but cannot be opened is a read error and not an unsigned
    // archive.
    std::optional<QByteArray> signature;
    QFile sig(sigPath);
    if (sig.open(QIODevice::ReadOnly)) {
        signature = sig.read(RS::kMaxManifestBytes + 1);
    } else if (sig.exists()) {
        err(QStringLiteral("%1 cannot be read: %2").arg(sigPath, sig.errorString()));
        return FileFailed;
    }
    out(QStringLiteral("Archive: %1 (%2 bytes, SHA-256 %3)")
            .arg(archive)
            .arg(digest.size)
            .arg(QString::fromLatin1(digest.sha256.toHex())));

    // The name without its folder, so an archive may be checked wherever it lies.
    const QString name = QFileInfo(archive).fileName();
    const RS::CheckResult r = RS::checkArchive(digest, name, signature, keys, installed);
    // These two results return before the manifest is used; the later ones print it first, so a
    // reader sees what was signed beside the reason for a refusal.
    if (r.status == RS::Status::NotSigned) {
        out(RS::notSignedLine(name) + QStringLiteral(": no ") + sigPath);
        return Refused;
    }
    if (r.status == RS::Status::SignatureFailed) {
        out(RS::signatureFailedLine(name) + QStringLiteral(": ") + r.message);
        return BadSignature;
    }
    const RS::Manifest& m = r.manifest;
    printManifest(m);
    if (r.status == RS::Status::NameDiffers) {
        out(RS::logLine(r, name));
        return BadSignature;
    }
    // The archive's SHA-256 is signed; its listing is compared as well, so a
    // faulty signer shows here rather than at a store.
    try {
        // Rebuilt with the manifest's own sequence and time, which would otherwise differ on every
        // run and hide whether the files do.
        const RS::Manifest again = RS::buildManifest(archive, m.sequence, m.signedAt);
        if (RS::serialiseBody(again) != RS::serialiseBody(m)) {
            out(RS::signatureFailedLine(name) +
                QStringLiteral(": the archive's files differ from the manifest"));
            return BadSignature;
        }
    } catch (const AppError& e) {
        out(RS::signatureFailedLine(name) + QStringLiteral(": ") + e.message());
        return BadSignature;
    }
    // Tested after the listing, so an older archive whose files also differ ends with
    // BadSignature.
    if (r.status == RS::Status::OlderRelease) {
        out(RS::olderReleaseLine(name, r.sequence, r.installed));
        return Older;
    }
    out(QStringLiteral("Good signature, archive and files match"));
    return Done;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // The program's own name is dropped, so args starts with the command, and after takeFirst it
    // holds just that command's arguments.
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty())
        return usage(QStringLiteral("no command given"));
    const QString command = args.takeFirst();
    if (command == QLatin1String("--help") || command == QLatin1String("-h") ||
        command == QLatin1String("help")) {
        std::fputs(kHelp, stdout);
        return Done;
    }
    if (command == QLatin1String("--version")) {
        out(QStringLiteral("patchsign %1").arg(productVersion()));
        return Done;
    }
    try {
        if (command == QLatin1String("keygen"))
            return keygen(args);
        if (command == QLatin1String("pubkey"))
            return pubkey(args);
        if (command == QLatin1String("sign"))
            return sign(args);
        if (command == QLatin1String("sign-release"))
            return signRelease(args);
        if (command == QLatin1String("verify"))
            return verify(args);
    } catch (const AppError& e) {
        // Commands catch an AppError themselves where it means another status; one that gets here
        // becomes FileFailed.
        err(e.message());
        return FileFailed;
    }
    // Reached only when no command matched, since each branch above returns.
    return usage(QStringLiteral("unknown command %1").arg(command));
}
