/*
 * Checks the settings store from three sides: plain values by key, passwords kept in protected
 * form, and two processes saving into one file. Plain reads and writes go through SettingsStore,
 * while passwords also depend on the key file in the UserConfig folder, which several tests swap,
 * remove or shorten to see what reading does then. The first test needs a configuration folder
 * with no settings file yet. The last one leaves the test process and runs the settingswriter
 * program twice in parallel.
 */
#include "platform/apperror.h"
#include "platform/profilefile.h"
#include "platform/secret.h"
#include "platform/settingsstore.h"
#include "platform/userconfig.h"
#include "support/coretest.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

unsigned modeOf(const QString& path)
{
    struct stat st
    {
    };
    // A failed stat gives 0xFFFF, which no value masked with 0777 can equal, so a missing file
    // fails a mode check instead of passing for mode 0.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0xFFFF;
    return st.st_mode & 0777;
}

class SettingsStoreTest : public CoreTest
{
};

} // namespace

TEST_F(SettingsStoreTest, NothingStoredReadsEmpty)
{
    for (const char* key : {"cserver", "ConnTable", "clogin", "cpassword", "cserverpath"})
        EXPECT_TRUE(SettingsStore::read(key).isEmpty()) << key;
    EXPECT_TRUE(SettingsStore::readPassword("cpassword").isEmpty());
    // Reading, even of a password, must not create the file.
    EXPECT_FALSE(QFile::exists(SettingsStore::filePath()));
}

TEST_F(SettingsStoreTest, KeysWithoutRegardToCaseValuesExactly)
{
    // Blanks at both ends, the INI signs ; = [ ], an empty value and 1000 characters: each would
    // come back changed if the writer trimmed, split or cut values.
    const QString values[] = {QStringLiteral("host\\SQLEXPRESS"), QStringLiteral("  blanks  "),
                              QStringLiteral("a;b=c [x] ;d"), QString(), QStringLiteral("x").repeated(1000)};
    for (const QString& v : values) {
        SettingsStore::write("cServer", v);
        EXPECT_EQ(SettingsStore::read("cserver"), v);
        EXPECT_EQ(SettingsStore::read("CSERVER"), v);
    }
    SettingsStore::write("cLogin", "sa");
    SettingsStore::write("CLOGIN", "other");
    EXPECT_EQ(SettingsStore::read("clogin"), "other");
    // The count is case-sensitive: "cLogin=" holds "ogin=", "CLOGIN=" does not. One hit shows that
    // the second write kept the line and its first spelling.
    EXPECT_EQ(readFile(SettingsStore::filePath()).count("ogin="), 1);
    // Each value has one line in the file, so a line break in it is refused rather than stored.
    EXPECT_THROW(SettingsStore::write("cServer", "two\nlines"), AppError);
}

TEST_F(SettingsStoreTest, PasswordStoredProtectedAndReadBack)
{
    const QString passwords[] = {QStringLiteral("Tilo_Test1"), QStringLiteral("two;words"), QString(),
                                 QStringLiteral(" \"'{}; €"), QStringLiteral("p").repeated(200)};
    for (const QString& pw : passwords) {
        SettingsStore::writePassword("cPassword", pw);
        const QString stored = SettingsStore::read("cpassword");
        EXPECT_TRUE(stored.startsWith("enc1:")) << qPrintable(stored);
        // Every string contains the empty one, so this check would fail for the empty password.
        if (!pw.isEmpty())
            EXPECT_FALSE(stored.contains(pw));
        // Looked for on each pass, not just the first: the earlier password must also be gone once
        // another has replaced it.
        EXPECT_FALSE(readFile(SettingsStore::filePath()).contains("Tilo_Test1"));
        EXPECT_EQ(SettingsStore::readPassword("cpassword"), pw);
    }
    // A fresh nonce each time: the same password never gives the same text twice.
    SettingsStore::writePassword("cPassword", "same");
    const QString first = SettingsStore::read("cPassword");
    SettingsStore::writePassword("cPassword", "same");
    EXPECT_NE(SettingsStore::read("cPassword"), first);

    EXPECT_EQ(modeOf(SettingsStore::filePath()), 0600u);
    EXPECT_EQ(modeOf(UserConfig::folder() + "/secret.key"), 0600u);
    EXPECT_EQ(modeOf(UserConfig::folder()), 0700u);
}

TEST_F(SettingsStoreTest, PlainPasswordReadAsItIsAndProtectedByNextWrite)
{
    // write() stores the text without the "enc1:" mark; readPassword() takes a value without that
    // mark as the password itself.
    SettingsStore::write("cPassword", "old plain;pw");
    EXPECT_EQ(SettingsStore::readPassword("cpassword"), "old plain;pw");
    SettingsStore::writePassword("cPassword", SettingsStore::readPassword("cpassword"));
    EXPECT_TRUE(SettingsStore::read("cPassword").startsWith("enc1:"));
    EXPECT_FALSE(readFile(SettingsStore::filePath()).contains("old plain"));
    EXPECT_EQ(SettingsStore::readPassword("cPassword"), "old plain;pw");
}

TEST_F(SettingsStoreTest, UnopenableProtectedValueReadsEmpty)
{
    SettingsStore::writePassword("cPassword", "Tilo_Test1");
    const QString good = SettingsStore::read("cPassword");
    QString flipped = good;
    // The middle lies past the prefix, and the swap always changes the character: A becomes B,
    // anything else becomes A.
    const qsizetype mid = flipped.size() / 2;
    flipped[mid] = flipped[mid] == u'A' ? u'B' : u'A';
    const QString damaged[] = {
        flipped,                     // changed ciphertext
        good.left(good.size() - 8),  // cut short
        QStringLiteral("enc1:"),     // prefix alone
        QStringLiteral("enc1:!!!*"), // not base64
        QStringLiteral("enc1:AAAA"), // shorter than a nonce
    };
    for (const QString& d : damaged) {
        SettingsStore::write("cPassword", d);
        EXPECT_EQ(SettingsStore::readPassword("cPassword"), QString()) << qPrintable(d);
    }

    // Another user's key: the stored value cannot be opened with it.
    SettingsStore::write("cPassword", good);
    const QString keyPath = UserConfig::folder() + "/secret.key";
    // This key has the right length of 32 bytes, so it does not count as damaged: the value merely
    // fails to open and reads empty, with no exception.
    writeFile(keyPath, QByteArray(32, 'k'));
    EXPECT_EQ(SettingsStore::readPassword("cPassword"), QString());
    // No key at all, and a key file of the wrong size.
    QFile::remove(keyPath);
    EXPECT_EQ(SettingsStore::readPassword("cPassword"), QString());
    // A key file of the wrong size is set aside and replaced; the stored value
    // then reports that once (7002) and reads empty after.
    writeFile(keyPath, "short");
    // FAIL() leaves the test, so the checks after the catch run only when the AppError came.
    try {
        SettingsStore::readPassword("cPassword");
        FAIL() << "a damaged key went unreported";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), AppError::Crypto);
    }
    EXPECT_EQ(readFile(keyPath + ".damaged"), "short");
    EXPECT_EQ(SettingsStore::readPassword("cPassword"), QString());
    EXPECT_TRUE(Secret::isProtected(Secret::protect("x")));
}

// Two instances saving at once: every key of both arrives, and neither save
// fails, whether through the profile-file writer or the settings store.
TEST_F(SettingsStoreTest, TwoInstancesSavingAtOnceLoseNothing)
{
    constexpr int kKeys = 300;
    const QString tool = QStringLiteral(PU_BIN_DIR "/settingswriter");
    const QString ini = homeFolder() + QStringLiteral("/PatchSetup.ini");
    struct Case
    {
        const char* mode;
        QString file;
        QString section;
    };
    const Case cases[] = {{"ini", ini, QStringLiteral("GENERAL")},
                          {"store", SettingsStore::filePath(), QStringLiteral("GeneralSetting")}};
    for (const Case& c : cases) {
        QProcess a, b;
        // Both processes start before either is waited for, so their writes overlap. They save a0
        // to a299 and b0 to b299 into the same section, 600 keys in all.
        a.start(tool, {c.mode, c.file, "a", QString::number(kKeys)});
        b.start(tool, {c.mode, c.file, "b", QString::number(kKeys)});
        for (QProcess* p : {&a, &b}) {
            ASSERT_TRUE(p->waitForFinished(120000)) << c.mode;
            EXPECT_EQ(p->exitStatus(), QProcess::NormalExit) << c.mode;
            EXPECT_EQ(p->exitCode(), 0) << c.mode << ": " << p->readAllStandardError().toStdString();
        }
        QStringList missing;
        for (const char* prefix : {"a", "b"}) {
            for (int i = 0; i < kKeys; ++i) {
                const QString key = prefix + QString::number(i);
                // A save that wrote back a stale copy of the file would drop the other process's
                // keys, which then read as something else here.
                if (ProfileFile::read(c.file, c.section, key) != "value of " + key)
                    missing << key;
            }
        }
        EXPECT_TRUE(missing.isEmpty())
            << c.mode << ": " << missing.size() << " missing, " << missing.mid(0, 10).join(' ').toStdString();
        // Only the file and its lock are left beside it.
        const QFileInfo info(c.file);
        // The first pattern finds leftovers that begin with the file's name, the second finds
        // hidden ones.
        const QStringList left =
            QDir(info.absolutePath()).entryList({info.fileName() + '*', ".*"}, QDir::Files | QDir::Hidden);
        EXPECT_EQ(left, (QStringList{info.fileName(), info.fileName() + ".lock"})) << c.mode;
    }
}
