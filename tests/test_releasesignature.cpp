/*
 * Signs releases with the command-line tool or takes fixtures made beforehand, spoils one thing at
 * a time, and checks the status, message or exit code that comes back. The Signed fixture makes
 * fresh old and new key pairs for each test and gathers tool output in outputs, which several
 * tests search for secret key text at their end. The table-driven tests build the release again
 * before each row, so damage done by one row does not reach the next. The remaining tests cover
 * the settings file that holds keys and sequences, and the zip reader that lists an archive's
 * entries.
 */
#include "core/release/checktexts.h"
#include "download/ftpsettings.h"
#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/signing.h"
#include "platform/zipcontents.h"
#include "support/testenv.h"
#include "support/toolrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace RS = ReleaseSignature;

namespace {

// PU_FIXTURES_DIR has to be defined as a string literal, because it is joined to "/signed" by
// literal concatenation at compile time.
const QString kFixtures = QStringLiteral(PU_FIXTURES_DIR "/signed");

// A zip written with Python's zipfile: a name ending in '/' is a folder entry,
// content starting with "@link:" makes a symbolic link to the rest.
void makeZip(const QString& path, const QList<std::pair<QString, QByteArray>>& entries)
{
    // The script runs through python3 -c, so sys.argv[1] is the first argument after the code, the
    // path of the zip to write.
    QString code = QStringLiteral(
        "import zipfile, base64, sys\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n");
    for (const auto& [name, data] : entries) {
        // Names and contents go into the script as base64, which holds no quote, backslash or line
        // end, so any bytes can stand inside a Python literal without escaping.
        const QString n = QString::fromLatin1(name.toUtf8().toBase64());
        if (data.startsWith("@link:")) {
            // 0o120777 is the Unix mode of a symbolic link and belongs in the high 16 bits of
            // external_attr; create_system 3 marks the entry as made on Unix, so that readers take
            // those bits as a mode. The entry's content is the link target: "@link:/etc/passwd"
            // without its first six bytes gives "/etc/passwd".
            code +=
                QStringLiteral("i = zipfile.ZipInfo(base64.b64decode('%1').decode())\ni.create_system = 3\n"
                               "i.external_attr = 0o120777 << 16\nz.writestr(i, base64.b64decode('%2'))\n")
                    .arg(n, QString::fromLatin1(data.mid(6).toBase64()));
        } else {
            // zipfile merely warns about a name it has already written, so a list naming R7/x
            // twice really gives a zip with two entries of that path.
            code += QStringLiteral("z.writestr(base64.b64decode('%1').decode(), base64.b64decode('%2'))\n")
                        .arg(n, QString::fromLatin1(data.toBase64()));
        }
    }
    // Closing writes the central directory, without which the file cannot be read as a zip.
    code += QStringLiteral("z.close()\n");
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), code, path});
    // ASSERT_ leaves the function it stands in, so makeZip has to return void. A failure here
    // marks the test as failed, but the caller still goes on.
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// Names directly inside the folder, hidden ones too. The sort goes by code value, so the expected
// lists depend neither on the directory's own order nor on a locale.
QStringList entries(const QString& folder)
{
    QStringList l = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    l.sort();
    return l;
}

// An absent .sig comes back as nullopt and not as an empty array, because checkArchive tells the
// two apart: the missing .sig case expects NotSigned, the damaged one SignatureFailed.
std::optional<QByteArray> sigOf(const QString& archive)
{
    QFile f(archive + QStringLiteral(".sig"));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

// Two key pairs made with the tool, the old and the new one of a rotation.
class Signed : public ::testing::Test
{
protected:
    // Runs before each test, so no key is shared between tests. If keygen fails here the test body
    // is not run at all.
    void SetUp() override
    {
        for (const char* name : {"old", "new"}) {
            const ToolRun r = patchsign({QStringLiteral("keygen"), key(name)});
            ASSERT_EQ(r.code, 0) << r.err.toStdString();
            outputs << r.out << r.err;
            // The trimmed standard output is taken whole as the public key and goes as it is into
            // --pub and parseTrustedKeys.
            pub[name] = r.out.trimmed();
        }
    }
    QString key(const char* name) const { return dir.filePath(QLatin1String(name) + QStringLiteral(".key")); }
    QString path(const QString& name) const { return dir.filePath(name); }
    // Signs with the tool; returns its run.
    ToolRun sign(const char* keyName, const QStringList& archives,
                 const QString& sequence = QStringLiteral("7"))
    {
        // The default sequence 7 is what the expected texts and codes count on: against an
        // accepted 7 the archive still passes, against 8 it is refused as older. Archives come
        // last, so one call can sign several.
        ToolRun r = patchsign(QStringList{QStringLiteral("sign"), QStringLiteral("--key"), key(keyName),
                                          QStringLiteral("--sequence"), sequence} +
                              archives);
        // Both streams are kept, on success and on failure, for the later search against
        // secrets().
        outputs << r.out << r.err;
        return r;
    }
    // The release zip the tests sign: top folder R7.
    QString release(const QString& name = QStringLiteral("r.zip"))
    {
        const QString zip = path(name);
        // The "R7/" entry is a folder entry and gets no line in the manifest, so this zip is
        // signed with three files: 01.sql, 02.sql and DRIVER.INI, in that order.
        makeZip(zip, {{"R7/", {}},
                      {"R7/ScriptUpdate/01.sql", "select 1\n"},
                      {"R7/ScriptUpdate/02.sql", "update t set a = 1\n"},
                      {"R7/SystemFile/DRIVER.INI", "[DRIVER]\n"}});
        return zip;
    }
    // Every secret line of the key files, which no output may hold.
    QStringList secrets() const
    {
        QStringList s;
        for (const char* name : {"old", "new"}) {
            // The secret is the second line of a key file. Its first 40 characters are searched
            // for as well, to catch a quotation that was cut short. If the line were absent the
            // result would be an empty string, which any text contains, so the searches would fail
            // instead of passing unnoticed.
            const QByteArray line = readFile(key(name)).split('\n').value(1);
            s << QString::fromLatin1(line) << QString::fromLatin1(line.left(40));
        }
        return s;
    }

    // Has to stay declared before dir: members are initialised in the order of declaration, and
    // dir takes its path from tmp. The folder and all keys in it go when the test object is
    // destroyed.
    QTemporaryDir tmp;
    QDir dir{tmp.path()};
    QMap<QString, QString> pub;
    QStringList outputs;
};

} // namespace

// The fixture was made by tests/fixtures/signed/make_fixture.py with Python and
// OpenSSL alone, so a fault shared by our signer and verifier cannot pass.
TEST(SignedFixture, VerifierAcceptsItAndSignerReproducesItByteForByte)
{
    const QString zip = kFixtures + QStringLiteral("/Rel42.zip");
    const QByteArray sig = readFile(zip + QStringLiteral(".sig"));
    const RS::TrustedKeys keys =
        RS::parseTrustedKeys(QString::fromLatin1(readFile(kFixtures + "/Rel42.pub")));
    ASSERT_EQ(keys.keys.size(), 1);

    // The last argument is the sequence accepted before. It equals the signed 42 and the archive
    // is still taken, so the same release can be received again.
    const RS::CheckResult r = RS::checkArchive(zip, QStringLiteral("Rel42.zip"), sig, keys, 42);
    ASSERT_EQ(r.status, RS::Status::Ok) << r.message.toStdString();
    EXPECT_EQ(r.manifest.archive, "Rel42.zip");
    EXPECT_EQ(r.manifest.top, "Rel42");
    EXPECT_EQ(r.manifest.sequence, 42u);
    EXPECT_EQ(r.manifest.signedAt, QDateTime(QDate(2026, 3, 29), QTime(2, 30), Qt::UTC));
    QStringList paths;
    for (const RS::ManifestFile& f : r.manifest.files)
        paths << f.path;
    // The order is that of plain code values and not of a language: Z (0x5A) comes before a
    // (0x61), and é comes after both. A signer sorting by locale would give other bytes and
    // another signature.
    EXPECT_EQ(paths,
              QStringList({"ReceiptFormat/Z.txt", "ReceiptFormat/a.txt",
                           QStringLiteral("ReceiptFormat/été.txt"), "Report/empty.rpt",
                           "ScriptUpdate/01 first.sql", "ScriptUpdate/02.ts", "SystemFile/DRIVER.INI"}));
    EXPECT_EQ(r.manifest.files[3].size, 0u);

    // Ed25519 signatures are deterministic: the same manifest and key give the same bytes.
    QByteArray secret = RS::readSecretKeyFile(kFixtures + QStringLiteral("/fixture.key"));
    // The signing time is part of the signed text, so it is taken from the fixture's manifest; the
    // current time would change the body and with it the signature.
    const RS::Manifest built = RS::buildManifest(zip, 42, r.manifest.signedAt);
    // The signature covers the text in front of its own line, so the body is the .sig cut at
    // "Signature: ".
    EXPECT_EQ(RS::serialiseBody(built), sig.left(sig.indexOf("Signature: ")));
    EXPECT_EQ(RS::sign(built, secret), sig);
    Signing::wipe(secret);

    const ToolRun tool = patchsign(
        {"verify", "--pub", QString::fromLatin1(readFile(kFixtures + "/Rel42.pub")).trimmed(), zip});
    EXPECT_EQ(tool.code, 0) << tool.out.toStdString() << tool.err.toStdString();
    EXPECT_TRUE(tool.out.contains("sequence 42")) << tool.out.toStdString();
}

// The folder fixture, made the same way: the folder form read and written byte for byte.
TEST(SignedFixture, FolderSignedInPlaceIsReadAndRebuiltByteForByte)
{
    const QString folder = kFixtures + QStringLiteral("/Rel43");
    const QByteArray sig = readFile(folder + QStringLiteral("/release.sig"));
    const QString pub = QString::fromLatin1(readFile(kFixtures + "/Rel42.pub")).trimmed();
    const RS::TrustedKeys keys = RS::parseTrustedKeys(pub);

    const RS::Verified v = RS::verify(sig, keys.keys);
    ASSERT_TRUE(v.ok) << v.error.toStdString();
    EXPECT_EQ(v.manifest.form, RS::Manifest::Form::Folder);
    EXPECT_EQ(v.manifest.top, "Rel43");
    EXPECT_TRUE(v.manifest.archive.isEmpty());
    EXPECT_EQ(v.manifest.sequence, 43u);
    // Stops the test on a wrong count, since files[5] is read next.
    ASSERT_EQ(v.manifest.files.size(), 7);
    EXPECT_EQ(v.manifest.files[5].path, "SystemFile/.hidden"); // hidden files are signed too

    QByteArray secret = RS::readSecretKeyFile(kFixtures + QStringLiteral("/fixture.key"));
    // The folder holds release.sig by now. The bytes can match only if buildFolderManifest leaves
    // that file out, as a manifest cannot list a digest of itself.
    const RS::Manifest built = RS::buildFolderManifest(folder, 43, v.manifest.signedAt);
    EXPECT_EQ(RS::serialiseBody(built), sig.left(sig.indexOf("Signature: ")));
    EXPECT_EQ(RS::sign(built, secret), sig);
    Signing::wipe(secret);

    // The folder's own check takes it; an archive's check does not take a folder's manifest.
    EXPECT_EQ(
        RS::checkReleaseFolder(folder, {"ScriptUpdate/01 first.sql", "SystemFile/DRIVER.INI"}, keys).status,
        RS::Status::Ok);
    // The digest handed in is an empty one and the name is the right one, so the message has to
    // show what refuses the manifest: its folder form, not a difference in bytes or name.
    const RS::CheckResult asArchive =
        RS::checkArchive(Digest::FileDigest{}, QStringLiteral("Rel43"), sig, keys, 0);
    EXPECT_EQ(asArchive.status, RS::Status::SignatureFailed);
    EXPECT_TRUE(asArchive.message.contains("folder's manifest")) << asArchive.message.toStdString();

    const ToolRun tool = patchsign({"verify", "--pub", pub, folder});
    EXPECT_EQ(tool.code, 0) << tool.out.toStdString() << tool.err.toStdString();
    EXPECT_TRUE(tool.out.contains("folder Rel43, sequence 43")) << tool.out.toStdString();
}

TEST_F(Signed, KeygenWritesAPrivateFilePrintsThePublicKeyAndNeverOverwrites)
{
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(key("new")).constData(), &st), 0);
    // st_mode also carries the file type, so the mask keeps the permission bits alone. 0600 lets
    // the owner read and write and gives nobody else access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(RS::parsePublicKey(pub["new"]).has_value()) << pub["new"].toStdString();
    EXPECT_NE(pub["old"], pub["new"]);

    // The content is compared as well as the exit code, because a refusal reported after the file
    // was already truncated would still lose the key.
    const QByteArray before = readFile(key("new"));
    const ToolRun again = patchsign({"keygen", key("new")});
    EXPECT_EQ(again.code, 2);
    EXPECT_EQ(readFile(key("new")), before);

    const ToolRun shown = patchsign({"pubkey", key("new")});
    EXPECT_EQ(shown.code, 0);
    EXPECT_EQ(shown.out.trimmed(), pub["new"]);
    outputs << again.out << again.err << shown.out << shown.err;

    // A damaged secret key file is named, its content never shown.
    const QString damaged = path("damaged.key");
    const QList<QByteArray> keyLines = readFile(key("new")).split('\n');
    // Adding one character makes the secret line invalid while the whole secret stays in it, so an
    // error message quoting the line would be caught by the search at the end.
    writeFile(damaged, keyLines[0] + '\n' + keyLines[1] + "x\n");
    const QString zip = release();
    // The same zip is first signed with the intact key, which shows that the exit code 2 below
    // comes from the key file and not from the archive.
    const ToolRun good = sign("new", {zip});
    ASSERT_EQ(good.code, 0) << good.err.toStdString();
    const ToolRun bad = patchsign({"sign", "--key", damaged, "--sequence", "1", zip});
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(bad.err.contains(damaged)) << bad.err.toStdString();
    outputs << bad.out << bad.err;
    for (const QString& s : secrets())
        for (const QString& o : outputs)
            EXPECT_FALSE(o.contains(s));
}

TEST_F(Signed, ReceivedArchiveIsCheckedAgainstKeysBytesAndSequence)
{
    // An empty spoil leaves the archive as it was signed. accepted is the sequence the store has
    // already taken, 0 for none, and line is the expected log line, empty when the archive passes.
    struct Case
    {
        const char* name;
        std::function<void(const QString& zip, const QString& sig)> spoil;
        QString keys;
        quint64 accepted;
        RS::Status status;
        QString line;
    };
    const QString notSigned = QStringLiteral("Not signed [r.zip]");
    const QString failed = QStringLiteral("Signature check failed [r.zip]");
    // The text to change has to be found first: a replacement that matched nothing would leave the
    // file whole, and the case would no longer test an edit.
    auto edit = [](const QString& file, const QByteArray& from, const QByteArray& to) {
        QByteArray data = readFile(file);
        ASSERT_TRUE(data.contains(from));
        writeFile(file, data.replace(from, to));
    };
    const Case cases[] = {
        {"good archive", {}, pub["new"], 7, RS::Status::Ok, {}},
        {"rotated key, signed by the second", {}, pub["old"] + " , " + pub["new"], 0, RS::Status::Ok, {}},
        {"flipped byte in the archive",
         [](const QString& zip, const QString&) {
             QByteArray data = readFile(zip);
             // One bit of the middle byte changes and the size stays the same, so the length
             // cannot give the damage away. The next case shortens the file by one byte instead.
             data[data.size() / 2] = char(data[data.size() / 2] ^ 0x01);
             writeFile(zip, data);
         },
         pub["new"], 0, RS::Status::SignatureFailed, failed},
        {"archive cut short",
         [](const QString& zip, const QString&) { writeFile(zip, readFile(zip).chopped(1)); }, pub["new"], 0,
         RS::Status::SignatureFailed, failed},
        {"manifest edited after signing",
         [&](const QString&, const QString& sig) { edit(sig, "Sequence: 7\n", "Sequence: 9\n"); }, pub["new"],
         0, RS::Status::SignatureFailed, failed},
        {"file line edited after signing",
         [&](const QString&, const QString& sig) {
             // With 03.sql in place of 02.sql the file lines are still in order and well formed,
             // so it is the signature that has to refuse the text.
             edit(sig, " ScriptUpdate/02.sql", " ScriptUpdate/03.sql");
         },
         pub["new"], 0, RS::Status::SignatureFailed, failed},
        {"signed by an unknown key", {}, pub["old"], 0, RS::Status::SignatureFailed, failed},
        {"keys set, none valid", {}, QStringLiteral("not-a-key"), 0, RS::Status::SignatureFailed, failed},
        {"missing .sig", [](const QString&, const QString& sig) { QFile::remove(sig); }, pub["new"], 0,
         RS::Status::NotSigned, notSigned},
        {"damaged .sig",
         [](const QString&, const QString& sig) { writeFile(sig, "PatchReleaseManifest 1\n"); }, pub["new"],
         0, RS::Status::SignatureFailed, failed},
        {"lower sequence than the accepted one",
         {},
         pub["new"],
         8,
         RS::Status::OlderRelease,
         QStringLiteral("Older release refused [r.zip] (sequence 7, installed 8)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zip and .sig are made anew for each case. Signing replaces a .sig that is already there,
        // which the case after the damaged .sig depends on.
        const QString zip = release();
        ASSERT_EQ(sign("new", {zip}).code, 0);
        if (c.spoil)
            c.spoil(zip, zip + ".sig");
        const RS::TrustedKeys keys = RS::parseTrustedKeys(c.keys);
        // isSet() says that something was entered, not that it is valid. "not-a-key" counts as set
        // and then refuses the archive, so a mistyped key does not act like an empty setting; " ,
        // " holds separators alone and counts as not set.
        EXPECT_TRUE(keys.isSet());
        const RS::CheckResult r =
            RS::checkArchive(zip, QStringLiteral("r.zip"), sigOf(zip), keys, c.accepted);
        EXPECT_EQ(r.status, c.status) << r.message.toStdString();
        // An archive that passes has an empty log line; a refused one is named in its line.
        EXPECT_EQ(RS::logLine(r, "r.zip"), c.line);
        if (r.ok()) {
            EXPECT_EQ(r.manifest.top, "R7");
            EXPECT_EQ(r.manifest.files.size(), 3);
        }
        for (const QString& s : secrets())
            EXPECT_FALSE(r.message.contains(s));
    }
    EXPECT_FALSE(RS::parseTrustedKeys(" , ").isSet());

    // Received under another name than it was signed under: refused by name, exactly.
    const QString zip = release();
    ASSERT_EQ(sign("new", {zip}).code, 0);
    const RS::TrustedKeys keys = RS::parseTrustedKeys(pub["new"]);
    // The three names differ from r.zip in the whole name, in case alone and by one space at the
    // end. None is trimmed or folded before the comparison.
    for (const char* name : {"Urgent_Fix_9.zip", "R.zip", "r.zip "}) {
        SCOPED_TRACE(name);
        const RS::CheckResult r = RS::checkArchive(zip, QLatin1String(name), sigOf(zip), keys, 0);
        EXPECT_EQ(r.status, RS::Status::NameDiffers);
        EXPECT_TRUE(r.message.contains("signed under the name r.zip")) << r.message.toStdString();
        EXPECT_EQ(RS::logLine(r, QLatin1String(name)),
                  QStringLiteral("Renamed release refused [%1] (signed under the name r.zip)").arg(name));
    }
    // The name is compared once the bytes are known to be the signed ones.
    writeFile(zip, readFile(zip).chopped(1));
    EXPECT_EQ(RS::checkArchive(zip, QStringLiteral("other.zip"), sigOf(zip), keys, 0).status,
              RS::Status::SignatureFailed);
}

TEST_F(Signed, VerifyCommandReportsWhatItFoundWithItsExitCode)
{
    const QString zip = release();
    ASSERT_EQ(sign("new", {zip}).code, 0);
    // The exit codes met in this test: 0 for a good signature, 1 for a key argument that cannot be
    // used, 2 for an archive that is not there, 3 for not signed, 4 for a failed signature or
    // another name, 5 for an older release.
    struct Case
    {
        QStringList args;
        int code;
        // Searched for in the standard output. An empty string is found in any text, so those rows
        // check the exit code alone.
        const char* says;
    };
    const Case cases[] = {
        {{"--pub", pub["new"], zip}, 0, "Good signature"},
        {{"--pub", pub["old"] + "," + pub["new"], "--installed", "7", zip}, 0, "sequence 7"},
        {{"--pub", pub["old"], zip}, 4, "Signature check failed [r.zip]"},
        {{"--pub", pub["new"], "--installed", "8", zip},
         5,
         "Older release refused [r.zip] (sequence 7, installed 8)"},
        {{"--pub", pub["new"], path("none.zip")}, 2, ""},
        {{"--pub", "nonsense", zip}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolRun r = patchsign(QStringList{"verify"} + c.args);
        outputs << r.out << r.err;
        EXPECT_EQ(r.code, c.code) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QLatin1String(c.says))) << r.out.toStdString();
    }
    // A store takes an archive only under the name it was signed under, and so does verify.
    ASSERT_TRUE(QFile::copy(zip, path("renamed.zip")) && QFile::copy(zip + ".sig", path("renamed.zip.sig")));
    // The .sig was copied along under the new name because verify looks for it beside the archive.
    // Without that copy the answer would be "Not signed" and not the refusal of the name.
    const ToolRun renamed = patchsign({"verify", "--pub", pub["new"], path("renamed.zip")});
    EXPECT_EQ(renamed.code, 4) << renamed.out.toStdString();
    EXPECT_TRUE(renamed.out.contains("Renamed release refused [renamed.zip] (signed under the name r.zip)"))
        << renamed.out.toStdString();

    QFile::remove(zip + ".sig");
    const ToolRun unsigned_ = patchsign({"verify", "--pub", pub["new"], zip});
    EXPECT_EQ(unsigned_.code, 3);
    EXPECT_TRUE(unsigned_.out.contains("Not signed [r.zip]"));
    for (const QString& s : secrets())
        for (const QString& o : outputs)
            EXPECT_FALSE(o.contains(s));
}

TEST_F(Signed, SignRefusesArchivesARunCouldNotApplySafelyAndSignsNoneThen)
{
    struct Case
    {
        const char* name;
        QList<std::pair<QString, QByteArray>> entries;
        const char* says;
    };
    const Case cases[] = {
        {"two top folders", {{"R7/a.sql", "a"}, {"B/b.sql", "b"}}, "2 top folders (R7, B)"},
        {"no top folder", {{"a.sql", "a"}}, "beside the top folder"},
        {"a file beside the top folder", {{"R7/a.sql", "a"}, {"readme.txt", "r"}}, "beside the top folder"},
        {"case-equal file paths",
         {{"R7/ScriptUpdate/a.sql", "a"}, {"R7/ScriptUpdate/A.sql", "b"}},
         "R7/ScriptUpdate/a.sql and R7/ScriptUpdate/A.sql are equal without regard to case"},
        {"case-equal folders",
         {{"R7/Report/x.rpt", "a"}, {"R7/report/y.rpt", "b"}},
         "equal without regard to case"},
        {"top folders equal but for case", {{"R7/x", "a"}, {"r7/y", "b"}}, "equal without regard to case"},
        {"a file and a folder of one name",
         {{"R7/Report", "a"}, {"R7/REPORT/y.rpt", "b"}},
         "equal without regard to case"},
        {"the same path twice", {{"R7/x", "a"}, {"R7/x", "b"}}, "twice"},
        {"a file that is also a folder", {{"R7/x", "a"}, {"R7/x/y", "b"}}, "both a file and a folder"},
        {"symbolic link", {{"R7/x", "a"}, {"R7/passwd", "@link:/etc/passwd"}}, "symbolic link"},
        {"path leading outside", {{"R7/x", "a"}, {"R7/../../x", "b"}}, "outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString good = release(QStringLiteral("good.zip"));
        const QString bad = path(QStringLiteral("bad.zip"));
        // Removed first, so that if makeZip cannot write, the zip of the case before is not signed
        // in its place.
        QFile::remove(bad);
        makeZip(bad, c.entries);
        // The good archive stands first on purpose: a tool that signed while going along would
        // already have written good.zip.sig when it came to bad.zip. All archives have to be
        // checked before the first .sig is written.
        const ToolRun r = sign("new", {good, bad});
        EXPECT_EQ(r.code, 3) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(bad + ".sig"));
        EXPECT_FALSE(QFile::exists(good + ".sig"));
    }
    // Equal names are fine in different folders, and a folder entry adds no line.
    const QString ok = path("ok.zip");
    makeZip(ok, {{"R7/", {}}, {"R7/Empty/", {}}, {"R7/A/x.sql", "1"}, {"R7/B/x.sql", "2"}});
    ASSERT_EQ(sign("new", {ok}).code, 0);
    EXPECT_EQ(readFile(ok + ".sig").count("\nFile: "), 2);
}

TEST_F(Signed, ManifestSignedInAnyButItsOneFormIsRefused)
{
    const QString zip = release();
    // A fixed time, because the cases below search the body for "2026-12-01" and "T08:00:00Z" to
    // replace them.
    const RS::Manifest m = RS::buildManifest(zip, 7, QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC));
    const QByteArray body = RS::serialiseBody(m);
    QByteArray secret = RS::readSecretKeyFile(key("new"));
    const QList<QByteArray> keys = RS::parseTrustedKeys(pub["new"]).keys;
    // Signs whatever text it gets with a key that verify accepts. The signature therefore holds in
    // each case, and a refusal can come from the form of the text alone.
    auto signedText = [&](const QByteArray& b) {
        return b + "Signature: " + Signing::toBase64(Signing::sign(b, secret)).toLatin1() + "\n";
    };
    // Works on a copy, so each case starts from the intact body and has a single fault. The check
    // is an EXPECT because ASSERT_ cannot be used in a lambda that returns a value.
    auto replaced = [&body](const QByteArray& from, const QByteArray& to) {
        QByteArray b = body;
        EXPECT_TRUE(b.contains(from)) << from.constData();
        return b.replace(from, to);
    };
    ASSERT_TRUE(RS::verify(signedText(body), keys).ok);
    ASSERT_TRUE(RS::verify(signedText(body).chopped(1), keys).ok); // no line end after the signature

    const QList<QByteArray> lines = body.split('\n');
    // Seven header lines come first in the archive form, so index 7 is the File line of 01.sql and
    // index 8 that of 02.sql. split() takes the line ends away, and they are put back so that the
    // pair can be found in the body.
    const QByteArray file1 = lines[7] + '\n', file2 = lines[8] + '\n';
    // The bodies are unsigned and get their signature in the loop. Of the byte rows, 0xC0 0xB7 is
    // a two-byte spelling of the digit 7 (0x37), so a lenient decoder would read the correct name
    // R7 from it, and 0xED 0xA0 0x80 stands for the lone surrogate U+D800.
    const struct
    {
        const char* name;
        QByteArray body;
    } cases[] = {
        {"files out of order", replaced(file1 + file2, file2 + file1)},
        {"upper-case digest", replaced(m.sha256.toHex(), m.sha256.toHex().toUpper())},
        {"leading zero", replaced("Sequence: 7\n", "Sequence: 07\n")},
        {"negative sequence", replaced("Sequence: 7\n", "Sequence: -7\n")},
        {"top folder with a slash", replaced("Top: R7\n", "Top: R7/x\n")},
        {"top folder ..", replaced("Top: R7\n", "Top: ..\n")},
        {"path leading outside", replaced(" ScriptUpdate/01.sql", " ../01.sql")},
        {"absolute path", replaced(" ScriptUpdate/01.sql", " /etc/01.sql")},
        {"paths equal but for case", replaced(" ScriptUpdate/02.sql", " scriptUpdate/01.sql")},
        {"month 13", replaced("Signed: 2026-12-01", "Signed: 2026-13-01")},
        {"time not in UTC", replaced("T08:00:00Z", "T08:00:00+01:00")},
        {"CR LF line ends", QByteArray(body).replace("\n", "\r\n")},
        {"first line", replaced("PatchReleaseManifest 1", "PatchReleaseManifest 2")},
        {"missing line", replaced("Top: R7\n", "")},
        {"unknown line", body + "Note: x\n"},
        {"not UTF-8", replaced("Top: R7", "Top: R\xff")},
        {"overlong UTF-8", replaced("Top: R7", "Top: R\xc0\xb7")},
        {"a surrogate in UTF-8", replaced("Top: R7", "Top: R\xed\xa0\x80")},
        {"a file line cut short", body.chopped(1)},
        {"an archive's lines under the folder form's first line",
         replaced("PatchReleaseManifest 1", "PatchReleaseManifest 2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RS::Verified v = RS::verify(signedText(c.body), keys);
        EXPECT_FALSE(v.ok);
        EXPECT_FALSE(v.error.isEmpty());
        // The same text is read a second time with an index. Both ways of reading have to give the
        // same error, or callers would see different reasons for one manifest.
        RS::ManifestIndex index;
        EXPECT_EQ(RS::verify(signedText(c.body), keys, &index).error, v.error);
    }

    // A manifest signed by hand with names that clash without regard to case is refused too; the
    // clash met first in the text is named, before any fault of a later line.
    const QByteArray head = body.left(body.indexOf("\nFile: ") + 1);
    // Writes the paths in the order given, without sorting them. Digest and size are made up for
    // all of them, which does not matter here because verify judges the text and looks at no file.
    auto withFiles = [&head, &m](const QList<QByteArray>& paths) {
        QByteArray b = head;
        for (const QByteArray& p : paths)
            b += "File: " + m.sha256.toHex() + " 1 " + p + '\n';
        return b;
    };
    const struct
    {
        const char* name;
        QList<QByteArray> paths;
        const char* says;
    } clashes[] = {
        {"folders equal but for case", {"A/x", "B/y", "a/z"}, "A and a are equal without regard to case"},
        {"a file that is also a folder", {"A/x", "A/x/y"}, "A/x is both a file and a folder"},
        {"a file and a folder equal but for case", {"A", "a/y"}, "A and a are equal without regard to case"},
        {"names beyond ASCII",
         {"A/\xc3\x89t\xc3\xa9", "A/\xc3\xa9t\xc3\xa9"},
         "equal without regard to case"},
        {"the first of two clashes", {"B/x", "C/x", "b/y", "c/y"}, "B and b are equal"},
        {"a clash before a line out of order", {"A/x", "a/y", "Z", "Y"}, "A and a are equal"},
        {"a line out of order before a clash", {"B", "A", "b"}, "line 9 of the manifest is out of order"},
    };
    for (const auto& c : clashes) {
        SCOPED_TRACE(c.name);
        for (const bool indexed : {false, true}) {
            RS::ManifestIndex index;
            const RS::Verified v =
                RS::verify(signedText(withFiles(c.paths)), keys, indexed ? &index : nullptr);
            EXPECT_FALSE(v.ok);
            EXPECT_TRUE(v.error.contains(QLatin1String(c.says))) << v.error.toStdString();
        }
    }
    // The index finds a file without regard to case and holds what was signed.
    // The index points into the text: the text outlives it.
    const QByteArray listedText = signedText(withFiles({"A/x", "A/\xc3\x89t\xc3\xa9", "B"}));
    RS::ManifestIndex index;
    const RS::Verified listed = RS::verify(listedText, keys, &index);
    ASSERT_TRUE(listed.ok) << listed.error.toStdString();
    // With an index given, the files go into it and manifest.files stays empty. Code that needs
    // the list has to call verify without one, as the accented case below does.
    EXPECT_TRUE(listed.manifest.files.isEmpty());
    ASSERT_EQ(index.size(), 3);
    EXPECT_EQ(index.find("a/X"), 0);
    // Case is ignored beyond ASCII too: é finds É and É finds é. pathText below still returns the
    // spelling that was signed.
    EXPECT_EQ(index.find(QString::fromUtf8("a/\xc3\xa9T\xc3\x89")), 1);
    EXPECT_EQ(index.find("b"), 2);
    // A is a folder of two listed files and not a file itself, and "A/x/" ends in a slash. Neither
    // is a listed path, so the answer is -1.
    EXPECT_EQ(index.find("A"), -1);
    EXPECT_EQ(index.find("A/x/"), -1);
    EXPECT_EQ(index.pathText(1), QString::fromUtf8("A/\xc3\x89t\xc3\xa9"));
    EXPECT_EQ(index.sha256(1), m.sha256);
    EXPECT_EQ(index.fileSize(2), 1u);
    // Each value is decoded on its own: text beyond ASCII comes back as it was signed.
    const RS::Verified accented = RS::verify(signedText(replaced("Top: R7\n", "Top: R\xc3\xa9"
                                                                              "7\n")),
                                             keys);
    // The literal above is split in front of the 7 because a hex escape takes in all hex digits
    // that follow it, and the 7 would become part of the escape.
    ASSERT_TRUE(accented.ok) << accented.error.toStdString();
    EXPECT_EQ(accented.manifest.top, QStringLiteral("R\u00e97"));
    EXPECT_EQ(accented.manifest.files.size(), m.files.size());
    // The text ends with the signature line. A single further character or a second signature line
    // is refused, although the signature over the body still holds.
    EXPECT_FALSE(RS::verify(signedText(body) + "x", keys).ok);
    EXPECT_FALSE(RS::verify(signedText(body) + "Signature: x\n", keys).ok);

    // The folder form has its one exact form too.
    QDir(path("R7")).removeRecursively();
    writeFile(path("R7/ScriptUpdate/01.sql"), "select 1\n");
    writeFile(path("R7/ScriptUpdate/02.sql"), "select 2\n");
    // Built from real files on disk, as the folder form has no archive to read them from. It takes
    // the archive manifest's time, so the replacements below can rely on the same Signed line.
    const QByteArray folderBody = RS::serialiseBody(RS::buildFolderManifest(path("R7"), 7, m.signedAt));
    ASSERT_TRUE(folderBody.startsWith("PatchReleaseManifest 2\nFolder: R7\nSequence: 7\nSigned: "))
        << folderBody.constData();
    ASSERT_TRUE(RS::verify(signedText(folderBody), keys).ok);
    auto folderReplaced = [&folderBody](const QByteArray& from, const QByteArray& to) {
        QByteArray b = folderBody;
        EXPECT_TRUE(b.contains(from)) << from.constData();
        return b.replace(from, to);
    };
    // Each row breaks one rule of the folder form. In the last one 01.sql becomes 09.sql, which
    // now stands in front of 02.sql and so breaks the order without moving a line.
    const struct
    {
        const char* name;
        QByteArray body;
    } folderCases[] = {
        {"first line of the archive form",
         folderReplaced("PatchReleaseManifest 2", "PatchReleaseManifest 1")},
        {"Top in place of Folder", folderReplaced("Folder: R7", "Top: R7")},
        {"an archive line added", folderReplaced("Folder: R7\n", "Folder: R7\nArchive: r.zip\n")},
        {"a Top line added",
         folderReplaced("Signed: 2026-12-01T08:00:00Z\n", "Signed: 2026-12-01T08:00:00Z\nTop: R7\n")},
        {"no Folder line", folderReplaced("Folder: R7\n", "")},
        {"folder name with a slash", folderReplaced("Folder: R7\n", "Folder: R7/x\n")},
        {"files out of order", folderReplaced(" ScriptUpdate/01.sql", " ScriptUpdate/09.sql")},
    };
    for (const auto& c : folderCases) {
        SCOPED_TRACE(c.name);
        const RS::Verified v = RS::verify(signedText(c.body), keys);
        EXPECT_FALSE(v.ok);
        EXPECT_FALSE(v.error.isEmpty());
    }
    // signedText holds secret by reference, so the wipe has to come after the last call that
    // signs.
    Signing::wipe(secret);
}

TEST_F(Signed, ReleaseFolderIsCheckedFileByFileAgainstItsReleaseSig)
{
    const QString zip = release();
    ASSERT_EQ(sign("new", {zip}).code, 0);
    const RS::TrustedKeys keys = RS::parseTrustedKeys(pub["new"]);
    // The last part has to be R7, the top folder named in the manifest, or the check would end
    // with NameDiffers before it said anything about the files.
    const QString folder = path("PatchRelease/R7");
    // The release as the download leaves it: unpacked, its manifest beside.
    auto unpack = [&] {
        // The contents have to be the same bytes as those in release(), because the manifest
        // copied in at the end was made from that zip.
        QDir(folder).removeRecursively();
        writeFile(folder + "/ScriptUpdate/01.sql", "select 1\n");
        writeFile(folder + "/ScriptUpdate/02.sql", "update t set a = 1\n");
        writeFile(folder + "/SystemFile/DRIVER.INI", "[DRIVER]\n");
        writeFile(folder + "/release.sig", readFile(zip + ".sig"));
    };
    // Full paths and a path relative to the release folder are mixed, since checkReleaseFolder
    // takes both.
    const QStringList run = {folder + "/SystemFile/DRIVER.INI", folder + "/ScriptUpdate/01.sql",
                             "ScriptUpdate/02.sql"};
    // Receives paths as the manifest spells them, relative to the release folder. It says which
    // listed files must be there even if the caller did not ask about them.
    auto scripts = [](const QString& p) { return p.startsWith("ScriptUpdate/"); };
    struct Case
    {
        const char* name;
        std::function<void()> change;
        QStringList files;
        RS::Status status;
        // The expected file of the result, relative to the folder as in the manifest. A file that
        // lies outside the folder is reported by the path it was given with, and a fault of the
        // manifest itself names none.
        QString file;
    };
    // A listed file may lie in the folder under another case, but its line answers for one file:
    // while 02.sql is still there, the copy 02.SQL counts as not in the manifest. Both rows need a
    // file system that tells the two names apart.
    const Case cases[] = {
        {"as signed", {}, run, RS::Status::Ok, {}},
        {"names in another case",
         [&] { QFile::rename(folder + "/ScriptUpdate/02.sql", folder + "/ScriptUpdate/02.SQL"); },
         {folder + "/ScriptUpdate/02.SQL"},
         RS::Status::Ok,
         {}},
        {"one script changed", [&] { writeFile(folder + "/ScriptUpdate/02.sql", "drop table t\n"); }, run,
         RS::Status::FileDiffers, "ScriptUpdate/02.sql"},
        {"one script grown", [&] { writeFile(folder + "/ScriptUpdate/01.sql", "select 1\nselect 2\n"); }, run,
         RS::Status::FileDiffers, "ScriptUpdate/01.sql"},
        {"a script added", [&] { writeFile(folder + "/ScriptUpdate/03.sql", "x"); },
         run + QStringList{folder + "/ScriptUpdate/03.sql"}, RS::Status::NotInManifest,
         "ScriptUpdate/03.sql"},
        {"a copy under a name differing in case",
         [&] { QFile::copy(folder + "/ScriptUpdate/02.sql", folder + "/ScriptUpdate/02.SQL"); },
         run + QStringList{folder + "/ScriptUpdate/02.SQL"}, RS::Status::NotInManifest,
         "ScriptUpdate/02.SQL"},
        {"a file outside the folder", {}, {path("r.zip")}, RS::Status::NotInManifest, path("r.zip")},
        {"a listed file gone", [&] { QFile::remove(folder + "/SystemFile/DRIVER.INI"); }, run,
         RS::Status::MissingFromFolder, "SystemFile/DRIVER.INI"},
        {"release.sig edited",
         [&] { writeFile(folder + "/release.sig", readFile(folder + "/release.sig").replace("R7", "R8")); },
         run,
         RS::Status::SignatureFailed,
         {}},
        {"no release.sig", [&] { QFile::remove(folder + "/release.sig"); }, run, RS::Status::NotSigned, {}},
        {"RELEASE.SIG found whatever its case",
         [&] { QFile::rename(folder + "/release.sig", folder + "/RELEASE.SIG"); },
         run,
         RS::Status::Ok,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unpack();
        if (c.change)
            c.change();
        const RS::CheckResult r = RS::checkReleaseFolder(folder, c.files, keys);
        EXPECT_EQ(r.status, c.status) << r.message.toStdString();
        EXPECT_EQ(r.file, c.file);
        if (!c.file.isEmpty()) {
            EXPECT_TRUE(r.message.contains(c.file)) << r.message.toStdString();
        }
    }

    // A script the run would execute that was taken out of the folder.
    unpack();
    QFile::remove(folder + "/ScriptUpdate/01.sql");
    const QStringList left = {folder + "/ScriptUpdate/02.sql"};
    // Without the predicate just the files handed in are looked at. 01.sql is gone but nobody
    // asked about it, so the answer is Ok.
    EXPECT_EQ(RS::checkReleaseFolder(folder, left, keys).status, RS::Status::Ok);
    // With the predicate, the listed paths it accepts must be present as well. 01.sql matches
    // "ScriptUpdate/" and is missing, so a script taken away can no longer go unnoticed.
    const RS::CheckResult r = RS::checkReleaseFolder(folder, left, keys, scripts);
    EXPECT_EQ(r.status, RS::Status::MissingFromFolder);
    EXPECT_EQ(r.file, "ScriptUpdate/01.sql");
    EXPECT_EQ(RS::checkReleaseFolder(folder, left, RS::parseTrustedKeys(pub["old"])).status,
              RS::Status::SignatureFailed);
}

namespace {

// A release folder R7 in the test's folder, as head office prepares it before sign-release.
QString makeFolder(const QString& folder)
{
    // Clears whatever an earlier case left, an old release.sig included, so a folder made here is
    // unsigned.
    QDir(folder).removeRecursively();
    writeFile(folder + "/ScriptUpdate/01.sql", "select 1\n");
    writeFile(folder + "/ScriptUpdate/02.sql", "update t set a = 1\n");
    writeFile(folder + "/SystemFile/DRIVER.INI", "[DRIVER]\n");
    // An empty hidden file gets its line like any other, while the folder Empty gets none. With
    // the two scripts and DRIVER.INI that makes 4 files.
    writeFile(folder + "/SystemFile/.keep", "");
    QDir().mkpath(folder + "/Empty");
    return folder;
}

} // namespace

TEST_F(Signed, SignReleaseSignsTheFolderInPlaceAndVerifyChecksEveryFileAndTheName)
{
    const QString folder = makeFolder(path("R7"));
    auto signRelease = [&](const QStringList& more) {
        ToolRun r = patchsign(QStringList{"sign-release", "--key", key("new")} + more);
        outputs << r.out << r.err;
        return r;
    };
    ToolRun r = signRelease({"--sequence", "7", folder});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("sequence 7, folder R7, 4 file(s)")) << r.out.toStdString();
    const QByteArray sig = readFile(folder + "/release.sig");
    EXPECT_TRUE(sig.startsWith("PatchReleaseManifest 2\nFolder: R7\nSequence: 7\n")) << sig.constData();
    EXPECT_EQ(sig.count("\nFile: "), 4);
    EXPECT_FALSE(sig.contains("release.sig"));

    // Signing again replaces the manifest, whatever the case of its name, and does not list it.
    QFile::rename(folder + "/release.sig", folder + "/RELEASE.SIG");
    // The slash at the end of the argument must not lead to an empty folder name.
    r = signRelease({"--sequence", "8", folder + "/"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // One manifest remains, under the spelling it had before. A second one written as release.sig
    // would leave two names equal but for case, which sign-release itself refuses.
    EXPECT_EQ(entries(folder), (QStringList{"Empty", "RELEASE.SIG", "ScriptUpdate", "SystemFile"}));
    EXPECT_TRUE(readFile(folder + "/RELEASE.SIG").contains("\nSequence: 8\n"));
    EXPECT_EQ(readFile(folder + "/RELEASE.SIG").count("\nFile: "), 4);
    // Goes back to the usual spelling, because the cases below read and remove release.sig by that
    // name.
    QFile::rename(folder + "/RELEASE.SIG", folder + "/release.sig");

    struct Case
    {
        const char* name;
        // Two cases rename the folder, so the path to verify cannot be fixed beforehand.
        std::function<QString()> change; // returns the folder to verify
        QStringList more;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {"as signed", [&] { return folder; }, {}, 0, "Good signature, folder and files match"},
        {"a script changed",
         [&] {
             writeFile(folder + "/ScriptUpdate/02.sql", "drop table t\n");
             return folder;
         },
         {},
         4,
         "ScriptUpdate/02.sql differs from the signed release"},
        {"a file added",
         [&] {
             writeFile(folder + "/SystemFile/EXTRA.INI", "x");
             return folder;
         },
         {},
         4,
         "SystemFile/EXTRA.INI is not part of the signed release"},
        {"a file removed",
         [&] {
             QFile::remove(folder + "/SystemFile/.keep");
             return folder;
         },
         {},
         4,
         "SystemFile/.keep of the signed release is missing"},
        {"renamed",
         [&] {
             QDir().rename(folder, path("R9"));
             return path("R9");
         },
         {},
         4,
         "Renamed release refused [R9] (signed under the name R7)"},
        {"renamed in case only",
         [&] {
             QDir().rename(folder, path("r7"));
             return path("r7");
         },
         {},
         4,
         "signed under the name R7"},
        {"older than installed", [&] { return folder; }, {"--installed", "9"}, 5, "sequence 8, installed 9"},
        {"unknown key", [&] { return folder; }, {"--pub", pub["old"]}, 4, "Signature check failed [R7]"},
        {"no release.sig",
         [&] {
             QFile::remove(folder + "/release.sig");
             return folder;
         },
         {},
         3,
         "Not signed [R7]"},
    };
    // Signed once, with sequence 8, and written back for each case. That works because makeFolder
    // gives the same bytes each time, and it has to be done because makeFolder deletes the whole
    // folder.
    const QByteArray signedSig = readFile(folder + "/release.sig");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rename cases leave R9 or r7 behind, and a folder already standing there would stop a
        // later rename.
        QDir(path("R9")).removeRecursively();
        QDir(path("r7")).removeRecursively();
        makeFolder(folder);
        writeFile(folder + "/release.sig", signedSig);
        const QString checked = c.change();
        // A later --pub stands in place of the first.
        const ToolRun v =
            patchsign(QStringList{"verify", "--pub", pub["new"]} + c.more + QStringList{checked});
        EXPECT_EQ(v.code, c.code) << v.out.toStdString() << v.err.toStdString();
        EXPECT_TRUE(v.out.contains(QLatin1String(c.says))) << v.out.toStdString();
        outputs << v.out << v.err;
    }

    // The sequence is kept to what every JSON reader takes exactly.
    makeFolder(folder);
    // The highest sequence taken is 2^53 - 1, and it is written out in full, not rounded.
    EXPECT_EQ(signRelease({"--sequence", "9007199254740991", folder}).code, 0);
    EXPECT_TRUE(readFile(folder + "/release.sig").contains("\nSequence: 9007199254740991\n"));
    const QString zip = release();
    // The first value is 2^53, one above the limit. The second is 2^64 - 1, the largest that fits
    // in 64 bits, and the third is 2^64, which overflows; a parser that wrapped it round would
    // read 0.
    for (const char* big : {"9007199254740992", "18446744073709551615", "18446744073709551616"}) {
        SCOPED_TRACE(big);
        const QByteArray before = readFile(folder + "/release.sig");
        const ToolRun tooBig = signRelease({"--sequence", QLatin1String(big), folder});
        EXPECT_EQ(tooBig.code, 1);
        EXPECT_TRUE(tooBig.err.contains("9007199254740991")) << tooBig.err.toStdString();
        // A refused sequence must leave the manifest of the earlier signing as it was.
        EXPECT_EQ(readFile(folder + "/release.sig"), before);
        EXPECT_EQ(sign("new", {zip}, QLatin1String(big)).code, 1);
        EXPECT_FALSE(QFile::exists(zip + ".sig"));
    }
    for (const QString& secret : secrets())
        for (const QString& o : outputs)
            EXPECT_FALSE(o.contains(secret));
}

TEST_F(Signed, SignReleaseRefusesWhatAStoreCouldNotCheckAndSignsNoneThen)
{
    struct Case
    {
        const char* name;
        std::function<void(const QString& folder)> add;
        const char* says;
    };
    // Takes the target first and then the place of the link. The target need not exist, which the
    // broken link relies on.
    auto link = [](const QString& target, const QString& at) { ASSERT_TRUE(QFile::link(target, at)); };
    const Case cases[] = {
        {"a link to a file", [&](const QString& f) { link("/etc/passwd", f + "/SystemFile/PASSWD"); },
         "SystemFile/PASSWD is a link"},
        {"a link to a folder", [&](const QString& f) { link("/etc", f + "/Report"); }, "Report is a link"},
        {"a broken link", [&](const QString& f) { link(f + "/gone", f + "/SystemFile/GONE.INI"); },
         "SystemFile/GONE.INI is a link"},
        {"a FIFO",
         [](const QString& f) {
             // Opening a FIFO to read waits until somebody writes to it, so the tool has to refuse
             // it by its type before opening it; otherwise this case would hang.
             ASSERT_EQ(::mkfifo(QFile::encodeName(f + "/SystemFile/PIPE").constData(), 0644), 0);
         },
         "SystemFile/PIPE is not a regular file"},
        {"file names equal but for case",
         [](const QString& f) { writeFile(f + "/ScriptUpdate/01.SQL", "x"); },
         "ScriptUpdate/01.SQL and ScriptUpdate/01.sql are equal without regard to case"},
        {"a folder and a file equal but for case",
         [](const QString& f) { writeFile(f + "/scriptupdate", "x"); }, "equal without regard to case"},
        {"two manifests equal but for case",
         [](const QString& f) {
             writeFile(f + "/release.sig", "old");
             writeFile(f + "/RELEASE.SIG", "older");
         },
         "equal without regard to case"},
        {"a backslash in a name", [](const QString& f) { writeFile(f + "/SystemFile/A\\B.INI", "x"); },
         "the name SystemFile/A\\B.INI cannot be carried"},
        {"a line end in a name", [](const QString& f) { writeFile(f + "/SystemFile/A\nB.INI", "x"); },
         "cannot be carried"},
        {"a name that is not UTF-8",
         [](const QString& f) {
             // 0xFF occurs nowhere in valid UTF-8, so this name cannot be carried in a QString. It
             // is put together as bytes and created with fopen instead of writeFile.
             const QByteArray raw = QFile::encodeName(f + "/SystemFile/") + "A\xff.INI";
             FILE* made = std::fopen(raw.constData(), "w");
             ASSERT_NE(made, nullptr);
             std::fclose(made);
         },
         "cannot be carried"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString good = makeFolder(path("Good"));
        const QString bad = makeFolder(path("R7"));
        c.add(bad);
        // As with the archives, the good folder comes first, so signing folder by folder would
        // show as a release.sig in it.
        const ToolRun r = patchsign({"sign-release", "--key", key("new"), "--sequence", "7", good, bad});
        EXPECT_EQ(r.code, 3) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("nothing was signed"));
        EXPECT_FALSE(QFile::exists(good + "/release.sig"));
        // In the case of two manifests the test itself put a release.sig there, so it must still
        // exist; in the others its presence would mean that the refused folder was signed.
        EXPECT_EQ(QFile::exists(bad + "/release.sig"), QByteArray(c.name).startsWith("two manifests"));
        // A name Qt cannot address, removed by its bytes.
        ::unlink((QFile::encodeName(bad + "/SystemFile/") + "A\xff.INI").constData());
    }
    // Nothing to sign, and no folder at all.
    QDir(path("Void")).removeRecursively();
    // A folder with nothing but an empty folder inside holds no file, and a manifest without files
    // is not made.
    QDir().mkpath(path("Void/Empty"));
    ToolRun r = patchsign({"sign-release", "--key", key("new"), "--sequence", "7", path("Void")});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.err.contains("holds no file")) << r.err.toStdString();
    r = patchsign({"sign-release", "--key", key("new"), "--sequence", "7", path("none")});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.err.contains("not a folder")) << r.err.toStdString();
    // A missing --sequence is an error in the arguments and gives 1, while a folder that was
    // looked at and refused gives 3.
    r = patchsign({"sign-release", "--key", key("new"), path("R7")});
    EXPECT_EQ(r.code, 1);
}

// A release.sig names its folder, in either form: a folder under another name is refused,
// naming both; a terminal set's server path is reached under a name of each store's own.
TEST_F(Signed, ReleaseFolderOfEitherFormIsBoundToTheNameItWasSignedUnder)
{
    const RS::TrustedKeys keys = RS::parseTrustedKeys(pub["new"]);
    const QString zip = release();
    ASSERT_EQ(sign("new", {zip}).code, 0);
    const QString fromArchive = makeFolder(path("A/R7"));
    // makeFolder adds .keep and Empty, which the zip of release() does not have. Both are taken
    // out, so that A/R7 is what unpacking that zip would leave.
    QFile::remove(fromArchive + "/SystemFile/.keep");
    QDir(fromArchive + "/Empty").removeRecursively();
    writeFile(fromArchive + "/release.sig", readFile(zip + ".sig"));
    const QString signedInPlace = makeFolder(path("F/R7"));
    ASSERT_EQ(patchsign({"sign-release", "--key", key("new"), "--sequence", "7", signedInPlace}).code, 0);

    // Relative to the release folder, so the same list still fits after the folder is renamed.
    const QStringList files{"ScriptUpdate/01.sql", "SystemFile/DRIVER.INI"};
    for (const QString& parent : {path("A"), path("F")}) {
        SCOPED_TRACE(parent.toStdString());
        EXPECT_EQ(RS::checkReleaseFolder(parent + "/R7", files, keys).status, RS::Status::Ok);
        EXPECT_EQ(RS::checkReleaseFolder(parent + "/R7/", files, keys).status, RS::Status::Ok);
        for (const char* other : {"Release 1", "r7", "R7 "}) {
            SCOPED_TRACE(other);
            const QString renamed = parent + u'/' + QLatin1String(other);
            ASSERT_TRUE(QDir().rename(parent + "/R7", renamed));
            const RS::CheckResult r = RS::checkReleaseFolder(renamed, files, keys);
            EXPECT_EQ(r.status, RS::Status::NameDiffers);
            EXPECT_EQ(r.message,
                      QStringLiteral("The release folder %1 was signed under the name R7").arg(other));
            // FolderName::Free lifts the comparison of the name and nothing else: signature and
            // files are still checked. The empty argument before it means that no further listed
            // files are demanded.
            EXPECT_EQ(RS::checkReleaseFolder(renamed, files, keys, {}, RS::FolderName::Free).status,
                      RS::Status::Ok);
            // The next name starts from R7 again, so the loop cannot go on if this rename fails.
            ASSERT_TRUE(QDir().rename(renamed, parent + "/R7"));
        }
    }
}

TEST(ReleaseSettings, AppliedSequenceIsOnlyRaisedAndOlderReleasesAreNamed)
{
    TestAppFolder app;
    const QString ini = app.file("PatchSetup.ini");
    writeFile(ini, "[GENERAL]\r\nReleaseSequence=9\r\nUserName=tilo\r\n");
    // The file has no AppliedSequence yet, which reads as 0. The 9 beside it belongs to
    // ReleaseSequence and must not be taken for it.
    EXPECT_EQ(readAppliedSequence(), 0u);
    raiseAppliedSequence(5);
    EXPECT_EQ(readAppliedSequence(), 5u);
    // A lower number is passed over without an error: 3 after 5 leaves 5.
    raiseAppliedSequence(3);
    EXPECT_EQ(readAppliedSequence(), 5u);
    raiseAppliedSequence(RS::kMaxSequence);
    EXPECT_EQ(readAppliedSequence(), RS::kMaxSequence);
    // The two sequences are kept apart, and the rest of the file stays.
    EXPECT_EQ(readReleaseSequence(), 9u);
    EXPECT_EQ(readFtpSettings().userName, "tilo");
    // A value that is there but no plain number throws and does not read as 0, since 0 would make
    // no release count as older. The last one has 20 digits and is above 2^64 - 1, so it tests the
    // overflow.
    for (const char* bad : {"five", "-1", " 5x", "99999999999999999999"}) {
        writeFile(ini, QByteArray("[GENERAL]\nAppliedSequence=") + bad + "\n");
        EXPECT_THROW(readAppliedSequence(), AppError) << bad;
        // Raising has to compare with the stored number first, so it fails on a bad one too.
        EXPECT_THROW(raiseAppliedSequence(7), AppError) << bad;
    }

    struct Case
    {
        quint64 sequence, applied;
        bool older;
    };
    // Older means strictly lower: 3 against 5 is older, 5 against 5 is not, so the same release
    // can be applied again. With 0 applied nothing is older, not even a release with sequence 0.
    for (const Case& c :
         {Case{3, 5, true}, Case{5, 5, false}, Case{6, 5, false}, Case{0, 0, false}, Case{0, 1, true}}) {
        SCOPED_TRACE(c.sequence);
        const std::optional<RS::OlderRelease> older = RS::olderThanApplied(c.sequence, c.applied);
        ASSERT_EQ(older.has_value(), c.older);
        if (older) {
            EXPECT_EQ(older->sequence, c.sequence);
            EXPECT_EQ(older->applied, c.applied);
        }
    }
    EXPECT_EQ(RS::olderReleaseQuestion({3, 5}),
              "This release is older than the one applied (sequence 3, applied 5). Apply it anyway ?");
    EXPECT_EQ(RS::olderReleaseRefusal({3, 5}), "Older release refused (sequence 3, applied 5)");
}

TEST(ZipContents, ListsPathsAsTheExtractionWritesThemAndRefusesDamagedData)
{
    QTemporaryDir dir;
    const QString zip = dir.filePath("a.zip");
    // The names stand in the zip as written here. The reader turns backslashes into slashes and
    // drops "." and empty parts, so "R/./Sub//y" is listed as "R/Sub/y".
    makeZip(zip, {{"R\\Report\\x.rpt", "back"}, {"R/./Sub//y", "dots"}, {"R/Empty/", {}}});
    const QList<ZipContents::Entry> e = ZipContents::read(zip);
    ASSERT_EQ(e.size(), 3);
    EXPECT_EQ(e[0].path, "R/Report/x.rpt");
    EXPECT_EQ(e[0].sha256, Digest::sha256("back"));
    EXPECT_EQ(e[1].path, "R/Sub/y");
    EXPECT_TRUE(e[2].isFolder);
    // A folder has no digest at all, which keeps it apart from an empty file, whose digest is that
    // of zero bytes.
    EXPECT_TRUE(e[2].sha256.isEmpty());

    // A stored entry whose content no longer matches its CRC.
    const QString bad = dir.filePath("bad.zip");
    QProcess p;
    p.start("python3",
            {"-c", "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('R/x','ABCDEFGH')\n",
             bad});
    ASSERT_TRUE(p.waitForFinished(60000));
    QByteArray data = readFile(bad);
    const qsizetype at = data.indexOf("ABCDEFGH");
    // Must be checked before writing at that place: indexOf gives -1 if the text is not found. It
    // cannot be 0 either, as the entry's header comes first.
    ASSERT_GT(at, 0);
    // zipfile stores entries uncompressed unless told otherwise, so the content can be found in
    // the file as plain text. Turning the D into an x keeps each length right, and the CRC is what
    // no longer fits.
    data[at + 3] = 'x';
    writeFile(bad, data);
    EXPECT_THROW(ZipContents::read(bad), AppError);
    // A zip that does not exist throws as well, so a caller cannot mistake it for an archive
    // without entries.
    EXPECT_THROW(ZipContents::read(dir.filePath("none.zip")), AppError);
}

TEST(ReleaseSettings, KeysReadWholeAndSequenceOnlyRaised)
{
    TestAppFolder app;
    const QString ini = app.file("PatchSetup.ini");
    QStringList keys;
    // A public key of 32 bytes takes at least 43 characters in base64. Seven of them with the
    // separators come to 313 or more, well over the 254 asserted below, so a setting cut at that
    // length would lose keys.
    for (int i = 0; i < 7; ++i)
        keys << Signing::toBase64(Signing::generateKeyPair().publicKey);
    writeFile(ini,
              ("[GENERAL]\r\nHostName=ftp.store\r\nReleaseKeys=" + keys.join(", ") + "\r\nUserName=tilo\r\n")
                  .toUtf8());
    ASSERT_GT(keys.join(", ").size(), 254);
    EXPECT_EQ(readReleaseKeys(), keys.join(", "));
    EXPECT_EQ(RS::readTrustedKeys().keys.size(), 7);

    EXPECT_EQ(readReleaseSequence(), 0u);
    raiseReleaseSequence(12);
    EXPECT_EQ(readReleaseSequence(), 12u);
    raiseReleaseSequence(3);
    EXPECT_EQ(readReleaseSequence(), 12u);
    // Raising the sequence rewrote the settings file, so the other keys are read again: host, user
    // and the long key list must have come through unchanged.
    const FtpSettings s = readFtpSettings();
    EXPECT_EQ(s.hostName, "ftp.store");
    EXPECT_EQ(s.userName, "tilo");
    EXPECT_EQ(readReleaseKeys(), keys.join(", "));

    // "1e3" is a number to a parser of floating point values but not a valid sequence, and the
    // last value does not fit in 64 bits.
    for (const char* bad : {"twelve", "-1", "1e3", "99999999999999999999"}) {
        writeFile(ini, QByteArray("[GENERAL]\nReleaseSequence=") + bad + "\n");
        EXPECT_THROW(readReleaseSequence(), AppError) << bad;
    }
}
